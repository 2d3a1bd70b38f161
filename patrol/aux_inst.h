#pragma once
// Device-instance lists: the instance list of path_to_inst ("<physical path>" <instance>
// "<driver>" lines), the device database of the movk tool ("<type>:<number>:<location>"
// lines) and the lookups between them. An entry holds four texts of at most 256 characters.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace qlx::patrol {

struct DeviceEntry {
  std::string dev_type;   // device type (path_to_inst: the driver)
  std::string no;         // number (path_to_inst: the instance)
  std::string location;   // location (path_to_inst: the physical path)
  std::string inst_name;  // instance name, e.g. "gem0"
};
using DeviceList = std::vector<DeviceEntry>;

// Where the lists are read from (tests point them at fixtures).
struct InstSources {
  std::string path_to_inst = "/etc/path_to_inst";
  std::string movkdb;  // the movk tool's database; no default
};

// The instance name of a network device type: "pci-gem" gives "gem<no>", "vge" "vge<no>" and
// "ge" "ge<no>"; any other type an empty text.
std::string conv_ge_device(std::string_view dev_type, std::string_view no);
// Orders instance names by their driver name, then by their instance number.
int cmp_inst_name(std::string_view a, std::string_view b);

// The lists; empty when the file cannot be read. Lines that are empty, begin with "#" or are
// not in the form are skipped.
DeviceList get_path_to_inst(const std::string& path);
DeviceList get_movkdb(const std::string& path);
// The movk entries with their instance names: a network type through conv_ge_device, any
// other from the path_to_inst entry of the same location.
DeviceList get_movkdb_info(const DeviceList& movk, const DeviceList& inst);
DeviceList get_device_info(const InstSources& src);

// Entries of one device type / of one driver, sorted by instance name.
DeviceList select_device_info(const DeviceList& list, std::string_view dev_type);
DeviceList select_inst_name(const DeviceList& inst, std::string_view driver);
// The first entry of the location / of the instance name, or nullptr.
const DeviceEntry* search_location_name(const DeviceList& inst, std::string_view location);
const DeviceEntry* search_inst_name(const DeviceList& list, std::string_view inst_name);

// One line per entry: "dev_type = %s,      no = %s,      location = %s     inst_name = %s\n".
void print_list(std::FILE* out, const DeviceList& list);
void print_inst_list(std::FILE* out, const DeviceList& inst);
void free_list(DeviceList& list);
void free_inst_list(DeviceList& inst);

char Todown(char c);
void StrTodown(std::string& s);
char ToUpper(char c);
void StrToUpper(std::string& s);

}  // namespace qlx::patrol
