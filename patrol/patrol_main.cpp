// patrol: schedules and runs the periodic patrol and the preventive padiag tests.
#include <string>
#include <vector>

#include "patrol/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  qlx::patrol::Patrol p;
  return qlx::patrol::patrol_main(p, args);
}
