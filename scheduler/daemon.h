#pragma once
// qlxd's process state and the interfaces between its parts:
//   start-up/supervisor/config (qlxd_main.cpp, config.cpp), module list and runner (modules.cpp,
//   runner.cpp), operator service (hmi.cpp), event reception and status flags (flags.cpp,
//   events.cpp), timer jobs, up-time and the system-log watcher (timer.cpp, logwatch.cpp).
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/qlx_format.h"
#include "scheduler/side.h"

namespace qlxd {

struct AllowedPeer {
  uint32_t addr = 0;  // host order
  uint32_t mask = 0;
  std::string text;
};

struct Connection;  // one operator connection (hmi.cpp)

// The process state record (one per daemon).
struct Daemon {
  // environment
  std::string bin, config, data, log, temp, update, pipe;
  // paths
  std::string pid_file, alive_file, modules_file, timer_file, words_file, trace_file, event_log,
      up_time, up_time_start, password_file;
  int port = -1;
  bool debug = false;     // trace to standard output
  bool memwatch = false;  // -d W
  bool blade = false;     // QLX_SVNO set
  int analysis_interval = 60;
  int syslog_poll_interval = 60;
  int nice_value = 39;
  time_t started = 0;
  std::string bound_ip;
  std::vector<AllowedPeer> allowed;  // empty: every peer allowed
  std::atomic<bool> fifo_ready{false};
  std::atomic<bool> timer_loaded{false};
  // password (hmi.cpp reads it at start)
  std::string pw_hash, pw_salt;
  bool pw_required = false;  // a valid entry is loaded
  bool pw_invalid = false;   // the file exists but is invalid: remote peers cannot log in
};

Daemon& state();

// ---- daemon trace (qlxd_log and qlxd_logerr) ----
// Starts the trace at state().trace_file (standard output when state().debug is on).
int trinit();
int trprintf(const char* fmt, ...) QLX_PRINTF(1, 2);
// Records a text as it is (trprintf("%s", text) without the formatting).
int trtext(std::string_view text);
// The same, never copied to qlxd_logerr (a text that holds a client's words).
int trtext_main_only(std::string_view text);

// Starts a detached thread running fn(arg); 0, or the pthread_create error number.
int start_detached(void* (*fn)(void*), void* arg, pthread_t* id = nullptr);

// ---- start-up and end (qlxd_main.cpp) ----
// QLXend: runs "allmodcall\tstop" and ends the daemon with exit code 0 (never returns).
[[noreturn]] void qlx_end();
// Ends the daemon process at once with `code` (restart command): _exit, never exit.
[[noreturn]] void daemon_exit(int code);

// ---- module runner (runner.cpp) ----
// Runs an operator's, a timer job's (jobno 1..30) or qlxd's own command (conn == nullptr,
// jobno 0: output discarded). Returns the raw wait status or -1.
int do_command(Connection* conn, const std::string& command, int jobno);
// Runs a command for `side`, collecting at most size-1 bytes of output into *out
// (out may be null: output discarded). Returns the raw wait status or -1.
int do_command_with_buffer(const std::string& command, std::string* out, size_t size, Side side);

// ---- operator service (hmi.cpp) ----
// Queues an event text for every connection in use; with none in use, E and W messages go
// to the spare queue.
void hmi_queue_message(const std::string& text, Side side);

// ---- event reception and status flags (flags.cpp, events.cpp) ----
void event_main();        // FIFO reader thread(s)
void event_hard_error();  // asks for the hard-error analysis
// Inside the event worker's batch (the trace held, the event log written once per FIFO read),
// writes what the batch collected and suspends it for the object's lifetime; elsewhere it
// does nothing. The command runner takes one, so no run waits behind a batch's lines.
class IntakePause {
 public:
  IntakePause();
  ~IntakePause();
  IntakePause(const IntakePause&) = delete;
  IntakePause& operator=(const IntakePause&) = delete;

 private:
  bool active_;
};
// Writes the trace lines and event-log lines collected by a batch (before the process ends).
void flush_held_output();
// Follow-up probes after an operator's module run.
void do_cont_command(const std::string& line, Side side);

// ---- timer, up-time and system-log watcher (timer.cpp, logwatch.cpp) ----
void timer_main();
void event_main_syslog();
bool is_available_on_timer(std::string_view word);
std::string timer_dump();  // the "debug\ttimer" reply body (CR LF lines)

}  // namespace qlxd
