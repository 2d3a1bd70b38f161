// The two filters over the device-configuration XML: parts config and faultmark.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "parts/config_filter.h"
#include "parts/faultmark.h"
#include "parts/record.h"
#include "tests/kit/scoped_env.h"
#include "tests/kit/small_tmpfs.h"
#include "tests/parts/parts_fixture.h"

using namespace partstest;
using qlx::parts::PartsRecord;

namespace {

const std::string kVersionLine = "    <version module=\"parts\" version=\"3.6.1-100407162353\"/>\n";

// The fixed date is the one err() spells out, so the two must change together. active = 0 makes a
// cleared record.
PartsRecord rec(const std::string& eid, const std::string& phy, const std::string& summary,
                int active = 1) {
  PartsRecord r;
  r.eid = eid;
  r.active = active;
  r.first_date = r.last_date = 1709287200;  // 2024-03-01T10:00:00 UTC
  r.phypath = phy;
  r.flag = "analysis";
  r.type = "error";
  r.level = "1st";
  r.summary = summary;
  return r;
}

// Encoded records are simply joined, in the order given, which is the form the filter takes as its
// store.
std::string store_of(const std::vector<PartsRecord>& v) {
  std::string s;
  for (const auto& r : v) s += r.encode();
  return s;
}

// text goes in as it stands, so callers pass it already escaped, such as "a&lt;b".
std::string err(const std::string& eid, const std::string& text) {
  return "\t<error type=\"analysis\" detail=\"error\" eid=\"" + eid +
         "\" date=\"2024-03-01T10:00:00+00:00\" level=\"1st\">" + text + "</error>\n";
}

// One disk names its path with phypath and the other with phypaths, since both must match. The
// hostname device is where the status device goes in, and the unknown device takes errors whose
// path is not found.
const std::string kXml =
    "<?xml version=\"1.0\" encoding=\"shift_jis\" ?>\n"
    "<root date=\"2024-03-01T09:00:00+09:00\" model=\"IA\">\n"
    "    <version module=\"QLX\" version=\"1\"/>\n"
    "    <dev type=\"SYSTEM\" path=\"/SYSTEM\">\n"
    "        <dev type=\"hostname\" path=\"/SYSTEM/hostname\">\n"
    "        </dev>\n"
    "        <dev type=\"DISK\" id=\"0\" path=\"/SYSTEM/DISK#0\" phypath=\"/dev/sda\">\n"
    "            <attr name=\"S/N\">X</attr>\n"
    "        </dev>\n"
    "        <dev type=\"DISK\" id=\"1\" path=\"/SYSTEM/DISK#1\" phypaths=\"/dev/sdb\">\n"
    "        </dev>\n"
    "    </dev>\n"
    "    <dev type=\"unknown\" path=\"/unknown\">\n"
    "    </dev>\n"
    "</root>\n";

class ConfigFilter : public ::testing::Test {
 protected:
  // filter_config runs inside the test process, so its own zone must be UTC for the expected dates
  // to hold.
  kit::ScopedEnv tz_{"TZ", "UTC0"};
};

TEST_F(ConfigFilter, MarksDevicesUnknownAndStatus) {
  // eidA has one path, and eidB has two joined by <>, so it appears at both disks. eidC matches no
  // device and goes to the unknown one with its path added. eidD is cleared and eidE has no path,
  // so neither is printed.
  std::string records =
      store_of({rec("eidA", "/dev/sda", "disk a<b&c"),
                rec("eidB", "/dev/sdb<>/dev/sda", "two paths"), rec("eidC", "/x&y", "lost"),
                rec("eidD", "/dev/sda", "cleared", 0), rec("eidE", "", "no path")});
  qlx::parts::ServerStatus st;
  // The status date is printed exactly as given, +09:00 included, unlike record dates, which are
  // formatted from seconds.
  st.error = true;
  st.date = "2024-01-01T00:00:00+09:00";
  std::string out = qlx::parts::filter_config(kXml, records, st);
  // The version line follows the root line, the status device comes just before hostname, and
  // errors come right after the opening line of their device, in store order.
  std::string want =
      "<?xml version=\"1.0\" encoding=\"shift_jis\" ?>\n"
      "<root date=\"2024-03-01T09:00:00+09:00\" model=\"IA\">\n" +
      kVersionLine +
      "    <version module=\"QLX\" version=\"1\"/>\n"
      "    <dev type=\"SYSTEM\" path=\"/SYSTEM\">\n"
      "        <dev type=\"mgstatus\" label=\"I0660:Overall status of the system is error.\" "
      "path=\"/SYSTEM/mgstatus\">\n"
      "            <error type=\"analysis\" detail=\"error\" date=\"2024-01-01T00:00:00+09:00\" "
      "level=\"1st\">marlowgate status error</error>\n"
      "        </dev>\n"
      "        <dev type=\"hostname\" path=\"/SYSTEM/hostname\">\n"
      "        </dev>\n"
      "        <dev type=\"DISK\" id=\"0\" path=\"/SYSTEM/DISK#0\" phypath=\"/dev/sda\">\n" +
      err("eidA", "disk a&lt;b&amp;c") + err("eidB", "two paths") +
      "            <attr name=\"S/N\">X</attr>\n"
      "        </dev>\n"
      "        <dev type=\"DISK\" id=\"1\" path=\"/SYSTEM/DISK#1\" phypaths=\"/dev/sdb\">\n" +
      err("eidB", "two paths") +
      "        </dev>\n"
      "    </dev>\n"
      "    <dev type=\"unknown\" path=\"/unknown\">\n" +
      err("eidC", "lost (path=/x&amp;y)") +
      "    </dev>\n"
      "</root>\n";
  EXPECT_EQ(out, want);
}

// Small inputs, each leaving out one thing the filter looks for. The usual result is that the
// input comes back unchanged.
TEST_F(ConfigFilter, EdgeCases) {
  qlx::parts::ServerStatus normal;
  qlx::parts::ServerStatus error;
  error.error = true;
  error.date = "D";
  std::string records = store_of({rec("eidA", "/a", "s")});
  // no root line: no version line
  EXPECT_EQ(qlx::parts::filter_config("<dev type=\"x\" phypath=\"/b\">\n", records, normal),
            "<dev type=\"x\" phypath=\"/b\">\n");
  // two root lines: one version line, after the first
  EXPECT_EQ(qlx::parts::filter_config("<root a>\n<root b>\n", "", normal),
            "<root a>\n" + kVersionLine + "<root b>\n");
  // server error without a hostname device: no status device
  EXPECT_EQ(qlx::parts::filter_config("<x>\n", "", error), "<x>\n");
  // the leftover entry is not printed without an unknown device
  EXPECT_EQ(qlx::parts::filter_config("<dev type=\"y\" phypath=\"/z\">\n", records, normal),
            "<dev type=\"y\" phypath=\"/z\">\n");
  // a dev line matched twice prints at both; the unknown device then leaves it out
  std::string twice = "<dev phypath=\"/a\">\n<dev phypath=\"/a\">\n<dev type=\"unknown\">\n";
  EXPECT_EQ(qlx::parts::filter_config(twice, records, normal),
            "<dev phypath=\"/a\">\n" + err("eidA", "s") + "<dev phypath=\"/a\">\n" +
                err("eidA", "s") + "<dev type=\"unknown\">\n");
  // a value without a closing quote is skipped
  EXPECT_EQ(qlx::parts::filter_config("<dev phypath=\"/a\n", records, normal),
            "<dev phypath=\"/a\n");
  // "phypath" not followed by = and a quote is no value
  EXPECT_EQ(qlx::parts::filter_config("<dev phypath /a>\n", records, normal), "<dev phypath /a>\n");
  // empty input stays empty
  EXPECT_EQ(qlx::parts::filter_config("", records, error), "");
}

// Paths /p0 to /p3999 fill the table, so /p4000, the 4001st, gets no entry and its device no
// error. The later eidX still prints, because its path /p0 already has an entry to join.
TEST_F(ConfigFilter, TableHolds4000Phypaths) {
  std::vector<PartsRecord> v;
  for (int i = 0; i < 4001; ++i)
    v.push_back(rec("eid" + std::to_string(i), "/p" + std::to_string(i), "s"));
  v.push_back(rec("eidX", "/p0", "joins"));
  std::string xml = "<dev phypath=\"/p4000\">\n<dev phypath=\"/p0\">\n";
  std::string out = qlx::parts::filter_config(xml, store_of(v), {});
  EXPECT_EQ(out, "<dev phypath=\"/p4000\">\n<dev phypath=\"/p0\">\n" + err("eid0", "s") +
                     err("eidX", "joins"));
}

TEST(ConfigProgram, RunsOverTheStoreAndNeverWithholdsTheXml) {
  PartsTree t;
  t.put(t.data, "fru2phy.dat", "%s %s 1\n");
  // The summary holds angle brackets so that the run also shows the escaping. The eid is made by
  // the program, so it has to be read back from the list.
  t.parts({"set", t.request_for("a", "2024-03-01T10:00:00+00:00", {"/dev/sda"}, "bad <disk>")});
  auto eid = t.list().at(0).at(2);
  // The word error and the date in this file are what bring the status device into the output.
  t.put(t.data, "server_status", "error 2024-01-01T00:00:00+00:00");
  auto r = t.parts({"config", "ignored", "args"}, kXml);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find(kVersionLine), std::string::npos);
  EXPECT_NE(r.out.find("<dev type=\"mgstatus\""), std::string::npos);
  EXPECT_NE(r.out.find("phypath=\"/dev/sda\">\n" + err(eid, "bad &lt;disk&gt;")), std::string::npos)
      << r.out;

  // broken, empty and binary input; an unreadable store
  const std::string broken = std::string("<root \x01\x02\0 garbage", 17) + "\n<dev phypath=\"";
  EXPECT_EQ(t.parts({"config"}, "").out, "");
  auto b = t.parts({"config"}, broken);
  EXPECT_EQ(b.exit_code, 0);
  // The string was built with a length of 17 because it holds a NUL. Its first line still begins
  // with <root, so the version line follows it, and the unfinished last line passes without a line
  // feed being added.
  EXPECT_EQ(b.out, broken.substr(0, 17) + "\n" + kVersionLine + "<dev phypath=\"");
  // a value without its closing quote is traced on one line, its line feed shown as \n
  auto open_quote = t.parts({"config"}, "<root x>\n<dev phypath=\"/dev/sdz\n</dev>\n");
  EXPECT_EQ(open_quote.exit_code, 0);
  EXPECT_NE(kit::read_file(t.log + "/parts_log")
                .find("Error:trailing quote not found:p=\"/dev/sdz\\n\"\n"),
            std::string::npos)
      << kit::read_file(t.log + "/parts_log");

  // a missing directory variable: the input passes unchanged
  for (const char* name : {"QLX_data", "QLX_config"}) {
    // The variable is erased from a copy and the program run directly, since t.parts() can only
    // add variables.
    kit::Env e = t.e;
    e.erase(name);
    kit::RunOptions o;
    o.env = e;
    o.input = kXml;
    auto m = kit::run({t.prog, "config"}, o);
    EXPECT_EQ(m.exit_code, 0);
    EXPECT_EQ(m.out, kXml);
  }
}

// ------------------------------------------------------------------ faultmark

using qlx::parts::DeviceRules;

// Types come out in the order of the files, which matters because an earlier type can hide a later
// one.
std::vector<DeviceRules> rules_of(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<DeviceRules> out;
  for (const auto& [name, text] : files) {
    DeviceRules d;
    // The file name is only the starting value; a DEV line in the text replaces it.
    d.name = name;
    qlx::parts::parse_rule_file(text, name, d, nullptr);
    out.push_back(d);
  }
  return out;
}

// The five %s are filled in the order date, type, level, detail, summary.
const std::string kTmpl =
    "\t<error date=\"%s\" type=\"%s\" level=\"%s\" detail=\"%s\">%s</error>\n";

// The expected form of a filled kTmpl. The date is that of the root line, so a test without one
// passes "".
std::string mark(const std::string& sum, const std::string& date = "D1") {
  return "\t<error date=\"" + date + "\" type=\"hw\" level=\"2nd\" detail=\"bad\">" + sum +
         "</error>\n";
}

// The first ATTR ends in a quote, so it matches the name status only. Its two values are tried in
// order, Failed and then an empty one that fits anything. S/N has no quote and so also matches
// longer names.
const std::string kDiskRules =
    "# disk rules\nDEV=DISK\nATTR_NUM=2\nCOMMENT_NUM=3\n"
    "ATTR=status\"\nCOMMENT=Failed\nTYPE=hw\nLEVEL=2nd\nDETAIL=bad\nSUMMARY=disk failed\n"
    "COMMENT=\nTYPE=hw\nLEVEL=2nd\nDETAIL=bad\nSUMMARY=disk any\n"
    "ATTR=S/N\nCOMMENT=BAD\nTYPE=hw\nLEVEL=2nd\nDETAIL=bad\nSUMMARY=serial\n";

TEST(Faultmark, RulesMatchByTypeNameAndValue) {
  auto types = rules_of({{"disk", kDiskRules}});
  ASSERT_EQ(types.size(), 1u);
  // The type is called DISK after the DEV line, not disk after the file.
  EXPECT_EQ(types[0].name, "DISK");
  ASSERT_EQ(types[0].attrs.size(), 2u);
  ASSERT_EQ(types[0].attrs[0].values.size(), 2u);
  // Both names and values match by prefix, so "Failed now" fits Failed. The value ok falls through
  // to the empty rule, GOOD does not fit BAD, and an attribute outside a device or in a CPU is
  // left alone.
  std::string xml =
      "<root date=\"D1\" model=\"IA\">\n"
      "<dev type=\"DISK\" path=\"/d\">\n"
      "<attr name=\"status\">Failed now</attr>\n"
      "<attr name=\"status2\">Failed</attr>\n"
      "<attr name=\"S/N2\">BAD</attr>\n"
      "<attr name=\"S/N\">GOOD</attr>\n"
      "<attr name=\"status\">ok</attr>\n"
      "</dev>\n"
      "<attr name=\"status\">Failed</attr>\n"
      "<dev type=\"CPU\">\n<attr name=\"status\">Failed</attr>\n</dev>\n";
  std::string want =
      "<root date=\"D1\" model=\"IA\">\n"
      "<dev type=\"DISK\" path=\"/d\">\n"
      "<attr name=\"status\">Failed now</attr>\n" +
      mark("disk failed") +
      "<attr name=\"status2\">Failed</attr>\n"  // the quote makes the name exact
      "<attr name=\"S/N2\">BAD</attr>\n" +
      mark("serial") +  // a prefix without quote
      "<attr name=\"S/N\">GOOD</attr>\n"
      "<attr name=\"status\">ok</attr>\n" +
      mark("disk any") +  // empty value prefix
      "</dev>\n"
      "<attr name=\"status\">Failed</attr>\n"
      "<dev type=\"CPU\">\n<attr name=\"status\">Failed</attr>\n</dev>\n";
  EXPECT_EQ(qlx::parts::faultmark_filter(xml, types, kTmpl, nullptr), want);
}

// Shows that at each level the first match is final: first the device type, then the attribute
// rule.
TEST(Faultmark, OrderAllDeviceAndNesting) {
  const std::string all =
      "DEV=all_device\nATTR=x\nCOMMENT=1\nSUMMARY=all\nTYPE=hw\nLEVEL=2nd\nDETAIL=bad\n";
  const std::string disk =
      "DEV=DISK\nATTR=x\nCOMMENT=1\nSUMMARY=disk\nTYPE=hw\nLEVEL=2nd\nDETAIL=bad\n";
  // The last line, "</dev>" with its line feed, is 7 characters long; the expectations below cut
  // it off to put the mark in front of it.
  const std::string xml =
      "<root date=\"D1\">\n<dev type=\"DISK\">\n<attr name=\"x\">1</attr>\n</dev>\n";
  // all_device first hides the later type
  EXPECT_EQ(qlx::parts::faultmark_filter(xml, rules_of({{"a", all}, {"d", disk}}), kTmpl, nullptr),
            xml.substr(0, xml.size() - 7) + mark("all") + "</dev>\n");
  EXPECT_EQ(qlx::parts::faultmark_filter(xml, rules_of({{"d", disk}, {"a", all}}), kTmpl, nullptr),
            xml.substr(0, xml.size() - 7) + mark("disk") + "</dev>\n");

  // the first matching attribute rule decides; no other is tried
  const std::string two =
      "DEV=DISK\nATTR=x\nCOMMENT=9\nSUMMARY=nine\nATTR=x\nCOMMENT=1\nSUMMARY=one\n";
  // The first rule for x wants the value 9 and the input has 1. The second rule would fit but is
  // not reached, so the XML is unchanged.
  EXPECT_EQ(qlx::parts::faultmark_filter(xml, rules_of({{"d", two}}), kTmpl, nullptr), xml);

  // a nested dev's end ends the outer type; a line with both tags keeps the type
  const std::string nested =
      "<dev type=\"DISK\">\n<dev type=\"PART\">\n</dev>\n<attr name=\"x\">1</attr>\n</dev>\n"
      "<dev type=\"DISK\"></dev>\n<attr name=\"x\">1</attr>\n";
  // The first x comes after the inner end tag, when no type is set, and gets no mark. The second
  // follows a line that opens and closes DISK, so the type still holds. There is no root line,
  // hence the empty date.
  EXPECT_EQ(qlx::parts::faultmark_filter(nested, rules_of({{"d", disk}}), kTmpl, nullptr),
            nested + mark("disk", ""));
}

TEST(Faultmark, BadCountsDoNotMoveRulesBetweenTypes) {
  // counts that disagree with the lines: each type keeps exactly the rules of its file
  const std::string a =
      "DEV=A\nATTR_NUM=0\nCOMMENT_NUM=0x10\nATTR=p\nCOMMENT=v\nSUMMARY=from a\n"
      "ATTR=q\nCOMMENT=v\nSUMMARY=from a q\n";
  const std::string b =
      "DEV=B\nATTR_NUM=077\nCOMMENT_NUM=-3\nCOMMENT=orphan\nSUMMARY=orphan\n"
      "ATTR=r\nCOMMENT=v\nSUMMARY=from b\n";
  auto types = rules_of({{"a", a}, {"b", b}, {"c", "ATTR_NUM=5\n"}});
  // Counts are read with C prefixes, so 0x10 is 16 and 077 is octal 63. They do not limit the
  // rules: type A states 0 attributes and still keeps both.
  EXPECT_EQ(types[0].attr_num, 0);
  EXPECT_EQ(types[0].comment_num, 16);
  EXPECT_EQ(types[1].attr_num, 63);
  ASSERT_EQ(types[0].attrs.size(), 2u);
  // The COMMENT that stands before any ATTR has no rule to belong to and is dropped; only r
  // remains.
  ASSERT_EQ(types[1].attrs.size(), 1u);
  EXPECT_TRUE(types[2].attrs.empty());
  // Without a DEV line the type keeps the name of its file.
  EXPECT_EQ(types[2].name, "c");
  const std::string tmpl = "<e>%s</e>\n";
  // p stands in a B device, but its rule belongs to A, so it gets no mark. r and q each lie in the
  // device type that owns their rule.
  const std::string xml =
      "<dev type=\"B\">\n<attr name=\"p\">v</attr>\n<attr name=\"r\">v</attr>\n"
      "<dev type=\"A\">\n<attr name=\"q\">v</attr>\n";
  // the template's first %s is the root date (none here): summary never reaches it
  EXPECT_EQ(
      qlx::parts::faultmark_filter(xml, types, "<e>%s|%s|%s|%s|%s</e>\n", nullptr),
      "<dev type=\"B\">\n<attr name=\"p\">v</attr>\n<attr name=\"r\">v</attr>\n<e>||||from b</e>\n"
      "<dev type=\"A\">\n<attr name=\"q\">v</attr>\n<e>||||from a q</e>\n");
}

TEST(Faultmark, TemplateIsFilledNeverUsedAsFormat) {
  // The template is the first line that begins with <. Lines before it are skipped, and a second
  // such line is ignored.
  EXPECT_EQ(qlx::parts::parse_template("# head\nno\n<err %s>\n<second>\n"), "<err %s>\n");
  EXPECT_EQ(qlx::parts::parse_template("nothing\n"), "");
  // The summary is made of conversions and a quote, to show that it is copied as text and that
  // only the quote is escaped.
  const std::string rules = "DEV=D\nATTR=a\nCOMMENT=\nSUMMARY=%n%s\"q\nTYPE=t\n";
  const std::string xml = "<root date=\"D1\">\n<dev type=\"D\">\n<attr name=\"a\">v</attr>\n";
  // There are six %s for five values. They give D1, t, two empty fields and the summary, and the
  // sixth stays empty. %n and %d in the template come out as they are.
  EXPECT_EQ(qlx::parts::faultmark_filter(xml, rules_of({{"d", rules}}),
                                         "<x %n %d>%s%s%s%s%s%s</x>\n", nullptr),
            xml + "<x %n %d>D1t%n%s&quot;q</x>\n");
  // an empty template inserts nothing
  EXPECT_EQ(qlx::parts::faultmark_filter(xml, rules_of({{"d", rules}}), "", nullptr), xml);
}

TEST(Faultmark, ConfFile) {
  qlx::parts::FaultmarkConf c;
  // The key must be exactly ERROR_DEV with blanks around the equals sign, so ERROR_DEVX and
  // ERROR_DEV=nospace are not taken. The carriage return after cpu is removed.
  qlx::parts::parse_faultmark_conf(
      "# c\nGEN_NUM = 2\nLOG_SIZE = -1\nERROR_DEV = disk\nERROR_DEVX = no\nERROR_DEV = cpu\r\n"
      "ERROR_DEV=nospace\nERROR_DEV = " +
          std::string(200, 'n') + "\n",
      c);
  EXPECT_EQ(c.gen_num, 2);
  EXPECT_EQ(c.log_size, -1);
  // the long line is read in pieces of 195 characters, its name cut at 127
  EXPECT_EQ(c.error_devs, (std::vector<std::string>{"disk", "cpu", std::string(127, 'n')}));
}

struct FaultTree : PartsTree {
  // Initialized after the PartsTree base, so the tree it installs into already exists.
  std::string fm = install_program("faultmark");
  kit::RunResult run(const std::string& input, const std::vector<std::string>& args = {},
                     const kit::Env* env = nullptr) const {
    kit::RunOptions o;
    // env replaces the whole environment instead of adding to it, which is how a test leaves a
    // variable out.
    o.env = env ? *env : e;
    o.input = input;
    std::vector<std::string> argv{fm};
    argv.insert(argv.end(), args.begin(), args.end());
    return kit::run(argv, o);
  }
};

TEST(FaultmarkProgram, FiltersWithItsFiles) {
  FaultTree t;
  // The device gone has no rule file. That must be traced, while the rules for disk still apply.
  t.put(t.config, "faultmark_conf", "ERROR_DEV = disk\nERROR_DEV = gone\n");
  t.put(t.update, "faultmark_xml_disk", kDiskRules);
  // kTmpl begins with a tab, and a template line has to begin with <, so the first character is
  // cut off here and from the expected marks.
  t.put(t.update, "faultmark_err_tag_format",
        "# template\n\tnot this\n" + kTmpl.substr(1) + "<not>\n");
  std::string xml =
      "<root date=\"D1\" model=\"IA\">\n<dev type=\"DISK\">\n<attr "
      "name=\"S/N\">BAD</attr>\n</dev>\n";
  auto r = t.run(xml);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(
      r.out,
      "<root date=\"D1\" model=\"IA\">\n<dev type=\"DISK\">\n<attr name=\"S/N\">BAD</attr>\n" +
          mark("serial").substr(1) + "</dev>\n");
  std::string trace = kit::read_file(t.log + "/faultmark_trc0.txt");
  EXPECT_NE(trace.find(",[main],faultmark (config) Started."), std::string::npos) << trace;
  EXPECT_NE(trace.find("faultmark_xml_gone Not Found."), std::string::npos);
  // LOG_SIZE 1: generations rotate at 1024 bytes, three of them kept
  t.put(t.config, "faultmark_conf", "GEN_NUM = 3\nLOG_SIZE = 1\nERROR_DEV = disk\n");
  // Ten runs write enough records to fill all three generations, numbered 0 to 2.
  for (int i = 0; i < 10; ++i) t.run(xml);
  EXPECT_TRUE(kit::exists(t.log + "/faultmark_trc2.txt"));
  EXPECT_FALSE(kit::exists(t.log + "/faultmark_trc3.txt"));
  EXPECT_LE(kit::read_file(t.log + "/faultmark_trc1.txt").size(), 1024u);
}

// An input with one attribute the disk rules mark, and what faultmark makes of it.
const std::string kMarkedIn =
    "<root date=\"D1\" model=\"IA\">\n<dev type=\"DISK\">\n<attr name=\"S/N\">BAD</attr>\n</dev>\n";
const std::string kMarkedOut =
    "<root date=\"D1\" model=\"IA\">\n<dev type=\"DISK\">\n<attr name=\"S/N\">BAD</attr>\n" +
    mark("serial").substr(1) + "</dev>\n";

// A huge GEN_NUM with a limit that every record crosses: the trace keeps at most 99
// generations and rotates once per record, and the XML comes through at once.
TEST(FaultmarkProgram, HugeGenerationCountNeverHoldsTheXmlBack) {
  FaultTree t;
  // With LOG_SIZE 0 any record is over the limit, so each goes into a generation of its own. Eight
  // runs are enough to fill all 99.
  t.put(t.config, "faultmark_conf", "GEN_NUM = 2000000000\nLOG_SIZE = 0\nERROR_DEV = disk\n");
  t.put(t.update, "faultmark_xml_disk", kDiskRules);
  t.put(t.update, "faultmark_err_tag_format", kTmpl.substr(1));
  for (int i = 0; i < 8; ++i) {
    auto r = t.run(kMarkedIn);
    ASSERT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.out, kMarkedOut);
  }
  bool traced = false;
  // The record that names the limits in force moves up with each rotation, so its generation is
  // not known and all are searched.
  for (int g = 0; g < 99; ++g)
    traced |= kit::read_file(t.log + "/faultmark_trc" + std::to_string(g) + ".txt")
                  .find("GEN_NUM=99 LOG_SIZE=0.") != std::string::npos;
  EXPECT_TRUE(traced);
  EXPECT_TRUE(kit::exists(t.log + "/faultmark_trc98.txt"));
  // 99 generations are numbered 0 to 98, so file 99 must not appear.
  EXPECT_FALSE(kit::exists(t.log + "/faultmark_trc99.txt"));
  // every generation holds one whole record
  std::string g = kit::read_file(t.log + "/faultmark_trc5.txt");
  EXPECT_EQ(std::count(g.begin(), g.end(), '\n'), 1) << g;
}

// A trace that cannot be written never holds the XML back, and is never lost silently: on a
// full log directory every record fails, which standard error tells (the first failure at
// once, the count at the end).
TEST(FaultmarkProgram, AFullTraceDirectoryIsReportedAndTheXmlStillPasses) {
  if (!kit::SmallTmpfs::available()) GTEST_SKIP() << kit::SmallTmpfs::why_not();
  FaultTree t;
  t.put(t.config, "faultmark_conf", "ERROR_DEV = disk\n");
  t.put(t.update, "faultmark_xml_disk", kDiskRules);
  t.put(t.update, "faultmark_err_tag_format", kTmpl.substr(1));
  // Only the log directory is put on the small file system; configuration and rules, written
  // before, stay readable.
  kit::SmallTmpfs disk(t.log, 64 * 1024);
  disk.fill();
  auto r = t.run(kMarkedIn);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kMarkedOut);
  EXPECT_NE(r.err.find("faultmark: trace record not written: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" trace records not written\n"), std::string::npos) << r.err;
  // No part of a record may have been left in the file by the failed writes.
  EXPECT_EQ(kit::read_file(t.log + "/faultmark_trc0.txt"), "");
  // with room again the trace is written and nothing is reported
  disk.drop_filler();
  r = t.run(kMarkedIn);
  // The same tree is used again, so an empty error output shows that the earlier failures leave
  // nothing behind.
  EXPECT_EQ(r.err, "");
  EXPECT_NE(kit::read_file(t.log + "/faultmark_trc0.txt").find("faultmark (config) Ended."),
            std::string::npos);
}

// A rotation that fails is traced once in the live generation; the records still go there.
TEST(FaultmarkProgram, AFailedRotationIsTraced) {
  FaultTree t;
  t.put(t.config, "faultmark_conf", "GEN_NUM = 3\nLOG_SIZE = 4\nERROR_DEV = disk\n");
  t.put(t.update, "faultmark_xml_disk", kDiskRules);
  t.put(t.update, "faultmark_err_tag_format", kTmpl.substr(1));
  // generation 0 almost at its limit; the oldest generation cannot be removed or replaced
  t.put(t.log, "faultmark_trc0.txt", std::string(4000, 'x') + "\n");
  t.put(t.log, "faultmark_trc1.txt", "gen1\n");
  const std::string oldest = t.log + "/faultmark_trc2.txt";
  std::filesystem::create_directory(oldest);
  // A directory that is not empty can be neither unlinked nor replaced by a rename, and this holds
  // for root as well.
  t.put(oldest, "in", "x");
  auto r = t.run(kMarkedIn);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  const std::string g0 = kit::read_file(t.log + "/faultmark_trc0.txt");
  const std::string want = "],Error:trace rotation failed (unlink " + oldest + ": ";
  ASSERT_NE(g0.find(want), std::string::npos) << g0;
  // Looks for a second copy after the first; one report must do for the run.
  EXPECT_EQ(g0.find(want, g0.find(want) + 1), std::string::npos) << g0;  // once a run
  EXPECT_NE(g0.find("faultmark (config) Ended."), std::string::npos) << g0;
  // the old generation 0 (with the run's first records) became generation 1
  EXPECT_EQ(kit::read_file(t.log + "/faultmark_trc1.txt").rfind(std::string(4000, 'x') + "\n", 0),
            0u);
}

// The XML not written is no success: standard output on a full device ends with 1, traced.
TEST(FaultmarkProgram, UnwrittenOutputFails) {
  FaultTree t;
  kit::RunOptions o;
  o.env = t.e;
  o.input = kMarkedIn;
  // The shell opens /dev/full as standard output, where writes fail with ENOSPC, errno 28 on
  // Linux. It then replaces itself with the program passed as $0, so the exit code is that of
  // faultmark.
  auto r = kit::run({"/bin/sh", "-c", "exec \"$0\" >/dev/full", t.fm}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(kit::read_file(t.log + "/faultmark_trc0.txt")
                .find(",[main],Error:stdout:write error:errno=28"),
            std::string::npos);
  // the same with missing variables
  o.env.erase("QLX_update");
  r = kit::run({"/bin/sh", "-c", "exec \"$0\" >/dev/full", t.fm}, o);
  EXPECT_EQ(r.exit_code, 1);
}

TEST(FaultmarkProgram, RuleLinesAreTracedWithTheirIndexOverAllFiles) {
  FaultTree t;
  // gone has no rule file but still takes index 1, which is why DEV = B is traced with 2.
  t.put(t.config, "faultmark_conf", "ERROR_DEV = a\nERROR_DEV = gone\nERROR_DEV = b\n");
  t.put(t.update, "faultmark_xml_a",
        "DEV=A\nATTR=p\nCOMMENT=v1\nCOMMENT=v2\nATTR=p2\nCOMMENT=v3\nLEVEL=2nd\n");
  t.put(t.update, "faultmark_xml_b", "DEV=B\nATTR=q\nCOMMENT=w\nSUMMARY=t\n");
  // The input does not matter here; any run loads the rule files and traces their lines.
  ASSERT_EQ(t.run("<x>\n").exit_code, 0);
  std::string trace = kit::read_file(t.log + "/faultmark_trc0.txt");
  // the type's index for DEV; the attribute and value rules counted across the files
  const char* want[] = {
      "faultmark_xml_a, DEV = A (0)\n",      "faultmark_xml_a, ATTR = p (0)\n",
      "faultmark_xml_a, COMMENT = v1 (0)\n", "faultmark_xml_a, COMMENT = v2 (1)\n",
      "faultmark_xml_a, ATTR = p2 (1)\n",    "faultmark_xml_a, COMMENT = v3 (2)\n",
      "faultmark_xml_a, LEVEL = 2nd (2)\n",  "faultmark_xml_b, DEV = B (2)\n",
      "faultmark_xml_b, ATTR = q (2)\n",     "faultmark_xml_b, COMMENT = w (3)\n",
      "faultmark_xml_b, SUMMARY = t (3)\n",
  };
  // LEVEL and SUMMARY carry the index of the value rule they belong to: LEVEL follows v3 and shows
  // 2, SUMMARY follows w and shows 3. The "]," in front ties each text to the start of a record's
  // message.
  for (const char* w : want)
    EXPECT_NE(trace.find(std::string("],") + w), std::string::npos) << w << trace;
}

TEST(FaultmarkProgram, EveryFailurePassesTheInputUnchanged) {
  // An empty input, one that the disk rules would mark, and 8 bytes with a NUL and an unclosed
  // quote, given with their length so that the NUL does not end the string.
  const std::string inputs[] = {
      "", "<root date=\"D1\">\n<dev type=\"DISK\">\n<attr name=\"S/N\">BAD</attr>\n",
      std::string("\x00\xff<dev \"", 8)};
  {
    // Each block has its own tree, so that only the one thing it leaves out can cause the result.
    FaultTree t;  // no faultmark_conf
    for (const auto& in : inputs) {
      auto r = t.run(in);
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.out, in);
    }
    EXPECT_NE(kit::read_file(t.log + "/faultmark_trc0.txt")
                  .find("E0673:Failed to Open File. File= " + t.config + "/faultmark_conf"),
              std::string::npos);
  }
  {
    FaultTree t;  // no template
    // Configuration and rules are in place here, so the second input would be marked if there were
    // a template.
    t.put(t.config, "faultmark_conf", "ERROR_DEV = disk\n");
    t.put(t.update, "faultmark_xml_disk", kDiskRules);
    for (const auto& in : inputs) EXPECT_EQ(t.run(in).out, in);
  }
  {
    FaultTree t;  // no QLX_update
    kit::Env e = t.e;
    e.erase("QLX_update");
    auto r = t.run(inputs[1], {}, &e);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, inputs[1]);
    // Here the message is expected on standard error, and it must be the only text there.
    EXPECT_EQ(r.err, "E0671:Failed to Get Environment Variables. Variable = QLX_update\n");
  }
  {
    FaultTree t;
    // The argument vl asks for the usage text. This is the one case here where the XML is not
    // passed on: standard output stays empty and the exit code is 1.
    auto r = t.run("<root>\n", {"vl"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "faultmark ver.3.2.0\nUsage:faultmark < XML     Insert errors into config\n"
              "      faultmark vl        this message print\n");
  }
}

}  // namespace
