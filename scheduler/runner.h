#pragma once
// The module runner's internals, for the start-up sequence and the tests.
#include <string>

#include "scheduler/daemon.h"

namespace qlxd {

inline constexpr int kQueueSlots = 30;  // timer jobs 1..30
inline constexpr size_t kQueuedCommandMax = 300;
inline constexpr size_t kCommandMax = 16383;
inline constexpr size_t kOutputChunk = 16384;

// Commands waiting in the timer queue (slot order), for the debug dump and tests.
std::vector<std::pair<int, std::string>> queued_commands();

}  // namespace qlxd
