// Patrol's messages and logs: the message-file loader of both forms, the typed formatter,
// the router's destinations and the debug rule, the log buffers with their generations, the
// backup at an error exit, the system-log collection and the padiag monitor messages.
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "patrol/msgfile.h"
#include "patrol/msgformat.h"
#include "tests/kit/kit.h"
#include "tests/kit/small_tmpfs.h"
#include "tests/patrol/patrol_fixture.h"

namespace {

using namespace qlx::patrol;
using patrol_test::Rig;

TEST(MessageFile, PatrolFormTakesOnlyPatrolNumbers) {
  struct Case {
    const char* line;
    bool taken;
    const char* text;
  } cases[] = {
      {"\"E3890\",\"Disk error %s\";", true, "Disk error %s"},
      {"\"I0300\",\"online message\";", false, ""},  // fourth character not 8
      {"\"E3810\",\"not patrol\";", false, ""},      // fifth character 1
      {"\"W2896\",\"no semicolon\"", true, ""},      // no semicolon: empty text
      {"\"X3890\",\"bad letter\";", false, ""},
      {"E3890,\"no quote\";", false, ""},
      {"\"E3890 \"x\";", false, ""},        // seventh character not a quote
      {"\"I0807\",\"a;b\";", true, "a;b"},  // the last semicolon counts
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto e = parse_patrol_message_line(c.line);
    EXPECT_EQ(e.has_value(), c.taken) << c.line;
    if (e && c.taken) {
      EXPECT_EQ(e->text, c.text) << c.line;
    }
  }
  // A text of 79 characters between its quotes fits whole; a longer one is cut.
  std::string t79(79, 'a');
  auto e = parse_patrol_message_line("\"E3890\",\"" + t79 + "\";");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, t79);
  auto e2 = parse_patrol_message_line("\"E3890\",\"" + std::string(100, 'b') + "\";");
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->text, "");  // the semicolon lies beyond the 81 characters looked at
}

TEST(MessageFile, BothFormsFromOneLoader) {
  kit::QlxTree tree;
  std::string path = tree.put(tree.data, "pat_msge.txt",
                              "# comment\n\"E3890\",\"first\";\n\"I0300\",\"online\";\n"
                              "garbage line\n\"W2896\",\"second\";\n");
  auto patrol = load_message_file(path, MsgFileForm::Patrol);
  ASSERT_TRUE(patrol);
  ASSERT_EQ(patrol->size(), 2u);
  EXPECT_EQ((*patrol)[0].number, "E3890");
  EXPECT_EQ((*patrol)[1].text, "second");
  auto test = load_message_file(path, MsgFileForm::TestProgram);
  ASSERT_TRUE(test);
  ASSERT_EQ(test->size(), 3u);  // every quoted line
  EXPECT_EQ((*test)[1].number, "I0300");
  EXPECT_EQ((*test)[1].text, "online");
  int err = 0;
  EXPECT_FALSE(load_message_file(tree.data + "/missing.txt", MsgFileForm::Patrol, &err));
  EXPECT_EQ(err, ENOENT);
  std::string none = tree.put(tree.data, "none.txt", "no quoted line\n");
  EXPECT_FALSE(load_message_file(none, MsgFileForm::TestProgram));
  // At most 128 entries in the patrol form.
  std::string many;
  for (int i = 0; i < 200; ++i) many += "\"E3890\",\"m" + std::to_string(i) + "\";\n";
  auto capped = load_message_file(tree.put(tree.data, "many.txt", many), MsgFileForm::Patrol);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 128u);
}

TEST(MsgFormat, ConversionsWithTypedArguments) {
  EXPECT_EQ(format_message("a %s b %d", {"x", 42}), "a x b 42");
  EXPECT_EQ(format_message("%-6s|%6s|%.2s", {"ab", "cd", "xyz"}), "ab    |    cd|xy");
  EXPECT_EQ(format_message("0x%08x %X %o %%", {255, 255, 8}), "0x000000ff FF 10 %");
  EXPECT_EQ(format_message("%x", {-1}), "ffffffff");
  EXPECT_EQ(format_message("%llx", {0x123456789abcULL}), "123456789abc");
  EXPECT_EQ(format_message("%03d.%03d", {12, 345}), "012.345");
  EXPECT_EQ(format_message("%5d|%-5d|%+d", {-3, 4, 5}), "   -3|4    |+5");
  EXPECT_EQ(format_message("%s %s", {"one"}), "one ");  // a missing argument prints nothing
  EXPECT_EQ(format_message("%d", {"text"}), "0");       // a text for a number
  EXPECT_EQ(format_message("%n %q", {}), "%n %q");      // unknown conversions stay
  EXPECT_EQ(format_message("100%", {}), "100%");
  EXPECT_EQ(snprintfx(6, "%s-%d", "abcd", 12), "abcd-");
  EXPECT_EQ(snprintfx(0, "%s", "x"), "");
}

TEST(Router, DestinationsAndTheDebugRule) {
  Rig r;
  auto& p = *r.p;
  // pat_dbg without the debug word: nothing, 0.
  EXPECT_EQ(p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "T1100", {"hidden"}), 0);
  EXPECT_TRUE(p.log_buffer("pat_dbg")->empty());
  // Neither a format nor a number, or an unknown number: -1 and nothing written.
  EXPECT_EQ(p.ptl_printf(kRouteTrc, nullptr, "text"), -1);
  EXPECT_EQ(p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "E9999"), -1);
  EXPECT_EQ(p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L9999"), -1);
  EXPECT_TRUE(p.log_buffer("pat_trc")->empty());
  // A numbered message as an event.
  EXPECT_EQ(p.ptl_printf(kIsNumber | kRouteEvent, nullptr, "W2895", {"QLX_data"}), 0);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0], "W2895:Environment variable<<QLX_data>> not found\n");
  // A built-in number to pat_trc: the line form.
  p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1951", {"/x/y", " "});
  std::string line = *p.log_buffer("pat_trc");
  EXPECT_EQ(line.substr(0, 6), "host1,");
  EXPECT_NE(line.find(",patrol              ,L1951,patrol          ,  file name : /x/y \n"),
            std::string::npos)
      << line;
  // A relayed text with its origin: never a format.
  MsgOrigin o;
  o.time_stamp = "10/04/07 16:23:53";
  o.program = "diskprobe";
  o.msgno = "E3890";
  o.device = "/dev/sdb";
  p.ptl_printf(kIsFormat | kRouteLog | kRouteEvent, &o, "%s", {"100% %s %n done"});
  EXPECT_EQ(r.events.back(), "E3890:100% %s %n done\n");
  EXPECT_EQ(*p.log_buffer("pat_log"),
            "host1,10/04/07 16:23:53        ,diskprobe           ,E3890,/dev/sdb        ,100% %s "
            "%n done\n");
  // With the debug word pat_dbg is written.
  p.entry_cmd = kModeStart | kDebugBit;
  p.ptl_printf(kIsFormat | kRouteDbg, nullptr, "dbg %d", {7});
  EXPECT_NE(kit::read_file(r.tree.log + "/pat_dbg0.log").find(",L1000,patrol          ,dbg 7\n"),
            std::string::npos);
}

TEST(Router, TimeStampFormat) {
  Rig r;
  struct tm tm {};
  tm.tm_year = 110;
  tm.tm_mon = 3;
  tm.tm_mday = 7;
  tm.tm_hour = 16;
  tm.tm_min = 23;
  tm.tm_sec = 53;
  tm.tm_isdst = -1;
  r.clock.set(mktime(&tm), 12345000);
  EXPECT_EQ(r.p->make_time_stamp(), "10/04/07 16:23:53 012.345");
}

TEST(Logs, LongLineIsWrittenWholeOnItsOwn) {
  Rig r;
  auto& p = *r.p;
  p.ptl_printf(kIsFormat | kRouteLog, nullptr, "short");
  std::string big(5000, 'x');
  // The router's own buffer holds 2047 characters of a short format...
  p.ptl_printf(kIsFormat | kRouteLog, nullptr, "%s", {big});
  EXPECT_NE(p.log_buffer("pat_log")->find(std::string(2047, 'x') + "\n"), std::string::npos);
  // ...while a log line longer than the log buffer is written whole.
  p.ptl_output_logfile("pat_log", "h,", "t", "prog", "L1000", "dev", big);
  std::string file = kit::read_file(r.tree.log + "/pat_log0.log");
  EXPECT_NE(file.find("short\n"), std::string::npos);
  EXPECT_NE(file.find(big + "\n"), std::string::npos);
  EXPECT_TRUE(p.log_buffer("pat_log")->empty());
}

TEST(Logs, BufferFlushesWhenFull) {
  Rig r;
  auto& p = *r.p;
  for (int i = 0; i < 60; ++i) p.ptl_printf(kIsFormat | kRouteLog, nullptr, "line %d", {i});
  std::string file = kit::read_file(r.tree.log + "/pat_log0.log");
  const std::string& pending = *p.log_buffer("pat_log");
  EXPECT_FALSE(file.empty());
  EXPECT_LE(pending.size(), 4095u);
  // Nothing lost: every line is either in the file or pending, in order.
  std::string all = file + pending;
  size_t pos = 0;
  for (int i = 0; i < 60; ++i) {
    size_t at = all.find(",line " + std::to_string(i) + "\n", pos);
    ASSERT_NE(at, std::string::npos) << i;
    pos = at;
  }
  p.flush_all_logs();
  EXPECT_EQ(kit::read_file(r.tree.log + "/pat_log0.log"), all);
}

TEST(Logs, GenerationsShiftAndTheOldestGoes) {
  Rig r;
  auto& p = *r.p;
  const std::string& L = r.tree.log;
  // Generation 0 200 bytes short of the limit, a pending text of 400 bytes: generation 0
  // moves to 1 and the text starts a new generation 0.
  kit::write_file(L + "/pat_log0.log", std::string(512 * 1024 - 200, 'a'));
  kit::write_file(L + "/pat_log1.log", "gen1");
  p.ptl_printf(kIsFormat | kRouteLog, nullptr, "%s", {std::string(300, 'n')});
  ASSERT_EQ(p.ptl_flush_buff("pat_log"), 0);
  EXPECT_EQ(kit::read_file(L + "/pat_log1.log").size(), 512u * 1024 - 200);
  EXPECT_EQ(kit::read_file(L + "/pat_log2.log"), "gen1");
  EXPECT_NE(kit::read_file(L + "/pat_log0.log").find(std::string(300, 'n')), std::string::npos);
  // All four present and over the limit: the first flush removes generation 3 and appends,
  // the next one shifts.
  kit::write_file(L + "/pat_log0.log", std::string(512 * 1024, 'z'));
  kit::write_file(L + "/pat_log3.log", "gen3");
  p.ptl_printf(kIsFormat | kRouteLog, nullptr, "first");
  ASSERT_EQ(p.ptl_flush_buff("pat_log"), 0);
  EXPECT_FALSE(kit::exists(L + "/pat_log3.log"));
  EXPECT_NE(kit::read_file(L + "/pat_log0.log").find(",first\n"), std::string::npos);
  p.ptl_printf(kIsFormat | kRouteLog, nullptr, "second");
  ASSERT_EQ(p.ptl_flush_buff("pat_log"), 0);
  EXPECT_EQ(kit::read_file(L + "/pat_log3.log"), "gen1");
  EXPECT_NE(kit::read_file(L + "/pat_log1.log").find(",first\n"), std::string::npos);
  EXPECT_NE(kit::read_file(L + "/pat_log0.log").find(",second\n"), std::string::npos);
  EXPECT_EQ(kit::read_file(L + "/pat_log0.log").find(",first\n"), std::string::npos);
}

TEST(Logs, FailedFlushKeepsTheTextAndReports) {
  Rig r;
  auto& p = *r.p;
  p.log_dir = r.tree.log + "/missing";
  p.ptl_printf(kIsFormat | kRouteTrc, nullptr, "keep me");
  EXPECT_EQ(p.ptl_flush_buff("pat_trc"), -1);
  EXPECT_NE(p.log_buffer("pat_trc")->find("keep me"), std::string::npos);
  ASSERT_GE(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].rfind("E3895:System call error <<fopen>>, errno:<<", 0), 0u);
  EXPECT_EQ(r.events[1], "E3899:<<file name = " + p.log_dir + "/pat_trc0.log>>\n");
  p.log_dir = r.tree.log;
  EXPECT_EQ(p.ptl_flush_buff("pat_trc"), 0);
  EXPECT_NE(kit::read_file(r.tree.log + "/pat_trc0.log").find("keep me"), std::string::npos);
  EXPECT_EQ(p.ptl_output_logfile("pat_xxx", "h,", "t", "p", "L1000", "d", "x"), -1);
}

TEST(Logs, BackupAtAnErrorExit) {
  Rig r;
  auto& p = *r.p;
  kit::write_file(r.tree.log + "/pat_log0.log", "log zero\n");
  kit::write_file(r.tree.log + "/pat_trc0.log", "trc zero\n");
  EXPECT_EQ(p.ptl_exit(1), 1);
  EXPECT_EQ(kit::read_file(r.tree.log + "/pat_loge.log"), "log zero\n");
  EXPECT_EQ(kit::read_file(r.tree.log + "/pat_trce.log"), "trc zero\n");
  EXPECT_FALSE(kit::exists(r.tree.log + "/pat_logb.log"));
  EXPECT_FALSE(kit::exists(r.tree.log + "/pat_trcb.log"));
  // Status 0 makes no backup.
  kit::write_file(r.tree.log + "/pat_log0.log", "changed\n");
  p.ptl_exit(0);
  EXPECT_EQ(kit::read_file(r.tree.log + "/pat_loge.log"), "log zero\n");
}

TEST(Logs, CopyPartOfFile) {
  kit::QlxTree tree;
  std::string in = tree.put(tree.temp, "in", "a\nBEGIN x\nb\nEND\nc\n");
  struct Case {
    const char* begin;
    const char* end;
    long count;
    const char* out;
  } cases[] = {
      {nullptr, nullptr, 5, "a\nBEGIN x\nb\nEND\nc\n"},
      {"BEGIN", "END", 2, "BEGIN x\nb\n"},
      {nullptr, "END", 3, "a\nBEGIN x\nb\n"},
      {"NOPE", nullptr, -1, ""},
  };
  for (const auto& c : cases) {
    std::FILE* fi = std::fopen(in.c_str(), "r");
    std::string outp = tree.temp + "/out";
    std::FILE* fo = std::fopen(outp.c_str(), "w");
    EXPECT_EQ(Patrol::copy_part_of_file(fo, fi, c.begin, c.end), c.count);
    std::fclose(fi);
    std::fclose(fo);
    EXPECT_EQ(kit::read_file(outp), c.out);
  }
}

TEST(SystemLog, CollectionAndSend) {
  Rig r;
  auto& p = *r.p;
  std::string path = r.tree.log + "/pat_sys.log";
  kit::write_file(path, "old line\n");
  ASSERT_EQ(p.ptl_system_logging("I0807", "collection start"), 0);
  ASSERT_EQ(p.ptl_system_logging(nullptr, "plain"), 0);
  ASSERT_EQ(p.ptl_system_logging("L1000", "plain2"), 0);
  ASSERT_EQ(p.ptl_system_logging("W2896", "warn %s"), 0);
  EXPECT_TRUE(r.syslog_lines.empty());
  ASSERT_EQ(p.ptl_system_logging("E0809", "the end"), 0);
  std::vector<std::string> want = {"I0807:ZNPKqlx collection start", "plain", "plain2",
                                   "W2896:ZNPKqlx warn %s", "E0809: the end"};
  EXPECT_EQ(r.syslog_lines, want);
  EXPECT_EQ(kit::read_file(path),
            "I0807:ZNPKqlx collection start\nplain\nplain2\nW2896:ZNPKqlx "
            "warn %s\nE0809: the end\n");
  // A collection that cannot be written.
  p.log_dir = r.tree.log + "/missing";
  EXPECT_EQ(p.ptl_system_logging("W2896", "x"), -1);
  EXPECT_EQ(r.events.back(), "E3899:<<file name = " + p.log_dir + "/pat_sys.log>>\n");
}

// The collection is kept like the logs: past the size limit it moves on to pat_sys.log.0 and
// so on, four files in all, and E0809 sends the current one.
TEST(SystemLog, TheCollectionIsCappedLikeTheLogs) {
  Rig r;
  auto& p = *r.p;
  p.max_log_size = 1;  // kilobyte
  std::string path = r.tree.log + "/pat_sys.log";
  const std::string text(40, 'w');
  for (int i = 0; i < 300; ++i) ASSERT_EQ(p.ptl_system_logging("W2896", text), 0);
  for (const char* f : {"pat_sys.log", "pat_sys.log.0", "pat_sys.log.1", "pat_sys.log.2"}) {
    ASSERT_TRUE(kit::exists(r.tree.log + "/" + f)) << f;
    EXPECT_LE(kit::read_file(r.tree.log + "/" + f).size(), 1024u) << f;
  }
  EXPECT_FALSE(kit::exists(r.tree.log + "/pat_sys.log.3"));
  ASSERT_EQ(p.ptl_system_logging("E0809", "the end"), 0);
  EXPECT_LE(r.syslog_lines.size(), 1024u / (text.size() + 14) + 1);
  EXPECT_EQ(r.syslog_lines.back(), "E0809: the end");
  // I0807 starts a new collection as before.
  ASSERT_EQ(p.ptl_system_logging("I0807", "new"), 0);
  EXPECT_EQ(kit::read_file(path), "I0807:ZNPKqlx new\n");
}

// A rig whose logs go to a directory on a tmpfs of 1 MiB of its own (root only), to be
// filled by the test.
class LogsOnASmallDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kit::SmallTmpfs::available()) GTEST_SKIP() << kit::SmallTmpfs::why_not();
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    fs.emplace(dir, 1 << 20);
    r.p->log_dir = dir;
  }

  Rig r;
  const std::string dir = r.tree.temp + "/smalllog";
  std::optional<kit::SmallTmpfs> fs;
};

// With the log directory full, the failing writes of the logs and of the collection are told
// once each in a run, not once for every line that cannot be written.
TEST_F(LogsOnASmallDisk, AFullLogDiskIsReportedOnce) {
  auto& p = *r.p;
  fs->fill();
  for (int i = 0; i < 2000; ++i) {
    p.ptl_printf(kIsFormat | kRouteTrc | kRouteLog, nullptr, "line %d of a run on a full disk",
                 {i});
    p.ptl_system_logging("W2896", "collected");
  }
  auto count = [&](const std::string& prefix) {
    return std::count_if(r.events.begin(), r.events.end(),
                         [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  };
  // pat_trc0.log, pat_log0.log and pat_sys.log: one report each.
  EXPECT_EQ(count("E3899:<<file name = " + dir + "/pat_trc0.log>>"), 1);
  EXPECT_EQ(count("E3899:<<file name = " + dir + "/pat_log0.log>>"), 1);
  EXPECT_EQ(count("E3899:<<file name = " + dir + "/pat_sys.log>>"), 1);
  EXPECT_LE(r.events.size(), 6u);
  // The lines were not lost: with room again they are written.
  fs->drop_filler();
  EXPECT_EQ(p.ptl_flush_buff("pat_trc"), 0);
  EXPECT_NE(kit::read_file(dir + "/pat_trc0.log").find("line 1999 of a run on a full disk"),
            std::string::npos);
}

// A flush that the full disk cut short keeps only what did not reach the file: the retry
// writes each line once, never the part that was already written again.
TEST_F(LogsOnASmallDisk, ARetriedFlushWritesOnlyWhatWasLeft) {
  auto& p = *r.p;
  // Generation 0 holds part of a page: with the disk full, a write fills that page and stops.
  const std::string before(1000, 'o');
  kit::write_file(dir + "/pat_trc0.log", before);
  fs->fill();
  int lines = 0;
  while (p.log_buffer("pat_trc")->size() + 200 < Patrol::kLogBuffer)
    p.ptl_printf(kIsFormat | kRouteTrc, nullptr, "numbered line %04d", {lines++});
  const std::string pending = *p.log_buffer("pat_trc");
  ASSERT_GT(pending.size(), 4096u - before.size());  // more than the page has room for
  EXPECT_EQ(p.ptl_flush_buff("pat_trc"), -1);
  ASSERT_FALSE(r.events.empty());
  EXPECT_EQ(r.events[0].rfind("E3895:System call error <<fwrite>>, errno:<<28>>", 0), 0u);
  const size_t reached = kit::read_file(dir + "/pat_trc0.log").size() - before.size();
  ASSERT_GT(reached, 0u);  // the write was cut, not refused
  EXPECT_EQ(*p.log_buffer("pat_trc"), pending.substr(reached));
  fs->drop_filler();
  EXPECT_EQ(p.ptl_flush_buff("pat_trc"), 0);
  EXPECT_EQ(kit::read_file(dir + "/pat_trc0.log"), before + pending);
}

// While a log cannot be written, its pending text stays within max_pending_log: the newest
// whole lines are kept, the drop is traced once, and the total when the log works again.
TEST(Logs, PendingTextOfAnUnwritableLogIsBounded) {
  Rig r;
  auto& p = *r.p;
  p.log_dir = r.tree.log + "/missing";
  const int n = 7000;  // about 660 kilobytes of lines
  for (int i = 0; i < n; ++i) p.ptl_printf(kIsFormat | kRouteTrc, nullptr, "pending line %d", {i});
  const std::string& buf = *p.log_buffer("pat_trc");
  EXPECT_LE(buf.size(), p.max_pending_log);
  EXPECT_GT(buf.size(), p.max_pending_log - 200);
  EXPECT_EQ(buf.rfind("host1,", 0), 0u);  // whole lines
  EXPECT_NE(buf.find(",pending line " + std::to_string(n - 1) + "\n"), std::string::npos);
  EXPECT_EQ(buf.find(",pending line 0\n"), std::string::npos);
  auto count = [&](const std::string& what) {
    std::string t = r.trace_text();
    size_t c = 0;
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++c;
    return c;
  };
  EXPECT_EQ(count("pat_trc cannot be written: its oldest pending text is dropped"), 1u);
  // Written again: the newest lines reach the file and the total dropped is traced once.
  p.log_dir = r.tree.log;
  EXPECT_EQ(p.ptl_flush_buff("pat_trc"), 0);
  const std::string file = kit::read_file(r.tree.log + "/pat_trc0.log");
  EXPECT_NE(file.find(",pending line " + std::to_string(n - 1) + "\n"), std::string::npos);
  EXPECT_EQ(count("pat_trc is written again; "), 1u);
  EXPECT_EQ(count(" bytes of its pending text were dropped while it could not be written."), 1u);
}

TEST(SystemLog, LinesReachAPrivateDevLog) {
  if (!kit::PrivateSyslog::available()) GTEST_SKIP() << kit::PrivateSyslog::why_not();
  kit::PrivateSyslog sys;
  kit::QlxTree tree;
  kit::RunOptions o;
  o.env = tree.env();
  auto res = sys.run(
      {kit::program("patrol_syslog_driver"), "I0807", "first", "-", "second %s", "E0809", "last"},
      o);
  ASSERT_EQ(res.exit_code, 0) << res.err;
  ASSERT_TRUE(sys.wait_for(3));
  auto got = sys.received();
  ASSERT_EQ(got.size(), 3u);
  // <11>: facility user, priority err; identity QLX with the process id.
  const char* want[] = {"I0807:ZNPKqlx first", "second %s", "E0809: last"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].rfind("<11>", 0), 0u) << got[i];
    EXPECT_NE(got[i].find("QLX["), std::string::npos) << got[i];
    EXPECT_EQ(got[i].substr(got[i].size() - std::string(want[i]).size()), want[i]) << got[i];
  }
}

TEST(Monitor, PadiagMessageTexts) {
  PadiagMsg m;
  m.pass = 3;
  m.start_time = "2010-04-07T16:23:53+09:00";
  m.end_time = "2010-04-07T17:23:53+09:00";
  m.errmsg = " bad block";
  m.level = 3;
  m.progress = 50;
  m.start_lba = 0x1000;
  m.end_lba = 0x2000;
  std::string body, extra;
  EXPECT_EQ(Patrol::make_eventlog_msg(body, extra, 7, 0, "/CPU", m), 0);
  EXPECT_EQ(body, "1043:cpu diagnostics started.(model:\"%s\" serial:\"%s\" %s");
  EXPECT_EQ(extra, "component:\"/CPU\" start_time:\"2010-04-07T16:23:53+09:00\")");
  EXPECT_EQ(Patrol::make_eventlog_msg(body, extra, 8, 0, "/CPU", m), 1);
  EXPECT_EQ(extra,
            "component:\"/CPU\" pass:\"3\" start_time:\"2010-04-07T16:23:53+09:00\" "
            "end_time:\"2010-04-07T17:23:53+09:00\")");
  EXPECT_EQ(Patrol::make_eventlog_msg(body, extra, 10, -1, "/DIMM", m), 2);
  EXPECT_EQ(body, "1055:memory diagnostics failed.(model:\"%s\" serial:\"%s\" %s");
  EXPECT_EQ(extra,
            "component:\"/DIMM\" pass:\"3\" errmsg:\" bad block\" start_time:\"2010-04-07T"
            "16:23:53+09:00\" end_time:\"2010-04-07T17:23:53+09:00\")");
  EXPECT_EQ(Patrol::make_eventlog_msg(body, extra, 12, 0, "/sd", m), 3);
  EXPECT_EQ(body, "1064:disk diagnostics completed.(model:\"%s\" serial:\"%s\" %s");
  EXPECT_EQ(extra,
            "component:\"/sd\" pass:\"3\" progress:\"50%\" start_lba:\"0x0000000000001000\" "
            "end_lba:\"0x0000000000002000\" start_time:\"2010-04-07T16:23:53+09:00\" "
            "end_time:\"2010-04-07T17:23:53+09:00\")");
  m.level = 2;
  EXPECT_EQ(Patrol::make_eventlog_msg(body, extra, 12, -1, "/sd", m), 4);
  EXPECT_EQ(extra.find("progress"), std::string::npos);
  EXPECT_EQ(Patrol::make_eventlog_msg(body, extra, 13, 0, "/sd", m), -1);
}

TEST(Monitor, PadiagMrxEventSendsOrSaysWhy) {
  Rig r;
  auto& p = *r.p;
  PadiagMsg m;
  m.start_time = "T0";
  p.padiag_mrx_event("padiaghddstart", 8, "/phys/sdb", m);
  ASSERT_EQ(r.mrx.size(), 1u);
  EXPECT_EQ(r.mrx[0].first, "1063:disk diagnostics started.(model:\"%s\" serial:\"%s\" %s");
  EXPECT_EQ(r.mrx[0].second, "component:\"/phys/sdb\" start_time:\"T0\")");
  p.padiag_mrx_event("padiagdiskprobe", 4, "/phys/sdb", m);  // result 4: nothing
  p.padiag_mrx_event("padiagother", 8, "/phys/sdb", m);
  p.padiag_mrx_event("padiagcpustart", 8, nullptr, m);
  EXPECT_EQ(r.mrx.size(), 1u);
  r.mrx_result = -2;
  p.padiag_mrx_event("padiagmemprobe", 5, "/DIMM", m);
  EXPECT_EQ(r.mrx.size(), 2u);
  EXPECT_TRUE(r.traced("[padiag_mrx_event] Not OK, Complete, Error"));
  EXPECT_TRUE(r.traced("[padiag_mrx_event] Unknown diag = [padiagother]"));
  EXPECT_TRUE(r.traced("[padiag_mrx_event] Warning : device_name = [null]."));
  EXPECT_TRUE(r.traced("[padiag_mrx_event] Warning : disabled by mrx.conf."));
  EXPECT_TRUE(r.traced("[padiag_mrx_event] msg_id = [1055]"));
}

TEST(Messages, MissingMessageFileEndsWithStatusOne) {
  Rig r(false);
  auto& p = *r.p;
  EXPECT_EQ(p.ptl_set_msglist(), 1);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0], "E3899:<<file name = " + r.tree.data + "/pat_msge.txt>>\n");
  std::string trc = *p.log_buffer("pat_trc");
  EXPECT_NE(trc.find(",E3895,patrol          ,System call error <<fopen>>, errno:<<2>>\n"),
            std::string::npos)
      << trc;
  EXPECT_NE(trc.find("  open mode : \"r\""), std::string::npos);
}

}  // namespace
