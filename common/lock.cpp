// Lock files: an exclusive lockf lock over a whole file, waited for by polling.
#include "common/lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "common/sys.h"

namespace qlx {

namespace {

sys::UniqueFd open_lock_file(const std::string& path) {
  auto fd = sys::open_fd(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
  return fd ? std::move(*fd) : sys::UniqueFd();
}

// True when `path` still names the file open on `fd`.
bool same_file(int fd, const std::string& path) {
  auto a = sys::file_id(fd);
  auto b = sys::file_id(path);
  return a && b && a->same_file(*b);
}

}  // namespace

// Polls with a short pause against a monotonic deadline instead of arming SIGALRM, so a
// caller's own alarm keeps working. A lock taken on a file that was meanwhile removed or
// replaced at its path protects nothing: it is dropped and the path opened again.
LockStatus LockFile::lock(const std::string& path, int seconds) {
  unlock();
  const auto deadline = sys::Clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);
  auto pause = std::chrono::milliseconds(10);
  sys::UniqueFd fd = open_lock_file(path);
  if (!fd) return LockStatus::Error;
  for (;;) {
    if (::lockf(fd.get(), F_TLOCK, 0) == 0) {
      if (same_file(fd.get(), path)) {
        fd_ = std::move(fd);
        return LockStatus::Locked;
      }
      // Replaced or removed while we waited: start over on what the path names now.
      fd = open_lock_file(path);
      if (!fd) return LockStatus::Error;
      continue;
    }
    // (EINTR counts as busy: the lock's own wait goes on)
    if (errno != EACCES && errno != EAGAIN && errno != EINTR) return LockStatus::Error;
    const auto now = sys::Clock::now();
    if (now >= deadline) return LockStatus::Timeout;
    sys::sleep_until(std::min(now + pause, deadline));
    if (pause < std::chrono::milliseconds(50)) pause += std::chrono::milliseconds(10);
  }
}

void LockFile::unlock() {
  fd_.reset();  // closing releases the lock; the file itself stays
}

int LockFile::release() { return fd_.release(); }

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
  sys::UniqueFd(fd).reset();
  return 0;
}

}  // namespace qlx
