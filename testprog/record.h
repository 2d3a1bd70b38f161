#pragma once
// Test-program records: the framed messages a test program sends its starter on standard
// output, and the one reader every starter (tests, testrunner, patrol) uses for them.
//
// A record is "ONLPTL," + "0x%08x" (byte count N of the rest) + "," + a 45-byte header
// "0x%02x,0x%02x,%-16s,%-16s,\n" (type, line count, program name, second name) + the body.
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qlx::testprog {

enum RecordType : int {
  kLogRecord = 1,
  kStatusRecord = 2,
  kProgressRecord = 3,
  kHddInfoRecord = 4,
  kVersionRecord = 5,
  kProcessRecord = 6,
  kOperatorRecord = 7,
};

// End codes of the status record (and the exit statuses of a normal end).
enum EndCode : int {
  kEndOk = 1,
  kEndCancel = 2,
  kEndCompleted = 3,
  kEndNg = 4,
  kEndSkip = 5,
  kEndAbort = 6,
};

// Status-record flag bits.
inline constexpr unsigned kFlagNextLbaValid = 1;
inline constexpr unsigned kFlagReport = 2;
inline constexpr unsigned kFlagTestError = 4;

// Process-record values around a log-file rotation.
inline constexpr unsigned kRotationBegins = 1;
inline constexpr unsigned kRotationEnded = 2;

// The version text of the version record and the reports.
inline constexpr std::string_view kVersionText = "3.6.1-100407162353";

inline constexpr std::string_view kMarker = "ONLPTL";
inline constexpr size_t kPrefixSize = 18;  // "ONLPTL,0x%08x,"
inline constexpr size_t kHeaderSize = 45;  // while the line count stays below 256
// The largest byte count a reader accepts; a larger one is a framing error.
inline constexpr size_t kMaxRecordSize = 1 << 20;

// ---------------------------------------------------------------------------------------
// Building records

// The whole frame: prefix, header and body. Names are cut to 16 characters and padded.
std::string make_record(int type, int lines, std::string_view program, std::string_view second,
                        std::string_view body);

// Bodies of the record types.
// Log record: the text loses every byte below 0x20 and above 0x7F.
std::string log_body(int kind, std::string_view msgno, std::string_view stamp,
                     std::string_view text);
// Status record: report empty gives a single blank.
std::string status_body(int end_code, unsigned flags, uint32_t next_lba, std::string_view report);
// Line count of a status record carrying this report text.
int status_lines(std::string_view report);
std::string progress_body(uint32_t elapsed, uint32_t remaining, unsigned percent, unsigned state,
                          std::string_view text);
std::string version_body();
std::string process_body(uint32_t value);
// Operator record: texts joined by line feeds; choices cut at their first blank.
std::string operator_body(bool await_answer, const std::vector<std::string>& texts,
                          const std::vector<std::string>& choices);

// The log text with every byte below 0x20 or above 0x7F removed.
std::string printable_only(std::string_view text);

// ---------------------------------------------------------------------------------------
// Writing records

// Writes whole records to one descriptor (standard output by default); a record is built
// whole and written with a loop until complete, so a pipe may take it in pieces.
class RecordWriter {
 public:
  explicit RecordWriter(int fd = 1) : fd_(fd) {}
  // Stores both names, each cut to 16 characters; -1 when either is empty.
  int setup(std::string_view program, std::string_view second);
  const std::string& program() const { return program_; }
  const std::string& second() const { return second_; }
  int fd() const { return fd_; }
  void set_fd(int fd) { fd_ = fd; }

  // 0, or -1 when the record could not be written whole.
  int write(int type, int lines, std::string_view body) const;
  int log(int kind, std::string_view msgno, std::string_view stamp, std::string_view text) const;
  int status(int end_code, unsigned flags, uint32_t next_lba, std::string_view report) const;
  int progress(uint32_t elapsed, uint32_t remaining, unsigned percent, unsigned state,
               std::string_view text) const;
  int version() const;
  int process(uint32_t value) const;
  int operator_query(bool await_answer, const std::vector<std::string>& texts,
                     const std::vector<std::string>& choices) const;

 private:
  int fd_;
  std::string program_;
  std::string second_;
};

// ---------------------------------------------------------------------------------------
// Reading records

struct Record {
  int type = 0;  // as sent: a well-framed record of a type outside 1 to 7 is handed on too
  int lines = 0;
  std::string program;  // as sent, with its padding
  std::string second;
  std::string body;  // everything after the header's line feed
};

enum class ReadStatus {
  Ok,       // one whole record
  End,      // end of the stream before the first byte of a record
  Framing,  // bad or oversized count, bad header, a truncated record, or no marker in reach
  Timeout,  // the deadline passed (or the stop flag was raised) before the record was whole
  Error,    // a read failed
};

// How many bytes a reader skips in search of the next marker before it gives up.
inline constexpr size_t kMaxSkip = 1 << 20;
// How many of the skipped bytes a result keeps for the reader's trace.
inline constexpr size_t kSkipSampleMax = 64;

struct ReadResult {
  ReadStatus status = ReadStatus::Error;
  Record record;       // for Ok
  std::string detail;  // what went wrong, for the reader's trace
  int error = 0;       // errno for Error
  // Bytes that stood where a record prefix should have begun and were passed over in search
  // of the next marker (a stray line of standard error, the rest of a broken record), and
  // the first of them. Set with whatever status the read ended.
  size_t skipped = 0;
  std::string skipped_head;
};

// The marker search: finds the next well-formed record prefix ("ONLPTL", a comma, "0x" and
// eight hexadecimal digits, a comma) in `data` at or after `offset`. Found: `offset` moves past
// the prefix and the record's byte count is returned. Not found: `offset` moves to where a
// prefix may still begin once more bytes arrive (the end of `data` when no byte there can be
// the start of one), and nullopt.
std::optional<size_t> check_pipedata(std::string_view data, size_t& offset);

// Parses the N bytes that follow the prefix (header and body). The record type must be a
// hexadecimal number; which types a reader acts on is the reader's business.
std::optional<Record> parse_payload(std::string_view payload, std::string* why = nullptr);

// Reads records from a pipe or a file: 18 bytes of prefix, then exactly N bytes, under one
// deadline; N above the cap is a framing error. Where a prefix should begin but none does,
// the reader searches forward for the next marker (at most kMaxSkip bytes) and goes on from
// there; the result tells what it passed over. Bytes read past a record are kept for the next
// call, so one reader serves a stream from start to end.
class RecordReader {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RecordReader(int fd, size_t max_size = kMaxRecordSize) : fd_(fd), max_(max_size) {}
  // Reads one record. The wait ends at the deadline, or soon after *stop becomes non-zero.
  ReadResult read(Clock::time_point deadline, const volatile std::sig_atomic_t* stop = nullptr);
  ReadResult read_for(std::chrono::milliseconds limit,
                      const volatile std::sig_atomic_t* stop = nullptr) {
    return read(Clock::now() + limit, stop);
  }

 private:
  enum class Fill { Done, Eof, Timeout, Error };
  // Reads until buf_ holds at least n bytes (at most `chunk` bytes more than that when
  // `chunk` is not 0).
  Fill fill(size_t n, size_t chunk, Clock::time_point deadline,
            const volatile std::sig_atomic_t* stop, int& err);
  int fd_;
  size_t max_;
  std::string buf_;  // read and not yet handed on
};

// Splits a whole captured stream into records (for files and tests). Strict: stops at the
// first byte that does not begin a whole, well-framed record; *rest gets the status of that
// stop (ReadStatus::End when the stream ended cleanly).
std::vector<Record> split_records(std::string_view stream, ReadStatus* rest = nullptr);

}  // namespace qlx::testprog
