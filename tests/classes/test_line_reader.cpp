/*
 * Pins the visible behaviour of the line readers, the section reader and the command-line analyzer
 * through temporary files, return codes, thrown ints and exact message text. The reader tests
 * share a fixture that writes the input into its own directory tree, opens a reader on it and
 * drains it until read_line() gives a null pointer. Where a message goes depends on the
 * process-wide g_log_trc: tests that open it look for records in the trace file, tests that leave
 * it closed capture stdout. The analyzer tests need no fixture and pass argument arrays.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/classes/utility_classes/analyzer_section_line_reader.h"
#include "common/classes/utility_classes/globals.h"
#include "tests/classes/classes_globals.h"
#include "tests/kit/kit.h"

using namespace qlx::classlib;

namespace {

// g_log_trc outlives the fixture object, so it is state that one test could hand on to the next;
// the tree and the trace path are new for each test.
class LineReaderTest : public ::testing::Test {
 protected:
  // Builds the path only. The trace stays closed until a test calls open_trace(), and the tests
  // that expect errors on stdout depend on that.
  void SetUp() override { trace_ = tree_.log + "/TestTrace.log"; }
  // Also runs for tests that did not open the trace. Without it, a later test capturing stdout
  // would miss messages that go to the trace file instead, and the trace would still be open when
  // tree_ is destroyed.
  void TearDown() override { g_log_trc.close(); }

  // Each call uses the one name table.def, so a test can't keep two inputs side by side through
  // this helper.
  std::string file(const std::string& text) { return tree_.put(tree_.temp, "table.def", text); }
  // Sends g_log_trc to a file of the tree.
  void open_trace() { ASSERT_EQ(g_log_trc.open(trace_, 200, 3), 0); }

  template <typename Reader>
  static std::vector<std::string> lines(Reader& r) {
    // Copies each line before asking for the next, so the result does not depend on how long the
    // returned pointer stays valid. An exception from read_line() passes through to the test.
    std::vector<std::string> out;
    while (const char* l = r.read_line()) out.emplace_back(l);
    return out;
  }

  kit::QlxTree tree_;
  std::string trace_;
};

TEST_F(LineReaderTest, SkipsCommentsAndEmptyLinesAndStripsLineEnds) {
  open_trace();
  analyzer_line_reader r;
  // Six input lines give four results. A hash marks a comment only in the first column, so " #not
  // comment" survives. The blanks around b stay while \r\n goes, and the last line needs no line
  // feed.
  ASSERT_EQ(r.open(file("# comment\n\na\r\n  b \r\n #not comment\nlast")), 0);
  EXPECT_EQ(lines(r), (std::vector<std::string>{"a", "  b ", " #not comment", "last"}));
  EXPECT_EQ(r.read_line(), nullptr);  // stays at the end
  // Puts the records into the file before it is read back; the trace is still open here.
  g_log_trc.flush();
  const std::string trace = kit::read_file(trace_);
  EXPECT_NE(trace.find(" I 0106 : fgets() returned NULL, it was EOF.  (analyzer_line_reader.cpp:"),
            std::string::npos)
      << trace;
  EXPECT_EQ(r.close(), 0);
  EXPECT_EQ(r.close(), 0);
}

TEST_F(LineReaderTest, CommentCharacterOffAndEmptyLinesKept) {
  analyzer_line_reader r;
  // Both "\r\n" and "\n" must come back as empty strings. These differ from the null pointer at
  // the end, so lines() does not stop at them.
  ASSERT_EQ(r.open(file("#data\n\r\n\nx\n")), 0);
  r.set_comment_char('\0');
  r.set_keep_empty(true);
  EXPECT_EQ(lines(r), (std::vector<std::string>{"#data", "", "", "x"}));
}

TEST_F(LineReaderTest, LineLengthLimit) {
  analyzer_line_reader r;
  // Brackets the limit for the 4096-byte buffer: 4093 characters with line feed and NUL take 4095
  // bytes and pass; 4094 characters would need all 4096 and are treated as full.
  ASSERT_EQ(r.open(file(std::string(4093, 'a') + "\n" + std::string(4094, 'b') + "\n")), 0);
  const char* l = r.read_line();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(std::string(l), std::string(4093, 'a'));
  testing::internal::CaptureStdout();
  // Uses try and catch instead of EXPECT_THROW because the thrown value itself is compared.
  try {
    r.read_line();
    ADD_FAILURE() << "no exception";
  } catch (int e) {
    EXPECT_EQ(e, kLineReadError);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  // Compares a prefix only, as the message goes on with the buffer's contents.
  EXPECT_TRUE(out.starts_with("Error (F106) : Full of buffer line_out. (max_size=4096, buf=\"bbb"))
      << out.substr(0, 80);

  // A caller's buffer: size - 3 characters before the line feed.
  analyzer_line_reader small;
  ASSERT_EQ(small.open(file("1234567\n12345678\n")), 0);
  char buf[10];
  // With 10 bytes, seven characters plus line feed and NUL take 9 and pass; eight would take all
  // 10 and throw.
  EXPECT_STREQ(small.read_line(buf, sizeof buf), "1234567");
  testing::internal::CaptureStdout();
  EXPECT_THROW(small.read_line(buf, sizeof buf), int);
  testing::internal::GetCapturedStdout();
}

TEST_F(LineReaderTest, OpenAndStateErrors) {
  analyzer_line_reader r;
  const std::string missing = tree_.temp + "/missing.def";
  testing::internal::CaptureStdout();
  EXPECT_EQ(r.open(missing), -1);
  EXPECT_EQ(r.open(""), -1);
  // Reading without an open file throws, while the failed opens above return -1. The reader stays
  // usable: the next open succeeds.
  EXPECT_THROW(r.read_line(), int);
  const std::string path = file("a\n");
  ASSERT_EQ(r.open(path), 0);
  EXPECT_EQ(r.open(path), -1);  // already open: the open file is kept
  // One capture spans the four failures, so it also checks their order and that the successful
  // open between them prints nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error (F100) : analyzer_line_reader: Input file (" + missing +
                ") Open Error.\n"
                "Error (F100) : analyzer_line_reader: Input file () Open Error.\n"
                "Error (F106) : analyzer_line_reader: File not opend.\n"
                "Error (F100) : analyzer_line_reader: Alreader opend.\n");
  EXPECT_STREQ(r.read_line(), "a");
}

TEST_F(LineReaderTest, SectionsAreFoundByTheirBracketedNameAtTheStartOfALine) {
  open_trace();
  analyzer_section_line_reader r;
  // The header with a leading blank must not match: if it did, the first result below would begin
  // with "indented header is data". Text after the closing bracket does not prevent a match.
  ASSERT_EQ(r.open(file("top\n"
                        " [COMMAND_ARGUMENTS]\n"
                        "indented header is data\n"
                        "[COMMAND_ARGUMENTS] ; comment after the bracket\n"
                        "# comment\n"
                        "A=1\n"
                        "\n"
                        "B=2\n"
                        "[NEXT]\n"
                        "C=3\n")),
            0);
  ASSERT_EQ(r.set_section("COMMAND_ARGUMENTS"), 0);
  // read_line() gives null at the next header, so lines() ends at [NEXT] and not at the end of the
  // file.
  EXPECT_EQ(lines(r), (std::vector<std::string>{"A=1", "B=2"}));
  ASSERT_EQ(r.set_section("NEXT"), 0);  // rewinds first
  EXPECT_EQ(lines(r), (std::vector<std::string>{"C=3"}));
  ASSERT_EQ(r.set_section(nullptr), 0);  // the top of the file; ends at the first header
  EXPECT_EQ(lines(r),
            (std::vector<std::string>{"top", " [COMMAND_ARGUMENTS]", "indented header is data"}));
  testing::internal::CaptureStdout();
  EXPECT_EQ(r.set_section("MISSING"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // the log is open: nothing printed
  g_log_trc.flush();
  const std::string trace = kit::read_file(trace_);
  // Each text is searched on its own, so this proves that the records exist, not their order or
  // number.
  for (const char* expected : {
           " I 0116 : analyzer_section_line_reader::set_section(\"COMMAND_ARGUMENTS\") started.",
           " I 0116 : Section COMMAND_ARGUMENTS is Found.",
           " I 0110 : Section was end. (read_line=\"[NEXT]\")",
           " E F116 : Section MISSING is Not found.",
       }) {
    EXPECT_NE(trace.find(expected), std::string::npos) << expected << "\n" << trace;
  }
}

TEST_F(LineReaderTest, SectionWithoutFile) {
  analyzer_section_line_reader r;
  testing::internal::CaptureStdout();
  // The trace is closed here, so the error reaches stdout; with the trace open, as for MISSING
  // above, it goes there instead.
  EXPECT_EQ(r.set_section("X"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error (F116) : analyzer_section_line_reader::set_section()  File not opened.\n");
}

// ---------------------------------------------------------------------------------------
// Options

struct OptionCase {
  std::vector<const char*> args;  // after the program path
  int result;
  // In this field and the two below, -1 means that no option has set it.
  int mode;
  int mb;
  int archive;
  std::string ini;
  std::string printed;
};

TEST(ParameterAnalyzer, Table) {
  // Arguments are taken left to right, and fields set before a failure are kept. -h ends the
  // analysis, so -z after it goes unnoticed, while -z before it fails first. In {-i, -mb} the mode
  // is already 2 when -mb is refused as a file name. A later mode option replaces an earlier one:
  // -i a.ini -g b.ini leaves mode 3 and b.ini.
  const OptionCase cases[] = {
      {{"-i", "x.ini", "-mb"}, 0, 2, 0, -1, "x.ini", ""},
      {{"-mb", "-i", "x.ini"}, 0, 2, 0, -1, "x.ini", ""},
      {{"-h", "-z"}, 0, 1, -1, -1, "", ""},
      {{"-z", "-h"}, -1, -1, -1, -1, "", "Error (F101) : -z is unknown parameter.\n"},
      {{"-i", "-mb"}, -1, 2, -1, -1, "", "Error (F104) : -mb is invalid parameter.\n"},
      {{"x.ini"}, -1, -1, -1, -1, "", "Error (F103) : \"x.ini\" is unknown parameter.\n"},
      {{"-i"}, 0, 2, -1, -1, "", ""},
      {{"-i", "a.ini", "-g", "b.ini", "-a"}, 0, 3, -1, 0, "b.ini", ""},
      {{"-g", "g.ini", "-h"}, 0, 1, -1, -1, "g.ini", ""},
      {{"-mbx"}, -1, -1, -1, -1, "", "Error (F101) : -mbx is unknown parameter.\n"},
      {{"-i", "a.ini", "extra"},
       -1,
       2,
       -1,
       -1,
       "a.ini",
       "Error (F103) : \"extra\" is unknown parameter.\n"},
      {{}, 0, -1, -1, -1, "", ""},
  };
  for (const OptionCase& c : cases) {
    // The options start at index 1, behind the program path. The array has no closing null
    // pointer, so the count given to analyze() is its only bound.
    std::vector<const char*> argv{"/opt/x/bin/HostInventory"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string joined;
    for (const char* a : c.args) joined += std::string(a) + " ";
    SCOPED_TRACE(joined);
    parameter_analyzer p;
    testing::internal::CaptureStdout();
    EXPECT_EQ(p.analyze(static_cast<int>(argv.size()), argv.data()), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(p.get_mode(), c.mode);
    EXPECT_EQ(p.get_mb_flag(), c.mb);
    EXPECT_EQ(p.get_archive_flag(), c.archive);
    EXPECT_EQ(p.get_ini_path(), c.ini);
    EXPECT_EQ(p.get_program_path(), "/opt/x/bin/HostInventory");
    // The part after the last slash; it is expected even in rows where the analysis fails.
    EXPECT_EQ(p.get_module_name(), "HostInventory");
  }
}

TEST(ParameterAnalyzer, UsageText) {
  parameter_analyzer p;
  const char* argv[] = {"./bin/HostInventory"};
  // The name in the help comes from argv[0], with its directory removed, so analyze() has to run
  // before print_cmdhelp().
  ASSERT_EQ(p.analyze(1, argv), 0);
  testing::internal::CaptureStdout();
  p.print_cmdhelp();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n"
            "./HostInventory command line argument help\n"
            "Usage : ./HostInventory -h\n"
            "Usage : ./HostInventory -i <ini_file> [-mb] [-a]\n"
            "Usage : ./HostInventory -g <ini_file>\n"
            "\n"
            "-h                :Displays this command line argument help.\n"
            "-i <ini_file>     :All input parametrs will be taken form ini_file.\n"
            "   [-mb]          :ManagementBlade Information.\n"
            "   [-a]           :Marlowgate Archive Only Data.\n"
            "-g <ini_file>     :Generate a new ini_file.\n");
}

}  // namespace
