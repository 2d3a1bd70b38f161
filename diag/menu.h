#pragma once
// diag.conf, the diagnostics menu: which devices get menu items and the test command each
// item carries. testmenu writes the items; testgate and testrunner take from it the test
// programs an operator may run.
//
// One row per line ("#" lines and empty lines ignored), six fields:
//   name pattern count msgid label argument-format...
// name "cpu64", "mem" or "disk"; pattern a scan pattern over the device's value with up to
// five text conversions; count the conversions it must fill; msgid and label of the item;
// the argument format (the rest of the line) filled with the converted texts by "%s".
#include <string>
#include <string_view>
#include <vector>

namespace qlx::diag {

inline constexpr const char* kMenuConf = "diag.conf";
inline constexpr size_t kMenuRowsMax = 1024;
inline constexpr size_t kMenuLineMax = 4095;

struct MenuRow {
  std::string name;     // at most 31 characters
  std::string pattern;  // at most 1023
  int count = 0;
  std::string msgid;  // at most 63
  std::string label;  // at most 63
  std::string arg;    // at most 1023
  int line = 0;       // line number in diag.conf
};

struct MenuConf {
  bool opened = false;
  int open_errno = 0;
  std::vector<MenuRow> rows;
};

// One line of diag.conf as a row; false (with the reason) when it is not a valid row.
bool parse_menu_row(std::string_view line, MenuRow& row, std::string* why = nullptr);

// Reads diag.conf (at most kMenuRowsMax rows); every row found and every line rejected is
// traced when trace_rows is set. An unopenable file gives opened == false and no rows (the
// caller reports it).
MenuConf read_menu_conf(const std::string& path, bool trace_rows = true);

// The path of diag.conf in a configuration directory.
std::string menu_conf_path(const std::string& config_dir);

// ------------------------------------------------------------------ test programs

// Offered when diag.conf cannot be read.
inline const std::vector<std::string> kDefaultTestPrograms = {"cpuprobe", "memprobe", "diskprobe"};

// The test programs the menu's items start: the first word of each row's argument format
// (a word built by a conversion is no program name and is left out).
std::vector<std::string> offered_test_programs(const MenuConf& conf);

enum class ProgramCheck {
  Ok,
  Empty,       // no name
  NotBare,     // holds "/", is "." or "..", or holds control characters
  NotOffered,  // not a test program of the menu
};

// The check of a test program name that testgate makes before a run starts and testrunner
// makes again before it executes the program: a bare name that diag.conf in config_dir
// offers (or one of kDefaultTestPrograms when diag.conf cannot be read).
ProgramCheck check_test_program(const std::string& config_dir, std::string_view name);
// The same against a given list.
ProgramCheck check_test_program(const std::vector<std::string>& allowed, std::string_view name);
const char* program_check_text(ProgramCheck c);

}  // namespace qlx::diag
