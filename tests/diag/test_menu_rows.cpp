// The shipped diagnostics menu end to end: every disk item that testmenu writes from the shipped
// diag.conf is started as an operator's console would start it (testgate run with the item's
// argument), testgate starts testrunner, testrunner the real diskprobe on a healthy emulated
// disk. No item of the shipped menu may end in anything but a complete run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/kit/kit.h"
#include "tests/kit/shipped.h"

namespace {

using namespace std::chrono_literals;

struct MenuItem {
  std::string arg, msgid;
};

// The text of an attribute value with the five XML entities decoded.
std::string xml_unescape(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&quot;", '"'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool done = false;
    for (const auto& [name, c] : kEntities) {
      if (s.substr(i, name.size()) == name) {
        out += c;
        i += name.size();
        done = true;
        break;
      }
    }
    if (!done) out += s[i++];
  }
  return out;
}

std::string attribute(const std::string& line, const std::string& name) {
  const std::string key = " " + name + "=\"";
  size_t p = line.find(key);
  if (p == std::string::npos) return {};
  p += key.size();
  return xml_unescape(std::string_view(line).substr(p, line.find('"', p) - p));
}

std::vector<MenuItem> menu_items(const std::string& xml) {
  std::vector<MenuItem> items;
  std::istringstream in(xml);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("<menuitem ", 0) == 0)
      items.push_back({attribute(l, "arg"), attribute(l, "msgid")});
  }
  return items;
}

// The rows of a diag.conf whose name is `name`.
size_t rows_named(const std::string& conf, const std::string& name) {
  std::istringstream in(conf);
  size_t n = 0;
  for (std::string l; std::getline(in, l);) {
    std::istringstream words(l);
    std::string first;
    if (words >> first && first == name) ++n;
  }
  return n;
}

std::string last_line(const std::string& text) {
  std::string_view s = text;
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return std::string(s.substr(s.rfind('\n') + 1));
}

size_t reads_in(const std::string& cmdlog) {
  std::istringstream in(kit::exists(cmdlog) ? kit::read_file(cmdlog) : "");
  size_t n = 0;
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("0 28 ", 0) == 0 || l.rfind("0 88 ", 0) == 0) ++n;
  }
  return n;
}

TEST(ShippedMenu, EveryDiskItemRunsToCompletionOnAHealthyDisk) {
  for (const char* p : {"testgate", "testrunner", "testmenu", "diskprobe"})
    ASSERT_TRUE(kit::exists(kit::program(p))) << p << " is not built";
  kit::QlxTree t;
  for (const char* p : {"testgate", "testrunner", "testmenu", "diskprobe"}) t.install_program(p);
  ASSERT_EQ(::mkdir((t.data + "/diag").c_str(), 0755), 0);
  const std::string conf = kit::read_file(kit::shipped_file("diag.conf"));
  t.put(t.config, "diag.conf", conf);
  for (const char* f : {"hdd_env0.txt", "onl_msge.txt", "pat_msge.txt", "hdd_e_sense.txt"})
    t.put(t.data, f, kit::read_file(kit::shipped_file(f)));
  // 200 MiB: every edge span of the shipped rows fits, and a whole-disk read stays short.
  constexpr unsigned long long kBlocks = 409600;
  const std::string cmdlog = t.temp + "/cmd.log";
  t.put(
      t.temp, "emu.conf",
      "log " + cmdlog + "\ndevice sg=0 sd=0 addr=0:0:0:0 blocks=" + std::to_string(kBlocks) + "\n");
  kit::Env env = t.env();
  env["LD_PRELOAD"] = SCSI_PRELOAD;
  env["QLX_SCSI_EMU"] = t.temp + "/emu.conf";
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] =
      std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";

  // The menu as the console gets it: testmenu over a configuration with one healthy disk.
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"shift_jis\" ?>\n"
      "<root date=\"2026-01-01T00:00:00+09:00\" model=\"IA\">\n"
      "    <version module=\"QLX\" version=\"3.6\"/>\n"
      "    <dev type=\"SYSTEM\" path=\"/SYSTEM\">\n"
      "        <dev type=\"HDD\" id=\"0\" path=\"/SYSTEM/HDD#0\" phypath=\"/dev/sda\">\n"
      "            <attr name=\"type\">HDD</attr>\n"
      "            <attr name=\"status\">online</attr>\n"
      "        </dev>\n"
      "    </dev>\n"
      "</root>\n";
  auto menu =
      kit::run({t.bin + "/testmenu"}, {.env = env, .input = xml, .deadline = 30s, .cwd = ""});
  ASSERT_EQ(menu.exit_code, 0) << menu.err;
  const std::vector<MenuItem> items = menu_items(menu.out);
  ASSERT_GE(rows_named(conf, "disk"), 1u) << conf;
  ASSERT_EQ(items.size(), rows_named(conf, "disk")) << menu.out;

  for (const MenuItem& item : items) {
    SCOPED_TRACE(item.msgid + ": " + item.arg);
    ASSERT_EQ(item.arg.rfind("diskprobe ", 0), 0u);
    kit::write_file(cmdlog, "");
    ::unlink((t.data + "/lba_outfile.ini").c_str());
    auto gate = kit::run({t.bin + "/testgate", "run", item.arg},
                         {.env = env, .input = "", .deadline = 60s, .cwd = t.temp});
    ASSERT_EQ(gate.exit_code, 0) << gate.out << kit::read_file(t.log + "/diaglog");
    const std::string list = kit::read_file(t.data + "/diag/diaglist");
    ASSERT_FALSE(list.empty());
    const std::string run = last_line(list);
    const std::string endstatus = t.data + "/diag/endstatus." + run;
    ASSERT_TRUE(kit::eventually([&] { return kit::exists(endstatus); }, 120s))
        << kit::read_file(t.log + "/diaglog");
    const std::string result = kit::read_file(t.data + "/diag/result." + run);
    EXPECT_EQ(kit::read_file(endstatus).substr(0, 2), "1 ") << result;
    const std::string result2 = kit::read_file(t.data + "/diag/result2." + run);
    EXPECT_EQ(result2.substr(result2.size() - 9), "complete\n") << result2;
    EXPECT_NE(result.find("RESULT  : OK"), std::string::npos) << result;
    // The disk was read, and its size is known afterwards.
    EXPECT_GT(reads_in(cmdlog), 0u);
    EXPECT_NE(
        kit::read_file(t.data + "/lba_outfile.ini").find("[HDD_MAX_LBA]\n/dev/sda=0x00064000\n"),
        std::string::npos);
    // The next item starts on a clean state directory.
    auto clear = kit::run({t.bin + "/testgate", "clear"},
                          {.env = env, .input = "", .deadline = 30s, .cwd = t.temp});
    ASSERT_EQ(clear.exit_code, 0) << kit::read_file(t.log + "/diaglog");
  }
}

}  // namespace
