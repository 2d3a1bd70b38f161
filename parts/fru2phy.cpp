/*
 * Turns a name into a phypath with a table of patterns read from a file. Parsing keeps the rows in
 * file order and traces those it rejects; a lookup tries them in that order and fills the format
 * of the first that fits. The table has to be loaded before the first lookup, which otherwise
 * finds nothing.
 */
#include "parts/fru2phy.h"

#include <cerrno>
#include <string>

#include "common/trace.h"
#include "parts/line_reader.h"
#include "parts/scanpat.h"

namespace qlx::parts {

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The next word (a run of non-blank characters) from position i; empty when none.
std::string_view next_word(std::string_view s, size_t& i) {
  while (i < s.size() && is_space(s[i])) ++i;
  size_t b = i;
  while (i < s.size() && !is_space(s[i])) ++i;
  return s.substr(b, i - b);
}

}  // namespace

void Fru2PhyTable::parse(std::string_view text) {
  rows_.clear();
  TextLines lines(text, kLineMax);
  std::string_view raw;
  // The row count is tested first, so reading stops at the limit; rejected lines do not count
  // towards it.
  while (rows_.size() < kMaxRows && lines.next(raw)) {
    std::string_view line = c_text(chomp_lf(raw));
    if (line.empty() || line.front() == '#') continue;
    size_t i = 0;
    std::string_view pattern = next_word(line, i);
    std::string_view format = next_word(line, i);
    std::string_view count = next_word(line, i);
    // the count is a decimal number: sign and at least one digit
    size_t d = (!count.empty() && (count[0] == '+' || count[0] == '-')) ? 1 : 0;
    // Only the start is checked: "+2" and "2x" both pass and give 2.
    bool number = d < count.size() && count[d] >= '0' && count[d] <= '9';
    if (pattern.empty() || format.empty() || !number || !scan_pattern_valid(pattern)) {
      trprintf("fru2phy: reject \"%.*s\"\n", static_cast<int>(line.size()), line.data());
      continue;
    }
    rows_.push_back({std::string(pattern), std::string(format), leading_long(count)});
  }
}

void Fru2PhyTable::load_once(const std::string& path) {
  if (loaded_) return;
  // Set before reading, so a file that cannot be read is not tried again.
  loaded_ = true;
  std::string text;
  if (!read_whole_file(path, text)) {
    trprintf("failed to open fru2phy(%s),errno=%d\n", path.c_str(), errno);
    return;
  }
  parse(text);
}

std::string Fru2PhyTable::lookup(std::string_view name) const {
  name = c_text(name);
  ScanFields fields;
  for (size_t r = 0; r < rows_.size(); ++r) {
    int n = scan_text(name, rows_[r].pattern, fields);
    // The count must be equal: a row that expects 3 fields is passed over when its pattern assigns
    // 2.
    if (n != rows_[r].count) continue;
    trprintf("match fru=\"%.*s\" pattern.no %zu p1=\"%s\"\n", static_cast<int>(name.size()),
             name.data(), r, fields[0].c_str());
    return fill_format(rows_[r].format, fields.data(), fields.size(), kPhypathMax);
  }
  return {};
}

}  // namespace qlx::parts
