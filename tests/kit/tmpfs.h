#pragma once
// A small private tmpfs for full-disk tests: the test process moves into a mount namespace of
// its own (so nothing is seen outside it) and mounts a tmpfs of the given size over a
// directory; fill() takes its last free byte. Needs root: check available() first.
#include <string>

namespace kit {

class PrivateTmpfs {
 public:
  // Mounts a tmpfs of `size` bytes (rounded up to pages) over `dir`, which must exist.
  PrivateTmpfs(const std::string& dir, long long size);
  ~PrivateTmpfs();
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

  static bool available();       // root, and this process may make a mount namespace
  static std::string why_not();  // reason for a skip
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Fills the file system to its last byte with the file <dir>/fill; unfill() removes it.
  void fill();
  void unfill();

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace kit
