#pragma once
// The file library of the device-configuration pipeline: files opened, read, written and
// copied under lock files; logical files whose place and limits come from devconf.ini;
// CSV splitting and trimming; numbered messages to the event FIFO and the trace; the
// buffered pipeline trace; ISO dates; the liveness check of processes and the process
// registry.
//
// devconf_refresh and devconf_refresh_all use the library as it is (Variant::Devconf).
// TreeAssembler uses Variant::Xmltree: its settings file is its own INI, its messages go
// to its trace only, it trims blanks only and its %VAR% paths may hold sub-directories.
//
// Results follow the pipeline's conventions: 0 success and 1 failure unless an operation
// says otherwise; every failure is also written to the trace as a level-1 line.
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/lock.h"
#include "common/qlx_format.h"
#include "common/sys.h"
#include "common/trace.h"

namespace qlx::devconf {

enum class Variant {
  Devconf,  // devconf_refresh, devconf_refresh_all (and the outside devconf tool)
  Xmltree,  // TreeAssembler
};

struct UtlOptions {
  Variant variant = Variant::Devconf;
  // The settings file read by get_sysfile_info: a %VAR%/name text or a plain path.
  std::string sysfile = "%QLX_config%/devconf.ini";
  // Repetitions of a failed line read or write, and the seconds slept before each.
  int retry_times = 0;
  int retry_interval = 0;

  static UtlOptions devconf();
  // ini: the INI accepted with -I; empty: "%QLX_config%/treeassembler.ini".
  static UtlOptions xmltree(std::string ini = {});
};

// ------------------------------------------------------------------ files

enum class OpenMode { Read = 0, Write = 1, ReadWrite = 2 };
enum class NameKind { Logical = 0, Path = 1 };

enum class OpenResult {
  Ok = 0,
  BadArgument = 1,  // bad argument or a logical file that cannot be resolved
  Refused = 2,      // refused by the mode or size check of a logical file
  Failed = 3,       // missing for reading, size unknown, lock not had, open failed
};

enum class ReadResult { Line = 0, Error = 1, End = 2 };

// Which lines file_read hands back.
enum class ReadLines {
  SkipComments = 0,  // lines beginning with "#" are skipped
  All = 1,
};

// A stream opened by Utl::file_open. It owns its file and, for a locked open, its own lock
// descriptor, so closing one stream never releases another stream's lock.
//
// A stream opened for reading (or reading and writing) is a FILE. A stream opened for
// writing is a descriptor written with write(2) through the stream's own buffer: whatever
// the program handed over is either in the file or reported as lost, never dropped in a
// library's buffer after a failed flush. Once a write has failed for good, every later
// write and the close fail too.
class FileStream {
 public:
  FileStream() = default;
  ~FileStream();
  FileStream(FileStream&&) noexcept;
  FileStream& operator=(FileStream&&) noexcept;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  bool is_open() const { return file_ != nullptr || out_.valid(); }
  // The FILE of a stream opened for reading; null for a stream opened for writing.
  std::FILE* get() const { return file_.get(); }
  const std::string& path() const { return path_; }
  bool locked() const { return lock_.held(); }
  // A write to this stream has failed for good.
  bool write_failed() const { return write_error_.has_value(); }
  // Position for a later seek (ftello); -1 on failure.
  off_t tell() const;
  bool seek(off_t pos);

  // Bytes collected before they are written out.
  static constexpr size_t kWriteBuffer = size_t{64} * 1024;

 private:
  friend class Utl;
  sys::UniqueFile file_;
  sys::UniqueFd out_;  // a stream opened for writing
  std::string wbuf_;   // its bytes not yet written
  std::optional<sys::Error> write_error_;
  LockFile lock_;
  std::string path_;
  char* buf_ = nullptr;  // getline buffer
  size_t cap_ = 0;
  void reset();
};

// A logical file's setting from the settings file.
struct FileSetting {
  enum class Mode { R, RW };
  Mode mode = Mode::R;
  long long size = 0;
  std::string path;
};

// 0 allowed, 2 refused (the check itself has no bad argument left to refuse).
int check_file_setting(const FileSetting& setting, OpenMode mode, long long actual_size);

// ------------------------------------------------------------------ text

// Splits a CSV line into `count` fields, each cut to field_max characters: blanks between
// fields are skipped, a field in double quotes runs to the next double quote and the walk
// continues after the first comma from the start of the quoted text, a lone comma is an
// empty field. The line ends at a NUL byte, a line feed or (unless stop_at_cr is false) a
// carriage return. Missing fields are empty.
std::vector<std::string> get_csv_data(std::string_view line, size_t count, size_t field_max = 2047,
                                      bool stop_at_cr = true);

enum class TrimKind {
  Controls,    // bytes below 0x20 and from 0x80 become blanks, then blanks are trimmed
  BlanksOnly,  // only leading and trailing blanks are removed
};
void trim(std::string& text, TrimKind kind = TrimKind::Controls);
std::string trimmed(std::string_view text, TrimKind kind = TrimKind::Controls);

// Local time of `t` as "%Y-%m-%dT%H:%M:%S" and the offset of local standard time
// ("+09:00", "-05:00", "+00:00"); nullopt when the time cannot be converted.
std::optional<std::string> get_now_date(time_t t = std::time(nullptr));

// The command name of a program: its base name without anything from the first "." on.
std::string command_name(std::string_view argv0);

// ------------------------------------------------------------------ processes

struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;     // the session the process belongs to
  std::string args;  // the argument line, arguments joined by blanks
  bool defunct = false;
};
// Every process of the host, read from /proc.
std::vector<ProcessInfo> list_processes();
// One process, read from /proc; nullopt when there is no such process.
std::optional<ProcessInfo> process_info(pid_t pid);

// One record of the process registry: state ("0" running, "1" ended), process name,
// process id, command name and the date of the start or the end.
struct RegistryRecord {
  std::string state, process, pid, command, date;
  std::string line() const;
  static RegistryRecord parse(std::string_view line);
};

// Allocations cut from 64 KB pages kept in a list and released together (the outside
// devconf tool builds its XML trees with it).
class PageArena {
 public:
  static constexpr size_t kPageSize = 65536;
  // A block of n bytes (1 to 65536), zeroed; nullptr for a size outside that range.
  void* allocate(size_t n);
  // Releases every page.
  void release();
  size_t pages() const { return pages_.size(); }

 private:
  struct Page {
    std::unique_ptr<char[]> mem;
    size_t used = 0;
  };
  std::vector<Page> pages_;
};

// Inserts the directory named by QLX_PN (which must begin with "PN") before the file name
// of a path; nullopt when QLX_PN is unset or does not begin with "PN".
std::optional<std::string> make_pn_filepath(std::string_view path);
// Inserts "MB" before the file name of a path.
std::string get_pn_mb(std::string_view path);

// ------------------------------------------------------------------ the library

class Utl {
 public:
  explicit Utl(UtlOptions opts = UtlOptions::devconf());
  // Flushes trace records still in memory.
  ~Utl();
  Utl(const Utl&) = delete;
  Utl& operator=(const Utl&) = delete;

  const UtlOptions& options() const { return opts_; }
  UtlOptions& options() { return opts_; }
  Variant variant() const { return opts_.variant; }

  // ---- files

  OpenResult file_open(FileStream& out, OpenMode mode, const std::string& name, bool lock,
                       NameKind kind, bool binary = false);
  // Closes the stream (reporting a failed close of a written file) and releases its lock.
  // The lock file stays: removing it would let a later process lock a new file while an
  // earlier one still holds the old.
  int file_close(FileStream& stream);
  // Reads one whole line with its line feed.
  ReadResult file_read(std::string& line, FileStream& stream,
                       ReadLines which = ReadLines::SkipComments);
  // Writes the text as one line, adding the line feed when missing; 1 when the text is
  // longer than `limit` or every attempt failed.
  int file_write(std::string_view text, FileStream& stream, size_t limit = static_cast<size_t>(-1));
  // Writes the text as it is (no line feed added); 1 when it is lost.
  //
  // A stream opened for writing collects the text in its buffer and writes the buffer out
  // with write(2) when it is full and at the close. A write that fails is repeated for the
  // part not yet written, retry_times more times with retry_interval seconds before each;
  // when every attempt failed, the stream's error is kept: this and every later write, and
  // the close, fail. A stream opened for reading and writing is written and flushed at once;
  // its failed write is not repeated (the position of a part written would be unknown).
  int file_put(std::string_view text, FileStream& stream);
  // Replaces the file that `locked` holds open (under its lock) with `content`: written to
  // a temporary file in the same directory and renamed, so readers see the old file or the
  // new one, never a part.
  int replace_locked(const FileStream& locked, std::string_view content);
  // The same for a path whose lock the caller holds (or that needs none).
  int replace_file(const std::string& path, std::string_view content);
  // Copies source to destination byte for byte, under the destination's lock, replacing the
  // destination at once when the copy is complete.
  int file_copy(const std::string& source, const std::string& destination);
  // Copies each source to its destination as one change: under the locks of every
  // destination, all copies are first written whole beside their destinations and only then
  // renamed into place, in the order given. A copy that cannot be prepared leaves every
  // destination as it was and nothing behind.
  int file_copy_all(const std::vector<std::pair<std::string, std::string>>& copies);
  // The same copy made by the host's copy program.
  int file_copy_os(const std::string& source, const std::string& destination);
  // The lock file of a data file: QLX_temp/<base name>, or QLX_temp/<base name>.lock when
  // the data file itself lies in QLX_temp or below it. nullopt without "/" or QLX_temp.
  static std::optional<std::string> lock_path_for(const std::string& path);

  // ---- settings

  // The value of key in [section] of the settings file, cut to out_size - 1 characters;
  // `def` when the section or key is missing; nullopt on a bad argument or an unreadable
  // settings file.
  std::optional<std::string> get_sysfile_info(std::string_view section, std::string_view key,
                                              std::string_view def, size_t out_size);
  std::optional<FileSetting> get_file_setting(std::string_view logical_name);
  // %VAR%/name expanded; nullopt when the text is malformed, the variable is unset or the
  // result does not fit into out_size bytes with its NUL.
  std::optional<std::string> get_file_path(std::string_view text, size_t out_size = 512);
  // The settings file's path.
  std::optional<std::string> sysfile_path();
  // True when devconf.ini (the settings file) exists.
  bool check_sysfile();
  // The QLX version: the first non-empty line (not beginning with "#" in the tree variant)
  // of the qlx_version file.
  std::optional<std::string> get_version_data();
  // The file's size, or -1 (a missing file is traced as such).
  long long get_file_size(const std::string& path);

  // ---- messages and trace

  // Sends the message as an event (Variant::Devconf) and writes it to the trace.
  int out_message(const char* fmt, ...) QLX_PRINTF(2, 3);
  // As out_message, 1 when the event could not be written.
  int send_devconf_event(const char* fmt, ...) QLX_PRINTF(2, 3);
  // Formats, adds the line feed and sends, without trace.
  static int Tmpevent(const char* fmt, ...) QLX_PRINTF(1, 2);
  // A trace line; level 0 only in debug trace mode (never in the tree variant).
  void dbg(int level, const char* fmt, ...) QLX_PRINTF(3, 4);
  // Pipeline trace QLX_log/<name> with its lock QLX_temp/<name>; 0 or 1.
  int Tmptrinit(const std::string& name);
  // A trace line flushed at once under a one-second lock (PkgLister).
  int Tmptrprintf(const char* fmt, ...) QLX_PRINTF(2, 3);
  // Trace set-up from [devconf_trace] of devconf.ini, or from [treeassembler_trace] of
  // QLX_config/treeassembler.ini in the tree variant.
  int trinit_from_settings();
  // Writes out records still in memory.
  void flush_trace();
  bool trace_on() const;
  // "-b" turns debug trace mode on (0); anything else sends E0274 (1).
  int check_option(std::string_view option);
  bool debug_mode() const { return debug_; }
  void set_debug_mode(bool on) { debug_ = on; }

  // ---- processes

  // 1 when a process whose argument line holds `command` lives with this pid, 0 otherwise.
  static int check_process(std::string_view command, pid_t pid);
  // Registers the calling process as running in the process registry.
  int set_processfile_start(std::string_view command, std::string_view process);
  // Marks the calling process's record ended.
  int set_processfile_end(std::string_view command, std::string_view process);
  // Marks the record of another process ended (one that ended without doing so itself).
  int set_processfile_end(std::string_view command, std::string_view process, pid_t pid);
  // The records of the process registry (read under its locks); nullopt when it cannot be
  // read.
  std::optional<std::vector<RegistryRecord>> read_processfile();
  // Marks every running record among the first twelve ended.
  int reset_processfile();
  // Name and pid of the running devconf_refresh_all, or of devconf_refresh when none runs.
  std::optional<std::pair<std::string, pid_t>> get_update_process();
  // The pid of the running QLX_bin/devconf_refresh (0 when none): 0; more than one: E0278
  // and 2.
  int check_devconf_process(pid_t& pid);
  // Pids and parent pids of the processes of this command name (at most 1000).
  static std::vector<std::pair<pid_t, pid_t>> get_act_process(std::string_view name);
  static int conf_process_kill(pid_t pid);
  static pid_t get_my_process();
  // The date of the root line of the current configuration file: 0 found, 2 not found or
  // not readable, 1 error. side: "", "SB" or "MB".
  int get_renewal_date(std::string_view side, std::string& date);

  // Allocation that refuses 0 bytes with a trace line.
  std::unique_ptr<char[]> malloc_block(size_t n);

 private:
  void trace_text(const std::string& text, int lock_seconds);
  std::optional<std::string> expand_path(std::string_view text, size_t out_size, bool nested);
  std::string vformat_max(const char* fmt, va_list ap, size_t max) QLX_PRINTF(2, 0);
  int vout_message(bool trace, const char* fmt, va_list ap) QLX_PRINTF(3, 0);
  bool open_stream(FileStream& out, const std::string& path, OpenMode mode, bool binary);
  bool open_registry(LockFile& outer, FileStream& in);
  int rewrite_registry(bool start, std::string_view command, std::string_view process, pid_t pid);
  sys::Status write_retrying(int fd, std::string_view data, const std::string& path);
  int flush_stream(FileStream& stream);

  UtlOptions opts_;
  bool debug_ = false;
  Trace trace_;
  std::string trace_lock_;
};

// Text of a message of the two variants.
inline constexpr const char* kE0279Devconf =
    "E0279:Failed to load composition information envitonment file.";
inline constexpr const char* kE0279Xmltree =
    "E0279:Failed to load composition information environment file.";
inline constexpr const char* kE0265 = "E0265:QLX environment variable cannot be read.";
inline constexpr const char* kE0297 = "E0297:Failed to setup of trace.";

}  // namespace qlx::devconf
