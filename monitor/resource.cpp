// mrx_resource: one resource report record, collected and sent in a child process.
#include "monitor/resource.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>

#include "common/ini.h"
#include "common/subprocess.h"

namespace qlx::mrx {

namespace {

// on_sigterm does nothing but set this flag; volatile sig_atomic_t is the type the standard lets a
// signal handler write. fork() copies its value, so parent and child each look at their own flag
// afterwards.
volatile std::sig_atomic_t g_sigterm = 0;       // SIGTERM came: checked at the frame's points
volatile std::sig_atomic_t g_send_timeout = 0;  // the send's alarm came

void on_sigterm(int) { g_sigterm = 1; }

// Seconds, used when the timeout setting is missing. The limit is counted twice, for the wait on
// the report lock and again from the start of watch_child, so a run with this value can last about
// 600 seconds.
constexpr long kDefaultTimeout = 300;
constexpr long kDefaultKeepDays = 1;
constexpr int kUnknownEnd = 99;  // a result code the end line names UNKNOWN_END
// How often a run waiting for the report lock looks again.
constexpr auto kReportLockLook = std::chrono::milliseconds(100);

// Any stat failure counts as missing, a directory that may not be searched included. Links are
// followed, so a link that points to nothing is missing too.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Every line keeps its '\n', so joining the lines gives back the exact text; drop_old_records
// depends on this when it rewrites the kept part. "a\nb" gives "a\n" and "b", and an empty text
// gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

// Strips the whole run of CR and LF at the end, so lines ended by "\r\n" and by "\n" compare
// alike. A line of nothing else becomes empty.
std::string without_line_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// 2000 and 2024 are leap years; 2100 is not, as it divides by 100 but not by 400.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Appends `text` to a file (created when missing); false on failure (traced).
bool append_to(Session& s, const std::string& path, std::string_view text) {
  auto st = sys::append_file(path, text, 0644, O_NOFOLLOW);
  if (st) return true;
  // The failed step picks the message, so the trace tells a file that could not be opened from one
  // that could not be written.
  if (st.error().step.starts_with("open"))
    s.trace("ERROR: open() error(%s). errno=%d\n", path.c_str(), st.error().code);
  else
    s.trace("ERROR: write() error(%s). errno=%d\n", path.c_str(), st.error().code);
  return false;
}

// Runs a report script with its standard output into `work` (replacing or appending);
// the exit code, or nullopt when it could not be run or was ended by a signal.
std::optional<int> run_script(Session& s, const std::string& name,
                              const std::vector<std::string>& args, const std::string& work,
                              bool replace) {
  const std::string path = s.dirs().bin + "/" + name;
  // The script writes straight into this descriptor as its standard output. Append mode puts its
  // text after the parts already in the work file, so the order of the calls is the order of the
  // record.
  auto fd =
      sys::open_fd(work, O_WRONLY | O_CREAT | O_NOFOLLOW | (replace ? O_TRUNC : O_APPEND), 0644);
  if (!fd) {
    s.trace("ERROR: open() error(%s). errno=%d\n", work.c_str(), fd.error().code);
    return std::nullopt;
  }
  proc::Spec spec;
  spec.path = path;
  // argv[0] is the script's path by convention; the caller's arguments start at $1 in the script.
  spec.argv = {path};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.in = proc::Stdio::null();
  spec.out = proc::Stdio::from(fd->get());
  auto child = proc::spawn(spec);
  if (!child) {
    s.trace("ERROR: %s could not be run. %s\n", name.c_str(), child.error().message().c_str());
    return std::nullopt;
  }
  const int status = child->wait();
  auto code = proc::exit_code(status);
  // The low seven bits of a wait status hold the signal number: status 137 (0x89, signal 9 with
  // the core flag) traces 9.
  if (!code) s.trace("ERROR: %s was ended by signal %d.\n", name.c_str(), status & 0x7f);
  return code;
}

// The message of a script's failing exit code (codes 1, 2, 3 in that order; others unknown).
const char* memory_failure(int code) {
  // append_memory passes -1 when the script could not be run or was ended by a signal, which lands
  // in the default text. So does exit code 3, which has a message only in disk_failure.
  switch (code) {
    case 1:
      return "ERROR: memory.sh NG.(command used in shell failed or dose not exist.)";
    case 2:
      return "ERROR: memory.sh NG.(parameter error)";
    default:
      return "ERROR: memory.sh NG.(unknown error)";
  }
}

const char* disk_failure(int code) {
  switch (code) {
    case 1:
      return "ERROR: disk.sh NG.(command used in shell failed or dose not exist.)";
    case 2:
      return "ERROR: disk.sh NG.(parameter error)";
    case 3:
      return "ERROR: disk.sh NG.(no valid mountpoint.)";
    default:
      return "ERROR: disk.sh NG.(unknown error)";
  }
}

// The CPU part of a record.
bool append_cpu(Session& s, const std::string& work, bool test_mode, const CpuSource& cpu) {
  bool lock_failed = false;
  // A failed lock and a missing setting must not be mixed up: the first ends the record with an
  // error, while the second leaves `on` empty, which differs from 1 and gives the placeholder.
  auto on = s.setting_int("RESOURCE", "cpu", &lock_failed);
  if (lock_failed) return false;
  if (on != 1) return append_to(s, work, kCpuPlaceholder);
  auto cnt =
      s.setting_int("RESOURCE", test_mode ? "test_cpu_samplecnt" : "cpu_samplecnt", &lock_failed);
  if (lock_failed) return false;
  // A missing sample count is passed on as nullopt, for which cpu_sample_count picks the default.
  // A failed measurement writes nothing and makes the whole record fail.
  auto busy = measure_cpu(cpu_sample_count(cnt, test_mode), cpu, &s);
  return busy && append_to(s, work, format("<CPU>\r\n%d\r\n", *busy));
}

// The memory part of a record.
bool append_memory(Session& s, const std::string& work) {
  bool lock_failed = false;
  auto on = s.setting_int("RESOURCE", "memory", &lock_failed);
  if (lock_failed) return false;
  if (on != 1) return append_to(s, work, kMemoryPlaceholder);
  // Needed only when memory reporting is on. Unlike the on/off setting, its absence is an error,
  // because the script takes it as its argument.
  auto virt = s.setting("RESOURCE", "memory_virtual");
  if (!virt) {
    s.trace("ERROR: GetPrivateProfileString() error(memory_virtual).\n");
    return false;
  }
  // The script appends its own output to the work file. A nullopt result does not equal 0, so a
  // script that never ran is handled as a failure as well.
  auto rc = run_script(s, "mrx_memory.sh", {*virt}, work, false);
  if (rc == 0) return true;
  s.trace("%s\n", memory_failure(rc.value_or(-1)));
  return false;
}

// The disk part of a record.
bool append_disks(Session& s, const std::string& work) {
  auto max = s.setting_int("MOUNT_INFO", "max_mountp");
  if (!max) {
    s.trace("ERROR: GetPrivateProfileInt() error(max_mountp).\n");
    return false;
  }
  // Two outcomes look alike but differ: nullopt is a failure that ends the record, while an empty
  // list means that no mount point is on and gives the placeholder.
  auto disks = disks_on(s, *max);
  if (!disks) return false;
  if (disks->empty()) {
    s.trace("there is no MOUNT POINT whose status for resource monitoring is off.\n");
    return append_to(s, work, kDiskPlaceholder);
  }
  auto rc = run_script(s, "mrx_disk.sh", {*disks}, work, false);
  if (rc == 0) return true;
  s.trace("%s\n", disk_failure(rc.value_or(-1)));
  return false;
}

// Collects one record into the work file and appends it to the report file.
bool collect_record(Session& s, const std::string& report, bool test_mode, const CpuSource& cpu) {
  const std::string work = report + ".tmp";
  // This call must come first: it truncates the work file, clearing what a failed run left there,
  // and the parts after it append. A failing head script is only traced, and the record goes on
  // without it.
  auto head = run_script(s, "mrx_head.sh", {}, work, true);
  if (head != 0) s.trace("WARNING: head.sh NG.(exit code=%d)\n", head.value_or(-1));
  // The parts run in this order and stop at the first failure, which leaves the work file behind
  // and the report file untouched.
  if (!append_cpu(s, work, test_mode, cpu) || !append_memory(s, work) || !append_disks(s, work))
    return false;
  auto record = sys::read_file(work, {.max_size = size_t{64} << 20});
  if (!record) {
    s.trace("ERROR: %s\n", record.error().message().c_str());
    return false;
  }
  // The report file gets the record only after every part has succeeded, so a half-collected
  // record does not reach it. The work file is removed last.
  if (!append_to(s, report, *record)) return false;
  ::unlink(work.c_str());
  return true;
}

// The child: its own process group, the record, the send.
[[noreturn]] void child_main(Session& s, const std::string& report, bool test_mode,
                             const CpuSource& cpu) {
  // With a group of its own the child can be killed together with the processes that stay in that
  // group, without hitting the parent. The parent makes the same call after the fork, so it does
  // not matter which of the two runs first.
  if (::setpgid(0, 0) != 0) {
    s.trace("ERROR: setpgid() error. errno=%d\n", errno);
    std::_Exit(1);
  }
  // A failed collection does not stop the send: records from earlier runs may still wait in the
  // report file. The failure is remembered for the exit code.
  const bool collected = collect_record(s, report, test_mode, cpu);
  if (!collected) s.trace("ERROR: collecting the report record failed.\n");
  // The handler is inherited through fork(), so a SIGTERM to the child is noticed here, before the
  // send begins. If only the child was signalled, the parent sees code 3 as a failed child and
  // returns kResourceFailed.
  if (g_sigterm) std::_Exit(3);
  if (!exists(report)) {
    s.trace("ERROR: there is no report file to send(%s).\n", report.c_str());
    std::_Exit(1);
  }
  const int sent = s.data_send(s.settings_path(), report);
  // _Exit skips destructors and exit handlers, so the child does not run the cleanup of the
  // Session it copied from the parent. Code 0 needs both a collected record and a successful send.
  std::_Exit(collected && sent == 0 ? 0 : 1);
}

}  // namespace

unsigned long long CpuTimes::total() const {
  unsigned long long t = 0;
  for (auto x : v) t += x;
  return t;
}

// Reads up to ten numbers after the "cpu" prefix and stops at the first that does not parse. "cpu
// 100 0 50 800" gives v[0]=100, v[2]=50 and v[3]=800, with v[4] to v[9] left at 0.
std::optional<CpuTimes> parse_cpu_line(const std::string& line) {
  if (line.compare(0, 3, "cpu") != 0) return std::nullopt;
  CpuTimes t;
  size_t pos = 3;
  int n = 0;
  while (n < 10) {
    auto v = sys::parse_leading_int(std::string_view(line).substr(pos), 0, LLONG_MAX, " \t");
    if (!v) break;
    t.v[n++] = static_cast<unsigned long long>(v->value);
    pos += v->end;
  }
  if (n < 4) return std::nullopt;  // user, nice, system, idle at least
  return t;
}

// Example: user rises by 30, system by 10 and the total by 100, which is 40 percent; the next
// interval gives 25. The mean of 32.5 is cut to 32. Each interval weighs the same, however many
// ticks it holds.
int cpu_busy_percent(const std::vector<CpuTimes>& readings, Session* s) {
  // One reading has no interval, and the division by size() - 1 below would be by zero.
  if (readings.size() < 2) return 0;
  double sum = 0;
  for (size_t i = 1; i < readings.size(); ++i) {
    const auto& a = readings[i - 1];
    const auto& b = readings[i];
    // Converted before subtracting, because the counters are unsigned: one that went from 100 to
    // 90 gives -10 here, where an unsigned subtraction would wrap to a huge value.
    double total = static_cast<double>(b.total()) - static_cast<double>(a.total());
    // Two equal readings would divide by zero; with a total of 1 and no change in user and system
    // the interval counts as 0 percent.
    if (total == 0) total = 1;
    const double user = static_cast<double>(b.v[0]) - static_cast<double>(a.v[0]);
    const double sys = static_cast<double>(b.v[2]) - static_cast<double>(a.v[2]);
    sum += user / total * 100;
    sum += sys / total * 100;
  }
  // The cut comes before the range checks, so a mean of -0.5 or 100.5 becomes 0 or 100 and is
  // returned without a trace.
  const double busy = std::trunc(sum / static_cast<double>(readings.size() - 1));
  // Counters that went backwards or jumped give any value: held within 0..100 (and the
  // traced value within int) before it is converted.
  auto as_int = [](double v) { return static_cast<int>(std::clamp(v, -1e9, 1e9)); };
  if (busy < 0) {
    if (s) s->trace("cpu_time < 0 value=%d\n", as_int(busy));
    return 0;
  }
  if (busy > 100) {
    if (s) s->trace("cpu_time > 100 value=%d\n", as_int(busy));
    return 100;
  }
  return static_cast<int>(busy);
}

int cpu_sample_count(std::optional<long> configured, bool test_mode) {
  if (!configured) return test_mode ? 1 : 6;
  if (*configured < 1 || *configured > 30) return 6;
  return static_cast<int>(*configured);
}

CpuSource proc_stat_source() {
  return {[]() -> std::optional<std::string> {
            auto text = sys::read_file("/proc/stat", {.max_size = 1 << 20, .allow_special = true});
            if (!text) return std::nullopt;
            // Without a newline find() gives npos, and substr then returns the whole text.
            return text->substr(0, text->find('\n'));
          },
          [] { sys::sleep_for(std::chrono::seconds(1)); }};
}

std::optional<int> measure_cpu(int count, const CpuSource& src, Session* s) {
  std::vector<CpuTimes> readings;
  // One reading more than the intervals wanted: a count of 6 makes 61 readings and 60 intervals.
  // The pause also follows the last reading, so with proc_stat_source this takes about 61 seconds
  // out of the limit that watch_child enforces.
  const int n = 10 * count + 1;
  for (int i = 0; i < n; ++i) {
    auto line = src.first_line();
    auto t = line ? parse_cpu_line(*line) : std::nullopt;
    if (!t) {
      if (s) s->trace("ERROR: /proc/stat could not be read.\n");
      return std::nullopt;
    }
    readings.push_back(*t);
    src.pause();
  }
  return cpu_busy_percent(readings, s);
}

// Fields are taken from fixed columns, so "2024/02/29 12:00:00" puts the month at 5 and the hour
// at 11. The separators are not checked, and text after the first 19 characters is ignored.
std::optional<time_t> record_time(const std::string& raw, Session* s) {
  auto fail = [&](const char* msg) -> std::optional<time_t> {
    if (s) s->trace("%s\n", msg);
    return std::nullopt;
  };
  const std::string line = without_line_end(raw);
  if (line.size() < 19) return fail("ERROR: length of line.");
  // A field that is not a number becomes -1, which is below the lower bound of each range check
  // that follows, so it is reported with that field's message.
  auto field = [&](size_t at, size_t len) -> long {
    auto v = sys::parse_int(std::string_view(line).substr(at, len), 0, 9999);
    return v ? static_cast<long>(*v) : -1;
  };
  const long year = field(0, 4), month = field(5, 2), day = field(8, 2);
  const long hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
  if (year < 2000) return fail("ERROR: nNen is invalid.");
  if (month < 1 || month > 12) return fail("ERROR: nTuki is invalid.");
  if (day < 1 || day > 31) return fail("ERROR: nHi is invalid.");
  if (hour < 0 || hour > 23) return fail("ERROR: nJi is invalid.");
  if (minute < 0 || minute > 59) return fail("ERROR: nHun is invalid.");
  if (second < 0 || second > 59) return fail("ERROR: nByou is invalid.");
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February gets 29 days in a leap year: 2024/02/29 passes, 2023/02/29 is refused. The month is
  // known to be 1 to 12 here, which keeps the index inside the table.
  const long days = kDays[month - 1] + (month == 2 && leap(static_cast<int>(year)) ? 1 : 0);
  if (day > days) return fail("ERROR: mrx_is_correct_date() error.");
  std::tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = static_cast<int>(month - 1);
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(hour);
  tm.tm_min = static_cast<int>(minute);
  tm.tm_sec = static_cast<int>(second);
  // -1 lets mktime work out from the local zone whether summer time applied at that moment.
  tm.tm_isdst = -1;
  const time_t t = std::mktime(&tm);
  // -1 can only mean failure here, as a year from 2000 on lies well after the one second of 1969
  // that has this value.
  if (t == static_cast<time_t>(-1)) return fail("ERROR: mktime() error.");
  return t;
}

// Assumes that records stand in order of time, as each run appends at the end: it drops old
// records from the front and stops at the first one young enough, without checking the times
// behind it. Each record starts with a "<TIME>" line followed by its time.
int drop_old_records(Session& s, const std::string& report, time_t now, long keep_days) {
  if (!exists(report)) return 0;
  auto text = sys::read_file(report, {.max_size = size_t{256} << 20});
  if (!text) {
    s.trace("ERROR: %s\n", text.error().message().c_str());
    return 1;
  }
  const auto lines = split_lines(*text);
  // With keep_days 1 the limit is 86400 seconds before `now`. A record exactly at the limit is
  // kept, since only an earlier time is dropped.
  const time_t limit = now - static_cast<time_t>(keep_days) * 86400;
  bool dropped = false;
  bool bad = false;
  // Stays at the end when no record is young enough, and the rewritten file is then empty.
  size_t keep_from = lines.size();
  size_t i = 0;
  while (i < lines.size()) {
    if (lines[i].compare(0, 6, "<TIME>") != 0) {
      ++i;
      continue;
    }
    if (i + 1 >= lines.size()) {
      s.trace("ERROR: there is no line to get.\n");
      bad = true;
      break;
    }
    auto t = record_time(lines[i + 1], &s);
    if (!t) {
      bad = true;
      break;
    }
    if (*t < limit) {
      s.trace("this log is too old. deleted. \n");
      dropped = true;
      // Steps over the tag and its time; the rest of the old record is passed line by line by the
      // branch above until the next "<TIME>".
      i += 2;
      continue;
    }
    keep_from = i;
    break;
  }
  // A missing or invalid time gives up the whole report file, including records after the bad one,
  // because the scan cannot tell their age in order. This still returns 0, so the run goes on to
  // collect a new record.
  if (bad) {
    s.trace("ERROR: there is a error. remove file.\n");
    if (::unlink(report.c_str()) != 0 && errno != ENOENT) {
      s.trace("ERROR: remove() error. errno=%d\n", errno);
      return 1;
    }
    // Appending an empty text creates the file again, so a run that had already dropped records
    // leaves an empty report instead of none.
    if (dropped && !append_to(s, report, "")) return 1;
    return 0;
  }
  // Nothing old was found, so the file is not rewritten, and lines before the first "<TIME>" stay
  // in it.
  if (!dropped) return 0;
  std::string kept;
  for (size_t k = keep_from; k < lines.size(); ++k) kept += lines[k];
  auto st = sys::write_file_atomic(report, kept, {.mode = 0644, .keep_mode = true});
  if (!st) {
    s.trace("ERROR: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

// The settings lock is taken before the first section is read, so each status is read with the
// name that belongs to it.
std::optional<std::string> disks_on(Session& s, long max_mountp) {
  FileLock lk = s.file_lock(kLockSettings);
  if (!lk) return std::nullopt;
  const std::string ini = s.settings_path();
  std::string list;
  for (long i = 0; i < max_mountp; ++i) {
    // Sections count from zero with three digits: max_mountp 3 reads MOUNT000 to MOUNT002. If the
    // first is on as "/" and the last as "/data", the result is "/,/data".
    const std::string section = format("MOUNT%03ld", i);
    if (ini_int(ini, section, "status") != 1) continue;
    auto name = ini_get(ini, section, "name");
    // One nameless entry fails the whole list, and with it the record, instead of leaving a disk
    // out silently.
    if (!name || name->empty()) {
      s.trace("ERROR: the name of %s whose status is on does not exist.\n", section.c_str());
      return std::nullopt;
    }
    if (!list.empty()) list += ',';
    list += *name;
  }
  return list;
}

std::optional<std::string> join_mount_list(Session& s, size_t max) {
  auto text = sys::read_file(s.temp_file(kMountListFile), {.max_size = size_t{16} << 20});
  if (!text) {
    s.trace("ERROR: %s\n", text.error().message().c_str());
    return std::nullopt;
  }
  std::string out;
  for (auto& line : split_lines(*text)) {
    std::string p = without_line_end(line);
    if (p.empty()) continue;
    // Counts the comma before adding anything: after "/" the path "/data" needs 1 + 1 + 5 = 7
    // characters, so it fits a max of 7 and fails with 6. The list is refused, not cut.
    if (out.size() + (out.empty() ? 0 : 1) + p.size() > max) {
      s.trace("ERROR: length of buffer is too short.\n");
      return std::nullopt;
    }
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

// Once set, the flag stays set for the life of the process.
void on_send_alarm(int) { g_send_timeout = 1; }
bool send_timed_out() { return g_send_timeout != 0; }

namespace {

// The parent's watch over the child: its end, the time limit and SIGTERM. The exit code.
int watch_child(Session& s, proc::Child& child, long timeout,
                const std::function<void()>& final_step, bool test_mode) {
  // Starts after the fork, so time spent waiting for the report lock does not shorten the child's
  // share.
  const auto limit = proc::Clock::now() + std::chrono::seconds(timeout);
  std::optional<int> status;
  while (!status) {
    // Waits in slices of at most a second, the last one cut to the limit, so SIGTERM and the time
    // are looked at again even while the child stays silent.
    status =
        child.wait_until(std::min(proc::Clock::now() + std::chrono::seconds(1), limit), &g_sigterm);
    // The child's end is checked first: a child that finished is judged by its own status, even if
    // SIGTERM or the limit came in the same slice.
    if (status) break;
    if (g_sigterm) {
      // SIGKILL goes to the group and cannot be caught, so the wait that follows should be short;
      // it also keeps the child from staying a zombie.
      child.signal_group(SIGKILL);
      child.wait();
      s.log_trace_end(kCatchSignal);
      return kResourceSignal;
    }
    if (proc::Clock::now() >= limit) {
      s.trace("ERROR: timeout of get and send information.\n");
      child.signal_group(SIGKILL);
      child.wait();
      s.log_trace_end(kTimeout);
      final_step();
      return kResourceTimeout;
    }
  }
  if (*status == -1) {
    // Looking at the child failed: whether the report went out is not known.
    s.trace("wait4 error, pid=%d, errno=%d\n", static_cast<int>(child.pid()), ECHILD);
    s.trace("child-process NG.\n");
    s.log_trace_end(kFail);
    final_step();
    return kResourceFailed;
  }
  // Covers exit codes 1 and 3 of child_main as well as a child ended by a signal.
  if (!sys::exited_with(*status, 0)) {
    s.trace("child-process NG.\n");
    s.log_trace_end(kFail);
    final_step();
    return kResourceFailed;
  }
  s.trace("child-process OK.\n");
  s.log_trace_end(kOk);
  // The success path does the two jobs of final_step itself and does not call it.
  s.delete_pid();
  if (!test_mode) s.update_runstat("resource_report", "0");
  return kResourceSent;
}

// All but kHeld end the run: kSignal, kTimeout and kFailed lead to exit codes 3, 2 and 1.
enum class ReportLock { kHeld, kSignal, kTimeout, kFailed };

// Takes the report lock, waiting while another run holds it, at most `timeout` seconds and
// until SIGTERM. The lock descriptor is shared with the child that collects and sends.
ReportLock take_report_lock(Session& s, long timeout, sys::UniqueFd& fd) {
  const std::string path = s.temp_file(kReportLockFile);
  auto opened = sys::open_fd(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0700);
  if (!opened) {
    s.trace("ERROR: open() error(%s). errno=%d\n", path.c_str(), opened.error().code);
    return ReportLock::kFailed;
  }
  fd = std::move(*opened);
  const auto limit = sys::Clock::now() + std::chrono::seconds(timeout);
  bool announced = false;
  // The lock is tried before SIGTERM and the limit are looked at, so a free lock is taken even
  // with a timeout of 0. LOCK_NB is needed because a blocking flock would keep the loop from
  // checking the limit.
  for (;;) {
    if (sys::retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) == 0)
      return ReportLock::kHeld;
    if (errno != EWOULDBLOCK) {
      s.trace("ERROR: flock() error(%s). errno=%d\n", path.c_str(), errno);
      return ReportLock::kFailed;
    }
    if (!announced) {
      s.trace("another resource report is running. waiting for its end.\n");
      announced = true;
    }
    if (g_sigterm) return ReportLock::kSignal;
    if (sys::Clock::now() >= limit) return ReportLock::kTimeout;
    if (!sys::sleep_for(kReportLockLook, &g_sigterm)) return ReportLock::kSignal;
  }
}

}  // namespace

// Order matters: tracing and registration, signal handler, settings, report lock, dropping old
// records, then the fork. The child collects and sends while the parent only watches the clock, so
// a hanging script or monitor can be killed and the outcome still logged.
int run_mrx_resource(const std::vector<std::string>& argv, const ResourceOptions& opts) {
  const bool test_mode = argv.size() > 1 && argv[1] == "test";
  Session s;
  std::signal(SIGPIPE, SIG_IGN);  // a monitor that goes away is a failed write, not a death

  // The final step: the running flag back to 0, the registration removed. The flag belongs
  // to the report run that mrx started (resource report): a test run leaves it alone.
  const std::function<void()> final_step = [&] {
    if (!test_mode) s.update_runstat("resource_report", "0");
    s.delete_pid();
  };

  // Each step runs only if the one before it succeeded.
  bool frame_ok = s.trc_init(argv) == 0;
  frame_ok = frame_ok && s.log_init() == 0;
  frame_ok = frame_ok && s.log_trace_start(argv) == 0;
  if (!frame_ok) {
    final_step();
    return kResourceFailed;
  }
  if (s.write_pid() != 0) {
    s.log_trace_end(kFail);
    final_step();
    return kResourceFailed;
  }

  // Cleared before the handler is installed; the other way round, a SIGTERM arriving between the
  // two would be erased.
  g_sigterm = 0;
  // sa_flags stays 0, without SA_RESTART, so a blocking call hit by SIGTERM can return with EINTR
  // instead of being resumed.
  struct sigaction sa {};
  sa.sa_handler = on_sigterm;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);

  if (s.dirs().config.empty() || !exists(s.settings_path())) {
    s.trace("ERROR: file does not exist(%s).\n", s.settings_path().c_str());
    s.log_trace_end(kFail);
    final_step();
    return kResourceFailed;
  }
  auto logfile = s.setting("RESOURCE", "logfile");
  // The name must be a plain file name, since it is joined to the temp directory: "a/b" is
  // refused, and "NO_DATA" counts as not set.
  if (!logfile || logfile->empty() || *logfile == "NO_DATA" ||
      logfile->find('/') != std::string::npos || s.dirs().temp.empty()) {
    s.trace("ERROR: GetPrivateProfileString()error.\n");
    s.log_trace_end(kUnknownEnd);
    return kResourceFailed;
  }
  const std::string report = s.temp_file(*logfile);
  auto timeout_value = s.setting_int("RESOURCE", "timeout");
  const long timeout = timeout_value.value_or(kDefaultTimeout);

  auto caught = [&] {
    s.log_trace_end(kCatchSignal);
    return kResourceSignal;
  };
  if (g_sigterm) return caught();
  // One run at a time drops, collects, appends and sends.
  sys::UniqueFd report_lock;
  switch (take_report_lock(s, timeout, report_lock)) {
    case ReportLock::kHeld:
      break;
    case ReportLock::kSignal:
      return caught();
    case ReportLock::kTimeout:
      s.trace("ERROR: timeout of get and send information.\n");
      s.log_trace_end(kTimeout);
      final_step();
      return kResourceTimeout;
    case ReportLock::kFailed:
      s.log_trace_end(kFail);
      final_step();
      return kResourceFailed;
  }
  auto keep = s.setting_int("RESOURCE", "keep_log_days");
  // Needs the report lock held: it may replace the whole file, and a record appended by another
  // run between its read and its write would be lost.
  if (drop_old_records(s, report, std::time(nullptr), keep.value_or(kDefaultKeepDays)) != 0) {
    s.log_trace_end(kFail);
    final_step();
    return kResourceFailed;
  }
  if (g_sigterm) return caught();

  // Empties the stdio buffers before the fork; otherwise the child would own a copy of pending
  // text, which could be written twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    s.trace("ERROR: fork() error, errno=%d\n", errno);
    s.log_trace_end(kFail);
    final_step();
    return kResourceFailed;
  }
  // child_main does not return, so everything below runs in the parent only.
  if (pid == 0) child_main(s, report, test_mode, opts.cpu);
  ::setpgid(pid, pid);  // also here, so the group exists before it may be killed
  proc::Child child(pid, true);

  return watch_child(s, child, timeout, final_step, test_mode);
}

}  // namespace qlx::mrx
