/*
 * Formats printf-style messages into a fixed buffer and passes them to the trace log. log_unit
 * derives the message code from the source file name, log_code takes it ready-made, and both end
 * in vlog.
 */
#include "inventory/inv_log.h"

#include <cstdarg>
#include <string>

#include "inventory/classlib.h"

namespace qlx::inventory {

namespace {

void vlog(int type, int code, const char* src, long line, const char* fmt, va_list ap)
    QLX_PRINTF(5, 0);

void vlog(int type, int code, const char* src, long line, const char* fmt, va_list ap) {
  // vsnprintf cuts longer messages to 923 characters plus the terminator, so a long record value
  // may be incomplete in the log.
  char buf[924];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  classlib::g_log_trc.write(type, code, buf, src, line);
}

}  // namespace

void log_unit(int type, int local, const char* src, long line, const char* fmt, ...) {
  int code = classlib::get_msgno_from_filename(local, src);
  if (type == kLogError) code += 0xF000;
  va_list ap;
  va_start(ap, fmt);
  vlog(type, code, src, line, fmt, ap);
  va_end(ap);
}

void log_code(int type, int code, const char* src, long line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(type, code, src, line, fmt, ap);
  va_end(ap);
}

}  // namespace qlx::inventory
