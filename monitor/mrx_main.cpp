// mrx: the command of monitor reporting.
#include <cstdio>

#include "monitor/mrx.h"

int main(int argc, char** argv) {
  return qlx::mrx::run_mrx(std::vector<std::string>(argv, argv + argc), stdout);
}
