// Test-only preload library: serves open/openat/close/ioctl for /dev/sg* and /dev/sd* from the
// kit's SCSI emulator, so the shipped diskprobe runs unchanged against emulated disks. The
// emulator's configuration is the file named by QLX_SCSI_EMU (see kit/scsi_emu.h); without
// it every call goes to the C library. Built with the tests only, never installed.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/kit/scsi_emu.h"

namespace {

kit::ScsiEmulator* g_emu = nullptr;  // never destroyed: calls may come during exit

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);

__attribute__((constructor)) void load_emulator() {
  const char* cfg = std::getenv("QLX_SCSI_EMU");
  if (!cfg) return;
  std::string text;
  if (std::FILE* f = std::fopen(cfg, "re")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  } else {
    std::fprintf(stderr, "scsi_preload: cannot read %s\n", cfg);
    std::_Exit(125);
  }
  auto* emu = new kit::ScsiEmulator();
  std::string why;
  if (!emu->configure(text, &why)) {
    std::fprintf(stderr, "scsi_preload: %s\n", why.c_str());
    std::_Exit(125);
  }
  g_emu = emu;
}

bool served(const char* path) { return g_emu && path && kit::ScsiEmulator::serves(path); }

mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (served(path)) return g_emu->open(path, flags);
  static OpenFn fn = real<OpenFn>("open");
  return fn(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (served(path)) return g_emu->open(path, flags);
  static OpenFn fn = real<OpenFn>("open64");
  return fn(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (served(path)) return g_emu->open(path, flags);
  static OpenatFn fn = real<OpenatFn>("openat");
  return fn(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (served(path)) return g_emu->open(path, flags);
  static OpenatFn fn = real<OpenatFn>("openat64");
  return fn(dirfd, path, flags, mode);
}

int close(int fd) {
  if (g_emu && g_emu->owns(fd)) return g_emu->close(fd);
  static CloseFn fn = real<CloseFn>("close");
  return fn(fd);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (g_emu && g_emu->owns(fd)) return g_emu->ioctl(fd, request, arg);
  static IoctlFn fn = real<IoctlFn>("ioctl");
  return fn(fd, request, arg);
}

}  // extern "C"
