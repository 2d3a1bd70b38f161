// Run clocks and the disk run table.
#include "patrol/runstate.h"

#include <exception>

namespace qlx::patrol {

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

int RunState::tick(RunClock& c, bool start, long long limit, bool keep_count) {
  time_t now = clock_->seconds();
  if (start) {
    if (!keep_count) c.seconds = 0;
    c.last = now;
    start_time_ = now;
    return 0;
  }
  long long count = c.seconds;
  if (now > c.last) {
    count += now - c.last;
  } else if (now < c.last) {
    count += 1;  // the clock was set back: count on by one second
  }
  c.seconds = count;
  if (count <= limit) {
    c.last = now;
    return 0;
  }
  return 1;
}

int RunState::check_time(bool start, long long limit) { return tick(general, start, limit, true); }
int RunState::cpu_check_time(bool start, long long limit) {
  return tick(cpu_clock, start, limit, false);
}
int RunState::mem_check_time(bool start, long long limit) {
  return tick(mem_clock, start, limit, false);
}
int RunState::hdd_check_time(bool start, long long limit, size_t index) {
  if (index >= hdd_exec_tbl.size()) return -1;
  return tick(hdd_exec_tbl[index].clock, start, limit, false);
}

bool RunState::alloc_disks(size_t rows) {
  hdd_exec_tbl.clear();
  try {
    hdd_exec_tbl.reserve(rows);
  } catch (const std::exception&) {  // too many rows for the memory (or for a vector)
    hdd_exec_tbl.shrink_to_fit();
    return false;
  }
  return true;
}

void RunState::free_disks() {
  hdd_exec_tbl.clear();
  hdd_exec_tbl.shrink_to_fit();
}

}  // namespace qlx::patrol
