// The daemon's process state, its trace and the ways the daemon ends.
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <thread>

#include "common/trace.h"
#include "scheduler/daemon.h"

namespace qlxd {

Daemon& state() {
  static Daemon d;
  return d;
}

int trinit() {
  Daemon& d = state();
  qlx::TraceOptions o = qlx::trace_presets::qlxd(d.trace_file + "err");
  o.to_stdout = d.debug;
  return qlx::process_trace().init(d.trace_file, o);
}

int trprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = qlx::process_trace().vprintf(fmt, ap);
  va_end(ap);
  return rc;
}

int trtext(std::string_view text) { return qlx::process_trace().print(text); }

int trtext_main_only(std::string_view text) { return qlx::process_trace().print_main_only(text); }

void qlx_end() {
  // QLXend runs once; a second caller (the event and timer threads may both see the end)
  // waits for the first to end the process.
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  trprintf("Info:calling QLXend\n");
  do_command_with_buffer("allmodcall\tstop", nullptr, 0, state().blade ? Side::All : Side::SB);
  daemon_exit(0);
}

// Worker threads end the daemon here: _exit, so that no static destructor runs while
// other threads still use what it destroys.
void daemon_exit(int code) {
  flush_held_output();
  _exit(code);
}

int start_detached(void* (*fn)(void*), void* arg, pthread_t* id) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t th;
  int rc = pthread_create(&th, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  if (rc == 0 && id) *id = th;
  return rc;
}

}  // namespace qlxd
