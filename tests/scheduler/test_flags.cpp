// Status flags, the operators' message queues and the status reply body.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/timestr.h"
#include "scheduler/flags.h"
#include "tests/kit/scoped_env.h"

namespace {

using qlxd::Flag;
using qlxd::MessageQueue;
using qlxd::StatusFlags;

// Splits a reply body at CR LF. An unterminated tail records a failure and is left out. The break
// is needed because npos + 2 wraps round to 1, and the scan would go on from the start of the
// text.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> v;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t e = s.find("\r\n", pos);
    EXPECT_NE(e, std::string::npos) << "every line ends CR LF";
    if (e == std::string::npos) break;
    v.push_back(s.substr(pos, e - pos));
    pos = e + 2;
  }
  return v;
}

class FlagsTest : public ::testing::Test {
 protected:
  // Fixes the zone nine hours ahead of UTC (POSIX writes the sign reversed), so time 0 is shown as
  // 1970-01-01T09:00:00+09:00 and the expected lines hold on any machine.
  kit::ScopedEnv tz_{"TZ", "JST-9"};
};

TEST_F(FlagsTest, Names) {
  // Listed in the order of the Flag enumeration, because the loop casts the index to a Flag. A
  // flag added to kFlagCount needs its name here as well, or the loop reads past the array.
  const char* want[] = {"confdate", "error",  "prevent", "diag", "conf",
                        "board",    "patrol", "vorma",   "snap", "padiag"};
  for (int i = 0; i < qlxd::kFlagCount; ++i)
    EXPECT_STREQ(qlxd::flag_name(static_cast<Flag>(i)), want[i]);
}

TEST_F(FlagsTest, SetStampClearKeepTime) {
  StatusFlags f;
  time_t before = time(nullptr);
  f.set_stamp(qlxd::Side::MB, Flag::error);
  EXPECT_TRUE(f.is_set(qlxd::Side::MB, Flag::error));
  EXPECT_FALSE(f.is_set(qlxd::Side::SB, Flag::error)) << "sides are separate";
  // Not before the time read above, instead of equal to it: the clock may tick over to the next
  // second between the two.
  EXPECT_GE(f.get(qlxd::Side::MB, Flag::error).time, before);

  f.set_time(qlxd::Side::SB, Flag::vorma, 1000);
  f.clear(qlxd::Side::SB, Flag::vorma);
  EXPECT_FALSE(f.is_set(qlxd::Side::SB, Flag::vorma));
  EXPECT_EQ(f.get(qlxd::Side::SB, Flag::vorma).time, 1000) << "clearing keeps the time";
  f.set_keep_time(qlxd::Side::SB, Flag::vorma);
  EXPECT_TRUE(f.is_set(qlxd::Side::SB, Flag::vorma));
  EXPECT_EQ(f.get(qlxd::Side::SB, Flag::vorma).time, 1000);

  f.stamp(qlxd::Side::SB, Flag::snap);
  EXPECT_FALSE(f.is_set(qlxd::Side::SB, Flag::snap)) << "a stamp leaves the switch alone";
  EXPECT_GE(f.get(qlxd::Side::SB, Flag::snap).time, before);

  f.set_value(qlxd::Side::SB, Flag::padiag, true);
  EXPECT_TRUE(f.is_set(qlxd::Side::SB, Flag::padiag));
  f.set_value(qlxd::Side::SB, Flag::padiag, false);
  EXPECT_FALSE(f.is_set(qlxd::Side::SB, Flag::padiag));

  f.set_stamp(qlxd::Side::All, Flag::error);  // no such side: nothing happens
  f.reset();
  EXPECT_FALSE(f.is_set(qlxd::Side::MB, Flag::error));
  // Unlike clear(), reset() also puts the stored time back to 0.
  EXPECT_EQ(f.get(qlxd::Side::SB, Flag::vorma).time, 0);
}

TEST_F(FlagsTest, StatusFlagLinesInOrderPerSide) {
  StatusFlags f;
  MessageQueue q;
  // set_time() switches the flag on as well as storing the time, so each one gives a status line.
  // The flags are set in another order than the lines are expected in, which shows that the order
  // is format_status()'s own.
  f.set_time(qlxd::Side::SB, Flag::confdate, 0);
  f.set_time(qlxd::Side::SB, Flag::padiag, 100);
  f.set_time(qlxd::Side::SB, Flag::error, 200);
  f.set_time(qlxd::Side::SB, Flag::vorma, 300);
  f.set_time(qlxd::Side::SB, Flag::snap, 400);
  f.set_time(qlxd::Side::MB, Flag::prevent, 500);
  auto sb = lines_of(qlxd::format_status(f, qlxd::Side::SB, q));
  ASSERT_EQ(sb.size(), 5u);
  EXPECT_EQ(sb[0], "confdate  1970-01-01T09:00:00+09:00");
  // 200 seconds are 3 minutes 20 seconds past 09:00:00. The name is padded to nine columns and
  // followed by a space.
  EXPECT_EQ(sb[1], "error     1970-01-01T09:03:20+09:00");
  EXPECT_EQ(sb[2], "snap      1970-01-01T09:06:40+09:00") << "snap comes before vorma";
  EXPECT_EQ(sb[3], "vorma     1970-01-01T09:05:00+09:00");
  EXPECT_EQ(sb[4], "padiag    1970-01-01T09:01:40+09:00");
  auto mb = lines_of(qlxd::format_status(f, qlxd::Side::MB, q));
  // Two lines though only prevent was set: confdate comes first for either side. Its time is left
  // unchecked here.
  ASSERT_EQ(mb.size(), 2u);
  EXPECT_EQ(mb[0].substr(0, 10), "confdate  ") << "confdate is shown even when not set";
  EXPECT_EQ(mb[1], "prevent   1970-01-01T09:08:20+09:00");
}

TEST_F(FlagsTest, MessagesBySideAndLostLine) {
  StatusFlags f;
  MessageQueue q;
  q.push("E0601:sb one", qlxd::Side::SB, 10);
  q.push("E0601:mb one", qlxd::Side::MB, 20);
  q.push("W0602:sb two", qlxd::Side::SB, 30);
  // format_status() also takes the messages it prints out of the queue, so a second call gives
  // other output. Three lines are the confdate line and the two SB messages.
  auto sb = lines_of(qlxd::format_status(f, qlxd::Side::SB, q));
  ASSERT_EQ(sb.size(), 3u);
  EXPECT_EQ(sb[1], "1970-01-01T09:00:10+09:00;E0601:sb one");
  EXPECT_EQ(sb[2], "1970-01-01T09:00:30+09:00;W0602:sb two");
  // The SB messages are gone, the MB one stays until an MB status.
  EXPECT_EQ(lines_of(qlxd::format_status(f, qlxd::Side::SB, q)).size(), 1u);
  auto mb = lines_of(qlxd::format_status(f, qlxd::Side::MB, q));
  ASSERT_EQ(mb.size(), 2u);
  EXPECT_EQ(mb[1], "1970-01-01T09:00:20+09:00;E0601:mb one");
  EXPECT_EQ(q.in(), q.out()) << "the queue is empty again";
}

TEST_F(FlagsTest, TwoHundredMessagesKeep127Lose73) {
  StatusFlags f;
  MessageQueue q;
  int kept = 0;
  // push() tells whether the message was kept. A full queue refuses the new message and keeps the
  // old ones, so numbers 0 to 126 stay and 127 to 199 are counted as lost.
  for (int i = 0; i < 200; ++i)
    kept += q.push("I0001:msg " + std::to_string(i), qlxd::Side::SB, 1) ? 1 : 0;
  EXPECT_EQ(kept, 127);
  EXPECT_EQ(q.lost(), 73);
  auto l = lines_of(qlxd::format_status(f, qlxd::Side::SB, q));
  // The confdate line, the 127 kept messages and the overflow line. Message i therefore stands at
  // index i + 1, and the overflow line is last, at 128.
  ASSERT_EQ(l.size(), 1u + 127u + 1u);
  EXPECT_EQ(l[1], "1970-01-01T09:00:01+09:00;I0001:msg 0");
  EXPECT_EQ(l[127], "1970-01-01T09:00:01+09:00;I0001:msg 126");
  EXPECT_EQ(l[128], "W0100: message queue overflow, 73 messages were lost.");
  // Reported once: the count returns to 0.
  EXPECT_EQ(lines_of(qlxd::format_status(f, qlxd::Side::SB, q)).size(), 1u);
  EXPECT_EQ(q.lost(), 0);
}

TEST_F(FlagsTest, TakingFromTheMiddleKeepsOrder) {
  MessageQueue q;
  // Wrap the ring around first.
  for (int i = 0; i < 100; ++i) q.push("x", qlxd::Side::SB, 0);
  q.take_side(qlxd::Side::SB);
  q.push("S1", qlxd::Side::SB, 0);
  q.push("M1", qlxd::Side::MB, 0);
  q.push("S2", qlxd::Side::SB, 0);
  q.push("M2", qlxd::Side::MB, 0);
  // The queue holds S1 M1 S2 M2. Taking the MB entries must leave S1 and S2 in their order, with
  // later pushes following them.
  auto mb = q.take_side(qlxd::Side::MB);
  ASSERT_EQ(mb.size(), 2u);
  EXPECT_EQ(mb[0].text, "M1");
  EXPECT_EQ(mb[1].text, "M2");
  q.push("S3", qlxd::Side::SB, 0);
  q.push("M3", qlxd::Side::MB, 0);
  auto sb = q.take_side(qlxd::Side::SB);
  ASSERT_EQ(sb.size(), 3u);
  EXPECT_EQ(sb[0].text, "S1");
  EXPECT_EQ(sb[1].text, "S2");
  EXPECT_EQ(sb[2].text, "S3");
  mb = q.take_side(qlxd::Side::MB);
  ASSERT_EQ(mb.size(), 1u);
  EXPECT_EQ(mb[0].text, "M3");
  EXPECT_EQ(q.in(), q.out());
  // Taken entries in the middle still hold their place until the front moves past them.
  q.push("S4", qlxd::Side::SB, 0);
  q.push("M4", qlxd::Side::MB, 0);
  q.push("S5", qlxd::Side::SB, 0);
  q.take_side(qlxd::Side::MB);
  // S4, the taken M4 and S5: the front is still S4, so nothing can be dropped yet. Taking the SB
  // side then frees all three.
  EXPECT_EQ(q.entries().size(), 3u);
  q.take_side(qlxd::Side::SB);
  EXPECT_TRUE(q.entries().empty());
}

TEST_F(FlagsTest, SpareQueueMovesOverWithItsLostCount) {
  MessageQueue spare, conn;
  // Numbers 0 to 126 are kept and 127 to 129 are lost. The odd ones kept, 1 to 125, are the 63 MB
  // messages expected below.
  for (int i = 0; i < 130; ++i)
    spare.push("E0001:" + std::to_string(i), i % 2 ? qlxd::Side::MB : qlxd::Side::SB, 5);
  EXPECT_EQ(spare.lost(), 3);
  // The lost count moves with the messages and is zeroed at the source, so that one loss is not
  // reported from both queues.
  conn.take_all_from(spare);
  EXPECT_EQ(spare.in(), spare.out());
  EXPECT_EQ(spare.lost(), 0);
  EXPECT_EQ(conn.lost(), 3);
  auto odd = conn.take_side(qlxd::Side::MB);
  ASSERT_EQ(odd.size(), 63u);
  EXPECT_EQ(odd.front().text, "E0001:1");
  EXPECT_EQ(odd.front().time, 5);
}

TEST_F(FlagsTest, LongTextIsCut) {
  MessageQueue q;
  // An overlong message is shortened to 1023 characters and still queued, not refused.
  q.push(std::string(2000, 'a'), qlxd::Side::SB, 0);
  auto v = q.take_side(qlxd::Side::SB);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].text.size(), 1023u);
}

}  // namespace
