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
  EXPECT_EQ(l[0][3], "8");
  EXPECT_EQ(kit::read_file(t.listfile()).size(), qlx::parts::kRecordSize);
  auto events = events_until_mark(t, ev);
  EXPECT_EQ(events, std::vector<std::string>{"E0601:hard error notification.(FRU=<<>>)"});
}

TEST(PartsParallel, ReadersNeverSeeAHalfWrittenStore) {
  PartsTree t;
  t.put(t.config, "parts.conf", "MAX_ERROR = 100\nNR_DELETE = 10\n");
  t.make_store(95, false);
  std::vector<std::unique_ptr<kit::Background>> sets;
  for (int i = 0; i < 12; ++i) {
    std::string req = t.request_for("r" + std::to_string(i), kTime, {"N" + std::to_string(i)}, "s");
    sets.push_back(std::make_unique<kit::Background>(std::vector<std::string>{t.prog, "set", req},
                                                     options(t)));
  }
  for (int k = 0; k < 20; ++k) {
    auto r = t.parts({"list"});
    ASSERT_EQ(r.exit_code, 0);
    auto lines = lines_of(r.out);
    for (const auto& line : lines) ASSERT_EQ(split(line, '\t').size(), 12u) << line;
    ASSERT_GE(lines.size(), 86u);
    ASSERT_LE(lines.size(), 100u);
  }
  for (auto& s : sets) ASSERT_TRUE(s->wait(60s).has_value());
  // 95 + 12 new with one drop of 10 on the way
  EXPECT_EQ(t.list().size(), 97u);
  EXPECT_EQ(kit::read_file(t.log + "/parts_log").find("W1620"), std::string::npos);
}

// While another run holds the parts lock, readers answer at once from the store as it is,
// and every changing command waits for the lock, however long, and then does its work with
// its own exit code: nothing is refused, nothing is lost. (A LOCK_WAIT key is no setting.)
TEST(PartsLock, ReadersTakeNoLockAndChangersWaitForIt) {
  PartsTree t;
  t.put(t.config, "parts.conf", "LOCK_WAIT = 1\n");
  ASSERT_EQ(t.parts({"set", t.request_for("a", kTime, {"X"}, "s")}).exit_code, 0);
  ASSERT_EQ(t.parts({"set", t.request_for("b", kTime, {"Y"}, "s2")}).exit_code, 0);
  auto before = t.list();
  ASSERT_EQ(before.size(), 2u);
  const std::string eid_a = before[0][2], eid_b = before[1][2];
  qlx::LockFile held;
  ASSERT_EQ(held.lock(t.data + "/parts.lock", 5), qlx::LockStatus::Locked);

  // Readers: no wait, the right answers.
  kit::RunOptions quick = options(t);
  quick.deadline = 20s;
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), t.prog);
    return kit::run(args, quick);
  };
  auto l = run({"list"});
  EXPECT_EQ(l.exit_code, 0);
  EXPECT_EQ(lines_of(l.out).size(), 2u);
  auto s = run({"show", eid_a});
  EXPECT_EQ(s.exit_code, 0);
  EXPECT_NE(s.out.find("_I0642:[COUNT]"), std::string::npos);
  EXPECT_EQ(run({"status"}).exit_code, 2);
  auto cfg = run({"config"});
  EXPECT_EQ(cfg.exit_code, 0);

  // Changers: each waits for the lock.
  kit::EventCollector ev(t.pipe);
  struct Change {
    std::vector<std::string> args;
    int exit;
  };
  const std::vector<Change> changes = {
      {{"set", t.request_for("c", kTime, {"Z"}, "s3")}, 0},
      {{"clear", eid_a}, 0},
      {{"unclear", eid_b}, 1},  // still active
      {{"setstatus", "error"}, 0},
  };
  std::vector<std::unique_ptr<kit::Background>> runs;
  for (const auto& c : changes) {
    std::vector<std::string> argv{t.prog};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    runs.push_back(std::make_unique<kit::Background>(argv, options(t)));
  }
  auto waiting = [&] {
    std::string log = kit::read_file(t.log + "/parts_log");
    size_t n = 0;
    for (size_t p = 0; (p = log.find("Info:lock:waiting for ", p)) != std::string::npos; ++p) ++n;
    return n == changes.size();
  };
  ASSERT_TRUE(kit::eventually(waiting, 30s));
  // Held for longer than the old one-second wait: all still wait.
  std::this_thread::sleep_for(1500ms);
  for (auto& r : runs) EXPECT_TRUE(r->running());
  held.unlock();
  for (size_t i = 0; i < runs.size(); ++i) {
    auto res = runs[i]->wait(60s);
    ASSERT_TRUE(res.has_value()) << changes[i].args[0];
    EXPECT_EQ(res->exit_code, changes[i].exit) << changes[i].args[0];
  }
  auto after = t.list();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0][1], "0");  // cleared
  EXPECT_EQ(after[1][1], "1");
  EXPECT_EQ(after[2][1], "1");  // the new error is stored
  EXPECT_EQ(kit::read_file(t.data + "/server_status").rfind("error ", 0), 0u);
  EXPECT_EQ(kit::read_file(t.log + "/parts_log").find("cannot lock"), std::string::npos);
}

// Kills `parts set` at moments spread over one run's duration and checks that the store
// is then either the old one or the new one, whole.
void kill_during_set(size_t records, const std::string& conf, size_t dropped) {
  PartsTree t;
  t.put(t.config, "parts.conf", conf);
  t.make_store(records, false);
  const std::string original = kit::read_file(t.listfile());
  std::string req = t.request_for("k", kTime, {"NEW"}, "new error");

  auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(t.parts({"set", req}).exit_code, 0);
  auto full = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - begin);
  const std::string after = kit::read_file(t.listfile());
  ASSERT_EQ(after.size(), original.size() + (1 - dropped) * qlx::parts::kRecordSize);
  ASSERT_EQ(after.compare(0, after.size() - qlx::parts::kRecordSize, original,
                          dropped * qlx::parts::kRecordSize, std::string::npos),
            0);

  int old_seen = 0, new_seen = 0;
  for (int k = 0; k < 16; ++k) {
    kit::write_file(t.listfile(), original);
    ::unlink((t.listfile() + ".new").c_str());
    kit::Background b({t.prog, "set", req}, options(t));
    std::this_thread::sleep_for(full * k / 12);
    b.kill(SIGKILL);
    ASSERT_TRUE(b.wait(30s).has_value());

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
  EXPECT_EQ(old_seen + new_seen, 16);
  // the store still takes requests after every kill
  ASSERT_EQ(t.parts({"set", t.request_for("z", kTime, {"LAST"}, "z")}).exit_code, 0);
  EXPECT_EQ(t.list().back().at(11), "z");
}

TEST(PartsKill, KilledDuringADropLeavesTheOldOrTheNewStore) {
  kill_during_set(10000, "MAX_ERROR = 10000\nNR_DELETE = 10\n", 10);
}

TEST(PartsKill, KilledDuringAnAppendLeavesTheOldOrTheNewStore) { kill_during_set(3000, "", 0); }

}  // namespace
