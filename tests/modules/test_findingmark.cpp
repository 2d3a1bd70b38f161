// findingmark end to end in a QLX tree: which records get the removed flag, its options and
// failures, and a run against a file that is being written at the same time.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logscan/analysis_file.h"
#include "tests/kit/kit.h"

namespace {

using namespace qlx::analysis;
using namespace std::chrono_literals;

// Runs findingmark as a separate process against a classified file in a QLX tree and checks exit
// codes, flag bytes, trace text and events. A test lays down records with put_records, starts the
// program through run, then reads the result back with records or compares raw bytes. Test and
// program meet in the tree: path names the file, and tree.env() tells the program where to look.
// put_records needs the file to be absent, so a test that calls it again must remove the file
// first.
class FindingmarkTest : public ::testing::Test {
 protected:
  kit::QlxTree tree;
  // Built from tree.data, so tree has to stay declared above it: members are initialised in
  // declaration order.
  std::string path = tree.data + "/" + kClassifiedName;

  kit::RunResult run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kit::program("findingmark")};
    argv.insert(argv.end(), args.begin(), args.end());
    kit::RunOptions o;
    o.env = tree.env();
    return kit::run(argv, o);
  }
  // Record numbers start at 1, so recs[0] goes to record 1. An empty list still creates the file.
  void put_records(const std::vector<ClassifiedRecord>& recs) {
    ASSERT_EQ(ClassifiedFile::create_if_missing(path), ClassifiedFile::Created::Created);
    ClassifiedFile f;
    ASSERT_EQ(f.open(path, true), 0);
    for (size_t i = 0; i < recs.size(); ++i)
      ASSERT_TRUE(f.write_record(static_cast<int>(i + 1), recs[i]));
  }
  // Checks with EXPECT because ASSERT returns without a value and does not compile in a function
  // with a result.
  std::vector<ClassifiedRecord> records(int n) {
    ClassifiedFile f;
    EXPECT_EQ(f.open(path, false), 0);
    std::vector<ClassifiedRecord> out(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) EXPECT_TRUE(f.read_record(i + 1, out[static_cast<size_t>(i)]));
    return out;
  }
};

ClassifiedRecord rec(const std::string& unit, int16_t group = 0, uint8_t flags = 0) {
  ClassifiedRecord r;
  r.group_count = group;
  r.kind = 'E';
  r.flags = flags;
  r.unit = unit;
  r.message = "I0001";
  r.event_id = 123;
  r.line = "line of " + unit;
  return r;
}

TEST_F(FindingmarkTest, MarksTheRecordsOfOneUnit) {
  const std::string key = "ABC;SB#2-ABC#1";
  // The key is device, semicolon, location. Of the eight records written, 1 and 8 match and get
  // the flag, 3 has it already, and 2 differs in its last digit. Record 5 heads the group of
  // three, so 6 and 7 are skipped although they hold the key.
  put_records({rec(key), rec("ABC;SB#2-ABC#2"), rec(key, 0, kRemoved), rec("IOU;IOU#0"),
               // a group of three: only its first record is compared
               rec("X;X", 3), rec(key), rec(key), rec(key, 1)});
  auto before = kit::read_file(path);
  auto r = run({"-olaunch", "-dABC", "-lSB#2-ABC#1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Slot 9 was not written; reading it succeeds too, and its flag has to stay 0.
  auto recs = records(9);
  std::vector<uint8_t> flags;
  for (auto& x : recs) flags.push_back(x.flags);
  EXPECT_EQ(flags, (std::vector<uint8_t>{0x80, 0, 0x80, 0, 0, 0, 0, 0x80, 0}));
  // Nothing but flag bytes changed.
  auto after = kit::read_file(path);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i] != before[i]) {
      // Guards the unsigned subtraction below, which would wrap for a byte inside the header. The
      // flag byte is at offset 3 of a record, so marking record 8 changes the byte at kHeaderSize
      // + 7 * kRecordSize + 3.
      ASSERT_GE(i, kHeaderSize);
      EXPECT_EQ((i - kHeaderSize) % kRecordSize, 3u) << i;
    }
  }
  auto trace = kit::read_file(tree.log + "/ana_mb.trc");
  EXPECT_NE(trace.find("[findingmark] Start:remove_analysis(ABC, SB#2-ABC#1, " +
                       std::string(kClassifiedName) + ", " + tree.data + ")\n"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("[findingmark] End:remove_analysis (code:0)\n"), std::string::npos);
  EXPECT_NE(trace.find("[findingmark] End:findingmark (code:0)\n\n"), std::string::npos);
}

// A key longer than 63 characters is compared whole: the unit whose field holds only its
// first 63 characters is another unit.
TEST_F(FindingmarkTest, LongKeyMarksOnlyItsOwnUnit) {
  const std::string device(40, 'D'), location(40, 'L');
  // 40 + 1 + 40 gives 81 characters. The first record catches a comparison that stops at 63, the
  // third one that accepts a longer unit beginning with the key.
  const std::string key = device + ";" + location;
  put_records({rec(key.substr(0, 63)), rec(key), rec(key + "X")});
  ASSERT_EQ(run({"-olaunch", "-d" + device, "-l" + location}).exit_code, 0);
  auto recs = records(3);
  EXPECT_EQ(recs[0].flags, 0);
  EXPECT_EQ(recs[1].flags, kRemoved);
  EXPECT_EQ(recs[2].flags, 0);
}

// A file whose version or MaxRec a reader refuses is left as it is.
TEST_F(FindingmarkTest, FileOfAnotherLayoutIsNotWritten) {
  put_records({rec("A;B")});
  for (auto [offset, value] : {std::pair<size_t, char>{3, 0x02}, {12, 0x10}}) {
    std::string image = kit::read_file(path);
    image[offset] = value;
    kit::write_file(path, image);
    EXPECT_EQ(run({"-olaunch", "-dA", "-lB"}).exit_code, 1);
    EXPECT_EQ(kit::read_file(path), image) << offset;
    kit::write_file(path, "");
    ::unlink(path.c_str());
    // Puts back a good file, so that the next case differs from it in one byte and not in two.
    put_records({rec("A;B")});
  }
}

TEST_F(FindingmarkTest, MissingOrEmptyFileIsNoFailure) {
  EXPECT_EQ(run({"-olaunch", "-dA", "-lB"}).exit_code, 0);
  EXPECT_FALSE(kit::exists(path));
  // An empty file is no failure either, and no header is written into it. The trace, read after
  // both runs, still holds an open error.
  kit::write_file(path, "");
  EXPECT_EQ(run({"-olaunch", "-dA", "-lB"}).exit_code, 0);
  EXPECT_EQ(kit::read_file(path), "");
  EXPECT_NE(
      kit::read_file(tree.log + "/ana_mb.trc").find("[findingmark] analysis file open error.\n"),
      std::string::npos);
}

TEST_F(FindingmarkTest, BadArguments) {
  kit::EventCollector events(tree.pipe);
  struct Case {
    std::vector<std::string> args;
    std::string event;
  } cases[] = {
      {{"-dA", "-lB"}, "E0436:Internal contradiction was detected.<<(Launch parameter)>>"},
      {{"-olaunch", "-lB"}, "E0436:Internal contradiction was detected.<<(Device parameter)>>"},
      {{"-olaunch", "-dA"}, "E0436:Internal contradiction was detected.<<(Location parameter)>>"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(run(c.args).exit_code, 1);
    EXPECT_TRUE(events.wait_for_line([&](const std::string& l) { return l == c.event; }, 5s))
        << c.event;
  }
  // Goes past the fixture's run, which passes the tree's full environment, to leave out one
  // variable.
  kit::RunOptions o;
  o.env = tree.env();
  o.env.erase("QLX_data");
  EXPECT_EQ(kit::run({kit::program("findingmark"), "-olaunch", "-dA", "-lB"}, o).exit_code, 1);
  EXPECT_TRUE(events.wait_for_line(
      [](const std::string& l) {
        return l == "E0436:Internal contradiction was detected.<<(QLX_data)>>";
      },
      5s));
}

TEST_F(FindingmarkTest, UnreadableHeaderFails) {
  kit::EventCollector events(tree.pipe);
  // Unlike the empty file, content without a usable header is a failure, reported with the full
  // path.
  kit::write_file(path, std::string(100, '\0'));
  EXPECT_EQ(run({"-olaunch", "-dA", "-lB"}).exit_code, 1);
  EXPECT_TRUE(events.wait_for_line(
      [&](const std::string& l) {
        return l == "E0423:The file read error was detected.<<(File name:" + path + ")>>";
      },
      5s));
  EXPECT_NE(
      kit::read_file(tree.log + "/ana_mb.trc").find("[findingmark]:analysis entry remove error.\n"),
      std::string::npos);
}

TEST_F(FindingmarkTest, FileBeingWrittenKeepsEveryRecord) {
  put_records({});
  const int slots = 300;
  // Tested between rounds, not inside one, so a round once started is finished. After the join the
  // 300 slots therefore hold text of the same last round.
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  // A writer in the way logscan writes: whole records under the file's lock.
  std::thread writer([&] {
    ClassifiedFile f;
    ASSERT_EQ(f.open(path, true), 0);
    int round = 0;
    while (!stop) {
      for (int s = 1; s <= slots; ++s) {
        ClassifiedRecord r = rec(s % 2 ? "ABC;SB#2-ABC#1" : "DEF;SB#1-DEF#0");
        r.line = "round " + std::to_string(round) + " slot " + std::to_string(s);
        r.event_id = round;
        // The lock covers one record and ends with the iteration, which lets findingmark in
        // between two writes.
        ClassifiedFile::Guard g(f);
        ASSERT_TRUE(g.ok());
        ASSERT_TRUE(f.write_record(s, r));
      }
      // Counts finished rounds: it becomes 1 after round 0, hence last is rounds - 1.
      rounds = ++round;
    }
  });
  for (int i = 0; i < 6; ++i) EXPECT_EQ(run({"-olaunch", "-dABC", "-lSB#2-ABC#1"}).exit_code, 0);
  stop = true;
  writer.join();
  ASSERT_GT(rounds.load(), 0);
  const int last = rounds.load() - 1;
  auto recs = records(slots);
  for (int s = 1; s <= slots; ++s) {
    auto& r = recs[static_cast<size_t>(s - 1)];
    EXPECT_EQ(r.line, "round " + std::to_string(last) + " slot " + std::to_string(s)) << s;
    EXPECT_EQ(r.event_id, last);
    // Both values are right for an odd slot, because the writer's next pass stores flags 0 over a
    // mark. Even slots hold the other unit and must not show one.
    EXPECT_TRUE(r.flags == 0 || (r.flags == kRemoved && s % 2 == 1)) << s;
  }
}

}  // namespace
