#pragma once
// capturectl: the module through which operators start, follow, cancel and fetch maintenance
// snapshots. The snapshot itself is made by the outside script snap.sh, which capturectl
// starts in the background and follows through the remote.* state files in QLX_data.
#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/lock.h"
#include "common/sys.h"

namespace qlx::snapshot {

inline constexpr const char* kVersion = "3.6.1-100407162353";
// The trace of capturectl and snap, in QLX_log.
inline constexpr const char* kTraceName = "capturectl_log";

// capturectl's record of the start of the snapshot script it started last, in QLX_data: the
// boot id and the time since boot in clock ticks, taken before the start ("%s %llu\n").
inline constexpr const char* kScriptRecord = "remote.spawn";

// Opens the shared trace (QLX_log, or its default) with the snap/capturectl design.
void open_trace(const sys::Dirs& dirs);

// Exit codes of capturectl.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFail = 1;
inline constexpr int kExitRunning = 2;  // snap: one runs; status: one runs
inline constexpr int kExitNoService = 3;
inline constexpr int kExitUnknown = 10;

// Done and total of remote.progress.
struct ProgressCount {
  long long done = 0;
  long long total = 1;
};

// The progress line for a running snapshot that started at `start` (without the line feed):
// "capturectl,100,0,error,," for the failure count 2 and 1, otherwise the percentage done,
// the elapsed seconds and the estimated remaining seconds.
std::string running_progress_line(const ProgressCount& count, time_t start, time_t now);

class Capture {
 public:
  // dirs: the QLX_ directories with their defaults filled in.
  explicit Capture(sys::Dirs dirs);

  // The whole run: the word and its arguments (argv without the program name). The exit code.
  int run(const std::vector<std::string>& args);

  int snap();
  int send(const std::string& arg);
  int progress();
  int lastsnap();
  int cancel();
  int status();
  int get(const std::string& n, const std::string& from, const std::string& to);
  int qlxstart();

  // The script's process id from remote.pid (a positive decimal number on the first line).
  std::optional<pid_t> script_pid() const;
  // The process is the snapshot script capturectl started: it runs (not a zombie), began
  // no earlier than the start recorded in remote.spawn (in this boot), and its command line
  // names QLX_bin/snap.sh.
  bool is_our_script(pid_t pid) const;
  // A snapshot runs: remote.pid is readable and names a running snapshot script of ours.
  bool running() const;
  // Writes remote.spawn for a script about to be started; false when it cannot be written.
  bool record_script_start() const;
  // remote.progress as done and total; nullopt (with the sscanf-like count of numbers read,
  // -1 for none at all) when it does not give both.
  std::optional<ProgressCount> read_progress(int* fields = nullptr) const;

  std::string data_file(const char* name) const;

 private:
  // Starts snap.sh with the two arguments in the background and keeps remote.lock.
  // Returns kExitOk or the exit code of the failure.
  int spawn_snap(const std::string& arg1, const std::string& arg2);
  bool service_available() const;
  bool cancelmsg_exists() const;
  // Removes the state files of a snapshot whose process is gone.
  void remove_stale_state() const;
  // The process group of the script, when it may be signalled: not ours, not qlxd's (its
  // supervisor's or our parent's), not init's; nullopt (traced) otherwise.
  std::optional<pid_t> script_group(pid_t pid) const;
  void write_progress(const char* text) const;

  sys::Dirs dirs_;
  LockFile lock_;  // remote.lock, held until the program ends
};

// The program: the shared trace, the directory warnings, the word. The exit code.
int capturectl_main(int argc, char** argv);

}  // namespace qlx::snapshot
