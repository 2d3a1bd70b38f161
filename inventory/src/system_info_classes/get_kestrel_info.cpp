/*
 * Runs the command named in the program's ini data and stores its output as _kestrel;info records,
 * indexed from 0 in reading order. A command that prints nothing adds no record and still counts
 * as success.
 */
#include <vector>

#include "common/classes/utility_classes/globals.h"
#include "inventory/src/node_info_classes/prenode_list.h"
#include "inventory/src/source/cancel.h"
#include "inventory/src/source/classlib.h"
#include "inventory/src/source/inv_log.h"
#include "inventory/src/system_info_classes/system_info.h"

namespace qlx::inventory {

int get_kestrel_info::get_info() {
  INV_INFO(0, "get_kestrel_info::get_info() : Start Get TRELD Infomation.");
  const std::string command = classlib::program_ini_data().get_value_str("KESTREL_COMMAND_NAME");
  QLX_pipe pipe;
  if (pipe.open(command, "r") != 0) {
    INV_ERROR(0, "Execution of a command[ %s ] went wrong.", command.c_str());
    return -1;
  }
  std::vector<char> buf(1024);
  for (int n = 0; std::fgets(buf.data(), static_cast<int>(buf.size()), pipe.fp()); ++n) {
    // Cancel is checked before each line is stored and once more after the last.
    check_cancel();
    std::string line(buf.data());
    // Removes both line-end characters, so neither the trace nor the record holds a line break.
    classlib::del_tail_chars(line, "\r\n");
    INV_INFO(0, "Command[ %s ] Line[%d] : %s", command.c_str(), n, line.c_str());
    g_prenode_list.add("_kestrel", "info", n, line);
  }
  check_cancel();
  INV_INFO(0, "get_kestrel_info::get_info() : End Get TRELD Infomation.");
  pipe.close();
  return 0;
}

}  // namespace qlx::inventory
