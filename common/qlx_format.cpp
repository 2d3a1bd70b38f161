#include "common/qlx_format.h"

#include <cstdio>

namespace qlx {

size_t vformat_into(std::string& out, const char* fmt, va_list ap) {
  // One pass for the usual short text; a longer one is formatted again at its size.
  if (out.capacity() < 200) out.reserve(200);
  out.resize(out.capacity());
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(out.data(), out.size() + 1, fmt, copy);
  va_end(copy);
  if (n <= 0) {
    out.clear();
    return 0;
  }
  if (static_cast<size_t>(n) > out.size()) {
    out.resize(static_cast<size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  }
  out.resize(static_cast<size_t>(n));
  return out.size();
}

std::string vformat(const char* fmt, va_list ap) {
  std::string out;
  vformat_into(out, fmt, ap);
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
