/*
 * Names, reads and replaces the files under the diag directory, and judges from them and from
 * /proc whether a run is still going. Reads carry a size limit and leave the cause of a failure in
 * errno or in the returned status; writes end in replace_file. A run id from parse_run leads to
 * its files through StateDir and to its process through process_exists, and is_pid_running
 * combines the two. The file functions take no lock themselves, so a caller that reads, decides
 * and writes must hold one DiagLock across all of it.
 */
#include "diag/state.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>

#include "common/qlx_format.h"
#include "common/trace.h"
#include "testprog/util.h"

namespace qlx::diag {

SetupResult read_env() {
  SetupResult r;
  DiagEnv e;
  struct Var {
    const char* name;
    std::string* dst;
  } vars[] = {
      {"QLX_data", &e.data}, {"QLX_config", &e.config}, {"QLX_bin", &e.bin}, {"QLX_log", &e.log}};
  // The table points into e, so e may be moved into the result only after the loop. A variable
  // that is set but empty counts as missing, and r.env then stays unset.
  for (const Var& v : vars) {
    auto value = sys::env(v.name);
    if (!value || value->empty()) {
      r.missing = v.name;
      return r;
    }
    *v.dst = *value;
  }
  r.env = std::move(e);
  return r;
}

StateDir::StateDir(std::string data_dir) : dir_(std::move(data_dir) + "/diag") {}

std::string StateDir::file(std::string_view name) const { return dir_ + "/" + std::string(name); }

// For name "pid" and run 4711 the path ends in "/diag/pid.4711".
std::string StateDir::run_file(std::string_view name, pid_t run) const {
  return file(std::string(name) + "." + std::to_string(run));
}

sys::Status StateDir::ensure() const {
  // An existing directory is the usual case and counts as success, also when another process
  // creates it at the same moment.
  if (::mkdir(dir_.c_str(), 0755) == 0 || errno == EEXIST) return {};
  return sys::errno_error("mkdir " + dir_);
}

DiagLock::DiagLock(const StateDir& sd, int seconds) {
  // Cleared first, so that an old errno is not taken for the cause of a failed lock.
  errno = 0;
  status_ = lock_.lock(sd.lock_path(), seconds);
  // A timeout that set no errno is reported as EAGAIN, which gives messages a cause other than 0.
  errno_ = status_ == LockStatus::Timeout && errno == 0 ? EAGAIN : errno;
}

sys::Status replace_file(const std::string& path, std::string_view data) {
  sys::AtomicWrite w;
  w.mode = 0644;
  w.durability = sys::Durability::File;
  return sys::write_file_atomic(path, data, w);
}

sys::Status append_file(const std::string& path, std::string_view data) {
  std::string old;
  auto r = sys::read_file(path, {.max_size = 64 << 20});
  if (r) {
    old = std::move(*r);
  } else if (r.error().code != ENOENT) {
    // Going on after a read error would replace the file with the new data alone and lose the old
    // content. Only a missing file counts as empty.
    return r.error();
  }
  old.append(data);
  return replace_file(path, old);
}

std::optional<std::vector<std::string>> file_lines(const std::string& path) {
  auto r = sys::read_file(path, {.max_size = 16 << 20});
  if (!r) {
    // Callers look at errno, not at the error object: read_diaglist tells a missing list from an
    // unreadable one by it.
    errno = r.error().code;
    return std::nullopt;
  }
  std::vector<std::string> lines;
  const std::string& s = *r;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t e = s.find('\n', pos);
    // A last line without a line feed still counts, while a final line feed adds no empty line:
    // "a\n\nb\n" gives "a", "" and "b".
    if (e == std::string::npos) e = s.size();
    lines.emplace_back(s, pos, e - pos);
    pos = e + 1;
  }
  return lines;
}

std::optional<std::string> first_line(const std::string& path) {
  auto lines = file_lines(path);
  if (!lines) return std::nullopt;
  // An empty file is readable, so it gives an empty line and not nullopt.
  if (lines->empty()) return std::string();
  return std::move(lines->front());
}

std::optional<std::vector<std::string>> read_diaglist(const StateDir& sd, int* err) {
  auto lines = file_lines(sd.diaglist());
  if (lines) return lines;
  if (errno == ENOENT) return std::vector<std::string>{};
  if (err) *err = errno;
  return std::nullopt;
}

std::optional<pid_t> parse_run(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  // The lower bound 1 matters beyond syntax: kill() takes 0 and negative numbers as process
  // groups, so such a line must never become a run id.
  auto v = sys::parse_int(line, 1, std::numeric_limits<pid_t>::max());
  if (!v) return std::nullopt;
  return static_cast<pid_t>(*v);
}

bool process_exists(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 only tests for the process. EPERM means that it exists but belongs to another user.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  auto info = proc_info(pid);
  // When /proc gives no usable record, the answer of kill() stands and the process counts as
  // alive.
  return !info || (info->state != 'Z' && info->state != 'X');
}

bool is_pid_running(const StateDir& sd, pid_t run) {
  if (!process_exists(run)) return false;
  struct stat st;
  return ::stat(sd.endstatus(run).c_str(), &st) != 0;
}

bool any_running(const StateDir& sd, const std::vector<std::string>& list) {
  for (const std::string& l : list) {
    auto run = parse_run(l);
    if (run && is_pid_running(sd, *run)) return true;
  }
  return false;
}

const char* tp_result2string(int status) {
  switch (status) {
    case 1:
    case 3:
      return "complete";
    case 2:
      return "cancel";
    case 5:
      return "skip";
    case 6:
      return "abort";
    case kStatusTimeout:
      return "timeout";
    default:
      return "error";
  }
}

namespace {

// A decimal number at the start of s (blanks first, optional sign), as sscanf("%d") reads it;
// s is advanced past it.
std::optional<long long> leading_int(std::string_view& s) {
  // At most 18 digits are taken, so the value fits a long long with either sign. For "3 1700" the
  // first call returns 3 and leaves " 1700" for the second.
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  const size_t digits = i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && i - digits < 18) ++i;
  if (i == digits) return std::nullopt;
  auto v = sys::parse_uint(s.substr(digits, i - digits));
  s.remove_prefix(i);
  if (!v) return std::nullopt;
  return negative ? -static_cast<long long>(*v) : static_cast<long long>(*v);
}

}  // namespace

std::optional<EndStatus> read_endstatus(const StateDir& sd, pid_t run) {
  auto line = first_line(sd.endstatus(run));
  if (!line) return std::nullopt;
  std::string_view s = *line;
  EndStatus e;
  auto st = leading_int(s);
  // A file that does not start with a number still yields a record with status 0 and time 0: the
  // run counts as ended, and its result word is "error".
  if (!st) return e;
  e.status = static_cast<int>(*st);
  if (auto t = leading_int(s)) e.time = *t;
  return e;
}

std::vector<std::string> command_words(std::string_view command) {
  std::vector<std::string> words;
  for (;;) {
    size_t e = command.find(' ');
    // Without a further blank, e is npos and substr takes the whole rest. An empty command
    // therefore gives one empty word, never an empty list.
    words.emplace_back(command.substr(0, e));
    if (e == std::string_view::npos) break;
    command.remove_prefix(e + 1);
  }
  return words;
}

std::string dev_value(std::string_view command) {
  return testprog::common_option_value(command_words(command), "-dev").value_or("");
}

int level_value(std::string_view command) {
  auto lv = testprog::common_option_value(command_words(command), "-lv");
  auto n = lv ? testprog::strtolx(*lv) : std::nullopt;
  // A value of 2 is kept, while 7 falls back to 1 just as a missing option does.
  return n && *n <= 3 ? static_cast<int>(*n) : 1;
}

std::optional<ProcInfo> proc_info(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = sys::read_file("/proc/" + std::to_string(pid) + "/stat",
                             {.max_size = 4096, .allow_special = true});
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses; it ends at the last ')'.
  const std::string& s = *stat;
  // Searching for the last ')' keeps a name such as "a) b" whole; the first one would shift the
  // fields that follow.
  size_t open = s.find('('), close = s.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcInfo info;
  info.comm = s.substr(open + 1, close - open - 1);
  std::vector<std::string_view> fields;  // from field 3 (state) on
  std::string_view rest = std::string_view(s).substr(close + 1);
  while (!rest.empty()) {
    size_t b = rest.find_first_not_of(' ');
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    size_t e = rest.find(' ');
    fields.push_back(rest.substr(0, e));
    if (e == std::string_view::npos) break;
    rest.remove_prefix(e);
  }
  // fields[0] is field 3; ppid is field 4, starttime field 22.
  if (fields.size() < 20) return std::nullopt;
  auto ppid = sys::parse_int(fields[1], 0, std::numeric_limits<pid_t>::max());
  // The index is the field number less 3, so field 22 is fields[19], and at least 20 fields are
  // needed.
  std::string_view st = fields[19];
  while (!st.empty() && (st.back() == '\n')) st.remove_suffix(1);
  auto start = sys::parse_uint(st);
  if (!ppid || !start) return std::nullopt;
  info.state = fields[0].empty() ? '?' : fields[0][0];
  info.ppid = static_cast<pid_t>(*ppid);
  info.start_ticks = *start;
  return info;
}

void hexdump(const void* bytes, size_t count) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  trprintf("address : 0 1 2 3  4 5 6 7  8 9 a b  c d e f   01234567 89abcdef\n");
  for (size_t off = 0; off < count; off += 16) {
    // Zero-filled, so a short last row prints 00 and '.' past the end: 20 bytes give two rows, the
    // second with 4 bytes of data and 12 of filling.
    unsigned char b[16] = {};
    for (size_t i = 0; i < 16 && off + i < count; ++i) b[i] = p[off + i];
    char c[16];
    for (size_t i = 0; i < 16; ++i) c[i] = std::isprint(b[i]) ? static_cast<char>(b[i]) : '.';
    trprintf(
        "%08x: %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x  %c%c%c%c%c%c%c%c %c%c%c%c%c%c%c%c\n",
        static_cast<unsigned>(off), b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9],
        b[10], b[11], b[12], b[13], b[14], b[15], c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7],
        c[8], c[9], c[10], c[11], c[12], c[13], c[14], c[15]);
  }
}

std::string printable(std::string_view text) {
  std::string s(text);
  // Each control byte is replaced by one character, so the length stays the same.
  for (char& ch : s)
    if (std::iscntrl(static_cast<unsigned char>(ch))) ch = '?';
  return s;
}

}  // namespace qlx::diag
