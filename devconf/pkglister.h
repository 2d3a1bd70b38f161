#pragma once
// PkgLister: copies a device-configuration XML and writes, in place of the line that holds
// its keyword, a device of the keyword's type holding one device per installed package,
// from the TAB-separated output (name, version, vendor, license) of a shell command.
#include <optional>
#include <string>
#include <string_view>

namespace qlx::devconf {

struct PkgListerSettings {
  bool sleep = false;  // pauses on
  long sleep_cnt = 0;  // pause steps between two pauses
  long sleep_ms = 0;   // length of a pause
  std::string keyword, command, input, output;
};

// One output line of the package command made safe for the XML: the line feed removed,
// only the bytes 0x20 to 0x7E and TAB kept, the five XML characters as entities.
std::string clean_package_line(std::string_view line);

// The six lines of a package device (each ending in a line feed) for a cleaned line, with
// `ind` the indentation of the package device; nullopt for a line without TAB.
std::optional<std::string> package_device(std::string_view cleaned, std::string_view ind);

// The indentation of the keyword line: as many blanks as characters stand before its first
// "<" (the leading blanks of a line without "<").
std::string keyword_indent(std::string_view line);

// The whole program; argv as main receives it.
int pkglister_main(int argc, char** argv);

}  // namespace qlx::devconf
