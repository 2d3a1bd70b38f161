// logscan's line parse, dates, unit field, request text and log reading.
#include "modules/logscan_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/qlx_format.h"
#include "common/sys.h"

namespace qlx::logscan {

namespace {

// An empty field counts as not numeric, and signs and blanks are refused too, so conv_date needs
// no test for negative numbers.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Reads leading digits only and gives 0 when there are none. The limit is tested before the
// multiplication, so the largest value reached is 100000000 * 10 + 9 = 1000000009, which still
// fits an int.
int to_int(std::string_view s) {
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || v > 100000000) break;
    v = v * 10 + (c - '0');
  }
  return static_cast<int>(v);
}

// atoi of the event id token.
int32_t event_id_of(std::string_view s) {
  // A token that yields no number gives event id 0; the line itself is still accepted.
  auto r = sys::parse_leading_int(s, INT32_MIN, INT32_MAX, "");
  return r ? static_cast<int32_t>(r->value) : 0;
}

std::string cut(std::string_view s, size_t n) {
  return std::string(s.substr(0, std::min(n, s.size())));
}

}  // namespace

// The whole token must match, colon included: "ssw" is accepted, "ssw:" is not.
bool is_agent_component(std::string_view t) {
  return t == "ZNPKqag:" || t == "znqagipm:" || t == "ssw" || t == "znqagssw";
}

// The views point into the text behind `line`, which must outlive them. Only the blank separates;
// a tab stays part of its token.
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

// The match is exact and case-sensitive. The result counts from 0 so that it can be compared with
// tm_mon and stored there directly.
int cnv_month(std::string_view m) {
  static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (m == names[i]) return i;
  return -1;
}

std::optional<ParsedLine> parse_line(std::string_view line, std::string& error,
                                     ParsedLine* partial) {
  error.clear();
  if (partial) {
    *partial = ParsedLine{};
    // Month -1 marks a partial that was not filled; store_line relies on it to tell an early
    // failure from a line that lacks only its last fields.
    partial->month = -1;
  }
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
    // Tested as soon as the fifth token is known, so the rest of a foreign line is not scanned.
    // `error` is still empty here, which is what makes the drop silent.
    if (count == 5 && !is_agent_component(t[4])) return std::nullopt;  // dropped silently
  }
  if (count < 5) {
    error = "component Not Found";
    return std::nullopt;
  }
  if (!is_agent_component(t[4])) return std::nullopt;  // another component: dropped silently
  ParsedLine p;
  p.month = cnv_month(t[0]);
  if (p.month < 0) {
    error = "Month Not Found";
    return std::nullopt;
  }
  p.day = std::string(t[1]);
  p.time = std::string(t[2]);
  p.host = std::string(t[3]);
  if (count < 8) {
    // The count names the first missing field: "Mar 5 10:00:00 host ssw E" has 6 tokens, so the
    // event type is there and the word is "eventid Not Found".
    error = count < 6   ? "errortype Not Found"
            : count < 7 ? "eventid Not Found"
                        : "evsource Not Found";
    if (partial) *partial = p;
    return std::nullopt;
  }
  p.error_type = std::string(t[5]);
  p.event_id = event_id_of(t[6]);
  p.source = std::string(t[7]);
  return p;
}

// The order of the checks decides which word is reported: missing pieces give error1, non-digits
// error2, year or month name error3, the day error4 and the clock error5. So "10:05" ends in
// error1 and Feb 30 in error4, while an unknown month name shows up only once day and time have
// proved numeric.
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
    // The third part takes everything that is left. "10:05:30" splits at 2 and 5 into "10", "05"
    // and "30"; "10:05:30:1" leaves "30:1" as seconds, which the digit check then refuses.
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
  // Gregorian leap years: 2024 and 2000 give February 29 days, 2100 does not.
  if (mon == 1 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) dim = 29;
  // mktime would silently turn Feb 30 into a day in March, so the range has to be checked
  // beforehand. The length test also refuses padded forms such as "005".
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
  const int this_year = now_tm.tm_year + 1900;
  LineTime lt;
  static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // conv_date takes the month as text, so the number goes back to its name. A month out of range
  // becomes empty text and ends in conv_date's "month error".
  const std::string_view month = p.month >= 0 && p.month < 12 ? names[p.month] : "";
  // Only the months are compared, so a later day of the present month still counts as this year's.
  // On Jan 1 at 02:00 a line of Dec 31 23:50 gets last year and an age of 7800 seconds, and is
  // kept; at 07:00 it is 25800 seconds old, over the 21600 allowed, and is dropped.
  if (p.month > now_tm.tm_mon) {
    // A later month than now: last year's line, kept only while it is recent.
    lt.year = this_year - 1;
    lt.when = conv_date(month, p.day, p.time, lt.year, error);
    if (lt.when == -1) return std::nullopt;
    // `error` is empty on this path, unlike after a failed conversion; store_line passes that
    // difference on to its caller.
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
  auto p = parse_line(line, err, &partial);
  // The parse failed before the date could be used, so there is no year to decide. An empty `err`
  // here means another component's line.
  if (!p && partial.month < 0) {
    res.error = err;
    return res;
  }
  const ParsedLine& q = p ? *p : partial;
  // This must come before the missing-field report below. In June, a line "Dec 30 10:00:00 host
  // ssw" lacks its error type, but it is too old and leaves `res.error` empty instead of
  // "errortype Not Found".
  if (q.month > now_tm.tm_mon) {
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
    // line_time clears `err` first, so text in it can only come from conv_date and not from the
    // parse.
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
  // The unit is the part after the last dash, up to the last "#" in it. "IOU#1-PSU#0" is cut to
  // "PSU#0", then to "PSU", and gives "PSU;IOU#1-PSU#0". When the result is too long, the end of
  // the source is what gets lost.
  std::string_view u = source;
  if (size_t dash = u.rfind('-'); dash != std::string_view::npos) u = u.substr(dash + 1);
  if (size_t hash = u.rfind('#'); hash != std::string_view::npos) u = u.substr(0, hash);
  std::string out = std::string(u) + ";" + std::string(source);
  if (out.size() > analysis::kUnitMax) out.resize(analysis::kUnitMax);
  return out;
}

std::optional<std::string> summary_of(std::string_view line) {
  size_t i = 0;
  // Skips the same eight tokens that parse_line reads, from month to source. The remaining text
  // keeps its inner blanks, since it is taken as one piece.
  for (int n = 0; n < 8; ++n) {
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
  // Any kind other than 'E' is written as a warning.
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
  // O_CLOEXEC keeps the log's descriptor out of programs that this process starts.
  int fd = sys::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "r");
  if (!f) {
    ::close(fd);
    return nullptr;
  }
  return FilePtr(f);
}

// The stored form of a first line: at most 255 characters (with its line feed when short).
std::string stored_form(const char* buf, ssize_t n) {
  // getline returns -1 at end of file, so an empty file gives an empty first line, which extract
  // does not accept as a new position.
  if (n <= 0) return {};
  return std::string(buf, std::min<size_t>(static_cast<size_t>(n), analysis::kFirstLineMax));
}

// `first` identifies the file for the next run, and `end` is the byte offset just after the last
// line the consumer took.
struct FileRead {
  bool opened = false;
  bool failed = false;
  bool full = false;
  std::string first;
  uint64_t end = 0;
};

// Reads `path` from `offset` (from its start when the file is shorter than that) and hands
// its lines to the consumer. `whole_only`: a last line without line feed is left.
FileRead read_from(const std::string& path, uint64_t offset, bool whole_only,
                   const std::function<bool(std::string_view)>& consume,
                   const std::function<void(const std::string&)>& trace, size_t& lines) {
  FileRead r;
  FilePtr f = open_log(path);
  if (!f) {
    trace(format("[logscan] log_extract: %s cannot be opened (errno=%d)\n", path.c_str(), errno));
    return r;
  }
  r.opened = true;
  // The buffer has to outlive the stream, and setvbuf must come before the first read. All calls
  // on one thread share it, so a consumer must not start another read_from while this one is
  // running.
  static thread_local std::vector<char> iobuf(1 << 20);
  std::setvbuf(f.get(), iobuf.data(), _IOFBF, iobuf.size());
  char* buf = nullptr;
  size_t cap = 0;
  // The first line is read even when reading goes on further down, because it is saved with the
  // offset to recognise the file again.
  ssize_t n = ::getline(&buf, &cap, f.get());
  r.first = stored_form(buf, n);
  struct stat st {};
  if (::fstat(::fileno(f.get()), &st) == 0 && static_cast<uint64_t>(st.st_size) < offset) {
    trace(
        format("[logscan] log_extract: %s is shorter than the position %llu; read from its start\n",
               path.c_str(), static_cast<unsigned long long>(offset)));
    offset = 0;
  }
  uint64_t pos = offset;
  // Needed for offset 0 as well: the stream already stands behind the first line, which would
  // otherwise be skipped.
  if (::fseeko(f.get(), static_cast<off_t>(offset), SEEK_SET) != 0) {
    trace(format("[logscan] log_extract: %s cannot be positioned\n", path.c_str()));
    r.failed = true;
    std::free(buf);
    r.end = offset;
    return r;
  }
  // getline reuses `buf`, so the view given to the consumer is valid only during that call.
  while ((n = ::getline(&buf, &cap, f.get())) > 0) {
    const bool nl = buf[n - 1] == '\n';
    if (!nl && whole_only) break;  // still being written
    std::string_view line(buf, static_cast<size_t>(nl ? n - 1 : n));
    // `pos` has not moved yet, so a refused line is offered again by the next run.
    if (!consume(line)) {
      r.full = true;
      break;
    }
    // Counts the raw bytes, line feed included: from offset 100, the line "abc" with its line feed
    // moves the position to 104.
    pos += static_cast<uint64_t>(n);
    ++lines;
  }
  if (std::ferror(f.get())) {
    trace(format("[logscan] log_extract: %s read error\n", path.c_str()));
    r.failed = true;
  }
  std::free(buf);
  r.end = pos;
  return r;
}

// Saturates because LogState holds 32 bits. A plain cast would turn 4294967301 into 5 and send the
// next run back almost to the start of the file.
uint32_t clamp32(uint64_t v) { return v > 0xffffffffULL ? 0xffffffffU : static_cast<uint32_t>(v); }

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

// A file is recognised by its first line, not by its name. If `stored` holds line A with offset
// 500, and the live file now starts with B and the rotated one with A, the rotated file is read
// from 500 and then the live file from 0. A fresh run reads both from their start.
ExtractResult extract(const std::string& messages, const std::string& rotated, bool fresh,
                      const LogState& stored, const std::function<bool(std::string_view)>& consume,
                      const std::function<void(const std::string&)>& trace) {
  ExtractResult res;
  res.state = stored;
  auto take = [&](const FileRead& r) {
    // An unopened or empty file leaves the state alone, so an empty live file right after a
    // rotation keeps the position reached in the rotated one.
    if (r.opened && !r.first.empty()) res.state = LogState{r.first, clamp32(r.end)};
  };

  bool read_live = true;
  uint64_t live_from = 0;
  if (!fresh) {
    auto first = first_line_of(messages);
    if (!first) {
      trace(format("[logscan] log_extract: %s cannot be opened (errno=%d)\n", messages.c_str(),
                   errno));
      return res;  // the position stays where it was
    }
    if (*first == stored.first_line) {
      live_from = stored.offset;
    } else {
      // Rotated: the rest of the old file first, then the new file from its start.
      auto rfirst = first_line_of(rotated);
      if (rfirst) {
        // A different first line means the rotated file is not the one the offset belongs to, so
        // it is read whole.
        uint64_t from = *rfirst == stored.first_line ? stored.offset : 0;
        FileRead r = read_from(rotated, from, false, consume, trace, res.lines);
        take(r);
        // The live file must wait here. The state now names the rotated file, so the next run
        // finds it by its first line and resumes at the refused line.
        if (r.full) {
          res.full = true;
          return res;
        }
      } else {
        trace(format("[logscan] log_extract: %s cannot be opened; skipped\n", rotated.c_str()));
      }
    }
  } else {
    FileRead r = read_from(rotated, 0, false, consume, trace, res.lines);
    take(r);
    if (r.full) {
      res.full = true;
      return res;
    }
  }
  if (read_live) {
    FileRead r = read_from(messages, live_from, true, consume, trace, res.lines);
    // Replaces the rotated file's position, which is right only because that file has been read to
    // its end or could not be read further.
    take(r);
    res.full = r.full;
  }
  return res;
}

}  // namespace qlx::logscan
