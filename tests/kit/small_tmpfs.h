#pragma once
// Full disks on demand: a small tmpfs mounted over a directory, in a mount namespace private
// to the calling thread (the programs it starts afterwards share the namespace; the host and
// the process's other threads never see the mount), with a filler file that takes the room
// a test says and can be dropped again while a program runs. Needs root: a test checks
// available() first and skips with why_not().
#include <cstddef>
#include <string>
#include <utility>

namespace kit {

// Puts the calling thread into a mount namespace of its own whose mounts are private (needs
// root). Done once per thread; true when the namespace is there. SmallTmpfs calls it itself;
// a test may call it early (e.g. from a namespace-scope initializer) to keep its answer.
bool private_mount_namespace();

class SmallTmpfs {
 public:
  struct Options {
    // The files the directory holds are copied onto the tmpfs (the directory's own files
    // show again, as they were, once it is unmounted); otherwise the tmpfs starts empty and
    // hides them.
    bool carry_files = false;
  };

  // Root, and the calling thread has (or can be given) a private mount namespace.
  static bool available();
  // Why it is not available, for a skip ("" when it is).
  static std::string why_not();

  // Mounts a tmpfs of `bytes` (whole pages) over `dir`, which must exist and keeps mode
  // 0755. Throws std::runtime_error when it cannot be mounted.
  SmallTmpfs(std::string dir, size_t bytes, Options opts);
  SmallTmpfs(std::string dir, size_t bytes) : SmallTmpfs(std::move(dir), bytes, Options{}) {}
  // Unmounts it.
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  const std::string& dir() const { return dir_; }
  // The filler file (<dir>/.kit-filler).
  const std::string& filler() const { return filler_; }
  // Bytes a new file can still take.
  size_t free_bytes() const;
  // Grows the filler until not one more byte fits.
  void fill();
  // Grows the filler until at most `bytes` stay free (tmpfs counts whole pages).
  void leave_free(size_t bytes);
  // Removes the filler: its room is free again.
  void drop_filler();

 private:
  std::string dir_;
  std::string filler_;
};

}  // namespace kit
