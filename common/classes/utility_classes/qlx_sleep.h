#pragma once
// QLX_sleep: a throttle that pauses long loops now and then, so that a collection does not
// monopolise the processor. Enabled, it pauses value x 10 milliseconds at the loop-count-th
// call and then once every 10 x loop count calls: on average `value` milliseconds per loop
// count calls.
#include <chrono>
#include <functional>

namespace qlx::classlib {

class QLX_sleep {
 public:
  // Loop count 20, value 0, disabled.
  QLX_sleep() = default;
  // The three settings directly (a loop count below 1 becomes 1, a negative value 0).
  QLX_sleep(int loop_count, int value, bool enabled);
  virtual ~QLX_sleep() = default;

  // Stores the settings (loop count below 1 becomes 1, negative value 0); the counters keep
  // their values.
  void set(int loop_count, int value, bool enabled);
  // One throttle step; returns the pause taken (zero when none). Disabled: nothing happens.
  std::chrono::milliseconds sleep();

  int loop_count() const { return loop_count_; }
  int value() const { return value_; }
  bool enabled() const { return enabled_; }

  // Replaces the pause (the default sleeps the calling thread); for tests.
  void set_pause_function(std::function<void(std::chrono::milliseconds)> pause) {
    pause_ = std::move(pause);
  }

 private:
  int loop_count_ = 20;
  int value_ = 0;
  bool enabled_ = false;
  int calls_ = 0;      // call counter
  int ten_steps_ = 0;  // ten-step counter
  std::function<void(std::chrono::milliseconds)> pause_;
};

}  // namespace qlx::classlib
