#pragma once
// The declared-key INI file of the class-based programs: one section [COMMAND_ARGUMENTS] of
// KEY=VALUE lines ("#" comment lines and empty lines skipped, nothing trimmed, keys
// case-sensitive). A program declares every key it knows in an item table; reading fills the
// values of declared keys and checks numbers against their ranges; other keys are ignored.
//
// Failures are reported as the class library reports them: an error line in g_log_trc
// (code 0xF130) and a thrown int: kIniItemError (288) for a key declared twice or a bad
// number, kIniUnknownKey (289) for a value asked of an undeclared key.
#include <string>
#include <string_view>
#include <vector>

namespace qlx::classlib {

inline constexpr int kIniItemError = 288;
inline constexpr int kIniUnknownKey = 289;

// The section read.
inline constexpr std::string_view kIniSection = "COMMAND_ARGUMENTS";

enum INI_ITEM_TYPE : int {
  INI_TYPE_COMMENT = -1,
  INI_TYPE_NUM = 0,
  INI_TYPE_STR = 1,
  INI_TYPE_FILE = 2,
};

struct INI_ITEM {
  std::string name;  // empty for a comment item
  int type = INI_TYPE_STR;
  int min = 0;  // numbers only
  int max = 0;
  std::string value;        // starts equal to the default
  std::string def;          // a number's default as decimal text
  std::string description;  // a comment item's text
};

class ini_analyzer {
 public:
  ini_analyzer() = default;
  virtual ~ini_analyzer() = default;

  // Append an item; a name declared before throws kIniItemError (error line
  // "KeyName: "<name>" is already exist.").
  void add_item_num(const std::string& name, int min, int max, int def,
                    const std::string& description);
  void add_item_str(const std::string& name, const std::string& def,
                    const std::string& description);
  void add_item_file(const std::string& name, const std::string& def,
                     const std::string& description);
  void add_item_autofile(const std::string& name, const std::string& def,
                         const std::string& description);
  // A comment item (text written as it is by the generator; no duplicate check).
  void add_item_comment(const std::string& text);
  // Empties the item table.
  void clear() { items_.clear(); }

  // The first non-comment item of that name, or null.
  INI_ITEM* find_item(std::string_view name);
  const INI_ITEM* find_item(std::string_view name) const;

  // The value text of a declared key; an undeclared key throws kIniUnknownKey (error line
  // "KeyName "<name>" is unknown.").
  const std::string& get_value_str(std::string_view name) const;
  // The value text read as a base-10 number (strtol); undeclared: throws kIniUnknownKey.
  long get_value_num(std::string_view name) const;

  // Fills the values from the file's [COMMAND_ARGUMENTS] section, up to its end or the first
  // line without "=". 0, or -1 when the file cannot be opened or has no such section. Bad
  // numbers throw kIniItemError; read errors throw the line reader's int.
  int read_ini(const std::string& path);
  // Applies one "KEY=VALUE" line (value cut at 255 characters). 0, or -1 for a line without
  // "=". A bad number throws kIniItemError.
  int analyze_ini_line(std::string_view line);

  const std::vector<INI_ITEM>& items() const { return items_; }

 private:
  void add_item(INI_ITEM item);

  std::vector<INI_ITEM> items_;
};

}  // namespace qlx::classlib
