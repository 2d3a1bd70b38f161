#pragma once
// printf-style formatting into std::string, used by every unit that formats text.
#include <cstdarg>
#include <string>

#define QLX_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

namespace qlx {

// Formats like vsnprintf, without a size limit.
std::string vformat(const char* fmt, va_list ap) QLX_PRINTF(1, 0);
std::string format(const char* fmt, ...) QLX_PRINTF(1, 2);

}  // namespace qlx
