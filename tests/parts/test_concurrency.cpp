// Runs of parts against each other: parallel set runs of one error, a held lock, and
// set runs killed at different moments of a drop or an append.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "common/lock.h"
#include "tests/parts/parts_fixture.h"

using namespace partstest;
using namespace std::chrono_literals;

namespace {

const std::string kTime = "2024-03-01T10:00:00+00:00";

// Background runs do not go through t.parts(), so they get the same environment and deadline from
// here.
kit::RunOptions options(const PartsTree& t) {
  kit::RunOptions o;
  o.env = t.e;
  o.deadline = 60s;
  return o;
}

TEST(PartsParallel, EightSetRunsOfOneErrorMakeOneRecord) {
  PartsTree t;
  kit::EventCollector ev(t.pipe);
  std::string req = t.request_for("same", kTime, {"CPU#1"}, "the same error");
  // All eight are started before the first is waited for; waiting inside the first loop would run
  // them one after another.
  std::vector<std::unique_ptr<kit::Background>> runs;
  for (int i = 0; i < 8; ++i)
    runs.push_back(std::make_unique<kit::Background>(std::vector<std::string>{t.prog, "set", req},
                                                     options(t)));
  for (auto& r : runs) {
    auto res = r->wait(60s);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->exit_code, 0);
  }
  auto l = t.list();
  ASSERT_EQ(l.size(), 1u);
  // Field 3 is the number of occurrences: each run must have added its one, and a lost update
  // would show as less than 8.
  EXPECT_EQ(l[0][3], "8");
  EXPECT_EQ(kit::read_file(t.listfile()).size(), qlx::parts::kRecordSize);
  auto events = events_until_mark(t, ev);
  // Seven of the runs only raise the count, and they send no event.
  EXPECT_EQ(events, std::vector<std::string>{"E0601:hard error notification.(FRU=<<>>)"});
}

TEST(PartsParallel, ReadersNeverSeeAHalfWrittenStore) {
  PartsTree t;
  t.put(t.config, "parts.conf", "MAX_ERROR = 100\nNR_DELETE = 10\n");
  // Five appends bring the store from 95 to the limit of 100. The sixth drops 10 and adds one,
  // leaving 91, and the last six end at 97.
  t.make_store(95, false);
  std::vector<std::unique_ptr<kit::Background>> sets;
  for (int i = 0; i < 12; ++i) {
    std::string req = t.request_for("r" + std::to_string(i), kTime, {"N" + std::to_string(i)}, "s");
    sets.push_back(std::make_unique<kit::Background>(std::vector<std::string>{t.prog, "set", req},
                                                     options(t)));
  }
  // These lists run while the sets are still under way, so each may meet the store at a different
  // step.
  for (int k = 0; k < 20; ++k) {
    auto r = t.parts({"list"});
    ASSERT_EQ(r.exit_code, 0);
    auto lines = lines_of(r.out);
    for (const auto& line : lines) ASSERT_EQ(split(line, '\t').size(), 12u) << line;
    // 86 is the lowest size one drop could leave, 95 - 10 + 1; 100 is the configured limit.
    ASSERT_GE(lines.size(), 86u);
    ASSERT_LE(lines.size(), 100u);
  }
  for (auto& s : sets) ASSERT_TRUE(s->wait(60s).has_value());
  // 95 + 12 new with one drop of 10 on the way
  EXPECT_EQ(t.list().size(), 97u);
  EXPECT_EQ(kit::read_file(t.log + "/parts_log").find("W1620"), std::string::npos);
}

TEST(PartsLock, ACommandThatCannotGetTheLockFails) {
  PartsTree t;
  t.put(t.config, "parts.conf", "LOCK_WAIT = 1\n");
  // Must come before the lock is taken, as must the list that fetches the eid; afterwards both
  // would fail.
  t.parts({"set", t.request_for("a", kTime, {"X"}, "s")});
  auto eid = t.list().at(0).at(2);
  qlx::LockFile held;
  ASSERT_EQ(held.lock(t.data + "/parts.lock", 5), qlx::LockStatus::Locked);

  // Started after the first set, whose event is not among those expected below.
  kit::EventCollector ev(t.pipe);
  struct Case {
    std::vector<std::string> args;
    int exit;
  };
  const Case cases[] = {{{"list"}, 1},
                        {{"show", eid}, 1},
                        {{"clear", eid}, 1},
                        {{"unclear", eid}, 1},
                        {{"clearall"}, 1},
                        {{"status"}, 1},
                        {{"set", t.request_for("b", kTime, {"Y"}, "s")}, 2}};
  for (const Case& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = t.parts(c.args);
    EXPECT_EQ(r.exit_code, c.exit) << c.args[0];
    // LOCK_WAIT is one second. The bound of 900ms shows that the command really waited and leaves
    // some room for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms) << c.args[0];
  }
  // set reports what it could not store, and asks its caller to hand it over again (2)
  EXPECT_EQ(events_until_mark(t, ev), std::vector<std::string>{"E0601:hard error notification"});
  EXPECT_NE(kit::read_file(t.log + "/parts_log")
                .find("Error:lock:cannot lock " + t.data + "/parts.lock (timeout"),
            std::string::npos);
  held.unlock();
  auto l = t.list();
  ASSERT_EQ(l.size(), 1u);
  // Still one record with its field 1 at "1": the refused clear, clearall and second set changed
  // nothing.
  EXPECT_EQ(l[0][1], "1");
}

// Kills `parts set` at moments spread over one run's duration and checks that the store
// is then either the old one or the new one, whole.
void kill_during_set(size_t records, const std::string& conf, size_t dropped) {
  // The ASSERT macros return only from this function, which must therefore stay void. Callers do
  // nothing after it, so a failure ends the test there.
  PartsTree t;
  t.put(t.config, "parts.conf", conf);
  t.make_store(records, false);
  const std::string original = kit::read_file(t.listfile());
  std::string req = t.request_for("k", kTime, {"NEW"}, "new error");

  // An undisturbed run gives both the time over which the kills are spread and the store expected
  // from a completed one.
  auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(t.parts({"set", req}).exit_code, 0);
  auto full = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - begin);
  const std::string after = kit::read_file(t.listfile());
  // For dropped = 10 the unsigned factor wraps, but the sum wraps back: 10000 records become 9991.
  // With dropped = 0 the store grows by one.
  ASSERT_EQ(after.size(), original.size() + (1 - dropped) * qlx::parts::kRecordSize);
  // Everything but the new last record must equal the original from record number dropped onward,
  // so the oldest ones went and the order stayed.
  ASSERT_EQ(after.compare(0, after.size() - qlx::parts::kRecordSize, original,
                          dropped * qlx::parts::kRecordSize, std::string::npos),
            0);

  int old_seen = 0, new_seen = 0;
  for (int k = 0; k < 16; ++k) {
    // Each round starts from the same bytes, and without a temporary file that a killed run may
    // have left.
    kit::write_file(t.listfile(), original);
    ::unlink((t.listfile() + ".new").c_str());
    kit::Background b({t.prog, "set", req}, options(t));
    // k runs from 0 to 15, so the delay goes from nothing to 15/12 of a full run; the late rounds
    // give the set time to finish.
    std::this_thread::sleep_for(full * k / 12);
    b.kill(SIGKILL);
    // The process must be gone before the store is looked at, or it could still be changing.
    ASSERT_TRUE(b.wait(30s).has_value());

    // The next command has to work on whatever the kill left, with no repair in between.
    auto r = t.parts({"list"});
    ASSERT_EQ(r.exit_code, 0) << "kill " << k;
    const std::string now = kit::read_file(t.listfile());
    if (now == original) {
      ++old_seen;
      continue;
    }
    ASSERT_EQ(now.size(), after.size()) << "kill " << k;
    // the same records as an uninterrupted run (the new record's eid and dates differ)
    ASSERT_EQ(now.compare(0, now.size() - qlx::parts::kRecordSize, after, 0,
                          after.size() - qlx::parts::kRecordSize),
              0)
        << "kill " << k;
    qlx::parts::RecordView last(now.data() + now.size() - qlx::parts::kRecordSize);
    EXPECT_EQ(last.fru(), "NEW");
    EXPECT_EQ(last.summary(), "new error");
    EXPECT_EQ(lines_of(r.out).size(), now.size() / qlx::parts::kRecordSize);
    ++new_seen;
  }
  // How the rounds divide depends on timing, so any mix passes; only the total is fixed.
  EXPECT_EQ(old_seen + new_seen, 16);
  // the store still takes requests after every kill
  ASSERT_EQ(t.parts({"set", t.request_for("z", kTime, {"LAST"}, "z")}).exit_code, 0);
  EXPECT_EQ(t.list().back().at(11), "z");
}

// The store is exactly at its limit, so one set has to drop 10 records before adding its own.
TEST(PartsKill, KilledDuringADropLeavesTheOldOrTheNewStore) {
  kill_during_set(10000, "MAX_ERROR = 10000\nNR_DELETE = 10\n", 10);
}

// With an empty configuration 3000 records stay below the limit, so nothing is dropped.
TEST(PartsKill, KilledDuringAnAppendLeavesTheOldOrTheNewStore) { kill_during_set(3000, "", 0); }

}  // namespace
