// Event reception: the FIFO reader, the actions on numbered messages, the hard-error
// analysis, the event log and the follow-up probes after operators' module runs.
//
// Two threads share the work: the reader drains the FIFO in blocks into an in-memory queue of
// records and never waits for anything else, so writers never find the pipe full while a
// module runs; the worker applies the actions of each record in arrival order. The queue is
// bounded: when the worker falls that far behind, the reader waits for room, the pipe fills and
// the writers drop their events at the pipe; nothing read from the FIFO is lost.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/qlx_format.h"
#include "common/sys.h"
#include "common/timestr.h"
#include "common/trace.h"
#include "scheduler/daemon.h"
#include "scheduler/event_records.h"
#include "scheduler/flags.h"
#include "scheduler/keywords.h"
#include "scheduler/message_actions.h"
#include "scheduler/pacing.h"

namespace qlxd {

// ---------------------------------------------------------------------------------------------
// Records

void RecordSplitter::feed(const char* data, size_t n,
                          const std::function<void(std::string_view)>& emit) {
  const char* p = data;
  const char* end = data + n;
  while (p < end) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = lf ? lf : end;
    const size_t len = static_cast<size_t>(stop - p);
    if (!discarding_) {
      const size_t room = kRecordMax - cur_.size();
      if (len > room) {
        // A 1024th character: the record is complete, the rest of its line is thrown away.
        if (cur_.empty()) {
          emit(std::string_view(p, room));
        } else {
          cur_.append(p, room);
          emit(cur_);
          cur_.clear();
        }
        discarding_ = true;
      } else if (lf && cur_.empty()) {
        emit(std::string_view(p, len));  // a whole line in this piece: no copy
        p = lf + 1;
        continue;
      } else {
        cur_.append(p, len);
      }
    }
    if (!lf) break;
    if (discarding_) {
      discarding_ = false;
    } else {
      emit(cur_);
      cur_.clear();
    }
    p = lf + 1;
  }
}

void split_side(std::string_view record, EventRecord& r) {
  // The text ends at its first NUL byte.
  if (auto z = record.find('\0'); z != std::string_view::npos) record = record.substr(0, z);
  r.side = Side::SB;
  if (record.starts_with("ALL;")) record.remove_prefix(4);
  if (record.starts_with("MB;")) {
    record.remove_prefix(3);
    r.side = Side::MB;
  }
  r.text.assign(record);
}

EventRecord split_side(std::string_view record) {
  EventRecord r;
  split_side(record, r);
  return r;
}

bool is_numbered_message(std::string_view t) {
  if (t.size() < 6) return false;
  if (std::string_view("DEIMW").find(t[0]) == std::string_view::npos) return false;
  for (int i = 1; i <= 4; ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  return t[5] == ':';
}

const std::string* find_keyword(std::string_view text, const std::vector<std::string>& words) {
  for (const auto& w : words)
    if (!w.empty() && text.find(w) != std::string_view::npos) return &w;
  return nullptr;
}

EventKind classify_event(std::string_view text, const std::vector<std::string>& words) {
  if (is_numbered_message(text)) return EventKind::Numbered;
  if (find_keyword(text, words)) return EventKind::HardError;
  return EventKind::Ignored;
}

void event_log_line(time_t t, std::string_view text, std::string& s) {
  s = qlx::log_time_text(t);
  s += " : ";
  qlx::append_escaped(s, text);  // a sender's control bytes never reach the log raw
  s += '\n';
  if (s.size() > 511) {
    s.resize(507);
    s += "...\n";
  }
}

std::string event_log_line(time_t t, std::string_view text) {
  std::string s;
  event_log_line(t, text, s);
  return s;
}

namespace {

// The event log, appended to in batches by the worker (one open and one write per batch).
struct EventLog {
  std::mutex mu;
  qlx::BatchAppender file;
  std::string path;  // what `file` was made for
};

EventLog& event_log() {
  static EventLog* log = new EventLog;  // never destroyed: the daemon ends with _exit
  return *log;
}

// The event log's file for the daemon's event_log path (none when the path is empty);
// called under log.mu.
qlx::BatchAppender* event_log_file(EventLog& log) {
  const std::string& path = state().event_log;
  if (path.empty()) return nullptr;
  if (log.path != path) {
    if (log.file.in_batch()) log.file.end();
    log.file = qlx::BatchAppender(path, 262144, 4, 0640);
    log.path = path;
  }
  return &log.file;
}

void append_event_log(const std::string& text) {
  EventLog& log = event_log();
  std::lock_guard lk(log.mu);
  if (qlx::BatchAppender* f = event_log_file(log)) {
    thread_local std::string line;
    event_log_line(::time(nullptr), text, line);
    (void)f->append(line);  // a lost line is lost silently
  }
}

// The worker's batch: the trace is held and the event log written once per FIFO read. A
// thread that runs a command inside a batch pauses it first (IntakePause), so that nothing
// the batch collected waits for a module run, nor a run's own trace lines for the batch.
thread_local int batch_paused_depth = -1;  // -1: this thread is in no batch

void batch_begin() {
  qlx::process_trace().hold();
  EventLog& log = event_log();
  std::lock_guard lk(log.mu);
  if (qlx::BatchAppender* f = event_log_file(log)) f->begin();
}

void batch_end() {
  {
    EventLog& log = event_log();
    std::lock_guard lk(log.mu);
    if (log.file.in_batch()) log.file.end();
  }
  qlx::process_trace().release();
}

class IntakeBatch {
 public:
  IntakeBatch() {
    batch_begin();
    batch_paused_depth = 0;
  }
  ~IntakeBatch() {
    batch_paused_depth = -1;
    batch_end();
  }
  IntakeBatch(const IntakeBatch&) = delete;
  IntakeBatch& operator=(const IntakeBatch&) = delete;
};

}  // namespace

IntakePause::IntakePause() : active_(batch_paused_depth == 0) {
  if (active_) {
    batch_end();
    batch_paused_depth = 1;
  } else if (batch_paused_depth > 0) {
    ++batch_paused_depth;
  }
}

IntakePause::~IntakePause() {
  if (active_) {
    batch_paused_depth = 0;
    batch_begin();
  } else if (batch_paused_depth > 0) {
    --batch_paused_depth;
  }
}

void flush_held_output() {
  qlx::process_trace().flush_held();
  EventLog& log = event_log();
  std::lock_guard lk(log.mu);
  if (log.file.in_batch()) log.file.flush();
}

// ---------------------------------------------------------------------------------------------
// Record queue between the FIFO reader and the worker

bool RecordQueue::push(std::string& batch) {
  if (batch.empty()) return true;
  bool wake;
  {
    std::lock_guard lk(mu_);
    if (bytes_ > max_ || batch.size() > max_ - bytes_) return false;
    wake = q_.empty();
    bytes_ += batch.size();
    q_.push_back(std::move(batch));
  }
  batch = std::string();
  if (wake) cv_.notify_one();
  return true;
}

bool RecordQueue::push_wait(std::string& batch) {
  if (batch.empty()) return false;
  bool waited = false;
  bool wake;
  {
    std::unique_lock lk(mu_);
    auto fits = [&] { return bytes_ == 0 || (bytes_ <= max_ && batch.size() <= max_ - bytes_); };
    if (!fits()) {
      waited = true;
      room_.wait(lk, fits);
    }
    wake = q_.empty();
    bytes_ += batch.size();
    q_.push_back(std::move(batch));
  }
  batch = std::string();
  if (wake) cv_.notify_one();
  return waited;
}

void RecordQueue::take_all(std::deque<std::string>& out) {
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty(); });
    out.swap(q_);
    bytes_ = 0;
  }
  room_.notify_all();
}

size_t RecordQueue::bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

// ---------------------------------------------------------------------------------------------
// Analysis pacing

bool AnalysisPacing::request(time_t now, int interval, time_t* last_out, time_t* pend_out) {
  std::lock_guard lk(mu_);
  if (last_out) *last_out = last_;
  if (pend_out) *pend_out = pending_;
  if (now < last_ + interval) {
    pending_ = now;
    return false;
  }
  last_ = now;
  pending_ = 0;
  return true;
}

void AnalysisPacing::after_run(time_t now, bool again) {
  std::lock_guard lk(mu_);
  if (again) {
    pending_ = now;
    last_ = now - 10;
  } else {
    last_ = now;
  }
}

bool AnalysisPacing::take_due(time_t now, int interval, time_t* pend_out) {
  std::lock_guard lk(mu_);
  if (pend_out) *pend_out = pending_;
  if (pending_ == 0 || now < last_ + interval) return false;
  last_ = now;
  return true;
}

void AnalysisPacing::after_timer_run(time_t now, bool again) {
  std::lock_guard lk(mu_);
  if (again) {
    last_ = now - 10;
  } else {
    pending_ = 0;
  }
}

time_t AnalysisPacing::last() const {
  std::lock_guard lk(mu_);
  return last_;
}

time_t AnalysisPacing::pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

void AnalysisPacing::reset() {
  std::lock_guard lk(mu_);
  last_ = pending_ = 0;
}

AnalysisPacing& pacing() {
  static AnalysisPacing p;
  return p;
}

void event_hard_error() {
  time_t last = 0, pend = 0;
  bool run = pacing().request(::time(nullptr), state().analysis_interval, &last, &pend);
  trprintf("event:hard error(last=%u,pend=%u)\n", static_cast<unsigned>(last),
           static_cast<unsigned>(pend));
  if (!run) {
    trprintf("event:the error was pended\n");
    return;
  }
  int st = do_command_with_buffer("analysis\terror", nullptr, 0, Side::SB);
  bool again = qlx::sys::exited_with(st, 2);
  if (again) trprintf("event:analysis requirses to call again.\n");
  pacing().after_run(::time(nullptr), again);
}

// ---------------------------------------------------------------------------------------------
// Message actions

namespace {

constexpr size_t kProbeBuffer = 1000;

void message_05(Side side) {
  std::string out;
  int st = do_command_with_buffer("devconf\tdate", &out, kProbeBuffer, side);
  if (st == 0) {
    if (!out.empty() && out.back() == '\n') out.pop_back();
    trprintf("devconf date => %s\n", out.c_str());
    time_t t = qlx::iso2date(out);
    if (t == -1) {
      trprintf("Error:event:devconf date \"%s\" is no time, confdate kept\n", out.c_str());
    } else {
      if (t != flags().get(side, Flag::confdate).time)
        do_command_with_buffer("confchg", nullptr, 0, side);
      flags().set_time(side, Flag::confdate, t);
    }
  }
  flags().clear(side, Flag::conf);
  do_command_with_buffer("analysis\terror", nullptr, 0, Side::SB);
}

}  // namespace

bool apply_message_actions(const std::string& t, Side s) {
  if (t.size() < 5) return true;
  const char d4 = t[3], d5 = t[4];
  auto& f = flags();
  if (d4 == '0') {
    switch (d5) {
      case '1':
      case '2':
        f.set_stamp(s, Flag::error);
        break;
      case '3':
        f.set_stamp(s, Flag::prevent);
        break;
      case '4':
        f.set_stamp(s, Flag::conf);
        break;
      case '5':
        message_05(s);
        break;
      case '6':
        f.set_stamp(s, Flag::confdate);
        break;
      case '7':
        f.set_stamp(Side::SB, Flag::diag);
        break;
      case '8':
        if (do_command_with_buffer("diag\tstatus", nullptr, 0, Side::SB) == 0)
          f.clear(Side::SB, Flag::diag);
        break;
      default:
        break;
    }
  } else if (d4 == '1') {
    switch (d5) {
      case '1': {
        std::string out;
        int st = do_command_with_buffer("parts\tstatus", &out, kProbeBuffer, s);
        if (qlx::sys::exited_with(st, 2))
          f.set_stamp(s, Flag::error);
        else
          f.clear(s, Flag::error);
        return false;
      }
      case '2':
        f.set_stamp(s, Flag::confdate);
        break;
      case '4':
        f.set_stamp(s, Flag::snap);
        break;
      case '5':
        f.clear(s, Flag::snap);
        break;
      case '7':
        f.set_stamp(s, Flag::vorma);
        break;
      case '8':
        f.set_keep_time(s, Flag::vorma);
        break;
      default:
        break;
    }
  }
  return true;
}

namespace {

void event_hmi_msg(const std::string& t, Side s) {
  if (t.starts_with("I0199")) qlx_end();
  if (apply_message_actions(t, s)) hmi_queue_message(t, s);
}

// The trace line of one event, "event:<MB:><kind>:"<text>"", put together without a format
// (the worker writes one for every event).
void trace_event(std::string_view mb, std::string_view kind, std::string_view text) {
  thread_local std::string line;
  line.assign("event:");
  line += mb;
  line += kind;
  line += ":\"";
  line += text;
  line += "\"\n";
  trtext(line);
}

void do_eventmsg(std::string_view record) {
  thread_local EventRecord r;
  split_side(record, r);
  const std::string_view mb = r.side == Side::MB ? "MB:" : "";
  switch (classify_event(r.text, hard_error_keywords())) {
    case EventKind::HardError:
      trace_event(mb, "harderr", r.text);
      event_hard_error();
      break;
    case EventKind::Numbered:
      trace_event(mb, "qlxmsg", r.text);
      event_hmi_msg(r.text, r.side);
      append_event_log(r.text);
      break;
    case EventKind::Ignored:
      trace_event(mb, "ignore", r.text);
      break;
  }
}

void handle_batch(std::string_view batch) {
  while (!batch.empty()) {
    size_t lf = batch.find('\n');
    do_eventmsg(batch.substr(0, lf));
    if (lf == std::string_view::npos) break;
    batch.remove_prefix(lf + 1);
  }
}

}  // namespace

void event_main() {
  Daemon& d = state();
  auto reader = qlx::sys::open_fd(d.pipe, O_RDONLY | O_NONBLOCK);
  if (!reader) {
    trprintf("Error:event:QLXpipe \"%s\" open fails.\n", d.pipe.c_str());
    d.fifo_ready = true;
    return;
  }
  const int fd = reader->get();
  int fl = ::fcntl(fd, F_GETFL);
  trprintf("Info:event:pipe reader:fd=%d flag=0x%x\n", fd, fl);
  if (fl == -1 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1)
    trprintf("Error:event:fcntl to blocking mode,errno=%d\n", errno);
  // A writer of our own: the reader never sees end of file when writers come and go.
  auto writer = qlx::sys::open_fd(d.pipe, O_WRONLY | O_NONBLOCK);
  trprintf("Info:event:dummy pipe writer:fd=%d errno=%d\n", writer ? writer->get() : -1,
           writer ? 0 : writer.error().code);
  d.fifo_ready = true;
  trprintf("Info:event:qlx_pipe is ready now\n");
  trprintf("Info:event:pend time = %d\n", d.analysis_interval);

  auto queue = std::make_shared<RecordQueue>();
  bool worker = true;
  try {
    std::thread([queue] {
      std::deque<std::string> work;
      for (;;) {
        queue->take_all(work);
        {
          IntakeBatch held;  // everything taken is one batch (written out every 256 KiB)
          for (const auto& b : work) handle_batch(b);
        }
        work.clear();
      }
    }).detach();
  } catch (const std::system_error& e) {
    trprintf("Error:event:worker thread fails to create.(%d)\n", e.code().value());
    worker = false;
  }

  // A larger pipe takes bursts of events with fewer wake-ups (a failure changes nothing).
  ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  RecordSplitter splitter;
  std::vector<char> buf(1 << 18);
  std::string batch;
  bool waited_before = false;  // the hold is traced once
  for (;;) {
    auto got = qlx::sys::read_some(fd, buf.data(), buf.size());
    if (!got) {
      if (got.error().code == EAGAIN) {
        // Still non-blocking (the switch above failed): wait for data instead of spinning.
        (void)qlx::sys::wait_readable(fd, qlx::sys::kNoDeadline);
        continue;
      }
      trprintf("Error:event:read from QLXpipe fails.(errno=%d)\n", got.error().code);
      qlx::sys::sleep_for(std::chrono::seconds(1));
      continue;
    }
    const size_t n = *got;
    if (n == 0) {  // no writer at all (our own could not be opened): wait for one
      qlx::sys::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    batch.reserve(n + splitter.partial().size() + 1);
    splitter.feed(buf.data(), n, [&](std::string_view r) {
      batch += r;
      batch += '\n';
    });
    if (worker) {
      // When the worker is far behind (a long module run) this waits for room; the pipe then
      // fills and the writers drop their events without blocking.
      if (queue->push_wait(batch) && !waited_before) {
        trprintf("Warning:event:event queue is full, reading the FIFO is held.\n");
        waited_before = true;
      }
    } else {
      IntakeBatch held;
      handle_batch(batch);
      batch.clear();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Follow-up probes

void do_cont_command(const std::string& line, Side side) {
  auto& f = flags();
  if (line.starts_with("parts\tclear") && f.is_set(side, Flag::error)) {
    if (do_command_with_buffer("parts\tstatus", nullptr, 0, side) == 0) f.clear(side, Flag::error);
    f.stamp(side, Flag::error);
  } else if (line.starts_with("prognosis\tprevdel") && f.is_set(side, Flag::prevent)) {
    if (do_command_with_buffer("prognosis\tprevstatus", nullptr, 0, side) == 0)
      f.clear(side, Flag::prevent);
    f.stamp(side, Flag::prevent);
  }
}

}  // namespace qlxd
