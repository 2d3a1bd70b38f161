#pragma once
// Internals of qlxd's event reception, timer and system-log watcher that are shared between
// flags.cpp, events.cpp, timer.cpp and logwatch.cpp, and that the unit tests and fuzz targets
// call without threads.
#include <sys/types.h>

#include <bitset>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/daemon.h"

namespace qlxd {

// ---------------------------------------------------------------------------------------------
// Event records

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
  int side = kSideSB;
};

// Removes "ALL;" and then "MB;" (side 1) from the front of a record.
EventRecord split_side(std::string_view record);
// D, E, I, M or W, four digits and a colon.
bool is_numbered_message(std::string_view text);
// The first keyword that `text` contains, or nullptr.
const std::string* find_keyword(std::string_view text, const std::vector<std::string>& words);
EventKind classify_event(std::string_view text, const std::vector<std::string>& words);

// One line of the event log: local time, " : ", the text, a line feed; longer than 511
// characters: the first 507 and "...\n".
std::string event_log_line(time_t t, std::string_view text);

// ---------------------------------------------------------------------------------------------
// Hard-error keywords (harderr_words)

inline constexpr size_t kKeywordMax = 30;
inline constexpr size_t kKeywordLineMax = 511;

// Parses the file's content: one keyword per line, lines beginning with "#" and empty lines
// skipped, at most kKeywordLineMax characters kept of a line, at most kKeywordMax keywords.
std::vector<std::string> parse_keywords(std::string_view content);

// The daemon's keyword list, loaded from state().words_file by the first caller (the
// system-log watcher at its start, or the event thread if it needs them first).
const std::vector<std::string>& hard_error_keywords();

// Searches a byte stream, given in pieces, for any of the keywords. Bytes are raw (a NUL byte
// is an ordinary byte); a keyword split between two pieces is found, because the last
// (longest keyword - 1) bytes of the stream are kept in front of the next piece.
class KeywordScanner {
 public:
  explicit KeywordScanner(const std::vector<std::string>* words = nullptr);
  void set_words(const std::vector<std::string>* words);
  // Forgets the kept bytes (the stream starts anew, e.g. another file).
  void reset() { tail_.clear(); }
  // Scans the next piece; the keyword found (only matches ending inside this piece count),
  // or nullptr.
  const std::string* feed(const char* data, size_t n);
  // Keeps the last bytes of `data` as if it had been scanned (without scanning it).
  void keep_tail(const char* data, size_t n);
  size_t overlap() const { return overlap_; }

 private:
  const std::vector<std::string>* words_ = nullptr;
  size_t overlap_ = 0;
  std::string tail_;
  std::string buf_;
};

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

// ---------------------------------------------------------------------------------------------
// Analysis pacing, shared by the event thread, the log watcher and the timer.

class AnalysisPacing {
 public:
  // The event_hard_error decision: true when the analysis should run now (last is set to
  // now, pending cleared); false when it is held (pending set to now).
  bool request(time_t now, int interval, time_t* last_out = nullptr, time_t* pend_out = nullptr);
  // After a run of "analysis\terror" that began at `now`: exit 2 asks for another call.
  void after_run(time_t now, bool again);
  // The timer's check: true when a held request is due (last is set to now).
  bool take_due(time_t now, int interval, time_t* pend_out = nullptr);
  // After the timer's run: exit 2 keeps the request pending.
  void after_timer_run(time_t now, bool again);
  time_t last() const;
  time_t pending() const;
  void reset();

 private:
  mutable std::mutex mu_;
  time_t last_ = 0;
  time_t pending_ = 0;
};

AnalysisPacing& pacing();

// The runner's side for a flags side.
inline RunSide run_side(int side) { return side == kSideMB ? RunSide::MB : RunSide::None; }

// ---------------------------------------------------------------------------------------------
// Message actions (also used by tests with the runner stood in)

// Applies the actions of a numbered message; false when the message must not be queued for
// the operators (11). Does not handle I0199.
bool apply_message_actions(const std::string& text, int side);

// ---------------------------------------------------------------------------------------------
// Timer table (timer_jobs)

inline constexpr int kTimerJobMax = 30;
inline constexpr size_t kTimerLineMax = 511;
inline constexpr size_t kTimerCommandMax = 299;

struct TimerJob {
  std::bitset<62> minute;
  std::bitset<24> hour;
  std::bitset<32> mday;
  std::bitset<13> month;
  std::bitset<7> wday;
  std::string command;
  bool due(const std::tm& local) const;
};

// One line of the table. Returns the job, or nothing for a comment or a line that is ignored;
// every trace line the parse produces is appended to `msgs`. `lineno` counts from 1.
std::optional<TimerJob> parse_timer_line(std::string_view line, int lineno,
                                         std::vector<std::string>* msgs);

struct TimerTable {
  std::vector<TimerJob> jobs;
};
// Parses a whole file's content (at most kTimerJobMax jobs, lines cut at kTimerLineMax).
TimerTable parse_timer_table(std::string_view content, std::vector<std::string>* msgs);

// Skips a run of decimal digits at the front of `text`.
std::string_view skip_digits(std::string_view text);

// The "debug\ttimer" dump of a table.
std::string format_timer_dump(const TimerTable& table);

}  // namespace qlxd
