/*
 * Keeps the table of declared keys and fills it from an INI file. Keys are declared first through
 * the add_item methods, which set each value to its default. read_ini then feeds the section's
 * lines one by one to analyze_ini_line, which splits, checks and stores them. A key absent from
 * the file therefore keeps its value, and a key given twice ends with the later one.
 */
#include "common/classes/utility_classes/ini_analyzer.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/classes/utility_classes/analyzer_section_line_reader.h"
#include "common/classes/utility_classes/globals.h"

namespace qlx::classlib {

namespace {

constexpr size_t kValueMax = 255;

// An optional sign followed by decimal digits only (a sign alone passes).
bool is_number_text(std::string_view v) {
  if (v.empty()) return false;
  size_t i = (v[0] == '+' || v[0] == '-') ? 1 : 0;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return false;
  }
  return true;
}

// Fits the number to the %d of the range message: where long has 64 bits, 3000000000 is reported
// as 2147483647.
int clamp_int(long v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

void ini_analyzer::add_item(INI_ITEM item) {
  // Lookups stop at the first match, so a second item of the same name could not be reached.
  if (find_item(item.name) != nullptr) {
    QLX_TRC_ERROR(0, tracef("KeyName: \"%s\" is already exist.", item.name.c_str()));
    throw kIniItemError;
  }
  item.value = item.def;
  items_.push_back(std::move(item));
}

void ini_analyzer::add_item_num(const std::string& name, int min, int max, int def,
                                const std::string& description) {
  add_item(INI_ITEM{.name = name,
                    .type = INI_TYPE_NUM,
                    .min = min,
                    .max = max,
                    .def = std::to_string(def),
                    .description = description});
}

void ini_analyzer::add_item_str(const std::string& name, const std::string& def,
                                const std::string& description) {
  add_item(INI_ITEM{.name = name, .type = INI_TYPE_STR, .def = def, .description = description});
}

void ini_analyzer::add_item_file(const std::string& name, const std::string& def,
                                 const std::string& description) {
  add_item(INI_ITEM{.name = name, .type = INI_TYPE_FILE, .def = def, .description = description});
}

void ini_analyzer::add_item_autofile(const std::string& name, const std::string& def,
                                     const std::string& description) {
  add_item_file(name, def, description);
}

void ini_analyzer::add_item_comment(const std::string& text) {
  items_.push_back(INI_ITEM{.type = INI_TYPE_COMMENT, .description = text});
}

INI_ITEM* ini_analyzer::find_item(std::string_view name) {
  for (INI_ITEM& item : items_) {
    // Comment items have empty names and are passed over, so an empty key does not match them. The
    // pointer returned refers into the vector and may dangle once another item is added.
    if (item.type != INI_TYPE_COMMENT && item.name == name) return &item;
  }
  return nullptr;
}

const INI_ITEM* ini_analyzer::find_item(std::string_view name) const {
  return const_cast<ini_analyzer*>(this)->find_item(name);
}

const std::string& ini_analyzer::get_value_str(std::string_view name) const {
  const INI_ITEM* item = find_item(name);
  if (item == nullptr) {
    QLX_TRC_ERROR(0, tracef("KeyName \"%s\" is unknown.", std::string(name).c_str()));
    throw kIniUnknownKey;
  }
  return item->value;
}

long ini_analyzer::get_value_num(std::string_view name) const {
  return std::strtol(get_value_str(name).c_str(), nullptr, 10);
}

int ini_analyzer::read_ini(const std::string& path) {
  analyzer_section_line_reader reader;
  if (reader.open(path) != 0) return -1;
  const std::string section(kIniSection);
  if (reader.set_section(section.c_str()) != 0) return -1;
  while (const char* line = reader.read_line()) {
    // A line without "=" ends reading quietly: values applied so far stay and the result is still
    // 0. If a bad number throws instead, the earlier values also stay, and the reader's destructor
    // closes the file.
    if (analyze_ini_line(line) < 0) break;
  }
  return 0;
}

int ini_analyzer::analyze_ini_line(std::string_view line) {
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return -1;
  // The first "=" divides the line, so "A=b=c" gives key "A" and value "b=c". Spaces belong to the
  // key or value: "A =1" looks for the key "A ".
  const std::string key(line.substr(0, eq));
  const std::string value(line.substr(eq + 1, kValueMax));
  INI_ITEM* item = find_item(key);
  if (item == nullptr) return 0;
  if (item->type == INI_TYPE_NUM) {
    if (!is_number_text(value)) {
      QLX_TRC_ERROR(0,
                    tracef("\"%s\" : Value is not numeric. (\"%s\")", key.c_str(), value.c_str()));
      throw kIniItemError;
    }
    // strtol sets errno on overflow but does not reset it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    const long n = std::strtol(value.c_str(), nullptr, 10);
    if (errno == ERANGE || n < item->min || n > item->max) {
      QLX_TRC_ERROR(0, tracef("\"%s\" : Out of range. (%d, min=%d, max=%d)", key.c_str(),
                              clamp_int(n), item->min, item->max));
      throw kIniItemError;
    }
  }
  item->value = value;
  return 0;
}

}  // namespace qlx::classlib
