#pragma once
// The diagnostics state directory QLX_data/diag, shared by testgate, testrunner and testmenu:
// the file names of a run, the lock that guards them, the run-status words, the check whether
// a run is still going, and the hex dump into the trace.
//
// One run is named by the process id of its testrunner. Every state file is replaced whole
// (temporary file in the directory, then rename) while the lock is held, so a reader never
// sees half a file.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/lock.h"
#include "common/sys.h"

namespace qlx::diag {

// The version text of testgate and testmenu.
inline constexpr const char* kVersion = "3.6.1-100407162353";
// The trace all three programs write, in QLX_log.
inline constexpr const char* kTraceName = "diaglog";
// Seconds to wait for the lock of the state directory.
inline constexpr int kLockSeconds = 15;

// Run status beyond the end codes of the status record.
inline constexpr int kStatusTimeout = 9;    // testrunner killed a silent test program
inline constexpr int kStatusNoRecord = -1;  // no status record came

// The four directories the diagnostics programs need.
struct DiagEnv {
  std::string data, config, bin, log;
};

// The environment check of every diagnostics program: the directories, or the name of the
// first missing variable ("QLX_data", "QLX_config", "QLX_bin", "QLX_log" in that order).
struct SetupResult {
  std::optional<DiagEnv> env;
  std::string missing;
};
SetupResult read_env();

// The state directory and the names of its files.
class StateDir {
 public:
  StateDir() = default;
  explicit StateDir(std::string data_dir);

  const std::string& dir() const { return dir_; }
  std::string diaglist() const { return file("diaglist"); }
  std::string level() const { return file("level"); }
  std::string lock_path() const { return file("lock"); }
  std::string pid_file(pid_t run) const { return run_file("pid", run); }
  std::string progress(pid_t run) const { return run_file("progress", run); }
  std::string result(pid_t run) const { return run_file("result", run); }
  std::string result2(pid_t run) const { return run_file("result2", run); }
  std::string endstatus(pid_t run) const { return run_file("endstatus", run); }

  // Creates the directory when it is missing (0755).
  sys::Status ensure() const;

 private:
  std::string file(std::string_view name) const;
  std::string run_file(std::string_view name, pid_t run) const;
  std::string dir_;
};

// The lock over every state file: held until the object goes away or unlock() is called.
class DiagLock {
 public:
  // Waits at most kLockSeconds; check held().
  explicit DiagLock(const StateDir& sd, int seconds = kLockSeconds);
  bool held() const { return lock_.held(); }
  void unlock() { lock_.unlock(); }
  LockStatus status() const { return status_; }
  int error() const { return errno_; }

 private:
  LockFile lock_;
  LockStatus status_ = LockStatus::Error;
  int errno_ = 0;
};

// ------------------------------------------------------------------ files

// Replaces a state file with `data` (temporary file + rename; the caller holds the lock).
sys::Status replace_file(const std::string& path, std::string_view data);
// Appends to a state file by replacing it with its old content and `data`.
sys::Status append_file(const std::string& path, std::string_view data);
// The first line of a file, without its line feed (nullopt when unreadable; errno set).
std::optional<std::string> first_line(const std::string& path);
// Every line of a file without line feeds (nullopt when unreadable; errno set).
std::optional<std::vector<std::string>> file_lines(const std::string& path);

// The run list: the lines of diaglist. A missing diaglist is an empty list (nothing has run
// since the installation); nullopt when it exists but cannot be read.
std::optional<std::vector<std::string>> read_diaglist(const StateDir& sd, int* err = nullptr);
// A diaglist line as a run id; nullopt for a line that is no positive process id.
std::optional<pid_t> parse_run(std::string_view line);

// ------------------------------------------------------------------ runs

// True when the process exists (also when it belongs to another user) and has not ended (a
// zombie that nobody has reaped yet counts as ended).
bool process_exists(pid_t pid);
// A run is running while its testrunner process exists and its endstatus file does not.
bool is_pid_running(const StateDir& sd, pid_t run);
// True when any run of the list is running.
bool any_running(const StateDir& sd, const std::vector<std::string>& list);

// The result word of a run status: 1 and 3 "complete", 2 "cancel", 5 "skip", 6 "abort",
// 9 "timeout", anything else "error".
const char* tp_result2string(int status);

// The end status file "%d %d": run status and end time.
struct EndStatus {
  int status = 0;
  long long time = 0;
};
std::optional<EndStatus> read_endstatus(const StateDir& sd, pid_t run);

// The words of a test command line as testrunner and the test program get them: split at
// every single blank (so two blanks in a row give an empty word).
std::vector<std::string> command_words(std::string_view command);
// The -dev value of a test command line as the test program reads it (the first -dev of any
// case, see testprog::common_option_value); empty when there is none.
std::string dev_value(std::string_view command);
// The level of a test command line as the test program reads its -lv value (decimal or 0x
// hexadecimal); 1 when missing or not within 0 to 3.
int level_value(std::string_view command);

// ------------------------------------------------------------------ process identity

// What /proc tells of a process: its state, its parent, its start (clock ticks after boot)
// and its command name.
struct ProcInfo {
  char state = '?';  // R, S, D, Z, ...
  pid_t ppid = 0;
  unsigned long long start_ticks = 0;
  std::string comm;
};
std::optional<ProcInfo> proc_info(pid_t pid);

// ------------------------------------------------------------------ trace

// Hex dump into the process trace: a heading, then 16 bytes per line with their characters.
void hexdump(const void* bytes, size_t count);

// Text from outside (a command line, a program name) made safe for one line of a message:
// control characters become '?'.
std::string printable(std::string_view text);

}  // namespace qlx::diag
