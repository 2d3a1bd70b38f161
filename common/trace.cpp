// Trace files: the buffered design (a ring of records written out by flush) and the
// direct design (each record appended at once), with the variants as options.
#include "common/trace.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "common/lock.h"
#include "common/sys.h"
#include "common/timestr.h"

namespace qlx {

namespace trace_presets {

// Records collect in a ring of slot_count entries, and record_buffered cuts each to slot_size - 1
// characters. The size limit is checked when the ring is written, not when a record is added.
TraceOptions buffered(size_t slot_size, size_t slot_count) {
  TraceOptions o;
  o.design = TraceOptions::Design::Buffered;
  o.header = TraceOptions::Header::PidHostRemote;
  o.limit = 65536;
  o.generations = 6;
  o.slot_size = slot_size;
  o.slot_count = slot_count;
  return o;
}

TraceOptions diag() {
  TraceOptions o;
  o.header = TraceOptions::Header::HostRemote;
  o.lock = true;
  o.lock_seconds = 5;
  return o;
}

TraceOptions parts() {
  TraceOptions o;
  o.header = TraceOptions::Header::Remote;
  o.limit = 65536;
  o.generations = 6;
  return o;
}

TraceOptions cfgcompare() {
  TraceOptions o;
  o.header = TraceOptions::Header::Host;
  return o;
}

TraceOptions snap() {
  TraceOptions o;
  o.header = TraceOptions::Header::RemotePid;
  o.lock = true;
  o.lock_seconds = 5;
  return o;
}

TraceOptions uptimereport() {
  TraceOptions o;
  o.header = TraceOptions::Header::None;
  return o;
}

// Lines that side_worthy accepts are copied to side_path as well; an empty side_path turns the
// copy off.
TraceOptions qlxd(const std::string& side_path) {
  TraceOptions o;
  o.header = TraceOptions::Header::Thread;
  o.tabs_to_blanks = true;
  o.escape_controls = true;
  o.thread_safe = true;
  o.side_path = side_path;
  o.file_mode = 0640;  // the daemon's traces are for the maintainers only
  return o;
}

TraceOptions module_frame(size_t slot_size, size_t slot_count) {
  TraceOptions o = buffered(slot_size, slot_count);
  o.header = TraceOptions::Header::PidHost;
  o.limit = 131072;  // whatever the slot size
  o.flush_each = true;
  // A failed write ends the trace through end_locked, so later records return -1 until init is
  // called again.
  o.off_on_failure = true;
  return o;
}

TraceOptions pipeline(const std::string& lock_path) {
  TraceOptions o = buffered(2048, 5);
  o.lock = true;
  o.lock_path = lock_path;
  o.lock_seconds = 10;  // the PkgLister record flush waits 1 s
  return o;
}

TraceOptions mrx() { return mrx(131072, 3); }

TraceOptions mrx(long long max_size, int max_num) {
  TraceOptions o;
  o.header = TraceOptions::Header::PidHostRemote;
  o.limit = max_size;
  o.generations = max_num + 1;  // ".0" .. ".<max_num>"
  o.text_max = 1022;
  // The whole line, header included, is cut to the file limit. For a max_size of 0 or less
  // line_max becomes 0, which record_direct takes as no cut.
  o.line_max = max_size > 0 ? static_cast<size_t>(max_size) : 0;
  o.ellipsis = false;
  return o;
}

TraceOptions mrx_oplog(long long max_size, int max_num) {
  TraceOptions o;
  o.header = TraceOptions::Header::None;
  // With neither blank nor header, the caller's text follows the time directly, so any separator
  // has to come from that text.
  o.time_blank = false;
  o.limit = max_size;
  o.generations = max_num + 1;
  o.line_max = 0;
  o.ellipsis = false;
  return o;
}

}  // namespace trace_presets

namespace {

std::string host_name() {
  char buf[256] = {};
  // One byte less than the zeroed buffer is offered, so the name ends in a NUL even if it was
  // truncated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string h(buf);
  if (h.size() > 64) h.resize(64);
  return h;
}

std::string remote_or(const char* fallback) { return sys::env("REMOTEHOST").value_or(fallback); }

std::string time_prefix(bool blank) {
  std::string s = log_time_text(std::time(nullptr));
  if (blank) s += ' ';
  return s;
}

std::string header_text(TraceOptions::Header h, const std::string& host) {
  using H = TraceOptions::Header;
  switch (h) {
    case H::None:
      return {};
    case H::PidHostRemote:
      return format("%u %s (%s):", static_cast<unsigned>(::getpid()), host.c_str(),
                    remote_or("").c_str());
    case H::PidHost:
      return format("%u %s:", static_cast<unsigned>(::getpid()), host.c_str());
    case H::HostRemote:
      return format("%s %s; ", host.c_str(), remote_or("(unknown)").c_str());
    case H::Remote:
      return format("%s; ", remote_or("(unknown)").c_str());
    case H::Host:
      return format("%s; ", host.c_str());
    case H::RemotePid:
      return format("%s %u; ", remote_or("(unknown)").c_str(), static_cast<unsigned>(::getpid()));
    case H::Thread: {
      // Built once per thread, since a thread's id does not change while it runs.
      thread_local const std::string text =
          format("thr:%08x ", static_cast<unsigned>(::pthread_self()));
      return text;
    }
  }
  return {};
}

// Size of the file, -1 when it cannot be examined.
long long file_size(const std::string& path) {
  auto id = sys::file_id(path);
  return id ? id->size : -1;
}

void rotate_if_needed(const std::string& path, long long limit, int generations) {
  // A missing file counts as -1 and is left alone under a limit of 0 or more; a file of exactly
  // limit bytes is not rotated yet.
  if (file_size(path) > limit) Trace::rotate(path, generations);
}

sys::UniqueFd open_append(const std::string& path, mode_t mode) {
  // O_APPEND puts each write at the file's current end, even when another process has added lines
  // meanwhile.
  auto fd = sys::open_fd(path, O_WRONLY | O_APPEND | O_CREAT, mode);
  return fd ? std::move(*fd) : sys::UniqueFd();
}

bool write_all(int fd, std::string_view data) { return sys::write_all(fd, data).ok(); }

// A file that lines are appended to one at a time, kept open from one line to the next.
// Before each line the path is looked at once (the rotation rule needs its size anyway):
// when it names another file than the one open (renamed or removed by an outside tool, or
// rotated), the path is opened anew. A descriptor that no longer is the file it was opened
// for (closed behind our back, its number reused) is forgotten, never closed: it is not ours.
class KeptFile {
 public:
  KeptFile() = default;
  ~KeptFile() { close(); }
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;

  // Rotates first when the file at `path` is larger than `limit`, as rotate_if_needed.
  bool append(const std::string& path, std::string_view line, long long limit, int generations,
              mode_t mode) {
    std::optional<sys::FileId> at = sys::file_id(path);
    if (at && at->size > limit) {
      Trace::rotate(path, generations);
      // After a rotation the open descriptor still refers to the renamed file. Clearing at makes
      // the check below close it, so that the line goes to a newly opened path.
      at.reset();
    }
    if (fd_) {
      // Ownership is tested before the path is compared, because close() must not reach a
      // descriptor whose number now belongs to someone else.
      auto open_file = sys::file_id(fd_.get());
      if (!open_file || !open_file->same_file(id_))
        (void)fd_.release();  // no longer ours: forgotten, never closed
      else if (!at || !at->same_file(id_))
        close();
    }
    if (!fd_) {
      fd_ = open_append(path, mode);
      if (!fd_) return false;
      // The identity is taken from the descriptor, not the path, so id_ describes the file really
      // opened even if the path is renamed in between.
      auto opened = sys::file_id(fd_.get());
      if (!opened) {
        close();
        return false;
      }
      id_ = *opened;
    }
    return write_all(fd_.get(), line);
  }

  void close() { fd_.reset(); }

 private:
  sys::UniqueFd fd_;
  sys::FileId id_;  // the file fd_ was opened for
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Batched appending

namespace {
// 1 << 18 is 262144 bytes; append writes the queue out on reaching it, which bounds the memory a
// long batch holds.
constexpr size_t kPendingMax = size_t{1} << 18;  // queued bytes written early
}  // namespace

// Outside a batch, append passes each line straight to sys::append_file. Between begin() and end()
// it queues lines in pending_ and keeps one descriptor open, so lines reach the file in larger
// writes.
BatchAppender::BatchAppender(std::string path, long long limit, int generations, mode_t mode)
    : path_(std::move(path)),
      limit_(limit),
      generations_(generations < 1 ? 1 : generations),
      mode_(mode) {}

// An unfinished batch is written out here, so queued lines survive an owner that did not call
// end().
BatchAppender::~BatchAppender() {
  if (batch_) end();
}

BatchAppender::BatchAppender(BatchAppender&&) noexcept = default;
BatchAppender& BatchAppender::operator=(BatchAppender&&) noexcept = default;

bool BatchAppender::open_file() {
  if (fd_) return true;
  fd_ = open_append(path_, mode_);
  if (!fd_) return false;
  auto id = sys::file_id(fd_.get());
  // The size is read once per opening and then advanced by flush, which saves examining the file
  // for every line. Growth caused by other writers goes unnoticed until the file is opened again.
  size_ = id ? id->size : 0;
  return true;
}

void BatchAppender::close_file() { fd_.reset(); }

void BatchAppender::begin() { batch_ = true; }

// Returns true with nothing queued, even if no file is open. size_ grows only after a successful
// write, so it keeps matching what this appender added.
bool BatchAppender::flush() {
  if (pending_.empty()) return true;
  bool ok = fd_ && write_all(fd_.get(), pending_);
  if (ok) size_ += static_cast<long long>(pending_.size());
  pending_.clear();  // lines that could not be written are lost, as a failed append always was
  return ok;
}

bool BatchAppender::end() {
  bool ok = flush();
  close_file();
  batch_ = false;
  return ok;
}

bool BatchAppender::append(std::string_view line) {
  if (!batch_) {
    rotate_if_needed(path_, limit_, generations_);
    return sys::append_file(path_, line, mode_).ok();
  }
  if (!open_file()) return false;
  // Queued bytes count towards the limit: with a limit of 65536, 65000 bytes in the file and 600
  // queued, the sum of 65600 triggers a rotation. The queue is flushed first so that earlier lines
  // stay in the old file, and the new line starts the next one.
  if (size_ + static_cast<long long>(pending_.size()) > limit_) {
    bool ok = flush();
    close_file();
    Trace::rotate(path_, generations_);
    // The new file is opened even after a failed flush, but the current line is then reported as
    // failed and not queued.
    if (!open_file() || !ok) return false;
  }
  pending_.append(line);
  if (pending_.size() >= kPendingMax) return flush();
  return true;
}

namespace {

// Eight bytes at a time: true when one of them is below 0x20 or is 0x7f.
inline bool has_control(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // Subtracting 0x20 sets the high bit of a byte below it: 0x0a becomes 0xea. Masking with ~x
  // discards bytes that had the high bit already, so UTF-8 bytes such as 0xc3 do not count. A
  // borrow can disturb a higher byte only when a lower one is a real hit, so the answer for the
  // whole word stays right.
  const uint64_t below = (x - 0x20 * kOnes) & ~x & kHigh;
  // The XOR turns a 0x7f byte into zero, and the next line applies the usual test for a zero byte.
  const uint64_t del = x ^ (0x7f * kOnes);
  return (below | ((del - kOnes) & ~del & kHigh)) != 0;
}

}  // namespace

// Control characters become a backslash, an x and two hex digits, so byte 0x1b turns into the four
// characters \x1b. Tabs and a newline at the very end are kept, while a newline inside the text
// becomes \x0a, so one record cannot spread over several lines.
void append_escaped(std::string& out, std::string_view text) {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // the run of plain characters up to the next control character, copied at once
    size_t j = i;
    for (;;) {
      while (j + 8 <= n) {
        uint64_t w;
        // memcpy reads the word without requiring aligned text, and the j + 8 <= n test keeps it
        // inside the view.
        std::memcpy(&w, text.data() + j, 8);
        // A hit says that one of the eight bytes is a control character, not which one; the byte
        // checks below step to it.
        if (has_control(w)) break;
        j += 8;
      }
      if (j >= n) break;
      const unsigned char c = static_cast<unsigned char>(text[j]);
      if (c >= 0x20 && c != 0x7f) {
        ++j;
        continue;
      }
      if (c == '\t' || (c == '\n' && j + 1 == n)) {
        ++j;
        continue;
      }
      break;
    }
    out.append(text.data() + i, j - i);
    if (j >= n) break;
    static constexpr char kHex[] = "0123456789abcdef";
    const unsigned char c = static_cast<unsigned char>(text[j]);
    const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    out.append(esc, 4);
    i = j + 1;
  }
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

namespace {

// Searches the finished line, time and header included, and heeds case: "failed" matches through
// "fail", but "Failed" does not.
bool side_worthy(const std::string& line) {
  for (const char* w : {"Error", "fail", "Warn", "Info"})
    if (line.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

// State behind Trace, guarded by mu. The recording, flushing and ending helpers expect the caller
// to hold mu already; it is not recursive, so they call one another and not the public methods,
// which would lock it again.
struct Trace::Impl {
  std::string path;
  TraceOptions o;
  bool init = false;
  std::string host;
  std::vector<std::string> slots;
  // Slot for the next record, and thus the oldest one once the ring is full. It may equal
  // slots.size(); its users wrap it.
  size_t next = 0;
  std::mutex mu;
  int holds = 0;  // nesting of hold()
  BatchAppender held_main;
  BatchAppender held_side;
  KeptFile kept_main;  // the direct design's files between lines
  KeptFile kept_side;

  // Held lines skip the lock file and the stdout branch in record_direct, so traces using either
  // cannot be held.
  bool can_hold() const {
    return init && o.design == TraceOptions::Design::Direct && !o.lock && !o.to_stdout;
  }

  std::string text_buf;  // the caller's text and the direct design's line, reused (under `mu`)
  std::string line_buf;

  // Formats the caller's text into text_buf, cut to text_max.
  // (format attribute: argument 1 is the object)
  QLX_PRINTF(2, 0) void make_text(const char* fmt, va_list ap) {
    vformat_into(text_buf, fmt, ap);
    if (o.text_max > 0 && text_buf.size() > o.text_max) text_buf.resize(o.text_max);
  }

  // Cuts a record to `max` characters; a record that ended its line still does.
  static void cut_record(std::string& rec, size_t max) {
    if (rec.size() <= max) return;
    // The last kept character gives way to the newline: "abcdef\n" cut to 5 becomes "abcd\n".
    const bool lf = !rec.empty() && rec.back() == '\n';
    rec.resize(max);
    if (lf && max > 0) rec.back() = '\n';
  }

  int record_buffered(std::string_view text) {
    if (slots.empty()) return -1;
    // With 5 slots and next at 5, the record goes to slot 0 and replaces the oldest one, whether
    // or not it was flushed.
    size_t slot = next < slots.size() ? next : 0;
    next = slot + 1;
    std::string rec = time_prefix(o.time_blank) + header_text(o.header, host_name());
    rec += text;
    if (o.tabs_to_blanks)
      for (char& c : rec)
        if (c == '\t') c = ' ';
    cut_record(rec, o.slot_size > 0 ? o.slot_size - 1 : 0);
    slots[slot] = std::move(rec);
    // mu is already held here, so the locked variant is called instead of Trace::flush.
    if (o.flush_each) return flush_locked();
    return 0;
  }

  int write_ring() {
    rotate_if_needed(path, o.limit, o.generations);
    sys::UniqueFd fd;
    if (!o.to_stdout) {
      fd = open_append(path, o.file_mode);
      // Returning before the slots are cleared keeps the records for a later flush.
      if (!fd) return -1;
    }
    bool ok = true;
    const size_t n = slots.size();
    // Starting at next gives the order of recording: with 5 slots and next at 3, the slots go out
    // as 3, 4, 0, 1, 2. Slots not yet used are empty and are skipped.
    for (size_t i = 0, idx = next; i < n; ++i, ++idx) {
      const std::string& s = slots[idx % n];
      if (s.empty()) continue;
      // A failed record does not stop the ones after it, but the flush as a whole reports -1.
      if (!write_all(fd ? fd.get() : STDOUT_FILENO, s)) ok = false;
    }
    // A delayed write error may surface only at close, so a failing close counts as a failed
    // flush.
    if (fd && !fd.close()) ok = false;
    // Cleared even after a write error; otherwise the records that did get through would be
    // written again by the next flush.
    for (auto& s : slots) s.clear();
    return ok ? 0 : -1;
  }

  int flush_locked() {
    // A trace that is not initialised is an error, whereas a direct one has nothing waiting and
    // reports success.
    if (!init) return -1;
    if (o.design != TraceOptions::Design::Buffered) return 0;
    LockFile lf;
    if (o.lock && !o.to_stdout &&
        lf.lock(o.lock_path.empty() ? path : o.lock_path, o.lock_seconds) != LockStatus::Locked)
      return -1;  // the records stay in the ring for a later flush
    int rc = write_ring();
    lf.unlock();
    // Only a failed write gets here. A lock that could not be had returned earlier and leaves the
    // trace on.
    if (rc != 0 && o.off_on_failure) end_locked();
    return rc;
  }

  int record_direct(std::string_view text, bool side = true) {
    std::string& line = line_buf;
    line = log_time_text(std::time(nullptr));
    if (o.time_blank) line += ' ';
    // The host name cached by init is used here, while the buffered design asks for it with every
    // record.
    line += header_text(o.header, host);
    // Escaping precedes the cuts, so the length limits apply to the escaped text.
    if (o.escape_controls)
      append_escaped(line, text);
    else
      line += text;
    if (o.line_max > 0) cut_record(line, o.line_max);
    // Room is kept for the four added characters: with line_max at 100, a line of 97 or more is
    // cut to 96 and ends at exactly 100. A line_max of 4 or less gets no ellipsis.
    if (o.ellipsis && o.line_max > 4 && line.size() > o.line_max - 4) {
      line.resize(o.line_max - 4);
      line += "...\n";
    }
    if (o.tabs_to_blanks)
      for (size_t p = line.find('\t'); p != std::string::npos; p = line.find('\t', p + 1))
        line[p] = ' ';
    if (o.to_stdout) return write_all(STDOUT_FILENO, line) ? 0 : -1;

    if (holds > 0 && held_main.in_batch()) {
      // In a batch, 0 means the line was accepted, not that it is in the file yet. A failed side
      // copy gives -1 even though the main line was taken.
      int rc = held_main.append(line) ? 0 : -1;
      if (side && !o.side_path.empty() && side_worthy(line) && !held_side.append(line)) rc = -1;
      return rc;
    }

    // One lock covers the rotation and the append of both files, so processes sharing the lock do
    // not rotate while another is writing.
    LockFile lf;
    if (o.lock &&
        lf.lock(o.lock_path.empty() ? path : o.lock_path, o.lock_seconds) != LockStatus::Locked)
      return -1;  // the record is dropped
    int rc = kept_main.append(path, line, o.limit, o.generations, o.file_mode) ? 0 : -1;
    if (side && !o.side_path.empty() && side_worthy(line) &&
        !kept_side.append(o.side_path, line, o.limit, o.generations, o.file_mode))
      rc = -1;
    lf.unlock();
    return rc;
  }

  void end_held() {
    if (held_main.in_batch()) held_main.end();
    if (held_side.in_batch()) held_side.end();
  }

  // Held lines are written out, but records still in the ring are discarded, so a buffered trace
  // has to be flushed first to keep them. Zeroing holds turns a later release() into a no-op.
  void end_locked() {
    end_held();
    kept_main.close();
    kept_side.close();
    holds = 0;
    init = false;
    for (auto& s : slots) s.clear();
  }
};

Trace::Trace() : impl_(std::make_unique<Impl>()) {}

Trace::Trace(std::string path, TraceOptions opts) : Trace() {
  init(std::move(path), std::move(opts));
}

// Defined here because Impl must be complete to be destroyed. Lines of an open hold are still
// written by the BatchAppender destructors, but ring records that were not flushed are lost.
Trace::~Trace() = default;

// May be called again to switch to another file. The old state is torn down before the arguments
// are checked, so a failed init leaves the trace off and does not fall back to the former path.
int Trace::init(std::string path, TraceOptions opts) {
  std::lock_guard<std::mutex> g(impl_->mu);
  Impl& t = *impl_;
  t.end_held();
  t.kept_main.close();
  t.kept_side.close();
  t.holds = 0;
  t.init = false;
  t.slots.clear();
  t.next = 0;
  if (path.empty()) return -1;
  if (opts.design == TraceOptions::Design::Buffered) {
    if (opts.slot_size == 0 || opts.slot_count == 0) return -1;
    try {
      // A slot_count too large to allocate throws, and the caller gets -1 instead of an exception.
      t.slots.assign(opts.slot_count, std::string());
    } catch (...) {
      return -1;
    }
  }
  if (opts.generations < 1) opts.generations = 1;
  t.path = std::move(path);
  t.o = std::move(opts);
  t.host = host_name();
  t.init = true;
  return 0;
}

bool Trace::initialised() const { return impl_->init; }

const std::string& Trace::path() const { return impl_->path; }

// Changes apply from the next use, with two exceptions: the ring was sized by init, so a new
// slot_count has no effect, and an open hold keeps the limit, generations and mode it started
// with.
TraceOptions& Trace::options() { return impl_->o; }

int Trace::printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = vprintf(fmt, ap);
  va_end(ap);
  return rc;
}

int Trace::vprintf(const char* fmt, va_list ap) {
  try {
    std::lock_guard<std::mutex> g(impl_->mu);
    Impl& t = *impl_;
    // A null format is refused before vformat_into sees it.
    if (!t.init || fmt == nullptr) return -1;
    t.make_text(fmt, ap);
    if (t.o.design == TraceOptions::Design::Buffered) return t.record_buffered(t.text_buf);
    return t.record_direct(t.text_buf);
  } catch (...) {
    return -1;  // a trace never ends the program
  }
}

int Trace::print(std::string_view text) { return print_to(text, true); }

int Trace::print_main_only(std::string_view text) { return print_to(text, false); }

// The text is not treated as a format, so a % in it is plain text. The buffered design has no side
// file and ignores side.
int Trace::print_to(std::string_view text, bool side) {
  try {
    std::lock_guard<std::mutex> g(impl_->mu);
    Impl& t = *impl_;
    if (!t.init) return -1;
    // as "%s" would: up to a NUL, then the cut of the caller's text
    if (auto z = text.find('\0'); z != std::string_view::npos) text = text.substr(0, z);
    if (t.o.text_max > 0 && text.size() > t.o.text_max) text = text.substr(0, t.o.text_max);
    if (t.o.design == TraceOptions::Design::Buffered) return t.record_buffered(text);
    return t.record_direct(text, side);
  } catch (...) {
    return -1;
  }
}

int Trace::flush() {
  try {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->flush_locked();
  } catch (...) {
    return -1;
  }
}

// Drops the ring's records unwritten and leaves the trace on; lines queued by hold() are not
// touched.
int Trace::purge() {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (!impl_->init) return -1;
  for (auto& s : impl_->slots) s.clear();
  return 0;
}

void Trace::end() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->end_locked();
}

// Holds nest, and the outermost one alone starts the batches. Where can_hold() refuses, the count
// stays 0, so the matching release() does nothing and lines are written one by one as before.
void Trace::hold() {
  try {
    std::lock_guard<std::mutex> g(impl_->mu);
    Impl& t = *impl_;
    if (!t.can_hold()) return;
    if (t.holds++ > 0) return;
    t.held_main = BatchAppender(t.path, t.o.limit, t.o.generations, t.o.file_mode);
    // begin() has to follow the assignment, which replaces the whole appender, batch flag
    // included.
    t.held_main.begin();
    // Harmless with an empty side_path: the file is opened at the first append, and record_direct
    // makes none without a side path.
    t.held_side = BatchAppender(t.o.side_path, t.o.limit, t.o.generations, t.o.file_mode);
    t.held_side.begin();
  } catch (...) {
  }
}

void Trace::release() {
  try {
    std::lock_guard<std::mutex> g(impl_->mu);
    Impl& t = *impl_;
    // Two holds count 1, 2 and their releases 1, 0; the queued lines are written when 0 is
    // reached. A release without a hold returns at once.
    if (t.holds == 0 || --t.holds > 0) return;
    t.end_held();
  } catch (...) {
  }
}

// Writes the queued lines but leaves the batches open, so later lines go on being queued under the
// same hold.
void Trace::flush_held() {
  try {
    std::lock_guard<std::mutex> g(impl_->mu);
    Impl& t = *impl_;
    if (t.held_main.in_batch()) t.held_main.flush();
    if (t.held_side.in_batch()) t.held_side.flush();
  } catch (...) {
  }
}

void Trace::rotate(const std::string& path, int generations) {
  // A generation that cannot be moved is left where it is; the trace goes on either way.
  (void)sys::rotate_generations(
      {.name = sys::dotted_generations(path), .oldest = generations < 1 ? 1 : generations});
}

void Trace::mv_if_exist(const std::string& from, const std::string& to) {
  struct stat st {};
  // lstat looks at a symbolic link itself, so even a dangling link counts as existing and is
  // moved. rename replaces a file already at the target.
  if (::lstat(from.c_str(), &st) != 0) return;
  ::rename(from.c_str(), to.c_str());
}

// Constructed at the first call and shared by the tr functions below. Until trinit succeeds it is
// not initialised, so trprintf and trflush return -1.
Trace& process_trace() {
  static Trace t;
  return t;
}

int trinit(const std::string& path, const TraceOptions& opts) {
  return process_trace().init(path, opts);
}

int trprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = process_trace().vprintf(fmt, ap);
  va_end(ap);
  return rc;
}

int trflush() { return process_trace().flush(); }

}  // namespace qlx
