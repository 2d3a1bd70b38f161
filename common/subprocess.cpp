// Child processes: started with clone(CLONE_VM|CLONE_VFORK), as a shell's vfork does (the
// child shares our memory until its exec, so no page tables are copied and only the few
// system calls the child needs are made), waited for on a pidfd with a deadline, and
// stopped by process group.
#include "common/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>

#include "common/proc_identity.h"

extern char** environ;

namespace qlx::proc {
namespace {

using std::chrono::milliseconds;

sys::Error spawn_error(const std::string& step, int code) { return sys::Error{step, code}; }

// Signal sets as the kernel keeps them: signal n is bit n-1.
using SigBits = uint64_t;
static_assert(NSIG - 1 <= 64, "signal numbers beyond 64");

// The signals whose disposition is not the default, by asking for each one (the fallback
// when /proc cannot tell).
SigBits queried_non_default() {
  SigBits bits = 0;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) != 0) continue;  // a number the C library keeps
    if (sa.sa_handler != SIG_DFL) bits |= SigBits{1} << (sig - 1);
  }
  return bits;
}

// Fields 33 and 34 (sigignore, sigcatch) of a /proc stat line, decimal. The command name
// (field 2) is in parentheses and may hold blanks and parentheses itself: the fields after it
// are counted from its last closing parenthesis.
std::optional<SigBits> stat_non_default(std::string_view text) {
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  SigBits found = 0;
  int field = 2, got = 0;
  size_t i = 0;
  while (got < 2) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    if (i >= rest.size()) return std::nullopt;
    size_t end = rest.find_first_of(" \n", i);
    if (end == std::string_view::npos) end = rest.size();
    ++field;
    if (field == 33 || field == 34) {
      unsigned long long v = 0;
      auto [p, ec] = std::from_chars(rest.data() + i, rest.data() + end, v);
      if (ec != std::errc{} || p != rest.data() + end) return std::nullopt;
      found |= v;
      ++got;
    }
    i = end;
  }
  return found;
}

// A descriptor kept from one child's start to the next, one per process: the pid in the high
// half, the descriptor in the low half (0: none yet). A forked copy of this process opens its
// own; the descriptor it inherited is left alone, as by then its number may name another
// file of the copy's. A descriptor that no longer names what it was opened for (closed behind
// our back, its number reused) is forgotten, never closed: it is not ours.
class KeptFd {
 public:
  // This process's descriptor when `usable` accepts it; else one made by `open` (-1: none),
  // kept unless another thread kept one first.
  template <typename Open, typename Usable>
  int get(pid_t self, Open open, Usable usable) {
    uint64_t cur = word_.load(std::memory_order_acquire);
    if (int fd = mine(cur, self); fd >= 0 && usable(fd)) return fd;
    const int made = open();
    if (made < 0) return -1;
    if (word_.compare_exchange_strong(cur, pack(self, made), std::memory_order_acq_rel))
      return made;
    ::close(made);  // another thread kept one first
    int fd = mine(cur, self);
    return fd >= 0 && usable(fd) ? fd : -1;
  }
  // Forgets fd (when it is still the one kept).
  void forget(pid_t self, int fd) {
    uint64_t seen = pack(self, fd);
    word_.compare_exchange_strong(seen, 0, std::memory_order_acq_rel);
  }

 private:
  static uint64_t pack(pid_t pid, int fd) {
    return static_cast<uint64_t>(pid) << 32 | static_cast<uint32_t>(fd);
  }
  static int mine(uint64_t word, pid_t self) {
    return word != 0 && static_cast<pid_t>(word >> 32) == self
               ? static_cast<int>(word & 0xffffffffu)
               : -1;
  }
  std::atomic<uint64_t> word_{0};
};

// The signals whose disposition is not the default: ignored ones would stay ignored across
// exec, caught ones must not run in the child before its exec. One read of this process's
// stat file (kept open) tells both, at a tenth of the cost of asking for each of the 64
// dispositions. (The kernel prints the first word of each set, which holds all 64 signals
// where a long has 64 bits.)
SigBits non_default_signals(pid_t self) {
  if constexpr (sizeof(unsigned long) * 8 < NSIG - 1) {
    return queried_non_default();
  } else {
    static KeptFd kept;
    const int fd = kept.get(
        self,
        [self] {
          std::string path = "/proc/" + std::to_string(self) + "/stat";
          return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        },
        [](int) { return true; });  // what it reads is checked below
    if (fd < 0) return queried_non_default();
    char buf[1024];
    ssize_t n = sys::retry_eintr([&] { return ::pread(fd, buf, sizeof buf, 0); });
    std::optional<SigBits> bits;
    if (n > 0) bits = stat_non_default(std::string_view(buf, static_cast<size_t>(n)));
    if (!bits) {
      kept.forget(self, fd);  // not our stat file any more; opened anew next time
      return queried_non_default();
    }
    return *bits & ~(SigBits{1} << (SIGKILL - 1) | SigBits{1} << (SIGSTOP - 1));
  }
}

// A descriptor of /dev/null (read and write) for the children's null streams, opened once per
// process instead of once per child and checked before each use. -1 when none can be had.
int null_device(pid_t self) {
  static KeptFd kept;
  auto is_null = [](int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
  };
  return kept.get(
      self,
      [&] {
        // Above the standard descriptors, so that setting up a child's 0, 1 and 2 never
        // overwrites it before it is used.
        int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd >= 0 && fd < 3) {
          int above = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
          ::close(fd);
          fd = above;
        }
        if (fd >= 0 && !is_null(fd)) {
          ::close(fd);
          fd = -1;
        }
        return fd;
      },
      is_null);
}

// One of our descriptors copied onto a number of the child's.
struct Move {
  int from;
  int to;
};

// What the child does between its creation and its exec, all prepared by the parent.
struct Launch {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  SigBits reset = 0;  // set to SIG_DFL
  Group group = Group::Inherit;
  long umask = -1;  // < 0: ours
  const Move* moves = nullptr;
  size_t n_moves = 0;
  int stdio[3] = {0, 0, 0};  // 0: as set up by the moves, 1: /dev/null, 2: closed
  int null_fd = -1;          // our /dev/null for the 1s; < 0: the child opens it
  const int* closes = nullptr;
  size_t n_closes = 0;
  int close_from = -1;  // everything from here up is closed; < 0: nothing
  const char* cwd = nullptr;
  int err = 0;  // the errno of the step that failed, written by the child
};

// The kernel's struct sigaction for rt_sigaction; all zero is SIG_DFL with no flags.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};

// The child: it runs in our memory on a stack of its own while the thread that made it
// waits (CLONE_VFORK), until its exec or its end. It makes raw system calls only: it must
// touch no C library state (locks, buffers) and no sanitizer state of the parent, which it
// shares. Every signal is blocked on entry; the dispositions that are not the default are
// reset before the mask is emptied, so no handler of ours ever runs here.
#define QLX_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))
QLX_CHILD_CODE int launch_child(void* arg) {
  Launch* l = static_cast<Launch*>(arg);
  long r = 0;
  KernelSigaction dfl{};
  uint64_t empty = 0;
  for (int sig = 1; sig <= 64; ++sig)
    if ((l->reset >> (sig - 1)) & 1) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
  if (l->group == Group::NewSession) {
    if ((r = ::syscall(SYS_setsid)) < 0) goto fail;
  } else if (l->group == Group::NewGroup) {
    if ((r = ::syscall(SYS_setpgid, 0, 0)) < 0) goto fail;
  }
  if (l->umask >= 0) ::syscall(SYS_umask, l->umask);
  for (size_t i = 0; i < l->n_moves; ++i) {
    const Move& m = l->moves[i];
    // The same number: only the close-on-exec flag goes.
    if (m.from == m.to)
      r = ::syscall(SYS_fcntl, m.from, F_SETFD, 0);
    else
      r = ::syscall(SYS_dup3, m.from, m.to, 0);
    if (r < 0) goto fail;
  }
  for (int i = 0; i < 3; ++i) {
    if (l->stdio[i] == 1 && l->null_fd >= 0) {
      if ((r = ::syscall(SYS_dup3, l->null_fd, i, 0)) < 0) goto fail;
    } else if (l->stdio[i] == 1) {
      r = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
      if (r < 0) goto fail;
      if (r != i) {
        long fd = r;
        r = ::syscall(SYS_dup3, fd, i, 0);
        ::syscall(SYS_close, fd);
        if (r < 0) goto fail;
      }
    } else if (l->stdio[i] == 2) {
      ::syscall(SYS_close, i);  // not open is no error
    }
  }
  for (size_t i = 0; i < l->n_closes; ++i) ::syscall(SYS_close, l->closes[i]);
  if (l->close_from >= 0 && ::syscall(SYS_close_range, l->close_from, ~0U, 0) < 0) {
    // A kernel without close_range: one by one up to the descriptor limit.
    struct {
      uint64_t cur, max;
    } lim{};
    if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &lim) < 0) lim.cur = 1024;
    for (uint64_t fd = static_cast<uint64_t>(l->close_from); fd < lim.cur && fd < (1u << 20); ++fd)
      ::syscall(SYS_close, fd);
  }
  if (l->cwd && (r = ::syscall(SYS_chdir, l->cwd)) < 0) goto fail;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, 8);
  r = ::syscall(SYS_execve, l->path, l->argv, l->envp);
fail:
  l->err = errno;
  ::syscall(SYS_exit, 127);
  return 127;
}

// Large enough for launch_child's few words (it calls nothing but syscall()).
constexpr size_t kChildStack = 16384;

}  // namespace

// glibc's clone under its own name: a sanitizer runtime that wraps clone() would treat the
// child as a forked copy of the process and set up its own state in our shared memory.
// The C library's own entry point, under its own name.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace {

int ms_until(Clock::time_point deadline, milliseconds cap) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Round up so a wait never ends a fraction of a millisecond early and spins.
  auto ms = std::chrono::ceil<milliseconds>(left);
  return static_cast<int>(std::min(ms, cap).count());
}

// The descriptor the waits sleep on: the child's own pidfd when it has one, else one opened
// into `own` for this wait (none when that fails: the waits then sleep in short slices).
const sys::UniqueFd& wait_fd(const sys::UniqueFd& kept, pid_t pid, sys::UniqueFd& own) {
  if (kept) return kept;
  if (auto fd = open_pidfd(pid)) own = std::move(*fd);
  return own;
}

// Waits up to ms for the child to end, without reaping it: on the pidfd when there is one,
// else one short sleep (the caller re-checks with WNOHANG).
void wait_slice(const sys::UniqueFd& pidfd, int ms) {
  if (ms <= 0) return;
  if (pidfd) {
    pollfd p{pidfd.get(), POLLIN, 0};
    ::poll(&p, 1, ms);  // EINTR: the caller loops
    return;
  }
  std::this_thread::sleep_for(milliseconds(std::min(ms, 5)));
}

// Whether the child has ended (a zombie not yet collected), without collecting it.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  int r = sys::retry_eintr(
      [&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT); });
  if (r != 0) return true;  // ECHILD: nothing left to wait for
  return info.si_pid == pid;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Child

Child::~Child() {
  if (kill_on_drop_ && valid() && !reaped()) {
    signal_group(SIGKILL);
    wait();
  }
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      own_group_(o.own_group_),
      kill_on_drop_(std::exchange(o.kill_on_drop_, false)),
      status_(std::exchange(o.status_, std::nullopt)),
      on_change_(std::move(o.on_change_)),
      pidfd_(std::move(o.pidfd_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (kill_on_drop_ && valid() && !reaped()) {
      signal_group(SIGKILL);
      wait();
    }
    pid_ = std::exchange(o.pid_, -1);
    own_group_ = o.own_group_;
    kill_on_drop_ = std::exchange(o.kill_on_drop_, false);
    status_ = std::exchange(o.status_, std::nullopt);
    on_change_ = std::move(o.on_change_);
    pidfd_ = std::move(o.pidfd_);
  }
  return *this;
}

bool Child::collect(int options) {
  if (on_change_) options |= WUNTRACED;
  for (;;) {
    int st = 0;
    pid_t r = sys::retry_eintr([&] { return ::waitpid(pid_, &st, options); });
    if (r == pid_) {
      if (on_change_) on_change_(st);
      if (WIFSTOPPED(st)) continue;  // not ended: ask again
      status_ = st;
      pidfd_.reset();
      return true;
    }
    if (r < 0) {
      // Collected elsewhere (SIGCHLD ignored, or a stray wait): the status is lost, and the
      // pid must not be signalled any more.
      status_ = -1;
      pidfd_.reset();
      return true;
    }
    return false;  // WNOHANG: still running
  }
}

std::optional<int> Child::try_wait() {
  if (!status_ && valid()) collect(WNOHANG);
  return status_;
}

std::optional<int> Child::wait_until(Clock::time_point deadline,
                                     const volatile std::sig_atomic_t* stop_flag) {
  if (auto st = try_wait()) return st;
  if (!valid()) return std::nullopt;
  sys::UniqueFd own;
  const sys::UniqueFd& pidfd = wait_fd(pidfd_, pid_, own);
  for (;;) {
    if (auto st = try_wait()) return st;
    if (stop_flag && *stop_flag) return std::nullopt;
    int ms = ms_until(deadline, milliseconds(100));
    if (ms == 0) return std::nullopt;
    // A stop does not wake the pidfd: when stops are watched, look more often.
    wait_slice(pidfd, on_change_ ? std::min(ms, 20) : ms);
  }
}

int Child::wait() {
  if (!status_ && valid()) collect(0);
  return status_.value_or(-1);
}

bool Child::signal(int sig) {
  if (!valid() || reaped()) return false;
  return ::kill(pid_, sig) == 0;
}

bool Child::signal_group(int sig) {
  if (!valid() || reaped()) return false;
  // While the leader is not collected its pid cannot name another group.
  return ::kill(own_group_ ? -pid_ : pid_, sig) == 0;
}

int Child::stop(milliseconds grace) {
  if (!valid()) return -1;
  if (reaped()) return *status_;
  signal_group(SIGTERM);
  signal_group(SIGCONT);  // a stopped child could not act on its SIGTERM
  // Wait for the leader to end without collecting it, so that its pid still names the
  // group for the SIGKILL that takes whatever of the group is left.
  auto deadline = Clock::now() + grace;
  sys::UniqueFd own;
  const sys::UniqueFd& pidfd = wait_fd(pidfd_, pid_, own);
  while (!has_ended(pid_)) {
    int ms = ms_until(deadline, milliseconds(100));
    if (ms == 0) break;
    wait_slice(pidfd, ms);
  }
  if (own_group_ || !has_ended(pid_)) signal_group(SIGKILL);
  return wait();
}

pid_t Child::detach() {
  kill_on_drop_ = false;
  status_.reset();
  pidfd_.reset();
  return std::exchange(pid_, -1);
}

// ---------------------------------------------------------------------------------------
// spawn

sys::Result<Child> spawn(const Spec& spec) {
  // Everything the child needs is built here, before it exists. (exec does not write to the
  // strings of its vectors: the caller's argument and environment strings are passed as
  // they are.)
  auto text = [](const std::string& s) { return const_cast<char*>(s.c_str()); };
  std::vector<char*> argv;
  if (spec.argv.empty()) {
    argv.push_back(text(spec.path));
  } else {
    argv.reserve(spec.argv.size() + 1);
    for (const auto& a : spec.argv) argv.push_back(text(a));
  }
  argv.push_back(nullptr);

  std::vector<char*> envp;
  char** env = environ;
  if (spec.env) {
    envp.reserve(spec.env->size() + 1);
    for (const auto& e : *spec.env) envp.push_back(text(e));
    envp.push_back(nullptr);
    env = envp.data();
  }

  // The child's descriptor numbers, and ours that are to be copied onto them.
  std::vector<Move> moves;
  std::vector<int> targets;
  const Stdio* stdio[3] = {&spec.in, &spec.out, &spec.err};
  for (int i = 0; i < 3; ++i)
    if (stdio[i]->kind == Stdio::Kind::Fd) moves.push_back({stdio[i]->fd, i});
  for (auto [from, to] : spec.extra_fds) moves.push_back({from, to});
  targets.reserve(moves.size() + 3);
  for (auto& m : moves) targets.push_back(m.to);
  for (int i = 0; i < 3; ++i)
    if (stdio[i]->kind != Stdio::Kind::Inherit) targets.push_back(i);
  int above =
      targets.empty() ? 3 : std::max(3, *std::max_element(targets.begin(), targets.end()) + 1);

  // A source that is also some move's target would be overwritten before it is copied:
  // give the child a private copy above every target instead.
  std::vector<sys::UniqueFd> copies;
  for (auto& m : moves) {
    bool clobbered = std::any_of(moves.begin(), moves.end(),
                                 [&](const Move& o) { return &o != &m && o.to == m.from; });
    if (!clobbered) continue;
    int fd = ::fcntl(m.from, F_DUPFD_CLOEXEC, above);
    if (fd < 0) return sys::errno_error("fcntl F_DUPFD_CLOEXEC");
    copies.emplace_back(fd);
    m.from = fd;
  }

  Launch l;
  l.path = spec.path.c_str();
  l.argv = argv.data();
  l.envp = env;
  l.group = spec.group;
  if (spec.umask) l.umask = static_cast<long>(*spec.umask);
  l.moves = moves.data();
  l.n_moves = moves.size();
  for (int i = 0; i < 3; ++i)
    l.stdio[i] = stdio[i]->kind == Stdio::Kind::Null    ? 1
                 : stdio[i]->kind == Stdio::Kind::Close ? 2
                                                        : 0;
  std::vector<int> closes;
  if (spec.close_other_fds) {
    // Below the highest target one by one (closing a descriptor that is not open is no
    // error), above it all at once.
    for (int fd = 3; fd < above; ++fd)
      if (std::find(targets.begin(), targets.end(), fd) == targets.end()) closes.push_back(fd);
    l.close_from = above;
  }
  l.closes = closes.data();
  l.n_closes = closes.size();
  if (!spec.cwd.empty()) l.cwd = spec.cwd.c_str();
  const pid_t self = ::getpid();
  if (std::any_of(std::begin(l.stdio), std::end(l.stdio), [](int k) { return k == 1; })) {
    // Not one the moves are about to overwrite in the child.
    int null_fd = null_device(self);
    if (null_fd >= 0 && std::find(targets.begin(), targets.end(), null_fd) == targets.end())
      l.null_fd = null_fd;
  }
  l.reset = non_default_signals(self);

  // Every signal stays blocked from before the child exists until it has reset what it
  // must: a handler of ours must never run in the child, nor in this thread while the child
  // borrows our memory. (The raw call also blocks the signals the C library keeps.)
  uint64_t all = ~uint64_t{0}, old = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, 8);
  alignas(64) unsigned char stack[kChildStack];
  int pidfd = -1;  // the kernel's descriptor of the child (close-on-exec), for the waits
  int pid = __clone(launch_child, stack + sizeof stack,
                    CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &l, &pidfd);
  if (pid < 0 && errno == EINVAL) {  // a kernel without CLONE_PIDFD
    pidfd = -1;
    pid = __clone(launch_child, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &l);
  }
  int clone_errno = errno;
  sys::UniqueFd child_fd(pidfd);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, 8);
  if (pid < 0) return spawn_error("exec " + spec.path, clone_errno);
  if (l.err != 0) {
    // The child has ended at the failed step: collect it, so no process is left behind.
    int st = 0;
    sys::retry_eintr([&] { return ::waitpid(pid, &st, 0); });
    return spawn_error("exec " + spec.path, l.err);
  }
  return Child(pid, spec.group != Group::Inherit, std::move(child_fd));
}

// ---------------------------------------------------------------------------------------
// run_capture

sys::Result<Captured> run_capture(Spec spec, milliseconds limit, size_t max_output,
                                  milliseconds grace) {
  auto deadline = Clock::now() + limit;
  auto pipe = sys::make_pipe(O_NONBLOCK);
  if (!pipe) return pipe.error();
  sys::UniqueFd& rd = pipe->first;
  sys::UniqueFd& wr = pipe->second;
  // The child's end must block like an ordinary stdout.
  ::fcntl(wr.get(), F_SETFL, ::fcntl(wr.get(), F_GETFL) & ~O_NONBLOCK);
  spec.out = Stdio::from(wr.get());
  if (spec.group == Group::Inherit) spec.group = Group::NewGroup;  // so the stop takes all
  auto child = spawn(spec);
  if (!child) return child.error();
  child->kill_on_drop(true);
  wr.reset();

  Captured cap;
  bool eof = false;
  // Reads what the pipe holds now; sets eof at its end.
  auto drain = [&] {
    char buf[16384];
    for (;;) {
      ssize_t n = sys::retry_eintr([&] { return ::read(rd.get(), buf, sizeof buf); });
      if (n <= 0) {
        eof = n == 0;
        return;  // EAGAIN (or an error): nothing more for now
      }
      size_t keep = std::min(static_cast<size_t>(n), max_output - cap.out.size());
      cap.out.append(buf, keep);
    }
  };
  while (!eof) {
    int ms = ms_until(deadline, milliseconds(100));
    if (ms == 0) break;
    pollfd p{rd.get(), POLLIN, 0};
    ::poll(&p, 1, ms);  // EINTR: loop
    drain();
    // A descendant may keep the pipe open after the child itself ended: the child's end
    // is what counts, with what it wrote before it.
    if (!eof && child->try_wait()) {
      drain();
      break;
    }
  }
  auto st = child->wait_until(deadline);
  if (!st) {
    cap.timed_out = true;
    cap.status = child->stop(grace);
  } else {
    cap.status = *st;
  }
  return cap;
}

std::optional<int> exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

}  // namespace qlx::proc
