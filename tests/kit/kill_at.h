#pragma once
// Work killed (or held) in the middle: a test runs the work stopped at its 1st, 2nd, ...
// step, until a run ends by itself, and checks after each stop what the work left (old or
// new, never half) or what another run did meanwhile. Two kinds of work, two mechanisms:
//
// - A whole program (exec'd, e.g. a writer run by kit::run): arm_kill_at() preloads a small
//   library into it that counts the program's changes to the files below one directory (an
//   open for writing, a write, a sync, a truncation, a rename, an unlink, as the C library
//   is asked for them) and sends the program SIGKILL just before the Nth. Only the changes
//   below the directory count, so the loading and start-up of the program (and of a
//   sanitizer runtime) never shift the numbers.
//
// - A piece of this test's own code (a library call): kill_at_each_syscall() and
//   hold_at_each_syscall() run it in a forked child traced with ptrace, stopped when it
//   enters its Nth system call (before the call happens), whatever the call is. The child
//   is a fork of the calling test process: it sees the test's objects as they were at the
//   call and ends with _exit, so nothing of it flows back except through files. At the stop
//   it is either killed (SIGKILL) or held while the test does something else (another run,
//   say) and then let go, so that every interleaving of the two is tried.
//
// A preload cannot reach code that is not exec'd, and a program traced at every system call
// would be stopped thousands of times in its start-up before it touches a file: hence both.
#include <functional>
#include <string>

#include "tests/kit/tree.h"

namespace kit {

// ---- a whole program, killed before its Nth change of a file (preload)

// The preload library.
std::string kill_at_library();

// Arms the library in `env` for the program about to run: killed before its `n`th change
// below `dir` (an absolute path).
void arm_kill_at(Env& env, const std::string& dir, int n);

// ---- a piece of the test's code, stopped at its Nth system call (ptrace)

struct SyscallStop {
  bool reached = false;  // the child entered its n-th system call (and was killed or held)
  int exit_code = -1;    // when it ended by itself: its exit code (-1 after a signal)
  long calls = 0;        // system calls entered before it was stopped or ended
};

// Runs fn in a traced child and kills it on entering its n-th system call (from 1).
SyscallStop run_killed_at_syscall(const std::function<int()>& fn, long n);

// Runs fn in a traced child; on entering its n-th system call the child is held there while
// while_held runs, then let go (untraced) and waited for; exit_code is its exit code.
SyscallStop run_held_at_syscall(const std::function<int()>& fn, long n,
                                const std::function<void()>& while_held);

// Runs fn killed at its 1st, 2nd, ... system call, calling after(n, result) after each run,
// until a run ends without reaching its n-th call (after is called for that run too) or
// max_runs runs were made. Returns the number of runs.
long kill_at_each_syscall(const std::function<int()>& fn,
                          const std::function<void(long n, const SyscallStop&)>& after,
                          long max_runs = 10000);

// The same with run_held_at_syscall: while_held(n) runs while the child is held at its n-th
// call, after(n, result) once it has ended.
long hold_at_each_syscall(const std::function<int()>& fn,
                          const std::function<void(long n)>& while_held,
                          const std::function<void(long n, const SyscallStop&)>& after,
                          long max_runs = 10000);

}  // namespace kit
