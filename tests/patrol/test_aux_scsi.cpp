// Patrol's SCSI helpers: RAID names and three-digit numbers, the /proc/scsi/scsi parser on a
// fixture with its check against the sg map, and TEST UNIT READY and INQUIRY through the
// runtime's SCSI request on a scripted device behind the device seam.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <deque>

#include <gtest/gtest.h>

#include "patrol/aux_scsi.h"
#include "patrol_fixture.h"
#include "tests/kit/kit.h"

namespace {

using namespace qlx::patrol;
using patrol_test::Rig;
using qlx::testprog::ScsiDisk;

// Four devices of three lines each, of which two are usable: the CD-ROM has the wrong type, and
// the id 1000 is longer than the three digits c2dec accepts. BIG DISK has a blank inside, so a
// model cannot be read as a single word.
const char* kProcScsi =
    "Attached devices:\n"
    "Host: scsi0 Channel: 00 Id: 00 Lun: 00\n"
    "  Vendor: SEAGATE  Model: ST300            Rev: 0002\n"
    "  Type:   Direct-Access                    ANSI  SCSI revision: 05\n"
    "Host: scsi0 Channel: 00 Id: 01 Lun: 00\n"
    "  Vendor: TEAC     Model: DV-28E           Rev: 1.0A\n"
    "  Type:   CD-ROM                           ANSI  SCSI revision: 05\n"
    "Host: scsi2 Channel: 01 Id: 12 Lun: 03\n"
    "  Vendor: ACME     Model: BIG DISK         Rev: 01\n"
    "  Type:   Direct-Access                    ANSI  SCSI revision: 06\n"
    "Host: scsi3 Channel: 00 Id: 1000 Lun: 00\n"
    "  Vendor: ACME     Model: TOO LONG ID      Rev: 01\n"
    "  Type:   Direct-Access                    ANSI  SCSI revision: 06\n";

TEST(AuxScsi, RaidNamesAndThreeDigitNumbers) {
  // The prefix RAID/ is exchanged for /dev/, and other names pass unchanged, even one shorter than
  // the prefix.
  EXPECT_EQ(conv_devpath("RAID/sg3"), "/dev/sg3");
  EXPECT_EQ(conv_devpath("/dev/sda"), "/dev/sda");
  EXPECT_EQ(conv_devpath("RAI"), "RAI");
  // One to three digits are accepted, leading zeros included. A sign, a blank, a letter, a fourth
  // digit or an empty text gives -1, which cannot be mistaken for a value.
  struct Case {
    const char* text;
    int value;
  } cases[] = {{"0", 0},     {"00", 0}, {"7", 7},   {"123", 123}, {"999", 999},
               {"1000", -1}, {"", -1},  {"1a", -1}, {"-1", -1},   {" 1", -1}};
  for (const auto& c : cases) EXPECT_EQ(c2dec(c.text), c.value) << c.text;
}

TEST(AuxScsi, ProcScsiParserTakesDirectAccessDevices) {
  auto table = make_scsiid_data(kProcScsi);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].host, 0);
  EXPECT_EQ(table[0].id, 0);
  EXPECT_EQ(table[0].vendor, "SEAGATE");
  EXPECT_EQ(table[0].model, "ST300");
  EXPECT_EQ(table[1].host, 2);
  EXPECT_EQ(table[1].channel, 1);
  EXPECT_EQ(table[1].id, 12);
  EXPECT_EQ(table[1].lun, 3);
  EXPECT_EQ(table[1].model, "BIG DISK");
  // A Host line without the Vendor and Type lines behind it makes no entry.
  EXPECT_TRUE(make_scsiid_data("Host: scsi0 Channel: 00 Id: 00 Lun: 00\n").empty());
  EXPECT_TRUE(make_scsiid_data("Attached devices:\n").empty());
}

TEST(AuxScsi, ProcScsiCheckedAgainstTheSgMapAndKept) {
  Rig r;
  std::string fixture = r.tree.put(r.tree.temp, "scsi", kProcScsi);
  std::vector<ScsiDisk::MapEntry> map(2);
  map[0].valid = 1;  // scsi0 0:0:0
  map[1].valid = 1;
  map[1].host = 2;
  map[1].channel = 1;
  map[1].id = 12;
  map[1].lun = 3;
  // The result is the number of devices in the file that the map lacks: 0 here, and 1 once the
  // second map entry is no longer valid.
  EXPECT_EQ(check_proc_scsi(*r.p, map, {fixture}), 0);
  // The file's text is also copied unchanged to pat_scsi.log.
  EXPECT_EQ(kit::read_file(r.tree.log + "/pat_scsi.log"), kProcScsi);
  map[1].valid = -1;  // a node that failed does not count
  EXPECT_EQ(check_proc_scsi(*r.p, map, {fixture}), 1);
  EXPECT_NE(r.p->log_buffer("pat_trc")->find("ACME BIG DISK not in the sg map"), std::string::npos);
  // An unreadable file gives -1, so it is not taken for a count.
  EXPECT_EQ(check_proc_scsi(*r.p, map, {r.tree.temp + "/none"}), -1);
  ASSERT_FALSE(r.events.empty());
  EXPECT_EQ(r.events.back(), "E3899:<<file name = " + r.tree.temp + "/none>>\n");
}

// A device that answers from a script: each command takes the next answer (or the last).
struct Answer {
  int status = 0;  // SCSI status
  int sense_key = 0, asc = 0;
  int host_status = 0;
};

class ScriptedDevice : public qlx::testprog::DeviceOps {
 public:
  std::deque<Answer> answers;
  std::vector<uint8_t> opcodes;
  uint8_t peripheral = 0x00;
  // INQUIRY has fixed fields of 8 and 16 characters filled with blanks. The copying in sg_io takes
  // exactly that many, so replacements must be padded to the same length.
  std::string vendor = "SEAGATE ", product = "ST300           ";
  int opened = 0, closed = 0;
  bool fail_open = false;

  int open(const std::string&, int) override {
    if (fail_open) {
      errno = ENOENT;
      return -1;
    }
    ++opened;
    // Hands out a real descriptor, so that the close below works on something valid, while no
    // command ever goes to it.
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  int close(int fd) override {
    ++closed;
    return ::close(fd);
  }
  int sg_io(int, sg_io_hdr_t* h) override {
    opcodes.push_back(h->cmdp[0]);
    Answer a = answers.empty() ? Answer{} : answers.front();
    // The last answer stays in the queue. A script with one failure therefore fails for as long as
    // it is asked, and an empty one gives good status.
    if (answers.size() > 1) answers.pop_front();
    h->status = static_cast<unsigned char>(a.status);
    h->host_status = static_cast<unsigned short>(a.host_status);
    // A check condition, status 0x02, comes with the driver's flag for sense data being present,
    // as the sg driver sets it.
    h->driver_status = a.status == 0x02 ? 0x08 : 0;
    if (a.status == 0x02 && h->sbp) {
      std::memset(h->sbp, 0, h->mx_sb_len);
      // Sense data in the fixed format: 0x70 in byte 0, the key in byte 2 and the additional code
      // in byte 12. The 14 bytes reported as written cover all three.
      h->sbp[0] = 0x70;
      h->sbp[2] = static_cast<unsigned char>(a.sense_key);
      h->sbp[12] = static_cast<unsigned char>(a.asc);
      h->sb_len_wr = 14;
    }
    if (a.status == 0 && h->cmdp[0] == 0x12 && h->dxferp) {
      auto* b = static_cast<uint8_t*>(h->dxferp);
      // The caller's buffer must hold at least 48 bytes, because the serial number is copied to
      // offset 36 and is 12 long.
      std::memset(b, 0, h->dxfer_len);
      b[0] = peripheral;
      std::memcpy(b + 8, vendor.data(), 8);
      std::memcpy(b + 16, product.data(), 16);
      std::memcpy(b + 32, "0002", 4);
      std::memcpy(b + 36, "SER123      ", 12);
    }
    return 0;
  }
  int get_scsi_id(int, sg_scsi_id*) override { return -1; }
  int get_idlun(int, int*) override { return -1; }
  int get_bus_number(int, int*) override { return -1; }
  std::optional<std::string> module_list() override { return std::nullopt; }
};

// Status 0x02 with sense key 6, a unit attention, as a device gives it after a reset.
constexpr Answer kUnitAttention{0x02, 6, 0x29, 0};

TEST(AuxScsi, UnitAttentionIsRepeatedUpToFourMoreTimes) {
  // Five tries are the limit. Four attentions leave the fifth try to succeed; with five of them
  // the good answer at the end of the script is never reached.
  struct Case {
    int attentions;
    int result;
    int tries;
  } cases[] = {{0, 0, 1}, {1, 0, 2}, {4, 0, 5}, {5, -1, 5}};
  for (const auto& c : cases) {
    Rig r;
    ScriptedDevice dev;
    for (int i = 0; i < c.attentions; ++i) dev.answers.push_back(kUnitAttention);
    dev.answers.push_back(Answer{});
    ScsiCommander cmd(dev);
    ASSERT_EQ(cmd.open("/dev/sg0"), 0);
    EXPECT_EQ(cmd.scsi_cmd_exec(*r.p, ScsiCommander::Command::TestUnitReady), c.result)
        << c.attentions;
    EXPECT_EQ(cmd.tries(), c.tries) << c.attentions;
    EXPECT_EQ(dev.opcodes, std::vector<uint8_t>(static_cast<size_t>(c.tries), 0x00));
    std::string trc = *r.p->log_buffer("pat_trc");
    if (c.result != 0) {
      EXPECT_NE(trc.find("USCSI ( Test Unit Ready ) [status:02h] [sense key:06h] failed."),
                std::string::npos)
          << trc;
      EXPECT_NE(trc.find("Trace out. function [ scsi_cmd_exec ] ( X )"), std::string::npos);
    } else {
      // Attentions that were overcome by repeating leave no failure line in the trace.
      EXPECT_EQ(trc.find("USCSI"), std::string::npos);
    }
  }
}

TEST(AuxScsi, OtherFailuresAreNotRepeated) {
  Rig r;
  ScriptedDevice dev;
  dev.answers = {Answer{0x02, 3, 0x11, 0}};  // medium error
  ScsiCommander cmd(dev);
  ASSERT_EQ(cmd.open("/dev/sg0"), 0);
  EXPECT_EQ(cmd.scsi_cmd_exec(*r.p, ScsiCommander::Command::Inquiry), -1);
  // The single answer would also be given to a second try, so the count of 1 shows that there was
  // none.
  EXPECT_EQ(cmd.tries(), 1);
  EXPECT_NE(r.p->log_buffer("pat_trc")->find("USCSI ( Inquiry ) [status:02h] [sense key:03h]"),
            std::string::npos);
}

TEST(AuxScsi, HddInfoAcceptsDirectAccessTargets) {
  NonTargetTable table;
  // Vendor and product are entered with their padding, at the full width of the INQUIRY fields.
  table.pairs = {{"SEAGATE ", "ST-BAD          "}};
  struct Case {
    uint8_t peripheral;
    const char* product;
    int expect;
  } cases[] = {
      {0x00, "ST300           ", 1}, {0x05, "ST300           ", 0}, {0x00, "ST-BAD          ", 0}};
  for (const auto& c : cases) {
    Rig r;
    // Without this bit the dump checked further down would not be expected in pat_dbg0.log.
    r.p->entry_cmd |= kDebugBit;
    ScriptedDevice dev;
    dev.peripheral = c.peripheral;
    dev.product = c.product;
    dev.answers = {kUnitAttention, Answer{}};
    ScsiCommander cmd(dev);
    EXPECT_EQ(cmd.get_hddinfo(*r.p, "/dev/sg1", table), c.expect) << c.product;
    // Test Unit Ready comes first and is repeated for the attention; INQUIRY follows once the
    // device is ready.
    EXPECT_EQ(dev.opcodes, (std::vector<uint8_t>{0x00, 0x00, 0x12}));
    EXPECT_EQ(dev.opened, 1);
    // The device is closed once in the refused cases too, not just when the target is accepted.
    EXPECT_EQ(dev.closed, 1);
    // The names are stored without their padding, and they are filled in even when the result is
    // 0.
    EXPECT_EQ(cmd.vendor, "SEAGATE");
    EXPECT_EQ(cmd.revision, "0002");
    EXPECT_EQ(cmd.serial, "SER123");
    std::string dbg = kit::read_file(r.tree.log + "/pat_dbg0.log");
    EXPECT_NE(dbg.find(" size: 00000024\n"), std::string::npos) << dbg;  // 36 bytes dumped
    EXPECT_NE(dbg.find("SEAGATE"), std::string::npos);
  }
  Rig r;
  ScriptedDevice dev;
  dev.fail_open = true;
  ScsiCommander cmd(dev);
  // A failed open gives -1, apart from 0 for a device that was reached but is no target.
  EXPECT_EQ(cmd.get_hddinfo(*r.p, "/dev/sg9", table), -1);
  EXPECT_NE(r.p->log_buffer("pat_trc")->find("  file name : /dev/sg9 "), std::string::npos);
}

}  // namespace
