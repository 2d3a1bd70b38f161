/*
 * Turns text into numbers, names and option values, and turns times, messages and raw bytes into
 * report text. The functions keep no state between calls, so they may be called in any order; the
 * two time functions depend on the time zone of the process. common_option_value reads the command
 * line for get_test_level, which hands the value to auto_base_number. Both dumps cut the data into
 * lines of 16 bytes and place each byte by the same column sums, but differ in template and in
 * which bytes become dots.
 */
#include "testprog/util.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/qlx_format.h"

namespace qlx::testprog {

int snprintfx(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

std::optional<uint64_t> strtolx(std::string_view t) {
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    // Sixteen hex digits fill 64 bits exactly, so the length check alone rules out overflow here;
    // a bare "0x" is refused.
    auto d = t.substr(2);
    if (d.empty() || d.size() > 16) return std::nullopt;
    uint64_t v = 0;
    for (char c : d) {
      int x;
      if (c >= '0' && c <= '9') {
        x = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        x = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        x = c - 'A' + 10;
      } else {
        return std::nullopt;
      }
      v = v * 16 + static_cast<uint64_t>(x);
    }
    return v;
  }
  // Twenty digits can exceed 64 bits: "18446744073709551616" passes and wraps to 0.
  if (t.empty() || t.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');  // wraps like the 64-bit original
  }
  return v;
}

long long auto_base_number(std::string_view text) {
  // strtoll needs a terminated string, which a view does not promise. "010" reads as 8, and a
  // number out of range is clamped to the limits of long long.
  std::string s(text);
  return std::strtoll(s.c_str(), nullptr, 0);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, hence the casts for bytes above
    // 0x7F.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::optional<std::string> common_option_value(const std::vector<std::string>& args,
                                               std::string_view name) {
  static constexpr std::string_view kWithValue[] = {"-dev", "-lv",  "-runtime", "/runtime", "-path",
                                                    "-trc", "-log", "-gen",     "-info"};
  // With "-path -lv -lv 0" a search for "-lv" skips the first one as the value of -path and
  // returns "0". A name that is not in kWithValue is never found.
  for (size_t i = 1; i < args.size(); ++i) {
    bool with_value = false;
    for (std::string_view o : kWithValue) with_value = with_value || iequals(args[i], o);
    if (!with_value) continue;
    if (iequals(args[i], name)) {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[i + 1];
    }
    ++i;  // the value of another option
  }
  return std::nullopt;
}

int get_test_level(const std::vector<std::string>& args) {
  auto lv = common_option_value(args, "-lv");
  if (!lv) return 1;
  // A value that reads as 0 gives 2, also a text without a number such as "abc"; other values give
  // 1.
  return auto_base_number(*lv) != 0 ? 1 : 2;
}

bool valid_device_name(std::string_view name) {
  return std::none_of(name.begin(), name.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return c == '=' || c == '[' || c == ']' || c == ' ' || u < 0x20 || u == 0x7f;
  });
}

std::string get_module_name(std::string_view path, size_t max) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return std::string(name.substr(0, max));
}

uint64_t device_number(std::string_view name) {
  uint64_t v = 0;
  for (char c : name) {
    // "sd1b23" gives 123; a name without digits gives 0.
    if (c >= '0' && c <= '9') v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string str_n_cpy_cut_dq(std::string_view text, size_t max) {
  std::string out;
  for (char c : text) {
    // Quotes are dropped before the length test, so they do not count towards max.
    if (c == '"') continue;
    if (out.size() >= max) break;
    out += c;
  }
  return out;
}

std::string time_stamp(int64_t us) {
  time_t secs = static_cast<time_t>(us / 1000000);
  long rest = static_cast<long>(us % 1000000);
  // Division truncates towards zero, so a moment before the epoch leaves a negative rest: -1
  // becomes second -1 and 999999 microseconds.
  if (rest < 0) {
    rest += 1000000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  return format("%02d/%02d/%02d %02d:%02d:%02d %03ld.%03ld", tm.tm_year % 100, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, rest / 1000, rest % 1000);
}

std::string report_date(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  return format("20%02d/%02d/%02d %02d:%02d:%02d", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string renumber(std::string_view msgno, bool patrol) {
  std::string n(msgno);
  if (n.size() != 5) return n;
  // "E0448" becomes "E3348" online and "E3848" for patrol; the last two characters stay.
  n[1] = '0';
  n[2] = patrol ? '8' : '3';
  switch (n[0]) {
    case 'E':
    case 'e':
      n[1] = '3';
      break;
    case 'W':
    case 'w':
      n[1] = '2';
      break;
    default:
      n[1] = '0';
      break;
  }
  return n;
}

std::string format_table_text(std::string_view text, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // A conversion: flags, width, precision and length letters up to the conversion letter.
    size_t j = i + 1;
    while (j < text.size() && std::strchr("-+ #0123456789.lhqjzt", text[j]) != nullptr) ++j;
    if (j >= text.size() || !std::isalpha(static_cast<unsigned char>(text[j]))) {
      out += c;  // a lone "%" stays as it is
      continue;
    }
    if (next < args.size()) out += args[next];
    ++next;
    i = j;
  }
  return out;
}

namespace {

std::string dump_line(const uint8_t* p, size_t n, std::string tmpl, bool percent_is_dot,
                      bool blank_is_dot) {
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    // Four bytes take eight digits and a blank, hence 9 per group; the character column starts at
    // 38 with 5 per group. Byte 5 goes to 11 and 44.
    size_t hp = (i / 4) * 9 + (i % 4) * 2;
    tmpl[hp] = hex[p[i] >> 4];
    tmpl[hp + 1] = hex[p[i] & 15];
    size_t cp = (i / 4) * 5 + i % 4 + 38;
    unsigned char ch = p[i];
    bool dot = ch < 0x20 || ch > 0x7E;
    if (blank_is_dot && ch == ' ') dot = true;
    if (percent_is_dot && ch == '%') dot = true;
    tmpl[cp] = dot ? '.' : static_cast<char>(ch);
  }
  return tmpl;
}

}  // namespace

std::string memdump_text(const uint8_t* data, size_t len) {
  std::string out = "offset   : 0 1 2 3  4 5 6 7  8 9 A B  C D E F  : character\n";
  std::string tmpl = "-------- -------- -------- -------- : .... .... .... ....";
  for (size_t off = 0; off < len; off += 16) {
    size_t n = std::min<size_t>(16, len - off);
    // The template is passed by value, so each line starts fresh and a short last line keeps its
    // dashes and dots.
    out += format("%08zx : %s\n", off, dump_line(data + off, n, tmpl, true, true).c_str());
  }
  return out;
}

int hex_dump(std::string& out, const uint8_t* data, size_t len) {
  // 36 blanks, a colon and 20 blanks make 57 characters, enough for the last character cell at 15
  // + 3 + 38 = 56. Lines are appended to out, which is not cleared.
  std::string tmpl(36, ' ');
  tmpl += ':';
  tmpl += std::string(20, ' ');
  int lines = 0;
  for (size_t off = 0; off < len; off += 16) {
    size_t n = std::min<size_t>(16, len - off);
    // Bytes below 0x20 or above 0x7F become dots.
    std::string l = tmpl;
    static const char* hex = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
      unsigned char ch = data[off + i];
      size_t hp = (i / 4) * 9 + (i % 4) * 2;
      l[hp] = hex[ch >> 4];
      l[hp + 1] = hex[ch & 15];
      l[(i / 4) * 5 + i % 4 + 38] = (ch < 0x20 || ch > 0x7F) ? '.' : static_cast<char>(ch);
    }
    out += format("%08zx : %s\n", off, l.c_str());
    ++lines;
  }
  return lines;
}

}  // namespace qlx::testprog
