/*
 * Keeps records in a map whose text key sorts numeric index parts by value. Adding and looking up
 * both build the key with make_key, so they agree on what counts as the same record. The add
 * overloads all lead to the one taking a prenode, which refuses duplicates and checks the value's
 * encoding. exist_skip_add and override_add are the variants for a key that may already be
 * present.
 */
#include "inventory/prenode_list.h"

#include <algorithm>

#include "inventory/classlib.h"
#include "inventory/inv_log.h"

namespace qlx::inventory {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Numbers of up to ten digits are written in ten digits with leading zeros; a longer one
// (without its leading zeros) after ":" and its digit count in ten digits, so that it sorts
// after every shorter one and among its own length by value. A part that is not a number and
// begins with ":" or ";" gets a ";" in front, so that it never reads as such a number.
constexpr size_t kDigits = 10;

// The part must not be empty, since front() is read. "7" becomes "0000000007", and "0012345678901"
// becomes ":000000001112345678901": a colon, the count 11 in ten digits, then the eleven digits.
// The colon follows "9" in ASCII, which puts longer numbers last.
void append_part(std::string& out, std::string_view part) {
  if (!all_digits(part)) {
    if (part.front() == ':' || part.front() == ';') out += ';';
    out.append(part);
    return;
  }
  // For a part of zeros only, the search gives npos and min picks the last character, so "000"
  // keeps one "0" and is padded to ten.
  const size_t first = std::min(part.find_first_not_of('0'), part.size() - 1);
  const std::string_view digits = part.substr(first);
  if (digits.size() <= kDigits) {
    out.append(kDigits - digits.size(), '0');
  } else {
    const std::string count = std::to_string(digits.size());
    out += ':';
    out.append(kDigits - count.size(), '0');
    out += count;
  }
  out.append(digits);
}

}  // namespace

// Rewrites each part and joins them with single dots: "2.10" becomes "0000000002.0000000010" and
// so sorts after "2.9". Empty parts and leading zeros vanish, which makes "1", "01" and "1." the
// same index to this list.
std::string prenode_list::generate_map_index(std::string_view index) {
  std::string out;
  size_t start = 0;
  while (start <= index.size()) {
    size_t dot = index.find('.', start);
    if (dot == std::string_view::npos) dot = index.size();
    std::string_view part = index.substr(start, dot - start);
    start = dot + 1;
    if (part.empty()) continue;
    if (!out.empty()) out += '.';
    append_part(out, part);
  }
  return out;
}

// The bracket right after the name keeps the records of one name together, in index order.
std::string prenode_list::make_key(std::string_view left, std::string_view right,
                                   std::string_view index) {
  std::string key(left);
  key += ';';
  key.append(right);
  key += '[';
  key += generate_map_index(index);
  key += ']';
  return key;
}

// The duplicate check comes first, so a refused record changes nothing. The stored copy keeps the
// name and index as given; only the key holds the padded form.
int prenode_list::add(const prenode& node) {
  const std::string left = node.get_name_left(), right = node.get_name_right();
  const std::string& index = node.get_index_str();
  if (get(left, right, index)) {
    INV_ERROR(4, "add() %s;%s[%s] already exists. It cannot add.", left.c_str(), right.c_str(),
              index.c_str());
    throw 305;
  }
  prenode copy(node);
  switch (euc_check(node.get_value_str())) {
    case EucCheck::kValid:
      break;
    case EucCheck::kInvalid:
      // Only the stored copy changes; the caller's record keeps its value.
      copy.set_value("---");
      INV_ERROR(
          6,
          "The inaccurate character is contained in the value of %s;%s[%s]. A value is set as %s.",
          left.c_str(), right.c_str(), index.c_str(), "---");
      break;
    case EucCheck::kFailed:
      // The check itself failed, which says nothing about the value, so the value is stored as it
      // is.
      INV_ERROR(5, "check_char_code_euc(%s;%s[%s]) Conversion went wrong. A value is not checked.",
                left.c_str(), right.c_str(), index.c_str());
      break;
  }
  // emplace would silently keep an existing entry; the lookup at the top is what turns a duplicate
  // into an error.
  map_.emplace(make_key(left, right, index), std::move(copy));
  return 0;
}

int prenode_list::add(std::string_view left, std::string_view right, std::string_view index,
                      std::string_view value) {
  prenode node;
  node.set_name(left, right);
  node.set_index(index);
  node.set_value(value);
  return add(node);
}

int prenode_list::add(std::string_view left, std::string_view right, int index,
                      std::string_view value) {
  return add(left, right, std::to_string(index), value);
}

int prenode_list::add(std::string_view left, std::string_view right, std::string_view index,
                      int value) {
  return add(left, right, index, std::to_string(value));
}

// Looks up first because add throws 305 on a duplicate; here that case is an ordinary result.
int prenode_list::exist_skip_add(const prenode& node) {
  if (get(node.get_name_left(), node.get_name_right(), node.get_index_str())) return 1;
  return add(node);
}

// The whole record is replaced, including its name and index text, while the map key stays. An
// invalid value becomes "---" without the error line that add writes.
int prenode_list::override_add(const prenode& node) {
  auto it = map_.find(make_key(node.get_name_left(), node.get_name_right(), node.get_index_str()));
  if (it == map_.end()) return add(node);
  prenode replacement(node);
  if (euc_check(node.get_value_str()) == EucCheck::kInvalid) replacement.set_value("---");
  it->second = std::move(replacement);
  return 0;
}

// The pointer refers to the record inside the map. It survives later additions, shows the new
// content after override_add, and dangles after clear.
const prenode* prenode_list::get(std::string_view left, std::string_view right,
                                 std::string_view index) const {
  auto it = map_.find(make_key(left, right, index));
  return it == map_.end() ? nullptr : &it->second;
}

const prenode* prenode_list::get(std::string_view left, std::string_view right, int index) const {
  return get(left, right, std::to_string(index));
}

std::string prenode_list::get_str(std::string_view left, std::string_view right,
                                  std::string_view index, std::string_view fallback) const {
  if (const prenode* p = get(left, right, index)) return p->get_value_str();
  // A string_view need not end in a null character, so %s needs these copies.
  std::string l(left), r(right), i(index);
  INV_ERROR(7, "get_str() %s;%s[%s] was not found.", l.c_str(), r.c_str(), i.c_str());
  return std::string(fallback);
}

long prenode_list::get_num(std::string_view left, std::string_view right, std::string_view index,
                           long fallback) const {
  // The fallback covers a missing record only. A record whose value is not a number makes
  // get_value_num throw 511.
  if (const prenode* p = get(left, right, index)) return p->get_value_num();
  std::string l(left), r(right), i(index);
  INV_ERROR(8, "get_num() %s;%s[%s] was not found.", l.c_str(), r.c_str(), i.c_str());
  return fallback;
}

}  // namespace qlx::inventory
