// The timer's minute clock: every minute handed out once and in order, whatever the wake-ups
// read; the jobs due in a minute run in that minute.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <vector>

#include "scheduler/minute_clock.h"
#include "scheduler/timer_table.h"
#include "tests/kit/scoped_env.h"

namespace {

using qlxd::MinuteTicker;
using qlxd::WallClock;

constexpr long long kNs = 1000000000LL;
constexpr long long kMs = 1000000LL;

// A clock that only moves when slept on or told to. Each sleep ends off by the next of a
// cycle of errors (a few milliseconds early or late); an early end never goes below half of
// the sleep, so that the ticker's second, short sleep ends.
class FakeClock final : public WallClock {
 public:
  explicit FakeClock(long long start_ns) : ns_(start_ns) {}
  timespec now() override {
    return timespec{static_cast<time_t>(ns_ / kNs), static_cast<long>(ns_ % kNs)};
  }
  void sleep_for(const timespec& rel) override {
    long long want = rel.tv_sec * kNs + rel.tv_nsec;
    long long err = errors.empty() ? 0 : errors[sleeps_ % errors.size()];
    ++sleeps_;
    if (err < 0 && -err > want / 2) err = 0;
    ns_ += want + err;
  }
  void advance(long long ns) { ns_ += ns; }
  long long ns() const { return ns_; }
  std::vector<long long> errors;

 private:
  long long ns_;
  size_t sleeps_ = 0;
};

class MinuteClock : public ::testing::Test {
 protected:
  kit::ScopedEnv tz_{"TZ", "UTC"};
};

// 2024-01-01 00:00:00 UTC
constexpr time_t kBase = 1704067200;

TEST_F(MinuteClock, EveryMinuteOnceAndJobsInTheirMinute) {
  auto table = qlxd::parse_timer_table(
      "0 3 * * * daily\tjob\n*/15 * * * * quarter\tjob\n59 23 * * * last\tjob\n", nullptr);
  ASSERT_EQ(table.jobs.size(), 3u);
  // Start a little after the beginning of a minute.
  FakeClock clock((kBase + 7) * kNs + 250 * kMs);
  // Wake-ups a few milliseconds early or late, and on time.
  clock.errors = {-3 * kMs, 4 * kMs, 0, -1 * kMs, 15 * kMs, 999 * kMs, -20 * kMs};
  MinuteTicker ticker(clock);
  std::map<int, std::vector<time_t>> runs;
  const int minutes = 3 * 24 * 60;
  time_t expect = kBase + 60;
  for (int i = 0; i < minutes; ++i) {
    time_t m = ticker.next();
    ASSERT_EQ(m, expect) << "pass " << i;
    // The clock is in the minute handed out: never before it, never in the next.
    ASSERT_GE(clock.ns(), m * kNs);
    ASSERT_LT(clock.ns(), (m + 60) * kNs);
    for (int j : qlxd::due_jobs(table, m)) runs[j].push_back(m);
    // The minute's work takes a little time.
    clock.advance((i % 5) * 100 * kMs);
    expect += 60;
  }
  // The daily job: at 03:00 on each of the three days, once.
  EXPECT_EQ(runs[0], (std::vector<time_t>{kBase + 3 * 3600, kBase + 86400 + 3 * 3600,
                                          kBase + 2 * 86400 + 3 * 3600}));
  EXPECT_EQ(runs[1].size(), 3u * 24 * 4);
  for (time_t m : runs[1]) EXPECT_EQ(m % 900, 0) << m;
  EXPECT_EQ(runs[2],
            (std::vector<time_t>{kBase + 86340, kBase + 2 * 86400 - 60, kBase + 3 * 86400 - 60}));
}

// Woken before the minute (the clock is slewed, or the sleep ended early): the ticker sleeps
// again and hands out the minute it aimed at, not the one before.
TEST_F(MinuteClock, EarlyWakeUpSleepsAgain) {
  FakeClock clock(kBase * kNs + 30 * kNs);
  clock.errors = {-5 * kMs, 0};
  MinuteTicker ticker(clock);
  EXPECT_EQ(ticker.next(), kBase + 60);
  EXPECT_GE(clock.ns(), (kBase + 60) * kNs);
}

// A minute's work that runs past the next full minute: the minute in between is not looked
// at, the one after it is, once.
TEST_F(MinuteClock, MinuteWorkedPastIsSkipped) {
  FakeClock clock(kBase * kNs + kNs);
  MinuteTicker ticker(clock);
  EXPECT_EQ(ticker.next(), kBase + 60);
  clock.advance(75 * kNs);
  EXPECT_EQ(ticker.next(), kBase + 180);
  EXPECT_EQ(ticker.next(), kBase + 240);
}

// The clock stepped back by less than a minute: no minute runs twice.
TEST_F(MinuteClock, SmallStepBackRunsNoMinuteTwice) {
  FakeClock clock(kBase * kNs + kNs);
  MinuteTicker ticker(clock);
  EXPECT_EQ(ticker.next(), kBase + 60);
  clock.advance(-20 * kNs);
  EXPECT_EQ(ticker.next(), kBase + 120);
  EXPECT_GE(clock.ns(), (kBase + 120) * kNs);
}

// The clock set back by an hour: the ticker follows it rather than sleeping an hour.
TEST_F(MinuteClock, LargeStepBackFollowsTheClock) {
  FakeClock clock(kBase * kNs + kNs);
  MinuteTicker ticker(clock);
  EXPECT_EQ(ticker.next(), kBase + 60);
  clock.advance(-3600 * kNs);
  EXPECT_EQ(ticker.next(), kBase + 60 - 3600 + 60);
}

// Woken long after the target (the clock jumped forward): the running minute is the one.
TEST_F(MinuteClock, JumpForwardWorksForTheRunningMinute) {
  FakeClock clock(kBase * kNs + kNs);
  clock.errors = {3600 * kNs};
  MinuteTicker ticker(clock);
  EXPECT_EQ(ticker.next(), kBase + 3600 + 60);
}

}  // namespace
