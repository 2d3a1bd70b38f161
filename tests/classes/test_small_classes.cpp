/*
 * Checks small helper classes: a throttle that pauses at certain calls, owners of a stream and of
 * a command's pipe, a holder for a formatted message and a single-instance check based on ps. The
 * throttle gets a recording pause function, so its timing is checked without waiting, whereas the
 * pipe tests run real shell commands and judge them by output, wait status and the files they
 * leave. The instance check runs against a script placed first on PATH. That changes the
 * environment of the whole process, so its fixture restores PATH after each test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/classes/utility_classes/auto_fp.h"
#include "common/classes/utility_classes/detail_message.h"
#include "common/classes/utility_classes/qlx_mutex.h"
#include "common/classes/utility_classes/qlx_pipe.h"
#include "common/classes/utility_classes/qlx_sleep.h"
#include "tests/kit/kit.h"

using namespace qlx::classlib;
using std::chrono::milliseconds;

namespace {

// Runs `calls` throttle steps and returns the 1-based calls that paused, with the pause.
// The pause function is replaced by one that records the pause: nothing sleeps here.
std::vector<std::pair<int, long long>> pauses(QLX_sleep& s, int calls) {
  // Calls are numbered within one run of this helper, not over the life of the throttle: a second
  // run after ten calls reports the eleventh as 1.
  std::vector<std::pair<int, long long>> seen;
  std::vector<long long> taken;
  // The lambda writes into the local vector, so each run installs its own before the first
  // sleep().
  s.set_pause_function([&](milliseconds ms) { taken.push_back(ms.count()); });
  for (int i = 1; i <= calls; ++i) {
    // A vector that has grown shows that this call paused; sleep() must then return the same
    // pause, and 0 otherwise.
    size_t before = taken.size();
    milliseconds r = s.sleep();
    if (taken.size() != before) {
      EXPECT_EQ(r.count(), taken.back());
      seen.emplace_back(i, taken.back());
    } else {
      EXPECT_EQ(r.count(), 0);
    }
  }
  return seen;
}

TEST(QlxSleep, PausesAtTheLoopCountThenEveryTenLoops) {
  QLX_sleep s(10, 5, true);
  // The first pause comes at call 10, the next ones 10 * 10 = 100 calls apart, at 110 and 210. The
  // value 5 gives 5 * 10 = 50 ms.
  auto seen = pauses(s, 250);
  EXPECT_EQ(seen, (std::vector<std::pair<int, long long>>{{10, 50}, {110, 50}, {210, 50}}));
}

TEST(QlxSleep, LoopCountOnePausesOnTheFirstCallOnly) {
  QLX_sleep s(1, 200, true);
  // A loop count of 1 pauses at once and then 1 * 10 calls later, so calls 2 to 10 run through.
  // 200 * 10 gives 2000 ms.
  auto seen = pauses(s, 10);
  EXPECT_EQ(seen, (std::vector<std::pair<int, long long>>{{1, 2000}}));
  seen = pauses(s, 1);  // the eleventh call
  EXPECT_EQ(seen, (std::vector<std::pair<int, long long>>{{1, 2000}}));
}

TEST(QlxSleep, SetClampsAndKeepsCounters) {
  QLX_sleep s;
  EXPECT_EQ(s.loop_count(), 20);
  EXPECT_EQ(s.value(), 0);
  EXPECT_FALSE(s.enabled());
  // The loop count has a floor of 1 and the value a floor of 0, in set() and in the constructor
  // alike.
  s.set(0, -3, true);
  EXPECT_EQ(s.loop_count(), 1);
  EXPECT_EQ(s.value(), 0);
  QLX_sleep c(-5, -1, false);
  EXPECT_EQ(c.loop_count(), 1);
  EXPECT_EQ(c.value(), 0);

  // Counters survive set(): after 5 of 10 calls, the pause still comes at the tenth call.
  QLX_sleep k(10, 1, true);
  EXPECT_TRUE(pauses(k, 5).empty());
  k.set(10, 2, true);
  // 5 + 5 calls reach the count of 10, and the pause uses the new value: 2 * 10 = 20 ms, not the
  // earlier 10.
  auto seen = pauses(k, 5);
  EXPECT_EQ(seen, (std::vector<std::pair<int, long long>>{{5, 20}}));
}

TEST(QlxSleep, DisabledNeverPausesAndKeepsCounters) {
  QLX_sleep s(2, 1, false);
  EXPECT_TRUE(pauses(s, 100).empty());
  s.set(2, 1, true);
  // Nothing was counted while disabled: the pause comes at the second call.
  EXPECT_EQ(pauses(s, 2), (std::vector<std::pair<int, long long>>{{2, 10}}));
}

TEST(AutoFp, StandardStreamsAreNeverClosed) {
  {
    auto_fp out(stdout);
    EXPECT_EQ(out.close(), 0);
    EXPECT_EQ(out.fp(), nullptr);
    // Hands stdout back so that the destructor, too, meets a standard stream when the block ends.
    out.reset(stdout);
  }
  EXPECT_GE(std::fprintf(stdout, "%s", ""), 0);
  // fcntl() would give -1 if descriptor 1 had been closed.
  EXPECT_NE(fcntl(1, F_GETFD), -1);
}

TEST(AutoFp, OpensReopensAndCloses) {
  kit::QlxTree tree;
  const std::string a = tree.temp + "/a";
  const std::string b = tree.temp + "/b";
  auto_fp f;
  EXPECT_EQ(f.close(), 0);
  ASSERT_EQ(f.open(a, "w"), 0);
  std::fputs("first", f.fp());
  ASSERT_EQ(f.open(b, "w"), 0);  // closes a (its text reaches the file)
  EXPECT_EQ(kit::read_file(a), "first");
  std::fputs("second", f.fp());
  EXPECT_EQ(f.close(), 0);
  EXPECT_EQ(kit::read_file(b), "second");
  EXPECT_EQ(f.open(tree.temp + "/no/such/dir", "r"), -1);
  EXPECT_EQ(f.fp(), nullptr);
}

// Collects a stream up to its end. fgets() takes at most 255 characters at a time, so a longer
// line arrives in pieces that are joined again here.
std::string read_all(std::FILE* fp) {
  std::string out;
  char line[256];
  while (std::fgets(line, sizeof line, fp) != nullptr) out += line;
  return out;
}

TEST(QlxPipe, ReadsTheCommandsOutputAndItsStatus) {
  QLX_pipe p;
  EXPECT_EQ(p.close(), 0);
  ASSERT_EQ(p.open("printf 'a\\nb\\n'; exit 3", "r"), 0);
  ASSERT_NE(p.fp(), nullptr);
  // Reads to the end before close(), so the command can write everything and reach its own exit 3.
  EXPECT_EQ(read_all(p.fp()), "a\nb\n");
  EXPECT_TRUE(std::feof(p.fp()));
  // close() gives a wait status, not an exit code, so it has to go through the WIF macros.
  int status = p.close();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(p.fp(), nullptr);
  EXPECT_EQ(p.close(), 0);
}

TEST(QlxPipe, MissingCommandsErrorArrivesWithRedirection) {
  QLX_pipe p;
  // The shell starts even though the command is missing, so open() succeeds. The failure shows
  // later: 2>&1 puts the shell's complaint into the pipe, and the exit code is 127.
  ASSERT_EQ(p.open("/nonexistent/kestrel info 2>&1", "r"), 0);
  const std::string out = read_all(p.fp());
  EXPECT_NE(out.find("kestrel"), std::string::npos) << out;
  int status = p.close();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127);
}

TEST(QlxPipe, WritesToTheCommandAndReopens) {
  kit::QlxTree tree;
  const std::string out = tree.temp + "/out";
  QLX_pipe p;
  ASSERT_EQ(p.open("cat > '" + out + "'", "w"), 0);
  std::fputs("to the command\n", p.fp());
  // A second open closes (and waits for) the first command.
  ASSERT_EQ(p.open("echo again", "r"), 0);
  // cat finishes only once its input is closed, so reading the file here without a delay relies on
  // that wait.
  EXPECT_EQ(kit::read_file(out), "to the command\n");
  EXPECT_EQ(read_all(p.fp()), "again\n");
  EXPECT_EQ(p.open("true", "x"), -1);
}

TEST(QlxPipe, DestructorWaitsForAnUnreadCommand) {
  kit::QlxTree tree;
  const std::string done = tree.temp + "/done";
  {
    QLX_pipe p;
    // touch runs 0.1 s after the start, so the file exists right after the block only if the
    // destructor waited.
    ASSERT_EQ(p.open("sleep 0.1; touch '" + done + "'", "r"), 0);
  }
  EXPECT_TRUE(kit::exists(done));
}

// stop() ends a command run in a group of its own, with what it started, without waiting for
// it to end by itself.
TEST(QlxPipe, StopEndsTheCommandsGroup) {
  kit::QlxTree tree;
  const std::string pids = tree.temp + "/pids";
  QLX_pipe p;
  // The shell writes the pid of the background sleep, then its own, and waits, so both are alive
  // when stop() comes. Their own group keeps a signal meant for them away from the test process.
  ASSERT_EQ(p.open("sleep 60 & echo $! > '" + pids + "'; echo $$ >> '" + pids + "'; wait", "r",
                   qlx::proc::Group::NewGroup),
            0);
  // The shell runs alongside the test, so this polls until a pid line is complete; stol() below
  // would otherwise see an empty or partial number.
  ASSERT_TRUE(
      kit::eventually([&] { return kit::read_file(pids).find('\n', 2) != std::string::npos; }));
  const std::string text = kit::read_file(pids);
  // stol() stops at the line feed and so takes the first line, the sleep. It is the shell's child,
  // so the test can't wait for it and looks in /proc instead.
  const pid_t sleeper = static_cast<pid_t>(std::stol(text));
  const auto t0 = std::chrono::steady_clock::now();
  const int status = p.stop(std::chrono::seconds(5));
  // 30 s is well below the 60 s of the sleep and leaves room above the 5 s given to stop().
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(p.fp(), nullptr);
  EXPECT_TRUE(kit::eventually([&] {
    // Gone, or ended and not yet collected by whoever inherited it.
    const std::string stat = kit::exists("/proc/" + std::to_string(sleeper) + "/stat")
                                 ? kit::read_file("/proc/" + std::to_string(sleeper) + "/stat")
                                 : "";
    // The state letter follows the command name, which may itself contain ')', hence the search
    // from the end. In "4711 (sleep) Z 1" the last ')' is at 11 and the state at 13.
    const size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z");
  }));
  EXPECT_EQ(p.stop(std::chrono::seconds(1)), 0);  // nothing open
}

TEST(DetailMessage, FormatsCutsAndClears) {
  QLX_detail_message m;
  EXPECT_EQ(m.get_last_detail_message(), "");
  EXPECT_EQ(m.print_msg("open(%s) was failed. Return Code=0x%08x. : %s", "/dev/sg0", -1,
                        "No such file or directory"),
            78);
  EXPECT_EQ(m.get_last_detail_message(),
            "open(/dev/sg0) was failed. Return Code=0xffffffff. : No such file or directory");
  const std::string big(2000, 'z');
  // Returns the length before cutting, 2000, although only 1023 characters are kept.
  EXPECT_EQ(m.print_msg("%s", big.c_str()), 2000);
  EXPECT_EQ(m.get_last_detail_message(), std::string(1023, 'z'));
  m.clear_last_detail_message();
  EXPECT_EQ(m.get_last_detail_message(), "");
}

// A stand-in "ps" on PATH printing the listing given in the environment.
class QlxMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // printf '%s' passes the listing on unchanged, whatever percent signs or backslashes it holds.
    tree_.install_script("ps", "#!/bin/sh\nprintf '%s' \"$PS_LISTING\"\n");
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The tree's directory goes in front, so the script is found before the system's ps while
    // other commands still resolve.
    setenv("PATH", (tree_.bin + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("PS_LISTING");
  }
  // The script reads the listing from its environment, so this must run before the check that
  // starts ps.
  void listing(const std::string& text) { setenv("PS_LISTING", text.c_str(), 1); }

  kit::QlxTree tree_;
  std::string old_path_;
};

TEST_F(QlxMutexTest, OneInstanceIsTheCaller) {
  const std::string head = "  PID TTY          TIME CMD\n";
  // The single HostInventory line is taken as the caller: true, and 0 from check_mutex(). Two such
  // lines below mean a second instance: false, and 1.
  listing(head + " 100 pts/0    00:00:00 bash\n 200 pts/0    00:00:01 HostInventory\n");
  QLX_mutex m;
  EXPECT_TRUE(m.check_process_linux("HostInventory"));
  EXPECT_EQ(m.check_mutex("HostInventory"), 0);
  listing(head + " 200 pts/0 00:00:01 HostInventory\n 300 pts/1 00:00:00 HostInventory\n");
  EXPECT_FALSE(m.check_process_linux("HostInventory"));
  EXPECT_EQ(m.check_mutex("HostInventory"), 1);
  // A line without a blank makes the check fail instead of being skipped, whereas a listing with
  // just the header passes.
  listing(head + "noblank\n");
  EXPECT_FALSE(m.check_process_linux("HostInventory"));
  listing(head);
  EXPECT_TRUE(m.check_process_linux("HostInventory"));
  m.release();
}

}  // namespace
