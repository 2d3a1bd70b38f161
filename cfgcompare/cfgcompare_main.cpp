// cfgcompare master current [config]: the merged configuration on standard output; exit 0
// when nothing changed, 1 when something changed, 2 on an error or a wrong argument count.
#include <unistd.h>

#include <string>
#include <vector>

#include "cfgcompare/cfgcompare.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return qlx::devconf::cfgcompare::run(args, STDOUT_FILENO);
}
