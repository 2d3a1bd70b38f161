#pragma once
// The SIGINT and SIGHUP handlers of patrol. A handler only records the signal, sends SIGINT to
// the tests registered for cancelling (kill() is safe in a handler) and notes each one it
// stopped; the trace lines of the clean-up are written by the main flow (Patrol::poll_cleanup,
// which the waits call while they wait). Only the first of the two signals acts: afterwards
// both count as held for the rest of the process.
#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <vector>

namespace qlx::patrol::sig {

// Which signal asked for the clean-up: 0 none, 1 SIGHUP, 2 SIGINT.
int cleanup_signal();
// Registers a running test to be stopped by the clean-up (kind 1 CPU, 2 memory, 4 disk); the
// table grows with the run. False only when no memory is left for it.
bool register_test(int kind, pid_t pid);
void unregister_test(pid_t pid);
void clear_tests();
// The number of tests registered now (tests).
size_t registered_tests();

struct Cancelled {
  int kind;
  pid_t pid;
};
// The tests the handler sent SIGINT to that were not handed out before (whether collected
// since or not), in the order of the signals.
std::vector<Cancelled> cancelled_tests();

// SIGINT and SIGHUP held in this thread for its lifetime: while the table of tests is changed,
// and while a test is started and registered or collected, so that the clean-up neither
// misses a test nor signals a pid that was just reaped. Holds may nest.
class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  sigset_t old_;
};

// Installs the handler for one signal; 0, or the errno of sigaction.
int install(int signo);
// Forgets a received signal (tests).
void reset();

}  // namespace qlx::patrol::sig

namespace qlx::patrol {
// tp_timeout: installs an empty SIGALRM handler (no SA_RESTART), so that an alarm ends a
// blocking wait with EINTR instead of the process; 0 or the errno of sigaction.
int tp_timeout_install();
}  // namespace qlx::patrol
