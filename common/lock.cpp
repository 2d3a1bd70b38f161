// Lock files: an exclusive lockf lock over a whole file, waited for by polling.
#include "common/lock.h"
#include "common/sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

namespace qlx {

namespace {

int open_lock_file(const std::string& path) {
  int fd = sys::retry_eintr(
      [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666); });
  return fd;
}

// True when `path` still names the file open on `fd`.
bool same_file(int fd, const std::string& path) {
  struct stat a {
  }, b{};
  if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

LockFile::~LockFile() { unlock(); }

LockFile::LockFile(LockFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    unlock();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// Polls with a short pause against a monotonic deadline instead of arming SIGALRM, so a
// caller's own alarm keeps working. A lock taken on a file that was meanwhile removed or
// replaced at its path protects nothing: it is dropped and the path opened again.
LockStatus LockFile::lock(const std::string& path, int seconds) {
  using clock = std::chrono::steady_clock;
  unlock();
  const auto deadline = clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);
  auto pause = std::chrono::milliseconds(10);
  int fd = open_lock_file(path);
  if (fd < 0) return LockStatus::Error;
  for (;;) {
    if (::lockf(fd, F_TLOCK, 0) == 0) {
      if (same_file(fd, path)) {
        fd_ = fd;
        return LockStatus::Locked;
      }
      // Replaced or removed while we waited: start over on what the path names now.
      close_fd(fd);
      fd = open_lock_file(path);
      if (fd < 0) return LockStatus::Error;
      continue;
    }
    if (errno != EACCES && errno != EAGAIN && errno != EINTR) {
      close_fd(fd);
      return LockStatus::Error;
    }
    const auto now = clock::now();
    if (now >= deadline) {
      close_fd(fd);
      return LockStatus::Timeout;
    }
    auto wait = std::min<clock::duration>(pause, deadline - now);
    std::this_thread::sleep_for(wait);  // an interrupting signal only shortens the pause
    if (pause < std::chrono::milliseconds(50)) pause += std::chrono::milliseconds(10);
  }
}

void LockFile::unlock() {
  close_fd(fd_);  // closing releases the lock; the file itself stays
  fd_ = -1;
}

int LockFile::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// ---- global-descriptor design: one lock per process ----

namespace {
std::mutex g_lock_mutex;
LockFile& global_lock() {
  static LockFile lf;
  return lf;
}
}  // namespace

int lock(const std::string& path, int seconds) {
  std::lock_guard<std::mutex> g(g_lock_mutex);
  return static_cast<int>(global_lock().lock(path, seconds));
}

int tlock(const std::string& path) {
  std::lock_guard<std::mutex> g(g_lock_mutex);
  return global_lock().tlock(path) == LockStatus::Locked ? 0 : -1;
}

int unlock() {
  std::lock_guard<std::mutex> g(g_lock_mutex);
  global_lock().unlock();
  return 0;
}

// ---- descriptor design ----

int lock_fd(const std::string& path, int seconds) {
  LockFile lf;
  if (lf.lock(path, seconds) != LockStatus::Locked) return -1;
  return lf.release();
}

int tlock_fd(const std::string& path) { return lock_fd(path, 0); }

int unlock_fd(int fd) {
  close_fd(fd);
  return 0;
}

}  // namespace qlx
