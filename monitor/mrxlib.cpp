// Monitor reporting library: settings, registry, traces, locks, the INI writer, the mount
// list and the report sender.
#include "monitor/mrxlib.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdlib>

#include "common/ini.h"
#include "common/proc_identity.h"
#include "common/subprocess.h"

namespace qlx::mrx {

namespace {

// A value no INI line yields, marking a key that is not there.
constexpr std::string_view kMissing = "\x01\x02(missing)";

// Applied separately to the run text and to the remaining arguments. A text of 128 characters or
// more makes log_trace_start fail; nothing is cut to fit.
constexpr size_t kRunTextMax = 127;
// Five retries mean up to six attempts with five pauses of 200 ms, so file_lock gives up after
// about one second.
constexpr int kLockRetries = 5;
constexpr auto kLockPause = std::chrono::milliseconds(200);

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// A line feed is stripped at the end but not at the front, since is_blank leaves it out. The
// result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

const char* result_word(int code) {
  switch (code) {
    case kOk:
      return "OK";
    case kFail:
      return "FAIL";
    case kTimeout:
      return "TIMEOUT";
    case kCatchSignal:
      return "CATCH_SIGNAL";
    case kUnsupported:
      return "UNSUPPORTED";
    default:
      return "UNKNOWN_END";
  }
}

std::optional<std::string> ini_get(const std::string& path, std::string_view section,
                                   std::string_view key) {
  // The marker goes in as the default, so getting it back means the key was not found. An empty
  // default could not be told from a key with an empty value.
  std::string v = GetPrivateProfileString(section, key, kMissing, path);
  if (v == kMissing) return std::nullopt;
  return v;
}

std::optional<long> ini_int(const std::string& path, std::string_view section,
                            std::string_view key) {
  auto v = ini_get(path, section, key);
  if (!v) return std::nullopt;
  // Text after the number is ignored, so "5 sec" gives 5. An empty value counts as no number,
  // which is how the registry marks a free slot.
  auto n = sys::parse_leading_int(*v, LONG_MIN, LONG_MAX);
  if (!n) return std::nullopt;
  return static_cast<long>(n->value);
}

// The argument count must match as well as the words: "syslog forwarding" has its own section, but
// the same words with a third argument fall through to TRACE.
std::string trace_section(const std::vector<std::string>& args) {
  if (args.empty()) return "TRACE_RESOURCE_CHILD";
  if (args.size() == 1 && args[0] == "QLXend") return "TRACE_QLX_END";
  if (args.size() == 2) {
    if (args[0] == "syslog" && args[1] == "forwarding") return "TRACE_SYSLOG_PARENT";
    if (args[0] == "syslog" && args[1] == "machine") return "TRACE_MACHINE_INFO";
    if (args[0] == "resource" && args[1] == "report") return "TRACE_RESOURCE_PARENT";
  }
  return "TRACE";
}

// A line "/dev/sda1 100 40 60 40% /mnt/my disk" gives "/mnt/my disk". A line with fewer than six
// fields leaves an empty rest and adds nothing.
std::vector<std::string> parse_df(std::string_view output) {
  std::vector<std::string> points;
  size_t pos = 0;
  while (pos < output.size()) {
    std::string_view line = sys::next_line(output, pos);
    // The lower-case copy serves just the header test; the mount point is cut from the untouched
    // line and keeps its letter case.
    std::string lower(line);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("filesystem") != std::string::npos) continue;
    // Skip five fields; the mount point is the rest (it may hold blanks).
    size_t i = 0;
    for (int field = 0; field < 5; ++field) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    }
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::string_view point = trim(line.substr(i));
    if (!point.empty()) points.emplace_back(point);
  }
  return points;
}

IniEdit edit_ini_text(std::string_view text, std::string_view section, std::string_view key,
                      std::string_view value) {
  IniEdit e;
  const std::string header = "[" + std::string(section) + "]";
  const std::string prefix = std::string(key) + "=";
  const std::string key_line = prefix + std::string(value) + "\n";
  std::string& out = e.text;
  out.reserve(text.size() + key_line.size() + header.size() + 4);
  // kBefore: the section has not been met; kInside: within its first block; kWritten: the key is
  // set and the remaining lines are copied as they are. As kWritten is never left, a second block
  // of the same name stays unchanged.
  enum { kBefore, kInside, kWritten } state = kBefore;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The line keeps its line feed, so lines that are not edited are copied byte for byte. A last
    // line without one runs to the end of the text.
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(pos, end - pos);
    pos = end;
    const std::string_view t = trim(line);
    // The header may stand anywhere in a line that begins with "[", so "[A] ; note" still opens
    // section A. Letter case must match.
    if (state == kBefore && !t.empty() && t[0] == '[' && t.find(header) != std::string_view::npos) {
      state = kInside;
    } else if (state == kInside && !t.empty() && t[0] == '[') {
      // Setting y to 2 in section A of "[A] x=1 [B]", one item per line, reaches [B] without
      // finding y. It writes "y=2" and an empty line, then falls through to the append below,
      // which copies the [B] line itself.
      out += key_line;  // the key goes last into its section, an empty line after it
      out += "\n";
      state = kWritten;
    } else if (state == kInside && t.substr(0, prefix.size()) == prefix) {
      // Copying up to the "=" from the old line keeps its leading blanks: "  x=1" set to 9 becomes
      // "  x=9". A line "x =1" does not match the prefix and is not taken for the key.
      out.append(line.substr(0, line.find('=') + 1));
      out.append(value);
      out += '\n';
      state = kWritten;
      // Skips the append below, which would otherwise put the old line back behind the new one.
      continue;
    }
    out.append(line);
  }
  // Reached with kInside when the section is the last one in the text, and with kBefore when it
  // does not exist. An empty text takes the second way and gives an empty line, the header and the
  // key line.
  if (state != kWritten) {
    // Without this the key or header would be joined to a last line that lacks its line feed.
    if (!out.empty() && out.back() != '\n') out += '\n';
    if (state == kBefore) {
      out += "\n" + header + "\n";
      e.section_added = true;
    }
    out += key_line;
    e.key_added = true;
  }
  return e;
}

// ---------------------------------------------------------------------------------------------
// Locks

int FileLock::unlock() {
  // An empty lock, or one already released, has nothing to do. This lets the destructor run after
  // an explicit unlock() without a second release or a false error.
  if (!fd_.valid()) return 0;
  // The session reports the errors, so a Session must outlive the locks it hands out. The
  // descriptor is moved out, which leaves this lock empty whatever the result.
  if (session_) return session_->file_unlock(std::move(fd_));
  fd_.reset();
  return 0;
}

Session::Session() : Session(sys::Dirs::from_env()) {}

Session::Session(sys::Dirs dirs) : dirs_(std::move(dirs)) {}

std::string Session::settings_path() const { return dirs_.config + "/" + kSettingsFile; }
std::string Session::registry_path() const { return dirs_.data + "/" + kRegistryFile; }
std::string Session::temp_file(const std::string& name) const { return dirs_.temp + "/" + name; }

// An empty lock is the failure result, so callers must test it before touching the file. The lock
// does not nest: every call opens the lock file anew, and flock treats the two descriptors as
// rivals even in one process. A second call for the same kind while the first is held waits out
// its retries and fails.
FileLock Session::file_lock(int kind) {
  if (dirs_.temp.empty()) return {};
  const std::string path = temp_file(kind == kLockRegistry ? kRegistryLockFile : kSettingsLockFile);
  // The first user creates the lock file. A symbolic link at this path makes the open fail instead
  // of being followed.
  auto fd = sys::open_fd(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0700);
  if (!fd) {
    trace("ERROR: open() error(%s). errno=%d\n", path.c_str(), fd.error().code);
    return {};
  }
  if (flock_with_retries(fd->get(), kLockRetries, kLockPause, true))
    return FileLock(this, std::move(*fd));
  trace("ERROR: flock() failed.(file = %s.)\n", path.c_str());
  return {};
}

// Makes at most retries + 1 attempts. The settings and registry locks and the INI writer's own
// lock on the rewritten file all come through here, with different counts and pauses.
bool Session::flock_with_retries(int fd, int retries, std::chrono::milliseconds pause,
                                 bool announce) {
  for (int retry = 0;; ++retry) {
    // A non-blocking attempt keeps the total wait bounded; a plain LOCK_EX could wait forever on a
    // stuck holder.
    if (sys::retry_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) return true;
    // Only a lock held elsewhere is worth waiting for; other errors end the loop at once. errno is
    // tested before the trace calls, which might change it.
    if (errno != EWOULDBLOCK || retry >= retries) return false;
    if (announce) trace("flock() failed. exec retry.\n");
    sys::sleep_for(pause);
    trace("sleep %d msec, and flock() retry. retry count=%d.\n", static_cast<int>(pause.count()),
          retry + 1);
  }
}

int Session::file_unlock(sys::UniqueFd fd) {
  if (!fd.valid()) return 1;
  int rc = 0;
  if (::flock(fd.get(), LOCK_UN) != 0) {
    trace("ERROR: flock() error.\n");
    rc = 1;
  }
  // Closing is attempted even after LOCK_UN failed, since closing the last descriptor also gives
  // up the lock. Either failure makes the result 1.
  if (!fd.close()) {
    trace("ERROR: close() error.\n");
    rc = 1;
  }
  return rc;
}

std::optional<std::string> Session::setting(std::string_view section, std::string_view key,
                                            bool* lock_failed) {
  FileLock lk = file_lock(kLockSettings);
  // Set on both outcomes, so the caller need not initialise it. It tells a lock failure from a
  // missing key, which both give nullopt.
  if (lock_failed) *lock_failed = !lk;
  if (!lk) return std::nullopt;
  return ini_get(settings_path(), section, key);
}

std::optional<long> Session::setting_int(std::string_view section, std::string_view key,
                                         bool* lock_failed) {
  FileLock lk = file_lock(kLockSettings);
  if (lock_failed) *lock_failed = !lk;
  if (!lk) return std::nullopt;
  return ini_int(settings_path(), section, key);
}

int Session::write_setting(std::string_view section, std::string_view key, std::string_view value) {
  FileLock lk = file_lock(kLockSettings);
  if (!lk) return 1;
  // The INI writer returns 1 for success, the reverse of this method, hence the conversion. It
  // locks the INI file itself as well, always inside the lock-file lock taken here.
  int rc = WritePrivateProfileString(section, key, value, settings_path()) == 1 ? 0 : 1;
  // A result of 1 from here does not mean the old value is still in place: the key has already
  // been written and just the release failed.
  if (lk.unlock() != 0) rc = 1;
  return rc;
}

int Session::write_registry(std::string_view section, std::string_view key,
                            std::string_view value) {
  // Code that already holds the registry lock must call WritePrivateProfileString directly, as
  // write_pid and delete_pid do; coming through here would wait for its own lock and fail.
  FileLock lk = file_lock(kLockRegistry);
  if (!lk) return 1;
  int rc = WritePrivateProfileString(section, key, value, registry_path()) == 1 ? 0 : 1;
  if (lk.unlock() != 0) rc = 1;
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Debug trace and operation log

int Session::trc_init(const std::vector<std::string>& argv) {
  if (dirs_.config.empty() || dirs_.log.empty()) return 1;
  // The test on the size also covers an empty argv, where begin() + 1 would point past the end.
  const std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  const std::string section = trace_section(args);
  std::string name;
  long size = 0, num = 0;
  {
    // The block releases the settings lock before the trace is opened. Errors traced by file_lock
    // here are dropped, as the trace is not yet initialised.
    FileLock lk = file_lock(kLockSettings);
    if (!lk) return 1;
    const std::string ini = settings_path();
    name = GetPrivateProfileString(section, "trace_file_name", "mrx", ini);
    size = GetPrivateProfileInt(section, "trace_max_size", 131072, ini);
    num = GetPrivateProfileInt(section, "trace_max_num", 3, ini);
  }
  // A slash in the name could lead out of the log directory, so such a name falls back to the
  // default, as an empty one does.
  if (name.empty() || name.find('/') != std::string::npos) name = "mrx";
  if (num < 0) num = 0;
  trc_.init(dirs_.log + "/" + name + ".trc", trace_presets::mrx(size, static_cast<int>(num)));
  return 0;
}

void Session::trace(const char* fmt, ...) {
  // Records made before trc_init has succeeded are dropped silently, so the other methods may
  // trace without checking first.
  if (!trc_.initialised()) return;
  va_list ap;
  va_start(ap, fmt);
  trc_.vprintf(fmt, ap);
  va_end(ap);
}

int Session::log_init() {
  const std::string ini = settings_path();
  // The content read here is not used; the read shows that the file is there and readable, so that
  // its absence is traced as such and not as a missing key.
  if (dirs_.config.empty() || !sys::read_file(ini, {.max_size = 1 << 20}).ok()) {
    trace("ERROR: file does not exist(%s).\n", ini.c_str());
    return 1;
  }
  FileLock lk = file_lock(kLockSettings);
  if (!lk) return 1;
  auto name = ini_get(ini, "MRX_LOG", "trace_file_name");
  auto size = ini_int(ini, "MRX_LOG", "trace_max_size");
  auto num = ini_int(ini, "MRX_LOG", "trace_max_num");
  // Released by hand because the values are already copied and the checks and the opening of the
  // log need no lock.
  lk.unlock();
  // Unlike trc_init this has no defaults: a missing or unusable value leaves the operation log
  // closed.
  if (!name || name->empty() || name->find('/') != std::string::npos) {
    trace("ERROR: GetPrivateProfileString() error(trace_file_name).\n");
    return 1;
  }
  if (!size || !num || *num < 0) {
    trace("ERROR: GetPrivateProfileInt() error(%s).\n", !size ? "trace_max_size" : "trace_max_num");
    return 1;
  }
  if (dirs_.log.empty()) {
    trace("ERROR: getenv() error(%s).\n", "QLX_log");
    return 1;
  }
  log_name_ = *name;
  log_max_size_ = *size;
  log_max_num_ = static_cast<int>(*num);
  TraceOptions o = trace_presets::mrx_oplog(log_max_size_, log_max_num_);
  o.thread_safe = true;  // a signal's end line may come from the signal thread
  oplog_.init(dirs_.log + "/" + log_name_, o);
  // Set last, so after any failure above log_trace_start and log_trace_end return 1 without
  // writing.
  log_ready_ = true;
  return 0;
}

int Session::log_trace_start(const std::vector<std::string>& argv) {
  const std::string path = argv.empty() ? std::string() : argv[0];
  // The longer name is looked for first: in "/opt/mrx/bin/mrx_resource" a search for "mrx" would
  // stop at the directory.
  size_t at = path.find("mrx_resource");
  if (at == std::string::npos) at = path.find("mrx");
  if (at == std::string::npos) {
    trace("ERROR: invalid bin name(%s).\n", path.c_str());
    return 1;
  }
  std::string text = "[" + path.substr(at);
  // The program name and up to two arguments form the run text, the rest the default note. For
  // "mrx syslog forwarding a b" the run text is "[mrx syslog forwarding]", and a and b go into the
  // note of the end line.
  for (size_t i = 1; i < argv.size() && i <= 2; ++i) text += " " + argv[i];
  text += "]";
  std::string rest;
  for (size_t i = 3; i < argv.size(); ++i) rest += " " + argv[i];
  if (text.size() > kRunTextMax || rest.size() > kRunTextMax) {
    trace("ERROR: length of buffer is too short.\n");
    return 1;
  }
  // Stored before the log is checked, so run_text() is usable even without an operation log. After
  // a failure above it stays empty, and log_trace_end then refuses to write.
  run_text_ = std::move(text);
  args_note_ = std::move(rest);
  if (!log_ready_) return 1;
  return oplog_.printf("%s start\n", run_text_.c_str()) == 0 ? 0 : 1;
}

int Session::log_trace_end(int code) {
  // Tested before the flag is set, so a call that comes too early does not use up the run's one
  // end line.
  if (!log_ready_ || run_text_.empty()) return 1;
  // The exchange lets exactly one caller through when the run and a signal thread arrive together.
  // The later one returns 0 without writing. The flag is set before the write, so a failed write
  // is not repeated.
  if (ended_.exchange(true)) return 0;
  const std::string word = code == kOk && !ok_word_.empty() ? ok_word_ : result_word(code);
  const std::string& note = note_.empty() ? args_note_ : note_;
  int rc = note.empty()
               ? oplog_.printf("%s %s\n", run_text_.c_str(), word.c_str())
               : oplog_.printf("%s %s (%s)\n", run_text_.c_str(), word.c_str(), note.c_str());
  return rc == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Process registry

std::optional<std::string> Session::existing_registry() {
  std::string reg = registry_path();
  // Checked before any slot is written, because the INI writer itself would create a missing file.
  if (dirs_.data.empty() || ::access(reg.c_str(), F_OK) != 0) {
    trace("ERROR: file does not exist(%s).\n", reg.c_str());
    return std::nullopt;
  }
  return reg;
}

namespace {

// The number of process slots of the registry.
long registry_slots(const std::string& reg) {
  // A registry without this key has one slot. With 0 or less the slot walks do not run: write_pid
  // then fails and delete_pid finds nothing.
  return ini_int(reg, kRegistryPids, "max_process_num").value_or(1);
}

}  // namespace

int Session::write_pid() {
  const auto found = existing_registry();
  if (!found) return 1;
  const std::string& reg = *found;
  // The walk and the write under one hold of the registry lock, so that two runs never
  // choose the same slot.
  FileLock lk = file_lock(kLockRegistry);
  if (!lk) return 1;
  const long max = registry_slots(reg);
  // Without a start mark (no /proc) the slot is still taken; QLXend then never signals it.
  const auto mark = proc::start_mark(::getpid());
  for (long slot = 0; slot < max; ++slot) {
    const std::string key = std::to_string(slot);
    // Any number marks the slot as taken; an empty value or a missing key leaves it free. With
    // max_process_num 3, slot 0 holding 411 and slot 1 empty, slot 1 is chosen.
    if (ini_int(reg, kRegistryPids, key)) continue;
    const std::string pid = std::to_string(::getpid());
    // The mark goes first because the process id is what claims the slot. A kill between the two
    // writes leaves the slot free, and its next user overwrites the mark.
    if (WritePrivateProfileString(kRegistryStarts, key, mark ? mark->text() : "", reg) != 1 ||
        WritePrivateProfileString(kRegistryPids, key, pid, reg) != 1)
      break;
    return lk.unlock() == 0 ? 0 : 1;
  }
  trace("ERROR: writing process_id into file failed. file=%s.\n", reg.c_str());
  return 1;
}

int Session::delete_pid() {
  const auto found = existing_registry();
  if (!found) return 1;
  const std::string& reg = *found;
  FileLock lk = file_lock(kLockRegistry);
  if (!lk) return 1;
  const long max = registry_slots(reg);
  for (long slot = 0; slot < max; ++slot) {
    const std::string key = std::to_string(slot);
    auto v = ini_int(reg, kRegistryPids, key);
    if (!v || *v != static_cast<long>(::getpid())) continue;
    // An empty value frees the slot while its key stays in the file. The start mark is left behind
    // and means nothing without a process id.
    if (WritePrivateProfileString(kRegistryPids, key, "", reg) != 1) return 1;
    return lk.unlock() == 0 ? 0 : 1;
  }
  trace("WARNING: my ProcessID does not exist in file. file=%s.\n", reg.c_str());
  // A process id that is not registered is no failure, so the caller gets 0 along with the
  // warning.
  return 0;
}

int Session::update_runstat(std::string_view key, std::string_view value) {
  if (dirs_.data.empty()) return 1;
  return write_registry("RUNNING_STATUS", key, value);
}

// ---------------------------------------------------------------------------------------------
// Locking INI writer

void Session::trace_tmpfile_error(const sys::Error& e) {
  // The choice rests on how the step text of write_file_atomic's error begins. If that wording
  // changes, the failure is reported with the last message.
  if (e.step.starts_with("create"))
    trace("ERROR: fopen() error(tmpfile). errno=%d\n", e.code);
  else if (e.step.starts_with("rename"))
    trace("ERROR: rename() error(tmpfile). errno=%d\n", e.code);
  else
    trace("ERROR: fputs() error(tmpfile). errno=%d\n", e.code);
}

sys::UniqueFd Session::lock_ini_file(const std::string& file, std::string& target) {
  // A writer that waited for the lock while another replaced the file finds its descriptor
  // on the old file: it opens the new one and locks again.
  for (int attempt = 0;; ++attempt) {
    // O_NONBLOCK keeps the open from waiting on a special file such as a serial line; the fstat
    // check below then turns away whatever is not a regular file.
    auto opened = sys::open_fd(file, O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK, 0666);
    if (!opened) {
      trace("ERROR: fopen() error(inifile). errno=%d\n", opened.error().code);
      return {};
    }
    sys::UniqueFd fd = std::move(*opened);
    struct stat file_st {};
    if (::fstat(fd.get(), &file_st) != 0 || !S_ISREG(file_st.st_mode)) {
      trace("ERROR: fopen() error(inifile). errno=%d\n", EINVAL);
      return {};
    }
    if (::lseek(fd.get(), 0, SEEK_SET) < 0) {
      trace("ERROR: fseek() error(inifile). errno=%d\n", errno);
      return {};
    }
    // With the default of 10 retries a writer waits about ten seconds for each descriptor it
    // tries.
    if (!flock_with_retries(fd.get(), writer_retries_, std::chrono::seconds(1), false)) {
      trace("ERROR: flock() failed.(file = %s.)\n", file.c_str());
      return {};
    }
    auto real = sys::real_path(file);
    if (!real) {
      trace("ERROR: fopen() error(inifile). errno=%d\n", errno);
      return {};
    }
    target = std::move(*real);
    struct stat now {};
    // Device and inode together identify a file. If the path now names another inode, the lock
    // just taken sits on a replaced file and protects nothing, so the loop drops it and starts
    // again.
    const bool same = ::stat(target.c_str(), &now) == 0 && now.st_dev == file_st.st_dev &&
                      now.st_ino == file_st.st_ino;
    if (same) return fd;
    if (attempt >= writer_retries_) {
      trace("ERROR: flock() failed.(file = %s.)\n", file.c_str());
      return {};
    }
  }
}

int Session::WritePrivateProfileString(std::string_view section, std::string_view key,
                                       std::string_view value, const std::string& file) {
  // One key line per call: a line break in a name or value would forge further lines.
  if (has_line_break(section) || has_line_break(key) || has_line_break(value) || section.empty() ||
      key.empty()) {
    trace("ERROR: invalid section, key or value for inifile(%s).\n", file.c_str());
    return 0;
  }
  // The file is locked, read, and replaced whole by a new file renamed over it (a kill at
  // any step leaves the old text or the new). A file installed as a link is replaced where
  // it lies.
  std::string target;
  sys::UniqueFd fd = lock_ini_file(file, target);
  if (!fd) return 0;
  if (dirs_.temp.empty()) {
    trace("ERROR: getenv() error(%s).\n", "QLX_temp");
    return 0;
  }

  // Read through the locked descriptor, after the check that it is still the current file, so no
  // other writer's change can be lost between read and replacement.
  auto old = sys::read_fd(fd.get(), size_t{16} << 20);
  if (!old) {
    trace("ERROR: fseek() error(inifile). errno=%d\n", old.error().code);
    return 0;
  }

  const IniEdit edit = edit_ini_text(*old, section, key, value);
  if (edit.section_added) trace("section is added.\n");
  if (edit.key_added) trace("key is added.\n");

  // Writing to the resolved path keeps a symbolic link in place; a rename over the link's own name
  // would replace the link with a plain file.
  auto st = sys::write_file_atomic(target, edit.text,
                                   {.keep_mode = true, .durability = sys::Durability::FileAndDir});
  if (!st) {
    trace_tmpfile_error(st.error());
    return 0;
  }
  // Closing the descriptor releases the lock, now on the replaced file.
  fd.reset();
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Addresses, mount list, sending

int Session::ip_check(std::string_view text) {
  const std::string ip(text);
  int family = 0;
  if (ip.find(':') != std::string::npos)
    family = AF_INET6;
  else if (ip.find('.') != std::string::npos)
    family = AF_INET;
  if (family == 0) {
    trace("ERROR: IPaddress format error.\n");
    return 1;
  }
  // Sized for the 16 bytes of an IPv6 address, which also holds the 4 of an IPv4 one. The bytes
  // are not used; the conversion serves as the check.
  unsigned char buf[sizeof(in6_addr)];
  if (::inet_pton(family, ip.c_str(), buf) != 1) {
    trace("ERROR: IPaddress format error(ip=\"%s\").\n", ip.c_str());
    return 1;
  }
  return 0;
}

int Session::exec_df() {
  // The -P form prints each file system on one line with fixed columns, which parse_df depends on;
  // other forms may wrap long device names.
  const char* const command = "df -Pk";
  trace("exec command. command = %s.\n", command);
  proc::Spec spec;
  spec.path = "/bin/sh";
  spec.argv = {"sh", "-c", command};
  spec.in = proc::Stdio::null();
  spec.err = proc::Stdio::null();
  spec.group = proc::Group::NewGroup;
  auto r = proc::run_capture(spec, std::chrono::seconds(60));
  if (!r) {
    trace("ERROR: command failed. command = %s. %s\n", command, r.error().message().c_str());
    return 1;
  }
  // A non-zero exit of df or the 60-second limit rejects the whole output, and the previous mount
  // list stays as it was.
  if (r->timed_out || !sys::exited_with(r->status, 0)) {
    trace("ERROR: command failed. command = %s. status=%d\n", command, r->status);
    return 1;
  }
  std::string list;
  for (const auto& p : parse_df(r->out)) list += p + "\n";
  auto st = sys::write_file_atomic(temp_file(kMountListFile), list,
                                   {.mode = 0644, .durability = sys::Durability::None});
  if (!st) {
    trace("ERROR: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

std::vector<std::string> Session::read_mount_list() {
  std::vector<std::string> points;
  // A missing or unreadable list gives the same empty result as a list without entries, and
  // nothing is traced.
  auto text = sys::read_file(temp_file(kMountListFile), {.max_size = 16 << 20});
  if (!text) return points;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    if (end > pos) points.push_back(text->substr(pos, end - pos));
    pos = end + 1;
  }
  return points;
}

namespace {

// Waits until a non-blocking connect has finished, at most `timeout` seconds when above 0.
sys::Status wait_connected(int fd, long timeout) {
  const auto deadline =
      timeout > 0 ? sys::Clock::now() + std::chrono::seconds(timeout) : sys::kNoDeadline;
  auto waited = sys::wait_writable(fd, deadline);
  if (!waited) return waited.error();
  // At the limit: the error the interrupting alarm of the time limit leaves.
  if (*waited != sys::Wait::Ready) return sys::Error{"connect", EINTR};
  // A socket also becomes writable when its connect has failed, so SO_ERROR has to be read to
  // learn the outcome.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
    return sys::errno_error("getsockopt");
  if (err != 0) {
    // errno_error takes its code from errno, while getsockopt delivered the connect error in a
    // variable.
    errno = err;
    return sys::errno_error("connect");
  }
  return {};
}

// One connection attempt, limited to `timeout` seconds when above 0; the (blocking) socket.
sys::Result<sys::UniqueFd> connect_once(const sockaddr_in& addr, long timeout) {
  // Non-blocking so that connect returns at once and the wait can be limited. Each attempt gets a
  // new socket, since the state of one whose connect failed is not defined.
  sys::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return sys::errno_error("socket");
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return sys::errno_error("connect");
    if (auto st = wait_connected(s.get(), timeout); !st) return st.error();
  }
  // The sender expects a blocking socket: without this, a full send buffer would make a write fail
  // with EAGAIN instead of waiting.
  const int flags = ::fcntl(s.get(), F_GETFL);
  if (flags < 0 || ::fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return sys::errno_error("fcntl");
  return s;
}

}  // namespace

std::optional<SendTarget> Session::send_target(const std::string& settings) {
  std::optional<std::string> ip, port, timeout;
  std::optional<long> retry;
  {
    // All four values are read under one hold of the lock, so write_setting cannot change one
    // between the reads.
    FileLock lk = file_lock(kLockSettings);
    if (!lk) return std::nullopt;
    ip = ini_get(settings, "RESOURCE", "ip_address");
    port = ini_get(settings, "RESOURCE", "mrx_port");
    timeout = ini_get(settings, "RESOURCE", "connect_timeout");
    retry = ini_int(settings, "RESOURCE", "retry_num");
  }
  if (!ip || ip->empty()) {
    trace("ERROR: GetPrivateProfileString() default error(ip_address).\n");
    return std::nullopt;
  }
  if (ip->size() > 127) ip->resize(127);
  const bool v6 = ip->find(':') != std::string::npos;
  if (!v6 && ip->find('.') == std::string::npos) {
    trace("IPaddress format error.\n");
    return std::nullopt;
  }
  if (!port || port->empty()) {
    trace("ERROR: GetPrivateProfileString() default error(mrx_port).\n");
    return std::nullopt;
  }
  SendTarget t;
  // A missing timeout is traced but does not stop the send: connect_timeout stays 0, which means
  // no limit. A missing retry_num, in contrast, ends the method.
  if (!timeout) {
    trace("ERROR: GetPrivateProfileString() timeout_str could not get.\n");
  } else if (auto v = sys::parse_leading_int(*timeout, 0, INT_MAX)) {
    t.connect_timeout = static_cast<long>(v->value);
  }
  if (!retry) {
    trace("ERROR: GetPrivateProfileInt() error(retry_num).\n");
    return std::nullopt;
  }
  // retry_num counts all attempts, the first included: 3 gives three connects, and 0 or a negative
  // number still gives one.
  t.attempts = std::max(1L, *retry);
  // The monitor is reached over IPv4 only.
  if (v6) trace("WARNING: IPV6 is used, but it does not work.\n");
  t.addr.sin_family = AF_INET;
  if (v6 || ::inet_pton(AF_INET, ip->c_str(), &t.addr.sin_addr) != 1) {
    trace("ERROR: ip address format error(ip=\"%s\")\n", ip->c_str());
    return std::nullopt;
  }
  auto port_no = sys::parse_int(trim(*port), 1, 65535);
  if (!port_no) {
    trace("ERROR: port number format error(mrx_port=\"%s\").\n", port->c_str());
    return std::nullopt;
  }
  t.addr.sin_port = htons(static_cast<uint16_t>(*port_no));
  return t;
}

int Session::send_file(int sock, const std::string& report) {
  // The report is opened before the connection word is written, so a missing report sends nothing.
  auto in = sys::open_fd(report, O_RDONLY);
  if (!in) {
    trace("ERROR: open() error(%s). errno=%d\n", report.c_str(), in.error().code);
    return 1;
  }
  if (auto st = sys::write_all(sock, kConnectWord); !st) {
    trace("ERROR: write() error. errno=%d\n", st.error().code);
    return 1;
  }
  char buf[1024];
  for (;;) {
    auto n = sys::read_full(in->get(), buf, sizeof buf);
    if (!n) {
      trace("ERROR: read() error. errno=%d\n", n.error().code);
      return 1;
    }
    if (*n == 0) return 0;
    if (auto st = sys::write_all(sock, std::string_view(buf, *n)); !st) {
      trace("ERROR: write() error. errno=%d\n", st.error().code);
      return 1;
    }
    // A part-filled buffer means the end of the file. A report of 2500 bytes goes out as 1024,
    // 1024 and 452; one of 2048 fills the buffer twice and ends at the zero read above.
    if (*n < sizeof buf) return 0;
  }
}

int Session::data_send(const std::string& settings, const std::string& report) {
  const auto target = send_target(settings);
  if (!target) return 1;
  sys::UniqueFd sock;
  // Only connecting is repeated, with a second between attempts and none after the last. Once
  // connected, a failed send ends the method, because the monitor may already have received part
  // of the report.
  for (long n = 1; n <= target->attempts; ++n) {
    auto c = connect_once(target->addr, target->connect_timeout);
    if (c) {
      sock = std::move(*c);
      break;
    }
    trace("WARNING: connect() error. retry_cnt=%ld. errno=%d\n", n, c.error().code);
    if (n < target->attempts) sys::sleep_for(std::chrono::seconds(1));
  }
  if (!sock) {
    trace("ERROR: connect() error, retry out.\n");
    return 1;
  }
  if (send_file(sock.get(), report) != 0) return 1;
  // Removed only after every byte has been written, so a failed connect or send leaves the report
  // on disk. If closing the socket fails afterwards, the result is 1 although the report is
  // already gone.
  if (::unlink(report.c_str()) != 0) {
    trace("ERROR: remove() error. errno=%d\n", errno);
    return 1;
  }
  trace("remove() OK.\n");
  if (auto st = sock.close(); !st) {
    trace("ERROR: close() error. errno=%d\n", st.error().code);
    return 1;
  }
  return 0;
}

}  // namespace qlx::mrx
