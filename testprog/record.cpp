/*
 * Builds the records of a test program and takes them apart again. The body functions format the
 * payload text of one record type, make_record puts the header and the byte-count prefix before
 * it, and RecordWriter writes the result. On the other side check_pipedata finds a prefix and
 * parse_payload splits the header, for RecordReader on a live stream and for split_records on text
 * in memory. RecordReader keeps bytes in buf_ between calls, so one reader has to stay with its
 * stream.
 */
#include "testprog/record.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/qlx_format.h"
#include "common/sys.h"

namespace qlx::testprog {

namespace {

// The fixed width lets parse_payload look for the commas behind the two names at fixed places.
std::string cut_pad16(std::string_view s) {
  std::string out(s.substr(0, 16));
  out.resize(16, ' ');
  return out;
}

// "0x" followed by hex digits, the whole of s.
std::optional<unsigned long> parse_hex_field(std::string_view s) {
  if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return std::nullopt;
  auto v = sys::parse_uint(s.substr(2), 0xFFFFFFFFull, 16);
  if (!v) return std::nullopt;
  return static_cast<unsigned long>(*v);
}

}  // namespace

// The byte count covers header and body but not the prefix that carries it. With two-digit type
// and line count the header has 45 bytes, so an 11-byte body gives 56 and the prefix
// ONLPTL,0x00000038, before it.
std::string make_record(int type, int lines, std::string_view program, std::string_view second,
                        std::string_view body) {
  std::string header =
      format("0x%02x,0x%02x,", static_cast<unsigned>(type), static_cast<unsigned>(lines));
  header += cut_pad16(program);
  header += ',';
  header += cut_pad16(second);
  header += ",\n";
  std::string out = format("%s,0x%08x,", std::string(kMarker).c_str(),
                           static_cast<unsigned>(header.size() + body.size()));
  out.reserve(out.size() + header.size() + body.size());
  out += header;
  out += body;
  return out;
}

// Line feeds go too, which keeps a log text on the one line its record declares: a, line feed, b
// becomes ab. Bytes above 0x7F are dropped as well.
std::string printable_only(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u <= 0x7F) out += c;
  }
  return out;
}

std::string log_body(int kind, std::string_view msgno, std::string_view stamp,
                     std::string_view text) {
  std::string no(msgno);
  if (no.size() < 5) no.resize(5, ' ');
  std::string out = format("0x%02x,", static_cast<unsigned>(kind));
  out += no;
  out += ',';
  out += stamp;
  out += ',';
  out += printable_only(text);
  out += '\n';
  return out;
}

std::string status_body(int end_code, unsigned flags, uint32_t next_lba, std::string_view report) {
  std::string out = format("0x%02x,0x%02x,0x%08x,", static_cast<unsigned>(end_code), flags,
                           static_cast<unsigned>(next_lba));
  if (report.empty()) {
    out += ' ';
  } else {
    out += report;
  }
  out += '\n';
  return out;
}

// Starts at 1 for the line feed that status_body adds at the end: a report with one line feed
// inside counts 2.
int status_lines(std::string_view report) {
  int lines = 1;
  for (char c : report) {
    if (c == '\n') ++lines;
  }
  return lines;
}

std::string progress_body(uint32_t elapsed, uint32_t remaining, unsigned percent, unsigned state,
                          std::string_view text) {
  std::string out = format("0x%08x,0x%08x,0x%02x,0x%02x,", static_cast<unsigned>(elapsed),
                           static_cast<unsigned>(remaining), percent, state);
  out += text;
  out += '\n';
  return out;
}

std::string version_body() {
  std::string v(kVersionText.substr(0, 20));
  v.resize(20, ' ');
  v += '\n';
  return v;
}

std::string process_body(uint32_t value) {
  return format("0x%08x\n", static_cast<unsigned>(value));
}

// Sizes are byte counts, so the line feeds that join the question's parts count too. 0x80 is added
// to the choice count when no answer is awaited: 2 choices become 0x82. A choice is cut at its
// first blank before its size is written: yes (y) goes out as yes with 0x03.
std::string operator_body(bool await_answer, const std::vector<std::string>& texts,
                          const std::vector<std::string>& choices) {
  std::string question;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) question += '\n';
    question += texts[i];
  }
  unsigned count = static_cast<unsigned>(choices.size());
  if (!await_answer) count += 0x80;
  std::string out = format("0x%02x,\"", static_cast<unsigned>(question.size()));
  out += question;
  out += format("\",0x%02x,", count);
  for (size_t i = 0; i < choices.size(); ++i) {
    std::string c = choices[i];
    auto blank = c.find(' ');
    if (blank != std::string::npos) c.resize(blank);
    if (i) out += ',';
    out += format("0x%02x,\"", static_cast<unsigned>(c.size()));
    out += c;
    out += '"';
  }
  out += '\n';
  return out;
}

// ---------------------------------------------------------------------------------------

int RecordWriter::setup(std::string_view program, std::string_view second) {
  if (program.empty() || second.empty()) return -1;
  program_ = std::string(program.substr(0, 16));
  second_ = std::string(second.substr(0, 16));
  return 0;
}

int RecordWriter::write(int type, int lines, std::string_view body) const {
  std::string rec = make_record(type, lines, program_, second_, body);
  return sys::write_all(fd_, rec) ? 0 : -1;
}

int RecordWriter::log(int kind, std::string_view msgno, std::string_view stamp,
                      std::string_view text) const {
  return write(kLogRecord, 1, log_body(kind, msgno, stamp, text));
}

int RecordWriter::status(int end_code, unsigned flags, uint32_t next_lba,
                         std::string_view report) const {
  return write(kStatusRecord, status_lines(report), status_body(end_code, flags, next_lba, report));
}

int RecordWriter::progress(uint32_t elapsed, uint32_t remaining, unsigned percent, unsigned state,
                           std::string_view text) const {
  return write(kProgressRecord, 1, progress_body(elapsed, remaining, percent, state, text));
}

int RecordWriter::version() const { return write(kVersionRecord, 1, version_body()); }

int RecordWriter::process(uint32_t value) const {
  return write(kProcessRecord, 1, process_body(value));
}

int RecordWriter::operator_query(bool await_answer, const std::vector<std::string>& texts,
                                 const std::vector<std::string>& choices) const {
  return write(kOperatorRecord, 1, operator_body(await_answer, texts, choices));
}

// ---------------------------------------------------------------------------------------

namespace {

// The most a reader takes from the stream in one read.
constexpr size_t kReadChunk = 4096;

// Whether byte c may stand at position i of a record prefix "ONLPTL,0x%08x,".
bool prefix_byte_ok(size_t i, char c) {
  if (i < 6) return c == kMarker[i];
  if (i == 6 || i == 17) return c == ',';
  if (i == 7) return c == '0';
  if (i == 8) return c == 'x' || c == 'X';
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// How many bytes of `data` from `pos` on agree with the prefix form (at most kPrefixSize).
size_t prefix_match(std::string_view data, size_t pos) {
  size_t i = 0;
  while (i < kPrefixSize && pos + i < data.size() && prefix_byte_ok(i, data[pos + i])) ++i;
  return i;
}

}  // namespace

// Searches from offset on. A whole prefix moves offset behind it and returns the byte count. With
// nullopt, offset is at the first byte of a prefix begun at the end, or else at the size of data.
// Two stray bytes before ONLPTL,0x00000038, give offset 20 and the count 56.
std::optional<size_t> check_pipedata(std::string_view data, size_t& offset) {
  size_t pos = std::min(offset, data.size());
  while (pos < data.size()) {
    size_t at = data.find(kMarker[0], pos);
    if (at == std::string_view::npos) break;
    size_t got = prefix_match(data, at);
    if (got == kPrefixSize) {
      offset = at + kPrefixSize;
      auto n = parse_hex_field(data.substr(at + 7, 10));
      return n ? std::optional<size_t>(*n) : std::nullopt;
    }
    if (at + got == data.size()) {  // a prefix may begin here once more bytes arrive
      offset = at;
      return std::nullopt;
    }
    // Goes on one byte later, not behind the matched part, since the real marker may begin right
    // there: in OONLPTL the second O starts it.
    pos = at + 1;
  }
  offset = data.size();
  return std::nullopt;
}

// Takes the payload without its prefix. The two number fields are found by their commas, the rest
// by fixed positions. The names keep their padding, and why, when given, gets the reason for a
// nullopt.
std::optional<Record> parse_payload(std::string_view p, std::string* why) {
  auto fail = [&](const char* w) -> std::optional<Record> {
    if (why) *why = w;
    return std::nullopt;
  };
  auto c1 = p.find(',');
  if (c1 == std::string_view::npos) return fail("header without type field");
  auto c2 = p.find(',', c1 + 1);
  if (c2 == std::string_view::npos) return fail("header without line-count field");
  auto type = parse_hex_field(p.substr(0, c1));
  auto lines = parse_hex_field(p.substr(c1 + 1, c2 - c1 - 1));
  if (!type) return fail("bad record type");
  if (!lines) return fail("bad line count");
  // 16 characters, ",", 16 characters, ",", line feed
  size_t pos = c2 + 1;
  // 35 bytes from pos to the header's line feed and at least one of body, so an empty body is
  // refused.
  if (p.size() < pos + 36) return fail("header too short");
  if (p[pos + 16] != ',' || p[pos + 33] != ',' || p[pos + 34] != '\n') {
    return fail("bad header layout");
  }
  Record r;
  r.type = static_cast<int>(*type);
  r.lines = static_cast<int>(*lines);
  r.program = std::string(p.substr(pos, 16));
  r.second = std::string(p.substr(pos + 17, 16));
  r.body = std::string(p.substr(pos + 35));
  return r;
}

// Grows buf_ to at least n bytes; those held already count, so nothing is read when they suffice.
// Timeout also stands for the stop flag. err is set for Fill::Error alone.
RecordReader::Fill RecordReader::fill(size_t n, size_t chunk, Clock::time_point deadline,
                                      const volatile std::sig_atomic_t* stop, int& err) {
  char tmp[kReadChunk];
  while (buf_.size() < n) {
    // A stream that never pauses must not outlast the deadline: it ends the read even when
    // more is ready.
    if (Clock::now() >= deadline) return Fill::Timeout;
    auto w = sys::wait_readable(fd_, deadline, stop);
    if (!w) {
      err = w.error().code;
      return Fill::Error;
    }
    if (*w != sys::Wait::Ready) return Fill::Timeout;  // the deadline, or the stop flag
    // With chunk 0 no byte beyond n is taken from the stream: 18 wanted and 5 held ask for 13. A
    // chunk allows more, up to the size of tmp.
    size_t want = std::min(n - buf_.size() + chunk, sizeof tmp);
    auto r = sys::read_some(fd_, tmp, want);
    if (!r) {
      if (r.error().code == EAGAIN) continue;  // a non-blocking pipe: wait again
      err = r.error().code;
      return Fill::Error;
    }
    if (*r == 0) return Fill::Eof;
    buf_.append(tmp, *r);
  }
  return Fill::Done;
}

// Finds a prefix, checks its byte count, waits for the payload and parses it. A timeout leaves the
// bytes of a begun record in buf_, so the next call goes on with the same record.
ReadResult RecordReader::read(Clock::time_point deadline, const volatile std::sig_atomic_t* stop) {
  ReadResult res;
  auto skip = [&](size_t n) {
    if (n == 0) return;
    if (res.skipped_head.size() < kSkipSampleMax)
      res.skipped_head.append(buf_, 0, std::min(n, kSkipSampleMax - res.skipped_head.size()));
    res.skipped += n;
    buf_.erase(0, n);
  };
  int err = 0;
  auto failed = [&](Fill f, const std::string& what) {
    if (f == Fill::Timeout) {
      res.status = ReadStatus::Timeout;
      res.detail = what;
    } else {
      res.status = ReadStatus::Error;
      res.error = err;
      res.detail = format("read: %s", std::strerror(err));
    }
    return res;
  };
  // The prefix, searched for when the bytes at hand do not begin with one.
  size_t n = 0;
  for (;;) {
    // While searching, take what the stream has at hand rather than a byte at a time.
    Fill f = fill(kPrefixSize, res.skipped ? kReadChunk : 0, deadline, stop, err);
    size_t off = 0;
    auto size = check_pipedata(buf_, off);
    // With a prefix found, off is behind it, so its size is taken back and buf_ begins with the
    // prefix: off 20 drops 2 bytes. Otherwise the bytes that cannot begin a prefix go.
    skip(size ? off - kPrefixSize : off);
    if (size) {
      n = *size;
      break;
    }
    if (res.skipped > kMaxSkip) {
      res.status = ReadStatus::Framing;
      res.detail = format("no record marker in %zu bytes", res.skipped);
      return res;
    }
    if (f == Fill::Done) continue;
    if (f != Fill::Eof) return failed(f, "no whole record prefix before the deadline");
    // A stream that ends with buf_ empty counts as End even when bytes were skipped before;
    // res.skipped tells of them.
    if (buf_.empty()) {
      res.status = ReadStatus::End;
      return res;
    }
    res.status = ReadStatus::Framing;
    res.detail = format("truncated record prefix (%zu of %zu bytes)", buf_.size(), kPrefixSize);
    return res;
  }
  if (n < kHeaderSize) {
    res.status = ReadStatus::Framing;
    res.detail = format("record byte count %zu below the header size", n);
    return res;
  }
  // Checked before the payload is waited for, so a wrong count cannot make buf_ grow far past the
  // limit.
  if (n > max_) {
    res.status = ReadStatus::Framing;
    res.detail = format("record byte count %zu above the limit of %zu", n, max_);
    return res;
  }
  Fill f = fill(kPrefixSize + n, 0, deadline, stop, err);
  if (f == Fill::Eof) {
    res.status = ReadStatus::Framing;
    res.detail = format("truncated record (%zu of %zu bytes)", buf_.size() - kPrefixSize, n);
    return res;
  }
  if (f != Fill::Done) {
    return failed(f, format("record incomplete at the deadline (%zu of %zu bytes)",
                            buf_.size() - kPrefixSize, n));
  }
  std::string why;
  auto rec = parse_payload(std::string_view(buf_).substr(kPrefixSize, n), &why);
  // Removed before the result is looked at, so after a payload that does not parse the next call
  // goes on behind it.
  buf_.erase(0, kPrefixSize + n);
  if (!rec) {
    res.status = ReadStatus::Framing;
    res.detail = why;
    return res;
  }
  res.status = ReadStatus::Ok;
  res.record = std::move(*rec);
  return res;
}

// Stricter than RecordReader: nothing is skipped, and the first fault ends the split with Framing
// in rest. The records before it are still returned. Text used up exactly gives End, as does an
// empty one.
std::vector<Record> split_records(std::string_view s, ReadStatus* rest) {
  std::vector<Record> out;
  auto stop = [&](ReadStatus st) {
    if (rest) *rest = st;
    return out;
  };
  size_t pos = 0;
  while (pos < s.size()) {
    size_t off = pos;
    // The view stops one prefix behind pos, so check_pipedata cannot find a marker further on; a
    // match has to start at pos itself.
    auto n = check_pipedata(s.substr(0, pos + kPrefixSize), off);
    if (!n || off != pos + kPrefixSize) return stop(ReadStatus::Framing);
    if (*n < kHeaderSize || *n > kMaxRecordSize) return stop(ReadStatus::Framing);
    if (s.size() - pos - kPrefixSize < *n) return stop(ReadStatus::Framing);
    auto rec = parse_payload(s.substr(pos + kPrefixSize, *n));
    if (!rec) return stop(ReadStatus::Framing);
    out.push_back(std::move(*rec));
    pos += kPrefixSize + *n;
  }
  return stop(ReadStatus::End);
}

}  // namespace qlx::testprog
