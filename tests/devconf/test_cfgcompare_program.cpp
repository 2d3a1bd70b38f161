// The cfgcompare program: the golden cases of tests/devconf/cfgcompare, exit codes, the
// trace, errors before any output and the monitor messages on a private /dev/log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "kit.h"

namespace fs = std::filesystem;

namespace {

// Opens the root element but leaves it open, so a document built on it must append "</root>". It
// is three lines long, which the nr_lines numbers in the error cases rest on.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"shift_jis\" ?>\n"
    "<root date=\"2026-01-05T10:00:00+09:00\" model=\"IA\">\n"
    "    <version module=\"QLX\" version=\"QLX version 3.6.1\"/>\n";

// Adds five lines: the dev tag, three attributes and the closing tag. Two documents built with
// different values therefore differ in the cpus attribute alone.
std::string sys_dev(const std::string& value) {
  return "    <dev type=\"SYSTEM\" path=\"/SYSTEM\">\n"
         "        <attr name=\"S/N\">SN12345</attr>\n"
         "        <attr name=\"model\">MODEL-9</attr>\n"
         "        <attr name=\"cpus\">" +
         value + "</attr>\n    </dev>\n";
}
std::string config(const std::string& value) { return kHead + sys_dev(value) + "</root>\n"; }

class Cfgcompare : public ::testing::Test {
 protected:
  // An empty env stands for the test tree's own environment, so a test that needs a variable
  // removed copies t.env(), changes it and passes the copy. The program path goes in as argv[0],
  // ahead of the test's arguments.
  kit::RunResult run(const std::vector<std::string>& args, kit::Env env = {}) {
    kit::RunOptions o;
    o.env = env.empty() ? t.env() : env;
    std::vector<std::string> argv{kit::program("cfgcompare")};
    argv.insert(argv.end(), args.begin(), args.end());
    return kit::run(argv, o);
  }
  // A missing log reads as an empty string, so a search in it ends in npos and fails the
  // expectation instead of reading a file that is not there.
  std::string trace() {
    std::string p = t.log + "/cfgcompare.log";
    return kit::exists(p) ? kit::read_file(p) : "";
  }
  kit::QlxTree t;
};

TEST_F(Cfgcompare, GoldenCases) {
  std::string dir = kit::source_dir() + "/devconf/cfgcompare";
  int cases = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_directory()) continue;
    std::string d = entry.path().string();
    SCOPED_TRACE(d);
    std::vector<std::string> args{d + "/master.xml", d + "/current.xml"};
    // The exclusion file is optional in a case directory; without it the program runs with two
    // arguments.
    if (kit::exists(d + "/cfgcompare.conf")) args.push_back(d + "/cfgcompare.conf");
    auto r = run(args);
    EXPECT_EQ(r.exit_code, std::stoi(kit::read_file(d + "/exit")));
    std::string expected = kit::read_file(d + "/expected.xml");
    std::string out = r.out;
    // The merged output carries the time of the run in its first-level master date. That timestamp
    // alone, capture group 1, is replaced by @NOW@, the mark used in expected.xml; other dates in
    // the output must match as they are.
    std::smatch now;
    std::regex date(
        "date=\"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d)\" "
        "level=\"1st\">master");
    if (std::regex_search(out, now, date)) out.replace(now.position(1), now.length(1), "@NOW@");
    EXPECT_EQ(out, expected);
    EXPECT_EQ(r.err, "");
    ++cases;
  }
  // Keeps the test from passing on an empty or wrongly located case directory, where the loop
  // would check nothing.
  EXPECT_GE(cases, 2);
}

TEST_F(Cfgcompare, WrongArgumentCountPrintsUsage) {
  std::string m = t.put(t.data, "m.xml", config("2"));
  // One, four and zero arguments, the counts just outside the accepted two or three and the empty
  // call.
  for (const auto& args : std::vector<std::vector<std::string>>{{m}, {m, m, m, m}, {}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "Usage: cfgcompare master current [config]\n");
  }
}

TEST_F(Cfgcompare, TraceRecordsTheRunAndTheHeaderHoldsTheHostName) {
  std::string m = t.put(t.data, "m.xml", config("2"));
  ASSERT_EQ(run({m, m}).exit_code, 0);
  // The buffer starts zeroed and the call is given one byte less, so the name stays terminated
  // even when it is cut.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string tr = trace();
  EXPECT_NE(tr.find(std::string(" ") + host + "; ***cfgcompare " + m + " " + m + "  ***\n"),
            std::string::npos)
      << tr;
  EXPECT_NE(tr.find("; cfgcompare: completed.\n"), std::string::npos) << tr;
  // without QLX_log there is no trace and the run is the same
  auto env = t.env();
  env.erase("QLX_log");
  // The log of the first run has to go, or the check below would find that one and fail.
  fs::remove(t.log + "/cfgcompare.log");
  EXPECT_EQ(run({m, m}, env).exit_code, 0);
  EXPECT_FALSE(kit::exists(t.log + "/cfgcompare.log"));
}

TEST_F(Cfgcompare, ErrorsEndWithTwoAndNothingOnStandardOutput) {
  std::string good = t.put(t.data, "good.xml", config("2"));
  std::string empty = t.put(t.data, "empty.xml", "");
  std::string nodecl = t.put(t.data, "nodecl.xml", "<root>\n" + sys_dev("2") + "</root>\n");
  std::string nodev = t.put(t.data, "nodev.xml", kHead + "</root>\n");
  std::string unreadable = t.put(t.data, "unreadable.xml", config("2"), 0000);
  // The traced numbers follow from the inputs: errno 2 is ENOENT, and errno 21 is EISDIR, since a
  // directory can be opened for reading but not read. The file without declaration has 1 + 5 + 1 =
  // 7 lines and one device, the one without device 3 + 1 = 4 lines.
  struct Case {
    std::vector<std::string> args;
    std::string trace;
  } cases[] = {
      {{t.data + "/none.xml", good}, "Error:failed to stat " + t.data + "/none.xml, errno=2"},
      {{good, empty}, "Error:file " + empty + " size is zero"},
      {{t.data, good}, "Error:failed to read " + t.data + ", rc=-1, errno=21"},
      {{nodecl, good}, "Error: master file is invalid. nr_lines=7 nr_dev=1"},
      {{good, nodev}, "Error: current file is invalid. nr_lines=4 nr_dev=0"},
  };
  for (const auto& c : cases) {
    // Without this a text left by an earlier case could satisfy the search of a later one.
    fs::remove(t.log + "/cfgcompare.log");
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.trace;
    EXPECT_EQ(r.out, "") << c.trace;
    EXPECT_NE(trace().find(c.trace), std::string::npos) << trace();
  }
  if (::geteuid() != 0) {  // root reads whatever the mode says
    auto r = run({good, unreadable});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(trace().find("Error:failed to open " + unreadable + ", errno=13"), std::string::npos);
  }
}

TEST_F(Cfgcompare, MissingExclusionFileIsTracedAndMeansNoExclusions) {
  std::string m = t.put(t.data, "m.xml", config("2"));
  std::string c = t.put(t.data, "c.xml", config("4"));
  // The file named here does not exist yet, so the difference in cpus is still reported and the
  // exit code is 1.
  auto r = run({m, c, t.config + "/cfgcompare.conf"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(trace().find("init_conf,Error:failed to fopen " + t.config + "/cfgcompare.conf"),
            std::string::npos);
  // With the attribute excluded the same pair counts as equal. The entry is in upper case while
  // the document says cpus, so the match does not depend on case.
  t.put(t.config, "cfgcompare.conf", "[ATTR]\nCPUS\n");
  EXPECT_EQ(run({m, c, t.config + "/cfgcompare.conf"}).exit_code, 0);
}

TEST_F(Cfgcompare, DebugModeKeepsTheMergedConfigurationClean) {
  std::string m = t.put(t.data, "m.xml", config("2"));
  std::string c = t.put(t.data, "c.xml", config("4"));
  // The run without debug mode gives the reference: debug mode may add to the trace, but standard
  // output has to stay the same byte for byte.
  auto plain = run({m, c});
  auto env = t.env();
  env["DEBUG_MODE"] = "1";
  auto debug = run({m, c}, env);
  EXPECT_EQ(debug.exit_code, 1);
  EXPECT_EQ(debug.out, plain.out);
  EXPECT_NE(trace().find("print_devlines("), std::string::npos);
}

TEST_F(Cfgcompare, PathlessDeviceIsReportedOnStandardError) {
  // The second device has no path. Although the file is compared with itself, the exit code is 1.
  // Standard error quotes the line with the degrade mark already added, the trace quotes it as it
  // was read.
  std::string f =
      t.put(t.data, "f.xml", kHead + sys_dev("2") + "    <dev type=\"X\">\n    </dev>\n</root>\n");
  auto r = run({f, f});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(
      r.err.find("Warning:no path attribute, depth 0.(    <dev type=\"X\" degrade=\"DEGRADED\">)"),
      std::string::npos)
      << r.err;
  EXPECT_NE(trace().find("Warning:no path attribute.(    <dev type=\"X\">)"), std::string::npos);
}

// Monitor messages, read from a private /dev/log.
class CfgcompareMrx : public Cfgcompare {
 protected:
  // A skip in SetUp also keeps the test body from running. The facility 2 written here is what
  // turns into LOG_LOCAL2 in the priority that the first message is checked for.
  void SetUp() override {
    if (!kit::PrivateSyslog::available()) GTEST_SKIP() << kit::PrivateSyslog::why_not();
    t.put(t.config, "common.ini", "[mrx]\nenable=1\nfacility=2\n");
    t.put(t.data, "devconf_cur.xml", config("2"));
  }
  // Does the work of run() but starts the program through the given PrivateSyslog, so that its
  // messages can be read back from there.
  kit::RunResult run_in(const kit::PrivateSyslog& s, const std::vector<std::string>& args) {
    kit::RunOptions o;
    o.env = t.env();
    std::vector<std::string> argv{kit::program("cfgcompare")};
    argv.insert(argv.end(), args.begin(), args.end());
    return s.run(argv, o);
  }
  std::string host() {
    char h[256] = {};
    ::gethostname(h, sizeof h - 1);
    return h;
  }
};

TEST_F(CfgcompareMrx, NotChangedChangedAndTheNewFileWithoutMessage) {
  // One receiver serves the whole test and its messages add up over the runs: got[0], got[1] and
  // got[2] belong to successive runs that send, and wait_for() takes the total so far.
  kit::PrivateSyslog s;
  std::string m = t.put(t.data, "devconf_golden.xml", config("2"));
  std::string same = t.put(t.temp, "devconf_merge_tmp.xml", config("2"));
  std::string changed = t.put(t.temp, "changed.xml", config("4"));
  std::string fresh = t.put(t.data, "devconf_new.xml", config("2"));

  auto r = run_in(s, {m, same});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(s.wait_for(1));
  std::string serial = "serial:\"SN12345\" hostname:\"" + host() + "\")";
  auto got = s.received();
  // LOG_LOCAL2 | LOG_NOTICE = 18 * 8 + 5
  EXPECT_EQ(got[0].rfind("<149>", 0), 0u) << got[0];
  EXPECT_NE(
      got[0].find("MRX::ZNPKqlx:1030:configuration is not changed,(model:\"MODEL-9\" " + serial),
      std::string::npos)
      << got[0];

  r = run_in(s, {m, changed});
  ASSERT_EQ(r.exit_code, 1);
  ASSERT_TRUE(s.wait_for(2));
  got = s.received();
  EXPECT_NE(got[1].find("MRX::ZNPKqlx:1031:configuration is changed,(model:\"MODEL-9\" " + serial),
            std::string::npos)
      << got[1];
  EXPECT_NE(r.out.find("<attr name=\"cpus\" master=\"2\">4</attr>"), std::string::npos);

  // the current file devconf_new.xml without change: no message
  r = run_in(s, {m, fresh});
  ASSERT_EQ(r.exit_code, 0);
  // a further changed run proves the sender still works: it must be the third datagram
  ASSERT_EQ(run_in(s, {m, changed}).exit_code, 1);
  ASSERT_TRUE(s.wait_for(3));
  got = s.received();
  // The exact count matters: a message from the run with devconf_new.xml would make it four and
  // move the last one away from index 2.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[2].find("1031:configuration is changed"), std::string::npos) << got[2];
}

TEST_F(CfgcompareMrx, SwitchedOffIsTracedAndTheExitCodeStays) {
  kit::PrivateSyslog s;
  // Replaces the common.ini that SetUp wrote with the messages enabled.
  t.put(t.config, "common.ini", "[mrx]\nenable=0\n");
  std::string m = t.put(t.data, "m.xml", config("2"));
  std::string c = t.put(t.data, "c.xml", config("4"));
  EXPECT_EQ(run_in(s, {m, c}).exit_code, 1);
  EXPECT_NE(trace().find("Error: qlx_mrx_msg()=-2"), std::string::npos) << trace();
  // That nothing arrives can be seen only by waiting, so the test allows 300 ms for a message that
  // must not come.
  EXPECT_FALSE(s.wait_for(1, std::chrono::milliseconds(300)));
}

}  // namespace
