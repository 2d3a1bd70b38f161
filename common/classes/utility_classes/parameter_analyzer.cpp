/*
 * Turns the command line into a mode, two flags and an INI path, which the getters hand out, and
 * prints the usage text. analyze has to run first, because the module name in the usage text is
 * cut from the program path it stores. It resets all results before scanning, so an object can
 * parse again. After -1 the fields hold whatever was set before the bad argument.
 */
#include "common/classes/utility_classes/parameter_analyzer.h"

#include <cstdio>
#include <string_view>

#include "common/classes/utility_classes/globals.h"

namespace qlx::classlib {

namespace {
constexpr int kUnknownOption = 0xF101;
constexpr int kUnknownWord = 0xF103;
constexpr int kPathMissing = 0xF104;
}  // namespace

int parameter_analyzer::analyze(int argc, const char* const* argv) {
  program_path_ = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  mode_ = kModeNone;
  mb_flag_ = -1;
  archive_flag_ = -1;
  ini_path_.clear();
  // True from -i or -g until a word supplies the path; a word at another time is an error, so "-i
  // a.ini b.ini" fails at b.ini.
  bool path_due = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    // An empty argument counts as a word, so -i followed by "" is accepted and leaves the path
    // empty.
    if (arg.empty() || arg[0] != '-') {
      if (path_due) {
        ini_path_.assign(arg);
        path_due = false;
        continue;
      }
      g_log_trc.write(kMsgError, kUnknownWord, tracef("\"%s\" is unknown parameter.", argv[i]),
                      __FILE__, __LINE__);
      return -1;
    }
    // Tested before the options themselves, so "-i -h" is an error and not a request for help.
    if (path_due) {
      g_log_trc.write(kMsgError, kPathMissing, tracef("%s is invalid parameter.", argv[i]),
                      __FILE__, __LINE__);
      return -1;
    }
    if (arg == "-h") {
      mode_ = kModeHelp;
      break;
    }
    if (arg == "-i") {
      mode_ = kModeIni;
      path_due = true;
    } else if (arg == "-g") {
      mode_ = kModeGenerate;
      path_due = true;
    } else if (arg == "-mb") {
      mb_flag_ = 0;
    } else if (arg == "-a") {
      archive_flag_ = 0;
    } else {
      g_log_trc.write(kMsgError, kUnknownOption, tracef("%s is unknown parameter.", argv[i]),
                      __FILE__, __LINE__);
      return -1;
    }
  }
  return 0;
}

std::string parameter_analyzer::get_module_name() const {
  size_t slash = program_path_.rfind('/');
  return slash == std::string::npos ? program_path_ : program_path_.substr(slash + 1);
}

void parameter_analyzer::print_cmdhelp() const {
  const std::string name = get_module_name();
  const char* n = name.c_str();
  std::printf("\n");
  // clang-format off
  std::printf("./%s command line argument help\nUsage : ./%s -h\nUsage : ./%s -i <ini_file> [-mb] [-a]\nUsage : ./%s -g <ini_file>\n\n-h                :Displays this command line argument help.\n-i <ini_file>     :All input parametrs will be taken form ini_file.\n   [-mb]          :ManagementBlade Information.\n   [-a]           :Marlowgate Archive Only Data.\n-g <ini_file>     :Generate a new ini_file.", n, n, n, n);
  // clang-format on
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace qlx::classlib
