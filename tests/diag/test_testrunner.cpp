// testrunner with a stand-in test program that writes real test-program records: the run's
// files, its events and monitor messages, the history, and the streams it must survive (a
// record in 1-byte pieces, garbage, a huge byte count, a program that dies mid-record or never
// ends). Monitor messages are read from a private /dev/log.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "diag/testrunner.h"
#include "tests/kit/kit.h"
#include "tests/kit/qlxd_fixture.h"
#include "tests/kit/shipped.h"

namespace {

using namespace std::chrono_literals;
using qlxtest::split_lines;

// The parameter is an index into kBroken and serves BrokenStreams only. The TEST_F tests share the
// fixture but run without a parameter, so they must not call GetParam().
class Testrunner : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kit::exists(kit::program("testrunner")));
    ASSERT_EQ(::mkdir((t.data + "/diag").c_str(), 0755), 0);
    for (const char* p : {"cpuprobe", "memprobe", "diskprobe"})
      ASSERT_EQ(::symlink(TP_STANDIN, (t.bin + "/" + p).c_str()), 0);
    t.put(t.config, "common.ini", "[mrx]\nenable=1\nfacility=3\n");
  }

  // A real line feed ends a step, while \\n in the C++ text reaches the plan file as a backslash
  // and an n and becomes a line feed only inside the record.
  void plan(const std::string& program, const std::string& steps) {
    t.put(t.temp, program + ".plan", steps);
  }

  // Runs testrunner to its end; the events it sent.
  kit::RunResult run(std::vector<std::string> args, kit::Env extra = {},
                     const kit::PrivateSyslog* sys = nullptr) {
    // The collector has to be reading the pipe before testrunner starts: it catches the events,
    // and without a reader the nonblocking open below would fail with ENXIO.
    kit::EventCollector events(t.pipe);
    kit::RunOptions o;
    o.env = t.env();
    for (auto& [k, v] : extra) o.env[k] = v;
    o.cwd = t.temp;
    args.insert(args.begin(), kit::program("testrunner"));
    kit::RunResult r = sys ? sys->run(args, o) : kit::run(args, o);
    // A line of our own after the program's: once it has come, so has every event before it.
    const std::string sync = "SYNC " + std::to_string(++syncs_);
    int fd = ::open(t.pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
      const std::string line = sync + "\n";
      EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      ::close(fd);
    }
    // EXPECT and not ASSERT, since a fatal assertion returns void and this function returns a
    // result. The wait ends on the exact marker line; then events_ is rebuilt and holds the events
    // of the latest run alone.
    EXPECT_TRUE(events.wait_for_line([&](const std::string& l) { return l == sync; }, 10s));
    events_.clear();
    for (const auto& l : events.lines())
      if (l != sync) events_.push_back(l);
    return r;
  }

  // The run id: the number of the one pid (or progress) file.
  std::string run_id() const {
    std::string id;
    if (DIR* d = ::opendir((t.data + "/diag").c_str())) {
      // The last match wins and the directory order is not fixed, so the id is certain only while
      // the files of a single run are there; tests with more runs remove files or search for
      // themselves. pid.123 and progress.123 both give 123; with neither, the id is empty.
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        for (const char* prefix : {"pid.", "progress."})
          if (n.rfind(prefix, 0) == 0) id = n.substr(n.find('.') + 1);
      }
      ::closedir(d);
    }
    return id;
  }
  std::string state(const std::string& name) const {
    return kit::read_file(t.data + "/diag/" + name + "." + run_id());
  }
  bool has_event(const std::string& line) const {
    for (const auto& e : events_)
      if (e == line) return true;
    return false;
  }
  bool has_event_prefix(const std::string& prefix) const {
    for (const auto& e : events_)
      if (e.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::string events() const {
    std::string s;
    for (const auto& e : events_) s += e + "\n";
    return s;
  }
  std::string why() const {
    return "diaglog:\n" + kit::read_file(t.log + "/diaglog") + "\nevents:\n" + events();
  }

  kit::QlxTree t;
  std::vector<std::string> events_;
  // Counted up in each run() so that the markers differ: the second run of a test waits for SYNC 2
  // and cannot be satisfied by the SYNC 1 of the first.
  int syncs_ = 0;
};

TEST_F(Testrunner, AGoodRunKeepsEveryFile) {
  plan("cpuprobe",
       "progress 1 9 10 working\n"
       "log 2 I0390 cpu 0 passed\\r\\ninjected line\n"
       "log 1 I0391 only traced\n"
       "log 2 hello not a message number\n"
       "log 2 I0392 a tab\\there\n"
       "log 2 00000 a free text\n"
       "progress 10 0 100 I0399:<<cpuprobe No Error>>\n"
       "status 1 2 PROGRAM : cpuprobe\\n======\\nall passed\n");
  auto r = run({"cpuprobe", "-lv", "1", "-dev", "cpu0,1"});
  ASSERT_EQ(r.exit_code, 0) << why();
  const std::string id = run_id();
  EXPECT_EQ(state("pid").substr(state("pid").find(' ')), " cpuprobe\n");
  // Commas separate the fields, so the one in the device cpu0,1 is written as a dot. The three
  // numbers of the progress record come first, then the title made from program, level and device,
  // then the message.
  EXPECT_EQ(state("progress"),
            "10,0,100,cpuprobe level:1 device:cpu0.1,I0399:<<cpuprobe No Error>>\n");
  EXPECT_EQ(state("result"), "PROGRAM : cpuprobe\n======\nall passed\n");
  auto r2 = split_lines(state("result2"));
  ASSERT_EQ(r2.size(), 3u) << state("result2");  // no command line: testgate did not run
  EXPECT_EQ(r2[2], "complete");
  // endstatus joins the status number of the final record with the second line of result2. Status
  // 1 gives the word complete; other tests show 4 as error and 5 as skip.
  EXPECT_EQ(state("endstatus"), "1 " + r2[1] + "\n");
  EXPECT_EQ(kit::read_file(t.temp + "/cpuprobe.args"), "-lv 1 -dev cpu0,1\n");

  EXPECT_TRUE(has_event("I0307:Test program <<cpuprobe(Lv1)>> start.")) << events();
  // The CR and the LF have each become a blank, hence two of them. If they went through, the rest
  // of the record would reach the pipe as a second line, an event of its own.
  EXPECT_TRUE(has_event("I0390:cpu 0 passed  injected line")) << events();
  EXPECT_TRUE(has_event("00000:a free text")) << events();
  EXPECT_TRUE(has_event("I0308:Test program <<cpuprobe(Lv1)>> end.")) << events();
  for (const auto& e : events_) {
    EXPECT_EQ(e.find("only traced"), std::string::npos);
    EXPECT_EQ(e.find("not a message number"), std::string::npos);
    EXPECT_EQ(e.find("a tab"), std::string::npos);
  }
  EXPECT_EQ(events_.front(), "I0307:Test program <<cpuprobe(Lv1)>> start.");
  EXPECT_EQ(events_.back(), "I0308:Test program <<cpuprobe(Lv1)>> end.");

  EXPECT_EQ(kit::read_file(t.log + "/diaghist"),
            std::string(70, '=') + "\nPROGRAM : cpuprobe\n======\nall passed\n");
  (void)id;
}

// A log record's number is relayed only when qlxd files it and takes no action of its own on
// it: a test program can neither stop qlxd nor set or clear its status flags nor start its
// follow-up commands.
TEST_F(Testrunner, LogNumbersQlxdActsOnAreNotRelayed) {
  plan("cpuprobe",
       "log 2 I0199 stop qlxd\n"
       "log 2 E0101 hardware error flag\n"
       "log 2 I0308 diag status probe\n"
       "log 2 I0115 snap cleared\n"
       "log 2 i0390 lower case\n"
       "log 2 E3390 the disk failed\n"
       "log 2 W0113 a warning\n"
       "progress 1 0 100 done\n"
       "status 1 0 fine\n");
  auto r = run({"cpuprobe", "-lv", "1"});
  ASSERT_EQ(r.exit_code, 0) << why();
  EXPECT_TRUE(has_event("E3390:the disk failed")) << events();
  EXPECT_TRUE(has_event("W0113:a warning")) << events();
  // "I0308:diag" and not just "I0308:", because testrunner sends its own I0308 at the end of the
  // run; only the one from the record must be missing.
  for (const char* not_sent :
       {"I0199:", "E0101:", "I0308:diag", "I0115:", "i0390:", "lower case", "stop qlxd"})
    for (const auto& e : events_) EXPECT_EQ(e.find(not_sent), std::string::npos) << e;
  EXPECT_EQ(events_.size(), 4u) << events();  // I0307, the two relayed, I0308
  EXPECT_NE(kit::read_file(t.log + "/diaglog").find("I0199"), std::string::npos);
}

// The level and the device as the test program reads them: options of any case, the first
// one counting.
TEST_F(Testrunner, LevelAndDeviceAsTheProgramReadsThem) {
  plan("cpuprobe", "progress 1 0 100 done\nstatus 1 0 fine\n");
  // Both options come twice: -LV 2 and -Dev cpu0 stand first and win over -lv 1 and -dev cpu9. If
  // testrunner chose differently from the program, its files and events would name another level
  // or device than the one tested.
  auto r = run({"cpuprobe", "-LV", "2", "-Dev", "cpu0", "-dev", "cpu9", "-lv", "1"});
  ASSERT_EQ(r.exit_code, 0) << why();
  EXPECT_EQ(state("progress"), "1,0,100,cpuprobe level:2 device:cpu0,done\n");
  EXPECT_TRUE(has_event("I0307:Test program <<cpuprobe(Lv2)>> start.")) << events();
}

// Started with its standard descriptors closed (as testgate's child could be), testrunner
// must not let its pipe take their numbers.
TEST_F(Testrunner, ClosedStandardDescriptors) {
  plan("cpuprobe", "parentfds\nprogress 3 0 100 done\nstatus 1 0 fine\n");
  kit::RunOptions o;
  o.env = t.env();
  // sh -c puts the argument after the script into $0, so exec "$0" turns the shell itself into
  // testrunner with descriptors 0, 1 and 2 closed. A new descriptor takes the lowest free number,
  // so without precautions the pipe would become 0 and 1.
  auto r = kit::run(
      {"/bin/sh", "-c", "exec \"$0\" cpuprobe -lv 1 <&- >&- 2>&-", kit::program("testrunner")}, o);
  ASSERT_EQ(r.exit_code, 0) << why();
  EXPECT_EQ(state("progress"), "3,0,100,cpuprobe level:1 device:,done\n") << why();
  EXPECT_EQ(state("result"), "fine\n");
  EXPECT_EQ(kit::read_file(t.temp + "/cpuprobe.parentfds"), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST_F(Testrunner, AFullHistoryMovesAside) {
  // One byte above the limit of 1048576; the second half of the test uses 1048576 itself. Together
  // they fix the comparison as greater than, not greater or equal.
  const std::string old = std::string(1048577, 'h');
  t.put(t.log, "diaghist", old);
  plan("cpuprobe", "progress 1 0 100 done\nstatus 1 2 PROGRAM : cpuprobe\n");
  ASSERT_EQ(run({"cpuprobe"}).exit_code, 0) << why();
  EXPECT_EQ(kit::read_file(t.log + "/diaghist.old"), old);
  EXPECT_EQ(kit::read_file(t.log + "/diaghist"), std::string(70, '=') + "\nPROGRAM : cpuprobe\n");
  // Just at the limit it stays and grows.
  t.put(t.log, "diaghist", std::string(1048576, 'h'));
  ASSERT_EQ(run({"cpuprobe"}).exit_code, 0) << why();
  // The run adds 71 bytes for the 70 equals signs with their line feed and 19 for "PROGRAM :
  // cpuprobe" with its own. The plan of the first run is still in place.
  EXPECT_EQ(kit::read_file(t.log + "/diaghist").size(), 1048576u + 71 + 19);
}

TEST_F(Testrunner, ARecordInOneBytePieces) {
  plan("memprobe", "bytewise\nprogress 2 3 40 piecewise\nstatus 5 0 skipped\n");
  auto r = run({"memprobe", "-lv", "2"});
  ASSERT_EQ(r.exit_code, 0) << why();
  EXPECT_EQ(state("progress"), "2,3,40,memprobe level:2 device:,piecewise\n");
  EXPECT_EQ(split_lines(state("result2")).at(2), "skip");
  EXPECT_EQ(state("result"), "skipped\n");
}

// Streams that end the run without a good end, and what each leaves behind.
struct Broken {
  const char* name;
  const char* plan;
  const char* event;  // the start of the event that tells it
  const char* word;   // the result word
  // True in the rows where no progress record comes before the failure: the progress file then
  // begins with "error diskprobe ". In the other rows a good record came first and the file must
  // not begin that way.
  bool progress_error;
};
// In the first row the reader gives up within the 1100000 junk bytes, so the status behind them
// does not count. 2147483647 is the largest signed 32-bit value and errno 12 is ENOMEM. The half
// record stops after 30 of 79 bytes with errno 0, a plain end of file. The last row sends a good
// status, but a program that lives on after closing its output still ends as timeout.
const Broken kBroken[] = {
    {"no_marker_in_reach", "progress 1 1 5 ok\njunk 1100000\nstatus 1 0 too late\nhang\n",
     "E1370:testrunner received broken data. TP(<<diskprobe>>) is killed.", "error", false},
    {"huge_count", "huge\n",
     "E1371:testrunner failed to alloc memory.(size=2147483647, errno=12). TP(<<diskprobe>>) "
     "is killed.",
     "error", true},
    {"dies_mid_record", "progress 1 1 5 ok\nhalf\n",
     "W1300:testrunner read error. read_size=30 expect_size=79 errno=0", "error", false},
    {"never_ends", "hang\n", "E1344:TP(<<diskprobe>>) is killed for no response.", "timeout", true},
    {"lives_on_without_output", "progress 1 1 5 ok\nstatus 1 0 done\nclose\nhang\n",
     "E1344:TP(<<diskprobe>>) is killed for no response.", "timeout", false},
};

TEST_P(Testrunner, BrokenStreams) {
  const Broken& c = kBroken[GetParam()];
  SCOPED_TRACE(c.name);
  plan("diskprobe", c.plan);
  // Two seconds without a response are enough here, which keeps the rows that hang short. The exit
  // code is 0 in each row: a failed test program is not a failure of testrunner.
  auto r = run({"diskprobe", "-lv", "1", "-dev", "/dev/sda"}, {{"DIAG_TPTIMEOUT", "2"}});
  ASSERT_EQ(r.exit_code, 0) << why();
  EXPECT_TRUE(has_event_prefix(c.event)) << events() << why();
  EXPECT_TRUE(has_event("I0308:Test program <<diskprobe(Lv1)>> end.")) << events();
  auto r2 = split_lines(state("result2"));
  ASSERT_EQ(r2.size(), 3u) << state("result2");
  EXPECT_EQ(r2[2], c.word);
  EXPECT_EQ(state("progress").rfind("error diskprobe ", 0) == 0, c.progress_error)
      << state("progress");
  EXPECT_TRUE(kit::exists(t.data + "/diag/endstatus." + run_id()));
  // The test program is gone: testrunner reaped it before it ended itself.
  const std::string pid = state("pid").substr(0, state("pid").find(' '));
  // Signal 0 only asks whether the process exists. A dead child not yet waited for would still
  // answer 0, so an error here shows that it was reaped.
  EXPECT_NE(::kill(std::stoi(pid), 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, Testrunner,
                         ::testing::Range(0, static_cast<int>(std::size(kBroken))),
                         [](const auto& info) { return std::string(kBroken[info.param].name); });

// Bytes between records that hold no record (a stray line, the rest of a broken record) are
// traced and passed over: the reader finds the next record and the run goes on. So does a
// well-framed record of a type testrunner does not know.
TEST_F(Testrunner, StrayBytesBetweenRecordsArePassedOver) {
  // The second raw step carries the marker ONLPTL, but 0xzz is no hex number, so the marker alone
  // must not count as a record. The progress and status after the stray bytes must still arrive.
  plan("diskprobe",
       "progress 1 1 5 ok\n"
       "raw this is no record at all.\\n\n"
       "raw ONLPTL,0xzz,\n"
       "record 9 a kind of its own\n"
       "progress 2 0 100 done\n"
       "status 1 0 fine\n");
  auto r = run({"diskprobe", "-lv", "1", "-dev", "/dev/sda"});
  ASSERT_EQ(r.exit_code, 0) << why();
  EXPECT_FALSE(has_event_prefix("E1370:")) << events();
  EXPECT_EQ(state("progress"), "2,0,100,diskprobe level:1 device:/dev/sda,done\n");
  EXPECT_EQ(state("result"), "fine\n");
  EXPECT_EQ(split_lines(state("result2")).at(2), "complete");
  const std::string log = kit::read_file(t.log + "/diaglog");
  EXPECT_NE(log.find("received data does not begin with ONLPTL.tp=diskprobe"), std::string::npos)
      << log;
  EXPECT_NE(log.find("this is no record at all."), std::string::npos) << log;
  EXPECT_NE(log.find("cntl:Warning:type is unknown."), std::string::npos) << log;
}

TEST_F(Testrunner, ProgramsThatCannotRun) {
  // Not offered by the menu, not a bare name, not installed.
  t.put(t.config, "diag.conf", "cpu64 %s 1 M CPU cpuprobe -dev %s\ndisk %s 1 M D tapeprobe\n");
  // memprobe is installed by SetUp but has no row in this diag.conf: errno 1, EPERM. tapeprobe has
  // a row but no file: errno 2, ENOENT, and the event names the full path. Tests that put no
  // diag.conf still start their programs, so the refusal needs the file.
  struct {
    std::vector<std::string> args;
    std::string event;
  } cases[] = {
      {{"memprobe", "-lv", "1"}, "E1355:<<memprobe>> is not executable. errno=<<1>>"},
      {{"../cpuprobe"}, "E1355:<<../cpuprobe>> is not executable. errno=<<1>>"},
      {{"tapeprobe"}, "E1355:<<" + t.bin + "/tapeprobe>> is not executable. errno=<<2>>"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_TRUE(has_event(c.event)) << events();
    EXPECT_FALSE(has_event_prefix("I0307:")) << events();
    // The error goes into the progress file even though nothing was started. The file is removed
    // after each case, as run_id() could otherwise return the id of the case before.
    EXPECT_EQ(state("progress").rfind("error " + c.args[0] + " ", 0), 0u) << state("progress");
    ::unlink((t.data + "/diag/progress." + run_id()).c_str());
  }
  EXPECT_EQ(run({}).exit_code, 1);
}

TEST_F(Testrunner, MonitorMessagesOfTheResult) {
  if (!kit::PrivateSyslog::available()) GTEST_SKIP() << kit::PrivateSyslog::why_not();
  kit::PrivateSyslog sys;
  plan("diskprobe",
       "progress 5 0 100 I0399:<<diskprobe Error Ended>>\n"
       "status 4 6 PROGRAM : diskprobe\\nDEVICE  : /dev/sdb\\nRESULT  : NG (medium error)\n");
  auto r = run({"diskprobe", "-lv", "1", "-dev", "/dev/sdb"}, {}, &sys);
  ASSERT_EQ(r.exit_code, 0) << why();
  EXPECT_TRUE(has_event("E1360:diag detected a hard error.")) << events();
  EXPECT_EQ(split_lines(state("result2")).at(2), "error");
  ASSERT_TRUE(sys.wait_for(1)) << why();
  const std::string msg = sys.received().at(0);
  EXPECT_NE(msg.find("MRX::ZNPKqlx:1061:hdd diagnostics detected failure.(model:\""),
            std::string::npos)
      << msg;
  EXPECT_NE(msg.find("component:\"/dev/sdb\")"), std::string::npos) << msg;

  // A cancel sends none.
  plan("cpuprobe", "wait\n");
  // run() would block here, because the wait step lasts until the signal, so testrunner goes to
  // the background with a collector of its own. The args file and the start event together show
  // that the program is under way before it is signalled.
  kit::EventCollector events(t.pipe);
  kit::RunOptions o;
  o.env = t.env();
  kit::Background runner(sys.wrap({kit::program("testrunner"), "cpuprobe", "-lv", "1"}), o);
  ASSERT_TRUE(kit::eventually([&] { return kit::exists(t.temp + "/cpuprobe.args"); }));
  ASSERT_TRUE(kit::eventually([&] {
    for (const auto& e : events.lines())
      if (e.rfind("I0307:Test program <<cpuprobe", 0) == 0) return true;
    return false;
  }));
  // The stand-in's pid from the pid file of the second run.
  std::string pidline;
  // The diskprobe run left its pid file, so run_id() might pick that one; the search goes by the
  // program name in the file instead.
  ASSERT_TRUE(kit::eventually([&] {
    if (DIR* d = ::opendir((t.data + "/diag").c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind("pid.", 0) == 0) {
          std::string l = kit::read_file(t.data + "/diag/" + n);
          if (l.find(" cpuprobe") != std::string::npos) pidline = l;
        }
      }
      ::closedir(d);
    }
    return !pidline.empty();
  }));
  ASSERT_EQ(::kill(std::stoi(pidline), SIGINT), 0);
  auto end = runner.wait(20s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exit_code, 0);
  EXPECT_EQ(sys.received().size(), 1u) << "no monitor message for a cancel";
}

// mrx_message returns the format with its %s places unfilled. The PROGRAM line is matched without
// regard to case: "program : MemProbe v2" gives the memory message. Without a DEVICE line the
// component is "no data", without a PROGRAM line it is empty. A long device is cut to 31
// characters, so the 36 of the disk case lose their last five. Status 2 or 6, or flags 0, give an
// empty format, which means no message.
TEST(TestrunnerUnit, MonitorMessageTable) {
  struct {
    const char* body;
    int status;
    unsigned flags;
    const char* format;
    const char* component;
  } cases[] = {
      {"0x01,0x02,0x00000000,PROGRAM : cpuprobe\n", 1, 2,
       "1040:cpu diagnostics completed.(model:\"%s\" serial:\"%s\" component:\"%s\")", "no data"},
      {"0x03,0x02,0x00000000,program : MemProbe v2\n", 3, 2,
       "1050:memory diagnostics completed.(model:\"%s\" serial:\"%s\" component:\"%s\")",
       "no data"},
      {"0x04,0x06,0x00000000,PROGRAM : diskprobe\nDEVICE  : /dev/sdz0123456789012345678901234567\n",
       4, 6, "1061:hdd diagnostics detected failure.(model:\"%s\" serial:\"%s\" component:\"%s\")",
       "/dev/sdz01234567890123456789012"},
      {"0x01,0x02,0x00000000,no program line\n", 1, 2,
       "diagnostics completed.(model:\"%s\" serial:\"%s\" component:\"%s\")", ""},
      {"0x02,0x02,0x00000000,PROGRAM : cpuprobe\n", 2, 2, "", ""},  // cancel
      {"0x01,0x00,0x00000000,PROGRAM : cpuprobe\n", 1, 0, "", ""},  // no report
      {"0x06,0x02,0x00000000,PROGRAM : cpuprobe\n", 6, 2, "", ""},  // abort
  };
  for (const auto& c : cases) {
    auto m = qlx::diag::mrx_message(c.body, c.status, c.flags);
    EXPECT_EQ(m.format, c.format) << c.body;
    EXPECT_EQ(m.component, c.component) << c.body;
  }
}

}  // namespace

namespace {

// The whole flow with the real programs: qlxd runs testgate, testgate starts testrunner,
// testrunner runs the stand-in test program; the operator follows, cancels and clears.
TEST(DiagFlow, RunFollowCancelResultClearThroughQlxd) {
  for (const char* p : {"qlxd", "testgate", "testrunner"})
    ASSERT_TRUE(kit::exists(kit::program(p))) << p << " is not built";
  qlxtest::Qlxd q;
  auto& t = q.tree;
  t.install_program("testgate");
  t.install_program("testrunner");
  for (const char* p : {"cpuprobe", "diskprobe"})
    ASSERT_EQ(::symlink(TP_STANDIN, (t.bin + "/" + p).c_str()), 0);
  q.modules_extra = "diag testgate diag 30\n";
  ASSERT_TRUE(q.start()) << q.diag();
  auto request = [&](const std::string& c) { return q.request("diag\t" + c); };
  auto why = [&] {
    return q.diag() + "\ndiaglog:\n" + kit::read_file(t.log + "/diaglog") + "\nevent log:\n" +
           kit::read_file(t.log + "/event_log");
  };
  auto flag = [&] { return qlxtest::Qlxd::has_flag(q.request("status"), "diag"); };

  // The wait step keeps the program alive until the cancel, so the run request has to answer while
  // the test is still going on.
  t.put(t.temp, "diskprobe.plan", "progress 1 9 10 reading\nwait\n");
  ASSERT_NE(request("run\tdiskprobe -lv 1 -dev /dev/sda").find("__over__ 0 0"), std::string::npos)
      << why();
  const std::string run = split_lines(kit::read_file(t.data + "/diag/diaglist")).at(0);
  // The numbers of "progress 1 9 10" come back in another order: the title, then 10, 1 and 9, then
  // the run id and the message.
  const std::string want = "diskprobe level:1 device:/dev/sda,10,1,9," + run + ",reading\r\n";
  ASSERT_TRUE(kit::eventually([&] { return request("progress").find(want) == 0; }))
      << request("progress") << why();
  EXPECT_TRUE(kit::eventually(flag)) << why();

  ASSERT_NE(request("cancel\t" + run).find("__over__ 0 0"), std::string::npos) << why();
  ASSERT_TRUE(kit::eventually([&] { return kit::exists(t.data + "/diag/endstatus." + run); }))
      << why();
  EXPECT_EQ(kit::read_file(t.data + "/diag/endstatus." + run).substr(0, 2), "2 ");
  EXPECT_TRUE(kit::eventually([&] { return !flag(); })) << why();
  const std::string p = request("progress");
  EXPECT_EQ(p.rfind("diskprobe level:1 device:/dev/sda,50,3,cancel ", 0), 0u) << p;

  t.put(t.temp, "cpuprobe.plan",
        "progress 4 0 100 I0399:<<cpuprobe Error Ended>>\n"
        "status 4 6 PROGRAM : cpuprobe\\nRESULT  : NG\n");
  ASSERT_NE(request("run\tcpuprobe -lv 1 -dev cpu0").find("__over__ 0 0"), std::string::npos)
      << why();
  const std::string run2 = split_lines(kit::read_file(t.data + "/diag/diaglist")).at(1);
  ASSERT_TRUE(kit::eventually([&] { return kit::exists(t.data + "/diag/endstatus." + run2); }))
      << why();
  const std::string res = request("result");
  // The command is padded to 61 columns, 29 characters and 32 blanks for diskprobe, 24 and 37 for
  // cpuprobe, so the result words line up.
  EXPECT_NE(res.find("  1. diskprobe -lv 1 -dev /dev/sda" + std::string(32, ' ') + " ... cancel"),
            std::string::npos)
      << res;
  EXPECT_NE(res.find("  2. cpuprobe -lv 1 -dev cpu0" + std::string(37, ' ') + " ... error"),
            std::string::npos)
      << res;
  EXPECT_NE(res.find("No. 2\r\n    PROGRAM : cpuprobe\r\n    RESULT  : NG\r\n"), std::string::npos)
      << res;
  ASSERT_TRUE(kit::eventually([&] {
    return kit::read_file(t.log + "/event_log").find("E1360:diag detected a hard error.") !=
           std::string::npos;
  })) << why();
  EXPECT_NE(request("clear").find("__over__ 0 0"), std::string::npos) << why();
  EXPECT_EQ(kit::read_file(t.data + "/diag/diaglist"), "");
  const std::string hist = kit::read_file(t.log + "/diaghist");
  // clear empties the list of runs but leaves the history. The cancelled run has its separator
  // there too, followed by a line with a single blank in place of a report.
  EXPECT_EQ(hist, std::string(70, '=') + "\n \n" + std::string(70, '=') +
                      "\nPROGRAM : cpuprobe\nRESULT  : NG\n");
}

}  // namespace

namespace {

// The real diskprobe on an emulated disk (preload library), started by an operator through
// qlxd: the NG report of a medium error, its events and monitor message, then a cancel.
TEST(DiagFlow, DiskprobeOnAnEmulatedDisk) {
  for (const char* p : {"qlxd", "testgate", "testrunner", "diskprobe"})
    ASSERT_TRUE(kit::exists(kit::program(p))) << p << " is not built";
  std::unique_ptr<kit::PrivateSyslog> sys;
  // Where no private syslog is to be had, the test still runs and leaves out the checks of the
  // monitor messages. sys is declared before q and therefore outlives it.
  if (kit::PrivateSyslog::available()) sys = std::make_unique<kit::PrivateSyslog>();
  qlxtest::Qlxd q;
  auto& t = q.tree;
  for (const char* p : {"testgate", "testrunner", "diskprobe"}) t.install_program(p);
  for (const char* f : {"hdd_env0.txt", "onl_msge.txt", "pat_msge.txt", "hdd_e_sense.txt"})
    t.put(t.data, f, kit::read_file(kit::shipped_file(f)));
  const std::string cmdlog = t.temp + "/cmd.log";
  // The first disk fails at block 1000 alone with sense key 3, a medium error. The second reports
  // no error but stalls 10 ms, which makes a run over its 2097152 blocks long enough to be
  // cancelled.
  t.put(t.temp, "emu.conf",
        "log " + cmdlog + "\n" +
            "device sg=0 sd=0 addr=0:0:0:0 blocks=4096\n"
            "fault sg=0 first=1000 last=1000 sk=3 asc=0x11 ascq=0 desc\n"
            "device sg=1 sd=1 addr=0:0:1:0 blocks=2097152\n"
            "fault sg=1 first=0 last=2097151 status=0 stall_ms=10\n");
  q.extra_env["LD_PRELOAD"] = SCSI_PRELOAD;
  q.extra_env["QLX_SCSI_EMU"] = t.temp + "/emu.conf";
  // In a sanitizer build the preload library comes before the sanitizer runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Options already set are kept: a value x becomes x:verify_asan_link_order=0, and an empty or
  // unset one gets no leading colon.
  q.extra_env["ASAN_OPTIONS"] =
      std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
  q.common_ini = "[mrx]\nenable=1\nfacility=3\n";
  q.modules_extra = "diag testgate diag 30\n";
  if (sys) {
    // qlxd has to be started through sys->wrap() to see the private /dev/log, so the steps are
    // taken one by one here: write the configuration, start the wrapped program, wait until it
    // accepts.
    q.write_config();
    kit::RunOptions o;
    o.env = q.env();
    o.cwd = t.temp;
    q.proc = std::make_unique<kit::Background>(sys->wrap({kit::program("qlxd"), "-d", "A"}), o);
    ASSERT_TRUE(q.wait_accepting()) << q.diag();
  } else {
    ASSERT_TRUE(q.start()) << q.diag();
  }
  auto request = [&](const std::string& c) { return q.request("diag\t" + c, "", 60s); };
  auto event_log = [&] { return kit::read_file(t.log + "/event_log"); };
  auto why = [&] {
    return q.diag() + "\ndiaglog:\n" + kit::read_file(t.log + "/diaglog") + "\nevent log:\n" +
           event_log();
  };
  auto diaglist = [&] { return split_lines(kit::read_file(t.data + "/diag/diaglist")); };
  auto ended = [&](const std::string& run) {
    return kit::eventually([&] { return kit::exists(t.data + "/diag/endstatus." + run); }, 60s);
  };

  ASSERT_NE(request("run\tdiskprobe -tp sector -dev /dev/sda -lv 1").find("__over__ 0 0"),
            std::string::npos)
      << why();
  const std::string run = diaglist().at(0);
  ASSERT_TRUE(ended(run)) << why();
  EXPECT_EQ(kit::read_file(t.data + "/diag/endstatus." + run).substr(0, 2), "4 ");
  const std::string p = request("progress");
  EXPECT_EQ(p.rfind("diskprobe level:1 device:/dev/sda,", 0), 0u) << p;
  EXPECT_NE(p.find(",error "), std::string::npos) << p;
  const std::string res = request("result");
  EXPECT_NE(res.find("  1. diskprobe -tp sector -dev /dev/sda -lv 1"), std::string::npos) << res;
  EXPECT_NE(res.find(" ... error\r\n"), std::string::npos) << res;
  EXPECT_NE(res.find("ERROR   : Read(10) Command Error"), std::string::npos) << res;
  EXPECT_TRUE(kit::eventually([&] {
    const std::string l = event_log();
    return l.find("I0307:Test program <<diskprobe(Lv1)>> start.") != std::string::npos &&
           l.find("E1360:diag detected a hard error.") != std::string::npos &&
           l.find("I0308:Test program <<diskprobe(Lv1)>> end.") != std::string::npos;
  })) << why();
  if (sys) {
    ASSERT_TRUE(kit::eventually([&] {
      for (const auto& d : sys->received())
        if (d.find("MRX::ZNPKqlx:1061:hdd diagnostics detected failure.") != std::string::npos)
          return d.find("component:\"/dev/sda\")") != std::string::npos;
      return false;
    })) << why();
  }
  ASSERT_NE(request("clear").find("__over__ 0 0"), std::string::npos) << why();

  // A long run on the slow disk, cancelled by the operator.
  ASSERT_NE(request("run\tdiskprobe -tp sector -dev /dev/sdb -lv 1").find("__over__ 0 0"),
            std::string::npos)
      << why();
  const std::string run2 = diaglist().at(0);
  ASSERT_TRUE(kit::eventually(
      [&] {
        // The command log tells when the program is really reading: lines beginning with 1 belong
        // to the second disk, and 28 and 88 are the operation codes of READ(10) and READ(16). Five
        // reads are awaited so that the cancel meets a run under way. The log may not exist yet at
        // the first look.
        std::istringstream in(kit::exists(cmdlog) ? kit::read_file(cmdlog) : "");
        int reads = 0;
        std::string l;
        while (std::getline(in, l))
          if (l.rfind("1 28 ", 0) == 0 || l.rfind("1 88 ", 0) == 0) ++reads;
        return reads >= 5;
      },
      30s))
      << why() << kit::read_file(cmdlog);
  ASSERT_NE(request("cancel\t" + run2).find("__over__ 0 0"), std::string::npos) << why();
  ASSERT_TRUE(ended(run2)) << why();
  EXPECT_EQ(kit::read_file(t.data + "/diag/endstatus." + run2).substr(0, 2), "2 ");
  EXPECT_NE(request("result").find(" ... cancel\r\n"), std::string::npos);
  if (sys) {
    size_t n = 0;
    // Each matching message adds 1. The one expected is that of the medium error in the first run,
    // and the cancel must not add a second.
    for (const auto& d : sys->received()) n += d.find("MRX::ZNPKqlx:106") != std::string::npos;
    EXPECT_EQ(n, 1u) << "no monitor message for a cancel";
  }
}

}  // namespace
