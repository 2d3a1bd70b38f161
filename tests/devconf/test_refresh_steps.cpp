// The update controller's step table, step types, step arguments and step INI copies.
#include <gtest/gtest.h>

#include "refresh/refresh.h"

using namespace qlx::devconf;

namespace {

TEST(StepTable, LinesBecomeStepRecords) {
  // The seven fields come in the order timeout, weight, cancel_wait, condition, command, ini,
  // type. Blanks around each one are dropped, and so is the carriage return that a CRLF table
  // leaves on the last field; otherwise the type would read "COLLECTOR\r" and match no keyword.
  auto s =
      parse_step_line(" 900 , 120,10, cond.flag ,HostInventory, hostinventory.ini ,COLLECTOR\r");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->timeout, 900);
  EXPECT_EQ(s->weight, 120);
  EXPECT_EQ(s->cancel_wait, 10);
  EXPECT_EQ(s->condition, "cond.flag");
  EXPECT_EQ(s->command, "HostInventory");
  EXPECT_EQ(s->ini, "hostinventory.ini");
  EXPECT_EQ(s->type, "COLLECTOR");

  // Empty or non-numeric numbers read 0; fields after the seventh are ignored; a long type
  // keeps 29 characters.
  s = parse_step_line("x,,5s,,prog,prog.ini,ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789,extra");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->timeout, 0);
  EXPECT_EQ(s->weight, 0);
  // "5s" gives 0 and not 5: a number with trailing text counts as non-numeric as a whole, with no
  // leading digits saved.
  EXPECT_EQ(s->cancel_wait, 0);
  // The input type has 36 characters, 26 letters and 10 digits, so the cut at 29 leaves the
  // letters plus "012".
  EXPECT_EQ(s->type, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012");

  // A comment line yields no record even though the text after its mark would parse as a step.
  // Blank and empty lines give the same empty result, so a caller cannot tell the three apart.
  EXPECT_FALSE(parse_step_line("# 1,2,3,,a,b,COLLECTOR"));
  EXPECT_FALSE(parse_step_line("  \t  "));
  EXPECT_FALSE(parse_step_line(""));
}

TEST(StepTable, TypesAndArguments) {
  struct Case {
    const char* type;
    CopyRule rule;
    // Expected arguments with the management board flag off (sb) and on (mb).
    std::vector<std::string> sb, mb;
  };
  const std::vector<std::string> i{"-i", "c.ini"}, I{"-I", "c.ini"}, mbi{"-mb", "-i", "c.ini"};
  // A type matches when it is a prefix of a keyword, not the other way round: "COLL" fits
  // COLLECTOR, while "COLLECTORS" is longer than the keyword and falls through to no copy rule and
  // plain -i. Short types can fit several keywords, so the order in which keywords are tried
  // decides, and that order differs between copy_rule and step_arguments.
  const Case cases[] = {
      {"COLLECTOR", CopyRule::Collector, i, mbi},
      {"COLL", CopyRule::Collector, i, mbi},
      {"ANALYZER", CopyRule::Analyzer, i, mbi},
      {"TREECREATOR", CopyRule::TreeCreator, i, i},
      {"PKGLISTER", CopyRule::PkgLister, i, i},
      {"COORDINATOR", CopyRule::Coordinator, I, I},
      // An empty type fits every keyword: COLLECTOR's copy rules, COORDINATOR's arguments.
      {"", CopyRule::Collector, I, I},
      // "C" fits COLLECTOR first for the copy, COORDINATOR first for the arguments.
      {"C", CopyRule::Collector, I, I},
      {"CFGCOMPARE", CopyRule::None, i, i},
      {"COLLECTORS", CopyRule::None, i, i},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(copy_rule(c.type), c.rule);
    EXPECT_EQ(step_arguments(c.type, false, "c.ini"), c.sb);
    EXPECT_EQ(step_arguments(c.type, true, "c.ini"), c.mb);
  }
}

// One-letter directories keep the expected texts short and show which token was expanded. Passing
// with_update as false leaves the update directory without a value, which stands for QLX_update
// being unset.
CopyDirs dirs(bool mb, bool with_update = true) {
  CopyDirs d{"/b", "/c", "/d", "/t", "/l", std::nullopt, mb};
  if (with_update) d.update = "/u";
  return d;
}

TEST(IniCopy, TokensExpandAndOutputsAreListed) {
  struct Case {
    const char* name;
    const char* type;
    CopyDirs dirs;
    std::string in, out;
    std::vector<std::string> deleted;
  };
  // At most one token is expanded per line, so the second %QLX_bin% in the first case stays. CRLF
  // becomes LF, and a last line without a newline gains one. A path is listed for deletion only
  // from an active output line whose value held a token: the commented line is expanded but not
  // listed, and "plain" is neither.
  const Case cases[] = {
      {"first token of a line, first occurrence",
       "COLLECTOR",
       dirs(false),
       "A=%QLX_bin%/x %QLX_bin% %QLX_temp%\r\nB=%QLX_temp%/y\n",
       "A=/b/x %QLX_bin% %QLX_temp%\nB=/t/y\n",
       {}},
      {"collector output",
       "COLLECTOR",
       dirs(false),
       "OUTPUT_FILE_NAME=%QLX_temp%/out.xml  "
       "\n#OUTPUT_FILE_NAME=%QLX_temp%/keep\nOUTPUT_FILE_NAME=plain",
       "OUTPUT_FILE_NAME=/t/out.xml  \n#OUTPUT_FILE_NAME=/t/keep\nOUTPUT_FILE_NAME=plain\n",
       {"/t/out.xml"}},
      {"management board data",
       "ANALYZER",
       dirs(true),
       "OUTPUT_FILE_NAME=%QLX_data%/a.xml\nV=%QLX_data%/qlx_version\n",
       "OUTPUT_FILE_NAME=/d/MB/a.xml\nV=/d/qlx_version\n",
       {"/d/MB/a.xml"}},
      {"package lister",
       "PKGLISTER",
       dirs(false),
       "INPUT_FILE=%QLX_temp%/in.xml\nOUTPUT_FILE=%QLX_temp%/out.xml\n",
       "INPUT_FILE=/t/in.xml\nOUTPUT_FILE=/t/out.xml\n",
       {"/t/out.xml"}},
      {"tree creator",
       "TREECREATOR",
       dirs(false),
       "TREE_DEF_FILE_NAME=%QLX_config%/mine.xml\nOUTPUT_FILE_NAME=%QLX_temp%/tree.xml\n",
       "TREE_DEF_FILE_NAME=/u/treedef.xml\nOUTPUT_FILE_NAME=/t/tree.xml\n",
       {"/t/tree.xml"}},
      {"tree creator, management board",
       "TREECREATOR",
       dirs(true),
       "TREE_DEF_FILE_NAME=x\n",
       "TREE_DEF_FILE_NAME=/u/treedef_mb.xml\n",
       {}},
      {"QLX_update unset",
       "TREECREATOR",
       dirs(false, false),
       "TREE_DEF_FILE_NAME=x\nOUTPUT_FILE_NAME=%QLX_update%/tree.xml\n",
       "TREE_DEF_FILE_NAME=x\nOUTPUT_FILE_NAME=%QLX_update%/tree.xml\n",
       {}},
      {"coordinator: only the assembler's own output",
       "COORDINATOR",
       dirs(false),
       "[qlx_version]\npath=%QLX_config%/qlx_version\n[XML_Tree_Creator]\n"
       "path=%QLX_temp%/pkg.xml\n[TreeAssembler]\nmode=RW\npath=%QLX_data%/new_tmp.xml\n"
       "xpath=%QLX_temp%/other\n[sleep]\npath=%QLX_temp%/after\n",
       "[qlx_version]\npath=/c/qlx_version\n[XML_Tree_Creator]\npath=/t/pkg.xml\n"
       "[TreeAssembler]\nmode=RW\npath=/d/new_tmp.xml\nxpath=/t/other\n[sleep]\n"
       "path=/t/after\n",
       {"/d/new_tmp.xml"}},
      {"coordinator: a version path in the section stays",
       "COORDINATOR",
       dirs(false),
       "[TreeAssembler]\npath=%QLX_config%/qlx_version\n",
       "[TreeAssembler]\npath=/c/qlx_version\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IniCopy copy = make_ini_copy(c.in, c.type, c.dirs);
    EXPECT_EQ(copy.text, c.out);
    // The listed path is the expanded one without trailing blanks, although the copied text keeps
    // them: "/t/out.xml  " in the text is "/t/out.xml" in the list.
    EXPECT_EQ(copy.delete_paths, c.deleted);
  }
}

TEST(IniCopy, LongLinesStayWhole) {
  // Reading in fixed-size pieces could put line breaks inside the value. The output line after it
  // shows that key matching still starts at a true line start.
  const std::string value(3000, 'v');
  IniCopy copy =
      make_ini_copy("KEY=" + value + "\nOUTPUT_FILE_NAME=%QLX_temp%/o\n", "COLLECTOR", dirs(false));
  EXPECT_EQ(copy.text, "KEY=" + value + "\nOUTPUT_FILE_NAME=/t/o\n");
  EXPECT_EQ(copy.delete_paths, std::vector<std::string>{"/t/o"});
}

}  // namespace
