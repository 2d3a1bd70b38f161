/*
 * Turns the rows of the collect table into name, index and value records, with the values taken
 * from the archive tree. The archive, the table and the partition number must all be loaded before
 * collect_to_prenode walks the rows. A row without "[Index]" is looked up as one OID; a row with
 * it is expanded by collect_leaves into the leaves below its prefix. OIDs that are not found are
 * logged and passed over, so they do not make the analysis fail.
 */
#include "inventory/MG_archive_collector.h"

#include <algorithm>

#include "common/classes/utility_classes/globals.h"
#include "inventory/cancel.h"
#include "inventory/inv_log.h"

namespace qlx::inventory {

namespace {

constexpr const char* kPartitionToken = "[PartitionId]";
constexpr const char* kIndexToken = "[Index]";

}  // namespace

int MG_archive_collector::analyze(const std::string& archive_path) {
  INV_INFO(0, "Analysis processing of an archive file[%s] is started.", archive_path.c_str());
  if (archive_.read_archive(archive_path) != 0) return -1;
  if (table_.read() != 0) return -1;
  INV_INFO(1, "get_indexes() started.");
  partition_ = static_cast<int>(classlib::program_ini_data().get_value_num("PARTITION_ID"));
  INV_INFO(1, "%s=%d", kPartitionToken, partition_);
  collect_to_prenode();
  INV_INFO(3, "Analysis processing of an archive file was ended normally.");
  return 0;
}

// The list reports a duplicate by throwing the int 305; that is logged and collecting goes on,
// while other codes pass to the caller.
void MG_archive_collector::add_record(const std::string& name, const std::string& index,
                                      const std::string& value) {
  prenode node;
  node.set_name(name);
  node.set_index(index);
  node.set_value(value);
  try {
    records_.add(node);
  } catch (int code) {
    if (code != 305) throw;
    INV_ERROR(4, "%s[%s] is already exist.", name.c_str(), index.c_str());
  }
}

// Goes depth first, adding each child's number to the path. Only leaves give records: a value on a
// node that has children is not collected.
void MG_archive_collector::collect_leaves(const std::string& name, const std::string& oid,
                                          size_t index_pos, const MG_archive_node& node,
                                          const std::string& path) {
  if (!node.children().empty()) {
    for (const MG_archive_node& child : node.children()) {
      collect_leaves(name, oid, index_pos, child, path + "." + std::to_string(child.get_number()));
    }
    return;
  }
  if (!node.get_obj()) {
    INV_ERROR(2, "%s(oid:%s) was not found from an archive.", name.c_str(), path.c_str());
    return;
  }
  // The index is the leaf's path from where "[Index]" stands in the template; a leaf at the
  // prefix itself has an empty index.
  std::string index = index_pos < path.size() ? path.substr(index_pos) : std::string();
  if (std::count(oid.begin(), oid.end(), '.') != std::count(path.begin(), path.end(), '.')) {
    INV_ERROR(5, "Not match index. (\"%s\" <-> \"%s\")", oid.c_str(), path.c_str());
  }
  add_record(name, index, node.get_obj()->get_value());
}

void MG_archive_collector::collect_to_prenode() {
  const std::string partition = std::to_string(partition_);
  for (size_t row = 0;; ++row) {
    auto item = table_.get_item(row);
    if (!item) break;
    g_sleep.sleep();
    check_cancel();
    const std::string& name = item->first;
    std::string oid = item->second.substr(0, 511);
    // Must come before the search for "[Index]": the replacement changes the length, and index_pos
    // has to fit the real leaf paths.
    classlib::strrpc(oid, kPartitionToken, partition, 512);

    size_t index_pos = oid.find(kIndexToken);
    if (index_pos == std::string::npos) {
      const MG_archive_obj* obj = archive_.get_obj(oid);
      if (!obj) {
        INV_ERROR(2, "%s(oid:%s) was not found from an archive.", name.c_str(), oid.c_str());
        continue;
      }
      add_record(name, "", obj->get_value());
      continue;
    }
    // Also drops the dot before the token: "1.3.[Index]" has index_pos 4 and prefix "1.3", so leaf
    // 1.3.7 gets index "7".
    std::string prefix = index_pos > 0 ? oid.substr(0, index_pos - 1) : std::string();
    const MG_archive_node* node = archive_.get_node(prefix);
    if (!node) {
      INV_ERROR(2, "%s(oid:%s.*) was not found from an archive.", name.c_str(), prefix.c_str());
      continue;
    }
    collect_leaves(name, oid, index_pos, *node, prefix);
  }
  INV_INFO(3, "MG_archive_collector::collect_to_prenode() ended normally.");
}

}  // namespace qlx::inventory
