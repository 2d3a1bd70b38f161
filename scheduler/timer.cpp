// Timer jobs (timer_jobs), the up-time files and the minute loop of the timer thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "common/qlx_format.h"
#include "common/sys.h"
#include "common/timestr.h"
#include "scheduler/config.h"
#include "scheduler/daemon.h"
#include "scheduler/flags.h"
#include "scheduler/logwatch.h"
#include "scheduler/minute_clock.h"
#include "scheduler/pacing.h"
#include "scheduler/timer_table.h"

namespace qlxd {

// ---------------------------------------------------------------------------------------------
// Parsing

std::string_view skip_digits(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  return text.substr(i);
}

namespace {

// A signed decimal number at the front of `s`; advances s. False when there is no digit.
bool take_number(std::string_view& s, long long& v) {
  bool neg = false;
  std::string_view t = s;
  if (!t.empty() && t.front() == '-') {
    neg = true;
    t.remove_prefix(1);
  }
  std::string_view rest = skip_digits(t);
  size_t n = t.size() - rest.size();
  if (n == 0) return false;
  long long x = 0;
  for (size_t i = 0; i < n; ++i) {
    x = x * 10 + (t[i] - '0');
    if (x > INT_MAX) x = INT_MAX;  // far too large either way
  }
  v = neg ? -x : x;
  s = rest;
  return true;
}

// Fills `bits` (of `size` places) from a field text. False for text that is no field at all.
template <size_t N>
bool parse_field(std::string_view text, std::bitset<N>& bits, std::vector<std::string>* msgs) {
  constexpr int size = static_cast<int>(N);
  auto msg = [&](std::string m) {
    if (msgs) msgs->push_back(std::move(m));
  };
  // Syntax first, so that a malformed field changes nothing.
  struct Elem {
    bool star = false, range = false, has_step = false;
    long long lo = 0, hi = 0, step = 1;
  };
  std::vector<Elem> elems;
  for (;;) {
    size_t comma = text.find(',');
    std::string_view e = text.substr(0, comma);
    Elem el;
    if (e.starts_with("*")) {
      el.star = true;
      e.remove_prefix(1);
    } else {
      if (!take_number(e, el.lo)) return false;
      if (e.starts_with("-")) {
        e.remove_prefix(1);
        el.range = true;
        if (!take_number(e, el.hi)) return false;
      }
    }
    if (e.starts_with("/")) {
      e.remove_prefix(1);
      el.has_step = true;
      if (!take_number(e, el.step)) return false;
    }
    if (!e.empty()) return false;
    elems.push_back(el);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  for (const Elem& el : elems) {
    if (el.has_step && el.step <= 0) {
      msg("Error:timer:invalid step\n");
      break;  // ends the field
    }
    if (el.star) {
      for (long long i = 0; i < size; i += el.step) bits.set(static_cast<size_t>(i));
    } else if (el.range) {
      if (el.hi >= size) {
        msg(qlx::format("Error:timer:too large (%d - %d > %d)\n", static_cast<int>(el.lo),
                        static_cast<int>(el.hi), size - 1));
        break;  // ends the field
      }
      if (el.lo < 0 || el.hi < 0) continue;
      for (long long i = el.lo; i <= el.hi; i += el.step) bits.set(static_cast<size_t>(i));
    } else {
      if (el.lo < 0) continue;
      if (el.lo >= size) {
        msg(qlx::format("Error:timer:too large (%d > %d)\n", static_cast<int>(el.lo), size - 1));
        continue;
      }
      bits.set(static_cast<size_t>(el.lo));  // a step after a single value has no effect
    }
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool TimerJob::due(const std::tm& t) const {
  auto in = [](const auto& bits, int v) {
    return v >= 0 && static_cast<size_t>(v) < bits.size() && bits.test(static_cast<size_t>(v));
  };
  return in(minute, t.tm_min) && in(hour, t.tm_hour) && in(month, t.tm_mon + 1) &&
         (in(mday, t.tm_mday) || in(wday, t.tm_wday));
}

std::vector<int> due_jobs(const TimerTable& table, time_t minute) {
  std::tm lt{};
  ::localtime_r(&minute, &lt);
  std::vector<int> due;
  for (size_t i = 0; i < table.jobs.size(); ++i)
    if (table.jobs[i].due(lt)) due.push_back(static_cast<int>(i));
  return due;
}

std::optional<TimerJob> parse_timer_line(std::string_view line, int lineno,
                                         std::vector<std::string>* msgs) {
  if (line.starts_with("#")) return std::nullopt;
  auto short_line = [&] {
    if (msgs) msgs->push_back(qlx::format("Error:timer:job_file:short line at line %d\n", lineno));
    return std::nullopt;
  };
  auto bad_field = [&] {
    if (msgs)
      msgs->push_back(qlx::format("Error:timer:job_file:invalid field at line %d\n", lineno));
    return std::nullopt;
  };
  TimerJob job;
  bool mday_star = false, wday_star = false;
  size_t pos = 0;
  for (int f = 0; f < 5; ++f) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size() || line[pos] == '\t') return short_line();
    size_t end = pos;
    while (end < line.size() && !is_space(line[end])) ++end;
    std::string_view text = line.substr(pos, end - pos);
    bool ok = true;
    switch (f) {
      case 0:
        ok = parse_field(text, job.minute, msgs);
        break;
      case 1:
        ok = parse_field(text, job.hour, msgs);
        break;
      case 2:
        ok = parse_field(text, job.mday, msgs), mday_star = text == "*";
        break;
      case 3:
        ok = parse_field(text, job.month, msgs);
        break;
      case 4:
        ok = parse_field(text, job.wday, msgs), wday_star = text == "*";
        break;
    }
    if (!ok) return bad_field();
    pos = end;
  }
  // The command follows the blanks after the fifth field.
  if (pos >= line.size() || line[pos] != ' ') return short_line();
  while (pos < line.size() && line[pos] == ' ') ++pos;
  if (pos >= line.size() || line[pos] == '\t') return short_line();
  job.command.assign(line.substr(pos, kTimerCommandMax));
  // Day rule: "*" in the day of month sets no day; "*" in the day of week sets every day only
  // when the day of month was "*" too.
  if (mday_star) job.mday.reset();
  if (wday_star) {
    if (mday_star)
      job.wday.set();
    else
      job.wday.reset();
  }
  return job;
}

TimerTable parse_timer_table(std::string_view content, std::vector<std::string>* msgs) {
  TimerTable t;
  int lineno = 0;
  while (!content.empty()) {
    size_t lf = content.find('\n');
    std::string_view line = content.substr(0, lf);
    content = lf == std::string_view::npos ? std::string_view{} : content.substr(lf + 1);
    // The rest of an overlong line is thrown away, never read as a line of its own.
    if (line.size() > kTimerLineMax) line = line.substr(0, kTimerLineMax);
    ++lineno;
    if (line.starts_with("#")) continue;
    if (static_cast<int>(t.jobs.size()) >= kTimerJobMax) {
      if (msgs) msgs->push_back("Warning:timer:job table full, ignore remains\n");
      break;
    }
    if (auto job = parse_timer_line(line, lineno, msgs)) {
      if (msgs)
        msgs->push_back(qlx::format("Info:timer:job=%d \"%.*s\"\n", static_cast<int>(t.jobs.size()),
                                    static_cast<int>(line.size()), line.data()));
      t.jobs.push_back(std::move(*job));
    }
  }
  return t;
}

std::string format_timer_dump(const TimerTable& table) {
  std::string s = qlx::format("Timer Jobs (jmax=%d)\r\n", static_cast<int>(table.jobs.size()));
  s += "       ";
  for (int i = 0; i < 63; ++i) s += static_cast<char>('0' + i % 10);
  s += "\r\n";
  auto bits = [&](const char* label, const auto& b) {
    s += label;
    for (size_t i = 0; i < b.size(); ++i) s += b.test(i) ? '1' : '0';
    s += "\r\n";
  };
  for (size_t i = 0; i < table.jobs.size(); ++i) {
    const TimerJob& j = table.jobs[i];
    s += qlx::format("job#%d \"%s\"\r\n", static_cast<int>(i), j.command.c_str());
    bits("wday  =", j.wday);
    bits("month =", j.month);
    bits("mday  =", j.mday);
    bits("hour  =", j.hour);
    bits("minute=", j.minute);
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// The daemon's job table

namespace {

// The up-time files: replaced whole, mode 0644 whatever qlxd's umask; 0 or errno.
int write_uptime_file(const std::string& path, std::string_view content) {
  auto st = qlx::sys::write_file_atomic(path, content, {.mode = 0644, .ignore_umask = true});
  return st ? 0 : st.error().code;
}

struct FileStamp {
  bool known = false;
  timespec mtime{};
  off_t size = -1;
  ino_t ino = 0;
  bool operator==(const FileStamp& o) const {
    return known == o.known && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           size == o.size && ino == o.ino;
  }
};

FileStamp stamp_of(const struct stat& st) {
  FileStamp f;
  f.known = true;
  f.mtime = st.st_mtim;
  f.size = st.st_size;
  f.ino = st.st_ino;
  return f;
}

struct JobTable {
  std::mutex mu;
  TimerTable table;
  FileStamp stamp;  // of the file at the last load
};

JobTable& jobs() {
  static JobTable t;
  return t;
}

void timer_read_jobs() {
  const std::string& path = state().timer_file;
  trprintf("Info:timer:read jobs\n");
  {
    std::lock_guard lk(jobs().mu);
    jobs().table = TimerTable{};
  }
  // The stamp is taken when the file is opened: a change while reading shows at the next
  // look. Only a regular file of bounded size is read.
  struct stat st;
  auto text = read_config_file(path, &st);
  if (!text) {
    trprintf("Error:timer:timer_job %s cannot open.(errno=%d)\n", path.c_str(), errno);
    return;
  }
  const bool have_stat = true;  // the file was opened, so its status is known
  const int stat_errno = 0;
  std::string content = std::move(*text);
  std::vector<std::string> msgs;
  TimerTable t = parse_timer_table(content, &msgs);
  for (const auto& m : msgs) trprintf("%s", m.c_str());
  FileStamp fs;
  if (have_stat) {
    fs = stamp_of(st);
    trprintf("Info:timer_jobs mtime=%u\n", static_cast<unsigned>(st.st_mtim.tv_sec));
  } else {
    trprintf("Error:failed to stat of timer_jobs. errno=%d\n", stat_errno);
    fs.known = true;
    ::clock_gettime(CLOCK_REALTIME, &fs.mtime);
  }
  std::lock_guard lk(jobs().mu);
  jobs().table = std::move(t);
  jobs().stamp = fs;
}

// True when timer_jobs exists and is not the file last loaded.
bool jobs_changed() {
  struct stat st;
  if (::stat(state().timer_file.c_str(), &st) != 0) return false;
  std::lock_guard lk(jobs().mu);
  return !(stamp_of(st) == jobs().stamp);
}

void follow_flag(const char* word, Flag f) {
  bool on = is_available_on_timer(word);
  if (on != flags().is_set(Side::SB, f)) {
    trprintf("timer:%s is changed to be %s\n", word, on ? "enabled" : "disabled");
    flags().set_value(Side::SB, f, on);
    flags().stamp(Side::SB, f);
  }
}

// ---------------------------------------------------------------------------------------------
// Up-time

// Minutes counted; the timer thread alone uses it.
unsigned& uptime_counter() {
  static unsigned n = 0;
  return n;
}

void uptime_init() {
  const Daemon& d = state();
  // Read as the configuration files are: a FIFO or any other special file never holds up
  // the start (it counts as missing, and the first minute replaces it by a regular file).
  if (auto content = read_config_file(d.up_time)) {
    std::string text = content->substr(0, 63);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    trprintf("read uptime file \"%s\"\n", text.c_str());
    if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
      uptime_counter() =
          static_cast<unsigned>(qlx::sys::parse_leading_int(text, 0, UINT_MAX)->value);
      trprintf("uptime start %u\n", uptime_counter());
      return;
    }
    trprintf("Error:uptime file %s holds no count, counting starts anew\n", d.up_time.c_str());
  } else {
    trprintf("Info:uptime open fails (path=%s errno=%d)\n", d.up_time.c_str(), errno);
  }
  if (int e = write_uptime_file(d.up_time_start, qlx::date2iso8601(::time(nullptr))))
    trprintf("Error:failed to create uptime start file.(path=%s errno=%d)\n",
             d.up_time_start.c_str(), e);
  uptime_counter() = 0;
  trprintf("uptime start %u\n", uptime_counter());
}

void uptime_tick() {
  ++uptime_counter();
  const std::string& path = state().up_time;
  if (int e = write_uptime_file(path, qlx::format("%u\n", uptime_counter())))
    trprintf("Error: failed to fopen uptime %s errno=%d\n", path.c_str(), e);
}

// ---------------------------------------------------------------------------------------------
// The minute's work

void run_pending_analysis(time_t now) {
  time_t pend = 0;
  if (!pacing().take_due(now, state().analysis_interval, &pend)) return;
  trprintf("timer:run pending analysis:now=%u pending=%u pendtime=%u\n", static_cast<unsigned>(now),
           static_cast<unsigned>(pend), static_cast<unsigned>(state().analysis_interval));
  bool again =
      qlx::sys::exited_with(do_command_with_buffer("analysis\terror", nullptr, 0, Side::SB), 2);
  if (again) trprintf("timer:analysis requirses to call again.\n");
  pacing().after_timer_run(now, again);
}

void run_due_jobs(time_t now) {
  std::vector<std::pair<int, std::string>> due;
  {
    std::lock_guard lk(jobs().mu);
    for (int i : due_jobs(jobs().table, now)) due.emplace_back(i, jobs().table.jobs[i].command);
  }
  for (const auto& [i, cmd] : due) {
    trprintf("timer:run command:job=%d,\"%s\" for %u\n", i, cmd.c_str(),
             static_cast<unsigned>(now));
    do_command(nullptr, cmd, i + 1);
    if (cmd.starts_with("patrol\t")) flags().set_stamp(Side::SB, Flag::patrol);
  }
}

void five_minute_check() {
  for (Side side : {Side::SB, Side::MB}) {
    if (flags().is_set(side, Flag::conf)) {
      std::string out;
      if (do_command_with_buffer("devconf\tstatus", &out, 100, side) == 0) {
        flags().clear(side, Flag::conf);
        trprintf("Warning:conf %d status is cleared by patrol.\n", side_index(side));
      }
    }
    if (flags().is_set(side, Flag::diag)) {
      std::string out;
      if (do_command_with_buffer("diag\tstatus", &out, 100, side) == 0) {
        flags().clear(side, Flag::diag);
        trprintf("Warning:diag %d status is cleared by patrol.\n", side_index(side));
      }
    }
  }
}

}  // namespace

bool is_available_on_timer(std::string_view word) {
  std::lock_guard lk(jobs().mu);
  for (const auto& j : jobs().table.jobs)
    if (std::string_view(j.command).starts_with(word)) return true;
  return false;
}

std::string timer_dump() {
  std::lock_guard lk(jobs().mu);
  return format_timer_dump(jobs().table);
}

void timer_main() {
  uptime_init();
  timer_read_jobs();
  state().timer_loaded = true;
  // Each pass works for the minute the ticker woke for: a second look at the clock could
  // still show the minute before, or the one after.
  MinuteTicker ticker(system_wall_clock());
  time_t base = system_wall_clock().now().tv_sec;
  for (;;) {
    const time_t now = ticker.next();
    if (jobs_changed()) {
      timer_read_jobs();
      follow_flag("patrol", Flag::patrol);
      follow_flag("padiag", Flag::padiag);
    }
    run_pending_analysis(now);
    run_due_jobs(now);
    struct stat st;
    if (::stat(state().pipe.c_str(), &st) != 0 && errno == ENOENT) {
      trprintf("Warning: qlx_pipe is not exist. errno=%d\n", errno);
      qlx_end();
    }
    uptime_tick();
    if (now - base >= 300) {
      five_minute_check();
      base = now;
    }
  }
}

}  // namespace qlxd
