// The monitor message 1022 of parts set, read from a private /dev/log.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/parts/parts_fixture.h"

using namespace partstest;

namespace {

// Runs the parts program with a private syslog in place of the real one and checks the priority,
// text and number of messages that arrive. SetUp fills a temporary tree with the switch, the model
// and serial number, and the FRU table that the message draws on. Each test then starts the
// program through run_in, waits for the expected count and inspects what was received.
class PartsMrx : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kit::PrivateSyslog::available()) GTEST_SKIP() << kit::PrivateSyslog::why_not();
    t.put(t.config, "common.ini", "[mrx]\nenable=1\nfacility=3\n");
    t.put(t.data, "devconf_cur.xml",
          "<?xml version=\"1.0\" encoding=\"shift_jis\" ?>\n<root date=\"x\" model=\"IA\">\n"
          "    <dev type=\"SYSTEM\" path=\"/SYSTEM\">\n"
          "        <attr name=\"S/N\">SN12345</attr>\n"
          "        <attr name=\"model\">MODEL-9</attr>\n"
          "    </dev>\n</root>\n");
    // CPU#0 matches the first word with "0" as its field, which gives /SYSTEM/CPU#0. The last word
    // is the number of fields converted.
    t.put(t.data, "fru2phy.dat", "CPU#%s /SYSTEM/CPU#%s 1\n");
  }
  kit::RunResult run_in(const kit::PrivateSyslog& s, const std::vector<std::string>& args) {
    kit::RunOptions o;
    o.env = t.e;
    o.deadline = std::chrono::seconds(60);
    std::vector<std::string> argv{t.prog};
    argv.insert(argv.end(), args.begin(), args.end());
    return s.run(argv, o);
  }
  std::string host() {
    // The array is zeroed and its last byte is never offered to gethostname, so a name that fills
    // the rest still ends in a null byte.
    char h[256] = {};
    ::gethostname(h, sizeof h - 1);
    return h;
  }
  PartsTree t;
};

TEST_F(PartsMrx, NewErrorSendsFailureMessageWithThePhypathList) {
  kit::PrivateSyslog s;
  std::string req = t.request_for("a", "2024-03-01T10:00:00+00:00", {"CPU#0", "CPU#2"}, "s");
  ASSERT_EQ(run_in(s, {"set", req}).exit_code, 0);
  ASSERT_TRUE(s.wait_for(1));
  auto got = s.received();
  ASSERT_EQ(got.size(), 1u);
  // LOG_LOCAL3 | LOG_NOTICE = 19 * 8 + 5
  EXPECT_EQ(got[0].rfind("<157>", 0), 0u) << got[0];
  EXPECT_NE(
      got[0].find("MRX::ZNPKqlx:1022:failure is detected.(model:\"MODEL-9\" serial:\"SN12345\" "
                  "hostname:\"" +
                  host() + "\" component:\"/SYSTEM/CPU#0<>/SYSTEM/CPU#2\")"),
      std::string::npos)
      << got[0];

  // a merged occurrence sends nothing; a request that cannot be read sends an empty component
  ASSERT_EQ(run_in(s, {"set", req}).exit_code, 0);
  ASSERT_EQ(run_in(s, {"set", t.temp + "/none"}).exit_code, 0);
  ASSERT_TRUE(s.wait_for(2));
  // Two messages after three runs: the repeated request added none, the unreadable one did.
  got = s.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[1].find("component:\"\")"), std::string::npos) << got[1];
}

TEST_F(PartsMrx, ServerStatusErrorSendsTheSystemComponent) {
  kit::PrivateSyslog s;
  ASSERT_EQ(run_in(s, {"setstatus", "error"}).exit_code, 0);
  ASSERT_EQ(run_in(s, {"setstatus", "error"}).exit_code, 0);   // no transition: nothing
  ASSERT_EQ(run_in(s, {"setstatus", "normal"}).exit_code, 0);  // recovery: no message
  ASSERT_TRUE(s.wait_for(1));
  // Absence can only be shown by waiting, so a second message gets 300 ms to turn up.
  EXPECT_FALSE(s.wait_for(2, std::chrono::milliseconds(300)));
  auto got = s.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("component:\"SYSTEM\")"), std::string::npos) << got[0];
}

TEST_F(PartsMrx, SwitchedOffSendsNothing) {
  kit::PrivateSyslog s;
  t.put(t.config, "common.ini", "[mrx]\nenable=0\nfacility=3\n");
  ASSERT_EQ(
      run_in(s, {"set", t.request_for("a", "2024-03-01T10:00:00+00:00", {"CPU#0"}, "s")}).exit_code,
      0);
  EXPECT_FALSE(s.wait_for(1, std::chrono::milliseconds(500)));
}

}  // namespace
