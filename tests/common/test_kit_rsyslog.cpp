// The kit's real syslog peer: lines sent with logger and with syslog(3) from a program in
// the namespace reach /var/log/messages in the chosen format, and logrotate rotates the file
// with messages.1 or messages.0 naming, or by copytruncate.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/kit/kit.h"
#include "tests/kit/rsyslog.h"

namespace {

using namespace std::chrono_literals;

// GTEST_SKIP returns from the enclosing function, so this has to be a macro expanded in the test
// body; a helper function would only leave itself.
#define REQUIRE_RSYSLOG() \
  if (!kit::Rsyslog::available()) GTEST_SKIP() << kit::Rsyslog::why_not()

// The lines of a file that contain text.
std::vector<std::string> lines_with(const std::string& path, const std::string& text) {
  std::vector<std::string> out;
  if (!kit::exists(path)) return out;
  const std::string s = kit::read_file(path);
  size_t pos = 0;
  while (pos < s.size()) {
    size_t e = s.find('\n', pos);
    // A last line without a newline still counts: e becomes the size, and pos = e + 1 then ends
    // the loop.
    if (e == std::string::npos) e = s.size();
    std::string line = s.substr(pos, e - pos);
    if (line.find(text) != std::string::npos) out.push_back(line);
    pos = e + 1;
  }
  return out;
}

// Gives 0 when stat fails, so a missing file compares unequal to the inode of an existing one.
ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(KitRsyslog, BothFileFormats) {
  REQUIRE_RSYSLOG();
  struct Case {
    kit::Rsyslog::Format format;
    // regex_match must cover the whole line, so the pattern also rules out extra text at either
    // end. In the traditional form a one-digit day is padded with a blank, which [ 1-3] allows.
    std::string pattern;
  } cases[] = {
      {kit::Rsyslog::Format::Traditional,
       R"(^[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] qlxhost agent\[[0-9]+\]: disk 7 failed$)"},
      {kit::Rsyslog::Format::Rfc3339,
       R"(^[0-9]{4}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{6}[+-][0-9]{2}:[0-9]{2} qlxhost agent\[[0-9]+\]: disk 7 failed$)"},
  };
  for (const auto& c : cases) {
    // A fresh peer for each format keeps the count of one line below free of the previous case.
    kit::Rsyslog rs({.format = c.format, .hostname = "qlxhost"});
    // With -i logger adds its pid to the tag, which gives the agent[...] that the wait and both
    // patterns look for.
    auto r = rs.logger({"-i", "-t", "agent", "disk 7 failed"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(rs.wait_for("agent[")) << rs.err();
    auto got = lines_with(rs.messages(), "agent[");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(std::regex_match(got[0], std::regex(c.pattern))) << got[0];
  }
}

TEST(KitRsyslog, ProgramsInTheNamespaceLogThroughIt) {
  REQUIRE_RSYSLOG();
  kit::Rsyslog rs;
  // a program of ours, using syslog(3) on /dev/log
  auto r = rs.run({QLX_KIT_SYSLOG_PROBE, "probe", "line"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(rs.wait_for("qlxprobe[")) << rs.err();
  EXPECT_EQ(lines_with(rs.messages(), "qlxprobe[").size(), 1u);
  EXPECT_NE(kit::read_file(rs.messages()).find("]: probe line\n"), std::string::npos);
  // the namespace sees the test's directory as /var/log; the host's is not touched
  r = rs.run({"/bin/sh", "-c", "stat -c %i /var/log/messages"});
  // Equal inode numbers show that the path inside the namespace and rs.messages() outside name one
  // file; stat ends its output with a newline.
  EXPECT_EQ(r.out, std::to_string(inode(rs.messages())) + "\n");
}

TEST(KitRsyslog, ManyLinesAtFullSpeedAllArrive) {
  REQUIRE_RSYSLOG();
  kit::Rsyslog rs;
  std::string input;
  for (int i = 0; i < 2000; ++i) input += "burst " + std::to_string(i) + "\n";
  kit::RunOptions o;
  o.env = {{"PATH", "/usr/bin:/bin"}};
  o.input = input;
  auto r = rs.run({"/usr/bin/logger", "-t", "burst"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The newline in the awaited text makes sure that the last line is complete before the file is
  // counted.
  ASSERT_TRUE(rs.wait_for("burst: burst 1999\n", 20s));
  EXPECT_EQ(lines_with(rs.messages(), "burst: burst ").size(), 2000u);
}

TEST(KitRsyslog, RepeatedMessageReduction) {
  REQUIRE_RSYSLOG();
  kit::Rsyslog rs({.repeated_msg_reduction = true});
  // Of three equal messages the first is written as it is and the other two are only counted,
  // hence "repeated 2 times" below.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(rs.logger({"-t", "agent", "same text"}).exit_code, 0);
  // A different message ends the run of equal ones and makes rsyslogd write the pending count.
  rs.logger({"-t", "agent", "other text"});
  ASSERT_TRUE(rs.wait_for("other text")) << rs.err();
  EXPECT_EQ(lines_with(rs.messages(), "agent: same text").size(), 1u);
  EXPECT_EQ(lines_with(rs.messages(), "message repeated 2 times").size(), 1u)
      << kit::read_file(rs.messages());
}

TEST(KitRsyslog, Rotations) {
  REQUIRE_RSYSLOG();
  struct Case {
    kit::Rsyslog::Rotation rotation;
    std::string first;  // the generation that takes the lines before the rotation
  } cases[] = {
      {{}, "messages.1"},
      {{.start0 = true}, "messages.0"},
      {{.copytruncate = true}, "messages.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + (c.rotation.copytruncate ? " copytruncate" : ""));
    kit::Rsyslog rs;
    ASSERT_EQ(rs.logger({"-t", "agent", "before one"}).exit_code, 0);
    ASSERT_TRUE(rs.wait_for("agent: before one"));
    // Taken before the rotation, so that the inode can later tell a rename from a copy.
    const ino_t live = inode(rs.messages());

    auto r = rs.rotate(c.rotation);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(lines_with(rs.log_file(c.first), "agent: before one").size(), 1u);
    EXPECT_TRUE(lines_with(rs.messages(), "agent: before").empty());
    // A rename carries the live inode over to the first generation, and a new file appears at the
    // old path. With copytruncate the generation is the copy, and the live file is emptied in
    // place.
    if (c.rotation.copytruncate) {
      EXPECT_EQ(inode(rs.messages()), live) << "copytruncate keeps the live file";
    } else {
      EXPECT_EQ(inode(rs.log_file(c.first)), live) << "the live file was renamed";
    }

    // Shows that rsyslogd writes to the current file after the rotation. Had it kept writing to a
    // renamed file, this line would land in the first generation.
    ASSERT_EQ(rs.logger({"-t", "agent", "after one"}).exit_code, 0);
    ASSERT_TRUE(rs.wait_for("agent: after one"));
    EXPECT_TRUE(lines_with(rs.log_file(c.first), "agent: after").empty());
    // rsyslogd appends: after a truncation its lines start at the beginning again
    EXPECT_EQ(kit::read_file(rs.messages()).find('\0'), std::string::npos);

    // a second rotation shifts the first generation on
    ASSERT_EQ(rs.rotate(c.rotation).exit_code, 0);
    // Numbering from 0 moves messages.0 to messages.1; numbering from 1 moves messages.1 to
    // messages.2. The line logged between the two rotations takes the freed first place.
    const std::string second = c.rotation.start0 ? "messages.1" : "messages.2";
    EXPECT_EQ(lines_with(rs.log_file(second), "agent: before one").size(), 1u);
    EXPECT_EQ(lines_with(rs.log_file(c.first), "agent: after one").size(), 1u);
  }
}

}  // namespace
