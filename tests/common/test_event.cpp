// Event writer: one line per call into the event FIFO, never blocking.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/event.h"
#include "tests/kit/kit.h"

namespace {

using namespace std::chrono_literals;

// Sets (or unsets) an environment variable for one test.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs fn in a child process; its exit code, or nullopt when it is still running at the
// deadline (it is then killed). A writer that blocks fails the test instead of hanging it.
std::optional<int> in_child(const std::function<int()>& fn, std::chrono::milliseconds deadline) {
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  if (pid < 0) return std::nullopt;
  const auto end = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

class EventTest : public ::testing::Test {
 protected:
  kit::QlxTree tree;
  EnvGuard pipe{"QLX_PIPE", tree.pipe.c_str()};
  EnvGuard svtype{"QLX_SVTYPE", nullptr};
};

TEST_F(EventTest, PipePathFromEnvironmentOrDefault) {
  EXPECT_EQ(qlx::event_pipe_path(), tree.pipe);
  EnvGuard unset("QLX_PIPE", nullptr);
  EXPECT_EQ(qlx::event_pipe_path(), "/var/opt/ZNPKqlx/qlxpipe");
}

TEST_F(EventTest, NoReaderDropsAtOnce) {
  // The FIFO exists but nobody reads it (qlxd not running).
  const auto rc = in_child([] { return qlx::event("I0611:error status was changed.\n"); }, 10s);
  ASSERT_TRUE(rc.has_value()) << "event blocked without a reader";
  EXPECT_EQ(*rc, 255);  // -1 as exit status
}

TEST_F(EventTest, MissingFifoOrNotAFifo) {
  {
    EnvGuard missing("QLX_PIPE", (tree.temp + "/none").c_str());
    EXPECT_EQ(qlx::event("x\n"), -1);
    EXPECT_FALSE(kit::exists(tree.temp + "/none"));
  }
  {
    const std::string file = tree.put(tree.temp, "plain", "untouched\n");
    EnvGuard plain("QLX_PIPE", file.c_str());
    EXPECT_EQ(qlx::event("x\n"), -1);
    EXPECT_EQ(kit::read_file(file), "untouched\n");
  }
  {
    EnvGuard dir("QLX_PIPE", tree.temp.c_str());
    EXPECT_EQ(qlx::event("x\n"), -1);
  }
}

struct LineCase {
  const char* name;
  const char* svtype;  // nullptr: unset
  std::string text;
  std::vector<std::string> expected;  // lines the reader receives
};

TEST_F(EventTest, LinesAsReceived) {
  const LineCase cases[] = {
      {"prefix MB",
       "MB",
       "I0611:error status was changed.\n",
       {"MB;I0611:error status was changed."}},
      {"empty svtype: no prefix", "", "I0611:x\n", {"I0611:x"}},
      {"unset svtype: no prefix", nullptr, "I0611:x\n", {"I0611:x"}},
      {"embedded LF and CR blanked", nullptr, "E0001:a\nb\rc\r\n", {"E0001:a b c "}},
      {"only the final LF ends the line", "ALL", "\n\nx\n", {"ALL;  x"}},
  };
  for (const auto& c : cases) {
    kit::EventCollector collector(tree.pipe);
    EnvGuard sv("QLX_SVTYPE", c.svtype);
    ASSERT_EQ(qlx::event_text(c.text), 0) << c.name;
    ASSERT_TRUE(collector.wait_for(c.expected.size())) << c.name;
    std::this_thread::sleep_for(50ms);  // nothing more arrives
    EXPECT_EQ(collector.lines(), c.expected) << c.name;
  }
}

TEST_F(EventTest, FormatsAndNewlineVariant) {
  kit::EventCollector collector(tree.pipe);
  EXPECT_EQ(qlx::event("E%04d:%s\n", 265, "QLX environment variable cannot be read."), 0);
  EXPECT_EQ(qlx::event_nl("I%04d:started.", 204), 0);
  EXPECT_EQ(qlx::event_nl("I%04d:ended.\n", 205), 0);  // no second line feed
  // Without a line feed the line has no end and joins the next event.
  EXPECT_EQ(qlx::event("part-"), 0);
  EXPECT_EQ(qlx::event("whole\n"), 0);
  ASSERT_TRUE(collector.wait_for(4));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(collector.lines(),
            (std::vector<std::string>{"E0265:QLX environment variable cannot be read.",
                                      "I0204:started.", "I0205:ended.", "part-whole"}));
}

TEST_F(EventTest, TextAndPrefixLimits) {
  kit::EventCollector collector(tree.pipe);
  // A line goes into the pipe in one atomic write: a longer one is cut to PIPE_BUF bytes,
  // its line feed included, so it never runs into the next event.
  EXPECT_EQ(qlx::event_text(std::string(6000, 'a') + "\n"), 0);
  EXPECT_EQ(qlx::event_text("next\n"), 0);
  EXPECT_EQ(qlx::event_nl("%s", std::string(6000, 'b').c_str()), 0);
  {
    // A long side prefix is cut so that prefix, ";" and text fit 6000 bytes with the NUL;
    // then the whole line is cut to PIPE_BUF bytes.
    EnvGuard sv("QLX_SVTYPE", std::string(2000, 'S').c_str());
    EXPECT_EQ(qlx::event_text(std::string(5118, 'c') + "\n"), 0);
    EXPECT_EQ(qlx::event_text("short\n"), 0);
  }
  ASSERT_TRUE(collector.wait_for(5));
  const auto lines = collector.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], std::string(PIPE_BUF - 1, 'a'));
  EXPECT_EQ(lines[1], "next");
  EXPECT_EQ(lines[2], std::string(PIPE_BUF - 1, 'b'));
  EXPECT_EQ(lines[3], std::string(879, 'S') + ";" + std::string(PIPE_BUF - 1 - 880, 'c'));
  EXPECT_EQ(lines[4], std::string(2000, 'S') + ";short");
}

TEST_F(EventTest, FullPipeDropsWithoutBlockingOrTearing) {
  // A reader that holds the FIFO open but reads nothing (a stuck qlxd).
  const int rd = ::open(tree.pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  const std::string text = std::string(3999, 'f') + "\n";
  const auto rc = in_child(
      [&] {
        for (int i = 0; i < 1000; ++i) {
          if (qlx::event_text(text) == -1) return 0;  // dropped: the pipe is full
        }
        return 1;
      },
      10s);
  ASSERT_TRUE(rc.has_value()) << "event blocked on a full pipe";
  EXPECT_EQ(*rc, 0);
  // What the pipe took are whole lines only.
  std::string got;
  char buf[65536];
  ssize_t n = 0;
  while ((n = ::read(rd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(rd);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.size() % text.size(), 0u);
  for (size_t i = 0; i < got.size(); i += text.size()) EXPECT_EQ(got.substr(i, text.size()), text);
}

TEST_F(EventTest, SignalMaskUnchanged) {
  sigset_t before;
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  {
    kit::EventCollector collector(tree.pipe);
    EXPECT_EQ(qlx::event("I0001:x\n"), 0);
    ASSERT_TRUE(collector.wait_for(1));
  }
  EXPECT_EQ(qlx::event("I0001:x\n"), -1);
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&before, SIGPIPE), sigismember(&after, SIGPIPE));
}

TEST_F(EventTest, ManyWritersNeitherLoseNorInterleave) {
  constexpr int kWriters = 8;
  constexpr int kEvents = 1000;
  EnvGuard sv("QLX_SVTYPE", "MB");
  const std::string padding(150, '.');

  // The writers are forked before the collector's thread exists: a child forked while
  // another thread holds an allocator lock would hang. Until the collector opens the FIFO
  // the writers find no reader and try again.
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEvents; ++i) {
        // The writer drops when the pipe is full; these writers insist.
        int tries = 0;
        while (qlx::event("I0600:w%d n%04d %s end\n", w, i, padding.c_str()) != 0) {
          if (++tries > 20000) _exit(1);
          usleep(500);
        }
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  kit::EventCollector collector(tree.pipe);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_TRUE(collector.wait_for(kWriters * kEvents, 30s));
  std::this_thread::sleep_for(100ms);

  std::map<int, int> next;  // per writer: the number expected next (a FIFO keeps order)
  size_t bad = 0;
  for (const auto& line : collector.lines()) {
    // Each line must be exactly one whole event of one writer.
    int w = -1;
    int n = -1;
    if (std::sscanf(line.c_str(), "MB;I0600:w%d n%d", &w, &n) != 2 || w < 0 || w >= kWriters ||
        line != qlx::format("MB;I0600:w%d n%04d %s end", w, n, padding.c_str())) {
      ++bad;
      continue;
    }
    EXPECT_EQ(n, next[w]) << "writer " << w;
    next[w] = n + 1;
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(collector.lines().size(), static_cast<size_t>(kWriters * kEvents));
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kEvents) << "writer " << w;
}

// A long line on a nearly full pipe is dropped whole: no fragment is left for the next
// writer's line to be glued to.
TEST_F(EventTest, LongLineOnANearlyFullPipeLeavesNoFragment) {
  const int rd = ::open(tree.pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  const int wr = ::open(tree.pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(wr, 0);
  // Fill the pipe, then free 1000 bytes: room for a short line, not for a long one.
  const std::string fill(100, 'x');
  size_t filled = 0;
  for (;;) {
    ssize_t n = ::write(wr, fill.data(), fill.size());
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
  }
  ::close(wr);
  char buf[65536];
  ASSERT_EQ(::read(rd, buf, 1000), 1000);
  filled -= 1000;
  EXPECT_EQ(qlx::event_text("W0999:" + std::string(6000, 'L') + "\n"), -1);
  EXPECT_EQ(qlx::event_text("E0601:hard error notification.(FRU=<<CPU#0>>)\n"), 0);
  std::string got;
  ssize_t n = 0;
  while ((n = ::read(rd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(rd);
  EXPECT_EQ(got, std::string(filled, 'x') + "E0601:hard error notification.(FRU=<<CPU#0>>)\n");
}

}  // namespace
