// The system layer: owners, EINTR-safe I/O, whole-file reads, the atomic writer, waits and
// sleeps, the rotation of generations, integer parsing and the QLX_ directories.
#include "common/sys.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace qlx::sys {

std::string Error::message() const {
  if (code == 0) return step;
  return step + ": " + std::strerror(code);
}

// errno is read in the body, after the caller's step text has been built, so nothing that can
// change errno may come between the failing call and this one.
Error errno_error(std::string step) { return Error{std::move(step), errno}; }

// ---------------------------------------------------------------------------------------
// Owners

void UniqueFd::reset(int fd) {
  // Resetting to the number already held leaves the descriptor open; closing it here would leave
  // fd_ naming a dead descriptor.
  if (fd_ >= 0 && fd_ != fd) {
    // close(2) is not retried on EINTR: on Linux the descriptor is gone either way.
    ::close(fd_);
  }
  fd_ = fd;
}

Status UniqueFd::close() {
  // Ownership is given up before the close, so whatever close(2) returns, the destructor does not
  // close the same number again, which by then may belong to another open file.
  int fd = release();
  if (fd < 0) return {};
  // EINTR counts as closed, for the reason given in reset(); other errors, such as a write the
  // file system reports late, reach the caller.
  if (::close(fd) != 0 && errno != EINTR) return errno_error("close");
  return {};
}

void FileCloser::operator()(std::FILE* f) const {
  if (f) std::fclose(f);
}

// ---------------------------------------------------------------------------------------
// System calls

Result<UniqueFd> open_fd(const std::string& path, int flags, mode_t mode) {
  int fd = retry_eintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return errno_error("open " + path);
  return UniqueFd(fd);
}

namespace {

std::optional<FileId> statx_id(int dirfd, const char* path, int flags) {
  struct statx sx {};
  // On failure errno is left as statx set it, which is what the callers of file_id are told to
  // expect.
  if (::statx(dirfd, path, flags, STATX_TYPE | STATX_INO | STATX_SIZE, &sx) != 0)
    return std::nullopt;
  FileId id;
  // statx reports the device as two halves; joined with makedev they compare equal to an st_dev
  // from stat.
  id.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id.ino = static_cast<ino_t>(sx.stx_ino);
  id.size = static_cast<long long>(sx.stx_size);
  return id;
}

}  // namespace

std::optional<FileId> file_id(const std::string& path) {
  return statx_id(AT_FDCWD, path.c_str(), 0);
}

// The empty path with AT_EMPTY_PATH makes statx examine the descriptor itself, so this works even
// after the file has been renamed or unlinked.
std::optional<FileId> file_id(int fd) { return statx_id(fd, "", AT_EMPTY_PATH); }

std::optional<std::string> real_path(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence the owner that calls
  // free.
  const std::unique_ptr<char, decltype(&std::free)> r(::realpath(path.c_str(), nullptr),
                                                      &std::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

Result<std::pair<UniqueFd, UniqueFd>> make_pipe(int extra_flags) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | extra_flags) != 0) return errno_error("pipe");
  return std::pair<UniqueFd, UniqueFd>(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

Status write_all(int fd, std::string_view data, size_t* written) {
  // Zeroed before the first write, so the count is right on every return. If 10 bytes are given, 6
  // are taken and the next write fails, the caller finds 6 here.
  if (written) *written = 0;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking descriptor: wait until it takes more.
        pollfd p{fd, POLLOUT, 0};
        // The wait has no time limit, so even a non-blocking descriptor can hold the caller here.
        // revents is not looked at: after a hang-up or error poll returns too, and the next write
        // reports the cause.
        if (retry_eintr([&] { return ::poll(&p, 1, -1); }) < 0) return errno_error("poll");
        continue;
      }
      return errno_error("write");
    }
    data.remove_prefix(static_cast<size_t>(n));
    if (written) *written += static_cast<size_t>(n);
  }
  return {};
}

Status pwrite_all(int fd, std::string_view data, off_t at) {
  while (!data.empty()) {
    ssize_t n = retry_eintr([&] { return ::pwrite(fd, data.data(), data.size(), at); });
    if (n < 0) return errno_error("pwrite");
    // A write that takes nothing would leave data and the offset unchanged and the loop would
    // never end, so it becomes an error.
    if (n == 0) return Error{"pwrite", EIO};
    data.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return {};
}

Result<size_t> read_some(int fd, void* buf, size_t n) {
  ssize_t r = retry_eintr([&] { return ::read(fd, buf, n); });
  if (r < 0) return errno_error("read");
  return static_cast<size_t>(r);
}

Result<size_t> read_full(int fd, void* buf, size_t n) {
  size_t got = 0;
  auto* p = static_cast<char*>(buf);
  while (got < n) {
    auto r = read_some(fd, p + got, n - got);
    if (!r) return r.error();
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

Result<size_t> pread_full(int fd, void* buf, size_t n, off_t at) {
  size_t got = 0;
  auto* p = static_cast<char*>(buf);
  while (got < n) {
    // The offset moves on with the count read: after 300 of 1000 bytes from offset 50, the next
    // call asks for 700 bytes at 350.
    ssize_t r =
        retry_eintr([&] { return ::pread(fd, p + got, n - got, at + static_cast<off_t>(got)); });
    if (r < 0) return errno_error("pread");
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

Status append_file(const std::string& path, std::string_view data, mode_t mode, int extra_flags,
                   size_t* written) {
  if (written) *written = 0;
  auto fd = open_fd(path, O_WRONLY | O_APPEND | O_CREAT | extra_flags, mode);
  if (!fd) return fd.error();
  // The step is replaced by one that names the path, while the errno is kept. The descriptor's
  // destructor closes the file on this return.
  if (auto w = write_all(fd->get(), data, written); !w)
    return Error{"write " + path, w.error().code};
  // When only the close fails, *written already holds the full size of data.
  if (auto c = fd->close(); !c) return Error{"close " + path, c.error().code};
  return {};
}

Status random_bytes(void* buf, size_t n) {
  size_t got = 0;
  auto* p = static_cast<char*>(buf);
  while (got < n) {
    // With flags 0 the call waits until the kernel's random source has been initialised. Large
    // requests may come back short after a signal, which the loop makes up for.
    ssize_t r = retry_eintr([&] { return ::getrandom(p + got, n - got, 0); });
    if (r < 0) return errno_error("getrandom");
    if (r == 0) return Error{"getrandom", EIO};
    got += static_cast<size_t>(r);
  }
  return {};
}

namespace {

// Reads to end of file, keeping at most max_size bytes; EFBIG when there is more.
Result<std::string> read_capped(int fd, size_t max_size, size_t hint) {
  std::string out;
  // The hint only sizes the allocation. The loop below still reads to end of file, so a file that
  // grew or shrank since its size was taken is read as it now is.
  if (hint > 0) out.reserve(std::min(hint, max_size) + 1);
  char buf[65536];
  for (;;) {
    // Ask for one byte past the cap so that a file of exactly max_size is accepted.
    size_t room = max_size - out.size();
    // With a cap of 10, the first read asks for 11 bytes. A 10-byte file yields 10, then a read of
    // 1 byte returns 0 and the text is accepted; an 11-byte file yields 11, more than the room of
    // 10, and fails. The one is added only when room is small, because with the default cap room +
    // 1 would wrap to 0 and a read of 0 bytes would look like end of file.
    size_t want = room < sizeof buf ? room + 1 : sizeof buf;
    auto r = read_some(fd, buf, want);
    if (!r) return r.error();
    if (*r == 0) return out;
    if (*r > room) return Error{"read", EFBIG};
    out.append(buf, *r);
  }
}

}  // namespace

Result<std::string> read_file(const std::string& path, const ReadOptions& opts) {
  // O_NOCTTY keeps a terminal opened by this path from becoming the controlling terminal of the
  // process.
  int flags = O_RDONLY | O_NOCTTY;
  if (!opts.allow_special) flags |= O_NONBLOCK;  // a FIFO must not block the open
  if (opts.nofollow) flags |= O_NOFOLLOW;
  struct stat own {};
  struct stat& st = opts.status ? *opts.status : own;
  // Cleared before the open, so a caller that reuses its status buffer sees st_mode 0 after a
  // failed open and not the previous file's values.
  st = {};
  auto fd = open_fd(path, flags);
  if (!fd) return fd.error();
  // The status is taken from the open descriptor, not the path, so the type and size checked
  // belong to the very file that is read, even if the path is replaced meanwhile.
  if (::fstat(fd->get(), &st) != 0) return errno_error("fstat " + path);
  if (!opts.allow_special) {
    if (S_ISDIR(st.st_mode)) return Error{"read " + path, EISDIR};
    if (!S_ISREG(st.st_mode)) return Error{"read " + path + ": not a regular file", EINVAL};
    // O_NONBLOCK was needed only for the open; now that the file is known to be regular, the flag
    // is taken off again.
    int fl = ::fcntl(fd->get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK);
  }
  // This refuses an oversized file before reading any of it. read_capped keeps its own limit
  // because a file can grow after this look, and because the size of a special file says nothing
  // about how much it will deliver.
  if (S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) > opts.max_size)
    return Error{"read " + path, EFBIG};
  auto r = read_capped(fd->get(), opts.max_size, S_ISREG(st.st_mode) ? st.st_size : 0);
  if (!r) return Error{"read " + path, r.error().code};
  return r;
}

Result<std::string> read_fd(int fd, size_t max_size) { return read_capped(fd, max_size, 0); }

// ---------------------------------------------------------------------------------------
// The atomic writer

namespace {

// Splits at the last slash: "/var/x" gives "/var" and "x", "/x" gives "/" and "x", and a bare "x"
// gives "." and "x", so the directory part can always be opened.
std::pair<std::string, std::string> split_path(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Creates a new temporary file beside path: "<dir>/.<name>.<pid>.<n>", O_EXCL, never
// through a link.
Result<std::pair<std::string, UniqueFd>> create_temp(const std::string& path, mode_t mode) {
  // Shared by all threads of the process and atomic, so two writers of the same path never draw
  // the same number before it wraps; the pid in the name separates processes.
  static std::atomic<unsigned> counter{0};
  auto [dir, name] = split_path(path);
  // The root is handled apart to avoid a double slash: "/x" gives the prefix "/.x." and "/var/x"
  // gives "/var/.x.".
  std::string prefix = (dir == "/" ? std::string("/") : dir + "/") + "." + name + ".";
  // A name may be taken by a file left over from an earlier process with the same pid. Each try
  // draws the next number, and the limit keeps a full run of taken names from looping forever.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string tmp = prefix + std::to_string(::getpid()) + "." + std::to_string(counter++);
    int fd = retry_eintr([&] {
      return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    });
    if (fd >= 0) return std::pair<std::string, UniqueFd>(std::move(tmp), UniqueFd(fd));
    if (errno != EEXIST) return errno_error("create " + tmp);
  }
  return Error{"create temporary file for " + path, EEXIST};
}

}  // namespace

Status sync_parent_dir(const std::string& path) {
  auto dir = split_path(path).first;
  auto fd = open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return fd.error();
  // Some file systems cannot sync a directory; that is not a failure of the write.
  if (::fsync(fd->get()) != 0 && errno != EINVAL && errno != EROFS)
    return errno_error("fsync " + dir);
  return {};
}

Status redirect_to_null(int fd) {
  auto null = open_fd("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  if (!null) return null.error();
  // If fd was closed beforehand, open may return that very number. dup2 onto itself would change
  // nothing, so close-on-exec is cleared by hand, and ownership is released so that the destructor
  // does not close it again.
  if (null->get() == fd) {  // the number was free and the lowest: it is already in place
    if (::fcntl(fd, F_SETFD, 0) != 0) return errno_error("fcntl");
    null->release();
    return {};
  }
  // dup2 closes what fd held before, and the copy does not inherit close-on-exec, so it survives
  // exec. The descriptor opened here is closed on return.
  if (retry_eintr([&] { return ::dup2(null->get(), fd); }) < 0) return errno_error("dup2");
  return {};
}

Status write_file_atomic(const std::string& path, std::string_view data, const AtomicWrite& opts) {
  mode_t mode = opts.mode;
  bool exact_mode = opts.ignore_umask;
  if (opts.keep_mode) {
    struct stat st {};
    // When path does not exist, or cannot be examined, the mode from opts stays in force, with the
    // umask applied unless ignore_umask is set.
    if (::stat(path.c_str(), &st) == 0) {
      // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file
      // type.
      mode = st.st_mode & 07777;
      exact_mode = true;
    }
  }
  // Result has no default constructor, so it starts out as an empty Error that both branches below
  // overwrite.
  Result<std::pair<std::string, UniqueFd>> tmp = Error{};
  if (opts.temp_path.empty()) {
    tmp = create_temp(path, mode);
  } else {
    ::unlink(opts.temp_path.c_str());
    // O_EXCL still applies after the unlink: if another file appears under the fixed name in
    // between, the create fails instead of writing into it.
    auto fd = open_fd(opts.temp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (!fd) return Error{"create " + opts.temp_path, fd.error().code};
    tmp = std::pair<std::string, UniqueFd>(opts.temp_path, std::move(*fd));
  }
  if (!tmp) return tmp.error();
  // (named references, not a structured binding: the lambda below captures them)
  std::string& tmp_path = tmp->first;
  UniqueFd& fd = tmp->second;
  // The Error is built by the caller before this runs, so the close and unlink here cannot disturb
  // the errno it carries.
  auto fail = [&](Error e) -> Status {
    fd.reset();
    ::unlink(tmp_path.c_str());
    return e;
  };
  // The kept mode is taken as it was, without the umask.
  if (exact_mode && ::fchmod(fd.get(), mode) != 0) return fail(errno_error("fchmod " + tmp_path));
  if (auto w = write_all(fd.get(), data); !w)
    return fail(Error{"write " + tmp_path, w.error().code});
  if (opts.durability != Durability::None && ::fsync(fd.get()) != 0)
    return fail(errno_error("fsync " + tmp_path));
  // Closed before the rename, so that a write error reported only at close still leaves path
  // untouched. The descriptor is released by then, and the reset in fail() does nothing.
  if (auto c = fd.close(); !c) return fail(Error{"close " + tmp_path, c.error().code});
  // At this point path still holds the old text. The callback has already run if the rename after
  // it fails.
  if (opts.before_rename) opts.before_rename();
  // The switch is a single step: opening path gives either the old file or the whole new one, and
  // descriptors already open keep the old one. If path is a symbolic link, the link itself is
  // replaced.
  if (::rename(tmp_path.c_str(), path.c_str()) != 0)
    return fail(errno_error("rename " + tmp_path + " " + path));
  // The file is in place now: a directory that cannot be synced does not undo that.
  if (opts.durability == Durability::FileAndDir) (void)sync_parent_dir(path);
  return {};
}

// ---------------------------------------------------------------------------------------
// Waiting

namespace {

using std::chrono::milliseconds;

// The longest single wait: with a stop flag, the flag is looked at this often.
constexpr milliseconds kStopLook{100};
// Without one, a wait is cut into pieces of at most this much (poll takes an int).
constexpr milliseconds kLongestSlice{3600000};

bool stopped(StopFlag stop) { return stop != nullptr && *stop != 0; }

// Milliseconds until the deadline, rounded up (so that a wait never ends a fraction of a
// millisecond early and spins), at most `cap`; 0 once it has passed.
int ms_until(Clock::time_point deadline, milliseconds cap) {
  const auto now = Clock::now();
  if (deadline <= now) return 0;
  const auto left = std::chrono::ceil<milliseconds>(deadline - now);
  // The cap is applied before the cast. With kNoDeadline the milliseconds left are far beyond an
  // int, while the larger cap, 3600000, fits.
  return static_cast<int>(std::min(left, cap).count());
}

}  // namespace

Result<Wait> wait_any(std::span<pollfd> fds, Clock::time_point deadline, StopFlag stop) {
  // A signal that arrives after the flag is checked but before poll starts does not interrupt that
  // poll; the short cap bounds how late the flag is then noticed.
  const milliseconds cap = stop ? kStopLook : kLongestSlice;
  for (;;) {
    if (stopped(stop)) return Wait::Stopped;
    const int ms = ms_until(deadline, cap);
    for (auto& p : fds) p.revents = 0;
    // A deadline that has passed still gets one look without waiting: what is ready now
    // counts.
    const int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), ms);
    if (n < 0) {
      // Back to the top, where the flag is checked and the time left is worked out again from the
      // fixed deadline, so repeated signals do not lengthen the wait.
      if (errno == EINTR) continue;
      return errno_error("poll");
    }
    if (n > 0) {
      // poll counts an invalid descriptor among the ready ones, so without this check a closed
      // descriptor would be reported as Ready.
      for (const auto& p : fds)
        if (p.fd >= 0 && (p.revents & POLLNVAL)) return Error{"poll", EBADF};
      return Wait::Ready;
    }
    // Only a round that began at or after the deadline ends in Timeout; the end of a longer slice
    // just starts the next round. With a stop flag and 250 ms to go, the slices are about 100, 100
    // and 50 ms, then one look with 0.
    if (ms == 0) return Wait::Timeout;
  }
}

Result<Wait> wait_readable(int fd, Clock::time_point deadline, StopFlag stop) {
  // poll reports hang-ups and errors without being asked, so POLLIN alone is enough to wake for
  // them.
  pollfd p{fd, POLLIN, 0};
  return wait_any(std::span<pollfd>(&p, 1), deadline, stop);
}

Result<Wait> wait_writable(int fd, Clock::time_point deadline, StopFlag stop) {
  pollfd p{fd, POLLOUT, 0};
  return wait_any(std::span<pollfd>(&p, 1), deadline, stop);
}

bool sleep_until(Clock::time_point deadline, StopFlag stop) {
  for (;;) {
    if (stopped(stop)) return false;
    const auto now = Clock::now();
    if (now >= deadline) return true;
    // Each piece ends at a point of the monotonic clock (steady_clock is CLOCK_MONOTONIC),
    // so an interrupted piece goes on to the same end.
    auto end = deadline;
    // Without a stop flag the whole sleep is one piece. With one and 250 ms to go, the pieces end
    // after about 100, 200 and 250 ms.
    if (stop && deadline - now > kStopLook) end = now + kStopLook;
    const auto since = end.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(secs.count());
    // The remainder after whole seconds: 1.25 s since the epoch gives tv_sec 1 and tv_nsec
    // 250000000.
    ts.tv_nsec = static_cast<long>(std::chrono::nanoseconds(since - secs).count());
    // (returns the error number; EINTR: the loop looks at the flag and sleeps on)
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
  }
}

Status lockf_until(int fd, Clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(10);
  for (;;) {
    // Length 0 covers everything from the current file position onward, however far the file
    // grows, so the position must be 0 for the lock to span the whole file. The descriptor must be
    // open for writing.
    if (::lockf(fd, F_TLOCK, 0) == 0) return {};
    // Saved at once, because the calls that follow may change errno before it is returned.
    const int e = errno;
    if (e != EACCES && e != EAGAIN && e != EINTR) return Error{"lockf", e};
    const auto now = Clock::now();
    if (now >= deadline) return Error{"lockf", e};
    // The pauses run 10, 20, 30, 40, then 50 ms. The last one is cut off at the deadline, after
    // which the lock is tried once more before giving up.
    sleep_until(std::min<Clock::time_point>(now + pause, deadline));
    pause = std::min(pause + std::chrono::milliseconds(10), std::chrono::milliseconds(50));
  }
}

// ---------------------------------------------------------------------------------------
// Generations

namespace {

bool exists_nofollow(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a dangling link counts as an existing generation. Any
  // failure of the call, not just a missing file, counts as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

// One step with the caller's choice after a failure. True to go on.
template <typename Step>
bool rotation_step(const Rotation& r, Status& first, const char* call, const std::string& from,
                   const std::string& to, Step step) {
  for (;;) {
    if (step() == 0) return true;
    // The initialisers run in order, so errno is stored before the two strings are copied.
    RotationFailure f{call, errno, from, to};
    // Only the first failure of the whole rotation is kept. It stays even when a Retry then
    // succeeds, so the rotation can complete and still return an error.
    if (first.ok()) {
      std::string what = std::string(call) + " " + from;
      if (!to.empty()) what += " " + to;
      first = Error{std::move(what), f.code};
    }
    const AfterFailure next = r.on_failure ? r.on_failure(f) : AfterFailure::Continue;
    if (next == AfterFailure::Retry) continue;
    return next == AfterFailure::Continue;
  }
}

}  // namespace

Status rotate_generations(const Rotation& r) {
  const int oldest = std::max(r.oldest, 1);
  Status first;
  // The highest generation that moves; its new name is free (or is the oldest, removed).
  int top = oldest - 1;
  bool remove_oldest = false;
  if (r.stop_at_gap) {
    if (!exists_nofollow(r.name(0))) return first;
    int gap = 1;
    while (gap <= oldest && exists_nofollow(r.name(gap))) ++gap;
    // With oldest 3 and generation 2 missing, gap is 2 and top is 1: 1 moves to 2, 0 moves to 1,
    // and 3 stays. With all present, gap is 4, top is 2, and 3 is removed.
    top = std::min(gap, oldest) - 1;
    remove_oldest = gap > oldest;
  } else {
    // Only the generation just below the oldest can move onto it. If that one is missing, nothing
    // needs the oldest name and the oldest file is kept.
    remove_oldest = exists_nofollow(r.name(oldest - 1));
  }
  if (remove_oldest) {
    const std::string victim = r.name(oldest);
    const bool go_on = rotation_step(r, first, "unlink", victim, "", [&] {
      int rc = ::unlink(victim.c_str());
      // A file that is already gone is the wanted outcome, so it is passed on as success and the
      // callback is not bothered with it.
      return rc != 0 && errno == ENOENT ? 0 : rc;
    });
    if (!go_on) return first;
  }
  // Going downward frees each name before the next rename needs it: 2 moves to 3, then 1 to 2,
  // then 0 to 1. Going upward, the first rename would replace generation 1.
  for (int k = top; k >= 0; --k) {
    const std::string from = r.name(k);
    if (!exists_nofollow(from)) continue;  // a missing generation is skipped
    const std::string to = r.name(k + 1);
    if (!rotation_step(r, first, "rename", from, to,
                       [&] { return ::rename(from.c_str(), to.c_str()); }))
      return first;
  }
  return first;
}

std::function<std::string(int)> dotted_generations(const std::string& path) {
  // The lambda holds its own copy of path, so the returned function may outlive the argument.
  return [path](int n) { return n <= 0 ? path : path + "." + std::to_string(n - 1); };
}

// ---------------------------------------------------------------------------------------
// Numbers

std::optional<long long> parse_int(std::string_view s, long long min, long long max, int base) {
  if (s.empty()) return std::nullopt;
  // from_chars would read "-0" as 0, which passes the range check, so the sign has to be refused
  // here.
  if (s.front() == '-' && min >= 0) return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // from_chars takes no leading blanks or plus sign and stops at the first character that is not a
  // digit; requiring it to reach the end refuses "12x". A number too large for the type comes back
  // as an error code.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (v < min || v > max) return std::nullopt;
  return v;
}

std::optional<unsigned long long> parse_uint(std::string_view s, unsigned long long max, int base) {
  if (s.empty()) return std::nullopt;
  unsigned long long v = 0;
  // For an unsigned type from_chars does not accept a minus sign, so no separate check is needed.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (v > max) return std::nullopt;
  return v;
}

std::optional<LeadingInt> parse_leading_int(std::string_view s, long long min, long long max,
                                            std::string_view blanks) {
  size_t i = 0;
  while (i < s.size() && blanks.find(s[i]) != std::string_view::npos) ++i;
  bool neg = false;
  // The index moves past the sign in either case; only a minus sets neg.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  const size_t digits = i;
  // The magnitude, saturated just above what any long long bound needs.
  constexpr unsigned long long kCap = 1ULL << 63;
  unsigned long long mag = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    unsigned d = static_cast<unsigned>(s[i] - '0');
    // The test is made before multiplying, so mag never wraps. At 922337203685477580 a next digit
    // of 8 gives exactly kCap, while 9 gives kCap + 1. From there every further digit keeps it at
    // kCap + 1, yet the loop still runs on, so end lies past the last digit.
    mag = mag > (kCap - d) / 10 ? kCap + 1 : mag * 10 + d;
  }
  // Blanks or a sign with no digit after them are not a number.
  if (i == digits) return std::nullopt;
  LeadingInt r;
  r.end = i;
  constexpr long long kMin = std::numeric_limits<long long>::min();
  constexpr long long kMax = std::numeric_limits<long long>::max();
  if (neg) {
    r.overflow = mag > kCap;
    // A magnitude of exactly 2^63 is the lowest long long and no overflow, but it cannot be
    // negated as a positive long long, so it is mapped directly.
    r.value = mag >= kCap ? kMin : -static_cast<long long>(mag);
  } else {
    r.overflow = mag > static_cast<unsigned long long>(kMax);
    r.value = r.overflow ? kMax : static_cast<long long>(mag);
  }
  // The caller's range is applied to a value that already fits a long long: "300" with max 255
  // gives value 255, overflow set and end 3.
  if (r.value > max) {
    r.value = max;
    r.overflow = true;
  } else if (r.value < min) {
    r.value = min;
    r.overflow = true;
  }
  return r;
}

// ---------------------------------------------------------------------------------------
// The QLX_ directories

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // Copied, because a later change to the environment may invalidate the pointer from getenv. A
  // variable set to nothing gives an empty string, not nullopt.
  return std::string(v);
}

namespace {

// Ties a variable's name to the field of Dirs it fills and to its default, so that the three
// methods below can share one loop.
struct DirVar {
  const char* name;
  std::string Dirs::*member;
  const char* fallback;
};

// A new directory needs a field in Dirs and a row here. The row order is also the order in which
// missing() lists the names.
constexpr DirVar kDirVars[] = {
    {"QLX_bin", &Dirs::bin, "/opt/ZNPKqlx/bin"},
    {"QLX_config", &Dirs::config, "/var/opt/ZNPKqlx/config"},
    {"QLX_data", &Dirs::data, "/var/opt/ZNPKqlx/data"},
    {"QLX_log", &Dirs::log, "/var/opt/ZNPKqlx/log"},
    {"QLX_temp", &Dirs::temp, "/var/opt/ZNPKqlx/temp"},
    {"QLX_update", &Dirs::update, "/var/opt/ZNPKqlx/update"},
    {"QLX_PIPE", &Dirs::pipe, "/var/opt/ZNPKqlx/qlxpipe"},
};

}  // namespace

Dirs Dirs::from_env() {
  Dirs d;
  // An unset variable and one set to nothing both end up as an empty field.
  for (const auto& v : kDirVars) d.*v.member = env(v.name).value_or("");
  return d;
}

Dirs Dirs::from_env_or_defaults() {
  Dirs d;
  for (const auto& v : kDirVars) {
    auto value = env(v.name);
    // Here an empty value counts as unset and takes the default, so no field is left empty.
    d.*v.member = value && !value->empty() ? *value : v.fallback;
  }
  return d;
}

std::vector<std::string> Dirs::missing() const {
  std::vector<std::string> out;
  // The fields are checked, not the environment, so a field filled in after from_env() is no
  // longer listed.
  for (const auto& v : kDirVars)
    if ((this->*v.member).empty()) out.emplace_back(v.name);
  return out;
}

}  // namespace qlx::sys
