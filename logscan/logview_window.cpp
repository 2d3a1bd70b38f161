// logview's option scan, path check and time window.
#include "logscan/logview_window.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/sys.h"
#include "logscan/logstamp.h"
#include "modules/frame.h"

namespace qlx {

namespace {

// Decides which file may be read and which of its lines fall in the asked time window. The options
// are scanned into a LogviewArgs, whose file name goes through resolve_log_path and then
// is_system_log, while its two bounds set up a LogWindow. That object does not change after
// construction, and judge gives a verdict for one line at a time from the line's key.
bool has_dotdot(std::string_view p) {
  size_t i = 0;
  // Running up to and including p.size() also covers the component after the last slash. Only a
  // whole ".." counts, so "a..b" passes.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

bool below(const std::string& path, const std::string& root) {
  // The closing slash keeps "/var/logs/x" from counting as below "/var/log".
  std::string r = root;
  if (r.empty() || r.back() != '/') r += '/';
  return path.size() > r.size() && path.compare(0, r.size(), r) == 0;
}

}  // namespace

LogviewArgs parse_logview_args(std::string_view args) {
  LogviewArgs a;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != '-') continue;
    switch (args[i + 1]) {
      case 'A':
        a.from = frame_word(args, i + 2, 127);
        a.window = true;
        break;
      case 'B':
        a.to = frame_word(args, i + 2, 127);
        a.window = true;
        break;
      case 'f':
        a.file = frame_word(args, i + 2, 511);
        break;
      default:
        break;
    }
  }
  return a;
}

std::optional<std::string> resolve_log_path(const std::string& given, const std::string& root,
                                            std::string& why) {
  if (given.empty()) {
    why = "no file name";
    return std::nullopt;
  }
  if (has_dotdot(given)) {
    why = "the path holds \"..\"";
    return std::nullopt;
  }
  // The root is resolved too, since a root that is itself a link would never be a prefix of a
  // resolved path.
  const std::string real_root = sys::real_path(root).value_or(root);
  std::optional<std::string> real = sys::real_path(given);
  if (!real) {
    // errno must be read before any other call can change it.
    if (errno != ENOENT) {
      why = "the path cannot be resolved";
      return std::nullopt;
    }
    // A file that is not there: its directory decides; opening it then fails as usual.
    size_t slash = given.rfind('/');
    std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : given.substr(0, slash));
    std::string name = slash == std::string::npos ? given : given.substr(slash + 1);
    auto rd = sys::real_path(dir);
    if (!rd || name.empty()) {
      why = "the path cannot be resolved";
      return std::nullopt;
    }
    real = *rd + "/" + name;
    if (!below(*real, real_root)) {
      why = "the file is not below " + root;
      return std::nullopt;
    }
    return real;
  }
  if (!below(*real, real_root)) {
    why = "the file is not below " + root;
    return std::nullopt;
  }
  struct stat st {};
  if (::stat(real->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return std::nullopt;
  }
  return real;
}

bool is_system_log(const std::string& real, const std::string& root) {
  const std::string base = sys::real_path(root).value_or(root) + "/messages";
  if (real == base) return true;
  // Needs at least one character after "messages.", and the loop below wants digits alone:
  // "messages.1" passes, "messages.1.gz" does not.
  if (real.size() <= base.size() + 1 || real.compare(0, base.size() + 1, base + ".") != 0)
    return false;
  for (size_t i = base.size() + 1; i < real.size(); ++i)
    if (real[i] < '0' || real[i] > '9') return false;
  return true;
}

std::optional<long long> line_key(std::string_view line) { return logstamp::line_key(line); }

LogWindow::LogWindow(const LogviewArgs& a) {
  all_ = !a.window;
  if (all_) return;
  reverse_ = false;
  for (size_t i = 0; i < 10; ++i) {
    // The bounds are compared as text, a missing character counting as 0. From 1231 to 0101 is
    // reversed and wraps over the new year. With -A alone the empty end also sorts first, so the
    // window is reversed and runs from that time on.
    unsigned char f = i < a.from.size() ? static_cast<unsigned char>(a.from[i]) : 0;
    unsigned char t = i < a.to.size() ? static_cast<unsigned char>(a.to[i]) : 0;
    if (f != t) {
      reverse_ = f > t;
      break;
    }
    if (f == 0) break;
  }
  from_ = logstamp::leading_number(a.from);
  to_ = logstamp::leading_number(a.to);
}

LogWindow::Verdict LogWindow::judge(std::string_view line) const {
  // 25 characters of text or fewer; the line feed is not text.
  std::string_view text = line;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // This test precedes the one for all_, so short lines are dropped even without a window.
  if (text.size() <= 25) return Verdict::TooShort;
  if (all_) return Verdict::Print;
  auto key = line_key(line);
  if (!key) return Verdict::NoMonth;
  // Both ends belong to the window.
  bool in = reverse_ ? (*key >= from_ || *key <= to_) : (*key >= from_ && *key <= to_);
  return in ? Verdict::Print : Verdict::Outside;
}

}  // namespace qlx
