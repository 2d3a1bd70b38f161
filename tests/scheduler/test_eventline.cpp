// Event records: cutting the FIFO stream into records, side prefixes, classification, the
// event-log line, the keyword list and the analysis pacing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstdlib>
#include <string>
#include <vector>

#include "scheduler/event_records.h"
#include "scheduler/keywords.h"
#include "scheduler/pacing.h"
#include "tests/kit/scoped_env.h"

namespace {

using qlxd::EventKind;

std::vector<std::string> split_all(const std::vector<std::string>& pieces,
                                   std::string* partial = nullptr) {
  qlxd::RecordSplitter sp;
  std::vector<std::string> out;
  for (const auto& p : pieces)
    sp.feed(p.data(), p.size(), [&](std::string_view r) { out.emplace_back(r); });
  if (partial) *partial = sp.partial();
  return out;
}

TEST(RecordSplitter, LinesAndPartial) {
  std::string partial;
  auto r = split_all({"I0001:a\nI0002:", "b\n\nI0003"}, &partial);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], "I0001:a");
  EXPECT_EQ(r[1], "I0002:b");
  EXPECT_EQ(r[2], "");
  EXPECT_EQ(partial, "I0003");
}

TEST(RecordSplitter, LongLineKeeps1023AndDiscardsTheRest) {
  // The tail of the long line must not become a record of its own, whatever it says.
  std::string line = std::string(1500, 'x') + "I0199:forged\n";
  ASSERT_GT(line.size(), 1023u);
  auto r = split_all({line + "I0002:next\n"});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], std::string(1023, 'x'));
  EXPECT_EQ(r[1], "I0002:next");

  std::string two_k(2000, 'y');
  r = split_all({two_k + "\n"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].size(), 1023u);
}

TEST(RecordSplitter, BoundaryCasesInPieces) {
  // Exactly 1023 characters and a line feed: one ordinary record, even across pieces.
  std::string exact(1023, 'e');
  auto r = split_all({exact, "\nI0001:z\n"});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], exact);
  EXPECT_EQ(r[1], "I0001:z");
  // 1024 characters fed one byte at a time.
  std::vector<std::string> bytes;
  for (char c : std::string(1024, 'b') + "\nI0002:w\n") bytes.emplace_back(1, c);
  r = split_all(bytes);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], std::string(1023, 'b'));
  EXPECT_EQ(r[1], "I0002:w");
}

TEST(EventLine, SidePrefixes) {
  struct Case {
    std::string in, text;
    qlxd::Side side;
  } cases[] = {
      {"E0601:x", "E0601:x", qlxd::Side::SB},
      {"MB;E0601:x", "E0601:x", qlxd::Side::MB},
      {"ALL;MB;I0205:Collection of composition information was completed.",
       "I0205:Collection of composition information was completed.", qlxd::Side::MB},
      {"ALL;E0601:x", "E0601:x", qlxd::Side::SB},
      {"MB;ALL;E0601:x", "ALL;E0601:x", qlxd::Side::MB},  // only in the order ALL; then MB;
      {"ALLMB;x", "ALLMB;x", qlxd::Side::SB},
      {"AMB;x", "AMB;x", qlxd::Side::SB},
      {"mb;E0601:x", "mb;E0601:x", qlxd::Side::SB},
      {std::string("E0601:a\0b", 9), "E0601:a", qlxd::Side::SB},  // the text ends at a NUL byte
  };
  for (const auto& c : cases) {
    auto r = qlxd::split_side(c.in);
    EXPECT_EQ(r.text, c.text) << c.in;
    EXPECT_EQ(r.side, c.side) << c.in;
  }
}

TEST(EventLine, Classification) {
  std::vector<std::string> words{"I/O error", "Machine Check"};
  struct Case {
    const char* text;
    EventKind kind;
  } cases[] = {
      {"E0601:parts error", EventKind::Numbered},
      {"D1234:x", EventKind::Numbered},
      {"M0000:", EventKind::Numbered},
      {"W0100:I/O error here", EventKind::Numbered},  // numbered texts are never searched
      {"X0601:x", EventKind::Ignored},
      {"e0601:x", EventKind::Ignored},
      {"E060:x", EventKind::Ignored},
      {"E06011:x", EventKind::Ignored},
      {"E0601", EventKind::Ignored},
      {"W01:I/O error", EventKind::HardError},  // W and two digits: not numbered
      {"kernel: Machine Check Exception", EventKind::HardError},
      {"kernel: machine check", EventKind::Ignored},
      {"", EventKind::Ignored},
  };
  for (const auto& c : cases) EXPECT_EQ(qlxd::classify_event(c.text, words), c.kind) << c.text;
  EXPECT_EQ(qlxd::classify_event("I/O error", {}), EventKind::Ignored);
}

TEST(EventLine, EventLogLine) {
  kit::ScopedEnv tz("TZ", "UTC0");
  EXPECT_EQ(qlxd::event_log_line(86400 + 3661, "E0601:x"), "1970/01/02 01:01:01 : E0601:x\n");
  std::string long_text(600, 'z');
  std::string l = qlxd::event_log_line(0, long_text);
  EXPECT_EQ(l.size(), 511u);
  EXPECT_EQ(l.substr(507), "...\n");
  EXPECT_EQ(l.substr(0, 22), "1970/01/01 00:00:00 : ");
  // A line of exactly 511 characters stays whole.
  std::string fits(511 - 22 - 1, 'f');
  EXPECT_EQ(qlxd::event_log_line(0, fits).size(), 511u);
  EXPECT_EQ(qlxd::event_log_line(0, fits).back(), '\n');
  EXPECT_EQ(qlxd::event_log_line(0, fits + "g").substr(507), "...\n");
}

TEST(Keywords, ParseFile) {
  std::string content =
      "# comment\nI/O error\n\n  blanks kept \nwith cr\r\n" + std::string(600, 'k') + "\nlast";
  auto w = qlxd::parse_keywords(content);
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[0], "I/O error");
  EXPECT_EQ(w[1], "  blanks kept ");
  EXPECT_EQ(w[2], "with cr\r");
  EXPECT_EQ(w[3], std::string(511, 'k')) << "the rest of a long line is not a keyword of its own";
  EXPECT_EQ(w[4], "last");
  std::string many;
  for (int i = 0; i < 40; ++i) many += "word" + std::to_string(i) + "\n";
  w = qlxd::parse_keywords(many);
  ASSERT_EQ(w.size(), 30u);
  EXPECT_EQ(w.back(), "word29");
}

TEST(Pacing, HeldWithinIntervalAndRetry) {
  qlxd::AnalysisPacing p;
  EXPECT_TRUE(p.request(1000, 60));
  EXPECT_EQ(p.last(), 1000);
  p.after_run(1002, false);
  EXPECT_EQ(p.last(), 1002);
  EXPECT_FALSE(p.request(1005, 60)) << "a second request 5 s later is held";
  EXPECT_EQ(p.pending(), 1005);
  EXPECT_FALSE(p.take_due(1040, 60)) << "not yet 60 s since the last";
  EXPECT_TRUE(p.take_due(1062, 60));
  EXPECT_EQ(p.last(), 1062);
  p.after_timer_run(1062, true);  // exit 2: asks again, stays pending
  EXPECT_EQ(p.last(), 1052);
  EXPECT_NE(p.pending(), 0);
  EXPECT_FALSE(p.take_due(1100, 60));
  EXPECT_TRUE(p.take_due(1112, 60));
  p.after_timer_run(1112, false);
  EXPECT_EQ(p.pending(), 0);
  EXPECT_FALSE(p.take_due(5000, 60)) << "nothing pending";
  // The event thread's run that asks again.
  EXPECT_TRUE(p.request(5000, 60));
  p.after_run(5003, true);
  EXPECT_EQ(p.last(), 4993);
  EXPECT_EQ(p.pending(), 5003);
}

}  // namespace

namespace {

TEST(RecordQueue, BoundedAndFreedByTheWorker) {
  qlxd::RecordQueue q(100);
  std::string a(60, 'a');
  ASSERT_TRUE(q.push(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(q.bytes(), 60u);

  // A batch that does not fit is refused and left to the caller; one that fits exactly is not.
  std::string b(41, 'b');
  EXPECT_FALSE(q.push(b));
  EXPECT_EQ(b.size(), 41u);
  EXPECT_EQ(q.bytes(), 60u);
  std::string c(40, 'c');
  EXPECT_TRUE(q.push(c));
  EXPECT_EQ(q.bytes(), 100u);
  std::string d(1, 'd');
  EXPECT_FALSE(q.push(d));

  // Taking the batches makes room again; order is kept.
  std::deque<std::string> work;
  q.take_all(work);
  ASSERT_EQ(work.size(), 2u);
  EXPECT_EQ(work[0], std::string(60, 'a'));
  EXPECT_EQ(work[1], std::string(40, 'c'));
  EXPECT_EQ(q.bytes(), 0u);
  EXPECT_TRUE(q.push(b));

  // An empty batch is accepted and queues nothing.
  std::string empty;
  EXPECT_TRUE(q.push(empty));
  work.clear();
  q.take_all(work);
  EXPECT_EQ(work.size(), 1u);
}

// The reader waits for room instead of dropping what it read: a full queue holds the push
// until the worker has taken the batches, and the held batch then follows them in order.
TEST(RecordQueue, FullQueueHoldsTheReaderUntilTheWorkerTakes) {
  qlxd::RecordQueue q(100);
  std::string a(100, 'a');
  EXPECT_FALSE(q.push_wait(a));  // fits: no wait
  std::atomic<bool> pushed{false};
  std::atomic<bool> waited{false};
  std::thread reader([&] {
    std::string b(30, 'b');
    waited = q.push_wait(b);
    pushed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(pushed.load());  // still held: the queue is full
  std::deque<std::string> work;
  q.take_all(work);
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(work[0], std::string(100, 'a'));
  reader.join();
  EXPECT_TRUE(pushed.load());
  EXPECT_TRUE(waited.load());
  work.clear();
  q.take_all(work);
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(work[0], std::string(30, 'b'));

  // A batch larger than the whole limit is taken once the queue is empty.
  std::string big(250, 'c');
  EXPECT_FALSE(q.push_wait(big));
  EXPECT_EQ(q.bytes(), 250u);
}

}  // namespace
