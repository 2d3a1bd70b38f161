#pragma once
// Killing a piece of code at each of its system calls: the code runs in a forked child
// traced with ptrace, which is sent SIGKILL when it enters its n-th system call (so the
// call never happens), for n = 1, 2, ... until a run ends without being killed. A test
// checks after each run that what the code writes is whole (old or new), never half.
//
// The child is a fork of the calling test process: it sees the test's objects as they were
// at the call and ends with _exit, so nothing of it flows back except through files.
#include <functional>

namespace kit {

struct SyscallKill {
  bool killed = false;  // killed at the asked call; false: it ended by itself first
  int exit_code = -1;   // when it ended by itself: its exit code (-1 after a signal)
  long calls = 0;       // system calls entered before it was killed or ended
};

// Runs fn in a traced child and kills it on entering its n-th system call (from 1).
SyscallKill run_killed_at_syscall(const std::function<int()>& fn, long n);

// Runs fn killed at its 1st, 2nd, ... system call, calling after(n, result) after each run,
// until a run ends without being killed (after is called for that run too) or max_runs runs
// were made. Returns the number of runs.
long kill_at_each_syscall(const std::function<int()>& fn,
                          const std::function<void(long n, const SyscallKill&)>& after,
                          long max_runs = 10000);

}  // namespace kit
