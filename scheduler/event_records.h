#pragma once
// Event records read from the FIFO: cutting the stream into records, the queue between the
// FIFO reader and the worker, the side prefixes, the kinds of record and the event log line.
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/side.h"

namespace qlxd {

inline constexpr size_t kRecordMax = 1023;  // characters kept of one FIFO record

// Cuts a byte stream into records: a record ends at a line feed (not kept); a record that
// reaches kRecordMax characters keeps them and the bytes after them up to the next line feed
// are discarded.
class RecordSplitter {
 public:
  // Feeds bytes; every completed record is passed to `emit` (valid during the call).
  void feed(const char* data, size_t n, const std::function<void(std::string_view)>& emit);
  // Bytes of the record not completed yet.
  const std::string& partial() const { return cur_; }

 private:
  std::string cur_;
  bool discarding_ = false;
};

// Records read from the FIFO and not yet handled, as batches: the records of one read, each
// followed by a line feed, in one string. The reader pushes, the worker takes all batches at
// once. At most `max_bytes` are held, so that writers that never stop while a module runs
// cannot make the daemon grow without bound: the reader then waits for room and stops
// draining the FIFO, and the writers (which never block) drop their events at the pipe.
// Nothing that was read from the FIFO is ever dropped.
inline constexpr size_t kRecordQueueMax = size_t{8} << 20;

class RecordQueue {
 public:
  explicit RecordQueue(size_t max_bytes = kRecordQueueMax) : max_(max_bytes) {}
  // Queues the batch (and empties it); false when it does not fit (the batch is kept).
  bool push(std::string& batch);
  // Queues the batch, waiting for room first (a batch larger than the limit waits for an
  // empty queue). Returns true when it had to wait.
  bool push_wait(std::string& batch);
  // Waits for at least one batch and takes every queued batch.
  void take_all(std::deque<std::string>& out);
  size_t bytes() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable room_;
  std::deque<std::string> q_;
  size_t bytes_ = 0;
  size_t max_;
};

enum class EventKind { Numbered, HardError, Ignored };

struct EventRecord {
  std::string text;  // the record after the side prefixes were removed
  Side side = Side::SB;
};

// Removes "ALL;" and then "MB;" (side 1) from the front of a record.
EventRecord split_side(std::string_view record);
// The same into `out` (whose text keeps its storage).
void split_side(std::string_view record, EventRecord& out);
// D, E, I, M or W, four digits and a colon.
bool is_numbered_message(std::string_view text);
// The first keyword that `text` contains, or nullptr.
const std::string* find_keyword(std::string_view text, const std::vector<std::string>& words);
EventKind classify_event(std::string_view text, const std::vector<std::string>& words);

// One line of the event log: local time, " : ", the text, a line feed; longer than 511
// characters: the first 507 and "...\n".
std::string event_log_line(time_t t, std::string_view text);
// The same into `out` (which keeps its storage).
void event_log_line(time_t t, std::string_view text, std::string& out);

}  // namespace qlxd
