#pragma once
// The SIGINT and SIGHUP handlers of patrol. A handler only records the signal and sends
// SIGINT to the padiag tests registered for cancelling (kill() is safe in a handler); the
// trace lines of the clean-up are written by the main flow (Patrol::poll_cleanup). Only the
// first of the two signals acts: afterwards both count as held for the rest of the process.
#include <sys/types.h>

#include <csignal>
#include <vector>

namespace qlx::patrol::sig {

// Which signal asked for the clean-up: 0 none, 1 SIGHUP, 2 SIGINT.
int cleanup_signal();
// Registers a running test to be stopped by the clean-up (kind 1 CPU, 2 memory, 4 disk);
// false when the table of 64 slots is full.
bool register_test(int kind, pid_t pid);
void unregister_test(pid_t pid);
void clear_tests();

struct Cancelled {
  int kind;
  pid_t pid;
};
// The tests the handler sent SIGINT to (read by the main flow once).
std::vector<Cancelled> cancelled_tests();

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
