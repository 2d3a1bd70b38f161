// The class library's text functions and the declared-key INI line parser over arbitrary
// bytes: the buffer forms never write past their sizes and agree with the string forms.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/classes/utility_classes/globals.h"
#include "common/classes/utility_classes/string_util.h"

namespace qlx::classlib {
tracelog g_log_trc;
parameter_analyzer g_param;
}  // namespace qlx::classlib

namespace {
qlx::classlib::base_ini_data g_ini_data;
}
QLX_CLASSLIB_INI_DATA(g_ini_data)

using namespace qlx::classlib;

namespace {

void check_strrpc(const std::string& text, const std::string& pattern, const std::string& repl) {
  // The buffer form takes C strings and would see only the part before a NUL, so the two forms
  // could not be compared on such input.
  if (pattern.empty() || pattern.find('\0') != std::string::npos ||
      repl.find('\0') != std::string::npos || text.find('\0') != std::string::npos) {
    return;
  }
  // Leaves 0 to 16 bytes of room beyond the text and its NUL, so that growing replacements can
  // reach the limit. A text of 5 and a replacement of 20 characters give 5 + 1 + 3 = 9, with the
  // guard bytes at 9 to 16.
  const size_t size = text.size() + 1 + (repl.size() % 17);
  std::vector<char> buf(size + 8, 'G');  // guard bytes behind the size
  std::memcpy(buf.data(), text.c_str(), text.size() + 1);
  char* r = strrpc(buf.data(), pattern.c_str(), repl.c_str(), size);
  for (size_t i = size; i < buf.size(); ++i) {
    if (buf[i] != 'G') std::abort();
  }
  if (std::strlen(buf.data()) > size - 1) std::abort();
  std::string s = text;
  bool ok = strrpc(s, pattern, repl, size);
  // Null from the buffer form must go with false from the string form, and the texts must match
  // even then.
  if (ok != (r != nullptr) || s != buf.data()) std::abort();
}

void check_tokens(const std::string& text, std::string delims) {
  std::vector<std::string> v;
  string_tokenize(text, delims, v);
  // Cut only after the call, so string_tokenize still gets the full string, while the check below
  // ignores characters behind the NUL.
  delims.resize(std::strlen(delims.c_str()));  // the set ends at a NUL
  for (const std::string& t : v) {
    if (t.empty() || t.find_first_of(delims) != std::string::npos) std::abort();
  }
}

void check_sscanf(const std::string& text, const std::string& pattern) {
  std::vector<std::string> fields;
  int n = ultra_sscanf(text, pattern, fields);
  // A negative result is accepted whatever fields were stored.
  if (n >= 0 && static_cast<size_t>(n) != fields.size()) std::abort();
}

void check_cut_short(const std::string& text) {
  if (text.find('\0') != std::string::npos) return;
  // Sizes run from 1 to 64, never 0: 63 characters get 64 bytes and just fit with their NUL, 64
  // characters get a single byte.
  std::vector<char> out(text.size() % 64 + 1);
  char* r = str_cut_short(text.c_str(), out.data(), out.size());
  if (r != nullptr && std::strlen(out.data()) >= out.size()) std::abort();
  // After a null result the buffer must hold an empty string, not a partial text.
  if (r == nullptr && out[0] != '\0') std::abort();
}

void check_hex(const std::string& text) {
  char out[16];
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  bintohex(out, bytes, sizeof out, text.size(), ":");
  if (std::strlen(out) > sizeof out - 1) std::abort();
  if (text.find('\0') == std::string::npos) {
    unsigned char bin[8];
    size_t n = 0;
    // The count is checked only when hextobin succeeds.
    if (hextobin(bin, text.c_str(), sizeof bin, 1, &n) != nullptr && n > sizeof bin) std::abort();
  }
}

void check_ini_line(const std::string& line) {
  base_ini_data d;
  d.set_loghead_name("Fuzz");
  d.add_table_common();
  try {
    d.ini().analyze_ini_line(line);
  } catch (int e) {
    // kIniItemError is the one accepted way to refuse a line; another int aborts, and an exception
    // of another type leaves the function uncaught.
    if (e != kIniItemError) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A static initialiser, so standard output is redirected once, on the first input.
  static const bool quiet = [] { return std::freopen("/dev/null", "w", stdout) != nullptr; }();
  (void)quiet;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t a = input.find('\n');
  const size_t b = a == std::string::npos ? std::string::npos : input.find('\n', a + 1);
  const std::string first = input.substr(0, a);
  // Without a second line feed b is npos, and the length is still larger than what remains, so
  // substr takes the rest: "ab\ncd" gives "ab", "cd" and an empty third part.
  const std::string second = a == std::string::npos ? "" : input.substr(a + 1, b - a - 1);
  const std::string third = b == std::string::npos ? "" : input.substr(b + 1);
  check_strrpc(first, second, third);
  check_tokens(first, second);
  check_sscanf(first, second);
  check_cut_short(input);
  check_hex(input);
  check_ini_line(first);
  return 0;
}
