// Killing a piece of code at each of its system calls (see syscall_kill.h).
#include "tests/kit/syscall_kill.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kit {

namespace {

pid_t wait_child(pid_t pid, int* status) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, __WALL);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Reaps a child that was sent SIGKILL.
void reap_killed(pid_t pid) {
  int st = 0;
  while (wait_child(pid, &st) == pid && !WIFEXITED(st) && !WIFSIGNALED(st)) {
  }
}

}  // namespace

SyscallKill run_killed_at_syscall(const std::function<int()>& fn, long n) {
  SyscallKill result;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::abort();
  }
  if (pid == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
    ::raise(SIGSTOP);  // the tracer takes over here
    const int rc = fn();
    ::_exit(rc);
  }
  int st = 0;
  if (wait_child(pid, &st) != pid || !WIFSTOPPED(st)) {
    reap_killed(pid);
    std::fprintf(stderr, "syscall_kill: the child did not stop for its tracer\n");
    std::abort();
  }
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  bool inside = false;  // between the entry and the exit stop of a call
  int deliver = 0;      // a signal the child got, passed on when it goes on
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(deliver)) != 0) {
      ::kill(pid, SIGKILL);
      reap_killed(pid);
      std::fprintf(stderr, "syscall_kill: ptrace(PTRACE_SYSCALL) failed\n");
      std::abort();
    }
    deliver = 0;
    if (wait_child(pid, &st) != pid) std::abort();
    if (WIFEXITED(st) || WIFSIGNALED(st)) {
      result.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return result;
    }
    if (!WIFSTOPPED(st)) continue;
    const int sig = WSTOPSIG(st);
    if (sig != (SIGTRAP | 0x80)) {
      deliver = sig == SIGSTOP ? 0 : sig;
      continue;
    }
    inside = !inside;
    if (!inside) continue;
    if (++result.calls == n) {
      ::kill(pid, SIGKILL);
      reap_killed(pid);
      result.killed = true;
      return result;
    }
  }
}

long kill_at_each_syscall(const std::function<int()>& fn,
                          const std::function<void(long n, const SyscallKill&)>& after,
                          long max_runs) {
  for (long n = 1;; ++n) {
    const SyscallKill r = run_killed_at_syscall(fn, n);
    after(n, r);
    if (!r.killed || n >= max_runs) return n;
  }
}

}  // namespace kit
