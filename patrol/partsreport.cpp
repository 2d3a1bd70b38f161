// Patrol parts reporting: request files for "parts set" and their run through the process
// runner.
#include "patrol/partsreport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/qlx_format.h"
#include "common/sys.h"
#include "common/timestr.h"
#include "patrol/patrol.h"
#include "runner/runner.h"

namespace qlx::patrol {

namespace {

// These sizes count bytes of text without a terminator. kPartitionMax limits the number taken from
// the configuration, and kLineMax each line of the request file except DETAIL.
constexpr size_t kFruKindMax = 24;
constexpr size_t kLocationMax = 39;
constexpr size_t kDeviceMax = 31;
constexpr size_t kSummaryMax = 8191;
constexpr size_t kPartitionMax = 7;
constexpr size_t kLineMax = 1023;

// Returns the position counted from the start of text, not from `from`. An empty search text is
// never found. The casts to unsigned char are needed because tolower is undefined for negative
// char values.
size_t find_nocase(std::string_view text, std::string_view what, size_t from = 0) {
  if (what.empty() || text.size() < what.size()) return std::string_view::npos;
  for (size_t i = from; i + what.size() <= text.size(); ++i) {
    bool eq = true;
    for (size_t k = 0; k < what.size() && eq; ++k)
      eq = std::tolower(static_cast<unsigned char>(text[i + k])) ==
           std::tolower(static_cast<unsigned char>(what[k]));
    if (eq) return i;
  }
  return std::string_view::npos;
}

// Only the head of the text is searched, so a later match costs nothing and cannot count. An empty
// prefix gives false, since find_nocase never finds one.
bool starts_nocase(std::string_view text, std::string_view what) {
  return text.size() >= what.size() && find_nocase(text.substr(0, what.size()), what) == 0;
}

std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

// The texts of the partition lookup go to pat_trc and pat_dbg.
void note(Patrol& p, const std::string& text) {
  // The text goes in as an argument of "%s", so a percent sign in a path or error text is not
  // taken as a format.
  p.ptl_printf(kIsFormat | kRouteTrc | kRouteDbg, nullptr, "%s", {text});
}

// Both callbacks keep a reference to p, so p must outlive any runner made with this policy.
// Without a send_event function the runner gets -1.
RunnerPolicy patrol_runner_policy(Patrol& p) {
  RunnerPolicy pol;
  pol.variant = RunnerPolicy::Variant::Patrol;
  pol.trace_line = [&p](const std::string& line) { p.trace("%s", line.c_str()); };
  pol.send_event = [&p](const std::string& line) { return p.send_event ? p.send_event(line) : -1; };
  return pol;
}

}  // namespace

// Returns 0 also when `c` does not occur or when nothing is left after the removal.
int remove_char(std::string& text, char c) {
  if (text.empty()) return -1;
  text.erase(std::remove(text.begin(), text.end(), c), text.end());
  return 0;
}

std::string date_tm_tz(time_t now) { return date2iso8601_std(now); }

// Scans the file line by line instead of parsing the XML: the "<dev" tag, its type and its path
// must stand on one line to be seen. The first partition line with a path decides the result.
int find_partition_num(Patrol& p, std::string& num) {
  num.clear();
  std::string dir;
  if (auto d = sys::env("QLX_data")) {
    dir = *d;
  } else {
    note(p, "find_partition_num() warning getenv ret=NULL");
    dir = "/var/opt/ZNPKqlx/data";
  }
  std::string path = dir + "/devconf_cur.xml";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file is treated as an empty one, so both leave through the size check below with
    // 0.
    if (errno == ENOENT) {
      note(p, qlx::format("find_partition_num() %s just creating(not finish yet)", path.c_str()));
      st.st_size = 0;
    } else {
      int e = errno;
      note(p, qlx::format("find_partition_num() %s stat error( errno:%d, %s )", path.c_str(), e,
                          std::strerror(e)));
      return 0;
    }
  }
  if (st.st_size == 0) {
    note(p,
         qlx::format("find_partition_num() stat_tag.st_size=%d ..", static_cast<int>(st.st_size)));
    return 0;
  }
  std::ifstream in(path);
  if (!in) {
    note(p, qlx::format("find_partition_num() %s open err ret=%d", path.c_str(), -1));
    return 0;
  }
  std::string line;
  while (std::getline(in, line)) {
    // Attributes beyond the first 4095 bytes of a line are not seen.
    if (line.size() > 4095) line.resize(4095);
    if (line.find("<dev") == std::string::npos ||
        line.find("type=\"Partition\"") == std::string::npos)
      continue;
    auto attr = line.find("path=\"");
    if (attr == std::string::npos) continue;
    // Steps over the six characters of path=" to the first character of the value.
    auto value = attr + 6;
    auto close = line.find('"', value);
    // The limit includes those six characters, so a value may have at most 249. A longer or
    // unclosed one ends the search with 0 instead of trying later lines.
    if (close == std::string::npos || close - attr >= 256) return 0;
    std::string v = line.substr(value, close - value);
    if (v.size() <= 18) return 0;  // nothing after the skipped part: no usable number
    // Skips 18 characters and keeps up to 7: a value of 21 characters gives its last three.
    num = cut(v.substr(18), kPartitionMax);
    note(p, qlx::format("find_partition_num() finding success ..p_num={'%s'}", num.c_str()));
    return 1;
  }
  // The whole file was read without a usable partition line, which set_parts_errinf takes as "BB".
  return -1;
}

// Resets err completely, detail included, and does not fill detail itself; a caller that wants it
// must set it afterwards, for example from detail_from.
void set_parts_errinf(Patrol& p, PartsErrInfo& err, std::string_view report) {
  err = PartsErrInfo{};
  err.code = "777";
  if (report.empty()) return;
  // Goes on past PROGRAM lines that name other programs and stops at the first one it knows.
  // Starting again at pos + 1 keeps the loop moving.
  for (size_t pos = find_nocase(report, "PROGRAM : "); pos != std::string_view::npos;
       pos = find_nocase(report, "PROGRAM : ", pos + 1)) {
    // Each of the three labels searched for here is ten characters long, hence the 10 in every
    // offset.
    std::string_view prog = report.substr(pos + 10);
    if (starts_nocase(prog, "cpuprobe") || starts_nocase(prog, "memprobe")) {
      err.fru_kind = "Partition";
      err.level = "0";
      std::string num;
      int r = find_partition_num(p, num);
      if (r == 1) {
        err.location = num;
      } else if (r == 0) {
        // A configuration that cannot be used still reports a partition, with number "0"; only a
        // readable one without a partition line gives "BB".
        err.location = "0";
      } else {
        err.fru_kind = "BB";
        err.location = "BB";
      }
      break;
    }
    if (starts_nocase(prog, "diskprobe")) {
      err.fru_kind = "HDD";
      err.level = "0";
      std::string device;
      // The search starts at the PROGRAM line, so a DEVICE line of an earlier program is not
      // taken.
      auto d = find_nocase(report, "DEVICE  : ", pos);
      if (d != std::string_view::npos) {
        std::string_view v = report.substr(d + 10);
        // Without a newline find gives npos and the rest of the report is taken, so a last line
        // without an end works too.
        device = cut(v.substr(0, v.find('\n')), kDeviceMax);
      }
      // "/dev/sda" becomes "/SCSI/dev/sda"; without a DEVICE line only "/SCSI" is left.
      err.location = cut("/SCSI" + device, kLocationMax);
      p.ptl_printf(kIsFormat | kRouteTrc | kRouteDbg, nullptr,
                   "set_parts_errinf() checking RAID ended. err->phypath=%s", {err.location});
      break;
    }
  }
  // Has no break, so each match overwrites the one before and the last ERROR line stays. It runs
  // also when no program was recognised.
  for (size_t pos = find_nocase(report, "ERROR   : "); pos != std::string_view::npos;
       pos = find_nocase(report, "ERROR   : ", pos + 1)) {
    std::string_view v = report.substr(pos + 10);
    err.summary = cut(v.substr(0, v.find('\n')), kSummaryMax);
  }
  err.fru_kind = cut(err.fru_kind, kFruKindMax);
}

std::string detail_from(std::string_view report) {
  auto pos = report.find("[[[[");
  if (pos == std::string_view::npos) return {};
  return cut(report.substr(pos), kDetailMax);
}

// Chooses the file names by the start of the device name, so "CPU0" counts as CPU. In padiag mode
// "/dev/sda" gives "parts_pd_hdd.sda" and "parts_pd_hdd.sda_bak". Any other device shares
// "parts_io" in both modes.
PartsPaths parts_paths(const std::string& temp_dir, int mode, std::string_view device) {
  const bool padiag = mode == kPartsPadiag;
  std::string base;
  std::string backup_suffix = ".bak";
  if (device.rfind("CPU", 0) == 0) {
    base = padiag ? "parts_pd_cpu" : "parts_pt_cpu";
  } else if (device.rfind("Memory", 0) == 0) {
    base = padiag ? "parts_pd_mem" : "parts_pt_mem";
  } else if (device.rfind("/dev/sd", 0) == 0 && device.find('/', 5) == std::string_view::npos) {
    // The disk part names a file in QLX_temp: a device path with a further "/" never does.
    base = std::string(padiag ? "parts_pd_hdd." : "parts_pt_hdd.") + std::string(device.substr(5));
    backup_suffix = "_bak";
  } else {
    base = "parts_io";
  }
  return {temp_dir + "/" + base, temp_dir + "/" + base + backup_suffix};
}

// Writes one KEY=value line per field. A value is cut together with its key: of a long summary
// 1015 bytes remain, as "SUMMARY=" takes 8 of the 1023.
std::string parts_request_text(const PartsErrInfo& err, int mode, time_t now) {
  auto line = [](std::string s) {
    if (s.size() > kLineMax) s.resize(kLineMax);
    return s + "\n";
  };
  std::string location = err.location;
  // A newline inside the location would begin a new line and could be read as a field of its own.
  location.erase(std::remove(location.begin(), location.end(), '\n'), location.end());
  std::string out;
  out += line("TIME=" + date_tm_tz(now));
  out += line("LEVEL=1st");
  out += line("TYPE=error");
  out += line("MODE=SB");
  out += line("REFLOG=NONE");
  out += line("FRU_NUM=1");
  out += line("FRU1=" + err.fru_kind + ";" + location);
  out += line(mode == kPartsPadiag ? "FLAG=diag" : "FLAG=patrol");
  out += line("SUMMARY=" + err.summary);
  out += line(qlx::format("OPERATION=E%d", 3890));
  // Stands last and without the line limit, because the detail may run over many lines.
  out += "DETAIL=" + err.detail;
  return out;
}

int write_parts_data(ProcessRunner& runner, std::string_view data, const std::string& path) {
  if (runner.delfile(path) != 0) {
    runner.outtrace("write_parts_data ERROR end");
    return 1;
  }
  int fd = runner.recreat(path, 0644, 5);
  if (fd < 0) {
    runner.put_error_message(33, path.c_str());
    return 1;
  }
  sys::UniqueFd owner(fd);
  ssize_t n = runner.rwrite(fd, data.data(), data.size(), 5);
  // The sign is tested before the cast, since -1 would become a huge size. A short write counts as
  // failed.
  bool written = n >= 0 && static_cast<size_t>(n) == data.size();
  // Some write errors show up only at close, so its result is part of the answer.
  if (written) written = owner.close().ok();
  if (!written) {
    // A request that is not whole is never handed to parts.
    runner.put_error_message(36, path.c_str());
    owner.reset();
    ::unlink(path.c_str());
    return 1;
  }
  return 0;
}

// Writes request and backup, runs the command until the runner's check ends the loop, then removes
// both files. The order matters: the command is not run unless both files were written whole.
int patrol_parts_proc(Patrol& p, ProcessRunner& runner, const PartsErrInfo& err, int mode,
                      std::string_view device) {
  auto temp = sys::env("QLX_temp");
  if (!temp || temp->empty()) {
    runner.outtrace("patrol_parts_proc ERROR end");
    return 1;
  }
  PartsPaths paths = parts_paths(*temp, mode, device);
  // Built once, so that request and backup are identical down to the TIME line.
  std::string content = parts_request_text(err, mode, p.clock().seconds());
  if (write_parts_data(runner, content, paths.request) != 0 ||
      write_parts_data(runner, content, paths.backup) != 0) {
    runner.outtrace("patrol_parts_proc ERROR end");
    return 1;
  }
  // Declared outside the loop so that its value carries over from one run of the command to the
  // next.
  int runs_left = 0;
  for (;;) {
    int r = runner.exec_parts_cmd(paths.request);
    // 0 ends the loop as done and 1 as failed; any other value runs the command again on the same
    // request file.
    int v = runner.check_parts_cmd_value(r, runs_left);
    if (v == 0) break;
    if (v == 1) {
      runner.outtrace("patrol_parts_proc ERROR end");
      return 1;
    }
  }
  if (runner.delfile(paths.request) != 0 || runner.delfile(paths.backup) != 0) {
    runner.outtrace("patrol_parts_proc ERROR end");
    return 1;
  }
  runner.outtrace(qlx::format("The pointed-out device is %s.(%s : %s )", err.fru_kind.c_str(),
                              err.fru_kind.c_str(), err.location.c_str()));
  runner.outtrace("patrol_parts_proc end");
  return 0;
}

// Runs the version above with a runner made for this call; call that one directly to supply your
// own runner.
int patrol_parts_proc(Patrol& p, const PartsErrInfo& err, int mode, std::string_view device) {
  ProcessRunner runner(patrol_runner_policy(p));
  return patrol_parts_proc(p, runner, err, mode, device);
}

}  // namespace qlx::patrol
