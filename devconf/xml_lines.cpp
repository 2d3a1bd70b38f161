/*
 * Builds the one-line elements of the device-configuration XML and picks values back out of such
 * lines by plain text search, without a parser. The builders put attribute values through
 * escape_attr and element text through escape_text, so a quote or line feed in a value cannot end
 * the attribute or split the line. The searches rely on this, and on the attribute order the
 * builders keep. They return views into the caller's line, with entities still undecoded, so a
 * result lives only as long as that text. No state is kept between calls.
 */
#include "devconf/xml_lines.h"

#include <cstring>

#include "common/sys.h"

namespace qlx::devconf {

Side side_from_env() { return sys::env("QLX_SVTYPE") == "MB" ? Side::MB : Side::SB; }

std::string side_dir(std::string_view base, Side side) {
  std::string d(base);
  if (side == Side::MB) d += "/MB";
  return d;
}

std::string side_file(std::string_view base, Side side, std::string_view name) {
  return side_dir(base, side) + "/" + std::string(name);
}

// Each input character is looked at once, so the ampersands of the entities written here are not
// escaped again. A second call would escape them: a<b becomes a&lt;b, then a&amp;lt;b. Pass raw
// text only.
std::string escape_text(std::string_view v, Escape set) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        // With Escape::Three both kinds of quote stay as they are; inside element text they end
        // nothing.
        if (set == Escape::Five)
          out += "&quot;";
        else
          out += c;
        break;
      case '\'':
        if (set == Escape::Five)
          out += "&apos;";
        else
          out += c;
        break;
      case '\n':
        out += "&#10;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The output holds neither a quote nor a line feed, so escaping a value twice gives the same
// result as once. Entities already in the value pass through unchanged, unlike in escape_text.
std::string escape_attr(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '"')
      out += "&quot;";
    else if (c == '\n')
      out += "&#10;";
    else
      out += c;
  }
  return out;
}

std::string indent(int depth) {
  // The test comes before the cast because a negative depth would turn into a huge size_t; zero
  // and below give no indentation.
  return std::string(depth > 0 ? 4 * static_cast<size_t>(depth) : 0, ' ');
}

std::string root_line(std::string_view date, std::string_view model) {
  return "<root date=\"" + escape_attr(date) + "\" model=\"" + escape_attr(model) + "\">";
}

std::string version_line(std::string_view module, std::string_view version) {
  if (version.empty()) version = kNoData;
  return "    <version module=\"" + escape_attr(module) + "\" version=\"" + escape_attr(version) +
         "\"/>";
}

namespace {
void add_attr(std::string& s, std::string_view name, std::string_view value) {
  s += ' ';
  s += name;
  s += "=\"";
  s += escape_attr(value);
  s += '"';
}
// Only an absent value drops the attribute; one that is present but empty is still written, as in
// label="".
void add_opt(std::string& s, std::string_view name, const std::optional<std::string>& value) {
  if (value) add_attr(s, name, *value);
}
}  // namespace

// The attribute order matters to readers: dev_type finds the type only directly after "<dev ", and
// find_attr with "path" would stop at phypath if that came first.
std::string dev_line(const DevLine& d, int depth, bool self_closing) {
  std::string s = indent(depth) + "<dev";
  add_attr(s, "type", d.type);
  add_opt(s, "id", d.id);
  add_opt(s, "path", d.path);
  add_opt(s, "phypath", d.phypath);
  add_opt(s, "label", d.label);
  add_opt(s, "degrade", d.degrade);
  s += self_closing ? "/>" : ">";
  return s;
}

std::string dev_close_line(int depth) { return indent(depth) + "</dev>"; }

std::string attr_line(const AttrLine& a, int depth, Escape text) {
  std::string s = indent(depth + 1) + "<attr";
  add_attr(s, "name", a.name);
  add_opt(s, "master", a.master);
  add_opt(s, "mlabel", a.mlabel);
  add_opt(s, "label", a.label);
  add_opt(s, "priority", a.priority);
  s += '>';
  s += escape_text(a.value, text);
  s += "</attr>";
  return s;
}

std::string error_line(const ErrorElement& e, std::string_view indentation, Escape text) {
  std::string s(indentation);
  s += "<error";
  add_attr(s, "type", e.type);
  add_attr(s, "detail", e.detail);
  add_opt(s, "eid", e.eid);
  add_attr(s, "date", e.date);
  add_attr(s, "level", e.level);
  s += '>';
  s += escape_text(e.text, text);
  s += "</error>";
  return s;
}

std::string menuitem_line(std::string_view arg, std::string_view msgid, std::string_view label) {
  std::string s = "<menuitem module=\"diag\" type=\"diag\"";
  add_attr(s, "arg", arg);
  add_attr(s, "msgid", msgid);
  s += '>';
  s += escape_text(label, Escape::Five);
  s += "</menuitem>";
  return s;
}

std::string path_component(std::string_view parent_path, std::string_view type,
                           std::string_view id) {
  std::string c(type);
  // substr cuts at the end of a shorter parent path, so such a path simply compares unequal.
  if (parent_path.substr(0, std::strlen(kServiceDriverPath)) == kServiceDriverPath) return c;
  if (!id.empty()) {
    c += '#';
    c += id;
  }
  return c;
}

// An empty parent and type SYSTEM give "/SYSTEM"; that parent with type CPU and id 0 gives
// "/SYSTEM/CPU#0".
std::string child_path(std::string_view parent_path, std::string_view type, std::string_view id) {
  std::string p(parent_path);
  p += '/';
  p += path_component(parent_path, type, id);
  return p;
}

int path_depth(std::string_view path) {
  int n = 0;
  for (size_t i = 0; i < path.size(); ++i)
    if (path[i] == '/' && i + 1 < path.size()) ++n;
  return n;
}

std::optional<std::string_view> find_attr(std::string_view line, std::string_view name) {
  std::string key(name);
  key += "=\"";
  size_t p = line.find(key);
  if (p == std::string_view::npos) return std::nullopt;
  size_t b = p + key.size();
  size_t e = line.find('"', b);
  if (e == std::string_view::npos) return std::nullopt;
  return line.substr(b, e - b);
}

std::optional<std::string_view> element_text(std::string_view line) {
  size_t gt = line.find('>');
  if (gt == std::string_view::npos) return std::nullopt;
  size_t lt = line.find('<', gt + 1);
  if (lt == std::string_view::npos) return std::nullopt;
  // When "<" follows ">" directly the result is an empty view, not nullopt, so callers can tell an
  // empty value from a missing one.
  return line.substr(gt + 1, lt - gt - 1);
}

std::optional<std::string_view> dev_type(std::string_view line) {
  constexpr std::string_view key = "<dev type=\"";
  size_t p = line.find(key);
  if (p == std::string_view::npos) return std::nullopt;
  size_t b = p + key.size();
  size_t e = line.find('"', b);
  if (e == std::string_view::npos) return std::nullopt;
  return line.substr(b, e - b);
}

bool is_self_closing_dev(std::string_view line) {
  if (!opens_dev(line)) return false;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.remove_suffix(1);
  // The size test guards the subtraction, which would wrap around on a line shorter than two
  // characters.
  return line.size() >= 2 && line.substr(line.size() - 2) == "/>";
}

std::optional<std::string_view> root_date(std::string_view line) {
  constexpr std::string_view key = kRootDatePrefix;
  // The prefix must stand at the very start, so an indented root line gives nullopt. An empty date
  // gives an empty view.
  if (line.substr(0, key.size()) != key) return std::nullopt;
  size_t e = line.find('"', key.size());
  if (e == std::string_view::npos) return std::nullopt;
  return line.substr(key.size(), e - key.size());
}

}  // namespace qlx::devconf
