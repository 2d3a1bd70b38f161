#pragma once
// Analysis pacing, shared by the event thread, the log watcher and the timer.
#include <ctime>
#include <mutex>

namespace qlxd {

class AnalysisPacing {
 public:
  // The event_hard_error decision: true when the analysis should run now (last is set to
  // now, pending cleared); false when it is held (pending set to now).
  bool request(time_t now, int interval, time_t* last_out = nullptr, time_t* pend_out = nullptr);
  // After a run of "analysis\terror" that began at `now`: exit 2 asks for another call.
  void after_run(time_t now, bool again);
  // The timer's check: true when a held request is due (last is set to now).
  bool take_due(time_t now, int interval, time_t* pend_out = nullptr);
  // After the timer's run: exit 2 keeps the request pending.
  void after_timer_run(time_t now, bool again);
  time_t last() const;
  time_t pending() const;
  void reset();

 private:
  mutable std::mutex mu_;
  time_t last_ = 0;
  time_t pending_ = 0;
};

AnalysisPacing& pacing();

}  // namespace qlxd
