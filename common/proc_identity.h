#pragma once
// Which process a pid names. A pid is reused as soon as its process is gone, so a pid read
// from a file (a registry, a pid file) may by now name some other process. A program signals
// a process it did not start itself only after checking that the pid still names the process
// that was recorded: the same boot, the recorded start (in clock ticks since boot, as /proc
// gives start times) and, as the caller asks, its name or command line.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sys.h"

namespace qlx::proc {

// What /proc tells about a process.
struct ProcessInfo {
  char state = '?';                    // R, S, D, T, Z, ... as /proc/<pid>/stat gives it
  pid_t ppid = -1;                     // its parent
  pid_t pgrp = -1;                     // its process group
  pid_t session = -1;                  // its session
  unsigned long long start_ticks = 0;  // its start, in clock ticks since boot
  std::string name;                    // its command name (at most 15 characters)
  std::vector<std::string> cmdline;    // its argument words (none for a zombie)
  // Not a zombie, not dead.
  bool alive() const { return state != 'Z' && state != 'X' && state != 'x'; }
};

// The fields of a /proc/<pid>/stat text (the command name may hold blanks and parentheses);
// nullopt when the text is not one. The command line is left empty.
std::optional<ProcessInfo> parse_proc_stat(std::string_view text);
// /proc/<pid>/stat and /proc/<pid>/cmdline; nullopt when the process does not exist.
std::optional<ProcessInfo> process_info(pid_t pid);

// A moment of the running system: the boot id and the clock ticks since boot. Written as
// "<boot id> <ticks>".
struct StartMark {
  std::string boot_id;
  unsigned long long ticks = 0;

  std::string text() const;
  // The written form (a trailing line feed is allowed); nullopt for anything else.
  static std::optional<StartMark> parse(std::string_view text);
  bool operator==(const StartMark&) const = default;
};

// The boot id of the running system ("" when it cannot be read).
std::string boot_id();
// Now, e.g. taken just before a process is started; nullopt when the boot id cannot be read.
std::optional<StartMark> mark_now();
// The start of a running process (getpid() for the process itself); nullopt when it does
// not exist or the boot id cannot be read.
std::optional<StartMark> start_mark(pid_t pid);

// How the process's start compares with the recorded mark.
enum class Started {
  At,         // the mark is its own start_mark: exactly then
  NotBefore,  // the mark was taken before it was started (mark_now): then or later
};

// Accepts the process by its name or command line (empty: any).
using ProcessMatch = std::function<bool(const ProcessInfo&)>;

// Whether pid still names the recorded process: a positive pid, a live process (no zombie)
// in the recorded boot, started as `how` says, and accepted by `match`.
bool is_recorded(pid_t pid, const StartMark& mark, Started how, const ProcessMatch& match = {});

// A descriptor of the process pid (pidfd); through it a signal reaches that process and never
// one that took its pid later.
sys::Result<sys::UniqueFd> open_pidfd(pid_t pid);
// is_recorded with a handle opened before the check: the pidfd of the recorded process, or
// nullopt when pid is not (or no longer) that process.
std::optional<sys::UniqueFd> open_recorded(pid_t pid, const StartMark& mark, Started how,
                                           const ProcessMatch& match = {});
// Sends sig to the process of a pidfd.
sys::Status send_signal(int pidfd, int sig);

}  // namespace qlx::proc
