// The runtime frame end to end: a small test program on the runtime, run in a QLX tree.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "testprog/record.h"
#include "tests/kit/kit.h"
#include "tests/kit/shipped.h"

using namespace qlx::testprog;
using namespace std::chrono_literals;

namespace {

// A test builds its own Probe, changes the tree if it needs to, and then calls run. The
// constructor copies in the shipped environment file and both message files, so a test that wants
// a missing file removes it after construction.
struct Probe {
  kit::QlxTree tree;
  Probe() {
    for (const char* f : {"hdd_env0.txt", "onl_msge.txt", "pat_msge.txt"}) {
      tree.put(tree.data, f, kit::read_file(kit::shipped_file(f)));
    }
  }
  kit::RunResult run(std::vector<std::string> args) {
    // The arguments are taken by value, so putting the program path in front leaves the callers'
    // case tables unchanged.
    args.insert(args.begin(), TP_PROBE);
    return kit::run(args, {.env = tree.env(), .input = "", .deadline = 30s, .cwd = ""});
  }
};

// The whole output must split into records with nothing left over, so each test that calls this
// also checks the framing. The check is an EXPECT because gtest's ASSERT macros can't be used in a
// function that returns a value.
std::vector<Record> records(const std::string& out) {
  ReadStatus rest;
  auto r = split_records(out, &rest);
  EXPECT_EQ(rest, ReadStatus::End) << "stream does not end with a whole record";
  return r;
}

std::vector<Record> of_type(const std::vector<Record>& all, int type) {
  std::vector<Record> out;
  for (const auto& r : all) {
    if (r.type == type) out.push_back(r);
  }
  return out;
}

}  // namespace

TEST(Frame, VersionOptionGivesOneVersionRecord) {
  Probe p;
  auto r = p.run({"-dev", "/dev/sda", "-VL", "-lv", "2"});
  EXPECT_EQ(r.exit_code, 0);
  auto recs = records(r.out);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].type, kVersionRecord);
  EXPECT_EQ(recs[0].lines, 1);
  // The version text has 18 characters and is padded with two blanks to 20 before the line feed.
  // The program name is padded in the same way, from 8 characters to 16.
  EXPECT_EQ(recs[0].body, "3.6.1-100407162353  \n");
  EXPECT_EQ(recs[0].program, "tp_probe        ");
}

TEST(Frame, MissingEnvFileGivesTheSetupErrorReport) {
  Probe p;
  std::remove((p.tree.data + "/hdd_env0.txt").c_str());
  // The version option is given here too, but the missing environment file wins and the run ends
  // with an ABORT status.
  auto r = p.run({"-dev", "/dev/sda", "-lv", "2", "-vl"});
  EXPECT_EQ(r.exit_code, 255);
  auto st = of_type(records(r.out), kStatusRecord);
  ASSERT_EQ(st.size(), 1u);
  // Two short fields of 5 characters and one of 11, commas included, make 21, so the report starts
  // at offset 21. The 22nd character compared is the report's first, "[".
  EXPECT_EQ(st[0].body.substr(0, 22), "0x06,0x02,0x00000000,[");
  EXPECT_NE(st[0].body.find(" PROGRAM : tp_probe\n TITLE   : Start processing\n"
                            " RESULT  : ABORT ( PASS:  0 )\n ERROR   : Setup Error\n"
                            " ACTION  :\n    No Exchange\n \n"),
            std::string::npos);
  EXPECT_NE(st[0].body.find(" " + p.tree.data + "/hdd_env0.txt not found\n"), std::string::npos);
  // The report closes with a line of 78 equals signs and its line feed, and the status body adds
  // one more line feed: 78 + 2 = 80.
  EXPECT_EQ(st[0].body.substr(st[0].body.size() - 80), std::string(78, '=') + "\n\n");
  // The last line feed belongs to the body and not to the report, so the count stops one character
  // early. The result must agree with status_lines, which gives the report's line feeds plus one.
  EXPECT_EQ(st[0].lines,
            1 + static_cast<int>(std::count(st[0].body.begin(), st[0].body.end() - 1, '\n')));
}

// The table covers a value out of range, a required option left out, a value that is refused, and
// an option at the end of the line with no value after it. The text must name the option at fault.
TEST(Frame, OptionErrors) {
  struct {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"-dev", "/dev/sda", "-lv", "4"}, " \"-lv\" Parameter Error ( 4 )\n"},
      {{"-dev", "/dev/sda"}, " \"-lv 0-3\" Parameter Not Found\n"},
      {{"-lv", "1"}, " \"-dev test-device-name\" Parameter Not Found\n"},
      {{"-dev", "/dev/sda", "-lv", "1", "-log", "0"}, " \"-log\" Parameter Error ( 0 )\n"},
      {{"-dev", "/dev/sda", "-lv", "1", "-gen", "0"}, " \"-gen\" Parameter Error ( 0 )\n"},
      {{"-dev", "/dev/sda", "-lv", "1", "-gen"}, " \"-gen\" Parameter Nothing\n"},
      {{"-dev", "/dev/sda", "-lv", "1", "-trc", "/tmp"}, " \"-trc\" Parameter Error ( /tmp )\n"},
  };
  for (const auto& c : cases) {
    // A new tree for each case keeps the files of one failed start out of the next.
    Probe p;
    auto r = p.run(c.args);
    EXPECT_EQ(r.exit_code, 255) << c.text;
    auto st = of_type(records(r.out), kStatusRecord);
    ASSERT_EQ(st.size(), 1u) << c.text;
    EXPECT_NE(st[0].body.find(c.text), std::string::npos) << c.text << st[0].body;
  }
  // The counterpart to the refusals above: a run time of 0 and the tree's own log directory are
  // accepted, while /tmp was refused as a trace directory. The exit code is then 1, which the
  // frame gives for a run without error, and not 255.
  Probe p;
  auto ok = p.run({"-dev", "/dev/sda", "-lv", "1", "-runtime", "0", "-trc", p.tree.log});
  EXPECT_EQ(ok.exit_code, 1);
}

// The mode is known before anything can fail: in patrol mode a failed start sends the ABORT
// status record and nothing else, in online mode the progress record of the end before it.
TEST(Frame, SetupFailuresFollowTheMode) {
  struct {
    const char* name;
    std::vector<std::string> args;
    // When set, the environment file is removed before the run, so the start fails even though the
    // options are good.
    bool no_env_file;
    // Follows from the level in the arguments: 0 is patrol mode, 1 is online. The cases with "-log
    // 0" ahead of "-lv" show that the level counts even when an earlier option is the one that
    // fails.
    bool patrol;
  } cases[] = {
      {"env file", {"-dev", "/dev/sda", "-lv", "0"}, true, true},
      {"option before -lv", {"-log", "0", "-dev", "/dev/sda", "-lv", "0"}, false, true},
      {"option after -lv", {"-dev", "/dev/sda", "-LV", "0", "-gen", "10"}, false, true},
      {"device name", {"-dev", "/dev/sda=1", "-lv", "0"}, false, true},
      {"online env file", {"-dev", "/dev/sda", "-lv", "1"}, true, false},
      {"online option", {"-log", "0", "-dev", "/dev/sda", "-lv", "1"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p;
    if (c.no_env_file) std::remove((p.tree.data + "/hdd_env0.txt").c_str());
    auto r = p.run(c.args);
    EXPECT_EQ(r.exit_code, 255);
    auto recs = records(r.out);
    ASSERT_FALSE(recs.empty());
    // The status record must be the last one in both modes, so a reader can take it as the end of
    // the run.
    EXPECT_EQ(recs.back().type, kStatusRecord);
    EXPECT_EQ(recs.back().body.substr(0, 21), "0x06,0x02,0x00000000,");
    if (c.patrol) {
      EXPECT_EQ(recs.size(), 1u);
      EXPECT_TRUE(of_type(recs, kProgressRecord).empty());
    } else {
      auto prog = of_type(recs, kProgressRecord);
      ASSERT_FALSE(prog.empty());
      // The first three progress fields take 11 + 11 + 5 = 27 characters. They are left out of the
      // comparison, which starts at the result field.
      EXPECT_EQ(prog.back().body.substr(27), "0x05,I0399:<<tp_probe Aborted>>\n");
    }
  }
}

// A device name becomes a key of the LBA file and a field of every trace line: "=", "[", "]",
// blanks and control characters are refused. The first -dev and -lv count.
TEST(Frame, DeviceNamesAndRepeatedOptions) {
  struct {
    std::string dev;
    std::string shown;
  } bad[] = {{"/dev/sdz=0x7777", "/dev/sdz=0x7777"},
             {"[HDD_MAX_LBA]", "[HDD_MAX_LBA]"},
             {"/dev/sd a", "/dev/sd a"},
             {"/dev/sda\r\n[x]", "/dev/sda??[x]"}};
  for (const auto& c : bad) {
    Probe p;
    auto r = p.run({"-dev", c.dev, "-lv", "1"});
    EXPECT_EQ(r.exit_code, 255) << c.shown;
    auto st = of_type(records(r.out), kStatusRecord);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_NE(st[0].body.find(" \"-dev\" Parameter Error ( " + c.shown + " )\n"), std::string::npos)
        << st[0].body;
  }
  Probe p;
  // The second device name would be refused and the second level would select patrol mode, so a
  // run that took either of them would fail the checks below. The upper-case spellings show that
  // case doesn't matter in option names.
  auto r = p.run({"-DEV", "/dev/sdb", "-lv", "2", "-dev", "/dev/sdz=1", "-LV", "0"});
  EXPECT_EQ(r.exit_code, 1);
  auto recs = records(r.out);
  EXPECT_FALSE(of_type(recs, kProgressRecord).empty());  // online, as the first -lv says
  auto st = of_type(recs, kStatusRecord);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_NE(st[0].body.find("\nDEVICE  : /dev/sdb\n"), std::string::npos) << st[0].body;
  EXPECT_NE(st[0].body.find("\nOPTION  : LEVEL 2\n"), std::string::npos) << st[0].body;
}

TEST(Frame, OnlineRunEndsWithProgressAndSummary) {
  Probe p;
  // The message is asked for as Ixx90 and comes out as I0390, with the program name in its text.
  // Sending it doesn't cancel anything: the result is still OK.
  auto r =
      p.run({"-dev", "/dev/sdc2", "-lv", "2", "-units", "3", "-info", "bay 3", "-msg", "Ixx90"});
  EXPECT_EQ(r.exit_code, 1);
  auto recs = records(r.out);
  auto prog = of_type(recs, kProgressRecord);
  ASSERT_GE(prog.size(), 2u);
  EXPECT_EQ(prog.front().body, "0x00000000,0x00000000,0x00,0x01,I0399:<<Initialize Pass=0>>\n");
  EXPECT_EQ(prog.back().body.substr(27), "0x02,I0399:<<tp_probe No Error>>\n");
  auto logs = of_type(recs, kLogRecord);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].body.substr(0, 11), "0x01,I0390,");
  // The level and the message number take 11 characters and the time stamp with its comma 26, so
  // the text starts at offset 37. The time differs from run to run and is skipped.
  EXPECT_EQ(logs[0].body.substr(37), "tp_probe was canceled.\n");
  auto st = of_type(recs, kStatusRecord);
  ASSERT_EQ(st.size(), 1u);
  // The third field follows the -units option: 3 here, and 2 in the NG test below.
  EXPECT_EQ(st[0].body.substr(0, 21), "0x01,0x03,0x00000003,");
  const std::string& b = st[0].body;
  EXPECT_NE(b.find("\nPROGRAM : tp_probe ( VER. 3.6.1-100407162353 )\nTITLE   : HDD Read Test\n"
                   "DEVICE  : /dev/sdc2\n          bay 3\nOPTION  : LEVEL 2\n"
                   "          TIME  1 [ROUND]\nRESULT  : OK ( PASS:  0 )\n\n"),
            std::string::npos)
      << b;
  // The trace keeps the message and the result.
  std::string trace = kit::read_file(p.tree.log + "/hddot_log.0");
  EXPECT_NE(trace.find(",/dev/sdc2,I0390.tp_probe was canceled.\n"), std::string::npos);
  EXPECT_NE(trace.find(",/dev/sdc2,RESULT\n.[[[[ DIAGNOSIS RESULT ]]]]"), std::string::npos);
}

TEST(Frame, NgReportAndPatrolModeSendsNoProgress) {
  Probe p;
  auto r = p.run({"-dev", "/dev/sda", "-LV", "0", "-units", "2", "-ng"});
  EXPECT_EQ(r.exit_code, 4);
  auto recs = records(r.out);
  EXPECT_TRUE(of_type(recs, kProgressRecord).empty());
  auto logs = of_type(recs, kLogRecord);
  // In patrol mode the summary also goes out as log records. The first of the four holds the
  // heading and the fourth the error line.
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_NE(logs[0].body.find("[[[[ PATROL DIAGNOSIS RESULT ]]]] Start:20"), std::string::npos);
  EXPECT_EQ(logs[3].body.substr(37), " ERROR   : Probe Error\n");
  auto st = of_type(recs, kStatusRecord);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].body.substr(0, 21), "0x04,0x07,0x00000002,");
  EXPECT_NE(st[0].body.find(" ERROR   : Probe Error\n \n ACTION  :\n   Check the disk /dev/sda"),
            std::string::npos);
  EXPECT_NE(st[0].body.find(" RESULT  : NG ( PASS:  0 )\n"), std::string::npos);
}

TEST(Frame, SigintDuringALongStepCancels) {
  Probe p;
  // 100000 units at 20 ms each would take about 2000 s, far beyond the deadline of 60 s, so the
  // run can end in time only if the signal stops it.
  kit::Background bg(
      {TP_PROBE, "-dev", "/dev/sda", "-lv", "1", "-units", "100000", "-unit_ms", "20"},
      {.env = p.tree.env(), .input = "", .deadline = 60s, .cwd = ""});
  // Wait for the first progress record, then a few units of work.
  ASSERT_TRUE(kit::eventually([&] { return bg.out().find("Pass=0>>") != std::string::npos; }));
  // Sent only after the first progress record has been seen, so the signal arrives during the run
  // and not during its start.
  bg.kill(SIGINT);
  auto res = bg.wait(30s);
  ASSERT_TRUE(res.has_value());
  // A cancelled run exits with 0, unlike the 1 of a run that ends with OK, and its status starts
  // with 0x02 in place of 0x01.
  EXPECT_EQ(res->exit_code, 0);
  auto recs = records(res->out);
  auto st = of_type(recs, kStatusRecord);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].body.substr(0, 10), "0x02,0x03,");
  EXPECT_NE(st[0].body.find("RESULT  : CANCEL ( PASS:  0 )"), std::string::npos);
  EXPECT_NE(kit::read_file(p.tree.log + "/hddot_log.0").find("I0390.tp_probe was canceled."),
            std::string::npos);
}

TEST(Frame, ClosedStandardDescriptorsAreReopened) {
  // The shell closes both descriptors and then replaces itself with the program, which it was
  // given as $0. A new file gets the lowest free descriptor, so without a reopening at the start
  // the trace file could land on 0 or 1.
  Probe p;
  // Descriptors 0 and 1 closed: the trace file must not become descriptor 1.
  auto r = kit::run({"/bin/sh", "-c", "exec \"$0\" \"$@\" <&- >&-", TP_PROBE, "-dev", "/dev/sda",
                     "-lv", "1", "-say", "hello"},
                    {.env = p.tree.env(), .input = "", .deadline = 30s, .cwd = ""});
  EXPECT_EQ(r.exit_code, 1);
  std::string trace = kit::read_file(p.tree.log + "/hddot_log.0");
  EXPECT_NE(trace.find("hello"), std::string::npos);
  // Records start with this marker and go to standard output. Finding it in the trace would mean
  // that the two share a descriptor.
  EXPECT_EQ(trace.find("ONLPTL"), std::string::npos);
}
