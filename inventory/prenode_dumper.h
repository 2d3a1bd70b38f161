#pragma once
// Writes records as the lines of SysArchive.txt ("name<TAB>index<TAB>value", the index
// "(NULL_INDEX)" when empty), copies the record list into the trace log, and reads such a
// file back.
#include <cstdio>
#include <string>
#include <string_view>

#include "common/sys.h"
#include "inventory/prenode_list.h"

namespace qlx::inventory {

class prenode_dumper {
 public:
  explicit prenode_dumper(const prenode_list& list = g_prenode_list) : list_(list) {}
  virtual ~prenode_dumper() = default;

  // Opens the file for writing (truncating it); 0 or -1.
  int write_open(const std::string& path);
  // Flushes and closes the file; 0, or -1 when a write to it failed (nothing open: 0).
  int close();
  // Every record of the name, or of the left name; 0, or -1 when no file is open.
  int write_dump_name(std::string_view left, std::string_view right);
  int write_dump_leftname(std::string_view left);
  // One line of the file.
  static void dump_line(std::FILE* fp, const prenode& node);
  // Copies every record of the list into the trace log.
  static void dump_to_log(const prenode_list& list);
  // Every record of the list into a file; 0 or -1.
  int dump_to_file(const std::string& path, const prenode_list& list);
  // Reads such a file back into a list (records already present are skipped); the number
  // of lines in a wrong format, or -1 when the file cannot be opened.
  static int load_dumpfile(const std::string& path, prenode_list& list);

  // Size limit in KB (-1: none).
  void set_limit_kb(int kb) { limit_kb_ = kb; }

 private:
  // Writes one line unless the size limit is reached; false once it is.
  bool put(const prenode& node);

  const prenode_list& list_;
  sys::UniqueFile fp_;
  int limit_kb_ = -1;
  bool over_ = false;
};

}  // namespace qlx::inventory
