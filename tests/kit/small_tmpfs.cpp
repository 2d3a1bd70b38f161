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

namespace fs = std::filesystem;

namespace kit {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("kit: " + what + ": " + std::strerror(errno));
}

}  // namespace

bool private_mount_namespace() {
  static const bool done = [] {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  return done;
}

SmallTmpfs::SmallTmpfs(std::string dir, size_t bytes)
    : dir_(std::move(dir)), filler_(dir_ + "/.kit-filler") {
  // The directory's files wait beside it while the tmpfs is mounted over it.
  const std::string keep = dir_ + ".kit-keep";
  std::error_code ec;
  fs::remove_all(keep, ec);
  fs::copy(dir_, keep, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) throw std::runtime_error("kit: keep " + dir_ + ": " + ec.message());
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("qlxsmall", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0)
    fail("mount tmpfs on " + dir_);
  fs::copy(keep, dir_, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) throw std::runtime_error("kit: restore " + dir_ + ": " + ec.message());
  fs::remove_all(keep, ec);
}

SmallTmpfs::~SmallTmpfs() { ::umount2(dir_.c_str(), MNT_DETACH); }

size_t SmallTmpfs::free_bytes() const {
  struct statvfs st {};
  if (::statvfs(dir_.c_str(), &st) != 0) fail("statvfs " + dir_);
  return static_cast<size_t>(st.f_bavail) * st.f_frsize;
}

void SmallTmpfs::leave_free(size_t bytes) {
  int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) fail("open " + filler_);
  static const char zeros[4096] = {};
  while (free_bytes() > bytes) {
    const size_t n = std::min(sizeof zeros, free_bytes() - bytes);
    if (::write(fd, zeros, n) <= 0) break;  // full already
  }
  ::close(fd);
}

void SmallTmpfs::drop_filler() { ::unlink(filler_.c_str()); }

}  // namespace kit
