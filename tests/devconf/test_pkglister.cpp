// PkgLister: package devices in place of the keyword line, the line cleaning, the settings
// errors and a cancel during a slow package command.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "devconf/pkglister.h"
#include "tests/kit/kit.h"

using namespace qlx::devconf;

namespace {

// Checks the package listing at two levels. The first test calls the line helpers directly on
// short strings. The PkgLister fixture runs the built program on a small tree: ini() must write
// the settings before run() starts it, and out() and trace() then read the result and the log.
// Those runs cover the inserted devices, settings and argument errors, failed or cancelled package
// commands and the pauses. The last test hands PkgLister's result to TreeAssembler under the
// shipped settings, to show that the two steps fit together.
TEST(PackageLine, CleaningAndFields) {
  EXPECT_EQ(clean_package_line("a<b&c\"d'e>\n"), "a&lt;b&amp;c&quot;d&apos;e&gt;");
  // The three non-ASCII bytes and the control byte 0x01 are dropped, but the tab stays because it
  // separates the fields of a package line.
  EXPECT_EQ(clean_package_line("x\xe3\x81\x82y\x01\tz"), "xy\tz");
  // A line without a tab has no version field and gives no device.
  EXPECT_EQ(package_device("bash", "    "), std::nullopt);
  // The fifth field is ignored, and the attributes stand four columns deeper than the device: an
  // indent of 2 gives 6.
  EXPECT_EQ(*package_device("bash\t3.2\tGNU\tGPL\textra", "  "),
            "  <dev type=\"bash\" id=\"3.2\" label=\"bash 3.2\">\n"
            "      <attr name=\"rpm_name\" label=\"Name=bash\" priority=\"low\">bash</attr>\n"
            "      <attr name=\"rpm_version\" label=\"Version=3.2\" priority=\"low\">3.2</attr>\n"
            "      <attr name=\"rpm_vendor\" label=\"Vendor=GNU\" priority=\"low\">GNU</attr>\n"
            "      <attr name=\"rpm_license\" label=\"License=GPL\" priority=\"low\">GPL</attr>\n"
            "  </dev>\n");
  // Name and version are enough: the missing vendor and license still get their attributes, with
  // empty values.
  std::string one = *package_device("zsh\t5.9", "");
  EXPECT_NE(one.find("<attr name=\"rpm_vendor\" label=\"Vendor=\" priority=\"low\"></attr>"),
            std::string::npos);
  EXPECT_NE(one.find("<attr name=\"rpm_license\" label=\"License=\" priority=\"low\"></attr>"),
            std::string::npos);
  EXPECT_EQ(keyword_indent("        <dev type=\"Package\">"), std::string(8, ' '));
  EXPECT_EQ(keyword_indent(std::string(40, ' ') + "<dev>"), std::string(40, ' '));
  EXPECT_EQ(keyword_indent("   Package"), "   ");
}

class PkgLister : public ::testing::Test {
 protected:
  // The Package line is followed by its own closing tag, so devices written between the two become
  // its children.
  void SetUp() override {
    tree.put(
        tree.data, "in.xml",
        "<?xml version=\"1.0\" encoding=\"shift_jis\" ?>\n<root>\n"
        "    <dev type=\"SYSTEM\">\n        <dev type=\"SOFTWARE\">\n"
        "        <dev type=\"Package\">\n        </dev>\n        </dev>\n    </dev>\n</root>\n");
  }
  // The command goes into the file as given, so it may be a script path or a whole shell line. The
  // lines in extra land in the same section, and a second call replaces the settings of the first.
  void ini(const std::string& command, const std::string& extra = "") {
    tree.put(tree.temp, "pkglister.ini",
             "[pkglister]\nKEYWORD=Package\nCOMMAND=" + command + "\nINPUT_FILE=" + tree.data +
                 "/in.xml\nOUTPUT_FILE=" + tree.data + "/out.xml\n" + extra);
  }
  // An empty list stands for the usual -i call, so a start with no arguments at all cannot be
  // tested through this helper.
  kit::RunResult run(std::vector<std::string> args = {}) {
    if (args.empty()) args = {"-i", tree.temp + "/pkglister.ini"};
    std::vector<std::string> argv{kit::program("PkgLister")};
    argv.insert(argv.end(), args.begin(), args.end());
    kit::RunOptions o;
    o.env = tree.env();
    return kit::run(argv, o);
  }
  std::string out() { return kit::read_file(tree.data + "/out.xml"); }
  std::string trace() { return kit::read_file(tree.log + "/PkgLister.log"); }
  kit::QlxTree tree;
};

TEST_F(PkgLister, PackageDevicesInPlaceOfTheKeywordLine) {
  // Three kinds of line: a complete one, one without a tab that must leave no trace in the output,
  // and one with markup characters in its fields. The octal escapes in the last license are two
  // non-ASCII bytes, which cleaning removes, leaving x.
  tree.install_script("pkgs",
                      "printf 'bash\\t3.2\\tGNU\\tGPL\\n'\nprintf 'no tab here\\n'\n"
                      "printf 'a<b\\t1&2\\t\"q\"\\t\\302\\251x'\n");
  ini(tree.bin + "/pkgs");
  auto r = run();
  ASSERT_EQ(r.exit_code, 0) << trace();
  const std::string i12(12, ' '), i16(16, ' ');
  // The whole file is compared, so the lines around the list must come through unchanged. The
  // keyword line itself stays, and its indent of 8 puts the devices at 12 and their attributes at
  // 16.
  EXPECT_EQ(
      out(),
      "<?xml version=\"1.0\" encoding=\"shift_jis\" ?>\n<root>\n"
      "    <dev type=\"SYSTEM\">\n        <dev type=\"SOFTWARE\">\n"
      "        <dev type=\"Package\">\n" +
          i12 + "<dev type=\"bash\" id=\"3.2\" label=\"bash 3.2\">\n" + i16 +
          "<attr name=\"rpm_name\" label=\"Name=bash\" priority=\"low\">bash</attr>\n" + i16 +
          "<attr name=\"rpm_version\" label=\"Version=3.2\" priority=\"low\">3.2</attr>\n" + i16 +
          "<attr name=\"rpm_vendor\" label=\"Vendor=GNU\" priority=\"low\">GNU</attr>\n" + i16 +
          "<attr name=\"rpm_license\" label=\"License=GPL\" priority=\"low\">GPL</attr>\n" + i12 +
          "</dev>\n" + i12 + "<dev type=\"a&lt;b\" id=\"1&amp;2\" label=\"a&lt;b 1&amp;2\">\n" +
          i16 + "<attr name=\"rpm_name\" label=\"Name=a&lt;b\" priority=\"low\">a&lt;b</attr>\n" +
          i16 +
          "<attr name=\"rpm_version\" label=\"Version=1&amp;2\" priority=\"low\">1&amp;2</attr>\n" +
          i16 +
          "<attr name=\"rpm_vendor\" label=\"Vendor=&quot;q&quot;\" "
          "priority=\"low\">&quot;q&quot;</attr>\n" +
          i16 + "<attr name=\"rpm_license\" label=\"License=x\" priority=\"low\">x</attr>\n" + i12 +
          "</dev>\n" + "        </dev>\n        </dev>\n    </dev>\n</root>\n");
  EXPECT_NE(trace().find("********** PkgLister Normal End **********"), std::string::npos);
  EXPECT_NE(trace().find("GetIniFile,KEYWORD:Package"), std::string::npos);
}

TEST_F(PkgLister, TwoKeywordLinesEachGetTheListAndLongLinesStayWhole) {
  std::string label(3000, 'x');
  // The second keyword line is indented with a tab, unlike the first, which has no indent.
  tree.put(tree.data, "in.xml",
           "<dev type=\"Package\">\n</dev>\n<dev type=\"A\" label=\"" + label +
               "\">\n\t<dev type=\"Package\">\n</dev>\n");
  std::string name(1500, 'n');
  tree.install_script("pkgs", "printf '" + name + "\\t1\\n'\n");
  ini(tree.bin + "/pkgs");
  ASSERT_EQ(run().exit_code, 0);
  std::string o = out();
  EXPECT_NE(o.find("<dev type=\"A\" label=\"" + label + "\">\n"), std::string::npos);
  size_t first = o.find("<dev type=\"" + name + "\" id=\"1\"");
  ASSERT_NE(first, std::string::npos);
  // The search restarts one character past the first hit, so a match here is a second copy of the
  // device, under the second keyword line.
  EXPECT_NE(o.find("<dev type=\"" + name + "\" id=\"1\"", first + 1), std::string::npos);
  // The tab comes out as a single space, and the device's indent is counted from that: 1 + 4 = 5
  // spaces.
  EXPECT_NE(o.find("\n <dev type=\"Package\">\n     <dev type=\"" + name), std::string::npos);
}

TEST_F(PkgLister, SettingsAndArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* trace;
  };
  // Valid settings are in place first, so in the cases below only the arguments can be the cause
  // of the failure.
  ini("true");
  // The newline in the first text makes it match the bare message only; the other two messages go
  // on after the word Error.
  const Case cases[] = {
      {{"-i"}, "Parameter Error\n"},
      {{"-x", tree.temp + "/pkglister.ini"}, "Parameter Error (2Nd)"},
      {{"-i", tree.temp + "/none.ini"}, "Parameter Error (3Nd) file not found"},
  };
  // The log is deleted before each run, so a text found in it was written by that case and not by
  // an earlier one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    ::unlink((tree.log + "/PkgLister.log").c_str());
    EXPECT_EQ(run(c.args).exit_code, 1);
    EXPECT_NE(trace().find(c.trace), std::string::npos);
    EXPECT_NE(trace().find("PkgLister Abnormal End"), std::string::npos);
  }
  // COMMAND is present but empty and OUTPUT_FILE is absent. Both must be reported, so an empty
  // value counts as not set and the check goes on after its first error.
  tree.put(tree.temp, "pkglister.ini", "[pkglister]\nKEYWORD=Package\nCOMMAND=\n");
  EXPECT_EQ(run().exit_code, 1);
  EXPECT_NE(trace().find("GetIniFile,COMMAND not setting error!!"), std::string::npos);
  EXPECT_NE(trace().find("GetIniFile,OUTPUT_FILE not setting error!!"), std::string::npos);
  // All four keys have values here, so the run gets past the settings check and fails on the input
  // file.
  tree.put(tree.temp, "pkglister.ini",
           "[pkglister]\nKEYWORD=P\nCOMMAND=true\nINPUT_FILE=/nonexistent\nOUTPUT_FILE=/tmp/x\n");
  EXPECT_EQ(run().exit_code, 1);
  EXPECT_NE(trace().find("Inputfile(/nonexistent) not found"), std::string::npos);
}

TEST_F(PkgLister, SigtermDuringASlowCommandExitsOne) {
  // The marker file is made after the first package is printed, and exec lets sleep take over the
  // shell's process, so no shell is left waiting for it.
  tree.install_script("slow",
                      "printf 'a\\t1\\n'\ntouch " + tree.data + "/started\nexec sleep 30\n");
  ini(tree.bin + "/slow");
  kit::RunOptions o;
  o.env = tree.env();
  kit::Background bg({kit::program("PkgLister"), "-i", tree.temp + "/pkglister.ini"}, o);
  // Without this wait the signal could arrive before the command is running, and the test would
  // not cover a cancel during it.
  ASSERT_TRUE(kit::eventually([&] { return kit::exists(tree.data + "/started"); }));
  bg.kill(SIGTERM);
  // The limit of 10 seconds is shorter than the 30-second sleep, so a PkgLister that waited for
  // its command to finish would fail here.
  auto r = bg.wait(std::chrono::seconds(10));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_NE(trace().find("PkgLister_Insert,CancelEnd"), std::string::npos);
  EXPECT_NE(trace().find("********** PkgLister Cancel End **********"), std::string::npos);
}

// The list is the command's only when the command ended with exit code 0: one that failed or
// was killed fails the step, whatever it printed.
TEST_F(PkgLister, AFailedCommandFailsTheStep) {
  struct Case {
    std::string command;
    const char* trace;
  };
  // Exit code 127 is the shell's answer to a command it cannot find. The other two print a valid
  // package line first, so only the way they end can fail them; $$ is the shell's own pid, so the
  // last one kills the shell.
  const Case cases[] = {
      {tree.bin + "/no-such-package-tool -W", "command ended with exit code 127"},
      {"printf 'bash\\t3.2\\n'; exit 3", "command ended with exit code 3"},
      {"printf 'bash\\t3.2\\n'; kill -KILL $$", "command ended by signal 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ::unlink((tree.log + "/PkgLister.log").c_str());
    ini(c.command);
    EXPECT_EQ(run().exit_code, 1);
    EXPECT_NE(trace().find(c.trace), std::string::npos) << trace();
    EXPECT_NE(trace().find("********** PkgLister Abnormal End **********"), std::string::npos);
  }
  // The same package line with exit code 0 passes, which shows that the failures above did not
  // come from the line or the settings.
  ini("printf 'bash\\t3.2\\n'; exit 0");
  EXPECT_EQ(run().exit_code, 0) << trace();
}

TEST_F(PkgLister, PausesSlowTheListDown) {
  tree.install_script("pkgs", "printf 'a\\t1\\nb\\t2\\n'\n");
  // A pause falls after every SLEEP_CNT steps and lasts SLEEP_VALUE milliseconds, so 22 / 2 * 100
  // gives the 1100 ms expected below.
  ini(tree.bin + "/pkgs", "SLEEP=1\nSLEEP_CNT=2\nSLEEP_VALUE=100\n");
  // The steady clock is not moved when the system time is set, and only a lower bound is checked
  // because a busy machine may take longer.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(run().exit_code, 0);
  // 9 input lines and 2 packages make 22 pause steps: 11 pauses of 100 ms at least.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1100));
}

TEST_F(PkgLister, DebianPackageDatabase) {
  if (::access("/usr/bin/dpkg-query", X_OK) != 0) GTEST_SKIP() << "no dpkg-query";
  // The single quotes keep the shell from expanding the ${...} fields, which are for dpkg-query,
  // as are the \t and \n escapes. The maintainer fills the vendor place and the section the
  // license place.
  ini("dpkg-query -W -f='${Package}\\t${Version}\\t${Maintainer}\\t${Section}\\n'");
  ASSERT_EQ(run().exit_code, 0) << trace();
  std::string o = out();
  // The dpkg package provides dpkg-query itself, so it can be expected in the list on a host that
  // has the tool.
  EXPECT_NE(o.find("<attr name=\"rpm_name\" label=\"Name=dpkg\" priority=\"low\">dpkg</attr>"),
            std::string::npos);
  EXPECT_NE(o.find("<attr name=\"rpm_license\" label=\"License=admin\""), std::string::npos);
}

}  // namespace

namespace {

// The shipped step INI with its %QLX_xxx% tokens expanded, as the step copy holds it.
std::string step_copy(const kit::QlxTree& tree, const std::string& name) {
  std::string text = kit::read_file(kit::source_dir() + "/../devconf/conf/" + name);
  // Each search starts again at the beginning of the text, so the loop ends only because a
  // directory path does not contain the token it replaces.
  for (const auto& [token, dir] : {std::pair<std::string, std::string>{"%QLX_temp%", tree.temp},
                                   {"%QLX_data%", tree.data},
                                   {"%QLX_config%", tree.config},
                                   {"%QLX_log%", tree.log}})
    for (size_t p; (p = text.find(token)) != std::string::npos;) text.replace(p, token.size(), dir);
  return text;
}

// The shipped order: PkgLister writes the package devices without paths, TreeAssembler after
// it gives them their paths. The shipped keyword is carried by the package list's line only:
// a hardware line whose label holds the word Package stays as it is.
TEST(Pipeline, PackageDevicesGetTheirPathsFromTreeAssembler) {
  kit::QlxTree tree;
  std::string pkg = step_copy(tree, "pkglister.ini");
  size_t cmd = pkg.find("COMMAND=");
  ASSERT_NE(cmd, std::string::npos);
  // Only the text up to the newline is replaced, so the rest of the shipped settings, the keyword
  // among them, is what the test runs with.
  pkg.replace(cmd, pkg.find('\n', cmd) - cmd, "COMMAND=" + tree.bin + "/pkgs");
  tree.put(tree.temp, "pkglister.ini", pkg);
  tree.put(tree.temp, "treeassembler.ini", step_copy(tree, "treeassembler.ini"));
  // This copy keeps its tokens unexpanded; the one passed with -I below is the expanded copy in
  // the temp directory.
  tree.put(tree.config, "treeassembler.ini",
           kit::read_file(kit::source_dir() + "/../devconf/conf/treeassembler.ini"));
  tree.put(tree.config, "qlx_version", "QLX version 3.6.1\n");
  tree.install_script("pkgs", "printf 'bash\\t3.2\\tGNU\\tGPL\\n'\n");
  tree.install_script("devconf", "echo 4.0\n");
  const std::string cpu =
      "        <dev type=\"CPU\" id=\"0\" label=\"Package 0 core 0\" "
      "phypath=\"/sys/devices/system/cpu/cpu0\">\n";
  tree.put(tree.temp, "devconf_tree.xml",
           "<?xml version=\"1.0\" encoding=\"shift_jis\" ?>\n<root>\n    <dev type=\"SYSTEM\">\n" +
               cpu +
               "            <attr name=\"Package\">Package 0</attr>\n        </dev>\n"
               "        <dev type=\"SOFTWARE\">\n            <dev type=\"Installed_Packages\">\n"
               "            </dev>\n        </dev>\n    </dev>\n</root>\n");
  kit::RunOptions o;
  o.env = tree.env();
  // The order matters, and the assertion stops the test here if the list was not written. The
  // options differ in case: -i for PkgLister, -I for TreeAssembler.
  ASSERT_EQ(kit::run({kit::program("PkgLister"), "-i", tree.temp + "/pkglister.ini"}, o).exit_code,
            0);
  ASSERT_EQ(kit::run({kit::program("TreeAssembler"), "-I", tree.temp + "/treeassembler.ini"}, o)
                .exit_code,
            0);
  std::string out = kit::read_file(tree.data + "/devconf_new_tmp.xml");
  EXPECT_NE(out.find("<dev type=\"Installed_Packages\" "
                     "path=\"/SYSTEM/SOFTWARE/Installed_Packages\">"),
            std::string::npos)
      << out;
  // A path is the parent's path, a slash and the type, with # and the id added when there is one:
  // Installed_Packages has no id, bash with id 3.2 ends in bash#3.2. The new attribute goes in
  // front of the label.
  EXPECT_NE(out.find("<dev type=\"bash\" id=\"3.2\" "
                     "path=\"/SYSTEM/SOFTWARE/Installed_Packages/bash#3.2\" label=\"bash 3.2\">"),
            std::string::npos)
      << out;
  // The package list is written once, and the CPU and its attribute are untouched.
  EXPECT_EQ(out.find("<dev type=\"bash\""), out.rfind("<dev type=\"bash\""));
  EXPECT_NE(out.find("        <dev type=\"CPU\" id=\"0\" path=\"/SYSTEM/CPU#0\" "
                     "label=\"Package 0 core 0\" phypath=\"/sys/devices/system/cpu/cpu0\">\n"
                     "            <attr name=\"Package\">Package 0</attr>\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("<version module=\"QLX\" version=\"QLX version 3.6.1\"/>"), std::string::npos);
  EXPECT_TRUE(kit::exists(tree.log + "/treeassembler_trace.log"));
}

}  // namespace
