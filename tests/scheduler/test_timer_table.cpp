// The timer table: job lines, time fields, the day rule, limits and the debug dump.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "scheduler/timer_table.h"

namespace {

// A broken-down time (2024-01-01 is a Monday).
std::tm at(int year, int mon, int mday, int hour, int min) {
  std::tm t{};
  // tm counts years from 1900 and months from 0, so May 2024 is stored as 124 and 4.
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = min;
  // The round trip through UTC seconds fills in tm_wday, which the day rule needs: 2024-05-06
  // comes back with tm_wday 1. UTC keeps the result independent of the machine's time zone.
  time_t s = timegm(&t);
  gmtime_r(&s, &t);
  return t;
}

// The fields are bitsets of different sizes, hence the template. Set positions are listed in
// ascending order, so bits 0 and 15 give "0,15", and an empty set gives "".
template <size_t N>
std::string bits(const std::bitset<N>& b) {
  std::string s;
  for (size_t i = 0; i < N; ++i)
    if (b.test(i)) s += (s.empty() ? "" : ",") + std::to_string(i);
  return s;
}

// Compares whole messages, including the closing newline, not parts of them.
bool contains(const std::vector<std::string>& msgs, const std::string& m) {
  for (const auto& x : msgs)
    if (x == m) return true;
  return false;
}

struct FieldCase {
  const char* line;
  const char* minute;  // expected set values of the minute field
  const char* msg;     // a trace line the parse must give, or ""
};

TEST(TimerLine, MinuteFieldElements) {
  const FieldCase cases[] = {
      {"*/15 * * * * c", "0,15,30,45,60", ""},
      {"1-5,10,20-30/5 * * * * c", "1,2,3,4,5,10,20,25,30", ""},
      {"5/10 * * * * c", "5", ""},  // a step after a single value has no effect
      {"58-61 * * * * c", "58,59,60,61", ""},
      {"0,*/0,5 * * * * c", "0", "Error:timer:invalid step\n"},
      {"1,62,2 * * * * c", "1,2", "Error:timer:too large (62 > 61)\n"},
      {"7,0-70,5 * * * * c", "7", "Error:timer:too large (0 - 70 > 61)\n"},
      {"-5,3 * * * * c", "3", ""},
      {"10-5 * * * * c", "", ""},
      {"99999999999 * * * * c", "", "Error:timer:too large (2147483647 > 61)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> msgs;
    auto job = qlxd::parse_timer_line(c.line, 1, &msgs);
    // A value out of range still yields a job, if need be with an empty minute set; only malformed
    // lines are refused, as IgnoredLines checks.
    ASSERT_TRUE(job) << c.line;
    EXPECT_EQ(bits(job->minute), c.minute) << c.line;
    // An empty msg here means that messages are not checked, not that there must be none.
    if (*c.msg) {
      EXPECT_TRUE(contains(msgs, c.msg)) << c.line << " lacks " << c.msg;
    }
    EXPECT_EQ(job->command, "c");
  }
}

TEST(TimerLine, OtherFieldsAndTheirSizes) {
  std::vector<std::string> msgs;
  // Each field after the minute holds its highest accepted value; the next line goes one past each
  // of them.
  auto j = qlxd::parse_timer_line("0 23 31 12 6 c", 1, &msgs);
  ASSERT_TRUE(j);
  EXPECT_EQ(bits(j->hour), "23");
  EXPECT_EQ(bits(j->mday), "31");
  EXPECT_EQ(bits(j->month), "12");
  EXPECT_EQ(bits(j->wday), "6");
  EXPECT_TRUE(msgs.empty());
  j = qlxd::parse_timer_line("0 24 32 13 7 c", 1, &msgs);
  ASSERT_TRUE(j);
  // The line is still accepted, but its four empty sets leave it no hour, day or month to match.
  EXPECT_TRUE(j->hour.none() && j->mday.none() && j->month.none() && j->wday.none());
  EXPECT_TRUE(contains(msgs, "Error:timer:too large (24 > 23)\n"));
  EXPECT_TRUE(contains(msgs, "Error:timer:too large (32 > 31)\n"));
  EXPECT_TRUE(contains(msgs, "Error:timer:too large (13 > 12)\n"));
  EXPECT_TRUE(contains(msgs, "Error:timer:too large (7 > 6)\n"));
}

struct DueCase {
  const char* line;
  std::tm when;
  bool due;
};

TEST(TimerLine, DueAndTheDayRule) {
  // With both day fields restricted, either one is enough; with one of them "*", the other alone
  // decides. Without that exception, "0 9 * * 1" would be due every day at 9:00.
  const DueCase cases[] = {
      {"*/15 * * * * c", at(2024, 3, 5, 7, 45), true},
      {"*/15 * * * * c", at(2024, 3, 5, 7, 46), false},
      {"* * * * * c", at(2024, 12, 31, 23, 59), true},
      // "*" and 1: Mondays only.
      {"0 9 * * 1 c", at(2024, 1, 1, 9, 0), true},
      {"0 9 * * 1 c", at(2024, 1, 8, 9, 0), true},
      {"0 9 * * 1 c", at(2024, 1, 2, 9, 0), false},
      {"0 9 * * 1 c", at(2024, 1, 1, 10, 0), false},
      // 1 and 1: the 1st and Mondays.
      {"0 9 1 * 1 c", at(2024, 5, 1, 9, 0), true},   // a Wednesday, the 1st
      {"0 9 1 * 1 c", at(2024, 5, 6, 9, 0), true},   // a Monday
      {"0 9 1 * 1 c", at(2024, 5, 7, 9, 0), false},  // a Tuesday, the 7th
      // 15 and "*": the 15th only.
      {"0 9 15 * * c", at(2024, 5, 15, 9, 0), true},
      {"0 9 15 * * c", at(2024, 5, 16, 9, 0), false},
      // Months are 1 to 12.
      {"0 0 * 12 * c", at(2024, 12, 3, 0, 0), true},
      {"0 0 * 12 * c", at(2024, 11, 3, 0, 0), false},
      {"0 0 * 0 * c", at(2024, 1, 3, 0, 0), false},
      // 60 and 61 are accepted and never match.
      {"60,61 * * * * c", at(2024, 1, 3, 0, 0), false},
  };
  for (const auto& c : cases) {
    // The message list may be null; the parser then has nowhere to report.
    auto j = qlxd::parse_timer_line(c.line, 1, nullptr);
    ASSERT_TRUE(j) << c.line;
    EXPECT_EQ(j->due(c.when), c.due)
        << c.line << " at day " << c.when.tm_mday << " wday " << c.when.tm_wday << " "
        << c.when.tm_hour << ":" << c.when.tm_min;
  }
}

TEST(TimerLine, IgnoredLines) {
  // Unlike in FieldCase, an empty msg here demands that nothing is reported, as for a comment
  // line.
  struct Case {
    std::string line;
    std::string msg;
  } cases[] = {
      {"*\t*\t*\t*\t*\tpatrol\tstart", "Error:timer:job_file:short line at line 4\n"},
      {"* * * * *\tpatrol\tstart", "Error:timer:job_file:short line at line 4\n"},
      {"* * * *", "Error:timer:job_file:short line at line 4\n"},
      {"* * * * *", "Error:timer:job_file:short line at line 4\n"},
      {"* * * * *   ", "Error:timer:job_file:short line at line 4\n"},
      {"", "Error:timer:job_file:short line at line 4\n"},
      {"abc * * * * c", "Error:timer:job_file:invalid field at line 4\n"},
      {"1- * * * * c", "Error:timer:job_file:invalid field at line 4\n"},
      {"*/x * * * * c", "Error:timer:job_file:invalid field at line 4\n"},
      {"1,,2 * * * * c", "Error:timer:job_file:invalid field at line 4\n"},
      {"# * * * * * c", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> msgs;
    // The second argument is the line number that appears in the messages, so 4 must match the
    // expected texts.
    EXPECT_FALSE(qlxd::parse_timer_line(c.line, 4, &msgs)) << c.line;
    if (c.msg.empty()) {
      EXPECT_TRUE(msgs.empty());
    } else {
      EXPECT_TRUE(contains(msgs, c.msg)) << c.line;
    }
  }
}

TEST(TimerLine, CommandKeepsTabsAndIsCut) {
  // Runs of blanks before and between the fields are skipped, while the tab inside the command is
  // kept.
  auto j = qlxd::parse_timer_line("  0   3  * *   *   patrol\tstart", 1, nullptr);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->command, "patrol\tstart");
  // Two characters over the limit of 299, so a cut must take place.
  std::string cmd(301, 'c');
  j = qlxd::parse_timer_line("0 3 * * * " + cmd, 1, nullptr);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->command, std::string(299, 'c'));
}

TEST(TimerTable, WholeFile) {
  std::string content = "# timer jobs\n0 3 * * * patrol\tstart\nbad line\n";
  // Together with patrol these make 32 valid jobs, two more than fit. The hour wraps at 24 to stay
  // in range.
  for (int i = 0; i < 31; ++i)
    content += "0 " + std::to_string(i % 24) + " * * * job" + std::to_string(i) + "\n";
  std::vector<std::string> msgs;
  auto t = qlxd::parse_timer_table(content, &msgs);
  ASSERT_EQ(t.jobs.size(), 30u);
  EXPECT_EQ(t.jobs[0].command, "patrol\tstart");
  // Index 0 is patrol, so job0 to job28 fill places 1 to 29, and job29 and job30 are dropped.
  EXPECT_EQ(t.jobs[29].command, "job28");
  EXPECT_TRUE(contains(msgs, "Error:timer:job_file:invalid field at line 3\n"));
  EXPECT_TRUE(contains(msgs, "Warning:timer:job table full, ignore remains\n"));
  EXPECT_TRUE(contains(msgs, "Info:timer:job=0 \"0 3 * * * patrol\tstart\"\n"));
}

TEST(TimerTable, OverlongLineRestIsNoLine) {
  // Whatever stands past the 511th character must not become a job of its own.
  std::string line = "0 3 * * * " + std::string(501, 'a') + "* * * * * xyz";
  std::string content = line + "\n0 4 * * * second\n";
  auto t = qlxd::parse_timer_table(content, nullptr);
  ASSERT_EQ(t.jobs.size(), 2u);
  // The ten characters of fields and blanks plus 501 letters fill the 511 exactly; the command is
  // then cut from 501 to 299.
  EXPECT_EQ(t.jobs[0].command.size(), 299u);
  EXPECT_EQ(t.jobs[1].command, "second");
}

TEST(TimerTable, Dump) {
  auto t = qlxd::parse_timer_table("*/30 2 * * 0,6 patrol\tstart\n", nullptr);
  std::string d = qlxd::format_timer_dump(t);
  // Seven blanks match the width of labels such as "minute=", so each ruler digit stands above the
  // bit with that last digit.
  std::string ruler = "       ";
  for (int i = 0; i < 63; ++i) ruler += static_cast<char>('0' + i % 10);
  // Bit 0 is printed first, so hour 2 shows as 001 and the month row has 13 digits. The mday row
  // is all zeros although the field is "*": with a weekday given, an open day of the month is held
  // as an empty set, so that only wday decides.
  std::string want = "Timer Jobs (jmax=1)\r\n" + ruler + "\r\n" + "job#0 \"patrol\tstart\"\r\n" +
                     "wday  =1000001\r\n" + "month =1111111111111\r\n" +
                     "mday  =" + std::string(32, '0') + "\r\n" + "hour  =001" +
                     std::string(21, '0') + "\r\n" + "minute=1" + std::string(29, '0') + "1" +
                     std::string(29, '0') + "1" + "0\r\n";
  EXPECT_EQ(d, want);
}

TEST(TimerTable, SkipDigits) {
  // Only leading digits are removed; text without them comes back unchanged, and digits alone
  // leave an empty string.
  EXPECT_EQ(qlxd::skip_digits("123abc"), "abc");
  EXPECT_EQ(qlxd::skip_digits("abc"), "abc");
  EXPECT_EQ(qlxd::skip_digits("42"), "");
}

}  // namespace
