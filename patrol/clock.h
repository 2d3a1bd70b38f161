#pragma once
// The wall clock patrol reads: the run clocks, the time stamps of the logs and the histories.
// Tests hand patrol a clock of their own to step time forwards and back.
#include <ctime>

namespace qlx::patrol {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current wall-clock time.
  virtual timespec now() const = 0;
  time_t seconds() const { return now().tv_sec; }
};

class SystemClock final : public Clock {
 public:
  timespec now() const override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
  }
};

// The clock of the process (a SystemClock).
const Clock& system_clock();

}  // namespace qlx::patrol
