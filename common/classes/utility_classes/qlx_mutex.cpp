/*
 * Tells whether a second process of the same name is running by scanning the output of "ps -a";
 * check_mutex turns the answer into 0 or 1.
 */
#include "common/classes/utility_classes/qlx_mutex.h"

#include <string_view>

#include "common/classes/utility_classes/qlx_pipe.h"

namespace qlx::classlib {

int QLX_mutex::check_mutex(const std::string& program_name) {
  return check_process_linux(program_name) ? 0 : 1;
}

bool QLX_mutex::check_process_linux(const std::string& program_name) {
  QLX_pipe ps;
  if (ps.open("ps -a", "r") != 0) return false;
  char line[1024];
  bool seen = false;
  while (std::fgets(line, sizeof line, ps.fp()) != nullptr) {
    std::string_view text(line);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    size_t blank = text.rfind(' ');
    // The early returns need no cleanup, since the destructor of ps closes the stream and waits
    // for the command.
    if (blank == std::string_view::npos) return false;
    if (text.substr(blank + 1) != program_name) continue;
    if (seen) return false;
    seen = true;
  }
  return true;
}

}  // namespace qlx::classlib
