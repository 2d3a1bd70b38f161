#include "tests/kit/shipped.h"

#include <unistd.h>

#include "tests/kit/kit.h"

namespace kit {

std::string shipped_file(const std::string& name) {
  // One copy of each file: patrol's data files hold the patrol-mode message file that the
  // test programs share with patrol.
  for (const char* dir :
       {"/../patrol/data/", "/../testprog/files/", "/../diag/", "/../devconf/conf/"}) {
    std::string path = source_dir() + dir + name;
    if (::access(path.c_str(), R_OK) == 0) return path;
  }
  return source_dir() + "/../testprog/files/" + name;
}

}  // namespace kit
