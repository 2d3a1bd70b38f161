// The TAB-separated definition tables: tokens, continuations, keys, sections and the VPD
// page codes.
#include <gtest/gtest.h>

#include "inventory/def_table_reader.h"
#include "tests/inventory/inv_fixture.h"

namespace {

using qlx::inventory::collect_table_reader;
using qlx::inventory::def_table_reader;
using qlx::inventory::sysarchive_dump_table_reader;
using qlx::inventory::vpd_page_code_table_reader;

TEST(DefTables, CollectTableRows) {
  inv_test::InvEnv env;
  std::string path = env.put("collect.def",
                             "# comment\n"
                             "\n"
                             "Host;name\t\t\t1.3.6.1.2.1.1.5.0\r\n"
                             "\tDisk;model\t\\\n"
                             "\t\t1.3.6.1.4.1.[PartitionId].2.[Index]\n"
                             "Last;one\t1.2.3\n"
                             "[X]\n"
                             "After;section\t9.9\n");
  env.reread({{"COLLECT_FILE_NAME", path}});
  collect_table_reader t;
  ASSERT_EQ(t.read(), 0);
  // Eight lines of text give three rows. Comment and blank lines are skipped, a run of tabs is one
  // separator, leading tabs are ignored, a backslash at the end joins the next line, and the [X]
  // header ends the rows this table takes.
  ASSERT_EQ(t.rows().size(), 3u);
  EXPECT_EQ(t.get_item(0)->first, "Host;name");
  EXPECT_EQ(t.get_item(0)->second, "1.3.6.1.2.1.1.5.0");
  EXPECT_EQ(t.get_item(1)->first, "Disk;model");
  EXPECT_EQ(t.get_item(1)->second, "1.3.6.1.4.1.[PartitionId].2.[Index]");
  // Index 3 equals the row count, and the result is empty rather than an access past the end.
  EXPECT_FALSE(t.get_item(3));
  ASSERT_NE(t.find("Last", "one"), nullptr);
  EXPECT_EQ(*t.find("Last", "one"), "1.2.3");
  EXPECT_EQ(t.find("After", "section"), nullptr);
  EXPECT_NE(env.trace().find("I 0240 : Reading of a collection definition file was started."),
            std::string::npos);
  EXPECT_NE(env.trace().find("I 0201 : The collection file(\""), std::string::npos);
}

TEST(DefTables, BadRowsEndTheReading) {
  inv_test::InvEnv env;
  struct Case {
    const char* text;
    const char* line;
    // The number of rows still held after the failure. Rows before the bad one stay and later ones
    // are not read: in the first case A;b is kept, A;c has three tokens, and A;d is never reached.
    size_t rows;
  } cases[] = {
      {"A;b\t1.2\nA;c\t1.3\t4\nA;d\t1.4\n",
       "E F203 : Line of token count is not 2.(\"A;c\t1.3\t4\", Token=3)", 1},
      {"A;b\t1.2\nA;b\t1.3\n", "E F201 : Record \"A;b\t1.3\" is already exist.", 1},
  };
  for (const auto& c : cases) {
    std::string path = env.put("bad.def", c.text);
    def_table_reader t;
    // Each row must have 2 tokens, and the first of them is the key that may not repeat.
    EXPECT_EQ(t.read(path, 2, 1, nullptr), -1) << c.text;
    EXPECT_EQ(t.rows().size(), c.rows);
    EXPECT_NE(env.trace().find(c.line), std::string::npos) << c.line;
  }
  def_table_reader t;
  EXPECT_EQ(t.read(env.dir + "/none.def", 2, 1, nullptr), -1);
}

TEST(DefTables, DumpTableKeepsRepeatedRows) {
  inv_test::InvEnv env;
  std::string path = env.put("dump.def", "_kestrel\tinfo\n_kestrel\tinfo\n_WWName_Lin\t-\n");
  env.reread({{"DUMP_TABLE_FILE_NAME", path}});
  sysarchive_dump_table_reader t;
  ASSERT_EQ(t.read(), 0);
  // The repeated _kestrel row counts twice, where the plain read with a one-token key refuses a
  // repeat. Rows with equal keys can be told apart only by position.
  ASSERT_EQ(t.rows().size(), 3u);
  EXPECT_EQ(t.get_item(1)->second, "info");
  EXPECT_EQ(t.get_item(2)->second, "-");
}

TEST(DefTables, VpdPageCodes) {
  inv_test::InvEnv env;
  std::string path = env.put("io.def",
                             "[OTHER]\nX\tY\t1\t2\n"
                             "[VPD_PAGE_CODE]\n"
                             "DISK1\tVEND\t80\t0x83\n"
                             "DISK2\tVEND\tG1\t83\n"
                             "DISK3\tVEND\t80\tzz\n");
  env.reread({{"IO_UNIT_TABLE_FILE_NAME", path}});
  vpd_page_code_table_reader t;
  ASSERT_EQ(t.read(), 0);
  // The key is the first two tokens joined by a tab, in the exact case of the file. Codes are
  // hexadecimal with or without the prefix, so "80" means 0x80, which is 128.
  auto codes = t.get_page_code("DISK1\tVEND");
  ASSERT_TRUE(codes);
  EXPECT_EQ(codes->first, 0x80);
  EXPECT_EQ(codes->second, 0x83);
  // One bad code is enough to lose the product: DISK2 has a good second code and DISK3 a good
  // first one. The read as a whole still returns 0.
  EXPECT_FALSE(t.get_page_code("DISK2\tVEND"));
  EXPECT_FALSE(t.get_page_code("DISK3\tVEND"));
  EXPECT_FALSE(t.get_page_code("disk1\tvend"));
  // The codes 1 and 2 of this row are well formed, so only its place in another section keeps it
  // out.
  EXPECT_FALSE(t.get_page_code("X\tY"));
  std::string trace = env.trace();
  EXPECT_NE(trace.find("[VPD Page Code] Product_Vendor[DISK1\tVEND], S/N Page Code[0x80], WWN_IO "
                       "Page Code[0x83]."),
            std::string::npos);
  EXPECT_NE(trace.find("[VPD Page Code] S/N Page Code format was Invalid.(\"G1\" is not numeric.)"),
            std::string::npos);
  EXPECT_NE(
      trace.find("[VPD Page Code] WWN_IO Page Code format was Invalid.(\"zz\" is not numeric.)"),
      std::string::npos);

  std::string nosection = env.put("io2.def", "DISK1\tVEND\t80\t83\n");
  env.reread({{"IO_UNIT_TABLE_FILE_NAME", nosection}});
  vpd_page_code_table_reader t2;
  // The same kind of row is valid under its header; without [VPD_PAGE_CODE] the table fails
  // instead of coming back empty.
  EXPECT_EQ(t2.read(), -1);
}

TEST(DefTables, KeyWiderThanTheRowsUsesTheRow) {
  inv_test::InvEnv env;
  std::string path = env.put("narrow.def", "a\nb\n");
  def_table_reader t;
  // The rows have 1 token but the key asks for 2, so the key must be cut to the row's length;
  // reading a second token would go past its end.
  ASSERT_EQ(t.read(path, 1, 2, nullptr), 0);
  ASSERT_NE(t.find("b"), nullptr);
  EXPECT_EQ(t.find("b")->front(), "b");
}

TEST(DefTables, OverlongLineThrows304) {
  inv_test::InvEnv env;
  std::string path = env.put("long.def", "A;b\t" + std::string(5000, 'x') + "\n");
  def_table_reader t;
  // An overlong line leaves read as a thrown int, not as the -1 of other bad rows, so checking the
  // result alone does not catch it.
  EXPECT_THROW(t.read(path, 2, 1, nullptr), int);
}

}  // namespace
