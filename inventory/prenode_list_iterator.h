#pragma once
// Walks a record list in key order: all records, one name, one left name, or one name and
// an index prefix. One throttle step per record looked at.
#include <string>
#include <string_view>

#include "inventory/classlib.h"
#include "inventory/prenode_list.h"

namespace qlx::inventory {

class prenode_list_iterator {
 public:
  explicit prenode_list_iterator(const prenode_list& list = g_prenode_list);
  virtual ~prenode_list_iterator() = default;

  enum Mode { kNone = -1, kAll = 1, kName = 2, kLeft = 3, kIndex = 4 };

  int set_first();
  int set_search(std::string_view name);
  int set_search(std::string_view left, std::string_view right);
  int set_search_left(std::string_view left);
  int set_search_index(std::string_view left, std::string_view right, std::string_view index);
  int set_search_index(std::string_view left, std::string_view right, int index);
  // The records of a left name whose right name is "__index_map".
  int set_loop(std::string_view left);

  // 0 while the current record matches the mode; -1 at the end or past the matches.
  int check() const;
  const prenode* get() const;
  void next();

 private:
  bool matches(const prenode& p) const;
  int start(Mode mode);

  const prenode_list& list_;
  prenode_list::map_type::const_iterator cur_;
  std::string name_, index_;
  Mode mode_ = kNone;
  QLX_sleep sleep_;
};

}  // namespace qlx::inventory
