// logscan's line parse, dates, unit field, request text and log reading.
#include "logscan/logscan_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/loggen.h"
#include "common/qlx_format.h"
#include "common/sys.h"

namespace qlx::logscan {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int to_int(std::string_view s) {
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || v > 100000000) break;
    v = v * 10 + (c - '0');
  }
  return static_cast<int>(v);
}

// The event id token: a decimal number that fits 32 bits, nothing after it.
std::optional<int32_t> event_id_of(std::string_view s) {
  auto r = sys::parse_int(s, INT32_MIN, INT32_MAX);
  if (!r) return std::nullopt;
  return static_cast<int32_t>(*r);
}

std::string cut(std::string_view s, size_t n) {
  return std::string(s.substr(0, std::min(n, s.size())));
}

}  // namespace

std::vector<std::string_view> tokens(std::string_view line, size_t max) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (out.size() < max) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

int cnv_month(std::string_view m) {
  static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (m == names[i]) return i;
  return -1;
}

std::optional<ParsedLine> parse_line(std::string_view line, std::string& error, ParsedLine* partial,
                                     bool* malformed) {
  error.clear();
  if (partial) {
    *partial = ParsedLine{};
    partial->month = -1;
  }
  if (malformed) *malformed = false;
  if (line.empty()) {
    error = "msg is length Zero";
    return std::nullopt;
  }
  // Most lines are other components': split without allocating.
  std::array<std::string_view, 8> t;
  size_t count = 0;
  for (size_t i = 0; count < t.size();) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    t[count++] = line.substr(i, j - i);
    i = j;
  }
  ParsedLine p;
  // The stamp takes one token in RFC 3339 form, three in the traditional form.
  size_t base = 3;
  if (count > 0) p.rfc3339 = logstamp::parse_rfc3339(t[0]);
  if (p.rfc3339) {
    base = 1;
  } else if (cnv_month(count > 0 ? t[0] : std::string_view{}) < 0 &&
             logstamp::is_malformed_agent_line(line)) {
    // An agent line whose stamp is in neither form.
    error = kMalformedWord;
    if (malformed) *malformed = true;
    return std::nullopt;
  }
  if (count < base + 2) {
    error = "component Not Found";
    return std::nullopt;
  }
  if (!is_agent_component(t[base + 1])) return std::nullopt;  // another component: silently
  if (p.rfc3339) {
    p.month = p.rfc3339->month;
    p.day = std::string(t[0].substr(8, 2));
    p.time = std::string(t[0].substr(11, 8));
  } else {
    p.month = cnv_month(t[0]);
    if (p.month < 0) {
      error = kMalformedWord;
      if (malformed) *malformed = true;
      return std::nullopt;
    }
    p.day = std::string(t[1]);
    p.time = std::string(t[2]);
  }
  p.host = std::string(t[base]);
  if (count < base + 5) {
    error = count < base + 3   ? "errortype Not Found"
            : count < base + 4 ? "eventid Not Found"
                               : "evsource Not Found";
    if (partial) *partial = p;
    return std::nullopt;
  }
  p.error_type = std::string(t[base + 2]);
  auto id = event_id_of(t[base + 3]);
  if (!id) {
    error = "eventid Not Found";
    if (partial) *partial = p;
    return std::nullopt;
  }
  p.event_id = *id;
  p.source = std::string(t[base + 4]);
  return p;
}

bool needs_parse(std::string_view line) {
  const char* p = line.data();
  const char* const end = p + line.size();
  for (int n = 0; n < 5; ++n) {
    while (p < end && *p == ' ') ++p;
    if (p == end) return true;  // fewer than five tokens
    const char* const token = p;
    while (p < end && *p != ' ') ++p;
    if (n > 0 && is_agent_component({token, static_cast<size_t>(p - token)})) return true;
  }
  return false;
}

std::optional<Repeat> repeated_line(std::string_view line) {
  // Up to and including the tag, then "message repeated N times: [text]".
  size_t i = 0;
  std::string_view first;
  int tag_at = -1;
  for (int n = 0; n < 5; ++n) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) return std::nullopt;
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    std::string_view tok = line.substr(i, j - i);
    if (n == 0) {
      first = tok;
      tag_at = logstamp::parse_rfc3339(first) ? 2 : 4;
    }
    i = j;
    if (n == tag_at) {
      if (!is_agent_component(tok)) return std::nullopt;
      break;
    }
  }
  const std::string_view head = line.substr(0, i);
  std::string_view rest = line.substr(i);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  constexpr std::string_view kWords = "message repeated ";
  if (rest.substr(0, kWords.size()) != kWords) return std::nullopt;
  rest.remove_prefix(kWords.size());
  size_t d = 0;
  long long times = 0;
  while (d < rest.size() && rest[d] >= '0' && rest[d] <= '9' && times < 1000000000)
    times = times * 10 + (rest[d++] - '0');
  if (d == 0 || times <= 0) return std::nullopt;
  rest.remove_prefix(d);
  constexpr std::string_view kTimes = " times: [";
  if (rest.substr(0, kTimes.size()) != kTimes || rest.back() != ']') return std::nullopt;
  rest.remove_prefix(kTimes.size());
  rest.remove_suffix(1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  Repeat r;
  r.line = std::string(head) + " " + std::string(rest);
  r.times = static_cast<int>(times);
  return r;
}

time_t conv_date(std::string_view month, std::string_view day, std::string_view time, int year,
                 std::string& error) {
  error.clear();
  if (month.empty() && day.empty() && time.empty()) {
    error = "strlen() is 0";
    return -1;
  }
  if (month.empty()) {
    error = "month error";
    return -1;
  }
  int mon = cnv_month(month);
  // hours, minutes and seconds from "hh:mm:ss"
  std::string_view parts[3];
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    if (at > time.size()) {
      error = "tmpString Token error1";
      return -1;
    }
    size_t end = i < 2 ? time.find(':', at) : time.size();
    if (end == std::string_view::npos) {
      error = "tmpString Token error1";
      return -1;
    }
    parts[i] = time.substr(at, end - at);
    at = end + 1;
  }
  if (day.empty() || parts[0].empty() || parts[1].empty() || parts[2].empty()) {
    error = "tmpString Token error1";
    return -1;
  }
  if (!all_digits(day) || !all_digits(parts[0]) || !all_digits(parts[1]) || !all_digits(parts[2])) {
    error = "tmpString Token error2";
    return -1;
  }
  if (year < 1901 || mon < 0) {
    error = "tmpString Token error3";
    return -1;
  }
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int d = to_int(day);
  int dim = days[mon];
  if (mon == 1 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) dim = 29;
  if (day.size() > 2 || d < 1 || d > dim) {
    error = "tmpString Token error4";
    return -1;
  }
  int h = to_int(parts[0]), m = to_int(parts[1]), s = to_int(parts[2]);
  if (parts[0].size() > 2 || parts[1].size() > 2 || parts[2].size() > 2 || h > 23 || m > 59 ||
      s > 59) {
    error = "tmpString Token error5";
    return -1;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = 0;
  time_t t = std::mktime(&tm);
  if (t == static_cast<time_t>(-1)) {
    error = "Time format convert error";
    return -1;
  }
  return t;
}

std::optional<LineTime> line_time(const ParsedLine& p, time_t now, const std::tm& now_tm,
                                  std::string& error) {
  error.clear();
  LineTime lt;
  if (p.rfc3339) {
    // The stamp names its year and offset: nothing to guess.
    lt.year = p.rfc3339->year;
    lt.when = p.rfc3339->instant();
    return lt;
  }
  const int this_year = now_tm.tm_year + 1900;
  static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string_view month = p.month >= 0 && p.month < 12 ? names[p.month] : "";
  if (p.month > now_tm.tm_mon) {
    // A later month than now: last year's line, kept only while it is recent.
    lt.year = this_year - 1;
    lt.when = conv_date(month, p.day, p.time, lt.year, error);
    if (lt.when == -1) return std::nullopt;
    if (now - lt.when > kLastYearGrace) return std::nullopt;
    return lt;
  }
  lt.year = this_year;
  lt.when = conv_date(month, p.day, p.time, lt.year, error);
  if (lt.when == -1) return std::nullopt;
  return lt;
}

StoreResult store_line(std::string_view line, time_t now, const std::tm& now_tm) {
  StoreResult res;
  ParsedLine partial;
  std::string err;
  auto p = parse_line(line, err, &partial, &res.malformed);
  if (!p && partial.month < 0) {
    res.error = err;
    return res;
  }
  const ParsedLine& q = p ? *p : partial;
  if (!q.rfc3339 && q.month > now_tm.tm_mon) {
    std::string conv_err;
    if (!line_time(q, now, now_tm, conv_err)) {
      res.error = conv_err;
      return res;
    }
  }
  if (!p) {
    res.error = err;
    return res;
  }
  auto when = line_time(*p, now, now_tm, err);
  if (!when) {
    res.error = err;
    res.conv_failed = !err.empty();
    return res;
  }
  res.when = when->when;
  res.line = std::move(*p);
  return res;
}

std::optional<std::string> unit_from_source(std::string_view source) {
  if (source.find('#') == std::string_view::npos && source.find("IOU") == std::string_view::npos &&
      source.find("IOX") == std::string_view::npos && source.find("BB") == std::string_view::npos)
    return std::nullopt;
  std::string_view u = source;
  if (size_t dash = u.rfind('-'); dash != std::string_view::npos) u = u.substr(dash + 1);
  if (size_t hash = u.rfind('#'); hash != std::string_view::npos) u = u.substr(0, hash);
  std::string out = std::string(u) + ";" + std::string(source);
  if (out.size() > analysis::kUnitMax) out.resize(analysis::kUnitMax);
  return out;
}

std::optional<std::string> summary_of(std::string_view line) {
  size_t i = 0;
  size_t start = line.find_first_not_of(' ');
  const bool rfc =
      start != std::string_view::npos &&
      logstamp::parse_rfc3339(line.substr(start, line.find(' ', start) - start)).has_value();
  for (int n = 0; n < (rfc ? 6 : 8); ++n) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) return std::nullopt;
    while (i < line.size() && line[i] != ' ') ++i;
  }
  while (i < line.size() && line[i] == ' ') ++i;
  if (i >= line.size()) return std::nullopt;
  return cut(line.substr(i), 79);
}

std::string request_text(const analysis::ClassifiedRecord& r, const std::string& time_text,
                         const std::string& summary) {
  std::string s;
  s += "TIME=" + time_text + "\n";
  s += "LEVEL=1st\n";
  s += r.kind == 'E' ? "TYPE=error\n" : "TYPE=warning\n";
  s += "MODE=Partition\n";
  s += "REFLOG=messages\n";
  s += "FRU_NUM=1\n";
  s += "FRU1=" + r.unit + "\n";
  s += "FLAG=analysis\n";
  s += "SUMMARY=" + summary + "\n";
  s += "DETAIL=" + r.line + "\n";
  s += "OPERATION=" + r.message + "\n";
  return s;
}

// ---------------------------------------------------------------------------------------

namespace {

using FilePtr = qlx::sys::UniqueFile;

FilePtr open_log(const std::string& path) {
  auto fd = sys::open_fd(path, O_RDONLY);
  if (!fd) return nullptr;
  std::FILE* f = ::fdopen(fd->get(), "r");
  if (f) fd->release();  // the stream has it now
  return FilePtr(f);
}

// The stored form of a first line: at most 255 characters (with its line feed when short).
std::string stored_form(const char* buf, ssize_t n) {
  if (n <= 0) return {};
  return std::string(buf, std::min<size_t>(static_cast<size_t>(n), analysis::kFirstLineMax));
}

// One log file opened for reading, and what the reader has seen of its start: the bytes from
// offset 0 (at most kFirstLineMax). A file that is truncated (copytruncate) and written anew
// keeps its identity (device and inode) but no longer begins with those bytes, or no longer
// holds what was read of it: `unchanged` tells.
class LogFile {
 public:
  static std::optional<LogFile> open(const std::string& path) {
    auto fd = sys::open_fd(path, O_RDONLY);
    if (!fd) return std::nullopt;
    auto id = sys::file_id(fd->get());
    if (!id) return std::nullopt;
    LogFile f;
    f.fd_ = std::move(*fd);
    f.id_ = *id;
    f.head_ = f.head_now();
    return f;
  }

  int fd() const { return fd_.get(); }
  const sys::FileId& id() const { return id_; }  // as opened
  // The first line as stored: up to its line feed, at most kFirstLineMax characters.
  std::string first() const {
    const size_t lf = head_.find('\n');
    return stored_form(head_.data(),
                       static_cast<ssize_t>(lf == std::string::npos ? head_.size() : lf + 1));
  }
  // True while the file still begins as it did (or with more of the same) and holds at least
  // `upto` bytes.
  bool unchanged(uint64_t upto) {
    auto now = sys::file_id(fd_.get());
    if (!now || static_cast<uint64_t>(now->size) < upto) return false;
    std::string head = head_now();
    if (head.size() < head_.size() || head.compare(0, head_.size(), head_) != 0) return false;
    head_ = std::move(head);
    return true;
  }
  // Its size now (0 when it cannot be examined).
  uint64_t size_now() const {
    auto now = sys::file_id(fd_.get());
    return now ? static_cast<uint64_t>(now->size) : 0;
  }

 private:
  std::string head_now() const {
    char buf[analysis::kFirstLineMax];
    auto n = sys::pread_full(fd_.get(), buf, sizeof buf, 0);
    return std::string(buf, n ? *n : 0);
  }

  sys::UniqueFd fd_;
  sys::FileId id_;
  std::string head_;
};

// The lines of a log file from a position, read in large pieces. Of each line at most
// kLinePiece characters are kept; the rest of a longer line is read and dropped, so that a
// line of any length costs bounded memory. Each piece is taken only once the file is seen
// unchanged after it was read (so no piece of a file written anew after a truncation is
// taken for the old content); a changed file ends the reading as the end of the file does,
// and so does a read error. Both are remembered.
class LineReader {
 public:
  LineReader(LogFile& file, uint64_t offset) : file_(file), at_(offset), buf_(kBufferSize) {}

  // The next line without its line feed (valid until the next call) and the bytes it took
  // (0 at the end of the file); `nl` tells whether it ended with a line feed, `cut` whether
  // characters were dropped.
  size_t next(std::string_view& line, bool& nl, bool& cut) {
    nl = cut = false;
    for (;;) {
      const char* s = buf_.data() + begin_;
      if (const auto len = take_through_line_feed()) {
        nl = true;
        cut = *len > kLinePiece;
        line = std::string_view(s, std::min(*len, kLinePiece));
        return *len + 1;
      }
      const size_t avail = end_ - begin_;
      if (avail > kLinePiece) return long_line(line, nl, cut);
      if (eof_) {
        begin_ = end_;
        line = std::string_view(s, avail);
        return avail;
      }
      fill();
    }
  }

  bool failed() const { return failed_; }
  bool changed() const { return changed_; }

 private:
  static constexpr size_t kBufferSize = size_t{1} << 20;  // well above kLinePiece

  // When the unread bytes hold a line feed: takes them up to and with it and gives the
  // length before it.
  std::optional<size_t> take_through_line_feed() {
    const char* s = buf_.data() + begin_;
    const void* q = std::memchr(s, '\n', end_ - begin_);
    if (!q) return std::nullopt;
    const size_t len = static_cast<size_t>(static_cast<const char*>(q) - s);
    begin_ += len + 1;
    return len;
  }

  // Moves the unread bytes to the front and reads on behind them.
  void fill() {
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    auto r = sys::retry_eintr(
        [&] { return ::pread(file_.fd(), buf_.data() + end_, buf_.size() - end_, at_); });
    if (r < 0) {
      failed_ = true;
      eof_ = true;
    } else if (r == 0) {
      eof_ = true;
    } else if (!file_.unchanged(at_ + static_cast<uint64_t>(r))) {
      changed_ = true;  // the piece may be the new content's: not taken
      eof_ = true;
    } else {
      end_ += static_cast<size_t>(r);
      at_ += static_cast<uint64_t>(r);
    }
  }

  // A line longer than kLinePiece whose line feed is not in the buffer: its first
  // kLinePiece characters are kept, the rest is read up to the line feed and dropped.
  size_t long_line(std::string_view& line, bool& nl, bool& cut) {
    kept_.assign(buf_.data() + begin_, kLinePiece);
    cut = true;
    size_t used = 0;
    for (;;) {
      if (const auto len = take_through_line_feed()) {
        used += *len + 1;
        nl = true;
        break;
      }
      used += end_ - begin_;
      begin_ = end_;
      if (eof_) break;
      fill();
    }
    line = kept_;
    return used;
  }

  LogFile& file_;
  uint64_t at_;  // the file offset of the buffer's end
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false, failed_ = false, changed_ = false;
  std::string kept_;
};

struct FileRead {
  bool full = false;     // the consumer took no more
  bool changed = false;  // the file was truncated or written anew while it was read
  uint64_t end = 0;      // the position after the last line taken
};

// What to do when a file is shorter than the position to read from.
enum class Shorter {
  FromStart,  // it was written anew: all of it
  Nothing,    // a copy that ends before the position: nothing of it is new
};

using Consumer = std::function<bool(std::string_view)>;
using Tracer = std::function<void(const std::string&)>;

// Reads `file` from `offset` to its end (as far as it has grown by then) and hands its lines
// to the consumer (those `wanted` takes, when given; the others are read and counted only).
// `whole_only`: a last line without line feed is left for the next reading.
FileRead read_lines(LogFile& file, const std::string& path, uint64_t offset, Shorter shorter,
                    bool whole_only, const Consumer& consume, LineFilter wanted,
                    const Tracer& trace, size_t& lines) {
  FileRead r;
  const uint64_t size = file.size_now();
  if (size < offset) {
    if (shorter == Shorter::FromStart) {
      trace(format(
          "[logscan] log_extract: %s is shorter than the position %llu; read from its start\n",
          path.c_str(), static_cast<unsigned long long>(offset)));
      offset = 0;
    } else {
      offset = size;
    }
  }
  uint64_t pos = offset;
  LineReader in(file, offset);
  std::string_view line;
  bool nl = false, cut = false;
  size_t n;
  while ((n = in.next(line, nl, cut)) > 0) {
    // A last line still being written waits; so does the last line read before a change.
    if (!nl && (whole_only || in.changed())) break;
    if (cut)
      trace(
          format("[logscan] log_extract: a line of %zu characters in %s; its first %zu are read\n",
                 nl ? n - 1 : n, path.c_str(), kLinePiece));
    if ((wanted == nullptr || wanted(line)) && !consume(line)) {
      r.full = true;
      break;
    }
    pos += static_cast<uint64_t>(n);
    ++lines;
  }
  if (in.failed()) trace(format("[logscan] log_extract: %s read error\n", path.c_str()));
  if (in.changed()) {
    trace(format("[logscan] log_extract: %s was truncated while it was read (at %llu)\n",
                 path.c_str(), static_cast<unsigned long long>(pos)));
    r.changed = true;
  }
  r.end = pos;
  return r;
}

uint32_t clamp32(uint64_t v) { return v > 0xffffffffULL ? 0xffffffffU : static_cast<uint32_t>(v); }

// One pass over the log: what is new since res.state, read in order. Again when the log was
// rotated while it was read, so that the position reached is no longer in the live file: the
// next pass goes on from there.
enum class Pass { Done, Again };

class Extractor {
 public:
  Extractor(const std::string& messages, const Consumer& consume, const Tracer& trace,
            LineFilter wanted, ExtractResult& res)
      : messages_(messages), consume_(consume), trace_(trace), wanted_(wanted), res_(res) {}

  Pass pass(bool fresh);

 private:
  // After a rotation since the position was taken.
  Pass pass_rotated(const LogState& stored, LogFile& live, uint64_t live_size);
  // How a pass ends when a read stopped it: again when a file changed while it was read.
  Pass stopped() const { return changed_ ? Pass::Again : Pass::Done; }
  // The position moves on to a file once a whole first line identifies it (an empty live
  // file, or one whose first line is still being written, keeps the position at the end of
  // the generation before it).
  void take(const LogFile& f, uint64_t end) {
    const std::string first = f.first();
    const bool whole_first =
        !first.empty() && (first.back() == '\n' || first.size() >= analysis::kFirstLineMax);
    if (whole_first)
      res_.state = LogState{first, clamp32(end), static_cast<uint64_t>(f.id().dev),
                            static_cast<uint64_t>(f.id().ino)};
  }
  // Reads one file; false when the pass ends there (the consumer is full, or the file
  // changed while it was read).
  bool read(LogFile& f, const std::string& path, uint64_t from, Shorter shorter, bool whole_only,
            uint64_t* end = nullptr) {
    FileRead r =
        read_lines(f, path, from, shorter, whole_only, consume_, wanted_, trace_, res_.lines);
    take(f, r.end);
    if (end) *end = r.end;
    res_.full = r.full;
    if (r.changed) changed_ = true;
    return !r.full && !r.changed;
  }
  bool read(const std::string& path, uint64_t from, Shorter shorter, uint64_t* end = nullptr) {
    auto f = LogFile::open(path);
    if (!f) {
      trace_(
          format("[logscan] log_extract: %s cannot be opened (errno=%d)\n", path.c_str(), errno));
      return true;  // passed over, as before
    }
    return read(*f, path, from, shorter, false, end);
  }
  // The live file, opened at the start of the pass, read from `from` once it is seen as it
  // was then; afterwards the pass is done only while the name still leads to it.
  Pass read_live(LogFile& live, uint64_t from, uint64_t size_seen) {
    if (!live.unchanged(size_seen)) {
      trace_(format("[logscan] log_extract: %s was rotated while the older files were read\n",
                    messages_.c_str()));
      return Pass::Again;
    }
    if (!read(live, messages_, from, Shorter::FromStart, true)) return stopped();
    auto now = sys::file_id(messages_);
    if (!now || !now->same_file(live.id())) {
      trace_(
          format("[logscan] log_extract: %s was rotated while it was read\n", messages_.c_str()));
      return Pass::Again;
    }
    return Pass::Done;
  }

  const std::string& messages_;
  const Consumer& consume_;
  const Tracer& trace_;
  LineFilter wanted_;
  ExtractResult& res_;
  bool changed_ = false;
};

Pass Extractor::pass(bool fresh) {
  const LogState stored = res_.state;
  auto live = LogFile::open(messages_);
  const uint64_t live_size = live ? static_cast<uint64_t>(live->id().size) : 0;
  if (!live)
    trace_(format("[logscan] log_extract: %s cannot be opened (errno=%d)\n", messages_.c_str(),
                  errno));

  if (fresh) {
    // No position yet: every readable generation, oldest first, then the live file.
    const std::vector<loggen::File> gens = loggen::generations(messages_);
    for (size_t i = gens.size(); i-- > 0;)
      if (!read(gens[i].path, 0, Shorter::FromStart)) return stopped();
    if (!live) return Pass::Done;
    return read_live(*live, 0, live_size);
  }
  if (!live) return Pass::Done;  // the position stays where it was

  const std::string first = live->first();
  const bool known = stored.inode != 0;
  const bool same_file = static_cast<uint64_t>(live->id().ino) == stored.inode &&
                         static_cast<uint64_t>(live->id().dev) == stored.dev;
  if ((first == stored.first_line && (!known || same_file)) ||
      (stored.first_line.empty() && known && same_file))
    return read_live(*live, stored.offset, live_size);
  return pass_rotated(stored, *live, live_size);
}

Pass Extractor::pass_rotated(const LogState& stored, LogFile& live, uint64_t live_size) {
  const std::vector<loggen::File> gens = loggen::generations(messages_);
  // Rotated since: the generation that holds the position, renamed (its inode) or copied
  // before the live file was truncated (its first line), read on from the position; then the
  // generations written after it, oldest first; then the live file.
  auto prev = loggen::find_previous(gens, static_cast<dev_t>(stored.dev),
                                    static_cast<ino_t>(stored.inode), [&](const loggen::File& g) {
                                      return !stored.first_line.empty() &&
                                             first_line_of(g.path) == stored.first_line;
                                    });
  size_t newer = 0;
  std::optional<LogFile> held;  // the generation that held the position, kept open
  uint64_t held_end = 0;
  if (prev) {
    const loggen::File& g = gens[*prev];
    trace_(format("[logscan] log_extract: %s was rotated; the rest after %u is read from %s\n",
                  messages_.c_str(), stored.offset, g.path.c_str()));
    // A last line still being written into it waits for the end of the pass.
    held = LogFile::open(g.path);
    if (!held)
      trace_(
          format("[logscan] log_extract: %s cannot be opened (errno=%d)\n", g.path.c_str(), errno));
    else if (!read(*held, g.path, stored.offset, Shorter::Nothing, true, &held_end))
      return stopped();
    newer = *prev;
  } else if (!gens.empty()) {
    trace_(format(
        "[logscan] log_extract: no generation of %s holds the position %u; %s is read whole\n",
        messages_.c_str(), stored.offset, gens[0].path.c_str()));
    newer = 1;
  }
  for (size_t i = newer; i-- > 0;)
    if (!read(gens[i].path, 0, Shorter::FromStart)) return stopped();
  Pass p = read_live(live, 0, live_size);
  if (p == Pass::Done && held && !res_.full && held->size_now() > held_end) {
    // The renamed file was written on after it was read (the logger had not let go of it
    // yet): what it got meanwhile is read too. The position stays in the live file.
    const LogState in_live = res_.state;
    read(*held, gens[*prev].path, held_end, Shorter::Nothing, false);
    res_.state = in_live;
  }
  return p;
}

}  // namespace

std::optional<std::string> first_line_of(const std::string& path) {
  FilePtr f = open_log(path);
  if (!f) return std::nullopt;
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n = ::getline(&buf, &cap, f.get());
  std::string s = stored_form(buf, n);
  std::free(buf);
  return s;
}

ExtractResult extract(const std::string& messages, bool fresh, const LogState& stored,
                      const std::function<bool(std::string_view)>& consume,
                      const std::function<void(const std::string&)>& trace, LineFilter wanted) {
  ExtractResult res;
  res.state = stored;
  // A rotation while the log is read leaves the position in a file that is now a generation:
  // another pass goes on from there. A few passes at most; the next run goes on after that.
  constexpr int kPasses = 8;
  for (int i = 0; i < kPasses; ++i) {
    const bool no_position = fresh && res.state.first_line.empty() && res.state.inode == 0;
    Extractor x(messages, consume, trace, wanted, res);
    if (x.pass(no_position) == Pass::Done || res.full) break;
  }
  return res;
}

}  // namespace qlx::logscan
