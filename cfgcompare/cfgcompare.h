#pragma once
// cfgcompare: compares a master device-configuration XML with a current one and builds the
// merged configuration: the current file with CHANGED, SURPLUS and DEGRADED marks, the
// master's values on changed attributes and the master-only devices inserted.
//
// The unit works on whole files held in memory. Everything that can fail (reading, the
// validity checks) happens before the merge; the merge itself cannot fail.
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/trace.h"

namespace qlx::devconf::cfgcompare {

inline constexpr const char* kUsage = "Usage: cfgcompare master current [config]";
inline constexpr const char* kMsgChanged =
    "1031:configuration is changed,(model:\"%s\" serial:\"%s\")";
inline constexpr const char* kMsgNotChanged =
    "1030:configuration is not changed,(model:\"%s\" serial:\"%s\")";

inline constexpr int kExitSame = 0;
inline constexpr int kExitChanged = 1;
inline constexpr int kExitError = 2;

inline constexpr size_t kMaxPathEntries = 100;
inline constexpr size_t kMaxAttrEntries = 100;
inline constexpr size_t kMaxAttrName = 63;
inline constexpr size_t kConfLineMax = 2047;

// Where the unit reports: the trace (may be absent or not initialised) and, for the few
// lines that also go to standard error, a stream (may be null).
struct Log {
  Trace* trace = nullptr;
  std::FILE* err = nullptr;
  // Debug mode: the walk's debug text ("print_devlines(...)" and the attribute comments)
  // goes to the trace. It never enters the merged configuration.
  bool debug = false;
};

// ------------------------------------------------------------------ line tables

// What a line holds, found in one pass over its "<" characters.
enum LineKind : unsigned char {
  kDevLine = 1,    // "<dev "
  kCloseLine = 2,  // "</dev>"
  kAttrLine = 4,   // "<attr "
};
unsigned char line_kind(std::string_view line);

// A file split at line feeds. A carriage return ends a line's text wherever it stands;
// text after the last line feed is not a line.
class LineTable {
 public:
  LineTable() = default;
  explicit LineTable(std::string_view text);
  // Takes over `size` bytes at `text`; `expected_lines`: room to reserve for the table (the
  // number of line feeds, when known).
  LineTable(std::unique_ptr<char[]> text, size_t size, size_t expected_lines);
  LineTable(const LineTable&) = delete;
  LineTable& operator=(const LineTable&) = delete;
  LineTable(LineTable&&) = default;
  LineTable& operator=(LineTable&&) = default;

  size_t size() const { return lines_.size(); }
  std::string_view operator[](size_t i) const { return lines_[i]; }
  // The LineKind bits of line i.
  unsigned char kind(size_t i) const { return kinds_[i]; }
  // Turns the self-closing device line i into an opening line: its final "/>" becomes ">"
  // (blanks after it are dropped).
  void open_self_closing(size_t i);

 private:
  void split(size_t expected_lines);
  std::unique_ptr<char[]> text_;  // on the heap: the views survive moves
  size_t size_ = 0;
  std::vector<std::string_view> lines_;
  std::vector<unsigned char> kinds_;
};

// ------------------------------------------------------------------ exclusion file

class Exclusions {
 public:
  // Parses the text of an exclusion file: "[PATH]" and "[ATTR]" (letter case ignored)
  // start their sections, lines before the first section and empty lines are ignored.
  // Overflowing entries are traced and dropped.
  static Exclusions parse(std::string_view text, const Log& log);

  // The device path begins with a [PATH] entry (letter case counts).
  bool path_excluded(std::string_view path) const;
  // The attribute line holds name="<entry>" for an [ATTR] entry (letter case ignored), or
  // NAME="WQM in any letter case.
  bool attr_excluded(std::string_view attr_line) const;

  const std::vector<std::string>& paths() const { return paths_; }
  const std::vector<std::string>& attrs() const { return attrs_; }

 private:
  std::vector<std::string> paths_;
  std::vector<std::string> attrs_;
};

// ------------------------------------------------------------------ line readers

// The value of attribute `name` on an element line, found as a whole attribute name (the
// character before it is a blank or a tab), so that label is never read from mlabel.
std::optional<std::string_view> word_attr(std::string_view line, std::string_view name);
// The path value as every reader finds it: the text after the first `path="` (which is
// phypath's when phypath stands first) up to the next double quote.
std::optional<std::string_view> path_of(std::string_view dev_line);
// The word after "version" in the value of the first QLX version line before the first
// device; empty when there is none.
std::string qlx_version(const LineTable& file);
// The depth of a device line: the number of "/" in its path (a trailing "/" removed),
// plus 1 when the path does not begin with "/", minus 1 when the id holds a "/";
// nullopt when the line has no path attribute.
std::optional<int> dev_depth(std::string_view dev_line);
// "/A/B/C" -> "/A/B"; "/A" -> "".
std::string_view parent_path(std::string_view path);
// `path` lies below `base`: base is empty, or path begins with base followed by "/".
bool lies_below(std::string_view path, std::string_view base);

// ------------------------------------------------------------------ comparison

struct Device {
  size_t line = 0;                       // index in the line table
  std::optional<std::string_view> path;  // nullopt: the line has no path attribute
  int partner = -1;                      // index of the paired device in the other file
};

// One file ready for the merge: its lines and device index.
struct Config {
  LineTable lines;
  std::vector<Device> devs;  // every line holding "<dev ", in file order
};

// Builds the device index (self-closing lines become opening lines).
Config index_config(LineTable lines);

// Pairs the devices of both files by path, forward only: the first devices form the first
// pair; every later master device takes the first current device after the current
// device of the last pair with exactly the same path. Devices without path stay
// unpaired (traced as "Warning:no path attribute.(%s)").
void pair_devices(Config& master, Config& current, const Log& log);

// The pairing as "common:old-%d:%s" and "common:new-%d:%s" lines, one couple per pair.
std::string dump_pairs(const Config& master, const Config& current);

struct MergeResult {
  std::string out;       // the merged configuration (empty when it went to a Flush)
  bool changed = false;  // a CHANGED, DEGRADED or SURPLUS mark was written
};

// Receives the merged configuration piece by piece, in order.
using Flush = std::function<void(std::string_view)>;

// The merged configuration of two paired configurations. `now` is the date written into
// the masterstatus device.
// With `flush`, the configuration is handed over in pieces as the walk goes instead of
// being collected in `out`.
MergeResult merge(const Config& master, const Config& current, const Exclusions& excl,
                  std::string_view now, const Log& log, const Flush& flush = {});

// ------------------------------------------------------------------ the program

// The whole program behind main: arguments (without the program name), the environment
// read through getenv (QLX_log, DEBUG_MODE). Writes the merged configuration to `out_fd`.
int run(const std::vector<std::string>& args, int out_fd);

}  // namespace qlx::devconf::cfgcompare
