// The module list.
#include "scheduler/modules.h"

#include <cerrno>
#include <charconv>

#include "scheduler/config.h"
#include "scheduler/daemon.h"

namespace qlxd {

// Parses the module list into memory and answers lookups by module name. read passes the file's
// lines to load, which checks them and puts the new list in place as a whole; the queries and
// set_module then work on that list. They share mods_ under the mutex mu_, and find is the inner
// lookup that expects the lock to be held already.
ModuleList& modules() {
  static ModuleList m;
  return m;
}

namespace {

// Next white-space separated word of `s` from `pos`, as scanf's %s reads it.
std::optional<std::string_view> next_word(std::string_view s, size_t& pos) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f", pos);
  if (b == std::string_view::npos) return std::nullopt;
  size_t e = s.find_first_of(" \t\r\n\v\f", b);
  if (e == std::string_view::npos) e = s.size();
  pos = e;
  return s.substr(b, e - b);
}

// scanf's %d: optional sign and at least one digit at the start of the word.
std::optional<int> leading_int(std::string_view w) {
  size_t i = 0;
  bool neg = false;
  if (i < w.size() && (w[i] == '+' || w[i] == '-')) neg = w[i++] == '-';
  long long v = 0;
  size_t digits = 0;
  // v stops growing once it reaches 100000000000, far above the int range, so a long row of digits
  // cannot overflow it and is still clamped below. "60s" gives 60, "-5" gives -5, and "s60" has no
  // leading digit and gives nothing.
  for (; i < w.size() && w[i] >= '0' && w[i] <= '9'; ++i, ++digits)
    if (v < 100000000000LL) v = v * 10 + (w[i] - '0');
  if (digits == 0) return std::nullopt;
  if (neg) v = -v;
  if (v > 2147483647LL) v = 2147483647LL;
  if (v < -2147483647LL) v = -2147483647LL;
  return static_cast<int>(v);
}

}  // namespace

void ModuleList::load(const std::vector<std::string>& lines) {
  std::vector<ModuleEntry> mods;
  for (const std::string& l : lines) {
    // Only a line whose first character is a lower-case letter counts, so blank, indented and "#"
    // lines are passed over without a trace.
    if (l.empty() || l[0] < 'a' || l[0] > 'z') continue;
    size_t pos = 0;
    auto name = next_word(l, pos);
    auto entry = next_word(l, pos);
    auto word = next_word(l, pos);
    auto limit_text = next_word(l, pos);
    std::optional<int> limit = limit_text ? leading_int(*limit_text) : std::nullopt;
    if (!name || !entry || !word || !limit) {
      trprintf("Warning:modules:invalid line. \"%s\"\n", l.c_str());
      continue;
    }
    // Valid entries past kMaxEntries are dropped without a trace.
    if (mods.size() >= kMaxEntries) continue;
    ModuleEntry m;
    m.name = std::string(*name);
    m.entry = std::string(*entry);
    m.list_word = std::string(*word);
    m.timeout = *limit;
    trprintf("Info:modules:%d \"%s\" \"%s\" \"%s\" %d\n", static_cast<int>(mods.size()),
             m.name.c_str(), m.entry.c_str(), m.list_word.c_str(), m.timeout);
    mods.push_back(std::move(m));
  }
  trprintf("Info:modules:read done. %d entries found.\n", static_cast<int>(mods.size()));
  // The list was built without the lock, so readers wait only for the move and see either the old
  // list or the new one. Switches set by set_module are lost here, because each loaded entry
  // starts with on = true.
  std::lock_guard<std::mutex> g(mu_);
  mods_ = std::move(mods);
}

int ModuleList::read(const std::string& path) {
  trprintf("Info:modules:reading \"%s\"\n", path.c_str());
  auto lines = read_pieces(path, 510);
  if (!lines) {
    trprintf("Error:modules:open error.(errno=%d)\n", errno);
    return -1;
  }
  load(*lines);
  return 0;
}

// Callers must hold mu_, and the pointer is good only while they do, since load can replace mods_.
// Locking here as well would deadlock, as mu_ is not recursive. Of duplicate names the first wins.
const ModuleEntry* ModuleList::find(std::string_view name) const {
  for (const ModuleEntry& m : mods_)
    if (m.name == name) return &m;
  return nullptr;
}

// An unknown name is neither external nor internal, so false here does not mean that is_internal
// is true.
bool ModuleList::is_external(std::string_view name) const {
  std::lock_guard<std::mutex> g(mu_);
  const ModuleEntry* m = find(name);
  return m && m->entry != "-";
}

bool ModuleList::is_internal(std::string_view name) const {
  std::lock_guard<std::mutex> g(mu_);
  const ModuleEntry* m = find(name);
  return m && m->entry == "-";
}

std::optional<std::string> ModuleList::get_entrypath(std::string_view name) const {
  std::lock_guard<std::mutex> g(mu_);
  const ModuleEntry* m = find(name);
  if (!m || m->entry == "-") return std::nullopt;
  return m->entry;
}

int ModuleList::get_timeout(std::string_view name) const {
  std::lock_guard<std::mutex> g(mu_);
  const ModuleEntry* m = find(name);
  if (!m || m->timeout <= 0) return kDefaultTimeout;
  return m->timeout;
}

int ModuleList::set_module(std::string_view name, bool on) {
  std::lock_guard<std::mutex> g(mu_);
  for (ModuleEntry& m : mods_) {
    if (m.name == name) {
      int prev = m.on ? 1 : 0;
      m.on = on;
      return prev;
    }
  }
  return -1;
}

// True means switched off in the list, not that the module is running; an unknown name gives
// false, where check_module tells the two apart.
bool ModuleList::is_modulebusy(std::string_view name) const {
  std::lock_guard<std::mutex> g(mu_);
  const ModuleEntry* m = find(name);
  return m && !m->on;
}

int ModuleList::check_module(std::string_view name, std::string* entry) const {
  std::lock_guard<std::mutex> g(mu_);
  const ModuleEntry* m = find(name);
  if (!m) return 1;
  if (!m->on) return 2;
  if (entry) *entry = m->entry;
  return 0;
}

std::string ModuleList::display_modules() const {
  std::lock_guard<std::mutex> g(mu_);
  std::string out;
  for (const ModuleEntry& m : mods_) {
    if (!m.list_word.empty() && m.list_word[0] == '-') continue;
    out += m.name;
    out += m.on ? " on\r\n" : " off\r\n";
  }
  return out;
}

size_t ModuleList::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return mods_.size();
}

}  // namespace qlxd
