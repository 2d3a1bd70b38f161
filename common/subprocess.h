#pragma once
// Child processes: the one way every program starts, waits for and stops a child.
//
// spawn() runs a program by path with an argument vector (never through a shell unless the
// caller names /bin/sh itself). Everything the child needs is prepared before the child is
// created; the child starts with an empty signal mask and every signal at its default
// action, its standard descriptors as its `Spec` sets them and no other descriptor of ours
// (everything of ours is O_CLOEXEC; see close_other_fds). A program that cannot be executed
// makes spawn() fail with the exec errno; no child is left behind.
//
// A Child is waited for by its own pid only; once reaped it is never signalled again.
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/sys.h"

namespace qlx::proc {

using Clock = std::chrono::steady_clock;

// What one of the child's standard descriptors (0, 1, 2) becomes.
struct Stdio {
  enum class Kind { Inherit, Null, Close, Fd };
  Kind kind = Kind::Inherit;
  int fd = -1;  // for Kind::Fd: our descriptor, dup2'ed onto the child's
  static Stdio inherit() { return {Kind::Inherit, -1}; }
  static Stdio null() { return {Kind::Null, -1}; }  // /dev/null
  static Stdio close() { return {Kind::Close, -1}; }
  static Stdio from(int fd) { return {Kind::Fd, fd}; }
};

enum class Group {
  Inherit,     // the child stays in our process group
  NewGroup,    // setpgid(0, 0)
  NewSession,  // setsid(): a session and process group of its own
};

struct Spec {
  std::string path;               // the program (no PATH search)
  std::vector<std::string> argv;  // argv[0] first; empty: {path}
  // The whole environment as "NAME=value" entries; nullopt: this process's environment.
  std::optional<std::vector<std::string>> env;
  Stdio in = Stdio::inherit();
  Stdio out = Stdio::inherit();
  Stdio err = Stdio::inherit();
  // Further descriptors the child gets: {our fd, the child's fd number}.
  std::vector<std::pair<int, int>> extra_fds;
  Group group = Group::Inherit;
  std::string cwd;  // empty: ours
  // Descriptors this process inherited without O_CLOEXEC (from whoever started it) are
  // closed in the child too: it gets 0, 1, 2 and extra_fds only.
  bool close_other_fds = true;
  // The child's umask; nullopt: ours. (Set in the child, which has a file-system context
  // of its own: no thread of ours ever sees it.)
  std::optional<mode_t> umask;
};

class Child {
 public:
  Child() = default;
  // pidfd: a descriptor of the child's process (CLONE_PIDFD) the waits sleep on; without
  // one, each wait opens its own.
  explicit Child(pid_t pid, bool own_group, sys::UniqueFd pidfd = {})
      : pid_(pid), own_group_(own_group), pidfd_(std::move(pidfd)) {}
  // A child still running when its owner goes away is left running (see kill_on_drop).
  ~Child();
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // A descriptor that polls readable once the child has ended (its pidfd), for callers that
  // wait for the child together with other descriptors; -1 when there is none. Closed when
  // the child is reaped or detached.
  int exit_fd() const { return pidfd_.get(); }
  bool valid() const { return pid_ > 0; }
  bool reaped() const { return status_.has_value(); }
  // The wait status once reaped.
  std::optional<int> status() const { return status_; }

  // Collects the child if it has ended (WNOHANG).
  std::optional<int> try_wait();
  // Waits until the child ends or the deadline passes (nullopt: still running). EINTR is
  // retried; when stop_flag is given and becomes non-zero (a signal handler's flag), the
  // wait returns nullopt within about 100 ms.
  std::optional<int> wait_until(Clock::time_point deadline,
                                const volatile std::sig_atomic_t* stop_flag = nullptr);
  std::optional<int> wait_for(std::chrono::milliseconds limit,
                              const volatile std::sig_atomic_t* stop_flag = nullptr) {
    return wait_until(Clock::now() + limit, stop_flag);
  }
  // Waits without a limit.
  int wait();

  // When set, the waits also collect stops of the child (WUNTRACED) and report them, and
  // the final status, to on_change; a stopped child is waited for on.
  void watch_changes(std::function<void(int status)> on_change) {
    on_change_ = std::move(on_change);
  }

  // Sends sig to the child (false when already reaped or kill fails).
  bool signal(int sig);
  // Sends sig to the child's process group (the child's own pid as group when it was
  // started with NewGroup/NewSession); otherwise to the child alone.
  bool signal_group(int sig);
  // SIGTERM to the group, up to `grace` for it to end, then SIGKILL to the group; reaps it
  // and returns the wait status.
  int stop(std::chrono::milliseconds grace);

  // When set, the destructor stops a child that is still running (SIGKILL to its group)
  // and reaps it.
  void kill_on_drop(bool on) { kill_on_drop_ = on; }
  // Gives up ownership (the child is not waited for by this object any more).
  pid_t detach();

 private:
  pid_t pid_ = -1;
  bool own_group_ = false;
  bool kill_on_drop_ = false;
  std::optional<int> status_;
  std::function<void(int)> on_change_;
  sys::UniqueFd pidfd_;  // closed once the child is reaped

  // One waitpid with the given options (WNOHANG or 0); true once the child has ended.
  bool collect(int options);
};

// Starts the child. Fails (with the step and errno) when the program cannot be executed,
// a descriptor cannot be set up or no process can be created.
sys::Result<Child> spawn(const Spec& spec);

// Runs a program to its end with a time limit, collecting its standard output (at most
// max_output bytes are kept; the rest is read and dropped). At the limit the child's group
// gets SIGTERM, then SIGKILL after `grace`.
struct Captured {
  int status = 0;          // wait status
  bool timed_out = false;  // the limit was reached and the child was stopped
  std::string out;
};
sys::Result<Captured> run_capture(Spec spec, std::chrono::milliseconds limit,
                                  size_t max_output = 1 << 20,
                                  std::chrono::milliseconds grace = std::chrono::seconds(1));

// The child's exit code when it exited normally; nullopt when a signal ended it.
std::optional<int> exit_code(int status);

}  // namespace qlx::proc
