#pragma once
// Status flags per side, and the operators' message queues.
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "scheduler/side.h"

namespace qlxd {

enum class Flag { confdate = 0, error, prevent, diag, conf, board, patrol, vorma, snap, padiag };
inline constexpr int kFlagCount = 10;
const char* flag_name(Flag f);

struct FlagValue {
  bool set = false;
  time_t time = 0;
  long ticks = 0;
};

// Ten flags for each of two sides, guarded by a lock of their own.
class StatusFlags {
 public:
  void set_stamp(Side side, Flag f);           // switch on, time and ticks taken now
  void set_time(Side side, Flag f, time_t t);  // switch on with a given time
  void set_keep_time(Side side, Flag f);       // switch on, time unchanged
  void stamp(Side side, Flag f);               // time taken now, switch unchanged
  void clear(Side side, Flag f);
  void set_value(Side side, Flag f, bool on);  // on: set and stamp; off: clear
  bool is_set(Side side, Flag f) const;
  FlagValue get(Side side, Flag f) const;
  void reset();

 private:
  mutable std::mutex mu_;
  FlagValue v_[kSides][kFlagCount];
};

StatusFlags& flags();

struct QueuedMessage {
  std::string text;  // at most 1023 characters
  time_t time = 0;
  Side side = Side::SB;
  bool taken = false;
};

// A ring of 128 entries of which 127 can be used; a full ring drops the new message and
// counts it as lost. Not locked itself: the connection table's slots mutex guards it.
class MessageQueue {
 public:
  static constexpr int kSize = 128;
  bool push(const std::string& text, Side side, time_t now);  // false: lost
  // Takes every message of `side` oldest first; other sides stay queued.
  std::vector<QueuedMessage> take_side(Side side);
  // Moves all of `other` into this queue (the spare queue on the first connection).
  void take_all_from(MessageQueue& other);
  void clear();
  int in() const { return in_; }
  int out() const { return out_; }
  int lost() const { return lost_; }
  int take_lost();  // the lost count, which returns to 0
  // Entries from out to in, for the debug dump.
  std::vector<std::pair<int, QueuedMessage>> entries() const;

 private:
  QueuedMessage ring_[kSize];
  int in_ = 0, out_ = 0, lost_ = 0;
};

// The body of the status command's reply for `side`: flag lines, the queued messages of
// that side (taken out of q) and the lost-messages line, each ending CR LF (without the
// terminating line). Takes the lost count of q.
std::string format_status(const StatusFlags& f, Side side, MessageQueue& q);

}  // namespace qlxd
