/*
 * Checks how a settings object gets its keys, reads them from an INI file and writes a described
 * INI file with the defaults. Keys are declared first with a type, a default and, for numbers, a
 * range; reading then changes the values of declared keys only. Errors show up as return codes or
 * thrown ints together with a line on stdout, so the tests capture stdout around failing calls and
 * compare the exact text. Most tests build their own settings object, and the shared one is reset
 * after each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/classes/utility_classes/globals.h"
#include "common/classes/utility_classes/ini_generator.h"
#include "tests/classes/classes_globals.h"
#include "tests/kit/kit.h"

using namespace qlx::classlib;

namespace {

class IniTest : public ::testing::Test {
 protected:
  void TearDown() override { classes_test::test_ini_data().reset(); }

  // A settings object with the common keys for the head name "HostInventory".
  static base_ini_data common_data() {
    // The head name has to come before the table, because the default file names are built from it
    // and the table is refused without it.
    base_ini_data d;
    d.set_loghead_name("HostInventory");
    EXPECT_EQ(d.add_table_common(), 0);
    return d;
  }
  // Each call writes the same step.ini, so a test must read one text before it asks for the next.
  std::string ini(const std::string& text) { return tree_.put(tree_.temp, "step.ini", text); }

  kit::QlxTree tree_;
};

TEST_F(IniTest, CommonDefaultsForTheHeadName) {
  base_ini_data d = common_data();
  EXPECT_EQ(d.get_value_str("TRC_FILE_NAME"), "%QLX_log%/HostInventoryTrace.log");
  EXPECT_EQ(d.get_value_str("ERR_FILE_NAME"), "%QLX_log%/HostInventoryErr.log");
  EXPECT_EQ(d.get_value_num("TRC_FILE_SIZE"), 200);
  EXPECT_EQ(d.get_value_num("RENAME_RETRY_SLEEP"), 200);
  EXPECT_EQ(d.get_value_num("SLEEP_LOOP_CNT"), 20);
  // These functions answer 0 for yes. TRC_OPTN defaults to 1 and gives 0 here, while TRC_OPTN=0
  // gives -1 in the reading test.
  EXPECT_EQ(d.is_output_trclog(), 0);
  EXPECT_EQ(d.is_output_errlog(), 0);
  EXPECT_EQ(d.is_use_sleep(), 0);
  EXPECT_EQ(d.is_use_rename_retry(), 0);
  // 4 comment items and 14 keys, in declaration order.
  const auto& items = d.ini().items();
  // The order matters because the generator writes the file in item order.
  ASSERT_EQ(items.size(), 18u);
  EXPECT_EQ(items[0].type, INI_TYPE_COMMENT);
  // The leading line feed puts an empty line before each group in the generated file.
  EXPECT_EQ(items[0].description, "\n# Log Rename Retry");
  EXPECT_EQ(items[1].name, "RENAME_RETRY_OPTN");
  EXPECT_EQ(items[17].name, "ERR_FILE_NAME");
  EXPECT_EQ(items[17].type, INI_TYPE_FILE);

  // The dump keys are a separate table, so a program that does not add it does not have them.
  EXPECT_EQ(d.add_table_dump(), 0);
  EXPECT_EQ(d.get_value_str("DUMP_ERR_FILE_NAME"), "%QLX_log%/HostInventoryDumpError.log");
  EXPECT_EQ(d.get_value_num("DUMP_MAX_SIZE_KB"), 3000);
  EXPECT_EQ(d.is_use_dump(), 0);
}

TEST_F(IniTest, TablesNeedAHeadName) {
  base_ini_data d;
  testing::internal::CaptureStdout();
  EXPECT_EQ(d.add_table_common(), -1);
  EXPECT_EQ(d.add_table_dump(), -1);
  const std::string line =
      "Error (F150) : base_ini_data::add_table_common()  Please call set_loghead_name().\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), line + line);
  // The head name is checked before anything is added, so a refused table leaves no partial set of
  // items.
  EXPECT_TRUE(d.ini().items().empty());
}

TEST_F(IniTest, DuplicateAndUnknownKeysThrow) {
  base_ini_data d = common_data();
  testing::internal::CaptureStdout();
  EXPECT_THROW(d.ini().add_item_num("TRC_OPTN", 0, 1, 0, "again"), int);
  try {
    d.ini().add_item_str("TRC_FILE_NAME", "x", "again");
  } catch (int e) {
    EXPECT_EQ(e, kIniItemError);
  }
  try {
    d.get_value_str("NOPE");
    ADD_FAILURE() << "no exception";
  } catch (int e) {
    // An unknown key has its own code, apart from the one for a bad or repeated item.
    EXPECT_EQ(e, kIniUnknownKey);
  }
  // Key names are compared with their case, so this lower-case name is unknown.
  EXPECT_THROW(d.get_value_num("trc_optn"), int);
  d.ini().add_item_comment("\n# again");  // comments are never duplicates
  d.ini().add_item_comment("\n# again");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error (F130) : KeyName: \"TRC_OPTN\" is already exist.\n"
            "Error (F130) : KeyName: \"TRC_FILE_NAME\" is already exist.\n"
            "Error (F130) : KeyName \"NOPE\" is unknown.\n"
            "Error (F130) : KeyName \"trc_optn\" is unknown.\n");
}

// Only lines between [COMMAND_ARGUMENTS] and the next section count. An undeclared key in the
// section is passed over without an error.
TEST_F(IniTest, ReadsTheSectionSkippingCommentsAndEmptyLines) {
  base_ini_data d = common_data();
  const std::string path =
      ini("TRC_FILE_SIZE=300\n"
          "[OTHER]\n"
          "SLEEP_LOOP_CNT=7\n"
          "[COMMAND_ARGUMENTS]\r\n"
          "# comment\r\n"
          "TRC_OPTN=0\r\n"
          "\r\n"
          "SLEEP_VALUE=5\n"
          "SLEEP_VALUE=6\n"
          "trc_file_size=30\n"
          "TRC_FILE_SIZE =30\n"
          "UNDECLARED=1\n"
          "[NEXT]\n"
          "ERR_OPTN=0\n");
  ASSERT_EQ(d.ini().read_ini(path), 0);
  // The line ends in CR LF in the file, and the carriage return does not become part of the value.
  EXPECT_EQ(d.get_value_str("TRC_OPTN"), "0");
  EXPECT_EQ(d.is_output_trclog(), -1);
  EXPECT_EQ(d.get_value_str("SLEEP_VALUE"), "6");  // the last line of a key wins
  // Three lines look like this key and none counts: 300 stands before the section, one name is in
  // lower case and one has a space before the equals sign. The value 30 is within the range, so it
  // is the name that keeps it out.
  EXPECT_EQ(d.get_value_num("TRC_FILE_SIZE"), 200);
  EXPECT_EQ(d.get_value_num("SLEEP_LOOP_CNT"), 20);
  // The [NEXT] header ends the reading, so ERR_OPTN=0 below it has no effect.
  EXPECT_EQ(d.get_value_num("ERR_OPTN"), 1);
}

// Text after the closing bracket does not stop the section from being found. The line without an
// equals sign ends the reading with 0 and not with an error: TRC_OPTN before it is kept, and
// SLEEP_VALUE after it stays at its default of 1.
TEST_F(IniTest, ALineWithoutEqualsEndsTheReading) {
  base_ini_data d = common_data();
  const std::string path =
      ini("[COMMAND_ARGUMENTS] trailing text\nTRC_OPTN=0\nno equals\n"
          "SLEEP_VALUE=5\n");
  ASSERT_EQ(d.ini().read_ini(path), 0);
  EXPECT_EQ(d.get_value_str("TRC_OPTN"), "0");
  EXPECT_EQ(d.get_value_str("SLEEP_VALUE"), "1");
}

TEST_F(IniTest, EmptySectionAndMissingFileOrSection) {
  base_ini_data d = common_data();
  // A section without keys is a success, and the key in the section after it is not taken.
  ASSERT_EQ(d.ini().read_ini(ini("[COMMAND_ARGUMENTS]\n[OTHER]\nTRC_OPTN=0\n")), 0);
  EXPECT_EQ(d.get_value_str("TRC_OPTN"), "1");

  testing::internal::CaptureStdout();
  const std::string missing = tree_.temp + "/missing.ini";
  EXPECT_EQ(d.ini().read_ini(missing), -1);
  // A header must start in the first column; with a space before the bracket the section is not
  // found.
  EXPECT_EQ(d.ini().read_ini(ini(" [COMMAND_ARGUMENTS]\nTRC_OPTN=0\n")), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error (F100) : analyzer_line_reader: Input file (" + missing +
                ") Open Error.\nError (F116) : Section COMMAND_ARGUMENTS is Not found.\n");
  EXPECT_EQ(d.get_value_str("TRC_OPTN"), "1");
}

// The range is checked on the number, but the text is stored as written: +020 passes as 20 and
// stays "+020". A number too long for an int is held at 2147483647 and so fails on the range, not
// as text that is not numeric.
TEST_F(IniTest, NumberValues) {
  struct Case {
    std::string line;
    bool ok;
    std::string value;  // the stored text when ok
    std::string error;  // the error line when not
  } cases[] = {
      {"TRC_FILE_SIZE=19", false, "",
       "Error (F130) : \"TRC_FILE_SIZE\" : Out of range. (19, min=20, max=500)\n"},
      {"TRC_FILE_SIZE=501", false, "",
       "Error (F130) : \"TRC_FILE_SIZE\" : Out of range. (501, min=20, max=500)\n"},
      {"TRC_FILE_SIZE=+020", true, "+020", ""},
      {"TRC_FILE_SIZE=500", true, "500", ""},
      {"TRC_FILE_SIZE=", false, "",
       "Error (F130) : \"TRC_FILE_SIZE\" : Value is not numeric. (\"\")\n"},
      {"TRC_FILE_SIZE=2a0", false, "",
       "Error (F130) : \"TRC_FILE_SIZE\" : Value is not numeric. (\"2a0\")\n"},
      {"TRC_FILE_SIZE=200 ", false, "",
       "Error (F130) : \"TRC_FILE_SIZE\" : Value is not numeric. (\"200 \")\n"},
      {"TRC_FILE_SIZE=99999999999999999999", false, "",
       "Error (F130) : \"TRC_FILE_SIZE\" : Out of range. (2147483647, min=20, max=500)\n"},
      {"SLEEP_VALUE=+", true, "+", ""},
      {"SLEEP_VALUE=-0", true, "-0", ""},
      {"RENAME_RETRY_CNT=-1", false, "",
       "Error (F130) : \"RENAME_RETRY_CNT\" : Out of range. (-1, min=0, max=5)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A new object for each case keeps a value stored by one line from hiding a failure in the
    // next.
    base_ini_data d = common_data();
    const std::string key = c.line.substr(0, c.line.find('='));
    testing::internal::CaptureStdout();
    if (c.ok) {
      EXPECT_EQ(d.ini().analyze_ini_line(c.line), 0);
    } else {
      EXPECT_THROW(d.ini().analyze_ini_line(c.line), int);
    }
    // For accepted lines the expected text is empty, so this also checks that they print nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.error);
    if (c.ok) {
      EXPECT_EQ(d.get_value_str(key), c.value);
    }
  }
  // Through the reader the same throw leaves read_ini.
  base_ini_data d = common_data();
  testing::internal::CaptureStdout();
  try {
    // read_ini does not turn a bad value into a return code, so its callers have to catch the int
    // as well as check for -1.
    d.ini().read_ini(ini("[COMMAND_ARGUMENTS]\nTRC_FILE_SIZE=19\n"));
    ADD_FAILURE() << "no exception";
  } catch (int e) {
    EXPECT_EQ(e, kIniItemError);
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(d.get_value_num("SLEEP_VALUE"), 1);
  ASSERT_EQ(d.ini().analyze_ini_line("SLEEP_VALUE=+"), 0);
  // A lone sign is accepted as a number and reads as 0.
  EXPECT_EQ(d.get_value_num("SLEEP_VALUE"), 0);
}

TEST_F(IniTest, StringValuesAreKeptAsWrittenAndCutAt255) {
  base_ini_data d = common_data();
  // The 300 characters are cut to 255 without an error, so a long path can be stored incomplete.
  const std::string long_value(300, 'v');
  ASSERT_EQ(d.ini().read_ini(ini("[COMMAND_ARGUMENTS]\nTRC_FILE_NAME= %QLX_log%/x = y \n"
                                 "ERR_FILE_NAME=" +
                                 long_value + "\n")),
            0);
  // Only the first equals sign splits the line. Later ones and the spaces around the value belong
  // to it.
  EXPECT_EQ(d.get_value_str("TRC_FILE_NAME"), " %QLX_log%/x = y ");
  EXPECT_EQ(d.get_value_str("ERR_FILE_NAME"), std::string(255, 'v'));
  // A line without an equals sign is reported by the return code and does not throw.
  EXPECT_EQ(d.ini().analyze_ini_line("no equals"), -1);
}

// A key-table row: "#", the name from column 2, "|" at 28, the range from 30, "|" at 41,
// the default from 43, "|" at 49, the description from 51, "|" at 98.
std::string pad(const std::string& s, size_t width) {
  // Text that already fills the width is returned whole and never cut.
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}
std::string row(const std::string& name, const std::string& range, const std::string& def,
                const std::string& desc) {
  // The widths add up to the columns above: 2 + 26 = 28, 30 + 11 = 41, 43 + 6 = 49 and 51 + 47 =
  // 98.
  return "# " + pad(name, 26) + "| " + pad(range, 11) + "| " + pad(def, 6) + "| " + pad(desc, 47) +
         "|\n";
}

// The file has two halves: the section with each key at its default, then a table describing the
// keys. Comment items appear only in the first half.
TEST_F(IniTest, GeneratedFile) {
  ini_analyzer a;
  a.add_item_comment("\n# Group");
  a.add_item_num("NUM_KEY", -5, 100, 7, "A number.");
  a.add_item_str("STR_KEY", "text", "A string.");
  a.add_item_autofile("FILE_KEY", "%QLX_data%/f.txt", "A file.");
  // The description is 3 characters longer than its 47-column field, to show what happens to the
  // row.
  a.add_item_num("LONG_KEY", 0, 1, 1, std::string(50, 'd'));
  const std::string path = tree_.temp + "/gen.ini";
  ini_generator g("Tool");
  ASSERT_EQ(g.generate(a.items(), path), 0);
  const std::string stars = "#" + std::string(79, '*') + "\n";
  // One "#" and 98 stars make 99 columns, the same width as a table row.
  const std::string rule = "#" + std::string(98, '*') + "\n";
  // "Default" has 7 letters and fills columns 42 to 48, so this cell has no space after its bar.
  const std::string heading = "# " + pad("Key Name", 26) + "| " + pad("Range", 11) + "|Default| " +
                              pad("Description", 47) + "|\n";
  // The 50-character description runs over the last bar and lengthens its row.
  const std::string long_row = "# " + pad("LONG_KEY", 26) + "| " + pad("0 - 1", 11) + "| " +
                               pad("1", 6) + "| " + std::string(50, 'd') + "\n";
  const std::string expected = stars + "# Tool INI File\n" + stars +
                               "\n[COMMAND_ARGUMENTS]\n"
                               "\n# Group\n"
                               "NUM_KEY=7\n"
                               "STR_KEY=text\n"
                               "FILE_KEY=%QLX_data%/f.txt\n"
                               "LONG_KEY=1\n"
                               "\n\n" +
                               rule + heading + rule +
                               row("NUM_KEY", "-5 - 100", "7", "A number.") +
                               row("STR_KEY", "(string)", "-", "A string.") +
                               row("FILE_KEY", "(filepath)", "-", "A file.") + long_row + rule;
  EXPECT_EQ(kit::read_file(path), expected);
  EXPECT_EQ(heading.size(), 100u);  // 99 columns and the line feed
}

TEST_F(IniTest, GeneratedDefaultsReadBackAndGeniniUsesTheOptionPath) {
  auto& data = classes_test::test_ini_data();
  const std::string path = tree_.temp + "/Test.ini";
  const char* argv[] = {"prog", "-g", path.c_str()};
  // The path given with -g goes into the shared g_param, and genini takes it from there. The
  // argument of genini is only the name for the title line, so analyze has to run first.
  ASSERT_EQ(g_param.analyze(3, argv), 0);
  ASSERT_EQ(data.genini("Test"), 0);
  const std::string text = kit::read_file(path);
  EXPECT_TRUE(text.find("# Test INI File\n") != std::string::npos);
  EXPECT_TRUE(text.find("\n# TraceLog\nTRC_OPTN=1\nTRC_FILE_SIZE=200\nTRC_FILE_SUFFIX_NO=3\n"
                        "TRC_FILE_NAME=%QLX_log%/TestTrace.log\n") != std::string::npos)
      << text;
  base_ini_data back;
  // A different head name gives this object other default file names. They can match the first
  // object's defaults only if they were really read from the file.
  back.set_loghead_name("Other");
  back.add_table_common();
  ASSERT_EQ(back.ini().read_ini(path), 0);
  for (const INI_ITEM& item : data.ini().items()) {
    // Comment items have no key, so there is no value to look up.
    if (item.type != INI_TYPE_COMMENT) {
      EXPECT_EQ(back.get_value_str(item.name), item.def);
    }
  }
}

TEST_F(IniTest, GenerateFailureLeavesNothing) {
  ini_generator g("Tool");
  // The directory does not exist and the generator does not create it, so the open fails.
  const std::string bad = tree_.temp + "/missing/x.ini";
  testing::internal::CaptureStdout();
  EXPECT_EQ(g.generate(common_data().ini().items(), bad), -1);
  // An empty path takes the same way out as a bad one, with -1 and an empty name in the message.
  EXPECT_EQ(g.generate(common_data().ini().items(), ""), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error (F140) : ini_generator::generate  Open failed (" + bad +
                ")\nError (F140) : ini_generator::generate  Open failed ()\n");
}

}  // namespace
