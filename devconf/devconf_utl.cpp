// The pipeline file library (see devconf_utl.h).
#include "devconf/devconf_utl.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>

#include "common/event.h"
#include "common/ini.h"
#include "common/subprocess.h"
#include "common/timestr.h"

namespace qlx::devconf {

namespace {

// The lock waits are in seconds and bound how long one call can stall. An open or a copy waits up
// to 180 for a data file's lock, while a trace call gives up after 10 and leaves its record in
// memory.
constexpr int kOpenLockSeconds = 180;
constexpr int kRegistryLockSeconds = 10;
constexpr int kTraceLockSeconds = 10;
constexpr int kTmpTraceLockSeconds = 1;
// A message is cut to 510 characters before its line feed is added, so a finished record has at
// most 511.
constexpr size_t kMessageMax = 510;
constexpr size_t kRegistryMax = 100;
// One less than kRegistryMax, so that after reading the kept records there is still room to append
// a new one.
constexpr size_t kRegistryKept = 99;

// A text shorter than the prefix compares unequal, and an empty prefix matches every text. An
// empty process or command name therefore matches any registry record in rewrite_registry.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A path without a slash is returned whole, and one that ends in a slash gives an empty name.
std::string base_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The result can be resolved as a directory in each case: "a" gives ".", "/a" gives "/" and "/d/a"
// gives "/d".
std::string dir_name(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// stat follows symbolic links, so a dangling link counts as not found, and so does a file whose
// directory may not be searched.
bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The real path of a directory, or the text itself when it cannot be resolved.
std::string real_dir(const std::string& dir) { return sys::real_path(dir).value_or(dir); }

void sleep_seconds(int s) {
  if (s > 0) sys::sleep_for(std::chrono::seconds(s));
}

// Puts a stream whose getline failed back to the start of the line it was reading, with the
// error cleared. A failed read leaves nothing in the stream's buffer, so the line began `got`
// bytes (what getline gave, none when it gave -1) before the descriptor's position. false
// when that is not known (getline gave -1 without a read error, e.g. out of memory) or the
// stream cannot go back (a pipe).
bool rewind_line(std::FILE* f, ssize_t got) {
  if (got < 0 && std::ferror(f) == 0) return false;
  const off_t at = ::ftello(f);
  if (at < 0) return false;
  std::clearerr(f);
  // With the position at 120 and 20 bytes got, the stream goes back to 100. A got of -1 is taken
  // as 0, so the stream stays at the current position.
  return ::fseeko(f, at - std::max<off_t>(got, 0), SEEK_SET) == 0;
}

}  // namespace

// Nothing is escaped here, so a value must hold no quote, comma or line feed if parse is to give
// it back unchanged.
std::string RegistryRecord::line() const {
  return "\"" + state + "\",\"" + process + "\",\"" + pid + "\",\"" + command + "\",\"" + date +
         "\"\n";
}

RegistryRecord RegistryRecord::parse(std::string_view line) {
  // get_csv_data gives exactly five strings even for a short or empty line, so the indexes below
  // are valid. Missing fields come out empty, and such a record has neither state "0" nor "1".
  auto f = get_csv_data(line, 5);
  return {f[0], f[1], f[2], f[3], f[4]};
}

// ====================================================================== options

UtlOptions UtlOptions::devconf() { return UtlOptions{}; }

// Sets ten retries one second apart, so a read that keeps failing is tried 11 times over about ten
// seconds before file_read gives up. An empty `ini` selects the settings file under QLX_config.
UtlOptions UtlOptions::xmltree(std::string ini) {
  UtlOptions o;
  o.variant = Variant::Xmltree;
  o.sysfile = ini.empty() ? "%QLX_config%/treeassembler.ini" : std::move(ini);
  o.retry_times = 10;
  o.retry_interval = 1;
  return o;
}

// ====================================================================== FileStream

FileStream::~FileStream() { reset(); }

// The raw getline buffer and its capacity are exchanged for null and zero, because reset frees
// buf_ and both objects would otherwise free the same block. The error is exchanged too, since a
// moved-from optional would still hold a value.
FileStream::FileStream(FileStream&& o) noexcept
    : file_(std::move(o.file_)),
      out_(std::move(o.out_)),
      wbuf_(std::move(o.wbuf_)),
      write_error_(std::exchange(o.write_error_, std::nullopt)),
      lock_(std::move(o.lock_)),
      path_(std::move(o.path_)),
      buf_(std::exchange(o.buf_, nullptr)),
      cap_(std::exchange(o.cap_, 0)) {}

FileStream& FileStream::operator=(FileStream&& o) noexcept {
  if (this != &o) {
    // The stream being replaced is closed and unlocked first. Text still in its write buffer is
    // dropped, so file_close has to come before the assignment when that text matters.
    reset();
    file_ = std::move(o.file_);
    out_ = std::move(o.out_);
    wbuf_ = std::move(o.wbuf_);
    write_error_ = std::exchange(o.write_error_, std::nullopt);
    lock_ = std::move(o.lock_);
    path_ = std::move(o.path_);
    buf_ = std::exchange(o.buf_, nullptr);
    cap_ = std::exchange(o.cap_, 0);
  }
  return *this;
}

// Closes the file before giving up the lock, so no other holder of the lock meets a descriptor
// still open here. The write buffer is cleared without being written and close errors are not
// reported; file_close is the way to finish a written stream. The destructor comes through here as
// well.
void FileStream::reset() {
  file_.reset();
  out_.reset();
  wbuf_.clear();
  write_error_.reset();
  lock_.unlock();
  path_.clear();
  std::free(buf_);
  buf_ = nullptr;
  cap_ = 0;
}

// Works for streams opened through stdio. A stream opened with OpenMode::Write has just a
// descriptor, so it gives -1 here and false from seek.
off_t FileStream::tell() const { return file_ ? ::ftello(file_.get()) : -1; }

bool FileStream::seek(off_t pos) { return file_ && ::fseeko(file_.get(), pos, SEEK_SET) == 0; }

// ====================================================================== free functions

int check_file_setting(const FileSetting& s, OpenMode mode, long long actual) {
  // For a read-only entry the configured size is an expected size with 20 percent of play either
  // way: with size 100, a file of 80 to 120 bytes passes and 79 or 121 gives 2. Opening such an
  // entry for writing is refused whatever its size.
  if (s.mode == FileSetting::Mode::R) {
    if (mode == OpenMode::Write) return 2;
    double size = static_cast<double>(s.size);
    double a = static_cast<double>(actual);
    if (a < size * 0.8 || a > size * 1.2) return 2;
    return 0;
  }
  // For an RW entry the size is an upper bound, and 0 means no bound.
  if (s.size != 0 && actual > s.size) return 2;
  return 0;
}

// Splits a line into exactly `count` fields. Fields beyond `count` are ignored, missing ones stay
// empty, and each is cut to `field_max` characters.
std::vector<std::string> get_csv_data(std::string_view line, size_t count, size_t field_max,
                                      bool stop_at_cr) {
  std::vector<std::string> fields(count);
  // The line ends at the first NUL, line feed (or carriage return).
  size_t end =
      line.find_first_of(stop_at_cr ? std::string_view("\0\n\r", 3) : std::string_view("\0\n", 2));
  if (end != std::string_view::npos) line = line.substr(0, end);
  size_t pos = 0;
  size_t idx = 0;
  while (idx < count && pos < line.size()) {
    char c = line[pos];
    std::string_view field;
    // Blanks before a field are skipped without using up an index. Blanks after an unquoted value
    // stay part of it.
    if (c == ' ') {
      ++pos;
      continue;
    }
    if (c == '"') {
      size_t start = pos + 1;
      size_t close = line.find('"', start);
      field = line.substr(start,
                          close == std::string_view::npos ? std::string_view::npos : close - start);
      size_t comma = line.find(',', start);
      pos = comma == std::string_view::npos ? line.size() : comma + 1;
    } else if (c == ',') {
      // A comma met where a field should start stands for an empty field. In "a,,b" the first
      // field ends at index 1, the comma at index 2 gives the empty second field, and "b" becomes
      // the third.
      ++pos;
    } else {
      size_t comma = line.find(',', pos);
      field =
          line.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
      pos = comma == std::string_view::npos ? line.size() : comma + 1;
    }
    fields[idx++] = std::string(field.substr(0, field_max));
  }
  return fields;
}

void trim(std::string& text, TrimKind kind) {
  if (kind == TrimKind::Controls)
    for (char& c : text) {
      auto u = static_cast<unsigned char>(c);
      // Judged byte by byte, so each byte of a multi-byte UTF-8 character becomes a blank. The
      // change comes before the trimming, so control characters at either end, such as a line
      // feed, are removed with the blanks.
      if (u < 0x20 || u >= 0x80) c = ' ';
    }
  size_t b = text.find_first_not_of(' ');
  // A text of nothing but blanks has no first or last character to cut at and becomes empty.
  if (b == std::string::npos) {
    text.clear();
    return;
  }
  size_t e = text.find_last_not_of(' ');
  text = text.substr(b, e - b + 1);
}

std::string trimmed(std::string_view text, TrimKind kind) {
  std::string s(text);
  trim(s, kind);
  return s;
}

// Gives local time followed by the zone offset, such as "2001-02-03T04:05:06+09:00", or nullopt
// when the time cannot be converted or the offset does not have its six characters.
std::optional<std::string> get_now_date(time_t t) {
  struct tm tm {};
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  // Standard-time offset of the zone; more than 23 hours cannot be a real zone.
  std::string tz = date2iso8601tz();
  if (tz.size() != 6) return std::nullopt;
  // Reads the two hour digits after the sign: "+09:00" gives 0 * 10 + 9 = 9.
  int hours = (tz[1] - '0') * 10 + (tz[2] - '0');
  if (hours > 23) return std::nullopt;
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm) == 0) return std::nullopt;
  return std::string(buf) + tz;
}

// Cuts the directory and everything from the first dot on: "/d/tool.sh.1" gives "tool". A name
// that begins with a dot gives an empty text.
std::string command_name(std::string_view argv0) {
  std::string base = base_name(argv0);
  size_t dot = base.find('.');
  if (dot != std::string::npos) base.resize(dot);
  return base;
}

std::optional<ProcessInfo> process_info(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  auto stat = sys::read_file(base + "/stat");
  if (!stat) return std::nullopt;
  // "pid (comm) S ppid pgrp session ...": the comm may hold blanks and parentheses.
  const std::string& s = *stat;
  // The last closing parenthesis is looked for because the name itself may hold one. In "12 (a) b)
  // S 1 12 12" the search from the right lands after "b", so the state is at rp + 2 and the
  // numbers start after it.
  size_t rp = s.rfind(')');
  if (rp == std::string::npos || rp + 2 >= s.size()) return std::nullopt;
  ProcessInfo p;
  p.pid = pid;
  // A zombie still has its /proc entry but no longer runs, so callers that look for live processes
  // test this flag.
  p.defunct = s[rp + 2] == 'Z';
  std::string_view rest = std::string_view(s).substr(rp + 3);
  pid_t* fields[] = {&p.ppid, &p.pgid, &p.sid};
  for (pid_t* f : fields) {
    auto n = sys::parse_leading_int(rest, std::numeric_limits<pid_t>::min(),
                                    std::numeric_limits<pid_t>::max());
    if (!n) return std::nullopt;
    *f = static_cast<pid_t>(n->value);
    // Each number is taken off the front together with what precedes it, so the loop reads parent,
    // group and session in the order of the fields array.
    rest.remove_prefix(n->end);
  }
  // The argument line: empty for a kernel thread or a process that has just ended.
  if (auto cmd = sys::read_file(base + "/cmdline")) {
    std::string& a = *cmd;
    while (!a.empty() && a.back() == '\0') a.pop_back();
    // The kernel separates arguments with NUL. After the trailing ones are removed the rest become
    // blanks, so the callers can cut the program name at the first blank.
    for (char& c : a)
      if (c == '\0') c = ' ';
    p.args = std::move(a);
  }
  return p;
}

// Walks /proc and keeps the entries whose names are positive numbers. An unreadable /proc gives an
// empty list, which a caller cannot tell from finding no process.
std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    auto pid = sys::parse_int(e->d_name, 1, std::numeric_limits<pid_t>::max());
    if (!pid) continue;
    // A process can end between readdir and the reading of its stat file; it is then left out and
    // the walk goes on.
    if (auto p = process_info(static_cast<pid_t>(*pid))) out.push_back(std::move(*p));
  }
  ::closedir(d);
  return out;
}

// Hands out zeroed pieces of fixed-size pages. A request for 0 bytes or for more than a page gives
// null. Single blocks cannot be returned: they stay valid until release drops all the pages at
// once.
void* PageArena::allocate(size_t n) {
  if (n == 0 || n > kPageSize) return nullptr;
  // Rounds up to the strictest alignment so that the next block starts aligned. With an alignment
  // of 16, a request for 20 becomes (20 + 15) & ~15 = 32.
  n = (n + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  if (n > kPageSize) n = kPageSize;
  // Just the newest page is looked at. When its remainder is too small a new page is started and
  // that remainder stays unused.
  if (pages_.empty() || kPageSize - pages_.back().used < n) {
    Page p;
    p.mem = std::make_unique<char[]>(kPageSize);  // zeroed
    pages_.push_back(std::move(p));
  }
  Page& p = pages_.back();
  void* block = p.mem.get() + p.used;
  p.used += n;
  return block;
}

void PageArena::release() { pages_.clear(); }

// Inserts the value of QLX_PN as a directory before the file name: with "PN1", "/d/a" becomes
// "/d/PN1/a". nullopt means the variable is not set or does not begin with "PN".
std::optional<std::string> make_pn_filepath(std::string_view path) {
  const std::optional<std::string> pn = sys::env("QLX_PN");
  if (!pn || !starts_with(*pn, "PN")) return std::nullopt;
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return *pn + "/" + std::string(path);
  return std::string(path.substr(0, slash + 1)) + *pn + "/" + std::string(path.substr(slash + 1));
}

// Does the same with the fixed directory "MB", so "/d/a" becomes "/d/MB/a" and "a" becomes "MB/a".
std::string get_pn_mb(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "MB/" + std::string(path);
  return std::string(path.substr(0, slash + 1)) + "MB/" + std::string(path.substr(slash + 1));
}

// ====================================================================== Utl

Utl::Utl(UtlOptions opts) : opts_(std::move(opts)) {}

// Records left in memory because an earlier lock attempt timed out get a last chance to reach the
// file. This can wait up to kTraceLockSeconds.
Utl::~Utl() { flush_trace(); }

// ---------------------------------------------------------------- files

std::optional<std::string> Utl::lock_path_for(const std::string& path) {
  size_t slash = path.rfind('/');
  // A bare file name has no lock file, and neither has any path while QLX_temp is unset. The
  // callers treat nullopt as a failure to lock, not as permission to go on without one.
  if (slash == std::string::npos) return std::nullopt;
  const std::string temp = sys::Dirs::from_env().temp;
  if (temp.empty()) return std::nullopt;
  std::string name = path.substr(slash + 1);
  // The lock name is built from the file name alone. With QLX_temp as /t, "/d/a.xml" is locked
  // through "/t/a.xml", so files of the same name in other directories outside /t share that lock.
  std::string lock = temp + "/" + name;
  // A data file in QLX_temp would be its own lock file, and one in a directory below it
  // (QLX_temp/MB) would lock the file of the same name in QLX_temp.
  const std::string dir = real_dir(dir_name(path));
  const std::string tdir = real_dir(temp);
  // The directories are compared by real path, so a symbolic link to QLX_temp is recognised. The
  // added "/" keeps "/tmp2" from passing as a directory below "/tmp". With /t as QLX_temp,
  // "/t/MB/a.xml" gives "/t/a.xml.lock".
  if (dir == tdir || dir.rfind(tdir + "/", 0) == 0) lock += ".lock";
  return lock;
}

OpenResult Utl::file_open(FileStream& out, OpenMode mode, const std::string& name, bool lock,
                          NameKind kind, bool binary) {
  // Whatever the stream held is closed and its lock released before the arguments are checked, so
  // after a failed call the stream is not open.
  out.reset();
  if (name.empty() || static_cast<int>(mode) < 0 || static_cast<int>(mode) > 2) {
    dbg(1, "devconf_file_open,bad argument(%s)\n", name.c_str());
    return OpenResult::BadArgument;
  }
  std::string path = name;
  std::optional<FileSetting> setting;
  if (kind == NameKind::Logical) {
    setting = get_file_setting(name);
    if (!setting) {
      dbg(1, "devconf_file_open,get_file_setting(%s) error\n", name.c_str());
      return OpenResult::BadArgument;
    }
    path = setting->path;
  }
  if (mode == OpenMode::Read && !file_exists(path)) {
    dbg(1, "devconf_file_open,%s not found\n", path.c_str());
    return OpenResult::Failed;
  }
  // A logical name brings its size and mode rules with it. The size is needed for writing too, so
  // a logical file that does not exist cannot be created through this call. A plain path skips
  // these checks.
  if (setting) {
    long long size = get_file_size(path);
    if (size < 0) return OpenResult::Failed;
    int rc = check_file_setting(*setting, mode, size);
    if (rc != 0) {
      dbg(1, "devconf_file_open,%s refused (mode=%d size=%lld)\n", path.c_str(),
          static_cast<int>(mode), size);
      // The number 2 from check_file_setting is passed on as the enumerator of that value, so the
      // two have to stay in step.
      return static_cast<OpenResult>(rc);
    }
  }
  if (mode == OpenMode::ReadWrite && binary) {
    dbg(1, "devconf_file_open,binary read-write refused(%s)\n", path.c_str());
    return OpenResult::BadArgument;
  }
  // The lock must be held before the file is opened, because opening for writing empties the file
  // at once, and another holder of the lock could still be reading it.
  if (lock) {
    auto lp = lock_path_for(path);
    if (!lp) {
      dbg(1, "devconf_file_open,no lock file for %s\n", path.c_str());
      return OpenResult::Failed;
    }
    if (out.lock_.lock(*lp, kOpenLockSeconds) != LockStatus::Locked) {
      dbg(1, "devconf_file_open,lock(%s) error\n", lp->c_str());
      return OpenResult::Failed;
    }
  }
  if (!open_stream(out, path, mode, binary)) {
    // The lock is already stored in the stream, so it is released by hand here; otherwise a failed
    // open would keep others out until the stream is reset.
    out.lock_.unlock();
    return OpenResult::Failed;
  }
  out.path_ = path;
  return OpenResult::Ok;
}

bool Utl::open_stream(FileStream& out, const std::string& path, OpenMode mode, bool binary) {
  if (mode == OpenMode::Write) {
    // Written through the stream's own buffer (see FileStream).
    auto fd = sys::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd) {
      dbg(1, "devconf_file_open,%s\n", fd.error().message().c_str());
      return false;
    }
    out.out_ = std::move(*fd);
    return true;
  }
  // The "e" sets close-on-exec, so a program started later does not inherit the descriptor. "r+"
  // does not create a file, so read-write mode needs an existing one.
  const char* mtext = mode == OpenMode::ReadWrite ? "r+e" : binary ? "rbe" : "re";
  std::FILE* f = std::fopen(path.c_str(), mtext);
  if (f == nullptr) {
    dbg(1, "devconf_file_open,fopen(%s) errno=%d\n", path.c_str(), errno);
    return false;
  }
  out.file_.reset(f);
  return true;
}

// Finishes a stream and returns 1 if any of its text may not have reached the file. Because
// file_put buffers, this result is the first news of a failed write for a small file.
int Utl::file_close(FileStream& stream) {
  if (!stream.is_open()) {
    // A stream that is not open may still hold a lock or an old path, so it is reset even though
    // the call reports failure.
    stream.reset();
    return 1;
  }
  int rc = 0;
  if (stream.out_.valid()) {
    // What is still in the buffer goes out now; a stream whose write failed stays failed.
    if (flush_stream(stream) != 0) rc = 1;
    if (auto st = stream.out_.close(); !st) {
      dbg(1, "devconf_file_close,close(%s) errno=%d\n", stream.path_.c_str(), st.error().code);
      rc = 1;
    }
  } else {
    // Ownership is taken out of the smart pointer first, because the reset below would otherwise
    // close the same FILE a second time.
    std::FILE* f = stream.file_.release();
    if (std::fclose(f) != 0) {
      dbg(1, "devconf_file_close,fclose(%s) errno=%d\n", stream.path_.c_str(), errno);
      rc = 1;
    }
  }
  stream.reset();
  return rc;
}

ReadResult Utl::file_read(std::string& line, FileStream& stream, ReadLines which) {
  line.clear();
  if (!stream.is_open()) return ReadResult::Error;
  std::FILE* f = stream.get();
  int attempt = 0;
  for (;;) {
    ssize_t n = ::getline(&stream.buf_, &stream.cap_, f);
    // getline also returns -1 at the end of the file, so -1 counts as a failure just when the end
    // was not reached. A last line without a line feed comes back with its length and is delivered
    // as a normal line.
    const bool failed = std::ferror(f) != 0 || (n < 0 && std::feof(f) == 0);
    if (!failed) {
      if (n < 0) return ReadResult::End;
      // Comment lines are passed over without counting as attempts. The test looks at the first
      // byte, so a "#" after a blank does not make a comment.
      if (which == ReadLines::SkipComments && n > 0 && stream.buf_[0] == '#') continue;
      line.assign(stream.buf_, static_cast<size_t>(n));
      return ReadResult::Line;
    }
    // A read that failed after part of a line gave that part (with the error set): it is no
    // line. A retry reads the whole line again from its start, or not at all.
    const int err = errno;
    // With retry_times at 10 the line is tried 11 times. The count belongs to this call and is not
    // reset by comment lines skipped on the way.
    if (attempt++ >= opts_.retry_times) {
      dbg(1, "devconf_file_read,read error(%s) errno=%d\n", stream.path_.c_str(), err);
      return ReadResult::Error;
    }
    if (!rewind_line(f, n)) {
      dbg(1, "devconf_file_read,read error(%s) errno=%d, the line cannot be read again\n",
          stream.path_.c_str(), err);
      return ReadResult::Error;
    }
    sleep_seconds(opts_.retry_interval);
  }
}

// Writes one line and adds the line feed when the text lacks it, so an empty text gives an empty
// line. A text longer than `limit` is refused whole, not cut.
int Utl::file_write(std::string_view text, FileStream& stream, size_t limit) {
  if (!stream.is_open() || text.size() > limit) {
    dbg(1, "devconf_file_write,bad argument(%zu > %zu)\n", text.size(), limit);
    return 1;
  }
  if (file_put(text, stream) != 0) return 1;
  if (!text.empty() && text.back() == '\n') return 0;
  return file_put("\n", stream);
}

// Returns 0 as soon as the text is taken over, which for a buffered stream does not mean it is in
// the file. A later failure shows in a following call or in file_close.
int Utl::file_put(std::string_view text, FileStream& stream) {
  if (!stream.is_open()) {
    dbg(1, "devconf_file_write,stream not open\n");
    return 1;
  }
  // stdio requires a seek between reading from and writing to an update stream. None is done here,
  // so the caller has to position the stream when it changes direction.
  if (!stream.out_.valid()) {
    // A stream opened for reading and writing: written and flushed at once. stdio drops
    // the bytes of a flush that failed, so a failure is never repeated as if nothing was
    // lost: the stream's error stays set.
    std::FILE* f = stream.get();
    if (std::ferror(f) || std::fwrite(text.data(), 1, text.size(), f) != text.size() ||
        std::fflush(f) != 0) {
      dbg(1, "devconf_file_write,write error(%s) errno=%d\n", stream.path_.c_str(), errno);
      return 1;
    }
    return 0;
  }
  // Once a write has failed everything after it is refused, since later text would otherwise
  // follow a gap in the file.
  if (stream.write_error_) return 1;
  stream.wbuf_.append(text);
  if (stream.wbuf_.size() < FileStream::kWriteBuffer) return 0;
  return flush_stream(stream);
}

int Utl::flush_stream(FileStream& stream) {
  if (stream.write_error_) return 1;
  if (stream.wbuf_.empty()) return 0;
  auto st = write_retrying(stream.out_.get(), stream.wbuf_, stream.path_);
  // The buffer is emptied after a failure as well. Part of it may already be in the file, and
  // another flush would write that part twice.
  stream.wbuf_.clear();
  if (!st) {
    dbg(1, "devconf_file_write,write error(%s) errno=%d: %s\n", stream.path_.c_str(),
        st.error().code, st.error().message().c_str());
    stream.write_error_ = st.error();
    return 1;
  }
  return 0;
}

// Writes all of `data` or gives the last error. The failures are counted over the whole call, and
// a partial success does not reset the count.
sys::Status Utl::write_retrying(int fd, std::string_view data, const std::string& path) {
  int failures = 0;
  while (!data.empty()) {
    ssize_t n = sys::retry_eintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n > 0) {
      // write may take less than it was offered: if 1000 of 3000 bytes went out, the next turn
      // starts with the remaining 2000.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    // A write that takes nothing without an error counts as failed too.
    const int e = n < 0 ? errno : EIO;
    if (failures++ >= opts_.retry_times) return sys::Error{"write " + path, e};
    dbg(1, "devconf_file_write,write error(%s) errno=%d, %zu bytes left, retry %d of %d\n",
        path.c_str(), e, data.size(), failures, opts_.retry_times);
    sleep_seconds(opts_.retry_interval);
  }
  return {};
}

// The stream supplies just the path of the file. The caller must still hold the stream's lock,
// which is not checked here, and must not close the stream before this returns.
int Utl::replace_locked(const FileStream& locked, std::string_view content) {
  if (locked.path_.empty()) return 1;
  return replace_file(locked.path_, content);
}

int Utl::replace_file(const std::string& path, std::string_view content) {
  sys::AtomicWrite aw;
  aw.keep_mode = true;
  auto st = sys::write_file_atomic(path, content, aw);
  if (!st) {
    dbg(1, "devconf_file_write,%s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

int Utl::file_copy(const std::string& source, const std::string& destination) {
  if (source.empty() || destination.empty() || !file_exists(source)) {
    dbg(1, "devconf_file_copy,bad argument(%s,%s)\n", source.c_str(), destination.c_str());
    return 1;
  }
  // The source is read whole before the destination's lock is asked for, so an unreadable source
  // fails without a wait for the lock. The source itself is not locked.
  auto data = sys::read_file(source);
  if (!data) {
    dbg(1, "devconf_file_copy,%s\n", data.error().message().c_str());
    return 1;
  }
  auto lp = lock_path_for(destination);
  LockFile lock;
  if (!lp || lock.lock(*lp, kOpenLockSeconds) != LockStatus::Locked) {
    dbg(1, "devconf_file_copy,lock error(%s)\n", destination.c_str());
    return 1;
  }
  sys::AtomicWrite aw;
  aw.keep_mode = true;
  auto st = sys::write_file_atomic(destination, *data, aw);
  if (!st) {
    dbg(1, "devconf_file_copy,%s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

// Copies a set of files in two phases. All the copies are first written beside their destinations
// under locks, and then renamed into place. A failure in the first phase leaves every destination
// as it was.
int Utl::file_copy_all(const std::vector<std::pair<std::string, std::string>>& copies) {
  struct Staged {
    // These refer to the strings in `copies`, so the list must stay unchanged while the staged
    // entries exist.
    const std::string& from;
    const std::string& to;
    std::string stage;  // the copy, complete, beside its destination
    LockFile lock;
  };
  std::vector<Staged> staged;
  staged.reserve(copies.size());
  for (const auto& [from, to] : copies) {
    const size_t slash = to.rfind('/');
    std::string stage = slash == std::string::npos ? std::string() : to.substr(0, slash + 1);
    // The stage lies in the destination's directory because rename cannot cross file systems. The
    // process id keeps processes apart: "/d/a.xml" in process 123 is staged as
    // "/d/.a.xml.123.staged".
    stage += "." + base_name(to) + "." + std::to_string(::getpid()) + ".staged";
    staged.push_back({from, to, std::move(stage), LockFile()});
  }
  // Removes the staged copies not yet renamed into place.
  auto drop = [&](size_t from) {
    // Stages that were not yet written are in the list too; unlink just fails on them, and the
    // result is ignored.
    for (size_t i = from; i < staged.size(); ++i) ::unlink(staged[i].stage.c_str());
  };
  for (size_t i = 0; i < staged.size(); ++i) {
    Staged& s = staged[i];
    // Each lock lives in its Staged entry, so the locks taken are held together until the function
    // returns and cover the renames as well.
    auto lp = lock_path_for(s.to);
    if (!lp || s.lock.lock(*lp, kOpenLockSeconds) != LockStatus::Locked) {
      dbg(1, "devconf_file_copy,lock error(%s)\n", s.to.c_str());
      drop(0);
      return 1;
    }
    auto data = sys::read_file(s.from);
    if (!data) {
      dbg(1, "devconf_file_copy,%s\n", data.error().message().c_str());
      drop(0);
      return 1;
    }
    // The destination's mode, when it exists, is kept.
    sys::AtomicWrite aw;
    struct stat st {};
    if (::stat(s.to.c_str(), &st) == 0) {
      // The rename puts a new file in place of the old one, so the permission bits have to be
      // copied onto the stage beforehand. The umask is ignored because it could remove bits that
      // the old file had.
      aw.mode = st.st_mode & 07777;
      aw.ignore_umask = true;
    }
    if (auto w = sys::write_file_atomic(s.stage, *data, aw); !w) {
      dbg(1, "devconf_file_copy,%s to %s: %s\n", s.from.c_str(), s.to.c_str(),
          w.error().message().c_str());
      drop(0);
      return 1;
    }
  }
  for (size_t i = 0; i < staged.size(); ++i) {
    if (::rename(staged[i].stage.c_str(), staged[i].to.c_str()) != 0) {
      dbg(1, "devconf_file_copy,rename %s %s errno=%d\n", staged[i].stage.c_str(),
          staged[i].to.c_str(), errno);
      // The renames already done are not taken back. If the second of three fails, the first
      // destination has its new content and the other two keep their old one.
      drop(i);
      return 1;
    }
  }
  // The directories are synced after the last rename so that the new names survive a crash. The
  // result is ignored because the files are already in place by then.
  for (const Staged& s : staged) (void)sys::sync_parent_dir(s.to);
  return 0;
}

int Utl::file_copy_os(const std::string& source, const std::string& destination) {
  if (source.empty() || destination.empty()) return 1;
  proc::Spec spec;
  spec.path = "/bin/cp";
  // The "--" ends the options, so a file name beginning with "-" is not taken for one. The -p
  // makes cp keep mode, owner and times where it can. No lock is taken on this path.
  spec.argv = {"cp", "-p", "--", source, destination};
  auto r = proc::run_capture(spec, std::chrono::seconds(180));
  if (!r || r->timed_out || proc::exit_code(r->status) != 0) {
    dbg(1, "devconf_file_copy_os,cp %s %s failed\n", source.c_str(), destination.c_str());
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------- settings

std::optional<std::string> Utl::get_file_path(std::string_view text, size_t out_size) {
  return expand_path(text, out_size, opts_.variant == Variant::Xmltree);
}

// Expands a text of the form "%VAR%/file". With `nested` off exactly one slash is allowed, so
// "%VAR%/a/b" is refused; with it on, that gives the variable's value followed by "/a/b".
std::optional<std::string> Utl::expand_path(std::string_view text, size_t out_size, bool nested) {
  size_t percents = 0;
  for (char c : text) percents += c == '%';
  size_t p2 = text.empty() ? std::string_view::npos : text.find('%', 1);
  size_t slash = p2 == std::string_view::npos ? std::string_view::npos : text.find('/', p2);
  size_t slashes = 0;
  for (char c : text) slashes += c == '/';
  // Exactly two percent signs with the first at the very start mean that p2 is the closing one,
  // and the slash has to come after it.
  bool ok = percents == 2 && !text.empty() && text[0] == '%' && slash != std::string_view::npos;
  if (!nested) ok = ok && slashes == 1;
  if (!ok) {
    dbg(1, "get_file_path,bad path text(%.*s)\n", static_cast<int>(text.size()), text.data());
    return std::nullopt;
  }
  std::string var(text.substr(1, p2 - 1));
  const std::optional<std::string> value = sys::env(var.c_str());
  if (!value) {
    out_message("%s\n", kE0265);
    return std::nullopt;
  }
  std::string out = *value + "/" + std::string(text.substr(slash + 1));
  // `out_size` counts a terminating NUL, so 512 allows a path of 511 characters. A longer one is
  // refused instead of being cut to the name of some other file.
  if (out.size() + 1 > out_size) {
    dbg(1, "get_file_path,path too long(%s)\n", out.c_str());
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> Utl::sysfile_path() {
  // The text is expanded when it begins with a percent sign; otherwise it is used as a path as it
  // stands.
  if (!opts_.sysfile.empty() && opts_.sysfile[0] == '%') return get_file_path(opts_.sysfile);
  return opts_.sysfile;
}

bool Utl::check_sysfile() {
  auto p = sysfile_path();
  return p && file_exists(*p);
}

// Looks up one key by reading the settings file from the top on every call. A missing section or
// key gives `def`, while nullopt stands for bad arguments or a file that could not be read.
std::optional<std::string> Utl::get_sysfile_info(std::string_view section, std::string_view key,
                                                 std::string_view def, size_t out_size) {
  if (section.empty() || key.empty() || out_size == 0 || def.size() >= out_size) {
    dbg(1, "get_sysfile_info,bad argument\n");
    return std::nullopt;
  }
  auto unreadable = [&]() -> std::optional<std::string> {
    out_message("%s\n", opts_.variant == Variant::Devconf ? kE0279Devconf : kE0279Xmltree);
    return std::nullopt;
  };
  auto path = sysfile_path();
  std::FILE* f = path ? std::fopen(path->c_str(), "re") : nullptr;
  if (f == nullptr) return unreadable();
  sys::UniqueFile file(f);
  char* buf = nullptr;
  size_t cap = 0;
  std::string result(def);
  bool in_section = false;
  const std::string head = "[" + std::string(section) + "]";
  const std::string key_eq = std::string(key) + "=";
  ssize_t n;
  while ((n = ::getline(&buf, &cap, f)) >= 0) {
    std::string_view line(buf, static_cast<size_t>(n));
    if (line.empty() || line[0] == '#') continue;
    if (!in_section) {
      if (starts_with(line, head)) in_section = true;
      continue;
    }
    // The next section header ends the search, so a second section of the same name further down
    // is not looked at.
    if (line[0] == '[') break;
    // The key must start the line and be followed directly by "=", so "size =5" does not match
    // "size". The first match wins.
    if (starts_with(line, key_eq)) {
      std::string_view v = line.substr(key_eq.size());
      if (!v.empty() && v.back() == '\n') v.remove_suffix(1);
      // One character is kept back for a NUL: with out_size 4, as used for the mode, at most three
      // characters are returned.
      result = std::string(v.substr(0, out_size - 1));
      break;
    }
  }
  std::free(buf);
  // A settings file that cannot be read to the key is no file of defaults.
  if (std::ferror(f)) {
    dbg(1, "get_sysfile_info,read error(%s) errno=%d\n", path->c_str(), errno);
    return unreadable();
  }
  return result;
}

std::optional<FileSetting> Utl::get_file_setting(std::string_view name) {
  std::string sect(name);
  // The mode falls back to "R", but size and path default to an empty text, which is refused
  // further down. An entry must therefore give both, and an unknown name fails this way.
  auto mode = get_sysfile_info(sect, "mode", "R", 4);
  auto size = get_sysfile_info(sect, "size", "", 12);
  auto path = get_sysfile_info(sect, "path", "", 512);
  if (!mode || !size || !path) return std::nullopt;
  FileSetting s;
  if (*mode == "R") {
    s.mode = FileSetting::Mode::R;
  } else if (*mode == "RW") {
    s.mode = FileSetting::Mode::RW;
  } else {
    dbg(1, "get_file_setting,%s mode error(%s)\n", sect.c_str(), mode->c_str());
    return std::nullopt;
  }
  auto n = sys::parse_uint(*size);
  // The digit test is applied beside the parser so that a sign, a blank or a unit after the number
  // makes the whole setting invalid.
  if (size->empty() || !n || size->find_first_not_of("0123456789") != std::string::npos) {
    dbg(1, "get_file_setting,%s size error(%s)\n", sect.c_str(), size->c_str());
    return std::nullopt;
  }
  s.size = static_cast<long long>(*n);
  auto p = get_file_path(*path);
  if (!p) {
    dbg(1, "get_file_setting,%s path error(%s)\n", sect.c_str(), path->c_str());
    return std::nullopt;
  }
  s.path = std::move(*p);
  return s;
}

std::optional<std::string> Utl::get_version_data() {
  FileStream in;
  if (opts_.variant == Variant::Xmltree) {
    auto direct = get_sysfile_info("qlx_version", "path", "", 512);
    if (direct && !direct->empty()) {
      std::string p = *direct;
      if (p[0] == '%') p = get_file_path(p).value_or("");
      // The tree variant may name the file directly by an absolute path, which avoids the size and
      // mode checks of a logical name. If this does not lead to an open stream, the logical name
      // is tried next.
      if (!p.empty() && p[0] == '/' && file_exists(p))
        file_open(in, OpenMode::Read, p, false, NameKind::Path);
    }
  }
  if (!in.is_open() &&
      file_open(in, OpenMode::Read, "qlx_version", false, NameKind::Logical) != OpenResult::Ok) {
    dbg(1, "get_version_data,qlx_version cannot be opened\n");
    return std::nullopt;
  }
  std::string line;
  while (file_read(line, in, ReadLines::All) == ReadResult::Line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) continue;
    // Comment lines are skipped for the tree variant alone, which is why the file is read with
    // ReadLines::All. For the other variant a line beginning with "#" can be the version.
    if (opts_.variant == Variant::Xmltree && line[0] == '#') continue;
    return line;
  }
  return std::nullopt;
}

long long Utl::get_file_size(const std::string& path) {
  // Cleared first so that the test for ENOENT below cannot see a value left by an earlier call.
  errno = 0;
  long long size = qlx::get_file_size(path);
  if (size < 0) {
    if (errno == ENOENT)
      dbg(1, "get_file_size,%s not found\n", path.c_str());
    else
      dbg(1, "get_file_size,%s cannot be examined errno=%d\n", path.c_str(), errno);
  }
  return size;
}

// ---------------------------------------------------------------- messages and trace

std::string Utl::vformat_max(const char* fmt, va_list ap, size_t max) {
  std::string text = vformat(fmt, ap);
  // The cut comes before the line feed is added, so a shortened message still ends its line. A
  // text that already ends in one does not get a second.
  if (text.size() > max) text.resize(max);
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

// Sends a message to the event log for the Devconf variant and, when asked, to the trace. The
// result reflects the event alone; a trace record that could not be written does not change it.
int Utl::vout_message(bool trace, const char* fmt, va_list ap) {
  const bool events = opts_.variant == Variant::Devconf;
  try {
    if (fmt == nullptr || *fmt == '\0') {
      static const char kMissing[] = "E0277:Message is not found.\n";
      int rc = events ? event_text(kMissing) : 0;
      if (trace) trace_text(kMissing, kTraceLockSeconds);
      return rc == 0 ? 0 : 1;
    }
    std::string text = vformat_max(fmt, ap, kMessageMax);
    int rc = events ? event_text(text) : 0;
    if (trace) trace_text(text, kTraceLockSeconds);
    return rc == 0 ? 0 : 1;
  } catch (const std::bad_alloc&) {
    // A fixed text is sent because formatting has just run out of memory. The trace is left out in
    // this case.
    static const char kException[] = "E0276:The exception was detected within message.\n";
    if (events) event_text(kException);
    return 1;
  }
}

// Returns 0 whatever happened to the event, unlike send_devconf_event, which does the same work
// and passes the result on.
int Utl::out_message(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vout_message(true, fmt, ap);
  va_end(ap);
  return 0;
}

int Utl::send_devconf_event(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = vout_message(true, fmt, ap);
  va_end(ap);
  return rc;
}

// Unlike send_devconf_event it sends the event in both variants, does not cut the text to
// kMessageMax and writes no trace record.
int Utl::Tmpevent(const char* fmt, ...) {
  if (fmt == nullptr) return 1;
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  if (text.empty() || text.back() != '\n') text += '\n';
  return event_text(text) == 0 ? 0 : 1;
}

void Utl::trace_text(const std::string& text, int lock_seconds) {
  if (!trace_.initialised()) return;
  // The finished text is passed as an argument and not as the format, so a percent sign in a file
  // name or message is not interpreted again.
  trace_.printf("%s", text.c_str());
  LockFile lf;
  // When the lock cannot be had the record stays in memory for a later flush.
  if (lf.lock(trace_lock_, lock_seconds) == LockStatus::Locked) trace_.flush();
}

void Utl::dbg(int level, const char* fmt, ...) {
  // Level 0 records need the -b option and are never written by the tree variant. Other levels are
  // written whenever a trace is initialised; before that, dbg does nothing.
  if (level == 0 && (!debug_ || opts_.variant == Variant::Xmltree)) return;
  if (!trace_.initialised() || fmt == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat_max(fmt, ap, kMessageMax);
  va_end(ap);
  trace_text(text, kTraceLockSeconds);
}

void Utl::flush_trace() {
  if (!trace_.initialised()) return;
  LockFile lf;
  if (lf.lock(trace_lock_, kTraceLockSeconds) == LockStatus::Locked) trace_.flush();
}

bool Utl::trace_on() const { return trace_.initialised(); }

// Errors go to standard output because no trace exists yet to record them. The trace file is put
// in QLX_log and its lock file, of the same name, in QLX_temp.
int Utl::Tmptrinit(const std::string& name) {
  const sys::Dirs dirs = sys::Dirs::from_env();
  if (dirs.temp.empty()) {
    std::fputs("QLX_temp not setting\n", stdout);
    return 1;
  }
  if (dirs.log.empty()) {
    std::fputs("QLX_log not setting\n", stdout);
    return 1;
  }
  TraceOptions o = trace_presets::buffered(2048, 5);
  if (trace_.init(dirs.log + "/" + name, o) != 0) {
    std::fputs("trinit error!!\n", stdout);
    return 1;
  }
  trace_lock_ = dirs.temp + "/" + name;
  return 0;
}

int Utl::Tmptrprintf(const char* fmt, ...) {
  if (!trace_.initialised() || fmt == nullptr) {
    std::fputs("trprintf error\n", stdout);
    return 1;
  }
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  if (text.size() > 1023) text.resize(1023);
  // The record enters the ring before the lock is tried. If the lock then fails the call returns
  // 1, but the record is still in memory for a later flush.
  if (trace_.printf("%s", text.c_str()) != 0) {
    std::fputs("trprintf error\n", stdout);
    return 1;
  }
  LockFile lf;
  if (lf.lock(trace_lock_, kTmpTraceLockSeconds) != LockStatus::Locked) {
    std::fputs("Lock Error!!\n", stdout);
    return 1;
  }
  if (trace_.flush() != 0) {
    std::fputs("trprintf error\n", stdout);
    return 1;
  }
  return 0;
}

int Utl::trinit_from_settings() {
  if (opts_.variant == Variant::Devconf) {
    auto path = get_sysfile_info("devconf_trace", "path", "", 512);
    auto size = get_sysfile_info("devconf_trace", "trace_file_size", "262144", 12);
    auto num = get_sysfile_info("devconf_trace", "trace_max_num", "5", 12);
    const std::string log = sys::Dirs::from_env().log;
    if (!path || path->empty() || !size || !num || log.empty()) return 1;
    auto p = get_file_path(*path);
    if (!p) return 1;
    auto sz = sys::parse_uint(*size, 1 << 24);
    auto n = sys::parse_uint(*num, 1000);
    // The two settings become the size of a record and the number of records kept in memory, not
    // the size limit or the generations of the file. Zero or a number that parse_uint refuses
    // falls back to 262144 or 5.
    TraceOptions o = trace_presets::buffered(sz && *sz > 0 ? *sz : 262144, n && *n > 0 ? *n : 5);
    if (trace_.init(*p, o) != 0) return 1;
    trace_lock_ = log + "/devconf_trace.lock";
    return 0;
  }
  // The tree variant's trace settings always come from QLX_config/treeassembler.ini.
  const sys::Dirs dirs = sys::Dirs::from_env();
  if (dirs.config.empty() || dirs.temp.empty()) return 1;
  const std::string ini = dirs.config + "/treeassembler.ini";
  auto get = [&](const char* key) -> std::optional<std::string> {
    std::string v = GetPrivateProfileString("treeassembler_trace", key, std::nullopt, ini, 512);
    // An empty value counts as missing, so an empty path makes the initialisation fail and an
    // empty number gets its default.
    if (v.empty()) return std::nullopt;
    return v;
  };
  auto path = get("path");
  if (!path) return 1;
  // The trace path has exactly one "/", whatever the variant allows elsewhere.
  auto p = expand_path(*path, 512, false);
  if (!p) return 1;
  auto num_or = [](const std::optional<std::string>& v, long long def) {
    if (!v) return def;
    auto n = sys::parse_int(*v, std::numeric_limits<int>::min(), 1 << 24);
    // Values below 1 take the default, so "0" for trace_max_num gives 5.
    return n && *n >= 1 ? *n : def;
  };
  long long size = num_or(get("trace_file_size"), 65536);
  long long num = num_or(get("trace_max_num"), 5);
  TraceOptions o = trace_presets::buffered(static_cast<size_t>(size), static_cast<size_t>(num));
  if (trace_.init(*p, o) != 0) return 1;
  trace_lock_ = dirs.temp + "/treeassembler_trace.lock";
  return 0;
}

int Utl::check_option(std::string_view option) {
  if (option == "-b") {
    debug_ = true;
    return 0;
  }
  std::string o(option);
  out_message("E0274:The <<%s>> parameter is wrong.\n", o.c_str());
  return 1;
}

// ---------------------------------------------------------------- processes

int Utl::check_process(std::string_view command, pid_t pid) {
  if (command.empty() || pid <= 0) return 0;
  // Only the process with this pid can match; its argument line must name the command.
  for (const ProcessInfo& p : list_processes()) {
    if (p.pid != pid) continue;
    if (p.defunct) return 0;
    // The command may appear anywhere in the argument line. The test catches a pid that now
    // belongs to some other program.
    return p.args.find(command) != std::string::npos ? 1 : 0;
  }
  return 0;
}

// The process registry open for reading under both its locks (devconf_processfile.lock in
// QLX_log first, then the registry's own); false when a lock or the open fails.
bool Utl::open_registry(LockFile& outer, FileStream& in) {
  const std::string log = sys::Dirs::from_env().log;
  if (log.empty()) {
    out_message("%s\n", kE0297);
    return false;
  }
  // The locks end up in the caller's objects and last as long as those do. Every registry function
  // enters here, so all of them take the two locks in the same order and cannot block each other
  // crosswise.
  if (outer.lock(log + "/devconf_processfile.lock", kRegistryLockSeconds) != LockStatus::Locked) {
    dbg(1, "set_processfile,lock error\n");
    return false;
  }
  return file_open(in, OpenMode::Read, "devconf_process", true, NameKind::Logical) ==
         OpenResult::Ok;
}

// Reads the registry, changes one record in memory and replaces the whole file, with both locks
// held throughout. Starting writes state "0" and ending writes state "1".
int Utl::rewrite_registry(bool start, std::string_view command, std::string_view process,
                          pid_t owner) {
  LockFile outer;
  FileStream in;
  if (!open_registry(outer, in)) return 1;
  std::vector<RegistryRecord> records;
  std::string line;
  ReadResult r;
  while (records.size() < kRegistryKept &&
         (r = file_read(line, in, ReadLines::All)) == ReadResult::Line)
    records.push_back(RegistryRecord::parse(line));
  // After a read error the records are incomplete, and writing them back would delete the unread
  // ones, so the file is left alone.
  if (records.size() < kRegistryKept && r == ReadResult::Error) {
    file_close(in);
    return 1;
  }
  const std::string pid = std::to_string(owner);
  const std::string now = get_now_date().value_or("");
  const std::string cmd(command), name(process);
  bool done = false;
  if (start) {
    RegistryRecord rec{"0", name, pid, cmd, now};
    for (size_t i = 0; i < records.size() && !done; ++i) {
      const RegistryRecord& old = records[i];
      // The first 14 places, indexes 0 to 13, are reused just for a process whose recorded name
      // begins with the new one. From index 14 on any ended record may be taken over, whatever
      // process it belonged to.
      bool reusable = old.state == "1" && (i >= 14 || starts_with(old.process, name));
      if (reusable) {
        records[i] = rec;
        done = true;
      }
    }
    // No ended record fitted, so the new one goes to the end. At most 99 were read, which keeps
    // the file within 100 lines.
    if (!done && records.size() < kRegistryMax) records.push_back(rec);
    done = true;
  } else {
    // The owner's record: the pid is compared whole (pid 12 is not pid 123).
    for (RegistryRecord& old : records) {
      if (starts_with(old.process, name) && old.pid == pid && starts_with(old.command, cmd)) {
        old = RegistryRecord{"1", name, pid, cmd, now};
        done = true;
        break;
      }
    }
  }
  // This is reached when an end has no matching start. The file is not rewritten, and the caller
  // gets 1.
  if (!done) {
    file_close(in);
    dbg(1, "set_processfile_end,no record of %s %s\n", cmd.c_str(), pid.c_str());
    return 1;
  }
  std::string content;
  for (const RegistryRecord& rec : records) content += rec.line();
  int rc = replace_locked(in, content);
  file_close(in);
  return rc;
}

int Utl::set_processfile_start(std::string_view command, std::string_view process) {
  return rewrite_registry(true, command, process, ::getpid());
}

int Utl::set_processfile_end(std::string_view command, std::string_view process) {
  return rewrite_registry(false, command, process, ::getpid());
}

// For ending the record of another process, whose pid the caller supplies; the overload above uses
// the pid of the calling process.
int Utl::set_processfile_end(std::string_view command, std::string_view process, pid_t pid) {
  return rewrite_registry(false, command, process, pid);
}

std::optional<std::vector<RegistryRecord>> Utl::read_processfile() {
  LockFile outer;
  FileStream in;
  if (!open_registry(outer, in)) return std::nullopt;
  std::vector<RegistryRecord> records;
  std::string line;
  ReadResult r;
  while ((r = file_read(line, in, ReadLines::All)) == ReadResult::Line)
    records.push_back(RegistryRecord::parse(line));
  file_close(in);
  // A partly read list is not handed out: a read error gives nullopt, whereas an empty registry
  // gives an empty list.
  if (r == ReadResult::Error) return std::nullopt;
  return records;
}

int Utl::reset_processfile() {
  LockFile outer;
  FileStream in;
  if (!open_registry(outer, in)) return 1;
  std::string content, line;
  size_t n = 0;
  ReadResult r;
  while ((r = file_read(line, in, ReadLines::All)) == ReadResult::Line) {
    // Just the first 12 lines are examined, and each line counts, whatever its state. Their "0"
    // becomes "1" with the other fields unchanged; later lines are copied as they stand, even when
    // they are in state "0".
    if (n++ < 12) {
      RegistryRecord rec = RegistryRecord::parse(line);
      if (rec.state == "0") {
        rec.state = "1";
        line = rec.line();
      }
    }
    // A last line without a line feed gets one, so that a record appended later starts on a line
    // of its own.
    if (line.empty() || line.back() != '\n') line += '\n';
    content += line;
  }
  if (r == ReadResult::Error) {
    file_close(in);
    return 1;
  }
  int rc = replace_locked(in, content);
  file_close(in);
  return rc;
}

// Gives pid and parent pid of the live processes whose program name, without directory and
// extension, equals `name`: "/d/snap.sh -x" matches "snap". The list stops at 1000 entries.
std::vector<std::pair<pid_t, pid_t>> Utl::get_act_process(std::string_view name) {
  std::vector<std::pair<pid_t, pid_t>> out;
  for (const ProcessInfo& p : list_processes()) {
    if (p.defunct || p.args.empty()) continue;
    std::string_view first(p.args);
    first = first.substr(0, first.find(' '));
    if (command_name(first) != name) continue;
    out.emplace_back(p.pid, p.ppid);
    if (out.size() >= 1000) break;
  }
  return out;
}

std::optional<std::pair<std::string, pid_t>> Utl::get_update_process() {
  const std::string bin = sys::Dirs::from_env().bin;
  if (bin.empty()) {
    out_message("%s\n", kE0265);
    return std::nullopt;
  }
  const std::string prefix = bin + "/devconf";
  std::optional<std::pair<std::string, pid_t>> refresh;
  for (const ProcessInfo& p : list_processes()) {
    if (p.defunct || !starts_with(p.args, prefix)) continue;
    std::string_view prog(p.args);
    prog = prog.substr(0, prog.find(' '));
    std::string name = base_name(prog);
    // devconf_refresh_all takes precedence and ends the search at once. A devconf_refresh is just
    // remembered, since the other may still follow in the list; of several, the first one found is
    // kept.
    if (name == "devconf_refresh_all") return std::make_pair(name, p.pid);
    if (name == "devconf_refresh" && !refresh) refresh = std::make_pair(name, p.pid);
  }
  return refresh;
}

int Utl::check_devconf_process(pid_t& pid) {
  pid = 0;
  const std::string bin = sys::Dirs::from_env().bin;
  if (bin.empty()) {
    out_message("%s\n", kE0265);
    return 1;
  }
  // The update program of this installation: QLX_bin/devconf_refresh.
  const std::string prog = bin + "/devconf_refresh";
  std::vector<pid_t> found;
  for (const ProcessInfo& p : list_processes()) {
    if (p.defunct) continue;
    std::string_view first(p.args);
    first = first.substr(0, first.find(' '));
    // The whole first word is compared, so devconf_refresh_all or a devconf_refresh from another
    // directory does not count.
    if (first == prog) found.push_back(p.pid);
  }
  // With more than one process the result is 2 and `pid` stays 0. A result of 0 means at most one
  // was found, with `pid` still 0 when there was none.
  if (found.size() > 1) {
    out_message("E0278:Some update processes are running.\n");
    return 2;
  }
  if (found.size() == 1) pid = found[0];
  return 0;
}

int Utl::conf_process_kill(pid_t pid) {
  // kill treats 0 as the caller's own process group and negative numbers as other groups or, for
  // -1, every process it may signal, so these are refused.
  if (pid <= 0) return 1;
  // Success means that the signal was sent. The process may still be running when this returns.
  return ::kill(pid, SIGTERM) == 0 ? 0 : 1;
}

pid_t Utl::get_my_process() { return ::getpid(); }

// Returns 1 when the setting cannot be had and 2 when the file or its date cannot be read. `date`
// is empty in both cases.
int Utl::get_renewal_date(std::string_view side, std::string& date) {
  date.clear();
  auto s = get_file_setting("devconf_cur_xml");
  if (!s) return 1;
  std::string path = (side.empty() || side == "SB") ? s->path : get_pn_mb(s->path);
  std::ifstream in(path);
  if (!in) return 2;
  std::string line;
  while (std::getline(in, line)) {
    if (!starts_with(line, "<root date=\"")) continue;
    // The length of the prefix matched above: "<root" has 5 characters, the blank 1 and "date="
    // with its quote 6, so the value starts at index 12.
    size_t start = 12;
    size_t end = line.find('"', start);
    if (end == std::string::npos) return 2;
    date = line.substr(start, end - start);
    return 0;
  }
  return 2;
}

std::unique_ptr<char[]> Utl::malloc_block(size_t n) {
  if (n == 0) {
    dbg(1, "devconf_malloc,size 0 refused\n");
    return nullptr;
  }
  try {
    // make_unique zeroes the block, so the caller gets defined content. Lack of memory is turned
    // into a null pointer, which the caller has to test for.
    return std::make_unique<char[]>(n);
  } catch (const std::bad_alloc&) {
    dbg(1, "devconf_malloc,%zu bytes not allocated\n", n);
    return nullptr;
  }
}

}  // namespace qlx::devconf
