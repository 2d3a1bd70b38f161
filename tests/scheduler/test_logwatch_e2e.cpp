// The system-log watcher of the real qlxd, run in a private mount namespace whose
// /var/log/messages is a file of the test: appends, a keyword split between two looks,
// rotation by rename and by copy-and-truncate.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/kit/qlxd_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class LogWatchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kit::PrivateSyslog::available()) GTEST_SKIP() << kit::PrivateSyslog::why_not();
    sys = std::make_unique<kit::PrivateSyslog>();
    q.module("allmodcall", "exit 0\n", 10);
    q.module("analysis",
             "printf 'analysis %s\\n' \"$*\" >> \"$QLX_temp/calls.log\"\n"
             "f=\"$QLX_temp/analysis.rc\"\nif [ -f \"$f\" ]; then exit $(cat \"$f\"); fi\nexit 0\n",
             10);
    q.tree.put(q.tree.config, "harderr_words", "I/O error\nMachine Check\n");
    q.qlxd_conf = "[qlxd]\nport_no=" + std::to_string(q.port) + "\nsyslog_poll_interval=1\n";
  }
  void TearDown() override {
    q.stop();
    sys.reset();
  }

  bool start(const std::string& pendtime) {
    q.write_config();
    kit::RunOptions o;
    o.env = q.env();
    o.cwd = q.tree.temp;
    q.proc = std::make_unique<kit::Background>(
        sys->wrap({kit::program("qlxd"), "-d", "A", "-t", pendtime}), o);
    if (!q.wait_accepting()) return false;
    // The watcher notes the file's size right after loading the keywords.
    if (!q.wait_trace("Info:event:keyword1:Machine Check")) return false;
    return q.wait_log_watched(sys->messages);
  }
  void append(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << text;
  }
  int analyses() const {
    int n = 0;
    for (const auto& c : q.calls())
      if (c == "analysis error") ++n;
    return n;
  }
  bool wait_analyses(int n) {
    return kit::eventually([&] { return analyses() >= n; }, 20s);
  }
  int count(const std::string& text) const {
    int n = 0;
    std::string t = q.trace();
    for (size_t p = t.find(text); p != std::string::npos; p = t.find(text, p + 1)) ++n;
    return n;
  }

  std::unique_ptr<kit::PrivateSyslog> sys;
  qlxtest::Qlxd q;
};

TEST_F(LogWatchE2E, KeywordsInNewLinesRotationAndTruncation) {
  const std::string msgs = sys->messages;
  const std::string old = msgs + ".0";
  append(msgs, "Dec 17 10:00:00 host kernel: I/O error before start\n");
  ASSERT_TRUE(start("1"));

  // Lines without keywords: looked at, nothing asked.
  int looks = count("size changed.");
  append(msgs, "Dec 17 10:00:01 host kernel: all is well\n");
  ASSERT_TRUE(kit::eventually([&] { return count("size changed.") > looks; }, 10s));
  EXPECT_EQ(analyses(), 0) << "what stood in the file at start is not scanned";

  // A keyword added: one analysis.
  append(msgs, "Dec 17 10:00:02 host kernel: sd 0:0:0:0: I/O error, dev sda\n");
  ASSERT_TRUE(wait_analyses(1));

  // A keyword split between two looks is still found.
  std::this_thread::sleep_for(1200ms);
  looks = count("size changed.");
  append(msgs, "Dec 17 10:00:03 host kernel: Machine Ch");
  ASSERT_TRUE(kit::eventually([&] { return count("size changed.") > looks; }, 10s));
  EXPECT_EQ(analyses(), 1);
  append(msgs, "eck Exception\n");
  ASSERT_TRUE(wait_analyses(2));

  // Rotation by rename: the keyword stands in the old file's tail.
  std::this_thread::sleep_for(1200ms);
  append(msgs, "Dec 17 10:00:04 host kernel: I/O error, dev sdb\n");
  fs::rename(msgs, old);
  append(msgs, "Dec 17 10:00:05 host syslogd: restart\n");
  ASSERT_TRUE(wait_analyses(3));
  EXPECT_TRUE(q.wait_trace("event:/var/log/messages seems rotated."));

  // Rotation by rename with a clean tail: the new file is scanned from its start.
  std::this_thread::sleep_for(1200ms);
  append(msgs, "Dec 17 10:00:06 host kernel: fine\n");
  fs::rename(msgs, old);
  append(msgs, "Dec 17 10:00:07 host kernel: Machine Check at boot\n");
  ASSERT_TRUE(wait_analyses(4));

  // Copy and truncate: same file, smaller than before, scanned from the start.
  std::this_thread::sleep_for(1200ms);
  append(msgs, std::string(4000, '.') + "\n");
  looks = count("size changed.");
  ASSERT_TRUE(kit::eventually([&] { return count("size changed.") > looks; }, 10s));
  fs::copy_file(msgs, old, fs::copy_options::overwrite_existing);
  { std::ofstream trunc(msgs, std::ios::trunc); }
  append(msgs, "Dec 17 10:00:08 host kernel: I/O error after truncate\n");
  ASSERT_TRUE(wait_analyses(5));
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(analyses(), 5) << "every keyword line asked once";
}

TEST_F(LogWatchE2E, RepeatedRequestsAreHeldWithinTheInterval) {
  ASSERT_TRUE(start("600"));
  append(sys->messages, "kernel: I/O error one\n");
  ASSERT_TRUE(wait_analyses(1));
  std::this_thread::sleep_for(1200ms);
  append(sys->messages, "kernel: I/O error two\n");
  EXPECT_TRUE(q.wait_trace("event:the error was pended"));
  EXPECT_EQ(analyses(), 1);
}

}  // namespace
