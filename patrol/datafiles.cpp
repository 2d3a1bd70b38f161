// Patrol's data-file library: the file table, the physical-path lookup and string helpers.
#include "patrol/datafiles.h"

#include <cctype>
#include <fstream>

namespace qlx::patrol {

// Keeps the table of patrol's data files, looks up physical device paths in the configuration file
// and offers small in-place text helpers. The table starts with names and bits only; set_paths
// must run before the paths are usable. Some bit values overlap, so the mask 0x10 also selects the
// entries 0x30 and 0x50.
FileTable::FileTable() {
  const std::pair<unsigned, const char*> table[] = {
      {0x01, "pat_env0.ini"},     {0x02, "pat_new_para.ini"},    {0x04, "pat_devl.txt"},
      {0x08, "pat_new_sche.txt"}, {0x10, "pat_temp.txt"},        {0x20, "pat_hddt.txt"},
      {0x30, "padiag.ini"},       {0x50, "pat_sche2.txt"},       {0x40, "padiag_para.ini"},
      {0x60, "lba_outfile.ini"},  {0x80, "lba_outfile_bup.ini"},
  };
  for (const auto& [bit, name] : table) {
    FileEntry e;
    e.bit = bit;
    e.name = name;
    entries_.push_back(std::move(e));
  }
}

void FileTable::set_paths(const std::string& data_dir) {
  for (auto& e : entries_) e.path = data_dir + "/" + e.name;
}

// The pointer refers into the vector and becomes invalid when entries are added or removed. An
// unknown name gives null.
FileEntry* FileTable::find(std::string_view name) {
  for (auto& e : entries_)
    if (e.name == name) return &e;
  return nullptr;
}

std::string get_phypath(const std::string& data_dir, PhyKind kind, std::string_view name) {
  std::string none = "no data";
  if (data_dir.empty()) return none;
  std::ifstream in(data_dir + "/devconf_cur.xml");
  if (!in) return none;
  const std::string attr = "phypath=\"";
  std::string line;
  while (std::getline(in, line)) {
    // Anything behind the first 2046 characters is dropped, so an attribute there is not found.
    if (line.size() > 2046) line.resize(2046);
    bool hit = false;
    size_t pos = line.find(attr);
    switch (kind) {
      case PhyKind::CpuSummary:
        hit =
            line.find("<dev type=\"CPU_summary\"") != std::string::npos && pos != std::string::npos;
        break;
      case PhyKind::DimmSummary:
        hit = line.find("<dev type=\"DIMM_summary\"") != std::string::npos &&
              pos != std::string::npos;
        break;
      case PhyKind::Device:
        // The name may stand anywhere in the line, so a short name also matches a longer one:
        // "sda" is found in "sda1".
        hit = pos != std::string::npos && line.find(name) != std::string::npos;
        break;
    }
    if (hit) {
      size_t start = pos + attr.size();
      size_t end = line.find('"', start);
      // Without a closing quote the value runs to the end of the line.
      std::string value =
          line.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (value.size() > 99) value.resize(99);
      return value;
    }
    // The SOFTWARE line ends the search, but only after the line itself was tested for a hit.
    if (line.find("<dev type=\"SOFTWARE\"") != std::string::npos) return none;
  }
  return none;
}

void StrNrDelete(std::string& text) {
  // Only the last line feed counts: "a\nb\n" becomes "a\nb", and "abc\r\n" becomes "abc".
  size_t lf = text.rfind('\n');
  if (lf != std::string::npos) text.resize(lf);
  size_t cr = text.rfind('\r');
  if (cr != std::string::npos) text.resize(cr);
}

void cr_cutman(std::string& text, long length) {
  if (length < 1) {
    text.clear();
    return;
  }
  // The cut comes before the removal, so the result can be shorter than length: "ab\rcd" with 3
  // gives "ab".
  if (text.size() > static_cast<size_t>(length)) text.resize(static_cast<size_t>(length));
  std::erase(text, '\r');
}

void semicolon_to_space(std::string& text, size_t length) {
  for (size_t i = 0; i < text.size() && i < length; ++i)
    if (text[i] == ';') text[i] = ' ';
}

void space_to_semicolon(std::string& text, size_t length) {
  for (size_t i = 0; i < text.size() && i < length; ++i)
    if (text[i] == ' ') text[i] = ';';
}

int ptl_strcmp(std::string_view a, std::string_view b, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    // "abc" and "abcd" are equal for length 3 but differ for length 4. As -1 only means different,
    // the result cannot serve for sorting.
    if (i >= a.size()) return i >= b.size() ? 0 : -1;
    if (i >= b.size()) return -1;
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (std::isalpha(x) && std::isalpha(y)) {
      if (std::tolower(x) != std::tolower(y)) return -1;
    } else if (x != y) {
      return -1;
    }
  }
  return 0;
}

}  // namespace qlx::patrol
