// Result reports (golden texts) and the progress engine on a fake clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "testprog/runtime.h"
#include "testprog/util.h"
#include "tests/kit/kit.h"

using namespace qlx::testprog;

namespace {

// Drives a Runtime on a fake clock and reads back the records it wrote to compare reports and
// progress lines with expected text. Each test builds a Fixture, whose writer is pointed at a file
// in a temporary tree; sent() splits that file again and of_type() picks one record type from it.
// Time stands still unless a test moves now, and sleeps are only added up in slept, so times come
// out exact. The exit hook throws ExitRequest, so a run that ends itself lands in the test's catch
// block. Run time, next LBA and the like must be set before the call that reports them.
struct Fixture {
  // Golden texts hold printed clock times, so the zone is fixed. As the first member it is set
  // before the runtime is built and restored after everything else is destroyed.
  kit::ScopedEnv tz{"TZ", "UTC"};
  kit::QlxTree tree;
  std::string records = tree.temp + "/records";
  int fd;
  // Declared before rt, like slept, so both have their values before the runtime gets hooks that
  // use them.
  int64_t now = 1'800'000'000'000'000;  // 2027/01/15 08:00:00 UTC
  // Sleeping does not move now; a pacing wait can be checked without changing the elapsed time.
  int64_t slept = 0;
  // The hooks capture this, so a Fixture must stay where it was built: a copy would still use the
  // clock of the first one.
  Runtime rt{RuntimeHooks{.now_us = [this] { return now; },
                          .sleep_us = [this](int64_t us) { slept += us; },
                          .exit = [](int status) { throw ExitRequest{status}; },
                          .close_device = {},
                          .write_lba_file = {},
                          .cancel = {}}};
  Fixture() {
    fd = open(records.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    rt.writer().set_fd(fd);
    rt.writer().setup("diskprobe", " ");
    rt.module_name = "diskprobe";
    rt.dev_name = "/dev/sda";
    rt.mode = 1;
    rt.level = 2;
    rt.path_dir = tree.data;
    rt.env.title = "HDD Read Test";
    rt.env.phase_names[2] = "Sector Read";
    // Five seconds in all four places; the pacing test derives its upper limit on progress records
    // from this value.
    rt.env.progress_interval = {5, 5, 5, 5};
    // get_msgtbl looks in path_dir, so the file has to be there before the call. The action text
    // of the NG report comes from this table.
    tree.put(tree.data, "onl_msge.txt",
             kit::read_file(std::string(TP_FILES_DIR) + "/onl_msge.txt"));
    EXPECT_EQ(rt.get_msgtbl("onl_msge.txt"), 0);
    // The clock has not moved yet, so the start time in every report is 08:00:00.
    rt.progress_init();
  }
  ~Fixture() { close(fd); }
  std::vector<Record> sent() { return split_records(kit::read_file(records)); }
  // Reads the file afresh at each call, so the result holds what was written up to then and keeps
  // the order of writing.
  std::vector<Record> of_type(int type) {
    std::vector<Record> out;
    for (auto& r : sent()) {
      if (r.type == type) out.push_back(r);
    }
    return out;
  }
};

const std::string kDash(61, '-');
const std::string kEq(78, '=');

}  // namespace

TEST(Report, NgReportGoldenText) {
  Fixture f;
  // 65 s after the start: the report must show 08:01:05 as the error time and keep 08:00:00 as the
  // start.
  f.now += 65'000'000;
  f.rt.status_flags = kFlagNextLbaValid;
  f.rt.next_lba = 0x60;
  f.rt.eset_test_infomation("Sector Read", "/dev/sda");
  f.rt.eset_etitle("Read(10) Command Error");
  // Only the table text with the device filled in reaches the report; the message number does not
  // appear there.
  f.rt.eset_action(0, "Exx90", {"/dev/sda"});
  f.rt.eset_freemsg_p(0, "Unrecovered read error.");
  // The report puts one blank before each free line, so this one comes out as two blanks and not
  // as an empty line.
  f.rt.eset_freemsg_p(1, " ");
  f.rt.eset_freemsg_p(2, "Command Information");
  f.rt.put_error_list(1);
  std::string expect =
      "[[[[ DIAGNOSIS RESULT ]]]]                        Start:2027/01/15 08:00:00\n"
      "                                                  Error:2027/01/15 08:01:05\n"
      " PROGRAM : diskprobe ( VER. 3.6.1-100407162353 )\n"
      " TITLE   : Sector Read\n"
      " DEVICE  : /dev/sda\n"
      " OPTION  : LEVEL 2\n"
      "           TIME  1 [ROUND]\n"
      " RESULT  : NG ( PASS:  0 )\n"
      " ERROR   : Read(10) Command Error\n"
      " \n"
      " ACTION  :\n"
      "   Check the disk /dev/sda and replace it if the error repeats.\n"
      " \n" +
      kDash + "\n \n Unrecovered read error.\n  \n Command Information\n" + kDash + "\n" + kEq +
      "\n";
  auto st = f.of_type(kStatusRecord);
  ASSERT_EQ(st.size(), 1u);
  // The three leading fields share the first line with the report, and one more newline closes the
  // record. next_lba 0x60 is printed with eight hex digits.
  EXPECT_EQ(st[0].body, "0x04,0x07,0x00000060," + expect + "\n");
  EXPECT_EQ(st[0].lines, 1 + static_cast<int>(std::count(expect.begin(), expect.end(), '\n')));
  // The progress record before it says "Error Ended".
  auto pr = f.of_type(kProgressRecord);
  ASSERT_FALSE(pr.empty());
  // Offset 27 skips two numbers of ten characters and the percentage of four, each with its comma:
  // 11 + 11 + 5.
  EXPECT_EQ(pr.back().body.substr(27), "0x05,I0399:<<diskprobe Error Ended>>\n");
}

TEST(Report, AbortWithSystemCallDumpsAndValues) {
  Fixture f;
  // 600 s is printed as 10 minutes; the NG report above, which leaves run_time alone, shows one
  // round instead.
  f.rt.run_time = 600;
  f.rt.info = "bay 3";
  f.rt.eset_malloc_error(4096, 12, "Check medium Read Area");
  uint8_t exp[20], got[20];
  for (int i = 0; i < 20; ++i) {
    exp[i] = static_cast<uint8_t>('A' + i);
    // Byte 5 is 'F' (0x46) in exp and 0 in got, so the second group reads 45464748 in one dump and
    // 45004748 in the other. Twenty bytes need two lines of 16.
    got[i] = static_cast<uint8_t>(i == 5 ? 0 : 'A' + i);
  }
  f.rt.eset_data_cmp(0x12, 0, 0x34, 0, 1);
  f.rt.eset_data_mem(exp, got, 20, 20, 5);
  f.rt.put_error_list(2);
  auto st = f.of_type(kStatusRecord);
  ASSERT_EQ(st.size(), 1u);
  const std::string& b = st[0].body;
  EXPECT_EQ(b.substr(0, 10), "0x06,0x02,");
  // Each piece is looked up on its own, so this checks the wording and layout within a piece but
  // not the order of the pieces.
  for (const std::string& piece : {
           std::string("           bay 3\n OPTION  : LEVEL 2\n           TIME  10 [MINUTE]\n"),
           std::string(" RESULT  : ABORT ( PASS:  0 )\n ABORT   : Memory Allocate Error\n"),
           std::string("                                                  Abort:2027/01/15"),
           std::string(" \n  \n Check medium Read Area\n  \n"),
           std::string("system call error\n    Function : malloc( size:4096 [byte] )\n"
                       "    errno    : 12 ( Cannot allocate memory )\n"),
           std::string("\ndata compare error( size:1 )\n    Expect : 0x12\n    Result : 0x34\n"),
           std::string("\ndata compare error( dump size:20. compare size:20, error offset:5 )\n"
                       "Expect( line:2 )\n00000000 : 41424344 45464748 494a4b4c 4d4e4f50 "
                       ": ABCD EFGH IJKL MNOP\n"),
           std::string("Result( line:2 )\n00000000 : 41424344 45004748"),
       }) {
    EXPECT_NE(b.find(piece), std::string::npos) << piece << "\n---\n" << b;
  }
}

TEST(Report, SummaryForSkipShowsStatusPageZero) {
  Fixture f;
  f.rt.run_time = 0;
  f.rt.output_sts_msg(0, 0, "skipped: no disk");
  // Stored at 1, 3, yet printed directly below the first message: unused places in between give no
  // blank lines.
  f.rt.output_sts_msg(1, 3, "read 10 blocks");
  // Without error data the title comes from env.title, and the lines lack the leading blank of the
  // NG report.
  f.rt.transmit_status(kEndSkip, 0, 0, std::nullopt);
  auto st = f.of_type(kStatusRecord);
  ASSERT_EQ(st.size(), 1u);
  std::string expect =
      "0x05,0x02,0x00000000,"
      "[[[[ DIAGNOSIS RESULT ]]]]                        Start:2027/01/15 08:00:00\n"
      "                                                  Skip :2027/01/15 08:00:00\n"
      "\n"
      "PROGRAM : diskprobe ( VER. 3.6.1-100407162353 )\n"
      "TITLE   : HDD Read Test\n"
      "DEVICE  : /dev/sda\n"
      "OPTION  : LEVEL 2\n"
      "          TIME  ENDLESS\n"
      "RESULT  : SKIP ( PASS:  0 )\n"
      "\n" +
      kDash + "\nskipped: no disk\nread 10 blocks\n" + kDash + "\n" + kEq + "\n\n";
  EXPECT_EQ(st[0].body, expect);
}

TEST(Report, HexDumpTemplate) {
  uint8_t bytes[18];
  for (int i = 0; i < 18; ++i) bytes[i] = static_cast<uint8_t>(i == 1 ? 'x' : 0x80 + i);
  std::string out;
  // The return value is the number of lines: 18 bytes make one full line and one with two bytes,
  // padded so the columns stay aligned.
  EXPECT_EQ(hex_dump(out, bytes, 18), 2);
  EXPECT_EQ(out,
            "00000000 : 80788283 84858687 88898a8b 8c8d8e8f : .x.. .... .... ....\n"
            "00000010 : 9091                                : ..                 \n");
  // The blank and the percent sign show as dots, as do the byte 0x01 and the places past the end;
  // the missing bytes are dashes in the hex part.
  std::string md = memdump_text(reinterpret_cast<const uint8_t*>("ab %\x01"), 5);
  EXPECT_EQ(md,
            "offset   : 0 1 2 3  4 5 6 7  8 9 A B  C D E F  : character\n"
            "00000000 : 61622025 01------ -------- -------- : ab.. .... .... ....\n");
}

TEST(Progress, SingleLoopPacingWithAFakeClock) {
  Fixture f;
  f.rt.progress_phase(2);
  f.rt.phase_wait_us[2] = 1500;
  f.rt.progress_total_cnt(1000);
  for (int i = 0; i < 1000; ++i) {
    // 500 steps of 0.1 s and 500 of 0.03 s give 50 + 15 = 65 s.
    f.now += (i < 500 ? 100'000 : 30'000);  // the disk gets faster half way
    f.rt.progress_complete_cnt(1);
  }
  // The wait of the current phase is taken once per completed count, not once per progress record.
  EXPECT_EQ(f.slept, 1000 * 1500);
  auto pr = f.of_type(kProgressRecord);
  ASSERT_GE(pr.size(), 10u);
  uint64_t prev_remaining = 0;
  for (const auto& r : pr) {
    uint64_t remaining = std::stoull(r.body.substr(11, 10), nullptr, 16);
    unsigned percent = static_cast<unsigned>(std::stoul(r.body.substr(22, 4), nullptr, 16));
    EXPECT_LT(percent, 100u);
    EXPECT_GE(remaining, 1u);
    if (prev_remaining) {
      // The estimate may rise by at most 2 % from one record to the next. Integer division makes
      // this stricter for small values: after 40 the limit is 40.
      EXPECT_LE(remaining, prev_remaining * 102 / 100) << r.body;
    }
    prev_remaining = remaining;
    EXPECT_EQ(r.body.substr(32), "I0399:<<Sector Read Pass=0>>\n");
  }
  // One progress record per interval of 5 s at most.
  EXPECT_LE(pr.size(), static_cast<size_t>((50 + 15) / 5 + 1));
}

TEST(Progress, RunTimeEndAndEndless) {
  Fixture f;
  f.rt.run_time = 60;
  f.rt.next_lba = 42;
  f.rt.progress_total_cnt(100);
  try {
    for (int i = 0; i < 100; ++i) {
      // One second per count would need 100 s for all counts, so the limit of 60 s is reached
      // first.
      f.now += 1'000'000;
      f.rt.progress_complete_cnt(1);
    }
    FAIL() << "the run time did not end the run";
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.status, 0);
  }
  auto pr = f.of_type(kProgressRecord);
  ASSERT_GE(pr.size(), 3u);
  // The record before the last shows 0x3c = 60 s elapsed, nothing remaining and 0x64 = 100 %.
  EXPECT_EQ(pr[pr.size() - 2].body, "0x0000003c,0x00000000,0x64,0x04,I0399:<<Pass=0>>\n");
  auto st = f.of_type(kStatusRecord);
  ASSERT_EQ(st.size(), 1u);
  // next_lba 42 is 0x2a; this test never sets status_flags itself.
  EXPECT_EQ(st[0].body.substr(0, 21), "0x03,0x03,0x0000002a,");

  Fixture g;
  g.rt.run_time = 0;
  // The loop counts to 30, far past this total, and must neither exit nor report the work as
  // complete.
  g.rt.progress_total_cnt(9);
  for (int i = 0; i < 30; ++i) {
    g.now += 1'000'000;
    g.rt.progress_complete_cnt(1);
  }
  auto gp = g.of_type(kProgressRecord);
  ASSERT_FALSE(gp.empty());
  EXPECT_EQ(gp.back().body.substr(11, 15), "0x00000000,0x63");  // endless: at most 99 %
}

TEST(Progress, ClockSetBackEndsTheRun) {
  Fixture f;
  // Now lies two seconds before the start, so the next count must end the run with status 254
  // instead of using a negative elapsed time.
  f.now -= 2'000'000;
  try {
    f.rt.progress_complete_cnt(1);
    FAIL() << "no exit";
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.status, 254);
  }
  auto st = f.of_type(kStatusRecord);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_NE(st[0].body.find("System time was returned"), std::string::npos);
}

TEST(Progress, PassCountStopsAt9999) {
  Fixture f;
  f.rt.phase = 2;
  f.rt.pass_count = 12345;
  EXPECT_EQ(f.rt.create_progress_msg(), "I0399:<<Sector Read Pass=9999>>");
  // Without a phase the name and its blank are both left out.
  f.rt.phase = kNoPhase;
  EXPECT_EQ(f.rt.create_progress_msg(), "I0399:<<Pass=9999>>");
  EXPECT_EQ(f.rt.create_msg_header(1, 7), "");
}
