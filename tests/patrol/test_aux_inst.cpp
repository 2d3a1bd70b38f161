// Device-instance lists: path_to_inst and the movk database from fixtures, the network
// instance names, the lookups, the sorting, the printing and the case conversion.
#include <cstdio>

#include <gtest/gtest.h>

#include "patrol/aux_inst.h"
#include "tests/kit/kit.h"

namespace {

using namespace qlx::patrol;

// The instance numbers run 0, 10, 2 in the file, so a sorted list can be told both from file order
// and from plain text order. Two lines carry faults, an unclosed quote and the word one in place
// of a number. With the comment and the blank line they yield no entry, which leaves five.
const char* kPathToInst =
    "# comment\n"
    "\"/pci@0,0/pci108e,4843@2\" 0 \"gem\"\n"
    "\"/pci@0,0/pci108e,4843@3\" 10 \"gem\"\n"
    "\"/pci@0,0/pci108e,4843@4\" 2 \"gem\"\n"
    "\"/pci@1,0/scsi@1\" 0 \"kelb\"\n"
    "\"/pci@1,0/scsi@1/sd@0,0\" 0 \"sd\"\n"
    "\"/broken 1 \"x\"\n"
    "\"/pci@2\" one \"x\"\n"
    "\n";

// The scsi line shares its location with the kelb entry of kPathToInst, while the location of the
// disk line appears nowhere in it. That pair drives the two ways a name lookup can end.
const char* kMovk =
    "pci-gem:0:/pci@0,0/pci108e,4843@2\n"
    "vge:1:/pci@5\n"
    "ge:3:/pci@6:extra:fields\n"
    "scsi:0:/pci@1,0/scsi@1\n"
    "disk:4:/pci@9\n"
    "# comment\n"
    "no colon line\n";

TEST(AuxInst, NetworkNamesAndOrdering) {
  struct Case {
    const char* type;
    const char* no;
    const char* name;
  } cases[] = {{"pci-gem", "0", "gem0"},
               {"vge", "12", "vge12"},
               {"ge", "3", "ge3"},
               {"gem", "0", ""},
               {"scsi", "1", ""}};
  // The type pci-gem gives the prefix gem, yet the plain type gem gives an empty name, as does
  // scsi.
  for (const auto& c : cases) EXPECT_EQ(conv_ge_device(c.type, c.no), c.name) << c.type;
  // The digits must compare as numbers: as text gem10 would come before gem2, because '1' sorts
  // below '2'.
  EXPECT_LT(cmp_inst_name("gem2", "gem10"), 0);
  EXPECT_GT(cmp_inst_name("gem10", "gem2"), 0);
  // The letters decide before the number does, so ge9 precedes gem0 although 9 is greater than 0.
  EXPECT_LT(cmp_inst_name("ge9", "gem0"), 0);
  EXPECT_EQ(cmp_inst_name("sd0", "sd0"), 0);
}

TEST(AuxInst, ListsFromFixturesAndTheirLookups) {
  kit::QlxTree tree;
  InstSources src{tree.put(tree.temp, "path_to_inst", kPathToInst),
                  tree.put(tree.temp, "movk.db", kMovk)};
  DeviceList inst = get_path_to_inst(src.path_to_inst);
  ASSERT_EQ(inst.size(), 5u);
  EXPECT_EQ(inst[1].dev_type, "gem");
  EXPECT_EQ(inst[1].no, "10");
  EXPECT_EQ(inst[1].location, "/pci@0,0/pci108e,4843@3");
  EXPECT_EQ(inst[1].inst_name, "gem10");

  // Selection also sorts: the file order 0, 10, 2 comes back as 0, 2, 10.
  DeviceList gems = select_inst_name(inst, "gem");
  ASSERT_EQ(gems.size(), 3u);
  EXPECT_EQ(gems[0].inst_name, "gem0");
  EXPECT_EQ(gems[1].inst_name, "gem2");
  EXPECT_EQ(gems[2].inst_name, "gem10");
  ASSERT_TRUE(search_location_name(inst, "/pci@1,0/scsi@1"));
  EXPECT_EQ(search_location_name(inst, "/pci@1,0/scsi@1")->inst_name, "kelb0");
  EXPECT_FALSE(search_location_name(inst, "/nowhere"));

  DeviceList devs = get_device_info(src);
  ASSERT_EQ(devs.size(), 5u);
  EXPECT_EQ(devs[0].inst_name, "gem0");
  EXPECT_EQ(devs[1].inst_name, "vge1");
  EXPECT_EQ(devs[2].location, "/pci@6");
  EXPECT_EQ(devs[2].inst_name, "ge3");
  EXPECT_EQ(devs[3].inst_name, "kelb0");  // from path_to_inst by location
  EXPECT_EQ(devs[4].inst_name, "");       // no instance anywhere
  ASSERT_TRUE(search_inst_name(devs, "kelb0"));
  EXPECT_EQ(search_inst_name(devs, "kelb0")->dev_type, "scsi");
  EXPECT_EQ(select_device_info(devs, "vge").size(), 1u);

  EXPECT_TRUE(get_path_to_inst(tree.temp + "/none").empty());
  EXPECT_TRUE(get_device_info({tree.temp + "/none", ""}).empty());
  // Both calls empty the list they are given, which the last check relies on.
  free_list(devs);
  free_inst_list(inst);
  EXPECT_TRUE(devs.empty() && inst.empty());
}

TEST(AuxInst, PrintingAndCase) {
  DeviceList l = {{"scsi", "0", "/pci@1", "kelb0"}};
  char* buf = nullptr;
  size_t size = 0;
  std::FILE* f = open_memstream(&buf, &size);
  ASSERT_TRUE(f);
  print_list(f, l);
  print_inst_list(f, l);
  // The stream must be closed before buf and size are read, since open_memstream sets them only on
  // a flush or close. The buffer then belongs to the caller, hence the free below.
  std::fclose(f);
  std::string out(buf, size);
  std::free(buf);
  const std::string line =
      "dev_type = scsi,      no = 0,      location = /pci@1     inst_name = kelb0\n";
  // Both printers write the same line for the same entry.
  EXPECT_EQ(out, line + line);
  std::string s = "Gem0-X";
  StrTodown(s);
  EXPECT_EQ(s, "gem0-x");
  StrToUpper(s);
  EXPECT_EQ(s, "GEM0-X");
  EXPECT_EQ(Todown('Q'), 'q');
  EXPECT_EQ(ToUpper('q'), 'Q');
  EXPECT_EQ(ToUpper('1'), '1');
}

TEST(AuxInst, FieldsAreCutAt256Characters) {
  kit::QlxTree tree;
  std::string longloc(400, 'p');
  auto l = get_movkdb(tree.put(tree.temp, "m", "disk:1:" + longloc + "\n"));
  ASSERT_EQ(l.size(), 1u);
  // The 400 characters are cut to 256 and the entry is still kept.
  EXPECT_EQ(l[0].location.size(), 256u);
}

}  // namespace
