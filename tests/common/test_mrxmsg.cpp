// Monitor messages: the [mrx] settings reader, model and serial number from the current
// device-configuration XML, and the syslog datagram received on a private /dev/log.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/mrxmsg.h"
#include "tests/kit/kit.h"

#ifndef MRXMSG_SEND
#error "MRXMSG_SEND (path of the sending helper) must be defined"
#endif

namespace {

// Callers supply only the component. The model and serial number for the first two places come
// from the XML, and the host name is added within the serial field.
const char* kFailure = "1022:failure is detected.(model:\"%s\" serial:\"%s\" component:\"%s\")";

std::string host() {
  // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
  // terminated even when it is cut.
  char buf[257] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

// The CPU device before SYSTEM and the DISK device after it carry decoy values, so a reader that
// takes the first or the last match in the file gives a wrong result.
std::string xml(const std::string& model, const std::string& serial) {
  return "<?xml version=\"1.0\"?>\n<devconf>\n"
         "<dev type=\"CPU\" id=\"0\">\n<attr name=\"model\">wrong</attr>\n"
         "<attr name=\"S/N\">wrong</attr>\n</dev>\n"
         "<dev type=\"SYSTEM\" id=\"1\">\n"
         "<attr name=\"model\">" +
         model +
         "</attr>\n"
         "<attr name=\"S/N\">" +
         serial +
         "</attr>\n"
         "</dev>\n<dev type=\"DISK\" id=\"2\">\n<attr name=\"S/N\">later</attr>\n</dev>\n"
         "</devconf>\n";
}

// ---- the readers, in this process ----

class MrxReaderTest : public ::testing::Test {
 protected:
  kit::QlxTree tree;
  // The readers find their files through these variables. QLX_SVTYPE is cleared because a value
  // inherited from the caller could select the other XML file.
  void SetUp() override {
    ::setenv("QLX_config", tree.config.c_str(), 1);
    ::setenv("QLX_data", tree.data.c_str(), 1);
    ::unsetenv("QLX_SVTYPE");
  }
  void TearDown() override {
    ::unsetenv("QLX_config");
    ::unsetenv("QLX_data");
    ::unsetenv("QLX_SVTYPE");
  }
};

TEST_F(MrxReaderTest, SettingsFromEveryMrxBlockLastWins) {
  // In the third case enable=1 comes from the first block, the lines under [other] are ignored,
  // and facility=2 comes from the second [mrx] block.
  struct Case {
    const char* ini;
    int enable, facility;
  } cases[] = {
      {"[mrx]\nenable=1\nfacility=3\n", 1, 3},
      {"[mrx]\nenable = 1\nfacility = 5\n", 1, 5},
      {"[mrx]\nenable=1\n[other]\nenable=0\nfacility=6\n[mrx]\nfacility=2\n", 1, 2},
      {"[mrx]\nenable=1\n[mrx]\nenable=0\n", 0, 42},
      {"[mrx] trailing words\nenable=1\n", 1, 42},
      {"[mrx]x\nenable=1\n", 1, 42},  // the first five characters decide
      {"[mrxx]\nenable=1\n", -7, 42},
      {"[MRX]\nenable=1\n", -7, 42},
      {"[mrx]\nenabled=1\n enable=1\nenable=x\n", -7, 42},
      {"[mrx]\r\nenable=1\r\nfacility=4\r\n", 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    tree.put(tree.config, "common.ini", c.ini);
    qlx::MrxSettings s;
    // No case sets -7 or 42, so finding them afterwards shows that the reader left the field
    // alone. That happens for a longer key, an indented key or a value that is not a number.
    s.enable = -7;
    s.facility = 42;
    // Returns 0 whenever the file can be read, even if it has no [mrx] block.
    ASSERT_EQ(qlx::check_config_file(s), 0);
    EXPECT_EQ(s.enable, c.enable);
    EXPECT_EQ(s.facility, c.facility);
  }
  ::unlink((tree.config + "/common.ini").c_str());
  qlx::MrxSettings s;
  s.enable = 1;
  EXPECT_EQ(qlx::check_config_file(s), -1);
  EXPECT_EQ(s.enable, 1);  // kept
  ::unsetenv("QLX_config");
  EXPECT_EQ(qlx::check_config_file(s), -1);
}

TEST_F(MrxReaderTest, SerialAndModelOfTheSystemDevice) {
  // Both start with text so that the checks below show a failed call clearing them, not merely
  // leaving them empty.
  std::string serial = "x", model = "y";
  EXPECT_EQ(qlx::get_serial_model(serial, model), -1);  // no file
  EXPECT_EQ(serial, "");
  EXPECT_EQ(model, "");

  tree.put(tree.data, "devconf_cur.xml", xml("PX-200", "SN0042"));
  ASSERT_EQ(qlx::get_serial_model(serial, model), 0);
  EXPECT_EQ(serial, "SN0042");
  EXPECT_EQ(model, "PX-200");

  // One character is too short; 99 fit; 100 do not.
  struct Case {
    // A value outside 2 to 99 characters becomes empty rather than cut, and the call still returns
    // 0.
    std::string value, expect;
  } cases[] = {{"A", ""},
               {"AB", "AB"},
               {std::string(99, 'S'), std::string(99, 'S')},
               {std::string(100, 'S'), ""}};
  for (const auto& c : cases) {
    tree.put(tree.data, "devconf_cur.xml", xml("M", c.value));
    ASSERT_EQ(qlx::get_serial_model(serial, model), 0);
    EXPECT_EQ(serial, c.expect);
  }

  // Long attribute lines are read whole.
  tree.put(tree.data, "devconf_cur.xml",
           "<dev type=\"SYSTEM\" note=\"" + std::string(300, 'n') +
               "\">\n<attr name=\"S/N\" desc=\"" + std::string(300, 'd') +
               "\">LONG01</attr>\n<attr name=\"model\">M2</attr>\n</dev>\n");
  ASSERT_EQ(qlx::get_serial_model(serial, model), 0);
  EXPECT_EQ(serial, "LONG01");
  EXPECT_EQ(model, "M2");

  // No SYSTEM device: both empty, still 0.
  tree.put(tree.data, "devconf_cur.xml",
           "<dev type=\"CPU\">\n<attr name=\"S/N\">C1</attr>\n</dev>\n");
  ASSERT_EQ(qlx::get_serial_model(serial, model), 0);
  EXPECT_EQ(serial, "");
  EXPECT_EQ(model, "");

  // The management-board side reads MB/devconf_cur.xml, only for exactly "MB".
  ::mkdir((tree.data + "/MB").c_str(), 0755);
  // The two files hold different values, so the serial number shows which one was read.
  kit::write_file(tree.data + "/MB/devconf_cur.xml", xml("MBMODEL", "MBSER"));
  tree.put(tree.data, "devconf_cur.xml", xml("SBMODEL", "SBSER"));
  ::setenv("QLX_SVTYPE", "MB", 1);
  ASSERT_EQ(qlx::get_serial_model(serial, model), 0);
  EXPECT_EQ(serial, "MBSER");
  ::setenv("QLX_SVTYPE", "MBX", 1);
  // MBX only begins with MB, so the main file is read.
  ASSERT_EQ(qlx::get_serial_model(serial, model), 0);
  EXPECT_EQ(serial, "SBSER");
}

TEST_F(MrxReaderTest, EmptyFormatAndSwitchedOff) {
  // Settings are missing here too, which would give -2; getting -1 shows that the empty format is
  // checked first.
  EXPECT_EQ(qlx::qlx_mrx_msg("", "x"), -1);
  EXPECT_EQ(qlx::qlx_mrx_msg(kFailure, "x"), -2);  // no common.ini: off
  tree.put(tree.config, "common.ini", "[mrx]\nenable=0\nfacility=3\n");
  EXPECT_EQ(qlx::qlx_mrx_msg(kFailure, "x"), -2);
}

// ---- the datagram on /dev/log, sent from inside a private mount namespace ----

class MrxSyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test uses syslog_ while it is
    // null.
    if (!kit::PrivateSyslog::available()) GTEST_SKIP() << kit::PrivateSyslog::why_not();
    syslog_ = std::make_unique<kit::PrivateSyslog>();
  }
  kit::RunResult send(const std::string& format, const std::string& arg,
                      const kit::Env& extra = {}) {
    kit::RunOptions o;
    o.env = tree.env();
    // Entries in extra replace those of the tree with the same name.
    for (const auto& [k, v] : extra) o.env[k] = v;
    o.deadline = std::chrono::seconds(30);
    return syslog_->run({MRXMSG_SEND, format, arg}, o);
  }
  // The one datagram that arrived, or "" when none did.
  std::string datagram(size_t index = 0) {
    // Datagrams accumulate over a test, so the one at index is there once index + 1 have arrived.
    if (!syslog_->wait_for(index + 1, std::chrono::seconds(10))) return "";
    return syslog_->received().at(index);
  }

  kit::QlxTree tree;
  std::unique_ptr<kit::PrivateSyslog> syslog_;
};

TEST_F(MrxSyslogTest, FacilityAndPriorityOfTheDatagram) {
  tree.put(tree.data, "devconf_cur.xml", xml("PX-200", "SN0042"));
  struct Case {
    const char* ini;
    // The number is facility * 8 + severity, with notice being 5: local3 is 19, so 19 * 8 + 5 =
    // 157; local7 gives 23 * 8 + 5 = 189 and local0 gives 16 * 8 + 5 = 133.
    const char* pri;
  } cases[] = {
      {"[mrx]\nenable=1\nfacility=3\n", "<157>"},  // local3 notice
      {"[mrx]\nenable = 1\nfacility = 7\n", "<189>"},
      {"[mrx]\nenable=1\nfacility=9\n", "<133>"},  // out of range: local0
      {"[mrx]\nenable=2\n", "<133>"},              // no facility: 0
  };
  const std::string expect =
      "MRX::ZNPKqlx:1022:failure is detected.(model:\"PX-200\" serial:\"SN0042\" "
      "hostname:\"" +
      host() + "\" component:\"FAN#1\")\n";
  // All cases share one receiver, so each has to read the next datagram and not the first again.
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    tree.put(tree.config, "common.ini", c.ini);
    auto r = send(kFailure, "FAN#1");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string d = datagram(n++);
    // Only the priority and the message end are compared; the part between them is left open.
    EXPECT_TRUE(d.starts_with(c.pri)) << d;
    EXPECT_TRUE(d.ends_with(expect)) << d;
  }
}

TEST_F(MrxSyslogTest, SwitchedOffSendsNothing) {
  tree.put(tree.config, "common.ini", "[mrx]\nenable=0\nfacility=3\n");
  auto r = send(kFailure, "x");
  // An exit status keeps only the low eight bits, so -2 shows as 256 - 2 = 254.
  EXPECT_EQ(r.exit_code, 254) << r.err;  // -2
  EXPECT_FALSE(syslog_->wait_for(1, std::chrono::milliseconds(500)));
}

TEST_F(MrxSyslogTest, ShortSerialMbSideAndValuesNeverFormatted) {
  tree.put(tree.config, "common.ini", "[mrx]\nenable=1\nfacility=3\n");
  // The serial X is below the two-character minimum and arrives empty. The percent signs in the
  // model must arrive unchanged, which fails if the finished text is used as a format again.
  tree.put(tree.data, "devconf_cur.xml", xml("SB%n", "X"));
  ::mkdir((tree.data + "/MB").c_str(), 0755);
  kit::write_file(tree.data + "/MB/devconf_cur.xml", xml("MB%s%n", "MB%x01"));

  auto r = send(kFailure, "%s%n%p");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(datagram(0).ends_with(
      "MRX::ZNPKqlx:1022:failure is detected.(model:\"SB%n\" serial:\"\" hostname:\"" + host() +
      "\" component:\"%s%n%p\")\n"))
      << datagram(0);

  // The argument fills the third %s, after model and serial. Only the format's own %% is reduced
  // to a single percent sign.
  r = send("1023:machine running time(model:\"%s\" serial:\"%s\" %s) 100%%", "up 5",
           {{"QLX_SVTYPE", "MB"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(datagram(1).ends_with(
      "MRX::ZNPKqlx:1023:machine running time(model:\"MB%s%n\" serial:\"MB%x01\" hostname:\"" +
      host() + "\" up 5) 100%\n"))
      << datagram(1);
}

TEST_F(MrxSyslogTest, SerialFieldAndTextAreCut) {
  tree.put(tree.config, "common.ini", "[mrx]\nenable=1\nfacility=1\n");
  const std::string serial(95, 'S');
  tree.put(tree.data, "devconf_cur.xml", xml("MX", serial));
  auto r = send(kFailure, std::string(3000, 'c'));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string d = datagram();
  EXPECT_TRUE(d.starts_with("<141>")) << d;
  // The limit of 99 applies to serial and host name together: 95 characters of serial leave room
  // for four more, the quote, the blank and "ho", so the host name itself is lost.
  std::string field = (serial + "\" hostname:\"" + host()).substr(0, 99);
  // The text is cut to 2047 characters, which drops the end of the argument and the closing quote
  // and bracket. The prefix and the final newline are not counted in that limit.
  std::string text = ("1022:failure is detected.(model:\"MX\" serial:\"" + field +
                      "\" component:\"" + std::string(3000, 'c'))
                         .substr(0, 2047);
  EXPECT_TRUE(d.ends_with("MRX::ZNPKqlx:" + text + "\n")) << d;
}

}  // namespace
