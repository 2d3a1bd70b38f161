#pragma once
// The module list qlx_modules: module name, entry program below QLX_bin ("-" for a command
// qlxd answers itself), list word ("-..." hides it from modcntl), time limit in seconds.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qlxd {

struct ModuleEntry {
  std::string name, entry, list_word;
  int timeout = 60;
  bool on = true;
};

class ModuleList {
 public:
  static constexpr size_t kMaxEntries = 100;
  static constexpr int kDefaultTimeout = 60;

  // Reads the list; 0, or -1 when it cannot be opened.
  int read(const std::string& path);
  // Loads from already-read lines (each at most 510 characters).
  void load(const std::vector<std::string>& lines);

  bool is_external(std::string_view name) const;
  bool is_internal(std::string_view name) const;
  std::optional<std::string> get_entrypath(std::string_view name) const;
  int get_timeout(std::string_view name) const;  // the limit, 60 when 0 or less or unknown
  // Sets the switch; the previous value (0/1), or -1 for a name not in the list.
  int set_module(std::string_view name, bool on);
  bool is_modulebusy(std::string_view name) const;
  // 1 not in the list, 2 switched off, 0 available (entry stored in *entry).
  int check_module(std::string_view name, std::string* entry = nullptr) const;
  // "%s %s\r\n" (name, on/off) for every entry whose list word does not begin with "-".
  std::string display_modules() const;
  size_t size() const;

 private:
  const ModuleEntry* find(std::string_view name) const;
  mutable std::mutex mu_;
  std::vector<ModuleEntry> mods_;
};

ModuleList& modules();

}  // namespace qlxd
