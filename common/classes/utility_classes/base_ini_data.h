#pragma once
// base_ini_data: a declared-key INI table with the keys every class-based program shares
// (log rename retry, throttle, trace log, error log; optionally dump files). A program
// derives its settings class from it, sets the log head name and adds its own keys.
#include <string>
#include <string_view>

#include "common/classes/utility_classes/ini_analyzer.h"

namespace qlx::classlib {

class base_ini_data {
 public:
  base_ini_data() = default;
  virtual ~base_ini_data() = default;

  // The head name of the log file defaults ("HostInventory" gives
  // "%QLX_log%/HostInventoryTrace.log") and of the generated file's banner.
  void set_loghead_name(std::string name) { loghead_name_ = std::move(name); }
  const std::string& get_loghead_name() const { return loghead_name_; }

  // Append the common keys (RENAME_RETRY_*, SLEEP_*, TRC_*, ERR_*) or the dump keys (DUMP_*)
  // with their comment items. 0, or -1 with an error line when no head name is set.
  int add_table_common();
  int add_table_dump();

  // 0 when TRC_OPTN, ERR_OPTN, SLEEP_OPTN, RENAME_RETRY_OPTN, DUMP_OPTN respectively is 1,
  // -1 otherwise (an undeclared key throws kIniUnknownKey).
  int is_output_trclog() const;
  int is_output_errlog() const;
  int is_use_sleep() const;
  int is_use_rename_retry() const;
  int is_use_dump() const;

  // Writes the default INI file of the table, with this head name in its banner, to the INI
  // path of g_param (globals.h). 0 or -1.
  int genini(const std::string& head_name);

  // The item table.
  ini_analyzer& ini() { return ini_; }
  const ini_analyzer& ini() const { return ini_; }
  const std::string& get_value_str(std::string_view name) const { return ini_.get_value_str(name); }
  long get_value_num(std::string_view name) const { return ini_.get_value_num(name); }

 private:
  int flag_is_one(std::string_view name) const;

  ini_analyzer ini_;
  std::string loghead_name_;
};

}  // namespace qlx::classlib
