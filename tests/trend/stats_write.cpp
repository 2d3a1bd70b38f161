// stats_write <stamp> [text]: trendcollect's statistics writer alone, for the tests that run
// many writers at once or kill one in the middle. The statistics text is the second argument
// or standard input; the exit code is 0 for the writer's 0, else the negated result (1, 2,
// 3).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "modules/frame.h"
#include "trend/statistics.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fputs("usage: stats_write <stamp> [text]\n", stderr);
    return 64;
  }
  const std::string text = argc == 3 ? std::string(argv[2])
                                     : std::string{std::istreambuf_iterator<char>(std::cin),
                                                   std::istreambuf_iterator<char>()};
  qlx::ModuleFrame f(std::vector<std::string>{"trendcollect", "-olaunch"});
  if (!f.start()) return 65;
  const int r = qlx::stats::write_statistics_file(
      f, text, false, static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)), false);
  return -r;
}
