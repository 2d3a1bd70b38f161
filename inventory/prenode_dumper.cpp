/*
 * Moves records between the record list and tab-separated text. Writing starts with write_open,
 * goes on with any number of write_dump_name or write_dump_leftname calls, which find their
 * records through prenode_list_iterator, and ends with close, which tells whether the data was
 * written. An optional size limit is applied in put. load_dumpfile reads the same line format
 * back.
 */
#include "inventory/prenode_dumper.h"

#include <vector>

#include "inventory/classlib.h"
#include "inventory/inv_log.h"
#include "inventory/prenode_list_iterator.h"

namespace qlx::inventory {

int prenode_dumper::write_open(const std::string& path) {
  INV_INFO(0, "Write Open Dumpfile \"%s\".", path.c_str());
  close();
  // The limit mark belongs to one file, so it is cleared for each new one.
  over_ = false;
  fp_.reset(std::fopen(path.c_str(), "we"));
  if (!fp_) {
    INV_ERROR(1, "Write Open Dumpfile Error.");
    return -1;
  }
  return 0;
}

int prenode_dumper::close() {
  if (!fp_) return 0;
  // Ownership is given up before fclose, so that fp_ does not close the same stream again. The
  // error flag has to be read first because the stream is gone after fclose, which can itself fail
  // while flushing.
  std::FILE* f = fp_.release();
  bool failed = std::ferror(f) != 0;
  if (std::fclose(f) != 0) failed = true;
  return failed ? -1 : 0;
}

void prenode_dumper::dump_line(std::FILE* fp, const prenode& node) {
  const std::string& index = node.get_index_str();
  std::fprintf(fp, "%s\t%s\t%s\n", node.get_name().c_str(),
               index.empty() ? "(NULL_INDEX)" : index.c_str(), node.get_value_str().c_str());
}

// Once the limit is hit, over_ makes later calls return false at once, so the notice appears a
// single time per file.
bool prenode_dumper::put(const prenode& node) {
  if (over_) return false;
  if (limit_kb_ >= 0) {
    long pos = std::ftell(fp_.get());
    // Holds back 100 bytes ahead of the limit. With 1 KB, a line may start at position 924 (924 +
    // 100 = 1024) but not at 925. The length of the line itself is not counted, and a failed ftell
    // skips the test.
    if (pos >= 0 && pos + 100 > static_cast<long>(limit_kb_) * 1024) {
      std::fprintf(fp_.get(), "\n<< Over than limite size!! (Limit = %d KB) >>\n", limit_kb_);
      over_ = true;
      return false;
    }
  }
  dump_line(fp_.get(), node);
  return true;
}

int prenode_dumper::write_dump_name(std::string_view left, std::string_view right) {
  if (!fp_) {
    INV_ERROR(2, "File is not opend.");
    return -1;
  }
  std::string l(left), r(right);
  INV_INFO(3, "Write Dump of %s;%s", l.c_str(), r.c_str());
  prenode_list_iterator it(list_);
  // A name without records is no error for the caller: the iterator logs it and the result is 0.
  // Stopping at the size limit also gives 0.
  if (it.set_search(left, right) != 0) return 0;
  for (; it.check() == 0; it.next()) {
    if (!put(*it.get())) break;
  }
  return 0;
}

int prenode_dumper::write_dump_leftname(std::string_view left) {
  if (!fp_) {
    INV_ERROR(2, "File is not opend.");
    return -1;
  }
  std::string l(left);
  INV_INFO(3, "Write Dump of %s;%s", l.c_str(), "*");
  prenode_list_iterator it(list_);
  if (it.set_search_left(left) != 0) return 0;
  for (; it.check() == 0; it.next()) {
    if (!put(*it.get())) break;
  }
  return 0;
}

void prenode_dumper::dump_to_log(const prenode_list& list) {
  INV_INFO(4, "**************** g_prenode_list Dump ****************");
  int n = 0;
  for (const auto& [key, node] : list.items()) {
    INV_INFO(4, "[%d] %s[%s]->\"%s\"", ++n, node.get_name().c_str(), node.get_index_str().c_str(),
             node.get_value_str().c_str());
  }
}

// Writes the list given as argument, not the one bound at construction. A file cut short by the
// size limit still counts as success.
int prenode_dumper::dump_to_file(const std::string& path, const prenode_list& list) {
  if (write_open(path) != 0) return -1;
  for (const auto& [key, node] : list.items()) {
    if (!put(node)) break;
  }
  return close();
}

// A malformed line is logged, counted and skipped, and reading goes on, so the list can be filled
// in part even when the result is above 0.
int prenode_dumper::load_dumpfile(const std::string& path, prenode_list& list) {
  auto_fp fp;
  if (fp.open(path, "r") != 0) {
    INV_ERROR(5, "Open Dumpfile \"%s\" Error.", path.c_str());
    return -1;
  }
  int bad = 0, lineno = 0;
  std::vector<char> buf(8192);
  while (std::fgets(buf.data(), static_cast<int>(buf.size()), fp.fp())) {
    ++lineno;
    std::string line(buf.data());
    classlib::del_tail_chars(line, "\r\n");
    // Two or three TAB-separated fields: name, index and (possibly empty) value.
    std::vector<std::string> items;
    size_t start = 0;
    while (true) {
      size_t tab = line.find('\t', start);
      // Without a further tab, npos as the length takes the rest of the line. A line ending in a
      // tab therefore gets a last, empty field: the value of a record with empty text.
      items.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (items.size() != 2 && items.size() != 3) {
      INV_ERROR(6, "Error [%d] : Dumpfile format error. Item Count=%d is invalid. (line=\"%s\")",
                lineno, static_cast<int>(items.size()), line.c_str());
      ++bad;
      continue;
    }
    prenode node;
    node.set_name(items[0]);
    // Undoes the placeholder written by dump_line, so that the record gets the same key as before.
    node.set_index(items[1] == "(NULL_INDEX)" ? std::string() : items[1]);
    node.set_value(items.size() == 3 ? items[2] : std::string());
    // When a key occurs twice, the first record stays.
    list.exist_skip_add(node);
  }
  return bad;
}

}  // namespace qlx::inventory
