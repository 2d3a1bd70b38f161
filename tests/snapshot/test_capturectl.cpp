// capturectl run as qlxd runs it, in a temporary tree with the stand-in snapshot script: its
// words and exit codes, its state files, its events on the real FIFO and its replies.
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/lock.h"
#include "snapshot/capturectl.h"
#include "tests/kit/kit.h"
#include "tests/kit/qlxd_fixture.h"
#include "tests/snapshot/snapshot_fixture.h"

namespace {

using namespace std::chrono_literals;
using snaptest::alive;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A running snapshot script that capturectl did not start itself, with its start recorded as
// capturectl records it: the stand-in script idling in a process group of its own, for tests
// that write the state files themselves.
struct FakeScript {
  explicit FakeScript(const snaptest::Tree& t) : proc(start(t)) {}
  static kit::Background start(const snaptest::Tree& t) {
    EXPECT_TRUE(qlx::snapshot::Capture(t.tree.dirs()).record_script_start());
    kit::RunOptions o;
    o.env = t.env();
    o.env["SNAP_STANDIN_MODE"] = "idle";
    return kit::Background({t.tree.bin + "/snap.sh", "snap", ""}, o);
  }
  pid_t pid() const { return proc.pid(); }
  kit::Background proc;
};

// A process that is no snapshot script: a sleep in a process group of its own.
struct Unrelated {
  kit::Background proc{{"/bin/sleep", "60"}, kit::RunOptions{}};
  pid_t pid() const { return proc.pid(); }
};

// The id of a process that has ended.
pid_t dead_pid() {
  kit::RunResult r = kit::run({"/bin/sh", "-c", "echo $$"});
  return static_cast<pid_t>(std::stol(r.out));
}

void set_mtime(const std::string& path, time_t t) {
  timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

TEST(Capturectl, WordsAndExitCodes) {
  snaptest::Tree t;
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out, trace;
  } cases[] = {
      {{}, 1, "", ""},
      {{"version"}, 0, "3.6.1-100407162353\n", "[capturectl version]\n"},
      {{"vormacheck"}, 10, "", "[capturectl vormacheck]\n"},
      {{"vormaset", "x"}, 10, "", "[capturectl vormaset]\n"},
      {{"send"}, 10, "", "capturectl:Error: unknown option .. \"send\"\n"},
      {{"get", "n", "1"}, 10, "", "capturectl:Error: unknown option .. \"get\"\n"},
      {{"Status"}, 10, "", "capturectl:Error: unknown option .. \"Status\"\n"},
      {{"snap\x1b[2J"}, 10, "", "capturectl:Error: unknown option .. \"snap\\x1b[2J\"\n"},
      {{"status"}, 0, "", "[capturectl status]\n"},
      {{"lastsnap"}, 0, "", "[capturectl lastsnap]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.empty() ? "(none)" : c.words[0]);
    auto r = t.capturectl(c.words);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    if (!c.trace.empty()) {
      EXPECT_TRUE(contains(t.trace(), c.trace)) << t.trace();
    }
  }
  EXPECT_TRUE(t.script_calls().empty());
}

TEST(Capturectl, DirectoryWarningsWhenTheVariablesAreUnset) {
  snaptest::Tree t;
  kit::RunOptions o;
  o.env = {{"QLX_log", t.tree.log}, {"PATH", "/usr/bin:/bin"}};
  auto r = kit::run({kit::program("capturectl"), "version"}, o);
  EXPECT_EQ(r.exit_code, 0);
  const std::string trace = t.trace();
  EXPECT_TRUE(contains(trace, "capturectl:Warning: QLX_data is not defined.\n")) << trace;
  EXPECT_TRUE(contains(trace, "capturectl:Warning: QLX_bin is not defined.\n"));
  // each line carries the time and "(unknown) <pid>; " when no REMOTEHOST is set
  EXPECT_TRUE(contains(trace, " (unknown) ")) << trace;
}

TEST(Capturectl, StatusFollowsThePidFile) {
  snaptest::Tree t;
  FakeScript script(t);
  Unrelated other;
  struct Case {
    std::string pid_file;  // "-": no file
    int code;
  } cases[] = {
      {"-", 0},
      {std::to_string(script.pid()) + "\n", 2},
      {std::to_string(other.pid()) + "\n", 0},
      {std::to_string(dead_pid()) + "\n", 0},
      {"0\n", 0},
      {"-1\n", 0},
      {"garbage\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid_file);
    ::unlink(t.data("remote.pid").c_str());
    if (c.pid_file != "-") kit::write_file(t.data("remote.pid"), c.pid_file);
    EXPECT_EQ(t.capturectl({"status"}).exit_code, c.code);
  }
  EXPECT_TRUE(contains(t.trace(), " snap is running.\n"));
  EXPECT_TRUE(contains(t.trace(), " snap is NOT running.\n"));
  EXPECT_TRUE(alive(script.pid()));
  EXPECT_TRUE(alive(other.pid()));
}

TEST(Capturectl, SnapStartsTheScriptAndCancelEndsIt) {
  snaptest::Tree t;
  kit::EventCollector events(t.tree.pipe);
  auto r = t.capturectl({"snap"});
  ASSERT_EQ(r.exit_code, 0) << t.trace();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(t.script_calls(), std::vector<std::string>{"snap|"});
  EXPECT_EQ(kit::read_file(t.data("remote.progress")), "0 100\n");
  const pid_t pid = t.script_pid();
  ASSERT_TRUE(alive(pid));
  // the script's standard output is /dev/null, not the module's pipe to qlxd
  char target[256] = {};
  ASSERT_GT(
      ::readlink(("/proc/" + std::to_string(pid) + "/fd/1").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/dev/null");
  const std::string trace = t.trace();
  EXPECT_TRUE(contains(trace, "[capturectl snap]\n"));
  EXPECT_TRUE(contains(trace, "capturectl:spawn_snap arg1=\"snap\" arg2=\"\"\n"));
  EXPECT_TRUE(contains(
      trace, "capturectl:spawn_snap:succeed to spawn snap, pid=" + std::to_string(pid) + "\n"));
  EXPECT_EQ(t.capturectl({"status"}).exit_code, 2);

  // A second snap while this one runs: refused, nothing started.
  EXPECT_EQ(t.capturectl({"snap"}).exit_code, 2);
  EXPECT_TRUE(
      contains(t.trace(), "capturectl:cancelmsg file exist. another snap may by running.\n"));
  EXPECT_EQ(t.script_calls().size(), 1u);

  auto c = t.capturectl({"cancel"});
  EXPECT_EQ(c.exit_code, 0) << t.trace();
  EXPECT_TRUE(kit::eventually([&] { return !alive(pid); }));
  EXPECT_EQ(kit::read_file(t.data("remote.progress")), "1 1\ncanceled\n");
  EXPECT_FALSE(kit::exists(t.data("remote.pid")));
  EXPECT_FALSE(kit::exists(t.data("remote.cancelmsg")));
  ASSERT_TRUE(events.wait_for(2));
  EXPECT_EQ(events.lines(),
            (std::vector<std::string>{"I0725:snap is canceled.",
                                      "W0726:snapshot was canceled by the operator."}));
  EXPECT_TRUE(contains(t.trace(), "event I0725:snap is canceled.\n"));
  EXPECT_EQ(t.capturectl({"status"}).exit_code, 0);
}

TEST(Capturectl, QLXendCancelsAndCutsTheMessageTo98Characters) {
  snaptest::Tree t;
  kit::EventCollector events(t.tree.pipe);
  FakeScript script(t);
  kit::write_file(t.data("remote.pid"), std::to_string(script.pid()) + "\n");
  kit::write_file(t.data("remote.cancelmsg"), std::string(120, 'm') + "\nrest\n");
  EXPECT_EQ(t.capturectl({"QLXend"}).exit_code, 0) << t.trace();
  auto end = script.proc.wait(10s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->signal, SIGKILL);
  ASSERT_TRUE(events.wait_for(2));
  EXPECT_EQ(events.lines()[1], std::string(98, 'm'));
  EXPECT_TRUE(contains(t.trace(), "[capturectl QLXend]\n"));
}

TEST(Capturectl, CancelRefusals) {
  snaptest::Tree t;
  kit::EventCollector events(t.tree.pipe);
  FakeScript script(t);
  // no process id
  EXPECT_EQ(t.capturectl({"cancel"}).exit_code, 1);
  EXPECT_TRUE(contains(t.trace(), "capturectl:snap process is not running.\n"));
  // a script that does not support a cancel
  kit::write_file(t.data("remote.pid"), std::to_string(script.pid()) + "\n");
  EXPECT_EQ(t.capturectl({"cancel"}).exit_code, 1);
  EXPECT_TRUE(
      contains(t.trace(),
               "capturectl:snap is running, but the process does not support cancel. (errno=2)\n"));
  // a script in its unstoppable phase
  kit::write_file(t.data("remote.cancelmsg"), "");
  EXPECT_EQ(t.capturectl({"cancel"}).exit_code, 1);
  EXPECT_TRUE(
      contains(t.trace(), "capturectl:snap is on the unstoppable phase. cancel is failed.\n"));
  EXPECT_TRUE(alive(script.pid()));
  EXPECT_TRUE(kit::exists(t.data("remote.cancelmsg")));
  EXPECT_TRUE(events.lines().empty());
}

// remote.pid left behind by a script that is gone: its number may now be any process's. A
// cancel (and QLXend) signals only the snapshot script capturectl started, and otherwise
// clears the stale state; status and snap see no snapshot running.
TEST(Capturectl, AStalePidIsNeverSignalled) {
  snaptest::Tree t;
  kit::EventCollector events(t.tree.pipe);
  Unrelated other;  // started before the record below: too old to be the script
  FakeScript script(t);
  // A later process with the script's name on its command line is not the script either
  // when it does not run QLX_bin/snap.sh.
  kit::Background renamed({"/bin/sh", "-c", "sleep 60", "snap.sh"}, kit::RunOptions{});
  struct Case {
    const char* what;
    std::string pid;
    const char* word;
  } cases[] = {
      {"gone", std::to_string(dead_pid()), "cancel"},
      {"unrelated", std::to_string(other.pid()), "cancel"},
      {"unrelated at QLXend", std::to_string(other.pid()), "QLXend"},
      {"other command line", std::to_string(renamed.pid()), "cancel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* f : {"snap.lock", "snapprog.lock"}) kit::write_file(t.data(f), "");
    kit::write_file(t.data("remote.cancelmsg"), "W0726:x\n");
    kit::write_file(t.data("remote.pid"), c.pid + "\n");
    EXPECT_EQ(t.capturectl({"status"}).exit_code, 0);
    EXPECT_EQ(t.capturectl({c.word}).exit_code, 1);
    EXPECT_TRUE(contains(t.trace(), "capturectl:Warning:pid " + c.pid +
                                        " in remote.pid is not a running snap process. the "
                                        "state files are removed.\n"))
        << t.trace();
    for (const char* f : {"remote.pid", "remote.cancelmsg", "snap.lock", "snapprog.lock"})
      EXPECT_FALSE(kit::exists(t.data(f))) << f;
  }
  EXPECT_TRUE(alive(other.pid()));
  EXPECT_TRUE(alive(renamed.pid()));
  EXPECT_TRUE(alive(script.pid()));
  EXPECT_TRUE(events.lines().empty());

  // The script itself, once a newer start is recorded (another capturectl started one since),
  // is not the one that runs now.
  kit::write_file(t.data("remote.pid"), std::to_string(script.pid()) + "\n");
  kit::write_file(t.data("remote.cancelmsg"), "W0726:x\n");
  EXPECT_EQ(t.capturectl({"status"}).exit_code, 2);
  std::this_thread::sleep_for(20ms);  // the clock of start times counts hundredths
  ASSERT_TRUE(qlx::snapshot::Capture(t.tree.dirs()).record_script_start());
  EXPECT_EQ(t.capturectl({"cancel"}).exit_code, 1);
  EXPECT_TRUE(alive(script.pid()));
  EXPECT_FALSE(kit::exists(t.data("remote.pid")));
}

// The script in the group of the one who cancels, or of qlxd, is not killed with that group.
TEST(Capturectl, TheCallersAndQlxdsGroupsAreNeverKilled) {
  snaptest::Tree t;
  FakeScript script(t);
  kit::write_file(t.data("remote.pid"), std::to_string(script.pid()) + "\n");
  kit::write_file(t.data("remote.cancelmsg"), "W0726:x\n");
  const pid_t group = ::getpgid(script.pid());
  // qlxd's pid file names a process of the script's group.
  kit::write_file(t.tree.log + "/qlxd.pid", std::to_string(script.pid()));
  EXPECT_EQ(t.capturectl({"cancel"}).exit_code, 1);
  EXPECT_TRUE(contains(
      t.trace(), "capturectl:killpg(" + std::to_string(group) + ",SIGKILL) failed. errno=1\n"))
      << t.trace();
  EXPECT_TRUE(alive(script.pid()));
  EXPECT_TRUE(kit::exists(t.data("remote.pid")));  // a real snapshot's state stays
  ::unlink((t.tree.log + "/qlxd.pid").c_str());

  // capturectl run by a script in whose process group the snapshot script also runs.
  ASSERT_TRUE(qlx::snapshot::Capture(t.tree.dirs()).record_script_start());
  kit::RunOptions o;
  o.env = t.env();
  o.env["SNAP_STANDIN_MODE"] = "idle";
  auto r = kit::run({"/bin/sh", "-c",
                     "\"$QLX_bin/snap.sh\" snap '' & echo $! > \"$QLX_data/remote.pid\"\n"
                     "\"$0\" cancel; echo \"rc=$?\"\n"
                     "kill -0 $! && echo alive\n"
                     "kill -KILL -- -$$\n",
                     kit::program("capturectl")},
                    o);
  EXPECT_EQ(r.out, "rc=1\nalive\n") << t.trace();
}

TEST(Capturectl, StaleCancelmsgIsClearedAndANewSnapshotStarts) {
  snaptest::Tree t;
  kit::write_file(t.data("remote.cancelmsg"), "W0726:old\n");
  kit::write_file(t.data("remote.pid"), std::to_string(dead_pid()) + "\n");
  kit::write_file(t.data("snap.lock"), "");
  kit::write_file(t.data("snapprog.lock"), "");
  auto r = t.capturectl({"snap"});
  EXPECT_EQ(r.exit_code, 0) << t.trace();
  EXPECT_TRUE(
      contains(t.trace(), "capturectl:Warning:cancelmsg exist, but the process is not found.\n"));
  EXPECT_FALSE(kit::exists(t.data("snap.lock")));
  EXPECT_FALSE(kit::exists(t.data("snapprog.lock")));
  EXPECT_EQ(t.script_calls(), std::vector<std::string>{"snap|"});
  EXPECT_TRUE(alive(t.script_pid()));
}

TEST(Capturectl, TwoSnapsAtOnceStartOneScript) {
  snaptest::Tree t;
  kit::RunOptions o;
  o.env = t.env();
  kit::Background a(t.capturectl_argv({"snap"}), o);
  kit::Background b(t.capturectl_argv({"snap"}), o);
  auto ra = a.wait(30s), rb = b.wait(30s);
  ASSERT_TRUE(ra && rb);
  std::vector<int> codes{ra->exit_code, rb->exit_code};
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{0, 2})) << t.trace();
  EXPECT_EQ(t.script_calls().size(), 1u);
}

TEST(Capturectl, AMissingScriptFailsTheStart) {
  snaptest::Tree t;
  ::unlink((t.tree.bin + "/snap.sh").c_str());
  auto r = t.capturectl({"snap"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(contains(t.trace(), "capturectl:spawn_snap:failed to exec. errno=2\n")) << t.trace();
}

TEST(Capturectl, SendNeedsTheRemoteMaintenanceService) {
  struct Case {
    std::string service;  // "-": no check script at all
    int code;
    std::string status_trace;
  } cases[] = {
      {"0", 0, "capturectl:info:qlx_rc_status.sh returns 0x0\n"},
      {"2", 0, "capturectl:info:qlx_rc_status.sh returns 0x200\n"},
      {"kill", 0, "capturectl:info:qlx_rc_status.sh returns 0x9\n"},
      {"1", 3, "capturectl:info:qlx_rc_status.sh returns 0x100\n"},
      {"-", 3, "capturectl:info:qlx_rc_status.sh returns 0x7f00\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    snaptest::Tree t;
    t.extra["SNAP_STANDIN_MODE"] = "quick";
    t.extra["RC_STATUS_STANDIN"] = c.service;
    if (c.service == "-") ::unlink((t.tree.bin + "/qlx_rc_status.sh").c_str());
    // an operator's words reach the script as one argument, never through a shell
    const std::string arg = "ftp; touch $QLX_temp/owned `id`";
    auto r = t.capturectl({"send", arg});
    EXPECT_EQ(r.exit_code, c.code) << t.trace();
    EXPECT_TRUE(contains(t.trace(), c.status_trace)) << t.trace();
    if (c.code == 0) {
      EXPECT_TRUE(kit::eventually([&] { return !t.script_calls().empty(); }));
      EXPECT_EQ(t.script_calls(), std::vector<std::string>{"send|" + arg});
    } else {
      EXPECT_TRUE(contains(t.trace(), "capturectl:spawn_snap:Error:VORMA is not available.\n"));
      EXPECT_TRUE(t.script_calls().empty());
    }
    EXPECT_FALSE(kit::exists(t.tree.temp + "/owned"));
  }
}

TEST(Capturectl, ProgressLines) {
  snaptest::Tree t;
  FakeScript script(t);
  auto progress = [&] {
    auto r = t.capturectl({"progress"});
    EXPECT_EQ(r.exit_code, 0);
    return r.out;
  };
  // no start time
  EXPECT_EQ(progress(), "capturectl,0,0,0,,\n");
  EXPECT_TRUE(
      contains(t.trace(), "capturectl:" + t.data("remote.starttime") + " error, errno=2\n"));
  // a start time and no script
  kit::write_file(t.data("remote.starttime"), "");
  kit::write_file(t.data("remote.progress"), "50 100\n");
  EXPECT_EQ(progress(), "capturectl,100,0,0,,\n");
  EXPECT_TRUE(contains(t.trace(), "capturectl snap process is not runnning, return 100\n"));
  // a running script
  kit::write_file(t.data("remote.pid"), std::to_string(script.pid()) + "\n");
  kit::write_file(t.data("remote.progress"), "2 1\n");
  EXPECT_EQ(progress(), "capturectl,100,0,error,,\n");

  // 50 of 100 after 30 seconds: 30 more to go (a second may pass before capturectl looks)
  auto numbers = [](const std::string& line) {
    std::vector<std::string> f;
    size_t pos = 0;
    for (size_t c; (c = line.find(',', pos)) != std::string::npos; pos = c + 1)
      f.push_back(line.substr(pos, c - pos));
    return f;
  };
  kit::write_file(t.data("remote.progress"), "50 100\n");
  set_mtime(t.data("remote.starttime"), std::time(nullptr) - 30);
  auto f = numbers(progress());
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0], "capturectl");
  EXPECT_EQ(f[1], "50");
  EXPECT_GE(std::stoi(f[2]), 30);
  EXPECT_LE(std::stoi(f[2]), 35);
  EXPECT_EQ(f[3], f[2]);
  // "0 100": nothing done yet, no estimate
  kit::write_file(t.data("remote.progress"), "0 100\n");
  f = numbers(progress());
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[1], "0");
  EXPECT_EQ(f[3], "0");
  // an unreadable count: 0 of 1
  kit::write_file(t.data("remote.progress"), "x y\n");
  f = numbers(progress());
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[1], "0");
  EXPECT_TRUE(contains(t.trace(), "Warning: failed to read progress file. (r=0)\n"));
}

TEST(Capturectl, LastsnapPrintsTheFirstLineOfTheResult) {
  snaptest::Tree t;
  EXPECT_EQ(t.capturectl({"lastsnap"}).out, "");
  kit::write_file(t.data("remote.result"), "OK 2026-12-17 snapshot done\nsecond\n");
  auto r = t.capturectl({"lastsnap"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "OK 2026-12-17 snapshot done");
}

TEST(Capturectl, GetPrintsTheAskedLinesOfTheArchive) {
  snaptest::Tree t;
  std::string uue;
  for (int i = 1; i <= 10; ++i) uue += "line" + std::to_string(i) + "\n";
  kit::write_file(t.tree.temp + "/qlxlog.qlx.uue", uue);
  auto r = t.capturectl({"get", "7", "3", "5"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "line3\nline4\nline5\n");
  EXPECT_TRUE(contains(t.trace(), "[capturectl get \"7\" \"3\" \"5\"]\n"));
  EXPECT_TRUE(contains(t.trace(), "[capturectl get] end. code=0\n"));
  // Only the numbers reach sed: the rest of an operator's word does nothing.
  r = t.capturectl({"get", "x", "9;touch $QLX_temp/owned", "10 -e w" + t.tree.temp + "/w"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "line9\nline10\n");
  EXPECT_FALSE(kit::exists(t.tree.temp + "/owned"));
  EXPECT_FALSE(kit::exists(t.tree.temp + "/w"));
}

TEST(Capturectl, QLXstartRemovesTheStaleStateFiles) {
  snaptest::Tree t;
  for (const char* f : {"snap.lock", "remote.pid", "remote.cancelmsg", "snapprog.lock",
                        "remote.progress", "remote.result"})
    kit::write_file(t.data(f), "x\n");
  EXPECT_EQ(t.capturectl({"QLXstart"}).exit_code, 0);
  for (const char* f : {"snap.lock", "remote.pid", "remote.cancelmsg", "snapprog.lock"}) {
    EXPECT_FALSE(kit::exists(t.data(f))) << f;
    EXPECT_TRUE(contains(t.trace(), t.data(f) + " removed.\n")) << f;
  }
  EXPECT_TRUE(kit::exists(t.data("remote.progress")));
  EXPECT_TRUE(kit::exists(t.data("remote.result")));
}

// QLXstart (qlxd started again) while a snapshot runs keeps its state files: the snapshot
// can still be cancelled, and no second one starts beside it.
TEST(Capturectl, QLXstartKeepsTheFilesOfARunningSnapshot) {
  snaptest::Tree t;
  ASSERT_EQ(t.capturectl({"snap"}).exit_code, 0) << t.trace();
  const pid_t pid = t.script_pid();
  kit::write_file(t.data("snap.lock"), "");
  EXPECT_EQ(t.capturectl({"QLXstart"}).exit_code, 0);
  EXPECT_TRUE(contains(t.trace(), "capturectl:snap is running (pid=" + std::to_string(pid) +
                                      "). its state files are kept.\n"))
      << t.trace();
  for (const char* f : {"remote.pid", "remote.cancelmsg", "snap.lock"})
    EXPECT_TRUE(kit::exists(t.data(f))) << f;
  EXPECT_EQ(t.capturectl({"snap"}).exit_code, 2);
  EXPECT_EQ(t.script_calls().size(), 1u);
  EXPECT_EQ(t.capturectl({"cancel"}).exit_code, 0) << t.trace();
  EXPECT_TRUE(kit::eventually([&] { return !alive(pid); }));
}

// capturectl as a module of a real qlxd: the word's exit code reaches the operator.
TEST(Capturectl, AsAModuleOfQlxd) {
  qlxtest::Qlxd q;
  q.tree.install_program("capturectl");
  q.modules_extra += "capturectl capturectl capturectl 30\n";
  ASSERT_TRUE(q.start()) << q.diag();
  EXPECT_EQ(q.request("capturectl\tversion"), "3.6.1-100407162353\r\n__over__ 0 0\r\n");
  EXPECT_EQ(q.request("capturectl\tstatus"), "__over__ 0 0\r\n");
  EXPECT_EQ(q.request("capturectl\tvormacheck"), "__over__ 10 0\r\n");
  const std::string trace = kit::read_file(q.tree.log + "/capturectl_log");
  EXPECT_TRUE(contains(trace, "127.0.0.1 ")) << trace;  // REMOTEHOST from qlxd
}

// The whole road: an operator's "capturectl snap" through qlxd starts the script, which runs
// the real snap against the same qlxd; the operator's reply does not wait for the script.
TEST(Capturectl, ASnapshotThroughQlxd) {
  qlxtest::Qlxd q;
  for (const char* name : {"snap.sh", "extract_statlist"})
    q.tree.install_script(name, snaptest::standin(name));
  q.tree.install_program("capturectl");
  q.tree.install_program("snap");
  q.modules_extra += "capturectl capturectl capturectl 30\n";
  q.module("echo", "printf '%s\\n' \"$*\"\n");
  q.extra_env["SNAP_STANDIN_MODE"] = "full";
  q.tree.put(q.tree.data, "capturectl_snap.cmd", "echo\tfrom snap\n");
  ASSERT_TRUE(q.start()) << q.diag();

  EXPECT_EQ(q.request("capturectl\tsnap"), "__over__ 0 0\r\n");
  ASSERT_TRUE(kit::eventually([&] { return kit::exists(q.tree.data + "/remote.result"); }, 30s))
      << kit::read_file(q.tree.log + "/capturectl_log");
  EXPECT_EQ(q.request("capturectl\tlastsnap"), "snap end 0\r\n__over__ 0 0\r\n");
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(kit::read_file(q.tree.temp + "/tree/hosts/NOID_" + std::string(host) +
                           "/cmd/echo%09from%20snap"),
            "from snap\n__over__ 0 0\n");
  EXPECT_EQ(q.request("capturectl\tprogress"), "capturectl,100,0,0,,\r\n__over__ 0 0\r\n");
}

}  // namespace
