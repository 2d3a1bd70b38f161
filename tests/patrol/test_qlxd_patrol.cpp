// One patrol run as qlxd runs it: the real patrol program in the module list of a live qlxd,
// started by the timer job "patrol<TAB>start" at the next minute boundary. Takes up to about
// 80 seconds.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/ini.h"
#include "run_tree.h"
#include "tests/kit/qlxd_fixture.h"

using namespace std::chrono_literals;

TEST(QlxdPatrol, TimerJobRunsPatrolStart) {
  qlxtest::Qlxd q;
  patrol_test::prepare_patrol_tree(q.tree);
  q.tree.install_program("patrol");
  q.modules_extra += "patrol patrol patrol 300\n";
  q.tree.put(q.tree.config, "timer_jobs", "* * * * * patrol\tstart\n");
  q.tree.put(q.tree.data, "pat_new_sche.txt", patrol_test::patrol_schedule(2, 1));
  ASSERT_TRUE(q.start()) << q.diag();
  const std::string probe_dir = q.tree.temp + "/probe";
  const std::string hist = q.tree.log + "/patstat0.txt";
  // The CPU test and the first disk are in this run's schedule.
  ASSERT_TRUE(kit::eventually(
      [&] {
        if (!kit::exists(hist)) return false;
        std::string h = kit::read_file(hist);
        return h.find(" cpuprobe CPU [") != std::string::npos &&
               h.find(" diskprobe /dev/sda [") != std::string::npos;
      },
      90s))
      << q.diag();
  auto calls = patrol_test::lines_of(kit::read_file(probe_dir + "/calls.log"));
  ASSERT_GE(calls.size(), 2u);
  // The tests start at once, so they log their calls in either order.
  std::vector<std::string> first_run(calls.begin(), calls.begin() + 2);
  std::sort(first_run.begin(), first_run.end());
  EXPECT_EQ(first_run[0], "cpuprobe -dev CPU -lv 0 -tp Instruction+Register -log 512 -gen 4");
  EXPECT_EQ(first_run[1],
            "diskprobe -dev /dev/sda -lv 0 -tp sector -log 512 -gen 4 -lba 0x0000000000000000 "
            "-sc 0x40 -retry 0");
  // The run ended and rotated its schedule. The job runs every minute: on a slow machine a
  // second run may already have rotated it again, so the rotation is checked only while no
  // second run has started.
  const std::string ended = "[cntl_main] Patrol Diagnosis Ended.\n";
  auto runs_ended = [&] {
    std::string t = kit::read_file(q.tree.log + "/pat_trc_log");
    size_t n = 0;
    for (size_t p = t.find(ended); p != std::string::npos; p = t.find(ended, p + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(kit::eventually([&] { return runs_ended() >= 1; }, 60s)) << q.diag();
  const std::string next_mem = qlx::GetPrivateProfileString("MEM_SCHEDULE", "mem_next_go", "",
                                                            q.tree.data + "/pat_new_sche.txt");
  // A second run starts its tests (and logs their calls) before it rotates the schedule.
  const size_t probes = patrol_test::lines_of(kit::read_file(probe_dir + "/calls.log")).size();
  if (calls.size() == 2 && probes == 2) {
    EXPECT_EQ(next_mem, "ON");
  }
}
