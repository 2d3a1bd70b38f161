/*
 * Reads an archive item by item into trees keyed by the first OID component, and answers lookups
 * from them. Lookups first choose a tree with tree_of, then leave the search to its root node.
 */
#include <algorithm>

#include "inventory/MG_archive.h"
#include "inventory/cancel.h"
#include "inventory/inv_log.h"

namespace qlx::inventory {

// The value list is process-wide, so pointers from get_obj must not be used once any
// MG_archive_list is destroyed.
MG_archive_list::~MG_archive_list() { MG_archive_node::release_all_obj_memory(); }

// The old tree is dropped before the file is opened, so a failed open leaves an empty one.
int MG_archive_list::read_archive(const std::string& path) {
  INV_INFO(0, "Reading of an archive file (\"%s\") is started.", path.c_str());
  root_.reset();
  others_.clear();
  MG_archive_stream stream;
  if (stream.open(path) != 0) return -1;
  QLX_sleep throttle = make_throttle(10);
  std::string oid, value, type;
  int count = 0;
  while (true) {
    throttle.sleep();
    check_cancel();
    if (stream.read_archive_oneitem(oid, value, type) != 0) break;
    const long first = split_oid(oid)[0];
    MG_archive_node* tree = &root_;
    // -1 marks a root not yet taken. With items 1.3, 2.5 and 1.4, the root takes 1 and only 2.5
    // goes to others_.
    if (root_.get_number() != -1 && root_.get_number() != first) {
      auto it = std::find_if(others_.begin(), others_.end(),
                             [&](const MG_archive_node& n) { return n.get_number() == first; });
      tree = it != others_.end() ? &*it : &others_.emplace_back();
    }
    tree->add(oid, value, type);
    ++count;
  }
  INV_INFO(1, "Reading of an archive file was completed. (ObjCount=%d / NodeCount=%ld)", count,
           MG_archive_node::node_count());
  return 0;
}

// Falling back to the root is enough for an unknown component: find_node compares it again and
// returns null.
const MG_archive_node* MG_archive_list::tree_of(const std::string& oid) const {
  const long first = split_oid(oid)[0];
  if (first == root_.get_number() || others_.empty()) return &root_;
  for (const MG_archive_node& n : others_) {
    if (n.get_number() == first) return &n;
  }
  return &root_;
}

const MG_archive_node* MG_archive_list::get_node(const std::string& oid) const {
  return tree_of(oid)->find_node(oid);
}

const MG_archive_obj* MG_archive_list::get_obj(const std::string& oid) const {
  return tree_of(oid)->find_obj(oid);
}

}  // namespace qlx::inventory
