#pragma once
// tracelog: the rotating log of the class-based programs, and the numbering of their
// messages.
//
// One line per message:
//   "%s.%03.0f %c %04X : %s  (%s:%ld)\n"
// local time "%Y/%m/%d %H:%M:%S", milliseconds (rounded), type letter I/E/W/D/?, code, text,
// and the base name and line of the source that wrote it. A line longer than 1023
// characters is cut there (and has no line feed).
//
// Lines collect in a buffer of 64 KiB and reach the file when it is full, at once for error
// and warning lines, and at the latest with the first line written a second after the last
// flush; closing, rotating and flush() write out what is held.
//
// The log rotates by size into generations "<path>.0" (newest) to "<path>.<N>" (oldest),
// before a line that would make the file larger than the limit. The size is kept in memory
// (the file's size when opened, plus every line written since), which is what the file
// gives as long as nobody else appends to it.
// A rotation that cannot remove or rename a generation throws ANALYZER_EXCEPTION; the
// rename is retried as the program's settings say (RENAME_RETRY_OPTN, RENAME_RETRY_CNT,
// RENAME_RETRY_SLEEP of program_ini_data(), globals.h).
//
// Error lines written while the log is closed go to standard output as
// "Error (%04X) : %s\n"; other lines are then dropped.
//
// Usual call: g_log_trc.write(kMsgError, 0xF000 + get_msgno_from_filename(0, __FILE__),
//                             text, __FILE__, __LINE__)
// or the macros QLX_TRC_INFO / QLX_TRC_ERROR below.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "common/qlx_format.h"

namespace qlx::classlib {

// Message types.
inline constexpr int kMsgInfo = 1;
inline constexpr int kMsgError = 2;
inline constexpr int kMsgWarning = 3;
inline constexpr int kMsgDebug = 13;

// Thrown by value by the log rotation; the program's top level catches it.
struct ANALYZER_EXCEPTION {
  std::uint32_t code = 0;
  std::string text;  // at most 1023 characters
};

// Rotation failures.
inline constexpr std::uint32_t kTracelogRemoveFailed = 0xF120;
inline constexpr std::uint32_t kTracelogRenameFailed = 0xF121;
// Code of the log's own open and close failures.
inline constexpr int kTracelogOwnCode = 0x0200;

class tracelog {
 public:
  tracelog() = default;  // closed, no size limit
  virtual ~tracelog();   // close()
  tracelog(const tracelog&) = delete;
  tracelog& operator=(const tracelog&) = delete;

  // Closes a file still open, stores path, limit (size_kb x 1024 bytes; 0: no limit) and the
  // highest suffix number, then reopen(). 0 or -1.
  int open(const std::string& path, long size_kb, int max_suffix);
  // Opens the stored path for appending, positioned at its end; 0. With an empty path or when
  // it cannot be opened the log stays closed, "Error (0200) : Open failed logfile "<path>"."
  // is printed on standard output and the result is -1.
  int reopen();
  // fclose; 0, or -1 after printing "Error (0200) : fclose() was failed!!" on standard
  // output. The log is closed either way (also 0 when it was not open).
  int close();
  // Writes the lines held in the buffer to the file; 0, or -1 when that failed.
  int flush();
  // Writes one line (see above), rotating first when the file would grow past the limit.
  // 0, or -1 when the line could not be formed or a rotation's close or reopen failed (the
  // line is then lost). Throws ANALYZER_EXCEPTION when a rotation cannot remove or rename.
  int write(int type, int code, std::string_view text, const char* src_file, long src_line);
  // Forms the line into out (cut at 1023 characters); its length, or -1 when the log is
  // closed.
  int create_msg(int type, int code, std::string_view text, const char* src_file, long src_line,
                 std::string& out) const;
  // One rotation step: the file of step n (-1: the live file, else "<path>.<n>") moves to
  // "<path>.<n+1>", making room first (sys::rotate_generations, moving only up to the first
  // missing generation: a missing file of step n leaves nothing to do); beyond the highest
  // suffix number it is removed. 0, or throws ANALYZER_EXCEPTION (kTracelogRemoveFailed /
  // kTracelogRenameFailed).
  int pushback_old(int n);

  bool is_open() const { return fp_ != nullptr; }
  const std::string& path() const { return path_; }

 private:
  std::FILE* fp_ = nullptr;
  std::string path_;
  long long limit_ = 0;  // bytes; 0: no limit
  int max_suffix_ = 0;
  // Bytes in the file as known here: its size when opened, plus every line written since.
  long long size_ = 0;
  std::unique_ptr<char[]> buffer_;                 // the stream's buffer
  std::chrono::steady_clock::time_point flushed_;  // when the buffer was last written out
};

// printf-style formatting of a message text, cut to 923 characters (the record size of the
// class library's messages).
std::string tracef(const char* fmt, ...) QLX_PRINTF(1, 2);

// The message code of a source unit: base + local number for the units of the message table
// (the base name of src_path after its last "\" or else "/", without its extension), 0xFFF
// for an unknown unit or a local number outside the unit's range.
int get_msgno_from_filename(int local_number, std::string_view src_path);

// The program's trace log (globals.h).
extern tracelog g_log_trc;

}  // namespace qlx::classlib

// Information and error lines of g_log_trc (globals.h) with the calling unit's message code
// (local number n): information lines carry the code, error lines 0xF000 plus it.
#define QLX_TRC_INFO(n, text)                                                               \
  ::qlx::classlib::g_log_trc.write(::qlx::classlib::kMsgInfo,                               \
                                   ::qlx::classlib::get_msgno_from_filename((n), __FILE__), \
                                   (text), __FILE__, __LINE__)
#define QLX_TRC_ERROR(n, text)                                                            \
  ::qlx::classlib::g_log_trc.write(                                                       \
      ::qlx::classlib::kMsgError,                                                         \
      0xF000 + ::qlx::classlib::get_msgno_from_filename((n), __FILE__), (text), __FILE__, \
      __LINE__)
