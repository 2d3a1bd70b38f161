// The archive reader (items, malformed lines, the OID tree) and the collector (the collect
// table's exact and "[Index]" templates, the partition number).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inventory/MG_archive.h"
#include "inventory/MG_archive_collector.h"
#include "tests/inventory/inv_fixture.h"

namespace {

using qlx::inventory::MG_archive_collector;
using qlx::inventory::MG_archive_list;
using qlx::inventory::MG_archive_stream;

TEST(Archive, StreamItemsAndMalformedLines) {
  inv_test::InvEnv env;
  std::string path = env.put("MGarchive.txt",
                             "Variable = 1.3.6.1.2.1.1.5.0\r\n"
                             "OCTET STRING = host1\r\n"
                             "\n"
                             "INTEGER = 5\n"       // line 3: not an OID line
                             "Variable 1.2\n"      // line 4: no "="
                             "Variable = 1.2.3\n"  // line 5
                             "BOGUS = 1\n"         // line 6: no known type
                             "Variable = 1.2.4\n"  // line 7
                             "Counter32 " +
                                 std::string(60, ' ') +
                                 "= 9\n"               // "=" too late
                                 "# Variable = 7.7\n"  // line 9: data, not a comment
                                 "Variable = 1.2.5\n"
                                 "Counter32 = 77\n"
                                 "Variable = 1.2.6\n");  // OID at the end: dropped
  MG_archive_stream s;
  ASSERT_EQ(s.open(path), 0);
  std::string oid, value, type;
  // This pair ends in CRLF, so the exact comparison of the value holds only if the carriage return
  // is stripped.
  ASSERT_EQ(s.read_archive_oneitem(oid, value, type), 0);
  EXPECT_EQ(oid, "1.3.6.1.2.1.1.5.0");
  EXPECT_EQ(type, "OCTET STRING");
  EXPECT_EQ(value, "host1");
  ASSERT_EQ(s.read_archive_oneitem(oid, value, type), 0);
  EXPECT_EQ(oid, "1.2.5");
  EXPECT_EQ(type, "Counter32");
  EXPECT_EQ(value, "77");
  // The OID 1.2.6 has no value line after it, so the call gives -1 rather than an item without a
  // value.
  EXPECT_EQ(s.read_archive_oneitem(oid, value, type), -1);

  std::string trace = env.trace();
  for (const char* line : {
           "E F601 : The head of an OID line is not Variable. This line is skipped. "
           "(Line[3]=INTEGER = 5)",
           "E F602 : '=' is not found in an OID line. This line is skipped. (Line[4]=Variable 1.2)",
           "E F604 : Invalid value line. (Line[6]=BOGUS = 1)",
           "E F605 : '=' is not found in a 'value' line. This line is skipped. (Line[8]=Counter32",
           "E F601 : The head of an OID line is not Variable. This line is skipped. "
           "(Line[9]=# Variable = 7.7)",
       }) {
    EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
  }
}

TEST(Archive, TreeLookupsAndRepeatedOid) {
  inv_test::InvEnv env;
  std::string path = env.put("MGarchive.txt",
                             "Variable = 1.3.6.1\nINTEGER = 1\n"
                             "Variable = 1.3.6.2\nINTEGER = 2\n"
                             "Variable = 1.3.6.1\nINTEGER = 3\n");
  MG_archive_list list;
  ASSERT_EQ(list.read_archive(path), 0);
  ASSERT_NE(list.get_obj("1.3.6.1"), nullptr);
  EXPECT_EQ(list.get_obj("1.3.6.1")->get_value(), "3");
  EXPECT_EQ(list.get_obj("1.03.6.02")->get_value(), "2");  // components compare as numbers
  EXPECT_EQ(list.get_obj("1.3.6"), nullptr);               // a node without value
  // The inner node exists because longer OIDs pass through it. get_node returns it where get_obj
  // gives null, so a node that was found does not imply a value.
  EXPECT_NE(list.get_node("1.3.6"), nullptr);
  EXPECT_EQ(list.get_node("1.3.7"), nullptr);
  EXPECT_EQ(list.get_node("2.3.6"), nullptr);
  EXPECT_NE(env.trace().find("Reading of an archive file was completed. (ObjCount=3 / NodeCount="),
            std::string::npos);
  EXPECT_EQ(list.read_archive(env.dir + "/missing.txt"), -1);
}

// Children in any order: found, never doubled, walked in insertion order.
TEST(Archive, ChildrenInAnyOrder) {
  inv_test::InvEnv env;
  std::string text;
  // 5, 7 and 9 come twice with the same value. Each repeat has to find its node among unsorted
  // siblings, as when the second 7 arrives after 5, 7, 9, 3, 8.
  for (int n : {5, 7, 9, 3, 8, 7, 1, 9, 5}) {
    text += "Variable = 1.2." + std::to_string(n) + "\nINTEGER = " + std::to_string(n * 10) + "\n";
  }
  text += "Variable = 1.2.3\nINTEGER = 33\n";  // a repeated OID: the item read last wins
  std::string path = env.put("MGarchive.txt", text);
  MG_archive_list list;
  ASSERT_EQ(list.read_archive(path), 0);
  const auto* parent = list.get_node("1.2");
  ASSERT_NE(parent, nullptr);
  std::vector<long> order;
  for (const auto& child : parent->children()) order.push_back(child.get_number());
  // Nine items from the loop leave six children, each at the place of its first appearance; a
  // repeat does not move its node.
  EXPECT_EQ(order, (std::vector<long>{5, 7, 9, 3, 8, 1}));
  // 3 is left out because the line added after the loop changes its value from 30 to 33.
  for (int n : {5, 7, 9, 8, 1}) {
    ASSERT_NE(list.get_obj("1.2." + std::to_string(n)), nullptr) << n;
    EXPECT_EQ(list.get_obj("1.2." + std::to_string(n))->get_value(), std::to_string(n * 10));
  }
  EXPECT_EQ(list.get_obj("1.2.3")->get_value(), "33");
  EXPECT_EQ(list.get_obj("1.2.4"), nullptr);
}

// With PARTITION_ID 3 the Part;item template becomes 1.3.6.1.4.1.3.2.[Index], so part4-a under
// partition 4 matches no row. The index is what the OID has beyond the fixed part:
// 1.3.6.1.4.1.3.2.1 gives "1" and 1.3.6.1.4.1.3.2.2.7 gives "2.7".
TEST(Archive, CollectorAppliesTheCollectTable) {
  inv_test::InvEnv env;
  std::string archive = env.put("MGarchive.txt",
                                "Variable = 1.3.6.1.2.1.1.5.0\nOCTET STRING = host1\n"
                                "Variable = 1.3.6.1.4.1.3.2.1\nOCTET STRING = part3-a\n"
                                "Variable = 1.3.6.1.4.1.4.2.1\nOCTET STRING = part4-a\n"
                                "Variable = 1.3.6.1.4.1.3.2.2\nOCTET STRING = part3-b\n"
                                "Variable = 1.3.6.1.4.1.3.2.2.7\nOCTET STRING = deeper\n"
                                "Variable = 1.3.6.1.9\nINTEGER = 1\n");
  std::string table = env.put("collect.def",
                              "Host;name\t1.3.6.1.2.1.1.5.0\n"
                              "Part;item\t1.3.6.1.4.1.[PartitionId].2.[Index]\n"
                              "Missing;exact\t1.3.6.1.2.1.1.6.0\n"
                              "Missing;walk\t1.3.6.1.5.[Index]\n"
                              "Leaf;self\t1.3.6.1.9.[Index]\n");
  env.reread({{"COLLECT_FILE_NAME", table}, {"PARTITION_ID", "3"}});
  MG_archive_collector c;
  // The two Missing rows find nothing, yet the result stays 0: a template without a match is only
  // traced.
  ASSERT_EQ(c.analyze(archive), 0);
  // An exact template gives an empty index. So does Leaf;self, whose base OID 1.3.6.1.9 holds the
  // value itself and has no children. The node ending in 3.2.2 has both a value and a child, and
  // only the child is expected here, as 2.7. The records follow key order, so Leaf comes before
  // Part although the table has them the other way round.
  EXPECT_EQ(inv_test::records(),
            "Host;name\t\thost1\n"
            "Leaf;self\t\t1\n"
            "Part;item\t1\tpart3-a\n"
            "Part;item\t2.7\tdeeper\n");
  std::string trace = env.trace();
  for (const char* line : {
           "I 0641 : [PartitionId]=3",
           "E F642 : Missing;exact(oid:1.3.6.1.2.1.1.6.0) was not found from an archive.",
           "E F642 : Missing;walk(oid:1.3.6.1.5.*) was not found from an archive.",
           "E F645 : Not match index. (\"1.3.6.1.4.1.3.2.[Index]\" <-> \"1.3.6.1.4.1.3.2.2.7\")",
           "I 0643 : Analysis processing of an archive file was ended normally.",
       }) {
    EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
  }
}

// Items whose OID is empty or malformed are skipped with an error line; an item with another
// first component never takes the root from the others: the archive's facts stay.
TEST(Archive, StrayItemsNeverEmptyTheArchiveFacts) {
  inv_test::InvEnv env;
  std::string archive =
      env.put("MGarchive.txt",
              "Variable = 1.3.6.1.2.1.1.5.0\nOCTET STRING = host1\n"
              "Variable = 1.3.6.1.4.1.9.1\nOCTET STRING = a\n"
              "Variable = 1.3.6.1.4.1.9.2 \nOCTET STRING = b\n"  // blank at the end
              "Variable = 2.5.1\nINTEGER = 7\n"
              "Variable = 1.3.x.4\nINTEGER = 8\n"              // line 9
              "Variable = 1..3\nINTEGER = 8\n"                 // line 11
              "Variable = 1.3.6.1.99999999999\nINTEGER = 8\n"  // line 13
              "Variable = \nINTEGER = 9\n"                     // line 15
              "Variable = .1.3.6.1.2.1.1.5.0\nOCTET STRING = stray\n");
  std::string table = env.put("collect.def",
                              "Host;name\t1.3.6.1.2.1.1.5.0\n"
                              "Part;item\t1.3.6.1.4.1.9.[Index]\n"
                              "Other;tree\t2.5.1\n");
  env.reread({{"COLLECT_FILE_NAME", table}});
  MG_archive_collector c;
  ASSERT_EQ(c.analyze(archive), 0);
  // Index 2 appears only if the blank after its OID is stripped. 2.5.1 is kept beside the OIDs
  // that begin with 1. host1 survives because the OID with a leading dot is rejected rather than
  // taken as a repeat that would replace the value with "stray".
  EXPECT_EQ(inv_test::records(),
            "Host;name\t\thost1\n"
            "Other;tree\t\t7\n"
            "Part;item\t1\ta\n"
            "Part;item\t2\tb\n");
  const std::string trace = env.trace();
  for (int line : {9, 11, 13, 15, 17}) {
    EXPECT_NE(trace.find("E F603 : The OID of an item is empty or malformed. This item is skipped. "
                         "(Line[" +
                         std::to_string(line) + "]=Variable = "),
              std::string::npos)
        << line << "\n"
        << trace;
  }
  // Rejected items are not counted: nine in the file less five leaves 4.
  EXPECT_NE(trace.find("(ObjCount=4 / NodeCount="), std::string::npos) << trace;
}

TEST(Archive, DuplicateRecordIsSkipped) {
  inv_test::InvEnv env;
  std::string archive = env.put("MGarchive.txt", "Variable = 1.2.3\nINTEGER = 7\n");
  std::string table = env.put("collect.def", "A;b\t1.2.3\n");
  env.reread({{"COLLECT_FILE_NAME", table}});
  // This must come after InvEnv has emptied the list and before analyze. The empty index is the
  // one an exact template yields, so the collected A;b collides with this record; the earlier
  // value stays and analyze still returns 0.
  qlx::inventory::g_prenode_list.add("A", "b", "", "already");
  MG_archive_collector c;
  ASSERT_EQ(c.analyze(archive), 0);
  EXPECT_EQ(inv_test::records(), "A;b\t\talready\n");
  EXPECT_NE(env.trace().find("E F644 : A;b[] is already exist."), std::string::npos);
}

TEST(Archive, MissingArchiveOrTableFails) {
  inv_test::InvEnv env;
  std::string archive = env.put("MGarchive.txt", "Variable = 1.2.3\nINTEGER = 7\n");
  env.reread({{"COLLECT_FILE_NAME", env.dir + "/none.def"}});
  // The archive is well formed here, so the failure comes from the table alone. A table that
  // cannot be read fails the analysis, unlike a row that finds no OID.
  EXPECT_EQ(MG_archive_collector().analyze(archive), -1);
  EXPECT_EQ(MG_archive_collector().analyze(env.dir + "/none.txt"), -1);
}

}  // namespace
