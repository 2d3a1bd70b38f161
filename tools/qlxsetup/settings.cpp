#include "tools/qlxsetup/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/event.h"
#include "common/qlx_format.h"
#include "common/subprocess.h"
#include "common/sys.h"

namespace qlx::setup {

namespace {

// Settings files are small; anything larger than this is not one of ours.
constexpr size_t kFileMax = 4 << 20;

// The lines of a text, each with its line feed (the last one may have none).
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t e = s.find('\n', pos);
    size_t end = e == std::string_view::npos ? s.size() : e + 1;
    lines.push_back(s.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

// A line without its line feed.
std::string_view body(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

// A line without its line feed and a carriage return before it, as patrol reads it.
std::string_view trimmed(std::string_view line) {
  line = body(line);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Line-pair files: lines that are empty or begin with "#" are skipped, and a line that
// begins with "[" is a header.
bool skipped_line(std::string_view line) {
  std::string_view t = trimmed(line);
  return t.empty() || t.front() == '#';
}
bool header_line(std::string_view line) { return !line.empty() && line.front() == '['; }

// The index of the value line of the header at i: the next line that is not skipped,
// unless that is a header or there is none.
std::optional<size_t> value_line(const std::vector<std::string_view>& lines, size_t i) {
  size_t j = i + 1;
  while (j < lines.size() && skipped_line(lines[j])) ++j;
  if (j >= lines.size() || header_line(lines[j])) return std::nullopt;
  return j;
}

size_t row_index(std::string_view name) {
  for (size_t i = 0; i < kRowCount; ++i)
    if (kRows[i].name == name) return i;
  std::abort();  // the names used below are all in the table
}

const size_t kPatrolTimeout = row_index("patrol/timeout");
const size_t kThermal = row_index("thermal/threshold");
const size_t kPeriodPadiag = row_index("period/padiag");
const size_t kMrxReport = row_index("mrx/report");

// The leading decimal digits of s as a number (0 when there are none), capped at max.
unsigned long long leading_number(std::string_view s, unsigned long long max) {
  unsigned long long n = 0;
  for (char c : s) {
    if (!is_digit(c)) break;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > max) return max;
  }
  return n;
}

bool has_control_char(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// common.ini: the section the monitor-message switch lives in.
bool enters_mrx(std::string_view line) { return line.substr(0, 5) == "[mrx]"; }
std::optional<std::string_view> enable_value(std::string_view line) {
  for (std::string_view key : {"enable = ", "enable="})
    if (line.substr(0, key.size()) == key) return trimmed(line.substr(key.size()));
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// list

void list_timer_jobs(std::string_view content, Values& v) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  for (std::string_view line : split_lines(content)) {
    if (!line.empty() && line.front() == '#') continue;
    size_t p = 0;
    std::string times;
    int words = 0;
    for (; words < 5; ++words) {
      while (p < line.size() && space(line[p])) ++p;
      size_t start = p;
      while (p < line.size() && !space(line[p])) ++p;
      if (p == start) break;
      if (words > 0) times += '_';
      times += line.substr(start, p - start);
    }
    if (words < 5) continue;
    while (p < line.size() && space(line[p])) ++p;
    size_t start = p;
    while (p < line.size() && line[p] != ' ' && line[p] != '\n') ++p;
    std::string_view command = line.substr(start, p - start);
    if (command.empty()) continue;
    for (size_t r = 0; r < kRowCount; ++r) {
      if (kRows[r].file == File::TimerJobs && contains(command, kRows[r].locator)) {
        v[r] = times;
        break;
      }
    }
  }
}

void list_line_pairs(std::string_view content, File file, Values& v) {
  const auto lines = split_lines(content);
  for (size_t i = 0; i < lines.size();) {
    std::string_view line = lines[i];
    std::optional<size_t> row;
    if (line.empty() || line.front() != '#') {
      for (size_t r = 0; r < kRowCount; ++r) {
        if (kRows[r].file == file && !v[r] && contains(line, kRows[r].locator)) {
          row = r;
          break;
        }
      }
    }
    std::optional<size_t> j = row ? value_line(lines, i) : std::nullopt;
    if (!j) {
      ++i;
      continue;
    }
    std::string_view text = trimmed(lines[*j]);
    switch (kRows[*row].kind) {
      case Kind::OnOffUp:
      case Kind::OnOffLow:
        if (text == "ON" || text == "on") v[*row] = "1";
        if (text == "OFF" || text == "off") v[*row] = "0";
        break;
      case Kind::Text:
        if (*row == kPatrolTimeout)
          v[*row] = std::to_string(leading_number(text, UINT_MAX));
        else
          v[*row] = std::string(text);
        break;
    }
    i = *j + 1;
  }
}

void list_thermal(std::string_view content, Values& v) {
  const auto lines = split_lines(content);
  if (!lines.empty() && is_digit(lines.front().front()))
    v[kThermal] = std::string(trimmed(lines.front()));
}

void list_common_ini(std::string_view content, Values& v) {
  bool in_mrx = false;
  for (std::string_view line : split_lines(content)) {
    if (line.front() == '[') {
      in_mrx = enters_mrx(line);
      continue;
    }
    if (!in_mrx || line.front() == '#' || line.front() == ';') continue;
    if (auto value = enable_value(line)) {
      v[kMrxReport] = std::string(*value);
      return;
    }
  }
}

std::string format_list(const Values& v) {
  std::string out;
  for (size_t r = 0; r < kRowCount; ++r) {
    out += kRows[r].name;
    out += '=';
    out += v[r] && !v[r]->empty() ? *v[r] : "#";
    out += '\n';
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// set

std::optional<size_t> find_row(std::string_view arg) {
  for (size_t r = 0; r < kRowCount; ++r) {
    const std::string_view name = kRows[r].name;
    if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=')
      return r;
  }
  return std::nullopt;
}

bool valid_timer_value(std::string_view v) {
  if (v == "#") return true;
  int fields = 0;
  size_t pos = 0;
  for (;;) {
    size_t e = v.find('_', pos);
    std::string_view f =
        v.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
    if (f.empty() || f.find_first_not_of("0123456789*,/-") != std::string_view::npos) return false;
    ++fields;
    if (e == std::string_view::npos) break;
    pos = e + 1;
  }
  return fields == 5;
}

Request parse_set(const std::vector<std::string>& args) {
  Request req;
  for (const std::string& arg : args) {
    std::optional<size_t> r = find_row(arg);
    if (!r) continue;
    const Row& row = kRows[*r];
    std::string value = arg.substr(row.name.size() + 1);
    bool ok = value.size() <= kValueMax && !has_control_char(value);
    if (ok && row.file == File::TimerJobs) ok = valid_timer_value(value);
    // A value line beginning so would be read as a comment or a header, never as the value.
    if (ok && (row.file == File::PatEnv || row.file == File::Padiag))
      ok = !value.starts_with('#') && !value.starts_with('[');
    if (ok && *r == kPatrolTimeout) ok = sys::parse_uint(value, UINT_MAX).has_value();
    if (ok && *r == kThermal && !value.empty() && is_digit(value.front()))
      ok = leading_number(value, static_cast<unsigned long long>(INT_MAX) + 1) <= INT_MAX;
    if (!ok) {
      req.refused.push_back(arg);
      continue;
    }
    switch (row.kind) {
      case Kind::OnOffUp:
        value = value.starts_with('1') ? "ON" : "OFF";
        break;
      case Kind::OnOffLow:
        value = value.starts_with('1') ? "on" : "off";
        break;
      case Kind::Text:
        if (row.file == File::TimerJobs)
          for (char& c : value)
            if (c == '_') c = ' ';
        break;
    }
    req.values[*r] = std::move(value);
  }
  req.padiag_cancel = req.values[kPeriodPadiag] && req.values[kPeriodPadiag]->starts_with('#');
  return req;
}

std::string rewrite_timer_jobs(std::string_view content, const Values& v) {
  std::string out;
  out.reserve(content.size() + 64);
  for (std::string_view line : split_lines(content)) {
    std::string_view b = body(line);
    bool replaced = false;
    for (size_t r = 0; r < kRowCount && !replaced; ++r) {
      if (kRows[r].file != File::TimerJobs || !v[r] || !contains(b, kRows[r].locator)) continue;
      std::string job = *v[r] + ' ' + std::string(kRows[r].locator);
      if (job != b) {
        out += job + '\n';
        replaced = true;
      } else {
        break;
      }
    }
    if (!replaced) out += line;
  }
  return out;
}

std::string rewrite_line_pairs(std::string_view content, File file, const Values& v) {
  const auto lines = split_lines(content);
  std::string out;
  out.reserve(content.size() + 64);
  for (size_t i = 0; i < lines.size();) {
    std::string_view line = lines[i];
    out += line;
    std::optional<size_t> row;
    if (line.front() != '#') {
      for (size_t r = 0; r < kRowCount; ++r) {
        if (kRows[r].file == file && v[r] && contains(line, kRows[r].locator)) {
          row = r;
          break;
        }
      }
    }
    if (!row) {
      ++i;
      continue;
    }
    const std::string& value = *v[*row];
    if (std::optional<size_t> j = value_line(lines, i)) {
      for (size_t k = i + 1; k < *j; ++k) out += lines[k];
      if (trimmed(lines[*j]) == value)
        out += lines[*j];
      else
        out += value + '\n';
      i = *j + 1;
    } else {
      // A header without a value line (another header or the end follows): the value is
      // put right under it, so that no header is ever overwritten.
      if (line.back() != '\n') out += '\n';
      out += value + '\n';
      ++i;
    }
  }
  return out;
}

std::string rewrite_common_ini(std::string_view content, const Values& v) {
  if (!v[kMrxReport]) return std::string(content);
  const std::string wanted = "enable=" + *v[kMrxReport];
  std::string out;
  out.reserve(content.size() + 16);
  bool in_mrx = false;
  for (std::string_view line : split_lines(content)) {
    if (line.front() == '[') in_mrx = enters_mrx(line);
    if (in_mrx && line.front() != '#' && line.front() != ';' && enable_value(line) &&
        body(line) != wanted) {
      out += wanted + '\n';
      continue;
    }
    out += line;
  }
  return out;
}

std::optional<std::string> thermal_content(std::string_view value) {
  if (value.empty() || !is_digit(value.front())) return std::nullopt;
  return std::to_string(static_cast<int>(leading_number(value, INT_MAX)));
}

// ---------------------------------------------------------------------------------------
// The program

namespace {

// A failure: an event for qlxd (and its operators), and the same text on standard error
// for a run by hand.
void report(const char* fmt, ...) QLX_PRINTF(1, 2);
void report(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  event_text(text);
  std::fputs(text.c_str(), stderr);
}

struct Paths {
  std::string timer_jobs, pat_env, thermal, padiag, common_ini;
  std::string temp, bin;
  static Paths from_env() {
    sys::Dirs d = sys::Dirs::from_env_or_defaults();
    return {d.config + "/timer_jobs",
            d.data + "/pat_env0.ini",
            d.data + "/thermal_threshold",
            d.data + "/padiag.ini",
            d.config + "/common.ini",
            d.temp,
            d.bin};
  }
};

// Reads a settings file; a failure sends the open-failure event.
std::optional<std::string> read_setting_file(const std::string& path) {
  auto r = sys::read_file(path, {.max_size = kFileMax});
  if (!r) {
    report("E0000:failed to open \"%s\", errno=%d\n", path.c_str(), r.error().code);
    return std::nullopt;
  }
  return std::move(r).value();
}

// Writes data over dst in place, so that the file keeps its inode, owner and mode (it is
// created with create_mode when missing). When the write fails half-way, the old content
// is put back. src names where the data came from, for the failure event.
void copy_in_place(const std::string& src, std::string_view data, const std::string& dst,
                   const std::optional<std::string>& old, mode_t create_mode) {
  auto fail = [&](int err) {
    report("E0000:failed to replace file.(src=\"%s\", dst=\"%s\"). code=%d errno=%d\n", src.c_str(),
           dst.c_str(), -1, err);
  };
  auto fd = sys::open_fd(dst, O_WRONLY | O_CREAT, create_mode);
  if (!fd) return fail(fd.error().code);
  auto put = [&](std::string_view text) -> int {
    if (::lseek(fd->get(), 0, SEEK_SET) < 0) return errno;
    if (auto w = sys::write_all(fd->get(), text); !w) return w.error().code;
    if (sys::retry_eintr([&] { return ::ftruncate(fd->get(), static_cast<off_t>(text.size())); }) !=
        0)
      return errno;
    if (::fsync(fd->get()) != 0) return errno;
    return 0;
  };
  if (int err = put(data); err != 0) {
    if (old) put(*old);
    return fail(err);
  }
  if (auto c = fd->close(); !c) fail(c.error().code);
}

// A temporary file in QLX_temp, removed again when it goes out of scope.
class TempFile {
 public:
  explicit TempFile(const std::string& dir) : path_(dir + "/env_temp.XXXXXX") {
    fd_.reset(::mkostemp(path_.data(), O_CLOEXEC));
    if (!fd_) err_ = errno;
  }
  ~TempFile() {
    if (fd_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  bool ok() const { return fd_.valid(); }
  int error() const { return err_; }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  sys::UniqueFd fd_;
  int err_ = 0;
};

// Replaces the content of a settings file that must keep its identity: the new content
// goes into a temporary file in QLX_temp first and is then copied over the file.
void replace_through_temp(const Paths& p, const std::string& dst, const std::string& content,
                          const std::optional<std::string>& old) {
  TempFile tmp(p.temp);
  if (!tmp.ok())
    return report("E0000:failed to create \"%s\", errno=%d\n", tmp.path().c_str(), tmp.error());
  if (auto w = sys::write_all(tmp.fd(), content); !w)
    return report("E0000:failed to create \"%s\", errno=%d\n", tmp.path().c_str(), w.error().code);
  if (::lseek(tmp.fd(), 0, SEEK_SET) < 0)
    return report("E0000:failed to open \"%s\", errno=%d\n", tmp.path().c_str(), errno);
  auto copy = sys::read_fd(tmp.fd(), kFileMax);
  if (!copy)
    return report("E0000:failed to open \"%s\", errno=%d\n", tmp.path().c_str(), copy.error().code);
  copy_in_place(tmp.path(), *copy, dst, old, 0644);
}

// timer_jobs is replaced whole (a new file renamed over it) in its mode, so that qlxd, which
// reloads on a change of time, size or inode, never reads half of it.
void replace_timer_jobs(const std::string& path, const std::string& content) {
  auto w = sys::write_file_atomic(path, content, {.keep_mode = true});
  if (!w) report("E0000:failed to create \"%s\", errno=%d\n", path.c_str(), w.error().code);
}

// Runs "<QLX_bin>/<name> <word>" and waits for it; a failure to start it or an exit code
// other than 0 sends the execute-failure event.
void run_program(const Paths& p, const char* name, const char* word) {
  proc::Spec spec;
  spec.path = p.bin + "/" + name;
  spec.argv = {spec.path, word};
  spec.in = proc::Stdio::null();
  const std::string command = spec.path + " " + word;
  auto child = proc::spawn(spec);
  if (!child) {
    report("E0000:failed to execute \"%s\" code=%d errno=%d\n", command.c_str(), -1,
           child.error().code);
    return;
  }
  const int status = child->wait();
  std::optional<int> code = proc::exit_code(status);
  const int shown = code ? *code : 128 + (status & 0x7f);
  if (shown != 0)
    report("E0000:failed to execute \"%s\" code=%d errno=%d\n", command.c_str(), shown, 0);
}

bool given(const Values& v, File file) {
  for (size_t r = 0; r < kRowCount; ++r)
    if (kRows[r].file == file && v[r]) return true;
  return false;
}

int do_list(const Paths& p) {
  Values v;
  if (auto c = read_setting_file(p.timer_jobs)) list_timer_jobs(*c, v);
  if (auto c = read_setting_file(p.pat_env)) list_line_pairs(*c, File::PatEnv, v);
  if (auto c = read_setting_file(p.thermal)) list_thermal(*c, v);
  if (auto c = read_setting_file(p.padiag)) list_line_pairs(*c, File::Padiag, v);
  if (auto c = read_setting_file(p.common_ini)) list_common_ini(*c, v);
  const std::string out = format_list(v);
  // The list is what the caller asked for: a list that could not be written fails the run.
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    report("E0000:failed to write the list, errno=%d\n", errno);
    return 1;
  }
  return 0;
}

// A line-pair file or common.ini: rewritten in place when a line changes.
void set_file(const Paths& p, const std::string& path, const Values& v,
              std::string (*rewrite)(std::string_view, const Values&)) {
  auto old = read_setting_file(path);
  if (!old) return;
  std::string now = rewrite(*old, v);
  if (now != *old) replace_through_temp(p, path, now, old);
}

std::string rewrite_pat_env(std::string_view c, const Values& v) {
  return rewrite_line_pairs(c, File::PatEnv, v);
}
std::string rewrite_padiag(std::string_view c, const Values& v) {
  return rewrite_line_pairs(c, File::Padiag, v);
}

void set_thermal(const Paths& p, const std::string& value) {
  std::optional<std::string> content = thermal_content(value);
  if (!content) {
    if (::unlink(p.thermal.c_str()) != 0 && errno != ENOENT)
      report("E0000:failed to remove \"%s\", errno=%d\n", p.thermal.c_str(), errno);
    return;
  }
  std::optional<std::string> old;
  auto r = sys::read_file(p.thermal, {.max_size = kFileMax});
  if (r) {
    old = std::move(r).value();
  } else if (r.error().code != ENOENT) {
    report("E0000:failed to open \"%s\", errno=%d\n", p.thermal.c_str(), r.error().code);
    return;
  }
  if (old != content) replace_through_temp(p, p.thermal, *content, old);
}

int do_set(const Paths& p, const std::vector<std::string>& args) {
  Request req = parse_set(args);
  for (const std::string& arg : req.refused)
    report("E0000:invalid setting \"%s\", nothing changed\n", arg.c_str());
  const Values& v = req.values;

  if (given(v, File::TimerJobs)) {
    if (auto old = read_setting_file(p.timer_jobs)) {
      std::string now = rewrite_timer_jobs(*old, v);
      if (now != *old) replace_timer_jobs(p.timer_jobs, now);
    }
  }
  bool reload = false;
  if (given(v, File::PatEnv)) {
    set_file(p, p.pat_env, v, rewrite_pat_env);
    reload = true;
  }
  if (v[kThermal]) set_thermal(p, *v[kThermal]);
  if (given(v, File::Padiag)) {
    set_file(p, p.padiag, v, rewrite_padiag);
    reload = true;
  }
  if (given(v, File::CommonIni)) set_file(p, p.common_ini, v, rewrite_common_ini);

  if (reload) run_program(p, "patrol", "reload");
  if (req.padiag_cancel) run_program(p, "padiag", "cancel");
  return 0;
}

// Puts the installed copy <file>.org back in place of each settings file.
int do_setdefault(const Paths& p) {
  for (const std::string* path : {&p.pat_env, &p.timer_jobs, &p.padiag}) {
    const std::string org = *path + ".org";
    auto fail = [&](int err) {
      report("E0000:failed to replace file.(src=\"%s\", dst=\"%s\"). code=%d errno=%d\n",
             org.c_str(), path->c_str(), -1, err);
    };
    struct stat st {};
    if (::stat(org.c_str(), &st) != 0) {
      fail(errno);
      continue;
    }
    auto content = sys::read_file(org, {.max_size = kFileMax});
    if (!content) {
      fail(content.error().code);
      continue;
    }
    std::optional<std::string> old;
    if (auto r = sys::read_file(*path, {.max_size = kFileMax})) old = std::move(r).value();
    if (old == *content) continue;
    const mode_t mode = st.st_mode & 07777;
    if (path == &p.timer_jobs) {
      struct stat cur {};
      bool exists = ::stat(path->c_str(), &cur) == 0;
      auto w =
          sys::write_file_atomic(*path, *content, {.mode = exists ? (cur.st_mode & 07777) : mode});
      if (!w) fail(w.error().code);
    } else {
      copy_in_place(org, *content, *path, old, mode);
    }
  }
  run_program(p, "patrol", "reload");
  return 0;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  if (args.empty() || sys::env("QLX_PN")) return 1;
  const Paths p = Paths::from_env();
  const std::string& word = args.front();
  if (word == "list") return do_list(p);
  if (word == "set") return do_set(p, std::vector<std::string>(args.begin() + 1, args.end()));
  if (word == "setdefault") return do_setdefault(p);
  return 0;
}

}  // namespace qlx::setup
