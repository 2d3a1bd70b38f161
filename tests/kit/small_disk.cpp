// The small disk: a tmpfs in a private mount namespace.
#include "tests/kit/small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kit {

namespace {

// The calling thread's own mount namespace, made once; mounts in it never reach the host.
bool private_namespace() {
  static thread_local int state = 0;  // 0 not tried, 1 made, -1 impossible
  if (state == 0) {
    state = ::unshare(CLONE_NEWNS) == 0 &&
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                ? 1
                : -1;
  }
  return state == 1;
}

std::string filler(const std::string& dir) { return dir + "/.small_disk_filler"; }

}  // namespace

bool SmallDisk::available() { return ::geteuid() == 0 && private_namespace(); }

SmallDisk::SmallDisk(const std::string& dir, size_t bytes) : dir_(dir) {
  if (!private_namespace()) throw std::runtime_error("kit: no private mount namespace");
  const std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0)
    throw std::runtime_error("kit: mount tmpfs on " + dir + ": " + std::strerror(errno));
}

SmallDisk::~SmallDisk() { ::umount2(dir_.c_str(), MNT_DETACH); }

void SmallDisk::fill() {
  const std::string path = filler(dir_);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("kit: create " + path + ": " + std::strerror(errno));
  // Large pieces first, then single bytes, until not one more byte fits.
  std::vector<char> block(4096, 'f');
  for (size_t n = block.size(); n > 0; n /= 2) {
    while (::write(fd, block.data(), n) == static_cast<ssize_t>(n)) {
    }
  }
  ::close(fd);
}

void SmallDisk::free() { ::unlink(filler(dir_).c_str()); }

}  // namespace kit
