#pragma once
// The management software's archive MGarchive.txt: items of an OID line
// ("Variable = <oid>") and a typed value line ("<TYPE> = <value>"), read into a tree of
// OID components.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/classlib.h"

namespace qlx::inventory {

// Reads the items of an archive; "#" lines are data, not comments.
class MG_archive_stream {
 public:
  MG_archive_stream() = default;
  virtual ~MG_archive_stream() = default;

  int open(const std::string& path);
  int close();
  // The next well-formed item (OID cut at 511, value at 1023, type at 63 characters);
  // 0, or -1 at the end of the file. Malformed lines, and items whose OID is empty or
  // malformed (well_formed_oid), are skipped with error lines.
  int read_archive_oneitem(std::string& oid, std::string& value, std::string& type);

  int lines_read() const { return lines_; }

 private:
  const char* next_line();
  bool take_oid_line(std::string_view line, std::string& oid);
  bool take_value_line(std::string_view line, std::string& value, std::string& type);

  analyzer_line_reader reader_;
  int lines_ = 0;
};

// The value text and type text of one item.
class MG_archive_obj {
 public:
  MG_archive_obj(std::string value, std::string type)
      : value_(std::move(value)), type_(std::move(type)) {}
  virtual ~MG_archive_obj() = default;
  const std::string& get_value() const { return value_; }
  const std::string& get_type() const { return type_; }

 private:
  std::string value_, type_;
};

// One OID component with its children (in insertion order) and its value, if any. Every
// value object created is owned by one process-wide list until release_all_obj_memory.
class MG_archive_node {
 public:
  MG_archive_node();
  virtual ~MG_archive_node() = default;
  MG_archive_node(const MG_archive_node&) = default;
  MG_archive_node& operator=(const MG_archive_node&) = default;
  MG_archive_node(MG_archive_node&&) = default;
  MG_archive_node& operator=(MG_archive_node&&) = default;

  // Stores the item below this node (this node takes the OID's first component); returns
  // its value object.
  MG_archive_obj* add(const std::string& oid, const std::string& value, const std::string& type);
  // The node, or its value object, of the OID (its first component must be this node's).
  const MG_archive_node* find_node(const std::string& oid) const;
  const MG_archive_obj* find_obj(const std::string& oid) const;

  long get_number() const { return number_; }
  const std::vector<MG_archive_node>& children() const { return children_; }
  const MG_archive_obj* get_obj() const { return obj_; }
  void clear_children() {
    children_.clear();
    ascending_ = true;
  }
  // Back to a node without component, children or value.
  void reset() {
    children_.clear();
    ascending_ = true;
    number_ = -1;
    obj_ = nullptr;
  }

  static long node_count() { return s_node_count; }
  static size_t obj_count() { return s_objects.size(); }
  static void release_all_obj_memory();

 private:
  const MG_archive_node* find_node(const std::vector<long>& parts, size_t at) const;
  // The child of that number, appended when there is none.
  MG_archive_node* child_for(long number);

  long number_ = -1;
  std::vector<MG_archive_node> children_;
  bool ascending_ = true;  // the children's numbers ascend in their (insertion) order
  MG_archive_obj* obj_ = nullptr;

  static long s_node_count;
  static std::vector<std::unique_ptr<MG_archive_obj>> s_objects;
};

// The tree of one archive. Its root carries the first component of the archive's first item;
// an item with another first component (all are expected to share it) goes into a tree of
// its own beside it, so that it never takes the root from the others.
class MG_archive_list {
 public:
  MG_archive_list() = default;
  virtual ~MG_archive_list();  // releases every value object, then the tree
  MG_archive_list(const MG_archive_list&) = delete;
  MG_archive_list& operator=(const MG_archive_list&) = delete;

  // Empties the tree and reads every item of the file; 0, or -1 when it cannot be opened.
  int read_archive(const std::string& path);
  const MG_archive_node* get_node(const std::string& oid) const;
  const MG_archive_obj* get_obj(const std::string& oid) const;

 private:
  // The tree whose root carries the first component of `oid` (null: none).
  const MG_archive_node* tree_of(const std::string& oid) const;

  MG_archive_node root_;
  std::vector<MG_archive_node> others_;
};

// The components of an OID: split at ".", each read with strtol base 10 (not a number and
// empty components read as 0).
std::vector<long> split_oid(const std::string& oid);

// An OID of an archive item: components of decimal digits (each at most 4294967295)
// separated by single dots, no empty component (so no leading or trailing dot).
bool well_formed_oid(std::string_view oid);

}  // namespace qlx::inventory
