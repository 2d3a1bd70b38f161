#pragma once
// The SCSI facts of HostInventory: the map from SCSI generic devices to disk and changer
// names (get_sg_map_info), and the standard INQUIRY data of the disks behind FC and SCSI
// adapters (get_scsicdb_info).
#include <scsi/sg.h>

#include <string>
#include <vector>

#include "inventory/def_table_reader.h"
#include "inventory/prenode.h"

namespace qlx::inventory {

inline constexpr size_t kDevSgTableMax = 4096;

// One device-table entry: the device name and its SCSI generic name.
struct dev_sg_table_s {
  std::string dev_name;
  std::string sg_name;
};

// A working entry of the scan.
struct my_map_info {
  bool used = false;
  int kind = 0;     // 0 none, 1 disk /dev/sd, 4 changer /dev/sch
  int number = -1;  // the disk's or changer's number
  sg_scsi_id id{};  // the generic device's address (SG_GET_SCSI_ID)
  std::string sg_name;
};

// The word of SCSI_IOCTL_GET_IDLUN and the host's unique id.
struct my_scsi_idlun {
  int dev_id = 0;  // target id bits 0-7, lun 8-15, channel 16-23
  int host_unique_id = 0;
};

class get_sg_map_info {
 public:
  enum Kind { kKindNone = 0, kKindDisk = 1, kKindChanger = 4 };

  get_sg_map_info() = default;
  virtual ~get_sg_map_info() = default;

  // Fills the table with every generic device; 0.
  int get_info(std::vector<dev_sg_table_s>& table);
  // Marks the working entries that the devices of one kind answer for, named by
  // testprog::make_dev_name (stops at the first device that cannot be opened or does not
  // answer).
  void scan_dev_type(const std::string& base, int count, bool digits, int kind, int last,
                     std::vector<my_map_info>& work);
  // The entry with that address, or -1.
  static int find_dev_in_sg_arr(int idlun, int bus, int last, const std::vector<my_map_info>& work);
};

// The record a disk is found by.
struct SCSICDB_INFO {
  std::string device_name;
  std::string sg_name;
  std::string index;  // of the disk's Target_Id record
};

class get_scsicdb_info {
 public:
  get_scsicdb_info() = default;
  virtual ~get_scsicdb_info() = default;

  // The _ScsiCDB records; 0, or -1 when the IO-unit table cannot be read.
  int get_info();
  int get_fc_info(const SCSICDB_INFO& info);
  int get_scsi_info(const SCSICDB_INFO& info);
  // One INQUIRY into the record _ScsiCDB;inquiry_<page>; 0 or -1.
  int get_sg_inquiry_info(int evpd, int page_code, const SCSICDB_INFO& info);
  // The IO-unit table's page codes of a disk's model and vendor (no caller in the run).
  std::optional<std::pair<unsigned char, unsigned char>> get_fc_page_code(
      const std::string& index) const;

 private:
  // One Target_Id;dev_special_file record behind an adapter of the class code.
  void get_disk_info(const std::string& class_code, const prenode& disk,
                     const std::vector<dev_sg_table_s>& table);

  vpd_page_code_table_reader vpd_;
};

}  // namespace qlx::inventory
