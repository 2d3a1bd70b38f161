#pragma once
// The generations of a rotated log file (messages, messages.0, messages.1, ...) and how a
// reader that remembers where it stopped finds its place again after a rotation: by the
// file's identity (device and inode) when the file was renamed, by its content when it was
// copied and truncated in place.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qlx::loggen {

struct File {
  std::string path;
  long number = -1;  // N of "<live>.N"; -1 for the live file itself
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
};

// The rotated generations of `live` ("<live>.N" for decimal N, plain files; compressed
// ones cannot be read and are left out), newest (lowest number) first.
std::vector<File> generations(const std::string& live);

// The generation that holds what was read last: the one with that device and inode whose
// content `continues` confirms (renamed), else the newest one that `continues` confirms (a
// copy left by copy-and-truncate), else nullopt. `ino` 0 skips the first look.
std::optional<size_t> find_previous(const std::vector<File>& gens, dev_t dev, ino_t ino,
                                    const std::function<bool(const File&)>& continues);

// Up to `n` bytes of a file from `offset` (fewer at its end; empty when it cannot be read).
std::string read_at(const std::string& path, off_t offset, size_t n);

}  // namespace qlx::loggen
