// qlxsetup as the qlxsetup module of a live qlxd, asked through qlxctl: the list as the
// reply, the exit code passed back, patrol reload run from the module, and the failure
// events reaching qlxd's event log.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/kit/kit.h"
#include "tests/kit/qlxd_fixture.h"
#include "tests/tools/qlxsetup_fixture.h"

namespace {

using namespace std::chrono_literals;

class QlxsetupModule : public testing::Test {
 protected:
  void SetUp() override {
    if (!kit::exists(kit::program("qlxd"))) GTEST_SKIP() << "qlxd is not built";
    // The files, the program and the module line all have to be in place before start(), so that
    // qlxd finds them when it comes up.
    setuptest::install(q.tree);
    q.tree.install_program("qlxsetup");
    q.modules_extra += "qlxsetup qlxsetup qlxsetup 60\n";
    ASSERT_TRUE(q.start()) << q.diag();
  }

  // Addresses the module on the port of this test's qlxd. The client gets nothing but PATH, so the
  // directories qlxsetup works in have to come from qlxd's side.
  kit::RunResult qlxctl(std::vector<std::string> args) {
    args.insert(args.begin(), {kit::program("qlxctl"), "-p", std::to_string(q.port), "qlxsetup"});
    kit::RunOptions o;
    o.env = {{"PATH", "/usr/bin:/bin"}};
    o.deadline = 60s;
    return kit::run(args, o);
  }

  std::string event_log() const { return qlxtest::Qlxd::read_or_empty(q.tree.log + "/event_log"); }

  qlxtest::Qlxd q;
};

TEST_F(QlxsetupModule, ListAndSetThroughQlxd) {
  auto r = qlxctl({"list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, setuptest::kListed);

  r = qlxctl({"set", "patrol/cpu=1", "period/patrol=0_3_*_*_*"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(kit::read_file(q.tree.data + "/pat_env0.ini").find("[CPUDIAG_EXE]\nON\n"),
            std::string::npos);
  // The line feed in front ties the match to the start of a line, so a commented-out "#0 3 * * *
  // patrol" would not count.
  EXPECT_NE(kit::read_file(q.tree.config + "/timer_jobs").find("\n0 3 * * * patrol\tstart\n"),
            std::string::npos);
  // patrol reload ran from the module, after the file was written
  EXPECT_EQ(setuptest::standin_calls(q.tree), "patrol reload|cpu=ON\n");

  // A second request reads the files again and must show what the first one wrote.
  r = qlxctl({"list"});
  EXPECT_NE(r.out.find("\npatrol/cpu=1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("period/patrol=0_3_*_*_*\n"), std::string::npos) << r.out;
}

TEST_F(QlxsetupModule, NoCommandWordIsExitOne) {
  // Only the module's name is sent. qlxsetup then ends with 1, as it does when run by hand without
  // arguments, and qlxctl has to pass that code on.
  auto r = qlxctl({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
}

TEST_F(QlxsetupModule, FailuresReachTheEventLog) {
  kit::write_file(q.tree.temp + "/patrol.rc", "4");
  auto r = qlxctl({"set", "patrol/mem=0", "period/patrol=0_3_*"});
  EXPECT_EQ(r.exit_code, 0);
  const std::string failed =
      "E0000:failed to execute \"" + q.tree.bin + "/patrol reload\" code=4 errno=0";
  const std::string refused = "E0000:invalid setting \"period/patrol=0_3_*\", nothing changed";
  // The reply can be back before the events are in the log, so the log is read anew until both
  // texts are there, in either order. The log is printed if they do not come.
  EXPECT_TRUE(kit::eventually(
      [&] {
        const std::string log = event_log();
        return log.find(failed) != std::string::npos && log.find(refused) != std::string::npos;
      },
      20s))
      << event_log();
  // The valid setting in the same request must not let the refused one touch its file.
  EXPECT_EQ(kit::read_file(q.tree.config + "/timer_jobs"), setuptest::kTimerJobs);
}

}  // namespace
