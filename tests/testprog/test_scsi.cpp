// SCSI generic access on the emulated disks: mapping, identification, capacity rules, reads,
// the sense-based reports and the sense table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testprog/scsi.h"
#include "testprog/util.h"
#include "tests/kit/kit.h"
#include "tests/kit/shipped.h"
#include "tests/testprog/emu_ops.h"

using namespace qlx::testprog;
using testprog_tests::EmuOps;

namespace {

// Runs the SCSI disk code against emulated devices and checks what it returns, reports and traces.
// Each test describes its devices and faults in a configuration text; Disk gives it to the
// emulator, which ScsiDisk reaches through EmuOps. The usual order is sg_device_setup() to find
// the sg node for rt.dev_name, tp_device_init() to identify the disk, then the reads. A failure
// shows in three places that the tests compare: the return value with its error category, the
// texts collected in rt.eset, and the trace file.
struct Disk {
  kit::QlxTree tree;
  // The order of the members matters: ops refers to emu, and disk refers to rt and ops, so each
  // must be built after what it uses and destroyed before it.
  kit::ScsiEmulator emu;
  EmuOps ops{emu};
  std::string records = tree.temp + "/records";
  int fd;
  Runtime rt{RuntimeHooks{.now_us = {},
                          .sleep_us = {},
                          .exit = [](int status) { throw ExitRequest{status}; },
                          .close_device = {},
                          .write_lba_file = {},
                          .cancel = {}}};
  ScsiDisk disk{rt, ops};

  explicit Disk(const std::string& config, const std::string& dev = "/dev/sda") {
    std::string why;
    // A mistake in a test's configuration shows here with its reason, and not later as a puzzling
    // device error.
    EXPECT_TRUE(emu.configure("memlog\n" + config, &why)) << why;
    fd = open(records.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    rt.writer().set_fd(fd);
    rt.writer().setup("diskprobe", " ");
    rt.module_name = "diskprobe";
    rt.dev_name = dev;
    rt.mode = 1;
    rt.path_dir = tree.data;
    rt.trace_file = tree.log + "/hddot_log";
    rt.debug_file = tree.log + "/hddod_log";
    // Both files must be in path_dir before a command fails: the texts for sense codes come from
    // one, the actions from the other.
    for (const char* f : {"hdd_e_sense.txt", "onl_msge.txt"}) {
      tree.put(tree.data, f, kit::read_file(kit::shipped_file(f)));
    }
    EXPECT_EQ(rt.get_msgtbl("onl_msge.txt"), 0);
    // Seconds. Kept short so that a stalled command cannot hold up the tests; the stall test
    // lowers it further.
    disk.dev.params.timeout = 2;
  }
  ~Disk() { close(fd); }
  std::string trace() { return kit::read_file(tree.log + "/hddot_log.0"); }
  std::string free_line(int i) { return rt.eset.free_msgs[1][i]; }
};

}  // namespace

TEST(ScsiNames, MakeDevName) {
  EXPECT_EQ(make_dev_name("/dev/sd", 0, false), "/dev/sda");
  EXPECT_EQ(make_dev_name("/dev/sd", 25, false), "/dev/sdz");
  // Letters count like spreadsheet columns, without a zero digit: 0 to 25 have one letter, 26 to
  // 701 two, 702 to 18277 three.
  EXPECT_EQ(make_dev_name("/dev/sd", 26, false), "/dev/sdaa");
  EXPECT_EQ(make_dev_name("/dev/sd", 701, false), "/dev/sdzz");
  EXPECT_EQ(make_dev_name("/dev/sd", 702, false), "/dev/sdaaa");
  EXPECT_EQ(make_dev_name("/dev/sd", 18277, false), "/dev/sdzzz");
  // Past the last three-letter name, or below zero, a name that fits no disk comes back in place
  // of an error code.
  EXPECT_EQ(make_dev_name("/dev/sd", 18278, false), "/dev/sdxxxx");
  EXPECT_EQ(make_dev_name("/dev/sd", -1, false), "/dev/sdxxxx");
  // With the flag set the number is appended in decimal, and an empty base stands for /dev/sg.
  EXPECT_EQ(make_dev_name("", 12, true), "/dev/sg12");
  EXPECT_EQ(make_dev_name("/dev/sd", 12, true), "/dev/sd12");
  EXPECT_EQ(make_dev_name("/dev/sch", 3, true), "/dev/sch3");
  EXPECT_EQ(make_dev_name("/dev/sg", 27, false), "/dev/sgab");
  for (int i : {0, 25, 26, 701, 702, 18277}) {
    // The emulator has its own naming; if the two differed, the sd= numbers in the configurations
    // would mean other disks.
    EXPECT_EQ(make_dev_name("/dev/sd", i, false), kit::emu_sd_name(i));
  }
}

TEST(ScsiMapping, FailedNodeAtZeroNeverTakesADevice) {
  // sg0 answers no SCSI id (reads as 0:0:0:0); the disk at 0:0:0:0 is sg1.
  Disk d(
      "device sg=0 sd=9 addr=0:0:0:0 blocks=100 scsi_id_errno=19\n"
      "device sg=1 sd=0 addr=0:0:0:0 blocks=100\n"
      "device sg=2 sd=1 addr=0:0:1:0 blocks=100\n");
  std::string phys;
  d.disk.dev.logical = "/dev/sda";
  // The match is made by SCSI address. Were the zeros of the failed sg0 taken as an address, it
  // would come first and win over sg1.
  ASSERT_EQ(d.disk.dev_name_change_sg(phys), 0);
  EXPECT_EQ(phys, "/dev/sg1");
  d.disk.dev.logical = "/dev/sdb";
  ASSERT_EQ(d.disk.dev_name_change_sg(phys), 0);
  EXPECT_EQ(phys, "/dev/sg2");
  EXPECT_NE(d.trace().find("[dev_name_change_sg] No device(/dev/sg0) : No such device errno = 19"),
            std::string::npos);
}

TEST(ScsiMapping, ScanStopsAtTheFifthFailure) {
  // Failures: sg0 (ioctl), sg3, sg4, sg6, sg7 -> the scan ends before sg9.
  Disk d(
      "device sg=0 sd=5 addr=0:0:5:0 blocks=100 scsi_id_errno=5\n"
      "device sg=1 sd=0 addr=0:0:0:0 blocks=100\n"
      "device sg=2 sd=1 addr=0:0:1:0 blocks=100\n"
      "device sg=5 sd=2 addr=1:0:0:0 blocks=100\n"
      "device sg=9 sd=3 addr=2:0:0:0 blocks=100\n",
      "/dev/sdc");
  // sg5 is still reached, since only sg0, sg3 and sg4 have failed by then.
  ASSERT_EQ(d.disk.sg_device_setup(), 0);
  EXPECT_EQ(d.disk.dev.physical, "/dev/sg5");
  d.disk.tp_device_term();
  // The next setup takes its name from here. The old device is closed first and the old error
  // texts are cleared, so what follows belongs to /dev/sdd alone.
  d.rt.dev_name = "/dev/sdd";
  d.rt.eset_init();
  EXPECT_EQ(d.disk.sg_device_setup(), -1);
  EXPECT_EQ(d.rt.eset.title, "Device Name Change Error");
  EXPECT_EQ(d.free_line(0), "Can't find Physical device name");
  // Not even a trace line may mention sg9, which proves the scan stopped and did not merely fail
  // to match.
  EXPECT_EQ(d.trace().find("/dev/sg9"), std::string::npos);
  EXPECT_NE(d.trace().find("sg_name[5]  : /dev/sg5"), std::string::npos);
  // A node that gave no SCSI address keeps its place in the list under a RAID name, so it cannot
  // be taken for a disk.
  EXPECT_NE(d.trace().find("scsi_name[0]: RAID/sg0"), std::string::npos);
}

TEST(ScsiMapping, BadNamesAndMissingDriver) {
  Disk d("device sg=0 sd=0 addr=0:0:0:0 blocks=100 sg_missing\n", "sda");
  // The name lacks /dev/, so it is refused before the missing sg node can matter.
  EXPECT_EQ(d.disk.sg_device_setup(), -1);
  EXPECT_EQ(d.rt.eset.title, "Device Name Error");
  struct {
    std::optional<std::string> modules;
    const char* title;
  } cases[] = {
      {"scsi_mod  245760  3 sg,sd_mod,libata\n", "sg Special Device File(/dev/sg ) Not Found"},
      {"scsi_mod  245760  2 sd_mod,libata\n", "SCSI Generic Driver Not Install"},
  };
  for (const auto& c : cases) {
    Disk e("device sg=0 sd=0 addr=0:0:0:0 blocks=100 sg_missing\n");
    // The users listed for scsi_mod decide the case: with sg among them the driver is loaded and
    // only the device file is missing, without it the driver is not installed.
    e.ops.modules = "Module Size Used by\nsd_mod 1 0\n" + *c.modules;
    ::setenv("QLX_log", e.tree.log.c_str(), 1);
    EXPECT_EQ(e.disk.sg_device_setup(), -1);
    EXPECT_EQ(e.rt.eset.title, c.title);
    EXPECT_EQ(e.free_line(0), "Diagnosis Not Execute");
    // Of the three lines of module text only the one for scsi_mod is saved.
    EXPECT_EQ(kit::read_file(e.tree.log + "/lsmod_for_diag.0"), *c.modules);
    // The file is kept for the next lookup until resume_lsmod removes it.
    e.disk.resume_lsmod();
    EXPECT_FALSE(kit::exists(e.tree.log + "/lsmod_for_diag.0"));
    ::unsetenv("QLX_log");
  }
}

TEST(ScsiIdentify, InquiryAndCapacityRules) {
  struct {
    const char* config;
    int result;
    uint64_t capacity;
    bool cdb16;
  } cases[] = {
      {"device sg=0 sd=0 addr=0:0:0:0 blocks=2097152\n", 0, 2097152, false},
      {"device sg=0 sd=0 addr=0:0:0:0 blocks=1000 bs=4096\n", 0, 1000, false},
      // READ CAPACITY(10) says 0xFFFFFFFF, READ CAPACITY(16) a last LBA below 2^32: refused
      {"device sg=0 sd=0 addr=0:0:0:0 blocks=1000 rc10=0xffffffff\n", -1, 0, false},
      // block sizes that differ: refused
      {"device sg=0 sd=0 addr=0:0:0:0 blocks=0x200000000 rc16bs=4096\n", -1, 0, false},
      {"device sg=0 sd=0 addr=0:0:0:0 blocks=0x200000000\n", 0, 0x200000000ull, true},
      {"device sg=0 sd=0 addr=0:0:0:0 blocks=0x100000000\n", 0, 0x100000000ull, true},
  };
  for (const auto& c : cases) {
    Disk d(c.config);
    // Setup succeeds even for the disks that are refused later: the capacity is judged in
    // tp_device_init().
    ASSERT_EQ(d.disk.sg_device_setup(), 0) << c.config;
    EXPECT_EQ(d.disk.tp_device_init(), c.result) << c.config;
    if (c.result != 0) continue;
    EXPECT_EQ(d.disk.dev.capacity, c.capacity);
    // The 16-byte commands are chosen by size. With 0x100000000 blocks the last LBA is 0xFFFFFFFF,
    // which READ CAPACITY(10) also uses to say "too large", so this size already needs them.
    EXPECT_EQ(d.disk.dev.cdb16, c.cdb16);
    // The vendor keeps its padding to eight characters.
    EXPECT_EQ(d.disk.dev.vendor, "QLXEMU  ");
    EXPECT_EQ(d.disk.dev.serial, "EMU000000001");
  }
}

TEST(ScsiRead, ReadsAndTheSixteenByteCommand) {
  Disk d("device sg=0 sd=0 addr=0:0:0:0 blocks=0x200000000\n");
  ASSERT_EQ(d.disk.sg_device_setup(), 0);
  ASSERT_EQ(d.disk.tp_device_init(), 0);
  std::vector<uint8_t> buf(512 * 4);
  uint64_t lba = 0x1FFFFFFF0ull;
  ASSERT_EQ(d.disk.tp_device_read(lba, 4, buf.data(), buf.size()), 0);
  auto cmds = d.emu.commands();
  ASSERT_FALSE(cmds.empty());
  // 0x88 is READ(16), needed because this LBA does not fit in 32 bits.
  EXPECT_EQ(cmds.back().cdb[0], 0x88);
  EXPECT_EQ(cmds.back().lba, lba);
  EXPECT_EQ(cmds.back().count, 4u);
  // each block holds its LBA
  EXPECT_EQ(buf[512 * 3 + 3], 0x01);
  // The fourth block has LBA 0x1FFFFFFF3, stored in eight bytes with the highest first: byte 3 is
  // 0x01 and byte 7 is 0xF3.
  EXPECT_EQ(buf[512 * 3 + 7], 0xF3);

  Disk small("device sg=0 sd=0 addr=0:0:0:0 blocks=1000\n");
  ASSERT_EQ(small.disk.sg_device_setup(), 0);
  ASSERT_EQ(small.disk.tp_device_init(), 0);
  ASSERT_EQ(small.disk.tp_device_read(10, 2, buf.data(), buf.size()), 0);
  // 0x28 is READ(10), used for a disk whose blocks all fit in 32 bits.
  EXPECT_EQ(small.emu.commands().back().cdb[0], 0x28);
  EXPECT_EQ(buf[7], 10);
}

TEST(ScsiRead, MediumErrorInBothSenseFormats) {
  for (const char* format : {"", " desc"}) {
    Disk d(std::string("device sg=0 sd=0 addr=0:0:0:0 blocks=1000\n"
                       "fault sg=0 first=100 last=100 sk=3 asc=0x11 ascq=0x04") +
           format + "\n");
    ASSERT_EQ(d.disk.sg_device_setup(), 0);
    ASSERT_EQ(d.disk.tp_device_init(), 0);
    std::vector<uint8_t> buf(512 * 8);
    // Blocks 96 to 103 are read and only block 100 is bad, which is enough to fail the whole
    // command.
    ASSERT_EQ(d.disk.tp_device_read(96, 8, buf.data(), buf.size()), -1) << format;
    EXPECT_EQ(d.disk.sg_err_category(), kCatMediumHard);
    EXPECT_EQ(d.rt.eset.title, "Read(10) Command Error");
    EXPECT_EQ(d.free_line(0), "Unrecovered read error.");
    EXPECT_EQ(d.free_line(1), " ");
    EXPECT_EQ(d.free_line(2), "Command Information");
    // The CDB shows the start of the read and its length, 0x60 = 96 and 8 blocks, not the block
    // that failed.
    EXPECT_EQ(d.free_line(3), "  CDB          :28 00 00 00 00 60 00 00 08 00 ");
    EXPECT_EQ(d.free_line(4), "  Command      :Read(10)");
    EXPECT_EQ(d.free_line(5), "Request Sense Data ( STS:0x01, SK:0x03, ASC:0x11, ASCQ:0x04 )");
    // The first sense byte tells the formats apart: 0x70 is fixed, 0x72 is descriptor. The lines
    // around it must be the same for both.
    EXPECT_EQ(d.free_line(6).substr(0, 5), *format ? "  72 " : "  70 ");
    EXPECT_EQ(d.free_line(7), " ");
    // Exx90 from the sense table becomes E3390 because the mode is 1.
    EXPECT_EQ(d.rt.eset.actions[0].first, "E3390");
    EXPECT_EQ(d.rt.eset.actions[0].second,
              "Check the disk /dev/sda and replace it if the error repeats.");
    EXPECT_NE(d.trace().find("00000.#001\n"), std::string::npos);
    EXPECT_NE(d.trace().find("ASC/ASCQ  : LANG:E, TYPE:0x01, MSGNO:Exx90, MSG:Unrecovered"),
              std::string::npos);
  }
}

TEST(ScsiRead, HostErrorsIllegalRequestsAndFaultInjection) {
  Disk d(
      "device sg=0 sd=0 addr=0:0:0:0 blocks=1000\n"
      "fault sg=0 first=10 last=10 status=0 host=1\n");
  ASSERT_EQ(d.disk.sg_device_setup(), 0);
  ASSERT_EQ(d.disk.tp_device_init(), 0);
  std::vector<uint8_t> buf(512 * 8);
  // A host status 1 without a check condition is a time-out category by its code.
  EXPECT_EQ(d.disk.tp_device_read(10, 1, buf.data(), buf.size()), -3);
  // The return value -3 and this title set time-outs apart from errors that the device reports,
  // which give -1.
  EXPECT_EQ(d.rt.eset.title, "Read(10) Command Timeout");
  // Past the end: ILLEGAL REQUEST
  EXPECT_EQ(d.disk.tp_device_read(999, 2, buf.data(), buf.size()), -1);
  // Blocks 999 and 1000 are asked for, but the last one is 999.
  EXPECT_EQ(d.disk.sg_err_category(), kCatIllegalRequest);
  // An unknown operation code
  uint8_t cdb[6] = {0x03};
  EXPECT_EQ(d.disk.sg_dev_ioctl(cdb, 6, SG_DXFER_FROM_DEV, buf.data(), 18), -1);
  // Kept apart from the illegal request above, although both calls return -1.
  EXPECT_EQ(d.disk.sg_err_category(), kCatInvalidOpcode);
  // -debug2: every READ(10) fails without reaching the device
  d.rt.debug2 = true;
  size_t before = d.emu.commands().size();
  EXPECT_EQ(d.disk.tp_device_read(0, 1, buf.data(), buf.size()), -1);
  // The same count as before proves that the failure was made up without sending a command.
  EXPECT_EQ(d.emu.commands().size(), before);
  EXPECT_EQ(d.rt.eset.title, "Read(10) Command Error");
  EXPECT_EQ(d.free_line(0), "Unrecovered read error.");
  // Other commands still reach the disk while reads are made to fail.
  EXPECT_EQ(d.disk.sg_dev_inquiry(), 0);
}

TEST(ScsiRead, StalledCommandsEndAsTimeOuts) {
  // The SG_IO time-out (1 s) ends the stall with DID_TIME_OUT.
  Disk d(
      "device sg=0 sd=0 addr=0:0:0:0 blocks=1000\n"
      "fault sg=0 first=5 last=5 stall_ms=60000\n");
  d.disk.dev.params.timeout = 1;
  ASSERT_EQ(d.disk.sg_device_setup(), 0);
  ASSERT_EQ(d.disk.tp_device_init(), 0);
  std::vector<uint8_t> buf(512);
  EXPECT_EQ(d.disk.tp_device_read(5, 1, buf.data(), buf.size()), -3);
  EXPECT_EQ(d.rt.eset.title, "Read(10) Command Timeout");
  // A command that timed out brings no sense data, so the list starts with the command and has no
  // sense message before it.
  EXPECT_EQ(d.free_line(0), "Command Information");
  EXPECT_EQ(d.rt.eset.actions[0].first, "E3390");
  // A device that ignores the time-out: the alarm at time-out + 2 s marks the command.
  Disk e(
      "device sg=0 sd=0 addr=0:0:0:0 blocks=1000\n"
      "fault sg=0 first=5 last=5 status=0 stall_ms=3500 ignore_timeout\n");
  e.disk.dev.params.timeout = 1;
  ASSERT_EQ(e.disk.sg_device_setup(), 0);
  ASSERT_EQ(e.disk.tp_device_init(), 0);
  EXPECT_EQ(e.disk.tp_device_read(5, 1, buf.data(), buf.size()), -3);
  // The stall lasts 3.5 s and ends with good status, but the alarm fires at 1 + 2 = 3 s. Its count
  // must therefore outweigh the status, or the read would pass as successful.
  EXPECT_GE(g_alarm_count, 1);
  EXPECT_EQ(e.rt.eset.title, "Read(10) Command Timeout");
}

TEST(SenseTable, ParserRules) {
  std::string table = kit::read_file(std::string(TP_FILES_DIR) + "/hdd_e_sense.txt");
  // ASCQ "ANY", two entries of the kind, MSGNO lookup
  SenseEntries e = parse_sense_table(table, 3, 0x11, 0x7, 0);
  EXPECT_EQ(e[0].lang, 'E');
  EXPECT_EQ(e[0].msg, "Unrecovered read error.");
  // The table line holds only an action letter, which a separate MSGNO line turns into the message
  // number.
  EXPECT_EQ(e[0].msgno, "Exx90");
  EXPECT_EQ(e[0].type, 1);
  EXPECT_EQ(e[1].lang, 'J');
  // sense key by mask and value
  EXPECT_EQ(e[2].msg, "Medium error.");
  EXPECT_EQ(e[2].type, 2);
  // no host line for host status 0: the defaults, action C -> Exx91
  EXPECT_EQ(e[4].msg, "The host adapter reported an error.");
  EXPECT_EQ(e[4].msgno, "Exx91");
  EXPECT_EQ(e[5].lang, 'J');
  // An unknown ASC takes the ASC defaults; lower-case language letters are raised.
  std::string lower =
      "asc/ascq  :  e    a   0x30  0x00  0x05  \"lower case\"\n"
      "MSGNO     :  A    Exx90\n";
  SenseEntries l = parse_sense_table(lower, 0, 0x30, 0, 0);
  EXPECT_EQ(l[0].lang, 'E');
  // The action letter is matched in either case too: the entry has "a", the MSGNO line "A".
  EXPECT_EQ(l[0].msgno, "Exx90");
  EXPECT_EQ(l[0].msg, "lower case");
  // Language 0 marks an empty entry, so it has to be tested before the text is used.
  EXPECT_EQ(l[2].lang, 0);  // no sense-key line and no defaults
  SenseEntries u = parse_sense_table(table, 3, 0x44, 0, 0);
  // Sense key 3 is the same as in the first lookup; only the unknown ASC switches to the default
  // text.
  EXPECT_EQ(u[0].msg, "The disk reported an error.");
  EXPECT_EQ(u[0].msgno, "Exx90");
}
