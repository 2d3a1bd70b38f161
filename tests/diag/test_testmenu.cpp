// testmenu over the device-configuration XML: the menu items of diag.conf under the CPU,
// memory and disk devices, the version line, and the input passed unchanged whenever the
// filter cannot do its work.
#include <gtest/gtest.h>

#include <string>

#include "diag/testmenu.h"
#include "tests/kit/kit.h"

namespace {

// The expected outputs insert kVersionLine at kHead.size(), directly behind the QLX version line,
// so that line has to stay the last one here.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"shift_jis\" ?>\n"
    "<root date=\"2026-01-01T00:00:00+09:00\" model=\"IA\">\n"
    "    <version module=\"QLX\" version=\"3.6\"/>\n";
const std::string kVersionLine = "    <version module=\"diag\" version=\"3.6.1-100407162353\"/>\n";
// A second version line, which fixes the place of the insertion: kVersionLine must come before it,
// so the filter may not append behind the last version line.
const std::string kDevconfVersion = "    <version module=\"devconf\" version=\"x\"/>\n";

// One label serves both cpu64 rows of kConf: CPU%[0-9]-%[0-9] takes 0 and 3 out of "CPU0-3 Xeon",
// while CPU%s takes 0-3 because %s stops at the blank.
const std::string kCpu =
    "        <dev type=\"CPU_summary\" path=\"/SYSTEM/CPU_summary\" label=\"CPU0-3 Xeon\">\n";
const std::string kDimm =
    "        <dev type=\"DIMM_summary\" path=\"/SYSTEM/DIMM_summary\" label=\"DIMM 16GB\">\n";
// The first line feed ends the device line; MenuItemsOfDiagConf cuts there, as the items belong
// between that line and the first attribute.
const std::string kHddOnline =
    "        <dev type=\"HDD\" id=\"0\" path=\"/SYSTEM/HDD#0\" phypath=\"/dev/sda\">\n"
    "            <attr name=\"type\">HDD</attr>\n";
const std::string kHddOnlineStatus = "            <attr name=\"status\">online</attr>\n";
const std::string kHddDegraded =
    "        <dev type=\"Target_Id\" id=\"1\" path=\"/SYSTEM/Target_Id#1\" phypath=\"/dev/sdb\">\n"
    "            <attr name=\"type\">HDD</attr>\n"
    "            <attr name=\"status\">Degraded</attr>\n";
const std::string kRaidOnline =
    "        <dev type=\"LogicalDrive\" id=\"0\" path=\"/SYSTEM/LogicalDrive#0\" "
    "phypath=\"/dev/sdc\">\n"
    "            <attr name=\"level\">RAID1</attr>\n"
    "            <attr name=\"status\">Online, rebuilding</attr>\n";
const std::string kRaidBroken =
    "        <dev type=\"LogicalDrive\" id=\"1\" path=\"/SYSTEM/LogicalDrive#1\" "
    "phypath=\"/dev/sdd\">\n"
    "            <attr name=\"status\" label=\"Operational state\">Broken</attr>\n";
const std::string kClose = "        </dev>\n";
const std::string kTail = "    </dev>\n</root>\n";

// A row holds the kind of device, a scan pattern, the number of values the pattern yields, the
// message id, the label and the command, whose %s places take those values. For /dev/sda the
// pattern /dev/%[a-z] yields sda, and the command ends in /dev/sda. With a count of 0, as for
// DIMM, the pattern only has to match and the command is used as it stands.
const std::string kConf =
    "# test menu\n"
    "\n"
    "cpu64 CPU%[0-9]-%[0-9] 2 DIAG_CPU1 CPU_quick cpuprobe -lv 1 -dev %s,%s\n"
    "cpu64 CPU%s 1 DIAG_CPU2 CPU_full cpuprobe -lv 2 -dev %s\n"
    "mem DIMM 0 DIAG_MEM Memory memprobe -lv 1\n"
    "disk /dev/%[a-z] 1 DIAG_HDD Disk diskprobe -lv 1 -dev /dev/%s\n"
    "disk /dev/%[a-z] 1 DIAG_HDD2 Disk_full\n";  // five fields: rejected

std::string input() {
  return kHead + kDevconfVersion + "    <dev type=\"SYSTEM\" path=\"/SYSTEM\">\n" + kCpu + kClose +
         kDimm + kClose + kHddOnline + kHddOnlineStatus + kClose + kHddDegraded + kClose +
         kRaidOnline + kClose + kRaidBroken + kClose + kTail;
}

// The item has no indentation and ends in a line feed, and arg is the command with its values
// already filled in, because the filter's output is compared byte for byte.
std::string item(const std::string& arg, const std::string& msgid, const std::string& label) {
  return "<menuitem module=\"diag\" type=\"diag\" arg=\"" + arg + "\" msgid=\"" + msgid + "\">" +
         label + "</menuitem>\n";
}

class Testmenu : public ::testing::Test {
 protected:
  kit::RunResult run(const std::string& in, kit::Env env) {
    kit::RunOptions o;
    o.env = std::move(env);
    o.input = in;
    return kit::run({kit::program("testmenu")}, o);
  }
  std::string diaglog() const { return kit::read_file(t.log + "/diaglog"); }
  kit::QlxTree t;
};

TEST_F(Testmenu, MenuItemsOfDiagConf) {
  t.put(t.config, "diag.conf", kConf);
  auto r = run(input(), t.env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Items follow their device line at once, in the order of the rows in diag.conf. The degraded
  // disk and the broken drive get none, so their text appears here just as in input().
  const std::string want =
      kHead + kVersionLine + kDevconfVersion + "    <dev type=\"SYSTEM\" path=\"/SYSTEM\">\n" +
      kCpu + item("cpuprobe -lv 1 -dev 0,3", "DIAG_CPU1", "CPU_quick") +
      item("cpuprobe -lv 2 -dev 0-3", "DIAG_CPU2", "CPU_full") + kClose + kDimm +
      item("memprobe -lv 1", "DIAG_MEM", "Memory") + kClose +
      kHddOnline.substr(0, kHddOnline.find('\n') + 1) +
      item("diskprobe -lv 1 -dev /dev/sda", "DIAG_HDD", "Disk") +
      kHddOnline.substr(kHddOnline.find('\n') + 1) + kHddOnlineStatus + kClose + kHddDegraded +
      kClose + kRaidOnline.substr(0, kRaidOnline.find('\n') + 1) +
      item("diskprobe -lv 1 -dev /dev/sdc", "DIAG_HDD", "Disk") +
      kRaidOnline.substr(kRaidOnline.find('\n') + 1) + kClose + kRaidBroken + kClose + kTail;
  EXPECT_EQ(r.out, want);
  const std::string log = diaglog();
  EXPECT_NE(log.find("testmenu **start**\n"), std::string::npos) << log;
  EXPECT_NE(log.find("rejected: \"disk /dev/%[a-z] 1 DIAG_HDD2 Disk_full\""), std::string::npos)
      << log;
  EXPECT_NE(log.find("testmenu **end**\n"), std::string::npos);
}

TEST_F(Testmenu, WithPnOnlyTheVersionLine) {
  t.put(t.config, "diag.conf", kConf);
  auto env = t.env();
  env["QLX_PN"] = "1";
  auto r = run(input(), env);
  ASSERT_EQ(r.exit_code, 0);
  std::string want = input();
  want.insert(kHead.size(), kVersionLine);
  EXPECT_EQ(r.out, want);
  EXPECT_NE(diaglog().find("testmenu **start**with PN\n"), std::string::npos);
}

TEST_F(Testmenu, MissingDiagConfAddsOnlyTheVersionLine) {
  auto r = run(input(), t.env());
  ASSERT_EQ(r.exit_code, 0);
  std::string want = input();
  want.insert(kHead.size(), kVersionLine);
  EXPECT_EQ(r.out, want);
  // errno 2 is ENOENT: an absent file is logged, but the exit code stays 0 and the version line is
  // still added.
  EXPECT_NE(diaglog().find("E1350:failed to open <<" + t.config + "/diag.conf>> errno=<<2>>"),
            std::string::npos)
      << diaglog();
}

TEST_F(Testmenu, InputPassesUnchangedWhenNothingCanBeDone) {
  t.put(t.config, "diag.conf", kConf);
  // Taking 12 bytes off kCpu leaves label="CP, open at the end of the line. The length 13 of the
  // binary string keeps the NUL in its middle, where the constructor without a length would stop
  // after three bytes, and also takes in the NUL that ends the literal.
  const std::string broken[] = {
      // no version line, a label without its closing quote, a phypath without one
      "<root>\n" + kCpu.substr(0, kCpu.size() - 12) + "\n" +
          "<dev type=\"HDD\" phypath=\"/dev/sda\n<attr name=\"type\">HDD</attr>\n",
      // bytes that are no XML at all, a NUL, a very long line, no final line feed
      std::string("\x01\x02\xff\0garbage\n", 13) + std::string(10000, 'a') + "\n<dev type=",
      "",
  };
  for (const std::string& in : broken) {
    auto r = run(in, t.env());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, in);
  }
  // Without its environment the filter still passes the XML through.
  for (const char* var : {"QLX_data", "QLX_config", "QLX_bin", "QLX_log"}) {
    auto env = t.env();
    env.erase(var);
    auto r = run(input(), env);
    EXPECT_EQ(r.exit_code, 0) << var;
    EXPECT_EQ(r.out, input()) << var;
    EXPECT_EQ(r.err, std::string("Error:") + var + " is not defined\n");
  }
}

TEST(TestmenuUnit, RaidStatusMatchesWholeWords) {
  // Blanks around the word and text behind a comma do not spoil a match. A status line with no
  // value at all counts as not ok, as in the last case.
  const std::pair<const char*, bool> cases[] = {
      {"<attr name=\"status\">Online</attr>", true},
      {"<attr name=\"status\">optimal</attr>", true},
      {"<attr name=\"status\"> Ok </attr>", true},
      {"<attr name=\"status\">Online, rebuilding</attr>", true},
      {"<attr name=\"status\">CopyBack</attr>", true},
      {"<attr name=\"status\">Broken</attr>", false},
      {"<attr name=\"status\">Offline</attr>", false},
      {"<attr name=\"status\">Nonfunctional</attr>", false},
      {"<attr name=\"status\" label=\"Operational state\">Failed</attr>", false},
      {"<attr name=\"status\">", false},
  };
  for (auto [line, ok] : cases) EXPECT_EQ(qlx::diag::raid_status_ok(line), ok) << line;
}

TEST(TestmenuUnit, DiskNeedsTwoHitsWithinFiftyLines) {
  qlx::diag::MenuConf conf;
  qlx::diag::MenuRow row;
  ASSERT_TRUE(qlx::diag::parse_menu_row("disk /dev/%s 1 M D diskprobe -dev %s", row));
  conf.rows.push_back(row);
  const std::string dev = "<dev type=\"HDD\" phypath=\"/dev/sda\">\n";
  std::string filler;
  for (int i = 0; i < 49; ++i) filler += "<attr name=\"x\">y</attr>\n";
  const std::string type = "<attr name=\"type\">HDD</attr>\n";
  const std::string status = "<attr name=\"status\">Online</attr>\n";
  const std::string it =
      "<menuitem module=\"diag\" type=\"diag\" arg=\"diskprobe -dev sda\" "
      "msgid=\"M\">D</menuitem>\n";
  // The second hit within the look-ahead: items right after the device line.
  std::string in = dev + type + filler.substr(0, 48 * 24) + status + "</dev>\n";
  EXPECT_EQ(qlx::diag::testmenu_filter(in, conf, false), dev + it + in.substr(dev.size()));
  // The second hit as the 51st line is too late.
  in = dev + type + filler + status + "</dev>\n";
  EXPECT_EQ(qlx::diag::testmenu_filter(in, conf, false), in);
  // A line that is no attribute ends the look-ahead.
  in = dev + type + "</dev>\n" + status;
  // The status stands only two lines behind the type, well within fifty; the closing tag before it
  // is what keeps it from counting.
  EXPECT_EQ(qlx::diag::testmenu_filter(in, conf, false), in);
}

}  // namespace
