// Parts reporting: the failed part and the summary from a report, the request files, and
// "parts set" through the process runner with a recording stand-in and with the real store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <csignal>
#include <ctime>

#include "patrol/partsreport.h"
#include "probe_rig.h"
#include "tests/kit/scoped_env.h"

using namespace qlx::patrol;
using patrol_test::ProbeRig;

namespace {

// The lines up to "[[[[" supply the part and the summary. From that marker on, the marker
// included, the text is the detail.
const char* kDiskReport =
    "RESULT  : NG\nPROGRAM : diskprobe 3.6.1\nDEVICE  : /dev/sdb\nERROR   : medium error\n"
    "[[[[ sense data\nkey 3\n";

// The TIME line of a request carries the local offset, so the exact text with +00:00 holds only
// while the zone is UTC.
struct TzUtc {
  kit::ScopedEnv tz{"TZ", "UTC0"};
};

}  // namespace

TEST(PartsReport, ErrorInformationFromReports) {
  ProbeRig r;
  PartsErrInfo e;
  set_parts_errinf(*r.p, e, kDiskReport);
  EXPECT_EQ(e.code, "777");
  EXPECT_EQ(e.fru_kind, "HDD");
  EXPECT_EQ(e.level, "0");
  EXPECT_EQ(e.location, "/SCSI/dev/sdb");
  EXPECT_EQ(e.summary, "medium error");
  EXPECT_EQ(detail_from(kDiskReport), "[[[[ sense data\nkey 3\n");
  EXPECT_EQ(detail_from("no detail"), "");

  // Memory: the partition number after the first 18 characters of the Partition path.
  std::string mem = "program : MEMPROBE\nERROR   : first\nerror   : second\n";
  // The lower-case labels and the upper-case program name must still match. Of two error lines the
  // last one becomes the summary, whereas the history line in test_reception.cpp shows the first.
  set_parts_errinf(*r.p, e, mem);
  EXPECT_EQ(e.fru_kind, "Partition");
  EXPECT_EQ(e.location, "0");  // devconf_cur.xml missing
  EXPECT_EQ(e.summary, "second");
  // The first Partition line has no path and is passed over. In the second, "/machine/partition"
  // is exactly 18 characters long, which leaves "12".
  r.tree.put(r.tree.data, "devconf_cur.xml",
             "<root>\n<dev type=\"Partition\" name=\"p\">\n"
             "<dev type=\"Partition\" path=\"/machine/partition12\" x=\"1\">\n</root>\n");
  set_parts_errinf(*r.p, e, mem);
  EXPECT_EQ(e.fru_kind, "Partition");
  EXPECT_EQ(e.location, "12");
  // A file that can be read but has no Partition line gives BB for both fields, unlike the missing
  // file above, which gave Partition and 0.
  r.tree.put(r.tree.data, "devconf_cur.xml", "<root>\n<dev type=\"Disk\" path=\"/x\">\n</root>\n");
  set_parts_errinf(*r.p, e, mem);
  EXPECT_EQ(e.fru_kind, "BB");
  EXPECT_EQ(e.location, "BB");
  // No PROGRAM line: the part stays empty.
  set_parts_errinf(*r.p, e, "ERROR   : x\n");
  EXPECT_EQ(e.fru_kind, "");
  EXPECT_EQ(e.location, "");
}

TEST(PartsReport, RequestFileNames) {
  struct Case {
    int mode;
    const char* device;
    const char* request;
    const char* backup;
  } cases[] = {
      {kPartsPatrol, "CPU", "/t/parts_pt_cpu", "/t/parts_pt_cpu.bak"},
      {kPartsPadiag, "Memory", "/t/parts_pd_mem", "/t/parts_pd_mem.bak"},
      {kPartsPatrol, "/dev/sdb", "/t/parts_pt_hdd.sdb", "/t/parts_pt_hdd.sdb_bak"},
      {kPartsPadiag, "/dev/sdc", "/t/parts_pd_hdd.sdc", "/t/parts_pd_hdd.sdc_bak"},
      {kPartsPatrol, "/dev/hda", "/t/parts_io", "/t/parts_io.bak"},
      {kPartsPatrol, "/dev/sd/../../etc/x", "/t/parts_io", "/t/parts_io.bak"},
  };
  // Disk names take "_bak" and the others ".bak". A device that is not a plain /dev/sd name falls
  // back to parts_io, which keeps slashes and ".." in the name from leading the request out of its
  // directory.
  for (const auto& c : cases) {
    auto p = parts_paths("/t", c.mode, c.device);
    EXPECT_EQ(p.request, c.request) << c.device;
    EXPECT_EQ(p.backup, c.backup) << c.device;
  }
}

TEST(PartsReport, GoldenRequestFile) {
  TzUtc tz;
  ProbeRig r;
  PartsErrInfo e;
  set_parts_errinf(*r.p, e, kDiskReport);
  e.detail = detail_from(kDiskReport);
  // The whole text is compared, so the order of the lines counts too. Level "0" is written as 1st,
  // and the part kind and location are joined by a semicolon.
  EXPECT_EQ(parts_request_text(e, kPartsPatrol, 1700000000),
            "TIME=2023-11-14T22:13:20+00:00\nLEVEL=1st\nTYPE=error\nMODE=SB\nREFLOG=NONE\n"
            "FRU_NUM=1\nFRU1=HDD;/SCSI/dev/sdb\nFLAG=patrol\nSUMMARY=medium error\n"
            "OPERATION=E3890\nDETAIL=[[[[ sense data\nkey 3\n");
  e.detail.clear();
  std::string padiag = parts_request_text(e, kPartsPadiag, 1700000000);
  EXPECT_NE(padiag.find("\nFLAG=diag\n"), std::string::npos);
  // An empty detail still leaves its label as the end of the file, with no newline after it; the
  // label and the newline before it make up the 8 characters.
  EXPECT_EQ(padiag.substr(padiag.size() - 8), "\nDETAIL=");
  // A long summary line is cut at 1023 characters.
  e.summary = std::string(3000, 's');
  std::string longer = parts_request_text(e, kPartsPatrol, 1700000000);
  // The limit covers the label as well: "SUMMARY=" takes 8 characters, so 1015 of the 3000 remain,
  // and the newline follows the cut.
  EXPECT_NE(longer.find("\nSUMMARY=" + std::string(1015, 's') + "\n"), std::string::npos);
}

TEST(PartsReport, ExitCodesOfParts) {
  // Each line of codes is the exit code of one parts run. Code 2 is tried up to 6 times; the
  // seventh entry shows that the limit, not the end of the script, stops it. Code 4 gets one more
  // try, and 7 gives up at once. In 2, 4, 0 the third run succeeds.
  struct Case {
    const char* codes;
    size_t runs;
    int result;
  } cases[] = {
      {"0\n", 1, 0}, {"2\n2\n2\n2\n2\n2\n2\n", 6, 1}, {"4\n4\n", 2, 1}, {"2\n4\n0\n", 3, 0},
      {"7\n", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codes);
    // A fresh rig for each case keeps the calls and request files of one case out of the counts of
    // the next.
    ProbeRig r;
    r.parts_codes(c.codes);
    PartsErrInfo e;
    set_parts_errinf(*r.p, e, kDiskReport);
    EXPECT_EQ(patrol_parts_proc(*r.p, e, kPartsPatrol, "/dev/sdb"), c.result);
    EXPECT_EQ(r.parts_calls().size(), c.runs);
    // After a give-up both files stay; after success both are gone.
    EXPECT_EQ(kit::exists(r.tree.temp + "/parts_pt_hdd.sdb"), c.result != 0);
    EXPECT_EQ(kit::exists(r.tree.temp + "/parts_pt_hdd.sdb_bak"), c.result != 0);
    if (c.result == 0)
      EXPECT_TRUE(r.traced("[for parts], The pointed-out device is HDD.(HDD : /SCSI/dev/sdb )\n"));
    else
      EXPECT_TRUE(r.traced("[for parts], patrol_parts_proc ERROR end\n"));
  }
}

TEST(PartsReport, PartsKilledBySignal) {
  ProbeRig r;
  // The second entry would succeed, so a wrong retry would show up as result 0 and two calls.
  r.parts_codes("kill\n0\n");
  PartsErrInfo e;
  set_parts_errinf(*r.p, e, kDiskReport);
  int rc = patrol_parts_proc(*r.p, e, kPartsPatrol, "/dev/sdb");
  // A parts run ended by a signal is a failure, never a hand-over: the policy gives up and
  // the request files stay.
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(r.parts_calls().size(), 1u);
  EXPECT_TRUE(r.traced("parts-> killed by signal=9"));
  EXPECT_TRUE(kit::exists(r.tree.temp + "/parts_pt_hdd.sdb"));
  EXPECT_TRUE(r.traced("[for parts], patrol_parts_proc ERROR end\n"));
}

TEST(PartsReport, ShortWriteHandsNothingToParts) {
  ProbeRig r;
  PartsErrInfo e;
  set_parts_errinf(*r.p, e, kDiskReport);
  // The detail alone is far larger than the 4096-byte file limit set below, so the request can
  // only be written in part.
  e.detail = std::string(20000, 'd');
  // Writing past the file size limit raises SIGXFSZ, which by default ends the process. With the
  // signal ignored, write() fails with an error that the code can handle.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered; it can be raised again without privilege because the hard
  // limit stays as it was.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  int rc = patrol_parts_proc(*r.p, e, kPartsPatrol, "/dev/sdb");
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(r.parts_calls().empty());
  // The partly written request must be removed as well, not just withheld from parts.
  EXPECT_FALSE(kit::exists(r.tree.temp + "/parts_pt_hdd.sdb"));
  EXPECT_TRUE(r.traced("E0524:The file write error was detected.<<(File name:" + r.tree.temp +
                       "/parts_pt_hdd.sdb)>>"));
}

TEST(PartsReport, ExistingLinkIsNeverWrittenThrough) {
  ProbeRig r;
  std::string target = r.tree.root + "/elsewhere";
  kit::write_file(target, "keep");
  // The link occupies the very name the CPU request will use. Opening that name for writing in the
  // ordinary way would follow the link and overwrite "keep".
  ASSERT_EQ(::symlink(target.c_str(), (r.tree.temp + "/parts_pt_cpu").c_str()), 0);
  PartsErrInfo e;
  set_parts_errinf(*r.p, e, "PROGRAM : cpuprobe\nERROR   : x\n");
  EXPECT_EQ(patrol_parts_proc(*r.p, e, kPartsPatrol, "CPU"), 0);
  EXPECT_EQ(kit::read_file(target), "keep");
  // The request itself still reached parts with its own content, so the link neither blocked nor
  // redirected it. Location 0 comes from the missing devconf_cur.xml.
  EXPECT_NE(r.parts_request(1).find("FRU1=Partition;0\n"), std::string::npos);
}

TEST(PartsReport, RealPartsStore) {
  TzUtc tz;
  ProbeRig r;
  r.tree.install_program("parts");
  PartsErrInfo e;
  set_parts_errinf(*r.p, e, kDiskReport);
  e.detail = detail_from(kDiskReport);
  ASSERT_EQ(patrol_parts_proc(*r.p, e, kPartsPatrol, "/dev/sdb"), 0) << r.trace_text();
  kit::RunOptions o;
  // The list command needs the environment of the same tree, or it would not look at the store
  // that was just filled.
  o.env = r.tree.env();
  auto list = kit::run({r.tree.bin + "/parts", "list"}, o);
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find("medium error"), std::string::npos) << list.out;
  // The tab-separated columns repeat the FLAG, LEVEL, TYPE, REFLOG and SUMMARY values of the
  // request, which shows that the real parser accepts the format.
  EXPECT_NE(list.out.find("\tpatrol\t1st\terror\tNONE\tmedium error"), std::string::npos)
      << list.out;
  EXPECT_FALSE(kit::exists(r.tree.temp + "/parts_pt_hdd.sdb"));
}
