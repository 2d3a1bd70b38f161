// The live facts: the multipath command's lines, the FC port-name files, the SCSI device
// map and the INQUIRY records (devices from the kit's SCSI emulator).
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <set>

#include "inventory/qlx_ioctl.h"
#include "inventory/scsi_info.h"
#include "inventory/system_info.h"
#include "tests/inventory/inv_fixture.h"
#include "tests/kit/scsi_emu.h"
#include "tests/testprog/emu_ops.h"

namespace {

using qlx::inventory::dev_sg_table_s;
using qlx::inventory::g_prenode_list;
using qlx::inventory::get_kestrel_info;
using qlx::inventory::get_scsicdb_info;
using qlx::inventory::get_sg_map_info;
using qlx::inventory::get_wwname_info;
using qlx::inventory::QLX_sg_io;

using testprog_tests::EmuOps;

// ASSERT_TRUE needs a void function and returns only from this one, so a refused configuration
// marks the test as failed while the calling test goes on.
void configure(kit::ScsiEmulator& emu, const std::string& config) {
  std::string why;
  ASSERT_TRUE(emu.configure(config, &why)) << why;
}

TEST(SystemInfo, KestrelLinesBecomeRecords) {
  inv_test::InvEnv env;
  // The three lines cover a plain line feed, a carriage return with line feed, and standard error.
  // The records hold the text without its line end, numbered from 0 in the order of output.
  std::string script =
      env.put("kestrel", "#!/bin/sh\necho \"line one\"\nprintf 'two\\r\\n'\necho oops >&2\n");
  chmod(script.c_str(), 0755);
  // The redirection is part of the configured command, which is how the line written to standard
  // error becomes record 2.
  env.reread({{"KESTREL_COMMAND_NAME", script + " info 2>&1"}});
  EXPECT_EQ(get_kestrel_info().get_info(), 0);
  EXPECT_EQ(inv_test::records(),
            "_kestrel;info\t0\tline one\n_kestrel;info\t1\ttwo\n_kestrel;info\t2\toops\n");
  EXPECT_NE(env.trace().find("Command[ " + script + " info 2>&1 ] Line[1] : two"),
            std::string::npos);
  EXPECT_EQ(env.trace().find("ended abnormally"), std::string::npos);

  // The list is global and still holds the three records of the first command; without this the
  // size check below would count them too.
  g_prenode_list.clear();
  env.reread({{"KESTREL_COMMAND_NAME", env.dir + "/no-such-kestrel info 2>&1"}});
  // The shell can't find the command and exits with 127. A wait status carries the exit code in
  // its second byte, so the trace shows 0x7f00, yet get_info() still returns 0.
  EXPECT_EQ(get_kestrel_info().get_info(), 0);
  ASSERT_EQ(g_prenode_list.size(), 1u);  // the shell's complaint is the one line
  EXPECT_NE(g_prenode_list.items().begin()->second.get_value_str().find("no-such-kestrel"),
            std::string::npos);
  // Its failed end is traced; the run goes on.
  EXPECT_NE(env.trace().find("E FFFF : Command[ " + env.dir +
                             "/no-such-kestrel info 2>&1 ] ended abnormally. (status=0x7f00)"),
            std::string::npos)
      << env.trace();
}

TEST(SystemInfo, FcPortNameFiles) {
  inv_test::InvEnv env;
  env.put("root/sys/class/scsi_host/host3/port_name", "0x10000090fa000003\n");
  // An empty line is kept and counted: it becomes 4.0 with an empty value, and 0x2 on the second
  // line becomes 4.1.
  env.put("root/sys/class/scsi_host/host4/port_name", "\n0x2\n");
  // A host without a port_name file gives no record, so no key starting with 5 is expected.
  env.put("root/sys/class/scsi_host/host5/proc_name", "other\n");
  // Files below /proc/scsi are keyed by their file name and recorded as "io", whereas the sysfs
  // hosts are recorded as "server".
  env.put("root/proc/scsi/lpfc/1", "lpfc line\n");
  env.put("root/proc/scsi/vhba0/2", "vhba line\n");
  env.put("root/sys/class/fc_remote_ports/rport-0:0-1/port_name", "0x50060e8000000001\n");
  env.put("root/sys/class/fc_remote_ports/rport-0:0-1/scsi_target_id", "4\n");
  // The name doesn't hold three numbers, so no key can be made of it and the expected records
  // leave it out.
  env.put("root/sys/class/fc_remote_ports/rport-x:0-1/port_name", "ignored\n");
  // One root stands in front of both /sys and /proc, so the test never depends on the adapters of
  // the machine it runs on.
  qlx::inventory::set_sysfs_root(env.dir + "/root");
  EXPECT_EQ(get_wwname_info().get_info(), 0);
  EXPECT_EQ(inv_test::records(),
            "_WWName_Lin;io\t1.0\tlpfc line\n"
            "_WWName_Lin;io\t2.0\tvhba line\n"
            "_WWName_Lin;server\t3.0\t0x10000090fa000003\n"
            "_WWName_Lin;server\t4.0\t\n"
            "_WWName_Lin;server\t4.1\t0x2\n"
            "_WWName_Remote_Lin;_target_id\t0.0.1.0\t4\n"
            "_WWName_Remote_Lin;io\t0.0.1.0\t0x50060e8000000001\n");
}

TEST(SystemInfo, NoFcAdaptersGiveNoRecords) {
  inv_test::InvEnv env;
  // The directory is never created. Missing paths count as a machine without adapters: result 0,
  // no records and no error line in the trace.
  qlx::inventory::set_sysfs_root(env.dir + "/empty");
  EXPECT_EQ(get_wwname_info().get_info(), 0);
  EXPECT_TRUE(g_prenode_list.empty());
  EXPECT_EQ(env.trace().find(" E "), std::string::npos) << env.trace();
}

TEST(SystemInfo, UnreadablePortFileIsSkipped) {
  inv_test::InvEnv env;
  // Called directly with a named file, the method does report one it can't open, with -1 and a
  // trace line.
  EXPECT_EQ(get_wwname_info().output_wwname_info(env.dir + "/none", "_WWName_Lin", "io", "1"), -1);
  EXPECT_NE(env.trace().find("Open Path[ " + env.dir + "/none ] went wrong."), std::string::npos);
}

TEST(SystemInfo, DeviceMapMatchesDisksBySCSIAddress) {
  inv_test::InvEnv env;
  kit::ScsiEmulator emu;
  // The numbers are crossed on purpose: sg1 belongs to the first disk, and sg0 has an address that
  // no disk node answers for. A pairing by position would give sg0 the name /dev/sda.
  configure(emu,
            "device sg=0 sd=5 addr=2:0:0:0 blocks=8 sd_missing\n"
            "device sg=1 sd=0 addr=1:0:3:0 blocks=8\n");
  EmuOps io(emu);
  qlx::inventory::set_device_ops(&io);
  std::vector<dev_sg_table_s> table;
  EXPECT_EQ(get_sg_map_info().get_info(table), 0);
  ASSERT_EQ(table.size(), 2u);
  // A generic device without a matching disk stays in the table, under "RAID/" and its node's
  // name.
  EXPECT_EQ(table[0].dev_name, "RAID/sg0");
  EXPECT_EQ(table[0].sg_name, "/dev/sg0");
  EXPECT_EQ(table[1].dev_name, "/dev/sda");
  EXPECT_EQ(table[1].sg_name, "/dev/sg1");
  std::string trace = env.trace();
  EXPECT_NE(trace.find("dev_sg_table[0001] : Port=0001 Bus=0000 Target=0003 Lun=0000 : "
                       "dev_name=\"/dev/sda\" -> sg_name=\"/dev/sg1\""),
            std::string::npos);
  // The disk scan ends at the first missing disk, the changer scan at /dev/sch0.
  EXPECT_NE(trace.find("get_sg_map_info::scan_dev_type()  Open(/dev/sdb) was failed. "
                       "[open(/dev/sdb) was failed. Return Code=0xffffffff. : No such file or "
                       "directory]"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("Open(/dev/sch0) was failed."), std::string::npos);
  // Letter names were tried (and found nothing), so the numbered names were tried too.
  std::set<std::string> opened(io.opened.begin(), io.opened.end());
  EXPECT_TRUE(opened.count("/dev/sga"));
  // Nothing exists beyond sg1, yet sg255 was tried: unlike the disk scan, the numbered scan
  // doesn't end at the first missing node.
  EXPECT_TRUE(opened.count("/dev/sg255"));
}

// A device whose generic node has a letter name: the numbered names are never tried.
class LetterIo : public qlx::testprog::DeviceOps {
 public:
  int open(const std::string& path, int) override {
    // The path is noted before the answer is chosen, so failed attempts are listed as well.
    opened.push_back(path);
    // 1000 is a made-up descriptor; it works because the other operations of this class ignore the
    // descriptor they get.
    if (path == "/dev/sga") return 1000;
    errno = ENOENT;
    return -1;
  }
  int close(int) override { return 0; }
  // The comma operator sets errno first and then returns -1, as a failing ioctl would.
  int sg_io(int, sg_io_hdr_t*) override { return errno = ENOTTY, -1; }
  // Success with an all-zero address is enough to put the device into the map; no disk node opens,
  // so nothing can match it.
  int get_scsi_id(int, sg_scsi_id* id) override {
    *id = sg_scsi_id{};
    return 0;
  }
  int get_idlun(int, int*) override { return errno = ENOTTY, -1; }
  int get_bus_number(int, int*) override { return errno = ENOTTY, -1; }
  std::optional<std::string> module_list() override { return std::nullopt; }
  std::vector<std::string> opened;
};

TEST(SystemInfo, LetterNamedGenericDevicesSkipNumberedNames) {
  inv_test::InvEnv env;
  LetterIo io;
  qlx::inventory::set_device_ops(&io);
  std::vector<dev_sg_table_s> table;
  get_sg_map_info().get_info(table);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].dev_name, "RAID/sga");
  // The single hit at /dev/sga is what suppresses the numbered scan; in the test before, no letter
  // name opened and the numbers were tried.
  for (const std::string& p : io.opened) EXPECT_NE(p, "/dev/sg0");
}

TEST(SystemInfo, ErrorCategories) {
  // In fixed format sense data (0x70) the sense key is in byte 2 and the additional code in byte
  // 12. Key 6 is a unit attention; code 0x29 (reset) gives category 2, while 0x28 in the next
  // array gives 1.
  const unsigned char fixed_ua29[18] = {0x70, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29, 0};
  const unsigned char fixed_ua28[18] = {0x70, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x28, 0};
  const unsigned char fixed_rec[18] = {0x70, 0, 0x01};
  // Descriptor format (0x72) moves the key to byte 1 and the additional code to byte 2, so the
  // same condition must be found at other offsets.
  const unsigned char desc_ua29[8] = {0x72, 0x06, 0x29, 0};
  // Twelve bytes end at index 11, before the additional code, so this unit attention can't be told
  // apart and is expected as 98.
  const unsigned char fixed_short[12] = {0x70, 0, 0x06};
  // Sense data counts when either the status or the driver value announces it: {0x22, 0, 0} and
  // {0, 0, 0x08} are both classified by their sense bytes. A check condition without sense gives
  // 98, a timeout from host (3) or driver (0x06) gives 3, and other failures give 99.
  struct Case {
    int status, host, driver;
    const unsigned char* sense;
    int len;
    int category;
  } cases[] = {
      {0, 0, 0, nullptr, 0, 0},           {0x02, 0, 0x08, fixed_ua29, 18, 2},
      {0x02, 0, 0x08, fixed_ua28, 18, 1}, {0x02, 0, 0x08, fixed_rec, 18, 4},
      {0x02, 0, 0x08, desc_ua29, 8, 2},   {0x02, 0, 0x08, fixed_short, 12, 98},
      {0x02, 0, 0, nullptr, 0, 98},       {0x22, 0, 0, fixed_rec, 18, 4},
      {0, 0, 0x08, fixed_ua29, 18, 2},    {0, 3, 0, nullptr, 0, 3},
      {0, 0, 0x06, nullptr, 0, 3},        {0, 7, 0, nullptr, 0, 99},
      {0x18, 0, 0, nullptr, 0, 99},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QLX_sg_io::sg_err_category(c.status, c.host, c.driver, c.sense, c.len), c.category)
        << c.status << " " << c.host << " " << c.driver;
  }
}

// A device answering every SG_IO with a unit attention (power on / reset).
class UnitAttentionIo : public qlx::testprog::DeviceOps {
 public:
  int open(const std::string&, int) override { return 1000; }
  int close(int) override { return 0; }
  int get_scsi_id(int, sg_scsi_id*) override { return errno = ENOTTY, -1; }
  int get_idlun(int, int*) override { return errno = ENOTTY, -1; }
  int get_bus_number(int, int*) override { return errno = ENOTTY, -1; }
  std::optional<std::string> module_list() override { return std::nullopt; }
  int sg_io(int, sg_io_hdr_t* h) override {
    // This also checks the request: the test fills in only the command and data fields, so
    // Request() has to supply these four. A wrong one gives EINVAL, and the expected message with
    // code 2 would not appear.
    if (h->interface_id != 'S' || h->timeout != 5000 || h->dxfer_direction != SG_DXFER_FROM_DEV ||
        h->mx_sb_len != 32) {
      errno = EINVAL;
      return -1;
    }
    const unsigned char sense[18] = {0x70, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29};
    std::memcpy(h->sbp, sense, sizeof sense);
    // The length written tells the caller how much of its 32-byte sense buffer is valid, here 18
    // bytes.
    h->sb_len_wr = sizeof sense;
    h->status = 0x02;
    h->driver_status = 0x08;
    // The call itself succeeds; the failure is visible only in the status fields of the header.
    return 0;
  }
};

TEST(SystemInfo, UnitAttentionFailsTheRequestWithCategory2) {
  inv_test::InvEnv env;
  UnitAttentionIo io;
  qlx::inventory::set_device_ops(&io);
  QLX_sg_io dev;
  ASSERT_EQ(dev.Open("/dev/sg0", O_RDONLY, O_NONBLOCK), 0);
  // Byte 4 of the INQUIRY command is the allocation length; 0xff is 255, the size of the data
  // buffer below.
  unsigned char cdb[6] = {0x12, 0, 0, 0, 0xff, 0};
  unsigned char data[255];
  sg_io_hdr_t h{};
  h.cmd_len = 6;
  h.cmdp = cdb;
  h.dxfer_len = sizeof data;
  h.dxferp = data;
  EXPECT_EQ(dev.Request(&h), -1);
  EXPECT_EQ(dev.get_last_detail_message(),
            "IoControl(SG_IO) was failed. [SG Error Code=0x00000002]");
  // Only the requests of the device seam reach the device.
  int word = 0;
  EXPECT_EQ(dev.IoControl(0x5401, &word), -1);
  EXPECT_EQ(dev.get_last_detail_message(),
            "ioctl() was failed. Return Code=0xffffffff. : Inappropriate ioctl for device");
  // The device would answer ENOTTY here. "Bad address" shows that the null argument is refused
  // before the device is asked.
  EXPECT_EQ(dev.IoControl(SG_GET_SCSI_ID, nullptr), -1);
  EXPECT_EQ(dev.get_last_detail_message(),
            "ioctl() was failed. Return Code=0xffffffff. : Bad address");
  EXPECT_EQ(dev.Close(), 0);
  // The first Close() gave up the descriptor, so a second one has nothing to close and fails, as
  // does the request after it.
  EXPECT_EQ(dev.Close(), -1);
  EXPECT_EQ(dev.IoControl(SG_IO, &h), -1);
  EXPECT_EQ(dev.get_last_detail_message(), "Device File was not opened.");
}

TEST(SystemInfo, InquiryRecordsOfDisksBehindFcAndScsiAdapters) {
  inv_test::InvEnv env;
  std::string io_table = env.put("io.def", "[VPD_PAGE_CODE]\nDISK\tVEND\t80\t83\n");
  env.reread({{"IO_UNIT_TABLE_FILE_NAME", io_table}});
  kit::ScsiEmulator emu;
  configure(emu,
            "memlog\n"
            "device sg=0 sd=0 addr=0:0:0:0 blocks=8\n"
            "device sg=1 sd=1 addr=0:0:1:0 blocks=8\n"
            "device sg=2 sd=2 addr=0:0:2:0 blocks=8\n");
  EmuOps io(emu);
  qlx::inventory::set_device_ops(&io);
  // The class codes decide the route: 0C0400 is a Fibre Channel adapter, 010000 a SCSI one and
  // 020000 a network card. The keys 1 to 3 are the adapter numbers with which the Target_Id keys
  // below begin.
  g_prenode_list.add("_PciDevice", "device_class", "1", "0C0400");
  g_prenode_list.add("_PciDevice", "device_class", "2", "010000");
  g_prenode_list.add("_PciDevice", "device_class", "3", "020000");
  g_prenode_list.add("Target_Id", "dev_special_file", "1.0.0", "/dev/sda");
  g_prenode_list.add("Target_Id", "dev_special_file", "1.0.1", "/dev/sdx");   // not mapped
  g_prenode_list.add("Target_Id", "dev_special_file", "1.0.2", "/dev/nst0");  // a tape
  g_prenode_list.add("Target_Id", "dev_special_file", "1.0.3", "/dev/st0");
  g_prenode_list.add("Target_Id", "dev_special_file", "2.1", "/dev/sdb");
  g_prenode_list.add("Target_Id", "dev_special_file", "3.1", "/dev/sdc");  // no INQUIRY
  // No adapter 12 is listed. The first number must match as a whole: taken as a mere prefix, "1"
  // would claim this disk for the first adapter.
  g_prenode_list.add("Target_Id", "dev_special_file", "12.1", "/dev/sdc");

  EXPECT_EQ(get_scsicdb_info().get_info(), 0);

  // The emulator's INQUIRY data (96 bytes), in 510 hexadecimal digits.
  const std::string hex = kit::emu_inquiry_hex(kit::EmuDevice{});
  // The buffer is 255 bytes, two digits each, so 510. The 96 bytes of data fill the first 192
  // digits, and the remaining 318 must be zeros.
  ASSERT_EQ(hex.size(), 510u);
  ASSERT_EQ(hex.substr(192), std::string(318, '0'));
  ASSERT_NE(g_prenode_list.get("_ScsiCDB", "inquiry_00", "1.0.0"), nullptr);
  EXPECT_EQ(g_prenode_list.get("_ScsiCDB", "inquiry_00", "1.0.0")->get_value_str(), hex);
  EXPECT_EQ(g_prenode_list.get("_ScsiCDB", "device_name", "1.0.0")->get_value_str(), "/dev/sda");
  EXPECT_EQ(g_prenode_list.get("_ScsiCDB", "inquiry_00", "2.1")->get_value_str(), hex);
  // A disk behind the network class still gets its name recorded, but no INQUIRY data. The
  // unmapped disk, the tape and the unknown adapter get neither.
  EXPECT_EQ(g_prenode_list.get("_ScsiCDB", "device_name", "3.1")->get_value_str(), "/dev/sdc");
  EXPECT_EQ(g_prenode_list.get("_ScsiCDB", "inquiry_00", "3.1"), nullptr);
  EXPECT_EQ(g_prenode_list.get("_ScsiCDB", "device_name", "1.0.1"), nullptr);
  EXPECT_EQ(g_prenode_list.get("_ScsiCDB", "device_name", "1.0.2"), nullptr);
  EXPECT_EQ(g_prenode_list.get("_ScsiCDB", "device_name", "12.1"), nullptr);

  std::string trace = env.trace();
  for (const char* line : {
           "get_scsicdb_info::get_info()  /dev/sg* Name was not found. "
           "scsicdb->device_name=\"/dev/sdx\".",
           "get_scsicdb_info::get_info()  Target_Id;dev_special_file[1.0.2] : \"/dev/nst0\" was "
           "NST.",
           "get_scsicdb_info::get_info()  Target_Id;dev_special_file[1.0.3] : \"/dev/st0\" was ST.",
           "get_scsicdb_info::get_fc_info(/dev/sg0)  Start Get FC Information.",
           "get_scsicdb_info::get_scsi_info(/dev/sg1)  Start Get SCSI Information.",
           "get_scsicdb_info::get_sg_inquiry_info(/dev/sg0)  End Get INQUIRY Information. "
           "EVPD=0x00. Page Code=0x00.",
       }) {
    EXPECT_NE(trace.find(line), std::string::npos) << line;
  }
  // Exactly the two INQUIRY commands, to sg0 and sg1.
  auto commands = emu.commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].sg, 0);
  EXPECT_EQ(commands[1].sg, 1);
  EXPECT_EQ(commands[0].cdb, (std::vector<uint8_t>{0x12, 0, 0, 0, 0xff, 0}));
}

TEST(SystemInfo, MissingIoUnitTableSkipsTheScsiStep) {
  inv_test::InvEnv env;
  env.reread({{"IO_UNIT_TABLE_FILE_NAME", env.dir + "/none.def"}});
  LetterIo io;
  qlx::inventory::set_device_ops(&io);
  // An adapter and a device are both present, so the missing table alone is what stops the step,
  // before a device is opened or a record is added.
  g_prenode_list.add("_PciDevice", "device_class", "1", "0C0400");
  g_prenode_list.add("Target_Id", "dev_special_file", "1.0", "/dev/sga");
  EXPECT_EQ(get_scsicdb_info().get_info(), -1);
  EXPECT_TRUE(io.opened.empty());
  EXPECT_EQ(g_prenode_list.size(), 2u);
}

}  // namespace

namespace {

TEST(SystemInfo, FcPageCodeOfADiskModel) {
  inv_test::InvEnv env;
  std::string io_table = env.put("io.def", "[VPD_PAGE_CODE]\nDISK MODEL\tVEND\t80\t83\n");
  env.reread({{"IO_UNIT_TABLE_FILE_NAME", io_table}});
  // The table is read by get_info, which stops early without adapters.
  LetterIo io;
  qlx::inventory::set_device_ops(&io);
  // The object is kept because the table read by get_info() is used by get_fc_page_code() later on
  // the same object.
  get_scsicdb_info info;
  ASSERT_EQ(info.get_info(), 0);
  // Model and vendor are in another letter case than in the table and must match all the same. The
  // table's "80" and "83" are read as hexadecimal.
  g_prenode_list.add("Target_Id", "model", "1.0", "Disk Model");
  g_prenode_list.add("Target_Id", "vendor", "1.0", "vend");
  auto codes = info.get_fc_page_code("1.0");
  ASSERT_TRUE(codes);
  EXPECT_EQ(codes->first, 0x80);
  EXPECT_EQ(codes->second, 0x83);
  EXPECT_FALSE(info.get_fc_page_code("2.0"));
  EXPECT_NE(env.trace().find("get_scsicdb_info::get_fc_page_code()  Target_Id;model[2.0] was not "
                             "found."),
            std::string::npos);
}

}  // namespace
