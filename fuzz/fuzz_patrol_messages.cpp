// Patrol's message texts: the typed formatter on any format with mixed arguments, and the
// message-file line reader on any line.
#include <cstdint>
#include <string>
#include <string_view>

#include "patrol/msgfile.h"
#include "patrol/msgformat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qlx::patrol::parse_patrol_message_line(std::string(text));
  size_t cut = text.find('\n');
  std::string_view fmt = text.substr(0, cut);
  std::string_view rest = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  long long n = static_cast<long long>(size) * 2654435761LL - 7;
  std::string out =
      qlx::patrol::format_message(fmt, {rest, n, static_cast<unsigned long long>(n), -1, rest});
  if (out.size() > fmt.size() * 100000 + 4 * rest.size() + 1024) __builtin_trap();
  return 0;
}
