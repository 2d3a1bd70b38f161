// Hands each pair of arguments (message number, text) to patrol's system-log collection in
// $QLX_log; "-" as the number stands for none.
#include <cstdlib>
#include <string>

#include "patrol/patrol.h"

int main(int argc, char** argv) {
  qlx::patrol::Patrol p;
  const char* log = std::getenv("QLX_log");
  if (!log) return 2;
  p.log_dir = log;
  int rc = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string no = argv[i];
    if (p.ptl_system_logging(no == "-" ? nullptr : no.c_str(), argv[i + 1]) != 0) rc = 1;
  }
  return rc;
}
