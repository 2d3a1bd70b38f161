/*
 * Copies device-configuration XML from standard input to standard output line by line, adding a
 * version line and diagnostics menu items on the way. testmenu_main reads the input to its end
 * before doing anything that can fail, then loads the menu configuration and calls
 * testmenu_filter. The filter emits a line first and then lets Menu append matching items to the
 * same output string, so items land directly after their device line. For disks the decision
 * depends on later lines, which are held back and emitted after the items.
 */
#include "diag/testmenu.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <exception>
#include <vector>

#include "common/event.h"
#include "common/sys.h"
#include "common/trace.h"
#include "devconf/xml_lines.h"
#include "diag/state.h"
#include "parts/scanpat.h"

namespace qlx::diag {

namespace {

using devconf::contains;

// The lookahead limits count the lines read after a device's opening line, including the line that
// ends the scan.
constexpr size_t kDiskLookahead = 50;
constexpr size_t kRaidLookahead = 10;
// A value of exactly 1023 characters is still accepted; a longer one is handled like a missing
// closing quote.
constexpr size_t kValueMax = 1023;
constexpr size_t kArgMax = 1023;

// The input as lines, each with its line feed (the last one may have none).
std::vector<std::string_view> split_keep(std::string_view s) {
  // The views point into s, so the caller's buffer must outlive the vector.
  std::vector<std::string_view> v;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t e = s.find('\n', pos);
    // For "a\nb" the first piece is "a\n" (end = 2) and the second is "b". No piece is empty,
    // which the filter's call of line.back() relies on; an empty input gives no pieces.
    size_t end = e == std::string_view::npos ? s.size() : e + 1;
    v.push_back(s.substr(pos, end - pos));
    pos = end;
  }
  return v;
}

// A line with none of these three openings ends the lookahead over a disk's lines.
bool continues_device(std::string_view line) {
  return contains(line, "<attr ") || contains(line, "<menuitem ") || contains(line, "<error ");
}

// The text after the opening quote of attribute `name` (nullopt without it).
std::optional<std::string_view> after_attr_quote(std::string_view line, std::string_view name) {
  std::string key = std::string(name) + "=\"";
  size_t p = line.find(key);
  if (p == std::string_view::npos) return std::nullopt;
  return line.substr(p + key.size());
}

// Holds references only, so the configuration and the output string must outlive it. Items are
// appended at the current end of the output, so the moment of the call decides where they appear.
class Menu {
 public:
  Menu(const MenuConf& conf, std::string& out) : conf_(conf), out_(out) {}

  // The items of every row of `name` whose pattern matches the value (the text up to the
  // next double quote).
  void check_and_insert(std::string_view name, std::string_view text) {
    // The text starts after the opening quote, so the first quote found is the closing one.
    size_t q = text.find('"');
    if (q == std::string_view::npos || q > kValueMax) {
      trprintf("Error:trailing quote not found.p=\"%s\"\n",
               std::string(text.substr(0, text.find('\n'))).c_str());
      return;
    }
    const std::string_view value = text.substr(0, q);
    int no = 0;
    for (const MenuRow& row : conf_.rows) {
      // Counts rows of other names too, so the traced number is the row's position in the whole
      // configuration, starting at 1.
      ++no;
      if (row.name != name) continue;
      parts::ScanFields fields;
      // A row is used only when the scan result equals the count stored with it. The loop goes on
      // after a match, so one value can give several items.
      if (parts::scan_text(value, row.pattern, fields) != row.count) continue;
      trprintf("match path=\"%s\" pattern.no %d pattern=\"%s\"\n", std::string(value).c_str(), no,
               row.pattern.c_str());
      std::string arg = parts::fill_format(row.arg, fields.data(), fields.size(), kArgMax);
      out_ += devconf::menuitem_line(arg, row.msgid, row.label);
      out_ += '\n';
    }
  }

 private:
  const MenuConf& conf_;
  std::string& out_;
};

// The brackets make the word fill the whole element text: ">ok<" matches, while ">not ok<" and
// ">OK<" do not.
bool disk_status_ok(std::string_view line) {
  static constexpr std::array<std::string_view, 12> kValues = {
      ">ok<",       ">Ok<",       ">online<",      ">Online<",      ">optimal<",    ">Optimal<",
      ">copyBack<", ">CopyBack<", ">operational<", ">Operational<", ">functional<", ">Functional<"};
  for (auto v : kValues)
    if (contains(line, v)) return true;
  return false;
}

}  // namespace

// Unlike disk_status_ok, this accepts a word inside a longer text: "Online, Spun Up" passes on
// "Online", while "Offline" matches nothing. A line without element text is not ok.
bool raid_status_ok(std::string_view line) {
  static constexpr std::array<std::string_view, 12> kWords = {
      "Online",   "online",   "Optimal",     "optimal",     "Ok",         "ok",
      "CopyBack", "copyBack", "Operational", "operational", "Functional", "functional"};
  auto text = devconf::element_text(line);
  if (!text) return false;
  // The underscore belongs to a word, so "not_ok" is one word and does not match "ok". The cast is
  // needed because isalnum is undefined for negative char values.
  auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::string_view s = *text;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && !is_word(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && is_word(s[i])) ++i;
    std::string_view w = s.substr(b, i - b);
    // Separators at the end of the text leave an empty last word.
    if (w.empty()) continue;
    for (auto k : kWords)
      if (w == k) return true;
  }
  return false;
}

std::string testmenu_filter(std::string_view xml, const MenuConf& conf, bool pn) {
  const std::vector<std::string_view> lines = split_keep(xml);
  std::string out;
  out.reserve(xml.size() + 4096);
  Menu menu(conf, out);
  bool version_done = false;
  size_t i = 0;
  auto emit = [&](std::string_view l) { out.append(l); };
  while (i < lines.size()) {
    const std::string_view line = lines[i++];
    emit(line);
    if (!version_done && contains(line, "<version ")) {
      // If the version line is also the last line it may lack its line feed; without this the
      // added line would be glued to it.
      if (line.back() != '\n') out += '\n';
      out += devconf::version_line("diag", kVersion);
      out += '\n';
      version_done = true;
      continue;
    }
    if (pn) continue;
    if (contains(line, "<dev type=\"CPU_summary\"")) {
      if (auto v = after_attr_quote(line, "label")) menu.check_and_insert("cpu64", *v);
    } else if (contains(line, "<dev type=\"DIMM_summary\"")) {
      if (auto v = after_attr_quote(line, "label")) menu.check_and_insert("mem", *v);
    } else if ((contains(line, "<dev type=\"HDD\"") || contains(line, "<dev type=\"Target_Id\"") ||
                contains(line, "<dev type=\"LogicalDrive\"")) &&
               contains(line, "/dev/sd")) {
      auto v = after_attr_quote(line, "phypath");
      // No later line has been taken yet, so the main loop goes on with the next one as usual.
      if (!v) continue;
      // The value from "/dev/" within the attribute, else the whole attribute value.
      std::string_view text = *v;
      // With phypath="0:0:0 /dev/sda" the text becomes /dev/sda and its closing quote. The
      // comparison ignores a "/dev/" that stands in a later attribute.
      size_t dev = text.find("/dev/");
      if (dev != std::string_view::npos && dev < text.find('"')) text = text.substr(dev);
      const bool raid = contains(line, "<dev type=\"LogicalDrive\"");
      const size_t max = raid ? kRaidLookahead : kDiskLookahead;
      // The menu items must precede these lines but depend on their content, so the lines are kept
      // here until the decision is made.
      std::vector<std::string_view> ahead;
      int hits = 0;
      bool add = false;
      while (i < lines.size() && ahead.size() < max) {
        const std::string_view l = lines[i++];
        // Stored before it is tested, so the line that ends the scan is still emitted.
        ahead.push_back(l);
        if (!continues_device(l)) break;
        if (raid) {
          if (contains(l, "<attr name=\"status\"") && raid_status_ok(l)) ++hits;
          continue;
        }
        // A line gives at most one hit, so a plain disk needs two lines that qualify, such as its
        // type and its status.
        if ((contains(l, "<attr name=\"type\"") && contains(l, "HDD")) ||
            (contains(l, "<attr name=\"status\"") && disk_status_ok(l)))
          ++hits;
        if (hits >= 2) {
          add = true;
          break;
        }
      }
      // For a logical drive a single working status line is enough; the scan has no early exit and
      // decides here.
      if (raid) add = hits >= 1;
      if (add) menu.check_and_insert("disk", text);
      for (auto l : ahead) emit(l);
    }
  }
  return out;
}

int testmenu_main(int, char**) {
  // A reader that goes away must not turn the filter's end into a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // The whole input first: whatever fails later, it goes out unchanged.
  std::string input;
  {
    char buf[65536];
    for (;;) {
      auto r = sys::read_some(STDIN_FILENO, buf, sizeof buf);
      // A read error ends the input like end of file; what was read before it is still processed.
      if (!r || *r == 0) break;
      input.append(buf, *r);
    }
  }
  std::string out;
  SetupResult setup = read_env();
  if (!setup.env) {
    // The trace file's path comes from this environment, so only standard error is available here.
    std::fprintf(stderr, "Error:%s is not defined\n", setup.missing.c_str());
    (void)sys::write_all(STDOUT_FILENO, input);
    return 0;
  }
  try {
    trinit(setup.env->log + "/" + kTraceName, trace_presets::diag());
    const bool pn = sys::env("QLX_PN").has_value();
    trprintf("testmenu **start**%s\n", pn ? "with PN" : "");
    const std::string path = menu_conf_path(setup.env->config);
    MenuConf conf = read_menu_conf(path);
    // An unopened configuration is reported but does not stop the filter, so the version line can
    // still be added.
    if (!conf.opened) {
      trprintf("E1350:failed to open <<%s>> errno=<<%d>>\n", path.c_str(), conf.open_errno);
      event("E1350:failed to open <<%s>> errno=<<%d>>\n", path.c_str(), conf.open_errno);
    }
    out = testmenu_filter(input, conf, pn);
  } catch (const std::exception& e) {
    trprintf("Error:testmenu:%s; the XML passes unchanged\n", e.what());
    // The filter returns its text only on success, so no half-filtered XML can reach the output.
    out = input;
  }
  (void)sys::write_all(STDOUT_FILENO, out);
  trprintf("testmenu **end**\n");
  return 0;
}

}  // namespace qlx::diag
