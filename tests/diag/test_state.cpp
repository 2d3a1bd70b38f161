// The diag unit: result words, the values of a test command line, the test-program check,
// diag.conf rows, the process identity and the progress forms testgate shows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/timestr.h"
#include "common/trace.h"
#include "diag/menu.h"
#include "diag/state.h"
#include "tests/kit/kit.h"
#include "tests/kit/qlxd_fixture.h"

namespace {

using namespace qlx::diag;

// Calls the qlx::diag functions directly first, then runs the built testgate program as a child
// process with the environment of a temporary tree. No qlxd takes part, so failures here point at
// parsing, process lookup or testgate itself. Where run state is needed, the progress test writes
// the files under data/diag by hand, using pids of children that have already ended. Tests that
// look at processes fork their own children and reap them before they finish.
TEST(DiagState, ResultWords) {
  // 1 and 3 both mean complete. Numbers without a word of their own, such as 0, 7 and -1, come out
  // as error, so an unexpected status does not pass for success.
  const std::pair<int, const char*> cases[] = {
      {1, "complete"}, {3, "complete"}, {2, "cancel"}, {5, "skip"},  {6, "abort"},
      {9, "timeout"},  {4, "error"},    {-1, "error"}, {0, "error"}, {7, "error"}};
  for (auto [status, word] : cases) EXPECT_STREQ(tp_result2string(status), word) << status;
}

// testgate reads the device and the level of a command line as the test program will read the
// words testrunner hands it: options of any case, the first one counting, the words split at
// every single blank.
TEST(DiagState, DeviceAndLevelOfACommandLine) {
  // The option must match as a whole word, so -device is not -dev. In the -info row the answer is
  // the word after the second -dev, not the text "-dev" itself. A missing value gives an empty
  // string.
  const std::pair<const char*, const char*> devs[] = {
      {"diskprobe -lv 1 -dev /dev/sda", "/dev/sda"},
      {"diskprobe -LV 1 -DEV /dev/sda", "/dev/sda"},
      {"diskprobe -Dev /dev/sdb -dev /dev/sda", "/dev/sdb"},
      {"diskprobe -info -dev -dev /dev/sdc", "/dev/sdc"},
      {"diskprobe -device /dev/sdd -tp sector", ""},
      {"diskprobe -dev  sdb -lv 2", ""},  // the program gets an empty word after -dev
      {"cpuprobe -lv 1", ""},
      {"cpuprobe -dev", ""},
  };
  for (auto [command, dev] : devs) EXPECT_EQ(dev_value(command), dev) << command;
  // Levels 0 to 3 are accepted, in hexadecimal too; 4, -1, text or no option give level 1. The
  // first option decides, so "-Lv 0 -lv 2" is 0. With two blanks after -lv the value is an empty
  // word, so "-lv  0" gives 1 and not 0.
  const std::pair<const char*, int> levels[] = {{"x -lv 2", 2},         {"x -LV 3", 3},
                                                {"x -lv 0x2", 2},       {"x -Lv 0 -lv 2", 0},
                                                {"x -lv 0", 0},         {"x -lv  0 -dev a", 1},
                                                {"x -lv 4", 1},         {"x -lv -1", 1},
                                                {"x -lv abc", 1},       {"x", 1},
                                                {"x -level 2 -lv 3", 3}};
  for (auto [command, level] : levels) EXPECT_EQ(level_value(command), level) << command;
  // Each blank ends a word, so the double blank gives one empty word in the middle and the
  // trailing blank one at the end.
  EXPECT_EQ(command_words("a  b "), (std::vector<std::string>{"a", "", "b", ""}));
}

TEST(DiagState, RunIdsOfTheList) {
  // Blanks around the number are tolerated, other characters are not. Zero and negative numbers
  // must be refused because run ids are pids, and kill() takes such values as process groups.
  EXPECT_EQ(parse_run("1234"), 1234);
  EXPECT_EQ(parse_run(" 77 "), 77);
  EXPECT_FALSE(parse_run("0"));
  EXPECT_FALSE(parse_run("-5"));
  EXPECT_FALSE(parse_run("12x"));
  EXPECT_FALSE(parse_run(""));
  // This number does not fit a pid and must be refused, not cut down to some other process's
  // number.
  EXPECT_FALSE(parse_run("99999999999999"));
}

TEST(DiagState, TestProgramCheck) {
  const std::vector<std::string> allowed = {"cpuprobe", "diskprobe"};
  // The shape of a name is judged before the list: "../x" is not in the list either, yet it is
  // reported as NotBare. Two dots are refused even inside a name without a slash, and "./cpuprobe"
  // is refused although the program it points to is allowed.
  const std::pair<const char*, ProgramCheck> cases[] = {
      {"cpuprobe", ProgramCheck::Ok},         {"diskprobe", ProgramCheck::Ok},
      {"memprobe", ProgramCheck::NotOffered}, {"", ProgramCheck::Empty},
      {"../x", ProgramCheck::NotBare},        {"/bin/sh", ProgramCheck::NotBare},
      {"..", ProgramCheck::NotBare},          {"cpu..probe", ProgramCheck::NotBare},
      {"cpu\nprobe", ProgramCheck::NotBare},  {"./cpuprobe", ProgramCheck::NotBare},
  };
  for (auto [name, want] : cases) EXPECT_EQ(check_test_program(allowed, name), want) << name;
}

TEST(DiagState, TheMenuDecidesWhichProgramsRun) {
  kit::QlxTree t;
  // Without diag.conf the three test programs of the system.
  EXPECT_EQ(check_test_program(t.config, "memprobe"), ProgramCheck::Ok);
  EXPECT_EQ(check_test_program(t.config, "sh"), ProgramCheck::NotOffered);
  // Once diag.conf exists its rows replace the built-in programs, so diskprobe is no longer
  // offered. The comment and the empty line are skipped.
  t.put(t.config, "diag.conf",
        "# menu\n\ncpu64 %s 1 M1 CPU cpuprobe -lv 1 -dev %s\n"
        "disk %s 1 M2 Disk %s -dev x\n"  // a program built by a conversion is no program
        "mem %s 1 M3 Mem memprobe\n");
  EXPECT_EQ(check_test_program(t.config, "cpuprobe"), ProgramCheck::Ok);
  EXPECT_EQ(check_test_program(t.config, "memprobe"), ProgramCheck::Ok);
  EXPECT_EQ(check_test_program(t.config, "diskprobe"), ProgramCheck::NotOffered);
  EXPECT_EQ(check_test_program(t.config, "%s"), ProgramCheck::NotOffered);
}

TEST(DiagState, MenuRows) {
  MenuRow r;
  // Runs of blanks separate the first five fields; what follows is one argument that keeps its own
  // blanks and its %s.
  ASSERT_TRUE(
      parse_menu_row("disk  /dev/%[a-z]  1 DIAG_HDD Disk  diskprobe -lv 1 -dev /dev/%s", r));
  EXPECT_EQ(r.name, "disk");
  EXPECT_EQ(r.pattern, "/dev/%[a-z]");
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.msgid, "DIAG_HDD");
  EXPECT_EQ(r.label, "Disk");
  EXPECT_EQ(r.arg, "diskprobe -lv 1 -dev /dev/%s");
  const char* bad[] = {
      "disk /dev/%[a-z] 1 DIAG_HDD Disk",             // five fields
      "disk /dev/%[a-z] x DIAG_HDD Disk diskprobe",   // count no number
      "disk /dev/%d 1 DIAG_HDD Disk diskprobe",       // a conversion into no text
      "disk %s%s%s%s%s%s 6 DIAG_HDD Disk diskprobe",  // six conversions
      "disk %[abc 1 DIAG_HDD Disk diskprobe",         // open set
  };
  for (const char* line : bad) EXPECT_FALSE(parse_menu_row(line, r)) << line;
  // A name of 32 characters is already too long, and the row is refused rather than stored with a
  // shortened name.
  std::string longname(32, 'n');
  EXPECT_FALSE(parse_menu_row(longname + " %s 1 M L p", r));
}

TEST(DiagState, ProcessIdentity) {
  auto self = proc_info(getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->ppid, getppid());
  pid_t child = fork();
  // The child sleeps until it is killed, so it is surely alive for the checks below. It leaves
  // through _exit so that it cannot run on into the parent's tests.
  if (child == 0) {
    pause();
    _exit(0);
  }
  auto c = proc_info(child);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ppid, getpid());
  // Equality is allowed because both processes may have started within the same clock tick.
  EXPECT_GE(c->start_ticks, self->start_ticks);
  EXPECT_TRUE(process_exists(child));
  kill(child, SIGKILL);
  // Ended but not yet reaped: a zombie counts as gone.
  ASSERT_TRUE(kit::eventually([&] {
    // The kill takes effect at some later moment, so the state is polled. The child must stay
    // unreaped until then: after waitpid there would be no zombie left to look at.
    auto z = proc_info(child);
    return z && z->state == 'Z';
  }));
  EXPECT_FALSE(process_exists(child));
  int st;
  // Reaping removes the process entry, so from here proc_info finds nothing at all, where before
  // it still reported state Z.
  waitpid(child, &st, 0);
  EXPECT_FALSE(proc_info(child));
  EXPECT_FALSE(process_exists(child));
}

// The forms of "testgate progress" for runs that have ended or died.
TEST(DiagState, ProgressOfEndedAndDeadRuns) {
  kit::QlxTree t;
  auto dead = [] {
    pid_t p = fork();
    if (p == 0) _exit(0);
    int st;
    waitpid(p, &st, 0);
    return p;
  };
  const pid_t a = dead(), b = dead(), c = dead(), d = dead();
  const std::string dir = t.data + "/diag";
  ::mkdir(dir.c_str(), 0755);
  // The "0" line is no valid run id and must be passed over: the expected output has four rows,
  // one each for a, b, c and d.
  t.put(dir, "diaglist",
        std::to_string(a) + "\n0\n" + std::to_string(b) + "\n" + std::to_string(c) + "\n" +
            std::to_string(d) + "\n");
  t.put(dir, "progress." + std::to_string(a), "waiting cpuprobe\n");
  t.put(dir, "progress." + std::to_string(b), "error memprobe 1700000000\n");
  t.put(dir, "endstatus." + std::to_string(b), "-1 1700000000\n");
  // d: no progress file; c: a progress line whose testrunner is gone without an end status
  t.put(dir, "progress." + std::to_string(c),
        "10,50,20,diskprobe level:1 device:/dev/sda,reading\n");
  kit::RunOptions o;
  o.env = t.env();
  auto r = kit::run({kit::program("testgate"), "progress"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Runs a and c have no end status, so testgate dates their abort by the last change of the
  // progress file. The test reads the same times to build the expected text.
  struct stat sa, sc;
  ASSERT_EQ(::stat((dir + "/progress." + std::to_string(a)).c_str(), &sa), 0);
  ASSERT_EQ(::stat((dir + "/progress." + std::to_string(c)).c_str(), &sc), 0);
  // For c the line "10,50,20,..." turns into "20,10,abort" and a date: the third number comes
  // first, then the first, and the 50 is dropped. The field for the run id is empty in the rows of
  // a, b and c, while d, with no progress file, shows zeros and keeps its id.
  EXPECT_EQ(r.out, "cpuprobe,waiting,0,abort " + qlx::date2iso8601(sa.st_mtime) + ",,\n" +
                       "memprobe,0,0,error " + qlx::date2iso8601(1700000000) + ",,\n" +
                       "diskprobe level:1 device:/dev/sda,20,10,abort " +
                       qlx::date2iso8601(sc.st_mtime) + ",,reading\n" + ",0,0,0," +
                       std::to_string(d) + ",\n");
}

TEST(DiagState, UsageVersionAndEnvironment) {
  kit::QlxTree t;
  kit::RunOptions o;
  o.env = t.env();
  // Command names are case-sensitive, so Run is answered with the usage text like a missing
  // command.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"config"}, {"Run"}}) {
    args.insert(args.begin(), kit::program("testgate"));
    auto r = kit::run(args, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "testgate run|progress|cancel|result|clear|status|config|version\n"
              "version:3.6.1-100407162353  $Revision: 1.1 $\n");
  }
  auto v = kit::run({kit::program("testgate"), "version"}, o);
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "3.6.1-100407162353\n");
  // A fresh tree: nothing has run.
  EXPECT_EQ(kit::run({kit::program("testgate"), "status"}, o).exit_code, 0);
  // Each round removes one variable from a fresh copy of the environment, so the message can name
  // just that one. With all of them set, the same status call exits with 0.
  for (const char* var : {"QLX_data", "QLX_config", "QLX_bin", "QLX_log"}) {
    kit::RunOptions m = o;
    m.env.erase(var);
    auto r = kit::run({kit::program("testgate"), "status"}, m);
    EXPECT_EQ(r.exit_code, 1) << var;
    EXPECT_EQ(r.err, std::string("Error:") + var + " is not defined\n");
  }
}

TEST(DiagState, RunWithoutTestrunnerFailsAtOnce) {
  kit::QlxTree t;
  kit::RunOptions o;
  o.env = t.env();
  // No program was installed in this tree, so starting testrunner fails with errno 2, file not
  // found. The failed run must not stay in diaglist, or later commands would see a run that never
  // began.
  auto r = kit::run({kit::program("testgate"), "run", "cpuprobe -lv 1 -dev cpu0"}, o);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(kit::read_file(t.data + "/diag/diaglist"), "");
  const std::string log = kit::read_file(t.log + "/diaglog");
  EXPECT_NE(log.find("testgate:run:Error:execv:errno=2\n"), std::string::npos) << log;
  EXPECT_NE(log.find("entry:failed to spawn testrunner.\n"), std::string::npos) << log;
}

TEST(DiagState, HexDump) {
  kit::QlxTree t;
  const std::string path = t.log + "/dump";
  qlx::TraceOptions o;
  o.time_blank = false;
  qlx::trinit(path, o);
  // The length is given explicitly: 18 printable characters and two bytes that are not printable
  // make 20, enough for one full row of 16 and a rest of 4.
  const std::string bytes = std::string("ONLPTL,0x0000002a,\x01\xff", 20);
  hexdump(bytes.data(), bytes.size());
  auto lines = qlxtest::split_lines(kit::read_file(path));
  ASSERT_EQ(lines.size(), 3u);
  // Each line after the 19 characters of the time stamp.
  EXPECT_EQ(lines[0].substr(19),
            "address : 0 1 2 3  4 5 6 7  8 9 a b  c d e f   01234567 89abcdef");
  EXPECT_EQ(lines[1].substr(19),
            "00000000: 4f4e4c50 544c2c30 78303030 30303032  ONLPTL,0 x0000002");
  // The offset is hexadecimal, so 10 is byte 16. The four remaining bytes are followed by zeros up
  // to a full row, and both these and the unprintable 01 and ff appear as dots. The row alone
  // therefore does not show where the data ended.
  EXPECT_EQ(lines[2].substr(19),
            "00000010: 612c01ff 00000000 00000000 00000000  a,...... ........");
}

}  // namespace
