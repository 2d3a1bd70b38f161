// Disk lookups in devconf_cur.xml (see aux_devconf.h).
#include "patrol/aux_devconf.h"

#include <cctype>
#include <fstream>

#include "patrol/patrol.h"

namespace qlx::patrol {

namespace {

constexpr size_t kLineMax = 4096;
constexpr int kAttrLines = 50;

// Only the character after the name is checked, not the one before it. A hit that runs on into a
// letter or digit is passed over and the search goes on, so a line holding "/dev/sdab" and then
// "/dev/sda" still matches "/dev/sda".
bool has_whole_name(std::string_view line, std::string_view name) {
  if (name.empty()) return false;
  for (size_t pos = line.find(name); pos != std::string_view::npos;
       pos = line.find(name, pos + 1)) {
    size_t end = pos + name.size();
    if (end >= line.size() || !std::isalnum(static_cast<unsigned char>(line[end]))) return true;
  }
  return false;
}

// The blank in front of the key keeps "name" from matching the end of a longer attribute name. An
// empty value gives an empty string; nullopt means that the attribute or its closing quote is
// absent.
std::optional<std::string> attribute(std::string_view line, std::string_view name) {
  std::string key = std::string(" ") + std::string(name) + "=\"";
  auto pos = line.find(key);
  if (pos == std::string_view::npos) return std::nullopt;
  pos += key.size();
  auto end = line.find('"', pos);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(pos, end - pos));
}

// The element text of an attr line: between the first ">" and the next "<".
std::string attr_value(std::string_view line) {
  auto gt = line.find('>');
  if (gt == std::string_view::npos) return {};
  auto lt = line.find('<', gt + 1);
  return std::string(line.substr(gt + 1, lt == std::string_view::npos ? lt : lt - gt - 1));
}

// The whole line leaves the stream before it is cut to 4095 characters, so the tail of a long line
// is lost to the searches but never returns as a line of its own.
bool next_line(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  if (line.size() > kLineMax - 1) line.resize(kLineMax - 1);
  return true;
}

enum class Kind { Port, LogicalDrive };

// Goes through the file once, with `line` always holding the next line not yet examined. A device
// line that qualifies is remembered only by its `phypath`, and the lines after it decide whether
// that is returned.
std::optional<std::string> find_config(const std::string& xml_path, std::string_view device,
                                       Kind kind) {
  std::ifstream in(xml_path);
  if (!in) return std::nullopt;
  const std::string open_tag =
      kind == Kind::Port ? "<dev type=\"Port\"" : "<dev type=\"LogicalDrive\"";
  std::string line;
  bool have = next_line(in, line);
  while (have) {
    auto phypath = attribute(line, "phypath");
    bool candidate = line.find(open_tag) != std::string::npos &&
                     line.find("/dev/sd") != std::string::npos && phypath &&
                     has_whole_name(line, device);
    // `candidate` and `phypath` must be worked out before this, because it overwrites `line`;
    // `phypath` is a copy and survives.
    have = next_line(in, line);
    if (!candidate) continue;
    for (int n = 0; have && n < kAttrLines; ++n) {
      // The line that ends the search stays in `line`, so the outer loop tests it as a device line
      // in its turn. Reading on here would skip that device.
      if (line.find("<dev ") != std::string::npos || line.find("</dev>") != std::string::npos)
        break;
      if (line.find("<attr ") != std::string::npos) {
        auto name = attribute(line, "name");
        if (kind == Kind::Port && name == "scsi_type" &&
            attr_value(line).find("HDD") != std::string::npos)
          return phypath;
        // The presence of a status attr is enough; its value is not looked at.
        if (kind == Kind::LogicalDrive && name == "status") return phypath;
      }
      have = next_line(in, line);
    }
  }
  return std::nullopt;
}

int check_using(Patrol& p, std::string_view device, std::string& phypath, Kind kind,
                const char* fn) {
  p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "T1110", {fn});
  // The caller's `phypath` is assigned only after a hit, so it keeps its old content when -1 is
  // returned.
  auto found = find_config(p.data_dir + "/devconf_cur.xml", device, kind);
  if (!found) {
    p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "T1101", {std::string(device), "not found"});
    p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "T1112", {fn});
    return -1;
  }
  phypath = *found;
  p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "D1620", {fn, phypath});
  p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "T1111", {fn});
  return 0;
}

}  // namespace

std::optional<std::string> find_singlesas_config(const std::string& xml_path,
                                                 std::string_view device) {
  return find_config(xml_path, device, Kind::Port);
}

std::optional<std::string> find_raid_config(const std::string& xml_path, std::string_view device) {
  return find_config(xml_path, device, Kind::LogicalDrive);
}

int disk_check_using_prefetch2(Patrol& p, std::string_view device, std::string& phypath) {
  return check_using(p, device, phypath, Kind::Port, "disk_check_using_prefetch2");
}

int raid_check_using_prefetch2(Patrol& p, std::string_view device, std::string& phypath) {
  return check_using(p, device, phypath, Kind::LogicalDrive, "raid_check_using_prefetch2");
}

}  // namespace qlx::patrol
