#pragma once
// HostInventory: the collector step of the device-configuration pipeline that turns the
// management software's archive and the host's multipath, FC and SCSI facts into
// SysArchive.txt.
//
//   HostInventory -h | -i <ini_file> [-mb] [-a] | -g <ini_file>
#include <csignal>
#include <string>

#include "common/classes/utility_classes/base_ini_data.h"
#include "common/classes/utility_classes/parameter_analyzer.h"
#include "common/classes/utility_classes/tracelog.h"
#include "inventory/cancel.h"
#include "inventory/classlib.h"
#include "inventory/prenode_list.h"

namespace qlx::inventory {

// The settings of HostInventory: the common keys of the class library and the collector's.
class sysinfo_ini_data : public classlib::base_ini_data {
 public:
  ~sysinfo_ini_data() override = default;
  // Empties the item table and declares every key with its default.
  int init_table();
  // init_table, then reads the INI file; 0, or -1 when it cannot be opened or has no
  // [COMMAND_ARGUMENTS] section.
  int init(const std::string& path);
  // 0 when OUTPUT_OPTN is 1, -1 otherwise.
  int is_output_xml_file() const;
};

// The process-wide objects, created in this order (the class library's g_log_trc first,
// g_param last).
extern classlib::tracelog g_log_err;
extern sysinfo_ini_data g_ini_data;

// The program: options, dispatch, the run and its end; the exit code.
int host_inventory_main(int argc, char** argv);
// Writes SysArchive.txt from the record list as the dump table says; 0 or -1.
int write_sys_archive();

}  // namespace qlx::inventory
