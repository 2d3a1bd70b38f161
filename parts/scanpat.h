#pragma once
// A small bounded matcher for the scan patterns of fru2phy.dat and the "key = value"
// lines of the settings files, and a filler for "%s" output formats. Both give the
// results the C library's scanf/printf families give for these patterns, without ever
// treating outside text as a format.
//
// Scan patterns: white space (any amount, also none), ordinary characters, "%%", and the
// text conversions %s, %[...] and %c with an optional "*" (no assignment) and width.
// Every field holds at most kFieldMax characters (a larger or missing width reads at most
// that many, as "%1023s" would).
#include <array>
#include <string>
#include <string_view>

namespace qlx::parts {

inline constexpr size_t kScanFields = 5;
inline constexpr size_t kFieldMax = 1023;

using ScanFields = std::array<std::string, kScanFields>;

// Checks a scan pattern: only the conversions above, a closed "[...]" set and at most
// kScanFields assigning conversions. false with a reason otherwise.
bool scan_pattern_valid(std::string_view pattern, std::string* why = nullptr);

// Scans `input` with a valid pattern into `fields` (assigned fields in order; the others
// are left empty). The number of assigned fields, or -1 when the input ended before the
// first assignment (scanf's EOF). An invalid pattern gives 0.
int scan_text(std::string_view input, std::string_view pattern, ScanFields& fields);

// Fills an output format: "%%" gives "%", each "%s" (with optional "-" flag, width and
// ".precision") the next field in order (empty beyond the fields given); any other
// conversion is copied as it stands. The result is cut to `max` characters.
std::string fill_format(std::string_view format, const std::string* fields, size_t nfields,
                        size_t max = std::string::npos);

}  // namespace qlx::parts
