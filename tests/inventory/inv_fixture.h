#pragma once
// In-process fixture of the HostInventory tests: a temporary directory, the settings read
// from an INI file written there, the trace log opened in it, and an empty record list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "common/classes/utility_classes/globals.h"
#include "inventory/host_inventory.h"
#include "inventory/prenode_list.h"
#include "inventory/qlx_ioctl.h"
#include "inventory/system_info.h"
#include "tests/kit/kit.h"

namespace inv_test {

using Keys = std::map<std::string, std::string>;

class InvEnv {
 public:
  // Writes the INI file with SLEEP_OPTN=0 and the given keys and reads it.
  explicit InvEnv(const Keys& keys = {}) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qlxinv.XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    reread(keys);
    qlx::classlib::g_log_trc.open(dir + "/trace.log", 500, 0);
    qlx::inventory::g_prenode_list.clear();
  }
  ~InvEnv() {
    qlx::classlib::g_log_trc.close();
    qlx::inventory::g_prenode_list.clear();
    qlx::inventory::set_device_ops(nullptr);
    qlx::inventory::set_sysfs_root("");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  InvEnv(const InvEnv&) = delete;
  InvEnv& operator=(const InvEnv&) = delete;

  void reread(const Keys& keys) {
    std::string text = "[COMMAND_ARGUMENTS]\nSLEEP_OPTN=0\n";
    for (const auto& [k, v] : keys) text += k + "=" + v + "\n";
    kit::write_file(dir + "/test.ini", text);
    ASSERT_EQ(qlx::inventory::g_ini_data.init(dir + "/test.ini"), 0);
  }
  std::string put(const std::string& name, const std::string& content) const {
    std::string path = dir + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    kit::write_file(path, content);
    return path;
  }
  std::string trace() const {
    qlx::classlib::g_log_trc.flush();  // lines the log still holds
    return kit::read_file(dir + "/trace.log");
  }

  std::string dir;
};

// "name<TAB>index<TAB>value" lines of every record, in key order.
inline std::string records() {
  std::string out;
  for (const auto& [key, node] : qlx::inventory::g_prenode_list.items()) {
    out += node.get_name() + "\t" + node.get_index_str() + "\t" + node.get_value_str() + "\n";
  }
  return out;
}

}  // namespace inv_test
