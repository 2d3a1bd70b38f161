// The padiag run: the tests of pat_sche2.txt at its diagnosis level, each writing its records
// into a file in QLX_log that is read after the test has ended, the monitor messages, the
// padiag history and the disk addresses for the next padiag schedule.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "common/ini.h"
#include "common/qlx_format.h"
#include "common/sys.h"
#include "common/timestr.h"
#include "patrol/datafiles.h"
#include "patrol/entry.h"
#include "patrol/history.h"
#include "patrol/patrol.h"
#include "patrol/reception.h"
#include "patrol/runctl.h"
#include "patrol/schedule.h"

namespace qlx::patrol {

namespace {

// A padiag test runs for the run time; it gets this long beyond it before it is stopped.
constexpr auto kPadiagSlack = std::chrono::minutes(10);
// Used both for one test stopped past the deadline and for the final finish of the whole set.
constexpr auto kFinishGrace = std::chrono::seconds(5);

// A failed stat of whatever cause counts as absent, not only a missing file, so an unreadable
// directory also leads PadiagSchedCntl to remake the schedule.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string sche2(Patrol& p, const std::string& sec, const char* key, const char* def) {
  return GetPrivateProfileString(sec, key, def, p.paths.sche2);
}
std::string para(Patrol& p, const std::string& sec, const char* key, const char* def) {
  return GetPrivateProfileString(sec, key, def, p.paths.padiag_para);
}
long para_int(Patrol& p, const std::string& sec, const char* key, long def) {
  return GetPrivateProfileInt(sec, key, def, p.paths.padiag_para);
}
// A case-sensitive prefix test: "OFF" and "OFF 1" are off, while "off" or an empty value count as
// on.
bool begins_off(const std::string& v) { return v.rfind("OFF", 0) == 0; }
// Gives the parameter section of one level: "CPUDIAG_PARAM" with level 3 becomes
// "CPUDIAG_PARAM_LEVEL3".
std::string level_section(const char* base, int level) {
  return qlx::format("%s_LEVEL%d", base, level);
}

// Waits for a padiag test's own process until the run's deadline and traces each state it
// reports.
void wait_process(Patrol& p, const char* fn, const char* prog, TestProcess& t,
                  proc::Clock::time_point deadline) {
  // The callback is poll_cleanup, which traces a caught SIGHUP or SIGINT and the tests cancelled
  // by it.
  auto st = reap_test(t, deadline, [&p] { p.poll_cleanup(); });
  if (!st) {
    // Past its run time: stopped, so that its output is complete.
    finish_test(p, t, kFinishGrace);
    // The status may still be empty after the stop, so it is asked for again and checked below
    // before it is decoded.
    st = t.child.status();
  }
  // An empty status and -1 both mean there is nothing to decode; the W macros below need a real
  // wait status.
  if (!st || *st == -1) {
    p.trace("[%s] waitpid -> %s.\n", fn, "Wait_failed");
    return;
  }
  // The exit code is only traced. The callers judge the test by the records in its output file,
  // not by how the process ended.
  if (WIFEXITED(*st))
    p.trace("[%s] %s-> exit_code=%d\n", fn, prog, WEXITSTATUS(*st));
  else if (WIFSIGNALED(*st))
    p.trace("[%s] %s-> killed by signal=%d\n", fn, prog, WTERMSIG(*st));
}

// Opens the output file (up to 5 tries), reads its records, removes it. Whether a status
// record was acted on, or nullopt when the file could not be opened.
std::optional<bool> read_output(Patrol& p, const char* fn, const std::string& path, int kind,
                                const std::string& device, int row, int index) {
  sys::UniqueFd fd;
  // The tries are a second apart, so a file that never opens costs about five seconds. O_NOFOLLOW
  // makes a symbolic link at this name count as a failed try.
  for (int i = 0; i < 5; ++i) {
    auto f = sys::open_fd(path, O_RDONLY | O_NOFOLLOW);
    if (f) {
      fd = std::move(*f);
      break;
    }
    p.trace("[%s] (%d)Not Open %s.\n", fn, i, path.c_str());
    sys::sleep_for(std::chrono::seconds(1));
  }
  // Kept apart from false: on nullopt the callers return without an abort message, on false they
  // report the test as aborted.
  if (!fd) return std::nullopt;
  // The file is removed only after it has been read and closed, so the records must be taken in
  // full here; there is no second reading.
  bool acted = read_padiag_output(p, fd.get(), kind, device, row, index);
  fd.reset();
  ::unlink(path.c_str());
  return acted;
}

// Reports a test whose output held no status record that was acted on. The start time comes from
// the run table and the end time is now; the same message text goes into the monitor message and,
// as a kHistAbort entry, into the history.
void aborted(Patrol& p, const char* fn, const char* test, const char* message, int kind,
             const std::string& device, const std::string& start_time, const std::string& phypath,
             int pass, int index) {
  PadiagMsg msg;
  msg.start_time = start_time;
  msg.end_time = date2iso8601(p.clock().seconds());
  msg.pass = pass;
  msg.errmsg = message;
  msg.level = p.padiag.level;
  p.trace("[%s] evtlog_msg.start_time = [%s].\n", fn, msg.start_time.c_str());
  p.trace("[%s] evtlog_msg.end_time = [%s].\n", fn, msg.end_time.c_str());
  p.trace("[%s] pass = [%d].\n", fn, pass);
  p.padiag_mrx_event(test, 5, phypath.c_str(), msg);
  PadiagHistory(p, kHistAbort, kind, device, message, index);
}

// An empty log_dir would put the file in the root directory, so the callers test log_dir before
// they come here.
std::string output_path(Patrol& p, const char* name) { return p.log_dir + "/" + name; }

}  // namespace

// The schedule is run only when GetMasterStatus gives 0, since the || stops at the first failure.
// A test that cannot be started does not make the run fail: PadiagSchedCntl returns -1 only when a
// missing schedule cannot be remade.
int padiag_main(Patrol& p) {
  const char* fn = "padiag_main";
  p.trace("[%s] Padiag Diagnosis Started.\n", fn);
  p.run.check_time(true, 0);
  if (GetMasterStatus(p) != 0 || PadiagSchedCntl(p) != 0) {
    p.trace("[%s] Padiag Diagnosis Error Ended.\n", fn);
    return -1;
  }
  p.trace("[%s] Padiag Diagnosis Ended.\n", fn);
  return 0;
}

// Makes lba_bup a hard link to lba_out, so no data is copied. link() fails when the new name
// exists, so the link is made under a temporary name and then renamed to lba_bup in one step; at
// no moment is an existing backup missing. Both names lie in the data directory, as a hard link
// cannot cross file systems.
int link_lba_backup(Patrol& p) {
  // The process id keeps the temporary names of two processes apart; a leftover with the same name
  // is removed first, or link() would fail on it.
  std::string tmp = p.paths.lba_bup + "." + std::to_string(::getpid()) + ".new";
  ::unlink(tmp.c_str());
  if (::link(p.paths.lba_out.c_str(), tmp.c_str()) != 0) return -1;
  if (::rename(tmp.c_str(), p.paths.lba_bup.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

// Runs the schedule in a fixed order: read level and time, start the CPU, memory and disk tests,
// set the common deadline, then wait for each. Starting them all before the first wait lets them
// run side by side.
int PadiagSchedCntl(Patrol& p) {
  const char* fn = "PadiagSchedCntl";
  p.trace("[%s] Start.\n", fn);
  // A run that finds no schedule only creates one and ends; no test is started until the next call
  // finds the file.
  if (!exists(p.paths.sche2)) {
    p.trace("[%s] Warning:Schedule File Not Found. Schedule File Remade.\n", fn);
    if (PadiagCreateSchedule(p) != 0) {
      p.trace("[%s] Error End.\n", fn);
      return -1;
    }
    p.trace("[%s] Success in Remake of Schedule File.\n", fn);
    p.trace("[%s] Normal End.\n", fn);
    return 0;
  }
  // The level is not checked here. Each start function refuses a value outside 1 to 3 by itself
  // and returns 0.
  p.padiag.level =
      static_cast<int>(GetPrivateProfileInt("TEST_SCHEDULE", "level", 1, p.paths.sche2));
  // This time is given to the tests as /runtime and also sets the deadline: 3600 seconds plus the
  // ten minutes of slack lets the run wait up to 4200 seconds after the last start. A negative
  // value counts as 0 in the deadline.
  p.padiag.time =
      static_cast<int>(GetPrivateProfileInt("TEST_SCHEDULE", "time", 3600, p.paths.sche2));
  // Holds the processes and their output descriptors for the whole run; the tables in p.run only
  // get copies of the numbers.
  RunTests t;
  // The start functions return 1 for started, 0 for switched off or an unknown level, and -1 for
  // an error.
  p.padiag.cpu = PadiagCpuProbeExec(p, t);
  p.padiag.mem = PadiagMemProbeExec(p, t);
  p.padiag.hdd = PadiagDiskProbeExec(p, t);
  // Every test runs for the run time: one deadline for the whole run, so that tests that hang
  // together cost it once, not one after another.
  t.deadline = proc::Clock::now() + std::chrono::seconds(std::max(0, p.padiag.time)) + kPadiagSlack;
  // Only 1 means that there is a process to wait for; 0 and -1 are passed over alike.
  if (p.padiag.cpu == 1) PadiagWaitCpuProbe(p, t);
  if (p.padiag.mem == 1) PadiagWaitMemProbe(p, t);
  // Every disk test that was started is waited for, whatever a later start gave.
  if (!t.disks.empty()) {
    PadiagWaitDiskProbe(p, t);
    if (link_lba_backup(p) != 0)
      p.trace("[%s] System Call Error. function= %s, errno: %d\n", fn, "link", errno);
  }
  t.finish(p, kFinishGrace);
  p.poll_cleanup();
  // The table is freed only now because PadiagWaitDiskProbe reads the device, row and start time
  // of each test from it.
  p.run.free_disks();
  p.trace("[%s] hdd_exec_tbl Free.\n", fn);
  p.send_event("I1121:Scheduled diagnosis is finished.\n");
  return 0;
}

// Builds the option line from the level's section and starts the test with its output going to a
// file in log_dir. The run table is filled and the start message sent only after the start has
// succeeded, so a return of 0 or -1 leaves no start message behind.
int PadiagCpuProbeExec(Patrol& p, RunTests& t) {
  const char* fn = "PadiagCpuProbeExec";
  // The default is "OFF", so a schedule without this key does not start the test.
  if (begins_off(sche2(p, "CPU_SCHEDULE", "cpu", "OFF"))) {
    p.trace("[%s] CpuProbe Not Exec.\n", fn);
    return 0;
  }
  int level = p.padiag.level;
  if (level < 1 || level > 3) {
    p.trace("[%s] Padiag Level Unknown( %d ).\n", fn, level);
    return 0;
  }
  if (p.log_dir.empty()) {
    p.trace("[%s] Error End.\n", fn);
    return -1;
  }
  std::string sec = level_section("CPUDIAG_PARAM", level);
  std::string dev = option_text("-dev", para(p, sec, "dev", "CPU"));
  std::string lv = option_text("-lv", level);
  // The defaults depend on the level and count only when the key is absent: level 3 adds the cache
  // test, and its wait below is 50000 instead of 10000.
  std::string tp = option_text(
      "-tp",
      para(p, sec, "tp", level == 3 ? "instruction+register+cache" : "instruction+register"));
  std::string wait =
      option_text("-waitusec", para_int(p, sec, "waitusec", level == 3 ? 50000 : 10000));
  std::string line;
  // Any value that does not begin with "OFF" selects error mode. It uses a fixed -tp in place of
  // the configured one and takes both debug values from CPUDIAG_PARAM, the section without a
  // level.
  if (!begins_off(para(p, sec, "error", "OFF"))) {
    p.trace("[%s] CpuProbe ErrorMode Exec.\n", fn);
    line =
        join_options({dev, lv, "-tp instruction+register", wait,
                      option_text("-dbg_modid", para(p, "CPUDIAG_PARAM", "dbg_modid", "0x20000")),
                      option_text("-dbg_point", para(p, "CPUDIAG_PARAM", "dbg_point", "0x2")),
                      qlx::format("/runtime %d", p.padiag.time)});
  } else {
    p.trace("[%s] CpuProbe NormalMode Exec.\n", fn);
    line = join_options({dev, lv, tp, wait, qlx::format("/runtime %d", p.padiag.time)});
  }
  if (test_exec2(p, kKindCpu, 0, line, output_path(p, "padiag_cpuprobe_stdout"), t.cpu) != 0) {
    p.trace("[%s] Error End.\n", fn);
    return -1;
  }
  p.run.cpu_check_time(true, 0);
  auto& h = p.run.cpu;
  // Copies only: t.cpu stays the owner of the process and the descriptor, and PadiagWaitCpuProbe
  // closes the descriptor through it.
  h.pid = t.cpu.pid();
  h.out_fd = t.cpu.fd.get();
  h.start_time = date2iso8601(p.clock().seconds());
  // Kept in the table, as the abort message after the wait needs the same path as this start
  // message.
  h.phypath = get_phypath(p.data_dir, PhyKind::CpuSummary);
  PadiagMsg msg;
  msg.start_time = h.start_time;
  msg.level = level;
  p.padiag_mrx_event("padiagcpustart", 8, h.phypath.c_str(), msg);
  p.trace("[%s] End.\n", fn);
  return 1;
}

// Works as PadiagCpuProbeExec does, with the same return values, but the option list grows with
// the level.
int PadiagMemProbeExec(Patrol& p, RunTests& t) {
  const char* fn = "PadiagMemProbeExec";
  if (begins_off(sche2(p, "MEM_SCHEDULE", "mem", "OFF"))) {
    p.trace("[%s] MemProbe Not Exec.\n", fn);
    return 0;
  }
  int level = p.padiag.level;
  if (level < 1 || level > 3) {
    p.trace("[%s] Padiag Level Unknown( %d ).\n", fn, level);
    return 0;
  }
  if (p.log_dir.empty()) {
    p.trace("[%s] Error End.\n", fn);
    return -1;
  }
  std::string sec = level_section("MEMDIAG_PARAM", level);
  // Both tables are indexed by the level, and slot 0 is a filler. The check above keeps the index
  // within 1 to 3; level 2, for example, gives "WHOLE" and a wait of 13.
  static const char* const kTp[] = {"", "IMOVE", "WHOLE", "WHOLE"};
  static const long kWait[] = {0, 2, 13, 7};
  bool error = !begins_off(para(p, sec, "error", "OFF"));
  std::vector<std::string> w = {option_text("-dev", para(p, sec, "dev", "mem")),
                                option_text("-lv", level)};
  // Error mode changes only this option, through a key of its own, so the configured "tp" is
  // ignored while it is on. The other options stay as in normal mode.
  w.push_back(option_text(
      "-tp", error ? para(p, sec, "tp_error", "BMOVEX") : para(p, sec, "tp", kTp[level])));
  // Level 1 gets neither -size nor -data, level 2 gets -size, and level 3 gets both.
  if (level >= 2) w.push_back(option_text("-size", para(p, sec, "size", "16MB")));
  if (level == 3) w.push_back(option_text("-data", para(p, sec, "data", "all")));
  w.push_back(option_text("-waitsec", para_int(p, sec, "waitsec", kWait[level])));
  w.push_back(qlx::format("/runtime %d", p.padiag.time));
  if (error)
    p.trace("[%s] MemoryTest ErrorMode Exec.\n", fn);
  else
    p.trace("[%s] MemoryTest NormalMode Exec.\n", fn);
  if (test_exec2(p, kKindMem, 0, join_options(w), output_path(p, "padiag_memprobe_stdout"),
                 t.mem) != 0) {
    p.trace("[%s] Error End.\n", fn);
    return -1;
  }
  p.run.mem_check_time(true, 0);
  auto& h = p.run.mem;
  h.pid = t.mem.pid();
  h.out_fd = t.mem.fd.get();
  h.start_time = date2iso8601(p.clock().seconds());
  h.phypath = get_phypath(p.data_dir, PhyKind::DimmSummary);
  PadiagMsg msg;
  msg.start_time = h.start_time;
  msg.level = level;
  p.padiag_mrx_event("padiagmemstart", 8, h.phypath.c_str(), msg);
  p.trace("[%s] End.\n", fn);
  return 1;
}

// Starts one test for each schedule row that is not off. The return value tells only about the
// last row that was tried: if the first disk starts and the second fails, it is -1 although one
// test is running. PadiagSchedCntl therefore decides by t.disks whether to wait.
int PadiagDiskProbeExec(Patrol& p, RunTests& t) {
  const char* fn = "PadiagDiskProbeExec";
  long rows = 0;
  t.disks.clear();
  if (!alloc_disk_table(p, fn, p.paths.sche2, rows)) {
    p.trace("[%s] Error End.\n", fn);
    return -1;
  }
  int level = p.padiag.level;
  if (level < 1 || level > 3) {
    p.trace("[%s] Padiag Level Unknown( %d ).\n", fn, level);
    return 0;
  }
  if (p.log_dir.empty()) {
    p.trace("[%s] Error End.\n", fn);
    return -1;
  }
  std::string sec = level_section("HDDDIAG_PARAM", level);
  bool error = !begins_off(para(p, sec, "error", "OFF"));
  int noted = 0;
  for (int n = 0; n < rows; ++n) {
    // Rows are numbered from 0, so the first section is "HDD_SCHEDULE 0".
    std::string row = qlx::format("HDD_SCHEDULE %d", n);
    if (begins_off(sche2(p, row, "hdd", "OFF"))) {
      p.trace("[%s] DiskProbe(%d) Not Exec.\n", fn, n);
      continue;
    }
    std::string device = sche2(p, row, "device_name", "NO DATA");
    p.trace("[%s] Check device_name = [%s].\n", fn, device.c_str());
    std::string lookup = device == "NO DATA" ? "no data" : device;
    bool ide = GetPrivateProfileInt(row, "hdd_ide", 0, p.paths.sche2) == 1;
    std::vector<std::string> w = {
        option_text("-dev", device), option_text("-lv", level),
        option_text("-tp", para(p, sec, "tp", level == 3 ? "sector" : "iorandom"))};
    // Both stay 0 at levels 1 and 2, which take no start address.
    uint64_t start = 0;
    int progress = 0;
    if (level == 3) {
      std::string addr = sche2(p, row, "address", "0x0000000000000000");
      w.push_back(option_text("-lba", addr));
      start = read_prefixed_number(addr);
      // The disk's highest address is looked up by device name; without an entry it is 0 and no
      // progress is worked out.
      unsigned long long max = read_prefixed_number(
          GetPrivateProfileString("HDD_MAX_LBA", device, "0x0000000000000000", p.paths.lba_out));
      // max is the divisor, so it must not be 0; a start of 0 means the test begins at the front
      // and the progress stays 0.
      if (start != 0 && max != 0) {
        // Whole percent, rounded down: start 250000 of 1000000 gives 25. A start of 5000 gives 0
        // and is raised to 1, so a test that has moved on from the front never shows as 0.
        progress = static_cast<int>(start * 100 / max);
        if (progress < 1) progress = 1;
      }
    }
    w.push_back(option_text("-sc", para(p, sec, "sc", "0x80")));
    if (level != 3) {
      w.push_back(option_text("-wide", para_int(p, sec, "wide", 204800)));
      w.push_back(option_text("-count", para_int(p, sec, "count", 1000)));
    }
    if (ide) w.push_back("-ide");
    // Error mode passes param_error instead of /runtime, so the test is told no run time; the
    // run's deadline still holds for it.
    if (error) {
      w.push_back(para(p, sec, "param_error", "-debug2"));
      p.trace("[%s] DiskProbe ErrorMode(%d) Exec.\n", fn, n);
    } else {
      w.push_back(qlx::format("/runtime %d", p.padiag.time));
      p.trace("[%s] DiskProbe NormalMode(%d) Exec.\n", fn, n);
    }
    // The index the new entry will get, not the schedule row. With row 0 off and rows 1 and 2 on,
    // the output files end in 0 and 1. PadiagWaitDiskProbe builds the same name from the same
    // index.
    size_t k = p.run.hdd_exec_tbl.size();
    std::string out = p.log_dir + qlx::format("/padiag_diskprobe_stdout%d", static_cast<int>(k));
    TestProcess tp;
    // A row that fails to start is skipped without a table entry, so its index and file name go to
    // the next row that starts.
    if (test_exec2(p, kKindHdd, 0, join_options(w), out, tp) != 0) {
      p.trace("[%s] Exec Error(sched_cnt=%d).\n", fn, n);
      noted = -1;
      continue;
    }
    DiskRunEntry e;
    e.device_name = device.substr(0, 511);
    // The row is stored because it differs from the index as soon as a row is skipped.
    e.row = n;
    e.pid = tp.pid();
    // The descriptor number is read before tp is moved into t.disks below.
    e.out_fd = tp.fd.get();
    e.start_lba = start;
    e.progress = progress;
    e.start_time = date2iso8601(p.clock().seconds());
    e.phypath = get_phypath(p.data_dir, PhyKind::Device, lookup);
    // The table and t.disks grow together, so that one index names the same test in both; the wait
    // relies on this.
    p.run.hdd_exec_tbl.push_back(e);
    t.disks.push_back(std::move(tp));
    p.run.hdd_check_time(true, 0, k);
    PadiagMsg msg;
    msg.start_time = e.start_time;
    msg.level = level;
    p.padiag_mrx_event("padiaghddstart", 8, e.phypath.c_str(), msg);
    noted = 1;
  }
  return noted;
}

// Waits for the process, closes this side's descriptor and only then reads the output file, which
// is complete once the test has ended. An output without a status record that was acted on is
// reported as an abort.
void PadiagWaitCpuProbe(Patrol& p, RunTests& t) {
  const char* fn = "PadiagWaitCpuProbe";
  auto& h = p.run.cpu;
  h.event_due = 1;
  // Cleared before the output is read, because the abort message below reports the value found
  // here afterwards.
  h.pass = 0;
  p.trace("[%s] ProcessIdCpu =%d fhandleCpu =%d\n", fn, static_cast<int>(t.cpu.pid()),
          t.cpu.fd.get());
  wait_process(p, fn, "cpuprobe", t.cpu, t.deadline);
  t.cpu.fd.reset();
  if (p.log_dir.empty()) {
    p.trace("[%s] Failed to Get QLX_log.\n", fn);
    return;
  }
  auto acted = read_output(p, fn, output_path(p, "padiag_cpuprobe_stdout"), kKindCpu, "CPU", 0, 0);
  if (!acted) return;
  if (!*acted)
    aborted(p, fn, "padiagcpuprobe", "cpuprobe aborted.", kKindCpu, "CPU", h.start_time, h.phypath,
            h.pass, 0);
}

// Follows the same steps as PadiagWaitCpuProbe, with the memory test's table entry, file and
// device name.
void PadiagWaitMemProbe(Patrol& p, RunTests& t) {
  const char* fn = "PadiagWaitMemProbe";
  auto& h = p.run.mem;
  h.event_due = 1;
  h.pass = 0;
  p.trace("[%s] ProcessIdMem =%d fhandleMem =%d\n", fn, static_cast<int>(t.mem.pid()),
          t.mem.fd.get());
  wait_process(p, fn, "memprobe", t.mem, t.deadline);
  t.mem.fd.reset();
  if (p.log_dir.empty()) {
    p.trace("[%s] Failed to Get QLX_log.\n", fn);
    return;
  }
  auto acted =
      read_output(p, fn, output_path(p, "padiag_memprobe_stdout"), kKindMem, "Memory", 0, 0);
  if (!acted) return;
  if (!*acted)
    aborted(p, fn, "padiagmemprobe", "memprobe aborted.", kKindMem, "Memory", h.start_time,
            h.phypath, h.pass, 0);
}

void PadiagWaitDiskProbe(Patrol& p, RunTests& t) {
  const char* fn = "PadiagWaitDiskProbe";
  // Tests are waited for in the order they were started. The deadline is shared, so time spent on
  // one disk is not granted again to the next. The double bound keeps the index valid in both
  // lists.
  for (size_t k = 0; k < t.disks.size() && k < p.run.hdd_exec_tbl.size(); ++k) {
    auto& e = p.run.hdd_exec_tbl[k];
    e.event_due = 1;
    // The test's own device, as it was started: a reload may have moved the schedule's rows.
    std::string device = e.device_name.substr(0, 63);
    p.trace("[%s] ProcessIdHdd =%d fhandleHdd =%d (%d)\n", fn, static_cast<int>(t.disks[k].pid()),
            t.disks[k].fd.get(), static_cast<int>(k));
    wait_process(p, fn, "diskprobe", t.disks[k], t.deadline);
    t.disks[k].fd.reset();
    if (p.log_dir.empty()) {
      p.trace("[%s] Failed to Get QLX_log.\n", fn);
      return;
    }
    std::string out = p.log_dir + qlx::format("/padiag_diskprobe_stdout%d", static_cast<int>(k));
    // Both numbers are passed on: the schedule row the test came from and its index in the run
    // table.
    auto acted = read_output(p, fn, out, kKindHdd, device, e.row, static_cast<int>(k));
    if (!acted) return;
    if (!*acted)
      aborted(p, fn, "padiagdiskprobe", "diskprobe aborted.", kKindHdd, device, e.start_time,
              e.phypath, e.pass, static_cast<int>(k));
  }
}

}  // namespace qlx::patrol
