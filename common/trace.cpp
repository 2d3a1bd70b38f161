// Trace files: the buffered design (a ring of records written out by flush) and the
// direct design (each record appended at once), with the variants as options.
#include "common/trace.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "common/lock.h"
#include "common/sys.h"

namespace qlx {

namespace trace_presets {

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

TraceOptions qlxd(const std::string& side_path) {
  TraceOptions o;
  o.header = TraceOptions::Header::Thread;
  o.tabs_to_blanks = true;
  o.escape_controls = true;
  o.thread_safe = true;
  o.side_path = side_path;
  return o;
}

TraceOptions module_frame(size_t slot_size, size_t slot_count) {
  TraceOptions o = buffered(slot_size, slot_count);
  o.header = TraceOptions::Header::PidHost;
  o.limit = 131072;  // whatever the slot size
  o.flush_each = true;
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
  o.line_max = max_size > 0 ? static_cast<size_t>(max_size) : 0;
  o.ellipsis = false;
  return o;
}

TraceOptions mrx_oplog(long long max_size, int max_num) {
  TraceOptions o;
  o.header = TraceOptions::Header::None;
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
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string h(buf);
  if (h.size() > 64) h.resize(64);
  return h;
}

std::string remote_or(const char* fallback) {
  const char* r = std::getenv("REMOTEHOST");
  return r ? std::string(r) : std::string(fallback);
}

std::string time_prefix(bool blank) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d%s", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, blank ? " " : "");
  return buf;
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
    case H::Thread:
      return format("thr:%08x ", static_cast<unsigned>(::pthread_self()));
  }
  return {};
}

// Size of the file, -1 when it cannot be examined.
long long file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

void rotate_if_needed(const std::string& path, long long limit, int generations) {
  if (file_size(path) > limit) Trace::rotate(path, generations);
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int open_append(const std::string& path) {
  int fd = sys::retry_eintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666); });
  return fd;
}

// Appends one line with one write call; false when the file cannot be opened or written.
bool append_line(const std::string& path, const std::string& line) {
  int fd = open_append(path);
  if (fd < 0) return false;
  bool ok = write_all(fd, line.data(), line.size());
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool final_lf = c == '\n' && i + 1 == text.size();
    if ((c < 0x20 && c != '\t' && !final_lf) || c == 0x7f)
      out += format("\\x%02x", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

namespace {

bool side_worthy(const std::string& line) {
  for (const char* w : {"Error", "fail", "Warn", "Info"})
    if (line.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

struct Trace::Impl {
  std::string path;
  TraceOptions o;
  bool init = false;
  std::string host;
  std::vector<std::string> slots;
  size_t next = 0;
  std::mutex mu;

  // (format attribute: argument 1 is the object)
  QLX_PRINTF(2, 0) std::string make_text(const char* fmt, va_list ap) {
    std::string text = vformat(fmt, ap);
    if (o.text_max > 0 && text.size() > o.text_max) text.resize(o.text_max);
    return text;
  }

  // Cuts a record to `max` characters; a record that ended its line still does.
  static void cut_record(std::string& rec, size_t max) {
    if (rec.size() <= max) return;
    const bool lf = !rec.empty() && rec.back() == '\n';
    rec.resize(max);
    if (lf && max > 0) rec.back() = '\n';
  }

  int record_buffered(std::string text) {
    if (slots.empty()) return -1;
    size_t slot = next < slots.size() ? next : 0;
    next = slot + 1;
    std::string rec = time_prefix(o.time_blank) + header_text(o.header, host_name()) + text;
    if (o.tabs_to_blanks)
      for (char& c : rec)
        if (c == '\t') c = ' ';
    cut_record(rec, o.slot_size > 0 ? o.slot_size - 1 : 0);
    slots[slot] = std::move(rec);
    if (o.flush_each) return flush_locked();
    return 0;
  }

  int write_ring() {
    rotate_if_needed(path, o.limit, o.generations);
    int fd = -1;
    if (!o.to_stdout) {
      fd = open_append(path);
      if (fd < 0) return -1;
    }
    bool ok = true;
    const size_t n = slots.size();
    for (size_t i = 0, idx = next; i < n; ++i, ++idx) {
      const std::string& s = slots[idx % n];
      if (s.empty()) continue;
      if (!write_all(fd >= 0 ? fd : STDOUT_FILENO, s.data(), s.size())) ok = false;
    }
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    for (auto& s : slots) s.clear();
    return ok ? 0 : -1;
  }

  int flush_locked() {
    if (!init) return -1;
    if (o.design != TraceOptions::Design::Buffered) return 0;
    LockFile lf;
    if (o.lock && !o.to_stdout &&
        lf.lock(o.lock_path.empty() ? path : o.lock_path, o.lock_seconds) != LockStatus::Locked)
      return -1;  // the records stay in the ring for a later flush
    int rc = write_ring();
    lf.unlock();
    if (rc != 0 && o.off_on_failure) end_locked();
    return rc;
  }

  int record_direct(std::string text) {
    if (o.escape_controls) text = escape_controls(text);
    std::string line = time_prefix(o.time_blank) + header_text(o.header, host) + text;
    if (o.line_max > 0) cut_record(line, o.line_max);
    if (o.ellipsis && o.line_max > 4 && line.size() > o.line_max - 4) {
      line.resize(o.line_max - 4);
      line += "...\n";
    }
    if (o.tabs_to_blanks)
      for (char& c : line)
        if (c == '\t') c = ' ';
    if (o.to_stdout) return write_all(STDOUT_FILENO, line.data(), line.size()) ? 0 : -1;

    LockFile lf;
    if (o.lock &&
        lf.lock(o.lock_path.empty() ? path : o.lock_path, o.lock_seconds) != LockStatus::Locked)
      return -1;  // the record is dropped
    rotate_if_needed(path, o.limit, o.generations);
    int rc = append_line(path, line) ? 0 : -1;
    if (!o.side_path.empty() && side_worthy(line)) {
      rotate_if_needed(o.side_path, o.limit, o.generations);
      if (!append_line(o.side_path, line)) rc = -1;
    }
    lf.unlock();
    return rc;
  }

  void end_locked() {
    init = false;
    for (auto& s : slots) s.clear();
  }
};

Trace::Trace() : impl_(std::make_unique<Impl>()) {}

Trace::Trace(std::string path, TraceOptions opts) : Trace() {
  init(std::move(path), std::move(opts));
}

Trace::~Trace() = default;

int Trace::init(std::string path, TraceOptions opts) {
  std::lock_guard<std::mutex> g(impl_->mu);
  Impl& t = *impl_;
  t.init = false;
  t.slots.clear();
  t.next = 0;
  if (path.empty()) return -1;
  if (opts.design == TraceOptions::Design::Buffered) {
    if (opts.slot_size == 0 || opts.slot_count == 0) return -1;
    try {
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
    if (!t.init || fmt == nullptr) return -1;
    std::string text = t.make_text(fmt, ap);
    if (t.o.design == TraceOptions::Design::Buffered) return t.record_buffered(std::move(text));
    return t.record_direct(std::move(text));
  } catch (...) {
    return -1;  // a trace never ends the program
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

void Trace::rotate(const std::string& path, int generations) {
  if (generations < 1) generations = 1;
  for (int n = generations - 2; n >= 0; --n)
    mv_if_exist(path + "." + std::to_string(n), path + "." + std::to_string(n + 1));
  mv_if_exist(path, path + ".0");
}

void Trace::mv_if_exist(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return;
  ::rename(from.c_str(), to.c_str());
}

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
