// cfgcompare's units: line tables, the exclusion file, the line readers, the pairing and
// the merge walk on small configurations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cfgcompare/cfgcompare.h"

namespace cc = qlx::devconf::cfgcompare;

namespace {

const char* kHead =
    "<?xml version=\"1.0\" encoding=\"shift_jis\" ?>\n"
    "<root date=\"2026-01-05T10:00:00+09:00\" model=\"IA\">\n"
    "    <version module=\"QLX\" version=\"QLX version 3.6.1\"/>\n";
const char* kMasterLine =
    "    <version module=\"master\" version=\"2026-01-05T10:00:00+09:00\"/>\n";

std::string file(const std::string& body) { return std::string(kHead) + body + "</root>\n"; }

cc::MergeResult merge(const std::string& master, const std::string& current,
                      const std::string& conf = "", cc::Log log = {}) {
  auto m = cc::index_config(cc::LineTable(master));
  auto c = cc::index_config(cc::LineTable(current));
  // Pairing has to come first: it sets the partner of the devices in both configurations for the
  // merge walk.
  cc::pair_devices(m, c, log);
  auto ex = cc::Exclusions::parse(conf, log);
  return cc::merge(m, c, ex, "2026-03-01T00:00:00+09:00", log);
}

// The merged output without the common head (declaration, root, QLX and master lines).
std::string body_of(const cc::MergeResult& r) {
  std::string head = std::string(kHead) + kMasterLine;
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  return r.out.substr(head.size());
}

TEST(CfgcompareLines, SplitAtLineFeedsCarriageReturnEndsTheTextTrailingTextIsNoLine) {
  // Gives three lines: "a" without its carriage return, "b" with "junk" cut off at the carriage
  // return, and the empty line. The text after the last line feed is dropped.
  cc::LineTable t(std::string("a\r\nb\rjunk\n\nlast without feed"));
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], "a");
  EXPECT_EQ(t[1], "b");
  EXPECT_EQ(t[2], "");
  cc::LineTable moved = std::move(t);
  EXPECT_EQ(moved[1], "b");  // the views survive a move
}

TEST(CfgcompareLines, SelfClosingDeviceBecomesAnOpeningLine) {
  auto cfg = cc::index_config(cc::LineTable(
      std::string_view("x\n    <dev type=\"pkg\" id=\"a\" path=\"/S/pkg#a\"/>  \n    <dev "
                       "type=\"b\" path=\"/B\">\n")));
  ASSERT_EQ(cfg.devs.size(), 2u);
  EXPECT_EQ(cfg.lines[cfg.devs[0].line], "    <dev type=\"pkg\" id=\"a\" path=\"/S/pkg#a\">");
  EXPECT_EQ(*cfg.devs[0].path, "/S/pkg#a");
  EXPECT_EQ(cfg.lines[cfg.devs[1].line], "    <dev type=\"b\" path=\"/B\">");
}

TEST(CfgcompareReaders, DepthTable) {
  // The depth is the number of "/" in the path, corrected: "/SYSTEM/CPU#0/" has three and loses
  // the last, "SYSTEM/x" has one and gains one, "/S/p#a/b" has three, of which one belongs to the
  // id. With phypath="/dev/sda" in front the result is 2, where path="/S" would give 1.
  struct Case {
    const char* line;
    std::optional<int> depth;
  } cases[] = {
      {"<dev type=\"SYSTEM\" path=\"/SYSTEM\">", 1},
      {"<dev type=\"CPU\" id=\"0\" path=\"/SYSTEM/CPU#0\">", 2},
      {"<dev type=\"x\" path=\"/SYSTEM/CPU#0/\">", 2},           // trailing "/" removed
      {"<dev type=\"x\" path=\"SYSTEM/x\">", 2},                 // not rooted: plus one
      {"<dev type=\"p\" id=\"a/b\" path=\"/S/p#a/b\">", 2},      // "/" in the id: minus one
      {"<dev type=\"x\" phypath=\"/dev/sda\" path=\"/S\">", 2},  // phypath first is read
      {"<dev type=\"x\">", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cc::dev_depth(c.line), c.depth) << c.line;
}

TEST(CfgcompareReaders, WholeAttributeNamesAndPaths) {
  std::string_view l = "<attr name=\"x\" master=\"2\" mlabel=\"Old\" label=\"New\">4</attr>";
  // mlabel stands before label here, so a plain search for label=" would stop inside it and return
  // "Old".
  EXPECT_EQ(cc::word_attr(l, "label"), "New");
  EXPECT_EQ(cc::word_attr(l, "mlabel"), "Old");
  EXPECT_EQ(cc::word_attr(l, "name"), "x");
  EXPECT_EQ(cc::word_attr("<attr name=\"x\">1</attr>", "label"), std::nullopt);
  EXPECT_EQ(cc::parent_path("/SYSTEM/CPU#0"), "/SYSTEM");
  EXPECT_EQ(cc::parent_path("/SYSTEM"), "");
  EXPECT_TRUE(cc::lies_below("/SYSTEM/CPU#1/CORE#0", "/SYSTEM/CPU#1"));
  // CPU#10 begins with the text CPU#1, but a "/" has to follow the parent's path. The next two
  // checks fix the edges: a path does not lie below itself, and the empty path that parent_path()
  // gives for /SYSTEM works as a parent.
  EXPECT_FALSE(cc::lies_below("/SYSTEM/CPU#10", "/SYSTEM/CPU#1"));
  EXPECT_FALSE(cc::lies_below("/SYSTEM/CPU#1", "/SYSTEM/CPU#1"));
  EXPECT_TRUE(cc::lies_below("/anything", ""));
}

TEST(CfgcompareReaders, QlxVersionIsTheWordAfterVersionBeforeTheFirstDevice) {
  auto v = [](const std::string& text) { return cc::qlx_version(cc::LineTable(text)); };
  EXPECT_EQ(v("<?xml?>\n    <version module=\"QLX\" version=\"QLX version 3.6.1 (b)\"/>\n"),
            "3.6.1");
  // A QLX line whose value has no word "version" is passed over and the next one is tried; two
  // blanks before the number do no harm.
  EXPECT_EQ(v("    <version module=\"QLX\" version=\"NO DATA\"/>\n"
              "    <version module=\"QLX\" version=\"version  4.0\"/>\n"),
            "4.0");
  EXPECT_EQ(v("    <version module=\"devconf\" version=\"version 9\"/>\n"), "");
  EXPECT_EQ(
      v("<dev type=\"S\" path=\"/S\">\n    <version module=\"QLX\" version=\"version 1\"/>\n"), "");
}

TEST(CfgcompareExclusions, SectionsCaseAndLimits) {
  std::string text =
      "before\n[path]\r\n/SYSTEM/"
      "CPU\n\n[Attr]\nUptime\nA234567890123456789012345678901234567890123456789012345678901234\n";
  // Uptime already holds one of the 100 places, so n0 to n98 are kept and n99 and n100 are
  // dropped.
  for (int i = 0; i < 101; ++i) text += "n" + std::to_string(i) + "\n";
  auto ex = cc::Exclusions::parse(text, {});
  EXPECT_EQ(ex.paths(), std::vector<std::string>{"/SYSTEM/CPU"});
  ASSERT_EQ(ex.attrs().size(), 100u);  // the 64-character name and the 101st entry dropped
  EXPECT_EQ(ex.attrs()[0], "Uptime");
  // A path entry works as a prefix, which is how /SYSTEM/CPU covers CPU#0. An attribute entry has
  // to match the whole name, in either letter case, so UPTIMEX is not covered.
  EXPECT_TRUE(ex.path_excluded("/SYSTEM/CPU#0"));
  EXPECT_FALSE(ex.path_excluded("/system/CPU#0"));  // letter case counts for paths
  EXPECT_TRUE(ex.attr_excluded("    <attr name=\"UPTIME\">3</attr>"));
  EXPECT_FALSE(ex.attr_excluded("    <attr name=\"UPTIMEX\">3</attr>"));
  // No entry asks for this one: a name beginning with wqm is excluded without being listed, and
  // the attribute may be spelled Name.
  EXPECT_TRUE(ex.attr_excluded("    <attr Name=\"wqm_anything\">3</attr>"));
  EXPECT_FALSE(ex.attr_excluded("    <attr name=\"clock\">3</attr>"));
}

// The search for a master device begins after the current device paired last. /B takes index 2, so
// /C at index 1 is behind that point and stays single; the failed search does not move the point,
// and /D still finds index 3.
TEST(CfgcomparePairing, ForwardOnlyFirstDevicesPairWhateverTheirPaths) {
  auto m = cc::index_config(
      cc::LineTable(file("    <dev type=\"A\" path=\"/A\">\n    <dev type=\"B\" path=\"/B\">\n"
                         "    <dev type=\"C\" path=\"/C\">\n    <dev type=\"D\" path=\"/D\">\n")));
  auto c = cc::index_config(
      cc::LineTable(file("    <dev type=\"X\" path=\"/X\">\n    <dev type=\"C\" path=\"/C\">\n"
                         "    <dev type=\"B\" path=\"/B\">\n    <dev type=\"D\" path=\"/D\">\n")));
  cc::pair_devices(m, c, {});
  EXPECT_EQ(m.devs[0].partner, 0);   // /A and /X
  EXPECT_EQ(m.devs[1].partner, 2);   // /B
  EXPECT_EQ(m.devs[2].partner, -1);  // /C stands before /B in the current file
  EXPECT_EQ(m.devs[3].partner, 3);
  EXPECT_EQ(c.devs[1].partner, -1);
  EXPECT_EQ(cc::dump_pairs(m, c),
            "common:old-0:    <dev type=\"A\" path=\"/A\">\ncommon:new-0:    <dev type=\"X\" "
            "path=\"/X\">\n"
            "common:old-1:    <dev type=\"B\" path=\"/B\">\ncommon:new-2:    <dev type=\"B\" "
            "path=\"/B\">\n"
            "common:old-3:    <dev type=\"D\" path=\"/D\">\ncommon:new-3:    <dev type=\"D\" "
            "path=\"/D\">\n");
}

TEST(CfgcomparePairing, RepeatedPathsPairInOrderAndNeverBackwards) {
  auto devs = [](const std::vector<const char*>& paths) {
    std::string body;
    for (const char* p : paths) body += std::string("    <dev type=\"d\" path=\"") + p + "\">\n";
    return cc::index_config(cc::LineTable(file(body)));
  };
  // master:  /A /X /X /B /X /X
  // current: /A /X /Y /X /B /X      (the second /X of the master skips /Y; the last /X of
  //                                  the master finds nothing after the one paired before)
  auto m = devs({"/A", "/X", "/X", "/B", "/X", "/X"});
  auto c = devs({"/A", "/X", "/Y", "/X", "/B", "/X"});
  cc::pair_devices(m, c, {});
  std::vector<int> partners;
  for (const auto& d : m.devs) partners.push_back(d.partner);
  EXPECT_EQ(partners, (std::vector<int>{0, 1, 3, 4, 5, -1}));
  EXPECT_EQ(c.devs[2].partner, -1);
}

const char* kSys = "    <dev type=\"SYSTEM\" path=\"/SYSTEM\">\n";
const char* kSysEnd = "    </dev>\n";

TEST(CfgcompareMerge, EqualFilesGiveTheCurrentFileWithTheMasterLine) {
  std::string f = file(std::string(kSys) + "        <attr name=\"S/N\">1</attr>\n" + kSysEnd);
  auto r = merge(f, f);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(body_of(r),
            std::string(kSys) + "        <attr name=\"S/N\">1</attr>\n" + kSysEnd + "</root>\n");
}

// One device with its attributes in master and current: the merged attribute lines.
TEST(CfgcompareMerge, ChangedAttributeRuleTable) {
  // A difference in value or label puts the master's value into master= and its label, if it has
  // one, into mlabel=. A missing side is written as none: in the content when only the master has
  // the attribute, in master= when only the current file has it.
  struct Case {
    const char* name;
    // The expected lines follow the master's order, even where the current file has b before a.
    // With two ip lines the master's single one is used up by the first, so the second counts as
    // new. Exclusion leaves a current line unmarked, but wqmX, which only the master has, still
    // appears as none once another attribute has changed the device.
    std::string master, current, conf, expected;
    // Also picks the expected device line: a changed device gets degrade="CHANGED" even if, as
    // with a mere change of order, no attribute line is marked.
    bool changed;
  } cases[] = {
      {"value 2 to 4", "<attr name=\"a\">2</attr>", "<attr name=\"a\">4</attr>", "",
       "<attr name=\"a\" master=\"2\">4</attr>", true},
      {"blanks around the value carry no meaning", "<attr name=\"a\"> 2 </attr>",
       "<attr name=\"a\">2</attr>", "", "<attr name=\"a\">2</attr>", false},
      {"label changed", "<attr name=\"a\" label=\"L1\">2</attr>",
       "<attr name=\"a\" label=\"L2\">2</attr>", "",
       "<attr name=\"a\" master=\"2\" mlabel=\"L1\" label=\"L2\">2</attr>", true},
      {"master only", "<attr name=\"a\">1</attr>\n<attr name=\"b\" label=\"B\">2</attr>",
       "<attr name=\"a\">1</attr>", "",
       "<attr name=\"a\">1</attr>\n<attr name=\"b\" master=\"2\" mlabel=\"B\">none</attr>", true},
      {"current only", "<attr name=\"a\">1</attr>",
       "<attr name=\"a\">1</attr>\n<attr name=\"c\" label=\"C\">3</attr>", "",
       "<attr name=\"a\">1</attr>\n<attr name=\"c\" master=\"none\" label=\"C\">3</attr>", true},
      {"[ATTR] entry in another letter case", "<attr name=\"Temp\">40</attr>",
       "<attr name=\"Temp\">41</attr>", "[ATTR]\ntemp\n", "<attr name=\"Temp\">41</attr>", false},
      {"excluded attribute printed unchanged on a changed device",
       "<attr name=\"Temp\">40</attr>\n<attr name=\"a\">1</attr>\n<attr name=\"wqmX\">1</attr>",
       "<attr name=\"Temp\">41</attr>\n<attr name=\"a\">2</attr>\n<attr name=\"WQMY\">2</attr>",
       "[ATTR]\nTEMP\n",
       "<attr name=\"Temp\">41</attr>\n<attr name=\"a\" master=\"1\">2</attr>\n"
       "<attr name=\"wqmX\" master=\"1\">none</attr>\n<attr name=\"WQMY\">2</attr>",
       true},
      {"order differs: changed, lines unchanged",
       "<attr name=\"a\">1</attr>\n<attr name=\"b\">2</attr>",
       "<attr name=\"b\">2</attr>\n<attr name=\"a\">1</attr>", "",
       "<attr name=\"a\">1</attr>\n<attr name=\"b\">2</attr>", true},
      {"same name twice keeps both current lines", "<attr name=\"ip\">1</attr>",
       "<attr name=\"ip\">1</attr>\n<attr name=\"ip\">2</attr>", "",
       "<attr name=\"ip\">1</attr>\n<attr name=\"ip\" master=\"none\">2</attr>", true},
      {"quote in a master value", "<attr name=\"a\">say \"x\"</attr>", "<attr name=\"a\">y</attr>",
       "", "<attr name=\"a\" master=\"say &quot;x&quot;\">y</attr>", true},
      {"current merged line: label read as label, not mlabel",
       "<attr name=\"a\" label=\"New\">4</attr>",
       "<attr name=\"a\" master=\"2\" mlabel=\"Old\" label=\"New\">4</attr>", "",
       "<attr name=\"a\" master=\"2\" mlabel=\"Old\" label=\"New\">4</attr>", false},
  };
  auto indent = [](const std::string& lines) {
    std::string out;
    size_t s = 0;
    // The <= lets a last piece without a line feed through and still ends: for "x\ny" the starts
    // are 0 and 2, then s is 4, past the size of 3. A text ending in a line feed would get an
    // extra line of blanks.
    while (s <= lines.size()) {
      size_t e = lines.find('\n', s);
      if (e == std::string::npos) e = lines.size();
      out += "        " + lines.substr(s, e - s) + "\n";
      s = e + 1;
    }
    return out;
  };
  for (const auto& c : cases) {
    auto r = merge(file(kSys + indent(c.master) + kSysEnd),
                   file(kSys + indent(c.current) + kSysEnd), c.conf);
    std::string dev =
        c.changed ? "    <dev type=\"SYSTEM\" path=\"/SYSTEM\" degrade=\"CHANGED\">\n" : kSys;
    EXPECT_EQ(body_of(r), dev + indent(c.expected) + kSysEnd + "</root>\n") << c.name;
    EXPECT_EQ(r.changed, c.changed) << c.name;
  }
}

// The entry covers both CPUs. CPU#0 is printed as the current file has it, with t at 2 and no
// marks; CPU#1, which only the master has, is not printed at all, and neither makes the result
// count as changed.
TEST(CfgcompareMerge, PathEntryNeverChangedAndGoneWhenMasterOnly) {
  std::string m =
      file(std::string(kSys) +
           "        <dev type=\"CPU\" id=\"0\" path=\"/SYSTEM/CPU#0\">\n"
           "            <attr name=\"t\">1</attr>\n        </dev>\n"
           "        <dev type=\"CPU\" id=\"1\" path=\"/SYSTEM/CPU#1\">\n        </dev>\n" +
           kSysEnd);
  std::string c = file(std::string(kSys) +
                       "        <dev type=\"CPU\" id=\"0\" path=\"/SYSTEM/CPU#0\">\n"
                       "            <attr name=\"t\">2</attr>\n        </dev>\n" +
                       kSysEnd);
  auto r = merge(m, c, "[PATH]\n/SYSTEM/CPU\n");
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(body_of(r), std::string(kSys) +
                            "        <dev type=\"CPU\" id=\"0\" path=\"/SYSTEM/CPU#0\">\n"
                            "            <attr name=\"t\">2</attr>\n        </dev>\n" +
                            kSysEnd + "</root>\n");
  auto plain = merge(m, c);  // without the entry both show
  EXPECT_TRUE(plain.changed);
  EXPECT_NE(plain.out.find("path=\"/SYSTEM/CPU#1\" degrade=\"DEGRADED\">"), std::string::npos);
  EXPECT_NE(plain.out.find("path=\"/SYSTEM/CPU#0\" degrade=\"CHANGED\">"), std::string::npos);
}

TEST(CfgcompareMerge, SiblingWithLongerNameIsNoDescendant) {
  // CPU#1 is paired and gets a new child; the master-only sibling CPU#10 must not come
  // between CPU#1 and that child.
  std::string m =
      file(std::string(kSys) +
           "        <dev type=\"CPU\" id=\"1\" path=\"/SYSTEM/CPU#1\">\n        </dev>\n"
           "        <dev type=\"CPU\" id=\"10\" path=\"/SYSTEM/CPU#10\">\n        </dev>\n" +
           kSysEnd);
  std::string c = file(std::string(kSys) +
                       "        <dev type=\"CPU\" id=\"1\" path=\"/SYSTEM/CPU#1\">\n"
                       "            <dev type=\"C\" id=\"0\" path=\"/SYSTEM/CPU#1/C#0\">\n"
                       "            </dev>\n        </dev>\n" +
                       kSysEnd);
  // A device only in the current file is marked SURPLUS, one only in the master DEGRADED. CPU#1
  // itself stays unmarked, so a new child does not make its parent CHANGED. CPU#10 comes after
  // CPU#1 is closed, because lies_below() wants a "/" after the parent's path.
  EXPECT_EQ(
      body_of(merge(m, c)),
      std::string(kSys) +
          "        <dev type=\"CPU\" id=\"1\" path=\"/SYSTEM/CPU#1\">\n"
          "            <dev type=\"C\" id=\"0\" path=\"/SYSTEM/CPU#1/C#0\" degrade=\"SURPLUS\">\n"
          "            </dev>\n        </dev>\n"
          "        <dev type=\"CPU\" id=\"10\" path=\"/SYSTEM/CPU#10\" degrade=\"DEGRADED\">\n"
          "        </dev>\n" +
          kSysEnd + "</root>\n");
}

TEST(CfgcompareMerge, SelfClosingLastDeviceIsClosed) {
  std::string m = file("    <dev type=\"SYSTEM\" path=\"/SYSTEM\"/>\n");
  auto r = merge(m, m);
  EXPECT_FALSE(r.changed);
  // The opening line made by index_config() has no closing line in the file, so the merge adds
  // one, indented by four blanks for depth 1, although no later device calls for it.
  EXPECT_EQ(body_of(r), "    <dev type=\"SYSTEM\" path=\"/SYSTEM\">\n    </dev>\n</root>\n");
}

TEST(CfgcompareMerge, DeviceWithoutPathStaysUnpaired) {
  std::string m = file(std::string(kSys) + "        <dev type=\"X\">\n        </dev>\n" + kSysEnd);
  // The file is compared with itself and still counts as changed: the device has no path to be
  // paired by, so it comes out twice, DEGRADED from the master and SURPLUS from the current file.
  // Its closing lines have no indent because they are written for depth 0.
  auto r = merge(m, m);
  EXPECT_TRUE(r.changed);
  // depth 0: SYSTEM is closed before them and they stand at top level
  EXPECT_EQ(body_of(r), std::string(kSys) + kSysEnd +
                            "        <dev type=\"X\" degrade=\"DEGRADED\">\n</dev>\n"
                            "        <dev type=\"X\" degrade=\"SURPLUS\">\n</dev>\n</root>\n");
}

TEST(CfgcompareMerge, MasterstatusOnceBeforeHostnameWhenVersionsDiffer) {
  std::string body = std::string(kSys) +
                     "        <dev type=\"CPU\" id=\"0\" path=\"/SYSTEM/CPU#0\">\n"
                     "            <dev type=\"C\" id=\"0\" path=\"/SYSTEM/CPU#0/C#0\">\n"
                     "            </dev>\n        </dev>\n"
                     "        <dev type=\"hostname\" path=\"/SYSTEM/hostname\">\n        </dev>\n" +
                     kSysEnd;
  std::string m = file(body);
  std::string c = m;
  // Changes the first 3.6.1, which is in the QLX version line of the head, so only the current
  // file gets 3.7.0.
  c.replace(c.find("3.6.1"), 5, "3.7.0");
  auto r = merge(m, c);
  EXPECT_FALSE(r.changed);
  std::string ms =
      "<dev type=\"masterstatus\" label=\"I0661:The master configuration is created from a "
      "different version of QLX.\" path=\"/SYSTEM/masterstatus\">\n"
      "    <error type=\"analysis\" detail=\"warning\" date=\"2026-03-01T00:00:00+09:00\" "
      "level=\"1st\">master configuration warning</error>\n</dev>\n";
  std::string expected = body;
  // SYSTEM, CPU#0 and C#0 come before hostname, and none of them draws the entry.
  expected.insert(expected.find("        <dev type=\"hostname\""), ms);
  // body_of() would fail here, as its head has version 3.6.1; the comparison starts at the SYSTEM
  // line instead.
  EXPECT_EQ(r.out.substr(r.out.find(kSys)), expected + "</root>\n");
  EXPECT_EQ(merge(m, m).out.find("masterstatus"), std::string::npos);
}

TEST(CfgcompareMerge, DebugTextGoesToTheTraceNotIntoTheMergedConfiguration) {
  std::string m = file(std::string(kSys) + "        <attr name=\"a\">1</attr>\n" + kSysEnd);
  std::string c = file(std::string(kSys) + "        <attr name=\"a\">2</attr>\n" +
                       "        <attr name=\"b\">2</attr>\n" + kSysEnd);
  std::string dir = ::testing::TempDir() + "/cfgcompare_debug";
  // A log left by an earlier run could hold the texts looked for below and hide that nothing was
  // traced.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  qlx::Trace t(dir + "/cfgcompare.log", qlx::trace_presets::cfgcompare());
  // The true asks for the debug texts; the merge without a log must give the same output to the
  // byte.
  cc::Log log{&t, nullptr, true};
  auto with = merge(m, c, "", log);
  auto without = merge(m, c);
  EXPECT_EQ(with.out, without.out);
  EXPECT_EQ(with.out.find("<!--"), std::string::npos);
  // The trace is still open, so this read relies on its entries being in the file already and not
  // held back in a buffer.
  std::ifstream in(dir + "/cfgcompare.log");
  std::string trace((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(
      trace.find("print_devlines(    <dev type=\"SYSTEM\" path=\"/SYSTEM\" degrade=\"CHANGED\">), "
                 "prev_count=0 current=1"),
      std::string::npos)
      << trace;
  EXPECT_NE(trace.find("<!-- same attr, but content is different -->"), std::string::npos);
  EXPECT_NE(trace.find("<!-- attr is NEW only -->"), std::string::npos);
}

}  // namespace

namespace {

// A merged configuration that cannot be written whole is an error, never a result.
TEST(CfgcompareRun, FailedWriteOfTheMergedConfigurationEndsWithTwo) {
  std::string dir = ::testing::TempDir() + "/cfgcompare_write";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string m = dir + "/m.xml";
  // The unnamed stream is closed at the end of this statement, so the file is complete before
  // run() reads it.
  std::ofstream(m) << file(std::string(kSys) + kSysEnd);
  // /dev/full can be opened for writing but fails a write with "no space left", so the error comes
  // from the output and not from the input files.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(cc::run({m, m}, full), 2);
  ::close(full);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  // The same input with a sink that takes everything: the 0 shows that the 2 above came from the
  // output.
  EXPECT_EQ(cc::run({m, m}, null), 0);
  ::close(null);
}

}  // namespace

namespace {

TEST(CfgcompareExclusions, OverflowingEntriesAreTraced) {
  std::string dir = ::testing::TempDir() + "/cfgcompare_conf";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  qlx::Trace t(dir + "/cfgcompare.log", qlx::trace_presets::cfgcompare());
  std::string text = "[PATH]\n";
  // /P0 to /P99 fill the 100 places, and /P100 is the one rejected.
  for (int i = 0; i < 101; ++i) text += "/P" + std::to_string(i) + "\n";
  text += "[ATTR]\n" + std::string(64, 'a') + "\n";
  // The rejections are traced with the last field false, so they do not hang on the debug setting.
  auto ex = cc::Exclusions::parse(text, cc::Log{&t, nullptr, false});
  EXPECT_EQ(ex.paths().size(), 100u);
  EXPECT_TRUE(ex.attrs().empty());
  std::ifstream in(dir + "/cfgcompare.log");
  std::string trace((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(trace.find("; init_conf,conf overflow(max:100) reject /P100\n"), std::string::npos)
      << trace;
  EXPECT_NE(trace.find("; init_conf,conf_attr overflow(max:63) reject " + std::string(64, 'a')),
            std::string::npos)
      << trace;
}

}  // namespace
