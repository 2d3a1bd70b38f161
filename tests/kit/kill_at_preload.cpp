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

// The mode an open passed after its flags (0 when it passes none).
mode_t mode_of(int flags, va_list ap) {
  return needs_mode(flags) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

bool writing(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// A call of the C library's: `counted` says whether it is a change below the directory.
#define QLX_KILL_AT_WRAP(ret, name, params, args, counted) \
  ret name params {                                        \
    change(counted);                                       \
    static auto real = next<ret(*) params>(#name);         \
    return real args;                                      \
  }

// An open by path (open, open64).
#define QLX_KILL_AT_OPEN(name)                                      \
  int name(const char* path, int flags, ...) {                      \
    va_list ap;                                                     \
    va_start(ap, flags);                                            \
    const mode_t mode = mode_of(flags, ap);                         \
    va_end(ap);                                                     \
    change(writing(flags) && below(path));                          \
    static auto real = next<int (*)(const char*, int, ...)>(#name); \
    return real(path, flags, mode);                                 \
  }

extern "C" {

QLX_KILL_AT_OPEN(open)
QLX_KILL_AT_OPEN(open64)

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  change(writing(flags) && (dirfd == AT_FDCWD || path[0] == '/') && below(path));
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  return real(dirfd, path, flags, mode);
}

// Standard output and error are never the files looked at.
QLX_KILL_AT_WRAP(ssize_t, write, (int fd, const void* buf, size_t n), (fd, buf, n),
                 fd > 2 && fd_below(fd))
QLX_KILL_AT_WRAP(ssize_t, pwrite, (int fd, const void* buf, size_t n, off_t at), (fd, buf, n, at),
                 fd_below(fd))
QLX_KILL_AT_WRAP(ssize_t, pwrite64, (int fd, const void* buf, size_t n, off_t at), (fd, buf, n, at),
                 fd_below(fd))
QLX_KILL_AT_WRAP(int, fsync, (int fd), (fd), fd_below(fd))
QLX_KILL_AT_WRAP(int, fdatasync, (int fd), (fd), fd_below(fd))
QLX_KILL_AT_WRAP(int, ftruncate, (int fd, off_t length), (fd, length), fd_below(fd))
QLX_KILL_AT_WRAP(int, rename, (const char* from, const char* to), (from, to),
                 below(from) || below(to))
QLX_KILL_AT_WRAP(int, renameat, (int fromfd, const char* from, int tofd, const char* to),
                 (fromfd, from, tofd, to), below(from) || below(to))
QLX_KILL_AT_WRAP(int, unlink, (const char* path), (path), below(path))

}  // extern "C"
