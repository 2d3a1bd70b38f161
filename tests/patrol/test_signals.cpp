// Patrol's signal handling: SIGINT stops the registered padiag tests from the handler and the
// main flow traces the clean-up; SIGFPE unblocking; the second-run guard.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "patrol/signals.h"
#include "tests/kit/kit.h"
#include "tests/patrol/patrol_fixture.h"

namespace {

using namespace qlx::patrol;
using patrol_test::Rig;

pid_t sleeper() {
  pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Patrol's handlers and registered tests start afresh; SIGINT's and SIGHUP's dispositions
// come back afterwards.
class SignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sig::reset();
    sig::clear_tests();
    sigaction(SIGINT, nullptr, &old_int_);
    sigaction(SIGHUP, nullptr, &old_hup_);
  }
  void TearDown() override {
    sig::clear_tests();
    sig::reset();
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGHUP, &old_hup_, nullptr);
  }

 private:
  struct sigaction old_int_ {};
  struct sigaction old_hup_ {};
};

TEST_F(SignalTest, SigintStopsRegisteredTestsAndTheMainFlowTraces) {
  Rig r;
  auto& p = *r.p;
  // The tests start before the handlers exist, so they never run patrol's handler themselves.
  pid_t cpu = sleeper(), disk = sleeper();
  p.ptl_sigaction();
  EXPECT_FALSE(p.poll_cleanup());
  ASSERT_GT(cpu, 0);
  ASSERT_TRUE(sig::register_test(1, cpu));
  ASSERT_TRUE(sig::register_test(4, disk));
  ::raise(SIGINT);
  ::raise(SIGHUP);  // held after the first signal
  int st = 0;
  ASSERT_EQ(::waitpid(cpu, &st, 0), cpu);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT);
  ASSERT_EQ(::waitpid(disk, &st, 0), disk);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT);
  EXPECT_EQ(sig::cleanup_signal(), 2);
  EXPECT_TRUE(p.poll_cleanup());
  EXPECT_TRUE(r.traced("[ptl_clean_up] Clean Up Process : SIGINT\n"));
  EXPECT_TRUE(r.traced(qlx::format("[ptl_clean_up] Cpuprobe Cancel -> ProcessId = 0x%08x\n", cpu)));
  EXPECT_TRUE(
      r.traced(qlx::format("[ptl_clean_up] Diskprobe Cancel -> ProcessId = 0x%08x\n", disk)));
}

// A padiag run of 78 disks and the CPU and memory tests: every test is registered and every
// one is stopped; the clean-up traces each one, also when it was collected before the main
// flow looked.
TEST_F(SignalTest, EveryTestOfABigRunIsCancelledAndTraced) {
  Rig r;
  auto& p = *r.p;
  std::vector<pid_t> tests;
  for (int i = 0; i < 80; ++i) {
    pid_t pid = sleeper();
    ASSERT_GT(pid, 0);
    tests.push_back(pid);
  }
  p.ptl_sigaction();
  for (size_t i = 0; i < tests.size(); ++i)
    ASSERT_TRUE(sig::register_test(i == 0 ? 1 : i == 1 ? 2 : 4, tests[i])) << i;
  EXPECT_EQ(sig::registered_tests(), tests.size());
  ::raise(SIGINT);
  // The waits collect the tests before the clean-up is traced.
  for (pid_t pid : tests) {
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT) << pid;
    sig::unregister_test(pid);
  }
  EXPECT_TRUE(p.poll_cleanup());
  EXPECT_TRUE(r.traced("[ptl_clean_up] Clean Up Process : SIGINT\n"));
  EXPECT_TRUE(
      r.traced(qlx::format("[ptl_clean_up] Cpuprobe Cancel -> ProcessId = 0x%08x\n", tests[0])));
  EXPECT_TRUE(
      r.traced(qlx::format("[ptl_clean_up] Memprobe Cancel -> ProcessId = 0x%08x\n", tests[1])));
  for (size_t i = 2; i < tests.size(); ++i)
    EXPECT_TRUE(
        r.traced(qlx::format("[ptl_clean_up] Diskprobe Cancel -> ProcessId = 0x%08x\n", tests[i])))
        << i;
  // Each is traced once.
  std::string all = r.trace_text();
  std::string one = qlx::format("Diskprobe Cancel -> ProcessId = 0x%08x\n", tests[5]);
  EXPECT_EQ(all.find(one), all.rfind(one));
  EXPECT_TRUE(p.poll_cleanup());
  EXPECT_EQ(r.trace_text(), all);
}

TEST(Signals, SigfpeUnblockAndBlockAgain) {
  Rig r;
  auto& p = *r.p;
  sigset_t fpe, old, now;
  sigemptyset(&fpe);
  sigaddset(&fpe, SIGFPE);
  sigprocmask(SIG_SETMASK, nullptr, &old);
  EXPECT_EQ(p.cntl_sigfpe(false), 0);  // no earlier change: nothing
  sigprocmask(SIG_SETMASK, nullptr, &now);
  EXPECT_FALSE(sigismember(&now, SIGFPE));
  sigprocmask(SIG_BLOCK, &fpe, nullptr);
  EXPECT_EQ(p.cntl_sigfpe(true), 0);
  sigprocmask(SIG_SETMASK, nullptr, &now);
  EXPECT_FALSE(sigismember(&now, SIGFPE));
  EXPECT_EQ(p.cntl_sigfpe(false), 0);  // after a change a block request blocks
  sigprocmask(SIG_SETMASK, nullptr, &now);
  EXPECT_TRUE(sigismember(&now, SIGFPE));
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

TEST(Guard, SecondRunIsRefused) {
  Rig r;
  DualExecGuard first, second;
  ASSERT_EQ(first.check_dual_exec(*r.p), 0);
  EXPECT_EQ(second.check_dual_exec(*r.p), 2);
  EXPECT_EQ(r.events.back(), "E3820:Patrol is already running.\n");
  first.release();
  EXPECT_FALSE(kit::exists(r.p->paths.lock));
  EXPECT_EQ(second.check_dual_exec(*r.p), 0);
}

}  // namespace
