#pragma once
// Lookups of a disk in the current device configuration (devconf_cur.xml): the Port device of
// a single SAS disk or the LogicalDrive device of a RAID disk, whose physical path goes into
// a parts file.
#include <optional>
#include <string>
#include <string_view>

namespace qlx::patrol {

class Patrol;

// The phypath value of the first device line of the kind (`<dev type="Port"` or
// `<dev type="LogicalDrive"`) that holds "/dev/sd", a phypath attribute and `device` (as a
// whole name: "/dev/sda" does not match "/dev/sdab"), when one of the attr lines that follow it
// (at most 50 lines of at most 4096 characters, up to the next dev line) is, for a Port, a
// scsi_type attr whose value holds "HDD", or, for a LogicalDrive, a status attr. nullopt
// when there is none or the file cannot be read.
std::optional<std::string> find_singlesas_config(const std::string& xml_path,
                                                 std::string_view device);
std::optional<std::string> find_raid_config(const std::string& xml_path, std::string_view device);

// The same for devconf_cur.xml in patrol's QLX_data: 0 with `phypath` set, or -1 (traced).
int disk_check_using_prefetch2(Patrol& p, std::string_view device, std::string& phypath);
int raid_check_using_prefetch2(Patrol& p, std::string_view device, std::string& phypath);

}  // namespace qlx::patrol
