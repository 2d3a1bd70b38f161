// The run clocks with a settable clock: counting, the limit, a set-back and the disk table.
#include <gtest/gtest.h>

#include "patrol/runstate.h"
#include "patrol_fixture.h"

namespace {

using patrol_test::FakeClock;
using qlx::patrol::RunState;

constexpr time_t kTen = 1700000000;  // "10:00:00"

TEST(RunClock, CountsToTheLimitAndKeepsTheLastReadingAfter) {
  FakeClock clock(kTen);
  RunState s(clock);
  EXPECT_EQ(s.cpu_check_time(true, 0), 0);
  EXPECT_EQ(s.start_time(), kTen);
  clock.set(kTen + 5);
  EXPECT_EQ(s.cpu_check_time(false, 5), 0);
  EXPECT_EQ(s.cpu_clock.seconds, 5);
  EXPECT_EQ(s.cpu_clock.last, kTen + 5);
  // The limit has to be exceeded: 5 seconds against a limit of 5 still gave 0, and 7 gives 1. The
  // count moves on to 7, but the last reading stays at the one taken within the limit.
  clock.set(kTen + 7);
  EXPECT_EQ(s.cpu_check_time(false, 5), 1);
  EXPECT_EQ(s.cpu_clock.seconds, 7);
  EXPECT_EQ(s.cpu_clock.last, kTen + 5);
}

TEST(RunClock, SetBackAddsOneSecondAndTheSameSecondNothing) {
  FakeClock clock(kTen);
  RunState s(clock);
  s.mem_check_time(true, 0);
  clock.set(kTen + 10);
  s.mem_check_time(false, 1000);
  // A reading earlier than the last one adds a single second, 10 + 1 = 11, and becomes the new
  // base, so the 4 seconds added later give 15.
  clock.set(kTen + 10 - 3600);  // set back by an hour
  EXPECT_EQ(s.mem_check_time(false, 1000), 0);
  EXPECT_EQ(s.mem_clock.seconds, 11);
  EXPECT_EQ(s.mem_check_time(false, 1000), 0);  // same second
  EXPECT_EQ(s.mem_clock.seconds, 11);
  clock.advance(4);
  s.mem_check_time(false, 1000);
  EXPECT_EQ(s.mem_clock.seconds, 15);
}

TEST(RunClock, GeneralClockKeepsItsCountAndDiskClocksAreTheirOwn) {
  FakeClock clock(kTen);
  RunState s(clock);
  s.check_time(true, 0);
  clock.advance(3);
  s.check_time(false, 100);
  s.check_time(true, 0);  // a restart keeps the general count
  EXPECT_EQ(s.general.seconds, 3);

  s.alloc_disks(3);
  // Allocating room for three disks puts none in use; the count follows the entries pushed.
  EXPECT_EQ(s.hdd_exec_use(), 0u);
  s.hdd_exec_tbl.push_back({});
  s.hdd_exec_tbl.push_back({});
  EXPECT_EQ(s.hdd_check_time(true, 0, 0), 0);
  clock.advance(2);
  EXPECT_EQ(s.hdd_check_time(true, 0, 1), 0);
  EXPECT_EQ(s.start_time(), kTen + 5);
  clock.advance(4);
  EXPECT_EQ(s.hdd_check_time(false, 100, 0), 0);
  EXPECT_EQ(s.hdd_check_time(false, 100, 1), 0);
  // Disk 0 started at second 3 and disk 1 at second 5, so at second 9 they show 6 and 4.
  EXPECT_EQ(s.hdd_exec_tbl[0].run_seconds(), 6);
  EXPECT_EQ(s.hdd_exec_tbl[1].run_seconds(), 4);
  // Index 2 lies within the allocated room but has no entry, so it is refused.
  EXPECT_EQ(s.hdd_check_time(false, 100, 2), -1);
  s.free_disks();
  EXPECT_EQ(s.hdd_exec_use(), 0u);
}

}  // namespace
