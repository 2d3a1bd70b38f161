/*
 * Sends a SCSI INQUIRY to devices found under PCI adapters and stores the answers as hexadecimal
 * "_ScsiCDB" records. get_info first loads the page code table and the map from device names to
 * /dev/sg* names, then walks the adapters and the Target_Id devices of each. get_disk_info leaves
 * out tape names, finds the generic name and picks the FC or SCSI path by the adapter's class
 * code; both paths end in get_sg_inquiry_info. A device that cannot be opened or queried is
 * logged, and the walk goes on.
 */
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "inventory/cancel.h"
#include "inventory/inv_log.h"
#include "inventory/prenode_list_iterator.h"
#include "inventory/qlx_ioctl.h"
#include "inventory/scsi_info.h"

namespace qlx::inventory {

namespace {

constexpr const char* kClassFc = "0C0400";
constexpr const char* kClassScsi = "010000";

// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char above 0x7F can have.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

int get_scsicdb_info::get_info() {
  INV_INFO(0, "get_scsicdb_info::get_info()  Start Get SCSI CDB Information.");
  // Without the page code table the whole step ends here, before a device is touched.
  if (vpd_.read() != 0) return -1;
  std::vector<dev_sg_table_s> table;
  get_sg_map_info().get_info(table);

  prenode_list_iterator adapters;
  if (adapters.set_search("_PciDevice", "device_class") == 0) {
    for (; adapters.check() == 0; adapters.next()) {
      const prenode* adapter = adapters.get();
      const std::string class_code = adapter->get_value_str();
      prenode_list_iterator disks;
      if (disks.set_search_index("Target_Id", "dev_special_file", adapter->get_index_str()) != 0) {
        continue;
      }
      for (; disks.check() == 0; disks.next()) {
        check_cancel();
        // Nothing comes back from this call, so a failing device neither stops the loop nor
        // changes the return value 0.
        get_disk_info(class_code, *disks.get(), table);
      }
    }
  }
  INV_INFO(0, "get_scsicdb_info::get_info()  End Get SCSI CDB Information.");
  return 0;
}

void get_scsicdb_info::get_disk_info(const std::string& class_code, const prenode& disk,
                                     const std::vector<dev_sg_table_s>& table) {
  const std::string& name = disk.get_value_str();
  const std::string& index = disk.get_index_str();
  if (name.starts_with("/dev/nst")) {
    INV_INFO(0, "get_scsicdb_info::get_info()  %s;%s[%s] : \"%s\" was NST.", "Target_Id",
             "dev_special_file", index.c_str(), name.c_str());
    return;
  }
  if (name.starts_with("/dev/st")) {
    INV_INFO(0, "get_scsicdb_info::get_info()  %s;%s[%s] : \"%s\" was ST.", "Target_Id",
             "dev_special_file", index.c_str(), name.c_str());
    return;
  }
  SCSICDB_INFO info{.device_name = name, .sg_name = {}, .index = index};
  for (const dev_sg_table_s& e : table) {
    // An entry with an empty device name marks the end of the table; entries behind it are not
    // looked at.
    if (e.dev_name.empty()) break;
    if (e.dev_name == name) {
      info.sg_name = e.sg_name;
      break;
    }
  }
  if (info.sg_name.empty()) {
    // clang-format off
    INV_ERROR(0, "get_scsicdb_info::get_info()  /dev/sg* Name was not found. scsicdb->device_name=\"%s\".", name.c_str());
    // clang-format on
    return;
  }
  INV_INFO(0, "get_scsicdb_info::get_info()  scsicdb->device_name=\"%s\", scsicdb->sg_name=\"%s\"",
           name.c_str(), info.sg_name.c_str());
  // Stored before the inquiry, so the device name stays on record when the inquiry fails or the
  // class code matches neither branch.
  g_prenode_list.add("_ScsiCDB", "device_name", index, name);
  // The comparison is exact, including the upper-case "C" in the constant. Both branches ask for
  // the standard inquiry data, with EVPD and page code 0.
  if (class_code == kClassFc) {
    get_fc_info(info);
  } else if (class_code == kClassScsi) {
    get_scsi_info(info);
  }
}

int get_scsicdb_info::get_fc_info(const SCSICDB_INFO& info) {
  INV_INFO(0, "get_scsicdb_info::get_fc_info(%s)  Start Get FC Information.", info.sg_name.c_str());
  int rc = get_sg_inquiry_info(0, 0, info);
  INV_INFO(0, "get_scsicdb_info::get_fc_info(%s)  End Get FC Information.", info.sg_name.c_str());
  return rc;
}

int get_scsicdb_info::get_scsi_info(const SCSICDB_INFO& info) {
  INV_INFO(0, "get_scsicdb_info::get_scsi_info(%s)  Start Get SCSI Information.",
           info.sg_name.c_str());
  return get_sg_inquiry_info(0, 0, info);
}

int get_scsicdb_info::get_sg_inquiry_info(int evpd, int page_code, const SCSICDB_INFO& info) {
  // clang-format off
  INV_INFO(0, "get_scsicdb_info::get_sg_inquiry_info(%s)  Start Get INQUIRY Information. EVPD=0x%02x. Page Code=0x%02x.", info.sg_name.c_str(), evpd, page_code);
  // clang-format on
  QLX_sg_io dev;
  if (dev.Open(info.sg_name, O_RDONLY, O_NONBLOCK) != 0) {
    INV_ERROR(0, "get_scsicdb_info::get_sg_inquiry_info()  Open(%s) was failed. [%s]",
              info.sg_name.c_str(), dev.get_last_detail_message().c_str());
    return -1;
  }
  // Byte 0 is the INQUIRY operation code and byte 4 the allocation length. That length, 0xFF, has
  // to agree with the dxfer_len of 255 set below.
  std::array<unsigned char, 6> cdb = {
      0x12, static_cast<unsigned char>(evpd), static_cast<unsigned char>(page_code), 0x00, 0xFF,
      0x00};
  // Zeroed because all 255 bytes are dumped below however few the device returns; the rest then
  // shows as zeros.
  std::array<unsigned char, 1024> data{};
  sg_io_hdr_t hdr{};
  hdr.cmd_len = cdb.size();
  hdr.cmdp = cdb.data();
  hdr.dxfer_len = 255;
  hdr.dxferp = data.data();
  if (dev.Request(&hdr) != 0) {
    INV_ERROR(0, "get_scsicdb_info::get_sg_inquiry_info()  Request(SG_IO[%s]) was failed. [%s]",
              info.sg_name.c_str(), dev.get_last_detail_message().c_str());
    return -1;
  }
  char right[32];
  // Page code 0 gives the record name "inquiry_00", and 0x83 would give "inquiry_83".
  std::snprintf(right, sizeof right, "inquiry_%02X", page_code);
  // 255 bytes at two digits each take 510 characters, which leaves room for the terminating NUL.
  std::array<char, 512> hex{};
  classlib::bintohex(hex.data(), data.data(), hex.size(), 255, nullptr,
                     classlib::HexOutput::Append);
  g_prenode_list.add("_ScsiCDB", right, info.index, hex.data());
  // clang-format off
  INV_INFO(0, "get_scsicdb_info::get_sg_inquiry_info(%s)  End Get INQUIRY Information. EVPD=0x%02x. Page Code=0x%02x.", info.sg_name.c_str(), evpd, page_code);
  // clang-format on
  return 0;
}

std::optional<std::pair<unsigned char, unsigned char>> get_scsicdb_info::get_fc_page_code(
    const std::string& index) const {
  const prenode* model = g_prenode_list.get("Target_Id", "model", index);
  if (!model) {
    INV_ERROR(0, "get_scsicdb_info::get_fc_page_code()  %s;%s[%s] was not found.", "Target_Id",
              "model", index.c_str());
    return std::nullopt;
  }
  const prenode* vendor = g_prenode_list.get("Target_Id", "vendor", index);
  if (!vendor) {
    INV_ERROR(0, "get_scsicdb_info::get_fc_page_code()  %s;%s[%s] was not found.", "Target_Id",
              "vendor", index.c_str());
    return std::nullopt;
  }
  // The table lookup is case-sensitive, so both parts are put in upper case, in the key's order of
  // product before vendor: model "abc" and vendor "xyz" look for "ABC", TAB, "XYZ".
  return vpd_.get_page_code(upper(model->get_value_str()) + "\t" + upper(vendor->get_value_str()));
}

}  // namespace qlx::inventory
