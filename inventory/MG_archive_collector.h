#pragma once
// Turns the archive OIDs that the collect table names into records of the record list.
#include <string>

#include "inventory/MG_archive.h"
#include "inventory/def_table_reader.h"
#include "inventory/prenode_list.h"

namespace qlx::inventory {

class MG_archive_collector {
 public:
  explicit MG_archive_collector(prenode_list& list = g_prenode_list) : records_(list) {}
  virtual ~MG_archive_collector() = default;

  // Reads the archive and the collect table and adds the records; 0, or -1 when the archive
  // or the table cannot be read.
  int analyze(const std::string& archive_path);

 private:
  void collect_to_prenode();
  void collect_leaves(const std::string& name, const std::string& oid, size_t index_pos,
                      const MG_archive_node& node, const std::string& path);
  void add_record(const std::string& name, const std::string& index, const std::string& value);

  prenode_list& records_;
  MG_archive_list archive_;
  collect_table_reader table_;
  int partition_ = 100;
};

}  // namespace qlx::inventory
