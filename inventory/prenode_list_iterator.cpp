/*
 * Walks the records that match one search. A set_ method stores the criteria and start scans from
 * the beginning of the list to the first match; the caller then loops with check, get and next.
 * next moves one record without searching, so a walk ends at the first record that does not match.
 * This works because the map's key order puts records of one name, left name or index prefix side
 * by side.
 */
#include "inventory/prenode_list_iterator.h"

#include "inventory/inv_log.h"

namespace qlx::inventory {

// Starts at the end position, so check fails until a search has run. The list is held by reference
// and must outlive the iterator. The throttle's loop count is 50 times SLEEP_LOOP_CNT: a setting
// of 10 gives 500.
prenode_list_iterator::prenode_list_iterator(const prenode_list& list)
    : list_(list), cur_(list.items().end()), sleep_(make_throttle(50)) {}

bool prenode_list_iterator::matches(const prenode& p) const {
  switch (mode_) {
    case kAll:
      return true;
    case kName:
      return p.get_name() == name_;
    case kLeft:
      // The character after the prefix must be the semicolon, so searching "A" finds "A;x" but not
      // "AB;x". The size test comes first and keeps the character access in range.
      return p.get_name().size() > name_.size() && p.get_name().starts_with(name_) &&
             p.get_name()[name_.size()] == ';';
    case kIndex: {
      const std::string& idx = p.get_index_str();
      // Matches entries below the index, not the index itself: "1" finds "1.2" and "1.2.3", but
      // neither "1" nor "10".
      return p.get_name() == name_ && idx.size() > index_.size() && idx.starts_with(index_) &&
             idx[index_.size()] == '.';
    }
    default:
      return false;
  }
}

// Each search starts over and scans linearly, so a search for something absent visits the whole
// list, pausing through the throttle. An empty list gives -1.
int prenode_list_iterator::start(Mode mode) {
  mode_ = mode;
  cur_ = list_.items().begin();
  while (cur_ != list_.items().end() && !matches(cur_->second)) {
    sleep_.sleep();
    ++cur_;
  }
  return cur_ == list_.items().end() ? -1 : 0;
}

int prenode_list_iterator::set_first() {
  if (start(kAll) == 0) return 0;
  INV_ERROR(0, "prenode_list_iterator::set_search()  g_prenode_list is empty.");
  return -1;
}

int prenode_list_iterator::set_search(std::string_view name) {
  // The iterator keeps its own copy, since matches needs the name long after the caller's text may
  // be gone.
  name_ = name;
  if (start(kName) == 0) return 0;
  INV_ERROR(1, "prenode_list_iterator::set_search()  Not Found \"%s\" in g_prenode_list.",
            name_.c_str());
  return -1;
}

int prenode_list_iterator::set_search(std::string_view left, std::string_view right) {
  std::string name(left);
  name += ';';
  name.append(right);
  return set_search(name);
}

int prenode_list_iterator::set_search_left(std::string_view left) {
  name_ = left;
  if (start(kLeft) == 0) return 0;
  INV_ERROR(2, "prenode_list_iterator::set_search_left() Not Found \"%s;xxxx\" in g_prenode_list.",
            name_.c_str());
  return -1;
}

int prenode_list_iterator::set_search_index(std::string_view left, std::string_view right,
                                            std::string_view index) {
  name_ = left;
  name_ += ';';
  name_.append(right);
  index_ = index;
  if (start(kIndex) == 0) return 0;
  INV_ERROR(3, "prenode_list_iterator::set_search_index() Not Found %s[%s.*] in g_prenode_list.",
            name_.c_str(), index_.c_str());
  return -1;
}

int prenode_list_iterator::set_search_index(std::string_view left, std::string_view right,
                                            int index) {
  return set_search_index(left, right, std::to_string(index));
}

// Walks the records named "left;__index_map"; for "A" these are the ones called "A;__index_map".
int prenode_list_iterator::set_loop(std::string_view left) {
  return set_search(left, "__index_map");
}

int prenode_list_iterator::check() const {
  if (mode_ == kNone || cur_ == list_.items().end()) return -1;
  return matches(cur_->second) ? 0 : -1;
}

// Null once the walk has left the matching records, so the result may be used without a test only
// after check has returned 0.
const prenode* prenode_list_iterator::get() const { return check() == 0 ? &cur_->second : nullptr; }

void prenode_list_iterator::next() {
  sleep_.sleep();
  // Staying at the end makes extra calls harmless; incrementing an end iterator would be
  // undefined.
  if (cur_ != list_.items().end()) ++cur_;
}

}  // namespace qlx::inventory
