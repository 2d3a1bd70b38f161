// The histories: result lines of patrol and padiag, change lines and the rotation.
#include <gtest/gtest.h>

#include <ctime>

#include "kit.h"
#include "patrol/history.h"
#include "patrol_fixture.h"

namespace {

using namespace qlx::patrol;
using patrol_test::Rig;

// Checks the history files by driving the run state with the rig's settable clock: a check_time
// call with true marks a start, the clock is advanced, and the history call then writes the line
// with the elapsed time. Patrol results go to patstat0.txt and padiag results to pastat.txt, and
// both move to numbered generations once they reach the size limit. Expected stamps are built here
// in local time, so they follow the time zone of the machine running the test.
std::string stamp(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

TEST(History, PatrolResultLines) {
  Rig r;
  auto& p = *r.p;
  time_t t0 = r.clock.seconds();
  p.run.mem_check_time(true, 0);
  r.clock.advance(120);
  // The line carries the start time t0, not the time of writing, and 120 seconds elapsed. The
  // message brings its own leading space.
  ASSERT_EQ(ptl_history(p, kHistError, 2, "Memory", " bad cell at 0x1000", 0), 0);
  p.run.cpu_check_time(true, 0);
  time_t t1 = r.clock.seconds();
  r.clock.advance(75);
  ASSERT_EQ(ptl_history(p, kHistOk, 1, "CPU", nullptr, 0), 0);
  // The disk needs its slot and its table entry before its start can be marked, since
  // hdd_check_time addresses it by index 0.
  p.run.alloc_disks(1);
  p.run.hdd_exec_tbl.push_back({});
  p.run.hdd_check_time(true, 0, 0);
  time_t t2 = r.clock.seconds();
  ASSERT_EQ(ptl_history(p, kHistTimeout, 4, "/dev/sdb", nullptr, 0), 0);  // at least 1 s
  EXPECT_EQ(kit::read_file(r.tree.log + "/patstat0.txt"),
            stamp(t0) + " ERROR   memprobe Memory [120s] bad cell at 0x1000\n" + stamp(t1) +
                " OK      cpuprobe CPU [75s]\n" + stamp(t2) + " TIMEOUT diskprobe /dev/sdb [1s]\n");
  // A result code without a name gives an empty text.
  EXPECT_EQ(ptl_result_str(9), "");
  EXPECT_EQ(ptl_result_str(4), "CANCEL");
}

TEST(History, PadiagResultLines) {
  Rig r;
  auto& p = *r.p;
  p.padiag.level = 3;
  p.padiag.time = 100;
  // The end percentage comes from these hexadecimal values: 0x1f4 / 0x3e8 is 500 / 1000, so the
  // line shows 50[%]. The 20[%] before it is the progress stored in the disk's entry.
  r.tree.put(r.tree.data, "lba_outfile.ini",
             "[HDD_MAX_LBA]\n/dev/sdb=0x3e8\n[HDD_NEXT_LBA]\n/dev/sdb=0x1f4\n");
  p.run.alloc_disks(1);
  DiskRunEntry e;
  e.progress = 20;
  e.pass = 1;
  p.run.hdd_exec_tbl.push_back(e);
  p.run.hdd_check_time(true, 0, 0);
  r.clock.advance(500);  // longer than the padiag time: the time setting is shown
  ASSERT_EQ(PadiagHistory(p, kHistOk, 4, "/dev/sdb", nullptr, 0), 0);
  p.run.cpu.pass = 4;
  p.run.cpu_check_time(true, 0);
  r.clock.advance(30);
  ASSERT_EQ(PadiagHistory(p, kHistAbort, 1, "CPU", "cpuprobe aborted.", 0), 0);
  // Padiag lines carry the time of writing, unlike patrol's. The disk line was written 30 seconds
  // before this moment, hence the subtraction in the expected text.
  std::string now = stamp(r.clock.seconds());
  EXPECT_EQ(kit::read_file(r.tree.log + "/pastat.txt"),
            stamp(r.clock.seconds() - 30) +
                " OK      diskprobe /dev/sdb [100s] 20[%] -> 50[%](pass=1)\n" + now +
                " ABORT   cpuprobe CPU [30s] pass=4 cpuprobe aborted.\n");
  EXPECT_TRUE(r.traced("devname = /dev/sdb, next_lba_ini = 0x000001f4, max_lba_ini = 0x000003e8"));
}

TEST(History, ChangeLinesAndRotation) {
  Rig r;
  auto& p = *r.p;
  p.settings.cpu_on = 1;
  p.settings.hdd_on = 1;
  p.run.check_time(true, 0);
  std::string path = r.tree.log + "/patstat0.txt";
  // Generation 2 is left out on purpose to show that generation 3 is removed even when nothing
  // moves into its place.
  kit::write_file(r.tree.log + "/patstat1.txt", "gen1\n");
  kit::write_file(r.tree.log + "/patstat3.txt", "gen3\n");
  kit::write_file(path, std::string(kHistoryRotateSize - 1, 'x'));
  ptl_histfile_cntl(p, path);  // one byte short: no rotation
  EXPECT_TRUE(kit::exists(r.tree.log + "/patstat3.txt"));
  kit::write_file(path, std::string(kHistoryRotateSize, 'x'));
  p.run.cpu_check_time(true, 0);
  ASSERT_EQ(ptl_history(p, kHistOk, 1, "CPU", nullptr, 0), 0);  // the result line rotates first
  // The exact size proves that the new result line was not added to the old file before it moved.
  EXPECT_EQ(kit::read_file(r.tree.log + "/patstat1.txt").size(), size_t(kHistoryRotateSize));
  EXPECT_EQ(kit::read_file(r.tree.log + "/patstat2.txt"), "gen1\n");
  EXPECT_FALSE(kit::exists(r.tree.log + "/patstat3.txt"));
  ASSERT_EQ(ptl_change_hist(p, kModeReload, "CPU,/dev/sda"), 0);
  ASSERT_EQ(ptl_change_hist2(p, kModeReload), 0);
  // Change lines are stamped with the start of the run, set by check_time above, not with the
  // current clock.
  std::string s = stamp(p.run.start_time());
  std::string text = kit::read_file(path);
  EXPECT_NE(text.find(s + " [Change Setup] Target Device: CPU,/dev/sda\n" + s +
                      " [Change Setup] Target Diagnosis: cpuprobe diskprobe\n"),
            std::string::npos)
      << text;
  // The padiag history's older generations.
  std::string pa = r.tree.log + "/pastat.txt";
  kit::write_file(pa, std::string(kHistoryRotateSize + 5, 'y'));
  ptl_histfile_cntl(p, pa);
  EXPECT_FALSE(kit::exists(pa));
  EXPECT_TRUE(kit::exists(r.tree.log + "/pastat1.txt"));
  // Padiag takes its diagnoses from its own settings, so cpu_on and hdd_on set above do not show
  // up in this line.
  p.padiag.mem = 1;
  ASSERT_EQ(PadiagChangeHist2(p, kModePastart), 0);
  EXPECT_EQ(kit::read_file(pa), s + " [Unknown Entry] Target Diagnosis: memprobe\n");
}

TEST(History, UnwritableHistoryIsTraced) {
  Rig r;
  auto& p = *r.p;
  // The directory does not exist, so fopen fails with errno 2, ENOENT.
  p.log_dir = r.tree.log + "/missing";
  EXPECT_EQ(ptl_change_hist2(p, kModeQLXstart), -1);
  EXPECT_TRUE(r.traced("[ptl_change_hist2] System Call Error. function= fopen, errno: 2\n"));
  EXPECT_TRUE(r.traced("[ptl_change_hist2] file name : " + p.log_dir + "/patstat0.txt\n"));
}

TEST(History, ChangeLineExtension) {
  Rig r;
  auto& p = *r.p;
  std::string path = r.tree.log + "/patstat0.txt";
  // The head has no newline, so the devices extend the same line; a comma comes only between
  // devices, and the end call closes the line.
  kit::write_file(path, "head: ");
  ptl_chghist_dev(p, path, "/dev/sda");
  ptl_chghist_dev(p, path, "/dev/sdb");
  ptl_chghist_end(p, path);
  EXPECT_EQ(kit::read_file(path), "head: /dev/sda,/dev/sdb\n");
}

}  // namespace
