// The small tmpfs: a mount in the calling thread's private mount namespace, and its filler.
#include "tests/kit/small_tmpfs.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/sys.h"
#include "tests/kit/detail.h"

namespace fs = std::filesystem;

namespace kit {

namespace {

// The calling thread's namespace, made once: "" when it is there, else why not. (unshare
// gives only the calling thread a namespace of its own: the state is the thread's.)
const std::string& namespace_failure() {
  static thread_local const std::string why = []() -> std::string {
    if (::geteuid() != 0) return "needs root for a private tmpfs";
    if (::unshare(CLONE_NEWNS) != 0)
      return std::string("no private mount namespace: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("mounts stay shared: ") + std::strerror(errno);
    return "";
  }();
  return why;
}

void copy_tree(const std::string& from, const std::string& to, const char* what) {
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) throw std::runtime_error(std::string("kit: ") + what + " " + from + ": " + ec.message());
}

}  // namespace

bool private_mount_namespace() { return namespace_failure().empty(); }

bool SmallTmpfs::available() { return private_mount_namespace(); }

std::string SmallTmpfs::why_not() { return namespace_failure(); }

SmallTmpfs::SmallTmpfs(std::string dir, size_t bytes, Options opts)
    : dir_(std::move(dir)), filler_(dir_ + "/.kit-filler") {
  if (!private_mount_namespace()) throw std::runtime_error("kit: " + why_not());
  // The directory's files wait beside it while the tmpfs is mounted over it.
  const std::string keep = dir_ + ".kit-keep";
  if (opts.carry_files) {
    std::error_code ec;
    fs::remove_all(keep, ec);
    copy_tree(dir_, keep, "keep");
  }
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("qlxsmall", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    const int err = errno;
    std::error_code ec;
    if (opts.carry_files) fs::remove_all(keep, ec);
    errno = err;
    detail::fail("mount tmpfs on " + dir_);
  }
  if (opts.carry_files) {
    copy_tree(keep, dir_, "restore");
    std::error_code ec;
    fs::remove_all(keep, ec);
  }
}

SmallTmpfs::~SmallTmpfs() { ::umount2(dir_.c_str(), MNT_DETACH); }

size_t SmallTmpfs::free_bytes() const {
  struct statvfs st {};
  if (::statvfs(dir_.c_str(), &st) != 0) detail::fail("statvfs " + dir_);
  return static_cast<size_t>(st.f_bavail) * st.f_frsize;
}

void SmallTmpfs::fill() { leave_free(0); }

void SmallTmpfs::leave_free(size_t bytes) {
  auto fd = qlx::sys::open_fd(filler_, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!fd) {
    errno = fd.error().code;
    detail::fail("open " + filler_);
  }
  // Whole pages while there is more room than asked for, then ever smaller pieces: the
  // last write that fits takes the last byte.
  static const char zeros[4096] = {};
  for (size_t piece = sizeof zeros; piece > 0; piece /= 2) {
    for (;;) {
      const size_t room = free_bytes();
      if (room <= bytes) return;
      const size_t n = std::min(piece, room - bytes);
      const ssize_t done = qlx::sys::retry_eintr([&] { return ::write(fd->get(), zeros, n); });
      if (done != static_cast<ssize_t>(n)) break;  // full at this size: a smaller piece
    }
  }
}

void SmallTmpfs::drop_filler() { ::unlink(filler_.c_str()); }

}  // namespace kit
