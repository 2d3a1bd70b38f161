/*
 * Runs the command named by KESTREL_COMMAND_NAME and stores its output lines as "_kestrel;info"
 * records indexed from 0; if the command cannot be started, the error code is returned and the end
 * trace is not written.
 */
#include "common/classes/utility_classes/globals.h"
#include "inventory/cancel.h"
#include "inventory/classlib.h"
#include "inventory/inv_log.h"
#include "inventory/prenode_list.h"
#include "inventory/system_info.h"

namespace qlx::inventory {

int get_kestrel_info::get_info() {
  INV_INFO(0, "get_kestrel_info::get_info() : Start Get TRELD Infomation.");
  const std::string command = classlib::program_ini_data().get_value_str("KESTREL_COMMAND_NAME");
  int rc = for_each_command_line(command, CommandUse::Getter, [](const std::string& line, int n) {
    g_prenode_list.add("_kestrel", "info", n, line);
  });
  if (rc != 0) return rc;
  check_cancel();
  INV_INFO(0, "get_kestrel_info::get_info() : End Get TRELD Infomation.");
  return 0;
}

}  // namespace qlx::inventory
