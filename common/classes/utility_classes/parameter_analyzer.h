#pragma once
// parameter_analyzer: the command line of the class-based collector,
//   <program> -h | -i <ini_file> [-mb] [-a] | -g <ini_file>
// Errors are printed through g_log_trc (closed at that time, so on standard output as
// "Error (%04X) : %s").
#include <string>

namespace qlx::classlib {

class parameter_analyzer {
 public:
  enum Mode : int { kModeNone = -1, kModeHelp = 1, kModeIni = 2, kModeGenerate = 3 };

  parameter_analyzer() = default;
  virtual ~parameter_analyzer() = default;

  // Parses the arguments (argv[0] is the program path); 0, or -1 after printing an error
  // (0xF101 unknown option, 0xF103 unknown word, 0xF104 option where a path was due).
  // "-h" stops the parsing; the last of -h, -i and -g decides the mode; a -i or -g at the
  // end leaves the INI path empty.
  int analyze(int argc, const char* const* argv);

  // The program path after its last "/".
  std::string get_module_name() const;
  // Prints the usage text on standard output.
  void print_cmdhelp() const;

  const std::string& get_program_path() const { return program_path_; }
  int get_mode() const { return mode_; }
  // 0 when -mb was given, -1 otherwise.
  int get_mb_flag() const { return mb_flag_; }
  // 0 when -a was given, -1 otherwise.
  int get_archive_flag() const { return archive_flag_; }
  const std::string& get_ini_path() const { return ini_path_; }

 private:
  std::string program_path_;
  int mode_ = kModeNone;
  int mb_flag_ = -1;
  int archive_flag_ = -1;
  std::string ini_path_;
};

}  // namespace qlx::classlib
