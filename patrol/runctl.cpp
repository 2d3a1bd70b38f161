// The patrol run: the agent check, the tests of the schedule started at once, their waits in
// the order memory, disks, CPU, and the rotation of the schedule.
#include "patrol/runctl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <sstream>

#include "common/ini.h"
#include "common/qlx_format.h"
#include "common/subprocess.h"
#include "common/sys.h"
#include "patrol/entry.h"
#include "patrol/patrol.h"
#include "patrol/reception.h"
#include "patrol/schedule.h"

namespace qlx::patrol {

namespace {

// Lengths in characters. The -dev option of the CPU and memory tests may take a whole line, while
// options built without an explicit limit, the disk -dev among them, stop at 62.
constexpr size_t kDevOptionMax = 510;
constexpr size_t kLineMax = 510;
// How long the agent check may take.
constexpr auto kAgentLimit = std::chrono::seconds(60);
// A test still running at the end of the run gets this long after SIGINT.
constexpr auto kFinishGrace = std::chrono::seconds(5);

// Any stat failure counts as absent. sched_cntl then takes the path that makes a new schedule and
// runs no test.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string sche(Patrol& p, const std::string& section, const char* key, const char* def) {
  return GetPrivateProfileString(section, key, def, p.paths.sche);
}
std::string para(Patrol& p, const char* section, const char* key, const char* def) {
  return GetPrivateProfileString(section, key, def, p.paths.para);
}
long para_int(Patrol& p, const char* section, const char* key, long def) {
  return GetPrivateProfileInt(section, key, def, p.paths.para);
}
// Prefix match with case: "OFF" and "OFF,x" are off, while "off" and an empty value are not.
bool begins_off(const std::string& v) { return v.rfind("OFF", 0) == 0; }
// Rows count from 0, so the first disk's section is "HDD_SCHEDULE 0".
std::string row_section(int n) { return qlx::format("HDD_SCHEDULE %d", n); }

}  // namespace

// `rows` receives the usable count, which is what callers must loop over. A larger declared count
// is only traced and the run goes on with the usable rows; the result is false only when the
// allocation itself fails, and then `rows` is 0.
bool alloc_disk_table(Patrol& p, const char* fn, const std::string& path, long& rows) {
  // The table holds the rows the schedule has; a count beyond them is refused.
  auto r = schedule_rows(path);
  rows = r.usable;
  // The product is formed in 64 bits and capped at INT_MAX because the trace prints it with %d.
  auto bytes = [](long n) {
    return static_cast<int>(
        std::min<long long>(static_cast<long long>(n) * sizeof(DiskRunEntry), INT_MAX));
  };
  if (r.declared > r.usable)
    p.trace("[%s] hdd_exec_go Alloc Error.(size= %d byte)\n", fn, bytes(r.declared));
  if (!p.run.alloc_disks(static_cast<size_t>(rows))) {
    p.trace("[%s] hdd_exec_go Alloc Error.(size= %d byte)\n", fn, bytes(rows));
    rows = 0;
    return false;
  }
  return true;
}

namespace {

// Seconds, 45 when the schedule has no such key. The start and the wait of a test each read it by
// the same key.
int timeout_of(Patrol& p, const char* key) {
  return static_cast<int>(GetPrivateProfileInt("TEST_SCHEDULE", key, 45, p.paths.sche));
}

}  // namespace

// The limit covers name, blank and value together, so a long value loses its tail: with "-dev" and
// the default 62, 57 characters of the value remain.
std::string option_text(std::string_view name, std::string_view value, size_t max) {
  std::string s(name);
  s += ' ';
  s += value;
  if (s.size() > max) s.resize(max);
  return s;
}

std::string option_text(std::string_view name, long value, size_t max) {
  return option_text(name, std::to_string(value), max);
}

// The 510 limit is applied to the finished line, so an overlong line loses its last options and
// may end in the middle of one. Options that must survive belong near the front.
std::string join_options(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& w : words) {
    if (!line.empty()) line += ' ';
    line += w;
  }
  if (line.size() > kLineMax) line.resize(kLineMax);
  return line;
}

// Tests are ended one after another, each with the full `grace`. sched_cntl calls this whatever
// the starts returned, so it also passes TestProcess objects whose test was never started.
void RunTests::finish(Patrol& p, std::chrono::milliseconds grace) {
  auto end = [&](TestProcess& t) {
    t.fd.reset();  // a writer that is not read any more gets EPIPE
    finish_test(p, t, grace);
  };
  end(cpu);
  end(mem);
  for (auto& d : disks) end(d);
}

// The verdict comes from the printed text alone: the first line starting with '0' settles it, and
// the command's exit status is not looked at. Empty output gives -1.
int GetMasterStatus(Patrol& p) {
  const char* fn = "GetMasterStatus";
  auto bin = sys::env("QLX_bin");
  if (!bin) {
    p.trace("[%s] Failed to Get QLX_bin.\n", fn);
    return -1;
  }
  // This text serves the traces only; the command that runs is built separately in `spec`, without
  // the length cut.
  std::string cmd = (*bin + "/get agent_status").substr(0, 4095);
  p.trace("[%s] (%s) Start.\n", fn, cmd.c_str());
  proc::Spec spec;
  spec.path = *bin + "/get";
  spec.argv = {spec.path, "agent_status"};
  spec.in = proc::Stdio::null();
  auto r = proc::run_capture(spec, kAgentLimit);
  if (!r) {
    p.trace("[%s] (%s) Failed to popen Error End.\n", fn, cmd.c_str());
    return -1;
  }
  std::istringstream in(r->out);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '0') {
      p.trace("[%s] (%s) OK End.\n", fn, cmd.c_str());
      return 0;
    }
  }
  p.trace("[%s] (%s) Not OK End.\n", fn, cmd.c_str());
  return -1;
}

int cntl_main(Patrol& p) {
  const char* fn = "cntl_main";
  p.trace("[%s] Patrol Diagnosis Started.\n", fn);
  p.run.check_time(true, 0);
  // The agent check comes first and short-circuits, so the schedule is neither run nor advanced
  // when it fails.
  if (GetMasterStatus(p) != 0 || sched_cntl(p) != 0) {
    p.trace("[%s] Patrol Diagnosis Error Ended.\n", fn);
    return -1;
  }
  p.trace("[%s] Patrol Diagnosis Ended.\n", fn);
  return 0;
}

// One whole run: start, wait, finish, then advance the schedule. When the schedule file is absent
// it is only created; 0 is returned without a test, and testing begins with the next run.
int sched_cntl(Patrol& p) {
  const char* fn = "sched_cntl";
  if (!exists(p.paths.sche)) {
    p.trace("[%s] Warning:Schedule File Not Found. Schedule File Remade.\n", fn);
    if (CreateSchedule(p) != 0) {
      p.trace("[%s] Error End.\n", fn);
      p.trace_file().flush();
      return -1;
    }
    p.trace("[%s] Success in Remark of Schedule File.\n", fn);
    p.trace("[%s] Normal End.\n", fn);
    return 0;
  }
  RunTests t;
  // All starts come before the first wait, so the tests run side by side. 1 means started; 0 (not
  // due) and -1 (start failed) both leave nothing to wait for.
  int cpu = CpuProbeExec(p, t);
  int mem = MemProbeExec(p, t);
  DiskProbeExec(p, t);
  if (mem == 1) WaitMemProbe(p, t);
  // Every disk test that was started is read, whatever a later start gave.
  if (!t.disks.empty()) WaitDiskProbe(p, t);
  if (cpu == 1) WaitCpuProbe(p, t);
  // Comes after the waits, since it closes the pipes they read. The disk table likewise has to
  // last until WaitDiskProbe is through with it.
  t.finish(p, kFinishGrace);
  p.poll_cleanup();
  p.run.free_disks();
  p.trace("[%s] hdd_exec_tbl Free.\n", fn);
  // The tests' results do not fail the run; a schedule that could not be advanced does (the
  // next run would test the same half again).
  if (NextTestSchedule(p) != 0) {
    p.ptl_printf(kIsNumber | kRouteEvent, nullptr, "E3823");
    p.trace("[%s] Error End.\n", fn);
    return -1;
  }
  return 0;
}

// With no parameters set the line is "-dev CPU -lv 0 -tp Instruction+Register -log 512 -gen 4". An
// `error` value other than OFF appends the two -dbg options.
std::string cpu_command_line(Patrol& p) {
  const char* s = "CPUDIAG_PARAM";
  std::vector<std::string> w = {
      option_text("-dev", para(p, s, "dev", "CPU"), kDevOptionMax),
      option_text("-lv", para_int(p, s, "lv", 0)),
      option_text("-tp", para(p, s, "tp", "Instruction+Register")),
      option_text("-log", para_int(p, s, "log", 512)),
      option_text("-gen", para_int(p, s, "gen", 4)),
  };
  if (!begins_off(para(p, s, "error", "OFF"))) {
    w.push_back(option_text("-dbg_modid", para(p, s, "dbg_modid", "0x20000")));
    w.push_back(option_text("-dbg_point", para(p, s, "dbg_point", "0x2")));
  }
  return join_options(w);
}

// Error mode changes only the -tp value, taken from `tp_error` (default BMOVEX) in place of `tp`
// (default BMOVE).
std::string mem_command_line(Patrol& p) {
  const char* s = "MEMDIAG_PARAM";
  bool error = !begins_off(para(p, s, "error", "OFF"));
  std::string tp = error ? para(p, s, "tp_error", "BMOVEX") : para(p, s, "tp", "BMOVE");
  return join_options({
      option_text("-dev", para(p, s, "dev", "mem"), kDevOptionMax),
      option_text("-lv", para_int(p, s, "lv", 0)),
      option_text("-tp", tp),
      option_text("-log", para_int(p, s, "log", 512)),
      option_text("-gen", para_int(p, s, "gen", 4)),
  });
}

// Device, address and sc belong to the disk and come from its schedule row; the remaining options
// are shared by all disks and come from the parameter file.
std::string disk_command_line(Patrol& p, int row) {
  const char* s = "HDDDIAG_PARAM";
  std::string sec = row_section(row);
  std::vector<std::string> w = {
      option_text("-dev", sche(p, sec, "device_name", "NO DATA")),
      option_text("-lv", para_int(p, s, "lv", 0)),
      option_text("-tp", para(p, s, "tp", "sector")),
      option_text("-log", para_int(p, s, "log", 512)),
      option_text("-gen", para_int(p, s, "gen", 4)),
      option_text("-lba", sche(p, sec, "address", "0x0000000000000000")),
      option_text("-sc", sche(p, sec, "sc", "0x40")),
      option_text("-retry", para_int(p, s, "retry", 0)),
  };
  bool ide = GetPrivateProfileInt(sec, "hdd_ide", 0, p.paths.sche) == 1;
  if (!begins_off(para(p, s, "error", "OFF"))) {
    if (ide) w.push_back("/ide");
    w.push_back(para(p, "HDD_DIAGPARAM", "param_error", "-debug2"));
  } else if (ide) {
    w.push_back("-ide");
  }
  return join_options(w);
}

// Returns 1 when the test was started, 0 when it is not due and -1 when the start failed. Only 1
// makes sched_cntl wait for it.
int CpuProbeExec(Patrol& p, RunTests& t) {
  const char* fn = "CpuProbeExec";
  if (begins_off(sche(p, "CPU_SCHEDULE", "cpu_next_go", "OFF"))) {
    p.trace("[%s] CpuProbe Not Exec.\n", fn);
    return 0;
  }
  int limit = timeout_of(p, "cpu_timeout");
  if (!begins_off(para(p, "CPUDIAG_PARAM", "error", "OFF")))
    p.trace("[%s] CpuProbe ErrorMode Exec.\n", fn);
  else
    p.trace("[%s] CpuProbe NormalMode Exec.\n", fn);
  if (test_exec(p, kKindCpu, 0, limit, cpu_command_line(p), t.cpu) != 0) {
    p.trace("[%s] Error End.\n", fn);
    return -1;
  }
  // p.run gets plain copies of the numbers. The descriptor stays with t.cpu.fd, so the copied one
  // no longer refers to the pipe once RunTests::finish has reset that.
  p.run.cpu.pid = t.cpu.pid();
  p.run.cpu.pipe_read = t.cpu.fd.get();
  p.run.cpu.pipe_write = -1;
  p.run.cpu_check_time(true, 0);
  p.trace("[%s] End.\n", fn);
  return 1;
}

// Same results as CpuProbeExec: 1 started, 0 not due, -1 failed.
int MemProbeExec(Patrol& p, RunTests& t) {
  const char* fn = "MemProbeExec";
  if (begins_off(sche(p, "MEM_SCHEDULE", "mem_next_go", "OFF"))) {
    p.trace("[%s] MemProbe Not Exec.\n", fn);
    return 0;
  }
  int limit = timeout_of(p, "mem_timeout");
  if (!begins_off(para(p, "MEMDIAG_PARAM", "error", "OFF")))
    p.trace("[%s] MemoryTest ErrorMode Exec.\n", fn);
  else
    p.trace("[%s] MemoryTest NormalMode Exec.\n", fn);
  if (test_exec(p, kKindMem, 0, limit, mem_command_line(p), t.mem) != 0) {
    p.trace("[%s] Error End.\n", fn);
    return -1;
  }
  p.run.mem.pid = t.mem.pid();
  p.run.mem.pipe_read = t.mem.fd.get();
  p.run.mem.pipe_write = -1;
  p.run.mem_check_time(true, 0);
  p.trace("[%s] End.\n", fn);
  return 1;
}

// The result reflects the last row tried: 1 started, -1 failed, 0 when no row was due. If row 0
// starts and row 1 fails it is -1 although a disk test is running, which is why sched_cntl looks
// at t.disks instead.
int DiskProbeExec(Patrol& p, RunTests& t) {
  const char* fn = "DiskProbeExec";
  long rows = 0;
  if (!alloc_disk_table(p, fn, p.paths.sche, rows)) {
    p.trace("[%s] Error End.\n", fn);
    return -1;
  }
  t.disks.clear();
  int limit = timeout_of(p, "hdd_timeout");
  bool error = !begins_off(para(p, "HDDDIAG_PARAM", "error", "OFF"));
  int noted = 0;
  for (int n = 0; n < rows; ++n) {
    std::string sec = row_section(n);
    if (begins_off(sche(p, sec, "hdd_next_go", "OFF"))) {
      p.trace("[%s] DiskProbe(%d) Not Exec.\n", fn, n);
      continue;
    }
    std::string device = sche(p, sec, "device_name", "NO DATA");
    if (error)
      p.trace("[%s] DiskProbe ErrorMode(%d) Exec.\n", fn, n);
    else
      p.trace("[%s] DiskProbe NormalMode(%d) Exec.\n", fn, n);
    // A fresh object for each row, so a failed start leaves nothing behind in t.disks.
    TestProcess tp;
    if (test_exec(p, kKindHdd, 0, limit, disk_command_line(p, n), tp) != 0) {
      p.trace("[%s] Exec Error(sched_cnt=%d).\n", fn, n);
      noted = -1;
      continue;
    }
    DiskRunEntry e;
    e.device_name = device.substr(0, 511);
    e.row = n;
    e.pid = tp.pid();
    e.pipe_read = tp.fd.get();
    // The address text keeps its own base: "0x40" gives 64. A value with the top bit set turns
    // negative here and is noted as 0.
    long long start =
        static_cast<long long>(read_prefixed_number(sche(p, sec, "address", "0x0000000000000000")));
    e.start_lba = start < 0 ? 0 : static_cast<uint64_t>(start);
    // Both lists grow together, and only for started tests, so one index names the same test in
    // each; WaitDiskProbe relies on this. If rows 0 and 2 start, they get indexes 0 and 1, and
    // e.row keeps the schedule number.
    p.run.hdd_exec_tbl.push_back(std::move(e));
    t.disks.push_back(std::move(tp));
    // Takes the index of the entry just added, so it has to follow the push_back.
    p.run.hdd_check_time(true, 0, p.run.hdd_exec_tbl.size() - 1);
    noted = 1;
  }
  return noted;
}

// The outcome is only traced; a failed memory test does not keep the disk and CPU tests from being
// read.
void WaitMemProbe(Patrol& p, RunTests& t) {
  const char* fn = "WaitMemProbe";
  p.trace("[%s] Start.\n", fn);
  p.trace("[%s] PipeMemRead=0x%x PipeMemWrite=0x%x\n", fn, static_cast<unsigned>(t.mem.fd.get()),
          static_cast<unsigned>(p.run.mem.pipe_write));
  p.trace("[%s] ProcessIdMem =%d\n", fn, static_cast<int>(t.mem.pid()));
  WaitArgs a;
  a.kind = kKindMem;
  a.limit = timeout_of(p, "mem_timeout");
  a.device = "Memory";
  a.test = &t.mem;
  if (wait_for_testdata(p, a) == 0)
    p.trace("[%s] End.\n", fn);
  else
    p.trace("[%s] Error End.\n", fn);
}

void WaitCpuProbe(Patrol& p, RunTests& t) {
  const char* fn = "WaitCpuProbe";
  p.trace("[%s] Start.\n", fn);
  p.trace("[%s] PipeCpuRead=0x%x PipeCpuWrite=0x%x\n", fn, static_cast<unsigned>(t.cpu.fd.get()),
          static_cast<unsigned>(p.run.cpu.pipe_write));
  p.trace("[%s] ProcessIdCpu =%d\n", fn, static_cast<int>(t.cpu.pid()));
  // Row, address and index stay at their default 0, as they describe disks only; the mode defaults
  // to patrol.
  WaitArgs a;
  a.kind = kKindCpu;
  a.limit = timeout_of(p, "cpu_timeout");
  a.device = "CPU";
  a.test = &t.cpu;
  if (wait_for_testdata(p, a) == 0)
    p.trace("[%s] End.\n", fn);
  else
    p.trace("[%s] Error End.\n", fn);
}

// Reads the disk tests one after another in the order they were started. An error on one is traced
// and the next is still read.
void WaitDiskProbe(Patrol& p, RunTests& t) {
  const char* fn = "WaitDiskProbe";
  int limit = timeout_of(p, "hdd_timeout");
  for (size_t k = 0; k < t.disks.size() && k < p.run.hdd_exec_tbl.size(); ++k) {
    // The test's own device and the address it started from, as they were at its start: a
    // change of the schedule meanwhile does not move its results to another disk.
    const DiskRunEntry& e = p.run.hdd_exec_tbl[k];
    int row = e.row;
    std::string device = e.device_name.substr(0, 63);
    uint32_t address = static_cast<uint32_t>(e.start_lba);
    p.trace("[%s] PipeHddRead=0x%x PipeHddWrite=0x%x (%d)\n", fn,
            static_cast<unsigned>(t.disks[k].fd.get()), static_cast<unsigned>(-1),
            static_cast<int>(k));
    p.trace("[%s] ProcessIdHdd =%d (%d)\n", fn, static_cast<int>(t.disks[k].pid()),
            static_cast<int>(k));
    WaitArgs a;
    a.kind = kKindHdd;
    a.limit = limit;
    a.device = device;
    a.row = row;
    a.address = address;
    a.test = &t.disks[k];
    // The place in the run table, not the schedule row: if only row 5 was started, index is 0 and
    // row is 5.
    a.index = static_cast<int>(k);
    if (wait_for_testdata(p, a) == 0)
      p.trace("[%s] Wait Normal End(sched_num=%d).\n", fn, row);
    else
      p.trace("[%s] Wait Error End(sched_num=%d).\n", fn, row);
  }
}

int NextTestSchedule(Patrol& p) {
  const char* fn = "NextTestSchedule";
  const std::string& path = p.paths.sche;
  p.trace("[%s] Start.\n", fn);
  // A missing key reads as "OFF", so a row without hdd_exe counts as disabled.
  auto get = [&](const std::string& sec, const char* key) {
    return GetPrivateProfileString(sec, key, "OFF", path);
  };
  // Every key is written whole or not at all; the first that cannot be written ends the
  // rotation.
  ScheduleWriter set(p, fn, path);
  // Every return goes through here, so the End trace is written and a failed write becomes -2.
  auto done = [&] {
    p.trace("[%s] End.\n", fn);
    return set.ok() ? 0 : -2;
  };
  // CPU and memory alternate; a test whose partner is off runs every time.
  bool cpu_off = get("CPU_SCHEDULE", "cpu_exe") == "OFF";
  bool mem_off = get("MEM_SCHEDULE", "mem_exe") == "OFF";
  bool cpu_next_off = get("CPU_SCHEDULE", "cpu_next_go") == "OFF";
  bool mem_next_off = get("MEM_SCHEDULE", "mem_next_go") == "OFF";
  // With both tests enabled each flag flips: CPU ON and memory OFF become CPU OFF and memory ON,
  // and the next run swaps them back. They alternate only if they started out different; two equal
  // flags flip together.
  if (cpu_next_off) {
    if (!cpu_off) set("CPU_SCHEDULE", "cpu_next_go", "ON");
  } else if (!mem_off) {
    set("CPU_SCHEDULE", "cpu_next_go", "OFF");
  }
  if (mem_next_off) {
    if (!mem_off) set("MEM_SCHEDULE", "mem_next_go", "ON");
  } else if (!cpu_off) {
    set("MEM_SCHEDULE", "mem_next_go", "OFF");
  }
  // Disks: even and odd rows in turns, at most hdd_max per run.
  auto num = [&](const char* key, long def) {
    return GetPrivateProfileInt("TEST_SCHEDULE", key, def, path);
  };
  long n_rows = schedule_rows(path).usable;
  long max = num("hdd_max", 128);
  long parity = num("hdd_start_kigu", 0);
  // Each half keeps its own resume row: hdd_next_kisu for the odd rows (parity 1), hdd_next_gusu
  // for the even ones.
  long start = parity == 1 ? num("hdd_next_kisu", 1) : num("hdd_next_gusu", 1);
  // A single disk has no other half to alternate with; the loop below switches it on for every
  // run.
  if (n_rows == 1) parity = start = 0;
  // Hands the next run to the other half, starting from row `i`. With 8 enabled rows all off, a
  // limit of 2, parity 0 and start 0, rows 0 and 2 go on and `i` is 3; the next run switches those
  // off, puts 3 and 5 on and stores 6 for the even half.
  auto max_over = [&](long i) {
    if (parity == 1) {
      set("TEST_SCHEDULE", "hdd_start_kigu", "0");
      set("TEST_SCHEDULE", "hdd_next_gusu", std::to_string(i));
    } else {
      set("TEST_SCHEDULE", "hdd_start_kigu", "1");
      set("TEST_SCHEDULE", "hdd_next_kisu", std::to_string(i));
    }
    if (set.ok()) p.trace("[%s] HDD Test Go Max Over. next_cnt=%d\n", fn, static_cast<int>(i));
  };
  if (!set.ok()) return done();
  if (n_rows >= 1) {
    // Needs its own case: the loop tests the limit only after handling a row, so it could switch
    // one disk on even with a limit of 0.
    if (max == 0) {
      max_over(0);
    } else {
      long on = 0;
      bool active = false;
      for (long i = 0; set.ok();) {
        std::string sec = row_section(static_cast<int>(i));
        // Disabled rows are passed over with their hdd_next_go left as it is, and they do not use
        // up the limit.
        if (get(sec, "hdd_exe") != "OFF") {
          active = true;
          if (n_rows == 1) {
            set(sec, "hdd_next_go", "ON");
          } else if (get(sec, "hdd_next_go") != "OFF") {
            set(sec, "hdd_next_go", "OFF");
          } else if (i % 2 == parity && i >= start) {
            set(sec, "hdd_next_go", "ON");
            ++on;
          }
        }
        ++i;
        // Tested before the limit, so a limit reached on the last row restarts the other half at
        // its first row instead of storing a row past the end. With 4 rows, limit 2 and odd rows 1
        // and 3 switched on, hdd_next_gusu becomes 0, not 4.
        if (i == n_rows) {
          // With no disk enabled the turn is not passed on; parity and resume rows stay as they
          // were.
          if (!active) break;
          if (parity == 1) {
            set("TEST_SCHEDULE", "hdd_start_kigu", "0");
            if (set("TEST_SCHEDULE", "hdd_next_gusu", "0"))
              p.trace("[%s] HDD Test Gusu Initialize. next_cnt=0\n", fn);
          } else {
            set("TEST_SCHEDULE", "hdd_start_kigu", "1");
            if (set("TEST_SCHEDULE", "hdd_next_kisu", "1"))
              p.trace("[%s] HDD Test Kisu Initialize. next_cnt=1\n", fn);
          }
          break;
        }
        if (on >= max) {
          // `i` has already been advanced, so it names the first row not yet looked at.
          max_over(i);
          break;
        }
      }
    }
  }
  return done();
}

}  // namespace qlx::patrol
