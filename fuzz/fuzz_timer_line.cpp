// Timer table lines and whole tables: any text is parsed without harm, the limits hold, and
// the dump and the due test work on whatever was loaded.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/timer_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> msgs;
  auto job = qlxd::parse_timer_line(text.substr(0, text.find('\n')), 1, &msgs);
  if (job && (job->command.empty() || job->command.size() > qlxd::kTimerCommandMax)) abort();

  msgs.clear();
  qlxd::TimerTable t = qlxd::parse_timer_table(text, &msgs);
  if (t.jobs.size() > static_cast<size_t>(qlxd::kTimerJobMax)) abort();
  std::tm tm{};
  tm.tm_min = size % 60;
  tm.tm_hour = size % 24;
  tm.tm_mday = 1 + size % 31;
  tm.tm_mon = size % 12;
  tm.tm_wday = size % 7;
  for (const auto& j : t.jobs) {
    if (j.command.size() > qlxd::kTimerCommandMax || j.command.find('\n') != std::string::npos)
      abort();
    (void)j.due(tm);
  }
  std::string dump = qlxd::format_timer_dump(t);
  if (dump.empty()) abort();
  return 0;
}
