#pragma once
// Small pure helpers of the test-program runtime: numbers, names, time stamps, dumps,
// message renumbering and the message-table formatter.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/qlx_format.h"

namespace qlx::testprog {

// A formatted print into a caller's buffer of `size` bytes (always terminated when size > 0);
// the length the whole text would have, as vsnprintf gives it.
int snprintfx(char* buf, size_t size, const char* fmt, ...) QLX_PRINTF(3, 4);

// "0x"/"0X" and 1 to 16 hex digits, or 1 to 20 decimal digits; 64 bits, wrapping.
std::optional<uint64_t> strtolx(std::string_view text);
// Number with automatic base (0x hex, leading 0 octal, else decimal) as strtoll reads it:
// leading blanks skipped, reading stops at the first character that does not fit; 0 when
// nothing is read.
long long auto_base_number(std::string_view text);

// The value of a common option that takes one (-dev, -lv, -runtime, -path, ...) as the runtime
// reads the command line: args[0] is the program, the arguments after it are read in order,
// option names case-insensitively, each of those options taking the next argument as its value;
// the first occurrence of `name` counts. nullopt when the option is missing or has no value.
// Whoever checks a test program's command line before it runs reads it with this.
std::optional<std::string> common_option_value(const std::vector<std::string>& args,
                                               std::string_view name);
// 1 online or 2 patrol, from the value of -lv (online without one).
int get_test_level(const std::vector<std::string>& args);
// A device name that may stand in a test program's files: none of "=", "[", "]", blanks or
// control characters (it becomes a key of the LBA file and a field of the trace lines).
bool valid_device_name(std::string_view name);
// The last path component, cut to `max` characters.
std::string get_module_name(std::string_view path, size_t max = 16);
// Every decimal digit of the name taken in order as one decimal number.
uint64_t device_number(std::string_view name);
// Copies without double quotes, at most `max` characters.
std::string str_n_cpy_cut_dq(std::string_view text, size_t max);
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view s, std::string_view prefix);

// The 25-character time stamp "yy/mm/dd hh:mm:ss mmm.uuu" of a moment in microseconds since
// the epoch (local time).
std::string time_stamp(int64_t us);
// "20yy/mm/dd hh:mm:ss" of a moment in seconds (the report date form).
std::string report_date(int64_t seconds);

// Second and third characters "03" (online) or "08" (patrol), then the second becomes the
// severity digit of the first: E 3, I 0, W 2, others 0. Numbers of other lengths unchanged.
std::string renumber(std::string_view msgno, bool patrol);

// Formats a message-table text with string arguments: each "%s" (and any other single
// conversion such as "%d" or "%5s") takes the next argument as text; "%%" gives "%". The
// text from the file is never handed to printf.
std::string format_table_text(std::string_view text, const std::vector<std::string>& args);

// The runtime's dump of a command block: header line and one "%08x : %s\n" line per 16
// bytes on the 80-character template.
std::string memdump_text(const uint8_t* data, size_t len);
// The report's dump: one "%08x : %s\n" line per 16 bytes on the 57-character template.
// Returns the number of lines.
int hex_dump(std::string& out, const uint8_t* data, size_t len);

}  // namespace qlx::testprog
