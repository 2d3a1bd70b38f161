/*
 * Carries out one testgate command per process: testgate_main checks the environment, builds the
 * Gate that the commands share, and turns the command's result into the exit code. A run is
 * checked, started as a detached testrunner and entered in the diaglist; progress, result, clear
 * and status later walk that list and look up the files of each run id. Except for cancel, these
 * commands hold the DiagLock while they work on the state, so they see no half-entered run. In
 * cmd_run the order counts: refusals come first, then the level file, the end of standard output,
 * the start, and the files of the new run.
 */
#include "diag/testgate.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/event.h"
#include "common/subprocess.h"
#include "common/timestr.h"
#include "common/trace.h"
#include "diag/menu.h"
#include "diag/state.h"
#include "testprog/util.h"

namespace qlx::diag {

namespace {

using namespace std::chrono_literals;

// Ten attempts have nine pauses between them, so temporary failures can keep run_cntl busy for 27
// seconds or more, with the state lock held.
constexpr int kSpawnAttempts = 10;
constexpr auto kSpawnPause = 3s;
// This value is compared and kStateDirMaxMb is only printed, so the two must be changed together.
constexpr long long kStateDirMaxKb = 1024;
constexpr int kStateDirMaxMb = 1;
constexpr size_t kCommandLineMax = 4095;
constexpr const char* kResultHeading =
    "No.  TP                                                                Status\n"
    "===============================================================================\n";

struct Gate {
  DiagEnv env;
  StateDir sd;
};

// Any failure of stat() counts as "not there", not just a missing file.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The lock of a command other than run; a failure is traced and sent as E1351.
bool take_lock(const Gate& g, DiagLock& lock) {
  // The waiting has already happened in the constructor of DiagLock. The lock stays with the
  // caller's object and ends when the command returns.
  if (lock.held()) return true;
  trprintf("E1351:failed to lock <<%s>> errno=<<%d>>\n", g.sd.lock_path().c_str(), lock.error());
  event("E1351:failed to lock <<%s>> errno=<<%d>>\n", g.sd.lock_path().c_str(), lock.error());
  return false;
}

// The diaglist, or E1350 (traced and sent) when it cannot be read.
std::optional<std::vector<std::string>> diaglist_or_report(const Gate& g) {
  int err = 0;
  auto list = read_diaglist(g.sd, &err);
  if (!list) {
    trprintf("E1350:failed to open <<%s>> errno=<<%d>>\n", g.sd.diaglist().c_str(), err);
    event("E1350:failed to open <<%s>> errno=<<%d>>\n", g.sd.diaglist().c_str(), err);
  }
  return list;
}

// Kilobytes the state directory takes on disk, as du -sk counts them; nullopt when the
// directory cannot be read (then it counts as small enough).
std::optional<long long> state_dir_kb(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
  // The count starts with the blocks of the directory itself, then adds those of its entries.
  long long blocks = st.st_blocks;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return std::nullopt;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    // lstat counts a symbolic link itself and not its target. An entry that has vanished since it
    // was listed is left out.
    if (::lstat(it->path().c_str(), &st) == 0) blocks += st.st_blocks;
  }
  // st_blocks counts units of 512 bytes, so 2056 blocks are 1028 KB.
  return blocks / 2;
}

// Standard output goes to /dev/null: qlxd sees the end of the module's output while the
// started run goes on, and no later descriptor takes number 1.
void close_stdout() {
  // Buffered text must go out before the descriptor changes, or the reply would end up in
  // /dev/null.
  std::fflush(stdout);
  if (!sys::redirect_to_null(STDOUT_FILENO)) ::close(STDOUT_FILENO);
}

// Level check: 0 passed, otherwise the exit code.
int check_run_level(const Gate& g, const std::string& command, const std::string& dev) {
  // Runs that overlap must share one level. While a run is going, the level file decides: with 1
  // in it, a command with -lv 1 passes and one with -lv 2 gets 3. When nothing runs, the new
  // command sets the level. The caller must hold the lock from here until the run is in the
  // diaglist, or two commands could both find the directory idle and set different levels.
  const int level = level_value(command);
  const std::string path = g.sd.level();
  auto list = read_diaglist(g.sd);
  // A list that cannot be read counts as a run still going, so the level in force is not
  // overwritten on a guess.
  const bool running = !list || any_running(g.sd, *list);
  if (running && exists(path)) {
    auto text = sys::read_file(path, {.max_size = 4096});
    if (!text) {
      const int e = text.error().code;
      // These causes arise when the file is opened and are reported as E1350; others count as read
      // errors and become E1353.
      const bool open_failed = e == ENOENT || e == EACCES || e == EPERM || e == ELOOP;
      if (open_failed) {
        trprintf("E1350:failed to open <<%s>> errno=<<%d>>\n", path.c_str(), e);
        event("E1350:failed to open <<%s>> errno=<<%d>>\n", path.c_str(), e);
      } else {
        trprintf("E1353:failed to read <<%s>> errno=<<%d>>\n", path.c_str(), e);
        event("E1353:failed to read <<%s>> errno=<<%d>>\n", path.c_str(), e);
      }
      return 3;
    }
    std::string_view s = *text;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    auto current = sys::parse_int(s, -1000000, 1000000);
    if (!current) {
      trprintf("E1353:failed to read <<%s>> errno=<<%d>>\n", path.c_str(), 0);
      event("E1353:failed to read <<%s>> errno=<<%d>>\n", path.c_str(), 0);
      return 3;
    }
    // The file already holds the right value, so nothing is written.
    if (*current == level) return 0;
    trprintf("E1342:diag level error. (device=<<%s>> current level = <<%d>>)\n", dev.c_str(),
             static_cast<int>(*current));
    std::fputs("I0382:level mismatch.\n", stdout);
    return 3;
  }
  // Reached when no run is going, whatever an old level file says, or when the file is missing.
  if (auto w = replace_file(path, std::to_string(level) + "\n"); !w) {
    trprintf("E1352:failed to create <<%s>> errno=<<%d>>\n", path.c_str(), w.error().code);
    event("E1352:failed to create <<%s>> errno=<<%d>>\n", path.c_str(), w.error().code);
    return 3;
  }
  return 0;
}

// Starts testrunner detached; its pid, or nullopt after the last failed attempt.
std::optional<pid_t> run_cntl(const Gate& g, const std::string& command) {
  proc::Spec spec;
  spec.path = g.env.bin + "/testrunner";
  spec.argv = {spec.path};
  // The words go to testrunner as separate arguments without a shell, so quotes and wildcards in
  // the command have no special meaning.
  for (auto& w : command_words(command)) spec.argv.push_back(std::move(w));
  spec.in = proc::Stdio::null();
  spec.out = proc::Stdio::null();
  spec.err = proc::Stdio::null();
  // A session of its own separates the run from the caller's terminal and makes testrunner the
  // leader of a process group, which signal_group below relies on.
  spec.group = proc::Group::NewSession;
  for (int attempt = 0; attempt < kSpawnAttempts; ++attempt) {
    if (attempt > 0) sys::sleep_for(kSpawnPause);
    auto child = proc::spawn(spec);
    if (!child) {
      const int e = child.error().code;
      // A shortage of processes or memory may pass, so only these two causes lead to another
      // attempt.
      if (e == EAGAIN || e == ENOMEM) {
        trprintf("entry:run:Error:fork:errno=%d\n", e);
        continue;
      }
      // The program cannot be executed: no further attempt would change that.
      trprintf("testgate:run:Error:execv:errno=%d\n", e);
      return std::nullopt;
    }
    const pid_t pid = child->pid();
    // The files of an earlier run with the same process id are still there: the new run
    // must not mix with them. It cannot have passed the lock we hold yet.
    if (exists(g.sd.progress(pid))) {
      // The whole group is killed and the child reaped before the next attempt, so no zombie stays
      // behind under this process id.
      child->signal_group(SIGKILL);
      child->wait();
      trprintf("entry:cntl pid=%d is already exist.\n", static_cast<int>(pid));
      continue;
    }
    child->detach();
    return pid;
  }
  return std::nullopt;
}

// True when a run that is still going tests the device (never for an empty device).
bool device_busy(const Gate& g, const std::string& dev) {
  // Tests without a device never block one another.
  if (dev.empty()) return false;
  auto list = read_diaglist(g.sd);
  if (!list) return false;
  for (const std::string& l : *list) {
    auto run = parse_run(l);
    if (!run) continue;
    // The first line of result2 is the command line that cmd_run stored, so both sides of the
    // comparison come from dev_value.
    auto first = first_line(g.sd.result2(*run));
    if (first && dev_value(*first) == dev && is_pid_running(g.sd, *run)) return true;
  }
  return false;
}

// Returns 0 when the run is started and entered, 1 for a refused command or a failed lock or
// write, 2 for the size limit, a busy device or a failed start, and 3 from the level check. The
// checks that need no state come before the lock, so a bad command does not wait for it.
int cmd_run(const Gate& g, const std::string& command) {
  const std::string tpname = command.substr(0, command.find(' '));
  const ProgramCheck pc = check_test_program(g.env.config, tpname);
  if (pc != ProgramCheck::Ok) {
    trprintf("entry:run:test program refused.(tp=%s,%s)\n", printable(tpname).c_str(),
             program_check_text(pc));
    std::printf("I0384:<<%s>> is not a test program of the diagnostics menu.\n",
                printable(tpname).c_str());
    return 1;
  }
  // The command becomes one line of result2, which cmd_result reads by line number. A line feed in
  // it would shift the start time, end time and result word.
  for (char c : command)
    if (std::iscntrl(static_cast<unsigned char>(c))) {
      trprintf("entry:run:control character in the command line.\n");
      return 1;
    }
  const std::string dev = dev_value(command);
  if (!testprog::valid_device_name(dev)) {
    trprintf("entry:run:device name refused.(dev=%s)\n", printable(dev).c_str());
    return 1;
  }
  // Held until the files of the run are written. This keeps another run from passing the same
  // checks in between, and holds back the new testrunner until its entry is complete.
  DiagLock lock(g.sd);
  if (!lock.held()) {
    trprintf("entry:run:lock failed path=%s,r=%d,errno=%d\n", g.sd.lock_path().c_str(),
             static_cast<int>(lock.status()), lock.error());
    event("E1351:failed to lock <<%s>> errno=<<%d>>\n", g.sd.lock_path().c_str(), lock.error());
    return 1;
  }

  // Exactly 1024 KB still passes; 1025 is refused.
  if (auto kb = state_dir_kb(g.sd.dir()); kb && *kb > kStateDirMaxKb) {
    trprintf("logsize is more than %d Mb.\n", kStateDirMaxMb);
    // Released before the event is sent, so that sending it does not hold up other commands.
    lock.unlock();
    event("E1346:diag of <<%s>> failed for data size limit exceed.(<<%dMB>>)\n", dev.c_str(),
          kStateDirMaxMb);
    std::printf("I0383:diag log exceeds <<%dMB>>.\n", kStateDirMaxMb);
    return 2;
  }

  if (device_busy(g, dev)) {
    std::printf("I0381:<<%s>> is busy.\n", printable(dev).c_str());
    lock.unlock();
    return 2;
  }

  // Comes after the other refusals because it may write the level file: a run refused for size or
  // a busy device leaves the level as it was.
  if (int rc = check_run_level(g, command, dev); rc != 0) return rc;

  // The replies for the caller must be printed before this point; later text on standard output
  // goes to /dev/null.
  close_stdout();

  auto pid = run_cntl(g, command);
  if (!pid) {
    trprintf("entry:failed to spawn testrunner.\n");
    lock.unlock();
    event("E1347:failed to spawn diag process.\n");
    return 2;
  }
  trprintf("entry:run:tpname=%s\n", tpname.c_str());
  trprintf("entry:run:spawn pid=%d %s\n", static_cast<int>(*pid), command.c_str());

  // The diaglist entry makes the run visible to the other commands, which find its files only
  // through this id.
  if (auto w = append_file(g.sd.diaglist(), std::to_string(*pid) + "\n"); !w) {
    trprintf("entry:run:failed to write %s. errno=%d\n", g.sd.diaglist().c_str(), w.error().code);
    event("E1300:failed to write testgate. errno=%d\n", w.error().code);
    return 1;
  }
  // The word "waiting " is the mark that progress_line looks for until the progress file has other
  // content. The line in result2 is cut to kCommandLineMax bytes, and device_busy and cmd_result
  // read it back.
  for (const auto& [path, text] :
       {std::pair{g.sd.progress(*pid), "waiting " + tpname + "\n"},
        std::pair{g.sd.result2(*pid), command.substr(0, kCommandLineMax) + "\n"}}) {
    if (auto w = replace_file(path, text); !w) {
      trprintf("entry:run:failed to open %s. errno=%d\n", path.c_str(), w.error().code);
      return 1;
    }
  }
  return 0;
}

// Returns the exit code so that callers can report and leave in one statement. A pid of 0 stands
// for a process that could not be determined.
int cancel_failed(int pid, int err) {
  trprintf("E1340:diag failed to cancel pid=<<%d>>. (errno=<<%d>>)\n", pid, err);
  event("E1340:diag failed to cancel pid=<<%d>>. (errno=<<%d>>)\n", pid, err);
  return 1;
}

// True when tp_pid is still the test program that run `run` started: the run has not ended,
// its testrunner lives, and tp_pid is a child of it that started after it.
bool is_test_program_of(const Gate& g, pid_t run, pid_t tp_pid) {
  if (exists(g.sd.endstatus(run))) return false;
  auto runner = proc_info(run);
  auto tp = proc_info(tp_pid);
  // Process ids are used again, so the number in the pid file alone proves nothing; parent and
  // start time must fit as well. Equal start ticks are accepted because both processes can start
  // within one tick.
  return runner && tp && tp->ppid == run && tp->start_ticks >= runner->start_ticks;
}

// The argument is the run id, not the id of the test program; that one comes from the pid file of
// the run. The signal is sent only after is_test_program_of has confirmed the process.
int cmd_cancel(const Gate& g, const std::string& arg) {
  auto run = parse_run(arg);
  if (!run) return cancel_failed(0, EINVAL);
  const std::string path = g.sd.pid_file(*run);
  auto text = sys::read_file(path, {.max_size = 4096});
  if (!text) {
    const int e = text.error().code;
    if (e == ENOENT || e == EACCES || e == EPERM || e == ELOOP) return cancel_failed(*run, e);
    trprintf("E1332:pid file <<%s>> failed to read. errno=<<%d>>\n", path.c_str(), e);
    event("E1332:pid file <<%s>> failed to read. errno=<<%d>>\n", path.c_str(), e);
    return 1;
  }
  std::string_view line = *text;
  // Only the first line counts. From "4712 prog x" the process id is 4712 and the name "prog";
  // what follows the name is ignored. A line without a blank gives no id and ends in
  // cancel_failed(0, 0).
  line = line.substr(0, line.find('\n'));
  const size_t blank = line.find(' ');
  std::optional<pid_t> tp_pid =
      blank == std::string_view::npos ? std::nullopt : parse_run(line.substr(0, blank));
  std::string tpname;
  if (tp_pid) {
    std::string_view rest = line.substr(blank);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    tpname = std::string(rest.substr(0, rest.find(' ')));
  }
  if (!tp_pid || tpname.empty()) return cancel_failed(0, 0);
  if (!is_test_program_of(g, *run, *tp_pid)) {
    trprintf("entry:cancel:pid=%d is not the test program of run %d any more.\n",
             static_cast<int>(*tp_pid), static_cast<int>(*run));
    return cancel_failed(*tp_pid, ESRCH);
  }
  // parse_run lets only positive ids through, so the signal reaches this one process and never a
  // group.
  if (::kill(*tp_pid, SIGINT) != 0) return cancel_failed(*tp_pid, errno);
  trprintf("I1341:diag sent cancel to <<%s>>.\n", tpname.c_str());
  event("I1341:diag sent cancel to <<%s>>.\n", tpname.c_str());
  return 0;
}

// Stands in for the end time of a run that died without an endstatus file: the last change of its
// progress file, or the present time when that cannot be read.
std::string mtime_iso(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return date2iso8601(std::time(nullptr));
  return date2iso8601(st.st_mtime);
}

// One progress line of a run.
void progress_line(const Gate& g, pid_t run) {
  auto end = read_endstatus(g.sd, run);
  // Without an end record the status is 0, which prints as "error" in the branches that show a
  // result word regardless.
  const EndStatus es = end.value_or(EndStatus{});
  const std::string path = g.sd.progress(run);
  auto first = first_line(path);
  if (!first) {
    // errno still comes from first_line here, so no other call may be put between the two.
    trprintf("entry:progress:open error.(path=%s,errno=%d)\n", path.c_str(), errno);
    std::printf("%s,%d,%d,%d,%d,%s\n", "", 0, 0, 0, static_cast<int>(run), "");
    return;
  }
  const std::string& line = *first;
  const bool alive = process_exists(run);
  if (line.rfind("waiting ", 0) == 0) {
    // 8 is the length of "waiting ". If the process is gone before any progress came, the line
    // ends with "abort" and a time in place of the process id.
    const std::string tp = line.substr(8);
    if (alive)
      std::printf("%s,waiting,0,0,%d,\n", tp.c_str(), static_cast<int>(run));
    else
      std::printf("%s,waiting,0,%s %s,%s,\n", tp.c_str(), "abort", mtime_iso(path).c_str(), "");
    return;
  }
  if (line.rfind("error ", 0) == 0) {
    // 6 is the length of "error ". The name and a time follow; a missing or unreadable time
    // becomes 0, the start of the epoch.
    std::string_view rest = std::string_view(line).substr(6);
    const std::string tp(rest.substr(0, rest.find(' ')));
    long long t = 0;
    if (size_t b = rest.find(' '); b != std::string_view::npos)
      t = sys::parse_int(rest.substr(b + 1), 0).value_or(0);
    std::printf("%s,0,0,%s %s,,\n", tp.c_str(), tp_result2string(es.status),
                date2iso8601(static_cast<time_t>(t)).c_str());
    return;
  }
  // "elapsed,remaining,percent,program level device[,text]"
  std::vector<std::string> f;
  size_t pos = 0;
  // Only the first four commas separate fields, so the text may contain commas itself:
  // "12,48,20,prog 1 sda,a,b" gives four fields and the text "a,b".
  for (int i = 0; i < 4; ++i) {
    size_t c = line.find(',', pos);
    if (c == std::string::npos) {
      f.push_back(line.substr(pos));
      // One past the end marks that no text follows, which the test after the loop relies on.
      pos = line.size() + 1;
      break;
    }
    f.push_back(line.substr(pos, c - pos));
    pos = c + 1;
  }
  std::string text = pos <= line.size() ? line.substr(pos) : std::string();
  std::optional<long long> elapsed, remaining, percent;
  if (f.size() >= 4) {
    elapsed = sys::parse_int(f[0]);
    remaining = sys::parse_int(f[1]);
    percent = sys::parse_int(f[2]);
  }
  if (!elapsed || !remaining || !percent || f[3].empty()) {
    trprintf("entry:progress:unknown progress.(path=%s,line=%s)\n", path.c_str(), line.c_str());
    std::printf("%s,%d,%d,error %s,,\n", "", 0, 0, tp_result2string(es.status));
    return;
  }
  std::string state, pid_text;
  // An end record takes precedence over the process check. Without one, a dead process means
  // "abort"; otherwise the remaining value is shown, and only then is the process id filled in.
  if (end) {
    state =
        std::string(tp_result2string(es.status)) + " " + date2iso8601(static_cast<time_t>(es.time));
  } else if (!alive) {
    state = "abort " + mtime_iso(path);
  } else {
    state = std::to_string(*remaining);
    pid_text = std::to_string(run);
  }
  // Percent is printed before elapsed, the reverse of the file. For live run 4711, "12,48,20,prog
  // 1 sda,a" becomes "prog 1 sda,20,12,48,4711,a".
  std::printf("%s,%d,%d,%s,%s,%s\n", f[3].c_str(), static_cast<int>(*percent),
              static_cast<int>(*elapsed), state.c_str(), pid_text.c_str(), text.c_str());
}

int cmd_progress(const Gate& g) {
  DiagLock lock(g.sd);
  if (!take_lock(g, lock)) return 1;
  auto list = diaglist_or_report(g);
  if (!list) return 1;
  int n = 0;
  for (const std::string& l : *list) {
    auto run = parse_run(l);
    if (!run) {
      trprintf("entry:progress:pid is 0.(line=%s)\n", l.c_str());
      // A line that is no run id is traced and not counted, and the remaining runs are still
      // shown.
      continue;
    }
    progress_line(g, *run);
    ++n;
  }
  trprintf("entry:progress done.(%d entries output)\n", n);
  return 0;
}

std::string local_time(long long t) {
  std::tm tm{};
  time_t tt = static_cast<time_t>(t);
  ::localtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Goes through the list twice under one lock: first the summary from the result2 files, then the
// detailed output from the result files.
int cmd_result(const Gate& g) {
  DiagLock lock(g.sd);
  if (!take_lock(g, lock)) return 1;
  auto list = diaglist_or_report(g);
  if (!list) return 1;
  int no = 0;
  for (const std::string& l : *list) {
    auto run = parse_run(l);
    if (!run) continue;
    if (no == 0) std::fputs(kResultHeading, stdout);
    ++no;
    // By position, the lines are the command, start time, end time and result word. A missing file
    // gives an empty list, so the run still appears, with "---" for its times.
    auto lines = file_lines(g.sd.result2(*run)).value_or(std::vector<std::string>{});
    auto line = [&](size_t i) -> std::optional<std::string> {
      if (i < lines.size()) return lines[i];
      return std::nullopt;
    };
    std::string word;
    // The result word is the last of the four lines; until it is there, the process check decides
    // between "Running" and "abort".
    if (auto w = line(3))
      word = *w;
    else
      word = is_pid_running(g.sd, *run) ? "Running" : "abort";
    std::printf("%3d. %-61s ... %s\n", no, line(0).value_or("").c_str(), word.c_str());
    std::optional<long long> start, end;
    if (auto s = line(1)) start = sys::parse_int(*s);
    if (auto e = line(2)) end = sys::parse_int(*e);
    if (start)
      std::printf("     start: %s\n", local_time(*start).c_str());
    else
      std::printf("     start: ---\n");
    if (end) {
      // Without a start the runtime is 0, and an end before the start, as after a clock change, is
      // also shown as 0. A difference of 3725 seconds prints as 01:02:05.
      long long d = start ? *end - *start : 0;
      if (d < 0) d = 0;
      std::printf("     end  : %s  (runtime %02lld:%02lld:%02lld)\n", local_time(*end).c_str(),
                  d / 3600, d / 60 % 60, d % 60);
    } else {
      std::printf("     end  : ---\n");
    }
    std::printf("\n");
  }
  if (no > 0) std::printf("%s\n", std::string(79, '=').c_str());
  int count = 0;
  for (const std::string& l : *list) {
    std::printf("No. %d\n", ++count);
    auto run = parse_run(l);
    if (!run) continue;
    auto lines = file_lines(g.sd.result(*run));
    if (!lines) continue;
    for (const std::string& r : *lines) {
      // Lines that begin with "===" stay at the left margin; others are indented by four blanks.
      if (r.rfind("===", 0) == 0)
        std::printf("%s\n", r.c_str());
      else
        std::printf("    %s\n", r.c_str());
    }
  }
  return 0;
}

int cmd_clear(const Gate& g) {
  DiagLock lock(g.sd);
  if (!take_lock(g, lock)) return 1;
  int err = 0;
  auto list = read_diaglist(g.sd, &err);
  // An unreadable list also refuses the clear, since nothing then shows that the runs have ended.
  // The trace tells the cases apart: -1 for unreadable, 1 for a live run.
  if (!list || any_running(g.sd, *list)) {
    trprintf("entry:clear:TP still available.(r=%d)\n", list ? 1 : -1);
    event("E1343:clear operation failed for TP still alive.\n");
    return 1;
  }
  for (const std::string& l : *list) {
    auto run = parse_run(l);
    if (!run) continue;
    for (const std::string& path : {g.sd.result(*run), g.sd.pid_file(*run), g.sd.progress(*run),
                                    g.sd.result2(*run), g.sd.endstatus(*run)}) {
      // A run need not have left all five files, so a missing one is normal. Other failures are
      // traced and the clearing goes on.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        trprintf("entry:clear:failed to remove %s. errno=%d\n", path.c_str(), errno);
    }
  }
  if (::unlink(g.sd.level().c_str()) != 0 && errno != ENOENT)
    trprintf("entry:clear:failed to remove %s. errno=%d\n", g.sd.level().c_str(), errno);
  // The list is emptied last: if the command is interrupted before this, the ids are still there
  // and another clear can find the remaining files.
  if (auto w = replace_file(g.sd.diaglist(), ""); !w) {
    trprintf("entry:clear:failed to truncate %s. errno=%d\n", g.sd.diaglist().c_str(),
             w.error().code);
    return 1;
  }
  return 0;
}

// The exit code is the answer: 2 while a run is going, 0 when none is, 1 when the lock or the list
// failed.
int cmd_status(const Gate& g) {
  DiagLock lock(g.sd);
  if (!take_lock(g, lock)) return 1;
  auto list = diaglist_or_report(g);
  if (!list) return 1;
  return any_running(g.sd, *list) ? 2 : 0;
}

int usage() {
  std::fputs("testgate run|progress|cancel|result|clear|status|config|version\n", stderr);
  std::fprintf(stderr, "version:%s  $Revision: 1.1 $\n", kVersion);
  return 1;
}

}  // namespace

int testgate_main(int argc, char** argv) {
  SetupResult setup = read_env();
  // The trace file lies in the log directory, so this error can only go to standard error.
  if (!setup.env) {
    std::fprintf(stderr, "Error:%s is not defined\n", setup.missing.c_str());
    return 1;
  }
  Gate g{*setup.env, StateDir(setup.env->data)};
  trinit(g.env.log + "/" + kTraceName, trace_presets::diag());
  const std::string cmd = argc > 1 ? argv[1] : "";
  trprintf("entry:**start** \"%s\"\n", printable(cmd).c_str());

  const bool known = cmd == "run" || cmd == "cancel" || cmd == "progress" || cmd == "result" ||
                     cmd == "clear" || cmd == "status";
  // Only commands that use the state directory create it. A failure is traced and does not end the
  // command here.
  if (known) {
    if (auto st = g.sd.ensure(); !st) trprintf("entry:%s\n", st.error().message().c_str());
  }
  int rc;
  if (cmd == "version") {
    std::printf("%s\n", kVersion);
    rc = 0;
  } else if (cmd == "run") {
    // The whole test command line must come as one argument; further arguments are ignored.
    // cancel, in contrast, insists on exactly one.
    rc = argc < 3 || argv[2][0] == '\0' ? 1 : cmd_run(g, argv[2]);
  } else if (cmd == "cancel") {
    rc = argc != 3 ? 1 : cmd_cancel(g, argv[2]);
  } else if (cmd == "progress") {
    rc = cmd_progress(g);
  } else if (cmd == "result") {
    rc = cmd_result(g);
  } else if (cmd == "clear") {
    rc = cmd_clear(g);
  } else if (cmd == "status") {
    rc = cmd_status(g);
  } else {
    rc = usage();
  }
  std::fflush(stdout);
  return rc;
}

}  // namespace qlx::diag
