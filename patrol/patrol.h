#pragma once
// The patrol context: everything a patrol process keeps for its one run (the run mode, the
// paths, the message lists, the log buffers, the trace, the run state, the data-file table
// and the routes to the event FIFO, syslog and the monitor). Every unit of patrol works on
// one Patrol object, so each can be tested in-process with its own clock and sinks.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/qlx_format.h"
#include "common/sys.h"
#include "common/trace.h"
#include "patrol/clock.h"
#include "patrol/datafiles.h"
#include "patrol/msgfile.h"
#include "patrol/msgformat.h"
#include "patrol/runstate.h"
#include "patrol/settings.h"

namespace qlx::patrol {

inline constexpr const char* kVersion = "3.6.1-100407162353";
inline constexpr const char* kUsage =
    "patrol.exe {QLXstart|QLXend|reload|confchg|start|pastart|version} [debug]";

// Mode numbers (the low four bits of entry_cmd); also the kinds of change-history entries.
enum Mode : int {
  kModeNone = 0,
  kModeQLXstart = 1,
  kModeStart = 3,
  kModeReload = 4,
  kModeConfchg = 5,
  kModePastart = 7,
};
inline constexpr unsigned char kDebugBit = 0x10;

// Routing flags of ptl_printf.
inline constexpr unsigned kRouteLog = 0x0001;     // pat_log
inline constexpr unsigned kRouteSyslog = 0x0002;  // the system-log collection pat_sys.log
inline constexpr unsigned kRouteTrc = 0x0004;     // pat_trc
inline constexpr unsigned kRouteDbg = 0x0008;     // pat_dbg, in debug mode only
inline constexpr unsigned kRouteEvent = 0x0010;   // an event
inline constexpr unsigned kIsFormat = 0x1000;     // the text is a format
inline constexpr unsigned kIsNumber = 0x2000;     // the text is a message number

// Where a relayed message comes from; a missing text takes patrol's own value.
struct MsgOrigin {
  std::optional<std::string> time_stamp, program, msgno, device;
};

// The padiag message record read by the monitor messages.
struct PadiagMsg {
  int pass = 0;
  int progress = 0;
  std::string errmsg;      // at most 127 characters
  std::string start_time;  // ISO 8601
  std::string end_time;    // ISO 8601
  uint64_t start_lba = 0;
  uint64_t end_lba = 0;
  int level = 0;
};

// Paths of patrol's data files, fixed at start-up.
struct Paths {
  std::string env0, para, devl, sche, temp, hddt, devconf_new, padiag, sche2, padiag_para, lba_out,
      nontarget, lba_bup, lock, lock2;
  void build(const std::string& data_dir);
};

class Patrol {
 public:
  explicit Patrol(const Clock& clock = system_clock());
  ~Patrol();
  Patrol(const Patrol&) = delete;
  Patrol& operator=(const Patrol&) = delete;

  // ---- run mode and start-up
  unsigned char entry_cmd = 0;
  int mode() const { return entry_cmd & 0x0f; }
  bool debug() const { return (entry_cmd & kDebugBit) != 0; }
  std::string command_line;  // the arguments, each followed by a blank (at most 511)
  std::string host_buf;      // the host name (at most 62 characters) and a comma

  std::string data_dir;  // QLX_data
  std::string log_dir;   // QLX_log; empty while unknown
  Paths paths;
  FileTable files;

  // Fills host_buf and sets the core-file size limit to 0; -1 when the host name cannot
  // be had (the limit is then left).
  int setup_hostname();
  // Reads QLX_log and QLX_data, sets up the trace file (pat_trc_log, or padiag_log in the
  // mode pastart) and the paths. 0, or the exit status 1.
  int set_filepath();
  // Ends a run: flushes the three logs (when QLX_log is known) and, with the status 1,
  // makes the backup copies. Returns the status for the process to end with.
  int ptl_exit(int status);

  // ---- settings (all 0 or empty until read)
  PatrolSettings settings;
  PadiagSettings padiag;

  // ---- clock and run state
  const Clock& clock() const { return *clock_; }
  void set_clock(const Clock& clock);
  RunState run;

  // ---- routes (replaceable for tests)
  std::function<int(const std::string&)> send_event;    // one event line with its line feed
  std::function<void(const std::string&)> send_syslog;  // one line to syslog (LOG_ERR)
  // A monitor message: format with three "%s" and its argument; 0, -1, -2 (switched off).
  std::function<int(std::string_view, std::string_view)> send_mrx;

  // ---- trace (Ptltrprintf): one flushed record of at most 4095 characters.
  int trace(const char* fmt, ...) QLX_PRINTF(2, 3);
  bool trace_ready() const;
  qlx::Trace& trace_file() { return trace_; }
  // Sets up the trace file at `path` (buffered, 5 records of 65536 bytes); 0 or -1.
  int trace_init(const std::string& path);

  // ---- messages (message lists and the router)
  std::vector<MessageEntry> global_msg_list;  // I, W and E numbers from pat_msge.txt
  // Loads pat_msge.txt; 0, or the exit status 1 when the file cannot be opened.
  int ptl_set_msglist();
  // The format of a message number, or nullptr.
  const std::string* msgno_to_fmt(std::string_view msgno) const;
  // The router. 0, or -1 when the flags name neither a format nor a number or the number has
  // no entry.
  int ptl_printf(unsigned flags, const MsgOrigin* origin, std::string_view text,
                 std::initializer_list<MsgArg> args = {});
  int ptl_printf(unsigned flags, const MsgOrigin* origin, std::string_view text, MsgArgs args);
  // "%y/%m/%d %H:%M:%S %03d.%03d" (milliseconds, microseconds).
  std::string make_time_stamp() const;

  // ---- logs pat_log, pat_trc and pat_dbg
  static constexpr size_t kLogBuffer = 4096;
  int log_gen = 4;          // generations
  long max_log_size = 512;  // kilobytes
  // While a log cannot be written its text waits in memory, at most this many bytes of it
  // (the newest); the first drop and the total dropped are traced.
  size_t max_pending_log = size_t{512} * 1024;
  int ptl_output_logfile(std::string_view base, std::string_view host, std::string_view time_stamp,
                         std::string_view program, std::string_view msgno, std::string_view device,
                         std::string_view text);
  int ptl_flush_buff(std::string_view base);
  // The pending text of a log (tests and the exit flush).
  const std::string* log_buffer(std::string_view base) const;
  void flush_all_logs();
  int ptl_log_backup();
  // Copies lines from `in` to `out`, from the first line beginning with `begin` (when given)
  // to before the first line beginning with `end` (when given); the number of lines copied,
  // or -1 when `begin` was never found.
  static long copy_part_of_file(std::FILE* out, std::FILE* in, const char* begin, const char* end);
  // The system-log collection pat_sys.log; 0 or -1.
  int ptl_system_logging(const char* msgno, std::string_view text);
  // Sends the events of a failed file operation of the logs, the first time in this run that
  // `path` fails; a disk that stays full does not turn every later line into events.
  void report_file_failure(const std::string& path, std::initializer_list<std::string> events);

  // ---- padiag monitor messages
  void padiag_mrx_event(std::string_view test, int result, const char* component,
                        const PadiagMsg& msg);
  // Composes the two texts; the message form (0 started, 1 completed, 2 failed, 3 disk
  // completed, 4 disk failed), or -1 for an unknown kind.
  static int make_eventlog_msg(std::string& body, std::string& extra, int kind, int state,
                               std::string_view component, const PadiagMsg& msg);

  // ---- data-file table
  // op 1 opens the selected entries with `mode`; any other op closes them. Opening: 0 or -1
  // at the first failure; closing: the count of failed closes.
  int ptl_file_cntl(int op, unsigned mask, const char* mode);

  // ---- signals
  // Installs the SIGINT and SIGHUP handlers; failures are reported and the run goes on.
  void ptl_sigaction();
  // The main flow's half of the clean-up handler: once SIGINT or SIGHUP has arrived, traces
  // the clean-up and the tests that the handler stopped. True when a clean-up happened.
  bool poll_cleanup();
  // Unblocks (or blocks again) SIGFPE; 0 or -1.
  int cntl_sigfpe(bool unblock);

 private:
  int route(unsigned flags, const MsgOrigin* origin, std::string_view text, MsgArgs args);
  std::string* buffer_of(std::string_view base);
  // Writes text to generation 0 of the log (after the size check); 0, or -1 with `written`
  // the bytes that reached the file before the failure.
  int write_log_text(std::string_view base, std::string_view text, size_t& written);
  // Keeps a log's pending text within max_pending_log.
  void bound_pending(std::string_view base, std::string& buf);

  const Clock* clock_;
  qlx::Trace trace_;
  std::array<std::string, 3> log_buf_;
  std::array<size_t, 3> log_dropped_{};  // bytes of each log's text dropped since it last worked
  bool sigmask_changed_ = false;
  bool cleanup_traced_ = false;
  std::vector<std::string> failed_files_;  // files whose failure was reported in this run
};

// Bounded formatting: at most size - 1 characters of the formatted text (nothing for a
// size of 0).
std::string snprintfx(size_t size, const char* fmt, ...) QLX_PRINTF(2, 3);

// The built-in messages (numbers beginning with L, T and D).
const std::vector<MessageEntry>& local_msg_list();

// Guard against a second patrol run: an exclusive non-blocking flock on pat_lock.dat (the
// modes that write or follow pat_new_sche.txt) or on pat_lock2.dat (those of pat_sche2.txt).
class DualExecGuard {
 public:
  // 0 when the lock is held; 2 (E3820) when another process holds it; 1 (E3829) otherwise.
  int check_dual_exec(Patrol& p) { return check_dual_exec(p, p.paths.lock); }
  int check_dual_exec(Patrol& p, const std::string& path);
  // Releases the lock and removes the file.
  void release();
  ~DualExecGuard() { release(); }

 private:
  sys::UniqueFd fd_;
  std::string path_;
};

}  // namespace qlx::patrol
