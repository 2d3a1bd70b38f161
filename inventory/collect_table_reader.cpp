/*
 * Reads the two-column collection table named by COLLECT_FILE_NAME and looks its rows up by
 * position or by a name pair, which find joins with ";" to match the key in the first column.
 */
#include "common/classes/utility_classes/globals.h"
#include "inventory/def_table_reader.h"
#include "inventory/inv_log.h"

namespace qlx::inventory {

int collect_table_reader::read() {
  INV_INFO(0, "Reading of a collection definition file was started.");
  return def_table_reader::read(classlib::program_ini_data().get_value_str("COLLECT_FILE_NAME"), 2,
                                1, nullptr);
}

std::optional<std::pair<std::string, std::string>> collect_table_reader::get_item(
    size_t row) const {
  if (row >= rows().size()) return std::nullopt;
  return std::make_pair(rows()[row][0], rows()[row][1]);
}

const std::string* collect_table_reader::find(const std::string& left,
                                              const std::string& right) const {
  const row_type* row = def_table_reader::find(left + ";" + right);
  // The pointer leads into the stored rows, so a later read() can invalidate it.
  return row ? &(*row)[1] : nullptr;
}

}  // namespace qlx::inventory
