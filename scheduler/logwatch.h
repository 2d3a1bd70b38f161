#pragma once
// The system-log watcher: looks for the hard-error keywords in the growing system log,
// following its rotation.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "scheduler/keywords.h"

namespace qlxd {

// Watches a growing log file (the system log) for keywords between two looks, following its
// rotation by rename (the old file then is `rotated`, e.g. messages.0) and by copy-and-truncate.
// The bytes are read in chunks; the whole range is never held in memory.
class LogWatcher {
 public:
  LogWatcher(std::string path, std::string rotated, const std::vector<std::string>* words);
  // Notes the file's present size and file number (0 and 0 when it is missing).
  void start();
  // One look at the file; true when a keyword was found (on_found was called once).
  bool poll();
  std::function<void()> on_found;
  size_t chunk = 1 << 18;
  off_t size() const { return size_; }
  ino_t inode() const { return ino_; }

 private:
  // Scans [from, to) of the open file; true when a keyword was found.
  bool scan(int fd, const std::string& name, off_t from, off_t to);
  std::string path_, rotated_;
  const std::vector<std::string>* words_;
  off_t size_ = 0;
  ino_t ino_ = 0;
  dev_t dev_ = 0;
  bool gone_ = false;  // the file was missing at the last look
  KeywordScanner scanner_;
  std::vector<char> buf_;
};

// Sleeps until the real clock reaches the next multiple of `period` seconds (a whole period
// when it is exactly on one now).
void sleep_to_next_multiple(int period);

}  // namespace qlxd
