#pragma once
// logview's pieces: its own option scan, the check of the file path and the time window.
#include <optional>
#include <string>
#include <string_view>

namespace qlx {

struct LogviewArgs {
  std::string file;     // -f
  std::string from;     // -A
  std::string to;       // -B
  bool window = false;  // -A or -B given
};

// Every "-" followed by "A", "B" or "f" takes the blank-delimited word after the letter;
// a later one overwrites an earlier one; other letters are ignored.
LogviewArgs parse_logview_args(std::string_view args);

// True when `real` (a path resolve_log_path gave) is the system log `root`/messages or one
// of its generations `root`/messages.N: the files operators may read through logview.
bool is_system_log(const std::string& real, const std::string& root);

// The real path of `given` when it names a regular file (or a file not yet there) below
// `root`: no ".." component, symbolic links resolved, the result still below root.
// nullopt with a reason otherwise.
std::optional<std::string> resolve_log_path(const std::string& given, const std::string& root,
                                            std::string& why);

// The ten-digit key MMDDhhmmss of a log line ("Jan  5 03:04:05 ..." or
// "2026-01-05T03:04:05.000000+00:00 ..."), or nullopt when it starts with neither form.
std::optional<long long> line_key(std::string_view line);

class LogWindow {
 public:
  enum class Verdict { Print, TooShort, NoMonth, Outside };
  explicit LogWindow(const LogviewArgs& a);
  bool all() const { return all_; }
  bool reverse() const { return reverse_; }
  // The line as read, with its line feed.
  Verdict judge(std::string_view line) const;

 private:
  bool all_ = true;
  bool reverse_ = false;
  long long from_ = 0, to_ = 0;
};

}  // namespace qlx
