#pragma once
// The timer table (timer_jobs): its lines, its jobs and its dump.
#include <bitset>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qlxd {

inline constexpr int kTimerJobMax = 30;
inline constexpr size_t kTimerLineMax = 511;
inline constexpr size_t kTimerCommandMax = 299;

struct TimerJob {
  std::bitset<62> minute;
  std::bitset<24> hour;
  std::bitset<32> mday;
  std::bitset<13> month;
  std::bitset<7> wday;
  std::string command;
  bool due(const std::tm& local) const;
};

// One line of the table. Returns the job, or nothing for a comment or a line that is ignored;
// every trace line the parse produces is appended to `msgs`. `lineno` counts from 1.
std::optional<TimerJob> parse_timer_line(std::string_view line, int lineno,
                                         std::vector<std::string>* msgs);

struct TimerTable {
  std::vector<TimerJob> jobs;
};
// Parses a whole file's content (at most kTimerJobMax jobs, lines cut at kTimerLineMax).
TimerTable parse_timer_table(std::string_view content, std::vector<std::string>* msgs);

// Skips a run of decimal digits at the front of `text`.
std::string_view skip_digits(std::string_view text);

// The "debug\ttimer" dump of a table.
std::string format_timer_dump(const TimerTable& table);

}  // namespace qlxd
