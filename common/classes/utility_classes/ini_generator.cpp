/*
 * Builds the complete text of a default INI file in memory and then writes it in one step. The
 * item list is walked twice: once for the KEY=default lines of the section, once for the commented
 * table that describes the keys. Table rows are laid out on a fixed grid of columns and bars. It
 * writes the declared defaults, so values read into the items have no effect on the result.
 */
#include "common/classes/utility_classes/ini_generator.h"

#include <string_view>

#include "common/classes/utility_classes/globals.h"
#include "common/sys.h"

namespace qlx::classlib {

namespace {

constexpr size_t kRowWidth = 99;
constexpr size_t kRowMax = 255;  // a row stays below 256 characters
// The bars bound the cells: a name starting at column 2 has 26 characters before the bar at 28,
// and a range starting at 30 has 11 before the bar at 41.
constexpr size_t kBars[] = {28, 41, 49, 98};
constexpr size_t kNameColumn = 2;
constexpr size_t kRangeColumn = 30;
constexpr size_t kHeadDefaultColumn = 42;
constexpr size_t kDefaultColumn = 43;
constexpr size_t kDescriptionColumn = 51;

// Lays text over the row from column `at`, lengthening the row when it runs over its end.
void lay(std::string& row, size_t at, std::string_view text) {
  // Only lengthens the row, so that replace below overwrites exactly text.size() characters and
  // shifts nothing to its right.
  if (row.size() < at + text.size()) row.resize(at + text.size(), ' ');
  row.replace(at, text.size(), text);
}

std::string table_row(std::string_view name, std::string_view range, size_t default_column,
                      std::string_view def, std::string_view description) {
  std::string row(kRowWidth, ' ');
  row[0] = '#';
  // Bars go in before the texts, so a text too long for its cell covers the bar, and a later cell
  // covers the overrun of an earlier one.
  for (size_t bar : kBars) row[bar] = '|';
  lay(row, kNameColumn, name);
  lay(row, kRangeColumn, range);
  lay(row, default_column, def);
  lay(row, kDescriptionColumn, description);
  if (row.size() > kRowMax) row.resize(kRowMax);
  return row;
}

}  // namespace

int ini_generator::generate(const std::vector<INI_ITEM>& items, const std::string& path) {
  const std::string stars = "#" + std::string(79, '*') + "\n";
  // With its "#" this line is 99 characters long, matching kRowWidth.
  const std::string rule = "#" + std::string(98, '*') + "\n";
  std::string text;
  text += stars;
  text += tracef("# %s INI File\n", head_name_.c_str());
  text += stars;
  text += "\n[COMMAND_ARGUMENTS]\n";
  for (const INI_ITEM& item : items) {
    if (item.type == INI_TYPE_COMMENT) {
      text += item.description + "\n";
    } else {
      text += item.name + "=" + item.def + "\n";
    }
  }
  text += "\n";
  text += "\n";
  text += rule;
  text += table_row("Key Name", "Range", kHeadDefaultColumn, "Default", "Description") + "\n";
  text += rule;
  for (const INI_ITEM& item : items) {
    switch (item.type) {
      case INI_TYPE_COMMENT:
        // Continues the for loop, which also skips the line feed after the switch.
        continue;
      case INI_TYPE_NUM:
        text += table_row(item.name, tracef("%d - %d", item.min, item.max), kDefaultColumn,
                          item.def, item.description);
        break;
      case INI_TYPE_FILE:
        text += table_row(item.name, "(filepath)", kDefaultColumn, "-", item.description);
        break;
      default:
        text += table_row(item.name, "(string)", kDefaultColumn, "-", item.description);
        break;
    }
    text += "\n";
  }
  text += rule;

  // The new file replaces the old one whole, so a failed write never leaves half a file.
  sys::Status written =
      path.empty()
          ? sys::Status(sys::Error{"empty path"})
          : sys::write_file_atomic(path, text, {.mode = 0666, .durability = sys::Durability::File});
  // An empty path and a failed write both end here with the same message.
  if (!written) {
    QLX_TRC_ERROR(0, tracef("ini_generator::generate  Open failed (%s)", path.c_str()));
    return -1;
  }
  return 0;
}

}  // namespace qlx::classlib
