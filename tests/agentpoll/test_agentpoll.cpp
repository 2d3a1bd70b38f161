// agentpoll end to end: status words from the kit's snmpd (or commands), parts as a stand-in
// recording its arguments (and once the real one), events on the tree's FIFO.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentpoll/agentpoll.h"
#include "tests/kit/kit.h"
#include "tests/kit/small_tmpfs.h"
#include "tests/kit/snmp_responder.h"

namespace {

using namespace std::chrono_literals;

// Root of the status OIDs. The tests append ".<n>.0", for the shared agent as well as for the
// scripted responder.
const std::string kOid = ".1.3.6.1.4.1.99999.9";

// The stand-in parts: records its arguments and QLX_SVTYPE, then ends as $QLX_temp/parts.mode
// says ("exit:N" or "signal:N").
const char* kPartsStandin = R"(#!/bin/sh
echo "$*|${QLX_SVTYPE-}" >> "$QLX_temp/parts.log"
mode=$(cat "$QLX_temp/parts.mode" 2>/dev/null)
case "$mode" in
  signal:*) ulimit -c 0; kill -"${mode#signal:}" $$ ;;
  exit:*) exit "${mode#exit:}" ;;
esac
exit 0
)";

// clang-format off
const std::string kE0448 = "E0448:It failed to get overall status from SNMP service. Please confirm that both SNMP Agent and Server Management Software are working properly.";
const std::string kE0431 = "E0431:The QTRP command request error was detected.<<QTRP Error>>";
// clang-format on

TEST(StatusWord, OnlyAWholeDecimalNumber) {
  // The accepted range runs from -2147483648 to 4294967295, one step beyond either end being
  // refused. Values above INT32_MAX keep their 32 bits and turn negative, so 4294967295 is -1.
  // Blanks, CR and LF are dropped at the ends but refused inside.
  struct Case {
    std::string text;
    std::optional<int> word;
  } cases[] = {
      {"0", 0},
      {"12", 12},
      {" 12\r\n", 12},
      {"+7", 7},
      {"-2147483648", INT32_MIN},
      {"4294967295", -1},
      {"2147483648", INT32_MIN},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"abc", std::nullopt},
      {"12abc", std::nullopt},
      {"1\r2", std::nullopt},
      {"+-5", std::nullopt},
      {"+", std::nullopt},
      {"0x10", std::nullopt},
      {"4294967296", std::nullopt},
      {"-2147483649", std::nullopt},
      {"C0A80001", std::nullopt},
  };
  // Comparing the optionals keeps a word of 0 apart from a text that could not be read.
  for (const Case& c : cases)
    EXPECT_EQ(qlx::agentpoll::parse_status_word(c.text), c.word) << "\"" << c.text << "\"";
}

class AgentpollTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without snmpd agent_ stays null, which SetUp takes as the sign to skip the test.
    if (!kit::SnmpAgent::available()) return;
    // These values are what the numbers given to write_ini select: 1 is 12, 2 is 0, 3 is 1, 4 is
    // 5, and 5 has all 32 bits set. No other status OID is served, so 98 and 99 serve as unknown
    // ones. Changing a value here shifts the expected status of several tests.
    agent_ = new kit::SnmpAgent(kOid + ".1.0 integer 12\n" + kOid + ".2.0 integer 0\n" + kOid +
                                ".3.0 integer 1\n" + kOid + ".4.0 integer 5\n" + kOid +
                                ".5.0 gauge 4294967295\n");
  }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies may use agent_ and
    // events without a null check.
    if (agent_ == nullptr) GTEST_SKIP() << "snmpd is not installed";
    tree.install_script("parts", kPartsStandin);
    tree.put(tree.config, "common.ini", "[SNMP]\nQAG_COMMUNITY=" + agent_->community() + "\n");
    events = std::make_unique<kit::EventCollector>(tree.pipe);
  }

  // A section reading status OID <n> of the agent.
  static std::string snmp_section(const std::string& name, int n) {
    return "[" + name + "]\nMETHOD=SNMP\nVALUE_TYPE=INTEGER\nHOST=" + agent_->peer() +
           "\nOID=" + kOid + "." + std::to_string(n) + ".0\n" +
           "COMMUNITY=[[[call:GetCommonIniSnmpQagCommunity]]]\n";
  }
  // The INI with status words from OIDs n1 and n2 and the normal-value lists.
  void write_ini(int n1, const std::string& normal1, int n2, const std::string& normal2,
                 const std::string& extra = "") {
    // The extra text lands between the [AGENTPOLL] keys and the status sections. A plain
    // "KEY=value" line therefore still belongs to [AGENTPOLL], while a text that begins with
    // "[TRACE]" opens a section of its own. It has to end with a line feed, or the next section
    // header would be glued to it.
    tree.put(tree.config, "agentpoll.ini",
             "[AGENTPOLL]\nSUMMARY_STATUS1=[[[STATUS1]]]\nNORMAL_VALUE1=" + normal1 +
                 "\nSUMMARY_STATUS2=[[[STATUS2]]]\nNORMAL_VALUE2=" + normal2 + "\n" + extra +
                 snmp_section("STATUS1", n1) + snmp_section("STATUS2", n2));
  }

  kit::Env env() const {
    kit::Env e = tree.env();
    // Net-SNMP looks for its client configuration in SNMPCONFPATH and keeps its persistent files
    // in SNMP_PERSISTENT_DIR. Setting both ties the run to the test agent's configuration and puts
    // those files into the test tree.
    e["SNMPCONFPATH"] = agent_->client_conf_dir();
    e["SNMP_PERSISTENT_DIR"] = tree.temp;
    return e;
  }
  kit::RunResult run(std::vector<std::string> args = {"agentpoll.ini"}) {
    // The caller gives only the arguments, and the program path is put in front. An empty list
    // thus runs agentpoll without any argument, which the Arguments test uses.
    args.insert(args.begin(), kit::program("agentpoll"));
    kit::RunOptions o;
    o.env = env();
    o.deadline = 60s;
    return kit::run(args, o);
  }
  std::string parts_log() const {
    return kit::exists(tree.temp + "/parts.log") ? kit::read_file(tree.temp + "/parts.log") : "";
  }
  std::string trace() const {
    const std::string p = tree.log + "/agentpoll.log";
    return kit::exists(p) ? kit::read_file(p) : "";
  }
  // This searches the whole trace file, which grows from run to run. A test that loops over cases
  // removes the file before a run, as a line left by an earlier case would otherwise satisfy the
  // check.
  bool traced(const std::string& text) const { return trace().find(text) != std::string::npos; }

  static kit::SnmpAgent* agent_;
  kit::QlxTree tree;
  std::unique_ptr<kit::EventCollector> events;
};

kit::SnmpAgent* AgentpollTest::agent_ = nullptr;

TEST_F(AgentpollTest, NormalValuesClearTheStatusWord) {
  // Word 1 is 12, binary 1100. The normal value 4 shares a bit and is subtracted, leaving 8; then
  // 8 matches and leaves 0. Word 2 is 0 from the start, so both words end at 0 and the status is
  // normal.
  write_ini(1, "4\t8", 2, "");
  auto r = run();
  EXPECT_EQ(r.exit_code, 0) << r.err << trace();
  EXPECT_EQ(parts_log(), "setstatus normal|\n");
  EXPECT_TRUE(traced("**************** agentpoll : start ****************\n"));
  EXPECT_TRUE(traced("INI File: " + tree.config + "/agentpoll.ini\n"));
  EXPECT_TRUE(traced("OK\n"));
  EXPECT_TRUE(traced("SUMMARY_STATUS1=12\n"));
  EXPECT_TRUE(traced("NORMAL_VALUE1=4\t8\n"));
  EXPECT_TRUE(traced("snmp_get_value1_num=0000000c, snmp_get_value2_num=00000000\n"));
  EXPECT_TRUE(traced("Normal Match: snmp_get_value1_num=0000000c & 00000004 = 00000004\n"));
  EXPECT_TRUE(traced("Normal Match: snmp_get_value1_num=00000008 & 00000008 = 00000008\n"));
  EXPECT_TRUE(traced("snmp_get_value1_num=0, snmp_get_value2_num=0\n"));
  EXPECT_TRUE(traced("call parts: \"\"" + tree.bin + "/parts\" setstatus normal\"\n"));
  EXPECT_TRUE(traced("parts ret: 0\n"));
  EXPECT_TRUE(traced("**************** agentpoll : end(0) ****************\n\n"));
  EXPECT_TRUE(traced("<<libdynini>> SNMP Result: 12\n"));
  // The community never reaches the trace.
  EXPECT_FALSE(traced(agent_->community())) << trace();
}

TEST_F(AgentpollTest, StatusWords) {
  // A normal value matches when it has at least one bit in common with the word, and then the
  // whole value is subtracted, not just the common bits. In the third case 5 & 2 is 0 and leaves
  // 5, then 1 leaves 4 and 4 leaves 0. The list is worked through to its end even when the word is
  // already 0, as the last case shows.
  struct Case {
    int n1;
    std::string normal1;
    int n2;
    std::string normal2;
    std::string status;
    std::string line;  // one trace line the case must show
  } cases[] = {
      // 1 and 3 share a bit: 3 is subtracted and the word becomes -2.
      {3, "3", 2, "", "error", "snmp_get_value1_num=-2, snmp_get_value2_num=0\n"},
      // No normal values: the word as read.
      {4, "", 2, "", "error", "snmp_get_value1_num=5, snmp_get_value2_num=0\n"},
      // A normal value without a common bit changes nothing.
      {2, "", 4, "2\t1\t4", "normal",
       "Normal Not Match: snmp_get_value2_num=00000005 & 00000002 = 00000000\n"},
      // Word 2 with every bit set, the 32-bit value as one normal value.
      {2, "", 5, "4294967295", "normal",
       "Normal Match: snmp_get_value2_num=ffffffff & ffffffff = ffffffff\n"},
      {1, "4\t8\t1", 2, "", "normal",
       "Normal Not Match: snmp_get_value1_num=00000000 & 00000001 = 00000000\n"},
  };
  for (const auto& c : cases) {
    ::unlink((tree.temp + "/parts.log").c_str());
    ::unlink((tree.log + "/agentpoll.log").c_str());
    // The INI is rewritten for each case, and both logs are removed first because parts_log() is
    // compared as a whole.
    write_ini(c.n1, c.normal1, c.n2, c.normal2);
    auto r = run();
    EXPECT_EQ(r.exit_code, 0) << c.line << r.err;
    EXPECT_EQ(parts_log(), "setstatus " + c.status + "|\n") << c.line;
    EXPECT_TRUE(traced(c.line)) << trace();
  }
}

TEST_F(AgentpollTest, StatusFromCommands) {
  // No SNMP is involved here: both words come from commands, and the normal value from the section
  // ONE, which has no command and gets its 1 from PLUS_VALUE. The printf leaves a CR after the
  // digit, so the word has a blank on either side and still has to match.
  tree.put(tree.config, "agentpoll.ini",
           "[AGENTPOLL]\nSUMMARY_STATUS1=[[[cmd:printf ' 1\\r\\n']]]\nNORMAL_VALUE1=[[[ONE]]]\n"
           "SUMMARY_STATUS2=[[[cmd:echo 0]]]\nNORMAL_VALUE2=\n"
           "[ONE]\nMETHOD=CMD\nVALUE_TYPE=INTEGER\nPLUS_VALUE=1\n");
  auto r = run();
  EXPECT_EQ(r.exit_code, 0) << trace();
  EXPECT_EQ(parts_log(), "setstatus normal|\n");
  // Control characters of a value are written escaped; blanks around a number are no part
  // of it.
  EXPECT_TRUE(traced("SUMMARY_STATUS1= 1\\x0d\n")) << trace();
  EXPECT_TRUE(traced("Normal Match: snmp_get_value1_num=00000001 & 00000001 = 00000001\n"));
}

// A status word that is not wholly a decimal number was not read: E0448 and no parts run,
// whatever the agent sent in its place (a value of another type reads as an empty text).
TEST_F(AgentpollTest, UnreadableStatusWordIsNotRecorded) {
  using R = kit::SnmpResponder;
  const R::Oid status = R::oid(kOid + ".1.0");
  // The handler holds references to status and answer, so each case only replaces the answer and
  // the responder keeps running. Both are declared before the responder and so are destroyed after
  // it.
  std::optional<R::Answer> answer;
  R responder([&](const R::Request& req) -> std::optional<R::Answer> {
    // Just the status OID gets the answer of the current case; a request for another one gets an
    // empty null value.
    if (req.oid != status) return R::Answer{{}, R::kNull, "", 2};
    return answer;
  });
  // The binary values are built with an explicit length because they contain NUL bytes, at which a
  // plain literal would end. The four address bytes c0 a8 00 01 arrive as the hex text "C0A80001",
  // which is refused for its letters, whereas the opaque value and the 1024 digits arrive as an
  // empty text.
  struct Case {
    std::string name;
    R::Answer answer;
    std::string word;  // as traced
  } cases[] = {
      {"text", R::octets(status, "abc"), "abc"},
      {"empty", R::octets(status, ""), ""},
      {"number and text", R::octets(status, "12abc"), "12abc"},
      {"two numbers", R::octets(status, "1\r2"), "1\\x0d2"},
      {"too long to read", R::octets(status, std::string(1024, '7')), ""},
      {"too large", R::octets(status, "4294967296"), "4294967296"},
      {"two signs", R::octets(status, "+-5"), "+-5"},
      {"blank inside", R::octets(status, "1 2"), "1 2"},
      {"opaque", R::octets(status, std::string("\x9f\x78\x04\0\0\0\0", 7), R::kOpaque), ""},
      {"ip address", R::octets(status, std::string("\xc0\xa8\0\x01", 4), R::kIpAddress),
       "C0A80001"},
  };
  const std::string section =
      "[STATUS1]\nMETHOD=SNMP\nVALUE_TYPE=INTEGER\nHOST=" + responder.peer() + "\nOID=" + kOid +
      ".1.0\nCOMMUNITY=[[[call:GetCommonIniSnmpQagCommunity]]]\n";
  // Word 2 is a literal 0 and cannot fail, so each failure in the loop comes from word 1.
  tree.put(tree.config, "agentpoll.ini",
           "[AGENTPOLL]\nSUMMARY_STATUS1=[[[STATUS1]]]\nNORMAL_VALUE1=\nSUMMARY_STATUS2=0\n"
           "NORMAL_VALUE2=\n" +
               section);
  size_t expected_events = 0;
  for (const Case& c : cases) {
    answer = c.answer;
    ::unlink((tree.log + "/agentpoll.log").c_str());
    auto r = run();
    EXPECT_EQ(r.exit_code, 2) << c.name << trace();
    EXPECT_TRUE(traced("SUMMARY_STATUS1 is not a decimal number: \"" + c.word + "\"\n"))
        << c.name << trace();
    EXPECT_TRUE(traced(kE0448 + "\n")) << c.name;
    // Events pile up over the cases, so the wait is for the running total, after which the last
    // line belongs to this case. It has to be an ASSERT, since back() on an empty list is
    // undefined.
    ASSERT_TRUE(events->wait_for(++expected_events)) << c.name;
    EXPECT_EQ(events->lines().back(), kE0448) << c.name;
  }
  EXPECT_EQ(parts_log(), "");

  // The readable forms of a number.
  for (const char* word : {"12", "+12", " 12 ", "-4", "4294967295"}) {
    answer = R::octets(status, word);
    auto r = run();
    EXPECT_EQ(r.exit_code, 0) << word << trace();
  }
  EXPECT_EQ(parts_log(),
            "setstatus error|\nsetstatus error|\nsetstatus error|\n"
            "setstatus error|\nsetstatus error|\n");

  // With the real parts a recorded error stays recorded: no recovery.
  ::unlink((tree.bin + "/parts").c_str());
  tree.install_program("parts");
  // The stored state carries a fixed time, so the comparison after the run also notices a rewrite
  // with the same status but a new time.
  tree.put(tree.data, "server_status", "error 2024-01-01T00:00:00+00:00");
  answer = R::octets(status, "abc");
  EXPECT_EQ(run().exit_code, 2);
  EXPECT_EQ(kit::read_file(tree.data + "/server_status"), "error 2024-01-01T00:00:00+00:00");
  ASSERT_TRUE(events->wait_for(++expected_events));
  // This covers all events since the start of the test, so the readable words and the run with the
  // real parts may not have added one of another kind.
  for (const auto& l : events->lines()) EXPECT_EQ(l, kE0448);
}

// Exit code 1 stands for a fault in the INI, such as a missing key or an unknown call, and stays
// without an event. Exit code 2 stands for a status that could not be fetched and sends E0448. The
// number in brackets in the trace tells the three causes apart: 20, 30 and 70.
TEST_F(AgentpollTest, UnreadableStatusLeavesPartsAlone) {
  // A missing key: result 1, no parts, no event.
  tree.put(tree.config, "agentpoll.ini",
           "[AGENTPOLL]\nNORMAL_VALUE1=\n" + snmp_section("STATUS1", 1));
  auto r = run();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(traced("dynini_get(SUMMARY_STATUS1) error. (20)\n"));
  EXPECT_TRUE(traced("**************** agentpoll : end(1) ****************\n"));

  // An SNMP failure on the second word (an OID the agent does not know): result 2, E0448.
  write_ini(1, "", 99, "");
  r = run();
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(traced("dynini_get(SUMMARY_STATUS2) error. (30)\n"));
  EXPECT_TRUE(traced("SNMP Request Error.\n"));
  EXPECT_TRUE(traced(kE0448 + "\n"));
  EXPECT_EQ(parts_log(), "");
  // The only event is the second run's.
  ASSERT_TRUE(events->wait_for(1));
  // Comparing the full list, not just its last line, shows that the run with the missing key sent
  // nothing.
  EXPECT_EQ(events->lines(), std::vector<std::string>{kE0448});

  // Any other failure of the dynamic INI: result 1.
  tree.put(tree.config, "agentpoll.ini",
           "[AGENTPOLL]\nSUMMARY_STATUS1=[[[bogus:x]]]\nNORMAL_VALUE1=\n");
  r = run();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(traced("dynini_get(SUMMARY_STATUS1) error. (70)\n"));
}

// The status counts as recorded only when parts exited 0; any other end of parts is a failure
// of the run (exit 3) with its own trace line and E0431.
TEST_F(AgentpollTest, PartsEndDecidesTheResult) {
  // The "parts ret" line shows the raw wait status: the exit code stands in the second byte, so 3
  // gives 3 * 256 = 768, while a signal appears as its bare number. The "parts failed" line gives
  // the decoded form.
  struct Case {
    std::string mode;
    int exit_code;
    std::string ret, failed;
  } cases[] = {
      {"exit:0", 0, "parts ret: 0\n", ""},
      {"exit:1", 3, "parts ret: 256\n", "parts failed: exit code 1\n"},
      {"exit:3", 3, "parts ret: 768\n", "parts failed: exit code 3\n"},
      {"signal:2", 3, "parts ret: 2\n", "parts failed: killed by signal 2\n"},
      {"signal:9", 3, "parts ret: 9\n", "parts failed: killed by signal 9\n"},
  };
  // Word 1 is 12 without normal values, so every run asks for "setstatus error" and only the way
  // parts ends differs.
  write_ini(1, "", 2, "", "QLX_SVTYPE=MB\n");
  size_t expected_events = 0;
  for (const auto& c : cases) {
    ::unlink((tree.log + "/agentpoll.log").c_str());
    kit::write_file(tree.temp + "/parts.mode", c.mode);
    auto r = run();
    EXPECT_EQ(r.exit_code, c.exit_code) << c.mode;
    EXPECT_TRUE(traced(c.ret)) << c.mode << trace();
    EXPECT_TRUE(traced("**************** agentpoll : end(" + std::to_string(c.exit_code) +
                       ") ****************\n"))
        << c.mode;
    // The successful case sends no event, so it must not raise the expected count.
    if (c.failed.empty()) continue;
    EXPECT_TRUE(traced(c.failed)) << c.mode << trace();
    EXPECT_TRUE(traced(kE0431 + "\n")) << c.mode;
    ASSERT_TRUE(events->wait_for(++expected_events)) << c.mode;
    // With QLX_SVTYPE set to MB the event text gets the prefix "MB;", while the same message in
    // the trace has none.
    EXPECT_EQ(events->lines().back(), "MB;" + kE0431) << c.mode;
  }
  // The side from the INI reaches parts.
  std::string all;
  for (size_t i = 0; i < std::size(cases); ++i) all += "setstatus error|MB\n";
  EXPECT_EQ(parts_log(), all);
  EXPECT_EQ(events->lines().size(), expected_events);
}

TEST_F(AgentpollTest, PartsThatCannotRun) {
  write_ini(1, "", 2, "");
  struct Case {
    std::string name;
    std::function<void()> make;
  } cases[] = {
      {"missing", [&] { ::unlink((tree.bin + "/parts").c_str()); }},
      {"not executable", [&] { tree.put(tree.bin, "parts", "#!/bin/sh\nexit 0\n", 0644); }},
  };
  size_t expected_events = 0;
  for (const Case& c : cases) {
    c.make();
    ::unlink((tree.log + "/agentpoll.log").c_str());
    auto r = run();
    EXPECT_EQ(r.exit_code, 3) << c.name;
    EXPECT_TRUE(traced("parts could not be run: ")) << c.name << trace();
    // parts never started, so there is no wait status to show; this sets the case apart from a
    // parts that ran and failed.
    EXPECT_FALSE(traced("parts ret:")) << c.name;
    ASSERT_TRUE(events->wait_for(++expected_events)) << c.name;
    EXPECT_EQ(events->lines().back(), kE0431) << c.name;
  }
}

TEST_F(AgentpollTest, Arguments) {
  // The INI is a file of QLX_config: a name that reaches elsewhere is refused before its
  // commands could run.
  ASSERT_EQ(::mkdir((tree.root + "/other").c_str(), 0755), 0);
  // The command in this INI would create the file "ran" in the temporary directory. Its absence at
  // the end shows that the refused names were not merely reported but that the command was not run
  // either.
  kit::write_file(tree.root + "/other/x.ini",
                  "[AGENTPOLL]\nSUMMARY_STATUS1=[[[cmd:touch %QLX_temp%/ran]]]\n"
                  "[TRACE]\nFILE_NAME=x.log\n");
  // The list covers a missing name, a wrong or surplus option, a relative and an absolute path out
  // of the directory, the same with a valid -d, and an empty name. Each has to give the same usage
  // line and nothing else on standard error.
  for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                                {"agentpoll.ini", "-dx"},
                                                                {"agentpoll.ini", "-d", "x"},
                                                                {"agentpoll.ini", "x"},
                                                                {"../other/x.ini"},
                                                                {tree.root + "/other/x.ini"},
                                                                {"../other/x.ini", "-d"},
                                                                {""}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 1) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(r.err, "usage: agentpoll <inifile> [-d]\n");
  }
  EXPECT_EQ(parts_log(), "");
  EXPECT_FALSE(kit::exists(tree.temp + "/ran"));
}

TEST_F(AgentpollTest, TraceThatCannotBeSetUp) {
  // A directory that does not exist, a file count of 0 and a negative size each have to stop the
  // run before parts is called. The message goes to standard error, since there is no trace to
  // hold it.
  for (const std::string& settings : {std::string("FILE_NAME=nodir/agentpoll.log\n"),
                                      std::string("MAX_NUM=0\n"), std::string("MAX_SIZE=-1\n")}) {
    write_ini(1, "", 2, "", "[TRACE]\n" + settings);
    auto r = run();
    EXPECT_EQ(r.exit_code, 1) << settings;
    EXPECT_EQ(r.err, "[ERR] trace init failed. " + tree.config + "/agentpoll.ini\n");
  }
  EXPECT_EQ(parts_log(), "");
}

TEST_F(AgentpollTest, TraceSettings) {
  write_ini(1, "4\t8", 2, "", "[TRACE]\nFILE_NAME=poll.trc\nMAX_SIZE=60\nMAX_NUM=2\n");
  auto r = run();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(kit::exists(tree.log + "/agentpoll.log"));
  ASSERT_TRUE(kit::exists(tree.log + "/poll.trc"));
  // Each record is cut to the slot size (59 characters with its line feed); the first line
  // also holds the opening empty record.
  std::string t = kit::read_file(tree.log + "/poll.trc");
  size_t lines = 0;
  // start is the first character of the current line and pos its line feed, so pos - start is the
  // length without the line feed: 58 here is 59 with it.
  for (size_t pos = t.find('\n'), start = 0; pos != std::string::npos;
       start = pos + 1, pos = t.find('\n', start)) {
    if (lines++ > 0) {
      EXPECT_LE(pos - start, 58u) << t.substr(start, pos - start);
    }
  }
  EXPECT_GT(lines, 10u);
  EXPECT_EQ(t.find("setstatus normal"), std::string::npos) << t;
  EXPECT_EQ(parts_log(), "setstatus normal|\n");
}

TEST_F(AgentpollTest, DebugModeUsesTheCurrentDirectory) {
  const std::string dir = tree.root + "/debug";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // The debug directory gets its own parts, common.ini and agentpoll.ini, while the environment
  // still names the directories of the tree. The checks below show which of the two places was
  // used.
  kit::write_file(dir + "/parts", kPartsStandin, 0755);
  kit::write_file(dir + "/common.ini", "[SNMP]\nQAG_COMMUNITY=" + agent_->community() + "\n");
  kit::write_file(dir + "/agentpoll.ini",
                  "[AGENTPOLL]\nSUMMARY_STATUS1=[[[STATUS1]]]\nNORMAL_VALUE1=4\t8\n"
                  "SUMMARY_STATUS2=[[[STATUS2]]]\nNORMAL_VALUE2=\n" +
                      snmp_section("STATUS1", 1) + snmp_section("STATUS2", 2));
  kit::RunOptions o;
  o.env = env();
  o.cwd = dir;
  o.deadline = 60s;
  auto r = kit::run({kit::program("agentpoll"), "agentpoll.ini", "-d"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "[DEBUG MODE] SUMMARY_STATUS1=12\n"
            "[DEBUG MODE] NORMAL_VALUE1=4\t8\n"
            "[DEBUG MODE] SUMMARY_STATUS2=0\n"
            "[DEBUG MODE] NORMAL_VALUE2=\n"
            "[DEBUG MODE] cmd: \"./parts\" setstatus normal\n"
            "[DEBUG MODE] parts ret: 0\n");
  EXPECT_EQ(kit::read_file(dir + "/parts.log"), "setstatus normal|\n");
  EXPECT_TRUE(kit::exists(dir + "/agentpoll.log"));
  EXPECT_FALSE(kit::exists(tree.log + "/agentpoll.log"));

  // An SNMP failure in debug mode is told on standard error.
  kit::write_file(dir + "/agentpoll.ini",
                  "[AGENTPOLL]\nSUMMARY_STATUS1=[[[STATUS1]]]\n" + snmp_section("STATUS1", 98));
  r = kit::run({kit::program("agentpoll"), "agentpoll.ini", "-d"}, o);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "[DEBUG MODE] dynini_get(SUMMARY_STATUS1) error. (30)\n"
            "[DEBUG MODE] SNMP Request Error.\n");
}

TEST_F(AgentpollTest, RealPartsRecordsTheStatus) {
  ::unlink((tree.bin + "/parts").c_str());
  tree.install_program("parts");
  // The order of the two runs matters: the first records an error, and the second, with both words
  // 0, then has something to recover from and sends I0656.
  write_ini(3, "", 2, "");  // 1: error
  auto r = run();
  EXPECT_EQ(r.exit_code, 0) << trace();
  auto hit = events->wait_for_line(
      [](const std::string& l) { return l.find("E0601:hard error notification.") == 0; });
  EXPECT_TRUE(hit.has_value());
  write_ini(2, "", 2, "");  // 0: normal
  r = run();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(events->wait_for_line(
      [](const std::string& l) { return l.find("I0656:hard error recovery.") == 0; }));
}

// parts that cannot store the state on a full disk: the run fails with E0431, and the next
// run with room records it.
TEST_F(AgentpollTest, RealPartsOnAFullDisk) {
  if (!kit::SmallTmpfs::available()) GTEST_SKIP() << kit::SmallTmpfs::why_not();
  ::unlink((tree.bin + "/parts").c_str());
  tree.install_program("parts");
  // The small file system lies over tree.data, where parts keeps server_status, and the filler
  // uses up its room before the run.
  kit::SmallTmpfs disk(tree.data, 64 * 1024);
  disk.fill();
  write_ini(3, "", 2, "");  // 1: error
  auto r = run();
  EXPECT_EQ(r.exit_code, 3) << trace();
  EXPECT_TRUE(traced("parts failed: exit code 1\n")) << trace();
  EXPECT_TRUE(events->wait_for_line([](const std::string& l) { return l == kE0431; }));
  // The failed attempt may not leave a file behind, not even an empty or partial one.
  EXPECT_FALSE(kit::exists(tree.data + "/server_status"));
  disk.drop_filler();
  EXPECT_EQ(run().exit_code, 0);
  // rfind with position 0 looks at the start of the text alone, so this checks the status word and
  // leaves the time after it open.
  EXPECT_EQ(kit::read_file(tree.data + "/server_status").rfind("error ", 0), 0u);
}

}  // namespace
