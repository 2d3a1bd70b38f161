#pragma once
// The state of a patrol or padiag run: the handles of the CPU and memory tests, the disk run
// table with one entry per disk test, and the run clocks that measure how long each test
// has run.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "patrol/clock.h"

namespace qlx::patrol {

// One run clock: the time of its last reading and the seconds counted so far.
struct RunClock {
  time_t last = 0;
  long long seconds = 0;
};

// Handles of the CPU or the memory test.
struct TestHandle {
  pid_t pid = -1;
  int pipe_read = -1;      // patrol runs
  int pipe_write = -1;     // patrol runs (closed in patrol once the test is started)
  int out_fd = -1;         // padiag runs: the output file
  int pass = 0;            // pass count
  int event_due = 0;       // padiag: the final monitor message is still due
  std::string start_time;  // padiag: ISO 8601
  std::string phypath;     // padiag: physical device path (at most 99 characters)
};

// One disk test of the run.
struct DiskRunEntry {
  std::string device_name;  // at most 511 characters
  int row = 0;              // n of its [HDD_SCHEDULE n] section
  int pass = 0;
  int progress = 0;                     // padiag: percent
  int pipe_read = -1, pipe_write = -1;  // patrol runs
  pid_t pid = -1;
  int out_fd = -1;         // padiag runs
  int event_due = 0;       // padiag runs
  uint64_t start_lba = 0;  // the schedule address the test started from
  std::string start_time;  // padiag runs: ISO 8601
  std::string phypath;     // padiag runs: at most 99 characters
  RunClock clock;
  // Run seconds of the entry's run clock.
  long long run_seconds() const { return clock.seconds; }
};

class RunState {
 public:
  explicit RunState(const Clock& clock) : clock_(&clock) {}

  // The run clocks. start: the count begins at 0 (the general clock keeps its count) and the
  // last reading and start_time() become now; 0. Otherwise the clock counts on: forwards by
  // the time passed, 1 second when the clock was set back, nothing within the same second;
  // 1 when the count exceeds `limit` (the last reading then stays), else 0.
  int check_time(bool start, long long limit);
  int cpu_check_time(bool start, long long limit);
  int mem_check_time(bool start, long long limit);
  // -1 for an index outside the disk run table.
  int hdd_check_time(bool start, long long limit, size_t index);

  // The time at which the latest run clock was started.
  time_t start_time() const { return start_time_; }

  // The disk run table: room for `rows` entries, none in use; false when there is no memory
  // for them (the table is then empty).
  bool alloc_disks(size_t rows);
  void free_disks();
  size_t hdd_exec_use() const { return hdd_exec_tbl.size(); }

  RunClock general, cpu_clock, mem_clock;
  TestHandle cpu, mem;
  std::vector<DiskRunEntry> hdd_exec_tbl;

  void set_clock(const Clock& clock) { clock_ = &clock; }
  const Clock& clock() const { return *clock_; }

 private:
  int tick(RunClock& c, bool start, long long limit, bool keep_count);

  const Clock* clock_;
  time_t start_time_ = 0;
};

}  // namespace qlx::patrol
