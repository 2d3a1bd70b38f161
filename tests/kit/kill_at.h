#pragma once
// A program killed in the middle of its work: a small preloaded library counts the program's
// changes to the files of one directory (an open for writing, a write, a sync, a rename, an
// unlink or a truncation) and sends the program SIGKILL just before its Nth one. A test
// runs the program with n = 1, 2, ... until it ends by itself, and checks after each kill
// what the directory holds.
#include <string>

#include "tests/kit/kit.h"

namespace kit {

// The preload library.
std::string kill_at_library();

// Arms the library in `env` for the program about to run: killed before its `n`th change
// below `dir` (an absolute path).
void arm_kill_at(Env& env, const std::string& dir, int n);

}  // namespace kit
