/*
 * Formats printf-style arguments into a fixed stack buffer, so longer text is cut without notice
 * and a formatting error gives an empty string.
 */
#include <cstdarg>
#include <cstdio>

#include "common/classes/utility_classes/tracelog.h"

namespace qlx::classlib {

namespace {
constexpr size_t kRecordSize = 924;  // 923 characters and the terminator
}

std::string tracef(const char* fmt, ...) {
  char buf[kRecordSize];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return n < 0 ? std::string() : std::string(buf);
}

}  // namespace qlx::classlib
