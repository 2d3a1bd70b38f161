// Which process a pid names: /proc's facts and the start mark.
#include "common/proc_identity.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace qlx::proc {

namespace {

constexpr size_t kStatMax = 4096;
constexpr size_t kCmdlineMax = size_t{1} << 20;

std::string proc_file(pid_t pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

// The words of a NUL-separated command line.
std::vector<std::string> split_cmdline(const std::string& text) {
  std::vector<std::string> words;
  size_t pos = 0;
  // "a\0\0b\0" gives "a", "" and "b": an empty argument is kept, but the final NUL does not add an
  // empty word.
  while (pos < text.size()) {
    size_t end = text.find('\0', pos);
    if (end == std::string::npos) end = text.size();
    words.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return words;
}

// Clock ticks since boot now: the unit and origin of the start times in /proc/<pid>/stat.
unsigned long long ticks_since_boot() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  const auto hz = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
  // Nanoseconds per tick. With 100 ticks a second this is 10000000, so an uptime of 5.25 s gives
  // 500 + 25 = 525. The division rounds down, which keeps a mark taken now from lying ahead of the
  // current tick.
  const unsigned long long per_tick = 1000000000ULL / hz;
  return static_cast<unsigned long long>(ts.tv_sec) * hz +
         static_cast<unsigned long long>(ts.tv_nsec) / per_tick;
}

}  // namespace

std::optional<ProcessInfo> parse_proc_stat(std::string_view text) {
  // "<pid> (<name>) <state> <ppid> <pgrp> ...": the name may hold anything, so it ends at the
  // last ")".
  const size_t open = text.find(" (");
  const size_t close = text.rfind(')');
  // An empty name "()" puts `close` exactly at open + 2 and is accepted; anything smaller would
  // make the length of the name below wrap around.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2)
    return std::nullopt;
  std::vector<std::string_view> fields;  // from field 3 (the state) on
  std::string_view rest = text.substr(close + 1);
  // Index i holds field i + 3 of the line, so the 20 fields needed end with field 22, the start
  // time, at index 19. Later fields are not looked at.
  while (fields.size() < 20) {
    const size_t b = rest.find_first_not_of(" \n");
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    const size_t e = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, e));
    rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
  }
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  // 0 is a valid value here: a process can have parent 0, as pid 1 does.
  auto ppid = sys::parse_int(fields[1], 0, INT_MAX);
  auto pgrp = sys::parse_int(fields[2], 0, INT_MAX);
  auto session = sys::parse_int(fields[3], 0, INT_MAX);
  auto start = sys::parse_uint(fields[19]);
  if (!ppid || !pgrp || !session || !start) return std::nullopt;
  ProcessInfo info;
  info.state = fields[0][0];
  info.ppid = static_cast<pid_t>(*ppid);
  info.pgrp = static_cast<pid_t>(*pgrp);
  info.session = static_cast<pid_t>(*session);
  info.start_ticks = *start;
  // In "7 (a b) S ..." `open` is 1 and `close` is 6, so three characters from index 3 give "a b".
  info.name = std::string(text.substr(open + 2, close - open - 2));
  return info;
}

std::optional<ProcessInfo> process_info(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = sys::read_file(proc_file(pid, "stat"), {.max_size = kStatMax, .allow_special = true});
  if (!stat) return std::nullopt;
  auto info = parse_proc_stat(*stat);
  if (!info) return std::nullopt;
  auto cmdline =
      sys::read_file(proc_file(pid, "cmdline"), {.max_size = kCmdlineMax, .allow_special = true});
  // An unreadable command line is no failure: the words stay empty and the facts from stat are
  // still returned.
  if (cmdline) info->cmdline = split_cmdline(*cmdline);
  return info;
}

// The form that parse() reads back: the boot id, one blank, and the ticks in decimal.
std::string StartMark::text() const { return boot_id + " " + std::to_string(ticks); }

std::optional<StartMark> StartMark::parse(std::string_view text) {
  // Accepts one line feed at the end, as a mark stored as a line of text has.
  if (text.ends_with('\n')) text.remove_suffix(1);
  const size_t blank = text.find(' ');
  if (blank == 0 || blank == std::string_view::npos) return std::nullopt;
  auto ticks = sys::parse_uint(text.substr(blank + 1));
  if (!ticks) return std::nullopt;
  return StartMark{std::string(text.substr(0, blank)), *ticks};
}

// An empty result means that the id could not be read. mark_now() and start_mark() then give no
// mark, and is_recorded() matches nothing.
std::string boot_id() {
  auto text = sys::read_file("/proc/sys/kernel/random/boot_id",
                             {.max_size = kStatMax, .allow_special = true});
  if (!text) return {};
  if (auto nl = text->find('\n'); nl != std::string::npos) text->resize(nl);
  return std::move(*text);
}

// Marks the present moment, not a process. A process started afterwards has start ticks equal to
// or above it, so such a mark suits the ">=" comparison in is_recorded(), while start_mark() gives
// the exact value for Started::At.
std::optional<StartMark> mark_now() {
  std::string id = boot_id();
  if (id.empty()) return std::nullopt;
  return StartMark{std::move(id), ticks_since_boot()};
}

std::optional<StartMark> start_mark(pid_t pid) {
  auto info = process_info(pid);
  if (!info) return std::nullopt;
  std::string id = boot_id();
  if (id.empty()) return std::nullopt;
  return StartMark{std::move(id), info->start_ticks};
}

bool is_recorded(pid_t pid, const StartMark& mark, Started how, const ProcessMatch& match) {
  // Ticks count from boot, so after a restart another process could have the same pid and the same
  // ticks; only the boot id tells them apart.
  if (pid <= 0 || mark.boot_id.empty() || mark.boot_id != boot_id()) return false;
  auto info = process_info(pid);
  if (!info || !info->alive()) return false;
  const bool start_ok =
      how == Started::At ? info->start_ticks == mark.ticks : info->start_ticks >= mark.ticks;
  // An empty `match` accepts the process on its start time alone.
  return start_ok && (!match || match(*info));
}

sys::Result<sys::UniqueFd> open_pidfd(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return sys::errno_error("pidfd_open");
  return sys::UniqueFd(static_cast<int>(fd));  // pidfds are close-on-exec
}

std::optional<sys::UniqueFd> open_recorded(pid_t pid, const StartMark& mark, Started how,
                                           const ProcessMatch& match) {
  if (pid <= 0) return std::nullopt;
  // Opened before the /proc check, and the order matters: if the check came first, the process
  // could end and its pid pass to another before the pidfd was opened, and the caller would get a
  // descriptor for the wrong process.
  auto fd = open_pidfd(pid);
  if (!fd || !is_recorded(pid, mark, how, match)) return std::nullopt;
  // The process of the pidfd still lives, so it was the one /proc showed for pid.
  if (!send_signal(fd->get(), 0)) return std::nullopt;
  return std::move(*fd);
}

// Signal 0 delivers nothing and only tests whether the process can be signalled, which is how
// open_recorded() uses it. Going through the pidfd keeps a signal from reaching a later process
// with the same pid.
sys::Status send_signal(int pidfd, int sig) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) != 0)
    return sys::errno_error("pidfd_send_signal");
  return {};
}

}  // namespace qlx::proc
