// qlxsetup set KEY=VALUE ... | list | setdefault: shows and changes the timer times and the
// patrol, padiag, thermal and monitor settings. Failures are sent as events; the exit code is
// 1 without a command word (or with QLX_PN set) and 0 otherwise.
#include <string>
#include <vector>

#include "tools/qlxsetup/settings.h"

int main(int argc, char** argv) {
  return qlx::setup::run(std::vector<std::string>(argv + 1, argv + argc));
}
