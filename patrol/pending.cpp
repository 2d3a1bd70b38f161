// Modes whose work is not part of this build yet: they fail with a clear trace line and a
// non-zero result, never with a success.
#include "patrol/entry.h"

namespace qlx::patrol {

namespace {
int not_available(Patrol& p, const char* fn, const char* what) {
  p.trace("[%s] Error:%s is not available in this build of patrol.\n", fn, what);
  return -1;
}
}  // namespace

int cntl_main(Patrol& p) { return not_available(p, "cntl_main", "The patrol run"); }
int padiag_main(Patrol& p) { return not_available(p, "padiag_main", "The padiag run"); }

}  // namespace qlx::patrol
