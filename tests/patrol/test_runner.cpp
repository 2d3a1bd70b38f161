// The process runner with stand-in programs: exit codes, the time limit, SIGTERM to the
// runner, the child's signal state, the parts exit-code policies of both variants, delfile,
// the retrying wrappers and the message reporter.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runner/runner.h"
#include "tests/kit/kit.h"

namespace {

using qlx::ProcessRunner;
using qlx::RunnerPolicy;
using namespace std::chrono_literals;

// Records what a runner emits so a test can inspect it afterwards. The sinks built by policy()
// hold a pointer to this object, so it must stay in place and outlive any runner that uses them.
struct Capture {
  std::vector<std::string> trace, events;
  RunnerPolicy policy(RunnerPolicy::Variant v = RunnerPolicy::Variant::Patrol) {
    RunnerPolicy p;
    p.variant = v;
    p.trace_line = [this](const std::string& l) { trace.push_back(l); };
    p.send_event = [this](const std::string& l) {
      events.push_back(l);
      // Zero reports the event as sent; a sink that returns -1 makes the runner trace an extra
      // line, as EventThatCannotBeSentIsTraced shows.
      return 0;
    };
    return p;
  }
  // Matches a substring of a single recorded line, so a fragment is enough, but text spread over
  // two lines is not found.
  bool traced(const std::string& s) const {
    for (auto& l : trace)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
};

std::string sh(const std::string& body) { return "#!/bin/sh\n" + body + "\n"; }

// A parts stand-in that answers with the next code of <dir>/codes and logs each run.
const char* kPartsStandIn = R"(#!/bin/sh
d=$(dirname "$0")
n=$(cat "$d/count" 2>/dev/null || echo 0)
n=$((n + 1))
echo $n > "$d/count"
echo "$*" >> "$d/runs"
code=$(sed -n "${n}p" "$d/codes")
# a negative code: the run is ended by that signal
case $code in -*) kill ${code} $$;; esac
exit ${code:-0}
)";

class RunnerTest : public ::testing::Test {
 protected:
  kit::QlxTree tree;
  Capture cap;
  void SetUp() override { ::setenv("QLX_bin", tree.bin.c_str(), 1); }
  void TearDown() override { ::unsetenv("QLX_bin"); }
  int runs() {
    auto s = kit::read_file(tree.bin + "/count");
    return s.empty() ? 0 : std::stoi(s);
  }
  void codes(const std::vector<int>& c) {
    std::string s;
    for (int x : c) s += std::to_string(x) + "\n";
    kit::write_file(tree.bin + "/codes", s);
    ::unlink((tree.bin + "/count").c_str());
  }
};

TEST_F(RunnerTest, ExitCodesOfTheChild) {
  ProcessRunner r(cap.policy());
  struct Case {
    std::string body;
    // A child ended by a signal is reported as 128 plus the signal number, so SIGKILL gives 137,
    // which stays distinct from the plain exit code 200 next to it.
    int want;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 200", 200}, {"kill -KILL $$", 128 + 9}};
  for (auto& c : cases) {
    auto p = tree.install_script("prog", sh(c.body));
    EXPECT_EQ(r.execute(p, {p}, 30), c.want) << c.body;
    EXPECT_FALSE(r.last_timed_out());
  }
  EXPECT_TRUE(cap.traced("(execute) parts-> exit_code=3"));
  EXPECT_TRUE(cap.traced("(execute) parts-> killed by signal=9"));
  // The status in this line is the raw wait status, which holds the exit code in its second byte:
  // 3 * 256 = 768.
  EXPECT_TRUE(cap.traced(
      "[for parts], MSG [execute() L447]> parent process recieve status:(768) return value:(3)\n"));
  EXPECT_TRUE(cap.events.empty());
}

TEST_F(RunnerTest, ArgumentsReachTheProgram) {
  ProcessRunner r(cap.policy());
  auto out = tree.temp + "/args";
  // For a script with an interpreter line the kernel passes the script's path, so $0 shows the
  // path given to execute. The argument with a space must arrive as one word, which would fail if
  // a shell split the command line.
  auto p = tree.install_script("prog", sh("echo \"$0|$1|$2\" > " + out));
  EXPECT_EQ(r.execute(p, {p, "a b", "c"}, 30), 0);
  EXPECT_EQ(kit::read_file(out), p + "|a b|c\n");
}

TEST_F(RunnerTest, TimeLimitSendsSigtermAndCollectsTheChild) {
  ProcessRunner r(cap.policy());
  auto mark = tree.temp + "/got_term";
  // The stand-in catches SIGTERM and leaves with a code of its own; a plain one dies.
  auto catcher = tree.install_script(
      "catcher", sh("trap 'echo t > " + mark + "; exit 7' TERM\nwhile :; do sleep 0.1; done"));
  auto t0 = std::chrono::steady_clock::now();
  // The child's own code comes back even though the limit of one second ended the run, so a caller
  // has to ask last_timed_out() to tell this from a normal exit. The loop sleeps only briefly
  // because a shell runs its trap after the foreground command has finished.
  EXPECT_EQ(r.execute(catcher, {catcher}, 1), 7);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.last_timed_out());
  EXPECT_TRUE(kit::exists(mark));
  // The lower bound sits a little under the one-second limit to allow for timer rounding, and the
  // upper one is wide so that a loaded machine does not fail the test.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(cap.traced("INIT execute()"));

  // With exec the sleep takes the place of the shell, so SIGTERM reaches a single process with the
  // default action and no sleeping child stays behind.
  auto sleeper = tree.install_script("sleeper", "#!/bin/sh\nexec sleep 60\n");
  EXPECT_EQ(r.execute(sleeper, {sleeper}, 1), 128 + 15);  // ended by SIGTERM: a failure
  EXPECT_TRUE(r.last_timed_out());
  // Nothing of ours is left to collect: the runner reaped its child.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);

  // A child that stops itself is traced as stopped and still ends at the time limit.
  auto stopper = tree.install_script("stopper", "#!/bin/sh\nkill -STOP $$\nexit 3\n");
  // A stopped process does not act on SIGTERM until it is continued, so a result of 143 means it
  // was resumed with the signal in effect. If it were merely continued, it would run on and leave
  // with 3; SIGKILL would give 137.
  EXPECT_EQ(r.execute(stopper, {stopper}, 1), 128 + 15);
  EXPECT_TRUE(r.last_timed_out());
  EXPECT_TRUE(cap.traced("(execute) parts-> stopped by signal=19"));
  // The result -1 means that no child exists at all; a child still running would give 0, and an
  // unreaped one its pid.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// A child that ignores SIGTERM is killed, with whatever it started, after a short grace.
TEST_F(RunnerTest, TimeLimitEscalatesToSigkillForTheChildsGroup) {
  RunnerPolicy pol = cap.policy();
  // Shortens the wait between SIGTERM and SIGKILL so that the test stays quick.
  pol.kill_grace = 500ms;
  ProcessRunner r(pol);
  auto grandchild = tree.temp + "/grandchild";
  // An ignored signal stays ignored across fork and exec, so both sleeps disregard SIGTERM as
  // well. The script stores the pid of the background one, which only a signal to the group can
  // reach, since killing the shell alone would leave it running.
  auto p = tree.install_script(
      "stubborn", sh("trap '' TERM\nsleep 30 &\necho $! > " + grandchild + "\nsleep 30"));
  EXPECT_EQ(r.execute(p, {p}, 1), 128 + 9);
  EXPECT_TRUE(r.last_timed_out());
  EXPECT_TRUE(cap.traced("(execute) parts-> killed by signal=9"));
  // The background sleep of its group went too.
  pid_t gc = std::stoi(kit::read_file(grandchild));
  // Signal 0 only probes whether the pid exists. A killed process still counts as existing until
  // its new parent has reaped it, hence the polling instead of a single check.
  EXPECT_TRUE(kit::eventually([&] { return ::kill(gc, 0) != 0; }, 10s));
}

TEST_F(RunnerTest, SigtermToTheRunnerEndsTheChildAndRestoresTheHandler) {
  ProcessRunner r(cap.policy(RunnerPolicy::Variant::Logscan));
  struct sigaction before {};
  sigaction(SIGTERM, nullptr, &before);
  auto mark = tree.temp + "/child_term";
  // The script signals its parent, which is this test process, so the runner's own SIGTERM handler
  // must be in place by then or the test program would die. The trap is set before that, because
  // the runner may pass the signal on at once.
  auto p = tree.install_script("prog",
                               sh("trap 'echo t > " + mark +
                                  "; exit 9' TERM\nkill -TERM $PPID\nwhile :; do sleep 0.1; done"));
  // The limit of 60 seconds is far away, so the run can end early only through the signal, and the
  // two flags checked below must tell these causes apart.
  int ret = r.execute(p, {p}, 60);
  EXPECT_TRUE(r.last_terminated());
  EXPECT_FALSE(r.last_timed_out());
  EXPECT_EQ(ret, 9);  // the child's own exit code
  EXPECT_TRUE(kit::exists(mark));
  EXPECT_TRUE(cap.traced("[logscan] term_process:\n"));
  EXPECT_TRUE(cap.traced("[logscan] interproc: sig error\n"));
  ASSERT_EQ(cap.events.size(), 1u);
  EXPECT_EQ(cap.events[0], "E0436:Internal contradiction was detected.<<(sig error)>>\n");
  struct sigaction after {};
  sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  sigset_t mask;
  // With a null set this call only reads the mask. A signal left blocked here would stay blocked
  // for the later tests in the same process.
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGTERM));
  EXPECT_FALSE(sigismember(&mask, SIGCHLD));
}

TEST_F(RunnerTest, ChildStartsWithEmptyMaskAndDefaultActions) {
  ProcessRunner r(cap.policy());
  // The caller blocks and ignores a few signals; the child must see none of that.
  sigset_t add, old;
  sigemptyset(&add);
  sigaddset(&add, SIGUSR1);
  sigaddset(&add, SIGINT);
  // Blocked signals and ignored actions both survive exec, unlike handlers, which exec resets.
  // Without a reset in the child, SIGUSR1 and SIGINT would show up in SigBlk and SIGPIPE in
  // SigIgn.
  sigprocmask(SIG_BLOCK, &add, &old);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  auto out = tree.temp + "/status";
  // Read by a program of its own: the shell blocks signals around its forks, so its own
  // status can show them blocked at any moment; the program shows what it started with.
  auto p = tree.install_script("prog", sh("grep '^Sig' /proc/self/status > " + out));
  EXPECT_EQ(r.execute(p, {p}, 30), 0);
  ::signal(SIGPIPE, old_pipe);
  // The caller's own state is put back before the checks, so a failing check cannot leave signals
  // blocked for later tests.
  sigprocmask(SIG_SETMASK, &old, nullptr);
  auto s = kit::read_file(out);
  EXPECT_NE(s.find("SigBlk:\t0000000000000000"), std::string::npos) << s;
  // The shell itself ignores nothing when it starts with default actions.
  EXPECT_NE(s.find("SigIgn:\t0000000000000000"), std::string::npos) << s;
}

TEST_F(RunnerTest, WaitsOnlyForItsOwnChild) {
  ProcessRunner r(cap.policy());
  // This second child ends with 42 while the runner is waiting. A wait for any child could collect
  // it, giving a wrong result for prog and leaving nothing for the waitpid below.
  pid_t other = ::fork();
  // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent, which
  // would otherwise run twice.
  if (other == 0) ::_exit(42);
  ASSERT_GT(other, 0);
  // The delay gives the other child time to end first, which is the order that would expose a wait
  // for the wrong pid.
  auto p = tree.install_script("prog", sh("sleep 0.3; exit 5"));
  EXPECT_EQ(r.execute(p, {p}, 30), 5);
  int st = 0;
  ASSERT_EQ(::waitpid(other, &st, 0), other);  // still there for its own parent code
  EXPECT_EQ(WEXITSTATUS(st), 42);
}

TEST_F(RunnerTest, ProgramThatCannotBeExecuted) {
  ProcessRunner r(cap.policy());
  auto missing = tree.bin + "/nothing_here";
  // The failed exec yields -1 in the child, and an exit status keeps only the low byte, so the
  // parent sees 255.
  EXPECT_EQ(r.execute(missing, {missing}, 30), 255);
  ASSERT_EQ(cap.events.size(), 1u);
  EXPECT_EQ(cap.events[0], "E0536:Internal contradiction was detected.<<(" + missing + ")>>\n");
  // The trace keeps the specific message E0527, while the event sent for the same failure carries
  // the general E0536.
  EXPECT_TRUE(cap.traced("[for parts], E0527:It failed in the execution of the command.<<(" +
                         missing + ")>>\n"));
  EXPECT_TRUE(cap.traced("child process recieve value:(-1) from rexecv"));

  Capture lc;
  ProcessRunner l(lc.policy(RunnerPolicy::Variant::Logscan));
  EXPECT_EQ(l.execute(missing, {missing}, 30), 255);
  ASSERT_EQ(lc.events.size(), 1u);
  EXPECT_EQ(lc.events[0], "E0436:Internal contradiction was detected.<<(rexecv error)>>\n");
}

// Runs parts as patrol does: exec_parts_cmd and check_parts_cmd_value until 0 or 1.
int patrol_loop(ProcessRunner& r, const std::string& req) {
  int left = 0;
  for (int guard = 0; guard < 20; ++guard) {
    int v = r.check_parts_cmd_value(r.exec_parts_cmd(req), left);
    if (v != 4) return v;
  }
  return -1;
}

TEST_F(RunnerTest, PatrolPartsPolicy) {
  tree.install_script("parts", kPartsStandIn);
  // Code 2 is retried up to five times: eight of them give six runs and a failure, while 2, 2, 0
  // succeeds on the third run. Code 4 allows one more run, which has to return 0, so 4, 4 and 4, 2
  // both fail after two runs. Codes 3 and 255 fail at once.
  struct Case {
    std::vector<int> codes;
    int result, runs;
  } cases[] = {
      {{0}, 0, 1},       {{2, 2, 2, 2, 2, 2, 2, 2}, 1, 6},
      {{4, 4}, 1, 2},    {{2, 4, 0}, 0, 3},
      {{4, 0}, 0, 2},    {{4, 2}, 1, 2},
      {{2, 2, 0}, 0, 3}, {{3}, 1, 1},
      {{255}, 1, 1},
  };
  for (auto& c : cases) {
    codes(c.codes);
    // A fresh capture for each case keeps the events of an earlier failure from being counted
    // against a later success.
    Capture cc;
    ProcessRunner r(cc.policy());
    std::string req = tree.temp + "/parts_pt_cpu";
    EXPECT_EQ(patrol_loop(r, req), c.result) << ::testing::PrintToString(c.codes);
    EXPECT_EQ(runs(), c.runs) << ::testing::PrintToString(c.codes);
    if (c.result == 1) {
      // Stops the test here on an empty list, because back() on an empty vector is undefined.
      ASSERT_FALSE(cc.events.empty());
      EXPECT_EQ(cc.events.back(), "E0536:Internal contradiction was detected.<<(parts)>>\n");
      EXPECT_TRUE(cc.traced("E0527:It failed in the execution of the command.<<(parts)>>"));
    } else {
      EXPECT_TRUE(cc.events.empty());
    }
  }
}

TEST_F(RunnerTest, PartsGetsSetAndTheRequestPath) {
  tree.install_script("parts", kPartsStandIn);
  codes({0});
  ProcessRunner r(cap.policy());
  EXPECT_EQ(r.exec_parts_cmd("/x/req"), 0);
  EXPECT_EQ(kit::read_file(tree.bin + "/runs"), "set /x/req\n");
  EXPECT_TRUE(cap.traced("[for parts], Exec >> " + tree.bin + "/parts\n"));
  EXPECT_TRUE(cap.traced("[for parts], parts cmd ret:(0) file:(/x/req)\n"));
}

TEST_F(RunnerTest, LogscanPartsPolicyRunsOnce) {
  tree.install_script("parts", kPartsStandIn);
  for (int code : {2, 4, 1}) {
    // The 0 behind the first code is bait: a second run would succeed, so the result 1 with a
    // single run proves that this variant does not retry.
    codes({code, 0});
    Capture lc;
    ProcessRunner r(lc.policy(RunnerPolicy::Variant::Logscan));
    int left = 0;
    EXPECT_EQ(r.check_parts_cmd_value(r.exec_parts_cmd("/r"), left), 1);
    EXPECT_EQ(runs(), 1);
    // The two steps each report the failure, first exec_parts_cmd and then check_parts_cmd_value,
    // so one failed run sends two events.
    ASSERT_EQ(lc.events.size(), 2u);
    EXPECT_EQ(lc.events[0], "E0436:Internal contradiction was detected.<<(execute error)>>\n");
    EXPECT_EQ(lc.events[1],
              "E0436:Internal contradiction was detected.<<(check_parts_cmd_value error)>>\n");
  }
  codes({0});
  Capture lc;
  ProcessRunner r(lc.policy(RunnerPolicy::Variant::Logscan));
  int left = 0;
  EXPECT_EQ(r.check_parts_cmd_value(r.exec_parts_cmd("/r"), left), 0);
  EXPECT_TRUE(lc.events.empty());
  EXPECT_TRUE(lc.trace.empty());  // no status lines in this variant
}

// A parts run ended by a signal is a failure for both variants, never a hand-over.
TEST_F(RunnerTest, PartsEndedByASignalIsAFailure) {
  tree.install_script("parts", kPartsStandIn);
  codes({-9});
  Capture lc;
  ProcessRunner l(lc.policy(RunnerPolicy::Variant::Logscan));
  int left = 0;
  int ret = l.exec_parts_cmd("/r");
  EXPECT_EQ(ret, 128 + 9);
  EXPECT_EQ(l.check_parts_cmd_value(ret, left), 1);
  EXPECT_TRUE(lc.traced("[logscan] execute: the child was ended by signal 9\n"));
  ASSERT_FALSE(lc.events.empty());
  EXPECT_EQ(lc.events[0], "E0436:Internal contradiction was detected.<<(execute error)>>\n");

  // Only one line is given, so a second run would find no code and exit with 0. The result 1 after
  // one run therefore shows that the signal was not retried.
  codes({-15});
  Capture pc;
  ProcessRunner p(pc.policy());
  EXPECT_EQ(patrol_loop(p, tree.temp + "/req"), 1);
  EXPECT_EQ(runs(), 1);
  EXPECT_TRUE(pc.traced("(execute) parts-> killed by signal=15"));
  ASSERT_FALSE(pc.events.empty());
  EXPECT_EQ(pc.events.back(), "E0536:Internal contradiction was detected.<<(parts)>>\n");
}

TEST_F(RunnerTest, MissingQlxBin) {
  ::unsetenv("QLX_bin");
  ProcessRunner r(cap.policy());
  // Without the variable the call gives up with 1 before parts is run. The patrol variant only
  // traces this, whereas the Logscan one below sends an event.
  EXPECT_EQ(r.exec_parts_cmd("/r"), 1);
  EXPECT_TRUE(cap.traced(
      "[for parts], E0500:(MSG [L580]> :The environment variable is not defined.(ENV_QLXBIN))\n"));
  EXPECT_TRUE(cap.traced("exec_parts_cmd ERROR end"));
  EXPECT_TRUE(cap.events.empty());  // code 0 is trace only

  Capture lc;
  ProcessRunner l(lc.policy(RunnerPolicy::Variant::Logscan));
  EXPECT_EQ(l.exec_parts_cmd("/r"), 1);
  ASSERT_EQ(lc.events.size(), 1u);
  EXPECT_EQ(lc.events[0], "E0436:Internal contradiction was detected.<<(QLX_bin)>>\n");
}

TEST_F(RunnerTest, Delfile) {
  ProcessRunner r(cap.policy());
  // A file that is already absent counts as deleted, so calling this twice on a path is harmless.
  EXPECT_EQ(r.delfile(tree.temp + "/none"), 0);
  auto f = tree.put(tree.temp, "f", "x");
  EXPECT_EQ(r.delfile(f), 0);
  EXPECT_FALSE(kit::exists(f));
  // A dangling symlink is removed itself, never its target.
  ASSERT_EQ(::symlink((tree.data + "/target").c_str(), (tree.temp + "/link").c_str()), 0);
  EXPECT_EQ(r.delfile(tree.temp + "/link"), 0);
  EXPECT_TRUE(cap.events.empty());
  // A directory cannot be unlinked.
  auto d = tree.temp + "/dir";
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  EXPECT_EQ(r.delfile(d), 1);
  ASSERT_EQ(cap.events.size(), 1u);
  EXPECT_EQ(cap.events[0],
            "E0536:Internal contradiction was detected.<<(" + d + " can't delete)>>\n");

  Capture lc;
  ProcessRunner l(lc.policy(RunnerPolicy::Variant::Logscan));
  // The directory survived the first attempt, so the second runner meets the same failure and only
  // its message differs.
  EXPECT_EQ(l.delfile(d), 1);
  ASSERT_EQ(lc.events.size(), 1u);
  EXPECT_EQ(lc.events[0], "E0436:Internal contradiction was detected.<<(delfile error)>>\n");
}

TEST_F(RunnerTest, RecreatMakesOnlyNewFiles) {
  ProcessRunner r(cap.policy());
  auto f = tree.temp + "/req";
  int fd = r.recreat(f, 0644, 5);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(r.rwrite(fd, "abc", 3, 5), 3);
  ::close(fd);
  EXPECT_EQ(kit::read_file(f), "abc");
  EXPECT_LT(r.recreat(f, 0644, 5), 0);  // exists
  auto victim = tree.data + "/victim";
  kit::write_file(victim, "keep");
  ASSERT_EQ(::symlink(victim.c_str(), (tree.temp + "/sym").c_str()), 0);
  // Exclusive creation fails on any existing name, even a symlink, and does not follow it. The
  // victim's unchanged content below confirms that nothing was written through the link.
  EXPECT_LT(r.recreat(tree.temp + "/sym", 0644, 5), 0);
  EXPECT_EQ(kit::read_file(victim), "keep");
}

TEST_F(RunnerTest, RwriteWritesEverythingDespiteShortWrites) {
  ProcessRunner r(cap.policy());
  int p[2];
  // Both ends are non-blocking and the 262144 bytes exceed the usual pipe capacity of 64 KiB on
  // Linux, so the writer meets short writes and EAGAIN and has to continue from where it stopped.
  ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
  std::string data(1 << 18, 'q');
  // Scatters letters at a step that does not line up with page or buffer sizes, so a lost,
  // repeated or swapped block changes the data instead of hiding among equal bytes.
  for (size_t i = 0; i < data.size(); i += 4093) data[i] = static_cast<char>('a' + i % 26);
  std::string got;
  // The reader must run alongside the writer, since nobody else drains the pipe. It makes only its
  // own end blocking; the two ends have separate status flags, so the writer's end stays
  // non-blocking.
  std::thread reader([&] {
    int fl = ::fcntl(p[0], F_GETFL);
    ::fcntl(p[0], F_SETFL, fl & ~O_NONBLOCK);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  ssize_t w = r.rwrite(p[1], data.data(), data.size(), 50);
  ::close(p[1]);
  // The join can finish only because the write end was closed first, which gives the reader its
  // end of file. The string got is read after it, when no other thread touches it.
  reader.join();
  ::close(p[0]);
  EXPECT_EQ(w, static_cast<ssize_t>(data.size()));
  EXPECT_EQ(got, data);
}

TEST_F(RunnerTest, RwriteFailureEndsWithItsLine) {
  ProcessRunner r(cap.policy());
  EXPECT_EQ(r.rwrite(-1, "x", 1, 5), -1);
  EXPECT_TRUE(cap.traced("[for parts], ERROR  END rwrite()\n"));
  EXPECT_FALSE(cap.traced("RETRY"));  // EBADF is not retried
}

// The retrying wrappers for memory and mappings: a result on success; a failure outside
// their retried errno values ends at once with the end line.
TEST_F(RunnerTest, MemoryAndMappingWrappers) {
  ProcessRunner r(cap.policy());
  auto file = tree.temp + "/m";
  kit::write_file(file, "mapped bytes");
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* m = r.rmmap(nullptr, 12, PROT_READ, MAP_SHARED, fd, 0, 5);
  // The wrapper reports failure as a null pointer and not as MAP_FAILED, as the call with
  // descriptor -1 further down shows.
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(m), 12), "mapped bytes");
  EXPECT_EQ(r.rmunmap(m, 12, 5), 0);
  ::close(fd);
  EXPECT_EQ(r.rmmap(nullptr, 12, PROT_READ, MAP_SHARED, -1, 0, 5), nullptr);  // EBADF
  EXPECT_TRUE(cap.traced("ERROR  END rmmap()"));
  // Address 1 is not a multiple of the page size, which munmap rejects without touching any
  // mapping.
  EXPECT_EQ(r.rmunmap(reinterpret_cast<void*>(1), 12, 5), -1);  // EINVAL
  EXPECT_TRUE(cap.traced("ERROR  END rmunmap()"));

  void* p = r.recalloc(4, 8, 5);
  ASSERT_NE(p, nullptr);
  // Four items of 8 bytes make 32, so index 31 is the last byte and must be zeroed too.
  EXPECT_EQ(static_cast<const char*>(p)[31], 0);
  // The block may move when it grows, so the old pointer is replaced and only the new one is
  // freed.
  p = r.rrealloc(p, 4096, 5);
  ASSERT_NE(p, nullptr);
  std::free(p);
  // The product of the two sizes does not fit in size_t, and calloc must refuse it rather than
  // allocate the wrapped, smaller amount.
  EXPECT_EQ(r.recalloc(SIZE_MAX / 2, 4, 5), nullptr);
  EXPECT_TRUE(cap.traced("ERROR  END recalloc()"));
  EXPECT_FALSE(cap.traced("RETRY"));  // ENOMEM is not retried
}

// rsignal, rfork, rexecv and rwait used on their own.
TEST_F(RunnerTest, SignalForkExecAndWaitOnTheirOwn) {
  ProcessRunner r(cap.policy());
  EXPECT_EQ(r.rsignal(SIGUSR2, SIG_IGN, 5), 0);
  struct sigaction sa {};
  sigaction(SIGUSR2, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
  EXPECT_EQ(r.rsignal(SIGUSR2, SIG_DFL, 5), 0);
  // The action of SIGKILL cannot be changed, which makes this a dependable way to get a failure.
  EXPECT_EQ(r.rsignal(SIGKILL, SIG_IGN, 5), -1);
  EXPECT_TRUE(cap.traced("ERROR  END rsignal()"));

  auto ok = tree.install_script("ok", sh("exit 4"));
  for (auto [path, want] : {std::pair<std::string, int>{ok, 4}, {tree.bin + "/missing", 7}}) {
    pid_t pid = r.rfork(5);
    ASSERT_GE(pid, 0);
    // The child must leave through _exit here, or it would go on to run the remaining tests as a
    // second copy. Code 7 stands for the expected -1 from rexecv and 8 for any other return value.
    if (pid == 0) {
      // Returns only when the program cannot be executed.
      int rc = r.rexecv(path, {path}, 5);
      ::_exit(rc == -1 ? 7 : 8);
    }
    int st = 0;
    // The call takes no pid, so the match relies on this being the only child at that moment.
    EXPECT_EQ(r.rwait(&st, 5), pid);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), want) << path;
  }
  int st = 0;
  EXPECT_EQ(r.rwait(&st, 5), -1);  // no child left
  // With a count of 0 no wait is attempted: the result is 0, although the same call with a count
  // of 5 just failed for lack of children.
  EXPECT_EQ(r.rwait(&st, 0), 0);
  // Here too nothing is attempted, as a real fork would give the parent a positive pid. A caller
  // needs a count above 0, because 0 is also what a forked child receives.
  EXPECT_EQ(r.rfork(0), 0);
}

TEST(SetArray, Cases) {
  using qlx::set_array;
  EXPECT_EQ(set_array(100, "a%cb%dc%sd%xe", {'Z', -12, "str", 255}), "aZb-12cstrdffe");
  EXPECT_EQ(set_array(100, "n=%5d!", {7}), "n=d!");  // "%5" dropped, "d" copied, nothing consumed
  EXPECT_EQ(set_array(100, "%s/%s", {"x"}), "x/");   // missing argument: nothing
  // The size includes the terminating null, so 6 leaves room for five characters and the size of 1
  // below leaves room for none.
  EXPECT_EQ(set_array(6, "%s", {"abcdefgh"}), "abcde");
  EXPECT_EQ(set_array(1, "abc", {}), "");
  EXPECT_EQ(set_array(100, "100%%", {}), "100");
  EXPECT_EQ(set_array(100, "end%", {}), "end");
}

TEST(PutErrorMessage, Table) {
  // The trace shows the message of the code itself, while the event may be a general substitute:
  // code 39 is traced as E0527 but sent as E0536 with the same parameter, or with --- when there
  // is none. Code 84 keeps its warning letter and becomes W0536. An unknown code such as 7 is
  // reported with its number in both places.
  struct Case {
    int code;
    const char* param;
    std::string trace, event;  // event "" : none
  } cases[] = {
      {33, "/t/req", "E0521:The file opening error was detected.<<(File name:/t/req)>>",
       "E0521:The file opening error was detected.<<(File name:/t/req)>>"},
      {36, "/t/req", "E0524:The file write error was detected.<<(File name:/t/req)>>",
       "E0524:The file write error was detected.<<(File name:/t/req)>>"},
      {39, "/b/parts", "E0527:It failed in the execution of the command.<<(/b/parts)>>",
       "E0536:Internal contradiction was detected.<<(/b/parts)>>"},
      {54, "fork()", "E0536:Internal contradiction was detected.<<(fork())>>",
       "E0536:Internal contradiction was detected.<<(fork())>>"},
      {37, nullptr, "E0525:There is no data that coressponds to the condition.",
       "E0536:Internal contradiction was detected.<<(---)>>"},
      {39, nullptr, "E0527:It failed in the execution of the command.<<(",
       "E0536:Internal contradiction was detected.<<(---)>>"},
      {81, nullptr, "W0551:Analysis processing has already been started.<<>>", ""},
      {84, nullptr, "W0554:Outside device detection for an omen.",
       "W0536:Internal contradiction was detected.<<(---)>>"},
      {116, nullptr, "I0474:The processing of the object data is off the subject.<<>>", ""},
      {0, "note", "E0500:(note)", ""},
      {51, "ignored", "E0533:It failed in the area securing.<<>>",
       "E0533:It failed in the area securing.<<>>"},
      {7, nullptr,
       "E0536:Internal contradiction was detected.<<(:An error is in the call of "
       "put_error_iomessage.errcode=7)>>",
       "E0536:Internal contradiction was detected.<<(:An error is in the call of "
       "put_error_iomessage.errcode=7)>>"},
  };
  for (auto& c : cases) {
    Capture cap;
    ProcessRunner r(cap.policy());
    r.put_error_message(c.code, c.param);
    ASSERT_EQ(cap.trace.size(), 1u) << c.code;
    EXPECT_EQ(cap.trace[0], "[for parts], " + c.trace + "\n") << c.code;
    if (c.event.empty()) {
      EXPECT_TRUE(cap.events.empty()) << c.code;
    } else {
      ASSERT_EQ(cap.events.size(), 1u) << c.code;
      EXPECT_EQ(cap.events[0], c.event + "\n") << c.code;
    }
  }
}

TEST(PutErrorMessage, EventThatCannotBeSentIsTraced) {
  Capture cap;
  RunnerPolicy p = cap.policy();
  p.send_event = [](const std::string&) { return -1; };
  ProcessRunner r(p);
  r.put_error_message(54, "kill()");
  ASSERT_EQ(cap.trace.size(), 2u);
  // The notice about the failed send is the first of the two lines.
  EXPECT_EQ(cap.trace[0], "[for parts], :An error message cannot be outputted\n");
}

TEST(PutErrorMessage, DefaultSinkWritesTheEventFifo) {
  kit::QlxTree tree;
  // The collector is set up before the message goes out, so the FIFO has its listener when the
  // default sink writes to it.
  kit::EventCollector events(tree.pipe);
  ::setenv("QLX_PIPE", tree.pipe.c_str(), 1);
  ::unsetenv("QLX_SVTYPE");
  ProcessRunner r(RunnerPolicy{});
  r.put_error_message(33, "/x");
  ::unsetenv("QLX_PIPE");
  auto line = events.wait_for_line([](const std::string& l) { return l.find("E0521") == 0; });
  ASSERT_TRUE(line);
  // The collector hands over the line without the newline that ends an event.
  EXPECT_EQ(*line, "E0521:The file opening error was detected.<<(File name:/x)>>");
}

}  // namespace
