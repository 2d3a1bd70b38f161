// The dynamic INI resolver: references to sections, functions and commands, its limits and
// its result codes; SNMP sections against the kit's snmpd.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "agentpoll/dynini.h"
#include "common/trace.h"
#include "tests/kit/kit.h"

namespace {

class DyniniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, value] : tree.env())
      if (name.rfind("QLX_", 0) == 0) ::setenv(name.c_str(), value.c_str(), 1);
    trace_path = tree.log + "/dynini.log";
    auto opts = qlx::trace_presets::buffered(2048, 8);
    opts.limit = 1LL << 40;  // one file for the whole test
    ASSERT_EQ(qlx::trinit(trace_path, opts), 0);
    ini = tree.config + "/test.ini";
  }
  void TearDown() override { qlx::process_trace().end(); }

  void write_ini(const std::string& text) { kit::write_file(ini, text); }
  // [T] V resolved into a buffer of `size` bytes.
  int get(std::string& out, size_t size = 256, const std::string& key = "V") {
    return qlx::dynini_get(ini, "T", key, out, size);
  }
  std::string trace() { return kit::exists(trace_path) ? kit::read_file(trace_path) : ""; }
  size_t count(const std::string& what) {
    std::string t = trace();
    size_t n = 0;
    for (size_t p = t.find(what); p != std::string::npos; p = t.find(what, p + 1)) ++n;
    return n;
  }

  kit::QlxTree tree;
  std::string trace_path, ini;
};

TEST_F(DyniniTest, PlainValueIsReturnedUnchanged) {
  write_ini("[T]\n  V=plain ]]] text [[ x \t\n");
  std::string out;
  EXPECT_EQ(get(out), 0);
  EXPECT_EQ(out, "plain ]]] text [[ x");
  // Cut to the buffer.
  EXPECT_EQ(get(out, 6), 0);
  EXPECT_EQ(out, "plain");
  EXPECT_NE(trace().find("<<libdynini>> dynini_get(inifile=\"" + ini +
                         "\", section=\"T\", key=\"V\", buf="),
            std::string::npos)
      << trace();
  EXPECT_NE(trace().find("<<libdynini>> dynini_get_inner(\"T\", \"V\", recursive_count=0)\n"),
            std::string::npos);
  EXPECT_NE(trace().find("<<libdynini>> dynini_rpc(inivalue=\"plain ]]] text [[ x\")\n"),
            std::string::npos);
}

TEST_F(DyniniTest, SectionWithPlusValue) {
  write_ini(
      "[T]\nV=[[[FIVE]]]-[[[FIVE]]]\nW=<[[[SEVEN]]]>\n"
      "[FIVE]\nMETHOD=CMD\nVALUE_TYPE=INTEGER\nPLUS_VALUE=5\n"
      "[SEVEN]\nMETHOD=CMD\nVALUE_TYPE=anything\nPLUS_VALUE=7\n");
  std::string out;
  EXPECT_EQ(get(out), 0);
  EXPECT_EQ(out, "5-5");
  // One pass replaced both occurrences: the section was evaluated once.
  EXPECT_EQ(count("PLUS_VALUE: 0(result_buf) + 5(plus_value) -> 5\n"), 1u) << trace();
  EXPECT_EQ(get(out, 256, "W"), 0);
  EXPECT_EQ(out, "<7>");
}

TEST_F(DyniniTest, ResultCodes) {
  struct Case {
    const char* ini;
    int code;
  } cases[] = {
      {"[T]\nW=1\n", qlx::kDyniniNotFound},
      {"[T]\nV=[[[S]]]\n[S]\nMETHOD=CMD\n", qlx::kDyniniNotFound},    // no VALUE_TYPE
      {"[T]\nV=[[[S]]]\n[S]\nVALUE_TYPE=X\n", qlx::kDyniniNotFound},  // no METHOD
      {"[T]\nV=[[[NOSECTION]]]\n", qlx::kDyniniNotFound},
      {"[T]\nV=[[[S]]]\n[S]\nMETHOD=HTTP\nVALUE_TYPE=X\n", qlx::kDyniniUnknownMethod},
      {"[T]\nV=[[[S]]]\n[S]\nMETHOD=[[[S]]]\nVALUE_TYPE=X\n", qlx::kDyniniTooDeep},
      {"[T]\nV=[[[get:x]]]\n", qlx::kDyniniUnknownOperation},
      {"[T]\nV=[[[call:NoSuchFunction]]]\n", qlx::kDyniniUnknownFunction},
      {"[T]\nV=[[[func:GetCommonIniSnmpMgCommunity]]]\n", qlx::kDyniniUnknownFunction},
      {"[T]\nV=__ERROR__ERROR__ERROR__\n", qlx::kDyniniNotFound},
  };
  for (const auto& c : cases) {
    write_ini(c.ini);
    std::string out;
    EXPECT_EQ(get(out), c.code) << c.ini;
  }
  EXPECT_NE(trace().find("<<libdynini>> Not found: T::V\n"), std::string::npos);
  EXPECT_NE(trace().find("<<libdynini>> Unknown Method: HTTP\n"), std::string::npos);
  EXPECT_NE(trace().find("<<libdynini>> Unknown Operation: get:x.\n"), std::string::npos);
  EXPECT_NE(trace().find("<<libdynini>> Unknown Function: NoSuchFunction()\n"), std::string::npos);
  EXPECT_NE(trace().find("recursive_count=65)\n"), std::string::npos);
  EXPECT_EQ(trace().find("recursive_count=66)\n"), std::string::npos);

  std::string out;
  EXPECT_EQ(qlx::dynini_get(tree.config + "/missing.ini", "T", "V", out, 256),
            qlx::kDyniniNoIniFile);
}

TEST_F(DyniniTest, Functions) {
  write_ini(
      "[T]\nV=[[[call:GetCommonIniSnmpQagCommunity]]]/[[[FUNC:GetCommonIniSnmpMmbCommunity]]]\n");
  std::string out;
  // Without common.ini: the defaults.
  EXPECT_EQ(get(out), 0);
  EXPECT_EQ(out, "kolvetrasm/mendax");
  tree.put(tree.config, "common.ini",
           "[SNMP]\nQAG_COMMUNITY=q1\nMMB_COMMUNITY=m1\nMG_COMMUNITY=g1\n");
  EXPECT_EQ(get(out), 0);
  EXPECT_EQ(out, "q1/m1");
  EXPECT_EQ(qlx::GetCommonIniSnmpMgCommunity(256), "g1");
  EXPECT_NE(trace().find("<<libdynini>> Call Function: GetCommonIniSnmpQagCommunity()\n"),
            std::string::npos);
  // Without QLX_config the functions return nothing.
  ::unsetenv("QLX_config");
  EXPECT_EQ(get(out), qlx::kDyniniFunctionNull);
  EXPECT_NE(trace().find("<<libdynini>> Function return is NULL.\n"), std::string::npos);
}

TEST_F(DyniniTest, Commands) {
  tree.put(tree.bin, "two", "#!/bin/sh\necho first line\necho second\n", 0755);
  write_ini(
      "[T]\nV=[[[cmd:echo a]]]-[[[CMD:%QLX_bin%/two]]]\nW=[[[cmd:printf '%s' %QLX_config%]]]\n"
      "X=[[[cmd:exit 3]]]|\nY=[[[cmd:yes 0123456789 | head -c 5000]]]\n");
  std::string out;
  EXPECT_EQ(get(out), 0);
  EXPECT_EQ(out, "a\n-first line\nsecond\n");
  EXPECT_NE(trace().find("<<libdynini>> dynini_call_cmd_pipe(%QLX_bin%/two)\n"), std::string::npos);
  EXPECT_NE(trace().find("<<libdynini>> Process Start: " + tree.bin + "/two\n"), std::string::npos);
  EXPECT_NE(trace().find("<<libdynini>> Process End: " + tree.bin + "/two\n"), std::string::npos);
  EXPECT_EQ(get(out, 256, "W"), 0);
  EXPECT_EQ(out, tree.config);
  // The exit status is not looked at.
  EXPECT_EQ(get(out, 256, "X"), 0);
  EXPECT_EQ(out, "|");
  // Output beyond the result's 1023 characters is read and dropped; the value is then cut to
  // its own buffer.
  EXPECT_EQ(get(out, 4096, "Y"), 0);
  EXPECT_EQ(out.size(), 1023u);
  EXPECT_EQ(out.substr(0, 22), "0123456789\n0123456789\n");

  EXPECT_EQ(qlx::dynini_call_cmd_retcode("exit 4", out), 0);
  EXPECT_EQ(out, std::to_string(4 << 8));
}

TEST_F(DyniniTest, ReplacementLimit) {
  // 64 replacements end the resolution, also when nothing is left to resolve.
  std::string refs63, sections;
  for (int i = 1; i <= 64; ++i) {
    sections += "[S" + std::to_string(i) +
                "]\nMETHOD=CMD\nVALUE_TYPE=I\nPLUS_VALUE=" + std::to_string(i % 10) + "\n";
    if (i < 64) refs63 += "[[[S" + std::to_string(i) + "]]]";
  }
  write_ini("[T]\nV=" + refs63 + "\nW=" + refs63 + "[[[S64]]]\n" + sections);
  std::string out;
  EXPECT_EQ(get(out, 2048), 0);
  EXPECT_EQ(out.size(), 63u);
  EXPECT_EQ(out.substr(0, 10), "1234567890");
  EXPECT_EQ(get(out, 2048, "W"), qlx::kDyniniTooManyReplacements);

  // A function whose text is its own reference: the text is the result, evaluated once.
  tree.put(tree.config, "common.ini",
           "[SNMP]\nQAG_COMMUNITY=[[[call:GetCommonIniSnmpQagCommunity]]]\n");
  write_ini("[T]\nV=[[[call:GetCommonIniSnmpQagCommunity]]]\n");
  EXPECT_EQ(get(out), 0);
  EXPECT_EQ(out, "[[[call:GetCommonIniSnmpQagCommunity]]]");
  EXPECT_EQ(count("Call Function: GetCommonIniSnmpQagCommunity()"), 1u);
}

// What a command prints or a function returns takes the place of its reference as text: a
// reference inside it is never evaluated, so it can never run a command.
TEST_F(DyniniTest, ResultsAreNeverScannedAgain) {
  const std::string touch = "[[[cmd:touch %QLX_temp%/injected]]]";
  tree.put(tree.temp, "shown", "a " + touch + " b\n");
  tree.put(tree.config, "common.ini", "[SNMP]\nQAG_COMMUNITY=" + touch + "\n");
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"[[[cmd:cat %QLX_temp%/shown]]]", "a " + touch + " b\n"},
      {"<[[[call:GetCommonIniSnmpQagCommunity]]]>", "<" + touch + ">"},
      // A result that would complete a reference with the INI's text after it.
      {"[[[cmd:printf '[[[']]]cmd:touch %QLX_temp%/injected]]]", touch},
      // A section whose key takes a command's output.
      {"[[[S]]]", ""},
  };
  for (const Case& c : cases) {
    write_ini("[T]\nV=" + c.value +
              "\n[S]\nMETHOD=CMD\nVALUE_TYPE=[[[cmd:cat %QLX_temp%/shown]]]\n");
    std::string out;
    EXPECT_EQ(get(out, 1024), 0) << c.value;
    EXPECT_EQ(out, c.want) << c.value;
    EXPECT_FALSE(kit::exists(tree.temp + "/injected")) << c.value;
  }
}

TEST_F(DyniniTest, OversizedInput) {
  // A result that does not fit the value's buffer ends the resolution at once.
  const std::string forty = "0123456789012345678901234567890123456789";
  tree.put(tree.bin, "count", "#!/bin/sh\necho x >> \"$QLX_temp/runs\"\necho " + forty + "\n",
           0755);
  write_ini("[T]\nV=[[[cmd:%QLX_bin%/count]]]\nW=" + std::string(300, '[') + "\nX=[[[" +
            std::string(256, 'S') + "]]]\nY=[[[" + std::string(255, 'S') + "]]]\n");
  std::string out;
  // (The raw value, 25 characters, fits 26 bytes; the command's 41 do not.)
  EXPECT_EQ(get(out, 26), qlx::kDyniniTooManyReplacements);
  EXPECT_EQ(kit::read_file(tree.temp + "/runs"), "x\n");
  EXPECT_EQ(get(out, 42), 0);
  EXPECT_EQ(out, forty + "\n");
  // A raw value longer than the buffer is cut before it is resolved.
  EXPECT_EQ(get(out, 8), 0);
  EXPECT_EQ(out, "[[[cmd:");
  // A long run of brackets without an end is plain text.
  EXPECT_EQ(get(out, 512, "W"), 0);
  EXPECT_EQ(out, std::string(300, '['));
  // A reference text of more than 255 characters is refused; 255 are read as a name.
  EXPECT_EQ(get(out, 512, "X"), qlx::kDyniniUnknownOperation);
  EXPECT_EQ(get(out, 512, "Y"), qlx::kDyniniNotFound);
}

TEST_F(DyniniTest, EnvironmentNames) {
  std::string text = "%QLX_bin%|%QLX_config%|%QLX_data%|%QLX_temp%|%QLX_log%|%QLX_update%";
  ASSERT_TRUE(qlx::rpc_QLX_envs(text, 1024));
  EXPECT_EQ(text, tree.bin + "|" + tree.config + "|" + tree.data + "|" + tree.temp + "|" +
                      tree.log + "|" + tree.update);
  std::string small = "%QLX_bin%";
  EXPECT_FALSE(qlx::rpc_QLX_envs(small, 10));
  ::unsetenv("QLX_data");
  std::string unset = "%QLX_data%";
  EXPECT_TRUE(qlx::rpc_QLX_envs(unset, 1024));
  EXPECT_EQ(unset, "%QLX_data%");
  EXPECT_EQ(qlx::get_QLX_data(), std::nullopt);
  EXPECT_EQ(qlx::get_QLX_log(), tree.log);
  EXPECT_EQ(qlx::get_common_ini_filepath(), tree.config + "/common.ini");
}

// ---------------------------------------------------------------------------------------
// SNMP sections

class DyniniSnmpTest : public DyniniTest {
 protected:
  static void SetUpTestSuite() {
    if (!kit::SnmpAgent::available()) return;
    agent_ = new kit::SnmpAgent(
        ".1.3.6.1.4.1.99999.5.1.0 integer 12\n"
        ".1.3.6.1.4.1.99999.5.2.0 string [[[cmd:touch %QLX_temp%/injected]]]\n"
        ".1.3.6.1.4.1.99999.5.3.0 gauge 40\n");
    agent_->configure_this_process();
  }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }
  void SetUp() override {
    if (agent_ == nullptr) GTEST_SKIP() << "snmpd is not installed";
    DyniniTest::SetUp();
    tree.put(tree.config, "common.ini", "[SNMP]\nQAG_COMMUNITY=" + agent_->community() + "\n");
  }
  std::string section(const std::string& name, const std::string& oid,
                      const std::string& extra = "") {
    return "[" + name + "]\nMETHOD=SNMP\nVALUE_TYPE=INTEGER\nHOST=" + agent_->peer() +
           "\nOID=" + oid + "\nCOMMUNITY=[[[call:GetCommonIniSnmpQagCommunity]]]\n" + extra;
  }
  static kit::SnmpAgent* agent_;
};

kit::SnmpAgent* DyniniSnmpTest::agent_ = nullptr;

TEST_F(DyniniSnmpTest, ValueFromTheAgent) {
  write_ini("[T]\nV=[[[ST]]]\nW=[[[PLUS]]]\n" + section("ST", ".1.3.6.1.4.1.99999.5.1.0") +
            section("PLUS", "[[[OIDTEXT]]]", "PLUS_VALUE=-2\n") +
            "[OIDTEXT]\nMETHOD=CMD\nVALUE_TYPE=S\nPLUS_VALUE=0\n");
  std::string out;
  EXPECT_EQ(get(out), 0) << trace();
  EXPECT_EQ(out, "12");
  EXPECT_NE(trace().find("<<libdynini>> SNMP Result: 12\n"), std::string::npos);
  EXPECT_NE(trace().find(".1.3.6.1.4.1.99999.5.1.0"), std::string::npos);
  // The community is never written to the trace.
  EXPECT_EQ(trace().find(agent_->community()), std::string::npos) << trace();

  // An OID the agent does not know ("0" from the CMD section): code 30.
  EXPECT_EQ(get(out, 256, "W"), qlx::kDyniniSnmpError);
  EXPECT_NE(trace().find("<<libdynini>> SNMP Request Error: -9\n"), std::string::npos);
}

TEST_F(DyniniSnmpTest, PlusValueAndLiteralCommunityStaysOutOfTheTrace) {
  write_ini("[T]\nV=[[[ST]]]\n[ST]\nMETHOD=SNMP\nVALUE_TYPE=INTEGER\nHOST=" + agent_->peer() +
            "\nOID=.1.3.6.1.4.1.99999.5.3.0\nCOMMUNITY=" + agent_->community() +
            "\nPLUS_VALUE=2\n");
  std::string out;
  EXPECT_EQ(get(out), 0) << trace();
  EXPECT_EQ(out, "42");
  EXPECT_NE(trace().find("<<libdynini>> PLUS_VALUE: 40(result_buf) + 2(plus_value) -> 42\n"),
            std::string::npos);
  EXPECT_EQ(trace().find(agent_->community()), std::string::npos) << trace();
}

TEST_F(DyniniSnmpTest, AnswerIsNeverAReference) {
  write_ini("[T]\nV=[[[ST]]]\n" + section("ST", ".1.3.6.1.4.1.99999.5.2.0"));
  std::string out;
  EXPECT_EQ(get(out), 0);
  EXPECT_EQ(out, "[[[cmd:touch %QLX_temp%/injected]]]");
  EXPECT_FALSE(kit::exists(tree.temp + "/injected"));
}

}  // namespace
