#include <cstdio>
#include <vector>

#include "inventory/cancel.h"
#include "inventory/classlib.h"
#include "inventory/inv_log.h"
#include "inventory/prenode_list.h"
#include "inventory/system_info.h"

namespace qlx::inventory {

namespace {

std::string& root_storage() {
  static std::string root;
  return root;
}

// A field read as sscanf "%d" reads it (leading digits count).
bool leading_number(const std::string& field, int& out) {
  return std::sscanf(field.c_str(), "%d", &out) == 1;
}

}  // namespace

void set_sysfs_root(std::string root) { root_storage() = std::move(root); }
const std::string& sysfs_root() { return root_storage(); }

int for_each_command_line(const std::string& command, CommandUse use,
                          const std::function<void(const std::string&, int)>& fn) {
  QLX_pipe pipe;
  if (pipe.open(command, "r") != 0) {
    if (use == CommandUse::Getter)
      INV_ERROR(0, "Execution of a command[ %s ] went wrong.", command.c_str());
    else
      INV_ERROR(0, "Execution of a Command[ %s ] went wrong.", command.c_str());
    return -1;
  }
  std::vector<char> buf(1024);
  for (int n = 0; std::fgets(buf.data(), static_cast<int>(buf.size()), pipe.fp()); ++n) {
    check_cancel();
    std::string line(buf.data());
    classlib::del_tail_chars(line, "\r\n");
    INV_INFO(0, "Command[ %s ] Line[%d] : %s", command.c_str(), n, line.c_str());
    fn(line, n);
  }
  pipe.close();
  return 0;
}

int get_wwname_info::get_info() {
  INV_INFO(0, "get_wwname_info::get_info() : Start Get WWName Infomation.");
  const std::string& r = sysfs_root();
  get_wwname_lin_info("find " + r + "/sys/class/scsi_host/host*/port_name 2>&1",
                      r + "/sys/class/scsi_host/host%/%", 2, 1, "server");
  get_wwname_lin_info("find " + r + "/proc/scsi/lpfc/* 2>&1", r + "/proc/scsi/lpfc/%", 1, 1, "io");
  get_wwname_lin_info("find " + r + "/proc/scsi/vhba*/* 2>&1", r + "/proc/scsi/vhba%/%", 2, 2,
                      "io");
  get_wwname_remote_lin_info("find " + r + "/sys/class/fc_remote_ports/rport-*:*-*/port_name 2>&1",
                             r + "/sys/class/fc_remote_ports/rport-%:%-%/%", "io");
  get_wwname_remote_lin_info(
      "find " + r + "/sys/class/fc_remote_ports/rport-*:*-*/scsi_target_id 2>&1",
      r + "/sys/class/fc_remote_ports/rport-%:%-%/%", "_target_id");
  INV_INFO(0, "get_wwname_info::get_info() : End Get WWName Infomation.");
  return 0;
}

int get_wwname_info::get_wwname_lin_info(const std::string& command, const std::string& pattern,
                                         int fields, int number_field, const std::string& right) {
  INV_INFO(0, "get_wwname_info::get_wwname_lin_info() : Start Get %s;%s Infomation.", "_WWName_Lin",
           right.c_str());
  std::vector<std::string> parts;
  int rc = for_each_command_line(command, CommandUse::Search, [&](const std::string& line, int) {
    int number = 0;
    if (classlib::ultra_sscanf(line, pattern, parts) != fields ||
        !leading_number(parts[static_cast<size_t>(number_field - 1)], number)) {
      return;
    }
    output_wwname_info(line, "_WWName_Lin", right, std::to_string(number));
  });
  if (rc != 0) return rc;
  INV_INFO(0, "get_wwname_info::get_wwname_lin_info() : End Get %s;%s Infomation.", "_WWName_Lin",
           right.c_str());
  return 0;
}

int get_wwname_info::get_wwname_remote_lin_info(const std::string& command,
                                                const std::string& pattern,
                                                const std::string& right) {
  INV_INFO(
      0, "get_wwname_info::get_wwname_remote_lin_info() : Start Get WWName_Remote_Lin Infomation.");
  std::vector<std::string> parts;
  int rc = for_each_command_line(command, CommandUse::Search, [&](const std::string& line, int) {
    int h = 0, b = 0, r = 0;
    if (classlib::ultra_sscanf(line, pattern, parts) != 4 || !leading_number(parts[0], h) ||
        !leading_number(parts[1], b) || !leading_number(parts[2], r)) {
      return;
    }
    output_wwname_info(line, "_WWName_Remote_Lin", right,
                       std::to_string(h) + "." + std::to_string(b) + "." + std::to_string(r));
  });
  if (rc != 0) return rc;
  INV_INFO(0,
           "get_wwname_info::get_wwname_remote_lin_info() : End Get WWName_Remote_Lin Infomation.");
  return 0;
}

int get_wwname_info::output_wwname_info(const std::string& path, const std::string& left,
                                        const std::string& right, const std::string& prefix) {
  INV_INFO(0, "get_wwname_info::output_wwname_info(Path=%s) : Start Output %s;%s[%s.x] Infomation.",
           path.c_str(), left.c_str(), right.c_str(), prefix.c_str());
  auto_fp fp;
  if (fp.open(path, "r") != 0) {
    INV_ERROR(0, "Open Path[ %s ] went wrong.", path.c_str());
    return -1;
  }
  std::vector<char> buf(1024);
  for (int n = 0; std::fgets(buf.data(), static_cast<int>(buf.size()), fp.fp()); ++n) {
    check_cancel();
    std::string line(buf.data());
    classlib::del_tail_chars(line, "\r\n");
    INV_INFO(0, "Path[%s] Line[%d] : %s", path.c_str(), n, line.c_str());
    std::string index = prefix + "." + std::to_string(n);
    if (index.size() > 63) index.resize(63);
    try {
      g_prenode_list.add(left, right, index, line);
    } catch (int code) {
      // An lpfc adapter and a vhba host of the same number give the same index: the line
      // found first stays, as the archive step keeps its first record.
      if (code != 305) throw;
      INV_ERROR(0, "%s;%s[%s] is already exist.", left.c_str(), right.c_str(), index.c_str());
    }
  }
  INV_INFO(0, "get_wwname_info::output_wwname_info(Path=%s) : End Output %s;%s[%s.x] Infomation.",
           path.c_str(), left.c_str(), right.c_str(), prefix.c_str());
  return 0;
}

}  // namespace qlx::inventory
