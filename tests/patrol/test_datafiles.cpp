// The data-file library: the file table with its masks, the physical-path lookup in
// devconf_cur.xml and the string helpers.
#include <gtest/gtest.h>

#include "kit.h"
#include "patrol/datafiles.h"
#include "patrol_fixture.h"

namespace {

using namespace qlx::patrol;
using patrol_test::Rig;

// The order of the lines matters: Port#0 with sdc1 stands before Port#1 with sdc, and sdz comes
// after the SOFTWARE line, where the search has already ended.
const char* kCurXml =
    "<?xml version=\"1.0\" encoding=\"shift_jis\" ?>\n"
    "<root date=\"2010-04-07T16:23:53+09:00\" model=\"IA\">\n"
    "    <dev type=\"SYSTEM\" path=\"/SYSTEM\">\n"
    "        <dev type=\"CPU_summary\" path=\"/SYSTEM/CPU_summary\" phypath=\"/SB#0/CPU\">\n"
    "        </dev>\n"
    "        <dev type=\"DIMM_summary\" path=\"/SYSTEM/DIMM_summary\" phypath=\"/SB#0/DIMM\">\n"
    "        </dev>\n"
    "        <dev type=\"Port\" id=\"0\" path=\"/SYSTEM/Port#0\" "
    "phypath=\"/PCI#1/SAS#0/dev/sdc1\">\n"
    "        </dev>\n"
    "        <dev type=\"Port\" id=\"1\" path=\"/SYSTEM/Port#1\" "
    "phypath=\"/PCI#1/SAS#1/dev/sdc\">\n"
    "        </dev>\n"
    "        <dev type=\"SOFTWARE\" path=\"/SYSTEM/SOFTWARE\">\n"
    "        <dev type=\"Port\" id=\"9\" path=\"/SYSTEM/Port#9\" phypath=\"/late/dev/sdz\">\n"
    "    </dev>\n"
    "</root>\n";

TEST(Phypath, LookupsInTheCurrentConfiguration) {
  kit::QlxTree tree;
  tree.put(tree.data, "devconf_cur.xml", kCurXml);
  // A name matches anywhere in a line, so /dev/sdc already hits sdc1 on the Port#0 line. SAS#1
  // shows that a part of the path other than the device name serves as well.
  struct Case {
    PhyKind kind;
    const char* name;
    const char* want;
  } cases[] = {
      {PhyKind::CpuSummary, "", "/SB#0/CPU"},
      {PhyKind::DimmSummary, "", "/SB#0/DIMM"},
      {PhyKind::Device, "/dev/sdc", "/PCI#1/SAS#0/dev/sdc1"},  // the first line that mentions it
      {PhyKind::Device, "SAS#1", "/PCI#1/SAS#1/dev/sdc"},
      {PhyKind::Device, "/dev/sdz", "no data"},  // after the SOFTWARE line
      {PhyKind::Device, "no data", "no data"},
  };
  for (const auto& c : cases) EXPECT_EQ(get_phypath(tree.data, c.kind, c.name), c.want) << c.name;
  // A missing directory and an empty one give the same text as a name that is not found, so
  // callers have one answer to test for.
  EXPECT_EQ(get_phypath(tree.data + "/none", PhyKind::CpuSummary), "no data");
  EXPECT_EQ(get_phypath("", PhyKind::CpuSummary), "no data");
  tree.put(tree.data, "devconf_cur.xml",
           "<dev type=\"CPU_summary\" phypath=\"" + std::string(150, 'p') + "\">\n");
  // Of the 150 characters 99 are returned.
  EXPECT_EQ(get_phypath(tree.data, PhyKind::CpuSummary), std::string(99, 'p'));
}

TEST(FileTable, MaskSelectsByCommonBits) {
  Rig r;
  // pat_env0.ini is put there as well, so its absence from the opened files below comes from the
  // mask and not from a missing file.
  for (const char* f : {"pat_hddt.txt", "padiag.ini", "lba_outfile.ini", "pat_env0.ini"})
    r.tree.put(r.tree.data, f, "x\n");
  auto& p = *r.p;
  ASSERT_EQ(p.ptl_file_cntl(1, 0x20, "r"), 0);
  std::vector<std::string> open;
  for (auto& e : p.files.entries())
    if (e.open()) open.push_back(e.name);
  EXPECT_EQ(open, (std::vector<std::string>{"pat_hddt.txt", "padiag.ini", "lba_outfile.ini"}));
  // Operation 2 closes the selected files and needs no mode, unlike operation 1, which opens them.
  EXPECT_EQ(p.ptl_file_cntl(2, 0xFF, nullptr), 0);
  for (auto& e : p.files.entries()) EXPECT_FALSE(e.open());
  // Without a mode: E3825; a file that cannot be opened: -1 with E3899.
  EXPECT_EQ(p.ptl_file_cntl(1, 0x01, nullptr), -1);
  EXPECT_NE(p.log_buffer("pat_trc")->find(",E3825,"), std::string::npos);
  // The mask 0x08 leads to pat_new_sche.txt, which was not created above, so opening it for
  // reading fails.
  EXPECT_EQ(p.ptl_file_cntl(1, 0x08, "r"), -1);
  EXPECT_EQ(r.events.back(), "E3899:<<file name = " + r.tree.data + "/pat_new_sche.txt>>\n");
}

TEST(Strings, Helpers) {
  std::string s = "value\r\n";
  // Both line-end characters are removed from the end of the text.
  StrNrDelete(s);
  EXPECT_EQ(s, "value");
  s = "a\r\nb\r\nc";
  // Only the carriage returns go; the line feeds stay. The second argument limits how much of the
  // text is used, so 0 further down leaves nothing.
  cr_cutman(s, static_cast<long>(s.size()));
  EXPECT_EQ(s, "a\nb\nc");
  s = "abc";
  cr_cutman(s, 0);
  EXPECT_EQ(s, "");
  s = "a;b;c d";
  // The limit of 3 covers the characters a;b, so the semicolon at index 1 changes and the one at
  // index 3 stays.
  semicolon_to_space(s, 3);
  EXPECT_EQ(s, "a b;c d");
  // A limit beyond the end is allowed: the text has 7 characters and both blanks are replaced.
  space_to_semicolon(s, 100);
  EXPECT_EQ(s, "a;b;c;d");
  // Upper and lower case count as equal, and at most three characters are compared, so abcd equals
  // abcx. Texts that differ within the limit give -1, also when one merely ends sooner.
  EXPECT_EQ(ptl_strcmp("Abc", "aBC", 3), 0);
  EXPECT_EQ(ptl_strcmp("ab", "abc", 3), -1);
  EXPECT_EQ(ptl_strcmp("ab", "ab", 3), 0);
  EXPECT_EQ(ptl_strcmp("a1", "a2", 3), -1);
  EXPECT_EQ(ptl_strcmp("abcd", "abcx", 3), 0);
}

}  // namespace
