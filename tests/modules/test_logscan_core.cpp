// logscan's pieces: the line parse, dates and years, the unit field, the request text and
// the reading of the new part of a log and its rotated file.
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/logscan_core.h"
#include "tests/kit/kit.h"

namespace {

using namespace qlx::logscan;

class Utc : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) saved_ = tz;
    had_ = tz != nullptr;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  void TearDown() override {
    if (had_)
      ::setenv("TZ", saved_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST(LogscanParse, Lines) {
  struct Case {
    std::string line;
    bool ok;
    std::string error;  // event word, "" for a silent drop
  } cases[] = {
      {"Jan  2 03:04:05 host ZNPKqag: ERR 123 SB#2-ABC#1 some text", true, ""},
      {"Feb 10 03:04:05 host znqagipm: WARN 7 IOU#0 text", true, ""},
      {"Feb 10 03:04:05 host ssw x 7 y", true, ""},
      {"Feb 10 03:04:05 host znqagssw x 7 y", true, ""},
      {"", false, "msg is length Zero"},
      {"Jan 2 03:04:05 host", false, "component Not Found"},
      {"Jan 2 03:04:05 host kernel: something else", false, ""},
      {"Foo 2 03:04:05 host ZNPKqag: ERR 1 S t", false, "Month Not Found"},
      {"Jan 2 03:04:05 host ZNPKqag:", false, "errortype Not Found"},
      {"Jan 2 03:04:05 host ZNPKqag: ERR", false, "eventid Not Found"},
      {"Jan 2 03:04:05 host ZNPKqag: ERR 123", false, "evsource Not Found"},
  };
  for (auto& c : cases) {
    std::string err = "junk";
    auto p = parse_line(c.line, err);
    EXPECT_EQ(p.has_value(), c.ok) << c.line;
    EXPECT_EQ(err, c.error) << c.line;
  }
  std::string err;
  auto p = parse_line("Jan  2 03:04:05 host ZNPKqag: ERR 123 SB#2-ABC#1 some text", err);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->month, 0);
  EXPECT_EQ(p->day, "2");
  EXPECT_EQ(p->time, "03:04:05");
  EXPECT_EQ(p->host, "host");
  EXPECT_EQ(p->error_type, "ERR");
  EXPECT_EQ(p->event_id, 123);
  EXPECT_EQ(p->source, "SB#2-ABC#1");
}

TEST(LogscanParse, UnitField) {
  struct Case {
    std::string source;
    std::optional<std::string> unit;
  } cases[] = {
      {"SB#2-ABC#1", "ABC;SB#2-ABC#1"},
      {"IOU#0", "IOU;IOU#0"},
      {"IOX", "IOX;IOX"},
      {"BB", "BB;BB"},
      {"SB-X-IOU", "IOU;SB-X-IOU"},
      {"A#1#2", "A#1;A#1#2"},
      {"SYSTEM", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(unit_from_source(c.source), c.unit) << c.source;
  auto long_unit = unit_from_source(std::string(200, 'X') + "#1");
  ASSERT_TRUE(long_unit);
  EXPECT_EQ(long_unit->size(), 127u);
}

TEST_F(Utc, ConvDate) {
  struct Case {
    std::string month, day, time;
    int year;
    time_t want;
    std::string error;
  } cases[] = {
      {"Jan", "2", "03:04:05", 2024, 1704164645, ""},
      {"Feb", "29", "00:00:00", 2024, 1709164800, ""},
      {"Feb", "29", "00:00:00", 2023, -1, "tmpString Token error4"},
      {"Feb", "29", "00:00:00", 2000, 951782400, ""},
      {"Feb", "29", "00:00:00", 1900, -1, "tmpString Token error3"},
      {"Apr", "31", "00:00:00", 2024, -1, "tmpString Token error4"},
      {"Apr", "0", "00:00:00", 2024, -1, "tmpString Token error4"},
      {"Apr", "3", "24:00:00", 2024, -1, "tmpString Token error5"},
      {"Apr", "3", "23:60:00", 2024, -1, "tmpString Token error5"},
      {"Apr", "3", "23:00", 2024, -1, "tmpString Token error1"},
      {"Apr", "3", "2x:00:00", 2024, -1, "tmpString Token error2"},
      {"Apr", "", "", 2024, -1, "tmpString Token error1"},
      {"", "3", "23:00:00", 2024, -1, "month error"},
      {"", "", "", 2024, -1, "strlen() is 0"},
  };
  for (auto& c : cases) {
    std::string err;
    EXPECT_EQ(conv_date(c.month, c.day, c.time, c.year, err), c.want)
        << c.month << " " << c.day << " " << c.time;
    EXPECT_EQ(err, c.error) << c.month << " " << c.day << " " << c.time;
  }
}

TEST_F(Utc, YearOfEachLineOnItsOwn) {
  // Now: 2024-01-02 12:00:00.
  const time_t now = 1704196800;
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  auto year_of = [&](const std::string& line) -> std::optional<int> {
    std::string err;
    auto p = parse_line(line, err);
    EXPECT_TRUE(p) << line;
    auto t = line_time(*p, now, tm, err);
    if (!t) return std::nullopt;
    return t->year;
  };
  // December: more than six hours old is dropped; within six hours it is last year's.
  EXPECT_EQ(year_of("Dec 31 20:00:00 h ZNPKqag: E 1 S t"), std::nullopt);
  EXPECT_EQ(year_of("Jan  1 08:00:00 h ZNPKqag: E 1 S t"), 2024);
  ::setenv("TZ", "UTC0", 1);
  const time_t new_year = 1704067200 + 3600;  // 2024-01-01 01:00:00
  std::tm ny{};
  ::gmtime_r(&new_year, &ny);
  std::string err;
  auto dec = parse_line("Dec 31 22:00:00 h ZNPKqag: E 1 S t", err);
  auto t = line_time(*dec, new_year, ny, err);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->year, 2023);
  EXPECT_EQ(t->when, 1704060000);
  // A later line of the new year is still this year's, whatever came before it.
  auto jan = parse_line("Jan  1 00:30:00 h ZNPKqag: E 1 S t", err);
  t = line_time(*jan, new_year, ny, err);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->year, 2024);

  // After a month change within the year nothing is dropped: now 2024-03-01 00:10.
  const time_t march = 1709251800;
  std::tm mt{};
  ::gmtime_r(&march, &mt);
  for (const char* l :
       {"Feb 28 10:00:00 h ZNPKqag: E 1 S t", "Feb 29 23:59:00 h ZNPKqag: E 1 S t",
        "Mar  1 00:05:00 h ZNPKqag: E 1 S t", "Feb 29 23:59:59 h ZNPKqag: E 1 S t"}) {
    auto p = parse_line(l, err);
    auto x = line_time(*p, march, mt, err);
    ASSERT_TRUE(x) << l;
    EXPECT_EQ(x->year, 2024) << l;
  }
  auto bad = parse_line("Jan 32 00:00:00 h ZNPKqag: E 1 S t", err);
  EXPECT_FALSE(line_time(*bad, march, mt, err));
  EXPECT_EQ(err, "tmpString Token error4");
}

TEST_F(Utc, StoreLineDecidesTheYearBeforeTheLaterTokens) {
  const time_t jan2 = 1704196800;      // 2024-01-02 12:00:00
  const time_t new_year = 1704070800;  // 2024-01-01 01:00:00
  struct Case {
    time_t now;
    std::string line;
    std::string error;  // event word; "" none
    bool conv_failed;
    time_t when;  // -1: not accepted
  } cases[] = {
      // Last year's lines more than six hours old go without a word, whatever they lack.
      {jan2, "Dec 20 10:00:00 h ZNPKqag:", "", false, -1},
      {jan2, "Dec 20 10:00:00 h ZNPKqag: E", "", false, -1},
      {jan2, "Dec 20 10:00:00 h ZNPKqag: E 1", "", false, -1},
      {jan2, "Dec 20 10:00:00 h ZNPKqag: E 1 S t", "", false, -1},
      // A last-year date that cannot be converted: conv_date's event alone.
      {jan2, "Dec 32 10:00:00 h ZNPKqag: E 1 S t", "tmpString Token error4", false, -1},
      {jan2, "Dec 32 10:00:00 h ZNPKqag: E", "tmpString Token error4", false, -1},
      // A recent line of last year is looked at further.
      {new_year, "Dec 31 22:00:00 h ZNPKqag: E", "eventid Not Found", false, -1},
      {new_year, "Dec 31 22:00:00 h ZNPKqag: E 1 S t", "", false, 1704060000},
      // This year's lines: the tokens first, then the time.
      {jan2, "Jan  2 10:00:00 h ZNPKqag: E", "eventid Not Found", false, -1},
      {jan2, "Jan 32 10:00:00 h ZNPKqag: E", "eventid Not Found", false, -1},
      {jan2, "Jan 32 10:00:00 h ZNPKqag: E 1 S t", "tmpString Token error4", true, -1},
      {jan2, "Jan  2 03:04:05 h ZNPKqag: E 123 S t", "", false, 1704164645},
      {jan2, "Foo  2 03:04:05 h ZNPKqag: E 123 S t", "Month Not Found", false, -1},
      {jan2, "Dec 20 10:00:00 h kernel: E 1 S t", "", false, -1},
      {jan2, "Dec 20 10:00:00 h", "component Not Found", false, -1},
  };
  for (auto& c : cases) {
    std::tm tm{};
    ::gmtime_r(&c.now, &tm);
    StoreResult r = store_line(c.line, c.now, tm);
    EXPECT_EQ(r.error, c.error) << c.line;
    EXPECT_EQ(r.conv_failed, c.conv_failed) << c.line;
    EXPECT_EQ(r.line.has_value(), c.when != -1) << c.line;
    if (r.line) {
      EXPECT_EQ(r.when, c.when) << c.line;
    }
  }
}

TEST(LogscanRequest, SummaryAndText) {
  EXPECT_EQ(summary_of("Jan  2 03:04:05 host ZNPKqag: ERR 123 SB#2-ABC#1   the  text"),
            "the  text");
  EXPECT_EQ(summary_of("Jan  2 03:04:05 host ZNPKqag: ERR 123 SB#2-ABC#1"), std::nullopt);
  EXPECT_EQ(summary_of("Jan  2 03:04:05 host ZNPKqag: ERR 123 SB#2-ABC#1   "), std::nullopt);
  EXPECT_EQ(summary_of("a b c d e f g h " + std::string(100, 's'))->size(), 79u);

  qlx::analysis::ClassifiedRecord r;
  r.kind = 'W';
  r.unit = "IOU;IOU#0";
  r.message = "I0007";
  r.line = "Jan  2 03:04:05 host ZNPKqag: WARN 456 IOU#0 fan slow";
  EXPECT_EQ(
      request_text(r, "2024-01-02T03:04:05+09:00", "fan slow"),
      "TIME=2024-01-02T03:04:05+09:00\nLEVEL=1st\nTYPE=warning\nMODE=Partition\nREFLOG=messages\n"
      "FRU_NUM=1\nFRU1=IOU;IOU#0\nFLAG=analysis\nSUMMARY=fan slow\n"
      "DETAIL=Jan  2 03:04:05 host ZNPKqag: WARN 456 IOU#0 fan slow\nOPERATION=I0007\n");
  r.kind = 'E';
  EXPECT_NE(request_text(r, "t", "s").find("\nTYPE=error\n"), std::string::npos);
}

// extract() over files of a temporary directory.
class Extract : public ::testing::Test {
 protected:
  kit::QlxTree tree;
  std::string msgs = tree.data + "/messages", rot = tree.data + "/messages.1";
  std::vector<std::string> got;
  std::vector<std::string> traces;
  size_t limit = 1000000;

  ExtractResult run(bool fresh, const LogState& st) {
    got.clear();
    return extract(
        msgs, rot, fresh, st,
        [&](std::string_view l) {
          if (got.size() >= limit) return false;
          got.emplace_back(l);
          return true;
        },
        [&](const std::string& t) { traces.push_back(t); });
  }
};

TEST_F(Extract, FreshReadsRotatedThenLive) {
  kit::write_file(rot, "r1\nr2\n");
  kit::write_file(msgs, "m1\nm2\n");
  auto r = run(true, {});
  EXPECT_EQ(got, (std::vector<std::string>{"r1", "r2", "m1", "m2"}));
  EXPECT_EQ(r.state.first_line, "m1\n");
  EXPECT_EQ(r.state.offset, 6u);
  // Without a rotated file the live one alone.
  ::unlink(rot.c_str());
  run(true, {});
  EXPECT_EQ(got, (std::vector<std::string>{"m1", "m2"}));
}

TEST_F(Extract, GoesOnWhereItStopped) {
  kit::write_file(msgs, "m1\nm2\n");
  auto r = run(false, {"m1\n", 3});
  EXPECT_EQ(got, (std::vector<std::string>{"m2"}));
  EXPECT_EQ(r.state.offset, 6u);
  r = run(false, r.state);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(r.state.offset, 6u);
}

TEST_F(Extract, RotationReadsTheRestOfTheOldFile) {
  kit::write_file(rot, "m1\nm2\nm3\n");  // the old live file, grown after the last run
  kit::write_file(msgs, "n1\n");
  auto r = run(false, {"m1\n", 3});
  EXPECT_EQ(got, (std::vector<std::string>{"m2", "m3", "n1"}));
  EXPECT_EQ(r.state.first_line, "n1\n");
  EXPECT_EQ(r.state.offset, 3u);
  // Rotated twice since: the rotated file is not the one we knew, all of it is new.
  kit::write_file(rot, "x1\nx2\n");
  r = run(false, {"m1\n", 3});
  EXPECT_EQ(got, (std::vector<std::string>{"x1", "x2", "n1"}));
}

TEST_F(Extract, EmptyLiveFileAfterRotationKeepsTheOldFilesPosition) {
  kit::write_file(rot, "m1\nm2\n");
  kit::write_file(msgs, "");
  auto r = run(false, {"m1\n", 3});
  EXPECT_EQ(got, (std::vector<std::string>{"m2"}));
  EXPECT_EQ(r.state.first_line, "m1\n");
  EXPECT_EQ(r.state.offset, 6u);
  // The next run, with the live file written meanwhile, sends nothing old again.
  kit::write_file(msgs, "n1\n");
  r = run(false, r.state);
  EXPECT_EQ(got, (std::vector<std::string>{"n1"}));
}

TEST_F(Extract, UnreadableLiveFileKeepsThePosition) {
  auto r = run(false, {"m1\n", 3});
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(r.state.first_line, "m1\n");
  EXPECT_EQ(r.state.offset, 3u);
  ASSERT_FALSE(traces.empty());
}

TEST_F(Extract, LastLineStillBeingWrittenWaits) {
  kit::write_file(msgs, "m1\nm2 half");
  auto r = run(true, {});
  EXPECT_EQ(got, (std::vector<std::string>{"m1"}));
  EXPECT_EQ(r.state.offset, 3u);
  kit::write_file(msgs, "m1\nm2 half done\n");
  run(false, r.state);
  EXPECT_EQ(got, (std::vector<std::string>{"m2 half done"}));
}

TEST_F(Extract, ShorterThanThePositionReadsFromTheStart) {
  kit::write_file(msgs, "m1\nm2\n");
  auto r = run(false, {"m1\n", 100});
  EXPECT_EQ(got, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(r.state.offset, 6u);
}

TEST_F(Extract, LongLinesAreOneLine) {
  std::string big(20000, 'b');
  kit::write_file(msgs, "m1\n" + big + "\nm3\n");
  run(true, {});
  EXPECT_EQ(got, (std::vector<std::string>{"m1", big, "m3"}));
}

TEST_F(Extract, FullConsumerStopsAndTheNextRunGoesOn) {
  kit::write_file(rot, "r1\nr2\nr3\n");
  kit::write_file(msgs, "m1\nm2\n");
  limit = 2;
  auto r = run(true, {});
  EXPECT_TRUE(r.full);
  EXPECT_EQ(got, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(r.state.first_line, "r1\n");
  EXPECT_EQ(r.state.offset, 6u);
  r = run(false, r.state);
  EXPECT_EQ(got, (std::vector<std::string>{"r3", "m1"}));
  EXPECT_EQ(r.state.first_line, "m1\n");
  EXPECT_EQ(r.state.offset, 3u);
  limit = 100;
  r = run(false, r.state);
  EXPECT_EQ(got, (std::vector<std::string>{"m2"}));
  EXPECT_FALSE(r.full);
}

}  // namespace
