#pragma once
// Stopping a piece of code at each of its system calls: the code runs in a forked child
// traced with ptrace, which is stopped when it enters its n-th system call (before the call
// happens), for n = 1, 2, ... until a run ends before its n-th call. At the stop the child is
// either killed (SIGKILL), so that a test can check that what the code writes is whole (old
// or new, never half), or held while the test does something else (another run of a
// program, say) and then let go, so that a test can check every interleaving of the two.
//
// The child is a fork of the calling test process: it sees the test's objects as they were
// at the call and ends with _exit, so nothing of it flows back except through files.
#include <functional>

namespace kit {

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
