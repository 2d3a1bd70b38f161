// Test processes and the reception of their records: the stand-in test program plays
// well-formed and malformed streams; the real diskprobe runs on an emulated disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <sstream>

#include "common/event.h"
#include "common/ini.h"
#include "patrol/partsreport.h"
#include "patrol/reception.h"
#include "patrol/testproc.h"
#include "probe_rig.h"
#include "tests/kit/shipped.h"

using namespace qlx::patrol;
using namespace std::chrono_literals;
using patrol_test::ProbeRig;

namespace {

// How many lines of a text hold `needle`.
long lines_with(const std::string& text, const std::string& needle) {
  auto lines = patrol_test::lines_of(text);
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

// Starts one stand-in test and reads it as the patrol run would.
struct OneTest {
  TestProcess t;
  int result = 99;
  int start(ProbeRig& r, int kind, const std::string& args = "-dev CPU") {
    int rc = test_exec(*r.p, kind, 0, 0, args, t);
    if (rc == 0) {
      if (kind == kKindCpu) r.p->run.cpu_check_time(true, 0);
      if (kind == kKindMem) r.p->run.mem_check_time(true, 0);
    }
    return rc;
  }
  int wait(ProbeRig& r, int kind, int limit, const std::string& device, int row = 0,
           uint32_t address = 0, int index = 0) {
    WaitArgs a;
    a.kind = kind;
    a.limit = limit;
    a.device = device;
    a.row = row;
    a.address = address;
    a.test = &t;
    a.index = index;
    result = wait_for_testdata(*r.p, a);
    return result;
  }
  // The test's end once patrol is done with it.
  int status(ProbeRig& r) {
    auto st = reap_test(t, qlx::proc::Clock::now() + 10s);
    if (!st) {
      finish_test(*r.p, t, 2s);
      return -1;
    }
    return *st;
  }
};

}  // namespace

TEST(TestProcess, ArgumentVectors) {
  struct Case {
    std::string args;
    std::vector<std::string> words;
  } cases[] = {
      {"-dev /dev/sda -lv 0", {"-dev", "/dev/sda", "-lv", "0"}},
      {"-dev /dev/sda  -lv 0", {"-dev", "/dev/sda"}},
      {"", {}},
      {" -dev x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_test_args(c.args), c.words) << c.args;
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += (i ? " w" : "w") + std::to_string(i);
  auto w = split_test_args(forty);
  ASSERT_EQ(w.size(), 31u);
  EXPECT_EQ(w.back(), "w30");
}

TEST(TestProcess, StartsFromQlxBinWithTheVectorAndNoOtherDescriptors) {
  ProbeRig r;
  r.scenario("memprobe", "status 1 0 0\n");
  OneTest t;
  ASSERT_EQ(t.start(r, kKindMem, "-dev mem -lv 0 -tp BMOVE -log 512 -gen 4"), 0);
  EXPECT_EQ(t.wait(r, kKindMem, 30, "Memory"), 0);
  EXPECT_TRUE(qlx::sys::exited_with(t.status(r), 1));
  EXPECT_EQ(r.calls(),
            std::vector<std::string>{"memprobe -dev mem -lv 0 -tp BMOVE -log 512 -gen 4"});
  EXPECT_TRUE(r.traced("[test_exec] Patrol Started(Memory).\n"));
  EXPECT_TRUE(r.traced("[child_proc] [execv(argv):0] " + r.tree.bin + "/memprobe\n"));

  ::unsetenv("QLX_bin");
  TestProcess none;
  EXPECT_EQ(test_exec(*r.p, kKindCpu, 0, 0, "-dev CPU", none), -1);
  EXPECT_TRUE(r.traced("[test_exec_init] Environment Variable QLX_bin Not Found.\n"));
  ::setenv("QLX_bin", r.tree.bin.c_str(), 1);
  ::unlink((r.tree.bin + "/cpuprobe").c_str());
  EXPECT_EQ(test_exec(*r.p, kKindCpu, 0, 0, "-dev CPU", none), -1);
  EXPECT_FALSE(none.started());
}

// An output file left by an earlier run is emptied before the test starts: its records are
// never read as the new test's.
TEST(TestProcess, OutputFileOfAnEarlierRunIsEmptied) {
  ProbeRig r;
  std::string out = r.tree.log + "/padiag_diskprobe_stdout0";
  // An earlier run's output: log records, then an NG status with the error flag.
  std::string stale;
  for (int i = 0; i < 20; ++i)
    stale += qlx::testprog::make_record(qlx::testprog::kLogRecord, 1, "diskprobe", " ",
                                        "0x01,00000,s,an earlier run\n");
  std::string report = "PROGRAM : diskprobe\nDEVICE  : /dev/sda\nERROR   : stale\n";
  stale +=
      qlx::testprog::make_record(qlx::testprog::kStatusRecord, qlx::testprog::status_lines(report),
                                 "diskprobe", " ", qlx::testprog::status_body(4, 6, 0, report));
  kit::write_file(out, stale);
  r.scenario("diskprobe.sda", "progress 1 Pass=0\nexit 6\n");
  r.p->run.alloc_disks(1);
  r.p->run.hdd_exec_tbl.emplace_back();
  TestProcess t;
  ASSERT_EQ(test_exec2(*r.p, kKindHdd, 0, "-dev /dev/sda /runtime 5", out, t), 0);
  ASSERT_TRUE(reap_test(t, qlx::proc::Clock::now() + 10s));
  std::string text = kit::read_file(out);
  EXPECT_EQ(text.rfind("ONLPTL,", 0), 0u);
  EXPECT_EQ(text.find("an earlier run"), std::string::npos);
  // Nothing of the earlier run is acted on: no status, no parts report.
  EXPECT_FALSE(read_padiag_output(*r.p, t.fd.get(), kKindHdd, "/dev/sda", 0, 0));
  EXPECT_TRUE(r.parts_calls().empty());
}

// The reception of malformed and well-formed streams. Every test that ends gets a history
// line: one whose records end without a status that was acted on is ABORT, told by E3892.
TEST(Reception, EdgeCaseTable) {
  struct Case {
    const char* name;
    std::string script;
    int limit;
    int result;
    const char* trace;    // a trace line the case must write
    const char* history;  // the history word, or nullptr for none
    int end_signal;       // the signal that ended the test (0: it exited)
    bool no_result;       // the event E3892 tells that the test ended without a result
  } cases[] = {
      {"ok", "progress 3 Pass=2\nstatus 1 0 0\n", 30, 0, "[wait_for_testdata] CPU Patrol End\n",
       "OK     ", 0, false},
      {"chunked", "chunked 7 3\nlog 1 00000 in pieces\nprogress 0x5 Pass=1\nstatus 3 0 0\n", 30, 0,
       "[wait_for_testdata] CPU Patrol End\n", "OK     ", 0, false},
      {"big", "report_fill 70000\nreport ERROR   : big report\\n\nstatus 4 2 0\n", 30, 0,
       "[wait_for_testdata] data_size=", "ERROR  ", 0, false},
      // A warning of 21 bytes on standard error before an NG record: the reader finds the
      // record's marker behind it and the finding is reported.
      {"a stray line before an NG record",
       "raw warning: slow disk 3\\n\nreport PROGRAM : cpuprobe\\nERROR   : cache\\n\n"
       "status 4 6 0\n",
       30, -1,
       "[wait_for_testdata] 21 byte(s) skipped up to the next record: \"warning: slow disk "
       "3\\x0a\"\n",
       "ERROR  ", 0, false},
      {"zero size", "frame 0x00000000 \nhang\n", 30, -1, "[wait_for_testdata] Error End.\n",
       "ABORT  ", SIGINT, true},
      {"huge size", "frame 0x7fffffff x\nhang\n", 30, -1, "[wait_for_testdata] Error End.\n",
       "ABORT  ", SIGINT, true},
      {"dead mid-record", "progress 1 Pass=1\ndie_mid\n", 30, -1,
       "[wait_for_testdata] read() failed. data_size= 0.\n", "ABORT  ", SIGKILL, true},
      {"bad type",
       "frame 0x0000003a 0x05,0x01,cpuprobe        ,                ,\\nabcdefghijklm\nhang\n", 30,
       -1, "transmit type", "ABORT  ", SIGINT, true},
      {"timeout", "log 1 00000 still running\nhang\n", 1, -1,
       "[wait_for_testdata] Time Out Error [Diagnosis End] Threshold Time= 1 Sec\n", "TIMEOUT",
       SIGINT, false},
      {"skip", "status 5 0 0\n", 30, -1, "[wait_for_testdata] CPU Patrol Skipped\n", "OK     ", 0,
       false},
      {"abort", "status 6 0 0\n", 30, -1, "[wait_for_testdata] CPU Patrol Aborted\n", "ABORT  ", 0,
       false},
      {"ended without status", "log 1 00000 only a log\nexit 1\n", 30, -1,
       "[wait_for_testdata] read() failed. data_size= 0.\n", "ABORT  ", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRig r;
    r.scenario("cpuprobe", c.script);
    OneTest t;
    ASSERT_EQ(t.start(r, kKindCpu), 0);
    EXPECT_EQ(t.wait(r, kKindCpu, c.limit, "CPU"), c.result);
    EXPECT_TRUE(r.traced(c.trace)) << r.trace_text();
    std::string h = r.history();
    if (c.history) {
      EXPECT_NE(h.find(std::string(" ") + c.history + " cpuprobe CPU ["), std::string::npos) << h;
      EXPECT_EQ(std::count(h.begin(), h.end(), '\n'), 1) << h;
    } else {
      EXPECT_EQ(h, "");
    }
    const std::string told = "E3892:cpuprobe of CPU ended without a result.\n";
    EXPECT_EQ(std::count(r.events.begin(), r.events.end(), told), c.no_result ? 1 : 0);
    int st = t.status(r);
    if (c.end_signal) {
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == c.end_signal) << st;
    } else {
      EXPECT_TRUE(WIFEXITED(st)) << st;
    }
  }
}

TEST(Reception, AStrayLineBeforeAnNgRecordStillReportsToParts) {
  ProbeRig r;
  r.scenario("diskprobe.sdb",
             "raw warning: slow disk 3\\n\n"
             "report PROGRAM : diskprobe\\nDEVICE  : /dev/sdb\\nERROR   : medium\\n\n"
             "status 4 4 0\n");
  r.tree.put(r.tree.data, "pat_new_sche.txt", "[HDD_SCHEDULE 0]\ndevice_name=/dev/sdb\n");
  r.p->run.alloc_disks(1);
  r.p->run.hdd_exec_tbl.emplace_back();
  OneTest t;
  ASSERT_EQ(t.start(r, kKindHdd, "-dev /dev/sdb"), 0);
  EXPECT_EQ(t.wait(r, kKindHdd, 30, "/dev/sdb"), -1);
  EXPECT_NE(r.history().find("ERROR   diskprobe /dev/sdb ["), std::string::npos) << r.history();
  ASSERT_EQ(r.parts_calls().size(), 1u);
  EXPECT_NE(r.parts_request(1).find("FRU1=HDD;/SCSI/dev/sdb\n"), std::string::npos);
  // The skipped bytes are traced once.
  std::string tr = r.trace_text();
  EXPECT_EQ(lines_with(tr, "Received data does not begin with ONLPTL"), 1) << tr;
  t.status(r);
}

// The time limit counts on the monotonic clock: a step of the wall clock by an hour does not
// make a healthy test a time-out.
TEST(Reception, AForwardClockStepDoesNotEndAHealthyTest) {
  ProbeRig r;
  r.scenario("cpuprobe", "sleep 2500\nstatus 1 0 0\n");
  OneTest t;
  ASSERT_EQ(t.start(r, kKindCpu), 0);
  r.clock.advance(3600);
  EXPECT_EQ(t.wait(r, kKindCpu, 30, "CPU"), 0);
  EXPECT_TRUE(r.traced("[wait_for_testdata] CPU Patrol End\n")) << r.trace_text();
  EXPECT_NE(r.history().find(" OK      cpuprobe CPU ["), std::string::npos) << r.history();
  EXPECT_TRUE(qlx::sys::exited_with(t.status(r), 1));
}

TEST(Reception, BigReportErrorTextInTheHistory) {
  ProbeRig r;
  r.scenario("memprobe", "report ERROR   : first\\nERROR   : second\\n\nstatus 4 2 0\n");
  OneTest t;
  ASSERT_EQ(t.start(r, kKindMem), 0);
  EXPECT_EQ(t.wait(r, kKindMem, 30, "Memory"), 0);  // a report without the error flag
  EXPECT_TRUE(patrol_test::has_history_line(r.history(), "ERROR   memprobe Memory", 1, " first\n"))
      << r.history();
  EXPECT_TRUE(r.parts_calls().empty());
}

TEST(Reception, StatusIsActedOnWhenTheTestDoesNotEnd) {
  ProbeRig r;
  r.scenario("cpuprobe", "ignore_sigint\nstatus 1 0 0\nsleep 4000\n");
  OneTest t;
  ASSERT_EQ(t.start(r, kKindCpu), 0);
  EXPECT_EQ(t.wait(r, kKindCpu, 1, "CPU"), 0);
  EXPECT_TRUE(r.traced("[wait_for_testdata] diagnosis destroy.\n"));
  EXPECT_TRUE(r.traced("[wait_for_testdata] CPU Patrol End\n"));
  // The test ignores SIGINT: the end of the run stops it.
  finish_test(*r.p, t.t, 500ms);
  EXPECT_TRUE(t.t.child.reaped());
}

TEST(Reception, ManyReportLinesAndTheErrorFlagReportToParts) {
  ProbeRig r;
  r.scenario("cpuprobe",
             "report_lines 300\nreport PROGRAM : cpuprobe\\nERROR   : cache error\\n[[[[detail\\n\n"
             "status 4 6 0\n");
  OneTest t;
  ASSERT_EQ(t.start(r, kKindCpu), 0);
  EXPECT_EQ(t.wait(r, kKindCpu, 30, "CPU"), -1);
  EXPECT_TRUE(r.traced("[wait_for_testdata] CPU Patrol Error End\n"));
  auto calls = r.parts_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "set " + r.tree.temp + "/parts_pt_cpu|0");
  std::string req = r.parts_request(1);
  EXPECT_NE(req.find("\nFRU1=Partition;0\nFLAG=patrol\nSUMMARY=cache error\nOPERATION=E3890\n"
                     "DETAIL=[[[[detail\n"),
            std::string::npos)
      << req;
  EXPECT_FALSE(kit::exists(r.tree.temp + "/parts_pt_cpu"));
  EXPECT_FALSE(kit::exists(r.tree.temp + "/parts_pt_cpu.bak"));
  EXPECT_TRUE(
      patrol_test::has_history_line(r.history(), "ERROR   cpuprobe CPU", 1, " cache error\n"))
      << r.history();
}

TEST(Reception, DiskAddressesMoveOn) {
  ProbeRig r;
  r.tree.put(r.tree.data, "pat_new_sche.txt",
             "[HDD_SCHEDULE 3]\naddress=0x0000000000012000\ndevice_name=/dev/sdb\n");
  r.p->run.alloc_disks(2);
  r.p->run.hdd_exec_tbl.emplace_back();
  r.p->run.hdd_exec_tbl.emplace_back();
  // The next address of a status record with flag 1.
  r.scenario("diskprobe.sdb", "status 1 1 4096\n");
  OneTest t;
  ASSERT_EQ(t.start(r, kKindHdd, "-dev /dev/sdb"), 0);
  r.p->run.hdd_check_time(true, 0, 1);
  EXPECT_EQ(t.wait(r, kKindHdd, 30, "/dev/sdb", 3, 0x12000, 1), 0);
  EXPECT_EQ(qlx::GetPrivateProfileString("HDD_SCHEDULE 3", "address", "", r.p->paths.sche),
            "0x0000000000001000");
  t.status(r);
  // A time-out continues 64 blocks after the address the test started from.
  r.scenario("diskprobe.sdb", "hang\n");
  OneTest t2;
  ASSERT_EQ(t2.start(r, kKindHdd, "-dev /dev/sdb"), 0);
  r.p->run.hdd_check_time(true, 0, 1);
  EXPECT_EQ(t2.wait(r, kKindHdd, 1, "/dev/sdb", 3, 0x12000, 1), -1);
  EXPECT_EQ(qlx::GetPrivateProfileString("HDD_SCHEDULE 3", "address", "", r.p->paths.sche),
            "0x00012040");
  EXPECT_NE(r.history().find("TIMEOUT diskprobe /dev/sdb ["), std::string::npos) << r.history();
  t2.status(r);
}

TEST(Reception, LogRecordsAreRelayedThroughTheFifo) {
  ProbeRig r;
  kit::EventCollector events(r.tree.pipe);
  r.p->send_event = [](const std::string& line) { return qlx::event_text(line); };
  r.scenario("cpuprobe",
             "log 1 I0891 informational %s text\n"
             "log 1 E0809 an error\n"
             "log 1 00000 to the trace only\n"
             "log 1 AB!12 a bad number\n"
             // Numbers qlxd acts on by itself are never sent to it: the end of qlxd, the error
             // flag, the parts status probe, a text qlxd would search for hard errors.
             "log 1 I0199 stop qlxd\n"
             "log 1 I0801 sets the error flag\n"
             "log 1 W0111 runs the parts status\n"
             "log 1 X1234 no numbered message\n"
             "raw ONLPTL,0x00000044,0x01,0x01,cpuprobe        ,                ,\\n"
             "0x01,I0893,stamp,a\\rb\\nc\\n\n"
             "status 1 0 0\n");
  OneTest t;
  ASSERT_EQ(t.start(r, kKindCpu), 0);
  EXPECT_EQ(t.wait(r, kKindCpu, 30, "CPU"), 0);
  ASSERT_TRUE(events.wait_for(3));
  // The test has ended and every record was read: nothing else is on its way.
  auto lines = events.lines();
  EXPECT_EQ(lines, (std::vector<std::string>{"I0891:informational %s text", "E0809:an error",
                                             "I0893:a b c"}));
  for (const char* kept :
       {",I0199,CPU             ,stop qlxd\n", ",I0801,CPU             ,sets the error flag\n",
        ",W0111,CPU             ,runs the parts status\n",
        ",X1234,CPU             ,no numbered message\n"})
    EXPECT_NE(r.pat_trc().find(kept), std::string::npos) << kept << "\n" << r.pat_trc();
  EXPECT_TRUE(r.traced("[check_testdata_log] I0199 is not relayed as an event.\n"));
  EXPECT_TRUE(r.traced("[check_testdata_log] External Interface Error. data= message output"));
  EXPECT_NE(r.pat_trc().find(",cpuprobe            ,L1000,CPU             ,to the trace only\n"),
            std::string::npos)
      << r.pat_trc();
  t.status(r);
}

// check_pipedata walks the prefixes of pat_temp.txt from a stored offset.
TEST(Reception, CheckPipedataFindsEachPrefixInTheTemporaryFile) {
  ProbeRig r;
  std::string rec1 = qlx::testprog::make_record(qlx::testprog::kLogRecord, 1, "p", " ", "x\n");
  std::string rec2 = qlx::testprog::make_record(qlx::testprog::kProcessRecord, 1, "p", " ",
                                                qlx::testprog::process_body(1));
  std::string text = "stray text\n" + rec1 + std::string(600, 'n') + "\n" + rec2 + "ONLPTL,0x0";
  r.tree.put(r.tree.data, "pat_temp.txt", text);
  long long off = 0;
  EXPECT_EQ(check_pipedata(*r.p, off), static_cast<long>(rec1.size() - 18));
  EXPECT_EQ(off, static_cast<long long>(11 + 18));
  EXPECT_EQ(check_pipedata(*r.p, off), static_cast<long>(rec2.size() - 18));
  EXPECT_EQ(off, static_cast<long long>(11 + rec1.size() + 601 + 18));
  // The rest begins a prefix that the file cuts short: the offset stays there.
  EXPECT_EQ(check_pipedata(*r.p, off), -1);
  EXPECT_EQ(off, static_cast<long long>(text.size() - 10));
  // A file that cannot be read is reported.
  ::unlink(r.p->paths.temp.c_str());
  EXPECT_EQ(check_pipedata(*r.p, off), -1);
  EXPECT_NE(r.pat_trc().find(",E3895,patrol          ,System call error <<fopen>>, errno:<<2>>"),
            std::string::npos)
      << r.pat_trc();
}

// The final monitor message of a padiag test follows its end code: only OK and COMPLETED say
// "completed"; NG, SKIP and ABORT fail with the report's error text; a cancel says nothing.
// The message is sent for a status without a report too, and then the test is not aborted.
TEST(Reception, PadiagFinalMonitorMessageByEndCode) {
  struct Case {
    int end, flags;
    const char* want;  // the start of the message body, or nullptr for none
    const char* errmsg;
  } cases[] = {
      {1, 2, "1064:disk diagnostics completed.", nullptr},
      {3, 2, "1064:disk diagnostics completed.", nullptr},
      {1, 0, "1064:disk diagnostics completed.", nullptr},
      {2, 2, nullptr, nullptr},
      {4, 2, "1065:disk diagnostics failed.", " medium error"},
      {5, 2, "1065:disk diagnostics failed.", " medium error"},
      {6, 2, "1065:disk diagnostics failed.", " medium error"},
      {6, 0, "1065:disk diagnostics failed.", "no data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(qlx::format("end code %d flags %d", c.end, c.flags));
    ProbeRig r;
    r.p->padiag.level = 1;
    r.p->run.alloc_disks(1);
    r.p->run.hdd_exec_tbl.emplace_back();
    auto& e = r.p->run.hdd_exec_tbl[0];
    e.device_name = "/dev/sda";
    e.phypath = "/PHYS/sda";
    e.event_due = 1;
    std::string report = c.flags & 2 ? "PROGRAM : diskprobe\nERROR   : medium error\n=====\n" : "";
    std::string out = r.tree.log + "/padiag_diskprobe_stdout0";
    kit::write_file(
        out, qlx::testprog::make_record(qlx::testprog::kStatusRecord,
                                        qlx::testprog::status_lines(report), "diskprobe", " ",
                                        qlx::testprog::status_body(c.end, c.flags, 0, report)));
    auto fd = qlx::sys::open_fd(out, O_RDONLY);
    ASSERT_TRUE(fd);
    EXPECT_TRUE(read_padiag_output(*r.p, fd->get(), kKindHdd, "/dev/sda", 0, 0));
    EXPECT_EQ(e.event_due, 0);
    if (!c.want) {
      EXPECT_TRUE(r.mrx.empty());
      continue;
    }
    ASSERT_EQ(r.mrx.size(), 1u);
    EXPECT_EQ(r.mrx[0].first.rfind(c.want, 0), 0u) << r.mrx[0].first;
    if (c.errmsg)
      EXPECT_NE(r.mrx[0].second.find(std::string("errmsg:\"") + c.errmsg + "\""), std::string::npos)
          << r.mrx[0].second;
    else
      EXPECT_EQ(r.mrx[0].second.find("errmsg:"), std::string::npos) << r.mrx[0].second;
  }
}

// The real diskprobe in patrol mode on an emulated disk.
TEST(Reception, RealDiskprobeOnAnEmulatedDisk) {
  ProbeRig r;
  for (const char* f : {"hdd_env0.txt", "onl_msge.txt", "pat_msge.txt", "hdd_e_sense.txt"})
    r.tree.put(r.tree.data, f, kit::read_file(kit::shipped_file(f)));
  std::string conf = r.tree.temp + "/emu.conf";
  kit::write_file(conf,
                  "device sg=0 sd=0 addr=0:0:0:0 blocks=2097152\n"
                  "fault sg=0 first=0 last=2097151 status=0 stall_ms=2\n");
  ::unlink((r.tree.bin + "/diskprobe").c_str());
  r.tree.install_program("diskprobe");
  ::setenv("LD_PRELOAD", SCSI_PRELOAD, 1);
  // In a sanitizer build the preload library comes before the sanitizer runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_old = asan ? asan : "";
  ::setenv("ASAN_OPTIONS",
           (asan_old + (asan_old.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
  ::setenv("QLX_SCSI_EMU", conf.c_str(), 1);
  r.tree.put(r.tree.data, "pat_new_sche.txt",
             "[HDD_SCHEDULE 0]\naddress=0x0000000000000100\ndevice_name=/dev/sda\n");
  r.p->run.alloc_disks(1);
  r.p->run.hdd_exec_tbl.emplace_back();
  OneTest t;
  int rc = t.start(r, kKindHdd,
                   "-dev /dev/sda -lv 0 -tp sector -log 512 -gen 4 -lba 0x0000000000000100 "
                   "-sc 0x40 -retry 0");
  ::unsetenv("LD_PRELOAD");
  if (asan) {
    ::setenv("ASAN_OPTIONS", asan_old.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
  ASSERT_EQ(rc, 0);
  r.p->run.hdd_check_time(true, 0, 0);
  EXPECT_EQ(t.wait(r, kKindHdd, 50, "/dev/sda", 0, 0x100, 0), 0) << r.trace_text();
  std::string addr = qlx::GetPrivateProfileString("HDD_SCHEDULE 0", "address", "", r.p->paths.sche);
  ASSERT_EQ(addr.size(), 18u);
  EXPECT_EQ(addr.substr(0, 10), "0x00000000");
  EXPECT_GT(std::stoull(addr, nullptr, 16), 0x100u);
  EXPECT_NE(r.history().find("OK      diskprobe /dev/sda ["), std::string::npos) << r.history();
  EXPECT_TRUE(qlx::sys::exited_with(t.status(r), 1));
}
