#include "testprog/record.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/qlx_format.h"
#include "common/sys.h"

namespace qlx::testprog {

namespace {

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
  if (!type || *type < 1 || *type > 7) return fail("bad record type");
  if (!lines) return fail("bad line count");
  // 16 characters, ",", 16 characters, ",", line feed
  size_t pos = c2 + 1;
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

RecordReader::Fill RecordReader::fill(void* buf, size_t n, size_t& got, Clock::time_point deadline,
                                      const volatile std::sig_atomic_t* stop, int& err) {
  auto* p = static_cast<char*>(buf);
  got = 0;
  while (got < n) {
    if (stop && *stop) return Fill::Timeout;
    auto now = Clock::now();
    if (now >= deadline) return Fill::Timeout;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    // With a stop flag, look at it at least every 100 ms.
    int wait_ms = static_cast<int>(std::min<long long>(left, stop ? 100 : 60000));
    pollfd pfd{fd_, POLLIN, 0};
    int pr = ::poll(&pfd, 1, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return Fill::Error;
    }
    if (pr == 0) continue;
    ssize_t r = ::read(fd_, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      err = errno;
      return Fill::Error;
    }
    if (r == 0) return Fill::Eof;
    got += static_cast<size_t>(r);
  }
  return Fill::Done;
}

ReadResult RecordReader::read(Clock::time_point deadline, const volatile std::sig_atomic_t* stop) {
  ReadResult res;
  char prefix[kPrefixSize];
  size_t got = 0;
  int err = 0;
  switch (fill(prefix, sizeof prefix, got, deadline, stop, err)) {
    case Fill::Done:
      break;
    case Fill::Eof:
      if (got == 0) {
        res.status = ReadStatus::End;
        return res;
      }
      res.status = ReadStatus::Framing;
      res.detail = format("truncated record prefix (%zu of %zu bytes)", got, kPrefixSize);
      return res;
    case Fill::Timeout:
      res.status = ReadStatus::Timeout;
      res.detail = "no whole record prefix before the deadline";
      return res;
    case Fill::Error:
      res.status = ReadStatus::Error;
      res.error = err;
      res.detail = format("read: %s", std::strerror(err));
      return res;
  }
  std::string_view pv(prefix, sizeof prefix);
  if (pv.substr(0, 6) != kMarker || pv[6] != ',' || pv[17] != ',') {
    res.status = ReadStatus::Framing;
    res.detail = "record does not begin with the ONLPTL marker";
    return res;
  }
  auto n = parse_hex_field(pv.substr(7, 10));
  if (!n) {
    res.status = ReadStatus::Framing;
    res.detail = "bad byte count in record prefix";
    return res;
  }
  if (*n == 0 || *n < kHeaderSize) {
    res.status = ReadStatus::Framing;
    res.detail = format("record byte count %lu below the header size", *n);
    return res;
  }
  if (*n > max_) {
    res.status = ReadStatus::Framing;
    res.detail = format("record byte count %lu above the limit of %zu", *n, max_);
    return res;
  }
  std::string payload(*n, '\0');
  switch (fill(payload.data(), payload.size(), got, deadline, stop, err)) {
    case Fill::Done:
      break;
    case Fill::Eof:
      res.status = ReadStatus::Framing;
      res.detail = format("truncated record (%zu of %lu bytes)", got, *n);
      return res;
    case Fill::Timeout:
      res.status = ReadStatus::Timeout;
      res.detail = format("record incomplete at the deadline (%zu of %lu bytes)", got, *n);
      return res;
    case Fill::Error:
      res.status = ReadStatus::Error;
      res.error = err;
      res.detail = format("read: %s", std::strerror(err));
      return res;
  }
  std::string why;
  auto rec = parse_payload(payload, &why);
  if (!rec) {
    res.status = ReadStatus::Framing;
    res.detail = why;
    return res;
  }
  res.status = ReadStatus::Ok;
  res.record = std::move(*rec);
  return res;
}

std::vector<Record> split_records(std::string_view s, ReadStatus* rest) {
  std::vector<Record> out;
  auto stop = [&](ReadStatus st) {
    if (rest) *rest = st;
    return out;
  };
  size_t pos = 0;
  while (pos < s.size()) {
    if (s.size() - pos < kPrefixSize) return stop(ReadStatus::Framing);
    auto pv = s.substr(pos, kPrefixSize);
    if (pv.substr(0, 6) != kMarker || pv[6] != ',' || pv[17] != ',') {
      return stop(ReadStatus::Framing);
    }
    auto n = parse_hex_field(pv.substr(7, 10));
    if (!n || *n < kHeaderSize || *n > kMaxRecordSize) return stop(ReadStatus::Framing);
    if (s.size() - pos - kPrefixSize < *n) return stop(ReadStatus::Framing);
    auto rec = parse_payload(s.substr(pos + kPrefixSize, *n));
    if (!rec) return stop(ReadStatus::Framing);
    out.push_back(std::move(*rec));
    pos += kPrefixSize + *n;
  }
  return stop(ReadStatus::End);
}

}  // namespace qlx::testprog
