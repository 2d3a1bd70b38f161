// Patrol's logging and messages: the message lists, the router ptl_printf, the logs pat_log,
// pat_trc and pat_dbg with their buffers and generations, the backup at an error exit, the
// system-log collection, the trace shortcut and the padiag monitor messages.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fstream>

#include "common/event.h"
#include "common/mrxmsg.h"
#include "common/sys.h"
#include "patrol/patrol.h"

namespace qlx::patrol {

namespace {

// Longest text that one trace call writes; anything beyond it is cut off.
constexpr size_t kTraceMax = 4095;
// Bytes one log buffer may hold before it is flushed. ptl_output_logfile also takes it as the
// limit above which a line is written to the file directly.
constexpr size_t kLogLimit = 4095;

bool exists(const std::string& path) { return sys::file_id(path).has_value(); }

// Gives -1 for a file that cannot be found, so a caller can tell it from an empty one.
long long file_size(const std::string& path) {
  auto id = sys::file_id(path);
  return id ? id->size : -1;
}

std::string event_of_call(const char* call, int e) {
  return qlx::format("E3895:System call error <<%s>>, errno:<<%d>>\n", call, e);
}

}  // namespace

// Built once, at the first call. msgno_to_fmt looks here for numbers that do not begin with I, W
// or E, so an entry with one of those letters would not be found in this list.
const std::vector<MessageEntry>& local_msg_list() {
  static const std::vector<MessageEntry> list = {
      {"L1000", "%s"},
      {"L1010", "argument[%d]: %s"},
      {"L1011", "argument[%d]: %d"},
      {"L1012", "argument[%d]: 0x%x (%s)"},
      {"L1030", "diagnosis process exit is time over."},
      {"L1040", "diagnosis time over. retry:%d. locale: %s. "},
      {"L1825", "value: %d, limits: %s"},
      {"L1950", "  cause     : %s"},
      {"L1951", "  file name : %s%s"},
      {"L1952", "  open mode : \"%s\""},
      {"L1953", "  base      : 0x%08x"},
      {"L1954", "  offset    : 0x%08x"},
      {"L1955", "  size      : %d byte(s)"},
      {"L1956", "  target    : %s"},
      {"L1960", "  execute   : %s"},
      {"L1961", "  usage     : %s"},
      {"L1970", "USCSI ( %s ) [status:%02xh] [sense key:%02xh] %s."},
      {"L1998", "--------[ %-12s ]--------"},
      {"L1999", "--------------------------------"},
      {"T1100", "%s"},
      {"T1101", "%s %s"},
      {"T1102", "%s : %d"},
      {"T1107", "%s diagnosis create."},
      {"T1108", "diagnosis end. end code=%d"},
      {"T1109", "diagnosis destroy."},
      {"T1110", "Trace in.  function [ %s ] ( O )"},
      {"T1111", "Trace out. function [ %s ] ( O )"},
      {"T1112", "Trace out. function [ %s ] ( X )"},
      {"T1115", "Test exit code = %d"},
      {"T1120", "Target SCSI device [ Port:%d, ID:%d, Target:%d, LUN:%d ]"},
      {"T1130", "File open. file name=%s, open mode=%s"},
      {"T1131", "File close. file name=%s"},
      {"T1140", "Model Name:[%s]"},
      {"T1150", "Change-of-generation of log is executed in diagnosis parts."},
      {"T1160", "[exec] %s %s"},
      {"T1170", "SCSI Command execute : %s"},
      {"T1171", "SCSI Command execute (Brellon I/F) : %s"},
      {"D1500", "Test I/F: %-16s [ 0x%08x       ]"},
      {"D1501", "Test I/F: %-16s [ %-16s ]"},
      {"D1550", "time out value is extended. [ %d sec (%s) ]"},
      {"D1600", "[%s] %s= 0x%08x"},
      {"D1610", "[%s:%d] %s"},
      {"D1611", "[%s:%d.%d] %s"},
      {"D1620", "[%s] %s"},
      {"D1630", "Non Target device [ Port:%d, ID:%d, Target:%d, LUN:%d ]"},
      {"D1900", "<dump information> address: %08x size: %08x"},
      {"D1910", " [%08x]: %08x %08x %08x %08x %s"},
      {"D1998", "----- %s:0x%08x -----"},
      {"D1999", "%s"},
  };
  return list;
}

// The size counts the terminating null as in snprintf: size 8 keeps at most 7 characters, and size
// 0 gives an empty string.
std::string snprintfx(size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = qlx::vformat(fmt, ap);
  va_end(ap);
  text.resize(std::min(text.size(), size == 0 ? size_t{0} : size - 1));
  return text;
}

// ------------------------------------------------------------------------- trace

int Patrol::trace_init(const std::string& path) {
  return trace_.init(path, qlx::trace_presets::buffered(65536, 5));
}

bool Patrol::trace_ready() const { return trace_.initialised(); }

// Callers need no check of their own: before trace_init has succeeded the call does nothing and
// returns -1.
int Patrol::trace(const char* fmt, ...) {
  if (!trace_.initialised()) return -1;
  va_list ap;
  va_start(ap, fmt);
  std::string text = qlx::vformat(fmt, ap);
  va_end(ap);
  if (text.size() > kTraceMax) text.resize(kTraceMax);
  // The finished text goes through "%s", so a percent sign in it is not taken as a conversion. The
  // flush after each text keeps the trace current if the process ends abruptly.
  int r = trace_.printf("%s", text.c_str());
  trace_.flush();
  return r;
}

// ------------------------------------------------------------------------- message lists

int Patrol::ptl_set_msglist() {
  // The list is emptied before loading, so a failed load cannot leave entries of an earlier one.
  // Returns 0 when loaded, 1 when the built-in pair had to be used.
  global_msg_list.clear();
  std::string path = data_dir + "/pat_msge.txt";
  int err = 0;
  auto loaded = load_message_file(path, MsgFileForm::Patrol, &err);
  if (!loaded) {
    // The reports below are looked up by number, and numbers with E come from this list. Without
    // these two entries ptl_printf would return -1 and the failure would go unreported; the L
    // numbers come from the local list.
    global_msg_list = {{"E3895", "System call error <<%s>>, errno:<<%d>>"},
                       {"E3899", "<<file name = %s>>"}};
    ptl_printf(kIsNumber | kRouteTrc, nullptr, "E3895", {"fopen", err});
    ptl_printf(kIsNumber | kRouteEvent, nullptr, "E3899", {path});
    ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1950", {std::strerror(err)});
    ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1951", {path, " "});
    ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1952", {"r"});
    return 1;
  }
  global_msg_list = std::move(*loaded);
  return 0;
}

// The first five characters are the key and its first letter picks the list: I, W and E the loaded
// one, the rest the local one. The first match wins. The pointer refers into the list and must not
// be kept across ptl_set_msglist; route copies the text at once.
const std::string* Patrol::msgno_to_fmt(std::string_view msgno) const {
  std::string_view key = msgno.substr(0, 5);
  bool global = !key.empty() && (key[0] == 'I' || key[0] == 'W' || key[0] == 'E');
  const auto& list = global ? global_msg_list : local_msg_list();
  for (const auto& e : list) {
    // In the local list a number beginning with X ends the search, so entries behind it would not
    // be found.
    if (!global && !e.number.empty() && e.number[0] == 'X') break;
    if (e.number == key) return &e.text;
  }
  return nullptr;
}

// ------------------------------------------------------------------------- router

std::string Patrol::make_time_stamp() const {
  // The fraction is printed as milliseconds, a point and microseconds: tv_nsec 123456789 gives
  // 123456 microseconds and so "123.456". The whole stamp has 25 characters, the width of its
  // column in the log line.
  timespec ts = clock_->now();
  struct tm tm {};
  localtime_r(&ts.tv_sec, &tm);
  long us = ts.tv_nsec / 1000;
  return qlx::format("%02d/%02d/%02d %02d:%02d:%02d %03ld.%03ld", tm.tm_year % 100, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us / 1000, us % 1000);
}

int Patrol::ptl_printf(unsigned flags, const MsgOrigin* origin, std::string_view text,
                       std::initializer_list<MsgArg> args) {
  // The list is passed on as a pointer and a length; it lives until the call returns, which is
  // long enough for route.
  return route(flags, origin, text, MsgArgs(args.begin(), args.size()));
}

int Patrol::ptl_printf(unsigned flags, const MsgOrigin* origin, std::string_view text,
                       MsgArgs args) {
  return route(flags, origin, text, args);
}

int Patrol::route(unsigned flags, const MsgOrigin* origin, std::string_view text, MsgArgs args) {
  // Without debug mode the pat_dbg route is dropped first, so a message meant for it alone ends at
  // the next line with 0, before any lookup or formatting.
  if (!debug()) flags &= ~kRouteDbg;
  if ((flags & 0xff) == 0) return 0;
  std::string msgno;
  std::string fmt;
  if (flags & kIsFormat) {
    fmt = std::string(text);
    // A ready format takes its number from the origin, cut to five characters. Without one it
    // counts as L1000, which ptl_system_logging writes without a number.
    msgno = origin && origin->msgno ? origin->msgno->substr(0, 5) : "L1000";
  } else if (flags & kIsNumber) {
    msgno = std::string(text.substr(0, 5));
    const std::string* f = msgno_to_fmt(msgno);
    // An unknown number sends nothing on any route, and the caller sees this only by the -1.
    if (!f) return -1;
    fmt = *f;
  } else {
    return -1;
  }
  // The origin counts only for ready formats; a message given by number has the present time and
  // "patrol" for program and device. The stamp is made once, so the lines in pat_log, pat_trc and
  // pat_dbg carry the same time.
  bool use_origin = (flags & kIsFormat) && origin;
  std::string stamp = use_origin && origin->time_stamp ? *origin->time_stamp : make_time_stamp();
  std::string program = use_origin && origin->program ? *origin->program : "patrol";
  std::string device = use_origin && origin->device ? *origin->device : "patrol";

  // Limits the message length: a format of up to 512 characters allows 2047, and one of 600 allows
  // 600 + 512 - 1 = 1111. Longer messages are cut.
  size_t bufsize = fmt.size() > 512 ? fmt.size() + 512 : 2048;
  std::string msg = format_message(fmt, args);
  if (msg.size() > bufsize - 1) msg.resize(bufsize - 1);

  if (flags & kRouteEvent) send_event(msgno + ":" + msg + "\n");
  if (flags & kRouteLog)
    ptl_output_logfile("pat_log", host_buf, stamp, program, msgno, device, msg);
  // ptl_system_logging reports its own failures through ptl_printf on the trace route alone, so
  // this call cannot come back to itself.
  if (flags & kRouteSyslog) ptl_system_logging(msgno.c_str(), msg);
  if (flags & kRouteTrc)
    ptl_output_logfile("pat_trc", host_buf, stamp, program, msgno, device, msg);
  if (flags & kRouteDbg)
    ptl_output_logfile("pat_dbg", host_buf, stamp, program, msgno, device, msg);
  return 0;
}

// ------------------------------------------------------------------------- logs

std::string* Patrol::buffer_of(std::string_view base) {
  // The position in log_buf_ is also the position in log_dropped_, so both arrays must keep the
  // same order. Any other base name gives null.
  if (base == "pat_log") return &log_buf_[0];
  if (base == "pat_trc") return &log_buf_[1];
  if (base == "pat_dbg") return &log_buf_[2];
  return nullptr;
}

const std::string* Patrol::log_buffer(std::string_view base) const {
  // The cast only lets the one lookup serve both uses; buffer_of changes nothing.
  return const_cast<Patrol*>(this)->buffer_of(base);
}

// Returns -1 just for an unknown base. A failed write still gives 0, because the text stays
// pending in the buffer.
int Patrol::ptl_output_logfile(std::string_view base, std::string_view host,
                               std::string_view time_stamp, std::string_view program,
                               std::string_view msgno, std::string_view device,
                               std::string_view text) {
  std::string* buf = buffer_of(base);
  if (!buf) return -1;
  // Size of the line: 61 for the padded columns of 25, 20 and 16, four commas and the newline make
  // 66, with 2 to spare. A host of 8, a number of 5 and a text of 100 characters need 181, so a
  // buffer holding 3914 bytes still takes the line (4095) and one holding 3915 is flushed first.
  size_t need = host.size() + msgno.size() + text.size() + 68;
  std::string line = qlx::format(
      "%.*s%-25.*s,%-20.*s,%.*s,%-16.*s,%.*s\n", static_cast<int>(host.size()), host.data(),
      static_cast<int>(time_stamp.size()), time_stamp.data(), static_cast<int>(program.size()),
      program.data(), static_cast<int>(msgno.size()), msgno.data(), static_cast<int>(device.size()),
      device.data(), static_cast<int>(text.size()), text.data());
  if (need + buf->size() > kLogLimit) ptl_flush_buff(base);
  if (need > kLogLimit) {
    // A line longer than the buffer is written on its own; what did not reach the file is
    // kept for a later flush.
    size_t written = 0;
    // The count of bytes written decides what is kept: only the rest of the line joins the buffer,
    // so no part is written twice.
    if (write_log_text(base, line, written) != 0) {
      buf->append(line, written);
      bound_pending(base, *buf);
    }
  } else {
    buf->append(line);
    bound_pending(base, *buf);
  }
  // In debug mode each line goes to its file at once instead of waiting for a full buffer.
  if (debug()) ptl_flush_buff(base);
  return 0;
}

void Patrol::bound_pending(std::string_view base, std::string& buf) {
  if (buf.size() <= max_pending_log) return;
  // The newest text stays; whole lines go when the kept part holds a line start.
  size_t cut = buf.size() - max_pending_log;
  // The cut is at least 1 here, so the index is valid. With a limit of 8 and the text "aaaa",
  // "bbbb", "cccc", each ending in a newline (15 bytes), the cut falls at 7 inside "bbbb" and
  // moves on to 10, leaving "cccc". If the next newline is the last byte, the cut stays in
  // mid-line, since moving it would leave nothing.
  if (buf[cut - 1] != '\n') {
    size_t nl = buf.find('\n', cut);
    if (nl != std::string::npos && nl + 1 < buf.size()) cut = nl + 1;
  }
  buf.erase(0, cut);
  // The index is worked out from the address, so buf must be an element of log_buf_ and not a
  // copy. The loss is traced once; the count then grows quietly until write_log_text succeeds and
  // resets it.
  size_t& dropped = log_dropped_[static_cast<size_t>(&buf - log_buf_.data())];
  if (dropped == 0)
    trace(
        "[%s] %.*s cannot be written: its oldest pending text is dropped, the newest %zu "
        "bytes are kept.\n",
        "ptl_output_logfile", static_cast<int>(base.size()), base.data(), buf.size());
  dropped += cut;
}

// Appends to generation 0, the newest, after making room if needed. Whatever the result, written
// holds the bytes that reached the file, and callers rely on it to drop exactly that much from
// their text.
int Patrol::write_log_text(std::string_view base, std::string_view text, size_t& written) {
  written = 0;
  if (text.empty()) return 0;
  if (log_dir.empty()) return -1;  // QLX_log not known (yet): the text stays pending
  auto gen = [&](int g) {
    return qlx::format("%s/%.*s%d.log", log_dir.c_str(), static_cast<int>(base.size()), base.data(),
                       g);
  };
  // Counts the generations from 0 up to the first missing one; files behind a gap are not counted.
  int count = 0;
  while (count < log_gen && exists(gen(count))) ++count;
  long long size0 = count > 0 ? file_size(gen(0)) : -1;
  // The limit is in units of 1024 bytes and includes the new text: with max_log_size 100, a file
  // of 102000 bytes and a text of 500 pass 102400 and start a change of generation.
  if (count > 0 && size0 + static_cast<long long>(text.size()) > max_log_size * 1024LL) {
    // With log_gen 4, file 3 is removed and the text still goes to file 0, which passes the limit
    // by this one text; the next write finds three files and moves them up by one. With log_gen 1
    // the oldest is file 0 itself, so the text starts a new file.
    if (count == log_gen) {
      // All generations exist: this flush only removes the oldest; the next one shifts.
      std::string oldest = gen(log_gen - 1);
      if (::unlink(oldest.c_str()) != 0) {
        // A braced list is evaluated from left to right, so errno is taken before the second text
        // is formatted and cannot be changed by it.
        report_file_failure(oldest, {event_of_call("unlink", errno),
                                     qlx::format("E3899:<<file name = %s>>\n", oldest.c_str())});
        return -1;
      }
    } else {
      // The first failed rename stops the shift, and the write then gives up with -1. The text
      // remains with the caller, and a later flush tries the shift again.
      auto shifted = sys::rotate_generations(
          {.name = gen,
           .oldest = log_gen - 1,
           .stop_at_gap = true,
           .on_failure = [&](const sys::RotationFailure& f) {
             report_file_failure(f.from,
                                 {event_of_call(f.call, f.code),
                                  qlx::format("E3899:<<old file name = %s>>\n", f.from.c_str()),
                                  qlx::format("E3899:<<new file name = %s>>\n", f.to.c_str())});
             return sys::AfterFailure::Stop;
           }});
      if (!shifted) return -1;
    }
  }
  std::string path = gen(0);
  if (auto st = sys::append_file(path, text, 0666, 0, &written); !st) {
    // The event names the C call matching the failed step: "fopen" when the file could not be
    // opened, otherwise "fwrite".
    const char* call = st.error().step.starts_with("open") ? "fopen" : "fwrite";
    report_file_failure(path, {event_of_call(call, st.error().code),
                               qlx::format("E3899:<<file name = %s>>\n", path.c_str())});
    return -1;
  }
  // The first successful write after a loss reports the dropped total and sets it to 0, so that a
  // later loss is announced anew.
  size_t& dropped = log_dropped_[static_cast<size_t>(buffer_of(base) - log_buf_.data())];
  if (dropped > 0) {
    trace(
        "[%s] %.*s is written again; %zu bytes of its pending text were dropped while it "
        "could not be written.\n",
        "ptl_flush_buff", static_cast<int>(base.size()), base.data(), dropped);
    dropped = 0;
  }
  return 0;
}

void Patrol::report_file_failure(const std::string& path,
                                 std::initializer_list<std::string> events) {
  // One report per path: once a path is in the list, further failures on it send no events, even
  // if another call failed. Otherwise a full disk would raise events at each flush.
  if (std::find(failed_files_.begin(), failed_files_.end(), path) != failed_files_.end()) return;
  failed_files_.push_back(path);
  for (const auto& e : events) send_event(e);
}

// Returns 0 for an empty buffer too, and -1 for an unknown base or when text remains pending.
int Patrol::ptl_flush_buff(std::string_view base) {
  std::string* buf = buffer_of(base);
  if (!buf) return -1;
  if (buf->empty()) return 0;
  if (log_dir.empty()) return -1;
  size_t written = 0;
  if (write_log_text(base, *buf, written) != 0) {
    // What did not reach the file stays for a later flush; what did is never written again.
    buf->erase(0, written);
    return -1;
  }
  buf->clear();
  return 0;
}

// Results are ignored on purpose of order: a log that cannot be written must not keep the other
// two from being flushed.
void Patrol::flush_all_logs() {
  ptl_flush_buff("pat_log");
  ptl_flush_buff("pat_trc");
  ptl_flush_buff("pat_dbg");
}

// Copies from the first line that starts with begin, which is included, up to the next one that
// starts with end, which is not. For lines A, B, C, D with begin "B" and end "D" it writes B and C
// and returns 2. A null begin copies from the top, a null end to the end of the file; -1 means
// begin was not found.
long Patrol::copy_part_of_file(std::FILE* out, std::FILE* in, const char* begin, const char* end) {
  long count = 0;
  bool copying = begin == nullptr;
  char line[512];
  // Lines over 511 characters arrive in pieces, and each piece is compared and counted as a line
  // of its own.
  while (std::fgets(line, sizeof line, in)) {
    if (!copying) {
      if (std::strncmp(line, begin, std::strlen(begin)) != 0) continue;
      copying = true;
    }
    if (end && std::strncmp(line, end, std::strlen(end)) == 0) break;
    std::fputs(line, out);
    // The count stops at this value instead of overflowing on a huge file; copying goes on.
    if (count < 0x70000000L) ++count;
  }
  return copying ? count : -1;
}

int Patrol::ptl_log_backup() {
  // Only text already in the files is copied, so the buffers must be flushed first if the latest
  // lines are to be in the backup.
  const std::pair<const char*, const char*> copies[] = {
      {"pat_log0.log", "pat_loge.log"},
      {"pat_log1.log", "pat_logb.log"},
      {"pat_trc0.log", "pat_trce.log"},
      {"pat_trc1.log", "pat_trcb.log"},
  };
  for (const auto& [from, to] : copies) {
    std::string src = log_dir + "/" + from;
    // A source that is absent or unreadable is skipped and its former backup stays. A failed read
    // or write, by contrast, ends the whole backup with -1.
    if (::access(src.c_str(), R_OK) != 0) continue;
    auto text = sys::read_file(src);
    if (!text) return -1;
    // Each copy replaces the former one whole.
    sys::AtomicWrite how;
    how.durability = sys::Durability::File;
    if (!sys::write_file_atomic(log_dir + "/" + to, *text, how)) return -1;
  }
  return 0;
}

// ------------------------------------------------------------------------- pat_sys.log

int Patrol::ptl_system_logging(const char* msgno, std::string_view text) {
  // The message number steers the collection: I0807 begins it afresh, other numbers add a line,
  // and E0809 adds its line and then sends the file to the system log.
  std::string line;
  std::string no = msgno ? msgno : "";
  if (no.empty() || no == "L1000") {
    line = std::string(text) + "\n";
  } else if (no == "E0809") {
    line = no + ": " + std::string(text) + "\n";
  } else {
    line = no + ":ZNPKqlx " + std::string(text) + "\n";
  }
  std::string path = log_dir + "/pat_sys.log";
  const char* mode = no == "I0807" ? "w" : "a";
  auto fail = [&](const char* m) {
    // errno is saved first, since the messages below may change it.
    int e = errno;
    ptl_printf(kIsNumber | kRouteTrc, nullptr, "E3895", {"fopen", e});
    ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1950", {std::strerror(e)});
    ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1951", {path, " "});
    ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1952", {m});
    report_file_failure(path, {qlx::format("E3899:<<file name = %s>>\n", path.c_str())});
    return -1;
  };
  // The collection is kept like the logs: past their size limit it moves to pat_sys.log.0
  // (and the older ones on), four files in all.
  if (no != "I0807") {
    long long size = file_size(path);
    // A missing file (-1) or an empty one is not rotated. The result is not looked at: the line is
    // appended in either case.
    if (size > 0 && size + static_cast<long long>(line.size()) > max_log_size * 1024LL)
      qlx::Trace::rotate(path, log_gen - 1);
  }
  {
    // I0807 replaces the collection whole; every other line is appended.
    sys::Status st;
    if (no == "I0807") {
      sys::AtomicWrite how;
      how.mode = 0666;
      how.durability = sys::Durability::None;
      st = sys::write_file_atomic(path, line, how);
    } else {
      st = sys::append_file(path, line, 0666);
    }
    if (!st) {
      const int e = st.error().code;
      if (st.error().step.starts_with("open") || st.error().step.starts_with("create")) {
        // fail takes its code from errno, which other calls may have changed since, so the code
        // kept in the status is put back.
        errno = e;
        return fail(mode);
      }
      ptl_printf(kIsNumber | kRouteTrc, nullptr, "E3895", {"fwrite", e});
      ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1951", {path, " "});
      report_file_failure(
          path, {qlx::format("E3895:System call error <<%s>>, errno:<<%d>>\n", "fwrite", e),
                 qlx::format("E3899:<<file name = %s>>\n", path.c_str())});
      return -1;
    }
  }
  // The E0809 line itself is already in the file at this point and so goes out as the last one.
  if (no == "E0809") {
    sys::UniqueFile in(std::fopen(path.c_str(), "re"));
    if (!in) return fail("r");
    char piece[2056];  // lines of at most 2055 characters
    while (std::fgets(piece, sizeof piece, in.get())) {
      std::string l = piece;
      // A line longer than the buffer comes in several pieces and makes several system-log
      // entries; only its last piece has a newline to remove.
      if (!l.empty() && l.back() == '\n') l.pop_back();
      send_syslog(l);
    }
  }
  return 0;
}

// ------------------------------------------------------------------------- monitor messages

int Patrol::make_eventlog_msg(std::string& body, std::string& extra, int kind, int state,
                              std::string_view component, const PadiagMsg& m) {
  // Odd kinds announce a start, even ones an end whose state is 0 for completed and otherwise
  // failed. Form 0 is a start, 1 and 2 are a cpu or memory end, 3 and 4 a disk end. For an unknown
  // kind body and extra stay as they were and -1 is returned.
  const char* number = nullptr;
  const char* word = nullptr;
  int form = 0;
  switch (kind) {
    case 7:
      number = "1043";
      word = "cpu";
      form = 0;
      break;
    case 8:
      number = state == 0 ? "1044" : "1045";
      word = "cpu";
      form = state == 0 ? 1 : 2;
      break;
    case 9:
      number = "1053";
      word = "memory";
      form = 0;
      break;
    case 10:
      number = state == 0 ? "1054" : "1055";
      word = "memory";
      form = state == 0 ? 1 : 2;
      break;
    case 11:
      number = "1063";
      word = "disk";
      form = 0;
      break;
    case 12:
      number = state == 0 ? "1064" : "1065";
      word = "disk";
      form = state == 0 ? 3 : 4;
      break;
    default:
      return -1;
  }
  // The three conversions stay unfilled in body, as the tail is inserted as plain text. Its
  // parenthesis is left open here; the end of extra closes it.
  const char* tail = "(model:\"%s\" serial:\"%s\" %s";
  if (form == 0) {
    body = qlx::format("%s:%s diagnostics started.%s", number, word, tail);
  } else if (form == 1 || form == 3) {
    body = qlx::format("%s:%s diagnostics completed.%s", number, word, tail);
  } else {
    body = qlx::format("%s:%s diagnostics failed.%s", number, word, tail);
  }
  std::string comp(component);
  extra = qlx::format("component:\"%s\"", comp.c_str());
  if (form != 0) {
    extra += qlx::format(" pass:\"%d\"", m.pass);
    // Progress and the address range are added for disk ends alone, and only from level 3 on.
    if (form >= 3 && m.level >= 3) {
      extra += qlx::format(" progress:\"%d%%\" start_lba:\"0x%016llx\" end_lba:\"0x%016llx\"",
                           m.progress, static_cast<unsigned long long>(m.start_lba),
                           static_cast<unsigned long long>(m.end_lba));
    }
    if (form == 2 || form == 4) extra += qlx::format(" errmsg:\"%s\"", m.errmsg.c_str());
    extra += qlx::format(" start_time:\"%s\" end_time:\"%s\")", m.start_time.c_str(),
                         m.end_time.c_str());
  } else {
    extra += qlx::format(" start_time:\"%s\")", m.start_time.c_str());
  }
  return form;
}

void Patrol::padiag_mrx_event(std::string_view test, int result, const char* component,
                              const PadiagMsg& msg) {
  const char* fn = "padiag_mrx_event";
  std::string t(test);
  trace("[%s] test = [%s].\n", fn, t.c_str());
  trace("[%s] result = [%d].\n", fn, result);
  // Must come before the component is used as text, since it may be null; no message is sent in
  // that case.
  if (!component) {
    trace("[%s] Warning : device_name = [%s].\n", fn, "null");
    return;
  }
  trace("[%s] device_name = [%s].\n", fn, component);
  int kind = 0;
  if (t == "padiagcpustart")
    kind = 7;
  else if (t == "padiagcpuprobe")
    kind = 8;
  else if (t == "padiagmemstart")
    kind = 9;
  else if (t == "padiagmemprobe")
    kind = 10;
  else if (t == "padiaghddstart")
    kind = 11;
  else if (t == "padiagdiskprobe")
    kind = 12;
  else {
    trace("[%s] Unknown diag = [%s]\n", fn, t.c_str());
    return;
  }
  int state = 0;
  // Results other than 2, 3, 8 and 5 send no message. This holds for the start tests as well,
  // although their text does not depend on the state.
  if (result == 2 || result == 3 || result == 8) {
    state = 0;
  } else if (result == 5) {
    state = -1;
  } else {
    trace("[%s] Not OK, Complete, Error\n", fn);
    return;
  }
  trace("[%s] type = [%d]\n", fn, kind);
  trace("[%s] state = [%d]\n", fn, state);
  std::string body, extra;
  int form = make_eventlog_msg(body, extra, kind, state, component, msg);
  // Takes the word between the colon and the first space for the trace: "1044:cpu diagnostics
  // completed." gives "cpu", and the first four characters give the number 1044.
  std::string word = body.substr(body.find(':') + 1);
  word = word.substr(0, word.find(' '));
  trace("[%s] diag = [%s]\n", fn, word.c_str());
  trace("[%s] msg_id = [%s]\n", fn, body.substr(0, 4).c_str());
  trace("[%s] msg_format = (%d)\n", fn, form);
  trace("[%s] msg_body = [%s]\n", fn, body.c_str());
  trace("[%s] opt_msg  = [%s]\n", fn, extra.c_str());
  trace("[%s] Start.\n", "qlx_mrx_msg");
  int r = send_mrx(body, extra);
  trace("[%s] End.\n", "qlx_mrx_msg");
  // Of the results of send_mrx only -2 is reported; the caller learns of none, as the method
  // returns nothing.
  if (r == -2) trace("[%s] Warning : disabled by mrx.conf.\n", fn);
}

}  // namespace qlx::patrol
