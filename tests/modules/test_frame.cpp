// The module frame: the command string, the launch marker and dash options, the family,
// the configuration, the time checks, get for the model and the board address, the trace
// and the checked file operations.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cstring>

#include "modules/frame.h"
#include "modules/partition.h"
#include "tests/kit/kit.h"
#include "tests/kit/snmp_responder.h"

namespace {

using qlx::ModuleFrame;
using qlx::TmpOptions;
using namespace std::chrono_literals;

// Sets the tree's variables in this process for the duration of a test.
class FrameTest : public ::testing::Test {
 protected:
  kit::QlxTree tree;
  // Declared after tree, so it is destroyed first, while the pipe's tree still exists.
  std::unique_ptr<kit::EventCollector> events;
  // The code under test runs inside this process and reads the real environment, so the variables
  // are set here and overwrite existing ones. QLX_SVTYPE is removed to keep a value from the
  // caller's shell out of the tests.
  void SetUp() override {
    for (auto& [k, v] : tree.env()) ::setenv(k.c_str(), v.c_str(), 1);
    ::unsetenv("QLX_SVTYPE");
    events = std::make_unique<kit::EventCollector>(tree.pipe);
  }
  // Keeps the next test from seeing paths of this tree. The names are listed by hand, so a
  // variable added to tree.env() has to be added here too.
  void TearDown() override {
    for (const char* k :
         {"QLX_bin", "QLX_config", "QLX_data", "QLX_log", "QLX_temp", "QLX_update", "QLX_PIPE"})
      ::unsetenv(k);
  }
  // Compares the whole line, without a line feed, and gives up after five seconds. The wait is
  // needed because events arrive through the pipe and may lag behind the call that sent them.
  bool event_seen(const std::string& line) {
    return events->wait_for_line([&](const std::string& l) { return l == line; }, 5s).has_value();
  }
};

// The command is argv joined with single spaces; arguments() is the same text without the program,
// and empty when there is nothing after it. No fixture is needed, since neither touches the
// environment.
TEST(FrameCommand, JoinsArgumentsAndCutsAt4095) {
  ModuleFrame f(std::vector<std::string>{"/bin/prog", "-olaunch", "-dX"});
  EXPECT_EQ(f.command(), "/bin/prog -olaunch -dX");
  EXPECT_EQ(f.arguments(), "-olaunch -dX");
  // 1 + 1 + 5000 gives 5002 characters, which are cut to 4095.
  ModuleFrame g(std::vector<std::string>{"p", std::string(5000, 'a')});
  EXPECT_EQ(g.command().size(), 4095u);
  ModuleFrame h(std::vector<std::string>{"alone"});
  EXPECT_EQ(h.arguments(), "");
}

// Options are searched in the joined command string, not per argument, and a value normally runs
// to the next space. So "-dB-lL" gives the device "B-lL" and, from the dash inside it, the
// location "L". A device of 200 characters is cut to 127, whereas a model that is too long is
// dropped and "UNKNOWN" stays.
TEST_F(FrameTest, OptionScan) {
  struct Case {
    std::vector<std::string> argv;
    int result;
    TmpOptions want;
    std::string model;
  } cases[] = {
      {{"findingmark", "-olaunch", "-dABC", "-lSB#2-ABC#1"},
       0,
       {"ABC", "SB#2-ABC#1", "", "", "", 0},
       "UNKNOWN"},
      // A later occurrence wins; dashes inside values are scanned too.
      {{"x", "-olaunch", "-dA", "-dB-lL", "-t42"}, 0, {"B-lL", "L", "", "", "", 42}, "UNKNOWN"},
      {{"x", "-olaunch", "-S2024-01-02T03:04:05+09:00", "-E", "-fF"},
       0,
       {"", "", "2024-01-02T03:04:05+09:00", "", "F", 0},
       "UNKNOWN"},
      {{"x", "-olaunch", "-MW3X-1"}, 0, {}, "W3X-1"},
      // -M followed by more than 63 characters of command string leaves the model alone.
      {{"x", "-olaunch", "-MW3X", std::string(70, 'z')}, 0, {}, "UNKNOWN"},
      {{"x", "-olaunch", "-d" + std::string(200, 'd')},
       0,
       {std::string(127, 'd'), "", "", "", "", 0},
       "UNKNOWN"},
      // The program's own path is no option: "-dir" in argv[0] sets nothing.
      {{"/opt/my-dir/findingmark", "-olaunch"}, 0, {}, "UNKNOWN"},
      // No launch marker, whatever else is there (also not in argv[0]).
      {{"findingmark", "-dABC", "-lL"}, 1, {}, "UNKNOWN"},
      {{"/opt/x-olaunch/findingmark", "-dABC"}, 1, {}, "UNKNOWN"},
  };
  for (auto& c : cases) {
    ModuleFrame f(c.argv);
    ASSERT_TRUE(f.get_config());
    // Fresh for each case, so a field that the command does not name is compared with its default
    // and not with a value left by the case before.
    TmpOptions o;
    EXPECT_EQ(f.get_command(o, 0), c.result) << f.command();
    // After a refusal the options are not looked at: the test promises nothing about their
    // content.
    if (c.result != 0) continue;
    EXPECT_EQ(o.device, c.want.device) << f.command();
    EXPECT_EQ(o.location, c.want.location) << f.command();
    EXPECT_EQ(o.start, c.want.start) << f.command();
    EXPECT_EQ(o.end, c.want.end) << f.command();
    EXPECT_EQ(o.file, c.want.file) << f.command();
    EXPECT_EQ(o.number, c.want.number) << f.command();
    EXPECT_EQ(f.modelname(), c.model) << f.command();
  }
  // Two cases lack the marker, but one matching event is enough to pass here.
  EXPECT_TRUE(event_seen("E0436:Internal contradiction was detected.<<(Launch parameter)>>"));
}

// Name and family come from argv[0] with its directory removed. The family picks the default trace
// file and the event numbers. logscan and findingmark belong to the analysis family although their
// module name reads "unknown", so the name cannot serve as a test for the family.
TEST_F(FrameTest, FamiliesAndModuleNames) {
  struct Case {
    std::vector<std::string> argv;
    std::string name;
    bool trend;
    std::string trace;
  } cases[] = {
      {{"/b/trendcollect", "-olaunch"}, "trendcollect", true, "prog_mb.trc"},
      {{"trendshow", "-olaunch"}, "trendshow", true, "prog_mb.trc"},
      {{"logview", "-f/var/log/messages"}, "logview", false, "ana_mb.trc"},
      {{"logscan", "-olaunch"}, "unknown", false, "ana_mb.trc"},
      {{"findingmark", "-olaunch"}, "unknown", false, "ana_mb.trc"},
  };
  for (auto& c : cases) {
    ModuleFrame f(c.argv);
    ASSERT_TRUE(f.get_config());
    EXPECT_EQ(f.modulename(), c.name);
    EXPECT_EQ(f.trend_family(), c.trend);
    EXPECT_EQ(f.config().trace_file, c.trace);
  }
  ModuleFrame t(std::vector<std::string>{"trendshow", "x"});
  ASSERT_TRUE(t.get_config());
  // The same kind of message has a number per family: a failed open is E0521 here in the trend
  // family and E0421 in the analysis family.
  t.message(ModuleFrame::Msg::Open, "/p");
  t.message(ModuleFrame::Msg::Memory, "");
  ModuleFrame a(std::vector<std::string>{"logscan", "x"});
  ASSERT_TRUE(a.get_config());
  // A message the family does not have returns -1, which a caller must not take for a sent event.
  EXPECT_EQ(a.message(ModuleFrame::Msg::Memory, ""), -1);  // the analysis family has none
  a.message(ModuleFrame::Msg::Write, "/q");
  EXPECT_TRUE(event_seen("E0521:The file opening error was detected.<<(File name:/p)>>"));
  EXPECT_TRUE(event_seen("E0533:It failed in the area securing.<<>><<>>"));
  EXPECT_TRUE(event_seen("E0424:The file write error was detected.<<(File name:/q)>>"));
}

TEST_F(FrameTest, ConfigurationDefaultsAndValues) {
  // Read before the test puts its two configuration files in place, so these are the built-in
  // values.
  ModuleFrame d(std::vector<std::string>{"logscan"});
  ASSERT_TRUE(d.get_config());
  const auto& c = d.config();
  EXPECT_EQ(c.error_retry_count, 0);
  EXPECT_EQ(c.error_retry_interval, 300);
  EXPECT_EQ(c.trace_max_size, 131072);
  EXPECT_EQ(c.trace_max_num, 5);
  EXPECT_EQ(c.trace_level, 1);
  EXPECT_EQ(c.snmp_timeout, 30);
  EXPECT_EQ(c.snmp_retry, 5);
  EXPECT_EQ(c.file_list, "file_list_norvelle");
  EXPECT_EQ(c.mmb_community, "mendax");
  EXPECT_EQ(c.qag_community, "mendax");

  // Two files feed one configuration: config_mb gives the trace and retry values, common.ini the
  // SNMP and STATLIST ones. ANA_FILE_NAME applies here because logscan is in the analysis family.
  tree.put(tree.config, "config_mb",
           "[TRACE]\nMAX_SIZE=4096\nMAX_NUM=3\nANA_FILE_NAME=mine.trc\n[ERROR_RETRY]\nCOUNT=2\n");
  tree.put(tree.config, "common.ini",
           "[SNMP]\nQAG_COMMUNITY=agentcomm\nMMB_COMMUNITY=boardcomm\ntimeout=7\n"
           "[STATLIST]\nFAN=1\nKWI=1\n");
  ModuleFrame f(std::vector<std::string>{"logscan"});
  ASSERT_TRUE(f.get_config());
  EXPECT_EQ(f.config().trace_max_size, 4096);
  EXPECT_EQ(f.config().trace_max_num, 3);
  EXPECT_EQ(f.config().trace_file, "mine.trc");
  EXPECT_EQ(f.config().error_retry_count, 2);
  EXPECT_EQ(f.config().qag_community, "agentcomm");
  EXPECT_EQ(f.config().mmb_community, "boardcomm");
  EXPECT_EQ(f.config().snmp_timeout, 7);
  EXPECT_EQ(f.config().stat_fan, 1);
  EXPECT_EQ(f.config().stat_kwi, 1);
  // TEMP is not listed under STATLIST, so it keeps 0 while FAN and KWI become 1.
  EXPECT_EQ(f.config().stat_temp, 0);

  ::setenv("QLX_config", std::string(503, 'c').c_str(), 1);
  ModuleFrame g(std::vector<std::string>{"logscan"});
  // A directory name of 503 characters is refused, and so is the unset variable below. Both are
  // reported with the same text, so the event check at the end does not tell which of them sent
  // it.
  EXPECT_FALSE(g.get_config());
  ::unsetenv("QLX_config");
  EXPECT_FALSE(g.get_config());
  EXPECT_TRUE(event_seen("E0436:Internal contradiction was detected.<<(QLX_config)>>"));
}

// The mode decides what is checked. Mode 0 accepts even "garbage", mode 1 needs a start time, and
// mode 2 needs both times, an end that is not before the start, and a start that is not in the
// future. Equal times pass; an end one second earlier fails.
TEST_F(FrameTest, TimeParameterChecks) {
  ModuleFrame f(std::vector<std::string>{"trendcollect", "-olaunch"});
  ASSERT_TRUE(f.get_config());
  struct Case {
    std::string start, end;
    int mode, result;
  } cases[] = {
      {"2024-01-02T03:04:05+09:00", "", 1, 0},
      {"2024-01-02 03:04:05+0", "", 1, 0},  // position 10 and 19 on are not checked
      {"2024-01-02T03:04:05", "", 1, 1},    // 19 characters: the form without offset
      {"", "", 1, 1},
      {"2024/01/02T03:04:05+09:00", "", 1, 1},
      {"2024-01-02T03:04:0x+09:00", "", 1, 1},
      {"", "", 0, 0},
      {"garbage", "", 0, 0},
      {"2024-01-02T03:04:05+09:00", "2024-01-02T03:04:05+09:00", 2, 0},
      {"2024-01-02T03:04:05+09:00", "2024-01-02T03:04:04+09:00", 2, 1},
      {"2099-01-02T03:04:05+09:00", "2099-01-03T03:04:05+09:00", 2, 1},  // future start
      {"2024-01-02T03:04:05+09:00", "", 2, 1},
  };
  for (auto& c : cases)
    EXPECT_EQ(f.param_check(c.start, c.end, c.mode), c.result) << c.start << " / " << c.end;
  TmpOptions o;
  // The same start time given as an option: get_command accepts it with 1 as its second argument.
  ModuleFrame tc(
      std::vector<std::string>{"trendcollect", "-olaunch", "-S2024-01-02T03:04:05+09:00"});
  ASSERT_TRUE(tc.get_config());
  EXPECT_EQ(tc.get_command(o, 1), 0);
  EXPECT_TRUE(event_seen("E0536:Internal contradiction was detected.<<(Time parameter)>>"));
}

// Covers how the answer of get becomes a model name: it ends at the first CR or line feed, and too
// short an answer, 64 characters or a non-zero exit code give -1 and an empty name.
TEST_F(FrameTest, ModelFromGet) {
  // The script appends one line per run to this file, which makes the number of runs countable.
  const std::string count = tree.temp + "/get_runs";
  // The answer is used as printf's format string inside single quotes, so "\\n" here turns into a
  // line feed only in the shell. An answer with a percent sign or a single quote would need other
  // quoting. The counter is deleted so that each case starts from zero.
  auto get_script = [&](const std::string& answer, int code) {
    tree.install_script("get", "#!/bin/sh\necho x >> " + count +
                                   "\n[ \"$1\" = MODEL ] || exit 9\nprintf '" + answer +
                                   "'\nexit " + std::to_string(code) + "\n");
    ::unlink(count.c_str());
  };
  struct Case {
    std::string answer;
    int code, result;
    std::string model;
  } cases[] = {
      {"QX-W3X 2000\\n", 0, 0, "QX-W3X 2000"},
      {"AB\\n", 0, 0, "AB"},  // two letters and a line feed
      {"A\\n", 0, -1, ""},    // one letter and a line feed
      {"ABC\\r\\nrest", 0, 0, "ABC"},
      {"", 0, -1, ""},
      {"ABCDEF\\n", 3, -1, ""},  // get failed
      {std::string(64, 'M'), 0, -1, ""},
  };
  for (auto& c : cases) {
    get_script(c.answer, c.code);
    ModuleFrame f(std::vector<std::string>{"logscan", "-olaunch"});
    ASSERT_TRUE(f.get_config());
    // Preset so that the failing cases prove the string is cleared and not just left alone.
    std::string m = "junk";
    EXPECT_EQ(f.get_model(m), c.result) << c.answer;
    EXPECT_EQ(m, c.model) << c.answer;
    // Asked again within the run: the same answer without another run of get.
    std::string again;
    // A failure is remembered like a success: the second call returns -1 again without asking get
    // once more.
    EXPECT_EQ(f.get_model(again), c.result);
    EXPECT_EQ(again, c.model);
    EXPECT_EQ(kit::read_file(count), "x\n") << c.answer;
  }
  EXPECT_TRUE(event_seen("E0436:Internal contradiction was detected.<<(get MODEL)>>"));
}

// The answer file is a file of this run's own: a name planted at the old fixed name is
// neither followed nor touched, and nothing is left in QLX_temp afterwards.
TEST_F(FrameTest, GetAnswerFilesAreTheRunsOwn) {
  // The script notes where its own standard output goes. $$ stays the script's process id inside
  // $( ), so the link read is that of the answer file and not of the pipe that the substitution
  // opens.
  tree.install_script(
      "get",
      "#!/bin/sh\np=$(readlink /proc/$$/fd/1)\necho \"$p\" >> \"$QLX_temp/answer_paths\"\n"
      "case \"$1\" in MODEL) echo MODELX ;; *) echo 10.0.0.1 ;; esac\n");
  const std::string victim = tree.data + "/victim";
  kit::write_file(victim, "precious\n");
  ASSERT_EQ(::symlink(victim.c_str(), (tree.temp + "/anagetmodel").c_str()), 0);
  ModuleFrame f(std::vector<std::string>{"trendcollect", "-olaunch"});
  ASSERT_TRUE(f.get_config());
  std::string m, ip;
  EXPECT_EQ(f.get_model(m), 0);
  EXPECT_EQ(m, "MODELX");
  EXPECT_EQ(f.get_mmb_ip(ip), 0);
  EXPECT_EQ(ip, "10.0.0.1");
  EXPECT_EQ(kit::read_file(victim), "precious\n");
  struct stat st {};
  // lstat looks at the link itself; stat would follow it to the victim file and could not show
  // that the link is still there.
  ASSERT_EQ(::lstat((tree.temp + "/anagetmodel").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  const std::string paths = kit::read_file(tree.temp + "/answer_paths");
  std::vector<std::string> lines;
  // Takes the text up to each line feed; a last piece without one would be dropped.
  for (size_t b = 0, e; (e = paths.find('\n', b)) != std::string::npos; b = e + 1)
    lines.push_back(paths.substr(b, e - b));
  // Has to stop the test on a mismatch, because the two entries are indexed below. Their order is
  // that of the calls: model first, then address.
  ASSERT_EQ(lines.size(), 2u) << paths;
  // rfind with position 0 tests for a prefix. The dot after the old name is part of it, so the old
  // name alone does not pass.
  EXPECT_EQ(lines[0].rfind(tree.temp + "/anagetmodel.", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind(tree.temp + "/anagetmmbip.", 0), 0u) << lines[1];
  for (const std::string& l : lines) EXPECT_FALSE(kit::exists(l)) << l;
}

// Runs at the same time each read the answer their own get gave: three runs whose gets all
// wait until the three have started.
TEST_F(FrameTest, RunsAtTheSameTimeEachReadTheirOwnAnswer) {
  // Each get leaves a file named after its process id and waits until three are there, which makes
  // the runs overlap for certain. The wait is limited to 400 steps of 0.05 s, about 20 s, so a
  // missing run cannot hang the test. The id in the answer makes the three answers differ.
  tree.install_script("get",
                      "#!/bin/sh\n: > \"$QLX_temp/in.$$\"\nn=0\n"
                      "while [ \"$(ls \"$QLX_temp\" | grep -c '^in\\.')\" -lt 3 ] && "
                      "[ $n -lt 400 ]; do sleep 0.05; n=$((n + 1)); done\n"
                      "echo \"MODEL-$$\"\n");
  std::vector<pid_t> runs;
  for (int i = 0; i < 3; ++i) {
    // Separate processes, because a frame remembers its model and the runs must not share one.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ModuleFrame f(std::vector<std::string>{"trendcollect", "-olaunch"});
      std::string m;
      // -9 marks a failed configuration and cannot be mistaken for the 0 or -1 of get_model.
      const int rc = f.get_config() ? f.get_model(m) : -9;
      // The child reports through a file, since a failed expectation in it would not reach the
      // parent. It then leaves with _exit, which skips the destructors and exit handlers that
      // belong to the parent's test.
      kit::write_file(tree.temp + "/result." + std::to_string(i), std::to_string(rc) + " " + m);
      ::_exit(0);
    }
    runs.push_back(pid);
  }
  // The result files are complete only once the children have ended, so the wait comes before the
  // reading.
  for (pid_t pid : runs) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> models;
  for (int i = 0; i < 3; ++i) {
    const std::string r = kit::read_file(tree.temp + "/result." + std::to_string(i));
    EXPECT_EQ(r.rfind("0 MODEL-", 0), 0u) << r;
    models.insert(r);
  }
  // The set drops duplicates: two runs that read the same answer would leave fewer than three
  // entries.
  EXPECT_EQ(models.size(), 3u);
}

TEST_F(FrameTest, GetRunsWithoutAShell) {
  // A QLX_bin with shell words in it is a path, nothing else.
  const std::string odd = tree.root + "/b;touch pwned;x";
  ASSERT_EQ(::mkdir(odd.c_str(), 0755), 0);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // A shell given this path would run "touch pwned" as a command of its own and create the file in
  // the current directory. Moving to tree.temp makes the place to look for it known.
  ASSERT_EQ(::chdir(tree.temp.c_str()), 0);
  // The mode matters: without the execute bits get could not be started.
  kit::write_file(odd + "/get", "#!/bin/sh\necho MODELQ\n", 0755);
  ::setenv("QLX_bin", odd.c_str(), 1);
  ModuleFrame f(std::vector<std::string>{"logscan", "-olaunch"});
  ASSERT_TRUE(f.get_config());
  std::string m;
  EXPECT_EQ(f.get_model(m), 0);
  EXPECT_EQ(m, "MODELQ");
  EXPECT_FALSE(kit::exists(tree.temp + "/pwned"));
  // Goes back so that later tests do not run in a directory of this tree.
  ASSERT_EQ(::chdir(cwd), 0);
}

// Unlike get_model, a failure gives 1 and the text "UNKNOWN" with a line feed, not an empty
// string. An answer that is too short gives the same text but the result 0, so the result alone
// does not say whether an address was found.
TEST_F(FrameTest, BoardAddressFromGet) {
  struct Case {
    std::string answer;
    int code, result;
    std::string out;
  } cases[] = {
      {"10.0.0.1\\n", 0, 0, "10.0.0.1"},
      {"1.2.3\\n", 0, 0, "UNKNOWN\n"},  // fewer than 7 characters
      {"", 0, 1, "UNKNOWN\n"},
      {"10.0.0.1\\n", 1, 1, "UNKNOWN\n"},
  };
  for (auto& c : cases) {
    tree.install_script("get", "#!/bin/sh\n[ \"$1\" = MMB_IP ] || exit 9\nprintf '" + c.answer +
                                   "'\nexit " + std::to_string(c.code) + "\n");
    ModuleFrame f(std::vector<std::string>{"trendcollect", "-olaunch"});
    ASSERT_TRUE(f.get_config());
    std::string out;
    EXPECT_EQ(f.get_mmb_ip(out), c.result) << c.answer;
    EXPECT_EQ(out, c.out) << c.answer;
  }
  // No answer file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(tree.temp))
    EXPECT_EQ(e.path().filename().string().find("anaget"), std::string::npos) << e.path();
}

TEST_F(FrameTest, TraceRecordsLandInTheLogDirectory) {
  // Without the launch marker on purpose: the refusal by get_command below is what writes the
  // trace lines.
  ModuleFrame f(std::vector<std::string>{"findingmark", "-dX"});
  ASSERT_TRUE(f.get_config());
  // An empty string means success; otherwise the name of the environment variable at fault is
  // returned, as with QLX_log below.
  ASSERT_EQ(f.init_trace(), "");
  TmpOptions o;
  EXPECT_EQ(f.get_command(o, 0), 1);
  auto text = kit::read_file(tree.log + "/ana_mb.trc");
  EXPECT_NE(text.find(":[comlib] Error:The specification of start origin is not \"launch.\".\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[comlib] Error:-o parameter was invalid.\n"), std::string::npos);
  EXPECT_NE(text.find(" " + std::to_string(::getpid()) + " "), std::string::npos);

  ::setenv("QLX_log", (tree.root + "/" + std::string(600, 'l')).c_str(), 1);
  ModuleFrame g(std::vector<std::string>{"logscan"});
  ASSERT_TRUE(g.get_config());
  EXPECT_EQ(g.init_trace(), "QLX_log");
  ::unsetenv("QLX_log");
  EXPECT_EQ(g.init_trace(), "QLX_log");
  EXPECT_FALSE(g.tracing());
  // Without an open trace, writing reports -1 and does not fail in any other way.
  EXPECT_EQ(g.tr("x\n"), -1);
}

TEST_F(FrameTest, CheckedFileOperations) {
  ModuleFrame f(std::vector<std::string>{"logscan"});
  ASSERT_TRUE(f.get_config());
  auto missing = tree.data + "/none";
  EXPECT_EQ(f.fopen_ex(missing.c_str(), "r"), nullptr);
  EXPECT_EQ(f.fopen_ex(nullptr, "r"), nullptr);
  auto p = tree.put(tree.data, "four", "abcd");
  auto fp = f.fopen_ex(p.c_str(), "r");
  ASSERT_NE(fp, nullptr);
  char buf[8];
  // The result is 1 for a complete read, not the number of items: two bytes were asked for and 1
  // comes back. A short read gives 0.
  EXPECT_EQ(f.fread_ex(buf, 1, 2, fp.get()), 1);
  EXPECT_EQ(f.fread_ex(buf, 1, 5, fp.get()), 0);  // only two left
  EXPECT_EQ(f.fread_ex(buf, 0, 1, fp.get()), 0);
  EXPECT_EQ(f.fread_ex(buf, 1, 0, fp.get()), 0);
  EXPECT_EQ(f.fread_ex(nullptr, 1, 1, fp.get()), 0);
  EXPECT_EQ(f.fread_ex(buf, 1, 1, nullptr), 0);
  EXPECT_TRUE(
      event_seen("E0421:The file opening error was detected.<<(File name:" + missing + ")>>"));
  EXPECT_TRUE(event_seen("E0436:Internal contradiction was detected.<<(File name)>>"));
  // fread_ex is handed a stream and no name, hence "Unknown"; a failed open can name its file.
  EXPECT_TRUE(event_seen("E0423:The file read error was detected.<<(File name:Unknown)>>"));
  EXPECT_TRUE(event_seen("E0436:Internal contradiction was detected.<<(Read size)>>"));
  EXPECT_TRUE(event_seen("E0436:Internal contradiction was detected.<<(Read count)>>"));
  EXPECT_TRUE(event_seen("E0436:Internal contradiction was detected.<<(Buffer address)>>"));
  EXPECT_TRUE(event_seen("E0436:Internal contradiction was detected.<<(File pointer)>>"));
}

// The partition number from the server agent: a number from 0 up; a negative one, one
// beyond an int, a value of another type or a wrong OID is refused with a trace (-1).
TEST(PartitionNumber, OnlyANumberFromZeroUp) {
  using R = kit::SnmpResponder;
  // The responder's lambda holds this by reference, so assigning a new answer changes what the
  // next query gets without restarting the responder.
  std::optional<R::Answer> answer;
  R agent([&](const R::Request&) { return answer; });
  kit::QlxTree tree;
  // get_partition_number takes no port, so the client's default port is pointed at the responder.
  // One second and no retries keep a lost answer from slowing the test.
  kit::write_file(tree.temp + "/snmp.conf", "defaultPort " + std::to_string(agent.port()) +
                                                "\ntimeout 1\nretries 0\nmibs :\n");
  ::setenv("SNMPCONFPATH", tree.temp.c_str(), 1);
  ::setenv("SNMP_PERSISTENT_DIR", tree.temp.c_str(), 1);
  ::setenv("MIBS", "", 1);
  const R::Oid at = R::oid(std::string(qlx::kPartitionTableOid) + ".7.0");
  // An empty trace stands for success, where nothing at all may be traced. 4294967295 would become
  // -1 in a 32-bit int, so the range has to be checked on the wider value, and the trace must show
  // the number as sent.
  struct Case {
    R::Answer answer;
    int number;
    std::string trace;
  } cases[] = {
      {R::integer(at, 3), 3, ""},
      {R::integer(at, 0), 0, ""},
      {R::integer(at, 7, R::kGauge), 7, ""},
      {R::integer(at, 2147483647), 2147483647, ""},
      {R::integer(at, -5), -1, "the partition number -5 is out of range."},
      {R::integer(at, -1), -1, "the partition number -1 is out of range."},
      {R::integer(at, 4294967295LL, R::kGauge), -1,
       "the partition number 4294967295 is out of range."},
      {R::octets(at, "3"), -1, "the answer has the type 0x04, not a number."},
      {R::integer(R::oid(".1.3.6.1.4.1.99999.2"), 3), -1,
       "the answer lies outside the partition table."},
  };
  for (const Case& c : cases) {
    answer = c.answer;
    std::string traced;
    EXPECT_EQ(qlx::get_partition_number("public", [&](const std::string& t) { traced += t; }),
              c.number)
        << c.trace;
    EXPECT_EQ(traced, c.trace.empty() ? "" : "[TmpGetPartitionNumber] Error:" + c.trace + "\n");
  }
}

// In UTC, one day and ten seconds is 86400 + 10 = 86410. The offset in a stamp is not applied:
// with +09:00 taken into account the second value would be 32400 lower. A month is read from the
// first three letters, and -1 marks text that is too short or unknown.
TEST(FrameTime, MakeTimeAndMonth) {
  kit::ScopedEnv tz("TZ", "UTC0");
  EXPECT_EQ(qlx::tmp_make_time("1970-01-02T00:00:10"), 86410);
  EXPECT_EQ(qlx::tmp_make_time("2024-02-29T12:00:00+09:00"), 1709208000);
  EXPECT_EQ(qlx::tmp_make_time("short"), -1);
  EXPECT_EQ(qlx::tmp_get_month("Jan"), 1);
  EXPECT_EQ(qlx::tmp_get_month("Dec  5"), 12);
  EXPECT_EQ(qlx::tmp_get_month("Foo"), -1);
  EXPECT_EQ(qlx::tmp_get_month("Ja"), -1);
}

// Covers the ctime form with and without its line feed. The comparisons return 0 for equal, 1 for
// different and -1 for text that cannot be read, so a plain non-zero test would mix the last two.
TEST(FrameTime, CtimeDatesAndByteData) {
  kit::ScopedEnv tz("TZ", "UTC0");
  EXPECT_EQ(qlx::tmp_make_time2("Fri Jan  2 00:00:10 1970\n"), 86410);
  EXPECT_EQ(qlx::tmp_make_time2("Thu Feb 29 12:00:00 2024"), 1709208000);
  EXPECT_EQ(qlx::tmp_make_time2("Thu Feb 29 12:00:00"), -1);  // no year
  EXPECT_EQ(qlx::tmp_make_time2("Thu Foo 29 12:00:00 2024"), -1);
  // Field by field: the day's padding does not count, any other difference does.
  EXPECT_EQ(qlx::tmp_diff_time1("Fri Jan  2 00:00:10 1970", "Fri Jan 02 00:00:10 1970"), 0);
  EXPECT_EQ(qlx::tmp_diff_time1("Fri Jan  2 00:00:10 1970", "Fri Jan  2 00:00:11 1970"), 1);
  // The weekday is compared as well, although the date and time are the same.
  EXPECT_EQ(qlx::tmp_diff_time1("Fri Jan  2 00:00:10 1970", "Sat Jan  2 00:00:10 1970"), 1);
  EXPECT_EQ(qlx::tmp_diff_time1("Fri Jan  2 00:00:10", "Fri Jan  2 00:00:10 1970"), -1);
  EXPECT_EQ(qlx::tmp_diff_time2("1970-01-02T00:00:10", "Fri Jan  2 00:00:10 1970"), 0);
  EXPECT_EQ(qlx::tmp_diff_time2("1970-01-02T00:00:11", "Fri Jan  2 00:00:10 1970"), 1);
  EXPECT_EQ(qlx::tmp_diff_time2("short", "Fri Jan  2 00:00:10 1970"), -1);

  const int v = 123456789;
  unsigned char bytes[40] = {};
  std::memcpy(bytes, &v, sizeof v);
  // A length above the size of an int is accepted, and the surplus bytes do not disturb the value.
  EXPECT_EQ(qlx::convert_byte_data_to_decimal_i(bytes, sizeof bytes), v);
  EXPECT_EQ(qlx::convert_byte_data_to_decimal_i(bytes, 4), v);
  // Holds where the lowest byte comes first: 123456789 is 0x075BCD15, so the first byte alone
  // gives 0x15, or 21.
  EXPECT_EQ(qlx::convert_byte_data_to_decimal_i(bytes, 1), v & 0xff);  // the rest counts as 0
  EXPECT_EQ(qlx::convert_byte_data_to_decimal_i(bytes, 0), 0);
}

}  // namespace
