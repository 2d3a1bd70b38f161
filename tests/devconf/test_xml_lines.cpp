// The device-configuration XML line library: file names and sides, the path rule, line
// forms, escaping and the searches readers use.
#include <gtest/gtest.h>

#include <cstdlib>

#include "devconf/xml_lines.h"

using namespace qlx::devconf;

namespace {

// Compares the library's functions with literal text, so a change of one blank, quote or attribute
// order fails here. The builders such as dev_line and attr_line are checked first, and the
// searches then run over hand-written lines and, in the escaping test, over a built one. The
// searches are plain text scans of single lines and not an XML parse, so attribute order and
// leading blanks matter to them. The one piece of shared state is the environment variable
// QLX_SVTYPE, which the side test sets and removes again.
TEST(PathRule, Table) {
  struct Case {
    const char* parent;
    const char* type;
    const char* id;
    const char* path;
    int depth;
  };
  // An id normally joins the type as "#id", and an empty id adds nothing. Under
  // /SYSTEM/SOFTWARE/Service_Driver the id is dropped: e1000 with id 3 ends in /e1000, not
  // /e1000#3, and so does mod one level lower. The Service_DriverX row shows that this prefix is
  // matched as text, not as a whole component.
  const Case cases[] = {
      {"", "SYSTEM", "", "/SYSTEM", 1},
      {"/SYSTEM", "CPU", "0", "/SYSTEM/CPU#0", 2},
      {"/SYSTEM", "CPU", "", "/SYSTEM/CPU", 2},
      {"/SYSTEM/SOFTWARE", "Service_Driver", "", "/SYSTEM/SOFTWARE/Service_Driver", 3},
      {"/SYSTEM/SOFTWARE/Service_Driver", "e1000", "3", "/SYSTEM/SOFTWARE/Service_Driver/e1000", 4},
      {"/SYSTEM/SOFTWARE/Service_Driver/e1000", "mod", "1",
       "/SYSTEM/SOFTWARE/Service_Driver/e1000/mod", 5},
      {"/SYSTEM/SOFTWARE/Service_DriverX", "d", "1", "/SYSTEM/SOFTWARE/Service_DriverX/d", 4},
      {"/SYSTEM/SOFTWARE", "Service", "2", "/SYSTEM/SOFTWARE/Service#2", 3},
      {"/SYSTEM/PCI#0", "DISK", "0:1", "/SYSTEM/PCI#0/DISK#0:1", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(child_path(c.parent, c.type, c.id), c.path) << c.parent << " " << c.type;
    EXPECT_EQ(path_depth(c.path), c.depth) << c.path;
  }
  EXPECT_EQ(path_component("/SYSTEM", "CPU", "0"), "CPU#0");
  // The bare root has depth 0 although it holds a slash, so depth counts components.
  EXPECT_EQ(path_depth("/"), 0);
}

TEST(Files, SidesAndNames) {
  EXPECT_EQ(side_file("/d", Side::SB, kCurXml), "/d/devconf_cur.xml");
  EXPECT_EQ(side_file("/d", Side::MB, kNewXml), "/d/MB/devconf_new.xml");
  EXPECT_EQ(side_file("/t", Side::MB, kMergeTmpXml), "/t/MB/devconf_merge_tmp.xml");
  // Just the exact, case-sensitive word MB selects that side; a longer word or an empty value
  // falls back to SB.
  for (const char* v : {"MB", "MBX", "mb", ""}) {
    setenv("QLX_SVTYPE", v, 1);
    EXPECT_EQ(side_from_env() == Side::MB, std::string(v) == "MB") << v;
  }
  // Covers the unset variable and keeps the last value from leaking into later tests of this
  // process.
  unsetenv("QLX_SVTYPE");
  EXPECT_EQ(side_from_env(), Side::SB);
  EXPECT_STREQ(kSaveXml, "devconf_save.xml");
  EXPECT_STREQ(kGoldenXml, "devconf_golden.xml");
  EXPECT_STREQ(kCapturectlXml, "devconf_capturectl.xml");
  EXPECT_STREQ(kNewTmpXml, "devconf_new_tmp.xml");
  EXPECT_STREQ(kCurTmpXml, "devconf_cur_tmp.xml");
}

TEST(Lines, Forms) {
  EXPECT_EQ(root_line("2024-01-02T03:04:05+09:00"),
            "<root date=\"2024-01-02T03:04:05+09:00\" model=\"IA\">");
  EXPECT_EQ(version_line("QLX", "3.6.1"), "    <version module=\"QLX\" version=\"3.6.1\"/>");
  // An empty version is written as NO DATA, so the attribute is not left blank.
  EXPECT_EQ(version_line("devconf", ""), "    <version module=\"devconf\" version=\"NO DATA\"/>");
  DevLine d;
  d.type = "CPU";
  d.id = "0";
  d.path = "/SYSTEM/CPU#0";
  d.phypath = "/dev/cpu0";
  d.label = "CPU 0";
  // Indentation is four blanks per level, so level 2 gives eight. The degrade attribute is not set
  // yet and is left out entirely.
  EXPECT_EQ(dev_line(d, 2),
            "        <dev type=\"CPU\" id=\"0\" path=\"/SYSTEM/CPU#0\" phypath=\"/dev/cpu0\" "
            "label=\"CPU 0\">");
  d.degrade = "SURPLUS";
  d.label.reset();
  EXPECT_EQ(dev_line(d, 1, true),
            "    <dev type=\"CPU\" id=\"0\" path=\"/SYSTEM/CPU#0\" phypath=\"/dev/cpu0\" "
            "degrade=\"SURPLUS\"/>");
  EXPECT_EQ(dev_close_line(2), "        </dev>");
  AttrLine a;
  a.name = "S/N";
  a.value = "A&B";
  // An attr line sits one step deeper than its level number: level 1 gives eight blanks, as a
  // child of a level 1 dev needs.
  EXPECT_EQ(attr_line(a, 1), "        <attr name=\"S/N\">A&amp;B</attr>");
  a.master = "none";
  a.mlabel = "m";
  a.label = "l";
  EXPECT_EQ(attr_line(a, 0),
            "    <attr name=\"S/N\" master=\"none\" mlabel=\"m\" label=\"l\">A&amp;B</attr>");
  ErrorElement e{"analysis", "error", "eid1", "D", "1st", "a<b&c"};
  EXPECT_EQ(error_line(e, "\t"),
            "\t<error type=\"analysis\" detail=\"error\" eid=\"eid1\" date=\"D\" level=\"1st\">"
            "a&lt;b&amp;c</error>");
  e.eid.reset();
  EXPECT_EQ(
      error_line(e, ""),
      "<error type=\"analysis\" detail=\"error\" date=\"D\" level=\"1st\">a&lt;b&amp;c</error>");
  EXPECT_EQ(menuitem_line("-d 1", "I0700", "Disk 'a'"),
            "<menuitem module=\"diag\" type=\"diag\" arg=\"-d 1\" msgid=\"I0700\">Disk "
            "&apos;a&apos;</menuitem>");
}

TEST(Escaping, SetsAndAttributeQuotes) {
  EXPECT_EQ(escape_text("&<>\"'", Escape::Five), "&amp;&lt;&gt;&quot;&apos;");
  EXPECT_EQ(escape_text("&<>\"'", Escape::Three), "&amp;&lt;&gt;\"'");
  // A line feed becomes a character reference, so the element stays on one line for readers that
  // work line by line.
  EXPECT_EQ(escape_text("a\nb", Escape::Three), "a&#10;b");
  EXPECT_EQ(escape_attr("say \"hi\" & <go>"), "say &quot;hi&quot; & <go>");
  // a value with a double quote never ends its attribute early
  DevLine d;
  d.type = "x\" injected=\"1";
  std::string line = dev_line(d, 1);
  // find_attr returns the value as it stands in the line, with entities undecoded.
  EXPECT_EQ(find_attr(line, "type"), "x&quot; injected=&quot;1");
  EXPECT_FALSE(find_attr(line, "injected").has_value());
}

TEST(Searches, ReadersFindWhatTheyLookFor) {
  std::string dev =
      "    <dev type=\"DISK\" path=\"/SYSTEM/DISK#0\" phypath=\"/dev/sda\" label=\"L\">";
  // This works because path comes before phypath here, the order dev_line writes.
  EXPECT_EQ(find_attr(dev, "path"), "/SYSTEM/DISK#0");
  EXPECT_EQ(find_attr(dev, "phypath"), "/dev/sda");
  EXPECT_EQ(find_attr(dev, "label"), "L");
  EXPECT_FALSE(find_attr(dev, "id").has_value());
  // phypath before path: a search for path finds the phypath value
  std::string swapped = "<dev type=\"DISK\" phypath=\"/dev/sda\" path=\"/SYSTEM/DISK#0\">";
  EXPECT_EQ(find_attr(swapped, "path"), "/dev/sda");
  // A value without its closing quote yields nothing, not the rest of the line.
  EXPECT_FALSE(find_attr("<dev type=\"open", "type").has_value());
  EXPECT_EQ(dev_type(dev), "DISK");
  EXPECT_FALSE(dev_type("<attr name=\"x\">").has_value());
  // Blanks inside the element are part of its text and are kept.
  EXPECT_EQ(element_text("        <attr name=\"S/N\"> SN1 </attr>"), " SN1 ");
  EXPECT_FALSE(element_text("<attr name=\"x\"").has_value());
  EXPECT_TRUE(is_declaration("<?xml version=\"1.0\"?>"));
  EXPECT_FALSE(is_declaration(" <?xml version=\"1.0\"?>"));
  EXPECT_TRUE(is_root_line("<root date=\"x\" model=\"IA\">"));
  EXPECT_EQ(root_date("<root date=\"2024\" model=\"IA\">"), "2024");
  // The root line must start in the first column; one leading blank hides the date.
  EXPECT_FALSE(root_date(" <root date=\"2024\">").has_value());
  EXPECT_TRUE(is_root_end("</root>\n"));
  EXPECT_TRUE(is_self_closing_dev("    <dev type=\"x\"/>\n"));
  EXPECT_FALSE(is_self_closing_dev("    <dev type=\"x\">\n"));
  EXPECT_TRUE(opens_dev(kQlxDev));
  EXPECT_TRUE(closes_dev(kTopClose));
  EXPECT_TRUE(contains("        <dev type=\"hostname\" path=\"/SYSTEM/hostname\">", kHostnameDev));
}

}  // namespace
