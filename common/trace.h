#pragma once
// Trace files: each program's text log under $QLX_log, one record per line beginning with
// the local time "%04d/%02d/%02d %02d:%02d:%02d" and the program's header fields.
// One Trace with an options record serves every program; programs pick a preset.
// The direct design keeps its file open from one line to the next and looks at the path
// before each line: a file renamed or removed by an outside tool is followed at once.
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/qlx_format.h"
#include "common/sys.h"

namespace qlx {

struct TraceOptions {
  enum class Design { Buffered, Direct };
  // Header written after the time and its blank.
  enum class Header {
    None,           // uptimereport: nothing
    PidHostRemote,  // buffered trace: "%u %s (%s):" pid, host, REMOTEHOST or ""
    PidHost,        // module frame: "%u %s:" pid, host
    HostRemote,     // testgate/testrunner/testmenu: "%s %s; " host, REMOTEHOST or "(unknown)"
    Remote,         // parts: "%s; " REMOTEHOST or "(unknown)"
    Host,           // cfgcompare: "%s; " host
    RemotePid,      // snap/capturectl: "%s %u; " REMOTEHOST or "(unknown)", pid
    Thread,         // qlxd: "thr:%08x " thread id
  };
  Design design = Design::Direct;
  Header header = Header::None;
  long long limit = 262144;  // rotate when the file is larger than this
  int generations = 4;       // ".0" .. ".<generations-1>"
  bool lock = false;         // lock on the trace file (or lock_path) while appending
  int lock_seconds = 5;
  std::string lock_path;         // lock file; empty: the trace file itself
  size_t line_max = 511;         // direct: longer lines keep 507 characters + "...\n" (0: no cut)
  size_t slot_size = 512;        // buffered: record size (including the NUL the ring keeps)
  size_t slot_count = 100;       // buffered: records kept
  bool flush_each = false;       // buffered: flush after every record
  bool to_stdout = false;        // write lines to standard output instead of the file
  bool tabs_to_blanks = false;   // qlxd: tabs become blanks
  bool escape_controls = false;  // qlxd: other control characters are written as \xHH
  bool thread_safe = false;      // qlxd: one mutex around every line
  std::string side_path;         // qlxd: lines with "Error","fail","Warn","Info" also go here
  bool ellipsis = true;          // direct: a cut line ends in "...\n"; off: plainly cut
  bool time_blank = true;        // a blank between the time and the header
  size_t text_max = 0;           // the caller's formatted text is cut to this (0: no cut)
  bool off_on_failure = false;   // module frame: a failed flush switches the trace off
  mode_t file_mode = 0666;       // a file created is given this mode, less the umask
};

namespace trace_presets {
TraceOptions buffered(size_t slot_size, size_t slot_count);  // 65536 bytes, 6 generations
TraceOptions diag();                                         // testgate, testrunner, testmenu
TraceOptions parts();                                        // parts
TraceOptions cfgcompare();
TraceOptions snap();  // snap and capturectl
TraceOptions uptimereport();
TraceOptions qlxd(const std::string& side_path);
TraceOptions module_frame(size_t slot_size, size_t slot_count);  // prog_mb.trc etc.
TraceOptions pipeline(const std::string& lock_path);             // devconf_utl
TraceOptions mrx();                                              // debug trace with its defaults
TraceOptions mrx(long long max_size, int max_num);               // debug trace "<name>.trc"
TraceOptions mrx_oplog(long long max_size, int max_num);  // operation log, no blank after time
}  // namespace trace_presets

// A file appended to in batches: opened once per batch (created when missing, so a file an
// outside tool renamed or removed is followed from the next batch on), the lines of a batch
// queued in memory and written with one write call, and the rotation rule of the traces
// ("rotate when the file is larger than the limit", checked before each line) applied to the
// size known in memory, which is what examining the file before each line gives as long as
// nobody else appends to it. Not thread-safe: the owner serialises the calls.
class BatchAppender {
 public:
  BatchAppender() = default;
  // A file created is given `mode`, less the umask.
  BatchAppender(std::string path, long long limit, int generations, mode_t mode = 0666);
  ~BatchAppender();
  BatchAppender(BatchAppender&&) noexcept;
  BatchAppender& operator=(BatchAppender&&) noexcept;

  // Starts a batch; its first line opens the file, so a batch without lines creates none.
  // Outside a batch each append is written at once (open, write, close).
  void begin();
  // Queues one line (rotating first when due); false when the file cannot be opened or an
  // earlier write of the batch failed.
  bool append(std::string_view line);
  // Writes what is queued; the batch goes on.
  bool flush();
  // Writes what is queued and closes the file: the batch ends.
  bool end();
  bool in_batch() const { return batch_; }
  const std::string& path() const { return path_; }

 private:
  bool open_file();
  void close_file();

  std::string path_;
  long long limit_ = 262144;
  int generations_ = 4;
  mode_t mode_ = 0666;
  sys::UniqueFd fd_;
  long long size_ = 0;  // bytes in the file (written ones), as known here
  std::string pending_;
  bool batch_ = false;
};

class Trace {
 public:
  Trace();
  Trace(std::string path, TraceOptions opts);
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // (Re)initialises; 0 or -1.
  int init(std::string path, TraceOptions opts);
  bool initialised() const;
  const std::string& path() const;
  TraceOptions& options();

  // One record; 0, or -1 (not initialised, lock not had, write failed). Never throws.
  int printf(const char* fmt, ...) QLX_PRINTF(2, 3);
  int vprintf(const char* fmt, va_list ap) QLX_PRINTF(2, 0);
  // Records `text` as it is: what printf("%s", text) records, without the formatting.
  int print(std::string_view text);
  // The same, never copied to the side file (for a text that holds words from outside, such
  // as a refused client's request, which must not crowd the side file).
  int print_main_only(std::string_view text);
  // Buffered design: writes the ring out oldest first and empties it.
  int flush();
  // Buffered design: empties the ring without writing.
  int purge();
  // Switches the trace off (printf gives -1 until the next init) and empties the ring.
  void end();
  // Direct design: while held, the records of every thread collect in memory in their order
  // and are written with one write per file when released (or flushed, or when much has
  // collected); see BatchAppender. Holds nest. No effect on buffered, locked or stdout traces.
  void hold();
  void release();
  // Writes what a hold has collected so far; the hold goes on.
  void flush_held();
  // Rotation of any file: ".<g-2>" -> ".<g-1>", ..., ".0" -> ".1", file -> ".0"
  // (sys::rotate_generations: the oldest is removed first; failures are ignored).
  static void rotate(const std::string& path, int generations);
  // Replaces `to` with `from` when `from` exists.
  static void mv_if_exist(const std::string& from, const std::string& to);

 private:
  int print_to(std::string_view text, bool side);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The text with every control character other than a tab and a final line feed written
// as "\xHH", so that text from outside (a client's word, an event) cannot move the
// cursor or forge a line in a log.
std::string escape_controls(std::string_view text);
// The same, appended to `out`.
void append_escaped(std::string& out, std::string_view text);

// The process's trace, for code written against trinit/trprintf/trflush.
Trace& process_trace();
int trinit(const std::string& path, const TraceOptions& opts);
int trprintf(const char* fmt, ...) QLX_PRINTF(1, 2);
int trflush();

}  // namespace qlx
