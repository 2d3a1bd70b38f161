#pragma once
// The TAB-separated definition tables of HostInventory: rows of a fixed number of tokens,
// "#" comment lines and empty lines skipped, a row continued over lines ending in TAB and
// backslash, optionally keyed by its first columns.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "inventory/classlib.h"

namespace qlx::inventory {

class def_table_reader : public analyzer_section_line_reader {
 public:
  using row_type = std::vector<std::string>;

  def_table_reader() = default;
  ~def_table_reader() override = default;

  // Replaces the rows with the file's (section null: the top of the file); 0, or -1 when
  // the file cannot be opened, lacks the section, holds a row of another token count or
  // repeats a key (the rows read so far are kept). Read errors throw the int 304.
  int read(const std::string& path, int tokens, int key_columns, const char* section);
  // The row of that key (key columns joined by TAB), or null.
  const row_type* find(const std::string& key) const;

  const std::vector<row_type>& rows() const { return rows_; }

 private:
  std::vector<row_type> rows_;
  std::map<std::string, size_t> keys_;
};

// The collect table: record name ("left;right") and OID template, keyed by the name.
class collect_table_reader : public def_table_reader {
 public:
  ~collect_table_reader() override = default;
  int read();
  // The row's two columns, or nullopt past the last row.
  std::optional<std::pair<std::string, std::string>> get_item(size_t row) const;
  // The OID template of the record name "left;right", or null.
  const std::string* find(const std::string& left, const std::string& right) const;
};

// The dump table: left name and right name (or "-"), rows may repeat.
class sysarchive_dump_table_reader : public def_table_reader {
 public:
  ~sysarchive_dump_table_reader() override = default;
  int read();
  std::optional<std::pair<std::string, std::string>> get_item(size_t row) const;
};

// The IO-unit table: section [VPD_PAGE_CODE], product, vendor and two hexadecimal VPD page
// codes (serial number, WWN), keyed by product and vendor.
class vpd_page_code_table_reader : public def_table_reader {
 public:
  ~vpd_page_code_table_reader() override = default;
  int read();
  // The page codes of "PRODUCT<TAB>VENDOR" (case-sensitive), or nullopt (a code that is not
  // hexadecimal writes an error line).
  std::optional<std::pair<unsigned char, unsigned char>> get_page_code(
      const std::string& key) const;
};

}  // namespace qlx::inventory
