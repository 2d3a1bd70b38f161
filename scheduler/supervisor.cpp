/*
 * Turns each wait status of the daemon into a final exit code or another start. A failed wait ends
 * the loop at once, without a retry.
 */
#include "scheduler/supervisor.h"

#include <sys/wait.h>
#include <syslog.h>

#include "scheduler/daemon.h"

namespace qlxd {

namespace {

int stopped() {
  syslog(LOG_ERR, "qlx scheduler was stopped.");
  return 1;
}

}  // namespace

int supervise(const SupervisorHooks& hooks) {
  for (int n = 0; n < kMaxStarts; ++n) {
    // Skipped before the first start, so 100 starts have at most 99 pauses.
    if (n > 0) hooks.pause();
    std::optional<int> st = hooks.start_and_wait();
    if (!st) return stopped();
    // A daemon killed by a signal fails this test and is started again, as with exit codes above
    // 2.
    if (WIFEXITED(*st)) {
      switch (WEXITSTATUS(*st)) {
        case 0:
          trprintf("alive_check:qlx scheduler ends normally.\n");
          return 0;
        case 1:
          trprintf("alive_check:qlx scheduler abnormally terminated.\n");
          return stopped();
        case 2:
          trprintf(
              "alive_check:qlx scheduler abnormally terminated for the specified address is already in use.\n");
          hooks.port_in_use();
          return 1;
        default:
          break;
      }
    }
  }
  trprintf("alive_check:giveup to start qlxd, too many retries(max=%d)\n", kMaxStarts);
  return stopped();
}

}  // namespace qlxd
