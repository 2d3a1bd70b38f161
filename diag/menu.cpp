/*
 * Reads the diagnostics menu into rows and decides from them which test program names are
 * accepted. read_menu_conf splits the file into lines and hands each candidate to parse_menu_row,
 * which checks all fields before it fills the row. offered_test_programs reduces the rows to
 * distinct program names, and check_test_program compares a name with that list, or with the
 * built-in one when the file could not be read. Nothing is cached, so a check by configuration
 * directory reads the file anew.
 */
#include "diag/menu.h"

#include <cctype>
#include <cerrno>

#include "common/sys.h"
#include "common/trace.h"
#include "parts/scanpat.h"

namespace qlx::diag {

namespace {

// The cast is needed because isspace is undefined for negative values, which bytes above 127 have
// where char is signed.
bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The next blank-separated word of s (blanks before it skipped); s is advanced past it.
std::string_view next_word(std::string_view& s) {
  size_t b = 0;
  while (b < s.size() && is_blank(s[b])) ++b;
  size_t e = b;
  while (e < s.size() && !is_blank(s[e])) ++e;
  std::string_view w = s.substr(b, e - b);
  s.remove_prefix(e);
  return w;
}

}  // namespace

// On failure the row is left untouched and only the reason is written. On success row.line is
// still not set; read_menu_conf fills it in.
bool parse_menu_row(std::string_view line, MenuRow& row, std::string* why) {
  auto fail = [&](const char* reason) {
    if (why) *why = reason;
    return false;
  };
  std::string_view s = line;
  // The declarators are evaluated from left to right, each taking its word off the front of s, so
  // their order is the field order of the file. A label therefore cannot contain blanks.
  std::string_view name = next_word(s), pattern = next_word(s), count = next_word(s);
  std::string_view msgid = next_word(s), label = next_word(s);
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  // Everything left up to a line feed belongs to the argument format, inner and trailing blanks
  // included.
  std::string_view arg = s.substr(0, s.find('\n'));
  if (name.empty() || pattern.empty() || count.empty() || msgid.empty() || label.empty() ||
      arg.empty())
    return fail("fewer than six fields");
  if (name.size() > 31 || pattern.size() > 1023 || msgid.size() > 63 || label.size() > 63 ||
      arg.size() > 1023)
    return fail("a field is too long");
  auto n = sys::parse_int(count, 0, static_cast<long long>(parts::kScanFields));
  if (!n) return fail("the count is no number from 0 to 5");
  std::string pattern_why;
  if (!parts::scan_pattern_valid(pattern, &pattern_why)) return fail("the pattern is not valid");
  row.name = name;
  row.pattern = pattern;
  row.count = static_cast<int>(*n);
  row.msgid = msgid;
  row.label = label;
  row.arg = arg;
  return true;
}

std::string menu_conf_path(const std::string& config_dir) { return config_dir + "/" + kMenuConf; }

MenuConf read_menu_conf(const std::string& path, bool trace_rows) {
  MenuConf conf;
  auto text = sys::read_file(path, {.max_size = 16 << 20});
  if (!text) {
    conf.open_errno = text.error().code;
    return conf;
  }
  conf.opened = true;
  const std::string& s = *text;
  size_t pos = 0;
  int lineno = 0;
  // The limit counts accepted rows only; comments, empty lines and rejected lines do not use it
  // up.
  while (pos < s.size() && conf.rows.size() < kMenuRowsMax) {
    size_t e = s.find('\n', pos);
    // A last line without a line feed runs to the end of the text; pos then lies past the end and
    // the loop stops.
    if (e == std::string::npos) e = s.size();
    std::string_view line(s.data() + pos, e - pos);
    pos = e + 1;
    ++lineno;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The cut-off tail is dropped, not read as another line, since pos has already moved beyond
    // the line feed.
    if (line.size() > kMenuLineMax) line = line.substr(0, kMenuLineMax);
    std::string_view rest = line;
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    // Blanks before "#" are allowed. Skipped lines have already been counted, so the numbers in
    // the trace match the file.
    if (rest.empty() || rest.front() == '#') continue;
    MenuRow row;
    std::string why;
    if (!parse_menu_row(line, row, &why)) {
      if (trace_rows)
        trprintf("rejected: \"%s\" (%s) line %d\n", std::string(line).c_str(), why.c_str(), lineno);
      continue;
    }
    row.line = lineno;
    if (trace_rows)
      trprintf("found: pattern=\"%s\" count=%d msgid=\"%s\" label=\"%s\" arg=\"%s\" line %d\n",
               row.pattern.c_str(), row.count, row.msgid.c_str(), row.label.c_str(),
               row.arg.c_str(), lineno);
    conf.rows.push_back(std::move(row));
  }
  return conf;
}

std::vector<std::string> offered_test_programs(const MenuConf& conf) {
  std::vector<std::string> v;
  for (const MenuRow& r : conf.rows) {
    std::string_view a = r.arg;
    std::string_view w = next_word(a);
    // An argument format "diskprobe -d %s" yields diskprobe, while "%s -d" yields nothing. Names
    // keep the order of their first appearance.
    if (w.empty() || w.find('%') != std::string_view::npos) continue;
    std::string name(w);
    bool known = false;
    for (const auto& x : v) known = known || x == name;
    if (!known) v.push_back(std::move(name));
  }
  return v;
}

ProgramCheck check_test_program(const std::vector<std::string>& allowed, std::string_view name) {
  if (name.empty()) return ProgramCheck::Empty;
  // The form is tested before the list, so a name holding a slash or ".." is refused even if a
  // menu row offers it.
  if (name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find("..") != std::string_view::npos)
    return ProgramCheck::NotBare;
  for (char c : name)
    if (std::iscntrl(static_cast<unsigned char>(c)) || c == ' ') return ProgramCheck::NotBare;
  for (const auto& a : allowed)
    if (a == name) return ProgramCheck::Ok;
  return ProgramCheck::NotOffered;
}

ProgramCheck check_test_program(const std::string& config_dir, std::string_view name) {
  MenuConf conf = read_menu_conf(menu_conf_path(config_dir), false);
  // The defaults apply only when the read failed. A file that was read but holds no valid row
  // offers nothing, and every bare name is then NotOffered.
  if (!conf.opened) return check_test_program(kDefaultTestPrograms, name);
  return check_test_program(offered_test_programs(conf), name);
}

const char* program_check_text(ProgramCheck c) {
  switch (c) {
    case ProgramCheck::Ok:
      return "offered";
    case ProgramCheck::Empty:
      return "no test program named";
    case ProgramCheck::NotBare:
      return "not a bare program name";
    case ProgramCheck::NotOffered:
      return "not offered by the diagnostics menu";
  }
  // Reached only for a value outside the enumeration, so the caller still gets a printable string.
  return "";
}

}  // namespace qlx::diag
