#pragma once
// ini_generator: writes a fresh declared-key INI file from an item table: a banner with the
// head name, the section [COMMAND_ARGUMENTS] with every key at its default (comment items as
// their text), and a table of the keys with their ranges, defaults and descriptions.
#include <string>
#include <vector>

#include "common/classes/utility_classes/ini_analyzer.h"

namespace qlx::classlib {

class ini_generator {
 public:
  explicit ini_generator(std::string head_name = {}) : head_name_(std::move(head_name)) {}
  virtual ~ini_generator() = default;

  void set_head_name(std::string head_name) { head_name_ = std::move(head_name); }

  // Writes the file (truncating it). 0, or -1 when the path is empty or cannot be opened
  // (error line "ini_generator::generate  Open failed (<path>)" in g_log_trc, code 0xF140)
  // or the write fails.
  int generate(const std::vector<INI_ITEM>& items, const std::string& path);

 private:
  std::string head_name_;
};

}  // namespace qlx::classlib
