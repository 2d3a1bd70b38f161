/*
 * Answers questions about records by name and index, and derives new records from existing ones. A
 * name is the left and right parts joined by ';', and the searches by name compare that joined
 * text while walking the whole list. The functions that write several records collect what they
 * need first and add afterwards, so no walk over the list is under way while it grows.
 */
#include "inventory/prenode_list_util.h"

#include <set>

#include "inventory/inv_log.h"
#include "inventory/prenode_list_iterator.h"

namespace qlx::inventory {

int_string prenode_list_util::link(std::string_view from_left, std::string_view from_right,
                                   std::string_view index, std::string_view to_left,
                                   std::string_view to_right) const {
  // The from record only has to exist; its value plays no part in the result.
  if (!list_.get(from_left, from_right, index)) return int_string();
  const prenode* to = list_.get(to_left, to_right, index);
  return to ? int_string(to->get_value_str()) : int_string();
}

int_string prenode_list_util::link_value(std::string_view left, std::string_view right,
                                         std::string_view value) const {
  std::vector<const prenode*> all;
  get_all_from_prenode_list(list_, left, right, all);
  for (const prenode* p : all) {
    if (p->get_value_str() == value) return int_string(p->get_index_str());
  }
  return int_string();
}

int prenode_list_util::is_exist(std::string_view left, std::string_view right,
                                std::string_view index) const {
  return list_.get(left, right, index) ? 0 : -1;
}

int prenode_list_util::copy(std::string_view src_left, std::string_view src_right,
                            std::string_view dst_left, std::string_view dst_right) {
  std::vector<const prenode*> all;
  get_all_from_prenode_list(list_, src_left, src_right, all);
  // The copies go into the same list: take the values first.
  std::vector<prenode> copies;
  for (const prenode* p : all) {
    prenode c(*p);
    c.set_name(dst_left, dst_right);
    copies.push_back(std::move(c));
  }
  int n = 0;
  for (const prenode& c : copies) {
    // Only an add that returns 0 counts, so the result can be smaller than the number of source
    // records.
    if (list_.exist_skip_add(c) == 0) ++n;
  }
  return n;
}

int get_all_from_prenode_list(const prenode_list& list, std::string_view left,
                              std::string_view right, std::vector<const prenode*>& out) {
  // The pointers put into out refer to the list's own records and are usable only while those
  // records stay in place.
  out.clear();
  std::string name(left);
  name += ';';
  name.append(right);
  for (const auto& [key, node] : list.items()) {
    if (node.get_name() == name) out.push_back(&node);
  }
  return static_cast<int>(out.size());
}

int generate_loop_index_map(prenode_list& list, std::string_view left) {
  std::set<std::string> indexes;
  std::string prefix(left);
  // With the ';' in the prefix, left name "disk" does not pick up records of "disk2".
  prefix += ';';
  for (const auto& [key, node] : list.items()) {
    // Leaving out the map records keeps a second run from feeding on its own output. Indexes 0, 0
    // and 1 give two map records.
    if (node.get_name().starts_with(prefix) && node.get_name_right() != "__index_map" &&
        !node.get_index_str().empty()) {
      indexes.insert(node.get_index_str());
    }
  }
  for (const std::string& index : indexes) {
    prenode p;
    p.set_name(left, "__index_map");
    p.set_index(index);
    p.set_value(index);
    list.exist_skip_add(p);
  }
  INV_INFO(0, "generate_loop_index_map(%s) : %d index(es).", std::string(left).c_str(),
           static_cast<int>(indexes.size()));
  return static_cast<int>(indexes.size());
}

int save_as_attr(prenode_list& list, const prenode& src, std::string_view left,
                 std::string_view right) {
  prenode p(src);
  p.set_name(left, right);
  return list.override_add(p);
}

}  // namespace qlx::inventory
