// Work killed (or held) in the middle (see kill_at.h): the preload library's test side, and
// the ptrace tracer that stops a forked piece of code at its Nth system call.
#include "tests/kit/kill_at.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/sys.h"

namespace kit {

// ---------------------------------------------------------------------------------------------
// A whole program: the preload library

std::string kill_at_library() { return QLX_KIT_KILL_AT; }

void arm_kill_at(Env& env, const std::string& dir, int n) {
  std::string& preload = env["LD_PRELOAD"];
  preload = preload.empty() ? kill_at_library() : kill_at_library() + ":" + preload;
  env["QLX_KILL_AT"] = std::to_string(n);
  env["QLX_KILL_DIR"] = dir;
  // A sanitizer runtime wants to come first; the preloaded library is ahead of it.
  std::string& asan = env["ASAN_OPTIONS"];
  asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
}

// ---------------------------------------------------------------------------------------------
// A piece of the test's code: the tracer

namespace {

pid_t wait_child(pid_t pid, int* status) {
  return qlx::sys::retry_eintr([&] { return ::waitpid(pid, status, __WALL); });
}

// Waits for the child's end; its exit code, or -1 after a signal.
int wait_end(pid_t pid) {
  int st = 0;
  for (;;) {
    if (wait_child(pid, &st) != pid) return -1;
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return -1;
  }
}

[[noreturn]] void give_up(pid_t pid, const char* what) {
  ::kill(pid, SIGKILL);
  wait_end(pid);
  std::fprintf(stderr, "kit: kill_at: %s\n", what);
  std::abort();
}

// Runs fn in a traced child up to its n-th system call; there `at_stop(pid)` decides what
// happens to the child and returns its exit code.
SyscallStop run_to_syscall(const std::function<int()>& fn, long n,
                           const std::function<int(pid_t)>& at_stop) {
  SyscallStop result;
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
  if (wait_child(pid, &st) != pid || !WIFSTOPPED(st))
    give_up(pid, "the child did not stop for its tracer");
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  bool inside = false;  // between the entry and the exit stop of a call
  long deliver = 0;     // a signal the child got, passed on when it goes on
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(deliver)) != 0)
      give_up(pid, "ptrace(PTRACE_SYSCALL) failed");
    deliver = 0;
    if (wait_child(pid, &st) != pid) give_up(pid, "waitpid failed");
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
      result.reached = true;
      result.exit_code = at_stop(pid);
      return result;
    }
  }
}

}  // namespace

SyscallStop run_killed_at_syscall(const std::function<int()>& fn, long n) {
  return run_to_syscall(fn, n, [](pid_t pid) {
    ::kill(pid, SIGKILL);
    return wait_end(pid);
  });
}

SyscallStop run_held_at_syscall(const std::function<int()>& fn, long n,
                                const std::function<void()>& while_held) {
  return run_to_syscall(fn, n, [&](pid_t pid) {
    while_held();
    if (::ptrace(PTRACE_DETACH, pid, nullptr, nullptr) != 0)
      give_up(pid, "ptrace(PTRACE_DETACH) failed");
    return wait_end(pid);
  });
}

namespace {

// Runs run(1), run(2), ... calling after(n, result) after each, until a run ends without
// reaching its n-th call or max_runs runs were made; the number of runs.
long at_each(const std::function<SyscallStop(long n)>& run,
             const std::function<void(long n, const SyscallStop&)>& after, long max_runs) {
  for (long n = 1;; ++n) {
    const SyscallStop r = run(n);
    after(n, r);
    if (!r.reached || n >= max_runs) return n;
  }
}

}  // namespace

long kill_at_each_syscall(const std::function<int()>& fn,
                          const std::function<void(long n, const SyscallStop&)>& after,
                          long max_runs) {
  return at_each([&](long n) { return run_killed_at_syscall(fn, n); }, after, max_runs);
}

long hold_at_each_syscall(const std::function<int()>& fn,
                          const std::function<void(long n)>& while_held,
                          const std::function<void(long n, const SyscallStop&)>& after,
                          long max_runs) {
  return at_each([&](long n) { return run_held_at_syscall(fn, n, [&] { while_held(n); }); }, after,
                 max_runs);
}

}  // namespace kit
