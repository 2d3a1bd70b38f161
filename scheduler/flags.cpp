// Status flags per side and the operators' message queues.
#include "scheduler/flags.h"

#include <sys/times.h>

#include "common/qlx_format.h"
#include "common/timestr.h"

namespace qlxd {

// Keeps the last known state of each flag per side and turns it, with queued operator messages,
// into the text of a status reply. Flag writers and readers each take the lock inside StatusFlags
// for one short access, while a MessageQueue relies on its caller's lock. Messages enter by push
// and leave by take_side, which format_status calls after it has written the flag lines. Because
// cmd_status holds the slots mutex around format_status, the flag lock is taken inside that mutex.
const char* flag_name(Flag f) {
  static const char* const names[kFlagCount] = {"confdate", "error",  "prevent", "diag", "conf",
                                                "board",    "patrol", "vorma",   "snap", "padiag"};
  int i = static_cast<int>(f);
  return (i >= 0 && i < kFlagCount) ? names[i] : "";
}

namespace {

// Side::All names no single row of the table, so with it the setters do nothing and the readers
// return a default.
bool valid(Side side, Flag f) {
  int i = static_cast<int>(f);
  return side != Side::All && i >= 0 && i < kFlagCount;
}

long ticks_now() {
  struct tms t;
  // The return value of times counts elapsed clock ticks from an arbitrary point, so only
  // differences between two values mean anything.
  return static_cast<long>(::times(&t));
}

}  // namespace

void StatusFlags::set_stamp(Side side, Flag f) {
  if (!valid(side, f)) return;
  std::lock_guard lk(mu_);
  auto& v = v_[side_index(side)][static_cast<int>(f)];
  v.set = true;
  v.time = ::time(nullptr);
  v.ticks = ticks_now();
}

void StatusFlags::set_time(Side side, Flag f, time_t t) {
  if (!valid(side, f)) return;
  std::lock_guard lk(mu_);
  auto& v = v_[side_index(side)][static_cast<int>(f)];
  v.set = true;
  v.time = t;
  v.ticks = ticks_now();
}

void StatusFlags::set_keep_time(Side side, Flag f) {
  if (!valid(side, f)) return;
  std::lock_guard lk(mu_);
  v_[side_index(side)][static_cast<int>(f)].set = true;
}

void StatusFlags::stamp(Side side, Flag f) {
  if (!valid(side, f)) return;
  std::lock_guard lk(mu_);
  auto& v = v_[side_index(side)][static_cast<int>(f)];
  v.time = ::time(nullptr);
  v.ticks = ticks_now();
}

void StatusFlags::clear(Side side, Flag f) {
  if (!valid(side, f)) return;
  std::lock_guard lk(mu_);
  // Time and ticks stay, so the moment of the last stamp can still be read after the switch is
  // off.
  v_[side_index(side)][static_cast<int>(f)].set = false;
}

void StatusFlags::set_value(Side side, Flag f, bool on) {
  if (on)
    set_stamp(side, f);
  else
    clear(side, f);
}

bool StatusFlags::is_set(Side side, Flag f) const {
  if (!valid(side, f)) return false;
  std::lock_guard lk(mu_);
  return v_[side_index(side)][static_cast<int>(f)].set;
}

FlagValue StatusFlags::get(Side side, Flag f) const {
  if (!valid(side, f)) return {};
  std::lock_guard lk(mu_);
  return v_[side_index(side)][static_cast<int>(f)];
}

void StatusFlags::reset() {
  std::lock_guard lk(mu_);
  for (auto& side : v_)
    for (auto& v : side) v = FlagValue{};
}

StatusFlags& flags() {
  static StatusFlags f;
  return f;
}

// ---------------------------------------------------------------------------------------------
// MessageQueue: entries live from out_ to in_; in_ == out_ is empty, one place always stays
// free, so 127 messages fit.

bool MessageQueue::push(const std::string& text, Side side, time_t now) {
  // With in_ at 127 next wraps to 0; if out_ is also 0 the ring is full and the new message is
  // dropped.
  int next = (in_ + 1) % kSize;
  if (next == out_) {
    ++lost_;
    return false;
  }
  auto& e = ring_[in_];
  e.text = text.size() > 1023 ? text.substr(0, 1023) : text;
  e.time = now;
  e.side = side;
  e.taken = false;
  in_ = next;
  return true;
}

// An entry taken behind an untaken one keeps its place. With SB, MB, SB at 0 to 2, taking MB marks
// only entry 1 and out_ stays 0; taking SB then moves out_ to 3.
std::vector<QueuedMessage> MessageQueue::take_side(Side side) {
  std::vector<QueuedMessage> out;
  for (int i = out_; i != in_; i = (i + 1) % kSize) {
    auto& e = ring_[i];
    if (e.taken || e.side != side) continue;
    // Copied before the mark is set, so the caller's copy still has taken false.
    out.push_back(e);
    e.taken = true;
  }
  // The out index moves past taken entries at the front.
  while (out_ != in_ && ring_[out_].taken) {
    ring_[out_] = QueuedMessage{};
    out_ = (out_ + 1) % kSize;
  }
  return out;
}

void MessageQueue::take_all_from(MessageQueue& other) {
  for (int i = other.out_; i != other.in_; i = (i + 1) % kSize) {
    const auto& e = other.ring_[i];
    if (!e.taken) push(e.text, e.side, e.time);
  }
  // Added before clear, which zeroes the other queue's count; pushes that failed above are already
  // in lost_.
  lost_ += other.lost_;
  other.clear();
}

void MessageQueue::clear() {
  for (auto& e : ring_) e = QueuedMessage{};
  in_ = out_ = lost_ = 0;
}

int MessageQueue::take_lost() {
  int n = lost_;
  lost_ = 0;
  return n;
}

std::vector<std::pair<int, QueuedMessage>> MessageQueue::entries() const {
  std::vector<std::pair<int, QueuedMessage>> v;
  for (int i = out_; i != in_; i = (i + 1) % kSize) v.emplace_back(i, ring_[i]);
  return v;
}

// ---------------------------------------------------------------------------------------------

std::string format_status(const StatusFlags& f, Side side, MessageQueue& q) {
  std::string s;
  // Side::All is answered as SB.
  if (side != Side::MB) side = Side::SB;
  auto line = [&](Flag fl, const FlagValue& v) {
    s += qlx::format("%-9s %s\r\n", flag_name(fl), qlx::date2iso8601(v.time).c_str());
  };
  // The confdate line is written even when its switch is off, unlike the flags below.
  line(Flag::confdate, f.get(side, Flag::confdate));
  for (Flag fl : {Flag::error, Flag::prevent, Flag::diag, Flag::conf, Flag::board, Flag::patrol,
                  Flag::snap, Flag::vorma, Flag::padiag}) {
    // One read per flag, so that its switch and time belong together.
    if (FlagValue v = f.get(side, fl); v.set) line(fl, v);
  }
  for (const auto& m : q.take_side(side))
    s += qlx::format("%s;%s\r\n", qlx::date2iso8601(m.time).c_str(), m.text.c_str());
  // The count covers messages of all sides, and reading it resets it, so each loss is reported
  // once.
  if (int lost = q.take_lost(); lost > 0)
    s += qlx::format("W0100: message queue overflow, %d messages were lost.\r\n", lost);
  return s;
}

}  // namespace qlxd
