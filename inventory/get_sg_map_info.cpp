/*
 * Builds the table that leads from a disk or changer name to the /dev/sg* name of the same device.
 * get_info first opens the generic devices and keeps the SCSI address of those that answer in a
 * work list. scan_dev_type then asks the /dev/sd* and /dev/sch* devices for their addresses, and
 * find_dev_in_sg_arr matches them against that list. The work list must be complete before the
 * scans, since they only mark entries and add none.
 */
#include <fcntl.h>

#include "inventory/cancel.h"
#include "inventory/inv_log.h"
#include "inventory/qlx_ioctl.h"
#include "inventory/scsi_info.h"
#include "testprog/scsi.h"

namespace qlx::inventory {

namespace {

using testprog::make_dev_name;

constexpr int kSgLetterNames = 4096;
constexpr int kSgNumberNames = 256;
// Upper bounds only: scan_dev_type stops at the first name it cannot open.
constexpr int kDiskNames = 18278;
constexpr int kChangerNames = 32;

// Asks a generic device for its address; true with the entry filled.
bool probe_sg(const std::string& name, my_map_info& entry) {
  // Thousands of names may be tried, so a cancel is looked for before each of them.
  check_cancel();
  QLX_ioctl dev;
  if (dev.Open(name, O_RDONLY, O_NONBLOCK) != 0) return false;
  sg_scsi_id id{};
  if (dev.IoControl(SG_GET_SCSI_ID, &id) != 0) return false;
  // Kind 0 and number -1 stand until scan_dev_type finds a disk or changer at the same address.
  entry = my_map_info{.used = true, .kind = 0, .number = -1, .id = id, .sg_name = name};
  return true;
}

}  // namespace

int get_sg_map_info::find_dev_in_sg_arr(int idlun, int bus, int last,
                                        const std::vector<my_map_info>& work) {
  // The low three bytes hold id, lun and channel: 0x00010203 gives id 3, lun 2 and channel 1. The
  // host number is not in this word and comes separately as bus.
  const int id = idlun & 0xff, lun = (idlun >> 8) & 0xff, channel = (idlun >> 16) & 0xff;
  for (int i = 0; i < last && i < static_cast<int>(work.size()); ++i) {
    const my_map_info& e = work[static_cast<size_t>(i)];
    if (e.used && e.id.host_no == bus && e.id.scsi_id == id && e.id.lun == lun &&
        e.id.channel == channel) {
      return i;
    }
  }
  return -1;
}

void get_sg_map_info::scan_dev_type(const std::string& base, int count, bool digits, int kind,
                                    int last, std::vector<my_map_info>& work) {
  for (int n = 0; n < count; ++n) {
    check_cancel();
    const std::string name = make_dev_name(base, n, digits);
    QLX_ioctl dev;
    if (dev.Open(name, O_RDONLY, O_NONBLOCK) != 0) {
      // This is also how a scan ends in the ordinary case, at the first name behind the last
      // device, so the line appears even when all devices were read.
      INV_ERROR(0, "get_sg_map_info::scan_dev_type()  Open(%s) was failed. [%s]", name.c_str(),
                dev.get_last_detail_message().c_str());
      return;
    }
    my_scsi_idlun idlun;
    if (dev.IoControl(testprog::kScsiIoctlGetIdlun, &idlun) != 0) {
      INV_ERROR(
          0,
          "get_sg_map_info::scan_dev_type()  IoControl(SCSI_IOCTL_GET_IDLUN[%s]) was failed. [%s]",
          name.c_str(), dev.get_last_detail_message().c_str());
      return;
    }
    int bus = 0;
    if (dev.IoControl(testprog::kScsiIoctlGetBusNumber, &bus) != 0) {
      // clang-format off
      INV_ERROR(0, "get_sg_map_info::scan_dev_type()  IoControl(SCSI_IOCTL_GET_BUS_NUMBER[%s]) was failed. [%s]", name.c_str(), dev.get_last_detail_message().c_str());
      // clang-format on
      return;
    }
    // A device without a generic counterpart gives -1 and is passed over; the scan goes on with
    // the next name.
    int at = find_dev_in_sg_arr(idlun.dev_id, bus, last, work);
    if (at >= 0) {
      work[static_cast<size_t>(at)].kind = kind;
      work[static_cast<size_t>(at)].number = n;
    }
  }
}

int get_sg_map_info::get_info(std::vector<dev_sg_table_s>& table) {
  INV_INFO(0, "get_sg_map_info::get_info()  Start Make /dev/sg*, /dev/sd* Map Infomation.");
  std::vector<my_map_info> work;
  table.clear();
  // A name that does not answer leaves a gap but does not end this loop, unlike the scans in
  // scan_dev_type.
  for (int n = 0; n < kSgLetterNames && work.size() < kDevSgTableMax; ++n) {
    my_map_info entry;
    if (probe_sg(make_dev_name("/dev/sg", n, false), entry)) work.push_back(std::move(entry));
  }
  // Numbered names are tried only when no lettered name answered, so the two naming styles never
  // mix in one table.
  if (work.empty()) {
    for (int n = 0; n < kSgNumberNames; ++n) {
      my_map_info entry;
      if (probe_sg(make_dev_name("/dev/sg", n, true), entry)) work.push_back(std::move(entry));
    }
  }
  const int last = static_cast<int>(work.size());
  scan_dev_type("/dev/sd", kDiskNames, false, kKindDisk, last, work);
  scan_dev_type("/dev/sch", kChangerNames, true, kKindChanger, last, work);

  for (size_t i = 0; i < work.size(); ++i) {
    const my_map_info& e = work[i];
    dev_sg_table_s out;
    out.sg_name = e.sg_name;
    if (e.kind == kKindDisk) {
      // Base name and digits flag must be the same as in the scan calls above, or the number would
      // turn into a different device name.
      out.dev_name = make_dev_name("/dev/sd", e.number, false);
    } else if (e.kind == kKindChanger) {
      out.dev_name = make_dev_name("/dev/sch", e.number, true);
    } else {
      // An unmatched generic device still gets a row, under a made-up name: "/dev/sg0" without its
      // first 4 characters gives "RAID/sg0".
      out.dev_name = "RAID" + (e.sg_name.size() > 4 ? e.sg_name.substr(4) : std::string());
    }
    // clang-format off
    INV_INFO(0, "get_sg_map_info::get_info()  dev_sg_table[%04d] : Port=%04d Bus=%04d Target=%04d Lun=%04d : dev_name=\"%s\" -> sg_name=\"%s\"", static_cast<int>(i), e.id.host_no, e.id.channel, e.id.scsi_id, e.id.lun, out.dev_name.c_str(), out.sg_name.c_str());
    // clang-format on
    table.push_back(std::move(out));
  }
  INV_INFO(0, "get_sg_map_info::get_info()  End Make /dev/sg*, /dev/sd* Map Infomation.");
  return 0;
}

}  // namespace qlx::inventory
