// The record list: key order, duplicates, EUC-JP check, searches, and SysArchive.txt lines.
#include <gtest/gtest.h>

#include "inventory/prenode_dumper.h"
#include "inventory/prenode_list_iterator.h"
#include "inventory/prenode_list_util.h"
#include "tests/inventory/inv_fixture.h"

namespace {

using qlx::inventory::g_prenode_list;
using qlx::inventory::prenode;
using qlx::inventory::prenode_dumper;
using qlx::inventory::prenode_list;
using qlx::inventory::prenode_list_iterator;

// Parts are split at dots and empty ones dropped. Digit parts lose leading zeros and are padded to
// ten digits. A longer number becomes ':', its length in ten digits, then the digits: eleven nines
// give ":0000000011" and the nines. ':' follows '9' in ASCII, so such numbers sort behind all
// ten-digit ones, and among themselves by length first. A text part that starts with ':' or ';'
// gets a ';' in front, so it cannot pass for a long number.
TEST(RecordStore, MapIndexWritesDigitPartsInTenDigits) {
  struct Case {
    const char* index;
    const char* map;
  } cases[] = {
      {"", ""},
      {"9", "0000000009"},
      {"9.2", "0000000009.0000000002"},
      {"a.b", "a.b"},
      {"1..x3.", "0000000001.x3"},
      {"01", "0000000001"},
      {"2147483647", "2147483647"},
      {"2147483648", "2147483648"},
      {"9999999999", "9999999999"},
      {"00000000000042", "0000000042"},
      {"99999999999", ":000000001199999999999"},
      {"000099999999999.7", ":000000001199999999999.0000000007"},
      {":0000000011x", ";:0000000011x"},
      {";x", ";;x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prenode_list::generate_map_index(c.index), c.map) << c.index;
  }
}

TEST(RecordStore, NumericIndexesSortNumericallyAndSubIndexesFirst) {
  // The record list is one global object. Each test that fills it creates its InvEnv first and
  // counts on starting with an empty list.
  inv_test::InvEnv env;
  g_prenode_list.add("T", "x", "10", "ten");
  g_prenode_list.add("T", "x", "9", "nine");
  g_prenode_list.add("T", "x", "9.2", "nine.two");
  // The key is the name with the mapped index in brackets. 0000000009 sorts before 0000000010,
  // which plain text order of 9 and 10 would reverse. After the common 0000000009 the key of 9.2
  // goes on with '.' and that of 9 with ']'; '.' is the smaller character, so the sub-index comes
  // first.
  EXPECT_EQ(inv_test::records(), "T;x\t9.2\tnine.two\nT;x\t9\tnine\nT;x\t10\tten\n");
}

// Distinct records keep distinct keys however long their index or large their numbers, and
// numbers keep their order.
TEST(RecordStore, DistinctRecordsNeverShareAKey) {
  inv_test::InvEnv env;
  std::string a, b;
  // Builds two indexes that share their first 165 characters and differ only in the last part.
  // Keys cut at some fixed length would make them equal.
  for (int i = 0; i < 25; ++i) {
    a += "part" + std::to_string(i) + ".";
    b += "part" + std::to_string(i) + ".";
  }
  a += "end1";
  b += "end2";
  // Added out of order on purpose. 2147483648 is the first value beyond a signed 32-bit integer,
  // and the twenty nines do not fit in 64 bits either, so the order cannot come from converting
  // the parts to integers.
  const char* numbers[] = {"10000000000", "9999999999",           "2147483648",
                           "2147483649",  "99999999999999999999", "12345678901"};
  for (const char* n : numbers) g_prenode_list.add("T", "n", n, n);
  g_prenode_list.add("T", "s", a, "a");
  g_prenode_list.add("T", "s", b, "b");
  EXPECT_EQ(inv_test::records(),
            "T;n\t2147483648\t2147483648\n"
            "T;n\t2147483649\t2147483649\n"
            "T;n\t9999999999\t9999999999\n"
            "T;n\t10000000000\t10000000000\n"
            "T;n\t12345678901\t12345678901\n"
            "T;n\t99999999999999999999\t99999999999999999999\n"
            "T;s\t" +
                a +
                "\ta\n"
                "T;s\t" +
                b + "\tb\n");
  EXPECT_EQ(env.trace().find("already exists"), std::string::npos);
  // Leading zeros are dropped before the length is counted: these 13 digits become the 11 of
  // 10000000000 and find the same record.
  EXPECT_EQ(g_prenode_list.get("T", "n", "0010000000000")->get_value_str(), "10000000000");
}

TEST(RecordStore, SameKeyThrows305AndKeepsTheList) {
  inv_test::InvEnv env;
  g_prenode_list.add("T", "x", "1", "first");
  // The inner catch checks the thrown number and throws it on, since EXPECT_THROW itself compares
  // only the type.
  EXPECT_THROW(
      {
        try {
          g_prenode_list.add("T", "x", "01", "second");
        } catch (int code) {
          EXPECT_EQ(code, 305);
          throw;
        }
      },
      int);
  ASSERT_EQ(g_prenode_list.size(), 1u);
  // 1, 01 and 0001 all map to 0000000001, so they name one record, and the first value stays. The
  // message quotes the index as the caller wrote it, 01.
  EXPECT_EQ(g_prenode_list.get("T", "x", "0001")->get_value_str(), "first");
  EXPECT_NE(env.trace().find("E F314 : add() T;x[01] already exists. It cannot add."),
            std::string::npos)
      << env.trace();
}

TEST(RecordStore, InvalidEucValueBecomesDashes) {
  inv_test::InvEnv env;
  // 0xff cannot begin a character in EUC-JP, while 0xb4 and 0xc1 both lie in the range 0xa1 to
  // 0xfe of its two-byte characters. One bad byte costs the whole value, including the readable
  // "ab".
  g_prenode_list.add("T", "bad", "", std::string("ab\xff\xfe", 4));
  g_prenode_list.add("T", "good", "", "plain \xb4\xc1 text");  // a valid two-byte character
  EXPECT_EQ(g_prenode_list.get("T", "bad")->get_value_str(), "---");
  EXPECT_EQ(g_prenode_list.get("T", "good")->get_value_str(), "plain \xb4\xc1 text");
  EXPECT_NE(env.trace().find("The inaccurate character is contained in the value of T;bad[]. A "
                             "value is set as ---."),
            std::string::npos);
}

TEST(RecordStore, NameWithoutSemicolonIsItsOwnLeftAndRight) {
  inv_test::InvEnv env;
  prenode p;
  p.set_name("plain");
  p.set_value("v");
  g_prenode_list.add(p);
  ASSERT_NE(g_prenode_list.get("plain", "plain"), nullptr);
  // The key doubles the name to "plain;plain" so that a lookup by left and right works, while the
  // record keeps the name as it was set and is listed as "plain".
  EXPECT_EQ(g_prenode_list.items().begin()->first, "plain;plain[]");
  EXPECT_EQ(inv_test::records(), "plain\t\tv\n");
}

TEST(RecordStore, IteratorModes) {
  inv_test::InvEnv env;
  g_prenode_list.add("_WWName_Lin", "server", "3.0", "s");
  g_prenode_list.add("_WWName_Lin", "io", "1.0", "i");
  g_prenode_list.add("Target_Id", "dev", "3.1", "a");
  g_prenode_list.add("Target_Id", "dev", "3.10", "b");
  g_prenode_list.add("Target_Id", "dev", "30.1", "c");
  g_prenode_list.add("Target_Id", "dev", "3", "d");

  prenode_list_iterator it;
  std::string seen;
  // A search returns 0 when it stands on the first match and -1 when there is none. The walk is
  // then check(), get(), next() until check() is no longer 0.
  ASSERT_EQ(it.set_search_left("_WWName_Lin"), 0);
  for (; it.check() == 0; it.next()) seen += it.get()->get_name() + " ";
  // The matches come in key order, io before server, although server was added first.
  EXPECT_EQ(seen, "_WWName_Lin;io _WWName_Lin;server ");

  seen.clear();
  // Matches on the whole first part of the index and needs a further part behind it. So 30.1 is
  // left out although its text starts with 3, and so is the bare 3.
  ASSERT_EQ(it.set_search_index("Target_Id", "dev", 3), 0);
  for (; it.check() == 0; it.next()) seen += it.get()->get_index_str() + " ";
  EXPECT_EQ(seen, "3.1 3.10 ");

  EXPECT_EQ(it.set_search("Target_Id;none"), -1);
  // A failed search leaves the iterator on nothing, even though the one before it had found
  // records.
  EXPECT_EQ(it.get(), nullptr);
  // The left name must match in full: "Target" does not find Target_Id. The trace shows "xxxx" in
  // place of the right name, which this search does not have.
  EXPECT_EQ(it.set_search_left("Target"), -1);
  EXPECT_NE(env.trace().find("prenode_list_iterator::set_search()  Not Found \"Target_Id;none\" "
                             "in g_prenode_list."),
            std::string::npos);
  EXPECT_NE(env.trace().find("prenode_list_iterator::set_search_left() Not Found \"Target;xxxx\" "
                             "in g_prenode_list."),
            std::string::npos);

  g_prenode_list.clear();
  // An empty list has its own message, and it names set_search() even when set_first() was called.
  EXPECT_EQ(it.set_first(), -1);
  EXPECT_NE(env.trace().find("prenode_list_iterator::set_search()  g_prenode_list is empty."),
            std::string::npos);
}

TEST(RecordStore, DumperWritesSysArchiveLines) {
  inv_test::InvEnv env;
  g_prenode_list.add("A", "x", "", "no index");
  g_prenode_list.add("A", "y", "a.b", "tab\there");
  g_prenode_list.add("B", "z", "2", "other");
  // The order of calls is write_open, any number of writes, then close. A write before the open
  // returns -1 and leaves a trace line, but does not throw.
  prenode_dumper dumper;
  EXPECT_EQ(dumper.write_dump_name("A", "x"), -1);  // nothing open yet
  ASSERT_EQ(dumper.write_open(env.dir + "/SysArchive.txt"), 0);
  EXPECT_EQ(dumper.write_dump_leftname("A"), 0);
  EXPECT_EQ(dumper.write_dump_name("B", "z"), 0);
  // A name without records writes nothing and still returns 0, so the return value does not tell
  // whether a line was written.
  EXPECT_EQ(dumper.write_dump_name("B", "missing"), 0);
  EXPECT_EQ(dumper.write_dump_name("B", "z"), 0);
  ASSERT_EQ(dumper.close(), 0);
  // The last line appears twice because the dumper does not remember what it has written. The tab
  // inside the value goes out unchanged, so a reader cannot take every tab for a column border.
  EXPECT_EQ(kit::read_file(env.dir + "/SysArchive.txt"),
            "A;x\t(NULL_INDEX)\tno index\nA;y\ta.b\ttab\there\nB;z\t2\tother\nB;z\t2\tother\n");
  EXPECT_NE(env.trace().find("E F352 : File is not opend."), std::string::npos);
  EXPECT_NE(env.trace().find("I 0350 : Write Open Dumpfile \""), std::string::npos);

  prenode_dumper::dump_to_log(g_prenode_list);
  // The log dump numbers records from 1 in list order; A;x is the first, so A;y is [2].
  EXPECT_NE(env.trace().find("[2] A;y[a.b]->\"tab\there\""), std::string::npos);
}

TEST(RecordStore, DumperOpenFailureAndSizeLimit) {
  inv_test::InvEnv env;
  prenode_dumper dumper;
  EXPECT_EQ(dumper.write_open(env.dir + "/missing/SysArchive.txt"), -1);
  EXPECT_NE(env.trace().find("Write Open Dumpfile Error."), std::string::npos);

  // A line takes 67 bytes, or 68 from index 10 on, so the 40 lines would need 2710 bytes against a
  // limit of 1024.
  for (int i = 0; i < 40; ++i) g_prenode_list.add("L", "v", i, std::string(60, 'x'));
  dumper.set_limit_kb(1);
  ASSERT_EQ(dumper.write_open(env.dir + "/limited.txt"), 0);
  dumper.write_dump_name("L", "v");
  dumper.close();
  std::string text = kit::read_file(env.dir + "/limited.txt");
  EXPECT_NE(text.find("\n<< Over than limite size!! (Limit = 1 KB) >>\n"), std::string::npos);
  // The extra 100 bytes cover the 46 bytes of the note and leave 54, less than one record line. So
  // the file may pass the limit, but not by a full line.
  EXPECT_LE(text.size(), 1024u + 100u);
}

TEST(RecordStore, DumpFileReadsBack) {
  inv_test::InvEnv env;
  g_prenode_list.add("A", "x", "", "v1");
  // An empty value is the edge case here: the reader must keep the record and not drop it for
  // having nothing in its last column.
  g_prenode_list.add("A", "y", "1.2", "");
  prenode_dumper dumper;
  ASSERT_EQ(dumper.dump_to_file(env.dir + "/dump.txt", g_prenode_list), 0);
  std::string text = kit::read_file(env.dir + "/dump.txt") + "broken line\n";
  kit::write_file(env.dir + "/dump.txt", text);
  prenode_list back;
  EXPECT_EQ(prenode_dumper::load_dumpfile(env.dir + "/dump.txt", back), 1);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back.get("A", "x")->get_value_str(), "v1");
  EXPECT_EQ(back.get("A", "y", "1.2")->get_value_str(), "");
  EXPECT_NE(env.trace().find("Error [3] : Dumpfile format error. Item Count=1 is invalid. "
                             "(line=\"broken line\")"),
            std::string::npos);
}

TEST(RecordStore, PrenodeNumbers) {
  inv_test::InvEnv env;
  // The index has a text part between two numbers. get_index_num() answers -1 both for that part
  // and for position 3 behind the last one, so get_index_count() is needed to tell them apart.
  prenode p("L;R", "3.x.15", "-42");
  EXPECT_EQ(p.get_name_left(), "L");
  EXPECT_EQ(p.get_name_right(), "R");
  EXPECT_EQ(p.get_index_count(), 3);
  EXPECT_EQ(p.get_index_num(0), 3);
  EXPECT_EQ(p.get_index_num(1), -1);
  EXPECT_EQ(p.get_index_num(3), -1);
  EXPECT_EQ(p.get_value_num(), -42);
  // An index with several parts is not one number, and this call throws where get_index_num()
  // would return -1.
  EXPECT_THROW(p.get_index_as_num(), int);
}

}  // namespace

namespace {

using qlx::inventory::prenode_list_util;

TEST(RecordStore, ListUtilities) {
  inv_test::InvEnv env;
  g_prenode_list.add("Disk", "name", "1.0", "/dev/sda");
  g_prenode_list.add("Disk", "name", "2.0", "/dev/sdb");
  g_prenode_list.add("Disk", "size", "2.0", "100");
  prenode_list_util util;
  // Goes from one record to another by their common index: Disk;name[2.0] leads to Disk;size[2.0],
  // whose value is 100. Index 1.0 has no size, so the same way ends in a null result.
  EXPECT_EQ(util.link("Disk", "name", "2.0", "Disk", "size").str(), "100");
  EXPECT_TRUE(util.link("Disk", "name", "1.0", "Disk", "size").is_null());
  // The reverse direction: looks for the record that has this value and returns its index.
  EXPECT_EQ(util.link_value("Disk", "name", "/dev/sdb").str(), "2.0");
  EXPECT_TRUE(util.link_value("Disk", "name", "/dev/sdz").is_null());
  // 0 means present and -1 absent, so the result must be compared and not used as a truth value.
  EXPECT_EQ(util.is_exist("Disk", "size", "2.0"), 0);
  EXPECT_EQ(util.is_exist("Disk", "size", "1.0"), -1);
  EXPECT_EQ(util.copy("Disk", "name", "Copy", "dev"), 2);
  EXPECT_EQ(g_prenode_list.get("Copy", "dev", "1.0")->get_value_str(), "/dev/sda");
  // Three Disk records hold only two different indexes, 1.0 and 2.0, and those are what is
  // counted. The loop below then walks them, with each index as the value of a record.
  EXPECT_EQ(qlx::inventory::generate_loop_index_map(g_prenode_list, "Disk"), 2);
  prenode_list_iterator it;
  std::string seen;
  ASSERT_EQ(it.set_loop("Disk"), 0);
  for (; it.check() == 0; it.next()) seen += it.get()->get_value_str() + " ";
  EXPECT_EQ(seen, "1.0 2.0 ");
  // The new record takes its index 2.0 from the source record. The second call has the same target
  // and replaces the value 100 with /dev/sdb, where add() would throw 305.
  qlx::inventory::save_as_attr(g_prenode_list, *g_prenode_list.get("Disk", "size", "2.0"), "Attr",
                               "size");
  qlx::inventory::save_as_attr(g_prenode_list, *g_prenode_list.get("Disk", "name", "2.0"), "Attr",
                               "size");
  EXPECT_EQ(g_prenode_list.get("Attr", "size", "2.0")->get_value_str(), "/dev/sdb");
}

}  // namespace
