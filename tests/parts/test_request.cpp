// Units of the parts store: the request-file parser, the detail text, the "<>" lists,
// the bounded scan matcher against the C library, fru2phy.dat, parts.conf, server_status
// and the record layout.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "common/timestr.h"
#include "parts/fru2phy.h"
#include "parts/parts_cmd.h"
#include "parts/record.h"
#include "parts/request.h"
#include "parts/scanpat.h"
#include "tests/kit/scoped_env.h"

// The tests compare with the C library by handing it their own constant patterns.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

using namespace qlx::parts;

namespace {

// Calls the parsers, the matcher, the formatter and the record encoder directly, without starting
// the program, and compares the results with written tables or with what sscanf and snprintf give
// for the same input. The request tests pass in a lookup that turns a FRU name into a path; here
// it owns a copy of a small map and answers an empty string for a name it does not hold. Tests
// that depend on local time pin TZ first.
PhypathLookup table_lookup(std::map<std::string, std::string> m) {
  return [m](std::string_view name) {
    auto it = m.find(std::string(name));
    return it == m.end() ? std::string() : it->second;
  };
}

struct RequestCase {
  const char* name;
  // Owned text, since one case builds its input at run time; the expectations are bare pointers,
  // so what they point to must outlive the case.
  std::string text;
  // expectations; nullptr: not checked
  const char* level;
  const char* type;
  const char* summary;
  const char* operation;
  const char* fru;
  const char* phy;
  // -1 is a real result, given for a time that cannot be read, so the mark for "not checked" has
  // to be another value.
  long long time;  // -2: not checked
};

class RequestTable : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestTable, ParsesAsTheStoreKeepsIt) {
  // The clock time is read in the local zone. The expected 1704164645 is 03:04:05 on 2 January
  // 2024 in UTC, so the +09:00 in the text does not shift it.
  kit::ScopedEnv tz("TZ", "UTC0");
  const RequestCase& c = GetParam();
  // 1234 stands in for the current time and is kept when no TIME= line is found. "A" is left out
  // of the table on purpose, to give a FRU without a path.
  PartsRequest r = parse_request(c.text, 1234, table_lookup({{"CPU#0", "/p/cpu0"}, {"B", "/p"}}));
  if (c.level) {
    EXPECT_EQ(r.level, c.level);
  }
  if (c.type) {
    EXPECT_EQ(r.type, c.type);
  }
  if (c.summary) {
    EXPECT_EQ(r.summary, c.summary);
  }
  if (c.operation) {
    EXPECT_EQ(r.operation, c.operation);
  }
  if (c.fru) {
    EXPECT_EQ(r.fru_list, c.fru);
  }
  if (c.phy) {
    EXPECT_EQ(r.phy_list, c.phy);
  }
  if (c.time != -2) {
    EXPECT_EQ(static_cast<long long>(r.time), c.time);
  }
}

// With "SUMMARY=" in front this makes a line of 9008 characters, longer than the 8191 that are
// read as one piece. The remaining 817 x's carry no key and are ignored.
const std::string kLong(9000, 'x');
// The longest summary kept. The case stores its c_str(), so this string has to live as long as the
// cases.
const std::string k255(255, 'x');

// The two lists need not stay in step. A FRU without a path adds nothing to an empty path list, so
// A then B gives "/p", but after an earlier path it still adds a separator, so B then A gives
// "/p<>". A missing TIME= line keeps the caller's time, while one that cannot be read gives -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestTable,
    ::testing::Values(
        RequestCase{"detail_before_operation",
                    "TIME=2024-01-02T03:04:05+09:00\nLEVEL=1st\nTYPE=error\nFRU_NUM=1\nFRU1=CPU#0\n"
                    "SUMMARY=s\nDETAIL=d1\nd2\nOPERATION=E3890\n",
                    "1st", "error", "s", "E3890", "CPU#0", "/p/cpu0", 1704164645},
        RequestCase{"operation_before_detail", "OPERATION=E3890\nDETAIL=d1\nFRU1=CPU#0\n", nullptr,
                    nullptr, "", "E3890", "CPU#0", "/p/cpu0", 1234},
        RequestCase{"no_time_line_keeps_now", "SUMMARY=x\n", "", "", "x", "", "", "", 1234},
        RequestCase{"bad_time_is_minus_one", "TIME=yesterday\n", nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr, -1},
        RequestCase{"date_without_time_is_minus_one", "TIME=2024-01-02\n", nullptr, nullptr,
                    nullptr, nullptr, nullptr, nullptr, -1},
        RequestCase{"upper_case_values_lowered", "LEVEL=1ST\nTYPE=ERROR\n", "1st", "error", nullptr,
                    nullptr, nullptr, nullptr, -2},
        RequestCase{"level_cut_at_15", "LEVEL=ABCDEFGHIJKLMNOPQRS\n", "abcdefghijklmno", nullptr,
                    nullptr, nullptr, nullptr, nullptr, -2},
        RequestCase{"blank_before_equals_and_lower_key_ignored",
                    "TIME =2024-01-02T03:04:05\ntime=2024-01-02T03:04:05\n", nullptr, nullptr,
                    nullptr, nullptr, nullptr, nullptr, 1234},
        RequestCase{"fru_num_adds_nothing_fru_and_fru7_add", "FRU_NUM=3\nFRU=CPU#0\nFRU7=CPU#0\n",
                    nullptr, nullptr, nullptr, nullptr, "CPU#0<>CPU#0", "/p/cpu0<>/p/cpu0", -2},
        RequestCase{"name_after_first_equals", "FRU1=a=b\n", nullptr, nullptr, nullptr, nullptr,
                    "a=b", "", -2},
        RequestCase{"only_second_has_phypath", "FRU1=A\nFRU2=B\n", nullptr, nullptr, nullptr,
                    nullptr, "A<>B", "/p", -2},
        RequestCase{"only_first_has_phypath", "FRU1=B\nFRU2=A\n", nullptr, nullptr, nullptr,
                    nullptr, "B<>A", "/p<>", -2},
        RequestCase{"no_fru_lines", "SUMMARY=s\nDETAIL=x\n", nullptr, nullptr, nullptr, nullptr, "",
                    "", -2},
        RequestCase{"fru_without_equals_adds_nothing", "FRUITY\nFRU1=B\n", nullptr, nullptr,
                    nullptr, nullptr, "B", "/p", -2},
        RequestCase{"detail_lines_still_parsed",
                    "SUMMARY=first\nDETAIL=x\nFRU3=B\nSUMMARY=second\n", nullptr, nullptr, "second",
                    nullptr, "B", "/p", -2},
        RequestCase{"last_line_of_a_key_wins", "LEVEL=1st\nLEVEL=2nd\n", "2nd", nullptr, nullptr,
                    nullptr, nullptr, nullptr, -2},
        RequestCase{"crlf_keeps_carriage_return", "LEVEL=1ST\r\nFRU1=B\r\nSUMMARY=s\r\n", "1st\r",
                    nullptr, "s\r", nullptr, "B\r", "", -2},
        RequestCase{"no_trailing_line_feed", "SUMMARY=end", nullptr, nullptr, "end", nullptr,
                    nullptr, nullptr, -2},
        RequestCase{"over_long_line_read_in_pieces", "SUMMARY=" + kLong + "\nLEVEL=2nd\n", "2nd",
                    nullptr, k255.c_str(), nullptr, nullptr, nullptr, -2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Request, ManyFrusAreCutAt1022Characters) {
  std::string text;
  // Uncut, the 300 names and their separators would come to 2588 characters, and the paths to
  // 4088, so both lists pass the limit. The cut falls at a fixed length and may split a name.
  for (int i = 0; i < 300; ++i)
    text += "FRU" + std::to_string(i) + "=NAME" + std::to_string(i) + "\n";
  PartsRequest r =
      parse_request(text, 0, [](std::string_view n) { return "/dev/" + std::string(n); });
  EXPECT_EQ(r.fru_list.size(), 1022u);
  EXPECT_EQ(r.phy_list.size(), 1022u);
  EXPECT_EQ(r.fru_list.rfind("NAME0<>NAME1<>", 0), 0u);
  EXPECT_EQ(r.phy_list.rfind("/dev/NAME0<>/dev/NAME1<>", 0), 0u);
}

TEST(Request, OverLongValuesAreCutAndTheRestIgnored) {
  // the first 8191 characters make one line, the rest is a line of its own
  std::string text =
      "SUMMARY=" + std::string(8183, 'a') + "FLAG=tail\nREFLOG=" + std::string(100, 'r') + "\n";
  // No lookup is needed because the text has no FRU line. "SUMMARY=" and 8183 letters fill exactly
  // 8191 characters, which puts FLAG= at the start of the next piece.
  PartsRequest r = parse_request(text, 0, nullptr);
  EXPECT_EQ(r.summary, std::string(255, 'a'));
  EXPECT_EQ(r.flag, "tail");  // the second piece begins with FLAG=
  EXPECT_EQ(r.reflog, std::string(63, 'r'));
}

TEST(Request, DetailTextLeavesOutOperationWhereverItStands) {
  // The three texts differ in where OPERATION= stands, before, between or after the detail lines,
  // and the second also lacks the final line feed. All must give the same three lines.
  for (const char* text :
       {"TIME=x\nDETAIL=d1\nd2\nOPERATION=E1\nd3\n", "TIME=x\nOPERATION=E1\nDETAIL=d1\nd2\nd3",
        "TIME=x\nDETAIL=d1\nOPERATION=E1\nd2\nOPERATION=E2\nd3\n"}) {
    auto d = detail_text(text);
    ASSERT_EQ(d.size(), 3u) << text;
    // The heading mark belongs to the line that carried DETAIL=, whose key is removed from the
    // text; the lines that follow are plain.
    EXPECT_TRUE(d[0].heading);
    EXPECT_EQ(d[0].text, "d1");
    EXPECT_FALSE(d[1].heading);
    EXPECT_EQ(d[1].text, "d2");
    EXPECT_EQ(d[2].text, "d3");
  }
  auto none = detail_text("SUMMARY=x\nOPERATION=E1\n");
  EXPECT_TRUE(none.empty());
  // A second DETAIL= line does not start the result afresh: it adds another heading after the
  // lines already collected.
  auto again = detail_text("DETAIL=a\nb\nDETAIL=c\n");
  ASSERT_EQ(again.size(), 3u);
  EXPECT_TRUE(again[2].heading);
  EXPECT_EQ(again[2].text, "c");
}

TEST(Lists, SplitAndAppend) {
  std::string l;
  list_append(l, "a");
  // An empty item still takes its place once the list has content, which is why two separators
  // stand side by side and splitting gives the empty item back.
  list_append(l, "");
  list_append(l, "b");
  EXPECT_EQ(l, "a<><>b");
  auto v = list_split(l);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[1], "");
  // An empty list has no items, not one empty item.
  EXPECT_TRUE(list_split("").empty());
  // 1021 characters leave room for one more, so the "<" of the separator goes in and the rest is
  // dropped. The next append finds the list full and changes nothing.
  std::string full(1021, 'x');
  list_append(full, "yz");
  EXPECT_EQ(full.size(), 1022u);
  EXPECT_EQ(full.back(), '<');
  list_append(full, "more");
  EXPECT_EQ(full.size(), 1022u);
}

// ------------------------------------------------------------ the scan matcher against sscanf

struct ScanCase {
  const char* pattern;
  const char* input;
};

class ScanAgainstLibc : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanAgainstLibc, SameResultAndFields) {
  const ScanCase& c = GetParam();
  // This has to come before sscanf: an accepted pattern holds nothing but text conversions and
  // stores at most five fields, which is what the five buffers can take.
  ASSERT_TRUE(scan_pattern_valid(c.pattern)) << c.pattern;
  // Zeroed because %c stores no terminating null; without it the comparison for "%2c%s" would read
  // on past the two characters.
  char f[5][1024] = {};
  // sscanf gives -1, not 0, when the input ends before the first conversion, as with "CPU#%s" on
  // "CPU#", and 0 when the text does not match, as on "MEM#0". The matcher has to keep the two
  // apart.
  int want = std::sscanf(c.input, c.pattern, f[0], f[1], f[2], f[3], f[4]);
  ScanFields got;
  int n = scan_text(c.input, c.pattern, got);
  EXPECT_EQ(n, want) << c.pattern << " on \"" << c.input << "\"";
  // With a result of -1 or 0 there are no fields to compare and the loop does not run.
  for (int i = 0; i < want && i < 5; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], f[i]) << i;
}

// The cases lean on the finer scanf rules. A "]" that comes first in a set is a member, so
// "%[]a]%s" splits "]a]x y" into "]a]" and "x". A "-" at the end of a set stands for itself, so
// "%[a-]%s" splits "a-a-b" into "a-a-" and "b". A blank in the pattern also matches no blank at
// all, so "a %s" takes "b" from "ab".
INSTANTIATE_TEST_SUITE_P(
    Patterns, ScanAgainstLibc,
    ::testing::Values(
        ScanCase{"CPU#%s", "CPU#0"}, ScanCase{"CPU#%s", "MEM#0"}, ScanCase{"CPU#%s", "CPU#"},
        ScanCase{"CPU#%s", ""}, ScanCase{"%[^;];%s", "HDD;/SCSI/dev/sdb"},
        ScanCase{"%[^;];%s", ";/x"}, ScanCase{"%[^;];%s", "HDD"}, ScanCase{"%[^;];%s", "HDD;"},
        ScanCase{"Partition;%[0-9]", "Partition;12x"}, ScanCase{"Partition;%[0-9]", "Partition;x"},
        ScanCase{"%3s%s", "abcdef"}, ScanCase{"%*[^#]#%s", "CPU#7"}, ScanCase{"%*[^#]#%s", "#7"},
        ScanCase{" %s %s", "  a   b  "}, ScanCase{"a %s", "a    b"}, ScanCase{"a %s", "ab"},
        ScanCase{"100%%%s", "100%x"}, ScanCase{"100%%%s", "100 %x"}, ScanCase{"%[]a]%s", "]a]x y"},
        ScanCase{"%[a-]%s", "a-a-b"}, ScanCase{"%2c%s", "abcd"}, ScanCase{"%5c", "abc"},
        ScanCase{"%s %s %s %s %s", "1 2 3 4 5 6"}, ScanCase{"x%sy", "x"},
        ScanCase{"%[^/]/%[^/]/%s", "a/b/c/d"}),
    [](const auto& info) { return "p" + std::to_string(info.index); });

TEST(Scan, RefusesWhatIsNoTextConversion) {
  // Six stored fields are one too many, and a set without its closing bracket or a lone percent
  // sign is incomplete.
  for (const char* p : {"%d", "CPU#%d", "%n", "%ls", "%[abc", "%s%s%s%s%s%s", "%", "%p"})
    EXPECT_FALSE(scan_pattern_valid(p)) << p;
  // Suppressed conversions store nothing and do not count towards the five, so six of them
  // followed by one %s are accepted.
  for (const char* p : {"%s%s%s%s%s", "%*s%*s%*s%*s%*s%*s%s", "plain", "%%"})
    EXPECT_TRUE(scan_pattern_valid(p)) << p;
}

TEST(Scan, FieldsAreBounded) {
  std::string huge(5000, 'z');
  ScanFields f;
  // Here the matcher departs from sscanf, where the first %s would take all 5000 characters and
  // leave none. A field stops at kFieldMax and the next conversion goes on from there, so both are
  // filled.
  EXPECT_EQ(scan_text(huge, "%s%s", f), 2);
  EXPECT_EQ(f[0].size(), kFieldMax);
  EXPECT_EQ(f[1].size(), kFieldMax);
  // A width written in the pattern does not lift the bound either.
  EXPECT_EQ(scan_text(huge, "%4000s", f), 1);
  EXPECT_EQ(f[0].size(), kFieldMax);
}

TEST(FillFormat, MatchesSnprintfForStringConversions) {
  const std::string fields[5] = {"a", "bb", "ccc", "", "eeeee"};
  // The fourth pattern covers width, left alignment and precision together: the fields "a", "bb",
  // "ccc" and "" give "[    a][bb   ][cc][    ]".
  for (const char* fmt : {"/dev/%s", "%s/%s/%s/%s/%s", "%%%s%%", "[%5s][%-5s][%.2s][%-4.1s]",
                          "no conversions", "%s"}) {
    char want[256];
    std::snprintf(want, sizeof want, fmt, fields[0].c_str(), fields[1].c_str(), fields[2].c_str(),
                  fields[3].c_str(), fields[4].c_str());
    EXPECT_EQ(fill_format(fmt, fields, 5), want) << fmt;
  }
}

TEST(FillFormat, OutsideTextIsNeverAFormat) {
  const std::string fields[1] = {"x"};
  // One field is given for seven conversions; those beyond it produce nothing instead of reading
  // an argument that is not there.
  EXPECT_EQ(fill_format("%s%s%s%s%s%s%s", fields, 1), "x");
  // Conversions other than %s are copied as plain text and use up no field.
  EXPECT_EQ(fill_format("%d %n %p %s %x", fields, 1), "%d %n %p x %x");
  // The last argument limits the length of the result, and a limit of 0 gives an empty string.
  EXPECT_EQ(fill_format("%s", fields, 1, 0), "");
  EXPECT_EQ(fill_format(std::string(3000, 'a'), fields, 1, 1022).size(), 1022u);
  // A field is inserted as it is and not scanned again, so percent signs inside it stay text.
  const std::string f2[1] = {"%n%s%d"};
  EXPECT_EQ(fill_format("/%s/", f2, 1), "/%n%s%d/");
}

// ------------------------------------------------------------ fru2phy.dat

TEST(Fru2Phy, RowsInOrderFirstMatchWins) {
  Fru2PhyTable t;
  t.parse(
      "# comment\n\n"
      "CPU#%s /SYSTEM/CPU#%s 1\n"
      "%[^;];%s /SYSTEM/%s/%s 2\n"
      "only_two words\n"
      "CPU#%d /x 1\n"
      "%s /any/%s 1\n");
  ASSERT_EQ(t.rows().size(), 3u);  // the two-word row and the %d row are rejected
  // The last row would match this name too, but the CPU row stands before it.
  EXPECT_EQ(t.lookup("CPU#3"), "/SYSTEM/CPU#3");
  // The fields are "HDD" and "/SCSI/dev/sda". The second brings its own slash, and the double
  // slash in the path is kept.
  EXPECT_EQ(t.lookup("HDD;/SCSI/dev/sda"), "/SYSTEM/HDD//SCSI/dev/sda");
  EXPECT_EQ(t.lookup("plain"), "/any/plain");
  EXPECT_EQ(t.lookup(""), "");
}

TEST(Fru2Phy, CountMustEqualTheFieldsConverted) {
  Fru2PhyTable t;
  t.parse("%[^;];%s /a/%s/%s 2\n%s /b/%s 1\n");
  // A row with the wrong count is passed over and the search goes on with the next one.
  EXPECT_EQ(t.lookup("HDD"), "/b/HDD");  // the first row converts only one field
}

TEST(Fru2Phy, AtMostOneHundredRows) {
  std::string text;
  // The underscore ends the number: without it the row for X9 would match "X99_a" first and answer
  // /p9.
  for (int i = 0; i < 150; ++i)
    text += "X" + std::to_string(i) + "_%s /p" + std::to_string(i) + " 1\n";
  Fru2PhyTable t;
  t.parse(text);
  EXPECT_EQ(t.rows().size(), 100u);
  // X99 is the hundredth row and the last one kept.
  EXPECT_EQ(t.lookup("X99_a"), "/p99");
  EXPECT_EQ(t.lookup("X120_a"), "");
}

// ------------------------------------------------------------ parts.conf and server_status

TEST(PartsConf, RulesOfEachKey) {
  struct Case {
    const char* text;
    long max_error, nr_delete, marge;
    bool verbose;
  };
  // A value that is refused leaves the default in place: 50 and 9 are refused, 100 and 10 are
  // taken. White space is required before "=" but not after it, so "MAX_ERROR=200" is ignored and
  // "MAX_ERROR =300" counts. VERBOSE wants ON in capitals, and MARGE_TIME may be negative and
  // takes the leading digits of "12abc".
  const Case cases[] = {
      {"", 10000, 2000, 3600, false},
      {"MAX_ERROR = 50\nNR_DELETE = 9\n", 10000, 2000, 3600, false},
      {"MAX_ERROR = 100\nNR_DELETE = 10\nMARGE_TIME = 0\n", 100, 10, 0, false},
      {"MAX_ERROR=200\nNR_DELETE= 20\n", 10000, 2000, 3600, false},
      {"MAX_ERROR =300\nMARGE_TIME\t=\t-5\nVERBOSE = ON\n", 300, 2000, -5, true},
      {"# MAX_ERROR = 500\nVERBOSE = on\nDEVCONF_PATH = /x\n", 10000, 2000, 3600, false},
      {"MARGE_TIME = 12abc\n", 10000, 2000, 12, false},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so that a key without effect shows its default and not a value from
    // the case before.
    PartsConf conf;
    parse_parts_conf(c.text, conf);
    EXPECT_EQ(conf.max_error, c.max_error) << c.text;
    EXPECT_EQ(conf.nr_delete, c.nr_delete) << c.text;
    EXPECT_EQ(conf.marge_time, c.marge) << c.text;
    EXPECT_EQ(conf.verbose, c.verbose) << c.text;
  }
}

TEST(ServerStatus, ErrorOnlyWithTwoWordsAndExactlyError) {
  struct Case {
    const char* text;
    bool error;
  };
  const Case cases[] = {{"error 2024-01-02T03:04:05+09:00", true},
                        {"error\t2024", true},
                        {"error", false},
                        {"Error 2024", false},
                        {"normal 2024", false},
                        {"", false},
                        {"  error   x  ", true}};
  for (const Case& c : cases) EXPECT_EQ(parse_server_status(c.text).error, c.error) << c.text;
  EXPECT_EQ(parse_server_status("error 2024-01-02T03:04:05+09:00").date,
            "2024-01-02T03:04:05+09:00");
  // Leading blanks alone do no harm, as the last case of the table shows, so it is the distance of
  // 600 that hides the word here.
  std::string late(600, ' ');
  late += "error x";
  EXPECT_FALSE(parse_server_status(late).error);  // only the first 510 characters count
}

// ------------------------------------------------------------ the record

TEST(Record, LayoutAndRoundTrip) {
  PartsRecord r;
  r.eid = "eid2024010203040512345";
  r.active = 1;
  r.count = 7;
  r.first_date = -1;
  r.last_date = 1700000000;
  // Longer than its field: 1023 characters are kept. The flag below is cut to 15 in the same way.
  r.fru = std::string(2000, 'f');
  r.phypath = "/p";
  r.flag = "analysis-too-long-flag";
  r.summary = "sum";
  r.level = "1st";
  r.type = "error";
  r.reflog = "messages";
  r.operation = "E3890";
  std::string b = r.encode();
  ASSERT_EQ(b.size(), kRecordSize);
  // The layout is fixed by byte offsets, summary at 2112 and count at 36. Moving a field would
  // make records already stored unreadable, so the offsets are checked as numbers.
  EXPECT_EQ(std::string(b.data() + 2112, 3), "sum");
  EXPECT_EQ(b[2112 + 3], '\0');
  int32_t count;
  // Copied out because the buffer promises no alignment for an int; the count is stored in the
  // byte order of the machine.
  std::memcpy(&count, b.data() + 36, 4);
  EXPECT_EQ(count, 7);
  RecordView v(b.data());
  EXPECT_EQ(v.fru().size(), 1023u);
  EXPECT_EQ(v.flag(), "analysis-too-lo");
  EXPECT_EQ(v.first_date(), -1);
  PartsRecord back = v.decode();
  EXPECT_EQ(back.eid, r.eid);
  EXPECT_EQ(back.operation, "E3890");
  // The decoded record holds the cut texts and so differs from r. Encoding it again must still
  // give the same bytes, which shows that cutting happens once and that no stray bytes get into
  // the record.
  EXPECT_EQ(back.encode(), b);
}

TEST(Record, EidForm) {
  kit::ScopedEnv tz("TZ", "UTC0");
  // The parts are "eid", the local time 19700101000000 and the number padded to five digits,
  // 00042.
  EXPECT_EQ(make_eid(0, 42), "eid1970010100000000042");
  EXPECT_TRUE(eid_is_plain("eid1970010100000000042"));
  // An id that contains path characters is refused, and so is an empty one.
  EXPECT_FALSE(eid_is_plain("../x"));
  EXPECT_FALSE(eid_is_plain(""));
}

}  // namespace
