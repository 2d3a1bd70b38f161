#pragma once
// printf-style formatting into std::string, used by every unit that formats text.
#include <cstdarg>
#include <string>

#define QLX_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

namespace qlx {

// Formats like vsnprintf, without a size limit.
std::string vformat(const char* fmt, va_list ap) QLX_PRINTF(1, 0);
// The same into `out` (its storage is reused); the length written.
size_t vformat_into(std::string& out, const char* fmt, va_list ap) QLX_PRINTF(2, 0);
std::string format(const char* fmt, ...) QLX_PRINTF(1, 2);

}  // namespace qlx
