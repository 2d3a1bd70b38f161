#pragma once
// Monitor reporting: what mrx and mrx_resource share on disk and on the wire.
//  - the settings file QLX_config/mrx_set.ini and the process registry QLX_data/mrx_process_id,
//    each guarded by a flock'ed lock file in QLX_temp, taken for single accesses only; beside
//    each slot's process id the registry keeps that process's start mark ([PROCESS_START],
//    the same slot key), so that QLXend signals only the process that registered;
//  - the debug trace (QLX_log/<name>.trc, its section chosen by the run's arguments) and the
//    operation log (one start and one end line per run);
//  - the locking INI writer that replaces a file whole with one key set;
//  - the mount list QLX_temp/mrx_df.tmp made from "df -Pk";
//  - the TCP sender that delivers a report file to the remote monitor.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/qlx_format.h"
#include "common/sys.h"
#include "common/trace.h"

namespace qlx::mrx {

inline constexpr const char* kSettingsFile = "mrx_set.ini";
inline constexpr const char* kRegistryFile = "mrx_process_id";
inline constexpr const char* kSettingsLockFile = "mrx_mrxini_lock.tmp";
inline constexpr const char* kRegistryLockFile = "mrx_pidfile_lock.tmp";
inline constexpr const char* kMountListFile = "mrx_df.tmp";
// The registry's sections: the process ids of the slots, and the start marks of those
// processes (proc::StartMark's text) under the same slot keys.
inline constexpr const char* kRegistryPids = "PROCESS_ID";
inline constexpr const char* kRegistryStarts = "PROCESS_START";
// Held by a run of mrx_resource from dropping old records to the end of its send: the runs
// share the report file and its work file.
inline constexpr const char* kReportLockFile = "mrx_report_lock.tmp";
// The word the remote monitor expects at the start of every connection.
inline constexpr std::string_view kConnectWord = "92qyrgzbxl559532";

// Result codes of a run, as the operation log's end line names them.
enum Result : int {
  kOk = 0,
  kFail = 1,
  kTimeout = 2,
  kCatchSignal = 3,
  kUnsupported = 10,
};
// "OK", "FAIL", "TIMEOUT", "CATCH_SIGNAL", "UNSUPPORTED" or "UNKNOWN_END".
const char* result_word(int code);

// Lock kinds of file_lock: the registry, or (any other value) the settings file.
inline constexpr int kLockRegistry = 1;
inline constexpr int kLockSettings = 0;

// INI reading with presence: nullopt when the file, the section or the key is missing
// (a key present with an empty value gives "").
std::optional<std::string> ini_get(const std::string& path, std::string_view section,
                                   std::string_view key);
// The leading decimal number of a key's value; nullopt when the key is missing or its value
// does not begin with a number.
std::optional<long> ini_int(const std::string& path, std::string_view section,
                            std::string_view key);

// The section of the debug trace for a run's arguments (argv without the program name).
std::string trace_section(const std::vector<std::string>& args);

class Session;

// Where and how a report goes, from [RESOURCE] of the settings file.
struct SendTarget {
  sockaddr_in addr{};
  long connect_timeout = 0;  // seconds; 0: no limit
  long attempts = 1;
};

// An exclusive flock on one of the two lock files, released by unlock() or at the end of
// scope.
class FileLock {
 public:
  FileLock() = default;
  FileLock(Session* s, sys::UniqueFd fd) : session_(s), fd_(std::move(fd)) {}
  ~FileLock() { unlock(); }
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  explicit operator bool() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // 0, or 1 when releasing or closing failed (traced).
  int unlock();

 private:
  Session* session_ = nullptr;
  sys::UniqueFd fd_;
};

// One run of mrx or mrx_resource: its directories, its debug trace and its operation log.
class Session {
 public:
  Session();
  explicit Session(sys::Dirs dirs);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const sys::Dirs& dirs() const { return dirs_; }
  std::string settings_path() const;
  std::string registry_path() const;
  // The registry's path when the file exists; otherwise traced ("file does not exist"), and
  // nullopt.
  std::optional<std::string> existing_registry();
  std::string temp_file(const std::string& name) const;

  // mrx_trc_init: opens the debug trace of the run's section; argv with the program name.
  // 0, or 1 without QLX_config or QLX_log or when the settings lock cannot be had.
  int trc_init(const std::vector<std::string>& argv);
  // mrx_trace: one debug trace record (the format carries its own line feed).
  void trace(const char* fmt, ...) QLX_PRINTF(2, 3);

  // mrx_log_init: reads [MRX_LOG]; 0, or 1 (no settings file, a key missing, no lock).
  int log_init();
  // mrx_log_trace_start: builds the run text and writes the start line; 0 or 1.
  int log_trace_start(const std::vector<std::string>& argv);
  // mrx_log_trace_end: writes the end line for a result code; 0, or 1 when it could not be
  // written. Only the first call of a run writes (a signal's end line and the run's own
  // never both appear); it may be called from another thread.
  int log_trace_end(int code);
  // The run's own note for the end line (replaces the arguments after the second).
  void set_note(std::string note) { note_ = std::move(note); }
  // The word written for result 0 instead of "OK" (ENABLE, DISABLE).
  void set_ok_word(std::string word) { ok_word_ = std::move(word); }
  const std::string& run_text() const { return run_text_; }

  // mrx_file_lock / mrx_file_unlock.
  FileLock file_lock(int kind);
  int file_unlock(sys::UniqueFd fd);

  // Reads of the settings file and the registry, each under its lock. nullopt for a
  // missing key; `lock_failed` is set when the lock could not be had (the value is nullopt).
  std::optional<std::string> setting(std::string_view section, std::string_view key,
                                     bool* lock_failed = nullptr);
  std::optional<long> setting_int(std::string_view section, std::string_view key,
                                  bool* lock_failed = nullptr);
  // Writes of one key under the file's lock; 0 or 1.
  int write_setting(std::string_view section, std::string_view key, std::string_view value);
  int write_registry(std::string_view section, std::string_view key, std::string_view value);

  // mrx_write_pid / mrx_delete_pid / mrx_update_runstat: 0 or 1. The slot's start mark is
  // written before its process id.
  int write_pid();
  int delete_pid();
  int update_runstat(std::string_view key, std::string_view value);

  // The locking INI writer: sets the key in the file under an exclusive flock on it, and
  // replaces the file whole (a new file beside it, synced, renamed over it), so that a kill
  // at any step leaves the old text or the new; 1 written, 0 failed.
  int WritePrivateProfileString(std::string_view section, std::string_view key,
                                std::string_view value, const std::string& file);

  // mrx_ip_check: 0 for a valid IPv6 (holding a colon) or IPv4 (holding a dot) address.
  int ip_check(std::string_view text);

  // mrx_exec_df: rewrites the mount list from "df -Pk"; 0 or 1.
  int exec_df();
  // The mount points of the mount list, in its order.
  std::vector<std::string> read_mount_list();

  // mrx_data_send: sends the report file to the monitor named in the settings file and
  // removes it; 0 after a complete send, 1 otherwise.
  int data_send(const std::string& settings, const std::string& report);

  // The INI writer's wait for the flock on the file it rewrites (retries of one second).
  void set_writer_retries(int n) { writer_retries_ = n; }

 private:
  bool flock_with_retries(int fd, int retries, std::chrono::milliseconds pause, bool announce);
  // Opens the file (created when missing) and takes the writer's flock on it; the locked
  // descriptor with `target` set to the file's real path, or an invalid one (traced).
  sys::UniqueFd lock_ini_file(const std::string& file, std::string& target);
  // The trace of a failed replacement of the file by the INI writer.
  void trace_tmpfile_error(const sys::Error& e);
  std::optional<SendTarget> send_target(const std::string& settings);
  // Writes the connection word and the report file; 0 or 1.
  int send_file(int sock, const std::string& report);

  sys::Dirs dirs_;
  Trace trc_;
  Trace oplog_;
  bool log_ready_ = false;
  std::string log_name_;
  long long log_max_size_ = 0;
  int log_max_num_ = 0;
  std::string run_text_;
  std::string args_note_;
  std::string note_;
  std::string ok_word_;
  int writer_retries_ = 10;
  std::atomic<bool> ended_{false};  // the end line is written once
};

// One key set in an INI text as the locking writer does it: inside the first block of the
// section the key's line (a line of the key and "=", leading blanks allowed, ";" lines never)
// gets the value; a key missing from the section goes before the next section header with an
// empty line after it, or to the end; a missing section is appended after an empty line.
struct IniEdit {
  std::string text;
  bool section_added = false;
  bool key_added = false;
};
IniEdit edit_ini_text(std::string_view text, std::string_view section, std::string_view key,
                      std::string_view value);

// Mount points of "df -Pk" output: every line not holding "filesystem" in any letter case,
// from its sixth blank-separated field to the end of the line.
std::vector<std::string> parse_df(std::string_view output);

}  // namespace qlx::mrx
