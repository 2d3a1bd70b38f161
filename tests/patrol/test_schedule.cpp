// Schedule creation: the disk scan on device-configuration fixtures, the limit tables of a
// new schedule, reload, confchg carrying addresses over, the padiag schedule with the
// backup address file, and the failures that send E3823 - in-process and through the
// patrol program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/ini.h"
#include "patrol/entry.h"
#include "patrol/schedule.h"
#include "tests/kit/kit.h"
#include "tests/kit/small_tmpfs.h"
#include "tests/patrol/patrol_fixture.h"
#include "tests/patrol/run_tree.h"

namespace {

using namespace qlx::patrol;
using patrol_test::Rig;

// One SAS disk: a Port dev with its attributes, type first and status last.
std::string sas(const std::string& dev, const std::string& serial,
                const std::string& vendor = "SEAGATE", const std::string& model = "ST300",
                const std::string& status = "ok", const std::string& type = "HDD") {
  // The physical path is the bus part with the device joined on: "/dev/sda" gives
  // "/PCI#0/SAS#0/dev/sda", and the scan is expected to return just "/dev/sda". The serial number
  // also fills id and path, so give each disk of a fixture its own.
  return "        <dev type=\"Port\" id=\"" + serial + "\" path=\"/SYSTEM/Port#" + serial +
         "\" phypath=\"/PCI#0/SAS#0" + dev +
         "\">\n"
         "            <attr name=\"scsi_type\">" +
         type +
         "</attr>\n"
         "            <attr name=\"S/N\">" +
         serial +
         "</attr>\n"
         "            <attr name=\"vendor\">" +
         vendor +
         "</attr>\n"
         "            <attr name=\"model\">" +
         model +
         "</attr>\n"
         "            <attr name=\"status\">" +
         status +
         "</attr>\n"
         "        </dev>\n";
}

// A RAID logical drive: no type attribute needed.
std::string raid(const std::string& dev, const std::string& serial) {
  // Here the physical path is the bare device with no bus part in front, the other form from which
  // the scan must get the device.
  return "        <dev type=\"LogicalDrive\" id=\"0\" path=\"/SYSTEM/LogicalDrive#0\" phypath=\"" +
         dev +
         "\">\n"
         "            <attr name=\"S/N\">" +
         serial +
         "</attr>\n"
         "            <attr name=\"status\">Operational</attr>\n"
         "        </dev>\n";
}

// Wraps the dev entries in a whole document and adds a bait: a healthy disk /dev/sdz inside the
// SOFTWARE section, after the body. No expected list names it, so a scan that reads on past
// SOFTWARE fails the tests that compare whole device lists.
std::string xml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"shift_jis\" ?>\n"
         "<root date=\"2010-04-07T16:23:53+09:00\" model=\"IA\">\n"
         "    <dev type=\"SYSTEM\" path=\"/SYSTEM\">\n" +
         body + "        <dev type=\"SOFTWARE\" path=\"/SYSTEM/SOFTWARE\">\n" +
         sas("/dev/sdz", "AFTERSOFTWARE") + "        </dev>\n    </dev>\n</root>\n";
}

// Returns the dev entries without the document around them, so callers pass the result through
// xml(); the overload that takes serial numbers has done that already. disks(3) gives /dev/sda to
// /dev/sdc with SN0 to SN2. The single letter limits n to 26.
std::string disks(int n) {
  std::string body;
  for (int i = 0; i < n; ++i)
    body += sas("/dev/sd" + std::string(1, char('a' + i)), "SN" + std::to_string(i));
  return body;
}

// A failed scan and a scan that found no disk both come out as an empty list here. A test that has
// to tell them apart must look at the optional itself.
std::vector<std::string> devices(const std::optional<std::vector<ScannedDisk>>& d) {
  std::vector<std::string> out;
  if (d)
    for (const auto& x : *d) out.push_back(x.device);
  return out;
}

// Each row is a complete fixture, and the expected list also fixes the order of the devices, which
// is the order in the document.
TEST(DiskScan, FixtureTable) {
  using V = std::vector<std::string>;
  // An entry of the non-target list drops a disk when vendor and model both match, and the disk's
  // text may be shorter than the entry's: ACME/X1 is dropped by "ACME Corp"/"X1000". The reverse
  // does not hold, as the entry "ACM" leaves ACME in.
  struct Case {
    const char* name;
    std::string body;
    std::string nontarget;
    V want;
  } cases[] = {
      {"single SAS", sas("/dev/sdb", "A1"), "", V{"/dev/sdb"}},
      {"RAID", raid("/dev/sdc", "R1"), "", V{"/dev/sdc"}},
      {"status Warning and Operational",
       sas("/dev/sda", "W", "V", "M", "Warning") + sas("/dev/sdb", "O", "V", "M", "Operational"),
       "", V{"/dev/sdb"}},
      {"not a disk", sas("/dev/sda", "CD", "V", "M", "ok", "CD-ROM") + sas("/dev/sdb", "D"), "",
       V{"/dev/sdb"}},
      {"non-target by vendor and product",
       sas("/dev/sda", "A", "ACME", "X1") + sas("/dev/sdb", "B", "OTHER", "X1"),
       "[NON_TARGETLIST]\nnumber=1\n[LIST0]\nvendor=ACME Corp\nmodel=X1000\n", V{"/dev/sdb"}},
      {"non-target, same vendor and product; same vendor alone is not enough",
       sas("/dev/sda", "A", "ACME", "X1") + sas("/dev/sdb", "B", "ACME", "Z9"),
       "[NON_TARGETLIST]\nnumber=1\n[LIST0]\nvendor=ACME\nmodel=X1\n", V{"/dev/sdb"}},
      {"shorter entry vendor does not match", sas("/dev/sda", "A", "ACME", "X1"),
       "[NON_TARGETLIST]\nnumber=1\n[LIST0]\nvendor=ACM\nmodel=X1\n", V{"/dev/sda"}},
      {"an empty vendor matches nothing",
       sas("/dev/sda", "A", "", "X1") + sas("/dev/sdb", "B", "", ""),
       "[NON_TARGETLIST]\nnumber=2\n[LIST0]\nvendor=ACME\nmodel=X1\n[LIST1]\nvendor=\nmodel=\n",
       V{"/dev/sda", "/dev/sdb"}},
      {"bad device paths", sas("/dev/sda1", "P") + sas("/dev/sd$(x)", "Q") + sas("/dev/sdc", "C"),
       "", V{"/dev/sdc"}},
      {"no disks", "        <dev type=\"CPU\" id=\"0\" path=\"/SYSTEM/CPU#0\">\n        </dev>\n",
       "", V{}},
  };
  for (const auto& c : cases) {
    // A new tree for each row, so that the pat_nontarget.ini of one row cannot filter the disks of
    // the next.
    Rig r;
    r.tree.put(r.tree.data, "devconf_new.xml", xml(c.body));
    // Rows without a list get no file instead of an empty one, so they also show that the scan
    // works when pat_nontarget.ini is absent.
    if (!c.nontarget.empty()) r.tree.put(r.tree.data, "pat_nontarget.ini", c.nontarget);
    EXPECT_EQ(devices(scan_disks(*r.p, false, "test")), c.want) << c.name;
  }
}

TEST(DiskScan, AttributesAndScanEnds) {
  Rig r;
  // The second disk has no S/N of its own: it inherits the first one's. The IDE mark.
  r.tree.put(r.tree.data, "devconf_new.xml",
             xml(sas("/dev/sda", "S1") +
                 "        <dev type=\"Port\" path=\"/IDE/x\" phypath=\"/IDE/dev/sdb\">\n"
                 "            <attr name=\"ide_type\">HDD</attr>\n"
                 "            <attr name=\"status\">OK</attr>\n"
                 "        </dev>\n"));
  // The call must come before devconf_new.xml is replaced further down, because each scan reads
  // the file as it is at that moment.
  auto d = scan_disks(*r.p, false, "test");
  ASSERT_TRUE(d);
  // Must stop the test on failure, since the checks below index both elements.
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[0].serial, "S1");
  EXPECT_EQ((*d)[0].vendor, "SEAGATE");
  EXPECT_EQ((*d)[1].serial, "S1");
  EXPECT_EQ((*d)[1].ide, 1);
  EXPECT_TRUE(r.traced("[test] Read Skip because XML Line is SOFTWARE.\n"));
  // Padiag ends a disk at the next dev line; patrol reads on inside it.
  r.tree.put(r.tree.data, "devconf_new.xml",
             "<dev type=\"Port\" phypath=\"/dev/sda\">\n"
             "<attr name=\"scsi_type\">HDD</attr>\n"
             "<dev type=\"Inner\" path=\"/x\">\n"
             "<attr name=\"status\">ok</attr>\n"
             "</dev>\n");
  // The status stands after the line of the inner dev. With false the scan still counts it for
  // /dev/sda and returns the disk; with true the disk has ended by then without a status and is
  // left out.
  EXPECT_EQ(devices(scan_disks(*r.p, false, "test")), std::vector<std::string>{"/dev/sda"});
  EXPECT_TRUE(devices(scan_disks(*r.p, true, "test")).empty());
  ::unlink(r.p->paths.devconf_new.c_str());
  // A missing device configuration gives no value at all, unlike a readable one without disks,
  // which gives an empty list.
  EXPECT_FALSE(scan_disks(*r.p, false, "test"));
}

// Reads patrol's own schedule, not the padiag one in sche2. The default "(none)" makes a missing
// key or section differ from a key that is present with an empty value.
std::string key(Rig& r, const std::string& sec, const std::string& k) {
  return qlx::GetPrivateProfileString(sec, k, "(none)", r.p->paths.sche);
}

// Only writes the files; the schedule functions read them when they are called. The three time
// limits differ, so a value that lands under the wrong key shows up. The disk limit goes into the
// parameter file, not into pat_env0.ini.
void settings(Rig& r, bool cpu, bool mem, bool hdd, int max) {
  r.tree.put(r.tree.data, "pat_env0.ini",
             std::string("[CPUDIAG_EXE]\n") + (cpu ? "ON" : "OFF") + "\n[MEMDIAG_EXE]\n" +
                 (mem ? "ON" : "OFF") + "\n[HDDDIAG_EXE]\n" + (hdd ? "ON" : "OFF") +
                 "\n[CPUDIAG_TIMEOUT]\n10\n[MEMDIAG_TIMEOUT]\n20\n[HDDDIAG_TIMEOUT]\n30\n");
  r.tree.put(r.tree.data, "pat_new_para.ini", "[HDDDIAG_PARAM]\nmax=" + std::to_string(max) + "\n");
}

TEST(CreateSchedule, LimitTable) {
  // Only even rows start ON, up to max of them: 5 disks with max 2 give rows 0 and 2, hence
  // "10100". If the limit leaves an even row OFF, hdd_next_gusu is the last even row (4 of 5
  // disks, 6 of 7, 2 of 4); otherwise it is 0.
  struct Case {
    int disks, max;
    std::string on;  // hdd_next_go per row
    int gusu;
  } cases[] = {
      {5, 2, "10100", 4}, {3, 128, "101", 0}, {7, 2, "1010000", 6},
      {4, 0, "0000", 2},  {1, 1, "1", 0},
  };
  for (const auto& c : cases) {
    Rig r;
    settings(r, true, true, true, c.max);
    r.tree.put(r.tree.data, "devconf_new.xml", xml(disks(c.disks)));
    ASSERT_EQ(CreateSchedule(*r.p), 0);
    std::string on;
    for (int n = 0; n < c.disks; ++n) {
      std::string sec = "HDD_SCHEDULE " + std::to_string(n);
      // Builds one character per row to compare with the table. A missing key also reads as 0, so
      // the checks of hdd_exe and address below are what prove that the row exists.
      on += key(r, sec, "hdd_next_go") == "ON" ? "1" : "0";
      EXPECT_EQ(key(r, sec, "hdd_exe"), "ON");
      EXPECT_EQ(key(r, sec, "address"), "0x0000000000000000");
    }
    EXPECT_EQ(on, c.on) << c.disks << "/" << c.max;
    EXPECT_EQ(key(r, "TEST_SCHEDULE", "hdd_next_gusu"), std::to_string(c.gusu));
    // These two are 1 whatever the number of disks, even in the row with a single disk, where no
    // row 1 exists.
    EXPECT_EQ(key(r, "TEST_SCHEDULE", "hdd_start_kigu"), "1");
    EXPECT_EQ(key(r, "TEST_SCHEDULE", "hdd_next_kisu"), "1");
    EXPECT_EQ(key(r, "TEST_SCHEDULE", "hdd_all_num"), std::to_string(c.disks));
  }
}

TEST(CreateSchedule, WholeFileAndTheCpuMemoryStart) {
  Rig r;
  settings(r, true, true, false, 128);
  r.tree.put(r.tree.data, "devconf_new.xml", xml(sas("/dev/sdb", "A1")));
  ASSERT_EQ(CreateSchedule(*r.p), 0);
  // Compares the file byte for byte, which fixes the order of sections and keys as well as the
  // values. With both tests enabled the CPU goes first and memory waits with mem_next_go=OFF. A
  // disk gets its row even though the disk test is off.
  EXPECT_EQ(kit::read_file(r.p->paths.sche),
            "[CPU_SCHEDULE]\ncpu_exe=ON\ncpu_next_go=ON\n"
            "[MEM_SCHEDULE]\nmem_exe=ON\nmem_next_go=OFF\n"
            "[HDD_SCHEDULE 0]\nserial_number=A1\nhdd_exe=OFF\nhdd_next_go=OFF\n"
            "address=0x0000000000000000\ndevice_name=/dev/sdb\nhdd_ide=0\n"
            "[TEST_SCHEDULE]\nhdd_all_num=1\nhdd_timeout=30\nhdd_max=128\nhdd_next_gusu=0\n"
            "hdd_next_kisu=1\nhdd_start_kigu=1\ncpu_timeout=10\nmem_timeout=20\n");
  // With the CPU test off, memory takes the first turn. The second call runs over the existing
  // schedule and must replace the values in it.
  settings(r, false, true, false, 128);
  ASSERT_EQ(CreateSchedule(*r.p), 0);
  EXPECT_EQ(key(r, "CPU_SCHEDULE", "cpu_next_go"), "OFF");
  EXPECT_EQ(key(r, "MEM_SCHEDULE", "mem_next_go"), "ON");
}

// The SAS disks /dev/sda, /dev/sdb... with these serial numbers.
std::string disks(const std::vector<std::string>& serials) {
  // Unlike disks(int), this returns a whole document, so passing it through xml() again would nest
  // one document in another.
  std::string body;
  for (size_t i = 0; i < serials.size(); ++i)
    body += sas("/dev/sd" + std::string(1, static_cast<char>('a' + i)), serials[i]);
  return xml(body);
}

// A schedule made for the disks `before` whose rows got `addresses`, compared with the disks
// `now`: each address follows its disk's whole serial number to its new row, a new disk has
// none (a disk added in front; SER10 does not take the address of SER1).
TEST(CompareSchedule, AddressesFollowTheWholeSerialNumbers) {
  // addresses belongs to before and after to now, index by index. The number in the trace is the
  // row in the old schedule: OLD2 moves from row 1 to row 2 and is traced as HDD(1). Each now list
  // needs at least three disks, because row 2 is checked below.
  struct Case {
    std::vector<std::string> before, addresses, now, after;
    const char* trace;  // the last match traced
  } cases[] = {
      {{"OLD1", "OLD2"},
       {"0x0000000000001000", "0x0000000000002000"},
       {"NEW0", "OLD1", "OLD2"},
       {"0x0000000000000000", "0x0000000000001000", "0x0000000000002000"},
       "[CompareSchedule] HDD(1) match!!\n"},
      {{"SER1"},
       {"0x0000000000001000"},
       {"SER10", "SER1", "SER"},
       {"0x0000000000000000", "0x0000000000001000", "0x0000000000000000"},
       "[CompareSchedule] HDD(0) match!!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now.front());
    Rig r;
    settings(r, true, false, true, 128);
    r.tree.put(r.tree.data, "devconf_new.xml", disks(c.before));
    ASSERT_EQ(CreateSchedule(*r.p), 0);
    // Stands in for earlier test runs: a new schedule has zero addresses, which would look the
    // same whether they were carried over or not.
    for (size_t i = 0; i < c.addresses.size(); ++i)
      qlx::WritePrivateProfileString("HDD_SCHEDULE " + std::to_string(i), "address", c.addresses[i],
                                     r.p->paths.sche);
    r.tree.put(r.tree.data, "devconf_new.xml", disks(c.now));
    ASSERT_EQ(CompareSchedule(*r.p), 0);
    for (size_t i = 0; i < c.after.size(); ++i)
      EXPECT_EQ(key(r, "HDD_SCHEDULE " + std::to_string(i), "address"), c.after[i]) << i;
    // The device name comes from the new scan and does not travel with the address: OLD2 was
    // /dev/sdb and is /dev/sdc now.
    EXPECT_EQ(key(r, "HDD_SCHEDULE 2", "device_name"), "/dev/sdc");
    EXPECT_TRUE(r.traced(c.trace));
    ::unlink(r.p->paths.sche.c_str());
    // With the schedule deleted there is nothing to compare with, and the call reports this as -1.
    EXPECT_EQ(CompareSchedule(*r.p), -1);
  }
}

// A schedule whose disk count names far more rows than it holds: the work walks the rows it
// has and the rest is refused with the trace.
TEST(CompareSchedule, ACountBeyondTheRowsIsRefused) {
  Rig r;
  settings(r, true, false, true, 128);
  r.tree.put(r.tree.data, "devconf_new.xml", xml(sas("/dev/sda", "K1") + sas("/dev/sdb", "K2")));
  ASSERT_EQ(CreateSchedule(*r.p), 0);
  qlx::WritePrivateProfileString("HDD_SCHEDULE 1", "address", "0x0000000000000400",
                                 r.p->paths.sche);
  // The rows stay as they are and just the count is falsified, so a loop or an allocation that
  // trusted it would go far beyond the two rows.
  qlx::WritePrivateProfileString("TEST_SCHEDULE", "hdd_all_num", "900000000", r.p->paths.sche);
  // declared is the count as written in the file, usable the number of rows that are really there.
  // Work on the rows has to be bounded by usable.
  auto rows = schedule_rows(r.p->paths.sche);
  EXPECT_EQ(rows.declared, 900000000);
  EXPECT_EQ(rows.usable, 2);
  ASSERT_EQ(CompareSchedule(*r.p), 0);
  // The wrong count is traced but is no failure: the call returns 0, K2 keeps its address, and the
  // count in the file is put right to 2.
  EXPECT_TRUE(r.traced("[CompareSchedule] hdd_type Alloc Error.(size= "));
  EXPECT_EQ(key(r, "HDD_SCHEDULE 1", "address"), "0x0000000000000400");
  EXPECT_EQ(key(r, "TEST_SCHEDULE", "hdd_all_num"), "2");
}

// An update whose writes fail (a full data directory) says so with E3823 instead of "Update
// OK", and does not fall back to a new schedule that would lose the disks' addresses.
TEST(UpdateSchedule, AFailedWriteIsReported) {
  if (!kit::SmallTmpfs::available()) GTEST_SKIP() << kit::SmallTmpfs::why_not();
  Rig r;
  std::string dir = r.tree.temp + "/fulldata";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  kit::SmallTmpfs fs(dir, 256 * 1024);
  const std::string sche = patrol_test::patrol_schedule(2, 1);
  // The files have to be written before fill(), which uses up the space they need.
  kit::write_file(dir + "/pat_new_sche.txt", sche);
  kit::write_file(dir + "/pat_env0.ini", "[CPUDIAG_EXE]\nOFF\n[HDDDIAG_EXE]\nON\n");
  kit::write_file(dir + "/devconf_new.xml", xml(disks(2)));
  fs.fill();
  // Both the path table and the file helper must point to the full directory; otherwise part of
  // the work would still go to the rig's normal tree, where writes succeed.
  r.p->paths.build(dir);
  r.p->files.set_paths(dir);
  r.p->entry_cmd = kModeReload;
  EXPECT_EQ(UpdateSchedule(*r.p), -2);
  EXPECT_FALSE(r.traced("Update OK"));
  EXPECT_TRUE(r.traced("[UpdateSchedule] Can't write cpu_exe of [CPU_SCHEDULE] in " + dir +
                       "/pat_new_sche.txt.\n"));
  // Runs the same update through the entry function, which turns the failure into -1. The event
  // list is compared whole, so both calls together may send E3823 just once, and the schedule must
  // still be identical afterwards.
  EXPECT_EQ(sched_main(*r.p), -1);
  EXPECT_EQ(r.events, std::vector<std::string>{"E3823:Patrol schedule creation failed.\n"});
  EXPECT_EQ(kit::read_file(dir + "/pat_new_sche.txt"), sche);
}

// The backup file lists addresses by device name, not by serial number. It names /dev/sdb alone,
// so /dev/sda starts at zero. Memory is off and therefore missing from both history lines.
TEST(PadiagSchedule, AddressesFromTheBackupFile) {
  Rig r;
  r.tree.put(r.tree.data, "padiag.ini",
             "[cpu]\non\n[mem]\noff\n[hdd]\non\n[level]\n3\n[time]\n900\n");
  r.tree.put(r.tree.data, "lba_outfile_bup.ini", "[HDD_NEXT_LBA]\n/dev/sdb=0x0000000000004000\n");
  r.tree.put(r.tree.data, "devconf_new.xml", xml(sas("/dev/sda", "A") + sas("/dev/sdb", "B")));
  ASSERT_EQ(PadiagCreateSchedule(*r.p), 0);
  EXPECT_EQ(
      kit::read_file(r.p->paths.sche2),
      "[CPU_SCHEDULE]\ncpu=ON\n[MEM_SCHEDULE]\nmem=OFF\n"
      "[HDD_SCHEDULE 0]\nhdd=ON\naddress=0x0000000000000000\ndevice_name=/dev/sda\nhdd_ide=0\n"
      "[HDD_SCHEDULE 1]\nhdd=ON\naddress=0x0000000000004000\ndevice_name=/dev/sdb\nhdd_ide=0\n"
      "[TEST_SCHEDULE]\nhdd_all_num=2\nlevel=3\ntime=900\n");
  std::string hist = kit::read_file(r.tree.log + "/pastat.txt");
  EXPECT_NE(hist.find("Target Device: CPU,/dev/sda,/dev/sdb\n"), std::string::npos) << hist;
  EXPECT_NE(hist.find("Target Diagnosis: cpuprobe diskprobe\n"), std::string::npos) << hist;
}

// ----------------------------------------------------------------- through the program

class ScheduleProgram : public ::testing::Test {
 protected:
  kit::QlxTree tree;
  void SetUp() override {
    // The program runs as a separate process and finds its files through the environment from
    // tree.env(), so its message file has to be copied into the tree.
    tree.put(tree.data, "pat_msge.txt", kit::read_file(patrol_test::message_file()));
    tree.put(tree.data, "pat_env0.ini",
             "[CPUDIAG_EXE]\nON\n[MEMDIAG_EXE]\nOFF\n[HDDDIAG_EXE]\nON\n[HDDDIAG_TIMEOUT]\n40\n");
    tree.put(tree.data, "pat_new_para.ini", "[HDDDIAG_PARAM]\nmax=1\n");
    // Turns on memory alone, the opposite of pat_env0.ini above, so that a mix-up of the two
    // schedules is noticed.
    tree.put(tree.data, "padiag.ini",
             "[cpu]\noff\n[mem]\non\n[hdd]\noff\n[level]\n2\n[time]\n60\n");
  }
  kit::RunResult run(const std::string& mode) {
    kit::RunOptions o;
    o.env = tree.env();
    return kit::run({kit::program("patrol"), mode}, o);
  }
  std::string sche() { return tree.data + "/pat_new_sche.txt"; }
  std::string get(const std::string& sec, const std::string& k) {
    return qlx::GetPrivateProfileString(sec, k, "(none)", sche());
  }
};

// The device configuration is present, so it is the mode that keeps both schedules from being
// made, not a failed scan.
TEST_F(ScheduleProgram, QLXstartWithoutScheduleMakesNothing) {
  tree.put(tree.data, "devconf_new.xml", xml(disks(2)));
  auto r = run("QLXstart");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(kit::exists(sche()));
  EXPECT_FALSE(kit::exists(tree.data + "/pat_sche2.txt"));
}

TEST_F(ScheduleProgram, ReloadMakesBothSchedulesAndUpdatesThemLater) {
  tree.put(tree.data, "devconf_new.xml", xml(disks(3)));
  auto r = run("reload");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(get("HDD_SCHEDULE 0", "hdd_next_go"), "ON");
  EXPECT_EQ(get("HDD_SCHEDULE 2", "hdd_next_go"), "OFF");  // limit 1
  EXPECT_EQ(get("TEST_SCHEDULE", "hdd_timeout"), "40");
  EXPECT_EQ(qlx::GetPrivateProfileString("MEM_SCHEDULE", "mem", "", tree.data + "/pat_sche2.txt"),
            "ON");
  std::string hist = kit::read_file(tree.log + "/patstat0.txt");
  EXPECT_NE(hist.find(" [Change Setup] Target Device: CPU,/dev/sda,/dev/sdb,/dev/sdc\n"),
            std::string::npos)
      << hist;
  EXPECT_NE(hist.find(" [Change Setup] Target Diagnosis: cpuprobe diskprobe\n"), std::string::npos);

  // A second reload updates the schedule in place: addresses and time limits stay.
  qlx::WritePrivateProfileString("HDD_SCHEDULE 1", "address", "0x0000000000000040", sche());
  // Reverses every switch and lowers the disk time limit to 10. The switches must reach the
  // schedule, while hdd_timeout must still read 40 afterwards. With the CPU off, memory takes over
  // the next turn.
  tree.put(tree.data, "pat_env0.ini",
           "[CPUDIAG_EXE]\nOFF\n[MEMDIAG_EXE]\nON\n[HDDDIAG_EXE]\nOFF\n[HDDDIAG_TIMEOUT]\n10\n");
  r = run("reload");
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(get("CPU_SCHEDULE", "cpu_exe"), "OFF");
  EXPECT_EQ(get("MEM_SCHEDULE", "mem_next_go"), "ON");
  EXPECT_EQ(get("HDD_SCHEDULE 0", "hdd_exe"), "OFF");
  EXPECT_EQ(get("HDD_SCHEDULE 1", "address"), "0x0000000000000040");
  EXPECT_EQ(get("TEST_SCHEDULE", "hdd_timeout"), "40");
  EXPECT_EQ(get("TEST_SCHEDULE", "hdd_start_kigu"), "1");
}

TEST_F(ScheduleProgram, ConfchgCarriesAddressesOver) {
  tree.put(tree.data, "devconf_new.xml", xml(sas("/dev/sda", "K1") + sas("/dev/sdb", "K2")));
  ASSERT_EQ(run("confchg").exit_code, 0);  // no schedule yet: made
  qlx::WritePrivateProfileString("HDD_SCHEDULE 1", "address", "0x0000000000012040", sche());
  // K0 in front moves K2 from row 1 to row 2. Its address must move along, and K0 must start at
  // zero instead of taking over what a row held before.
  tree.put(tree.data, "devconf_new.xml",
           xml(sas("/dev/sda", "K0") + sas("/dev/sdb", "K1") + sas("/dev/sdc", "K2")));
  auto r = run("confchg");
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(get("HDD_SCHEDULE 2", "address"), "0x0000000000012040");
  EXPECT_EQ(get("HDD_SCHEDULE 2", "serial_number"), "K2");
  EXPECT_EQ(get("HDD_SCHEDULE 0", "address"), "0x0000000000000000");
  std::string hist = kit::read_file(tree.log + "/patstat0.txt");
  EXPECT_NE(hist.find("[Change Configuration] Target Device: CPU,/dev/sda,/dev/sdb,/dev/sdc\n"),
            std::string::npos);
}

TEST_F(ScheduleProgram, FailuresSendE3823) {
  // The collector must exist before the first run so that it receives the event. wait_for() counts
  // from here over all runs, which is why the second failure waits for 2.
  kit::EventCollector events(tree.pipe);
  // reload without a schedule and without the device configuration.
  auto r = run("reload");
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_TRUE(events.wait_for(1));
  EXPECT_EQ(events.lines()[0], "E3823:Patrol schedule creation failed.");
  // The failed reload left a schedule with the CPU and memory sections only.
  EXPECT_EQ(get("CPU_SCHEDULE", "cpu_exe"), "ON");
  // The missing count shows that the schedule was left incomplete.
  EXPECT_EQ(get("TEST_SCHEDULE", "hdd_all_num"), "(none)");

  // confchg with a schedule but without the device configuration: the schedule stays as it
  // was, with its disk addresses.
  tree.put(tree.data, "devconf_new.xml", xml(disks(2)));
  // Starts from the incomplete schedule of the failed reload, and confchg has to make a full one
  // from it with exit code 0.
  ASSERT_EQ(run("confchg").exit_code, 0);
  qlx::WritePrivateProfileString("HDD_SCHEDULE 1", "address", "0x0000000000000400", sche());
  // Taken after the address was written, so the comparison at the end also covers that address.
  std::string before = kit::read_file(sche());
  ::unlink((tree.data + "/devconf_new.xml").c_str());
  r = run("confchg");
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_TRUE(events.wait_for(2));
  EXPECT_EQ(events.lines()[1], "E3823:Patrol schedule creation failed.");
  EXPECT_EQ(kit::read_file(sche()), before);
  // QLXstart never fails.
  EXPECT_EQ(run("QLXstart").exit_code, 0);
}

}  // namespace
