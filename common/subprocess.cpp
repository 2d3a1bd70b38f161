// Child processes: posix_spawn (the child shares our memory until exec, so starting one costs
// about as much as a shell's fork+exec of a small program), waits on a pidfd with a deadline,
// and stops by process group.
#include "common/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace qlx::proc {
namespace {

using std::chrono::milliseconds;

// RAII for the two posix_spawn objects.
struct SpawnAttr {
  posix_spawnattr_t a;
  int rc = posix_spawnattr_init(&a);
  ~SpawnAttr() {
    if (rc == 0) posix_spawnattr_destroy(&a);
  }
};
struct FileActions {
  posix_spawn_file_actions_t f;
  int rc = posix_spawn_file_actions_init(&f);
  ~FileActions() {
    if (rc == 0) posix_spawn_file_actions_destroy(&f);
  }
};

sys::Error spawn_error(const std::string& step, int code) { return sys::Error{step, code}; }

// A thread with a file-system context (umask, working directory) of its own, kept for the
// life of the process: a child started from it copies that context, so a child gets another
// umask than the process's without any other thread's umask changing even for a moment.
// Jobs are handed over one at a time; the job's caller names its working directory, which
// the thread takes over first. A forked child process makes its own thread when it needs one.
class FsContextThread {
 public:
  // The process's thread, started at the first call; null when it cannot be started.
  static FsContextThread* instance() {
    static std::once_flag atfork_once;
    std::call_once(atfork_once, [] {
      ::pthread_atfork([] { create_mu().lock(); }, [] { create_mu().unlock(); },
                       [] {
                         // the thread is not in the child: a new one is made when needed
                         current() = nullptr;
                         create_mu().unlock();
                       });
    });
    std::lock_guard lk(create_mu());
    if (current() == nullptr) {
      auto* t = new FsContextThread;  // lives as long as the process
      try {
        std::thread([t] { t->loop(); }).detach();
      } catch (const std::system_error&) {
        delete t;
        return nullptr;
      }
      current() = t;
    }
    return current();
  }

  // Runs job() in the thread with the umask `mask` and the working directory `cwd_fd`;
  // job()'s result, or the errno of a failed step.
  int run(mode_t mask, int cwd_fd, const std::function<int()>& job) {
    std::lock_guard one(submit_mu_);
    std::unique_lock lk(mu_);
    job_ = &job;
    mask_ = mask;
    cwd_ = cwd_fd;
    done_ = false;
    cv_.notify_all();
    cv_.wait(lk, [&] { return done_; });
    return rc_;
  }

 private:
  static std::mutex& create_mu() {
    static std::mutex m;
    return m;
  }
  static FsContextThread*& current() {
    static FsContextThread* t = nullptr;
    return t;
  }

  void loop() {
    const int unshare_error = ::unshare(CLONE_FS) == 0 ? 0 : errno;
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return job_ != nullptr; });
      if (unshare_error != 0)
        rc_ = unshare_error;
      else if (cwd_ >= 0 && ::fchdir(cwd_) != 0)
        rc_ = errno;
      else {
        ::umask(mask_);
        rc_ = (*job_)();
      }
      job_ = nullptr;
      done_ = true;
      cv_.notify_all();
    }
  }

  std::mutex submit_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<int()>* job_ = nullptr;
  mode_t mask_ = 0;
  int cwd_ = -1;
  int rc_ = 0;
  bool done_ = false;
};

// The signals whose disposition is not the default (ignored ones stay ignored across exec
// unless reset; caught ones are reset by exec anyway, and are listed for clarity).
sigset_t non_default_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa {};
    if (sigaction(sig, nullptr, &sa) != 0) continue;  // not a valid signal number
    if (sa.sa_handler != SIG_DFL) sigaddset(&set, sig);
  }
#if defined(__GLIBC__) && defined(__SIGRTMIN)
  // glibc reserves the signals from __SIGRTMIN below SIGRTMIN for itself and has its spawn
  // set them to SIG_IGN in the child unless they are in this set, so that a program that
  // does not reset them would run with them ignored. sigaddset refuses them; the set is
  // the kernel's bit mask (signal n is bit n-1).
  constexpr int kBits = 8 * sizeof(unsigned long);
  auto* words = reinterpret_cast<unsigned long*>(&set);
  for (int sig = __SIGRTMIN; sig < SIGRTMIN; ++sig)
    words[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
#endif
  return set;
}

int ms_until(Clock::time_point deadline, milliseconds cap) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Round up so a wait never ends a fraction of a millisecond early and spins.
  auto ms = std::chrono::ceil<milliseconds>(left);
  return static_cast<int>(std::min(ms, cap).count());
}

sys::UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // pidfds are close-on-exec already; be explicit
    return sys::UniqueFd(fd);
  }
#else
  (void)pid;
#endif
  return {};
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
      on_change_(std::move(o.on_change_)) {}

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
      return true;
    }
    if (r < 0) {
      // Collected elsewhere (SIGCHLD ignored, or a stray wait): the status is lost, and the
      // pid must not be signalled any more.
      status_ = -1;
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
  sys::UniqueFd pidfd = open_pidfd(pid_);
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
  sys::UniqueFd pidfd = open_pidfd(pid_);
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
  return std::exchange(pid_, -1);
}

// ---------------------------------------------------------------------------------------
// spawn

sys::Result<Child> spawn(const Spec& spec) {
  // Everything the child needs is built here, before it exists.
  std::vector<std::string> args =
      spec.argv.empty() ? std::vector<std::string>{spec.path} : spec.argv;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_copy;
  std::vector<char*> envp;
  char** env = environ;
  if (spec.env) {
    env_copy = *spec.env;
    envp.reserve(env_copy.size() + 1);
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  // The child's descriptor numbers, and ours that are to be copied onto them.
  struct Move {
    int from;
    int to;
  };
  std::vector<Move> moves;
  std::vector<int> targets;
  const Stdio* stdio[3] = {&spec.in, &spec.out, &spec.err};
  for (int i = 0; i < 3; ++i)
    if (stdio[i]->kind == Stdio::Kind::Fd) moves.push_back({stdio[i]->fd, i});
  for (auto [from, to] : spec.extra_fds) moves.push_back({from, to});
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

  FileActions fa;
  SpawnAttr attr;
  if (fa.rc != 0) return spawn_error("posix_spawn_file_actions_init", fa.rc);
  if (attr.rc != 0) return spawn_error("posix_spawnattr_init", attr.rc);

  int rc = 0;
  auto step = [&](int r) {
    if (rc == 0 && r != 0) rc = r;
  };
  // dup2 onto the same number clears close-on-exec (glibc >= 2.29), so an fd passed as
  // itself reaches the child too.
  for (auto& m : moves) step(posix_spawn_file_actions_adddup2(&fa.f, m.from, m.to));
  for (int i = 0; i < 3; ++i) {
    if (stdio[i]->kind == Stdio::Kind::Null)
      step(
          posix_spawn_file_actions_addopen(&fa.f, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0));
    else if (stdio[i]->kind == Stdio::Kind::Close)
      step(posix_spawn_file_actions_addclose(&fa.f, i));
  }
  if (spec.close_other_fds) {
    // Below the highest target one by one (closing a descriptor that is not open is no
    // error), above it all at once.
    for (int fd = 3; fd < above; ++fd)
      if (std::find(targets.begin(), targets.end(), fd) == targets.end())
        step(posix_spawn_file_actions_addclose(&fa.f, fd));
    step(posix_spawn_file_actions_addclosefrom_np(&fa.f, above));
  }
  if (!spec.cwd.empty()) step(posix_spawn_file_actions_addchdir_np(&fa.f, spec.cwd.c_str()));

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty;
  sigemptyset(&empty);
  step(posix_spawnattr_setsigmask(&attr.a, &empty));
  sigset_t def = non_default_signals();
  step(posix_spawnattr_setsigdefault(&attr.a, &def));
  if (spec.group == Group::NewSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (spec.group == Group::NewGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    step(posix_spawnattr_setpgroup(&attr.a, 0));
  }
  step(posix_spawnattr_setflags(&attr.a, flags));
  if (rc != 0) return spawn_error("prepare " + spec.path, rc);

  pid_t pid = -1;
  // glibc reports a failed exec (or a failed file action) through the return value and
  // collects the child itself, so a failure leaves no process behind.
  auto run = [&] { return posix_spawn(&pid, spec.path.c_str(), &fa.f, &attr.a, argv.data(), env); };
  if (spec.umask) {
    // posix_spawn has no umask attribute: the child is started from the thread with a
    // file-system context of its own, in our working directory.
    FsContextThread* t = FsContextThread::instance();
    if (t == nullptr) return spawn_error("thread for " + spec.path, EAGAIN);
    sys::UniqueFd cwd;
    if (spec.cwd.empty()) {
      cwd = sys::UniqueFd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!cwd) return sys::errno_error("open .");
    }
    const std::function<int()> job = run;
    rc = t->run(*spec.umask, cwd.get(), job);
  } else {
    rc = run();
  }
  if (rc != 0) return spawn_error("exec " + spec.path, rc);
  return Child(pid, spec.group != Group::Inherit);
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
