// logscan's pieces: the line parse, dates and years, the unit field, the request text and
// the reading of the new part of a log and its rotated file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logscan/logscan_core.h"
#include "tests/kit/kit.h"

namespace {

using namespace qlx::logscan;

class Utc : public ::testing::Test {
 protected:
  kit::ScopedEnv tz_{"TZ", "UTC0"};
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
      // an event id is a decimal number of 32 bits, nothing less and nothing more
      {"Jan 2 03:04:05 host ZNPKqag: ERR 4294967419 S t", false, "eventid Not Found"},
      {"Jan 2 03:04:05 host ZNPKqag: ERR 123abc S t", false, "eventid Not Found"},
      {"Jan 2 03:04:05 host ZNPKqag: ERR -5 S t", true, ""},
  };
  for (auto& c : cases) {
    std::string err = "junk";
    auto p = parse_line(c.line, err);
    EXPECT_EQ(p.has_value(), c.ok) << c.line;
    EXPECT_EQ(err, c.error) << c.line;
  }
  std::string err;
  auto p = parse_line("2026-12-17T14:14:02.164010+00:00 host ZNPKqag: ERR 123 IOU#0 x", err);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->month, 11);
  EXPECT_EQ(p->host, "host");
  EXPECT_EQ(p->event_id, 123);
  EXPECT_EQ(p->source, "IOU#0");
  ASSERT_TRUE(p->rfc3339);
  EXPECT_EQ(p->rfc3339->year, 2026);
  p = parse_line("Jan  2 03:04:05 host ZNPKqag: ERR 123 SB#2-ABC#1 some text", err);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->month, 0);
  EXPECT_EQ(p->day, "2");
  EXPECT_EQ(p->time, "03:04:05");
  EXPECT_EQ(p->host, "host");
  EXPECT_EQ(p->error_type, "ERR");
  EXPECT_EQ(p->event_id, 123);
  EXPECT_EQ(p->source, "SB#2-ABC#1");
}

// Agent lines whose stamp is in neither form are told apart from other components' lines.
TEST(LogscanParse, MalformedStamps) {
  struct Case {
    std::string line;
    bool malformed;
  } cases[] = {
      {"Foo 2 03:04:05 host ZNPKqag: ERR 1 S t", true},
      {"2026-13-17T14:14:02+00:00 host ZNPKqag: ERR 1 S t", true},
      {"2026-12-17 14:14:02 host ZNPKqag: ERR 1 S t", true},
      {"1734444842 host ZNPKqag: ERR 1 S t", true},
      {"2026-12-17T14:14:02 host ZNPKqag: ERR 1 S t", true},  // no offset
      {"Foo 2 03:04:05 host kernel: x", false},
      {"garbage host kernel: x", false},
      {"Dec 17 14:14:02 host ZNPKqag: ERR 1 S t", false},
      {"2026-12-17T14:14:02Z host ZNPKqag: ERR 1 S t", false},
  };
  for (auto& c : cases) {
    std::string err;
    bool malformed = !c.malformed;
    parse_line(c.line, err, nullptr, &malformed);
    EXPECT_EQ(malformed, c.malformed) << c.line;
    if (c.malformed) {
      EXPECT_EQ(err, kMalformedWord) << c.line;
    }
    EXPECT_EQ(qlx::logstamp::is_malformed_agent_line(c.line), c.malformed) << c.line;
  }
}

TEST(LogscanParse, RepeatedLines) {
  auto r = repeated_line("Dec 17 14:14:02 host ZNPKqag: message repeated 2 times: [ ERR 1 S t]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->times, 2);
  EXPECT_EQ(r->line, "Dec 17 14:14:02 host ZNPKqag: ERR 1 S t");
  r = repeated_line("2026-12-17T14:14:02Z host ZNPKqag: message repeated 12 times: [ERR 1 S t]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->times, 12);
  EXPECT_EQ(r->line, "2026-12-17T14:14:02Z host ZNPKqag: ERR 1 S t");
  for (const char* l : {"Dec 17 14:14:02 host kernel: message repeated 2 times: [ x]",
                        "Dec 17 14:14:02 host ZNPKqag: message repeated 0 times: [ ERR 1 S t]",
                        "Dec 17 14:14:02 host ZNPKqag: message repeated two times: [ ERR]",
                        "Dec 17 14:14:02 host ZNPKqag: message repeated 2 times: [ ERR 1 S t",
                        "Dec 17 14:14:02 host ZNPKqag: ERR 1 S message repeated 2 times: [x]"})
    EXPECT_FALSE(repeated_line(l)) << l;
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
      // RFC 3339: the stamp's own year and offset, no guess and no drop (2023-12-20 is kept).
      {jan2, "2024-01-02T03:04:05.164010+00:00 h ZNPKqag: E 123 S t", "", false, 1704164645},
      {jan2, "2024-01-02T12:04:05+09:00 h ZNPKqag: E 123 S t", "", false, 1704164645},
      {jan2, "2023-12-20T10:00:00Z h ZNPKqag: E 1 S t", "", false, 1703066400},
      {jan2, "2024-01-02T03:04:05+00:00 h ZNPKqag: E", "eventid Not Found", false, -1},
      {jan2, "2024-01-02T03:04:05+00:00 h kernel: E 1 S t", "", false, -1},
      {jan2, "2024-01-02T03:04:05+00:00 h", "component Not Found", false, -1},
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

// The pre-filter passes over exactly the lines that store_log and the repeat check leave
// without a word, whatever the line looks like.
TEST(LogscanFilter, NeedsParse) {
  struct Case {
    const char* line;
    bool parse;
  } cases[] = {
      {"Dec 17 10:11:12 host01 ZNPKqag: ERROR 1000 SB#1 text", true},
      {"Dec 17 10:11:12 host01 znqagipm: WARN 1000 IOU#0", true},
      {"Dec 17 10:11:12 host01 ssw ERROR 1 x", true},
      {"Dec 17 10:11:12 host01 znqagssw ERROR 1 x", true},
      {"2026-12-17T10:11:12.000000+00:00 host01 ZNPKqag: ERROR 1000 SB#1", true},
      {"17/12/2026 10:11:12 host01 ZNPKqag: ERROR 1000 SB#1", true},  // stamp in no form
      {"Dec 17 10:11:12 ZNPKqag: host01 text", true},                 // the tag elsewhere
      {"Dec 17 10:11:12 host01", true},                               // four tokens
      {"", true},
      {"     ", true},
      {"Dec 17 10:11:12 host01 systemd[1]: Started session 4.", false},
      {"Dec 17 10:11:12 host01 xZNPKqag: ERROR 1000 SB#1", false},    // not the whole token
      {"Dec 17 10:11:12 host01 kernel: ZNPKqag: ERROR 1000", false},  // the sixth token
      {"ZNPKqag: a b c d e", false},                                  // the first token
      {"2026-12-17T10:11:12.000000+00:00 host01 sshd[2]: a b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(needs_parse(c.line), c.parse) << '"' << c.line << '"';
}

// What logscan's consumer makes of one line: the repeat, the parse and its event words;
// empty when the line leaves no trace.
std::string effect_of(std::string_view line, time_t now, const std::tm& now_tm) {
  std::string out, repeated;
  if (auto rep = repeated_line(line)) {
    out = "repeated " + std::to_string(rep->times) + ": ";
    repeated = rep->line;
    line = repeated;
  }
  StoreResult st = store_line(line, now, now_tm);
  if (st.malformed) return out + "malformed";
  if (st.line)
    return out + "accepted " + st.line->host + " " + st.line->error_type + " " +
           std::to_string(st.line->event_id) + " " + st.line->source + " " +
           std::to_string(st.when);
  if (!st.error.empty()) out += "error " + st.error;
  if (st.conv_failed) out += " conv_date";
  return out;
}

// A generated log of every kind of line, agent lines across the reader's pieces (1 MiB) and
// lines longer than what is kept of a line, read with the pre-filter and with every line
// parsed: the same lines leave a trace, in the same order, and the reading ends in the same
// state, also when the consumer takes no more in the middle.
TEST(LogscanFilter, SameFindingsAsTheFullParse) {
  kit::QlxTree tree;
  const std::string msgs = tree.data + "/messages";
  std::mt19937 rnd(18);
  auto pick = [&](size_t n) { return static_cast<size_t>(rnd() % n); };
  const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* const tags[] = {"ZNPKqag:", "znqagipm:", "ssw", "znqagssw"};
  auto stamp = [&] {
    if (pick(8) == 0)
      return std::string("2026-11-0") + std::to_string(1 + pick(9)) + "T10:11:12+09:00";
    return std::string(months[pick(12)]) + (pick(2) ? "  " : " ") + std::to_string(1 + pick(28)) +
           " 0" + std::to_string(pick(10)) + ":1" + std::to_string(pick(10)) + ":5" +
           std::to_string(pick(10));
  };
  auto agent = [&] {
    std::string head = stamp() + " host0" + std::to_string(pick(3)) + " " + tags[pick(4)];
    switch (pick(8)) {
      case 0:
        return head;  // no error type
      case 1:
        return head + " WARN";  // no event id
      case 2:
        return head + " ERROR x12 SB#1";  // no number
      case 3:
        return head + " message repeated " + std::to_string(1 + pick(5)) + " times: [ ERROR " +
               std::to_string(1000 + pick(50)) + " IOU#" + std::to_string(pick(4)) + " text]";
      default:
        return head + " ERROR " + std::to_string(1000 + pick(50)) + " SB#" +
               std::to_string(pick(4)) + "-DISK#" + std::to_string(pick(16)) + " agent text";
    }
  };
  auto line = [&]() -> std::string {
    switch (pick(100)) {
      case 0:
      case 1:
      case 2:
      case 3:
        return agent();
      case 4:
        return agent() + " " + std::string(9000 + pick(30000), 'a');  // cut in its text
      case 5:
        return "";
      case 6:
        return stamp() + " host01";  // too short
      case 7: {  // a stamp in no known form, the tag as the second to fifth token
        std::string l = "17/12/2026";
        for (size_t k = pick(4); k > 0; --k) l += " w" + std::to_string(k);
        return l + " " + tags[pick(4)] + " ERROR 1000 X";
      }
      case 8:
        return stamp() + " " + tags[pick(4)] + " host01 ERROR 1000 X";
      case 9:  // the tag beyond the kept characters of the line
        return stamp() + " host01" + std::string(8200 + pick(100), ' ') + " ZNPKqag: ERROR 1 X";
      case 10:
        return stamp() + " host01 kernel: " + std::string(9000, 'k');
      case 11:
        return stamp() + " host01 xZNPKqag: ERROR 1000 X";
      default:
        return stamp() + " host01 systemd[1]: Started session " + std::to_string(rnd()) +
               std::string(pick(200), '.');
    }
  };
  std::string log;
  while (log.size() < (size_t{7} << 20)) {
    // now and then a line across a MiB mark (where the first piece ends; the ends of the
    // later pieces fall wherever the lines before put them)
    const size_t to_mib = (size_t{1} << 20) - log.size() % (size_t{1} << 20);
    if (to_mib < 400 && pick(2) == 0)
      log += std::string(to_mib - std::min<size_t>(to_mib, 30), 'f') + "\n";
    log += line() + "\n";
  }
  log += agent();  // a last line still being written: left for the next run
  kit::write_file(msgs, log);

  std::tm now_tm{};
  now_tm.tm_year = 2026 - 1900;
  now_tm.tm_mon = 11;
  now_tm.tm_mday = 30;
  now_tm.tm_isdst = -1;
  const time_t now = std::mktime(&now_tm);
  ::localtime_r(&now, &now_tm);

  struct Run {
    ExtractResult result;
    std::vector<std::string> effects, traces;
    size_t handed = 0;
  };
  auto read = [&](LineFilter filter, size_t stop_after) {
    Run run;
    run.result = extract(
        msgs, true, {},
        [&](std::string_view l) {
          std::string e = effect_of(l, now, now_tm);
          if (!e.empty()) {
            if (run.effects.size() == stop_after) return false;
            run.effects.push_back(std::string(l.substr(0, 60)) + " -> " + e);
          }
          ++run.handed;
          return true;
        },
        [&](const std::string& t) { run.traces.push_back(t); }, filter);
    return run;
  };
  for (size_t stop_after : {SIZE_MAX, size_t{500}}) {
    SCOPED_TRACE(stop_after);
    Run full = read(nullptr, stop_after);
    Run filtered = read(needs_parse, stop_after);
    EXPECT_EQ(filtered.effects, full.effects);
    EXPECT_EQ(filtered.traces, full.traces);
    EXPECT_EQ(filtered.result.lines, full.result.lines);
    EXPECT_EQ(filtered.result.full, full.result.full);
    EXPECT_EQ(filtered.result.state.offset, full.result.state.offset);
    EXPECT_EQ(filtered.result.state.first_line, full.result.state.first_line);
    // the filter did pass over lines, and there were findings, words and repeats to compare
    EXPECT_LT(filtered.handed * 5, full.handed);
    size_t accepted = 0, words = 0, repeats = 0, malformed = 0;
    for (const auto& e : full.effects) {
      accepted += e.find("-> accepted") != std::string::npos;
      words += e.find("-> error") != std::string::npos;
      repeats += e.find("-> repeated") != std::string::npos;
      malformed += e.find("-> malformed") != std::string::npos;
    }
    EXPECT_GT(accepted, 50u);
    EXPECT_GT(words, 50u);
    EXPECT_GT(repeats, 5u);
    EXPECT_GT(malformed, 5u);
    EXPECT_GT(full.traces.size(), 10u);  // the cut lines
  }
  // read whole, the position stops before the unfinished last line, and every line came
  // through the pieces as it was written (less what is cut of a long line)
  std::vector<std::string> want, got;
  for (size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1)
    want.push_back(log.substr(at, std::min<size_t>(nl - at, kLinePiece)));
  auto r = extract(
      msgs, true, {},
      [&](std::string_view l) {
        got.emplace_back(l);
        return true;
      },
      [](const std::string&) {});
  EXPECT_EQ(r.state.offset, log.rfind('\n') + 1);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST(LogscanRequest, SummaryAndText) {
  EXPECT_EQ(summary_of("Jan  2 03:04:05 host ZNPKqag: ERR 123 SB#2-ABC#1   the  text"),
            "the  text");
  EXPECT_EQ(summary_of("Jan  2 03:04:05 host ZNPKqag: ERR 123 SB#2-ABC#1"), std::nullopt);
  EXPECT_EQ(summary_of("Jan  2 03:04:05 host ZNPKqag: ERR 123 SB#2-ABC#1   "), std::nullopt);
  EXPECT_EQ(summary_of("a b c d e f g h " + std::string(100, 's'))->size(), 79u);
  EXPECT_EQ(summary_of("2026-12-17T14:14:02Z host ZNPKqag: ERR 123 SB#2-ABC#1   the  text"),
            "the  text");
  EXPECT_EQ(summary_of("2026-12-17T14:14:02Z host ZNPKqag: ERR 123 SB#2-ABC#1"), std::nullopt);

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
        msgs, fresh, st,
        [&](std::string_view l) {
          if (got.size() >= limit) return false;
          got.emplace_back(l);
          return true;
        },
        [&](const std::string& t) { traces.push_back(t); });
  }
};

// Without a position (no run before), every readable generation is read, oldest first:
// rotations before the first run lose nothing.
TEST_F(Extract, FreshReadsEveryGenerationOldestFirst) {
  kit::write_file(msgs + ".3", "q1\n");
  kit::write_file(msgs + ".2", "p1\np2\n");
  kit::write_file(msgs + ".2.gz", "compressed\n");  // cannot be read: left out
  kit::write_file(rot, "r1\nr2\n");
  kit::write_file(msgs, "m1\nm2\n");
  auto r = run(true, {});
  EXPECT_EQ(got, (std::vector<std::string>{"q1", "p1", "p2", "r1", "r2", "m1", "m2"}));
  EXPECT_EQ(r.state.first_line, "m1\n");
  EXPECT_EQ(r.state.offset, 6u);
  // Without a rotated file the live one alone.
  for (const char* g : {".1", ".2", ".3"}) ::unlink((msgs + g).c_str());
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

// A long line is one line: its first 8191 characters are read, the rest is passed over
// without being held in memory, and the next line follows.
TEST_F(Extract, LongLinesAreOneLine) {
  std::string big(20000, 'b');
  kit::write_file(msgs, "m1\n" + big + "\nm3\n");
  auto r = run(true, {});
  EXPECT_EQ(got, (std::vector<std::string>{"m1", big.substr(0, 8191), "m3"}));
  EXPECT_EQ(r.state.offset, 3u + 20001u + 3u);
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

// Rotations followed by the file's identity: renamed to .0 or .1 (its inode), copied
// before a truncation (its first line), several times between two runs.
TEST_F(Extract, RotationsFollowedByIdentity) {
  auto ino = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
  };
  auto rename_rotate = [&](bool start0) {
    // the oldest first: .2 -> .3, .1 -> .2, (.0 -> .1,) live -> newest
    for (int n = 8; n >= 0; --n) {
      std::string from = msgs + "." + std::to_string(n);
      if (kit::exists(from)) ::rename(from.c_str(), (msgs + "." + std::to_string(n + 1)).c_str());
    }
    ::rename(msgs.c_str(), (msgs + (start0 ? ".0" : ".1")).c_str());
    kit::write_file(msgs, "");
  };
  auto copy_truncate = [&]() {
    for (int n = 8; n >= 1; --n) {
      std::string from = msgs + "." + std::to_string(n);
      if (kit::exists(from)) ::rename(from.c_str(), (msgs + "." + std::to_string(n + 1)).c_str());
    }
    kit::write_file(msgs + ".1", kit::read_file(msgs));
    ASSERT_EQ(::truncate(msgs.c_str(), 0), 0);
  };
  auto append = [&](const std::string& t) { kit::write_file(msgs, kit::read_file(msgs) + t); };

  for (bool start0 : {false, true}) {
    SCOPED_TRACE(start0 ? "start 0" : "start 1");
    for (const char* f : {".0", ".1", ".2", ".3", ".4", ""}) ::unlink((msgs + f).c_str());
    // A stale generation whose first line equals nothing read: never read again.
    kit::write_file(msgs, "a1\n");
    auto r = run(true, {});
    EXPECT_EQ(r.state.inode, ino(msgs));
    append("a2\n");
    rename_rotate(start0);
    append("b1\n");
    r = run(false, r.state);
    EXPECT_EQ(got, (std::vector<std::string>{"a2", "b1"}));
    // Two rotations between two runs: both generations, in order.
    append("b2\n");
    rename_rotate(start0);
    append("c1\n");
    rename_rotate(start0);
    append("d1\n");
    r = run(false, r.state);
    EXPECT_EQ(got, (std::vector<std::string>{"b2", "c1", "d1"}));
    EXPECT_EQ(r.state.first_line, "d1\n");
    r = run(false, r.state);
    EXPECT_TRUE(got.empty());
  }

  // copytruncate: the rest is in the copy; twice between two runs, both copies.
  for (const char* f : {".0", ".1", ".2", ".3", ".4", ""}) ::unlink((msgs + f).c_str());
  kit::write_file(msgs, "a1\n");
  auto r = run(true, {});
  append("a2\n");
  copy_truncate();
  append("b1\n");
  r = run(false, r.state);
  EXPECT_EQ(got, (std::vector<std::string>{"a2", "b1"}));
  append("b2\n");
  copy_truncate();
  append("c1\n");
  copy_truncate();
  append("d1\n");
  r = run(false, r.state);
  EXPECT_EQ(got, (std::vector<std::string>{"b2", "c1", "d1"}));

  // Read past the point where the copy was taken (lines written between the copy and the
  // truncation): nothing of the copy is read twice.
  append("d2\n");
  const std::string before = kit::read_file(msgs);
  append("d3\n");
  r = run(false, r.state);
  EXPECT_EQ(got, (std::vector<std::string>{"d2", "d3"}));
  kit::write_file(msgs + ".1", before);  // the copy ends before d3
  ASSERT_EQ(::truncate(msgs.c_str(), 0), 0);
  append("e1\n");
  r = run(false, r.state);
  EXPECT_EQ(got, (std::vector<std::string>{"e1"}));
}

// A first line still being written does not become the position's identity.
TEST_F(Extract, HalfFirstLineIsNoIdentity) {
  kit::write_file(rot, "r1\n");
  kit::write_file(msgs, "m1 ha");
  auto r = run(true, {});
  EXPECT_EQ(got, (std::vector<std::string>{"r1"}));
  EXPECT_EQ(r.state.first_line, "r1\n");
  kit::write_file(msgs, "m1 half\n");
  r = run(false, r.state);
  EXPECT_EQ(got, (std::vector<std::string>{"m1 half"}));
}

// Rotations while a run reads the log: the consumer rotates the files when it gets a line,
// as logrotate and the system logger would while logscan waits for an answer. Every line is
// read once, in one run.
class ExtractDuringRotation : public Extract {
 protected:
  void append(const std::string& path, const std::string& t) {
    kit::write_file(path, kit::read_file(path) + t);
  }
  // Runs with `act` called once, when the consumer gets `line` (before it is taken).
  ExtractResult run_acting(const LogState& st, const std::string& line,
                           const std::function<void()>& act) {
    got.clear();
    bool done = false;
    return extract(
        msgs, false, st,
        [&](std::string_view l) {
          if (!done && l == line) {
            done = true;
            act();
          }
          got.emplace_back(l);
          return true;
        },
        [&](const std::string& t) { traces.push_back(t); });
  }
};

// copytruncate while an older generation is read: the live file's lines went into the new
// copy; they are read from it, and the live file's new lines after them.
TEST_F(ExtractDuringRotation, CopytruncateWhileAGenerationIsRead) {
  kit::write_file(msgs, "a1\n");
  auto r = run(true, {});
  append(msgs, "a2\na3\n");
  ASSERT_EQ(::rename(msgs.c_str(), rot.c_str()), 0);  // renamed: the position is in .1
  kit::write_file(msgs, "b1\nb2\n");
  r = run_acting(r.state, "a2", [&] {
    ASSERT_EQ(::rename(rot.c_str(), (msgs + ".2").c_str()), 0);
    kit::write_file(rot, kit::read_file(msgs));
    ASSERT_EQ(::truncate(msgs.c_str(), 0), 0);
    append(msgs, "c1\n");
  });
  EXPECT_EQ(got, (std::vector<std::string>{"a2", "a3", "b1", "b2", "c1"}));
  EXPECT_EQ(r.state.first_line, "c1\n");
  run(false, r.state);
  EXPECT_TRUE(got.empty());
}

// The system logger writes on into the renamed file after the rotation (before it reopens
// the log): what it wrote is read, while the generation is read and while the live file is.
TEST_F(ExtractDuringRotation, LinesWrittenIntoTheRenamedFileAfterItWasRead) {
  kit::write_file(msgs, "a1\n");
  auto r = run(true, {});
  append(msgs, "a2\n");
  ASSERT_EQ(::rename(msgs.c_str(), rot.c_str()), 0);
  kit::write_file(msgs, "b1\n");
  r = run_acting(r.state, "a2", [&] { append(rot, "a3\n"); });
  EXPECT_EQ(got, (std::vector<std::string>{"a2", "a3", "b1"}));
  append(msgs, "b2\n");
  ASSERT_EQ(::rename(rot.c_str(), (msgs + ".2").c_str()), 0);
  ASSERT_EQ(::rename(msgs.c_str(), rot.c_str()), 0);
  kit::write_file(msgs, "c1\n");
  r = run_acting(r.state, "c1", [&] { append(rot, "b3\n"); });
  EXPECT_EQ(got, (std::vector<std::string>{"b2", "c1", "b3"}));
  EXPECT_EQ(r.state.first_line, "c1\n");
  run(false, r.state);
  EXPECT_TRUE(got.empty());
}

// The live file renamed while it is read: the rest of it, and the new live file.
TEST_F(ExtractDuringRotation, LiveFileRenamedWhileItIsRead) {
  kit::write_file(msgs, "a1\n");
  auto r = run(true, {});
  append(msgs, "a2\n");
  r = run_acting(r.state, "a2", [&] {
    append(msgs, "a3\n");
    ASSERT_EQ(::rename(msgs.c_str(), rot.c_str()), 0);
    kit::write_file(msgs, "b1\n");
  });
  EXPECT_EQ(got, (std::vector<std::string>{"a2", "a3", "b1"}));
  EXPECT_EQ(r.state.first_line, "b1\n");
}

// The live file copied and truncated while it is read, and written anew past the point the
// reading had reached: nothing of the new content is taken for the old; the old content's
// rest comes from the copy, then the new content, each line once.
TEST_F(ExtractDuringRotation, LiveFileTruncatedAndWrittenAnewWhileItIsRead) {
  auto lines = [](char tag, int n) {
    std::string s;
    char buf[32];
    for (int i = 0; i < n; ++i) {
      std::snprintf(buf, sizeof buf, "%c%07d some text of the line\n", tag, i);
      s += buf;
    }
    return s;
  };
  const int kOld = 100000, kNew = 80000;  // about 3.2 and 2.6 MB: more than a read's piece
  kit::write_file(msgs, "start\n");
  auto r = run(true, {});
  append(msgs, lines('o', kOld));
  r = run_acting(r.state, "o0000010 some text of the line", [&] {
    kit::write_file(rot, kit::read_file(msgs));
    ASSERT_EQ(::truncate(msgs.c_str(), 0), 0);
    kit::write_file(msgs, lines('n', kNew));
  });
  ASSERT_EQ(got.size(), static_cast<size_t>(kOld + kNew));
  for (int i = 0; i < kOld; ++i) ASSERT_EQ(got[i][0], 'o') << i;
  for (int i = 0; i < kNew; ++i) ASSERT_EQ(got[kOld + i][0], 'n') << i;
  EXPECT_EQ(got[kOld - 1], "o0099999 some text of the line");
  EXPECT_EQ(got.back(), "n0079999 some text of the line");
  run(false, r.state);
  EXPECT_TRUE(got.empty());
}

}  // namespace
