#pragma once
// The two single-message programs: uptimereport (qlxd's running time from the up-time files)
// and mrxsend (a message whose format is given on the command line).
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qlx::mrx {

// uptimereport: 0 sent; 1 up_time unreadable; 2 up_time_start unreadable; 3 messages off
// or the send failed; 4 QLX_data not set.
int run_uptimereport();

// The number of "%s" conversions of a format, or nullopt when it holds any other conversion
// ("%%" counts as none; a lone "%" at the end is refused too).
std::optional<int> count_string_conversions(std::string_view format);

// mrxsend: argv with the program name; prints its answer line to `out`; the exit code.
int run_mrxsend(const std::vector<std::string>& argv, std::FILE* out);

}  // namespace qlx::mrx
