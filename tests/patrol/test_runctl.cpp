// The patrol run and the padiag run, in-process for the command lines and the rotation and
// end to end with the real patrol program and the stand-in test program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include "common/ini.h"
#include "patrol/runctl.h"
#include "probe_rig.h"
#include "run_tree.h"
#include "tests/kit/shipped.h"
#include "tests/kit/small_tmpfs.h"

using namespace qlx::patrol;
using namespace std::chrono_literals;
using patrol_test::ProbeRig;
using patrol_test::RunTree;

namespace {

std::string ini(const std::string& path, const char* sec, const char* key) {
  return qlx::GetPrivateProfileString(sec, key, "<none>", path);
}

// The disks the stand-in was started for, in the order of the calls.
std::set<std::string> disks_of(const std::vector<std::string>& calls) {
  // A set drops repeats, so a disk started twice looks like one started once. Tests that care
  // about this also check the number of calls.
  std::set<std::string> out;
  for (const auto& c : calls) {
    if (c.rfind("diskprobe ", 0) != 0) continue;
    // Every diskprobe call must hold "-dev ", as the position found here is used unchecked.
    auto pos = c.find("-dev ");
    // The 5 is the length of "-dev ". In "diskprobe -dev /dev/sda -lv 1" pos is 10, the name
    // starts at 15 and the next space is at 23, so 23 - 15 = 8 characters are taken. A name that
    // ends the line is taken up to its end.
    out.insert(c.substr(pos + 5, c.find(' ', pos + 5) - pos - 5));
  }
  return out;
}

}  // namespace

// Builds the lines without starting a program. Keys that are missing from the two files show the
// defaults, and the same rig must follow the parameter file when it is rewritten halfway.
TEST(RunControl, PatrolCommandLines) {
  ProbeRig r;
  r.tree.put(r.tree.data, "pat_new_para.ini",
             "[CPUDIAG_PARAM]\ntp=Instruction\n[MEMDIAG_PARAM]\n[HDDDIAG_PARAM]\nretry=2\n");
  // Row 0 sets address and hdd_ide but no sc, row 1 sets sc alone. Between them the two disk lines
  // show both the value taken from the row and the default: sc 0x40, address 0, no -ide.
  r.tree.put(r.tree.data, "pat_new_sche.txt",
             "[HDD_SCHEDULE 0]\naddress=0x0000000000012000\ndevice_name=/dev/sdb\nhdd_ide=1\n"
             "[HDD_SCHEDULE 1]\ndevice_name=/dev/sdc\nsc=0x80\n");
  EXPECT_EQ(cpu_command_line(*r.p), "-dev CPU -lv 0 -tp Instruction -log 512 -gen 4");
  EXPECT_EQ(mem_command_line(*r.p), "-dev mem -lv 0 -tp BMOVE -log 512 -gen 4");
  EXPECT_EQ(disk_command_line(*r.p, 0),
            "-dev /dev/sdb -lv 0 -tp sector -log 512 -gen 4 -lba 0x0000000000012000 -sc 0x40 "
            "-retry 2 -ide");
  EXPECT_EQ(disk_command_line(*r.p, 1),
            "-dev /dev/sdc -lv 0 -tp sector -log 512 -gen 4 -lba 0x0000000000000000 -sc 0x80 "
            "-retry 2");
  // Error mode.
  r.tree.put(r.tree.data, "pat_new_para.ini",
             "[CPUDIAG_PARAM]\nerror=ON\n[MEMDIAG_PARAM]\nerror=ON\n[HDDDIAG_PARAM]\nerror=ON\n"
             "[HDD_DIAGPARAM]\nparam_error=-debug3\n");
  // No tp is given now, and error mode brings in its own test names and the -dbg options.
  EXPECT_EQ(cpu_command_line(*r.p),
            "-dev CPU -lv 0 -tp Instruction+Register -log 512 -gen 4 -dbg_modid 0x20000 "
            "-dbg_point 0x2");
  EXPECT_EQ(mem_command_line(*r.p), "-dev mem -lv 0 -tp BMOVEX -log 512 -gen 4");
  // The schedule is still the first one, so address and sc are unchanged. The new parameter file
  // has no retry key and the line carries -retry 0; the IDE switch is now /ide, and the text of
  // param_error comes last.
  EXPECT_EQ(disk_command_line(*r.p, 0),
            "-dev /dev/sdb -lv 0 -tp sector -log 512 -gen 4 -lba 0x0000000000012000 -sc 0x40 "
            "-retry 0 /ide -debug3");
}

// With both tests enabled the turn passes from one to the other; with one enabled, that one stays
// ON. In the last case cpu_next_go is "OFFX", neither ON nor OFF, and both tests come out OFF.
TEST(RunControl, CpuAndMemoryRotation) {
  struct Case {
    const char *cpu_exe, *mem_exe, *cpu_next, *mem_next;
    const char *want_cpu, *want_mem;
  } cases[] = {
      {"ON", "ON", "ON", "OFF", "OFF", "ON"},   {"ON", "ON", "OFF", "ON", "ON", "OFF"},
      {"ON", "OFF", "ON", "OFF", "ON", "OFF"},  {"OFF", "ON", "OFF", "ON", "OFF", "ON"},
      {"ON", "ON", "OFFX", "ON", "OFF", "OFF"},
  };
  for (const auto& c : cases) {
    // A new rig for each case, because NextTestSchedule writes its result back into the schedule
    // it reads.
    ProbeRig r;
    // hdd_all_num=0 leaves the disk rotation nothing to do, so just the two next_go keys matter.
    r.tree.put(r.tree.data, "pat_new_sche.txt",
               std::string("[CPU_SCHEDULE]\ncpu_exe=") + c.cpu_exe + "\ncpu_next_go=" + c.cpu_next +
                   "\n[MEM_SCHEDULE]\nmem_exe=" + c.mem_exe + "\nmem_next_go=" + c.mem_next +
                   "\n[TEST_SCHEDULE]\nhdd_all_num=0\n");
    NextTestSchedule(*r.p);
    SCOPED_TRACE(std::string(c.cpu_exe) + c.mem_exe + c.cpu_next + c.mem_next);
    EXPECT_EQ(ini(r.p->paths.sche, "CPU_SCHEDULE", "cpu_next_go"), c.want_cpu);
    EXPECT_EQ(ini(r.p->paths.sche, "MEM_SCHEDULE", "mem_next_go"), c.want_mem);
  }
}

TEST(RunControl, DiskRotationTables) {
  // Six disks, hdd_max 1, a new schedule: each run's disks after the rotation.
  {
    ProbeRig r;
    r.tree.put(r.tree.data, "pat_new_sche.txt", patrol_test::patrol_schedule(6, 1));
    // want[n] holds the rows that are ON after n + 1 rotations, which are the disks the following
    // patrol run would test. The first rotation already moves on from row 0 to row 1, and the
    // sixth switches on rows 0 and 5 together.
    const std::vector<std::set<int>> want = {{1}, {2}, {3}, {4}, {5}, {0, 5}};
    for (size_t run = 0; run < want.size(); ++run) {
      // The file is not reset between rounds: each rotation starts from what the one before wrote,
      // so one wrong step shifts all later rows.
      NextTestSchedule(*r.p);
      std::set<int> on;
      for (int i = 0; i < 6; ++i)
        if (ini(r.p->paths.sche, ("HDD_SCHEDULE " + std::to_string(i)).c_str(), "hdd_next_go") ==
            "ON")
          on.insert(i);
      EXPECT_EQ(on, want[run]) << "after run " << run + 1;
    }
  }
  // One disk: tested every time; the odd turn starts at row 1 again.
  {
    ProbeRig r;
    r.tree.put(r.tree.data, "pat_new_sche.txt", patrol_test::patrol_schedule(1, 128));
    // Two rounds, because one alone could not show that the start values stay at 1 and do not grow
    // with each rotation.
    for (int run = 0; run < 2; ++run) {
      NextTestSchedule(*r.p);
      EXPECT_EQ(ini(r.p->paths.sche, "HDD_SCHEDULE 0", "hdd_next_go"), "ON");
      EXPECT_EQ(ini(r.p->paths.sche, "TEST_SCHEDULE", "hdd_start_kigu"), "1");
      EXPECT_EQ(ini(r.p->paths.sche, "TEST_SCHEDULE", "hdd_next_kisu"), "1");
    }
  }
  // hdd_max 0: no disk is switched on; the next start row is 0.
  {
    ProbeRig r;
    // The disks are present but none may run, which differs from having no disks: the rows must be
    // written as OFF and the trace must give the reason.
    r.tree.put(r.tree.data, "pat_new_sche.txt", patrol_test::patrol_schedule(3, 0, "none"));
    NextTestSchedule(*r.p);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(ini(r.p->paths.sche, ("HDD_SCHEDULE " + std::to_string(i)).c_str(), "hdd_next_go"),
                "OFF");
    EXPECT_EQ(ini(r.p->paths.sche, "TEST_SCHEDULE", "hdd_next_gusu"), "0");
    EXPECT_TRUE(r.traced("[NextTestSchedule] HDD Test Go Max Over. next_cnt=0\n"));
  }
}

// A rotation whose writes fail (a full data directory) says so, and the run that ends with it
// fails with E3823, instead of tracing a rotation that was never written and ending well.
TEST(RunControl, AFailedRotationWriteIsReported) {
  // The test needs a small file system of its own to fill up; where that cannot be had it is
  // skipped, not failed.
  if (!kit::SmallTmpfs::available()) GTEST_SKIP() << kit::SmallTmpfs::why_not();
  ProbeRig r;
  std::string dir = r.tree.temp + "/fulldata";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  kit::SmallTmpfs fs(dir, 256 * 1024);
  // Nothing runs this time; the rotation switches the CPU and memory tests on for the next.
  const std::string sche =
      "[CPU_SCHEDULE]\ncpu_exe=ON\ncpu_next_go=OFF\n[MEM_SCHEDULE]\nmem_exe=OFF\n"
      "mem_next_go=OFF\n[TEST_SCHEDULE]\nhdd_all_num=0\n";
  // The schedule goes in before the file system is filled. Afterwards it can still be read, but
  // there is no room to write a new copy.
  kit::write_file(dir + "/pat_new_sche.txt", sche);
  fs.fill();
  // The rig was set up on its usual data directory, so both the path table and the file access
  // object have to be pointed at the full one.
  r.p->paths.build(dir);
  r.p->files.set_paths(dir);
  EXPECT_EQ(NextTestSchedule(*r.p), -2);
  EXPECT_TRUE(r.traced("[NextTestSchedule] Can't write cpu_next_go of [CPU_SCHEDULE] in " + dir +
                       "/pat_new_sche.txt.\n"));
  // The failed write must leave the old schedule byte for byte, as a file cut short would lose the
  // rows for all later runs.
  EXPECT_EQ(kit::read_file(dir + "/pat_new_sche.txt"), sche);
  // The whole run this time: with nothing switched on it goes straight to the rotation, whose -2
  // comes out as -1.
  EXPECT_EQ(sched_cntl(*r.p), -1);
  EXPECT_TRUE(r.traced("[sched_cntl] Error End.\n"));
  // The list is compared as a whole, so it also shows that the direct call of NextTestSchedule
  // above sent no event; sched_cntl is the one that reports.
  EXPECT_EQ(r.events, std::vector<std::string>{"E3823:Patrol schedule creation failed.\n"});
  // With room again the same rotation is written and the run ends well.
  fs.drop_filler();
  // Drops the E3823 of the failed run, so that the check for no events below speaks of the second
  // run alone.
  r.events.clear();
  EXPECT_EQ(sched_cntl(*r.p), 0);
  // cpu_exe is ON and mem_exe is OFF, so the CPU test gets the turn although cpu_next_go was OFF.
  EXPECT_EQ(ini(r.p->paths.sche, "CPU_SCHEDULE", "cpu_next_go"), "ON");
  EXPECT_TRUE(r.events.empty());
}

// Runs the program seven times on one schedule file. The rotation at the end of each run picks the
// tests of the next, so the runs depend on each other and on their order.
TEST(PatrolRun, SixDisksAndTheTestsAlternateRunByRun) {
  RunTree t;
  t.tree.put(t.tree.data, "pat_new_sche.txt", patrol_test::patrol_schedule(6, 1));
  // One entry more than the six rotations of DiskRotationTables: the first run tests the disk that
  // is ON in the new schedule, /dev/sda, and the seventh shows the result of the sixth rotation.
  const std::vector<std::set<std::string>> disks = {{"/dev/sda"},
                                                    {"/dev/sdb"},
                                                    {"/dev/sdc"},
                                                    {"/dev/sdd"},
                                                    {"/dev/sde"},
                                                    {"/dev/sdf"},
                                                    {"/dev/sda", "/dev/sdf"}};
  for (size_t run = 0; run < disks.size(); ++run) {
    SCOPED_TRACE(run);
    // The record of calls would otherwise grow over the runs, and the counts below are for a
    // single run.
    t.clear_calls();
    auto r = t.run({"start"});
    ASSERT_EQ(r.exit_code, 0) << r.err << t.trace();
    auto calls = t.calls();
    EXPECT_EQ(disks_of(calls), disks[run]);
    // CPU in the even runs, memory in the odd ones.
    const char* test = run % 2 == 0 ? "cpuprobe " : "memprobe ";
    // Together with the total below this rules out the other test: one call of the expected test
    // plus the disks must already account for every call.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [&](const std::string& c) { return c.rfind(test, 0) == 0; }),
              1);
    EXPECT_EQ(calls.size(), 1 + disks[run].size());
  }
  std::string hist = t.file(t.tree.log, "patstat0.txt");
  // One line for each test that ran: 7 for CPU or memory, and 8 for the disks, as six runs test
  // one disk and the seventh tests two.
  EXPECT_EQ(std::count(hist.begin(), hist.end(), '\n'), 7 + 8);
  EXPECT_NE(hist.find("OK      diskprobe /dev/sdf ["), std::string::npos) << hist;
  EXPECT_NE(t.trace().find("[cntl_main] Patrol Diagnosis Ended.\n"), std::string::npos);
}

// The agent status is asked before anything else is done. A run that is turned away must not
// rotate either, or the tests whose turn it was would be passed over.
TEST(PatrolRun, AgentNotReadyRunsNothing) {
  RunTree t("1 not ready");
  std::string sche = patrol_test::patrol_schedule(2, 1);
  t.tree.put(t.tree.data, "pat_new_sche.txt", sche);
  auto r = t.run({"start"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(t.calls().empty());
  // Compared as a whole file, so a rotation or a changed address would show up.
  EXPECT_EQ(t.file(t.tree.data, "pat_new_sche.txt"), sche);
  EXPECT_NE(t.trace().find("(" + t.tree.bin + "/get agent_status) Not OK End.\n"),
            std::string::npos);
  EXPECT_NE(t.trace().find("[cntl_main] Patrol Diagnosis Error Ended.\n"), std::string::npos);
}

TEST(PatrolRun, EachDiskWritesItsNextAddress) {
  RunTree t;
  std::string sche = patrol_test::patrol_schedule(2, 2);
  // Row 1 is switched on by hand so that both disks run at once. The inner put writes the file
  // first and hands its path to the outer call, so no second statement is needed.
  qlx::WritePrivateProfileString("HDD_SCHEDULE 1", "hdd_next_go", "ON",
                                 t.tree.put(t.tree.data, "pat_new_sche.txt", sche));
  // The last number of the status record is the address where the disk test stopped. The two disks
  // report different ones, so a mix-up of the rows would be seen; 0x100 is stored with 16 digits.
  t.scenario("diskprobe.sda", "status 1 1 0x100\n");
  t.scenario("diskprobe.sdb", "status 1 1 0x200\n");
  auto r = t.run({"start"});
  ASSERT_EQ(r.exit_code, 0) << t.trace();
  EXPECT_EQ(ini(t.tree.data + "/pat_new_sche.txt", "HDD_SCHEDULE 0", "address"),
            "0x0000000000000100");
  EXPECT_EQ(ini(t.tree.data + "/pat_new_sche.txt", "HDD_SCHEDULE 1", "address"),
            "0x0000000000000200");
}

TEST(PatrolRun, SigintCancelsEveryTestAndTheScheduleStaysWhole) {
  RunTree t;
  t.tree.put(t.tree.data, "pat_new_sche.txt", patrol_test::patrol_schedule(2, 2));
  qlx::WritePrivateProfileString("HDD_SCHEDULE 1", "hdd_next_go", "ON",
                                 t.tree.data + "/pat_new_sche.txt");
  for (const char* name : {"cpuprobe", "memprobe", "diskprobe"})
    t.scenario(name, "on_sigint 2\nmark ready\nhang\n");
  std::vector<std::string> argv{kit::program("patrol"), "start"};
  kit::Background bg(argv, t.opts());
  // Three marks are the CPU test and the two disks; memory has no turn in this first run. A signal
  // sent earlier could reach a test that has no handler yet.
  ASSERT_TRUE(kit::eventually([&] { return t.marks().size() == 3; }));
  // Every test is running with its SIGINT handler in place.
  bg.kill(SIGINT);
  auto r = bg.wait(30s);
  ASSERT_TRUE(r);
  // A cancelled run counts as an orderly end, so the exit status is that of a good run.
  EXPECT_EQ(r->exit_code, 0);
  std::string hist = t.file(t.tree.log, "patstat0.txt");
  EXPECT_NE(hist.find("CANCEL  cpuprobe CPU ["), std::string::npos) << hist;
  EXPECT_NE(hist.find("CANCEL  diskprobe /dev/sda ["), std::string::npos) << hist;
  EXPECT_NE(hist.find("CANCEL  diskprobe /dev/sdb ["), std::string::npos) << hist;
  EXPECT_NE(t.trace().find("Clean Up Process : SIGINT"), std::string::npos) << t.trace();
  // The rotation ran whole: CPU and memory swapped, both disks switched off for the next run.
  std::string sche = t.tree.data + "/pat_new_sche.txt";
  // The cancelled CPU test has used up its turn: the rotation goes on to memory as after a full
  // run.
  EXPECT_EQ(ini(sche, "CPU_SCHEDULE", "cpu_next_go"), "OFF");
  EXPECT_EQ(ini(sche, "MEM_SCHEDULE", "mem_next_go"), "ON");
  EXPECT_EQ(ini(sche, "HDD_SCHEDULE 0", "hdd_next_go"), "OFF");
  EXPECT_EQ(ini(sche, "HDD_SCHEDULE 1", "hdd_next_go"), "OFF");
}

// ---------------------------------------------------------------------------------------
// padiag

namespace {

// Makes a schedule with CPU, memory and the given number of disks all ON. Disk i is named by
// letter, so i = 1 gives /dev/sdb, and that row alone has hdd_ide=1; more than 26 disks would run
// past the letter z.
std::string padiag_schedule(int level, int disks, const char* lba = "0x0000000000001000") {
  std::string s = "[CPU_SCHEDULE]\ncpu=ON\n[MEM_SCHEDULE]\nmem=ON\n";
  for (int i = 0; i < disks; ++i)
    s += "[HDD_SCHEDULE " + std::to_string(i) + "]\nhdd=ON\naddress=" + lba +
         "\ndevice_name=/dev/sd" + std::string(1, char('a' + i)) +
         "\nhdd_ide=" + (i == 1 ? "1" : "0") + "\n";
  // The time of 5 is what appears as "/runtime 5" in the expected command lines.
  s += "[TEST_SCHEDULE]\nhdd_all_num=" + std::to_string(disks) +
       "\nlevel=" + std::to_string(level) + "\ntime=5\n";
  return s;
}

// A good test in three scenario lines. The line breaks inside the report are written as a
// backslash and an n, so the report stays on one line; the real newlines separate the commands.
const char* kPadiagOk =
    "progress 2 Pass=3\nreport PROGRAM : x\\nRESULT  : OK\\n=====\\n\nstatus 1 2 0\n";

}  // namespace

// Covers levels 1 to 3 in normal mode and level 1 in error mode. Levels 1 and 2 use iorandom on
// the disks, while level 3 uses sector and is the one that passes the address of the row as -lba.
TEST(PadiagRun, CommandLinesPerLevelAndMode) {
  struct Case {
    int level;
    bool error;
    std::vector<std::string> calls;
  } cases[] = {
      {1,
       false,
       {"cpuprobe -dev CPU -lv 1 -tp instruction+register -waitusec 10000 /runtime 5",
        "memprobe -dev mem -lv 1 -tp IMOVE -waitsec 2 /runtime 5",
        "diskprobe -dev /dev/sda -lv 1 -tp iorandom -sc 0x80 -wide 204800 -count 1000 /runtime 5",
        "diskprobe -dev /dev/sdb -lv 1 -tp iorandom -sc 0x80 -wide 204800 -count 1000 -ide "
        "/runtime 5"}},
      {2,
       false,
       {"cpuprobe -dev CPU -lv 2 -tp instruction+register -waitusec 10000 /runtime 5",
        "memprobe -dev mem -lv 2 -tp WHOLE -size 16MB -waitsec 13 /runtime 5",
        "diskprobe -dev /dev/sda -lv 2 -tp iorandom -sc 0x80 -wide 204800 -count 1000 /runtime 5",
        "diskprobe -dev /dev/sdb -lv 2 -tp iorandom -sc 0x80 -wide 204800 -count 1000 -ide "
        "/runtime 5"}},
      {3,
       false,
       {"cpuprobe -dev CPU -lv 3 -tp instruction+register+cache -waitusec 50000 /runtime 5",
        "memprobe -dev mem -lv 3 -tp WHOLE -size 16MB -data all -waitsec 7 /runtime 5",
        "diskprobe -dev /dev/sda -lv 3 -tp sector -lba 0x0000000000001000 -sc 0x80 /runtime 5",
        "diskprobe -dev /dev/sdb -lv 3 -tp sector -lba 0x0000000000001000 -sc 0x80 -ide "
        "/runtime 5"}},
      {1,
       true,
       {"cpuprobe -dev CPU -lv 1 -tp instruction+register -waitusec 10000 -dbg_modid 0x20000 "
        "-dbg_point 0x2 /runtime 5",
        "memprobe -dev mem -lv 1 -tp BMOVEX -waitsec 2 /runtime 5",
        "diskprobe -dev /dev/sda -lv 1 -tp iorandom -sc 0x80 -wide 204800 -count 1000 -debug2",
        "diskprobe -dev /dev/sdb -lv 1 -tp iorandom -sc 0x80 -wide 204800 -count 1000 -ide "
        "-debug2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    RunTree t;
    t.tree.put(t.tree.data, "pat_sche2.txt", padiag_schedule(c.level, 2));
    if (c.error) {
      std::string p;
      // The sections are named by level, so this switches on error mode for level 1 alone, the
      // level of the one error case.
      for (const char* s : {"CPUDIAG", "MEMDIAG", "HDDDIAG"})
        p += std::string("[") + s + "_PARAM_LEVEL1]\nerror=ON\n";
      t.tree.put(t.tree.data, "padiag_para.ini", p);
    }
    for (const char* n : {"cpuprobe", "memprobe", "diskprobe"}) t.scenario(n, kPadiagOk);
    auto r = t.run({"pastart"});
    ASSERT_EQ(r.exit_code, 0) << t.padiag_trace();
    auto calls = t.calls();
    auto want = c.calls;
    // The tests run side by side and may be recorded in any order, so both lists are sorted before
    // they are compared.
    std::sort(calls.begin(), calls.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(calls, want);
  }
}

// One run with four different ends: CPU and /dev/sdb good, memory aborted, /dev/sda in error. It
// follows each of them into the history, and the failed disk also into the schedule and the parts
// report.
TEST(PadiagRun, ResultsHistoriesAddressesAndTheEndEvent) {
  RunTree t;
  // Listens on the event pipe before the program starts, so that no event of the run is missed.
  kit::EventCollector events(t.tree.pipe);
  t.tree.put(t.tree.data, "pat_sche2.txt", padiag_schedule(3, 2));
  // These values give the percentages in the history. For /dev/sda 0x80000 of 0x100000 is 50[%];
  // /dev/sdb has no next address and ends at 0[%]. Both start at 0x1000, a small part of the
  // maximum that is shown as 1[%].
  t.tree.put(t.tree.data, "lba_outfile.ini",
             "[HDD_MAX_LBA]\n/dev/sda=0x0000000000100000\n/dev/sdb=0x0000000000100000\n"
             "[HDD_NEXT_LBA]\n/dev/sda=0x0000000000080000\n");
  // A status without a result report (flags 0) is a result as any other: recorded once.
  t.scenario("cpuprobe", "progress 2 Pass=3\nstatus 1 0 0\n");
  // The memory test's output ends inside its status record: it counts as aborted.
  t.scenario("memprobe", "progress 1 Pass=1\ndie_mid\n");
  // The text after ERROR in the report, not the status numbers, supplies "medium error" for the
  // history and for the SUMMARY of the parts request.
  t.scenario("diskprobe.sda",
             "progress 4 Pass=1\nreport PROGRAM : diskprobe\\nDEVICE  : /dev/sda\\n"
             "ERROR   : medium error\\n[[[[ sense\\n=====\\n\nstatus 4 7 0x80000\n");
  t.scenario("diskprobe.sdb", kPadiagOk);
  auto r = t.run({"pastart"});
  ASSERT_EQ(r.exit_code, 0) << t.padiag_trace();
  // The event travels through a pipe and may arrive after the program has ended, so it is waited
  // for.
  ASSERT_TRUE(events.wait_for(1));
  EXPECT_EQ(events.lines().back(), "I1121:Scheduled diagnosis is finished.");
  std::string hist = t.file(t.tree.log, "pastat.txt");
  using patrol_test::has_history_line;
  EXPECT_TRUE(has_history_line(hist, "OK      cpuprobe CPU", 2, " pass=3\n")) << hist;
  EXPECT_EQ(hist.find("cpuprobe aborted."), std::string::npos) << hist;
  // The first and the last place of the name are the same, so cpuprobe stands in the history
  // exactly once.
  EXPECT_EQ(hist.find("cpuprobe"), hist.rfind("cpuprobe")) << hist;
  EXPECT_TRUE(has_history_line(hist, "OK      diskprobe /dev/sdb", 2, " 1[%] -> 0[%](pass=3)\n"))
      << hist;
  // The pass count comes from the progress record that arrived before the output broke off; it is
  // kept although the test has no result.
  EXPECT_TRUE(has_history_line(hist, "ABORT   memprobe Memory", 1, " pass=1 memprobe aborted.\n"))
      << hist;
  EXPECT_TRUE(has_history_line(hist, "ERROR   diskprobe /dev/sda", 4,
                               " 1[%] -> 50[%](pass=1)  medium error\n"))
      << hist;
  // The next address of the NG disk, the parts report of the padiag run.
  EXPECT_EQ(ini(t.tree.data + "/pat_sche2.txt", "HDD_SCHEDULE 0", "address"), "0x0000000000080000");
  auto parts = patrol_test::lines_of(t.file(t.probe_dir, "parts.calls"));
  // Just the disk in error is reported as a part. The aborted memory test and the good disk lead
  // to no call.
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0], "set " + t.tree.temp + "/parts_pd_hdd.sda|0");
  std::string req = t.file(t.probe_dir, "parts.req.1");
  EXPECT_NE(req.find("\nFRU1=HDD;/SCSI/dev/sda\nFLAG=diag\nSUMMARY=medium error\n"),
            std::string::npos)
      << req;
  // The address file link and no output file left.
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat((t.tree.data + "/lba_outfile.ini").c_str(), &a), 0);
  ASSERT_EQ(::stat((t.tree.data + "/lba_outfile_bup.ini").c_str(), &b), 0);
  // The same inode number in the same directory means that the two names are one file, a hard link
  // and not a copy.
  EXPECT_EQ(a.st_ino, b.st_ino);
  // The output files must be gone after every kind of end, also for the aborted memory test and
  // the disk in error.
  for (const char* f : {"padiag_cpuprobe_stdout", "padiag_memprobe_stdout",
                        "padiag_diskprobe_stdout0", "padiag_diskprobe_stdout1"})
    EXPECT_FALSE(kit::exists(t.tree.log + "/" + f)) << f;
}

// Level 4 has no command lines. The run starts no test but still exits with 0 and sends the end
// event, so whoever waits for that event is not left hanging.
TEST(PadiagRun, UnknownLevelRunsNothingAndStillEnds) {
  RunTree t;
  kit::EventCollector events(t.tree.pipe);
  t.tree.put(t.tree.data, "pat_sche2.txt", padiag_schedule(4, 1));
  auto r = t.run({"pastart"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(t.calls().empty());
  ASSERT_TRUE(events.wait_for(1));
  EXPECT_EQ(events.lines().back(), "I1121:Scheduled diagnosis is finished.");
  EXPECT_NE(t.padiag_trace().find("Padiag Level Unknown( 4 )"), std::string::npos);
}

// Unlike a patrol run, a padiag run has CPU and memory active together, so one disk is enough to
// reach three running tests.
TEST(PadiagRun, SigintStopsEveryStartedTest) {
  RunTree t;
  t.tree.put(t.tree.data, "pat_sche2.txt", padiag_schedule(1, 1));
  t.tree.put(t.tree.data, "lba_outfile.ini", "[HDD_MAX_LBA]\n");
  for (const char* n : {"cpuprobe", "memprobe", "diskprobe"})
    t.scenario(n, "on_sigint 2\nmark ready\nhang\n");
  std::vector<std::string> argv{kit::program("patrol"), "pastart"};
  kit::Background bg(argv, t.opts());
  // Waits until all three handlers are in place; only then does the SIGINT meet tests that can
  // answer it.
  ASSERT_TRUE(kit::eventually([&] { return t.marks().size() == 3; }));
  bg.kill(SIGINT);
  auto r = bg.wait(30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  std::string trace = t.padiag_trace();
  EXPECT_NE(trace.find("Clean Up Process : SIGINT"), std::string::npos) << trace;
  // Each stopped test is traced where the clean-up stopped it, before its end is collected.
  for (const char* w : {"[ptl_clean_up] Cpuprobe Cancel -> ProcessId = 0x",
                        "[ptl_clean_up] Memprobe Cancel -> ProcessId = 0x",
                        "[ptl_clean_up] Diskprobe Cancel -> ProcessId = 0x"})
    EXPECT_NE(trace.find(w), std::string::npos) << w << "\n" << trace;
  // A missing exit_code line would give npos, the largest value, and pass this check. The next
  // line therefore makes sure that the text is there.
  EXPECT_LT(trace.find("Cpuprobe Cancel"), trace.find("cpuprobe-> exit_code=0")) << trace;
  EXPECT_NE(trace.find("cpuprobe-> exit_code=0"), std::string::npos) << trace;
  EXPECT_NE(trace.find("diskprobe-> exit_code=0"), std::string::npos) << trace;
}

// Gives each test a different end, good, error and aborted, so that one run shows both the
// completed and the failed messages.
TEST(PadiagRun, MonitorMessagesReachSyslog) {
  if (!kit::PrivateSyslog::available()) GTEST_SKIP() << kit::PrivateSyslog::why_not();
  kit::PrivateSyslog sys;
  RunTree t;
  // Switches on the syslog messages that the rest of the test looks for.
  t.tree.put(t.tree.config, "common.ini", "[mrx]\nenable=1\nfacility=3\n");
  t.tree.put(t.tree.data, "pat_sche2.txt", padiag_schedule(1, 1));
  t.scenario("cpuprobe", kPadiagOk);
  t.scenario("memprobe",
             "report PROGRAM : memprobe\\nERROR   : bad dimm\\n=====\\n\nstatus 4 2 0\n");
  // The disk test exits without any status record, which makes it an aborted test and not one with
  // a bad result.
  t.scenario("diskprobe", "exit 6\n");
  auto r = sys.run({kit::program("patrol"), "pastart"}, t.opts());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Two messages for each of the three tests, one at its start and one at its end.
  ASSERT_TRUE(sys.wait_for(6));
  std::string all;
  // Joined into one text because messages of tests that run side by side have no fixed order.
  for (const auto& l : sys.received()) all += l + "\n";
  for (const char* want : {"MRX::ZNPKqlx:1043:cpu diagnostics started.",
                           "MRX::ZNPKqlx:1053:memory diagnostics started.",
                           "MRX::ZNPKqlx:1063:disk diagnostics started.",
                           "MRX::ZNPKqlx:1044:cpu diagnostics completed.",
                           "MRX::ZNPKqlx:1055:memory diagnostics failed.",
                           "MRX::ZNPKqlx:1065:disk diagnostics failed."})
    EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
  // The space before "bad dimm" belongs to the text: it is what follows the colon of the ERROR
  // line in the report.
  EXPECT_NE(all.find("errmsg:\" bad dimm\""), std::string::npos) << all;
  // Without a report there is no error text to quote, so the message carries the abort text
  // instead.
  EXPECT_NE(all.find("errmsg:\"diskprobe aborted.\""), std::string::npos) << all;
}

// A later disk whose start fails (no descriptor left for its pipe) does not keep the disks
// already started from being read.
TEST(PatrolRun, DisksStartedBeforeAFailedStartAreStillRead) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes need descriptors of their own (a pipe to probe memory), which the
  // tiny descriptor limit of this test takes away.
  GTEST_SKIP() << "needs a descriptor limit the sanitizer runtime cannot work under";
#endif
  // How many descriptors a start takes is not written down here. The loop tries several limits and
  // looks for one at which the first disk starts and the second does not.
  bool seen = false;
  for (int extra = 2; extra <= 6 && !seen; ++extra) {
    ProbeRig r;
    std::string sche = patrol_test::patrol_schedule(2, 2);
    r.tree.put(r.tree.data, "pat_new_sche.txt", sche);
    // With the CPU test off, the descriptors left go to the disk tests, and a single recorded call
    // must be a disk.
    qlx::WritePrivateProfileString("CPU_SCHEDULE", "cpu_next_go", "OFF", r.p->paths.sche);
    qlx::WritePrivateProfileString("HDD_SCHEDULE 1", "hdd_next_go", "ON", r.p->paths.sche);
    r.scenario("diskprobe.sda", "status 1 1 0x100\n");
    r.scenario("diskprobe.sdb", "status 1 1 0x200\n");
    // dup returns the lowest free descriptor number, which is closed again at once. It tells where
    // new descriptors will begin.
    int lowest = ::dup(0);
    ::close(lowest);
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be set
    // again without special rights.
    rlimit small = old;
    // With lowest = 7 and extra = 2 the limit is 9, and just the numbers 7 and 8 can still be
    // opened.
    small.rlim_cur = static_cast<rlim_t>(lowest + extra);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
    // Runs in this process, so the limit holds for the test program too. It is lifted right after
    // the call, before the checks open files again.
    int rc = sched_cntl(*r.p);
    ::setrlimit(RLIMIT_NOFILE, &old);
    // Holds at every limit tried: a disk that cannot be started does not make the run itself fail.
    EXPECT_EQ(rc, 0);
    auto calls = r.calls();
    // Another outcome, such as both disks or none started, says nothing about this case, so the
    // next limit is tried.
    if (calls.size() != 1 || !r.traced("[DiskProbeExec] Exec Error(sched_cnt=1).\n")) continue;
    seen = true;
    EXPECT_EQ(calls[0].rfind("diskprobe -dev /dev/sda ", 0), 0u) << calls[0];
    // The address can only be here if the output of the first disk was read to its status record
    // after the second start had failed.
    EXPECT_EQ(ini(r.p->paths.sche, "HDD_SCHEDULE 0", "address"), "0x0000000000000100");
    EXPECT_NE(r.history().find("OK      diskprobe /dev/sda ["), std::string::npos) << r.history();
    EXPECT_TRUE(r.traced("[WaitDiskProbe] Wait Normal End(sched_num=0).\n"));
  }
  // Without this check the test would pass unnoticed if no limit produced the wanted case.
  EXPECT_TRUE(seen) << "no descriptor limit let exactly the first disk start";
}

// ---------------------------------------------------------------------------------------
// Damaged schedules, schedule changes during a run, hung tests, two runs at once

// A disk count far beyond the rows of the schedule: the run tests the rows present.
TEST(PatrolRun, ADamagedDiskCountRunsTheRowsPresent) {
  RunTree t;
  std::string sche = patrol_test::patrol_schedule(2, 2);
  // 13 is the length of "hdd_all_num=2", so only the count is exchanged and the two rows stay as
  // they are.
  sche.replace(sche.find("hdd_all_num=2"), 13, "hdd_all_num=900000000");
  t.tree.put(t.tree.data, "pat_new_sche.txt", sche);
  qlx::WritePrivateProfileString("HDD_SCHEDULE 1", "hdd_next_go", "ON",
                                 t.tree.data + "/pat_new_sche.txt");
  auto r = t.run({"start"});
  ASSERT_EQ(r.exit_code, 0) << r.err << t.trace();
  EXPECT_EQ(disks_of(t.calls()), (std::set<std::string>{"/dev/sda", "/dev/sdb"}));
  // The table sized by the damaged count could not be allocated. The trace shows that this path
  // was really taken and that the disks ran all the same.
  EXPECT_NE(t.trace().find("[DiskProbeExec] hdd_exec_go Alloc Error.(size= "), std::string::npos)
      << t.trace();
  // reload walks the rows present too.
  t.tree.put(t.tree.data, "pat_env0.ini", "[HDDDIAG_EXE]\nON\n");
  t.tree.put(t.tree.data, "devconf_new.xml", "<root/>\n");
  auto rl = t.run({"reload"});
  // The test leaves open what reload returns; what matters is that it ends in time and does not
  // walk through 900 million rows.
  EXPECT_FALSE(rl.timed_out);
  EXPECT_NE(rl.exit_code, -1);

  t.clear_calls();
  // The same damage in the padiag schedule. CPU and memory are off and there is one row, so
  // /dev/sda must be the one disk started.
  std::string sche2 =
      "[CPU_SCHEDULE]\ncpu=OFF\n[MEM_SCHEDULE]\nmem=OFF\n[HDD_SCHEDULE 0]\nhdd=ON\n"
      "device_name=/dev/sda\n[TEST_SCHEDULE]\nhdd_all_num=900000000\nlevel=1\ntime=5\n";
  t.tree.put(t.tree.data, "pat_sche2.txt", sche2);
  t.scenario("diskprobe", kPadiagOk);
  auto pr = t.run({"pastart"});
  ASSERT_EQ(pr.exit_code, 0) << pr.err << t.padiag_trace();
  EXPECT_EQ(disks_of(t.calls()), std::set<std::string>{"/dev/sda"});
  EXPECT_NE(t.padiag_trace().find("[PadiagDiskProbeExec] hdd_exec_go Alloc Error.(size= "),
            std::string::npos);
}

namespace {

// A padiag run in this process: the schedule, the level and the run time as PadiagSchedCntl
// reads them.
void padiag_setup(ProbeRig& r, const std::string& schedule) {
  // The file has to be in place first, because the level and the time are read back from it just
  // below.
  r.tree.put(r.tree.data, "pat_sche2.txt", schedule);
  r.p->padiag.level =
      static_cast<int>(qlx::GetPrivateProfileInt("TEST_SCHEDULE", "level", 1, r.p->paths.sche2));
  r.p->padiag.time =
      static_cast<int>(qlx::GetPrivateProfileInt("TEST_SCHEDULE", "time", 3600, r.p->paths.sche2));
}

}  // namespace

// The schedule is remade while the disks run (a disk inserted in front of them): each result
// stays with its own disk, in the row that names it now.
TEST(PadiagRun, AScheduleRemadeDuringTheRunKeepsResultsWithTheirDisks) {
  ProbeRig r;
  padiag_setup(r, padiag_schedule(3, 2));
  // The section is there but empty, so no maximum is known for any disk.
  r.tree.put(r.tree.data, "lba_outfile.ini", "[HDD_MAX_LBA]\n");
  r.scenario("diskprobe.sda", "progress 1 Pass=1\nstatus 1 1 0x100\n");
  r.scenario("diskprobe.sdb", "progress 1 Pass=1\nstatus 1 1 0x200\n");
  RunTests t;
  // Starts the disks and returns while they are still under way; their results are collected later
  // by PadiagWaitDiskProbe. The schedule can thus be changed between the two calls.
  ASSERT_EQ(PadiagDiskProbeExec(*r.p, t), 1);
  ASSERT_EQ(t.disks.size(), 2u);
  // /dev/sdc comes first now.
  r.tree.put(r.tree.data, "pat_sche2.txt",
             "[CPU_SCHEDULE]\ncpu=ON\n[MEM_SCHEDULE]\nmem=ON\n"
             "[HDD_SCHEDULE 0]\nhdd=ON\naddress=0x0000000000000000\ndevice_name=/dev/sdc\n"
             "[HDD_SCHEDULE 1]\nhdd=ON\naddress=0x0000000000001000\ndevice_name=/dev/sda\n"
             "[HDD_SCHEDULE 2]\nhdd=ON\naddress=0x0000000000001000\ndevice_name=/dev/sdb\n"
             "[TEST_SCHEDULE]\nhdd_all_num=3\nlevel=3\ntime=5\n");
  // The wait works against the deadline in t, so it has to be set before the call. 30 s is far
  // more than these short tests need.
  t.deadline = qlx::proc::Clock::now() + 30s;
  PadiagWaitDiskProbe(*r.p, t);
  std::string s2 = r.p->paths.sche2;
  // /dev/sdc was never started. If results were stored by the old row number, this row would now
  // hold the 0x100 of /dev/sda.
  EXPECT_EQ(ini(s2, "HDD_SCHEDULE 0", "address"), "0x0000000000000000");
  EXPECT_EQ(ini(s2, "HDD_SCHEDULE 1", "address"), "0x0000000000000100");
  EXPECT_EQ(ini(s2, "HDD_SCHEDULE 2", "address"), "0x0000000000000200");
  std::string hist = r.padiag_history();
  EXPECT_NE(hist.find("OK      diskprobe /dev/sda ["), std::string::npos) << hist;
  EXPECT_NE(hist.find("OK      diskprobe /dev/sdb ["), std::string::npos) << hist;
  EXPECT_EQ(hist.find("/dev/sdc"), std::string::npos) << hist;
  t.finish(*r.p, 1s);
}

// Tests that hang share the run's one deadline: three of them end together at it, not one
// deadline after another.
TEST(PadiagRun, HungTestsShareOneDeadline) {
  ProbeRig r;
  padiag_setup(r, padiag_schedule(1, 3));
  for (const char* d : {"diskprobe.sda", "diskprobe.sdb", "diskprobe.sdc"})
    r.scenario(d, "on_sigint 2\nmark ready\nhang\n");
  RunTests t;
  ASSERT_EQ(PadiagDiskProbeExec(*r.p, t), 1);
  ASSERT_EQ(t.disks.size(), 3u);
  // All three must hang with their handlers in place before the clock starts, so that the time to
  // start them is not counted.
  ASSERT_TRUE(kit::eventually([&] { return r.marks().size() == 3; }));
  auto begin = std::chrono::steady_clock::now();
  // The deadline is a fixed point in time and not a span per test, which is what lets the three
  // waits overlap.
  t.deadline = qlx::proc::Clock::now() + 3s;
  PadiagWaitDiskProbe(*r.p, t);
  auto took = std::chrono::steady_clock::now() - begin;
  // One deadline: about 3 s in all (three in a row would be 9 s and more).
  EXPECT_LT(took, 8s);
  // CANCEL and not ABORT: at the deadline the tests were stopped through their SIGINT handler and
  // could still end in order.
  std::string hist = r.padiag_history();
  for (const char* d : {"/dev/sda", "/dev/sdb", "/dev/sdc"})
    EXPECT_NE(hist.find(std::string("CANCEL  diskprobe ") + d + " ["), std::string::npos) << hist;
}

// Two runs of the same schedule never run at once: the second is refused with E3820 and exit
// status 2; a patrol run and a padiag run may run side by side.
TEST(Runs, TwoRunsAtOnce) {
  RunTree t;
  kit::EventCollector events(t.tree.pipe);
  t.tree.put(t.tree.data, "pat_sche2.txt", padiag_schedule(1, 1));
  t.tree.put(t.tree.data, "pat_new_sche.txt", patrol_test::patrol_schedule(1, 1, "none"));
  for (const char* n : {"cpuprobe", "memprobe", "diskprobe"})
    t.scenario(n, "on_sigint 2\nmark ready\nhang\n");
  std::vector<std::string> argv{kit::program("patrol"), "pastart"};
  kit::Background bg(argv, t.opts());
  // The second run may come only when the first surely holds its lock, and three marked tests
  // prove that it does.
  ASSERT_TRUE(kit::eventually([&] { return t.marks().size() == 3; }));
  EXPECT_TRUE(kit::exists(t.tree.data + "/pat_lock2.dat"));
  auto second = t.run({"pastart"});
  EXPECT_EQ(second.exit_code, 2);
  // The event of the refused run is looked for by its text, as it comes through the pipe at its
  // own time.
  EXPECT_TRUE(events.wait_for_line(
      [](const std::string& l) { return l == "E3820:Patrol is already running."; }));
  // reload remakes pat_sche2.txt too: refused while the padiag run holds it.
  std::string sche2 = t.file(t.tree.data, "pat_sche2.txt");
  EXPECT_EQ(t.run({"reload"}).exit_code, 2);
  // The refusal must come before reload writes anything, since the running padiag run still uses
  // this file.
  EXPECT_EQ(t.file(t.tree.data, "pat_sche2.txt"), sche2);
  // Still the three calls of the first run: neither the second pastart nor reload started a test.
  EXPECT_EQ(t.calls().size(), 3u);
  // A patrol run has a schedule of its own.
  t.scenario("cpuprobe", "status 1 0 0\n");
  auto start = t.run({"start"});
  // Run while the padiag run still hangs, which shows that the two kinds of run do not share a
  // lock.
  EXPECT_EQ(start.exit_code, 0) << t.trace();
  bg.kill(SIGINT);
  auto r = bg.wait(30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  // Both lock files are gone after a run ended by SIGINT and a normal one, so neither blocks the
  // next start.
  EXPECT_FALSE(kit::exists(t.tree.data + "/pat_lock2.dat"));
  EXPECT_FALSE(kit::exists(t.tree.data + "/pat_lock.dat"));
  // With the first run ended, the next one runs.
  for (const char* n : {"cpuprobe", "memprobe", "diskprobe"}) t.scenario(n, kPadiagOk);
  EXPECT_EQ(t.run({"pastart"}).exit_code, 0) << t.padiag_trace();
}

// Two patrol runs: the one that comes while the other tests is refused and changes nothing.
TEST(Runs, ASecondPatrolRunIsRefused) {
  RunTree t;
  std::string sche = patrol_test::patrol_schedule(1, 1);
  t.tree.put(t.tree.data, "pat_new_sche.txt", sche);
  // Only the CPU test hangs. The disk test has no scenario that marks it, so it shows up in the
  // calls but not in the marks.
  t.scenario("cpuprobe", "on_sigint 2\nmark ready\nhang\n");
  std::vector<std::string> argv{kit::program("patrol"), "start"};
  kit::Background bg(argv, t.opts());
  // Waits for the disk call as well; if it came later, the count of two below could not show that
  // the refused runs started nothing.
  ASSERT_TRUE(kit::eventually([&] { return t.marks().size() == 1 && t.calls().size() == 2; }));
  // All four modes work on the patrol schedule, so each of them is refused while the first run
  // holds it.
  for (const char* mode : {"start", "reload", "confchg", "QLXstart"}) {
    auto r = t.run({mode});
    EXPECT_EQ(r.exit_code, 2) << mode;
  }
  EXPECT_EQ(t.calls().size(), 2u);
  // The first run is still testing and has not rotated yet, so any difference would come from a
  // refused run.
  EXPECT_EQ(t.file(t.tree.data, "pat_new_sche.txt"), sche);
  bg.kill(SIGINT);
  ASSERT_TRUE(bg.wait(30s));
}

// A patrol run of the real diskprobe on an emulated disk of 6,000,000,000 blocks: the address
// it resumes from is the one the test reported and wrote into its LBA file, below 2^32, and
// the walk wraps to 0 at the maximum instead of jumping back below 2^32 from beyond it.
TEST(PatrolRun, ADiskAboveTwoToTheThirtyTwoBlocksResumesWhereItStopped) {
  RunTree t;
  // The real diskprobe is used here, so the data directory gets the shipped text files in place of
  // test data.
  for (const char* f : {"hdd_env0.txt", "onl_msge.txt", "hdd_e_sense.txt"})
    t.tree.put(t.tree.data, f, kit::read_file(kit::shipped_file(f)));
  ::unlink((t.tree.bin + "/diskprobe").c_str());
  t.tree.install_program("diskprobe");
  std::string cmdlog = t.tree.temp + "/emu.log";
  // The fault entry covers all blocks, 0 to 5999999999, with status 0 and a stall of 5 ms. The
  // reads succeed but slowly, which keeps the walk short of the maximum within one run.
  std::string conf = t.tree.put(t.tree.temp, "emu.conf",
                                "log " + cmdlog +
                                    "\ndevice sg=0 sd=0 addr=0:0:0:0 blocks=6000000000\n"
                                    "fault sg=0 first=0 last=5999999999 status=0 stall_ms=5\n");
  std::string sche = patrol_test::patrol_schedule(1, 1);
  sche.replace(sche.find("cpu_exe=ON\ncpu_next_go=ON"), 26, "cpu_exe=OFF\ncpu_next_go=OFF");
  // 26 is the length of the replaced text. The walk starts at 0xFFFF0000, 65536 blocks below 2^32,
  // near enough to the limit to test the wrap.
  sche.replace(sche.find("address=0x0000000000000000"), 26, "address=0x00000000FFFF0000");
  std::string path = t.tree.put(t.tree.data, "pat_new_sche.txt", sche);
  kit::RunOptions o = t.opts();
  // The preloaded library is passed on through the environment, so it also reaches the diskprobe
  // that patrol starts.
  o.env["LD_PRELOAD"] = SCSI_PRELOAD;
  o.env["QLX_SCSI_EMU"] = conf;
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The address sanitizer refuses to run when another library is loaded ahead of it, as the
  // preload does, so that check is turned off. Options already set are kept in front, with a colon
  // between.
  o.env["ASAN_OPTIONS"] =
      std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
  // Gives the logged commands with op 28 or 88 as pairs of first block and block count, in the
  // order of the log. A missing log gives an empty list, which the callers check before they use
  // front or back.
  auto reads = [&] {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    std::istringstream in(kit::exists(cmdlog) ? kit::read_file(cmdlog) : "");
    int sg;
    std::string op;
    uint64_t lba;
    uint32_t count;
    while (in >> sg >> op >> lba >> count)
      if (op == "28" || op == "88") out.emplace_back(lba, count);
    return out;
  };
  auto r = kit::run({kit::program("patrol"), "start"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err << t.trace();
  auto first = reads();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front().first, 0xFFFF0000u);
  // The block after the last read: a read of 64 blocks at 0xFFFF0400 would give 0xFFFF0440.
  uint64_t next = first.back().first + first.back().second;
  // Makes sure that the first run did not reach the maximum; after a wrap the comparison with the
  // stored address would mean something else.
  ASSERT_LT(next, 0xFFFFFFFFu);
  std::string want = qlx::format("0x%016llx", static_cast<unsigned long long>(next));
  EXPECT_EQ(ini(path, "HDD_SCHEDULE 0", "address"), want);
  // The same address as in the schedule, but the LBA file writes it with at least 8 digits and the
  // schedule with 16.
  EXPECT_EQ(ini(t.tree.data + "/pat_lba_outfile.ini", "HDD_NEXT_LBA", "/dev/sda"),
            qlx::format("0x%08llx", static_cast<unsigned long long>(next)));
  // The disk has 0x165A0BC00 blocks, yet the maximum recorded is 0xffffffff: the walk covers the
  // blocks below that and no more.
  EXPECT_EQ(ini(t.tree.data + "/pat_lba_outfile.ini", "HDD_MAX_LBA", "/dev/sda"), "0xffffffff");
  EXPECT_NE(t.file(t.tree.log, "patstat0.txt").find("OK      diskprobe /dev/sda ["),
            std::string::npos);
  // The next run of the disk continues there.
  qlx::WritePrivateProfileString("HDD_SCHEDULE 0", "hdd_next_go", "ON", path);
  // Empties the command log, so that reads() gives the second run alone.
  kit::write_file(cmdlog, "");
  r = kit::run({kit::program("patrol"), "start"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err << t.trace();
  auto second = reads();
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.front().first, next);
  // Checks the end of each read, not just its start, so that not even the last read before the
  // wrap crosses the maximum.
  for (const auto& [lba, count] : second) EXPECT_LE(lba + count, 0xFFFFFFFFu);
}
