#pragma once
// The device-configuration XML as its programs read and write it: line by line, one element
// per line, found by text searches. This unit holds the file names, the fixed line forms,
// the builders of the element lines, the path rule, the entity escaping and the searches
// that readers use.
#include <optional>
#include <string>
#include <string_view>

namespace qlx::devconf {

// ------------------------------------------------------------------ files

// Files in the side's data directory.
inline constexpr const char* kNewXml = "devconf_new.xml";
inline constexpr const char* kCurXml = "devconf_cur.xml";
inline constexpr const char* kSaveXml = "devconf_save.xml";
inline constexpr const char* kGoldenXml = "devconf_golden.xml";
inline constexpr const char* kCapturectlXml = "devconf_capturectl.xml";
inline constexpr const char* kNewTmpXml = "devconf_new_tmp.xml";
inline constexpr const char* kCurTmpXml = "devconf_cur_tmp.xml";
// In the side's temporary directory.
inline constexpr const char* kMergeTmpXml = "devconf_merge_tmp.xml";

enum class Side { SB, MB };

// MB when QLX_SVTYPE is exactly "MB", otherwise SB.
Side side_from_env();
// `base` itself for SB, `base`/MB for MB (for QLX_data and QLX_temp alike).
std::string side_dir(std::string_view base, Side side);
// The side's directory joined with a file name.
std::string side_file(std::string_view base, Side side, std::string_view name);

// ------------------------------------------------------------------ fixed lines

inline constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"shift_jis\" ?>";
inline constexpr const char* kDeclarationPrefix = "<?xml version=";
inline constexpr const char* kRootPrefix = "<root";
inline constexpr const char* kRootDatePrefix = "<root date=\"";
inline constexpr const char* kRootEnd = "</root>";
inline constexpr const char* kModel = "IA";
inline constexpr const char* kNoData = "NO DATA";
inline constexpr const char* kTopClose = "    </dev>";
inline constexpr const char* kQlxDev = "    <dev type=\"QLX\" path=\"/QLX\">";
inline constexpr const char* kUnknownDev = "    <dev type=\"unknown\" path=\"/unknown\">";
inline constexpr const char* kHostnameDev = "<dev type=\"hostname\"";
inline constexpr const char* kServiceDriverPath = "/SYSTEM/SOFTWARE/Service_Driver";
inline constexpr const char* kMasterstatusDev =
    "<dev type=\"masterstatus\" label=\"I0661:The master configuration is created from a different version of QLX.\" path=\"/SYSTEM/masterstatus\">";
inline constexpr const char* kDevconfVersion = "3.6.1-100407162353";

// ------------------------------------------------------------------ escaping

enum class Escape {
  Three,  // & < >            (parts)
  Five,   // & < > " '        (PkgLister)
};
// Element text: the characters of the set as entities. A line feed is written "&#10;" so
// that a value never splits its element's line.
std::string escape_text(std::string_view value, Escape set = Escape::Five);
// Attribute values: a double quote (which would end the value for every reader) as
// "&quot;", a line feed as "&#10;"; nothing else changes.
std::string escape_attr(std::string_view value);

// ------------------------------------------------------------------ line builders
// Every builder returns the line without its line feed.

// Four blanks per level.
std::string indent(int depth);

// `<root date="%s" model="%s">`
std::string root_line(std::string_view date, std::string_view model = kModel);
// `    <version module="%s" version="%s"/>`; an empty value is written "NO DATA".
std::string version_line(std::string_view module, std::string_view version);

// A device's start tag: type first, then id, path, phypath, label and degrade when present.
struct DevLine {
  std::string type;
  std::optional<std::string> id, path, phypath, label, degrade;
};
// Indented by its depth (the number of components of its path), self-closing when asked.
std::string dev_line(const DevLine& dev, int depth, bool self_closing = false);
std::string dev_close_line(int depth);

// `<attr name="%s" ...>value</attr>`, indented 4 × depth + 4 for a device at `depth`.
struct AttrLine {
  std::string name;
  std::optional<std::string> label, priority, master, mlabel;
  std::string value;
};
std::string attr_line(const AttrLine& attr, int depth, Escape text = Escape::Five);

// `<error type="%s" detail="%s" eid="%s" date="%s" level="%s">text</error>` (eid optional).
struct ErrorElement {
  std::string type, detail;
  std::optional<std::string> eid;
  std::string date, level, text;
};
std::string error_line(const ErrorElement& e, std::string_view indentation,
                       Escape text = Escape::Three);

// `<menuitem module="diag" type="diag" arg="%s" msgid="%s">%s</menuitem>`
std::string menuitem_line(std::string_view arg, std::string_view msgid, std::string_view label);

// ------------------------------------------------------------------ path rule

// A device's path component: the type, then "#" and the id when the id is not empty;
// below the Service_Driver device (a parent path beginning with kServiceDriverPath) the
// type alone.
std::string path_component(std::string_view parent_path, std::string_view type,
                           std::string_view id);
// The device's path: the parent's path ("" at top level), "/" and its component.
std::string child_path(std::string_view parent_path, std::string_view type, std::string_view id);
// The number of components of a path ("/SYSTEM/CPU#0" has 2).
int path_depth(std::string_view path);

// ------------------------------------------------------------------ searches

// The value of attribute `name`: the text after the first `name="` up to the next double
// quote; nullopt without it or without the closing quote. (A search for path finds the
// first of path and phypath, which is why writers put path first.)
std::optional<std::string_view> find_attr(std::string_view line, std::string_view name);
// The text between the line's first ">" and the next "<" (an attr's value), nullopt when
// either is missing.
std::optional<std::string_view> element_text(std::string_view line);
// The device type of a line holding `<dev type="X"`.
std::optional<std::string_view> dev_type(std::string_view line);

inline bool contains(std::string_view line, std::string_view what) {
  return line.find(what) != std::string_view::npos;
}
inline bool is_declaration(std::string_view line) {
  return line.substr(0, 14) == kDeclarationPrefix;
}
inline bool is_root_line(std::string_view line) { return line.substr(0, 5) == kRootPrefix; }
inline bool is_root_end(std::string_view line) { return line.substr(0, 7) == kRootEnd; }
inline bool opens_dev(std::string_view line) { return contains(line, "<dev "); }
inline bool closes_dev(std::string_view line) { return contains(line, "</dev>"); }
inline bool is_attr(std::string_view line) { return contains(line, "<attr "); }
// A device written as one self-closing line: "<dev " and a line ending in "/>".
bool is_self_closing_dev(std::string_view line);
// The date of a root line beginning `<root date="`.
std::optional<std::string_view> root_date(std::string_view line);

}  // namespace qlx::devconf
