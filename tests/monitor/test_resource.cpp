// mrx_resource: record times, dropping old records, the CPU measurement, and whole runs
// against stand-in report scripts and a loopback monitor.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "common/ini.h"
#include "monitor/resource.h"
#include "tests/kit/kit.h"
#include "tests/kit/tcp_sink.h"
#include "tests/monitor/fixture.h"

namespace {

using qlx::mrx::Session;

// Formats in local time, the zone in which the record time check below compares its result with
// mktime. The text is 19 characters long for four-digit years, so it fits the buffer with room to
// spare.
std::string stamp(time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// Builds a record as it stands in the report file: the mark line, the time line, then the body as
// given. The body must bring its own line ends, because the next record is simply appended to it.
std::string record(time_t t, const std::string& body) {
  return "<TIME>\r\n" + stamp(t) + "\r\n" + body;
}

TEST(ResourceTime, RecordTimeChecks) {
  using qlx::mrx::record_time;
  // The cases sit on the borders of the accepted range. 2000/01/01 00:00:00 passes and the second
  // before it does not, which pins the lowest year. 2024 is a leap year and 2100 is not, since a
  // century must divide by 400. A trailing CR LF is allowed, but a time without seconds is not.
  struct Case {
    const char* line;
    bool ok;
  } cases[] = {
      {"2026/12/17 10:20:30", true},  {"2026/12/17 10:20:30\r\n", true},
      {"2024/02/29 00:00:00", true},  {"2000/01/01 00:00:00", true},
      {"2010/02/30 12:00:00", false}, {"2023/02/29 12:00:00", false},
      {"2100/02/29 12:00:00", false}, {"2026/04/31 12:00:00", false},
      {"1999/12/31 23:59:59", false}, {"2026/13/01 00:00:00", false},
      {"2026/00/01 00:00:00", false}, {"2026/12/00 00:00:00", false},
      {"2026/12/17 24:00:00", false}, {"2026/12/17 10:60:00", false},
      {"2026/12/17 10:20:60", false}, {"2026/12/17 10:20", false},
      {"abcd/12/17 10:20:30", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(record_time(c.line).has_value(), c.ok) << c.line;
  // A valid time must also convert to the right moment. tm_year counts from 1900 and tm_mon from
  // 0, so 11 is December.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 17;
  tm.tm_hour = 10;
  tm.tm_min = 20;
  tm.tm_sec = 30;
  // Lets mktime work out whether daylight saving applies, so the expected value holds in whatever
  // zone the test runs.
  tm.tm_isdst = -1;
  EXPECT_EQ(record_time("2026/12/17 10:20:30"), std::mktime(&tm));
}

// The session and the path are built from the tree, so the tree must stay declared first. The
// current time is read once, so that the ages of the records and the cut-off passed to
// drop_old_records refer to the same moment.
class Drop : public ::testing::Test {
 protected:
  kit::QlxTree tree;
  Session s{tree.dirs()};
  std::string path = tree.temp + "/report.log";
  time_t now = std::time(nullptr);
};

TEST_F(Drop, OldRecordsGoTheRestStays) {
  // One record an hour old and one from now, both inside a limit of one day. They are kept as one
  // string so that the file can be compared byte for byte after the two-day-old record in front is
  // gone.
  const std::string recent = record(now - 3600, "<CPU>\r\n5\r\n") + record(now, "<CPU>\r\n6\r\n");
  kit::write_file(path, record(now - 2 * 86400L, "<CPU>\r\n1\r\n") + recent);
  ASSERT_EQ(qlx::mrx::drop_old_records(s, path, now, 1), 0);
  EXPECT_EQ(kit::read_file(path), recent);

  // Nothing old: untouched (the same file).
  struct stat before {};
  ::stat(path.c_str(), &before);
  ASSERT_EQ(qlx::mrx::drop_old_records(s, path, now, 1), 0);
  struct stat after {};
  ::stat(path.c_str(), &after);
  // Equal contents alone would not show a rewrite. A file replaced by a new copy would have
  // another inode number.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(kit::read_file(path), recent);

  // keep_log_days 3 keeps a 2-day-old record.
  const std::string two_days = record(now - 2 * 86400L, "x\r\n");
  kit::write_file(path, two_days);
  ASSERT_EQ(qlx::mrx::drop_old_records(s, path, now, 3), 0);
  EXPECT_EQ(kit::read_file(path), two_days);

  // Missing file: nothing to do.
  ::unlink(path.c_str());
  EXPECT_EQ(qlx::mrx::drop_old_records(s, path, now, 1), 0);
  EXPECT_FALSE(kit::exists(path));
}

// When each record is too old the file is emptied but stays in place, unlike the case below where
// the first time is unreadable.
TEST_F(Drop, OnlyOldRecordsLeaveAnEmptyFile) {
  kit::write_file(path, record(now - 5 * 86400L, "a\r\n") + record(now - 2 * 86400L, "b\r\n"));
  ASSERT_EQ(qlx::mrx::drop_old_records(s, path, now, 1), 0);
  EXPECT_TRUE(kit::exists(path));
  EXPECT_EQ(kit::read_file(path), "");
}

// What is left depends on where the unreadable time stands. In the first record it costs the whole
// file; after a dropped record it leaves an empty one. The call returns 0 either way, so a damaged
// report does not count as an error.
TEST_F(Drop, ABadTimeRemovesTheFile) {
  kit::write_file(path, "<TIME>\r\n2010/02/30 12:00:00\r\nbody\r\n");
  ASSERT_EQ(qlx::mrx::drop_old_records(s, path, now, 1), 0);
  EXPECT_FALSE(kit::exists(path));
  // After a dropped record: an empty file again.
  kit::write_file(path, record(now - 2 * 86400L, "a\r\n") + "<TIME>\r\n2026/1\r\n");
  ASSERT_EQ(qlx::mrx::drop_old_records(s, path, now, 1), 0);
  EXPECT_TRUE(kit::exists(path));
  EXPECT_EQ(kit::read_file(path), "");
  // A "<TIME>" line at the end with nothing after it.
  kit::write_file(path, "junk\n<TIME>\n");
  // Here the text in front of the mark goes too, and lines ending in a bare LF are recognised.
  ASSERT_EQ(qlx::mrx::drop_old_records(s, path, now, 1), 0);
  EXPECT_FALSE(kit::exists(path));
}

TEST(ResourceCpu, BusyPercentAndSampleCounts) {
  using qlx::mrx::CpuTimes;
  // The total takes in the columns after the fourth as well: 100 + 5 + 50 + 800 + 10 + 0 + 5 =
  // 970.
  auto t = qlx::mrx::parse_cpu_line("cpu  100 5 50 800 10 0 5 0 0 0");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->total(), 970u);
  // The label is checked and not just the number of columns. The next line has the right label but
  // too few numbers.
  EXPECT_FALSE(qlx::mrx::parse_cpu_line("intr 1 2 3 4 5"));
  EXPECT_FALSE(qlx::mrx::parse_cpu_line("cpu 1 2"));

  // Interval 1: user 30 + system 10 of 100 -> 40 %; interval 2: user 10 + system 15 of 100 ->
  // 25 %; mean 32.5 -> 32.
  CpuTimes a{{0, 0, 0, 0}}, b{{30, 5, 10, 55}}, c{{40, 5, 25, 130}};
  EXPECT_EQ(qlx::mrx::cpu_busy_percent({a, b, c}), 32);
  // No time passed: the total counts as 1 and the result is held at 0..100.
  EXPECT_EQ(qlx::mrx::cpu_busy_percent({a, a}), 0);
  CpuTimes d{{5, 0, 0, 0}};
  // All 5 ticks that passed are user time, so this is a plain 5 of 5.
  EXPECT_EQ(qlx::mrx::cpu_busy_percent({a, d}), 100);
  // Counters that went backwards or jumped are held too.
  CpuTimes idle{{0, 0, 0, 100}}, busy_back{{50, 0, 0, 0}};
  // User rose by 50 while idle fell by 100, so the total changes by -50. The share is negative and
  // is held at 0; unsigned differences would wrap to huge values instead.
  EXPECT_EQ(qlx::mrx::cpu_busy_percent({idle, busy_back}), 0);
  CpuTimes huge{{1000000000000000000ULL, 0, 0, 0}}, small{{0, 0, 0, 1}};
  // User falls by 10^18, and a hundred times that no longer fits in 64 bits, so the percentage
  // must not be computed with a plain 64-bit product. The true ratio is just above 100 and is held
  // there.
  EXPECT_EQ(qlx::mrx::cpu_busy_percent({huge, small}), 100);

  using qlx::mrx::cpu_sample_count;
  // A missing setting gives 6, or 1 when the second argument is true. Values outside 1 to 30 fall
  // back to 6 even then, as the 31 below shows, so the smaller default is for a missing setting
  // only.
  EXPECT_EQ(cpu_sample_count(std::nullopt, false), 6);
  EXPECT_EQ(cpu_sample_count(std::nullopt, true), 1);
  EXPECT_EQ(cpu_sample_count(0, false), 6);
  EXPECT_EQ(cpu_sample_count(31, true), 6);
  EXPECT_EQ(cpu_sample_count(1, false), 1);
  EXPECT_EQ(cpu_sample_count(30, true), 30);

  // 10 * count + 1 readings, a pause after each.
  int reads = 0, pauses = 0;
  // Each reading adds 10 to user and 30 to idle, so each interval is 10 busy ticks of 40, or 25 %.
  // The counting callbacks replace the real waiting, so the test takes no time.
  qlx::mrx::CpuSource src{[&]() -> std::optional<std::string> {
                            ++reads;
                            return "cpu " + std::to_string(reads * 10) + " 0 0 " +
                                   std::to_string(reads * 30);
                          },
                          [&] { ++pauses; }};
  EXPECT_EQ(qlx::mrx::measure_cpu(2, src), 25);
  EXPECT_EQ(reads, 21);
  EXPECT_EQ(pauses, 21);
  // A source that cannot be read must give no value. A 0 would look like an idle machine.
  qlx::mrx::CpuSource broken{[] { return std::optional<std::string>(); }, [] {}};
  EXPECT_FALSE(qlx::mrx::measure_cpu(1, broken));
}

// ---- whole runs ----

class Resource : public ::testing::Test {
 protected:
  // The registry starts with the running flag at 1, as if a report run had been started, so tests
  // can tell a run that clears the flag from one that leaves it. The monitor is already listening
  // here, so its port can go into the settings.
  void SetUp() override {
    mrxtest::install_standins(tree);
    tree.put(tree.data, "mrx_process_id", mrxtest::registry(4, 1));
    tree.install_program("mrx_resource");
    settings(monitor.port());
  }
  // Writes the settings file anew, so mount sections must be added after this call.
  void settings(int port, const std::string& extra = "") {
    tree.put(tree.config, "mrx_set.ini", mrxtest::settings(port, 4, extra));
  }
  // Adds a section to the existing settings file. The number is padded to three digits, so 1
  // becomes MOUNT001.
  void mount(int i, const std::string& name, const std::string& status) {
    char section[16];
    std::snprintf(section, sizeof section, "MOUNT%03d", i);
    qlx::WritePrivateProfileString(section, "name", name, ini());
    qlx::WritePrivateProfileString(section, "status", status, ini());
  }
  // The default argument makes a test run; an empty list makes a report run, and the two differ in
  // their log lines and in how they treat the running flag. The 60 second deadline lies above the
  // timeout=30 of the settings, so the program's own limit acts first.
  kit::RunResult run(const std::vector<std::string>& args = {"test"}, const kit::Env& extra = {}) {
    std::vector<std::string> argv{tree.bin + "/mrx_resource"};
    argv.insert(argv.end(), args.begin(), args.end());
    kit::RunOptions o;
    o.env = mrxtest::env_of(tree, extra);
    o.env["MRX_CALLS"] = tree.root + "/calls";
    o.deadline = std::chrono::seconds(60);
    return kit::run(argv, o);
  }
  std::string ini() const { return tree.config + "/mrx_set.ini"; }
  std::string report() const { return tree.temp + "/mrx_resource.log"; }
  std::string reg() const { return tree.data + "/mrx_process_id"; }
  // The fallback "?" keeps a missing key apart from both 0 and 1.
  std::string running() const {
    return qlx::GetPrivateProfileString("RUNNING_STATUS", "resource_report", "?", reg());
  }
  // Looks through the four slots the registry was made with; one filled slot is enough.
  bool registered() const {
    for (int i = 0; i < 4; ++i)
      if (qlx::GetPrivateProfileString("PROCESS_ID", std::to_string(i), "", reg()) != "")
        return true;
    return false;
  }
  std::string trace() const { return kit::read_file(tree.log + "/mrx.trc"); }
  // An empty log gives an empty string, so a comparison fails in the ordinary way instead of
  // reading the end of an empty list.
  std::string last_log_line() const {
    auto l = mrxtest::oplog(tree);
    return l.empty() ? "" : l.back();
  }

  kit::QlxTree tree;
  kit::TcpSink monitor;
};

TEST_F(Resource, AllOffSendsHeadAndPlaceholders) {
  auto r = run();
  ASSERT_EQ(r.exit_code, 0) << trace();
  ASSERT_TRUE(monitor.wait_for(1));
  const std::string got = monitor.received()[0];
  ASSERT_GT(got.size(), 16u);
  EXPECT_EQ(got.substr(0, 16), "92qyrgzbxl559532");
  // After the 16 bytes of head come 8 bytes of mark line and 19 of time. The time varies, so it is
  // only checked for validity, and the fixed text is compared from offset 8 + 19 = 27.
  const std::string rec = got.substr(16);
  ASSERT_EQ(rec.substr(0, 8), "<TIME>\r\n");
  EXPECT_TRUE(qlx::mrx::record_time(rec.substr(8, 19)));
  EXPECT_EQ(
      rec.substr(27),
      "\r\n<HOST>\r\nstandin\r\n<CPU>\r\n0\r\n<VPAGE>\r\n0:0\r\n<DISK>\r\n0:0:0\r\n</DISK>\r\n");
  EXPECT_FALSE(kit::exists(report()));  // sent: removed
  EXPECT_FALSE(kit::exists(report() + ".tmp"));
  EXPECT_FALSE(kit::exists(tree.root + "/calls"));  // memory and disk scripts not run
  auto log = mrxtest::oplog(tree);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "[mrx_resource test] start");
  EXPECT_EQ(log[1], "[mrx_resource test] OK");
  EXPECT_FALSE(registered());
  EXPECT_EQ(running(), "1");  // the flag of the report run mrx started: a test run leaves it
  EXPECT_NE(trace().find("there is no MOUNT POINT whose status for resource monitoring is off."),
            std::string::npos);
}

TEST_F(Resource, ScriptsGetTheirArgumentsAsOneWordEach) {
  // The value holds a semicolon and spaces, and a mount name below holds a space. If either went
  // through a shell unquoted it would be split or run as a command; the brackets in the recorded
  // calls show where each argument begins and ends.
  settings(monitor.port(), "memory=1\nmemory_virtual=1; rm -rf x\n");
  mount(0, "/", "1");
  mount(1, "/var", "0");
  mount(2, "/data x", "1");
  // Only status 1 is passed on: neither this 2 nor the 0 of /var appears in the list given to the
  // disk script.
  mount(3, "/gone", "2");
  auto r = run({});  // as resource report starts it: no argument
  ASSERT_EQ(r.exit_code, 0) << trace();
  EXPECT_EQ(kit::read_file(tree.root + "/calls"), "memory 1 [1; rm -rf x]\ndisk 1 [/,/data x]\n");
  ASSERT_TRUE(monitor.wait_for(1));
  const std::string got = monitor.received()[0];
  EXPECT_NE(got.find("<CPU>\r\n0\r\n<VPAGE>\r\n1; rm -rf x:42\r\n<DISK>\r\n/,/data x:10:20\r\n"
                     "</DISK>\r\n"),
            std::string::npos)
      << got;
  EXPECT_EQ(last_log_line(), "[mrx_resource] OK");
  EXPECT_EQ(running(), "0");  // the report run gives its flag back
}

TEST_F(Resource, UnsentReportWaitsForTheNextRun) {
  // Nothing listens on this port, so the record is collected but cannot be delivered.
  settings(kit::free_port());
  auto r = run();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(last_log_line(), "[mrx_resource test] FAIL");
  ASSERT_TRUE(kit::exists(report()));
  const std::string first = kit::read_file(report());
  EXPECT_FALSE(registered());
  EXPECT_EQ(running(), "1");

  // An old record before it is dropped; the next run sends the kept one and its own.
  const time_t now = std::time(nullptr);
  kit::write_file(report(), record(now - 3 * 86400L, "old\r\n") + first);
  settings(monitor.port());
  r = run();
  ASSERT_EQ(r.exit_code, 0) << trace();
  ASSERT_TRUE(monitor.wait_for(1));
  const std::string got = monitor.received()[0];
  // Both records travel behind a single head, the kept one first and unchanged.
  EXPECT_EQ(got.substr(0, 16 + first.size()), "92qyrgzbxl559532" + first);
  EXPECT_EQ(got.find("old"), std::string::npos);
  // The search starts where the kept record ends and must succeed at that very spot, so nothing
  // lies between the two records.
  EXPECT_EQ(got.find("<TIME>", 16 + first.size()), 16 + first.size());
}

TEST_F(Resource, ScriptFailuresEndTheCollection) {
  struct Case {
    kit::Env env;
    std::string trace;
  } cases[] = {
      {{{"MRX_MEMORY_EXIT", "1"}},
       "ERROR: memory.sh NG.(command used in shell failed or dose not exist.)"},
      {{{"MRX_MEMORY_EXIT", "2"}}, "ERROR: memory.sh NG.(parameter error)"},
      {{{"MRX_MEMORY_EXIT", "7"}}, "ERROR: memory.sh NG.(unknown error)"},
      {{{"MRX_DISK_EXIT", "3"}}, "ERROR: disk.sh NG.(no valid mountpoint.)"},
      {{{"MRX_DISK_EXIT", "2"}}, "ERROR: disk.sh NG.(parameter error)"},
  };
  // Memory and one mount point must be switched on, or neither script would be called and their
  // exit codes would have no effect.
  settings(monitor.port(), "memory=1\nmemory_virtual=0\n");
  mount(0, "/", "1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    auto r = run({"test"}, c.env);
    EXPECT_EQ(r.exit_code, 1);
    // The five messages differ, so a line left in the trace by an earlier case cannot satisfy a
    // later one. The added line end makes sure that the message is complete.
    EXPECT_NE(trace().find(c.trace + "\n"), std::string::npos);
    EXPECT_EQ(last_log_line(), "[mrx_resource test] FAIL");
    EXPECT_FALSE(kit::exists(report()));  // no record was made
  }
  // A failed collection must not even open a connection.
  EXPECT_EQ(monitor.accepted(), 0u);

  // A section with status on and no name fails too.
  mount(1, "", "1");
  EXPECT_EQ(run().exit_code, 1);
}

TEST_F(Resource, TimeLimitKillsTheChild) {
  // The measurement alone would take 31 seconds.
  settings(monitor.port(), "cpu=1\ntest_cpu_samplecnt=3\n");
  // The 10 is the length of "timeout=30". Should that text be missing, replace throws, and the
  // test fails instead of running with the long limit.
  tree.put(
      tree.config, "mrx_set.ini",
      kit::read_file(ini()).replace(kit::read_file(ini()).find("timeout=30"), 10, "timeout=1"));
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run();
  EXPECT_EQ(r.exit_code, 2);
  // The bound is well below the 31 seconds of a full measurement (10 * 3 + 1 readings, a second
  // each), so passing it shows that the child was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(last_log_line(), "[mrx_resource test] TIMEOUT");
  EXPECT_NE(trace().find("ERROR: timeout of get and send information."), std::string::npos);
  EXPECT_FALSE(registered());
  EXPECT_EQ(running(), "1");
  EXPECT_EQ(monitor.accepted(), 0u);
}

TEST_F(Resource, SigtermEndsTheRunAndItsChild) {
  const std::string mark = tree.root + "/head_pid";
  // exec keeps the process number, so the number written to the file is also that of the sleep.
  tree.install_script("mrx_head.sh", "echo $$ > " + mark + "\nexec sleep 30\n");
  kit::RunOptions o;
  o.env = mrxtest::env_of(tree);
  kit::Background bg({tree.bin + "/mrx_resource"}, o);
  ASSERT_TRUE(
      kit::eventually([&] { return kit::exists(mark) && kit::read_file(mark).size() > 1; }));
  // The wait above asks for more than one byte because the shell creates the file before echo
  // fills it, and stoi throws on empty text.
  const pid_t head = std::stoi(kit::read_file(mark));
  bg.kill(SIGTERM);
  // Ten seconds is less than the sleep of 30, so the run cannot have ended just because its script
  // finished.
  auto r = bg.wait(std::chrono::seconds(10));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(last_log_line(), "[mrx_resource] CATCH_SIGNAL");
  EXPECT_TRUE(registered());  // left for QLXend
  // The script in the child's group was killed with it.
  EXPECT_TRUE(kit::eventually([&] { return ::kill(head, 0) != 0; }));
}

// A report run and a test run at once: the second waits for the first to send, each record
// reaches the monitor whole, and the test run leaves the report's running flag alone.
TEST_F(Resource, OverlappingRunsTakeTurns) {
  const std::string gate = tree.root + "/gate";
  kit::RunOptions o;
  o.env = mrxtest::env_of(tree, {{"MRX_HEAD_GATE", gate}, {"MRX_HEAD_TAG", "report"}});
  kit::Background report({tree.bin + "/mrx_resource"}, o);
  // The first run is now inside its head script and is held there until the gate file appears, so
  // the order of the two runs does not depend on timing.
  ASSERT_TRUE(kit::eventually([&] { return kit::exists(gate + ".in"); }));
  o.env = mrxtest::env_of(tree, {{"MRX_HEAD_TAG", "test"}});
  kit::Background test({tree.bin + "/mrx_resource", "test"}, o);
  // The gate may open only after the second run has reported that it is waiting; otherwise the two
  // might not overlap at all.
  ASSERT_TRUE(kit::eventually([&] {
    return trace().find("another resource report is running. waiting for its end.\n") !=
           std::string::npos;
  })) << trace();
  kit::write_file(gate, "");
  auto r1 = report.wait(std::chrono::seconds(30));
  auto r2 = test.wait(std::chrono::seconds(30));
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->exit_code, 0) << trace();
  EXPECT_EQ(r2->exit_code, 0) << trace();
  ASSERT_TRUE(monitor.wait_for(2));
  const std::string tail = "\r\n<CPU>\r\n0\r\n<VPAGE>\r\n0:0\r\n<DISK>\r\n0:0:0\r\n</DISK>\r\n";
  const auto got = monitor.received();
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(got[i]);
    const std::string tag = i == 0 ? "report" : "test";
    // The length is head, mark line, time, the 10 bytes of the host lines around the tag, the tag
    // and the tail. An exact match rules out a second record mixed in. The tags also show that the
    // report run sent first.
    ASSERT_EQ(got[i].size(), 16 + 8 + 19 + 10 + tag.size() + tail.size());
    EXPECT_EQ(got[i].substr(0, 24), "92qyrgzbxl559532<TIME>\r\n");
    // Offset 43 is 16 + 8 + 19, just past the time.
    EXPECT_EQ(got[i].substr(43), "\r\n<HOST>\r\n" + tag + tail);
  }
  EXPECT_FALSE(registered());
  EXPECT_EQ(running(), "0");  // given back by the report run alone
}

// A collector whose end cannot be seen (here: mrx_resource started with SIGCHLD ignored, so
// that the system reaps its child and the wait fails) is a failure, never a sent report.
TEST_F(Resource, AFailedWaitIsAFailure) {
  kit::RunOptions o;
  o.env = mrxtest::env_of(tree);
  // An ignored signal stays ignored across exec, which is how the setting made in bash reaches the
  // program.
  auto r =
      kit::run({"/bin/bash", "-c", "trap '' CHLD; exec \"$0\"", tree.bin + "/mrx_resource"}, o);
  EXPECT_EQ(r.exit_code, 1) << trace();
  EXPECT_NE(trace().find("wait4 error, pid="), std::string::npos) << trace();
  EXPECT_NE(trace().find("child-process NG.\n"), std::string::npos);
  EXPECT_EQ(trace().find("child-process OK."), std::string::npos);
  EXPECT_EQ(last_log_line(), "[mrx_resource] FAIL");
  EXPECT_EQ(running(), "0");
  EXPECT_FALSE(registered());
}

TEST_F(Resource, FrameFailures) {
  // No report file name: UNKNOWN_END, the registration and the flag stay.
  std::string text = kit::read_file(ini());
  // The 24 is the length of the whole old entry, key included.
  text.replace(text.find("logfile=mrx_resource.log"), 24, "logfile=NO_DATA");
  kit::write_file(ini(), text);
  auto r = run();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(last_log_line(), "[mrx_resource test] UNKNOWN_END");
  EXPECT_TRUE(registered());
  EXPECT_EQ(running(), "1");

  // No settings file: no log either; the final step still clears the flag of a report run
  // (a test run leaves it).
  tree.put(tree.data, "mrx_process_id", mrxtest::registry(4, 1));
  ::unlink(ini().c_str());
  r = run();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(running(), "1");
  EXPECT_FALSE(registered());
  r = run({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(running(), "0");
  EXPECT_FALSE(registered());
}

}  // namespace

namespace {

TEST_F(Drop, MountListJoinedWithinItsBound) {
  kit::write_file(tree.temp + "/mrx_df.tmp", "/\n/var\n/data x\n");
  EXPECT_EQ(qlx::mrx::join_mount_list(s, 100), "/,/var,/data x");
  // The joined text is exactly 14 characters: 1 + 1 + 4 + 1 + 7, commas included. The bound is
  // therefore inclusive, and at 13 there is no result rather than a shortened list.
  EXPECT_EQ(qlx::mrx::join_mount_list(s, 14), "/,/var,/data x");
  EXPECT_EQ(qlx::mrx::join_mount_list(s, 13), std::nullopt);
  ::unlink((tree.temp + "/mrx_df.tmp").c_str());
  EXPECT_EQ(qlx::mrx::join_mount_list(s, 100), std::nullopt);
}

TEST(ResourceAlarm, MarksTheSendTimeOut) {
  // Needs a process in which the handler has not run yet.
  EXPECT_FALSE(qlx::mrx::send_timed_out());
  struct sigaction sa {
  }, old{};
  sa.sa_handler = qlx::mrx::on_send_alarm;
  sigemptyset(&sa.sa_mask);
  // The old action is kept so that it can be put back at the end. In between, raise returns only
  // after the handler has run, so the mark can be checked at once.
  ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
  ::raise(SIGALRM);
  EXPECT_TRUE(qlx::mrx::send_timed_out());
  ::sigaction(SIGALRM, &old, nullptr);
}

}  // namespace
