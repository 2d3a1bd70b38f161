#pragma once
// The supervisor's restart loop: start the daemon, wait for its end, and decide from the
// wait status whether to end (0 normal end, 1 start failure, 2 port in use) or to start it
// again after a pause, at most kMaxStarts times in all.
#include <functional>
#include <optional>

namespace qlxd {

inline constexpr int kMaxStarts = 100;
inline constexpr int kRestartDelaySeconds = 3;

struct SupervisorHooks {
  // Starts the daemon and waits for its end: the raw wait status, or nullopt when the wait
  // failed (traced by the hook).
  std::function<std::optional<int>()> start_and_wait;
  // The pause before the next start.
  std::function<void()> pause;
  // Called when the daemon ended because its port is in use (the message on stderr).
  std::function<void()> port_in_use;
};

// Runs the loop; the supervisor's exit code (0 when the daemon ended normally, 1 otherwise).
int supervise(const SupervisorHooks& hooks);

}  // namespace qlxd
