#include "common/qlx_format.h"

#include <cstdio>

namespace qlx {

std::string vformat(const char* fmt, va_list ap) {
  // One pass for the usual short text; a longer one is formatted again at its size.
  std::string out(200, '\0');
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(out.data(), out.size() + 1, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  if (static_cast<size_t>(n) <= out.size()) {
    out.resize(static_cast<size_t>(n));
    return out;
  }
  out.assign(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

}  // namespace qlx
