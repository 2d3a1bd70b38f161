#pragma once
// The side of a partitioned server a request, event or module run is for.

namespace qlxd {

// SB is the default side, MB the management board. Status flags and message queues are kept
// for these two; All is only a module run's side on a blade (QLX_SVTYPE=ALL).
enum class Side { SB = 0, MB = 1, All = 2 };

inline constexpr int kSides = 2;  // sides with flags and queues

// The index of a side's flags and queue (All counts as SB).
inline constexpr int side_index(Side s) { return s == Side::MB ? 1 : 0; }

// "MB" or "SB", as traces and dumps name a side.
inline constexpr const char* side_name(Side s) { return s == Side::MB ? "MB" : "SB"; }

}  // namespace qlxd
