#pragma once
// mrx_resource: makes one resource report record (the report scripts' output and its own CPU
// measurement), drops records that waited too long, and sends the report file to the remote
// monitor, in a child process killed when it passes the time limit.
#include <csignal>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "monitor/mrxlib.h"

namespace qlx::mrx {

// Exit codes of mrx_resource.
inline constexpr int kResourceSent = 0;
inline constexpr int kResourceFailed = 1;
inline constexpr int kResourceTimeout = 2;
inline constexpr int kResourceSignal = 3;

// The placeholders of resources that are not reported.
inline constexpr const char* kCpuPlaceholder = "<CPU>\r\n0\r\n";
inline constexpr const char* kMemoryPlaceholder = "<VPAGE>\r\n0:0\r\n";
inline constexpr const char* kDiskPlaceholder = "<DISK>\r\n0:0:0\r\n</DISK>\r\n";

// The ten counters of the first line of /proc/stat (fewer on old kernels: the rest are 0).
struct CpuTimes {
  unsigned long long v[10] = {};
  unsigned long long total() const;
};
std::optional<CpuTimes> parse_cpu_line(const std::string& line);

// The busy percentage over consecutive readings: the mean of (user + system) / total of each
// interval, cut toward zero and held within 0 to 100.
int cpu_busy_percent(const std::vector<CpuTimes>& readings, Session* s = nullptr);

// The sample count of a run: test_cpu_samplecnt in test mode, else cpu_samplecnt; missing: 1
// in test mode, 6 otherwise; outside 1 to 30: 6.
int cpu_sample_count(std::optional<long> configured, bool test_mode);

// Where the CPU measurement reads and how it waits (a seam for tests).
struct CpuSource {
  std::function<std::optional<std::string>()> first_line;  // nullopt: unreadable
  std::function<void()> pause;                             // one second
};
CpuSource proc_stat_source();
// Reads 10 * count + 1 times, pausing after each; nullopt when a reading fails.
std::optional<int> measure_cpu(int count, const CpuSource& src, Session* s = nullptr);

// Checks a record's time line ("YYYY/MM/DD hh:mm:ss") and converts it as local time; nullopt
// after a failed check (traced with the check's message).
std::optional<time_t> record_time(const std::string& line, Session* s = nullptr);

// Drops the records of the report file older than keep_days before `now`. 0, or 1 when the
// file could not be read or written.
int drop_old_records(Session& s, const std::string& report, time_t now, long keep_days);

// Names of the mount points with status on, joined by commas in section order; nullopt when
// a section with status on has no name (traced).
std::optional<std::string> disks_on(Session& s, long max_mountp);

// The lines of the mount list joined by commas, nullopt when the text would pass `max`
// characters or the list cannot be read.
std::optional<std::string> join_mount_list(Session& s, size_t max);

// The alarm handler of a send with a time limit: marks the time-out.
void on_send_alarm(int);
bool send_timed_out();

struct ResourceOptions {
  CpuSource cpu = proc_stat_source();
};

// One run of mrx_resource; argv with the program name. Returns the exit code.
int run_mrx_resource(const std::vector<std::string>& argv, const ResourceOptions& opts = {});

}  // namespace qlx::mrx
