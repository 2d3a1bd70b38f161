/*
 * Loads a TAB-separated table into rows_ and, when key columns are given, an index from key to row
 * number in keys_, which find uses. A bad row ends the read with -1, and the rows before it stay
 * loaded.
 */
#include "inventory/def_table_reader.h"

#include <algorithm>

#include "inventory/inv_log.h"

namespace qlx::inventory {

int def_table_reader::read(const std::string& path, int tokens, int key_columns,
                           const char* section) {
  INV_INFO(0, "Reading of a definition file(\"%s\") was started.", path.c_str());
  close();
  if (open(path) != 0) return -1;
  if (set_section(section) != 0) return -1;
  // Cleared only after the file is open and the section is found; an earlier failure leaves the
  // previous table in place.
  rows_.clear();
  keys_.clear();
  std::string pending;
  while (const char* raw = read_line()) {
    std::string_view line(raw);
    if (!line.empty() && line.front() == '\t') line.remove_prefix(1);
    // Both marks are cut and the next line loses one leading TAB, so the pieces join with nothing
    // between them: "ab", TAB, backslash, then TAB, "cd" gives "abcd".
    if (line.size() >= 2 && line.substr(line.size() - 2) == "\t\\") {
      pending.append(line.substr(0, line.size() - 2));
      continue;
    }
    pending.append(line);
    row_type row;
    classlib::string_tokenize(pending, "\t", row);
    if (static_cast<int>(row.size()) != tokens) {
      INV_ERROR(3, "Line of token count is not %d.(\"%s\", Token=%d)", tokens, pending.c_str(),
                static_cast<int>(row.size()));
      return -1;
    }
    if (key_columns > 0) {
      std::string key;
      // A table's key never has more columns than its rows.
      const size_t columns = std::min(static_cast<size_t>(key_columns), row.size());
      for (size_t i = 0; i < columns; ++i) {
        if (i) key += '\t';
        key += row[i];
      }
      // The row is pushed only below, so the present size is its index; a repeated key returns
      // before that and leaves both containers in step.
      if (!keys_.emplace(key, rows_.size()).second) {
        INV_ERROR(1, "Record \"%s\" is already exist.", pending.c_str());
        return -1;
      }
    }
    rows_.push_back(std::move(row));
    pending.clear();
  }
  INV_INFO(1, "The collection file(\"%s\") was read normally.", path.c_str());
  return 0;
}

const def_table_reader::row_type* def_table_reader::find(const std::string& key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &rows_[it->second];
}

}  // namespace qlx::inventory
