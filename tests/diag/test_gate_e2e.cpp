// testgate end to end through a live qlxd: runs started through testrunner with a stand-in
// test program, their progress and results, cancel, clear, the refusals, and the diag flag
// that qlxd keeps from the run's events and the status probe.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/timestr.h"
#include "tests/kit/kit.h"
#include "tests/kit/qlxd_fixture.h"

namespace {

using namespace std::chrono_literals;
using qlxtest::split_lines;

struct Reply {
  int code = -1;     // exit code from "__over__ <code> <signal>", -1 without it
  std::string body;  // the module's output, line feeds only
};

Reply parse_reply(const std::string& r) {
  Reply out;
  for (const auto& l : split_lines(r, "\r\n")) {
    if (l.rfind("__over__ ", 0) == 0) {
      out.code = std::stoi(l.substr(9));
      break;
    }
    if (l.rfind("__", 0) == 0) break;
    out.body += l + "\n";
  }
  return out;
}

// A pid that no process has: a child that has ended and been reaped.
pid_t dead_pid() {
  pid_t p = fork();
  if (p == 0) _exit(0);
  int st;
  waitpid(p, &st, 0);
  return p;
}

class DiagE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"qlxd", "testgate", "testrunner"})
      ASSERT_TRUE(kit::exists(kit::program(p))) << p << " is not built";
    auto& t = q.tree;
    t.install_program("testgate");
    t.install_program("testrunner");
    // Each test program reports a first progress and waits for the rest of its plan.
    for (const char* p : {"cpuprobe", "memprobe", "diskprobe"}) {
      ASSERT_EQ(::symlink(TP_STANDIN, (t.bin + "/" + p).c_str()), 0);
      t.put(t.temp, std::string(p) + ".plan", "progress 1 59 2 starting\ngo\n");
    }
    q.modules_extra = "diag testgate diag 30\n";
    ASSERT_TRUE(q.start()) << q.diag();
  }

  Reply diag(const std::string& command) { return parse_reply(q.request("diag\t" + command)); }
  std::string state_path(const std::string& name) const { return q.tree.data + "/diag/" + name; }
  std::string state(const std::string& name) const { return kit::read_file(state_path(name)); }
  std::string run_file(const std::string& name, pid_t run) const {
    return state(name + "." + std::to_string(run));
  }
  bool has_run_file(const std::string& name, pid_t run) const {
    return kit::exists(state_path(name + "." + std::to_string(run)));
  }
  // The run ids of diaglist.
  std::vector<pid_t> runs() const {
    std::vector<pid_t> v;
    for (const auto& l : split_lines(state("diaglist")))
      if (!l.empty()) v.push_back(static_cast<pid_t>(std::stol(l)));
    return v;
  }
  // Lets the stand-in test program `name` go on with these plan steps.
  void finish(const std::string& name, const std::string& lines) {
    q.tree.put(q.tree.temp, name + ".go", lines);
  }
  bool ended(pid_t run, std::chrono::milliseconds deadline = 20s) const {
    return kit::eventually([&] { return has_run_file("endstatus", run); }, deadline);
  }
  bool diag_flag() { return qlxtest::Qlxd::has_flag(q.request("status"), "diag"); }
  std::string event_log() const { return kit::read_file(q.tree.log + "/event_log"); }
  bool logged(const std::string& text, std::chrono::milliseconds deadline = 20s) const {
    return kit::eventually([&] { return event_log().find(text) != std::string::npos; }, deadline);
  }
  std::string why() const {
    return q.diag() + "\ndiaglog:\n" + kit::read_file(q.tree.log + "/diaglog") + "\nevent log:\n" +
           event_log();
  }

  qlxtest::Qlxd q;
};

TEST_F(DiagE2E, RunProgressResultClearAndTheDiagFlag) {
  EXPECT_FALSE(diag_flag());
  Reply r = diag("run\tcpuprobe -lv 1 -dev cpu0");
  ASSERT_EQ(r.code, 0) << r.body << why();
  EXPECT_EQ(r.body, "");
  ASSERT_EQ(runs().size(), 1u) << why();
  const pid_t run = runs()[0];
  EXPECT_EQ(run_file("result2", run).substr(0, 25), "cpuprobe -lv 1 -dev cpu0\n");

  // The stand-in's first progress line and its I0307, which sets qlxd's diag flag.
  ASSERT_TRUE(kit::eventually([&] {
    return run_file("progress", run) == "1,59,2,cpuprobe level:1 device:cpu0,starting\n";
  })) << run_file("progress", run)
      << why();
  EXPECT_TRUE(kit::eventually([&] { return diag_flag(); })) << why();
  EXPECT_EQ(diag("status").code, 2);
  Reply p = diag("progress");
  EXPECT_EQ(p.code, 0);
  EXPECT_EQ(p.body, "cpuprobe level:1 device:cpu0,2,1,59," + std::to_string(run) + ",starting\n");
  EXPECT_EQ(kit::read_file(q.tree.temp + "/cpuprobe.args"), "-lv 1 -dev cpu0\n");

  // The same device is busy; another level is refused; no level is level 1 and accepted.
  Reply busy = diag("run\tdiskprobe -lv 1 -dev cpu0");
  EXPECT_EQ(busy.code, 2);
  EXPECT_EQ(busy.body, "I0381:<<cpu0>> is busy.\n");
  Reply level = diag("run\tdiskprobe -lv 2 -dev /dev/sdb");
  EXPECT_EQ(level.code, 3);
  EXPECT_EQ(level.body, "I0382:level mismatch.\n");
  EXPECT_EQ(state("level"), "1\n");
  Reply second = diag("run\tmemprobe -dev dimm0");
  ASSERT_EQ(second.code, 0) << second.body << why();
  ASSERT_EQ(runs().size(), 2u);
  const pid_t run2 = runs()[1];

  // clear refuses while a test runs and removes nothing.
  EXPECT_EQ(diag("clear").code, 1);
  EXPECT_TRUE(logged("E1343:clear operation failed for TP still alive."));
  EXPECT_TRUE(has_run_file("progress", run));

  finish("cpuprobe",
         "progress 60 0 100 done\nstatus 1 2 PROGRAM : cpuprobe\\n======\\nall units passed\n");
  ASSERT_TRUE(ended(run)) << why();
  EXPECT_EQ(diag("status").code, 2) << "the memory test still runs";
  finish("memprobe", "progress 5 0 100 done\nstatus 4 6 PROGRAM : memprobe\n");
  ASSERT_TRUE(ended(run2)) << why();
  EXPECT_EQ(diag("status").code, 0);
  // I0308 made qlxd ask "diag status", which cleared the flag.
  EXPECT_TRUE(kit::eventually([&] { return !diag_flag(); })) << why();
  EXPECT_TRUE(logged("I0307:Test program <<cpuprobe(Lv1)>> start."));
  EXPECT_TRUE(logged("I0308:Test program <<memprobe(Lv)>> end."));

  p = diag("progress");
  auto lines = split_lines(p.body);
  ASSERT_EQ(lines.size(), 2u) << p.body;
  const std::string end1 = qlxtest::split_lines(run_file("endstatus", run), " ")[1];
  EXPECT_EQ(lines[0], "cpuprobe level:1 device:cpu0,100,60,complete " +
                          qlx::date2iso8601(std::stol(end1)) + ",,done");
  EXPECT_EQ(lines[1].substr(0, 40), "memprobe level: device:dimm0,100,5,error");

  Reply res = diag("result");
  EXPECT_EQ(res.code, 0);
  auto rl = split_lines(res.body);
  ASSERT_GE(rl.size(), 16u) << res.body;
  EXPECT_EQ(rl[0], "No.  TP                                                                Status");
  EXPECT_EQ(rl[1], std::string(79, '='));
  EXPECT_EQ(rl[2], "  1. cpuprobe -lv 1 -dev cpu0" + std::string(37, ' ') + " ... complete");
  EXPECT_EQ(rl[3].substr(0, 12), "     start: ");
  EXPECT_NE(rl[4].find("  (runtime 00:"), std::string::npos) << rl[4];
  EXPECT_EQ(rl[5], "");
  EXPECT_EQ(rl[6], "  2. memprobe -dev dimm0" + std::string(42, ' ') + " ... error");
  EXPECT_EQ(rl[10], std::string(79, '='));
  EXPECT_EQ(rl[11], "No. 1");
  EXPECT_EQ(rl[12], "    PROGRAM : cpuprobe");
  EXPECT_EQ(rl[13], "======");
  EXPECT_EQ(rl[14], "    all units passed");
  EXPECT_EQ(rl[15], "No. 2");

  // The device is free again once its run has ended.
  ASSERT_EQ(diag("run\tdiskprobe -lv 1 -dev cpu0").code, 0) << why();
  ASSERT_EQ(runs().size(), 3u);
  finish("diskprobe", "status 1 0 ok\n");
  ASSERT_TRUE(ended(runs()[2])) << why();

  EXPECT_EQ(diag("clear").code, 0) << why();
  EXPECT_EQ(state("diaglist"), "");
  for (const char* f : {"pid", "progress", "result", "result2", "endstatus"})
    EXPECT_FALSE(has_run_file(f, run)) << f;
  EXPECT_FALSE(kit::exists(state_path("level")));
  p = diag("progress");
  EXPECT_EQ(p.code, 0);
  EXPECT_EQ(p.body, "");
}

TEST_F(DiagE2E, CancelSendsSigintToTheTestProgramOfTheRun) {
  ASSERT_EQ(diag("run\tdiskprobe -lv 1 -dev /dev/sda").code, 0) << why();
  const pid_t run = runs().at(0);
  // The program has reported its start (and is ready for SIGINT).
  ASSERT_TRUE(kit::eventually([&] { return run_file("progress", run).rfind("1,59,2,", 0) == 0; }))
      << why();
  Reply c = diag("cancel\t" + std::to_string(run));
  EXPECT_EQ(c.code, 0) << why();
  ASSERT_TRUE(ended(run)) << why();
  EXPECT_EQ(run_file("endstatus", run).substr(0, 2), "2 ");
  EXPECT_TRUE(logged("I1341:diag sent cancel to <<diskprobe>>."));
  auto r2 = split_lines(run_file("result2", run));
  ASSERT_GE(r2.size(), 4u);
  EXPECT_EQ(r2[3], "cancel");
  EXPECT_NE(diag("progress").body.find(",cancel "), std::string::npos);
}

TEST_F(DiagE2E, CancelSignalsNobodyButTheRunsOwnTestProgram) {
  // A process that stands for one that got a recorded pid after the run: it must survive.
  kit::RunOptions o;
  o.env = q.env();
  kit::Background bystander({"/bin/sleep", "60"}, o);
  const std::string bystander_line = std::to_string(bystander.pid()) + " cpuprobe\n";

  ASSERT_EQ(diag("run\tcpuprobe -lv 1 -dev cpu1").code, 0) << why();
  const pid_t run = runs().at(0);
  ASSERT_TRUE(kit::eventually([&] { return has_run_file("pid", run); })) << why();
  const std::string own = run_file("pid", run);

  // While the run goes on, a pid file naming another process is not followed.
  q.tree.put(q.tree.data + "/diag", "pid." + std::to_string(run), bystander_line);
  EXPECT_EQ(diag("cancel\t" + std::to_string(run)).code, 1);
  EXPECT_TRUE(bystander.running());
  EXPECT_FALSE(has_run_file("endstatus", run));
  EXPECT_TRUE(logged("E1340:diag failed to cancel pid=<<" + std::to_string(bystander.pid()) +
                     ">>. (errno=<<3>>)"));

  // After the run has ended, its recorded pid is nobody's to signal.
  q.tree.put(q.tree.data + "/diag", "pid." + std::to_string(run), own);
  finish("cpuprobe", "progress 2 0 100 done\nstatus 1 0 ok\n");
  ASSERT_TRUE(ended(run)) << why();
  q.tree.put(q.tree.data + "/diag", "pid." + std::to_string(run), bystander_line);
  EXPECT_EQ(diag("cancel\t" + std::to_string(run)).code, 1);
  EXPECT_TRUE(bystander.running());

  // Malformed and unknown runs.
  EXPECT_EQ(diag("cancel\tabc").code, 1);
  EXPECT_EQ(diag("cancel\t" + std::to_string(dead_pid())).code, 1);
  EXPECT_TRUE(bystander.running());
}

TEST_F(DiagE2E, RefusedTestProgramsStartNothing) {
  // This menu offers the CPU and disk tests only.
  q.tree.put(q.tree.config, "diag.conf",
             "cpu64 %s 1 DIAG_CPU CPU_test cpuprobe -lv 1 -dev %s\n"
             "disk /dev/%[a-z] 1 DIAG_HDD Disk_test diskprobe -lv 1 -dev /dev/%s\n");
  for (const std::string name :
       {"../x", "/bin/sh", "memprobe", "cpuprobe/../cpuprobe", "..", "testrunner", "%s"}) {
    Reply r = diag("run\t" + name + " -lv 1 -dev x");
    EXPECT_EQ(r.code, 1) << name;
    EXPECT_EQ(r.body, "I0384:<<" + name + ">> is not a test program of the diagnostics menu.\n");
  }
  EXPECT_EQ(diag("run").code, 1);
  EXPECT_EQ(state("diaglist"), "");
  EXPECT_EQ(diag("run\tdiskprobe -lv 1 -dev /dev/sdc").code, 0) << why();
  EXPECT_EQ(runs().size(), 1u);
  finish("diskprobe", "status 1 0 ok\n");
  ASSERT_TRUE(ended(runs().at(0))) << why();
}

// The device and level checks read the command line as the test program does: options of any
// case, the first one counting. A device name that would write other keys into the disk test's
// files starts nothing.
TEST_F(DiagE2E, OptionsAreReadAsTheTestProgramReadsThem) {
  ASSERT_EQ(diag("run\tdiskprobe -lv 1 -dev /dev/sda").code, 0) << why();
  const pid_t run = runs().at(0);
  for (const char* command : {"diskprobe -LV 1 -DEV /dev/sda", "diskprobe -lv 1 -Dev /dev/sda",
                              "diskprobe -lv 1 -dev /dev/sda -dev /dev/sdb"}) {
    Reply busy = diag(std::string("run\t") + command);
    EXPECT_EQ(busy.code, 2) << command;
    EXPECT_EQ(busy.body, "I0381:<</dev/sda>> is busy.\n") << command;
  }
  for (const char* command : {"memprobe -LV 2 -dev dimm0", "memprobe -lv 0x2 -dev dimm0",
                              "memprobe -lv 2 -lv 1 -dev dimm0"}) {
    Reply level = diag(std::string("run\t") + command);
    EXPECT_EQ(level.code, 3) << command;
    EXPECT_EQ(level.body, "I0382:level mismatch.\n") << command;
  }
  for (const char* command :
       {"diskprobe -lv 1 -dev /dev/sdz=0x7777", "diskprobe -lv 1 -DEV [HDD_MAX_LBA]",
        "diskprobe -lv 1 -dev /dev/sd]"}) {
    Reply bad = diag(std::string("run\t") + command);
    EXPECT_EQ(bad.code, 1) << command;
    EXPECT_EQ(bad.body, "") << command;
  }
  EXPECT_EQ(runs().size(), 1u) << why();
  finish("diskprobe", "status 1 0 ok\n");
  ASSERT_TRUE(ended(run)) << why();
}

// A test program's log records cannot steer qlxd: I0199 would end it, E0101 set its error flag.
// A number qlxd takes no action on still reaches the operators.
TEST_F(DiagE2E, ATestProgramsLogRecordsCannotSteerQlxd) {
  ASSERT_EQ(diag("run\tcpuprobe -lv 1 -dev cpu0").code, 0) << why();
  const pid_t run = runs().at(0);
  finish("cpuprobe",
         "log 2 E0101 cpu error flag\n"
         "log 2 I0199 stop qlxd\n"
         "log 2 I0390 cpu 0 passed\n"
         "progress 3 0 100 done\n"
         "status 1 0 ok\n");
  ASSERT_TRUE(ended(run)) << why();
  ASSERT_TRUE(logged("I0390:cpu 0 passed")) << why();
  EXPECT_TRUE(logged("I0308:Test program <<cpuprobe(Lv1)>> end.")) << why();
  EXPECT_EQ(diag("status").code, 0) << why();  // qlxd still answers
  EXPECT_TRUE(q.proc && q.proc->running()) << why();
  const std::string status = q.request("status");
  EXPECT_FALSE(qlxtest::Qlxd::has_flag(status, "error")) << status;
  EXPECT_EQ(event_log().find("I0199"), std::string::npos) << event_log();
  EXPECT_EQ(event_log().find("E0101"), std::string::npos) << event_log();
}

TEST_F(DiagE2E, AFullStateDirectoryRefusesRunsUntilClear) {
  const pid_t old = dead_pid();
  q.tree.put(q.tree.data + "/diag", "diaglist", std::to_string(old) + "\n");
  q.tree.put(q.tree.data + "/diag", "result." + std::to_string(old),
             std::string(1100 * 1024, 'x') + "\n");
  Reply r = diag("run\tcpuprobe -lv 1 -dev cpu2");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.body, "I0383:diag log exceeds <<1MB>>.\n");
  EXPECT_TRUE(logged("E1346:diag of <<cpu2>> failed for data size limit exceed.(<<1MB>>)"));
  EXPECT_EQ(diag("clear").code, 0);
  EXPECT_FALSE(has_run_file("result", old));
  EXPECT_EQ(diag("run\tcpuprobe -lv 1 -dev cpu2").code, 0) << why();
  finish("cpuprobe", "status 1 0 ok\n");
  ASSERT_TRUE(ended(runs().at(0))) << why();
}

}  // namespace
