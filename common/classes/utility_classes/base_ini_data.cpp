/*
 * Builds the shared part of a program's settings table, answers questions about its switches and
 * writes it out as a default file. The head name has to be set before either add_table method,
 * because the default log paths are built from it. Declaring keys only gives them their defaults;
 * values from a file arrive when read_ini runs on the same table, and the switch queries then see
 * those. genini goes the other way and passes the item list to ini_generator.
 */
#include "common/classes/utility_classes/base_ini_data.h"

#include "common/classes/utility_classes/globals.h"
#include "common/classes/utility_classes/ini_generator.h"

namespace qlx::classlib {

// Calling this twice on one table throws kIniItemError at RENAME_RETRY_OPTN, since a key may be
// declared only once.
int base_ini_data::add_table_common() {
  if (loghead_name_.empty()) {
    QLX_TRC_ERROR(0, "base_ini_data::add_table_common()  Please call set_loghead_name().");
    return -1;
  }
  const char* head = loghead_name_.c_str();
  // The leading line feed puts a blank line before the group in the generated file, because the
  // generator copies comment texts unchanged.
  ini_.add_item_comment("\n# Log Rename Retry");
  ini_.add_item_num("RENAME_RETRY_OPTN", 0, 1, 1, "1 - Rename Err Retry / 0 - Rename Err Stop.");
  ini_.add_item_num("RENAME_RETRY_SLEEP", 0, 1000, 200,
                    "Log Rename Retry Sleep Time. (milliseconds)");
  ini_.add_item_num("RENAME_RETRY_CNT", 0, 5, 5, "Log Rename Retry Count.");
  ini_.add_item_comment("\n# Sleep");
  ini_.add_item_num("SLEEP_OPTN", 0, 1, 1, "1 - Use Sleep / 0 - Not use Sleep");
  ini_.add_item_num("SLEEP_VALUE", 0, 60000, 1, "Sleep Time. (milliseconds)");
  ini_.add_item_num("SLEEP_LOOP_CNT", 0, 1000, 20, "Loop count after which Sleep is invoked.");
  ini_.add_item_comment("\n# TraceLog");
  ini_.add_item_num("TRC_OPTN", 0, 1, 1, "1 - Output Tracelog / 0 - Not output Tracelog.");
  ini_.add_item_num("TRC_FILE_SIZE", 20, 500, 200, "Max size(KB) of Tracelog. (Rotation size)");
  ini_.add_item_num("TRC_FILE_SUFFIX_NO", 0, 20, 3, "Max number of suffixed in Tracelog rotation.");
  ini_.add_item_file("TRC_FILE_NAME", tracef("%%QLX_log%%/%sTrace.log", head),
                     "Tracelog Filename and Path.");
  ini_.add_item_comment("\n# ErrorLog");
  ini_.add_item_num("ERR_OPTN", 0, 1, 1, "1 - Output Errorlog / 0 - Not output Errorlog.");
  ini_.add_item_num("ERR_FILE_SIZE", 20, 500, 200, "Max size(KB) of Errorlog. (Rotation size)");
  ini_.add_item_num("ERR_FILE_SUFFIX_NO", 0, 20, 3, "Max number of suffixed in Errorlog rotation.");
  ini_.add_item_file("ERR_FILE_NAME", tracef("%%QLX_log%%/%sErr.log", head),
                     "Errorlog Filename and Path.");
  return 0;
}

int base_ini_data::add_table_dump() {
  if (loghead_name_.empty()) {
    QLX_TRC_ERROR(0, "base_ini_data::add_table_common()  Please call set_loghead_name().");
    return -1;
  }
  const char* head = loghead_name_.c_str();
  ini_.add_item_comment("\n# Dump Files");
  ini_.add_item_num("DUMP_OPTN", 0, 1, 1, "1 - Output Dump / 0 - Not output Dump.");
  ini_.add_item_num("DUMP_MAX_SIZE_KB", 50, 8000, 3000, "Max size(KB) of Dumpfile.");
  ini_.add_item_file("DUMP_PURE_FILE_NAME", tracef("%%QLX_log%%/%sDumpPure.log", head),
                     "Pure Dump (Archive ended) Filename and Path.");
  ini_.add_item_file("DUMP_LOGIC_FILE_NAME", tracef("%%QLX_log%%/%sDumpLogic.log", head),
                     "Logic Dump (Logic ended) Filename and Path.");
  ini_.add_item_file("DUMP_ERR_FILE_NAME", tracef("%%QLX_log%%/%sDumpError.log", head),
                     "Error Dump (Logic error) Filename and Path.");
  return 0;
}

// Returns 0 for a switch that is on, so callers must compare with 0: the -1 of a switch that is
// off counts as true in a plain condition.
int base_ini_data::flag_is_one(std::string_view name) const {
  return ini_.get_value_num(name) == 1 ? 0 : -1;
}

int base_ini_data::is_output_trclog() const { return flag_is_one("TRC_OPTN"); }
int base_ini_data::is_output_errlog() const { return flag_is_one("ERR_OPTN"); }
int base_ini_data::is_use_sleep() const { return flag_is_one("SLEEP_OPTN"); }
int base_ini_data::is_use_rename_retry() const { return flag_is_one("RENAME_RETRY_OPTN"); }
// Needs add_table_dump() beforehand, because DUMP_OPTN is not among the common keys.
int base_ini_data::is_use_dump() const { return flag_is_one("DUMP_OPTN"); }

int base_ini_data::genini(const std::string& head_name) {
  ini_generator generator(head_name);
  return generator.generate(ini_.items(), g_param.get_ini_path());
}

}  // namespace qlx::classlib
