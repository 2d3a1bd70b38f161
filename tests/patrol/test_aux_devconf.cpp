// Disk lookups in devconf_cur.xml: the Port device of a single SAS disk and the LogicalDrive
// device of a RAID disk, with the attr lines that decide.
#include <gtest/gtest.h>

#include "patrol/aux_devconf.h"
#include "patrol_fixture.h"
#include "tests/kit/kit.h"

namespace {

using namespace qlx::patrol;
using patrol_test::Rig;

// The order matters: /dev/sdab stands before /dev/sda and is also an HDD, so a lookup by prefix
// would stop at the wrong device. The entry of /dev/sda has another attr ahead of scsi_type and
// blanks around its value, and must be found all the same.
const char* kXml =
    "<?xml version=\"1.0\" encoding=\"shift_jis\" ?>\n"
    "<root date=\"2026-01-01T00:00:00+09:00\" model=\"IA\">\n"
    "    <dev type=\"SYSTEM\" path=\"/SYSTEM\">\n"
    "        <dev type=\"Port\" id=\"0\" path=\"/SYSTEM/Port#0\" phypath=\"/dev/sdab\">\n"
    "            <attr name=\"scsi_type\">HDD</attr>\n"
    "        </dev>\n"
    "        <dev type=\"Port\" id=\"1\" path=\"/SYSTEM/Port#1\" phypath=\"/dev/sdb\">\n"
    "            <attr name=\"scsi_type\">CD-ROM</attr>\n"
    "        </dev>\n"
    "        <dev type=\"Port\" id=\"2\" path=\"/SYSTEM/Port#2\" phypath=\"/dev/sda\">\n"
    "            <attr name=\"vendor\">SEAGATE</attr>\n"
    "            <attr name=\"scsi_type\"> HDD </attr>\n"
    "        </dev>\n"
    "        <dev type=\"Port\" id=\"3\" path=\"/SYSTEM/Port#3\" phypath=\"/dev/sdc\">\n"
    "            <dev type=\"Disk\" path=\"/SYSTEM/Port#3/Disk\">\n"
    "                <attr name=\"scsi_type\">HDD</attr>\n"
    "            </dev>\n"
    "        </dev>\n"
    "        <dev type=\"LogicalDrive\" id=\"0\" path=\"/SYSTEM/LogicalDrive#0\" "
    "phypath=\"/dev/sdd\">\n"
    "            <attr name=\"status\">Online</attr>\n"
    "        </dev>\n"
    "        <dev type=\"LogicalDrive\" id=\"1\" path=\"/SYSTEM/LogicalDrive#1\" "
    "phypath=\"/dev/sde\">\n"
    "            <attr name=\"level\">5</attr>\n"
    "        </dev>\n"
    "        <dev type=\"Port\" id=\"9\" path=\"/SYSTEM/Port#9\" phypath=\"/dev/sdf\">\n"
    "            <attr name=\"scsi_type\">HDD</attr>\n"
    "        </dev>\n"
    "    </dev>\n"
    "</root>\n";

TEST(AuxDevconf, LookupsByKindAndAttribute) {
  kit::QlxTree tree;
  std::string xml = tree.put(tree.data, "devconf_cur.xml", kXml);
  struct Case {
    // Chooses the lookup: true for find_raid_config, which needs a status attr, false for
    // find_singlesas_config, which needs scsi_type HDD.
    bool raid;
    const char* device;
    const char* phypath;  // nullptr: none
  } cases[] = {
      {false, "/dev/sda", "/dev/sda"},                                  // not the line of /dev/sdab
      {false, "/dev/sdab", "/dev/sdab"}, {false, "/dev/sdb", nullptr},  // scsi_type is no HDD
      {false, "/dev/sdc", nullptr},  // the attr belongs to a child device
      {false, "/dev/sdd", nullptr},  // a LogicalDrive is no Port
      {true, "/dev/sdd", "/dev/sdd"},    {true, "/dev/sde", nullptr},  // no status attr
      {true, "/dev/sda", nullptr},       {false, "/dev/sdz", nullptr},
  };
  for (const auto& c : cases) {
    auto r = c.raid ? find_raid_config(xml, c.device) : find_singlesas_config(xml, c.device);
    if (c.phypath) {
      // ASSERT and not EXPECT, because the next line dereferences the result and must not run on
      // an empty one.
      ASSERT_TRUE(r) << c.device << (c.raid ? " raid" : " sas");
      EXPECT_EQ(*r, c.phypath);
    } else {
      EXPECT_FALSE(r) << c.device << (c.raid ? " raid" : " sas") << " gave " << r.value_or("");
    }
  }
  // A file that cannot be found gives the same empty result as a device that is not listed.
  EXPECT_FALSE(find_singlesas_config(tree.data + "/none.xml", "/dev/sda"));
}

TEST(AuxDevconf, AttrLinesAreLookedAtForFiftyLinesAtMost) {
  kit::QlxTree tree;
  std::string head = "<dev type=\"Port\" phypath=\"/dev/sdq\">\n";
  std::string filler;
  // The 49 fillers put the HDD line at place 50 after the dev line in near.xml, the last one
  // looked at. The extra attr line in far.xml moves it to 51, so the device counts as not found
  // although the attr is there.
  for (int i = 0; i < 49; ++i) filler += "<attr name=\"x\">1</attr>\n";
  std::string hdd = "<attr name=\"scsi_type\">HDD</attr>\n";
  std::string near = tree.put(tree.data, "near.xml", head + filler + hdd + "</dev>\n");
  std::string far = tree.put(tree.data, "far.xml", head + filler + "<attr/>\n" + hdd + "</dev>\n");
  EXPECT_TRUE(find_singlesas_config(near, "/dev/sdq"));
  EXPECT_FALSE(find_singlesas_config(far, "/dev/sdq"));
}

// These wrappers take no file path: they find devconf_cur.xml through the Patrol object, return 0
// or -1 and hand the path back through the last argument.
TEST(AuxDevconf, PatrolLookupsReadTheCurrentConfiguration) {
  Rig r;
  r.tree.put(r.tree.data, "devconf_cur.xml", kXml);
  std::string phy;
  EXPECT_EQ(disk_check_using_prefetch2(*r.p, "/dev/sdf", phy), 0);
  EXPECT_EQ(phy, "/dev/sdf");
  EXPECT_EQ(raid_check_using_prefetch2(*r.p, "/dev/sdd", phy), 0);
  EXPECT_EQ(phy, "/dev/sdd");
  // Overwrites the /dev/sdd of the previous call, so that a failed lookup can be seen to leave the
  // caller's string untouched.
  phy = "kept";
  EXPECT_EQ(raid_check_using_prefetch2(*r.p, "/dev/sde", phy), -1);
  EXPECT_EQ(phy, "kept");
  // The rig is not in debug mode, so the message is looked for in the pending buffer and not in
  // the trace file.
  EXPECT_NE(r.p->log_buffer("pat_trc")->find("/dev/sde not found"), std::string::npos);
}

}  // namespace
