// The update's progress, status, target and history files, with a clock the test sets.
#include <unistd.h>

#include "devconf/progress.h"
#include "tests/devconf/utl_fixture.h"
#include "tests/kit/scoped_env.h"

using namespace qlx::devconf;
using devconf_test::UtlTree;

namespace {

// Checks how UpdateProgress keeps an update's progress, status, target and history files. The
// tests move time by changing now, which the clock lambda reads at each call, and then compare
// whole files with what line() builds. reset_progress comes first in an update: it fixes the start
// time and the estimate that later progress and history lines use.
class Progress : public UtlTree {
 protected:
  // In a POSIX TZ value the sign is reversed, so JST-9 is nine hours ahead of UTC and second 1000
  // reads 09:16:40+09:00.
  kit::ScopedEnv tz_{"TZ", "JST-9"};
  void SetUp() override {
    UtlTree::SetUp();
    settings(section("devconf_history_info", "RW", "0", "%QLX_data%/devconf_history.csv"));
  }
  std::string progress() { return kit::read_file(tree.data + "/devconf_progress.csv"); }
  // The start time is fixed at 1000, so this fits only updates that were reset while now was 1000.
  std::string line(const std::string& percent, const std::string& elapsed, const std::string& est,
                   const std::string& msg, const std::string& state = "0",
                   const std::string& side = "") {
    return "\"" + percent + "\",\"" + elapsed + "\",\"" + est + "\",\"cancel\",\"" + msg +
           "\",\"1000\",\"" + state + "\",\"" + side + "\",\"" + pid + "\"\n";
  }

  time_t now = 1000;
  // Members are initialised in the order they are declared, so utl has to stay ahead of the object
  // built from it.
  Utl utl;
  UpdateProgress p{utl, Side::SB, [this] { return now; }};
  const std::string pid = std::to_string(::getpid());
};

TEST_F(Progress, FirstUpdateHasNoEstimate) {
  ASSERT_EQ(p.reset_progress(4, 100), 0);
  EXPECT_EQ(progress(), line("0", "0", "unknown", kI0221));
  now = 1007;
  ASSERT_EQ(p.update_progress(), 0);
  EXPECT_EQ(progress(), line("0", "7", "unknown", kI0221));
  ASSERT_EQ(p.end_progress(false, kCompleted), 0);
  EXPECT_EQ(progress(), line("100", "7", "0", kI0225, "3"));
}

TEST_F(Progress, WeightsTenTwentySeventy) {
  ASSERT_EQ(p.reset_progress(4, 100), 0);
  p.start_step(0, 10);
  now += 3;
  EXPECT_EQ(p.percent(), 3);
  now += 100;  // a step past its weight stays below the next step's share
  // The step has run 103 seconds but has a weight of 10, so it is held at 0 + 10 - 1 = 9.
  EXPECT_EQ(p.percent(), 9);
  p.start_step(10, 20);
  now += 5;
  EXPECT_EQ(p.percent(), 15);
  ASSERT_EQ(p.update_progress(), 0);
  EXPECT_EQ(get_csv_data(progress(), 9)[0], "15");
  now += 25;
  // After 30 seconds the second step is held in the same way: 10 + 20 - 1 = 29.
  EXPECT_EQ(p.percent(), 29);
  now -= 1000;  // clock set back: the step's share is 0, never negative
  EXPECT_EQ(p.percent(), 10);
}

TEST_F(Progress, ZeroTotalWeightNeverDividesByZero) {
  ASSERT_EQ(p.reset_progress(1, 0), 0);
  p.start_step(0, 0);
  now += 5;
  EXPECT_EQ(p.percent(), 0);
  ASSERT_EQ(p.update_progress(), 0);
  // With no weights to count, the jump to 100 comes from this call alone.
  p.steps_finished();
  EXPECT_EQ(p.percent(), 100);
}

TEST_F(Progress, EstimateFromTheLastUpdateAndCommentsKept) {
  // The estimate comes from the second field, the 300 seconds the last update took. Having one
  // also changes the message from I0221 to I0222.
  tree.put(tree.data, "devconf_progress.csv",
           "# one\n# two\n\"100\",\"300\",\"0\",\"cancel\",\"I0225:x\",\"1\",\"3\",\"\",\"1\"\n");
  ASSERT_EQ(p.reset_progress(2, 10), 0);
  EXPECT_EQ(progress(), "# one\n# two\n" + line("0", "0", "300", kI0222));
  p.start_step(0, 10);
  now += 4;
  ASSERT_EQ(p.update_progress(), 0);
  // Four seconds out of a total weight of 10 make 40 percent.
  EXPECT_EQ(progress(), "# one\n# two\n" + line("40", "4", "300", kI0222));
  // A cancelled update reports the previous update's time and keeps it as the next estimate.
  ASSERT_EQ(p.end_progress(true, kCancelled), 0);
  // The 300 stands where the real 4 seconds would be, or the next estimate would be far too short.
  // The comment lines are not kept at the end.
  EXPECT_EQ(progress(), line("100", "300", "300", kI0224, "4"));
  // A new object knows nothing of the cancelled run, so its estimate can only come from the file.
  UpdateProgress next(utl, Side::SB, [this] { return now; });
  now = 1000;
  ASSERT_EQ(next.reset_progress(2, 10), 0);
  EXPECT_EQ(next.estimate(), 300);
}

TEST_F(Progress, MissingFileIsNotWrittenByUpdateOrEnd) {
  EXPECT_EQ(p.update_progress(), 1);
  EXPECT_EQ(p.end_progress(false, kFailed), 1);
  EXPECT_FALSE(kit::exists(tree.data + "/devconf_progress.csv"));
}

TEST_F(Progress, ManagementBoardSideAndTargetFile) {
  ::mkdir((tree.data + "/MB").c_str(), 0755);
  UpdateProgress mb(utl, Side::MB, [this] { return now; });
  // The target file lies in the data directory itself, while this side's progress file lies under
  // MB.
  ASSERT_EQ(mb.set_update_target("MB"), 0);
  EXPECT_EQ(kit::read_file(tree.data + "/devconf_refresh_target.txt"), "MB\n");
  ASSERT_EQ(mb.reset_progress(1, 1), 0);
  EXPECT_EQ(kit::read_file(tree.data + "/MB/devconf_progress.csv"),
            line("0", "0", "unknown", kI0221, "0", "MB"));
  ASSERT_EQ(p.set_update_target(""), 0);
  EXPECT_FALSE(kit::exists(tree.data + "/devconf_refresh_target.txt"));
  EXPECT_EQ(p.set_update_target(""), 0);  // already gone
}

TEST_F(Progress, UpdateStatusFile) {
  for (int s : {kCollecting, kInstalling, kFinished}) {
    ASSERT_EQ(p.set_update_status(s), 0);
    // The exact match shows that each status replaces the one before it.
    EXPECT_EQ(kit::read_file(tree.log + "/devconf_refresh_status.log"), std::to_string(s) + "\n");
  }
  ::unsetenv("QLX_log");
  EXPECT_EQ(p.set_update_status(0), 1);
}

TEST_F(Progress, HistoryRecordsAndRollsPastTwentyNine) {
  const std::string hist = tree.data + "/devconf_history.csv";
  ASSERT_EQ(p.reset_progress(1, 1), 0);
  EXPECT_EQ(p.xml_write_history(0, 0), 1);  // devconf_new.xml missing
  tree.put(tree.data, "devconf_new.xml", std::string(1234, 'x'));
  EXPECT_EQ(p.xml_write_history(0, 0), 1);  // no history file: no record
  // An empty file is enough for records to be added.
  tree.put(tree.data, "devconf_history.csv", "");
  now = 1060;
  // The result 0 is written as completed and the 1 becomes the last field. The times are the reset
  // at 1000 and now at 1060, hence 60 seconds, and 1234 is the size of devconf_new.xml.
  ASSERT_EQ(p.xml_write_history(0, 1), 0);
  EXPECT_EQ(kit::read_file(hist),
            "\"completed\",\"1970-01-01T09:16:40+09:00\",\"1970-01-01T09:17:40+09:00\",\"60\","
            "\"1234\",\"1\"\n");
  // A result of 2 is refused.
  EXPECT_EQ(p.xml_write_history(2, 0), 1);
  // These 40 records and the one above make 41, so the 12 oldest must go to leave 29. The last is
  // written at second 2039, which is 09:33:59.
  for (int i = 0; i < 40; ++i) {
    now = 2000 + i;
    ASSERT_EQ(p.xml_write_history(1, 0), 0);
  }
  std::string all = kit::read_file(hist);
  size_t lines = 0;
  for (char c : all) lines += c == '\n';
  EXPECT_EQ(lines, 29u);
  EXPECT_EQ(all.find("completed"), std::string::npos);                  // the oldest went first
  EXPECT_NE(all.find("1970-01-01T09:33:59+09:00"), std::string::npos);  // the newest is there
}

TEST_F(Progress, CopyToTempAndBack) {
  ASSERT_EQ(p.reset_progress(1, 1), 0);
  ASSERT_EQ(p.copy_progress(true), 0);
  EXPECT_EQ(kit::read_file(tree.temp + "/devconf_progress.csv"), progress());
  // Different content in the temp copy shows that the second call really copies back.
  tree.put(tree.temp, "devconf_progress.csv", "# back\n");
  ASSERT_EQ(p.copy_progress(false), 0);
  EXPECT_EQ(progress(), "# back\n");
}

}  // namespace
