/*
 * Counts the calls made from a loop and sleeps on a few of them, driven by two counters that
 * outlive set().
 */
#include "common/classes/utility_classes/qlx_sleep.h"

#include "common/sys.h"

namespace qlx::classlib {

QLX_sleep::QLX_sleep(int loop_count, int value, bool enabled) { set(loop_count, value, enabled); }

void QLX_sleep::set(int loop_count, int value, bool enabled) {
  loop_count_ = loop_count < 1 ? 1 : loop_count;
  value_ = value < 0 ? 0 : value;
  enabled_ = enabled;
}

std::chrono::milliseconds QLX_sleep::sleep() {
  if (!enabled_) return std::chrono::milliseconds(0);
  std::chrono::milliseconds paused(0);
  // Also brings the counter back into range after set() lowered the loop count. With 20, the
  // pauses fall on calls 20, 220 and 420.
  calls_ %= loop_count_;
  if (calls_ == loop_count_ - 1) {
    if (ten_steps_ == 0) {
      paused = std::chrono::milliseconds(static_cast<long long>(value_) * 10);
      if (pause_) {
        pause_(paused);
      } else {
        sys::sleep_for(paused);
      }
    }
    ten_steps_ = (ten_steps_ + 1) % 10;
  }
  ++calls_;
  return paused;
}

}  // namespace qlx::classlib
