// qlxnotify: one argument becomes one event line in the event FIFO.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "tests/kit/kit.h"

namespace {

using namespace std::chrono_literals;

// Runs the tool with the tree's environment and lays extra over it, so a case can add QLX_SVTYPE
// or point QLX_PIPE elsewhere. The deadline ends a run that hangs on the FIFO; such a run shows up
// as timed_out in the result.
kit::RunResult notify(const kit::QlxTree& tree, const std::vector<std::string>& args,
                      kit::Env extra = {}) {
  kit::RunOptions o;
  o.env = tree.env();
  for (auto& [k, v] : extra) o.env[k] = v;
  o.deadline = 20s;
  std::vector<std::string> argv = {kit::program("qlxnotify")};
  argv.insert(argv.end(), args.begin(), args.end());
  return kit::run(argv, o);
}

TEST(Qlxnotify, WritesTheFirstArgumentAsOneLine) {
  kit::QlxTree tree;
  kit::EventCollector events(tree.pipe);
  struct Case {
    std::vector<std::string> args;
    kit::Env env;
    std::string line;
  } cases[] = {
      {{"I0611:error status was changed."}, {}, "I0611:error status was changed."},
      {{"I0611:error status was changed."},
       {{"QLX_SVTYPE", "MB"}},
       "MB;I0611:error status was changed."},
      {{"E0100:x"}, {{"QLX_SVTYPE", ""}}, "E0100:x"},
      {{"tab\there and \"quoted blank\"", "ignored", "too"}, {}, "tab\there and \"quoted blank\""},
      {{"first\nsecond\r\nthird"}, {}, "first second  third"},
      {{"%s %d %n"}, {}, "%s %d %n"},
  };
  // Counts the events over all cases, because one collector keeps adding to the same list.
  size_t expected = 0;
  for (const auto& c : cases) {
    auto r = notify(tree, c.args, c.env);
    EXPECT_EQ(r.exit_code, 0) << c.line << r.err;
    ++expected;
    // Has to be an ASSERT placed before back(): the event arrives some time after the program has
    // ended, and back() on an empty list is undefined.
    ASSERT_TRUE(events.wait_for(expected, 10s));
    EXPECT_EQ(events.lines().back(), c.line);
  }
  // A break inside an argument must not split the event. In "first\nsecond\r\nthird" each CR and
  // each LF becomes one blank, which gives one blank and then two, and still one line.
  EXPECT_EQ(events.lines().size(), expected);
}

TEST(Qlxnotify, WithoutArgumentWritesNothing) {
  kit::QlxTree tree;
  kit::EventCollector events(tree.pipe);
  auto r = notify(tree, {});
  EXPECT_EQ(r.exit_code, 0);
  // That nothing was written cannot be waited for, so a second run sends a marker. Anything the
  // first run had written would stand in front of it in the list.
  r = notify(tree, {"marker"});
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_TRUE(events.wait_for(1, 10s));
  EXPECT_EQ(events.lines(), std::vector<std::string>{"marker"});
}

TEST(Qlxnotify, LongArgumentStaysOneEvent) {
  kit::QlxTree tree;
  kit::EventCollector events(tree.pipe);
  // 7000 characters are more than PIPE_BUF, which is 4096 on Linux, so 4095 of them and the line
  // feed are expected. The second run shows that the rest does not turn up as a further event.
  EXPECT_EQ(notify(tree, {std::string(7000, 'L')}).exit_code, 0);
  EXPECT_EQ(notify(tree, {"next"}).exit_code, 0);
  ASSERT_TRUE(events.wait_for(2, 10s));
  auto lines = events.lines();
  ASSERT_EQ(lines.size(), 2u);
  // Cut to the atomic pipe size, its line feed included.
  EXPECT_EQ(lines[0], std::string(PIPE_BUF - 1, 'L'));
  EXPECT_EQ(lines[1], "next");
}

TEST(Qlxnotify, NoReaderOrNoFifoExits255AtOnce) {
  kit::QlxTree tree;  // the FIFO exists, nobody reads it
  auto start = std::chrono::steady_clock::now();
  auto r = notify(tree, {"I0001:lost"});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // A path without a FIFO must end like a FIFO without a reader: code 255 and no output at all.
  r = notify(tree, {"I0001:lost"}, {{"QLX_PIPE", tree.temp + "/no-such-fifo"}});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

}  // namespace
