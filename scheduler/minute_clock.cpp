// The timer thread's minute clock.
#include "scheduler/minute_clock.h"

#include <cerrno>

namespace qlxd {

namespace {

class SystemWallClock final : public WallClock {
 public:
  timespec now() override {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t;
  }
  void sleep_for(const timespec& rel) override {
    // An interrupted sleep simply returns; the ticker looks at the clock again.
    ::nanosleep(&rel, nullptr);
  }
};

constexpr time_t kMinute = 60;

time_t next_full_minute(time_t t) { return (t / kMinute + 1) * kMinute; }

}  // namespace

WallClock& system_wall_clock() {
  static SystemWallClock clock;
  return clock;
}

time_t MinuteTicker::next() {
  timespec t = clock_.now();
  time_t target = next_full_minute(t.tv_sec);
  // The clock stands behind the minute last handed out (a small step back, or a wake-up
  // before it): wait for the minute after it instead of handing one out twice. A larger
  // step back is a new setting of the clock, which the ticker follows.
  if (last_ != 0 && target <= last_ && last_ - t.tv_sec <= kMinute) target = last_ + kMinute;
  for (;;) {
    t = clock_.now();
    if (t.tv_sec >= target) break;
    // Set back by more than a minute while sleeping: aim at the next minute from here.
    if (target - t.tv_sec > 2 * kMinute) target = next_full_minute(t.tv_sec);
    long long ns = static_cast<long long>(target - t.tv_sec) * 1000000000LL - t.tv_nsec;
    timespec rel{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    clock_.sleep_for(rel);
  }
  // Woken a minute or more after the target (the clock jumped, or the machine slept): the
  // minute that is running now is the one to work for.
  if (t.tv_sec >= target + kMinute) target = t.tv_sec / kMinute * kMinute;
  last_ = target;
  return target;
}

}  // namespace qlxd
