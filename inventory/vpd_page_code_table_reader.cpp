/*
 * Loads the page-code table named in the ini data and turns the two hexadecimal columns of a row
 * into numbers. read must come before get_page_code, which gives both codes or nothing.
 */
#include <cstdlib>

#include "common/classes/utility_classes/globals.h"
#include "inventory/def_table_reader.h"
#include "inventory/inv_log.h"

namespace qlx::inventory {

namespace {

// strtol base 16 over the whole token.
std::optional<unsigned char> hex_code(const std::string& token) {
  if (token.empty()) return std::nullopt;
  char* end = nullptr;
  long v = std::strtol(token.c_str(), &end, 16);
  // The whole token must be a number: "B0" and "0xB0" both give 176, while "8G" stops at the G and
  // is refused.
  if (end == token.c_str() || *end != '\0') return std::nullopt;
  return static_cast<unsigned char>(v);
}

}  // namespace

int vpd_page_code_table_reader::read() {
  return def_table_reader::read(
      classlib::program_ini_data().get_value_str("IO_UNIT_TABLE_FILE_NAME"), 4, 2, "VPD_PAGE_CODE");
}

std::optional<std::pair<unsigned char, unsigned char>> vpd_page_code_table_reader::get_page_code(
    const std::string& key) const {
  const row_type* row = find(key);
  // An unknown key is not logged, unlike a malformed code.
  if (!row) return std::nullopt;
  auto sn = hex_code((*row)[2]);
  if (!sn) {
    INV_ERROR(0, "[VPD Page Code] S/N Page Code format was Invalid.(\"%s\" is not numeric.)",
              (*row)[2].c_str());
    return std::nullopt;
  }
  auto wwn = hex_code((*row)[3]);
  if (!wwn) {
    INV_ERROR(0, "[VPD Page Code] WWN_IO Page Code format was Invalid.(\"%s\" is not numeric.)",
              (*row)[3].c_str());
    return std::nullopt;
  }
  INV_INFO(0,
           "[VPD Page Code] Product_Vendor[%s], S/N Page Code[0x%02X], WWN_IO Page Code[0x%02X].",
           key.c_str(), *sn, *wwn);
  return std::make_pair(*sn, *wwn);
}

}  // namespace qlx::inventory
