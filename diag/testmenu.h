#pragma once
// testmenu, the filter that adds the diagnostics menu to the device-configuration XML: the
// diag version line after the first version line, and under the CPU, memory and disk devices
// the menu items of diag.conf. A filter never withholds the XML: on every failure the input
// is copied unchanged and the exit code is 0.
#include <string>
#include <string_view>

#include "diag/menu.h"

namespace qlx::diag {

// The filtered XML. With `pn` only the version line is added.
std::string testmenu_filter(std::string_view xml, const MenuConf& conf, bool pn);

// True when the value of a RAID drive's status attribute line holds one of the words of a
// working drive ("Online", "Optimal", "ok", ...), compared as whole words.
bool raid_status_ok(std::string_view line);

// The whole program; the exit code (always 0).
int testmenu_main(int argc, char** argv);

}  // namespace qlx::diag
