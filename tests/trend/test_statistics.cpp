// The statistics files and their writer: layout, slots, the ring, the entry table, the
// device_file checks and the failures.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/kit/kill_at.h"
#include "tests/kit/small_tmpfs.h"
#include "tests/trend/trend_fixture.h"
#include "trend/statistics.h"

namespace {

using namespace qlx::stats;
using trendtest::TrendTest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(TrendTest, FirstSampleOfANewDevice) {
  ASSERT_EQ(write("FAN;Fan1,100\nFAN;Fan2,E\nFAN;Fan3,-7\n", 1000), 0);
  struct stat st {};
  ASSERT_EQ(::stat(head_path("FAN").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10160);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(data_path("FAN").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 768000);

  const std::string raw = kit::read_file(head_path("FAN"));
  EXPECT_EQ(raw.substr(0, 32), std::string("FAN_statistics_head") + std::string(13, '\0'));
  HeadImage h = HeadImage::from_bytes(raw);
  EXPECT_EQ(h.version(), 0x01010000u);
  EXPECT_EQ(h.table_offset(), 6064u);
  EXPECT_EQ(h.entry_size(), 64u);
  EXPECT_EQ(h.entries_in_use(), 3u);
  EXPECT_EQ(h.max_entries(), 64u);
  EXPECT_EQ(h.next_entry(), 4u);
  EXPECT_EQ(h.current_slot(), 2u);
  EXPECT_EQ(h.stamp(1), 1000u);
  EXPECT_EQ(h.stamp(2), 0u);
  // Entry 1 byte by byte: marker, abbreviation, position, error type 0x1F, index.
  const std::string e1 = raw.substr(6064 + 64, 64);
  EXPECT_EQ(e1.substr(0, 4), std::string("\0\0\0\x80", 4));
  EXPECT_EQ(e1.substr(4, 8), std::string("FAN\0\0\0\0\0", 8));
  EXPECT_EQ(e1.substr(12, 5), std::string("Fan2\0", 5));
  EXPECT_EQ(e1.substr(56, 4), std::string("\x1f\0\0\0", 4));
  EXPECT_EQ(e1.substr(60, 4), std::string("\x01\0\0\0", 4));

  const std::string d = kit::read_file(data_path("FAN"));
  EXPECT_EQ(d.substr(0, 8), std::string("\0\0\0\x80\x64\0\0\0", 8));
  EXPECT_EQ(d.substr(12000, 8), std::string("\0\0\0\x40\0\0\0\0", 8));
  DataImage di = DataImage::from_bytes(d);
  EXPECT_EQ(di.sample(2, 1).value, -7);
  EXPECT_EQ(di.sample(0, 2).kind, 0u);
  EXPECT_NE(trace().find("[comlib] Start:WriteStatisticsFile()\n"), std::string::npos);
  EXPECT_NE(trace().find("[comlib] End:WriteStatisticsFile() [code:0]\n"), std::string::npos);
}

TEST_F(TrendTest, LaterCallsFillTheNextSlot) {
  ASSERT_EQ(write("FAN;Fan1,1\nFAN;Fan2,2\n", 1000), 0);
  // Markers, a new position, and the same position twice (the later line wins).
  ASSERT_EQ(write("FAN;Fan2,C\nFAN;Fan3,O\nFAN;Fan2,7\n", 2000), 0);
  HeadImage h = head("FAN");
  EXPECT_EQ(h.current_slot(), 3u);
  EXPECT_EQ(h.stamp(2), 2000u);
  EXPECT_EQ(h.entries_in_use(), 3u);
  EXPECT_EQ(h.entry(2).position, "Fan3");
  EXPECT_EQ(h.entry(2).index, 2u);
  DataImage d = data("FAN");
  EXPECT_EQ(d.sample(0, 2).kind, 0u);  // not named: the cell stays as it was
  EXPECT_EQ(d.sample(1, 2).kind, kKindValue);
  EXPECT_EQ(d.sample(1, 2).value, 7);
  EXPECT_EQ(d.sample(2, 2).kind, kKindOther);
  EXPECT_EQ(d.sample(1, 1).value, 2);
  // A device not named keeps its slot; one call advances a device by one slot only.
  ASSERT_EQ(write("OTHER;a,1\n", 3000), 0);
  EXPECT_EQ(head("FAN").current_slot(), 3u);
  EXPECT_EQ(head("OTHER").current_slot(), 2u);
}

TEST_F(TrendTest, LinesAndDevicesThatAreNotStored) {
  // The last line without a line feed is ignored; a text without one touches nothing.
  ASSERT_EQ(write("FAN;Fan1,1\nFAN;Fan2,2", 1000), 0);
  EXPECT_EQ(head("FAN").entries_in_use(), 1u);
  ASSERT_EQ(write("OTHER;x,1", 1000), 0);
  EXPECT_FALSE(kit::exists(head_path("OTHER")));

  struct Case {
    std::string dev;
    bool category_off;
    bool stored;
    uint32_t error_type;
  } cases[] = {
      {"ERR", false, false, 0},    // CATEGORY missing: "ERROR"
      {"ERR", true, true, 0},      // the check switched off
      {"DEC", true, false, 0},     // ERROR_TYPE neither 0x.. nor NONE
      {"NOABB", true, false, 0},   // no abbreviation
      {"NOSUCH", true, false, 0},  // no section at all
      {"FAN", false, true, 31},
  };
  for (const Case& c : cases) {
    fs::remove(head_path(c.dev));
    fs::remove(data_path(c.dev));
    ASSERT_EQ(write(c.dev + ";p,5\n", 1000, c.category_off), 0) << c.dev;
    EXPECT_EQ(kit::exists(head_path(c.dev)), c.stored) << c.dev << c.category_off;
    if (c.stored) {
      EXPECT_EQ(head(c.dev).entry(0).error_type, c.error_type) << c.dev;
    }
  }
  // Lines that do not parse or do not fit are passed over; the rest is stored.
  fs::remove(head_path("FAN"));
  ASSERT_EQ(write("no separators\n;x,1\nFAN;,1\nFAN/x;p,1\n" + std::string(64, 'F') +
                      ";p,1\nFAN;v," + std::string(128, '9') + "\nFAN;ok,3\nFAN;nocomma\n",
                  1000),
            0);
  HeadImage h = head("FAN");
  ASSERT_EQ(h.entries_in_use(), 2u);
  EXPECT_EQ(h.entry(0).position, "ok");
  EXPECT_EQ(h.entry(1).position, "nocomma");  // two fields: the value reads as 0
  EXPECT_EQ(data("FAN").sample(1, 1).kind, kKindValue);
  EXPECT_EQ(data("FAN").sample(1, 1).value, 0);
  // A position of more than 43 characters is kept cut; the cut name is the one found again.
  const std::string longpos(50, 'p');
  ASSERT_EQ(write("FAN;" + longpos + ",1\nFAN;" + longpos + ",2\n", 2000), 0);
  EXPECT_EQ(head("FAN").entries_in_use(), 3u);
  EXPECT_EQ(head("FAN").entry(2).position, longpos.substr(0, 43));
  EXPECT_EQ(data("FAN").sample(2, 2).value, 2);
}

TEST_F(TrendTest, SixtyFourPositionsAtMost) {
  std::string text;
  for (int i = 0; i < 66; ++i)
    text += "MANY;p" + std::to_string(i) + "," + std::to_string(i) + "\n";
  // FAN before the full table is written; OTHER after it is never reached.
  ASSERT_EQ(write("FAN;f,1\n" + text + "OTHER;o,1\n", 5000), 0);
  HeadImage h = head("MANY");
  EXPECT_EQ(h.entries_in_use(), 64u);
  EXPECT_EQ(h.next_entry(), 65u);
  EXPECT_EQ(h.entry(63).position, "p63");
  EXPECT_EQ(h.stamp(1), 5000u);
  EXPECT_EQ(data("MANY").sample(63, 1).value, 63);
  EXPECT_EQ(head("FAN").stamp(1), 5000u);
  EXPECT_FALSE(kit::exists(head_path("OTHER")));
  // Known positions are still stored in a full table.
  ASSERT_EQ(write("MANY;p5,55\nMANY;p99,1\n", 6000), 0);
  EXPECT_EQ(data("MANY").sample(5, 2).value, 55);
  EXPECT_EQ(head("MANY").entries_in_use(), 64u);
}

TEST_F(TrendTest, TheRingWrapsAfterSlot1500) {
  ASSERT_EQ(write("FAN;a,1\n", 100), 0);
  HeadImage h = head("FAN");
  h.set_current_slot(1500);
  kit::write_file(head_path("FAN"), h.bytes());
  ASSERT_EQ(write("FAN;a,1500\n", 200), 0);
  h = head("FAN");
  EXPECT_EQ(h.stamp(1500), 200u);
  EXPECT_EQ(h.current_slot(), 1u);
  ASSERT_EQ(write("FAN;a,9\n", 300), 0);
  h = head("FAN");
  EXPECT_EQ(h.stamp(1), 300u);
  EXPECT_EQ(h.current_slot(), 2u);
  EXPECT_EQ(data("FAN").sample(0, 1).value, 9);
  EXPECT_EQ(data("FAN").sample(0, 1500).value, 1500);
}

TEST_F(TrendTest, ABrokenHeadIsStartedAfresh) {
  // A head of 0 bytes (an interrupted run) and one whose slot lies outside the ring.
  kit::write_file(head_path("FAN"), "");
  ASSERT_EQ(write("FAN;a,1\n", 100), 0);
  EXPECT_EQ(head("FAN").current_slot(), 2u);
  HeadImage h = head("FAN");
  h.set_current_slot(4000);
  kit::write_file(head_path("FAN"), h.bytes());
  ASSERT_EQ(write("FAN;b,2\n", 200), 0);
  h = head("FAN");
  EXPECT_EQ(h.current_slot(), 2u);
  EXPECT_EQ(h.entries_in_use(), 1u);
  EXPECT_EQ(h.entry(0).position, "b");
  EXPECT_NE(trace().find("[comlib] Warning:Statistics head was broken. (file name:" +
                         head_path("FAN") + ")\n"),
            std::string::npos);
}

TEST_F(TrendTest, Failures) {
  EXPECT_EQ(qlx::stats::write_statistics_file(*frame, std::nullopt, false, 1, false), -1);
  EXPECT_NE(trace().find("[comlib] Warning:Statistics data was not found.\n"), std::string::npos);

  ::unsetenv("QLX_data");
  EXPECT_EQ(write("FAN;a,1\n", 1), -1);
  EXPECT_TRUE(event_seen("E0536:Internal contradiction was detected.<<(QLX_data)>>"));
  ::setenv("QLX_data", tree.data.c_str(), 1);

  ::setenv("QLX_config", "", 1);
  EXPECT_EQ(write("FAN;a,1\n", 1), -1);
  EXPECT_TRUE(event_seen("E0536:Internal contradiction was detected.<<(QLX_config)>>"));
  EXPECT_FALSE(kit::exists(head_path("FAN")));
  ::setenv("QLX_config", tree.config.c_str(), 1);

  // A head that cannot be read: nothing of this call is written.
  fs::create_directory(head_path("FAN"));
  EXPECT_EQ(write("OTHER;a,1\nFAN;a,1\n", 1), -2);
  EXPECT_TRUE(
      event_seen("E0523:The file read error was detected.<<(File name:*_statistics_head)>>"));
  EXPECT_FALSE(kit::exists(head_path("OTHER")));
  fs::remove(head_path("FAN"));

  // A data file that cannot be replaced: the devices written before it stay written.
  fs::create_directories(data_path("TEMP") + "/x");
  EXPECT_EQ(write("OTHER;a,1\nTEMP;t,1\n", 7), -2);
  EXPECT_TRUE(
      event_seen("E0524:The file write error was detected.<<(File name:*_statistics_data)>>"));
  EXPECT_EQ(head("OTHER").stamp(1), 7u);
}

// ---------------------------------------------------------------------------------------
// Writers as programs of their own

class WriterTest : public TrendTest {
 protected:
  kit::RunOptions options() const {
    kit::RunOptions o;
    o.env = tree.env();
    o.deadline = 60s;
    return o;
  }
  kit::RunResult run_writer(uint32_t stamp, const std::string& text, kit::RunOptions o) {
    return kit::run({STATS_WRITE, std::to_string(stamp), text}, o);
  }
  kit::RunResult run_writer(uint32_t stamp, const std::string& text) {
    return run_writer(stamp, text, options());
  }
  // The two files of a device (nullopt: missing).
  std::pair<std::optional<std::string>, std::optional<std::string>> files(const std::string& dev) {
    auto get = [](const std::string& p) -> std::optional<std::string> {
      return kit::exists(p) ? std::optional<std::string>(kit::read_file(p)) : std::nullopt;
    };
    return {get(head_path(dev)), get(data_path(dev))};
  }
  void put_files(const std::string& dev,
                 const std::pair<std::optional<std::string>, std::optional<std::string>>& f) {
    for (auto [path, bytes] : {std::pair{head_path(dev), f.first}, {data_path(dev), f.second}}) {
      fs::remove(path);
      if (bytes) kit::write_file(path, *bytes);
    }
  }
  // Files of QLX_data other than the statistics files and their lock files.
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tree.data)) {
      const std::string n = e.path().filename().string();
      if (n.find("_statistics_head") == std::string::npos &&
          n.find("_statistics_data") == std::string::npos &&
          n.find("_statistics_lock") == std::string::npos)
        out.push_back(n);
      else if (n[0] == '.')
        out.push_back(n);
    }
    return out;
  }
};

// Writers that overlap wait for each other: 40 writers adding a position each to one device
// at once leave 40 positions, each in its own row with its own value in the slot its writer
// stamped.
TEST_F(WriterTest, OverlappingWritersLoseNothing) {
  constexpr int kWriters = 40;
  std::vector<std::unique_ptr<kit::Background>> writers;
  for (int i = 1; i <= kWriters; ++i)
    writers.push_back(std::make_unique<kit::Background>(
        std::vector<std::string>{STATS_WRITE, std::to_string(1000 + i),
                                 "FAN;p" + std::to_string(i) + "," + std::to_string(i) + "\n"},
        options()));
  for (auto& w : writers) {
    auto r = w->wait(60s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, 0) << r->err;
  }
  HeadImage h = head("FAN");
  DataImage d = data("FAN");
  ASSERT_EQ(h.entries_in_use(), static_cast<uint32_t>(kWriters));
  EXPECT_EQ(h.next_entry(), static_cast<uint32_t>(kWriters + 1));
  EXPECT_EQ(h.current_slot(), static_cast<uint32_t>(kWriters + 1));
  std::map<uint32_t, uint32_t> slot_of_stamp;
  for (uint32_t s = 1; s <= kWriters; ++s) slot_of_stamp[h.stamp(s)] = s;
  ASSERT_EQ(slot_of_stamp.size(), static_cast<size_t>(kWriters));
  std::set<std::string> positions;
  for (uint32_t i = 0; i < kWriters; ++i) {
    const Entry e = h.entry(i);
    EXPECT_EQ(e.index, i);
    positions.insert(e.position);
    const int n = std::stoi(e.position.substr(1));
    ASSERT_TRUE(slot_of_stamp.count(1000 + n)) << e.position;
    const uint32_t slot = slot_of_stamp[1000 + n];
    for (uint32_t s = 1; s <= kWriters; ++s) {
      const Sample sample = d.sample(e.index, s);
      if (s == slot) {
        EXPECT_EQ(sample.kind, kKindValue) << e.position;
        EXPECT_EQ(sample.value, n) << e.position;
      } else {
        EXPECT_EQ(sample.kind, 0u) << e.position << " slot " << s;
      }
    }
  }
  EXPECT_EQ(positions.size(), static_cast<size_t>(kWriters));
  EXPECT_TRUE(strays().empty());
}

// A writer killed at any change of its files leaves each device with its old head over
// whole data: the data file is replaced first, the head file (the commit point) last, and
// the second device of the call only after the first is complete. The next writer goes on
// from there and leaves no work file behind.
TEST_F(WriterTest, AKilledWriterLeavesOldHeadsOverWholeData) {
  ASSERT_EQ(write("FAN;a,1\nFAN;b,2\n", 100), 0);
  ASSERT_EQ(write("FAN;a,3\n", 200), 0);
  const auto fan_old = files("FAN");
  const auto other_old = files("OTHER");  // none yet
  const std::string text = "FAN;a,5\nFAN;new,6\nOTHER;x,7\n";
  ASSERT_EQ(run_writer(300, text).exit_code, 0);
  const auto fan_new = files("FAN");
  const auto other_new = files("OTHER");
  ASSERT_NE(fan_new, fan_old);
  ASSERT_TRUE(other_new.first && other_new.second);

  int kills = 0;
  for (int n = 1; n < 200; ++n) {
    put_files("FAN", fan_old);
    put_files("OTHER", other_old);
    kit::RunOptions o = options();
    kit::arm_kill_at(o.env, tree.data, n);
    auto r = run_writer(300, text, o);
    if (r.signal != SIGKILL) {
      EXPECT_EQ(r.exit_code, 0) << n << r.err;
      EXPECT_TRUE(files("FAN") == fan_new);
      EXPECT_TRUE(files("OTHER") == other_new);
      break;
    }
    ++kills;
    const auto fan = files("FAN");
    const auto other = files("OTHER");
    EXPECT_TRUE(fan.first == fan_old.first || fan.first == fan_new.first) << n;
    EXPECT_TRUE(fan.second == fan_old.second || fan.second == fan_new.second) << n;
    if (fan.first == fan_new.first) {
      EXPECT_TRUE(fan.second == fan_new.second) << n << ": a new head over old data";
    }
    EXPECT_TRUE(other.first == other_old.first || other.first == other_new.first) << n;
    EXPECT_TRUE(other.second == other_old.second || other.second == other_new.second) << n;
    if (other.first == other_new.first) {
      EXPECT_TRUE(other.second == other_new.second) << n << ": a new head over old data";
    }
    if (other.first || other.second) {
      EXPECT_TRUE(fan.first == fan_new.first) << n << ": the second device before the first";
    }
    // The next writer takes over whatever the killed one left.
    auto next = run_writer(400, "FAN;a,9\nOTHER;x,9\n");
    EXPECT_EQ(next.exit_code, 0) << n << next.err;
    EXPECT_EQ(data("FAN").sample(0, head("FAN").current_slot() - 1).value, 9) << n;
    EXPECT_TRUE(strays().empty()) << n << ": " << strays().front();
  }
  EXPECT_GT(kills, 8);
}

// A FIFO (or another file that is not a regular one) at a statistics file's name is never
// opened for a blocking read: the writer fails at once and writes nothing.
TEST_F(WriterTest, SpecialFilesAreRefusedWithoutWaiting) {
  ASSERT_EQ(write("FAN;a,1\n", 100), 0);
  const auto before = files("FAN");
  for (const std::string& path : {head_path("FAN"), data_path("FAN")}) {
    put_files("FAN", before);
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    kit::RunOptions o = options();
    o.deadline = 20s;
    auto r = run_writer(200, "OTHER;o,1\nFAN;a,2\n", o);
    EXPECT_FALSE(r.timed_out) << path;
    EXPECT_EQ(r.exit_code, 2) << path;
    EXPECT_TRUE(event_seen(
        "E0523:The file read error was detected.<<(File name:" +
        std::string(path == head_path("FAN") ? "*_statistics_head" : "*_statistics_data") + ")>>"))
        << path;
    EXPECT_FALSE(kit::exists(head_path("OTHER"))) << path;
    fs::remove(path);
  }
}

// On a full disk the writer fails (E0524) and the device keeps its files as they were.
TEST_F(WriterTest, AFullDiskLeavesTheFilesAsTheyWere) {
  if (!kit::SmallTmpfs::available()) GTEST_SKIP() << kit::SmallTmpfs::why_not();
  kit::SmallTmpfs disk(tree.data, 4 << 20);
  ASSERT_EQ(run_writer(100, "FAN;a,1\n").exit_code, 0);
  const auto before = files("FAN");
  disk.fill();
  auto r = run_writer(200, "FAN;a,2\n");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(
      event_seen("E0524:The file write error was detected.<<(File name:*_statistics_data)>>"));
  EXPECT_TRUE(files("FAN") == before);
  disk.drop_filler();
  EXPECT_EQ(run_writer(200, "FAN;a,2\n").exit_code, 0);
  EXPECT_EQ(head("FAN").stamp(2), 200u);
  EXPECT_TRUE(strays().empty());
}

TEST(FillTemplate, OnlyStringFields) {
  struct Case {
    std::string tmpl;
    std::vector<std::string> args;
    std::optional<std::string> want;
  } cases[] = {
      {"FAN;%s,", {"Fan 1"}, "FAN;Fan 1,"}, {"%s %s %s", {"a", "b", "c"}, "a b c"},
      {"100%% %s", {"x"}, "100% x"},        {"none", {"x"}, "none"},
      {"%s %s", {"x"}, std::nullopt},       {"%d", {"x"}, std::nullopt},
      {"%n%s", {"x"}, std::nullopt},        {"tail %", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(fill_template(c.tmpl, c.args), c.want) << c.tmpl;
}

TEST(StatisticsLine, ParsesAsTheScanPatternDoes) {
  struct Case {
    std::string line;
    int fields;
    std::string dev, position, value;
  } cases[] = {
      {"FAN;Fan 1,  42 trailing", 3, "FAN", "Fan 1", "42"},
      {"FAN;p,", 2, "FAN", "p", ""},
      {"FAN;p", 2, "FAN", "p", ""},
      {"FAN", 1, "FAN", "", ""},
      {";p,1", 0, "", "", ""},
      {"FAN;,1", 1, "FAN", "", ""},
  };
  for (const Case& c : cases) {
    StatisticsLine l = parse_statistics_line(c.line);
    EXPECT_EQ(l.fields, c.fields) << c.line;
    EXPECT_EQ(l.dev, c.dev) << c.line;
    EXPECT_EQ(l.position, c.position) << c.line;
    EXPECT_EQ(l.value, c.value) << c.line;
  }
  EXPECT_EQ(sample_of("E").kind, kKindError);
  EXPECT_EQ(sample_of("Cx").kind, kKindClear);
  EXPECT_EQ(sample_of("O").kind, kKindOther);
  EXPECT_EQ(sample_of("12abc").value, 12);
  EXPECT_EQ(sample_of("x").kind, kKindValue);
  EXPECT_EQ(sample_of("x").value, 0);
}

}  // namespace
