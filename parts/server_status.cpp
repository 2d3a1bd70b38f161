// parts setstatus (the overall server status of a side, with its log) and the replacement
// history (repl_set, repl_list, repl_delete).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/event.h"
#include "common/mrxmsg.h"
#include "common/qlx_format.h"
#include "common/sys.h"
#include "common/timestr.h"
#include "common/trace.h"
#include "parts/line_reader.h"
#include "parts/parts_cmd.h"
#include "parts/store.h"

namespace qlx::parts {

namespace {

constexpr size_t kHistLineMax = 16383;
constexpr int kHistMaxLines = 999;
constexpr long long kStatusLogLimit = 65536;

int parts_end() {
  trprintf("parts end\n");
  return 0;
}

// false when the status could not be stored (the file is then as it was).
bool write_status(const Context& c, const char* state, const std::string& date) {
  trprintf("writing \"%s %s\"\n", state, date.c_str());
  std::string line = std::string(state) + " " + date;
  // a reader never finds the file empty: a new file is renamed over the old one
  if (write_file_atomic(c.server_status, line, 0644)) return true;
  trprintf("ERROR:failed to fopen(w) statusfile \"%s\", errno=%d\n", c.server_status.c_str(),
           errno);
  return false;
}

// false when the line could not be appended whole.
bool append_status_log(const Context& c, const char* old_state, const char* new_state) {
  std::string path = c.log + "/server_status_log";
  if (auto id = sys::file_id(path); id && id->size > kStatusLogLimit) Trace::rotate(path, 4);
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  std::string line = qlx::format("%04d/%02d/%02d %02d:%02d:%02d %s %-6s -> %-6s\n",
                                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                 tm.tm_min, tm.tm_sec, c.mb ? "MB" : "SB", old_state, new_state);
  sys::Status done = sys::append_file(path, line, 0644);
  if (done) return true;
  trprintf("ERROR:failed to write the status log \"%s\", errno=%d\n", path.c_str(),
           done.error().code);
  return false;
}

void e1623(const std::string& path, int err) {
  trprintf("E1623:open fails.(file=\"%s\",errno=%d)\n", path.c_str(), err);
  event("E1623:open fails.(file=\"%s\",errno=%d)\n", path.c_str(), err);
}

// Replaces replace_hist with `content` through the work file replace_temp: written, synced,
// then moved over replace_hist (a copy in replace_hist's own directory, synced and renamed,
// when the two lie on different file systems). 0, or the failing step's errno.
int move_into_history(const Context& c, const std::string& work, const std::string& content) {
  if (!write_file_atomic(work, content, 0644)) return errno ? errno : EIO;
  if (::rename(work.c_str(), c.replace_hist.c_str()) == 0) {
    (void)sys::sync_parent_dir(c.replace_hist);
    return 0;
  }
  if (errno != EXDEV) return errno;
  if (!write_file_atomic(c.replace_hist, content, 0644)) return errno ? errno : EIO;
  ::unlink(work.c_str());
  return 0;
}

// The work file; without QLX_temp there is none (the move then fails with ENOENT).
std::string work_path(const Context& c) {
  return c.has_temp ? c.temp + "/replace_temp" : std::string("replace_temp");
}

// Text after a number and a TAB, as the history's lines begin.
std::string entry_prefix(long n) { return std::to_string(n) + "\t"; }

// A text given to repl_set must keep the history one entry per line.
bool text_fits_line(const std::string& s) { return s.find('\n') == std::string::npos; }

// Rewrites the history: each line (read in pieces of at most 16383 characters) that begins
// with "n<TAB>" is replaced by `replacement`, or left out when it is empty.
int rewrite_history(Context& c, long n, const std::string& replacement, bool deleting) {
  std::string text;
  if (!read_whole_file(c.replace_hist, text)) {
    int e = errno;
    e1623(c.replace_hist, e);
    return 1;
  }
  const std::string prefix = entry_prefix(n);
  std::string next;
  TextLines lines(text, kHistLineMax);
  std::string_view line;
  while (lines.next(line)) {
    if (starts_with(line, prefix)) {
      next += replacement;
      continue;
    }
    next += line;
  }
  const std::string work = work_path(c);
  int r = c.has_temp ? move_into_history(c, work, next) : ENOENT;
  if (r != 0) {
    e1623(work, r);
    return 1;
  }
  std::string mv = "mv " + work + " " + c.replace_hist;
  if (deleting)
    trprintf("update:\"%s\" is performed.(r=0x%08x)\n", mv.c_str(), static_cast<unsigned>(r));
  else
    trprintf("update:\"%s\" is performed.\n", mv.c_str());
  return parts_end();
}

void create_history_if_missing(const Context& c) {
  if (::access(c.replace_hist.c_str(), F_OK) == 0) return;
  auto fd = sys::open_fd(c.replace_hist, O_WRONLY | O_CREAT, 0644);
  sys::Status made = fd ? fd->close() : sys::Status(fd.error());
  if (!made)
    trprintf("Warning:fopen %s for file creating fails. errno=%d\n", c.replace_hist.c_str(),
             made.error().code);
}

}  // namespace

int cmd_setstatus(Context& c, const std::string& state) {
  std::string now = date2iso8601(time(nullptr));
  trprintf("setstatus state=\"%s\"\n", state.c_str());
  c.take_lock();

  bool missing = false;
  bool old_error = false;
  std::string text;
  if (read_whole_file(c.server_status, text)) {
    old_error = parse_server_status(text).first_word_error;
  } else if (errno == ENOENT) {
    trprintf("NOTE:statusfile(%s) does not exist.\n", c.server_status.c_str());
    missing = true;
  } else {
    trprintf("ERROR:failed to fopen(r) statusfile \"%s\", errno=%d\n", c.server_status.c_str(),
             errno);
  }
  if (state != "normal" && state != "error") {
    trprintf("ERROR:invalid state value.\n");
    return parts_end();
  }
  bool new_error = state == "error";
  // A status that could not be stored, or a log line that could not be written, fails the
  // run (exit 1): the caller must not take the state as recorded. The events of a change
  // are sent all the same, so that a hardware error is never kept from the operators.
  bool stored = true;
  if (missing) stored = write_status(c, "normal", now);
  if (!old_error && new_error) {
    event("E0601:hard error notification.(FRU=<<%s>>)\n", "SYSTEM");
    qlx_mrx_msg(kMrx1022, "SYSTEM");
    stored = write_status(c, "error", now) && stored;
  } else if (old_error && !new_error) {
    event("I0656:hard error recovery.(FRU=<<%s>>)\n", "SYSTEM");
    event("I0611:error status was changed.\n");
    stored = write_status(c, "normal", now) && stored;
  }
  const bool logged =
      append_status_log(c, old_error ? "error" : "normal", new_error ? "error" : "normal");
  trprintf("setstatus end\n");
  if (!stored || !logged) return 1;
  return parts_end();
}

int cmd_repl_set(Context& c, const std::vector<std::string>& a) {
  trprintf("replset:\"%s\",\"%s\",\"%s\",\"%s\",\"%s\"\n", one_line(a[0]).c_str(),
           one_line(a[1]).c_str(), one_line(a[2]).c_str(), one_line(a[3]).c_str(),
           one_line(a[4]).c_str());
  for (size_t i = 1; i < 5; ++i) {
    if (!text_fits_line(a[i])) {
      trprintf("Error:replset:a text holds a line feed.\n");
      return 1;
    }
  }
  c.take_lock();
  create_history_if_missing(c);
  long n = leading_long(a[0]);
  if (n != 0) {
    std::string line = qlx::format("%ld\t%s\t%s\t%s\t%s\n", n, a[1].c_str(), a[2].c_str(),
                                   a[3].c_str(), a[4].c_str());
    return rewrite_history(c, n, line, false);
  }
  std::string text;
  if (!read_whole_file(c.replace_hist, text)) {
    e1623(c.replace_hist, errno);
    return 1;
  }
  int count = 0;
  std::string_view line, last;
  TextLines lines(text, kHistLineMax);
  while (lines.next(line)) {
    ++count;
    last = line;
  }
  if (count >= kHistMaxLines) {
    trprintf("Error:reached max log number.(%d)\n", count + 1);
    return 3;
  }
  long number = count == 0 ? 1 : leading_long(last) + 1;
  // a last line without its line feed gets one, so that the new entry stands on its own
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += qlx::format("%ld\t%s\t%s\t%s\t%s\n", number, a[1].c_str(), a[2].c_str(), a[3].c_str(),
                      a[4].c_str());
  int r = c.has_temp ? move_into_history(c, work_path(c), text) : ENOENT;
  if (r != 0) {
    e1623(work_path(c), r);
    return 1;
  }
  trprintf("replset:add no.%ld (nr_entry=%d)\n", number, count + 1);
  return parts_end();
}

int cmd_repl_list(Context& c, std::FILE* out) {
  // No lock: the history is only ever replaced whole, and is read from the one file opened.
  std::string text;
  if (!read_whole_file(c.replace_hist, text)) {
    if (errno == ENOENT) return parts_end();
    e1623(c.replace_hist, errno);
    return 1;
  }
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  return parts_end();
}

int cmd_repl_delete(Context& c, const std::string& number) {
  trprintf("repl_delete: number=\"%s\"\n", number.c_str());
  long n = leading_long(number);
  if (n == 0) {
    trprintf("Error: invalid number.\n");
    return 1;
  }
  c.take_lock();
  create_history_if_missing(c);
  return rewrite_history(c, n, "", true);
}

}  // namespace qlx::parts
