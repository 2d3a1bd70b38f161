#include "cfgcompare/cfgcompare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <unordered_map>

#include "common/mrxmsg.h"
#include "common/sys.h"
#include "common/timestr.h"
#include "devconf/xml_lines.h"

namespace qlx::devconf::cfgcompare {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Trace lines take their texts as arguments, never as formats.
std::string z(std::string_view s) { return std::string(s); }

void trace(const Log& log, const char* text) {
  if (log.trace != nullptr) log.trace->printf("%s\n", text);
}

}  // namespace

// ------------------------------------------------------------------ line tables

LineTable::LineTable(std::string_view text)
    : text_(std::make_unique_for_overwrite<char[]>(text.size())), size_(text.size()) {
  if (!text.empty()) std::memcpy(text_.get(), text.data(), text.size());
  split(0);
}

LineTable::LineTable(std::unique_ptr<char[]> text, size_t size, size_t expected_lines)
    : text_(std::move(text)), size_(size) {
  split(expected_lines);
}

namespace {

// The LineKind bit of the tag starting at `rest` (which begins with "<").
unsigned char tag_kind(std::string_view rest) {
  if (rest.starts_with("<dev ")) return kDevLine;
  if (rest.starts_with("</dev>")) return kCloseLine;
  if (rest.starts_with("<attr ")) return kAttrLine;
  return 0;
}

}  // namespace

unsigned char line_kind(std::string_view line) {
  unsigned char kind = 0;
  const char* p = line.data();
  const char* end = p + line.size();
  while ((p = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p))))) {
    kind |= tag_kind(std::string_view(p, static_cast<size_t>(end - p)));
    ++p;
  }
  return kind;
}

void LineTable::split(size_t expected_lines) {
  lines_.reserve(expected_lines);
  kinds_.reserve(expected_lines);
  const char* data = text_.get();
  const size_t size = size_;
  size_t start = 0;
  if (std::memchr(data, '\r', size) != nullptr) {
    // A carriage return ends a line's text: line by line.
    while (true) {
      const void* lf = std::memchr(data + start, '\n', size - start);
      if (lf == nullptr) break;  // text after the last line feed is no line
      size_t len = static_cast<size_t>(static_cast<const char*>(lf) - (data + start));
      const void* cr = std::memchr(data + start, '\r', len);
      if (cr != nullptr) len = static_cast<size_t>(static_cast<const char*>(cr) - (data + start));
      lines_.emplace_back(data + start, len);
      kinds_.push_back(line_kind(lines_.back()));
      start = static_cast<size_t>(static_cast<const char*>(lf) - data) + 1;
    }
    return;
  }
  // One pass over the line feeds and "<" of the whole text. The tags hold no line feed, so
  // a tag found at a "<" lies within that "<"'s line.
  unsigned char kind = 0;
  auto at = [&](size_t pos) {
    if (data[pos] == '<') {
      kind |= tag_kind(std::string_view(data + pos, size - pos));
      return;
    }
    lines_.emplace_back(data + start, pos - start);
    kinds_.push_back(kind);
    kind = 0;
    start = pos + 1;
  };
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n'), lt = _mm_set1_epi8('<');
  for (; i + 16 <= size; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, lt))));
    while (mask != 0) {
      at(i + static_cast<size_t>(__builtin_ctz(mask)));
      mask &= mask - 1;
    }
  }
#endif
  for (; i < size; ++i)
    if (data[i] == '\n' || data[i] == '<') at(i);
  // text after the last line feed is no line
}

void LineTable::open_self_closing(size_t i) {
  std::string_view line = lines_[i];
  size_t end = line.size();
  while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  if (end < 2 || line.substr(end - 2, 2) != "/>") return;
  size_t offset = static_cast<size_t>(line.data() - text_.get());
  text_[offset + end - 2] = '>';
  lines_[i] = std::string_view(text_.get() + offset, end - 1);
}

// ------------------------------------------------------------------ exclusion file

Exclusions Exclusions::parse(std::string_view text, const Log& log) {
  Exclusions ex;
  enum { kNone, kPath, kAttr } section = kNone;
  size_t start = 0;
  while (start < text.size()) {
    std::string_view line = sys::next_line(text, start);
    if (line.size() > kConfLineMax) line = line.substr(0, kConfLineMax);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (iequals(line, "[PATH]")) {
      section = kPath;
      continue;
    }
    if (iequals(line, "[ATTR]")) {
      section = kAttr;
      continue;
    }
    if (section == kPath) {
      if (ex.paths_.size() >= kMaxPathEntries) {
        if (log.trace)
          log.trace->printf("init_conf,conf overflow(max:%d) reject %s\n",
                            static_cast<int>(kMaxPathEntries), z(line).c_str());
        continue;
      }
      ex.paths_.emplace_back(line);
    } else if (section == kAttr) {
      if (ex.attrs_.size() >= kMaxAttrEntries || line.size() > kMaxAttrName) {
        if (log.trace)
          log.trace->printf(
              "init_conf,conf_attr overflow(max:%d) reject %s\n",
              static_cast<int>(line.size() > kMaxAttrName ? kMaxAttrName : kMaxAttrEntries),
              z(line).c_str());
        continue;
      }
      ex.attrs_.emplace_back(line);
    }
  }
  return ex;
}

bool Exclusions::path_excluded(std::string_view path) const {
  for (const auto& p : paths_)
    if (path.starts_with(p)) return true;
  return false;
}

bool Exclusions::attr_excluded(std::string_view line) const {
  // Every `name="` of the line, in any letter case: found by its `="`, then the four
  // letters before it.
  for (size_t q = line.find("=\""); q != std::string_view::npos; q = line.find("=\"", q + 1)) {
    if (q < 4 || !iequals(line.substr(q - 4, 4), "name")) continue;
    std::string_view rest = line.substr(q + 2);
    if (rest.size() >= 3 && iequals(rest.substr(0, 3), "WQM")) return true;
    for (const auto& a : attrs_)
      if (rest.size() > a.size() && rest[a.size()] == '"' && iequals(rest.substr(0, a.size()), a))
        return true;
  }
  return false;
}

// ------------------------------------------------------------------ line readers

std::optional<std::string_view> word_attr(std::string_view line, std::string_view name) {
  for (size_t p = line.find(name); p != std::string_view::npos; p = line.find(name, p + 1)) {
    if (p == 0 || (line[p - 1] != ' ' && line[p - 1] != '\t')) continue;
    size_t q = p + name.size();
    if (line.substr(q, 2) != "=\"") continue;
    size_t b = q + 2;
    size_t e = line.find('"', b);
    if (e == std::string_view::npos) return std::nullopt;
    return line.substr(b, e - b);
  }
  return std::nullopt;
}

std::optional<std::string_view> path_of(std::string_view dev_line) {
  return find_attr(dev_line, "path");
}

std::string qlx_version(const LineTable& file) {
  for (size_t i = 0; i < file.size(); ++i) {
    std::string_view line = file[i];
    if (opens_dev(line)) break;
    if (!contains(line, "<version module=\"QLX\"")) continue;
    auto value = word_attr(line, "version");
    if (!value) continue;
    for (size_t p = value->find("version"); p != std::string_view::npos;
         p = value->find("version", p + 1)) {
      size_t b = p + 7;
      while (b < value->size() && ((*value)[b] == ' ' || (*value)[b] == '\t')) ++b;
      size_t e = b;
      while (e < value->size() && (*value)[e] != ' ' && (*value)[e] != '\t') ++e;
      if (e > b) return std::string(value->substr(b, e - b));
    }
  }
  return {};
}

std::optional<int> dev_depth(std::string_view dev_line) {
  auto path = path_of(dev_line);
  if (!path) return std::nullopt;
  std::string_view p = *path;
  bool rooted = !p.empty() && p.front() == '/';
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  int depth = static_cast<int>(std::count(p.begin(), p.end(), '/'));
  if (!rooted) ++depth;
  auto id = word_attr(dev_line, "id");
  if (id && id->find('/') != std::string_view::npos) --depth;
  return depth;
}

std::string_view parent_path(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

bool lies_below(std::string_view path, std::string_view base) {
  if (base.empty()) return true;
  if (!path.starts_with(base) || path.size() <= base.size()) return false;
  return base.back() == '/' || path[base.size()] == '/';
}

// ------------------------------------------------------------------ pairing

Config index_config(LineTable lines) {
  Config cfg{std::move(lines), {}};
  for (size_t i = 0; i < cfg.lines.size(); ++i) {
    if (!(cfg.lines.kind(i) & kDevLine)) continue;
    if (is_self_closing_dev(cfg.lines[i])) cfg.lines.open_self_closing(i);
    cfg.devs.push_back(Device{i, path_of(cfg.lines[i]), -1});
  }
  return cfg;
}

void pair_devices(Config& master, Config& current, const Log& log) {
  for (Config* cfg : {&master, &current})
    for (const Device& d : cfg->devs)
      if (!d.path && log.trace)
        log.trace->printf("Warning:no path attribute.(%s)\n", z(cfg->lines[d.line]).c_str());
  if (master.devs.empty() || current.devs.empty()) return;
  master.devs[0].partner = 0;
  current.devs[0].partner = 0;

  // The current devices of each path, as a chain in file order (head per path, next per
  // device), built when the first device does not simply pair with the one after the last
  // pair. The search start only moves forward, so positions before it are dropped from the
  // head for good: pairing stays linear however many devices share a path.
  std::unordered_map<std::string_view, int> head;
  std::vector<int> next;
  auto build = [&] {
    head.reserve(current.devs.size());
    next.assign(current.devs.size(), -1);
    for (size_t i = current.devs.size(); i-- > 1;) {
      if (!current.devs[i].path) continue;
      auto [it, fresh] = head.try_emplace(*current.devs[i].path, static_cast<int>(i));
      if (!fresh) {
        next[i] = it->second;
        it->second = static_cast<int>(i);
      }
    }
  };

  size_t last = 0;  // current device of the last pair
  for (size_t m = 1; m < master.devs.size(); ++m) {
    const auto& path = master.devs[m].path;
    if (!path) continue;
    size_t found;
    if (last + 1 < current.devs.size() && current.devs[last + 1].path == path) {
      found = last + 1;
    } else {
      if (next.empty()) build();
      auto it = head.find(*path);
      if (it == head.end()) continue;
      int& first = it->second;
      while (first >= 0 && static_cast<size_t>(first) <= last)
        first = next[static_cast<size_t>(first)];
      if (first < 0) continue;
      found = static_cast<size_t>(first);
    }
    last = found;
    master.devs[m].partner = static_cast<int>(last);
    current.devs[last].partner = static_cast<int>(m);
  }
}

std::string dump_pairs(const Config& master, const Config& current) {
  std::string out;
  for (size_t m = 0; m < master.devs.size(); ++m) {
    int c = master.devs[m].partner;
    if (c < 0) continue;
    out += "common:old-" + std::to_string(m) + ":" +
           std::string(master.lines[master.devs[m].line]) + "\n";
    out += "common:new-" + std::to_string(c) + ":" +
           std::string(current.lines[current.devs[static_cast<size_t>(c)].line]) + "\n";
  }
  return out;
}

// ------------------------------------------------------------------ the walk
//
// How the walk reads the merge rules, worked through in tests/devconf/cfgcompare/walk:
//
// Pairs. The pairing above makes the first devices of both files the first pair and
// pairs every later device forward only, so pairs stand in the same order in both files.
// The walk visits exactly these pairs: after a pair it prints the unpaired devices that
// follow it (below) and moves both positions past everything it printed. Each group
// stops at the first device that is paired or does not qualify, and the last group of
// each file takes every unpaired device left before the next paired one; so the next
// master device and the next current device are partners again (or both files are at
// their end), and no unpaired couple ever stands at the walk position.
//
// Groups after a pair, in this order, each only while the next device is unpaired and
// qualifies: master devices below the pair's master device (its descendants), current
// devices below the pair's current device, master devices below the master device's
// parent path, current devices below the current device's parent path, then every
// unpaired master device, then every unpaired current device. "Below" means the path
// begins with the other path followed by "/" (an empty parent path, at top level, holds
// every path): a plain text search would take the sibling CPU#10 for a descendant of
// CPU#1 and then nest the pair's own new children inside it.
//
// Nesting. The output's closing lines come from the depths of the device lines printed,
// never from the input's own closing lines: before each device line every open device of
// the same or a greater depth is closed ("</dev>" indented four blanks per level). The
// masterstatus device is placed the same way as a sibling right before the hostname
// device: the devices open at the hostname's depth are closed before it, so it never ends
// up inside the device printed before it. After the last device (which may be a master
// device printed DEGRADED, or a self-closing line that was opened) every device still open
// is closed right before the current file's "</root>"; of the current file's lines after
// its last device, its closing lines are replaced by these and its attribute lines are
// dropped; the rest is copied.

namespace {

struct Attr {
  std::string_view line;
  std::optional<std::string_view> name;
  std::string_view label;  // "none" when absent
  std::string_view value;  // blanks at both ends removed
};

Attr read_attr(std::string_view line) {
  Attr a{line, word_attr(line, "name"), word_attr(line, "label").value_or("none"), {}};
  a.value = trim_blanks(element_text(line).value_or(std::string_view()));
  return a;
}

std::string_view indentation(std::string_view line) {
  size_t lt = line.find('<');
  return lt == std::string_view::npos ? line : line.substr(0, lt);
}

// An element text moved into an attribute value: a double quote would end the value.
void append_attr_value(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
}

// The start of the line for a master attribute `ma` read from `ml`: its indentation, name,
// value as "master" and its label as "mlabel" (when it has one).
std::string master_attr_start(std::string_view ml, const Attr& ma) {
  std::string s(indentation(ml));
  s += "<attr name=\"";
  s += *ma.name;
  s += "\" master=\"";
  append_attr_value(s, ma.value);
  s += '"';
  if (ma.label != "none") (s += " mlabel=\"").append(ma.label) += '"';
  return s;
}

class Walker {
 public:
  Walker(const Config& m, const Config& c, const Exclusions& ex, std::string_view now,
         const Log& log, const Flush& flush)
      : m_(m), c_(c), ex_(ex), now_(now), log_(log), flush_(flush) {}

  MergeResult run() {
    MergeResult r;
    out_.reserve(flush_ ? kChunk + 4096 : static_cast<size_t>(c_.devs.back().line) * 48 + 4096);
    header();
    versions_differ_ = qlx_version(m_.lines) != qlx_version(c_.lines);

    size_t mi = 0, ci = 0;
    while (mi < m_.devs.size() && ci < c_.devs.size()) {
      pair(mi, ci);
      std::string_view mpath = m_.devs[mi].path.value_or(std::string_view());
      std::string_view cpath = c_.devs[ci].path.value_or(std::string_view());
      size_t mn = mi + 1, cn = ci + 1;
      unpaired_master(mn, [&](std::string_view p) { return lies_below(p, mpath); });
      unpaired_current(cn, [&](std::string_view p) { return lies_below(p, cpath); });
      std::string_view mparent = parent_path(mpath), cparent = parent_path(cpath);
      unpaired_master(mn, [&](std::string_view p) { return lies_below(p, mparent); });
      unpaired_current(cn, [&](std::string_view p) { return lies_below(p, cparent); });
      unpaired_master(mn, [](std::string_view) { return true; });
      unpaired_current(cn, [](std::string_view) { return true; });
      mi = mn;
      ci = cn;
    }
    tail();
    if (flush_) {
      if (!out_.empty()) flush_(out_);
    } else {
      r.out = std::move(out_);
    }
    r.changed = changed_;
    return r;
  }

 private:
  // The current file's lines before its first device, then the master's date.
  void header() {
    size_t first = c_.devs.front().line;
    for (size_t i = 0; i < first; ++i) line(c_.lines[i]);
    for (size_t i = 0; i < m_.devs.front().line; ++i) {
      std::string_view l = m_.lines[i];
      if (!l.starts_with(kRootDatePrefix)) continue;
      if (auto date = root_date(l)) line(version_line("master", *date));
      break;
    }
  }

  void pair(size_t mi, size_t ci) {
    std::string_view cline = c_.lines[c_.devs[ci].line];
    if (versions_differ_ && !masterstatus_done_ && contains(cline, "<dev type=\"hostname\" ")) {
      masterstatus(cline);
      masterstatus_done_ = true;
    }
    attrs_of(m_, mi, mattrs_);
    attrs_of(c_, ci, cattrs_);
    if (same(c_.devs[ci].path)) {
      device(cline);
      for (std::string_view a : cattrs_) line(a);
      return;
    }
    changed_ = true;
    device(degrade_line(cline, "CHANGED"));
    changed_attributes();
  }

  // Attribute lines of device i: the lines holding "<attr " between its line and the next
  // device or closing line.
  static void attrs_of(const Config& cfg, size_t i, std::vector<std::string_view>& out) {
    out.clear();
    size_t end = i + 1 < cfg.devs.size() ? cfg.devs[i + 1].line : cfg.lines.size();
    for (size_t l = cfg.devs[i].line + 1; l < end; ++l) {
      if (cfg.lines.kind(l) & kCloseLine) break;
      if (cfg.lines.kind(l) & kAttrLine) out.push_back(cfg.lines[l]);
    }
  }

  // Compares the attribute lines in mattrs_ and cattrs_ of a pair.
  bool same(const std::optional<std::string_view>& cpath) const {
    if (cpath && ex_.path_excluded(*cpath)) return true;
    if (mattrs_ == cattrs_) return true;  // equal lines agree in name, label and value
    size_t a = 0, b = 0;
    while (true) {
      while (a < mattrs_.size() && ex_.attr_excluded(mattrs_[a])) ++a;
      while (b < cattrs_.size() && ex_.attr_excluded(cattrs_[b])) ++b;
      if (a == mattrs_.size() || b == cattrs_.size())
        return a == mattrs_.size() && b == cattrs_.size();
      Attr x = read_attr(mattrs_[a++]), y = read_attr(cattrs_[b++]);
      if (x.name != y.name || x.label != y.label || x.value != y.value) return false;
    }
  }

  // The attribute lines of a changed pair, from mattrs_ and cattrs_.
  void changed_attributes() {
    std::vector<Attr> cur;
    cur.reserve(cattrs_.size());
    for (std::string_view s : cattrs_) cur.push_back(read_attr(s));
    std::vector<bool> matched(cur.size(), false);
    // Current attributes by name, in order; each master attribute takes the first one of its
    // name not taken yet, so a name held twice keeps both current lines.
    std::unordered_map<std::string_view, std::vector<size_t>> by_name;
    for (size_t k = cur.size(); k-- > 0;)
      if (cur[k].name) by_name[*cur[k].name].push_back(k);  // reversed: back() is the first

    for (std::string_view ml : mattrs_) {
      Attr ma = read_attr(ml);
      if (!ma.name) {
        if (log_.trace) log_.trace->printf("Error:attr has no name.(\"%s\")\n", z(ml).c_str());
        continue;
      }
      auto it = by_name.find(*ma.name);
      if (it == by_name.end() || it->second.empty()) {
        debug("<!-- attr is OLD only-->");
        std::string s = master_attr_start(ml, ma);
        s += ">none</attr>";
        line(s);
        continue;
      }
      size_t k = it->second.back();
      it->second.pop_back();
      matched[k] = true;
      const Attr& ca = cur[k];
      if (ex_.attr_excluded(ml) || (ca.label == ma.label && ca.value == ma.value)) {
        line(ca.line);
        continue;
      }
      debug("<!-- same attr, but content is different -->");
      std::string s = master_attr_start(ml, ma);
      if (ca.label != "none") (s += " label=\"").append(ca.label) += '"';
      s += '>';
      s += ca.value;
      s += "</attr>";
      line(s);
    }

    for (size_t k = 0; k < cur.size(); ++k) {
      if (matched[k]) continue;
      const Attr& ca = cur[k];
      if (!ca.name) {
        if (log_.trace) log_.trace->printf("Error:attr has no name.(\"%s\")\n", z(ca.line).c_str());
        line(ca.line);
        continue;
      }
      if (ex_.attr_excluded(ca.line)) {
        line(ca.line);
        continue;
      }
      debug("<!-- attr is NEW only -->");
      std::string s(indentation(ca.line));
      s += "<attr name=\"";
      s += *ca.name;
      s += "\" master=\"none\"";
      if (ca.label != "none") (s += " label=\"").append(ca.label) += '"';
      s += '>';
      s += ca.value;
      s += "</attr>";
      line(s);
    }
  }

  template <typename Qualifies>
  void unpaired_master(size_t& i, Qualifies q) {
    for (; i < m_.devs.size() && m_.devs[i].partner < 0; ++i) {
      const Device& d = m_.devs[i];
      if (!q(d.path.value_or(std::string_view()))) break;
      if (d.path && ex_.path_excluded(*d.path)) continue;  // excluded: left out entirely
      changed_ = true;
      device(degrade_line(m_.lines[d.line], "DEGRADED"));
      attrs_of(m_, i, mattrs_);
      for (std::string_view a : mattrs_) line(a);
    }
  }

  template <typename Qualifies>
  void unpaired_current(size_t& i, Qualifies q) {
    for (; i < c_.devs.size() && c_.devs[i].partner < 0; ++i) {
      const Device& d = c_.devs[i];
      if (!q(d.path.value_or(std::string_view()))) break;
      if (d.path && ex_.path_excluded(*d.path)) {
        device(c_.lines[d.line]);  // excluded: printed plain
      } else {
        changed_ = true;
        device(degrade_line(c_.lines[d.line], "SURPLUS"));
      }
      attrs_of(c_, i, cattrs_);
      for (std::string_view a : cattrs_) line(a);
    }
  }

  // The device line without its final ">" (and a "/" before it), with the degrade value.
  static std::string degrade_line(std::string_view l, std::string_view value) {
    size_t gt = l.rfind('>');
    // a ">" before the start tag (a broken line) is no end of it: the line stays whole
    if (gt != std::string_view::npos && gt < l.rfind("<dev ")) gt = std::string_view::npos;
    std::string_view base = gt == std::string_view::npos ? l : l.substr(0, gt);
    if (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string s(base);
    s += " degrade=\"";
    s += value;
    s += "\">";
    return s;
  }

  int depth_of(std::string_view l) {
    auto d = dev_depth(l);
    if (d) return *d;
    if (log_.trace) log_.trace->printf("Warning:no path attribute, depth 0.(%s)\n", z(l).c_str());
    if (log_.err) std::fprintf(log_.err, "Warning:no path attribute, depth 0.(%s)\n", z(l).c_str());
    return 0;
  }

  // Closes every open device of depth `depth` or more.
  void close_to(int depth) {
    while (!open_.empty() && open_.back() >= depth) {
      line(dev_close_line(open_.back()));
      open_.pop_back();
    }
  }

  // The device line rule.
  void device(std::string_view l) {
    int d = depth_of(l);
    if (log_.debug && log_.trace)
      log_.trace->printf("print_devlines(%s), prev_count=%d current=%d\n", z(l).c_str(),
                         open_.empty() ? 0 : open_.back(), d);
    close_to(d);
    line(l);
    open_.push_back(d);
  }

  void masterstatus(std::string_view hostname_line) {
    close_to(depth_of(hostname_line));
    line(kMasterstatusDev);
    ErrorElement e{"analysis",        "warning", std::nullopt,
                   std::string(now_), "1st",     "master configuration warning"};
    line(error_line(e, "    "));
    line("</dev>");
  }

  // The current file's lines after its last device: closing lines are generated, attribute
  // lines dropped, everything else copied ("</root>" after the closes).
  void tail() {
    for (size_t i = c_.devs.back().line + 1; i < c_.lines.size(); ++i) {
      std::string_view l = c_.lines[i];
      if (c_.lines.kind(i) & (kAttrLine | kCloseLine)) continue;
      if (contains(l, kRootEnd)) close_to(0);
      line(l);
    }
    close_to(0);
  }

  void debug(const char* text) {
    if (log_.debug) trace(log_, text);
  }

  void line(std::string_view l) {
    out_.append(l);
    out_ += '\n';
    if (flush_ && out_.size() >= kChunk) {
      flush_(out_);
      out_.clear();
    }
  }

  const Config& m_;
  const Config& c_;
  const Exclusions& ex_;
  std::string_view now_;
  const Log& log_;
  static constexpr size_t kChunk = 1 << 18;
  const Flush& flush_;
  std::string out_;
  std::vector<int> open_;  // depths of the devices open in the output, outermost first
  std::vector<std::string_view> mattrs_, cattrs_;
  bool changed_ = false;
  bool versions_differ_ = false;
  bool masterstatus_done_ = false;
};

}  // namespace

MergeResult merge(const Config& master, const Config& current, const Exclusions& excl,
                  std::string_view now, const Log& log, const Flush& flush) {
  if (master.devs.empty() || current.devs.empty()) return {};
  return Walker(master, current, excl, now, log, flush).run();
}

// ------------------------------------------------------------------ the program

namespace {

struct FileText {
  std::unique_ptr<char[]> data;
  size_t size = 0;
};

// Reads a configuration file whole; nullopt after tracing why it cannot be used.
std::optional<FileText> read_whole(const std::string& path, const Log& log) {
  Trace* t = log.trace;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (t) t->printf("Error:failed to stat %s, errno=%d\n", path.c_str(), errno);
    return std::nullopt;
  }
  if (st.st_size == 0) {
    if (t) t->printf("Error:file %s size is zero\n", path.c_str());
    return std::nullopt;
  }
  auto fd = sys::open_fd(path, O_RDONLY);
  if (!fd) {
    if (t) t->printf("Error:failed to open %s, errno=%d\n", path.c_str(), fd.error().code);
    return std::nullopt;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  try {
    // One read of the size the file has; whatever it grew by since is read after it.
    FileText text{std::make_unique_for_overwrite<char[]>(size), 0};
    auto got = sys::read_full(fd->get(), text.data.get(), size);
    if (got) {
      text.size = *got;
      if (*got == size) {
        auto rest = sys::read_fd(fd->get());
        if (!rest) {
          got = rest.error();
        } else if (!rest->empty()) {
          auto grown = std::make_unique_for_overwrite<char[]>(size + rest->size());
          std::memcpy(grown.get(), text.data.get(), size);
          std::memcpy(grown.get() + size, rest->data(), rest->size());
          text = FileText{std::move(grown), size + rest->size()};
        }
      }
    }
    if (!got) {
      if (t)
        t->printf("Error:failed to read %s, rc=%d, errno=%d\n", path.c_str(), -1, got.error().code);
      return std::nullopt;
    }
    return text;
  } catch (const std::bad_alloc&) {
    if (t)
      t->printf("Error:failed to allocate %lld byte. errno=%d\n", static_cast<long long>(size),
                ENOMEM);
    return std::nullopt;
  }
}

std::optional<Config> load(const std::string& path, const Log& log) {
  auto text = read_whole(path, log);
  if (!text) return std::nullopt;
  size_t nr_lines = 0;
  const char* p = text->data.get();
  const char* end = p + text->size;
  while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))))
    ++nr_lines, ++p;
  try {
    return index_config(LineTable(std::move(text->data), text->size, nr_lines));
  } catch (const std::bad_alloc&) {
    if (log.trace)
      log.trace->printf("Error:failed to allocate table. nr_lines=%d\n",
                        static_cast<int>(nr_lines));
    return std::nullopt;
  }
}

bool valid(const Config& cfg) {
  return !cfg.devs.empty() && cfg.lines.size() > 0 && is_declaration(cfg.lines[0]);
}

}  // namespace

int run(const std::vector<std::string>& args, int out_fd) {
  if (args.size() != 2 && args.size() != 3) {
    std::string usage = std::string(kUsage) + "\n";
    (void)sys::write_all(out_fd, usage);
    return kExitError;
  }
  Trace trace;
  if (auto dir = sys::env("QLX_log"); dir && !dir->empty())
    trace.init(*dir + "/cfgcompare.log", trace_presets::cfgcompare());
  Log log{&trace, stderr, sys::env("DEBUG_MODE").has_value()};
  const std::string& master_path = args[0];
  const std::string& current_path = args[1];
  std::string conf_path = args.size() == 3 ? args[2] : std::string();
  trace.printf("***cfgcompare %s %s %s ***\n", master_path.c_str(), current_path.c_str(),
               conf_path.c_str());

  try {
    auto master = load(master_path, log);
    if (!master) return kExitError;
    auto current = load(current_path, log);
    if (!current) return kExitError;

    Exclusions excl;
    if (args.size() == 3) {
      auto text = sys::read_file(conf_path);
      if (text)
        excl = Exclusions::parse(*text, log);
      else
        trace.printf("init_conf,Error:failed to fopen %s\n", conf_path.c_str());
    }

    if (!valid(*master)) {
      trace.printf("Error: master file is invalid. nr_lines=%d nr_dev=%d\n",
                   static_cast<int>(master->lines.size()), static_cast<int>(master->devs.size()));
      return kExitError;
    }
    if (!valid(*current)) {
      trace.printf("Error: current file is invalid. nr_lines=%d nr_dev=%d\n",
                   static_cast<int>(current->lines.size()), static_cast<int>(current->devs.size()));
      return kExitError;
    }

    pair_devices(*master, *current, log);
    // The merge cannot fail; only the writing can. A merged configuration that was not
    // written whole is an error, never a result.
    std::optional<sys::Error> write_error;
    Flush write = [&](std::string_view piece) {
      if (write_error) return;
      if (auto st = sys::write_all(out_fd, piece); !st) write_error = st.error();
    };
    MergeResult merged =
        merge(*master, *current, excl, date2iso8601(std::time(nullptr)), log, write);

    if (write_error) {
      trace.printf("Error:failed to write the merged configuration, errno=%d\n", write_error->code);
      return kExitError;
    }
    trace.printf("cfgcompare: completed.\n");
    if (merged.changed) {
      if (int rc = qlx_mrx_msg(kMsgChanged, ""); rc != 0)
        trace.printf("Error: qlx_mrx_msg()=%d\n", rc);
      return kExitChanged;
    }
    if (current_path.find(kNewXml) == std::string::npos) {
      if (int rc = qlx_mrx_msg(kMsgNotChanged, ""); rc != 0)
        trace.printf("Error: qlx_mrx_msg()=%d\n", rc);
    }
    return kExitSame;
  } catch (const std::bad_alloc&) {
    trace.printf("Error:failed to allocate %d byte. errno=%d\n", 0, ENOMEM);
    return kExitError;
  }
}

}  // namespace qlx::devconf::cfgcompare
