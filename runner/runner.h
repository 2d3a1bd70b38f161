#pragma once
// Process runner: runs one program to its end under a time limit, repeats failed system
// calls a bounded number of times with a random pause below one second, runs "parts set"
// on a request file with its exit-code policy and reports failures as numbered messages.
//
// One implementation serves patrol and logscan; RunnerPolicy::Variant selects the
// differences (how failures are reported, which trace lines are written, how the exit code
// of parts is judged).
//
// The child is started and waited for through common/subprocess: the SIGTERM handler only
// sets a flag, the wait runs against a monotonic deadline, collects its own child's pid
// alone and never signals a child it has reaped.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qlx {

// ---------------------------------------------------------------------------------------
// Spawning one program and waiting for it.

struct SpawnOptions {
  unsigned seconds = 0;  // time limit; 0: none
  int stdout_fd = -1;    // descriptor that becomes the child's standard output; -1: inherited
  int fork_tries = 5;    // fork attempts (every failure retried after a random pause)
  int exec_tries = 5;    // start attempts when the start is interrupted (EINTR)
  // After the time limit or SIGTERM: how long the child's group has to end after its
  // SIGTERM before it gets SIGKILL.
  std::chrono::milliseconds kill_grace = std::chrono::seconds(3);
  // Called for every state change collected by the wait (exited, killed, stopped).
  std::function<void(int status)> on_wait;
  // Called with "RETRY <name>()" / "ERROR  END <name>()" lines of the retrying calls.
  std::function<void(const std::string&)> on_retry;
};

struct SpawnResult {
  enum class Failure { None, Signal, Fork, Wait };
  Failure failure = Failure::None;
  int error = 0;  // errno of the failed step
  pid_t pid = -1;
  int status = 0;            // the final wait status (0 after a failed wait)
  bool exec_failed = false;  // the program could not be executed (reported as status 255)
  int exec_errno = 0;
  bool timed_out = false;    // the time limit was reached; the child got SIGTERM
  bool terminated = false;   // SIGTERM reached this process during the wait; the child got SIGTERM
  bool kill_failed = false;  // sending SIGTERM to the child failed
  int exit_code() const { return (status >> 8) & 0xff; }
};

// Runs `path` with `argv` (argv[0] first) and waits for exactly that child. The child starts
// in a process group of its own, with an empty signal mask and every signal at its default
// action. When the time limit passes or SIGTERM arrives, the child's group gets SIGTERM,
// SIGKILL after the grace, and the child is collected.
SpawnResult spawn_and_wait(const std::string& path, const std::vector<std::string>& argv,
                           const SpawnOptions& opts = {});

// ---------------------------------------------------------------------------------------
// The formatter of the message reporter: only %c, %d, %s and %x; any other character after
// a "%" drops both and consumes no argument. At most size-1 characters are kept.
using ArrayArg = std::variant<int, char, std::string_view>;
std::string set_array(size_t size, std::string_view fmt, std::initializer_list<ArrayArg> args);

// ---------------------------------------------------------------------------------------

struct RunnerPolicy {
  enum class Variant {
    Patrol,   // numbered messages E05xx through put_error_message, status lines, retry policy
    Logscan,  // E0436 with a word, no status lines, every non-zero parts exit is a failure
  };
  Variant variant = Variant::Patrol;
  // Writes one whole trace line (the runner adds the prefix and the line feed).
  std::function<void(const std::string&)> trace_line;
  // Sends one event line (with its line feed); default: the event writer.
  std::function<int(const std::string&)> send_event;
  unsigned parts_seconds = 21600;                                  // time limit of "parts set"
  std::chrono::milliseconds kill_grace = std::chrono::seconds(3);  // SIGTERM to SIGKILL
  int tries = 5;  // fork, execv, wait and signal tries
  int delfile_tries = 3;
};

class ProcessRunner {
 public:
  explicit ProcessRunner(RunnerPolicy policy = {});

  const RunnerPolicy& policy() const { return policy_; }

  // Runs the program under the time limit. Result: the child's exit code; 128 plus the
  // signal number when a signal ended the child (a failure, also after the time limit);
  // -1 when the handlers cannot be installed or no child can be created; 255 when the
  // program cannot be executed or the child could not be signalled after a time-out.
  int execute(const std::string& path, const std::vector<std::string>& argv, unsigned seconds);
  // How the last execute ended.
  bool last_timed_out() const { return last_timed_out_; }
  bool last_terminated() const { return last_terminated_; }

  // Runs "$QLX_bin/parts set <request>" under the parts time limit; 1 when QLX_bin is unset.
  int exec_parts_cmd(const std::string& request);
  // The exit-code policy: 0 done, 4 run again, 1 give up. `runs_left` lives in the caller.
  int check_parts_cmd_value(int exit_code, int& runs_left);
  // 0 when the file is gone (or was never there), 1 when it cannot be removed.
  int delfile(const std::string& path);

  // The message reporter of the patrol variant (codes of the E05 table).
  void put_error_message(int code, const char* param);
  // The logscan variant's internal-contradiction event E0436 with a word.
  void internal_event(const std::string& word);

  // Retrying wrappers; the last argument is the number of tries.
  // rwrite writes the whole buffer (a short write is continued, never taken as success).
  ssize_t rwrite(int fd, const void* buf, size_t len, int tries);
  ssize_t rread(int fd, void* buf, size_t len, int tries);
  // Creates a new file (never through a symlink, never an existing one), write-only.
  int recreat(const std::string& path, mode_t mode, int tries);
  int ropen(const std::string& path, int flags, mode_t mode, int tries);
  int refstat(int fd, struct stat* st, int tries);
  int restat(const std::string& path, struct stat* st, int tries);
  // mmap, munmap, realloc and calloc, retried on EAGAIN; null or -1 on failure.
  void* rmmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset, int tries);
  int rmunmap(void* addr, size_t len, int tries);
  void* rrealloc(void* p, size_t size, int tries);
  void* recalloc(size_t n, size_t size, int tries);
  // The runner's companions on their own: signal (retried on EINTR; 0 or -1), fork (every
  // failure retried; the pid, 0 in the child, or -1; no tries give 0), execv (retried on
  // EINTR; returns only on failure, with -1; no tries give 0) and wait for any child
  // (retried on EINTR; the result of the last wait; no tries give 0).
  int rsignal(int sig, void (*handler)(int), int tries);
  pid_t rfork(int tries);
  int rexecv(const std::string& path, const std::vector<std::string>& argv, int tries);
  pid_t rwait(int* status, int tries);

  // One trace line through the policy's sink, with the variant's prefix.
  void outtrace(const std::string& text);

 private:
  void trace_status(const std::string& text);  // patrol only
  int signal_failure(int sig);                 // traces a child ended by a signal
  int send(const std::string& line);
  template <typename Call>
  auto retry(const char* name, int tries, std::initializer_list<int> errnos, bool end_line,
             Call call) -> decltype(call());
  template <typename Alloc>
  void* retry_alloc(const char* name, int tries, Alloc alloc);
  void backoff(const char* name);

  RunnerPolicy policy_;
  int retry_state_ = 0;
  std::string bin_;  // QLX_bin, read once
  bool have_bin_ = false;
  bool last_timed_out_ = false;
  bool last_terminated_ = false;
};

// A pause of a random length between 0 and one second.
void random_pause();

}  // namespace qlx
