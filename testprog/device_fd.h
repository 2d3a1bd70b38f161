#pragma once
// A descriptor of the device seam (DeviceOps), closed through the same seam: behind the seam
// may be the tests' emulator, whose descriptors a plain close(2) would never reach (and whose
// numbers may be another file's in this process).
#include <string>
#include <utility>

#include "testprog/scsi.h"

namespace qlx::testprog {

class DeviceFd {
 public:
  DeviceFd() = default;
  // Takes fd, opened through ops (a negative fd: nothing is held).
  DeviceFd(DeviceOps& ops, int fd) : ops_(&ops), fd_(fd < 0 ? -1 : fd) {}
  ~DeviceFd() { close(); }
  DeviceFd(DeviceFd&& o) noexcept : ops_(o.ops_), fd_(std::exchange(o.fd_, -1)) {}
  DeviceFd& operator=(DeviceFd&& o) noexcept {
    if (this != &o) {
      close();
      ops_ = o.ops_;
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  DeviceFd(const DeviceFd&) = delete;
  DeviceFd& operator=(const DeviceFd&) = delete;

  // Opens path through the seam; not valid (errno set) when the open failed.
  static DeviceFd open(DeviceOps& ops, const std::string& path, int flags) {
    return DeviceFd(ops, ops.open(path, flags));
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Closes through the seam that opened it: the seam's result, -1 when nothing was held.
  int close() { return fd_ < 0 ? -1 : ops_->close(std::exchange(fd_, -1)); }

 private:
  DeviceOps* ops_ = nullptr;
  int fd_ = -1;
};

}  // namespace qlx::testprog
