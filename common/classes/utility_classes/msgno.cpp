// Message numbers of the class library's units and of the programs built on it.
#include <array>
#include <string>

#include "common/classes/utility_classes/tracelog.h"

namespace qlx::classlib {

namespace {

// Gives a source file, named without directory and extension, a block of numbers from base to base
// + range - 1.
struct MsgUnit {
  std::string_view name;
  int base;
  int range;
};

// The blocks must not overlap, or two units would share a number. For example, prenode covers
// 0x300 to 0x30F and prenode_list starts at 0x310.
constexpr std::array<MsgUnit, 25> kUnits{{
    {"analyzer_line_reader", 0x100, 16},
    {"analyzer_section_line_reader", 0x110, 16},
    {"parameter_analyzer", 0x120, 16},
    {"ini_analyzer", 0x130, 16},
    {"ini_generator", 0x140, 16},
    {"base_ini_data", 0x150, 16},
    {"analyzer_ini_data", 0x160, 16},
    {"global_info", 0x190, 32},
    {"analyzer_util", 0x1B0, 32},
    {"def_table_reader", 0x200, 16},
    {"collect_table_reader", 0x240, 16},
    {"prenode", 0x300, 16},
    {"prenode_list", 0x310, 16},
    {"prenode_list_iterator", 0x320, 16},
    {"prenode_list_util", 0x330, 32},
    {"prenode_dumper", 0x350, 16},
    {"MG_archive_stream", 0x600, 32},
    {"MG_archive_list", 0x620, 32},
    {"MG_archive_collector", 0x640, 64},
    {"system_info_collector", 0x700, 64},
    {"io_unit", 0x740, 32},
    {"get_usb_info", 0x770, 16},
    {"get_qtrp_info", 0x780, 32},
    {"get_software_info", 0x7A0, 16},
    {"get_pci_slot_info", 0x7C0, 16},
}};

// Lies above every block in the table, so it cannot be mistaken for a unit's number.
constexpr int kUnknownUnit = 0xFFF;
constexpr size_t kNameMax = 255;

}  // namespace

int get_msgno_from_filename(int local_number, std::string_view src_path) {
  std::string_view name = src_path;
  // A forward slash is looked for only when the path holds no backslash.
  size_t sep = name.rfind('\\');
  if (sep == std::string_view::npos) sep = name.rfind('/');
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  if (name.size() > kNameMax) name = name.substr(0, kNameMax);
  size_t dot = name.rfind('.');
  // Only the last extension is cut: "a.b.cpp" becomes "a.b".
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  for (const MsgUnit& unit : kUnits) {
    if (unit.name != name) continue;
    // Keeps a number from running into the next block: 16 in prenode would give 0x310. In
    // ini_analyzer.cpp, local number 2 gives 0x132.
    if (local_number < 0 || local_number >= unit.range) return kUnknownUnit;
    return unit.base + local_number;
  }
  return kUnknownUnit;
}

}  // namespace qlx::classlib
