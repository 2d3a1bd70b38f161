/*
 * Formats a failure text into a fixed buffer and keeps a copy in the object, replacing the text
 * before it.
 */
#include "common/classes/utility_classes/detail_message.h"

#include <cstdarg>
#include <cstdio>

namespace qlx::classlib {

namespace {
constexpr size_t kDetailSize = 1024;
}

int QLX_detail_message::print_msg(const char* fmt, ...) {
  char buf[kDetailSize];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // A negative result means formatting failed and the buffer cannot be relied on, so the text
  // becomes empty.
  text_ = n < 0 ? std::string() : std::string(buf);
  return n;
}

}  // namespace qlx::classlib
