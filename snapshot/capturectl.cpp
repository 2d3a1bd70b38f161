// capturectl: snapshot control through the remote.* state files.
#include "snapshot/capturectl.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "common/event.h"
#include "common/proc_identity.h"
#include "common/subprocess.h"
#include "common/trace.h"

namespace qlx::snapshot {
namespace {

using namespace std::chrono_literals;

// How long snap waits for the script to create remote.cancelmsg, and how often it looks.
constexpr auto kCancelMsgWait = 300s;
constexpr auto kCancelMsgLook = 250ms;
// Time the killed script's group is given to go before the cancel is recorded.
constexpr auto kCancelSettle = 2s;
constexpr int kLockSeconds = 60;
// Characters of remote.cancelmsg's first line sent as an event.
constexpr size_t kCancelMsgMax = 98;

std::string esc(const std::string& s) { return escape_controls(s); }

// The first line of a file without its line feed; nullopt when it cannot be read.
std::optional<std::string> first_line(const std::string& path) {
  // Text without a line feed is kept whole, and empty text gives an empty string rather than
  // nullopt, so a caller that needs content must test for both, as cancel does.
  auto text = sys::read_file(path, {.max_size = 1 << 20});
  if (!text) return std::nullopt;
  std::string& s = *text;
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  return std::move(s);
}

// lstat looks at the name itself, so a symbolic link counts even when its target is missing. Any
// lstat error, not just a missing file, reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

void open_trace(const sys::Dirs& dirs) {
  trinit(dirs.log + "/" + kTraceName, trace_presets::snap());
}

std::string running_progress_line(const ProgressCount& count, time_t start, time_t now) {
  // Tested ahead of the ratio, which would turn 2 of 1 into 200 percent.
  if (count.done == 2 && count.total == 1) return "capturectl,100,0,error,,";
  long long elapsed = static_cast<long long>(now) - static_cast<long long>(start);
  // A start time later than now, as after the clock is set back, counts as no time elapsed.
  if (elapsed < 0) elapsed = 0;
  const double e = static_cast<double>(elapsed);
  // A total of 0 counts as finished, which also avoids dividing by zero.
  const double ratio =
      count.total == 0 ? 1.0 : static_cast<double>(count.done) / static_cast<double>(count.total);
  // Assumes the rest goes at the pace so far. With 25 of 100 done after 60 seconds the ratio is
  // 0.25, the whole is put at 240 seconds and 180 remain, giving "capturectl,25,60,180,,". With
  // nothing done there is no pace to go by, and 0 is reported.
  const double remaining = ratio != 0 ? e / ratio - e : 0;
  return format("capturectl,%1.0f,%d,%1.0f,,", ratio * 100, static_cast<int>(elapsed), remaining);
}

Capture::Capture(sys::Dirs dirs) : dirs_(std::move(dirs)) {}

std::string Capture::data_file(const char* name) const { return dirs_.data + "/" + name; }

std::optional<pid_t> Capture::script_pid() const {
  auto line = first_line(data_file("remote.pid"));
  if (!line) return std::nullopt;
  // The full long long range is let through here, so that the test below decides what is refused.
  // Text after the number on the line does not matter.
  auto v = sys::parse_leading_int(*line, LLONG_MIN, LLONG_MAX);
  // 0 and negative numbers would name process groups to kill(2): never a script.
  if (!v || v->overflow || v->value <= 0 || v->value > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(v->value);
}

namespace {

// The process id in a pid file of qlxd's (QLX_log/qlxd.pid, alivechk.pid).
std::optional<pid_t> pid_in(const std::string& path) {
  auto line = first_line(path);
  if (!line) return std::nullopt;
  // Starting the range at 1 keeps out 0, for which getpgid would answer with our own group.
  auto v = sys::parse_int(*line, 1, INT_MAX);
  if (!v) return std::nullopt;
  return static_cast<pid_t>(*v);
}

}  // namespace

bool Capture::record_script_start() const {
  const auto now = proc::mark_now();
  if (!now) return false;
  // The record names a moment of the current boot, so it need not survive a power loss. Replacing
  // the file in one step keeps a concurrent is_our_script from reading half a line.
  return static_cast<bool>(
      sys::write_file_atomic(data_file(kScriptRecord), now->text() + "\n",
                             {.mode = 0644, .durability = sys::Durability::None}));
}

bool Capture::is_our_script(pid_t pid) const {
  // A record that is missing or does not parse means "not ours", so cancel then signals nothing.
  auto record = first_line(data_file(kScriptRecord));
  if (!record) return false;
  const auto mark = proc::StartMark::parse(*record);
  if (!mark) return false;
  const std::string script = dirs_.bin + "/snap.sh";
  // The mark is taken before the spawn, so the script's own start is at or after it, hence
  // NotBefore. The whole argument list is searched because a script run through its interpreter
  // has the interpreter first and its own path behind it. The path must match exactly: a changed
  // bin directory makes a running script unrecognised.
  return proc::is_recorded(pid, *mark, proc::Started::NotBefore, [&](const proc::ProcessInfo& p) {
    return std::find(p.cmdline.begin(), p.cmdline.end(), script) != p.cmdline.end();
  });
}

bool Capture::running() const {
  auto pid = script_pid();
  return pid && is_our_script(*pid);
}

void Capture::remove_stale_state() const {
  // snap and qlxstart clear the same four names with lists of their own, so a new state file has
  // to be added in all three places. Files that are already gone are passed over without a trace.
  for (const char* f : {"remote.cancelmsg", "snap.lock", "snapprog.lock", "remote.pid"}) {
    const std::string path = data_file(f);
    if (::unlink(path.c_str()) == 0) trprintf("%s removed.\n", path.c_str());
  }
}

std::optional<pid_t> Capture::script_group(pid_t pid) const {
  // This fails when the process has ended since the caller checked it.
  const pid_t group = ::getpgid(pid);
  if (group < 0) {
    trprintf("capturectl:getpgid failed. errno=%d\n", errno);
    return std::nullopt;
  }
  // Never init's group, never our own (killpg of it would end this cancel and whoever runs
  // it), never qlxd's: its supervisor's and daemon's from their pid files, and our parent's
  // (qlxd runs this module).
  std::vector<pid_t> kept{1, ::getpgrp(), ::getpgid(::getppid())};
  // A pid file that cannot be read adds nothing. One naming a dead process adds -1, which matches
  // nothing because group is not negative here.
  for (const char* name : {"qlxd.pid", "alivechk.pid"}) {
    if (auto p = pid_in(dirs_.log + "/" + name)) kept.push_back(::getpgid(*p));
  }
  // Group 0 must be refused as well, since killpg(0) signals the caller's own group. The script
  // inherits the group of the capturectl that started it, so a cancel run from that same group
  // ends here.
  if (group <= 1 || std::find(kept.begin(), kept.end(), group) != kept.end()) {
    // No signal was sent at this point. EPERM is filled in by hand, so the line has the form of a
    // real killpg failure.
    trprintf("capturectl:killpg(%d,SIGKILL) failed. errno=%d\n", static_cast<int>(group), EPERM);
    return std::nullopt;
  }
  return group;
}

std::optional<ProgressCount> Capture::read_progress(int* fields) const {
  auto text = sys::read_file(data_file("remote.progress"), {.max_size = 1 << 20});
  // The count left in n is -1 for an unreadable or blank file, 0 for text that does not start with
  // a number, 1 for "7" and 2 for "45 100". Whatever follows the second number is ignored, which
  // lets cancel add a word of its own.
  int n = -1;
  ProgressCount c;
  if (text) {
    // As "%d %d" reads: blanks (line feeds too) before each number.
    auto a = sys::parse_leading_int(*text, INT_MIN, INT_MAX);
    if (a) {
      n = 1;
      // The second number is looked for from where the first one ended.
      auto b = sys::parse_leading_int(std::string_view(*text).substr(a->end), INT_MIN, INT_MAX);
      if (b) {
        n = 2;
        c.done = a->value;
        c.total = b->value;
      }
    } else if (text->find_first_not_of(sys::kCBlanks) != std::string::npos) {
      n = 0;
    }
  }
  if (fields) *fields = n;
  if (n != 2) return std::nullopt;
  return c;
}

bool Capture::cancelmsg_exists() const { return exists(data_file("remote.cancelmsg")); }

void Capture::write_progress(const char* text) const {
  const std::string path = data_file("remote.progress");
  // A failed write is only traced: neither snap nor cancel changes its exit code for it.
  if (auto st = sys::write_file_atomic(path, text, {.mode = 0644, .keep_mode = true}); !st)
    trprintf("capturectl:failed to open %s, errno=%d\n", path.c_str(), st.error().code);
}

bool Capture::service_available() const {
  const std::string path = dirs_.bin + "/qlx_rc_status.sh";
  std::fflush(stdout);
  proc::Spec spec;
  spec.path = path;
  spec.argv = {path};
  // If the spawn fails, this value stays and decodes as exit code 127, which the last test turns
  // into "not available".
  int status = 127 << 8;  // what a shell reports for a program it cannot run
  if (auto child = proc::spawn(spec)) status = child->wait();
  trprintf("capturectl:info:qlx_rc_status.sh returns 0x%x\n", static_cast<unsigned>(status));
  // A status script ended by a signal counts as available; one that exits does so only with code 0
  // or 2.
  if (WIFSIGNALED(status)) return true;
  return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 2);
}

int Capture::spawn_snap(const std::string& arg1, const std::string& arg2) {
  trprintf("capturectl:spawn_snap arg1=\"%s\" arg2=\"%s\"\n", esc(arg1).c_str(), esc(arg2).c_str());
  const std::string lock_path = data_file("remote.lock");
  // The lock sits in a member, so it outlasts this call and covers snap's wait for
  // remote.cancelmsg as well. That wait can be longer than kLockSeconds, so another start may fail
  // here meanwhile.
  if (lock_.lock(lock_path, kLockSeconds) != LockStatus::Locked) {
    trprintf("capturectl:spawn_snap:failed to lock. errno=%d\n", errno);
    return kExitFail;
  }
  // Two snap words may both have passed their first look before either took the lock: the
  // later one must find the script the first one started.
  if (arg1 == "snap" && cancelmsg_exists() && running()) {
    trprintf("capturectl:cancelmsg file exist. another snap may by running.\n");
    return kExitRunning;
  }
  // In practice this is the check for send; snap starts without asking for the service.
  if (arg1 != "snap" && !service_available()) {
    trprintf("capturectl:spawn_snap:Error:VORMA is not available.\n");
    return kExitNoService;
  }

  // The start is recorded first: a script started after it, with this command line, is the
  // one a cancel may kill.
  if (!record_script_start()) {
    trprintf("capturectl:failed to open %s, errno=%d\n", data_file(kScriptRecord).c_str(), errno);
    return kExitFail;
  }
  // is_our_script searches for this same string, so the two must be built alike or running and
  // cancel would no longer recognise the script.
  const std::string script = dirs_.bin + "/snap.sh";
  proc::Spec spec;
  spec.path = script;
  spec.argv = {script, arg1, arg2};
  // The script outlives this program. If it kept our standard output, a caller reading that
  // through a pipe would wait until the script ended.
  spec.out = proc::Stdio::null();
  // The script stays in our process group: a cancel kills that group.
  spec.group = proc::Group::Inherit;
  std::fflush(stdout);
  auto child = proc::spawn(spec);
  if (!child) {
    const int e = child.error().code;
    // These two errors are taken as a failed fork and the rest as a failed exec. Only the trace
    // wording differs.
    if (e == EAGAIN || e == ENOMEM)
      trprintf("capturectl:spawn_snap:failed to fork. errno=%d\n", e);
    else
      trprintf("capturectl:spawn_snap:failed to exec. errno=%d\n", e);
    return kExitFail;
  }
  trprintf("capturectl:spawn_snap:succeed to spawn snap, pid=%d\n", static_cast<int>(child->pid()));
  child->detach();  // it outlives us
  return kExitOk;
}

int Capture::snap() {
  // This first look is made without the lock, so a repeated snap is answered at once. spawn_snap
  // looks again under the lock.
  if (cancelmsg_exists()) {
    if (running()) {
      trprintf("capturectl:cancelmsg file exist. another snap may by running.\n");
      return kExitRunning;
    }
    trprintf("capturectl:Warning:cancelmsg exist, but the process is not found.\n");
    // The old remote.cancelmsg must go before the new script starts, or the wait below would find
    // it and return at once.
    for (const char* f : {"remote.cancelmsg", "snap.lock", "snapprog.lock", "remote.pid"})
      ::unlink(data_file(f).c_str());
  }
  if (int rc = spawn_snap("snap", ""); rc != kExitOk) return rc;
  // Resets the count, since a leftover "1 1" would show the new snapshot as 100 percent done.
  write_progress("0 100\n");

  const auto end = sys::Clock::now() + kCancelMsgWait;
  for (;;) {
    // Existence is enough here, even of an empty file. cancel is the one that looks at its size.
    if (cancelmsg_exists()) return kExitOk;
    if (sys::Clock::now() >= end) break;
    // The last sleep is cut to the deadline, and the file is looked at once more after it before
    // giving up.
    sys::sleep_until(std::min(sys::Clock::now() + kCancelMsgLook, end));
  }
  trprintf("capturectl:warning:cancelmsg file is not created in 300 seconds\n");
  // The script was started, so a late remote.cancelmsg is a warning and not a failure.
  return kExitOk;
}

// Unlike snap, this returns as soon as the script has been started.
int Capture::send(const std::string& arg) { return spawn_snap("send", arg); }

int Capture::progress() {
  const std::string start_path = data_file("remote.starttime");
  struct stat st {};
  // The modification time of remote.starttime serves as the start of the snapshot; its content is
  // not read.
  if (::stat(start_path.c_str(), &st) != 0) {
    trprintf("capturectl:%s error, errno=%d\n", start_path.c_str(), errno);
    std::fputs("capturectl,0,0,0,,\n", stdout);
    return kExitOk;
  }
  int fields = -1;
  ProgressCount count;
  // If the counts cannot be read, count keeps its defaults of 0 of 1 and a running snapshot shows
  // 0 percent. A missing file is passed over quietly, an unusable one is traced.
  if (auto c = read_progress(&fields)) {
    count = *c;
  } else if (exists(data_file("remote.progress"))) {
    trprintf("Warning: failed to read progress file. (r=%d)\n", fields);
  }
  // Once the script is gone the answer is 100 whatever the counts say, so the error line for "2 1"
  // appears only while it still runs.
  if (!running()) {
    trprintf("capturectl snap process is not runnning, return 100\n");
    std::fputs("capturectl,100,0,0,,\n", stdout);
    return kExitOk;
  }
  std::fputs((running_progress_line(count, st.st_mtime, std::time(nullptr)) + "\n").c_str(),
             stdout);
  return kExitOk;
}

int Capture::lastsnap() {
  // The line goes out byte for byte with no line feed added, and nothing is printed when the file
  // cannot be read.
  if (auto line = first_line(data_file("remote.result")))
    std::fwrite(line->data(), 1, line->size(), stdout);
  return kExitOk;
}

int Capture::cancel() {
  // The checks run from identity to permission: a pid, our script, a remote.cancelmsg with
  // content, then a group that may be signalled. Only then is anything killed, and only the
  // identity check removes files when it fails.
  auto pid = script_pid();
  if (!pid) {
    trprintf("capturectl:snap process is not running.\n");
    return kExitFail;
  }
  // remote.pid may be left from a script that is gone, its number now another process's:
  // only the script we started is ever signalled.
  if (!is_our_script(*pid)) {
    trprintf(
        "capturectl:Warning:pid %d in remote.pid is not a running snap process. the state files are removed.\n",
        static_cast<int>(*pid));
    remove_stale_state();
    trprintf("capturectl:snap process is not running.\n");
    return kExitFail;
  }
  const std::string msg_path = data_file("remote.cancelmsg");
  struct stat st {};
  if (::stat(msg_path.c_str(), &st) != 0) {
    trprintf("capturectl:snap is running, but the process does not support cancel. (errno=%d)\n",
             errno);
    return kExitFail;
  }
  // An empty remote.cancelmsg marks a phase that must not be interrupted; content means a cancel
  // is allowed.
  if (st.st_size == 0) {
    trprintf("capturectl:snap is on the unstoppable phase. cancel is failed.\n");
    return kExitFail;
  }
  const auto group = script_group(*pid);
  if (!group) return kExitFail;
  if (::killpg(*group, SIGKILL) != 0) {
    trprintf("capturectl:killpg(%d,SIGKILL) failed. errno=%d\n", static_cast<int>(*group), errno);
    return kExitFail;
  }
  sys::sleep_for(kCancelSettle);
  // progress reads the first line as 1 of 1, that is 100 percent, and ignores the word after it.
  write_progress("1 1\ncanceled\n");
  ::unlink(data_file("remote.pid").c_str());
  event("I0725:snap is canceled.\n");
  trprintf("event I0725:snap is canceled.\n");
  // The message has to be read before the file is removed below.
  if (auto line = first_line(msg_path); line && !line->empty()) {
    // The limit counts bytes: a line of 120 keeps its first 98.
    if (line->size() > kCancelMsgMax) line->resize(kCancelMsgMax);
    event_text(*line + "\n");
  }
  ::unlink(msg_path.c_str());
  return kExitOk;
}

int Capture::status() {
  // The answer is in the exit code, 2 for running and 0 for not; the text goes only to the trace.
  if (running()) {
    trprintf(" snap is running.\n");
    return kExitRunning;
  }
  trprintf(" snap is NOT running.\n");
  return kExitOk;
}

int Capture::get(const std::string& n, const std::string& from, const std::string& to) {
  // n is only traced; the lines printed depend on from and to alone.
  trprintf("[capturectl get \"%s\" \"%s\" \"%s\"]\n", esc(n).c_str(), esc(from).c_str(),
           esc(to).c_str());
  // The line numbers as "%u" writes what atoi read: only digits reach sed.
  auto number = [](const std::string& s) {
    // Text that does not start with a number becomes 0, and -1 becomes 4294967295 through the
    // unsigned cast.
    auto v = sys::parse_leading_int(s, INT_MIN, INT_MAX);
    return static_cast<unsigned>(v ? static_cast<int>(v->value) : 0);
  };
  const std::string path = dirs_.temp + "/qlxlog.qlx.uue";
  proc::Spec spec;
  spec.path = "/bin/sed";
  spec.argv = {"/bin/sed", "-n", format("%u,%up", number(from), number(to)), path};
  // Sends out our own buffered text first, so that it cannot land behind what sed writes.
  std::fflush(stdout);
  int status = 127 << 8;
  if (auto child = proc::spawn(spec)) status = child->wait();
  // This is the raw wait status, so an exit code of 1 is traced as 256. A failure of sed does not
  // reach the caller.
  trprintf("[capturectl get] end. code=%d\n", status);
  return kExitOk;
}

int Capture::qlxstart() {
  // A snapshot still running (qlxd restarted under it) keeps its files: without them it
  // could not be cancelled, and a second one would start beside it.
  if (running()) {
    trprintf("capturectl:snap is running (pid=%d). its state files are kept.\n",
             static_cast<int>(*script_pid()));
    return kExitOk;
  }
  for (const char* f : {"snap.lock", "remote.pid", "remote.cancelmsg", "snapprog.lock"}) {
    const std::string path = data_file(f);
    if (::unlink(path.c_str()) == 0) trprintf("%s removed.\n", path.c_str());
  }
  return kExitOk;
}

int Capture::run(const std::vector<std::string>& args) {
  if (args.empty()) return kExitFail;
  const std::string& word = args[0];
  const size_t extra = args.size() - 1;
  // Handled first because get traces its own arguments. With fewer than three it falls through and
  // is reported as unknown, as is send without one.
  if (word == "get" && extra >= 3) return get(args[1], args[2], args[3]);
  const bool known = word == "version" || word == "snap" || (word == "send" && extra >= 1) ||
                     word == "progress" || word == "lastsnap" || word == "cancel" ||
                     word == "status" || word == "vormacheck" || word == "vormaset" ||
                     word == "QLXstart" || word == "QLXend";
  if (!known) {
    trprintf("capturectl:Error: unknown option .. \"%s\"\n", esc(word).c_str());
    return kExitUnknown;
  }
  // No escaping is needed, since the word equals one of the fixed names above.
  trprintf("[capturectl %s]\n", word.c_str());
  if (word == "version") {
    std::printf("%s\n", kVersion);
    return kExitOk;
  }
  if (word == "snap") return snap();
  if (word == "send") return send(args[1]);
  if (word == "progress") return progress();
  if (word == "lastsnap") return lastsnap();
  // QLXend shares cancel's exit codes, so it returns kExitFail when no snapshot is running.
  if (word == "cancel" || word == "QLXend") return cancel();
  if (word == "status") return status();
  if (word == "QLXstart") return qlxstart();
  return kExitUnknown;  // vormacheck, vormaset: not supported
}

int capturectl_main(int argc, char** argv) {
  const sys::Dirs dirs = sys::Dirs::from_env_or_defaults();
  // Has to come before the warnings below, which go to this trace.
  open_trace(dirs);
  auto unset = [](const char* name) {
    auto v = sys::env(name);
    return !v || v->empty();
  };
  // A variable that is set but empty counts as undefined. These are warnings only; the run goes on
  // with the directories already in dirs.
  if (unset("QLX_data")) trprintf("capturectl:Warning: QLX_data is not defined.\n");
  if (unset("QLX_bin")) trprintf("capturectl:Warning: QLX_bin is not defined.\n");
  Capture capture(dirs);
  // With no word given the list is empty and run returns kExitFail.
  const int rc = capture.run(std::vector<std::string>(argv + 1, argv + argc));
  std::fflush(stdout);
  return rc;
}

}  // namespace qlx::snapshot
