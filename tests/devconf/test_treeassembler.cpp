// TreeAssembler end to end: fixture in, golden out (the root line's date masked), the exit
// codes, the INI form, the devconf tool's version and a cancel.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>

#include "devconf/devconf_utl.h"
#include "devconf/treeassembler.h"
#include "devconf/xml_lines.h"
#include "tests/devconf/treeassembler_fixture.h"
#include "tests/kit/kit.h"

using namespace qlx::devconf;
using devconf_test::mask_date;
using devconf_test::put_treeassembler_files;

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"shift_jis\" ?>\n";
// This block replaces the input's root line, whatever date and model that line had. The devconf
// version is the one the fixture's devconf tool reports.
const std::string kHead =
    "<root date=\"DATE\" model=\"IA\">\n"
    "    <version module=\"QLX\" version=\"QLX version 3.6.1\"/>\n"
    "    <version module=\"devconf\" version=\"4.0.0-test\"/>\n";
// These devices are expected once, right after the first top-level device closes, or where the
// input already has them. The case whose devices start at column 0, without a root line, gets
// none.
const std::string kFixed =
    "    <dev type=\"QLX\" path=\"/QLX\">\n"
    "    </dev>\n"
    "    <dev type=\"unknown\" path=\"/unknown\">\n"
    "    </dev>\n";

class TreeAssembler : public ::testing::Test {
 protected:
  // The version is given with blanks around it while kHead expects none, so each golden comparison
  // also covers the trimming.
  void SetUp() override { put_treeassembler_files(tree, "'  4.0.0-test  '"); }
  // Starts the real program as a child process in the tree's environment, so its exit code and
  // files are checked as a caller would see them.
  kit::RunResult run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kit::program("TreeAssembler")};
    argv.insert(argv.end(), args.begin(), args.end());
    kit::RunOptions o;
    o.env = tree.env();
    return kit::run(argv, o);
  }
  // Runs the two-argument form on `input`; the output with the root line's date masked.
  std::string assemble(const std::string& input, int want_rc = 0) {
    tree.put(tree.data, "in.xml", input);
    auto r = run({tree.data + "/in.xml", tree.data + "/out.xml"});
    // A wrong exit code is reported but does not stop the helper: the fatal ASSERT macros need a
    // function returning void, and the output comparison afterwards still helps to find the cause.
    EXPECT_EQ(r.exit_code, want_rc) << r.err;
    return mask_date(kit::read_file(tree.data + "/out.xml"));
  }
  kit::QlxTree tree;
};

TEST_F(TreeAssembler, FixturesToGolden) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const std::string longlabel(2000, 'L');
  // A path is the parent's path, a slash, the type, and "#" with the id when the id is not empty:
  // CPU with id 0 under /SYSTEM becomes /SYSTEM/CPU#0, while SYSTEM with an empty id stays
  // /SYSTEM. It is inserted after the id, or after the type when there is no id. An empty path
  // attribute counts as missing. Directly under Service_Driver the id is left out, so e1000 with
  // id 7 ends in /e1000.
  const Case cases[] = {
      {"system and cpu",
       kDecl + "<root date=\"old\" model=\"x\">\n    <dev type=\"SYSTEM\" id=\"\">\n" +
           "        <attr name=\"S/N\">12</attr>\n        <dev type=\"CPU\" id=\"0\" "
           "label=\"c\">\n" +
           "        </dev>\n    </dev>\n</root>\n",
       kDecl + kHead + "    <dev type=\"SYSTEM\" id=\"\" path=\"/SYSTEM\">\n" +
           "        <attr name=\"S/N\">12</attr>\n" +
           "        <dev type=\"CPU\" id=\"0\" path=\"/SYSTEM/CPU#0\" label=\"c\">\n" +
           "        </dev>\n    </dev>\n" + kFixed + "</root>\n"},
      {"no root line, no declaration",
       "<dev type=\"SYSTEM\">\n    <dev type=\"disk\" id=\"1\"/>\n</dev>\n",
       kDecl + kHead +
           "<dev type=\"SYSTEM\" path=\"/SYSTEM\">\n    <dev type=\"disk\" id=\"1\" "
           "path=\"/SYSTEM/disk#1\"/>\n"
           "</dev>\n</root>\n"},
      {"existing path kept for the children",
       kDecl + "<root>\n    <dev type=\"SYSTEM\">\n        <dev type=\"A\" path=\"/SYSTEM/Z\">\n" +
           "            <dev type=\"B\">\n            </dev>\n        </dev>\n    "
           "</dev>\n</root>\n",
       kDecl + kHead + "    <dev type=\"SYSTEM\" path=\"/SYSTEM\">\n" +
           "        <dev type=\"A\" path=\"/SYSTEM/Z\">\n" +
           "            <dev type=\"B\" path=\"/SYSTEM/Z/B\">\n            </dev>\n        "
           "</dev>\n" +
           "    </dev>\n" + kFixed + "</root>\n"},
      {"self-closing device is no parent",
       kDecl + "<root>\n    <dev type=\"SYSTEM\">\n        <dev type=\"A\" />\n" +
           "        <dev type=\"B\">\n        </dev>\n    </dev>\n</root>\n",
       kDecl + kHead + "    <dev type=\"SYSTEM\" path=\"/SYSTEM\">\n" +
           "        <dev type=\"A\" path=\"/SYSTEM/A\"/>\n" +
           "        <dev type=\"B\" path=\"/SYSTEM/B\">\n        </dev>\n    </dev>\n" + kFixed +
           "</root>\n"},
      {"Service_Driver and an empty path",
       kDecl + "<root>\n    <dev type=\"SYSTEM\">\n        <dev type=\"SOFTWARE\" path=\"\">\n" +
           "            <dev type=\"Service_Driver\">\n" +
           "                <dev type=\"e1000\" id=\"7\" label=\"d\"/>\n" +
           "            </dev>\n        </dev>\n    </dev>\n</root>\n",
       kDecl + kHead + "    <dev type=\"SYSTEM\" path=\"/SYSTEM\">\n" +
           "        <dev type=\"SOFTWARE\" path=\"/SYSTEM/SOFTWARE\">\n" +
           "            <dev type=\"Service_Driver\" path=\"/SYSTEM/SOFTWARE/Service_Driver\">\n" +
           "                <dev type=\"e1000\" id=\"7\" " +
           "path=\"/SYSTEM/SOFTWARE/Service_Driver/e1000\" label=\"d\"/>\n" +
           "            </dev>\n        </dev>\n    </dev>\n" + kFixed + "</root>\n"},
      {"the id is the id attribute, never a text holding id",
       kDecl + "<root>\n    <dev type=\"SYSTEM\">\n" +
           "        <dev type=\"raid\" label=\"RAID card\"/>\n" +
           "        <dev type=\"Video\" phypath=\"pci\" label=\"v id=3\"/>\n" +
           "    </dev>\n</root>\n",
       kDecl + kHead + "    <dev type=\"SYSTEM\" path=\"/SYSTEM\">\n" +
           "        <dev type=\"raid\" path=\"/SYSTEM/raid\" label=\"RAID card\"/>\n" +
           "        <dev type=\"Video\" path=\"/SYSTEM/Video\" phypath=\"pci\" label=\"v "
           "id=3\"/>\n" +
           "    </dev>\n" + kFixed + "</root>\n"},
      {"a 2000-character line stays whole",
       kDecl + "<root>\n    <dev type=\"SYSTEM\" label=\"" + longlabel +
           "\">\n    </dev>\n</root>\n",
       kDecl + kHead + "    <dev type=\"SYSTEM\" path=\"/SYSTEM\" label=\"" + longlabel +
           "\">\n    </dev>\n" + kFixed + "</root>\n"},
      {"two top-level devices, fixed devices once",
       kDecl + "<root>\n    <dev type=\"SYSTEM\">\n    </dev>\n    <dev type=\"OTHER\">\n" +
           "    </dev>\n</root>\n",
       kDecl + kHead + "    <dev type=\"SYSTEM\" path=\"/SYSTEM\">\n    </dev>\n" + kFixed +
           "    <dev type=\"OTHER\" path=\"/OTHER\">\n    </dev>\n</root>\n"},
      {"fixed devices already in the input",
       kDecl + "<root>\n    <dev type=\"SYSTEM\">\n    </dev>\n" + kFixed +
           "    <dev type=\"OTHER\">\n    </dev>\n</root>\n",
       kDecl + kHead + "    <dev type=\"SYSTEM\" path=\"/SYSTEM\">\n    </dev>\n" + kFixed +
           "    <dev type=\"OTHER\" path=\"/OTHER\">\n    </dev>\n</root>\n"},
      {"comments and empty lines dropped",
       kDecl + "# note\n<root>\n\n    <dev type=\"SYSTEM\">\n# x\n    </dev>\n</root>\n",
       kDecl + kHead + "    <dev type=\"SYSTEM\" path=\"/SYSTEM\">\n    </dev>\n" + kFixed +
           "</root>\n"},
  };
  // The cases share one tree and the same two file names, so each run must replace the previous
  // output completely.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(assemble(c.in), c.out);
  }
}

TEST_F(TreeAssembler, RootLineCarriesTheDate) {
  tree.put(tree.data, "in.xml", kDecl + "<root>\n</root>\n");
  kit::RunOptions o;
  o.env = tree.env();
  // POSIX zone strings count the hours to add to reach UTC, so "JST-9" lies nine hours east and
  // must print as +09:00. A fixed zone makes the offset independent of the machine.
  o.env["TZ"] = "JST-9";
  auto r =
      kit::run({kit::program("TreeAssembler"), tree.data + "/in.xml", tree.data + "/out.xml"}, o);
  ASSERT_EQ(r.exit_code, 0);
  std::string out = kit::read_file(tree.data + "/out.xml");
  // "YYYY-MM-DDThh:mm:ss+09:00": digits where the shape has them.
  const std::string shape = "dddd-dd-ddTdd:dd:dd+09:00";
  // The leading newline ties the match to the start of a line, after the declaration.
  const std::string root = "\n<root date=\"";
  size_t p = out.find(root);
  // Fatal, because the offsets below are computed from p.
  ASSERT_NE(p, std::string::npos) << out;
  std::string date = out.substr(p + root.size(), shape.size());
  // A 'd' in the shape stands for any digit; other characters must match exactly. The cast is
  // needed because isdigit is undefined for negative char values.
  for (size_t i = 0; i < shape.size(); ++i)
    EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(date[i])) != 0
                                : date[i] == shape[i])
        << date;
  // 14 is the length of the expected rest of the line, from the quote that closes the date to the
  // newline.
  EXPECT_EQ(out.substr(p + root.size() + shape.size(), 14), "\" model=\"IA\">\n");
}

TEST_F(TreeAssembler, ExitCodes) {
  tree.put(tree.data, "in.xml", kDecl + "<root>\n</root>\n");
  tree.put(tree.data, "empty.xml", "");
  tree.put(tree.data, "one.xml", kDecl);
  tree.put(tree.data, "comments.xml", "# only\n");
  const std::string in = tree.data + "/in.xml";
  // Code 1 covers wrong usage: no arguments, too many, or an empty file name.
  EXPECT_EQ(run({}).exit_code, 1);
  EXPECT_EQ(run({"a", "b", "c"}).exit_code, 1);
  EXPECT_EQ(run({"", tree.data + "/out.xml"}).exit_code, 1);
  // Input and output must differ, since the output is written while the input is still being read.
  EXPECT_EQ(run({in, in}).exit_code, 69);
  EXPECT_EQ(run({tree.data + "/none.xml", tree.data + "/out.xml"}).exit_code, 3);
  // An input without a single usable line gives 66, whether it is empty or holds only comments.
  EXPECT_EQ(run({tree.data + "/empty.xml", tree.data + "/out.xml"}).exit_code, 66);
  EXPECT_EQ(run({tree.data + "/comments.xml", tree.data + "/out.xml"}).exit_code, 66);
  // A lone declaration is not treated as empty: it gives 3, the same code as an input that does
  // not exist.
  EXPECT_EQ(run({tree.data + "/one.xml", tree.data + "/out.xml"}).exit_code, 3);
  // The input is good here, so 176 comes from the output, whose directory does not exist.
  EXPECT_EQ(run({in, tree.data + "/nodir/out.xml"}).exit_code, 176);
}

TEST_F(TreeAssembler, IniForm) {
  tree.put(tree.data, "devconf_tree.xml",
           kDecl + "<root>\n    <dev type=\"SYSTEM\">\n    </dev>\n</root>\n");
  // The input is named under [XML_Tree_Creator] and the output under [TreeAssembler], both with
  // tokens to expand. The empty "times=" must not make the INI unacceptable.
  tree.put(tree.temp, "ta.ini",
           "[XML_Tree_Creator]\npath=%QLX_data%/devconf_tree.xml\n"
           "[TreeAssembler]\npath=%QLX_data%/sub/devconf_new_tmp.xml\n"
           "[file_retry]\ntimes=\ninterval=0\n[sleep]\nloop=5\ntime=0\n");
  ::mkdir((tree.data + "/sub").c_str(), 0755);
  auto r = run({"-I", tree.temp + "/ta.ini"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_NE(kit::read_file(tree.data + "/sub/devconf_new_tmp.xml").find("path=\"/SYSTEM\""),
            std::string::npos);
  // The same file for input and output.
  tree.put(tree.temp, "same.ini",
           "[XML_Tree_Creator]\npath=%QLX_data%/devconf_tree.xml\n"
           "[TreeAssembler]\npath=%QLX_data%/devconf_tree.xml\n");
  // The check for identical files applies to the expanded INI paths too, with the same code as in
  // the two-argument form.
  EXPECT_EQ(run({"-I", tree.temp + "/same.ini"}).exit_code, 69);
  tree.put(tree.temp, "half.ini", "[XML_Tree_Creator]\npath=%QLX_data%/devconf_tree.xml\n");
  // An option that merely begins with -I still selects the INI form: read as an input file name,
  // "-Ixyz" would give 3 for a missing file. The 68 comes from the INI, which names no output.
  EXPECT_EQ(run({"-Ixyz", tree.temp + "/half.ini"}).exit_code, 68);
  // A rejected INI falls back to treeassembler.ini, which names no input.
  EXPECT_EQ(run({"-I", tree.temp + "/none.ini"}).exit_code, 68);
  // The fallback is silent in the exit code, as 68 also means an incomplete INI, so the log is
  // where the rejection shows.
  EXPECT_NE(kit::read_file(tree.log + "/treeassembler.log").find("not accepted"),
            std::string::npos);
}

TEST_F(TreeAssembler, SigtermStopsTheCopyWith12) {
  std::string big = kDecl + "<root>\n    <dev type=\"SYSTEM\">\n";
  // With a pause of one second per line, 200 lines would take more than three minutes, far beyond
  // the ten-second wait below. An exit within that wait can therefore only come from the signal.
  for (int i = 0; i < 200; ++i) big += "        <attr name=\"a\">1</attr>\n";
  big += "    </dev>\n</root>\n";
  tree.put(tree.data, "in.xml", big);
  // One second of pause after every line: the copy is still running when SIGTERM comes.
  tree.put(tree.temp, "slow.ini",
           "[XML_Tree_Creator]\npath=%QLX_data%/in.xml\n[TreeAssembler]\npath=%QLX_data%/out.xml\n"
           "[sleep]\nloop=1\ntime=1\n");
  kit::RunOptions o;
  o.env = tree.env();
  kit::Background bg({kit::program("TreeAssembler"), "-I", tree.temp + "/slow.ini"}, o);
  // The output file appearing shows that the copy has begun. A signal sent earlier could arrive
  // during startup and test something else.
  ASSERT_TRUE(kit::eventually([&] { return kit::exists(tree.data + "/out.xml"); }));
  bg.kill(SIGTERM);
  auto r = bg.wait(std::chrono::seconds(10));
  ASSERT_TRUE(r.has_value());
  // 12 is an exit code chosen by the program, so the signal was handled; a process killed by
  // SIGTERM itself would have no exit code of its own.
  EXPECT_EQ(r->exit_code, 12);
  // The missing end tag proves that the copy stopped partway and did not finish the file first.
  EXPECT_EQ(kit::read_file(tree.data + "/out.xml").find("</root>"), std::string::npos);
}

TEST_F(TreeAssembler, DevconfToolVersion) {
  // devconf_tool_version runs inside the test process here, not in a child, so the tree's
  // variables have to be set in this process, and before Utl is built.
  for (const auto& [k, v] : tree.env()) ::setenv(k.c_str(), v.c_str(), 1);
  Utl utl(UtlOptions::xmltree());
  EXPECT_EQ(devconf_tool_version(utl), "4.0.0-test");
  // Only the first output line counts. It is empty here, so the built-in version is used and
  // "second" is not picked up.
  tree.install_script("devconf", "echo\necho second\n");
  EXPECT_EQ(devconf_tool_version(utl), kDevconfVersion);
  // With exec, sleep takes over the shell's own process, so ending that process leaves no sleeping
  // child behind.
  tree.install_script("devconf", "exec sleep 30\n");
  EXPECT_EQ(devconf_tool_version(utl, 1), kDevconfVersion);
  // A tool that failed has given no version, whatever it printed.
  tree.install_script("devconf", "echo 9.9-broken\nexit 3\n");
  EXPECT_EQ(devconf_tool_version(utl), kDevconfVersion);
  // The shell kills itself after printing, so this covers death by signal where the script before
  // it covers a non-zero exit code.
  tree.install_script("devconf", "echo 9.9-broken\nkill -KILL $$\n");
  EXPECT_EQ(devconf_tool_version(utl), kDevconfVersion);
  ::unlink((tree.bin + "/devconf").c_str());
  // With the tool removed there is nothing to start, and the result is the same fallback.
  EXPECT_EQ(devconf_tool_version(utl), kDevconfVersion);
}

TEST(PathTracker, LongPathsAreNotWrittenButKeepTheStructure) {
  PathTracker t;
  std::string type(300, 'T');
  // One level gives a path of 301 characters, a slash and 300 letters, which is still written.
  EXPECT_EQ(t.on_line("<dev type=\"" + type + "\">"),
            "<dev type=\"" + type + "\" path=\"/" + type + "\">");
  EXPECT_EQ(t.on_line("<dev type=\"" + type + "\">"), "<dev type=\"" + type + "\">");  // 602 chars
  // The line above came back unchanged, yet the device was entered. If the tracker skipped it, its
  // closing tag would remove the parent instead and later devices would get wrong paths.
  EXPECT_EQ(t.current(), "/" + type + "/" + type);
  t.on_line("</dev>");
  EXPECT_EQ(t.current(), "/" + type);
  // One device is still open at this point; after both lines the path must be empty again.
  t.on_line("<root>");
  t.on_line("</dev>");
  EXPECT_EQ(t.current(), "");
}

}  // namespace
