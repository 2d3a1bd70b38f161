// logview: its option scan, the line keys and windows, the path check, and whole runs in a
// private mount namespace whose /var/log is the test's directory.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logscan/logview_window.h"
#include "tests/kit/kit.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The whole command line arrives as one string, with blanks between options and each value glued
// to its letter. A repeated -f keeps the last value, and the unknown -x is passed over without
// disturbing the others.
TEST(LogviewArgs, Scan) {
  auto a = qlx::parse_logview_args("-f/var/log/messages -A0101000000 -B0131235959");
  EXPECT_EQ(a.file, "/var/log/messages");
  EXPECT_EQ(a.from, "0101000000");
  EXPECT_EQ(a.to, "0131235959");
  EXPECT_TRUE(a.window);
  auto b = qlx::parse_logview_args("-fa -fb -x");
  EXPECT_EQ(b.file, "b");
  EXPECT_FALSE(b.window);
  // A bare -A still turns the window on and leaves its start empty, so an empty bound with window
  // set is a state LogWindow has to accept.
  auto c = qlx::parse_logview_args("-A");
  EXPECT_TRUE(c.window);
  EXPECT_EQ(c.from, "");
}

// A key is the number MMDDhhmmss without a year: Jan 5 03:04:05 gives 1, 05, 03, 04, 05, hence
// 105030405, and the leading zero of the month vanishes. Later stamps within a year give larger
// keys, so windows can be compared as plain integers.
TEST(LogviewWindow, Keys) {
  EXPECT_EQ(qlx::line_key("Jan  5 03:04:05 host x"), 105030405LL);
  EXPECT_EQ(qlx::line_key("Dec 31 23:59:59 host x"), 1231235959LL);
  EXPECT_FALSE(qlx::line_key("xyz 31 23:59:59 host x"));
  EXPECT_FALSE(qlx::line_key("Jan"));
  // A day of one digit after a single blank, and the RFC 3339 form (its own year ignored).
  EXPECT_EQ(qlx::line_key("Jan 5 03:04:05 host x"), 105030405LL);
  EXPECT_EQ(qlx::line_key("Jan 05 03:04:05 host x"), 105030405LL);
  EXPECT_EQ(qlx::line_key("2026-01-05T03:04:05.164010+00:00 host x"), 105030405LL);
  EXPECT_EQ(qlx::line_key("2026-12-31T23:59:59Z host x"), 1231235959LL);
  // The RFC form needs the T between date and time; a blank there yields no key, and neither does
  // month 13 below.
  EXPECT_FALSE(qlx::line_key("2026-12-31 23:59:59 host x"));
  EXPECT_FALSE(qlx::line_key("2026-13-31T23:59:59Z host x"));
}

// Runs the lines through a single LogWindow and keeps the first six characters of those judged
// Print, enough to tell the kLines entries apart. The line feed is added because judge counts it
// as part of the line it is given.
std::vector<std::string> selected(const qlx::LogviewArgs& a,
                                  const std::vector<std::string>& lines) {
  qlx::LogWindow w(a);
  std::vector<std::string> out;
  for (auto& l : lines)
    if (w.judge(l + "\n") == qlx::LogWindow::Verdict::Print) out.push_back(l.substr(0, 6));
  return out;
}

// The stamps sit on or next to the bounds used below: Jan 31 23:59:59 is the last second of
// January and Feb 1 00:00:00 the first one after it. Each line is long enough to pass the length
// check, so only its stamp decides.
const std::vector<std::string> kLines = {
    "Dec 31 10:00:00 host prog: some text here", "Jan  1 10:00:00 host prog: some text here",
    "Jan  5 10:00:00 host prog: some text here", "Jan 31 23:59:59 host prog: some text here",
    "Feb  1 00:00:00 host prog: some text here",
};

// Both ends are inclusive: the window from 0105100000 to 0105100000 still selects Jan 5 10:00:00.
// With a start later than the end, a key matches if it is at or above the start or at or below the
// end, so 1231100000 and 101100000 pass while 105100000 does not. With an open end there is no
// wrap: Dec 31 passes a start of 0105000000 simply because its key is larger.
TEST(LogviewWindow, Windows) {
  struct Case {
    std::string from, to;
    bool window;
    std::vector<std::string> want;
  } cases[] = {
      {"0101000000", "0131235959", true, {"Jan  1", "Jan  5", "Jan 31"}},
      {"1231000000", "0101235959", true, {"Dec 31", "Jan  1"}},  // across the year end
      {"0105000000", "", true, {"Dec 31", "Jan  5", "Jan 31", "Feb  1"}},
      {"", "0101235959", true, {"Jan  1"}},
      {"0105100000", "0105100000", true, {"Jan  5"}},
      {"", "", false, {"Dec 31", "Jan  1", "Jan  5", "Jan 31", "Feb  1"}},
  };
  for (auto& c : cases) {
    qlx::LogviewArgs a;
    a.from = c.from;
    a.to = c.to;
    // The arguments are built by hand here, so window has to be set along with the bounds; the
    // option scan does it on meeting -A.
    a.window = c.window;
    EXPECT_EQ(selected(a, kLines), c.want) << c.from << "-" << c.to;
  }
  qlx::LogviewArgs a;
  a.from = "0101000000";
  a.window = true;
  qlx::LogWindow w(a);
  EXPECT_EQ(w.judge("Jan  1 short\n"), qlx::LogWindow::Verdict::TooShort);
  // 25 characters of text and a line feed: still too short; 26 characters are not
  qlx::LogWindow all{qlx::LogviewArgs{}};
  EXPECT_EQ(all.judge("Jan  1 00:00:00 host 1234\n"), qlx::LogWindow::Verdict::TooShort);
  EXPECT_EQ(all.judge("Jan  1 00:00:00 host 12345\n"), qlx::LogWindow::Verdict::Print);
  // Only a line that passes the length check and meets an active window gets as far as NoMonth;
  // without a window such a line is printed, as PrintsTheWindow shows.
  EXPECT_EQ(w.judge("no month at the start of this line\n"), qlx::LogWindow::Verdict::NoMonth);
}

// The decision rests on the name alone, as none of these files is created. Accepted are messages
// itself and messages plus a dot and digits, directly in the root; a bare dot, a further suffix or
// a subdirectory is refused.
TEST(LogviewPath, OnlyTheSystemLogAndItsGenerations) {
  kit::QlxTree tree;
  const std::string root = tree.data + "/varlog";
  fs::create_directories(root);
  for (auto [name, ok] : {std::pair<const char*, bool>{"messages", true},
                          {"messages.0", true},
                          {"messages.12", true},
                          {"messages.", false},
                          {"messages.1.gz", false},
                          {"messages-20240101", false},
                          {"auth.log", false},
                          {"sub/messages", false}})
    EXPECT_EQ(qlx::is_system_log(root + "/" + name, root), ok) << name;
}

// A link is judged by its target: inside resolves to messages, escape is refused. A path with ..
// is refused even when it leads back below the root. A missing last name passes, but a missing
// directory does not.
TEST(LogviewPath, OnlyRegularFilesBelowTheRoot) {
  kit::QlxTree tree;
  const std::string root = tree.data + "/varlog";
  fs::create_directories(root + "/sub");
  kit::write_file(root + "/messages", "x");
  kit::write_file(root + "/sub/app.log", "x");
  kit::write_file(tree.data + "/secret", "x");
  fs::create_symlink(tree.data + "/secret", root + "/escape");
  fs::create_symlink(root + "/messages", root + "/inside");
  struct Case {
    std::string given;
    bool ok;
    std::string real;
  } cases[] = {
      {root + "/messages", true, root + "/messages"},
      {root + "/sub/app.log", true, root + "/sub/app.log"},
      {root + "/inside", true, root + "/messages"},
      {root + "/missing", true, root + "/missing"},  // opening it reports the failure
      {root + "/escape", false, ""},
      {root + "/sub/../messages", false, ""},
      {root + "/../secret", false, ""},
      {tree.data + "/secret", false, ""},
      {root, false, ""},
      {root + "/sub", false, ""},
      {root + "/nodir/x", false, ""},
      {"", false, ""},
  };
  for (auto& c : cases) {
    std::string why;
    auto r = qlx::resolve_log_path(c.given, root, why);
    EXPECT_EQ(r.has_value(), c.ok) << c.given << ": " << why;
    // The result may only be dereferenced when it holds a value; a mismatch with ok has already
    // been reported above.
    if (r && c.ok) {
      EXPECT_EQ(*r, c.real);
    }
    if (!c.ok) {
      EXPECT_FALSE(why.empty());
    }
  }
}

// Whole runs: /var/log is the namespace's test directory.
class LogviewRun : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, so run never meets a null sys. logdir is the
  // directory as the test sees it: files are written through logdir but named to logview as
  // /var/log.
  void SetUp() override {
    if (!kit::PrivateSyslog::available()) GTEST_SKIP() << kit::PrivateSyslog::why_not();
    sys = std::make_unique<kit::PrivateSyslog>();
    logdir = fs::path(sys->messages).parent_path().string();
  }
  // The environment of tree makes logview use this test's own trace directory and event pipe,
  // which the tests read back afterwards.
  kit::RunResult run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kit::program("logview")};
    argv.insert(argv.end(), args.begin(), args.end());
    kit::RunOptions o;
    o.env = tree.env();
    return sys->run(argv, o);
  }
  kit::QlxTree tree;
  std::unique_ptr<kit::PrivateSyslog> sys;
  std::string logdir;
};

TEST_F(LogviewRun, PrintsTheWindow) {
  std::string text;
  for (auto& l : kLines) text += l + "\n";
  // At over 20000 characters this line must come out whole and as one line, whatever the size of
  // the reads behind it.
  const std::string long_line = "Jan  5 11:00:00 host prog: " + std::string(20000, 'L');
  text += "short\n" + long_line + "\n" + "not a log line but long enough to count\n";
  kit::write_file(sys->messages, text);
  auto r = run({"-f/var/log/messages", "-A0101000000", "-B0131235959"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kLines[1] + "\n" + kLines[2] + "\n" + kLines[3] + "\n" + long_line + "\n");
  auto all = run({"-f/var/log/messages"});
  EXPECT_EQ(all.exit_code, 0);
  // Without a window only "short" is dropped, being under the length limit; the line with no month
  // is printed too.
  EXPECT_EQ(all.out, text.substr(0, text.find("short\n")) + long_line + "\n" +
                         "not a log line but long enough to count\n");
  auto rev = run({"-f/var/log/messages", "-A1231000000", "-B0101235959"});
  EXPECT_EQ(rev.out, kLines[0] + "\n" + kLines[1] + "\n");
  // The trace is read once after the three runs, so these checks show that each message was
  // written, not by which run.
  auto trace = kit::read_file(tree.log + "/ana_mb.trc");
  EXPECT_NE(trace.find("[logview] Start:logview (args:"), std::string::npos) << trace;
  EXPECT_NE(trace.find("[logview] Info:Output data is all of line.\n"), std::string::npos);
  EXPECT_NE(trace.find("[logview] Warning:Word of month was not found.\n"), std::string::npos);
  EXPECT_NE(trace.find("[logview] Info:EOF of logfile was found.\n"), std::string::npos);
}

// Both stamp forms in one file; the agent's lines in neither form are reported once.
TEST_F(LogviewRun, BothStampFormsAndMalformedAgentLines) {
  // The collector is set up before logview starts, so that the pipe has a reader when events are
  // sent.
  kit::EventCollector events(tree.pipe);
  const std::string a = "Jan 5 10:00:00 host ZNPKqag: ERROR 1 S one-digit day";
  const std::string b = "2026-01-06T10:00:00.000001+00:00 host ZNPKqag: ERROR 1 S rfc";
  const std::string c = "2026-02-06T10:00:00+00:00 host ZNPKqag: ERROR 1 S outside";
  const std::string bad1 = "2026/01/06 10:00:00 host ZNPKqag: ERROR 1 S bad stamp";
  const std::string bad2 = "06.01.2026 10:00:00 host ZNPKqag: ERROR 1 S bad stamp";
  const std::string other = "06.01.2026 10:00:00 host kernel: not the agent's";
  kit::write_file(sys->messages,
                  a + "\n" + bad1 + "\n" + b + "\n" + bad2 + "\n" + other + "\n" + c + "\n");
  auto r = run({"-f/var/log/messages", "-A0101000000", "-B0131235959"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, a + "\n" + b + "\n");
  // Everything logview sent is ahead of a line of the test's own in the FIFO.
  {
    // Leaving the block closes the stream and so flushes the marker; the wait below depends on
    // that.
    std::ofstream fifo(tree.pipe);
    fifo << "end of run\n";
  }
  ASSERT_TRUE(events.wait_for_line([](const std::string& l) { return l == "end of run"; }));
  size_t reported = 0;
  for (const auto& l : events.lines())
    if (l.find("E0436:Internal contradiction was detected.<<(Month Not Found)>>") !=
        std::string::npos)
      ++reported;
  // Two malformed agent lines produce one event, while the trace carries the count, 2. The kernel
  // line has an equally unknown stamp but lacks the agent's tag, so it is not counted.
  EXPECT_EQ(reported, 1u);
  auto trace = kit::read_file(tree.log + "/ana_mb.trc");
  EXPECT_NE(trace.find("[logview] Warning:2 line(s) of the agent with a time stamp in no known "
                       "form.\n"),
            std::string::npos)
      << trace;
}

// Fifteen characters and a line feed are below the length limit, so nothing is printed, and that
// is still a successful run.
TEST_F(LogviewRun, SmallFileSelectsNothing) {
  kit::write_file(sys->messages, "Jan  1 00:00:00\n");  // 16 bytes
  auto r = run({"-f/var/log/messages"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(LogviewRun, RefusedPaths) {
  kit::EventCollector events(tree.pipe);
  kit::write_file(logdir + "/messages.1", "Jan  1 00:00:00 host prog: text text text\n");
  kit::write_file(logdir + "/auth.log", "Jan  1 00:00:00 host sshd: secret secret secret\n");
  ::chmod((logdir + "/auth.log").c_str(), 0640);
  // The name lies below /var/log but the target does not, so this checks that the link is followed
  // before the decision.
  fs::create_symlink("/etc/passwd", logdir + "/pw");
  fs::create_directories(logdir + "/dir");
  struct Case {
    std::vector<std::string> args;
    std::string event;
  } cases[] = {
      {{"-f/etc/passwd"}, "log name"},
      {{"-f/var/log/../../etc/passwd"}, "log name"},
      {{"-f/var/log/pw"}, "log name"},
      {{"-f/var/log/dir"}, "log name"},
      {{"-f/var/log"}, "log name"},
      {{"-A0101000000"}, "log name"},
      // other files of /var/log are not for a peer that needs no login
      {{"-f/var/log/auth.log"}, "log name"},
      {{"-f/var/log/messages.1x"}, "log name"},
      {{"-f/var/log/messages-old"}, "log name"},
  };
  for (auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    std::string want = "E0436:Internal contradiction was detected.<<(" + c.event + ")>>";
    EXPECT_TRUE(events.wait_for_line([&](const std::string& l) { return l == want; }, 5s))
        << c.args[0];
  }
  // The name is an allowed generation, so the path check lets it through and the failure surfaces
  // at opening, with a different event from the refusals above.
  auto missing = run({"-f/var/log/messages.7"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(events.wait_for_line(
      [](const std::string& l) {
        return l == "E0421:The file opening error was detected.<<(File name:/var/log/messages.7)>>";
      },
      5s));
  // The counterpart to the refusals: an existing numbered generation is printed.
  EXPECT_EQ(run({"-f/var/log/messages.1"}).out, "Jan  1 00:00:00 host prog: text text text\n");
}

}  // namespace
