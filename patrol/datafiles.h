#pragma once
// Patrol's data-file library: the table of its data files (opened and closed as a group),
// the lookup of a device's physical path in the current device configuration and the small
// string helpers of patrol.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/sys.h"

namespace qlx::patrol {

struct FileEntry {
  unsigned bit = 0;
  std::string name;  // file name in QLX_data
  std::string path;  // set at start-up
  sys::UniqueFile stream;
  bool open() const { return stream != nullptr; }
};

// The data-file table: pat_env0.ini 0x01, pat_new_para.ini 0x02, pat_devl.txt 0x04,
// pat_new_sche.txt 0x08, pat_temp.txt 0x10, pat_hddt.txt 0x20, padiag.ini 0x30,
// pat_sche2.txt 0x50, padiag_para.ini 0x40, lba_outfile.ini 0x60, lba_outfile_bup.ini 0x80.
// A mask selects every entry whose bit value shares a bit with it.
class FileTable {
 public:
  FileTable();
  // Enters the paths below `data_dir`.
  void set_paths(const std::string& data_dir);
  std::vector<FileEntry>& entries() { return entries_; }
  FileEntry* find(std::string_view name);

 private:
  std::vector<FileEntry> entries_;
};

// Kinds of get_phypath.
enum class PhyKind { CpuSummary = 0, DimmSummary = 1, Device = 2 };
// The physical device path (at most 99 characters) of the CPU summary device, the DIMM
// summary device or the first device line that holds `name`, from devconf_cur.xml in
// `data_dir`; "no data" when there is none.
std::string get_phypath(const std::string& data_dir, PhyKind kind, std::string_view name = {});

// Cuts the text at its last line feed and then at its last carriage return.
void StrNrDelete(std::string& text);
// Removes every carriage return from the first `length` characters and ends the text there
// (an empty text for a length below 1).
void cr_cutman(std::string& text, long length);
void semicolon_to_space(std::string& text, size_t length);
void space_to_semicolon(std::string& text, size_t length);
// Compares at most `length` characters, letters without regard to case; the end of `a`
// ends the comparison (equal when `b` ends there too). 0 or -1.
int ptl_strcmp(std::string_view a, std::string_view b, size_t length);
inline int check_target_cpuall() { return 0; }

}  // namespace qlx::patrol
