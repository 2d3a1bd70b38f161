#pragma once
// Full disks on demand: a small tmpfs mounted over a directory of a test's tree, in a mount
// namespace of the test process's own, with a filler file that leaves as little room as a
// test asks for and can be dropped again while a program runs.
//
// The mount namespace must be made while the process has one thread (the kernel refuses a
// multi-threaded process a namespace of its own): call private_mount_namespace() before any
// thread starts, e.g. from a namespace-scope initializer of the test file, before gtest's
// main runs. Every program the test starts then shares the namespace.
#include <cstddef>
#include <string>

namespace kit {

// Puts this process into a mount namespace of its own whose mounts are private (needs root
// and a single thread). Done once per process; true when the namespace is there.
bool private_mount_namespace();

class SmallTmpfs {
 public:
  // Mounts a tmpfs of `bytes` over `dir` (which must exist); the files the directory held
  // are carried over onto it. Throws when the tmpfs cannot be mounted.
  SmallTmpfs(std::string dir, size_t bytes);
  // Unmounts it (the directory's former files show again).
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  const std::string& dir() const { return dir_; }
  // Bytes a new file can still take.
  size_t free_bytes() const;
  // Writes a filler file until at most `bytes` stay free (whole pages).
  void leave_free(size_t bytes);
  // Removes the filler: the space is free again.
  void drop_filler();

 private:
  std::string dir_;
  std::string filler_;
};

}  // namespace kit
