#pragma once
// The parts request file: "KEY=value" lines handed over by logscan and patrol, read once by
// parts set. The detail text runs from the first DETAIL line to the end of the file,
// leaving out the OPERATION lines wherever they stand.
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qlx::parts {

inline constexpr size_t kRequestLineMax = 8191;  // longer lines are read in pieces
// The largest request file set takes: its fields are bounded, so this is ample.
inline constexpr size_t kRequestFileMax = size_t{64} * 1024;
inline constexpr size_t kListMax = 1022;  // FRU list and phypath list
inline constexpr const char* kListSeparator = "<>";

struct PartsRequest {
  time_t time = 0;
  std::string level;      // lower case, 15 characters
  std::string type;       // lower case, 15 characters
  std::string reflog;     // 63 characters
  std::string flag;       // 15 characters
  std::string summary;    // 255 characters
  std::string operation;  // 15 characters
  std::string fru_list;   // names joined by "<>", at most 1022 characters
  std::string phy_list;   // their phypaths joined the same way
};

// Gives the phypath of an FRU name ("" for none).
using PhypathLookup = std::function<std::string(std::string_view name)>;

// Reads a request from its whole text; `now` is the time kept without a TIME line.
PartsRequest parse_request(std::string_view text, time_t now, const PhypathLookup& lookup);

// Appends one entry to a "<>" list as the store keeps it: the separator when the list is
// not empty, then the entry, nothing beyond kListMax characters.
void list_append(std::string& list, std::string_view entry);
// Splits a "<>" list into its entries ("" gives no entry; "a<><>b" gives a, "", b).
std::vector<std::string_view> list_split(std::string_view list);

// One line of the detail text as parts show prints it: `heading` for a DETAIL line (its
// text is the part after the key).
struct DetailLine {
  bool heading = false;
  std::string_view text;
};
// The detail text of a request's text (views into `text`).
std::vector<DetailLine> detail_text(std::string_view text);

}  // namespace qlx::parts
