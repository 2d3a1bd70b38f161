#pragma once
// The cancel of a HostInventory run: SIGTERM sets a flag, and the run ends at its next
// cancellation point (between items, rows, lines and devices, and between the steps).
#include <csignal>

namespace qlx::inventory {

// Set by the SIGTERM handler.
extern volatile std::sig_atomic_t g_cancel_requested;
// Thrown at a cancellation point after SIGTERM; the top of the run turns it into the
// cancel's log lines and exit code 0.
struct CancelRun {};
// Throws CancelRun when SIGTERM has arrived.
void check_cancel();

}  // namespace qlx::inventory
