#pragma once
// A small disk for tests of full file systems: a tmpfs of a few kilobytes mounted over a
// directory in a private mount namespace of the calling thread (the programs it starts
// afterwards see it; the host and the other threads do not). Needs root: check available().
#include <cstddef>
#include <string>

namespace kit {

class SmallDisk {
 public:
  // Root, and a private mount namespace can be made.
  static bool available();
  // Mounts a tmpfs of `bytes` over `dir` (which keeps its mode 0755); throws on failure.
  SmallDisk(const std::string& dir, size_t bytes);
  ~SmallDisk();  // unmounts
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Fills the disk up to the last byte with a filler file; free() removes it again.
  void fill();
  void free();

 private:
  std::string dir_;
};

}  // namespace kit
