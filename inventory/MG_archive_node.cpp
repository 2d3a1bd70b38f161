/*
 * Builds and searches a tree with one OID component per node. add splits the OID and goes down
 * through child_for, which creates the nodes that are lacking; find_node follows the same
 * components back to a node. Nodes only point to their values, which belong to the static list
 * s_objects.
 */
#include <algorithm>
#include <cstdlib>

#include "inventory/MG_archive.h"

namespace qlx::inventory {

long MG_archive_node::s_node_count = 0;
std::vector<std::unique_ptr<MG_archive_obj>> MG_archive_node::s_objects;

// The result has at least one element, which callers rely on when they read [0]: "" gives {0} and
// "1..3" gives {1, 0, 3}.
std::vector<long> split_oid(const std::string& oid) {
  std::vector<long> parts;
  size_t start = 0;
  while (true) {
    size_t dot = oid.find('.', start);
    std::string part = oid.substr(start, dot == std::string::npos ? dot : dot - start);
    parts.push_back(std::strtol(part.c_str(), nullptr, 10));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool well_formed_oid(std::string_view oid) {
  if (oid.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = oid.find('.', start);
    std::string_view part = oid.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Ten digits are enough for 4294967295 and keep v from overflowing. A trailing dot ends here
    // too, as its last part is empty.
    if (part.empty() || part.size() > 10) return false;
    unsigned long long v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 4294967295ULL) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Copies and moves, as when a children vector grows, are not counted, and nothing lowers the
// count.
MG_archive_node::MG_archive_node() { ++s_node_count; }

// Nodes keep their obj_ pointers, so they must be reset or destroyed before a value is read again.
void MG_archive_node::release_all_obj_memory() { s_objects.clear(); }

MG_archive_node* MG_archive_node::child_for(long number) {
  // Siblings have distinct numbers. While they were added in ascending order (as an archive
  // lists them) a number is found by bisection, and one above the last is known to be new;
  // otherwise the children are searched in order.
  if (children_.empty() || (ascending_ && number > children_.back().number_)) {
    children_.emplace_back().number_ = number;
    return &children_.back();
  }
  if (ascending_) {
    auto it = std::lower_bound(children_.begin(), children_.end(), number,
                               [](const MG_archive_node& n, long v) { return n.number_ < v; });
    if (it != children_.end() && it->number_ == number) return &*it;
  } else {
    for (MG_archive_node& child : children_) {
      if (child.number_ == number) return &child;
    }
  }
  // Reached only by a new number below the last one, or once the order is already lost: adding 3
  // to 1, 2, 5 gives 1, 2, 5, 3, which bisection can no longer search.
  ascending_ = false;
  children_.emplace_back().number_ = number;
  return &children_.back();
}

// A repeated OID makes the node point to the newer value; the older object stays in s_objects.
// Growth of that vector moves only the owning pointers, so returned addresses hold.
MG_archive_obj* MG_archive_node::add(const std::string& oid, const std::string& value,
                                     const std::string& type) {
  const std::vector<long> parts = split_oid(oid);
  MG_archive_node* node = this;
  node->number_ = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) {
    node = node->child_for(parts[i]);
  }
  s_objects.push_back(std::make_unique<MG_archive_obj>(value, type));
  node->obj_ = s_objects.back().get();
  return node->obj_;
}

// at is this node's depth in parts and stays below parts.size(), because the last component
// returns before any child is tried.
const MG_archive_node* MG_archive_node::find_node(const std::vector<long>& parts, size_t at) const {
  if (parts[at] != number_) return nullptr;
  if (at + 1 == parts.size()) return this;
  for (const MG_archive_node& child : children_) {
    g_sleep.sleep();
    if (const MG_archive_node* found = child.find_node(parts, at + 1)) return found;
  }
  return nullptr;
}

const MG_archive_node* MG_archive_node::find_node(const std::string& oid) const {
  return find_node(split_oid(oid), 0);
}

// Null means either no such node or a node without a value, such as an inner one.
const MG_archive_obj* MG_archive_node::find_obj(const std::string& oid) const {
  const MG_archive_node* node = find_node(oid);
  return node ? node->obj_ : nullptr;
}

}  // namespace qlx::inventory
