#pragma once
// Files the system ships for installation (message files, env files, tables, settings), as
// they lie in the source tree, so tests install the same copy a real installation gets.
#include <string>

namespace kit {

// The path of the shipped file `name` (e.g. "pat_msge.txt", "hdd_env0.txt", "diag.conf"),
// searched in the folders that ship files; fails the calling test's expectations by
// returning a path that does not exist when no folder has it.
std::string shipped_file(const std::string& name);

}  // namespace kit
