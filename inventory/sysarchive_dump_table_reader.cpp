/*
 * Loads the table file named in the program's ini data and hands out the first two columns of a
 * row; a row number past the end gives nullopt.
 */
#include "common/classes/utility_classes/globals.h"
#include "inventory/def_table_reader.h"

namespace qlx::inventory {

int sysarchive_dump_table_reader::read() {
  return def_table_reader::read(classlib::program_ini_data().get_value_str("DUMP_TABLE_FILE_NAME"),
                                2, 0, nullptr);
}

std::optional<std::pair<std::string, std::string>> sysarchive_dump_table_reader::get_item(
    size_t row) const {
  if (row >= rows().size()) return std::nullopt;
  return std::make_pair(rows()[row][0], rows()[row][1]);
}

}  // namespace qlx::inventory
