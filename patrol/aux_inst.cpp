// Device-instance lists (see aux_inst.h).
#include "patrol/aux_inst.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

namespace qlx::patrol {

namespace {

// Reads two text files into lists of device entries, joins them and offers lookup, selection,
// sorting and printing on the result. get_device_info runs the whole path: it parses the instance
// list, then the database when a path is given, and get_movkdb_info fills in the instance names.
// Both parsers are callbacks of read_list, so they see only trimmed, non-empty lines that are not
// comments. Lists are returned by value and nothing is kept between calls.
constexpr size_t kFieldMax = 256;

std::string field(std::string_view s) {
  return std::string(s.substr(0, std::min(s.size(), kFieldMax)));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool all_digits(std::string_view s) {
  // std::all_of is true for an empty range, so the empty text has to be ruled out first.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

// "<letters><digits>" split; the number is -1 without digits.
std::pair<std::string_view, long> split_inst(std::string_view name) {
  // Walks back over the trailing digits: "gem12" stops at i = 3 and gives "gem" and 12.
  size_t i = name.size();
  while (i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1]))) --i;
  // A run of more than nine digits stays part of the name, because 999999999 still fits a 32-bit
  // long and longer numbers might not.
  if (i == name.size() || name.size() - i > 9) return {name, -1};
  // strtol needs a terminated text, which a string_view does not promise, hence the copy.
  return {name.substr(0, i), std::strtol(std::string(name.substr(i)).c_str(), nullptr, 10)};
}

// The callback fills a fresh entry and returns false to drop the line, so a half-filled entry
// never reaches the list. A file that cannot be opened fails the first getline and gives an empty
// list.
template <typename Parse>
DeviceList read_list(const std::string& path, Parse parse) {
  DeviceList out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // This view points into the line buffer that the next getline overwrites; the parsers
    // therefore copy what they keep, through field().
    std::string_view l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    DeviceEntry e;
    if (parse(l, e)) out.push_back(std::move(e));
  }
  return out;
}

void print_entries(std::FILE* out, const DeviceList& list) {
  for (const auto& e : list)
    std::fprintf(out, "dev_type = %s,      no = %s,      location = %s     inst_name = %s\n",
                 e.dev_type.c_str(), e.no.c_str(), e.location.c_str(), e.inst_name.c_str());
}

}  // namespace

std::string conv_ge_device(std::string_view dev_type, std::string_view no) {
  std::string driver;
  if (dev_type == "pci-gem")
    driver = "gem";
  else if (dev_type == "vge" || dev_type == "ge")
    driver = std::string(dev_type);
  else
    return {};
  return field(driver + std::string(no));
}

int cmp_inst_name(std::string_view a, std::string_view b) {
  auto [da, na] = split_inst(a);
  auto [db, nb] = split_inst(b);
  if (int c = da.compare(db); c != 0) return c < 0 ? -1 : 1;
  // Comparing as numbers puts "gem2" before "gem10", which a plain text comparison would reverse.
  if (na != nb) return na < nb ? -1 : 1;
  // "gem01" and "gem1" split alike; the text decides between them, so 0 is returned only for
  // identical names.
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

DeviceList get_path_to_inst(const std::string& path) {
  // "<physical path>" <instance> "<driver>"
  return read_list(path, [](std::string_view l, DeviceEntry& e) {
    if (l.front() != '"') return false;
    auto q = l.find('"', 1);
    if (q == std::string_view::npos) return false;
    std::string_view phys = l.substr(1, q - 1);
    std::string_view rest = trim(l.substr(q + 1));
    // For "/pci@1f/x" 0 "gem" the rest is 0 "gem", the instance is 0 and the entry is named gem0.
    auto blank = rest.find_first_of(" \t");
    if (blank == std::string_view::npos) return false;
    std::string_view inst = rest.substr(0, blank);
    std::string_view drv = trim(rest.substr(blank));
    // The length check stops a lone quote from counting as both the opening and the closing one,
    // and keeps size() - 2 below from wrapping.
    if (!all_digits(inst) || drv.size() < 2 || drv.front() != '"' || drv.back() != '"')
      return false;
    drv = drv.substr(1, drv.size() - 2);
    if (drv.empty()) return false;
    e.dev_type = field(drv);
    e.no = field(inst);
    e.location = field(phys);
    e.inst_name = field(std::string(drv) + std::string(inst));
    return true;
  });
}

DeviceList get_movkdb(const std::string& path) {
  return read_list(path, [](std::string_view l, DeviceEntry& e) {
    auto c1 = l.find(':');
    if (c1 == std::string_view::npos) return false;
    auto c2 = l.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return false;
    // The third colon is optional: "ge:0:slot1:x" gives the location "slot1", and without it the
    // location runs to the end of the line.
    auto c3 = l.find(':', c2 + 1);
    e.dev_type = field(trim(l.substr(0, c1)));
    e.no = field(trim(l.substr(c1 + 1, c2 - c1 - 1)));
    e.location = field(trim(l.substr(c2 + 1, c3 == std::string_view::npos ? c3 : c3 - c2 - 1)));
    // Only the type is required; the number and the location may be empty.
    return !e.dev_type.empty();
  });
}

// The result points into the list passed in, so it must not be used after that list is changed or
// destroyed.
const DeviceEntry* search_location_name(const DeviceList& inst, std::string_view location) {
  for (const auto& e : inst)
    if (e.location == location) return &e;
  return nullptr;
}

const DeviceEntry* search_inst_name(const DeviceList& list, std::string_view inst_name) {
  for (const auto& e : list)
    if (e.inst_name == inst_name) return &e;
  return nullptr;
}

DeviceList get_movkdb_info(const DeviceList& movk, const DeviceList& inst) {
  DeviceList out = movk;
  for (auto& e : out) {
    std::string name = conv_ge_device(e.dev_type, e.no);
    if (name.empty()) {
      // When no instance entry has this location either, the name stays empty and the entry is
      // still kept.
      if (const DeviceEntry* i = search_location_name(inst, e.location)) name = i->inst_name;
    }
    e.inst_name = name;
  }
  return out;
}

DeviceList get_device_info(const InstSources& src) {
  DeviceList inst = get_path_to_inst(src.path_to_inst);
  DeviceList movk = src.movkdb.empty() ? DeviceList{} : get_movkdb(src.movkdb);
  return get_movkdb_info(movk, inst);
}

namespace {
DeviceList sorted_by_inst(DeviceList l) {
  // The stable sort leaves entries with equal names, such as several empty ones, in their order in
  // the list.
  std::stable_sort(l.begin(), l.end(), [](const DeviceEntry& a, const DeviceEntry& b) {
    return cmp_inst_name(a.inst_name, b.inst_name) < 0;
  });
  return l;
}
}  // namespace

DeviceList select_device_info(const DeviceList& list, std::string_view dev_type) {
  DeviceList out;
  for (const auto& e : list)
    if (e.dev_type == dev_type) out.push_back(e);
  return sorted_by_inst(std::move(out));
}

DeviceList select_inst_name(const DeviceList& inst, std::string_view driver) {
  DeviceList out;
  for (const auto& e : inst)
    if (e.dev_type == driver) out.push_back(e);
  return sorted_by_inst(std::move(out));
}

void print_list(std::FILE* out, const DeviceList& list) { print_entries(out, list); }
void print_inst_list(std::FILE* out, const DeviceList& inst) { print_entries(out, inst); }
// Swapping with an empty temporary gives the storage back, whereas clear() would keep the
// capacity.
void free_list(DeviceList& list) { DeviceList().swap(list); }
void free_inst_list(DeviceList& inst) { DeviceList().swap(inst); }

// tolower is undefined for negative values other than EOF, so a plain char has to pass through
// unsigned char.
char Todown(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
void StrTodown(std::string& s) {
  for (char& c : s) c = Todown(c);
}
char ToUpper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
void StrToUpper(std::string& s) {
  for (char& c : s) c = ToUpper(c);
}

}  // namespace qlx::patrol
