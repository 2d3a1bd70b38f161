#pragma once
// The records of a HostInventory run, ordered by a key in which numeric index parts sort
// numerically: "left;right[index]" with every all-digit index part written in ten digits
// (a longer number after ":" and its digit count). Keys are whole: distinct records never
// share one.
#include <map>
#include <string>
#include <string_view>

#include "inventory/prenode.h"

namespace qlx::inventory {

class prenode_list {
 public:
  using map_type = std::map<std::string, prenode>;

  prenode_list() = default;
  virtual ~prenode_list() = default;
  prenode_list(const prenode_list&) = delete;
  prenode_list& operator=(const prenode_list&) = delete;

  // Adds a copy; a record of the same name and index throws the int 305 (list unchanged).
  // A value that is not valid EUC-JP is stored as "---".
  int add(const prenode& node);
  int add(std::string_view left, std::string_view right, std::string_view index,
          std::string_view value);
  int add(std::string_view left, std::string_view right, int index, std::string_view value);
  int add(std::string_view left, std::string_view right, std::string_view index, int value);
  // Adds unless a record of that key exists: 0 added, 1 already there.
  int exist_skip_add(const prenode& node);
  // Replaces the value of an existing record, or adds it.
  int override_add(const prenode& node);

  // The record, or null. An empty index is the record without index.
  const prenode* get(std::string_view left, std::string_view right,
                     std::string_view index = {}) const;
  const prenode* get(std::string_view left, std::string_view right, int index) const;
  // The value of a record; a missing record writes an error line and gives the fallback.
  std::string get_str(std::string_view left, std::string_view right, std::string_view index,
                      std::string_view fallback) const;
  long get_num(std::string_view left, std::string_view right, std::string_view index,
               long fallback) const;

  // The index as it appears in the key.
  static std::string generate_map_index(std::string_view index);
  // The key of a record.
  static std::string make_key(std::string_view left, std::string_view right,
                              std::string_view index);

  const map_type& items() const { return map_; }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  void clear() { map_.clear(); }

 private:
  map_type map_;
};

// All records of the run.
extern prenode_list g_prenode_list;

}  // namespace qlx::inventory
