#pragma once
// The system layer every program shares: descriptor and FILE owners, EINTR-safe reads and
// writes, whole-file reads, the one atomic file writer, waits on descriptors and sleeps with
// monotonic deadlines and stop flags, the rotation of a file's generations, the one integer
// parser and the QLX_ directories from the environment.
//
// Error convention: functions that can fail return a Result<T> (or Status, for no value)
// that carries the failing step and errno. The return codes that program interfaces fix
// (0/-1, exit codes) are produced from these at the program boundary, never inside.
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qlx::sys {

// ---------------------------------------------------------------------------------------
// Errors

struct Error {
  std::string step;  // what failed, e.g. "open /var/x" or "rename"
  int code = 0;      // errno, or 0 when the failure is not a system call's
  // "<step>: <strerror(code)>" (or just the step when code is 0).
  std::string message() const;
};

template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error e) : v_(std::move(e)) {}      // NOLINT(google-explicit-constructor)
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};
using Status = Result<void>;

// An Error for the current errno.
Error errno_error(std::string step);

// ---------------------------------------------------------------------------------------
// Owners

// Owns one file descriptor; closes it on destruction (close errors are ignored there).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // Closes now and reports a close error (for files whose last write matters).
  Status close();

 private:
  int fd_ = -1;
};

struct FileCloser {
  void operator()(std::FILE* f) const;
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// ---------------------------------------------------------------------------------------
// System calls

// Repeats call() while it returns -1 with errno EINTR.
template <typename Call>
auto retry_eintr(Call call) -> decltype(call()) {
  decltype(call()) r;
  do {
    r = call();
  } while (r == -1 && errno == EINTR);
  return r;
}

// open(2) with O_CLOEXEC added, EINTR retried.
Result<UniqueFd> open_fd(const std::string& path, int flags, mode_t mode = 0);
// A pipe with O_CLOEXEC on both ends: {read end, write end}.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe(int extra_flags = 0);

// Writes all of data (short writes continued, EINTR retried). *written (when given) gets the
// count of bytes written, also when a write failed part way, so that a caller that keeps what
// is left writes only that again.
Status write_all(int fd, std::string_view data, size_t* written = nullptr);
// Writes all of data at offset `at` (pwrite; short writes continued, EINTR retried; a write
// that makes no progress fails with EIO).
Status pwrite_all(int fd, std::string_view data, off_t at);
// Reads up to n bytes, retrying EINTR; 0 at end of file.
Result<size_t> read_some(int fd, void* buf, size_t n);
// Reads exactly n bytes unless end of file comes first; the count read.
Result<size_t> read_full(int fd, void* buf, size_t n);
// Reads n bytes at offset `at` (pread: the file position is left alone; short reads
// continued, EINTR retried) unless end of file comes first; the count read. A caller that
// needs all n bytes compares the count.
Result<size_t> pread_full(int fd, void* buf, size_t n, off_t at);

// Appends data to path (O_APPEND; created with `mode`, less the umask, when missing; extra
// open flags such as O_NOFOLLOW as given) and closes it; the open, every write and the
// close are checked. *written as for write_all (0 when the open failed).
Status append_file(const std::string& path, std::string_view data, mode_t mode = 0644,
                   int extra_flags = 0, size_t* written = nullptr);

// Fills buf with n bytes from the kernel's random source (getrandom; short reads continued,
// EINTR retried).
Status random_bytes(void* buf, size_t n);

// Reads a whole file. A file larger than max_size fails with EFBIG (nothing is read past
// it); only regular files are read unless allow_special is set (a directory fails with
// EISDIR, a FIFO or device with EINVAL, and is opened non-blocking so the call never hangs).
struct ReadOptions {
  size_t max_size = std::numeric_limits<size_t>::max();
  bool allow_special = false;
  bool nofollow = false;
  struct stat* status = nullptr;  // when given: the opened file's status (st_mode 0 if none)
};
Result<std::string> read_file(const std::string& path, const ReadOptions& opts = {});
// Reads everything from a descriptor up to end of file (or max_size: EFBIG).
Result<std::string> read_fd(int fd, size_t max_size = std::numeric_limits<size_t>::max());

// Which file a path or descriptor is, and its size. Only these are asked for, not the
// times: on file systems with fine-grained time stamps, a stat that asks for the times
// makes the next write to the file take a fresh time stamp and write the inode, which
// would make every line appended after such a look cost an inode update.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  long long size = 0;
  bool same_file(const FileId& o) const { return dev == o.dev && ino == o.ino; }
};
// nullopt (errno set) when the path or descriptor cannot be examined.
std::optional<FileId> file_id(const std::string& path);
std::optional<FileId> file_id(int fd);

// The path resolved as realpath(3) resolves it (links followed, "." and ".." gone), or
// nullopt with errno from realpath when it cannot be resolved.
std::optional<std::string> real_path(const std::string& path);

// How far a write must have reached the disk before it counts as done.
enum class Durability {
  None,        // rename only (the file may be empty after a crash, never half of two)
  File,        // fsync of the file before the rename
  FileAndDir,  // fsync of the file, rename, fsync of the directory (best effort: the file
               // is in place once renamed)
};

// Replaces path with data: a temporary file in the same directory under a name no other
// writer uses (".<name>.<pid>.<n>", created O_EXCL, never through a link), written whole, fsynced
// as durability says, renamed over path. mode: the new file's mode; keep_mode: take the mode of an
// existing path instead. On any failure the temporary file is removed and path is untouched.
struct AtomicWrite {
  mode_t mode = 0644;
  bool keep_mode = false;
  Durability durability = Durability::FileAndDir;
  // The new file gets exactly `mode` (fchmod), not mode less the umask.
  bool ignore_umask = false;
  // A fixed name for the temporary file instead of a generated one, for a writer that holds a
  // lock no other writer of that name gets past (a stale file of that name, left by a killed
  // holder, is removed first). Without such a lock, leave it empty.
  std::string temp_path;
  // Called once the new text is complete, just before the rename (e.g. to keep a backup).
  std::function<void()> before_rename;
};
Status write_file_atomic(const std::string& path, std::string_view data,
                         const AtomicWrite& opts = {});

// fsync of the directory holding path.
Status sync_parent_dir(const std::string& path);

// Points descriptor `fd` (standard input, output or error) at /dev/null, read-only for 0 and
// write-only otherwise; it stays open across exec.
Status redirect_to_null(int fd);

// ---------------------------------------------------------------------------------------
// Waiting: descriptors and sleeps

// Deadlines are points of the monotonic clock: a step of the wall clock never ends a wait
// early or makes it longer.
using Clock = std::chrono::steady_clock;
// A deadline that never comes.
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();
// A stop flag is the flag a signal handler sets (volatile std::sig_atomic_t); null: none.
using StopFlag = const volatile std::sig_atomic_t*;

// How a wait ended.
enum class Wait {
  Ready,    // the descriptor (one of them) is ready
  Timeout,  // the deadline came first
  Stopped,  // the stop flag was non-zero
};

// Waits until fd is readable (data, end of file, a hang-up or an error condition: what makes
// the next read return at once), the deadline passes or the stop flag becomes non-zero. The
// flag is looked at before the first wait and at least every 100 ms (at once when the signal
// that sets it interrupts the wait); EINTR is retried. A descriptor poll(2) calls invalid
// fails with EBADF; a failing poll with its errno ("poll").
Result<Wait> wait_readable(int fd, Clock::time_point deadline, StopFlag stop = nullptr);
// The same for writable (POLLOUT: room in a pipe or socket, a non-blocking connect done).
Result<Wait> wait_writable(int fd, Clock::time_point deadline, StopFlag stop = nullptr);
// The same for several descriptors, each with its own events: Ready once any is ready, with
// every revents filled in (a negative fd is left out, as poll(2) does).
Result<Wait> wait_any(std::span<pollfd> fds, Clock::time_point deadline, StopFlag stop = nullptr);

// Sleeps until the deadline: true when it was reached, false when the stop flag became
// non-zero first (looked at before the sleep and at least every 100 ms, at once when the
// signal that sets it interrupts the sleep). Other signals do not shorten the sleep.
bool sleep_until(Clock::time_point deadline, StopFlag stop = nullptr);
inline bool sleep_for(Clock::duration d, StopFlag stop = nullptr) {
  return sleep_until(Clock::now() + d, stop);
}

// Takes an exclusive lockf lock on the whole open file fd, trying again after short pauses
// (10 ms growing to 50 ms) while another process holds it, until the deadline (one try when
// it has passed). EINTR counts as busy. Ok once held; otherwise "lockf" with the errno of the
// last try (EAGAIN or EACCES when the file was still held at the deadline).
Status lockf_until(int fd, Clock::time_point deadline);

// ---------------------------------------------------------------------------------------
// Generations of a file

// One failed step of a rotation.
struct RotationFailure {
  const char* call = "";  // "unlink" or "rename"
  int code = 0;           // errno
  std::string from;       // the file removed or renamed
  std::string to;         // rename: its new name (empty for unlink)
};
// What the rotation does after a failed step.
enum class AfterFailure {
  Continue,  // go on with the next step
  Stop,      // leave the rest as it is
  Retry,     // try the same step again (the callback decides when to give up)
};

// A file and its older generations: name(0) is the live file, name(1) .. name(oldest) its
// older copies, newest first.
struct Rotation {
  std::function<std::string(int)> name;
  int oldest = 1;  // (at least 1)
  // Move only the generations below the first missing one (a missing name(0): nothing to
  // do); the oldest is removed only when every generation exists. Otherwise every existing
  // generation moves up and missing ones are skipped.
  bool stop_at_gap = false;
  // Called for each failed unlink or rename (a generation that does not exist is no
  // failure); each caller reports with its own texts. Empty: Continue.
  std::function<AfterFailure(const RotationFailure&)> on_failure;
};

// Moves every generation one up: name(k) becomes name(k + 1), from the oldest down, and the
// live file becomes generation 1, so that the live name is free. The oldest generation is
// removed first (when the one below it exists), so that no rename replaces a file: a rename
// onto an existing file makes the file system write the renamed file's data out at once,
// which costs more than the rotation itself. Ok, or the first failed step
// ("<call> <from>[ <to>]" and its errno), also when the callback went on after it.
Status rotate_generations(const Rotation& r);

// The names of a trace file's generations: path, then path + ".0" .. (name(n) is
// "<path>.<n - 1>").
std::function<std::string(int)> dotted_generations(const std::string& path);

// ---------------------------------------------------------------------------------------
// Numbers

// The whole of s (no blanks, no sign unless min < 0, no trailing text) as an integer of the
// given base within [min, max]; nullopt otherwise.
std::optional<long long> parse_int(std::string_view s,
                                   long long min = std::numeric_limits<long long>::min(),
                                   long long max = std::numeric_limits<long long>::max(),
                                   int base = 10);
std::optional<unsigned long long> parse_uint(
    std::string_view s, unsigned long long max = std::numeric_limits<unsigned long long>::max(),
    int base = 10);

// The integer at the front of s as strtol and atoi read it: leading blanks (any of
// `blanks`), an optional sign, decimal digits; whatever follows is left. nullopt when there
// are no digits. A value outside [min, max] is clamped to it (overflow is set).
struct LeadingInt {
  long long value = 0;
  size_t end = 0;         // index just past the last digit
  bool overflow = false;  // the digits named a number outside [min, max]
};
inline constexpr std::string_view kCBlanks = " \t\n\v\f\r";  // isspace in the C locale
std::optional<LeadingInt> parse_leading_int(std::string_view s,
                                            long long min = std::numeric_limits<long long>::min(),
                                            long long max = std::numeric_limits<long long>::max(),
                                            std::string_view blanks = kCBlanks);

// The line of `text` that starts at `pos`, without its '\n'; `pos` moves past that '\n' (to
// text.size() after a last line without one). For a loop `while (pos < text.size())`.
inline std::string_view next_line(std::string_view text, size_t& pos) {
  const size_t lf = text.find('\n', pos);
  const std::string_view line =
      text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
  pos = lf == std::string_view::npos ? text.size() : lf + 1;
  return line;
}

// ---------------------------------------------------------------------------------------
// Wait status

// True when status (from waitpid) says the child exited normally with code.
inline bool exited_with(int status, int code) {
  return (status & 0x7f) == 0 && ((status >> 8) & 0xff) == code;
}

// ---------------------------------------------------------------------------------------
// The QLX_ directories

struct Dirs {
  std::string bin, config, data, log, temp, update;  // QLX_bin ... QLX_update
  std::string pipe;                                  // QLX_PIPE
  // Reads the seven variables; an unset one stays empty.
  static Dirs from_env();
  // The same, with the built-in defaults below /opt/ZNPKqlx/bin and /var/opt/ZNPKqlx for
  // unset ones (the event writer, qlxsetup, capturectl and snap use these).
  static Dirs from_env_or_defaults();
  // Names of the variables that are unset or empty ("QLX_bin", ... "QLX_PIPE").
  std::vector<std::string> missing() const;
};

// getenv as an optional string (nullopt when unset).
std::optional<std::string> env(const char* name);

}  // namespace qlx::sys
