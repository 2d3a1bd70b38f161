#pragma once
// The patrol run (mode start) and the padiag run (mode pastart): the agent check, the start
// of the CPU, memory and disk tests at the same time, the waits for them and, for patrol
// runs, the rotation of pat_new_sche.txt.
#include <string>
#include <string_view>
#include <vector>

#include "patrol/testproc.h"

namespace qlx::patrol {

class Patrol;

// The tests of one run: the CPU and memory tests and one entry per started disk test, in the
// order of the disk run table.
struct RunTests {
  TestProcess cpu, mem;
  std::vector<TestProcess> disks;
  // Padiag runs: when every test should have ended (the run time and a margin).
  proc::Clock::time_point deadline = proc::Clock::time_point::max();
  // Stops and collects every test that is still running (SIGINT, then SIGTERM and SIGKILL
  // after `grace`).
  void finish(Patrol& p, std::chrono::milliseconds grace);
};

// 0 when `$QLX_bin/get agent_status` prints a line beginning with "0", else -1.
int GetMasterStatus(Patrol& p);

// ---- patrol run
int sched_cntl(Patrol& p);
int CpuProbeExec(Patrol& p, RunTests& t);
int MemProbeExec(Patrol& p, RunTests& t);
int DiskProbeExec(Patrol& p, RunTests& t);
void WaitMemProbe(Patrol& p, RunTests& t);
void WaitDiskProbe(Patrol& p, RunTests& t);
void WaitCpuProbe(Patrol& p, RunTests& t);
// Advances pat_new_sche.txt for the next run: 0, or -2 when a key could not be written (the
// first such key ends the rotation and is traced).
int NextTestSchedule(Patrol& p);
// The argument strings of the patrol tests as the schedule and the parameters give them.
std::string cpu_command_line(Patrol& p);
std::string mem_command_line(Patrol& p);
std::string disk_command_line(Patrol& p, int row);

// One option of a test's argument string: the name, a blank and the value, at most `max`
// characters; the options joined by single blanks, at most 510 characters.
std::string option_text(std::string_view name, std::string_view value, size_t max = 62);
std::string option_text(std::string_view name, long value, size_t max = 62);
std::string join_options(const std::vector<std::string>& words);

// Makes the disk run table for the rows of the schedule at `path` (no more than the file
// holds, traced as an allocation failure when hdd_all_num asks for more); false when there
// is no memory for it.
bool alloc_disk_table(Patrol& p, const char* fn, const std::string& path, long& rows);

// ---- padiag run
int PadiagSchedCntl(Patrol& p);
int PadiagCpuProbeExec(Patrol& p, RunTests& t);
int PadiagMemProbeExec(Patrol& p, RunTests& t);
int PadiagDiskProbeExec(Patrol& p, RunTests& t);
void PadiagWaitCpuProbe(Patrol& p, RunTests& t);
void PadiagWaitMemProbe(Patrol& p, RunTests& t);
void PadiagWaitDiskProbe(Patrol& p, RunTests& t);
// Replaces lba_outfile_bup.ini by a hard link to lba_outfile.ini in one rename; 0 or -1.
int link_lba_backup(Patrol& p);

}  // namespace qlx::patrol
