/*
 * Moves the process once into a mount namespace of its own and mounts tmpfs file systems of a
 * limited size there. available(), why_not() and the constructor all go through
 * private_namespace(), whose first call does the work, so even a query can change the process's
 * namespace. The constructor does not throw on a failed mount but leaves the reason in error_, so
 * mounted() has to be checked before fill(), which writes until the file system below dir_ takes
 * no more.
 */
#include "tmpfs.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kit {

namespace {

// Once per process: a mount namespace of its own, with nothing shared back to the host.
bool private_namespace(std::string& why) {
  // A failure is kept as well: later calls return the first reason without trying again.
  static int state = 0;  // 0 not tried, 1 done, -1 failed
  static std::string reason;
  if (state == 0) {
    if (::geteuid() != 0) {
      reason = "needs root for a private tmpfs";
      state = -1;
    } else if (::unshare(CLONE_NEWNS) != 0) {
      reason = std::string("no private mount namespace: ") + std::strerror(errno);
      state = -1;
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      reason = std::string("mounts stay shared: ") + std::strerror(errno);
      state = -1;
    } else {
      state = 1;
    }
  }
  why = reason;
  return state == 1;
}

}  // namespace

bool PrivateTmpfs::available() {
  std::string why;
  return private_namespace(why);
}

std::string PrivateTmpfs::why_not() {
  std::string why;
  private_namespace(why);
  return why;
}

PrivateTmpfs::PrivateTmpfs(const std::string& dir, long long size) : dir_(dir) {
  if (!private_namespace(error_)) return;
  std::string opts = "size=" + std::to_string(size) + ",mode=0755";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
    error_ = std::string("mount: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

PrivateTmpfs::~PrivateTmpfs() {
  // MNT_DETACH takes the mount away at once even when files on it are still open.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

void PrivateTmpfs::fill() {
  int fd = ::open((dir_ + "/fill").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  // A whole block may no longer fit while some bytes are still free, so single bytes take the
  // rest.
  const char one = 'f';
  while (::write(fd, &one, 1) > 0) {
  }
  ::close(fd);
}

void PrivateTmpfs::unfill() { ::unlink((dir_ + "/fill").c_str()); }

}  // namespace kit
