#pragma once
// QLX_mutex: the single-instance check by the process listing of "ps -a".
#include <string>

namespace qlx::classlib {

class QLX_mutex {
 public:
  QLX_mutex() = default;
  virtual ~QLX_mutex() = default;

  // 0 when at most one process of that name runs, 1 otherwise.
  int check_mutex(const std::string& program_name);
  // True when at most one process of that name is listed by "ps -a" (the first one is the
  // caller). False at the second line with the name, at a line without a blank, or when
  // "ps -a" cannot be started. The command name of a line is the text after its last blank.
  bool check_process_linux(const std::string& program_name);
  // Does nothing.
  void release() {}
};

}  // namespace qlx::classlib
