// uptimereport and mrxsend: the monitor message each sends (received on a private /dev/log),
// their exit codes, output and trace.
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "monitor/single.h"
#include "tests/kit/kit.h"

namespace {

// The buffer is zeroed and gethostname gets one byte less than its size, so the result ends in a
// NUL even when a long name is cut.
std::string host() {
  char buf[257] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

// The model and S/N values here come back as PX-200 and SN0042 in the expected messages, so
// changing one means changing both.
const char* kXml =
    "<dev type=\"SYSTEM\" id=\"1\">\n<attr name=\"model\">PX-200</attr>\n"
    "<attr name=\"S/N\">SN0042</attr>\n</dev>\n";

// Only plain %s is counted. %% is skipped as a literal percent, while a width, another letter or a
// lone % at the end gives nullopt rather than a smaller count.
TEST(MrxSendFormat, ConversionCount) {
  using qlx::mrx::count_string_conversions;
  EXPECT_EQ(count_string_conversions("1:a(%s %s)"), 2);
  EXPECT_EQ(count_string_conversions("1:%s%s%s"), 3);  // side by side
  EXPECT_EQ(count_string_conversions("1:100%% %s %s"), 2);
  EXPECT_EQ(count_string_conversions("no conversion"), 0);
  EXPECT_EQ(count_string_conversions("1:%s %s %d"), std::nullopt);
  EXPECT_EQ(count_string_conversions("1:%s %s %5s"), std::nullopt);
  EXPECT_EQ(count_string_conversions("1:%s %s %"), std::nullopt);
  EXPECT_EQ(count_string_conversions("1:%s %s %n"), std::nullopt);
}

class SingleMessages : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and the test body does not run, so syslog_ may stay null in that
  // case.
  void SetUp() override {
    if (!kit::PrivateSyslog::available()) GTEST_SKIP() << kit::PrivateSyslog::why_not();
    syslog_ = std::make_unique<kit::PrivateSyslog>();
    tree.put(tree.data, "devconf_cur.xml", kXml);
  }
  // Each call writes the file anew, which lets one test switch messages on and off between runs.
  void enable(bool on) {
    tree.put(tree.config, "common.ini",
             std::string("[mrx]\nenable=") + (on ? "1" : "0") + "\nfacility=3\n");
  }
  // Starting programs through syslog_ rather than kit::run is what brings their messages to the
  // private socket.
  kit::RunResult run(const std::vector<std::string>& argv, const kit::Env& env) {
    kit::RunOptions o;
    o.env = env;
    o.deadline = std::chrono::seconds(30);
    return syslog_->run(argv, o);
  }
  // The datagrams that arrived, after a last short wait for stragglers when none is expected.
  std::vector<std::string> received() { return syslog_->received(); }

  kit::QlxTree tree;
  // Made only after available() has been asked, hence a pointer and not a plain member.
  std::unique_ptr<kit::PrivateSyslog> syslog_;
};

TEST_F(SingleMessages, UptimeReportSendsMinutesAndStartText) {
  enable(true);
  // up_time ends in a line feed, yet the message must hold uptime:"1440" without it.
  tree.put(tree.data, "up_time", "1440\n");
  tree.put(tree.data, "up_time_start", "2026-12-16T09:00:00+09:00");
  // The extra argument must have no effect on the result.
  auto r = run({kit::program("uptimereport"), "ignored"}, tree.env());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(syslog_->wait_for(1));
  const std::string d = received().at(0);
  // A syslog priority is facility times 8 plus severity: local3 is 19 and notice is 5, so 19 * 8 +
  // 5 = 157. The facility=3 written by enable() selects local3.
  EXPECT_EQ(d.substr(0, 5), "<157>");  // local3 notice
  const std::string text =
      "MRX::ZNPKqlx:1023:machine running time(model:\"PX-200\" serial:\"SN0042\" hostname:\"" +
      host() + "\" uptime:\"1440\" since:\"2026-12-16T09:00:00+09:00\")\n";
  EXPECT_NE(d.find(text), std::string::npos) << d;
  auto trc = kit::read_file(tree.log + "/up_time_tracelog");
  // The first 19 characters are skipped and the rest compared whole, so the file must hold exactly
  // this one record.
  EXPECT_EQ(trc.substr(19), " 1440\n");
}

TEST_F(SingleMessages, UptimeReportExitCodes) {
  enable(false);
  tree.put(tree.data, "up_time", "5\n");
  tree.put(tree.data, "up_time_start", "2026-12-16T09:00:00+09:00");
  auto r = run({kit::program("uptimereport")}, tree.env());
  EXPECT_EQ(r.exit_code, 3);  // both files read, messages off
  EXPECT_NE(kit::read_file(tree.log + "/up_time_tracelog").find("MRX cooperation is disabled.(5)"),
            std::string::npos);

  enable(true);
  ::unlink((tree.data + "/up_time_start").c_str());
  // up_time is still there and only up_time_start is gone, which gives 2.
  r = run({kit::program("uptimereport")}, tree.env());
  EXPECT_EQ(r.exit_code, 2);
  ::unlink((tree.data + "/up_time").c_str());
  // Now both files are missing and the code is 1, so the check of up_time wins over that of
  // up_time_start.
  r = run({kit::program("uptimereport")}, tree.env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(kit::read_file(tree.log + "/up_time_tracelog").find("there is no up_time file."),
            std::string::npos);
  auto env = tree.env();
  // Only the data directory is taken away; the log directory stays set, so the reason can still be
  // traced.
  env.erase("QLX_data");
  r = run({kit::program("uptimereport")}, env);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_NE(kit::read_file(tree.log + "/up_time_tracelog").find("QLX_data does not set."),
            std::string::npos);
  // Nothing was sent by any of these; a last message proves the socket was read all along.
  tree.put(tree.data, "up_time", "7\n");
  tree.put(tree.data, "up_time_start", "S");
  r = run({kit::program("uptimereport")}, tree.env());
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_TRUE(syslog_->wait_for(1));
  // Exactly one datagram in total means the four runs before sent none, not even late.
  ASSERT_EQ(received().size(), 1u);
  EXPECT_NE(received()[0].find("uptime:\"7\" since:\"S\""), std::string::npos);
}

TEST_F(SingleMessages, MrxSendCases) {
  const std::string prog = kit::program("mrxsend");
  // The number in the first error is the argument count including the program name: no arguments
  // give 1, three give 4. With one argument the format needs two %s, with two it needs three.
  struct Case {
    std::vector<std::string> args;
    bool enabled;
    int code;
    std::string out;
    // The host name travels inside the second %s, after the serial and a closing quote, so it
    // shows up even in the format without quotes. The %d in the caller's value stays as it is,
    // while %% in the format becomes one percent sign.
    std::string sent;  // "" when nothing is sent
  } cases[] = {
      {{}, true, 1, "ERROR:number of parameters is invalid. (1)\n", ""},
      {{"a", "b", "c"}, true, 1, "ERROR:number of parameters is invalid. (4)\n", ""},
      {{"1:x(%s %s)", "v"}, true, 1, "ERROR:number of %s in the first parameter is invalid.\n", ""},
      {{"1:x(%s %s %d)"}, true, 1, "ERROR:number of %s in the first parameter is invalid.\n", ""},
      {{"1:x(%s %s)"}, false, 0, "WARNING: mrx facility is not enabled.\n", ""},
      {{"1040:two(model:\"%s\" serial:\"%s\")"},
       true,
       0,
       "",
       "1040:two(model:\"PX-200\" serial:\"SN0042\" hostname:\"" + host() + "\")"},
      {{"1041:three(%s|%s|%s) 100%%", "val %d ue"},
       true,
       0,
       "",
       "1041:three(PX-200|SN0042\" hostname:\"" + host() + "|val %d ue) 100%"},
  };
  // The socket lives through the whole table, so this counts the messages of all cases so far.
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out + c.sent);
    enable(c.enabled);
    std::vector<std::string> argv{prog};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv, tree.env());
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    if (!c.sent.empty()) {
      ++sent;
      ASSERT_TRUE(syslog_->wait_for(sent));
      EXPECT_NE(received().back().find("MRX::ZNPKqlx:" + c.sent + "\n"), std::string::npos)
          << received().back();
    }
    // Checked for silent cases too: a message sent by a refused or disabled run would make the
    // count too high.
    EXPECT_EQ(received().size(), sent);
  }
}

}  // namespace
