#pragma once
// Lock files: a file used only for an exclusive lockf lock over the whole file.
// The file is opened read-write (created 0666 less umask), O_CLOEXEC, never through a
// symlink, and never deleted after use. Waiting polls against a monotonic deadline (no
// SIGALRM), and a lock on a file that was replaced at its path meanwhile is retried.
#include <string>

#include "common/sys.h"

namespace qlx {

enum class LockStatus { Locked = 0, Error = -1, Timeout = -2 };

// One held lock (the descriptor design). Any number may be held at once.
class LockFile {
 public:
  LockFile() = default;
  // Waits at most `seconds` (0: try once).
  LockStatus lock(const std::string& path, int seconds);
  LockStatus tlock(const std::string& path) { return lock(path, 0); }
  void unlock();
  bool held() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // Gives up ownership of the descriptor (for the descriptor design's C-style callers).
  int release();

 private:
  sys::UniqueFd fd_;
};

// Global-descriptor design (one lock per process): 0, -1 error, -2 time-out.
// Taking a lock releases the one held before.
int lock(const std::string& path, int seconds);
int tlock(const std::string& path);
int unlock();

// Descriptor design: the locked descriptor, or -1 (error or time-out).
int lock_fd(const std::string& path, int seconds);
int tlock_fd(const std::string& path);
int unlock_fd(int fd);

}  // namespace qlx
