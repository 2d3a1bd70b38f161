// Patrol's result and change histories.
#include "patrol/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "common/ini.h"
#include "common/sys.h"
#include "patrol/patrol.h"

namespace qlx::patrol {

namespace {

// Writes the text histories of patrol and of padiag: result lines, change lines and change lines
// built up device by device. A result line first lets ptl_histfile_cntl rotate a file that has
// grown too large, then takes the elapsed time from the run clocks and goes out through
// append_line. Change lines are appended without a rotation. Both histories share the formatting
// helpers and differ in path, settings and time stamp.
std::string local_time(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  return qlx::format("%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Generation g of the history family of `path`.
std::string generation(const std::string& path, int g) {
  size_t slash = path.rfind('/');
  std::string dir = path.substr(0, slash == std::string::npos ? 0 : slash);
  std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  // This family carries its number in the current name already: generation 2 of patstat0.txt is
  // patstat2.txt. Other files get the number added, so pastat.txt becomes pastat2.txt.
  if (name == "patstat0.txt") return qlx::format("%s/patstat%d.txt", dir.c_str(), g);
  if (g == 0) return path;
  std::string stem = name.size() > 4 ? name.substr(0, name.size() - 4) : name;
  return qlx::format("%s/%s%d.txt", dir.c_str(), stem.c_str(), g);
}

int append_line(Patrol& p, const std::string& path, const std::string& line, const char* fn) {
  auto st = sys::append_file(path, line, 0666);
  if (st) return 0;
  const std::string& step = st.error().step;
  // The failed step is reported under the name of the matching stdio call, whatever append_file
  // uses itself.
  const char* call = step.starts_with("open")    ? "fopen"
                     : step.starts_with("write") ? "fwrite"
                                                 : "fclose";
  p.trace("[%s] System Call Error. function= %s, errno: %d\n", fn, call, st.error().code);
  p.trace("[%s] file name : %s\n", fn, path.c_str());
  return -1;
}

// A missing file gives -1, which is below the rotation limit, so ptl_histfile_cntl leaves it
// alone.
long long file_size(const std::string& path) {
  auto id = sys::file_id(path);
  return id ? id->size : -1;
}

// A disk address of lba_outfile.ini as a signed 32-bit number.
long lba_as_int(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  // Base 0 accepts the 0x prefix of the stored addresses: "0x1000" gives 4096. A text without a
  // number gives 0.
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (end == text.c_str()) return 0;
  // Larger addresses stop at the highest signed 32-bit value: 0x80000000 gives 0x7fffffff.
  return v > 0x7fffffffULL ? 0x7fffffffL : static_cast<long>(v);
}

// Kinds 1 and 2 ignore index; for the others it selects the disk's entry in hdd_exec_tbl. An index
// outside the table gives 0, which both callers raise to 1.
int run_seconds(Patrol& p, int kind, int index) {
  auto& r = p.run;
  if (kind == 1) {
    r.cpu_check_time(false, LLONG_MAX);
    return static_cast<int>(r.cpu_clock.seconds);
  }
  if (kind == 2) {
    r.mem_check_time(false, LLONG_MAX);
    return static_cast<int>(r.mem_clock.seconds);
  }
  if (index >= 0 && static_cast<size_t>(index) < r.hdd_exec_tbl.size()) {
    r.hdd_check_time(false, LLONG_MAX, static_cast<size_t>(index));
    return static_cast<int>(r.hdd_exec_tbl[static_cast<size_t>(index)].clock.seconds);
  }
  return 0;
}

}  // namespace

std::string ptl_result_str(int code) {
  switch (code) {
    case kHistOk:
      return "OK";
    case kHistError:
      return "ERROR";
    case kHistAbort:
      return "ABORT";
    case kHistTimeout:
      return "TIMEOUT";
    case kHistCancel:
      return "CANCEL";
    // An unknown code gives an empty word, which the result lines pad to seven blanks, so the
    // columns stay aligned.
    default:
      return "";
  }
}

std::string ptl_histentry_str(int entry) {
  switch (entry) {
    case kModeQLXstart:
      return "QLX Start";
    case kModeStart:
      return "Test Start";
    case kModeReload:
      return "Change Setup";
    case kModeConfchg:
      return "Change Configuration";
    default:
      return "Unknown Entry";
  }
}

std::string test_name_of_kind(int kind) {
  switch (kind) {
    case 1:
      return "cpuprobe";
    case 2:
      return "memprobe";
    case 4:
      return "diskprobe";
    default:
      return "";
  }
}

std::string patrol_history_path(const Patrol& p) {
  // generation() recognises this exact file name; a change here must be made there too.
  return qlx::format("%s/%s0.txt", p.log_dir.c_str(), "patstat");
}

std::string padiag_history_path(const Patrol& p) {
  return qlx::format("%s/%s.txt", p.log_dir.c_str(), "pastat");
}

void ptl_histfile_cntl(Patrol& p, const std::string& path) {
  if (file_size(path) < kHistoryRotateSize) return;
  // Logs the failed call with its error number, then each path on its own line. The second path is
  // null when the call had only one.
  auto report = [&](const char* call, int e, const std::string& a, const std::string* b) {
    p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "E3895", {call, e});
    p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1951", {a, " "});
    if (b) p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1951", {*b, " "});
  };
  // The oldest generation goes first, also when a gap lies below it.
  std::string oldest = generation(path, 3);
  // A missing oldest file is normal until enough rotations have taken place, so ENOENT is not
  // reported.
  if (::unlink(oldest.c_str()) != 0 && errno != ENOENT) report("unlink", errno, oldest, nullptr);
  (void)sys::rotate_generations({.name = [&](int g) { return generation(path, g); },
                                 .oldest = 3,
                                 .on_failure =
                                     [&](const sys::RotationFailure& f) {
                                       report(f.call, f.code, f.from,
                                              f.to.empty() ? nullptr : &f.to);
                                       // One failed rename does not stop the others, and the
                                       // caller appends its line in any case.
                                       return sys::AfterFailure::Continue;
                                     }});
}

int ptl_history(Patrol& p, int result, int kind, std::string_view device, const char* errtext,
                int index) {
  std::string path = patrol_history_path(p);
  // Rotating before the append puts the new line into the fresh file.
  ptl_histfile_cntl(p, path);
  // A test that took less than a second is shown as 1 second.
  int secs = std::max(1, run_seconds(p, kind, index));
  std::string stamp = local_time(p.run.start_time());
  std::string word = ptl_result_str(result);
  std::string name = test_name_of_kind(kind);
  std::string dev(device);
  std::string line;
  // The error text follows the closing bracket directly, so a caller that wants a blank there must
  // supply it.
  if (errtext && *errtext) {
    line = qlx::format("%s %-7s %s %s [%ds]%s\n", stamp.c_str(), word.c_str(), name.c_str(),
                       dev.c_str(), secs, errtext);
  } else {
    line = qlx::format("%s %-7s %s %s [%ds]\n", stamp.c_str(), word.c_str(), name.c_str(),
                       dev.c_str(), secs);
  }
  return append_line(p, path, line, "ptl_history");
}

int PadiagHistory(Patrol& p, int result, int kind, std::string_view device, const char* message,
                  int index) {
  const char* fn = "PadiagHistory";
  std::string path = padiag_history_path(p);
  ptl_histfile_cntl(p, path);
  int secs = run_seconds(p, kind, index);
  // For a disk a measured second is kept as 1 without comparing it with the configured time; the
  // other kinds go through the limit below from 1 second on.
  if (kind == 4 ? secs <= 1 : secs < 1) {
    secs = 1;
  } else {
    // The time shown does not exceed the configured one: with 600 configured, a measured 605 is
    // written as 600.
    secs = std::min(secs, p.padiag.time);
  }
  std::string dev(device);
  int pass = 0;
  // Stays null for CPU, memory and an index outside the table; pass and the earlier progress are
  // then taken as 0 for a disk.
  const DiskRunEntry* disk = nullptr;
  if (kind == 1) {
    pass = p.run.cpu.pass;
  } else if (kind == 2) {
    pass = p.run.mem.pass;
  } else if (index >= 0 && static_cast<size_t>(index) < p.run.hdd_exec_tbl.size()) {
    disk = &p.run.hdd_exec_tbl[static_cast<size_t>(index)];
    pass = disk->pass;
  }
  std::string pass_text = qlx::format("pass=%d", pass);
  // From level 3 on a disk test shows its progress over the disk as well as the pass count. An
  // aborted test keeps the plain pass text.
  if (kind == 4 && p.padiag.level >= 3 && result != kHistAbort) {
    long max = lba_as_int(
        GetPrivateProfileString("HDD_MAX_LBA", dev, "0x0000000000000000", p.paths.lba_out, 64));
    long next = lba_as_int(
        GetPrivateProfileString("HDD_NEXT_LBA", dev, "0x0000000000000000", p.paths.lba_out, 64));
    p.trace("[%s] devname = %s, next_lba_ini = 0x%08lx, max_lba_ini = 0x%08lx\n", fn, dev.c_str(),
            next, max);
    int progress = 0;
    if (next != 0) {
      // The product is formed in 64 bits, since a 32-bit address times 100 would overflow. A next
      // address without a known maximum counts as 1 percent.
      long long pct = max == 0 ? 1 : static_cast<long long>(next) * 100 / max;
      // A started disk shows at least 1: 5 of 1000 would round down to 0.
      if (pct < 1) pct = 1;
      // 100 is kept for next equal to max: 1200 of 1000 would give 120 and is shown as 99.
      if (pct > 99 && next != max) pct = 99;
      progress = static_cast<int>(pct);
    }
    // The left figure is the progress kept in the run table, the right one that just computed from
    // the file, such as 20[%] -> 35[%](pass=1).
    int before = disk ? disk->progress : 0;
    pass_text = qlx::format("%d[%%] -> %d[%%](pass=%d)", before, progress, pass);
  }
  // Padiag stamps a result with the current time, whereas ptl_history uses the start time of the
  // run.
  std::string stamp = local_time(p.clock().seconds());
  std::string word = ptl_result_str(result);
  std::string name = test_name_of_kind(kind);
  std::string line;
  if (message && *message) {
    line = qlx::format("%s %-7s %s %s [%ds] %s %s\n", stamp.c_str(), word.c_str(), name.c_str(),
                       dev.c_str(), secs, pass_text.c_str(), message);
  } else {
    line = qlx::format("%s %-7s %s %s [%ds] %s\n", stamp.c_str(), word.c_str(), name.c_str(),
                       dev.c_str(), secs, pass_text.c_str());
  }
  return append_line(p, path, line, fn);
}

namespace {

int device_line(Patrol& p, const std::string& path, int entry, std::string_view devices,
                const char* fn) {
  std::string dev(devices);
  std::string line =
      qlx::format("%s [%s] Target Device: %s\n", local_time(p.run.start_time()).c_str(),
                  ptl_histentry_str(entry).c_str(), dev.c_str());
  return append_line(p, path, line, fn);
}

int diagnosis_line(Patrol& p, const std::string& path, int entry, bool cpu, bool mem, bool hdd,
                   const char* fn) {
  std::string line =
      qlx::format("%s [%s] Target Diagnosis:", local_time(p.run.start_time()).c_str(),
                  ptl_histentry_str(entry).c_str());
  // With all three tests off the line ends after the colon, so the history still records the
  // change.
  if (cpu) line += " cpuprobe";
  if (mem) line += " memprobe";
  if (hdd) line += " diskprobe";
  line += "\n";
  return append_line(p, path, line, fn);
}

}  // namespace

int ptl_change_hist(Patrol& p, int entry, std::string_view devices) {
  return device_line(p, patrol_history_path(p), entry, devices, "ptl_change_hist");
}

int ptl_change_hist2(Patrol& p, int entry) {
  const auto& s = p.settings;
  return diagnosis_line(p, patrol_history_path(p), entry, s.cpu_on, s.mem_on, s.hdd_on,
                        "ptl_change_hist2");
}

int PadiagChangeHist(Patrol& p, int entry, std::string_view devices) {
  return device_line(p, padiag_history_path(p), entry, devices, "PadiagChangeHist");
}

int PadiagChangeHist2(Patrol& p, int entry) {
  // The padiag switches are separate from those in p.settings, which ptl_change_hist2 uses.
  const auto& s = p.padiag;
  return diagnosis_line(p, padiag_history_path(p), entry, s.cpu, s.mem, s.hdd, "PadiagChangeHist2");
}

int ptl_chghist_dev(Patrol& p, const std::string& path, std::string_view text) {
  // The last change line is still open when the file does not end with a line feed.
  std::string prefix;
  // A file that is missing or cannot be read gives no comma, and the append below is still tried.
  if (auto fd = sys::open_fd(path, O_RDONLY)) {
    auto id = sys::file_id(fd->get());
    char c = 0;
    if (id && id->size > 0) {
      auto n = sys::pread_full(fd->get(), &c, 1, static_cast<off_t>(id->size - 1));
      // A comma is needed only after an earlier device: "Device: sda" followed by sdb gives
      // "Device: sda,sdb". After a line feed, blank or colon the text starts a list or a line.
      if (n && *n == 1 && c != '\n' && c != ' ' && c != ':') prefix = ",";
    }
  }
  return append_line(p, path, prefix + std::string(text), "ptl_chghist_dev");
}

// Ends the line that ptl_chghist_dev leaves open. Without this call the next history entry would
// continue on the same line.
int ptl_chghist_end(Patrol& p, const std::string& path) {
  return append_line(p, path, "\n", "ptl_chghist_end");
}

}  // namespace qlx::patrol
