/*
 * Reads an archive text as pairs of lines, an OID line that starts with "Variable" and the value
 * line after it, and returns one item per call. read_archive_oneitem draws both lines through
 * next_line, whose count lines_ goes into the error messages, and leaves the cutting to
 * take_oid_line and take_value_line. Bad pairs are logged and passed over, so a caller gets 0 only
 * for an item with a well-formed OID. open comes first, since it also restarts the line count.
 */
#include <array>
#include <string_view>

#include "inventory/MG_archive.h"
#include "inventory/inv_log.h"

namespace qlx::inventory {

namespace {

constexpr size_t kMaxOid = 511;
constexpr size_t kMaxValue = 1023;
constexpr size_t kTypeWindow = 63;
constexpr std::array<std::string_view, 7> kTypes = {
    "OCTET STRING", "OBJECT IDENTIFIER", "TimeTicks", "INTEGER", "Counter", "Gauge", "IpAddress"};

}  // namespace

int MG_archive_stream::open(const std::string& path) {
  lines_ = 0;
  if (reader_.open(path) != 0) return -1;
  reader_.set_comment_char('\0');
  return 0;
}

int MG_archive_stream::close() { return reader_.close(); }

const char* MG_archive_stream::next_line() {
  const char* line = reader_.read_line();
  if (line) ++lines_;
  return line;
}

bool MG_archive_stream::take_oid_line(std::string_view line, std::string& oid) {
  if (!line.starts_with("Variable")) {
    std::string text(line);
    INV_ERROR(1, "The head of an OID line is not %s. This line is skipped. (Line[%d]=%s)",
              "Variable", lines_, text.c_str());
    return false;
  }
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    std::string text(line);
    INV_ERROR(2, "'=' is not found in an OID line. This line is skipped. (Line[%d]=%s)", lines_,
              text.c_str());
    return false;
  }
  // The OID starts two characters behind "=": in "Variable = .1.3" the "=" is at 9 and the text
  // from 11 is ".1.3". A line that ends at "=" gives an empty OID.
  oid = eq + 2 <= line.size() ? std::string(line.substr(eq + 2)) : std::string();
  if (oid.size() > kMaxOid) oid.resize(kMaxOid);
  return true;
}

bool MG_archive_stream::take_value_line(std::string_view line, std::string& value,
                                        std::string& type) {
  bool known = false;
  for (std::string_view t : kTypes) known = known || line.starts_with(t);
  if (!known) {
    std::string text(line);
    INV_ERROR(4, "Invalid value line. (Line[%d]=%s)", lines_, text.c_str());
    return false;
  }
  // Only the first 63 characters are searched, so an "=" further back in the value is not taken
  // for the separator.
  size_t eq = line.substr(0, kTypeWindow).find('=');
  if (eq == std::string_view::npos) {
    std::string text(line);
    INV_ERROR(5, "'=' is not found in a 'value' line. This line is skipped. (Line[%d]=%s)", lines_,
              text.c_str());
    return false;
  }
  // The type ends before the blank in front of "="; the value starts behind " = ".
  type = std::string(line.substr(0, eq == 0 ? 0 : eq - 1));
  // For "INTEGER = 5" the "=" is at 8, the type is the first 7 characters and the value starts at
  // 10.
  size_t vstart = type.size() + 3;
  value = vstart <= line.size() ? std::string(line.substr(vstart)) : std::string();
  if (value.size() > kMaxValue) value.resize(kMaxValue);
  return true;
}

int MG_archive_stream::read_archive_oneitem(std::string& oid, std::string& value,
                                            std::string& type) {
  while (const char* line = next_line()) {
    if (!take_oid_line(line, oid)) continue;  // the next line is tried as an OID line
    const int oid_line = lines_;
    // Copied because line already points to the value line when the message below needs the OID
    // text.
    const std::string oid_text(line);
    line = next_line();
    if (!line) return -1;  // an OID at the end of the file is dropped
    if (!take_value_line(line, value, type)) continue;
    // An item whose OID is empty or not numeric would be filed under a root of its own
    // making: it is dropped.
    while (!oid.empty() && (oid.back() == ' ' || oid.back() == '\t')) oid.pop_back();
    if (!well_formed_oid(oid)) {
      INV_ERROR(3, "The OID of an item is empty or malformed. This item is skipped. (Line[%d]=%s)",
                oid_line, oid_text.c_str());
      continue;
    }
    return 0;
  }
  return -1;
}

}  // namespace qlx::inventory
