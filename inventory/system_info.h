#pragma once
// The live facts of HostInventory after the archive step: the multipath command's output
// (get_kestrel_info), the FC port names (get_wwname_info) and the SCSI INQUIRY data
// (get_scsicdb_info), run in this order by system_info_collector.
#include <functional>
#include <string>

namespace qlx::inventory {

class system_info_collector {
 public:
  virtual ~system_info_collector() = default;
  // Runs the three getters, ignoring their results; 0.
  int collect();
};

class get_kestrel_info {
 public:
  virtual ~get_kestrel_info() = default;
  // The _kestrel;info records of KESTREL_COMMAND_NAME's output lines; 0, or -1 when the
  // command cannot be started.
  int get_info();
};

class get_wwname_info {
 public:
  virtual ~get_wwname_info() = default;
  // The five searches; 0.
  int get_info();
  // One search for local port names: lines matching the pattern with `fields` fields, of
  // which field `number_field` (from 1) is the adapter number.
  int get_wwname_lin_info(const std::string& command, const std::string& pattern, int fields,
                          int number_field, const std::string& right);
  // One search for remote port files ("rport-h:b-r").
  int get_wwname_remote_lin_info(const std::string& command, const std::string& pattern,
                                 const std::string& right);
  // One record per line of the file; 0, or -1 when it cannot be opened.
  int output_wwname_info(const std::string& path, const std::string& left, const std::string& right,
                         const std::string& prefix);
};

// The directory the FC searches treat as "/" (empty: the real root). A test seam: the
// program never sets it.
void set_sysfs_root(std::string root);
const std::string& sysfs_root();

// Which "cannot be started" line a command's reader writes: the kestrel getter's or the
// port-name searches'.
enum class CommandUse { Getter, Search };
// Runs `command` through the shell and hands each line of its output (line end removed,
// traced) with its 0-based number to `fn`, checking for a cancel before each; -1 when the
// command cannot be started.
int for_each_command_line(const std::string& command, CommandUse use,
                          const std::function<void(const std::string&, int)>& fn);

}  // namespace qlx::inventory
