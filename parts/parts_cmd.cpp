/*
 * Runs one command word over a store of fixed-size error records and the detail files named by
 * their eids. parts_main fills a Context from the environment and parts.conf, finds the word in a
 * table and calls its handler, whose returned text goes to standard output at the end. Commands
 * that change the error list take the lock before they open the store, so that what they read
 * still holds when they write. Clearing an error only resets its active field; records leave the
 * list when set makes room for a new one. Paths must be set before the lock, the store or a detail
 * file is used.
 */
#include "parts/parts_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_set>

#include "common/event.h"
#include "common/mrxmsg.h"
#include "common/qlx_format.h"
#include "common/sys.h"
#include "common/timestr.h"
#include "common/trace.h"
#include "parts/line_reader.h"
#include "parts/record.h"
#include "parts/request.h"
#include "parts/scanpat.h"
#include "parts/store.h"

namespace qlx::parts {

namespace {

constexpr const char* kUsage =
    "Usage:parts -s filename  <set>     set error info.\n"
    "            -m          <config>  insert errors into config\n"
    "            -d eid       <show>    show error detail\n"
    "            -l           <list>    show error list\n"
    "            -C eid       <clear>   clear an error\n"
    "            -t          <status>   return status\n"
    "            -A         <repl_set>  store replaced device\n"
    "            -L         <repl_list> show replaced devices\n"
    "            -R         <removeall> clear all errors\n"
    "            -V          <version>  show version\n"
    "            -g         <confchg>   check movk's error\n"
    "            -v                     verbose mode";

// The 0 is the exit code for callers that return it; cmd_set also calls this just for the trace
// line and then returns its own code.
int parts_end() {
  trprintf("parts end\n");
  return 0;
}

// "E0601" and the monitor message without a FRU: set could not take the request.
void report_without_fru() {
  event("E0601:hard error notification\n");
  qlx_mrx_msg(kMrx1022, "");
}

std::string join_dates(const RecordView& v) {
  std::string s = date2iso8601(v.first_date());
  // A count of 1 gives a single date; any other count gives "first;last".
  if (v.count() != 1) s += ";" + date2iso8601(v.last_date());
  return s;
}

std::string bang_list(std::string_view list) {
  std::string out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size();) {
    // compare shortens its range at the end of the text, so a lone "<" in last place is copied as
    // it is. "A<>B" becomes "A!B".
    if (list.compare(i, 2, "<>") == 0) {
      out.push_back('!');
      i += 2;
    } else {
      out.push_back(list[i++]);
    }
  }
  return out;
}

void append_sv(std::string& out, std::string_view v) { out.append(v.data(), v.size()); }

}  // namespace

// ---------------------------------------------------------------- settings

void parse_parts_conf(std::string_view text, PartsConf& conf) {
  TextLines lines(text, 179);
  std::string_view raw;
  ScanFields f;
  while (lines.next(raw)) {
    std::string_view line = c_text(raw);
    if (line.empty() || line.front() == '#' || line.front() == '\n') continue;
    if (scan_text(line, "%49s = %149s", f) != 2) continue;
    const std::string& key = f[0];
    const std::string& val = f[1];
    if (key == "MAX_ERROR") {
      long v = leading_long(val);
      // A value at or below the limit leaves the earlier setting in place: "99" is ignored, "100"
      // is taken. Text without digits reads as 0 and is ignored too.
      if (v > 99) conf.max_error = v;
    } else if (key == "NR_DELETE") {
      long v = leading_long(val);
      if (v > 9) conf.nr_delete = v;
    } else if (key == "MARGE_TIME") {
      // No lower limit here: a value without digits sets the merge window to 0, and a negative one
      // is kept.
      conf.marge_time = leading_long(val);
    } else if (key == "VERBOSE") {
      conf.verbose = val == "ON";
    }
    // DEVCONF_PATH is accepted and has no effect
  }
}

// ---------------------------------------------------------------- server status

ServerStatus parse_server_status(std::string_view text) {
  ServerStatus s;
  text = c_text(text.substr(0, 510));
  ScanFields f;
  int n = scan_text(text, "%s %s", f);
  // The word "error" alone sets this flag but leaves `error` false and the date empty, because the
  // full status needs both words. The test of n keeps f[0] from being read when nothing was
  // scanned.
  s.first_word_error = n >= 1 && f[0] == "error";
  if (n == 2) {
    s.error = s.first_word_error;
    s.date = f[1];
  }
  return s;
}

ServerStatus read_server_status(const std::string& path) {
  std::string text;
  // A status file that cannot be read counts as no server error, so cmd_status goes on to look at
  // the error list.
  if (!read_whole_file(path, text)) return {};
  return parse_server_status(text);
}

// ---------------------------------------------------------------- context

void Context::set_paths() {
  // Needs `data` and `mb` to be filled in. With data "/d" and mb set, the list is /d/MB/listfile,
  // while the replacement history, the FRU table and the lock stay directly in /d and are
  // therefore shared by both sides.
  dir = mb ? data + "/MB" : data;
  listfile = dir + "/listfile";
  details = dir + "/details";
  server_status = dir + "/server_status";
  replace_hist = data + "/replace_hist";
  fru2phy = data + "/fru2phy.dat";
  lock_path = data + "/" + kLockName;
}

void Context::take_lock() {
  // A second call in the same run returns here instead of locking again.
  if (lock.held()) return;
  if (lock.tlock(lock_path) == LockStatus::Locked) return;
  trprintf("Info:lock:waiting for %s\n", lock_path.c_str());
  for (;;) {
    LockStatus st = lock.lock(lock_path, 60);
    if (st == LockStatus::Locked) return;
    if (st == LockStatus::Error) {
      trprintf("Error:lock:cannot lock %s (errno=%d), going on without it\n", lock_path.c_str(),
               errno);
      return;
    }
    trprintf("Info:lock:still waiting for %s\n", lock_path.c_str());
  }
}

// ---------------------------------------------------------------- set

namespace {

// Reads a request file for set. Its producers make it in QLX_temp, so only a regular file
// that lies there (below QLX_temp, reached without a symbolic link as the last component)
// and is at most kRequestFileMax bytes is taken; a device, a FIFO or a file elsewhere is
// refused without blocking. False with errno set (after a trace line saying why).
bool read_request_file(const Context& c, const std::string& path, std::string& out) {
  out.clear();
  // errno is set after the trace line, because tracing may change it and the caller reports it.
  auto refuse = [&](const char* why, int err) {
    trprintf("Error:read_analyse_file:%s is refused: %s\n", path.c_str(), why);
    errno = err;
    return false;
  };
  if (!c.has_temp || c.temp.empty()) return refuse("QLX_temp is not set", EACCES);
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer; the type
  // check below then turns it away. O_NOCTTY keeps a terminal from becoming the controlling one.
  auto fd = sys::open_fd(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd) {
    errno = fd.error().code;
    return false;
  }
  struct stat st {};
  // The checks look at the open descriptor, not at the path, so they hold for the very file that
  // is read later even if the name is changed meanwhile.
  if (::fstat(fd->get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file", EINVAL);
  if (st.st_size > static_cast<off_t>(kRequestFileMax)) return refuse("too large", EFBIG);
  // Where the opened file really is, whatever links the path went through.
  char real_temp[PATH_MAX];
  // One byte of this buffer is held back in the readlink call, since readlink writes no
  // terminating NUL.
  char real_file[PATH_MAX];
  if (!::realpath(c.temp.c_str(), real_temp)) return false;
  const std::string self = "/proc/self/fd/" + std::to_string(fd->get());
  ssize_t n = ::readlink(self.c_str(), real_file, sizeof real_file - 1);
  if (n < 0) return false;
  real_file[n] = '\0';
  // The trailing slash makes the prefix test stop at a directory boundary: with "/a/tmp", the file
  // "/a/tmp2/x" does not match. The root directory already ends in a slash, and a second one would
  // match no path.
  const std::string dir = std::string(real_temp) == "/" ? "/" : std::string(real_temp) + "/";
  if (std::strncmp(real_file, dir.c_str(), dir.size()) != 0)
    return refuse("not in QLX_temp", EACCES);
  int fl = ::fcntl(fd->get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK);
  // The limit is given again because the file may have grown since its size was checked.
  auto text = sys::read_fd(fd->get(), kRequestFileMax);
  if (!text) return refuse("too large or unreadable", text.error().code);
  out = std::move(*text);
  return true;
}

// The same error, still active and within the merge window, takes the occurrence: the
// index of the first such record (store.size() when there is none, -1 when the store could
// not be read), with its new count, its first date and the new last date in `upd` (they lie
// together, so one write changes them) and its eid.
long find_merge(Store& store, long long marge_time, const PartsRequest& r, int32_t (&upd)[3],
                std::string& eid) {
  // The callback returns false to go on and true to stop, so the first match in store order wins.
  // `upd` and `eid` are written only on a match; otherwise they keep what the caller put there.
  return store.scan([&](size_t, const RecordView& v) {
    if (v.active() == 0) return false;
    // The end of the window is included: with a last date of 1000 and a marge_time of 3600, a
    // request of time 4600 merges and one of 4601 does not. The sum is made in long long because
    // it could overflow 32 bits.
    if (static_cast<long long>(v.last_date()) + marge_time < static_cast<long long>(r.time))
      return false;
    if (v.fru() != r.fru_list || v.summary() != r.summary) return false;
    upd[0] = v.count() + 1;
    upd[1] = v.first_date();
    upd[2] = static_cast<int32_t>(r.time);
    eid = v.eid();
    return true;
  });
}

// Drops the first nr records and appends `record`, in one replacement of the store: the
// eids of the dropped records in `dropped`, those of the records kept (the new one too) in
// `kept`. false (errno set) when the store could not be read or replaced; it is unchanged.
bool drop_and_append(Store& store, size_t nr, const std::string& record,
                     std::vector<std::string>& dropped, std::unordered_set<std::string>& kept) {
  std::string next;
  if (!store.read_all(next)) return false;
  // The views point into `next`, so the eids are copied out before the erase moves the bytes. The
  // store must hold at least nr records; cmd_set makes sure of that by comparing its count with
  // nr_delete.
  for (size_t i = 0; i < nr; ++i)
    dropped.emplace_back(RecordView(next.data() + i * kRecordSize).eid());
  next.erase(0, nr * kRecordSize);
  next += record;
  for (size_t at = 0; at < next.size(); at += kRecordSize)
    kept.emplace(RecordView(next.data() + at).eid());
  // Both eid collections are already filled when this fails, so they mean something only after a
  // true result; cmd_set looks at them only then.
  return store.replace(next);
}

}  // namespace

int cmd_set(Context& c, const std::string& request_path) {
  time_t now = time(nullptr);
  std::string eid = make_eid(now, static_cast<unsigned>(getpid()));

  Store store(c.listfile);
  // Taken before the store is opened and held through the write: the merge index and the record
  // count found below would be wrong if another run changed the list in between.
  c.take_lock();
  if (!store.open()) {
    trprintf("set:map_listfile failed.\n");
    report_without_fru();
    return parts_end();
  }
  std::string text;
  if (!read_request_file(c, request_path, text)) {
    trprintf("Error:read_analyse_file:fopen error:errno=%d\n", errno);
    report_without_fru();
    return parts_end();
  }
  // The FRU table is loaded inside the callback, so a request that needs no lookup does not read
  // the file.
  PartsRequest r = parse_request(text, now, [&c](std::string_view name) {
    c.table.load_once(c.fru2phy);
    return c.table.lookup(name);
  });

  int32_t upd[3] = {};
  std::string vid;
  long merge = find_merge(store, c.conf.marge_time, r, upd, vid);
  // Must come before the cast to size_t below, where -1 would turn into a huge index and pass for
  // "no match".
  if (merge < 0) {
    trprintf("set:map_listfile failed.\n");
    report_without_fru();
    return parts_end();
  }
  // A merged occurrence ends here: it raises the count and moves the last date of the old record,
  // but sends no E0601 and no monitor message, and its text is not stored as a detail file.
  if (static_cast<size_t>(merge) < store.size()) {
    // Writes three 32-bit values in one go, starting at the count: count, first date, last date.
    // The order in `upd` must stay the order of these fields in the record.
    if (!store.patch(static_cast<size_t>(merge), field::count, upd, sizeof upd)) {
      int e = errno;
      trprintf("Error:marge:write error:errno=%d\n", e);
      event("E1621:failed to add error information for \"%s\"\n", std::strerror(e));
      parts_end();
      return 1;  // not stored: the producer keeps the request and hands it over again
    }
    trprintf("Info:this error(FRU=%s) is marged into %s.(date=%u,count=%u)\n", r.fru_list.c_str(),
             vid.c_str(), static_cast<unsigned>(r.time), static_cast<unsigned>(upd[0]));
    return parts_end();
  }
  trprintf("Info:new error(fru=%s,eid=%s) entered.\n", r.fru_list.c_str(), eid.c_str());

  PartsRecord rec;
  rec.eid = eid;
  rec.first_date = rec.last_date = static_cast<int32_t>(r.time);
  rec.fru = r.fru_list;
  rec.phypath = r.phy_list;
  rec.flag = r.flag;
  rec.summary = r.summary;
  rec.level = r.level;
  rec.type = r.type;
  rec.reflog = r.reflog;
  rec.operation = r.operation;

  size_t count = store.size();
  // Both limits must be reached, which keeps the drop from asking for more records than there are.
  // With the defaults, 10000 records lose the oldest-placed 2000 and the new one makes 8001. With
  // max_error 100 and nr_delete 2000, nothing is dropped until 2000 records exist, and then only
  // the new one remains.
  bool drop = static_cast<long long>(count) >= c.conf.max_error &&
              static_cast<long long>(count) >= c.conf.nr_delete;
  bool added;
  std::vector<std::string> dropped;
  std::unordered_set<std::string> kept;
  if (drop) {
    size_t nr = static_cast<size_t>(c.conf.nr_delete);
    trprintf("Info:truncate listfile %d entries to %d entries\n", static_cast<int>(count),
             static_cast<int>(count - nr));
    added = drop_and_append(store, nr, rec.encode(), dropped, kept);
    if (!added)
      trprintf("Error:at truncating %s to %d byte, errno=%d\n", c.listfile.c_str(),
               static_cast<int>((count - nr) * kRecordSize), errno);
  } else {
    added = store.append(rec.encode());
  }
  if (!added) {
    int e = errno;
    trprintf("Error:addlist:fwrite error:errno=%d\n", e);
    event("E1621:failed to add error information for \"%s\"\n", std::strerror(e));
  } else {
    if (!dropped.empty()) {
      // the dropped records' detail files, unless a kept record still names one
      for (const auto& id : dropped) {
        // An eid can stand in more than one record, so a detail file goes only when no kept record
        // has its name. An eid that is not plain is not used to build a path to unlink.
        if (!eid_is_plain(id) || kept.count(id)) continue;
        std::string p = c.detail_path(id);
        if (::unlink(p.c_str()) != 0)  // a missing detail file is a failure like any other
          trprintf("Error:failed to unlink \"%s\" errno=%d\n", p.c_str(), errno);
      }
    }
    // Done after the record is in the store. A failure from here on is traced and sent as E1622
    // but leaves the exit code at 0, because the error itself is stored and a repeated request
    // would count it again. The directory usually exists already, so the result of mkdir is not
    // looked at.
    std::string dst = c.detail_path(eid);
    ::mkdir(c.details.c_str(), 0755);
    if (write_file_atomic(dst, text, 0660)) {
      trprintf("succeed to copy %s to %s (%d byte)\n", request_path.c_str(), dst.c_str(),
               static_cast<int>(text.size()));
    } else {
      int e = errno;
      trprintf("Error:copy:failed to open %s, errno=%d\n", dst.c_str(), e);
      trprintf("Error:adddetail:copy failed, return code=%d\n", -1);
      event("E1622:failed to copy detail file (code=%x, \"%s\")\n", static_cast<unsigned>(-1),
            dst.c_str());
    }
  }
  event("E0601:hard error notification.(FRU=<<%s>>)\n", r.phy_list.c_str());
  qlx_mrx_msg(kMrx1022, r.phy_list);
  parts_end();
  // An error that could not be stored is announced all the same, but the exit code tells
  // the producer to keep its request and hand it over again.
  return added ? 0 : 1;
}

// ---------------------------------------------------------------- list and show

int cmd_list(Context& c, std::string& out) {
  Store store(c.listfile);
  // The lock is handed over as a callback, so it is taken only if the store asks for it.
  if (!store.open_for_reading([&c] { c.take_lock(); })) return 1;
  // Builds one tab-separated line per record, numbered from 1; returning false keeps the scan
  // going to the end. Text fields are appended by length, since a view need not end in a NUL as
  // "%s" would require.
  long read = store.scan([&out](size_t i, const RecordView& v) {
    out += qlx::format("%zu\t%d\t", i + 1, v.active());
    append_sv(out, v.eid());
    out += qlx::format("\t%d\t%s\t%s\t", v.count(), date2iso8601(v.first_date()).c_str(),
                       date2iso8601(v.last_date()).c_str());
    out += bang_list(v.phypath());
    for (std::string_view f : {v.flag(), v.level(), v.type(), v.reflog(), v.summary()}) {
      out.push_back('\t');
      append_sv(out, f);
    }
    out.push_back('\n');
    return false;
  });
  if (read < 0) {
    // parts_main writes `out` whatever the exit code is, so the lines gathered before the failure
    // must go.
    out.clear();
    return 1;
  }
  return parts_end();
}

int cmd_show(Context& c, const std::string& eid, std::string& out) {
  Store store(c.listfile);
  if (!store.open_for_reading([&c] { c.take_lock(); })) return 1;
  long idx = -1;
  // A false result means the store could not be read; a negative index after a true result means
  // the eid is not there. Both end in exit code 1, but only the second leaves the "no eid match"
  // trace here.
  if (!store.find_eid(eid, idx)) return 1;
  if (idx < 0) {
    trprintf("no eid match(eid=%s,size=%d)\n", eid.c_str(), static_cast<int>(store.size_bytes()));
    return 1;
  }
  std::string record;
  if (!store.read_record(static_cast<size_t>(idx), record)) return 1;
  // The view refers to the bytes of `record`, which must stay alive and unchanged until the last
  // field has been written.
  RecordView v(record.data());
  auto value = [&out](std::string_view s) {
    out += "    ";
    append_sv(out, s);
    out.push_back('\n');
  };
  // Lines beginning with "_" (headings, the date line and the operation line) are message
  // markers and stand at the start of the line; only plain value lines are indented.
  out += "_I0641:[DATE]\n_DATE " + join_dates(v) + "\n";
  out += "_I0642:[COUNT]\n";
  value(std::to_string(v.count()));
  out += "_I0643:[FRU]\n";
  auto phys = list_split(v.phypath());
  // Without a physical path the heading still gets one blank indented line, so the section is not
  // left without a value.
  if (phys.empty()) value("");
  for (auto p : phys) value(p);
  out += "_I0650:[TYPE]\n";
  value(v.type());
  out += "_I0651:[LEVEL]\n";
  value(v.level());
  out += "_I0652:[FLAG]\n";
  value(v.flag());
  out += "_I0653:[LOG]\n";
  value(v.reflog());
  out += "_I0644:[SUMMARY]\n";
  value(v.summary());

  // the detail file is named by the stored record, never by the argument
  std::string text;
  std::string path = c.detail_path(v.eid());
  bool have = false;
  if (!eid_is_plain(v.eid())) {
    // No read is tried for such an eid; errno is set by hand so that the trace line below has a
    // cause to show.
    errno = EINVAL;
  } else {
    have = read_whole_file(path, text);
  }
  if (have) {
    for (const DetailLine& d : detail_text(text)) {
      if (d.heading) out += "_I0645:[DETAIL]\n";
      value(d.text);
    }
    // The operation is written twice around a colon: "OP1" gives the line "_OP1:OP1".
    out += "_I0646:[OPERATION]\n_";
    append_sv(out, v.operation());
    out.push_back(':');
    append_sv(out, v.operation());
    out.push_back('\n');
  } else {
    trprintf("Error:show:fopen error:\"%s\":errno=%d\n", path.c_str(), errno);
    // A missing detail file does not fail the command: the fields of the record are already in
    // `out`, and the exit code stays 0.
    out +=
        "_I0645:[DETAIL]\n    NO DETAIL INFORMATION\n_I0646:[OPERATION]\n    NO DETAIL INFORMATION\n";
  }
  trprintf("show end(%d)\n", 0);
  return 0;
}

// ---------------------------------------------------------------- clear, unclear, clearall

int cmd_clear(Context& c, const std::string& eid) {
  Store store(c.listfile);
  c.take_lock();
  if (!store.open()) return 1;
  long idx = -1;
  if (!store.find_eid(eid, idx)) return 1;
  // An unknown eid is traced but ends with exit code 0, unlike in cmd_show.
  if (idx < 0) {
    trprintf("clear:eid(\"%s\") not found\n", eid.c_str());
    return parts_end();
  }
  std::string record;
  if (!store.read_record(static_cast<size_t>(idx), record)) return 1;
  RecordView v(record.data());
  // Copied into a string because the trace lines need NUL-terminated text.
  std::string fru(v.fru());
  if (v.active() == 0) {
    trprintf("clear:found eid=%s,fru=%s, but already cleared.\n", eid.c_str(), fru.c_str());
    event("I0626:the error had already been changed. Error ID=<<%s>>\n", eid.c_str());
    // An error that is cleared already has an exit code of its own, so a caller can tell it from a
    // failure (1) and from success (0).
    return 3;
  }
  trprintf("clear:found eid=%s,fru=%s\n", eid.c_str(), fru.c_str());
  // Only the active field changes. The record and its detail file stay, which is what lets
  // cmd_unclear bring the error back.
  if (!store.patch_i32(static_cast<size_t>(idx), field::active, 0)) {
    trprintf("Error:clear:write error:errno=%d\n", errno);
    return 1;
  }
  event("I0647:the following error was cleared.(eID=<<%s>>)\n", eid.c_str());
  event("I0611:error status was changed.\n");
  return parts_end();
}

// The reverse of cmd_clear, with the same order of lock, search, check and patch. An unknown eid
// gives 0 here too, but an error that is still active gives 1, not 3. The events follow the write,
// so a failed write announces no change.
int cmd_unclear(Context& c, const std::string& eid) {
  Store store(c.listfile);
  c.take_lock();
  if (!store.open()) return 1;
  long idx = -1;
  if (!store.find_eid(eid, idx)) return 1;
  if (idx < 0) {
    trprintf("unclear:eid(\"%s\") not found\n", eid.c_str());
    return parts_end();
  }
  std::string record;
  if (!store.read_record(static_cast<size_t>(idx), record)) return 1;
  RecordView v(record.data());
  std::string fru(v.fru());
  if (v.active() != 0) {
    trprintf("unclear:found eid=%s,fru=%s, but not yet cleared.\n", eid.c_str(), fru.c_str());
    event("I0626:the error had already been changed. Error ID=<<%s>>\n", eid.c_str());
    return 1;
  }
  trprintf("unclear:found eid=%s,fru=%s\n", eid.c_str(), fru.c_str());
  if (!store.patch_i32(static_cast<size_t>(idx), field::active, 1)) {
    trprintf("Error:unclear:write error:errno=%d\n", errno);
    return 1;
  }
  event("I0648:the following error was changed into uncleared. Error ID=<<%s>>\n", eid.c_str());
  event("I0611:error status was changed.\n");
  return parts_end();
}

int cmd_clearall(Context& c) {
  trprintf("clearall() start\n");
  Store store(c.listfile);
  c.take_lock();
  if (!store.open()) return 1;
  // An empty list ends without the two events; a list whose records are all cleared already still
  // sends them.
  if (store.empty()) return parts_end();
  std::string next;
  // The flags are changed in this copy and written back with a single replace, rather than with
  // one patch per record as in cmd_clear.
  if (!store.read_all(next)) return 1;
  int done = 0;
  for (size_t i = 0; i < store.size(); ++i) {
    if (RecordView(next.data() + i * kRecordSize).active() == 0) continue;
    int32_t zero = 0;
    // Copied bytewise because a record inside the string buffer need not be aligned for an
    // int32_t.
    std::memcpy(next.data() + i * kRecordSize + field::active, &zero, sizeof zero);
    ++done;
  }
  if (done > 0 && !store.replace(next)) {
    trprintf("Error:clearall:write error:errno=%d\n", errno);
    return 1;
  }
  event("I0655:All errors were cleared.\n");
  event("I0611:error status was changed.\n");
  trprintf("clearall() end (done=%d)\n", done);
  return parts_end();
}

// ---------------------------------------------------------------- status

int cmd_status(Context& c) {
  // Exit code 2 means an error is present, 1 that the list could not be read, 0 that nothing is
  // active. The server status is asked first, so an error there gives 2 without the list being
  // opened.
  if (read_server_status(c.server_status).error) {
    trprintf("found error(serverstatus)\n");
    return 2;
  }
  Store store(c.listfile);
  if (!store.open_for_reading([&c] { c.take_lock(); })) {
    trprintf("status:has error(s)\n");
    return 1;
  }
  if (store.empty()) {
    trprintf("status:no error\n");
    return 0;
  }
  std::string id, fru;
  // Stops at the first active record; `id` and `fru` are copied because they are used after the
  // scan. When no record is active the result equals the size of the store.
  long first = store.scan([&](size_t, const RecordView& v) {
    if (v.active() == 0) return false;
    id = v.eid();
    fru = v.fru();
    return true;
  });
  // Tested before the cast below: -1 as a size_t is larger than any store size and would be
  // reported as "no error".
  if (first < 0) {
    trprintf("status:has error(s)\n");
    return 1;
  }
  if (static_cast<size_t>(first) < store.size()) {
    trprintf("found error(eid=%s,fru=%s)\n", id.c_str(), fru.c_str());
    return 2;
  }
  trprintf("no error(%d errs are clear)\n", static_cast<int>(store.size()));
  return 0;
}

// ---------------------------------------------------------------- the program

namespace {

struct Word {
  const char* name;
  int args;  // -1: any number
  // A plain function pointer, so the lambdas in the table cannot capture anything and get the
  // Context as an argument. args[0] is the word itself; operands start at args[1].
  int (*handler)(Context& c, const std::vector<std::string>& args, std::string& out);
};
// The command words: {name, arity (operands after the word; -1: any), handler}. A handler
// returns the exit code and may leave text for standard output in `out`.
using Args = std::vector<std::string>;
// Handlers read a[1] without a check of their own, so the arity given here must cover every
// operand a handler uses. config and repl_list write to stdout themselves and leave `out` empty.
constexpr Word kWords[] = {
    {"set", 1, [](Context& c, const Args& a, std::string&) { return cmd_set(c, a[1]); }},
    {"config", -1,
     [](Context& c, const Args&, std::string&) { return cmd_config(c, stdin, stdout); }},
    {"show", 1, [](Context& c, const Args& a, std::string& out) { return cmd_show(c, a[1], out); }},
    {"list", -1, [](Context& c, const Args&, std::string& out) { return cmd_list(c, out); }},
    {"clear", 1, [](Context& c, const Args& a, std::string&) { return cmd_clear(c, a[1]); }},
    {"unclear", 1, [](Context& c, const Args& a, std::string&) { return cmd_unclear(c, a[1]); }},
    {"clearall", -1, [](Context& c, const Args&, std::string&) { return cmd_clearall(c); }},
    {"status", -1, [](Context& c, const Args&, std::string&) { return cmd_status(c); }},
    {"removeall", -1, [](Context&, const Args&, std::string&) { return parts_end(); }},
    {"version", -1,
     [](Context&, const Args&, std::string& out) {
       out = std::string(kVersion) + "\n";
       return parts_end();
     }},
    {"setstatus", 1,
     [](Context& c, const Args& a, std::string&) { return cmd_setstatus(c, a[1]); }},
    {"repl_set", 5,
     [](Context& c, const Args& a, std::string&) {
       // Passes on the five operands without the command word.
       return cmd_repl_set(c, Args(a.begin() + 1, a.end()));
     }},
    {"repl_list", -1,
     [](Context& c, const Args&, std::string&) { return cmd_repl_list(c, stdout); }},
    {"repl_delete", 1,
     [](Context& c, const Args& a, std::string&) { return cmd_repl_delete(c, a[1]); }},
};

// The word's entry when the command line names a word with the right number of operands.
const Word* command_line_right(const Args& args) {
  // Words with arity -1 accept and ignore extra operands, so "list x" runs as "list". "show"
  // without an eid has 0 operands where 1 is needed and gives no entry, which leads to the usage
  // text.
  if (args.empty()) return nullptr;
  for (const Word& w : kWords)
    if (args[0] == w.name)
      return w.args < 0 || static_cast<int>(args.size()) - 1 == w.args ? &w : nullptr;
  return nullptr;
}

// Writes a command's output; false (errno set) when standard output did not take all of it.
bool write_out(const std::string& s) {
  if (!s.empty() && std::fwrite(s.data(), 1, s.size(), stdout) != s.size()) return false;
  // Buffered output may fail only when it is flushed. This runs for empty text as well, so it also
  // catches errors from handlers that wrote to stdout directly.
  return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

// A command whose output could not be written fails, whatever it did before.
int output_failed() {
  const int err = errno;
  trprintf("Error:stdout:write error:errno=%d\n", err);
  return 1;
}

}  // namespace

int parts_main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Known before the environment is read, because config works as a filter: when a variable is
  // missing, its input is still copied through unchanged, with exit code 0 if the copy was
  // written.
  const bool filter = !args.empty() && args[0] == "config";

  Context c;
  const char* names[] = {"QLX_bin", "QLX_log", "QLX_data", "QLX_config"};
  // Runs parallel to `names`: the same index must mean the same variable in both arrays.
  std::string* dst[] = {&c.bin, &c.log, &c.data, &c.config};
  for (size_t i = 0; i < 4; ++i) {
    std::optional<std::string> v = sys::env(names[i]);
    if (!v) {
      std::fprintf(stderr, "Error:env \"%s\" is not set\n", names[i]);
      event("E1632:environment variable <<%s>> is not set\n", names[i]);
      if (filter) {
        // the filter never withholds the XML
        return write_out(read_stream(stdin)) ? 0 : 1;
      }
      return 1;
    }
    *dst[i] = std::move(*v);
  }
  // Not required to start: without it only reading a request file in cmd_set is refused.
  if (std::optional<std::string> t = sys::env("QLX_temp")) {
    c.temp = std::move(*t);
    c.has_temp = true;
  }
  c.mb = sys::env("QLX_SVTYPE") == "MB";

  // Needs c.log, and set_paths needs c.data and c.mb, so both calls come after the environment has
  // been read.
  trinit(c.log + "/parts_log", trace_presets::parts());
  c.set_paths();
  if (c.mb) ::mkdir(c.dir.c_str(), 0755);
  trprintf("*** parts (pid=%d) arg=%s %s, DATA=%s target=%s\n", static_cast<int>(getpid()),
           args.size() > 0 ? args[0].c_str() : "-", args.size() > 1 ? args[1].c_str() : "-",
           c.data.c_str(), c.mb ? "MB" : "SB");
  std::string conf_text;
  // Without a readable parts.conf the defaults in PartsConf stay in force.
  if (read_whole_file(c.config + "/parts.conf", conf_text)) parse_parts_conf(conf_text, c.conf);
  if (c.conf.verbose) process_trace().options().to_stdout = true;

  const Word* word = command_line_right(args);
  if (!word) {
    std::printf("parts ver.%s\n%s\n", kVersion, kUsage);
    std::fflush(stdout);
    return 1;
  }
  std::string out;
  int rc = word->handler(c, args, out);
  // Written whatever rc is; if the write fails, exit code 1 replaces the result of the handler,
  // even when the command has already changed the store.
  if (!write_out(out)) return output_failed();
  return rc;
}

}  // namespace qlx::parts
