#pragma once
// The clock the timer thread wakes by: one full minute after the other, each handed out once.
#include <ctime>

namespace qlxd {

// The real-time clock and a sleep, as the timer thread sees them; tests stand in their own.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual timespec now() = 0;
  virtual void sleep_for(const timespec& rel) = 0;
};

// CLOCK_REALTIME and nanosleep.
WallClock& system_wall_clock();

// Hands out the full minutes (seconds since the epoch, multiples of 60) at which the timer
// does its work. The minute handed out is the one the sleep aimed at, never a second reading
// of some clock: a wake-up a little late still belongs to that minute, a wake-up a little
// early sleeps again. A minute that passed entirely while the caller worked is skipped, and
// no minute is handed out twice when the clock steps back by less than a minute.
class MinuteTicker {
 public:
  explicit MinuteTicker(WallClock& clock) : clock_(clock) {}
  // Sleeps until the next full minute and returns it.
  time_t next();
  // The last minute handed out (0 before the first).
  time_t last() const { return last_; }

 private:
  WallClock& clock_;
  time_t last_ = 0;
};

}  // namespace qlxd
