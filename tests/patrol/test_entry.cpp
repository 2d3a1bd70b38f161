// The patrol program's command words and exit codes, run end to end in a temporary tree.
#include <dirent.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit.h"
#include "patrol/entry.h"
#include "patrol_fixture.h"

namespace {

using namespace qlx::patrol;

// Checks command parsing directly, then runs the built patrol program as a child process. The
// fixture gives each test its own temporary tree holding the message file, whose environment tells
// the program where to find its directories. Once a run has ended, the tests compare its exit code
// and standard output, the events collected from the tree's pipe and the text left in the log
// directory. Parameter errors end with 3, while a missing environment variable or message file
// ends with 1.
TEST(Command, Words) {
  using O = Command::Outcome;
  // entry_cmd counts only for Run and second only for ParamError; in other rows they are fillers.
  // The debug word adds 0x10 to the mode, so "debug pastart" gives 0x10 + 7 = 0x17.
  struct Case {
    std::vector<std::string> words;
    O outcome;
    int entry_cmd;
    bool second;
  } cases[] = {
      {{"start"}, O::Run, 3, false},
      {{"QLXstart"}, O::Run, 1, false},
      {{"reload"}, O::Run, 4, false},
      {{"confchg"}, O::Run, 5, false},
      {{"pastart"}, O::Run, 7, false},
      {{"pastartX"}, O::Run, 7, false},
      {{"startX"}, O::ParamError, 0, false},
      {{"start", "version"}, O::Version, 0, false},
      {{"version", "start"}, O::Version, 0, false},
      {{"start", "reload"}, O::ParamError, 0, true},
      {{"debug"}, O::ParamError, 0, false},
      {{}, O::ParamError, 0, false},
      {{"debug", "pastart"}, O::Run, 0x17, false},
      {{"point=5", "start"}, O::Run, 3, false},
      {{"QLXend"}, O::End, 0, false},
      {{"start", "QLXend"}, O::ParamError, 0, true},
      {{"bogus", "start"}, O::ParamError, 0, false},
  };
  for (const auto& c : cases) {
    // The program name takes the first place, as in a real argv, so the case with no words still
    // has one element.
    std::vector<std::string> argv = {"patrol"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    Command cmd = parse_command(argv);
    std::string name = command_text(argv);
    EXPECT_EQ(cmd.outcome, c.outcome) << name;
    if (c.outcome == O::Run) {
      EXPECT_EQ(cmd.entry_cmd, c.entry_cmd) << name;
    }
    if (c.outcome == O::ParamError) {
      EXPECT_EQ(cmd.second_mode, c.second) << name;
    }
  }
  // Each word is followed by a space, the last one included; the trace checks further down rely on
  // that.
  EXPECT_EQ(command_text({"patrol", "start"}), "patrol start ");
  // Uncut, the text would be 7 + 600 + 1 = 608 characters; it is limited to 511.
  EXPECT_EQ(command_text({"patrol", std::string(600, 'x')}).size(), 511u);
}

class PatrolProgram : public ::testing::Test {
 protected:
  kit::QlxTree tree;
  void SetUp() override {
    tree.put(tree.data, "pat_msge.txt", kit::read_file(patrol_test::message_file()));
  }
  kit::RunResult run(const std::vector<std::string>& words, kit::Env env) {
    std::vector<std::string> argv = {kit::program("patrol")};
    argv.insert(argv.end(), words.begin(), words.end());
    kit::RunOptions o;
    o.env = std::move(env);
    return kit::run(argv, o);
  }
  kit::RunResult run(const std::vector<std::string>& words) { return run(words, tree.env()); }
  // Every file of the log directory whose name begins with `prefix`, concatenated.
  std::string logs(const std::string& prefix) {
    // readdir gives no fixed order, so callers should only search this text for pieces, not rely
    // on which file comes first. A directory that cannot be opened gives an empty string.
    std::string all;
    DIR* d = opendir(tree.log.c_str());
    if (!d) return all;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // rfind with position 0 can match only at the start of the name, which makes it a prefix
      // test.
      if (n.rfind(prefix, 0) == 0) all += kit::read_file(tree.log + "/" + n);
    }
    closedir(d);
    return all;
  }
  std::vector<std::string> log_files() {
    std::vector<std::string> names;
    DIR* d = opendir(tree.log.c_str());
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // The dot entries are in every directory; without this filter the list could not be empty
      // when nothing was written.
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
  }
};

TEST_F(PatrolProgram, VersionAndQLXend) {
  for (auto words : std::vector<std::vector<std::string>>{{"version"}, {"start", "version"}}) {
    auto r = run(words);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "3.6.1-100407162353\n");
  }
  auto env = tree.env();
  // QLXend must succeed even without QLX_log, whereas start exits with 1 in the same environment.
  env.erase("QLX_log");
  auto r = run({"QLXend"}, env);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(log_files().empty());
}

TEST_F(PatrolProgram, ParameterErrorsSendW2896AndExit3) {
  kit::EventCollector events(tree.pipe);
  struct Case {
    std::vector<std::string> words;
    const char* line;
  } cases[] = {
      {{"bogus"}, "[main] Warning:Execution Parameter Error.\n"},
      {{"debug"}, "[main] Warning:Execution Parameter Error.\n"},
      {{"startX"}, "[main] Warning:Execution Parameter Error.\n"},
      {{"start", "reload"}, "[main] Warning:Execution Parameter Error\n"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    auto r = run(c.words);
    EXPECT_EQ(r.exit_code, 3) << c.words[0];
    // One collector serves all the cases, so the expected total grows by one per run. The
    // assertion must stop the test here, because the next line indexes the newest event.
    ASSERT_TRUE(events.wait_for(++n)) << c.words[0];
    EXPECT_EQ(events.lines()[n - 1], "W2896:Execution parameter error.");
    std::string trace = logs("pat_trc_log");
    EXPECT_NE(trace.find(c.line), std::string::npos) << trace;
  }
  std::string trace = logs("pat_trc_log");
  // Two spaces do not appear before the newline: the single one is the separator command_text
  // leaves after the last word.
  EXPECT_NE(trace.find("[main] execute   : " + kit::program("patrol") + " start reload \n"),
            std::string::npos);
  EXPECT_NE(trace.find("[main] usage     : patrol.exe {QLXstart|QLXend|reload|confchg|start|"
                       "pastart|version} [debug]\n"),
            std::string::npos);
}

TEST_F(PatrolProgram, MissingEnvironmentSendsW2895AndExits1) {
  kit::EventCollector events(tree.pipe);
  auto env = tree.env();
  // Without QLX_log there is no known log directory, so the error can be seen only as an event.
  env.erase("QLX_log");
  auto r = run({"start"}, env);
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_TRUE(events.wait_for(1));
  EXPECT_EQ(events.lines()[0], "W2895:Environment variable<<QLX_log>> not found");
  EXPECT_TRUE(log_files().empty());  // nothing written

  env = tree.env();
  env.erase("QLX_data");
  r = run({"start"}, env);
  EXPECT_EQ(r.exit_code, 1);
  // With QLX_log present the same error also reaches the trace log. The device column is padded to
  // 16 characters, here "patrol" and ten spaces.
  EXPECT_NE(logs("pat_trc0.log")
                .find(",W2895,patrol          ,Environment variable<<QLX_data>> "
                      "not found\n"),
            std::string::npos);
  // The error exit made the backup of pat_trc.
  EXPECT_NE(logs("pat_trce.log").find("QLX_data"), std::string::npos);
}

TEST_F(PatrolProgram, MissingMessageFileExits1) {
  kit::EventCollector events(tree.pipe);
  ::unlink((tree.data + "/pat_msge.txt").c_str());
  auto r = run({"reload"});
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_TRUE(events.wait_for(1));
  EXPECT_EQ(events.lines()[0], "E3899:<<file name = " + tree.data + "/pat_msge.txt>>");
  EXPECT_NE(logs("pat_trc0.log").find("System call error <<fopen>>"), std::string::npos);
}

TEST_F(PatrolProgram, TraceFileByModeAndCommandLine) {
  // pastart (with debug) traces into padiag_log; the padiag run is not part of this build
  // and fails rather than pretending to succeed.
  auto r = run({"pastart", "debug"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  std::string padiag = logs("padiag_log");
  // The space before the full stop again comes from the command text, which ends every word with
  // one.
  EXPECT_NE(padiag.find("[main] " + kit::program("patrol") + " pastart debug .\n"),
            std::string::npos)
      << padiag;
  EXPECT_EQ(logs("pat_trc_log"), "");
  // An accepted point= word does not stop the run: it gets as far as cntl_main, whose error then
  // gives exit code 1.
  r = run({"point=5", "start"});
  EXPECT_EQ(r.exit_code, 1);
  std::string trace = logs("pat_trc_log");
  EXPECT_NE(trace.find(" point=5 start .\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("[cntl_main] Error:"), std::string::npos) << trace;
}

}  // namespace
