#pragma once
// Record-list utilities: searches across names, the distinct indexes of a left name as
// "__index_map" records, and copies of records under new names.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/prenode_list.h"

namespace qlx::inventory {

// A text that may be null.
class int_string {
 public:
  int_string() = default;
  explicit int_string(std::string text) : text_(std::move(text)) {}
  virtual ~int_string() = default;
  bool is_null() const { return !text_; }
  // The text; empty when null.
  const std::string& str() const {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }
  void set(std::string text) { text_ = std::move(text); }
  void set_null() { text_.reset(); }

 private:
  std::optional<std::string> text_;
};

class prenode_list_util {
 public:
  explicit prenode_list_util(prenode_list& list = g_prenode_list) : list_(list) {}
  virtual ~prenode_list_util() = default;

  // The value of record to_left;to_right at the index of an existing record
  // from_left;from_right; null when either is missing.
  int_string link(std::string_view from_left, std::string_view from_right, std::string_view index,
                  std::string_view to_left, std::string_view to_right) const;
  // The index of the first record (in key order) of the name whose value is `value`; null
  // when none.
  int_string link_value(std::string_view left, std::string_view right,
                        std::string_view value) const;
  // 0 when the record exists, -1 otherwise.
  int is_exist(std::string_view left, std::string_view right, std::string_view index) const;
  // Copies every record of src_left;src_right under dst_left;dst_right with its index and
  // value (records already there are kept); the number copied.
  int copy(std::string_view src_left, std::string_view src_right, std::string_view dst_left,
           std::string_view dst_right);

 private:
  prenode_list& list_;
};

// Every record of the name, in key order; their number.
int get_all_from_prenode_list(const prenode_list& list, std::string_view left,
                              std::string_view right, std::vector<const prenode*>& out);
// Adds a record left;__index_map for every distinct index of the left name's records (the
// index as index and value); the number of distinct indexes.
int generate_loop_index_map(prenode_list& list, std::string_view left);
// Stores a record's value under a new name with its index (replacing an existing value).
int save_as_attr(prenode_list& list, const prenode& src, std::string_view left,
                 std::string_view right);

}  // namespace qlx::inventory
