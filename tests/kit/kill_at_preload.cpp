// Preloaded into a program by kit::arm_kill_at: counts the program's changes to the files
// below $QLX_KILL_DIR and raises SIGKILL just before change number $QLX_KILL_AT.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<long> g_count{0};

// Whether `path` (absolute, or relative to the working directory) lies below the directory.
bool below(const char* path) {
  const char* dir = getenv("QLX_KILL_DIR");
  if (dir == nullptr || *dir == '\0' || path == nullptr) return false;
  char abs[2 * PATH_MAX];
  int len = 0;
  if (path[0] == '/') {
    len = snprintf(abs, sizeof abs, "%s", path);
  } else {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    len = snprintf(abs, sizeof abs, "%s/%s", cwd, path);
  }
  if (len < 0 || static_cast<size_t>(len) >= sizeof abs) return false;
  const size_t n = strlen(dir);
  return strncmp(abs, dir, n) == 0 && (abs[n] == '/' || abs[n] == '\0');
}

bool fd_below(int fd) {
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return below(target);
}

// One change below the directory: the program dies before it when it is the armed one.
void change(bool counted) {
  if (!counted) return;
  const char* at = getenv("QLX_KILL_AT");
  if (at == nullptr) return;
  if (++g_count == atol(at)) raise(SIGKILL);
}

// Only these opens pass a mode.
bool needs_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

bool writing(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (needs_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  change(writing(flags) && below(path));
  static auto real = next<int (*)(const char*, int, ...)>("open");
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (needs_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  change(writing(flags) && below(path));
  static auto real = next<int (*)(const char*, int, ...)>("open64");
  return real(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (needs_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  change(writing(flags) && (dirfd == AT_FDCWD || path[0] == '/') && below(path));
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  return real(dirfd, path, flags, mode);
}

ssize_t write(int fd, const void* buf, size_t n) {
  change(fd > 2 && fd_below(fd));
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  return real(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  change(fd_below(fd));
  static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return real(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
  change(fd_below(fd));
  static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  return real(fd, buf, n, at);
}

int fsync(int fd) {
  change(fd_below(fd));
  static auto real = next<int (*)(int)>("fsync");
  return real(fd);
}

int fdatasync(int fd) {
  change(fd_below(fd));
  static auto real = next<int (*)(int)>("fdatasync");
  return real(fd);
}

int ftruncate(int fd, off_t length) {
  change(fd_below(fd));
  static auto real = next<int (*)(int, off_t)>("ftruncate");
  return real(fd, length);
}

int rename(const char* from, const char* to) {
  change(below(from) || below(to));
  static auto real = next<int (*)(const char*, const char*)>("rename");
  return real(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  change(below(from) || below(to));
  static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  return real(fromfd, from, tofd, to);
}

int unlink(const char* path) {
  change(below(path));
  static auto real = next<int (*)(const char*)>("unlink");
  return real(path);
}

}  // extern "C"
