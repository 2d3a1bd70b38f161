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

// Watches a growing log file (the system log) for keywords between two looks. A rotation is
// followed by the file's identity: renamed, the rest of the old file is read from the
// generation (path.0, path.1, ...) that holds its inode; copied and truncated in place (the
// file shrank, or the bytes before the old end are no longer those read), the rest is read
// from the copy whose content goes on at the old end. Newer generations are read whole, then
// the live file. Every rotation asks for one analysis, keyword or not, so that the analysis
// reads what was written just before it. The bytes are read in chunks; the whole range is
// never held in memory.
class LogWatcher {
 public:
  LogWatcher(std::string path, const std::vector<std::string>* words);
  // Notes the file's present size and file number (0 and 0 when it is missing).
  void start();
  // One look at the file; true when an analysis was asked for (on_found was called once).
  bool poll();
  std::function<void()> on_found;
  size_t chunk = 1 << 18;
  off_t size() const { return size_; }
  ino_t inode() const { return ino_; }

 private:
  // Scans [from, to) of the open file; true when a keyword was found.
  bool scan(int fd, const std::string& name, off_t from, off_t to);
  // The open file (of this size) still holds the bytes that were read before the old end.
  bool continues(int fd, off_t size) const;
  // Reads the rest of the old file and the newer generations after a rotation.
  void follow_rotation();
  void note_tail(int fd);
  std::string path_;
  const std::vector<std::string>* words_;
  off_t size_ = 0;
  ino_t ino_ = 0;
  dev_t dev_ = 0;
  bool gone_ = false;  // the file was missing at the last look
  std::string tail_;   // the last bytes before size_
  KeywordScanner scanner_;
  std::vector<char> buf_;
};

// Sleeps until the real clock reaches the next multiple of `period` seconds (a whole period
// when it is exactly on one now).
void sleep_to_next_multiple(int period);

}  // namespace qlxd
