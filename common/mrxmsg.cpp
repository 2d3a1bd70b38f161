// Monitor messages: one syslog line "MRX::ZNPKqlx:<text>" for the remote monitor.
#include "common/mrxmsg.h"
#include "common/sys.h"

#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>

namespace qlx {

namespace {

constexpr size_t kFieldMax = 99;   // serial number, model, serial field
constexpr size_t kTextMax = 2047;  // message text

std::mutex g_mrx_mutex;
// Kept between messages and used only under g_mrx_mutex. Each message rereads common.ini into it,
// so a key that has gone from the file keeps its last value.
MrxSettings g_settings;  // messages off until common.ini switches them on

// "<key>=%d" or "<key> = %d" at the start of the line: the key, optional blanks, "=",
// optional blanks, a decimal number (with sign).
std::optional<int> key_value(const std::string& line, const char* key) {
  size_t klen = std::strlen(key);
  if (line.compare(0, klen, key) != 0) return std::nullopt;
  size_t i = klen;
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  // This also rejects longer keys: for "enable", the line "enabled=1" has 'd' where "=" must
  // stand.
  if (i >= line.size() || line[i] != '=') return std::nullopt;
  ++i;
  auto v = sys::parse_leading_int(std::string_view(line).substr(i), INT_MIN, INT_MAX);
  if (!v) return std::nullopt;
  return static_cast<int>(v->value);
}

// The text between the line's first '>' and the next '<', when it has 2 to 99 characters.
std::optional<std::string> element_text(const std::string& line) {
  size_t gt = line.find('>');
  if (gt == std::string::npos) return std::nullopt;
  size_t lt = line.find('<', gt + 1);
  if (lt == std::string::npos) return std::nullopt;
  // For `<attr name="model">AB12</attr>` the first '>' closes the opening tag and the next '<'
  // starts the closing one, which leaves "AB12" with length 4. A text of one character counts as
  // no value.
  size_t len = lt - gt - 1;
  if (len < 2 || len > kFieldMax) return std::nullopt;
  return line.substr(gt + 1, len);
}

// Fills the format's "%s" in order with `values` ("%%" gives "%"); any other character,
// including a lone '%', is copied as it is. The values are never interpreted.
std::string substitute(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  auto it = values.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      if (format[i + 1] == 's') {
        // A "%s" beyond the last value is removed and nothing takes its place. Inserted text goes
        // straight to `out` and is not scanned again, so a '%' inside a value stays as it is.
        if (it != values.end()) out.append(*it++);
        ++i;
        continue;
      }
      if (format[i + 1] == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

int mrx_syslog_facility(int facility) {
  static const int kCodes[8] = {LOG_LOCAL0, LOG_LOCAL1, LOG_LOCAL2, LOG_LOCAL3,
                                LOG_LOCAL4, LOG_LOCAL5, LOG_LOCAL6, LOG_LOCAL7};
  return facility >= 0 && facility <= 7 ? kCodes[facility] : LOG_LOCAL0;
}

// A result of -1 leaves `s` untouched. 0 means only that the file could be opened, even if it has
// no [mrx] section or no usable value.
int check_config_file(MrxSettings& s) {
  const auto dir = sys::env("QLX_config");
  if (!dir) return -1;
  std::ifstream in(*dir + "/common.ini");
  if (!in) return -1;
  bool inside = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the first five characters are compared, so text after the bracket does no harm. A
    // second [mrx] block is read as well, and the last valid line of a key wins.
    if (line.compare(0, 5, "[mrx]") == 0) {
      inside = true;
      continue;
    }
    if (!line.empty() && line[0] == '[') {
      inside = false;
      continue;
    }
    if (!inside) continue;
    if (auto v = key_value(line, "enable"))
      s.enable = *v;
    else if (auto f = key_value(line, "facility"))
      s.facility = *f;
  }
  return 0;
}

// Both strings are emptied first, so after any failure the caller holds empty strings, not old
// values. 0 is also returned when the SYSTEM dev or its attributes are not found.
int get_serial_model(std::string& serial, std::string& model) {
  serial.clear();
  model.clear();
  const auto data = sys::env("QLX_data");
  if (!data) return -1;
  const std::string path =
      *data + (sys::env("QLX_SVTYPE") == "MB" ? "/MB/devconf_cur.xml" : "/devconf_cur.xml");
  std::ifstream in(path);
  if (!in) return -1;
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    if (line.find("<dev type=\"SYSTEM\"") != std::string::npos) {
      found = true;
      break;
    }
  }
  if (!found) return 0;
  // Goes on from the line after the SYSTEM dev and stops at the next line with "<dev", so that the
  // serial number or model of another device is not taken.
  while (std::getline(in, line)) {
    if (line.find("<attr name=\"S/N\"") != std::string::npos) {
      if (auto v = element_text(line)) serial = *v;
    } else if (line.find("<attr name=\"model\"") != std::string::npos) {
      if (auto v = element_text(line)) model = *v;
    } else if (line.find("<dev") != std::string::npos) {
      break;
    }
  }
  return 0;
}

int qlx_mrx_msg(std::string_view format, std::string_view arg) {
  if (format.empty()) return -1;
  MrxSettings s;
  {
    std::lock_guard<std::mutex> g(g_mrx_mutex);
    // The result is ignored on purpose of the fallback: when common.ini cannot be read, the
    // settings found last stay in force, or messages stay off if there were none.
    check_config_file(g_settings);
    // Works on a copy from here, so the lock is not held while the XML file is read and the
    // message is sent.
    s = g_settings;
  }
  if (s.enable == 0) return -2;

  std::string serial, model;
  get_serial_model(serial, model);
  // One byte more than gethostname may fill, and zeroed, so the name ends in NUL even if it was
  // cut off.
  char host[257] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';

  // Serial "A1" on host "h" gives `A1" hostname:"h`. The outer quotes are left to the caller's
  // format. The serial comes first, so the cut to 99 characters takes the end of the host name
  // before it touches the serial.
  std::string field = serial + "\" hostname:\"" + host;
  if (field.size() > kFieldMax) field.resize(kFieldMax);
  std::string text = substitute(format, {model, field, arg});
  // Cut before the prefix and the line feed are added, so a long text cannot push either of them
  // out.
  if (text.size() > kTextMax) text.resize(kTextMax);

  std::string line = "MRX::ZNPKqlx:" + text + "\n";
  ::syslog(LOG_NOTICE | mrx_syslog_facility(s.facility), "%s", line.c_str());
  return 0;
}

}  // namespace qlx
