#pragma once
// The patrol program: the command line, the start-up checks, the dispatch to the modes and
// the exit codes.
#include <string>
#include <vector>

#include "patrol/patrol.h"

namespace qlx::patrol {

struct Command {
  enum class Outcome {
    Run,         // a mode to run
    Version,     // print the version, exit 0
    End,         // QLXend: exit 0 at once
    ParamError,  // exit 3
  };
  Outcome outcome = Outcome::ParamError;
  unsigned char entry_cmd = 0;
  bool second_mode = false;  // the error was a word after a mode word
};

// Reads the words after the program name.
Command parse_command(const std::vector<std::string>& argv);
// The arguments, the program name first, each followed by a blank (at most 511 characters).
std::string command_text(const std::vector<std::string>& argv);

// The modes, as their units provide them: 0 or -1.
int sched_main(Patrol& p);   // QLXstart, reload, confchg
int cntl_main(Patrol& p);    // start
int padiag_main(Patrol& p);  // pastart

// The whole program: 0, 1 or 3.
int patrol_main(Patrol& p, const std::vector<std::string>& argv);

}  // namespace qlx::patrol
