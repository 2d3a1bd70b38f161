/*
 * Reads a request's text in two separate passes: parse_request gathers the keyed fields, and
 * detail_text picks out the lines to be printed. Both step through the text with TextLines and
 * choose by each line's prefix. FRU lines build two "<>" lists through list_append, and list_split
 * takes such a list apart again.
 */
#include "parts/request.h"

#include <cctype>

#include "common/timestr.h"
#include "common/trace.h"
#include "parts/line_reader.h"

namespace qlx::parts {

namespace {

// The width excludes the closing NUL: callers pass 15 for a 16-byte record field, so encode need
// not cut again.
std::string cut(std::string_view v, size_t width) {
  v = c_text(v);
  return std::string(v.substr(0, width));
}

std::string lower_cut(std::string_view v, size_t width) {
  std::string s = cut(v, width);
  // tolower is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void list_append(std::string& list, std::string_view entry) {
  auto add = [&list](std::string_view s) {
    // The limit is checked for separator and entry in turn: a list of 1021 characters takes only
    // "<" and nothing of the entry.
    if (list.size() >= kListMax) return;
    list.append(s.substr(0, kListMax - list.size()));
  };
  if (!list.empty()) add(kListSeparator);
  add(entry);
}

std::vector<std::string_view> list_split(std::string_view list) {
  std::vector<std::string_view> out;
  if (list.empty()) return out;
  size_t b = 0;
  for (;;) {
    size_t p = list.find(kListSeparator, b);
    if (p == std::string_view::npos) {
      out.push_back(list.substr(b));
      break;
    }
    out.push_back(list.substr(b, p - b));
    // Steps over the two characters of the separator. With "a<>" b then equals the list's size,
    // and the next round adds a last empty entry.
    b = p + 2;
  }
  return out;
}

// A repeated key keeps its last value, whereas each valid FRU line adds to the lists. Lines with
// unknown keys are skipped.
PartsRequest parse_request(std::string_view text, time_t now, const PhypathLookup& lookup) {
  PartsRequest r;
  r.time = now;
  TextLines lines(text, kRequestLineMax);
  std::string_view raw;
  while (lines.next(raw)) {
    std::string_view line = chomp_lf(raw);
    auto value = [&line](std::string_view key) { return line.substr(key.size()); };
    if (starts_with(line, "TIME=")) {
      r.time = iso2date(c_text(value("TIME=")));
    } else if (starts_with(line, "LEVEL=")) {
      r.level = lower_cut(value("LEVEL="), 15);
    } else if (starts_with(line, "TYPE=")) {
      r.type = lower_cut(value("TYPE="), 15);
    } else if (starts_with(line, "REFLOG=")) {
      r.reflog = cut(value("REFLOG="), 63);
    } else if (starts_with(line, "FLAG=")) {
      r.flag = cut(value("FLAG="), 15);
    } else if (starts_with(line, "SUMMARY=")) {
      r.summary = cut(value("SUMMARY="), 255);
    } else if (starts_with(line, "OPERATION=")) {
      r.operation = cut(value("OPERATION="), 15);
    } else if (starts_with(line, "FRU_NUM=")) {
      // the count of FRU lines: nothing to keep
    } else if (starts_with(line, "FRU")) {
      // FRU_NUM= has to be tested before this branch, because it also begins with "FRU" and would
      // be taken for a name.
      size_t eq = line.find('=');
      std::string_view shown = c_text(line);
      // An equals sign beyond the text that c_text keeps counts as missing.
      if (eq == std::string_view::npos || eq > shown.size()) {
        trprintf("Error:invalid FRU line:\"%.*s\"\n", static_cast<int>(shown.size()), shown.data());
        continue;
      }
      std::string_view name = c_text(line.substr(eq + 1));
      std::string phy = lookup ? lookup(name) : std::string();
      list_append(r.fru_list, name);
      // An empty phypath is added only once the list holds something: "", "p", "" gives "p<>".
      if (!phy.empty() || !r.phy_list.empty()) list_append(r.phy_list, phy);
    }
  }
  return r;
}

std::vector<DetailLine> detail_text(std::string_view text) {
  std::vector<DetailLine> out;
  bool in_detail = false;
  TextLines lines(text, kRequestLineMax);
  std::string_view raw;
  while (lines.next(raw)) {
    std::string_view line = chomp_lf(raw);
    if (starts_with(line, "DETAIL=")) {
      in_detail = true;
      out.push_back({true, line.substr(7)});
    } else if (in_detail && !starts_with(line, "OPERATION=")) {
      // Lines before the first DETAIL are dropped; after it, lines with other keys such as
      // SUMMARY= are kept as plain text.
      out.push_back({false, line});
    }
  }
  return out;
}

}  // namespace qlx::parts
