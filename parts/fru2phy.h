#pragma once
// The FRU-to-phypath table of fru2phy.dat: rows of a scan pattern, an output format and a
// field count. A name's phypath is the format of the first row whose pattern assigns
// exactly `count` fields, filled with those fields.
#include <string>
#include <string_view>
#include <vector>

namespace qlx::parts {

struct Fru2PhyRow {
  std::string pattern;
  std::string format;
  long count = 0;
};

class Fru2PhyTable {
 public:
  static constexpr size_t kMaxRows = 100;
  static constexpr size_t kLineMax = 8191;  // a line of 8190 characters and its line feed
  static constexpr size_t kPhypathMax = 1022;

  // Builds the table from the file's text (tested apart from the file).
  void parse(std::string_view text);
  // Loads the file once (the first call); later calls do nothing.
  void load_once(const std::string& path);
  // The phypath of a name, or "" when no row matches. Loads nothing itself.
  std::string lookup(std::string_view name) const;

  const std::vector<Fru2PhyRow>& rows() const { return rows_; }

 private:
  bool loaded_ = false;
  std::vector<Fru2PhyRow> rows_;
};

}  // namespace qlx::parts
