/*
 * Carries a test program from its command line to its exit and sends everything it reports on the
 * way. tp_init must run first: it reads the env file, then the options, then the message table,
 * each step using results of the one before, and a failure ends the program with a setup report.
 * After that, messages pass through wants and emit to the rotating log files and to log records,
 * while progress, status and operator queries go straight to the record writer. SIGINT only raises
 * a flag; poll_cancel acts on it at points where ending is possible. Time, sleep, exit and device
 * actions go through hooks, so a caller can replace them.
 */
#include "testprog/runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/sys.h"
#include "testprog/util.h"

namespace qlx::testprog {

// The signal handler sets it, poll_cancel reads it, and the default sleep ends early on it.
volatile std::sig_atomic_t g_cancel_requested = 0;

namespace {

// Only sets the flag, because writing records or freeing memory is not allowed inside a signal
// handler. sigint_terminate does the real work later.
extern "C" void on_sigint(int) { g_cancel_requested = 1; }

// Wall-clock time can be set back while a test runs, which is why progress_complete_cnt and
// check_timer test for it.
int64_t wall_now_us() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Sleeps; a cancel ends the sleep early (the caller looks at the flag), any other signal
// does not.
void interruptible_sleep_us(int64_t us) {
  if (us <= 0) return;
  sys::sleep_for(std::chrono::microseconds(us), &g_cancel_requested);
}

constexpr size_t kDirMax = 260;
constexpr size_t kFormatMax = 511;
// Longer messages are refused with -1, not shortened. The line feed that printfx_msg adds
// afterwards is not counted.
constexpr size_t kMessageMax = 112;

// True when dir is root itself or lies below it (both resolved), or when root is unset.
bool confined(const std::string& dir, const std::optional<std::string>& root) {
  // With no root set there is no restriction at all.
  if (!root || root->empty()) return true;
  auto d = sys::real_path(dir);
  auto r = sys::real_path(*root);
  // A path that cannot be resolved counts as outside.
  if (!d || !r) return false;
  if (*d == *r) return true;
  // The closing slash keeps a sibling out: with root /a/data, /a/database starts with the same
  // letters but not with "/a/data/". The root "/" already ends in one.
  std::string prefix = *r == "/" ? *r : *r + "/";
  return d->compare(0, prefix.size(), prefix) == 0;
}

std::string quoted(std::string_view name) {
  std::string s = "\"";
  s += name;
  s += "\"";
  return s;
}

}  // namespace

// tp_init calls this before anything else, so a cancel during start-up is remembered until the
// first poll_cancel.
void install_cancel_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a wait it interrupts ends and the flag is looked at
  sigaction(SIGINT, &sa, nullptr);
}

// Call this before opening any file. A closed descriptor 0, 1 or 2 would be given to the next file
// opened, and records meant for standard output would land in that file.
void ensure_std_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // With no usable standard output there is nowhere to report to, so the process ends at once,
    // without exit handlers.
    if (!sys::redirect_to_null(fd)) std::_Exit(kExitSetup);
  }
}

// ---------------------------------------------------------------------------------------
// Env file

EnvFile parse_env_text(std::string_view text) {
  // Fields sit at fixed columns after an 11-character key. In TITLE    : "Disk" the opening quote
  // is column 11 and the text starts at column 12. Keys that are missing or unknown leave the
  // defaults of EnvFile in place.
  EnvFile e;
  // A column past the end gives an empty field; substr alone would throw there.
  auto field = [](std::string_view line, size_t col, size_t len) -> std::string_view {
    if (col >= line.size()) return {};
    return line.substr(col, len);
  };
  // Starts after the opening quote and stops at the closing one or at the end of the line, then
  // cuts to max.
  auto quoted_text = [](std::string_view line, size_t col, size_t max) {
    std::string out;
    for (size_t i = col; i < line.size() && line[i] != '"'; ++i) out += line[i];
    if (out.size() > max) out.resize(max);
    return out;
  };
  size_t pos = 0;
  int count = 0;
  while (pos < text.size() && count < 10000) {
    auto nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    // A line longer than 126 characters is read in pieces.
    if (end - pos > 126) end = pos + 126;
    std::string_view line = text.substr(pos, end - pos);
    // Steps over the line feed only if the piece ended at one. A line of 300 characters is thus
    // read as 126, 126 and 48, and each piece is tested for a key and counts towards the 10000.
    pos = (end < text.size() && text[end] == '\n') ? end + 1 : end;
    ++count;
    while (!line.empty() && (line.back() == '\r')) line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    if (istarts_with(line, "TITLE    : ")) {
      e.title = quoted_text(line, 12, 31);
    } else if (istarts_with(line, "LOG_BASE : ")) {
      e.log_base = quoted_text(line, 12, 15);
    } else if (istarts_with(line, "PHASECNT : ")) {
      e.phase_count = auto_base_number(field(line, 11, 10));
    } else if (istarts_with(line, "PROGRESS : ")) {
      for (int i = 0; i < 4; ++i) {
        // One number per test level at columns 11, 23, 35 and 47.
        e.progress_interval[i] = auto_base_number(field(line, 11 + 12 * i, 10));
      }
    } else if (istarts_with(line, "PHASE    : ")) {
      long long idx = auto_base_number(field(line, 11, 10));
      // The index goes straight into 16-entry tables, so other values drop the line.
      if (idx < 0 || idx > 15) continue;
      e.phase_names[idx] = quoted_text(line, 24, 79);
    } else if (istarts_with(line, "WAIT     : ")) {
      long long idx = auto_base_number(field(line, 11, 10));
      if (idx < 0 || idx > 15) continue;
      for (int l = 0; l < 4; ++l) {
        // One wait per test level at columns 23, 35, 47 and 59; tp_init later picks the column of
        // the chosen level.
        e.waits[idx][l] = auto_base_number(field(line, 23 + 12 * l, 10));
      }
    } else if (istarts_with(line, "RDY_LCNT : ")) {
      e.ready_loop_count = auto_base_number(field(line, 11, 10));
    } else if (istarts_with(line, "RDY_WAIT : ")) {
      e.ready_wait = auto_base_number(field(line, 11, 10));
    }
  }
  return e;
}

// ---------------------------------------------------------------------------------------
// Message table

bool MessageTable::load(const std::string& path) {
  auto text = sys::read_file(path, {.max_size = 16 << 20});
  if (!text) return false;
  return parse(*text);
}

bool MessageTable::parse(std::string_view text) {
  // The old rows go first, so a failed parse leaves an empty table, not the former one.
  rows_.clear();
  size_t pos = 0;
  int count = 0;
  while (pos < text.size() && count < 10000) {
    auto nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (end - pos > 510) end = pos + 510;  // longer lines are read in pieces
    std::string_view line = text.substr(pos, end - pos);
    pos = (end < text.size() && text[end] == '\n') ? end + 1 : end;
    ++count;
    if (line.empty() || line[0] != '"') continue;
    // Cuts at the last quote, so quotes inside the text are kept. In "E0191","Disk %s" the number
    // is at columns 1 to 5 and the text starts at column 9.
    auto last = line.rfind('"');
    if (last != std::string_view::npos) line = line.substr(0, last);
    if (line.size() < 6) continue;
    std::string no(line.substr(1, 5));
    std::string msg = line.size() > 9 ? std::string(line.substr(9)) : std::string();
    if (msg.size() > 80) msg.resize(80);
    rows_.emplace_back(std::move(no), std::move(msg));
  }
  // A file that reaches the line limit is rejected as a whole; a table with its end missing could
  // lack numbers without anyone noticing.
  if (count >= 10000) rows_.clear();
  return !rows_.empty();
}

// Compares only the letter and the last two characters, so "Exx91" finds E0191. The first matching
// row in file order wins. The pointer is good until the next parse.
const std::string* MessageTable::find(std::string_view n) const {
  if (n.size() != 5) return nullptr;
  auto eq = [](char a, char b) {
    // tolower is undefined for negative values, which a plain char above 0x7F may have.
    return std::tolower((unsigned char)a) == std::tolower((unsigned char)b);
  };
  for (const auto& [no, msg] : rows_) {
    if (eq(no[0], n[0]) && eq(no[3], n[3]) && eq(no[4], n[4])) return &msg;
  }
  return nullptr;
}

// Compares all five characters, ignoring case, for numbers without placeholders.
const std::string* MessageTable::find_exact(std::string_view n) const {
  if (n.size() != 5) return nullptr;
  for (const auto& [no, msg] : rows_) {
    if (iequals(no, n)) return &msg;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Tracked allocations

bool AreaTable::create(size_t slots) {
  // A second create would overwrite slots that still own memory, so it is refused until free_all.
  if (created_) return false;
  slots_.assign(slots, Slot{});
  created_ = true;
  return true;
}

// Takes the first empty slot and returns zeroed memory. Null means no table, no memory or no slot
// left.
void* AreaTable::alloc(size_t size) {
  if (!created_) return nullptr;
  for (auto& s : slots_) {
    if (s.p == nullptr) {
      // A null pointer marks a free slot, so a request for 0 bytes still allocates one byte to get
      // a real address.
      void* p = std::calloc(1, size ? size : 1);
      if (!p) return nullptr;
      s.p = p;
      s.size = size;
      return p;
    }
  }
  return nullptr;
}

// Only addresses found in the table are released, so a foreign pointer or a second free of the
// same one returns false and does nothing.
bool AreaTable::free(void* p) {
  if (!p) return false;
  for (auto& s : slots_) {
    if (s.p == p) {
      std::free(s.p);
      s = Slot{};
      return true;
    }
  }
  return false;
}

// Empty slots hold null, which std::free ignores. Calling it again finds no slots, as happens when
// tp_term is followed by finish. A new create is possible afterwards.
void AreaTable::free_all() {
  for (auto& s : slots_) std::free(s.p);
  slots_.clear();
  created_ = false;
}

// ---------------------------------------------------------------------------------------
// Runtime: construction, start and end

struct Runtime::LogFile {
  // base is the path without its generation number. dev and ino identify the file behind fd, so
  // output_logfile can tell when the path has come to mean another file.
  std::string base;
  sys::UniqueFd fd;
  dev_t dev = 0;
  ino_t ino = 0;
};

Runtime::Runtime() : Runtime(RuntimeHooks{}) {}

Runtime::Runtime(RuntimeHooks hooks) : hooks_(std::move(hooks)) {
  // These three get defaults and can be called without a check. cancel, write_lba_file and
  // close_device stay optional and are tested at each use.
  if (!hooks_.now_us) hooks_.now_us = wall_now_us;
  if (!hooks_.sleep_us) hooks_.sleep_us = interruptible_sleep_us;
  if (!hooks_.exit)
    hooks_.exit = [](int status) {
      std::fflush(nullptr);
      std::exit(status);
    };
}

// Defined here because destroying the log list needs the complete LogFile type.
Runtime::~Runtime() = default;

// Does not return, and code after a call relies on that. The areas are freed before the exit hook
// runs.
void Runtime::finish(int status) {
  areas_.free_all();
  hooks_.exit(status);
  std::exit(status);  // the hook must not return
}

// Sends the free lines collected so far as an abort report, then ends. The free lines must be set
// before the call.
void Runtime::setup_failure(const std::vector<std::string>& args) {
  std::string report = create_common_setup_error(args);
  transmit_status(kEndAbort, kFlagReport, 0, report);
  finish(kExitSetup);
}

// Runs before read_common_options, which needs log_base from this file, and therefore looks for
// -path itself. Only the first -path counts; without a value it is treated as absent and QLX_data
// is used. Each failure leaves its reason in a free line and returns -1.
int Runtime::read_env_file(const std::vector<std::string>& args, const std::string& name) {
  std::optional<std::string> dir;
  for (size_t i = 1; i < args.size(); ++i) {
    if (iequals(args[i], "-path")) {
      if (i + 1 < args.size()) dir = str_n_cpy_cut_dq(args[i + 1], kDirMax);
      break;
    }
  }
  auto data = sys::env("QLX_data");
  if (dir && !confined(*dir, data)) {
    eset_freemsg_p(0, quoted("-path") + format(" Parameter Error ( %s )", dir->c_str()));
    return -1;
  }
  if (!dir) dir = data;
  if (!dir || dir->empty()) {
    eset_freemsg_p(0, "-path parameter nothing");
    return -1;
  }
  std::string path = *dir + "/" + name;
  auto text = sys::read_file(path, {.max_size = 4 << 20});
  if (!text) {
    eset_freemsg_p(0, format("%s not found", path.c_str()));
    return -1;
  }
  env = parse_env_text(*text);
  return 0;
}

// Stops at the first bad value but collects missing options, so one report names them all. Unknown
// options are passed over, which leaves room for those of the test itself. -1 means title and free
// lines are ready for setup_failure.
int Runtime::read_common_options(const std::vector<std::string>& args) {
  bool have_dev = false, have_lv = false;
  // A null value means that the option was the last argument and had nothing after it.
  auto fail = [&](std::string_view opt, const std::string* value) {
    std::string text = quoted(opt);
    if (value) {
      // The report is shown on consoles: a rejected value's control characters are not.
      std::string shown = *value;
      for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
      }
      text += format(" Parameter Error ( %s )", shown.c_str());
    } else {
      text += " Parameter Nothing";
    }
    eset_freemsg(0, text);
    eset_etitle("Common Argument Error");
    return -1;
  };
  auto data = sys::env("QLX_data");
  auto log = sys::env("QLX_log");
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const std::string* v = i + 1 < args.size() ? &args[i + 1] : nullptr;
    // Reads *v, so v must have been checked before; out changes only on success.
    auto number = [&](uint64_t& out) {
      auto n = strtolx(*v);
      if (!n) return false;
      out = *n;
      return true;
    };
    uint64_t n = 0;
    if ((iequals(a, "-dev") && have_dev) || (iequals(a, "-lv") && have_lv)) {
      // The first -dev and -lv count, as for everyone who checks the command line before.
      ++i;
    } else if (iequals(a, "-dev")) {
      if (!v) return fail(a, nullptr);
      if (v->size() > 64 || !valid_device_name(*v)) return fail(a, v);
      dev_name = *v;
      dev_number = device_number(dev_name);
      have_dev = true;
      ++i;
    } else if (iequals(a, "-lv")) {
      if (!v) return fail(a, nullptr);
      if (!number(n) || n >= 4) return fail(a, v);
      level = static_cast<int>(n);
      // Level 0 selects mode 2, levels 1 to 3 mode 1.
      mode = level == 0 ? 2 : 1;
      have_lv = true;
      ++i;
    } else if (iequals(a, "-runtime") || iequals(a, "/runtime")) {
      if (!v) return fail(a, nullptr);
      if (!number(n) || n >= 100000000) return fail(a, v);
      run_time = static_cast<uint32_t>(n);
      ++i;
    } else if (iequals(a, "-path") || iequals(a, "-trc")) {
      if (!v) return fail(a, nullptr);
      // No length limit here, so an overlong path is caught by the check below and not quietly
      // shortened to a different directory.
      std::string d = str_n_cpy_cut_dq(*v, SIZE_MAX);
      bool is_path = iequals(a, "-path");
      // The data directory stays below QLX_data, the trace directory below QLX_log.
      if (d.empty() || d.size() > kDirMax || !confined(d, is_path ? data : log)) {
        return fail(a, v);
      }
      (is_path ? path_dir : trace_dir) = d;
      ++i;
    } else if (iequals(a, "-log")) {
      if (!v) return fail(a, nullptr);
      if (!number(n) || n < 1 || n > 8192) return fail(a, v);
      // Given in units of 1024 bytes: 8192 allows a log file of 8388608 bytes.
      log_limit = static_cast<long long>(n) * 1024;
      ++i;
    } else if (iequals(a, "-gen")) {
      if (!v) return fail(a, nullptr);
      // Counts generation 0 as well: 3 means base.0 to base.2.
      if (!number(n) || n < 1 || n > 9) return fail(a, v);
      generations = static_cast<int>(n);
      ++i;
    } else if (iequals(a, "-info")) {
      if (!v) return fail(a, nullptr);
      if (v->size() > 64) return fail(a, v);
      info = *v;
      ++i;
    } else if (iequals(a, "-debug")) {
      debug = true;
    } else if (iequals(a, "-debug2")) {
      debug2 = true;
    } else if (iequals(a, "-cui")) {
      cui = true;
    }
  }
  int line = 0;
  bool bad = false;
  if (!have_dev) {
    eset_freemsg(line++, quoted("-dev test-device-name") + " Parameter Not Found");
    bad = true;
  }
  if (!have_lv) {
    eset_freemsg(line++, quoted("-lv 0-3") + " Parameter Not Found");
    bad = true;
  }
  // The trace directory falls back to QLX_log and, if that is unset or too long, to the data
  // directory further down, which is why path_dir has to be settled in between.
  if (trace_dir.empty() && log && log->size() <= kDirMax) trace_dir = *log;
  if (path_dir.empty()) {
    if (!data || data->empty()) {
      eset_freemsg(line++, quoted("-parh directry-name") + " Parameter Not Found");
      bad = true;
    } else if (data->size() > kDirMax) {
      eset_freemsg(line++, quoted("-parh directry-name") + " Parameter Length Error");
      bad = true;
    } else {
      path_dir = *data;
    }
  }
  if (trace_dir.empty()) trace_dir = path_dir;
  if (bad) {
    eset_etitle("Indispensable parameter : \"-dev\", \"-lv\", \"-path\" Not Found");
    return -1;
  }
  const char* m = patrol() ? "p" : "o";
  // The letter keeps the logs of the two modes apart: trace_dir /log and log_base x give
  // /log/xot_log, or /log/xpt_log in patrol mode. output_logfile adds the generation number.
  trace_file = format("%s/%s%s%s%s", trace_dir.c_str(), env.log_base.c_str(), m, "t_", "log");
  debug_file = format("%s/%s%s%s%s", trace_dir.c_str(), env.log_base.c_str(), m, "d_", "log");
  return 0;
}

int Runtime::tp_init(const std::vector<std::string>& args, const std::string& env_name,
                     const std::string& online_msgs, const std::string& patrol_msgs) {
  install_cancel_handler();
  // The names go into every record header, the setup error report's included.
  module_name = get_module_name(args.empty() ? std::string() : args[0]);
  // The writer refuses empty names, so "?" and a blank stand in for them.
  writer_.setup(module_name.empty() ? std::string_view("?") : std::string_view(module_name), " ");
  // The mode comes first: every record from here on follows it, a setup error report's
  // included (patrol mode sends no progress record).
  mode = get_test_level(args);
  // Cleared between the steps so that a setup report shows only the reason of the step that
  // failed.
  eset.clear();
  if (read_env_file(args, env_name) != 0) setup_failure(args);
  progress_init();
  // With -vl the program ends here, after the env file but before the options are checked, so -dev
  // and -lv are not needed.
  transmit_module_vl(args);
  phase = 0;
  transmit_progress(0, 0, 0, 1, create_progress_msg());
  // Room for 1024 allocations at a time; a further one returns null until something is freed.
  if (tp_area_ctl(1, 1024) != 0) {
    eset_freemsg(0, "area table create error");
    setup_failure(args);
  }
  eset.clear();
  if (read_common_options(args) != 0) setup_failure(args);
  int lv = level < 0 || level > 3 ? 0 : level;
  for (long long p = 0; p < env.phase_count && p < 16; ++p) {
    // The file holds milliseconds and the sleep takes microseconds: 20 becomes 20000. The level
    // must be known by now, so this follows the options.
    phase_wait_us[p] = env.waits[p][lv] * 1000;
  }
  eset.clear();
  // Uses path_dir and the mode, both settled by read_common_options.
  if (get_msgtbl(patrol() ? patrol_msgs : online_msgs) != 0) {
    eset_freemsg(0, "message table not found");
    setup_failure(args);
  }
  return 0;
}

int Runtime::tp_term(int end_code) {
  phase = 1;
  // Only a good end in mode 1 and a skip are reported here. Errors, aborts, cancels and an expired
  // run time have sent their status record where they arose, and a second one must not follow.
  if (end_code == kEndOk && mode == 1) {
    transmit_status(kEndOk, kFlagNextLbaValid, next_lba, std::nullopt);
    if (hooks_.write_lba_file) hooks_.write_lba_file();
  } else if (end_code == kEndSkip) {
    transmit_status(kEndSkip, 0, 0, std::nullopt);
  }
  if (hooks_.close_device) hooks_.close_device();
  device_fd = 0;
  areas_.free_all();
  return end_code;
}

void Runtime::poll_cancel() {
  // While a status record is being written the cancel stays pending; acting on it would start a
  // second status record inside the first.
  if (!g_cancel_requested || status_writing) return;
  if (hooks_.cancel) {
    // Reset before the call, so a cancel that arrives while the hook runs is seen at the next
    // poll.
    g_cancel_requested = 0;
    hooks_.cancel();
    return;
  }
  sigint_terminate();
}

// The device is closed before the status goes out. A cancel counts as an orderly end, so the exit
// status is 0.
void Runtime::sigint_terminate() {
  printfx_msg(kTableMsg | kLog1 | kTrace | kDebug, "Ixx90", {module_name});
  if (hooks_.close_device) hooks_.close_device();
  device_fd = 0;
  transmit_status(kEndCancel, kFlagNextLbaValid, next_lba, std::nullopt);
  if (hooks_.write_lba_file) hooks_.write_lba_file();
  finish(0);
}

// ---------------------------------------------------------------------------------------
// Messages

bool Runtime::wants(unsigned flags) const {
  // Changes only the local copy of the flags; the print functions clear the debug bit again
  // themselves before they call emit.
  if (!debug) flags &= ~kDebug;
  return (flags & (kLog1 | kLog2 | kTrace | kDebug)) != 0;
}

int Runtime::emit(unsigned flags, std::string_view msgno, std::string_view text) {
  // Taken once, so the file lines and the records of one message carry the same time.
  std::string stamp = create_date_times();
  if ((flags & kTrace) && !trace_file.empty()) output_logfile(trace_file, stamp, msgno, text);
  if ((flags & kDebug) && !debug_file.empty()) output_logfile(debug_file, stamp, msgno, text);
  if (flags & kLog1) transmit_log(1, msgno, stamp, text);
  if (flags & kLog2) transmit_log(2, msgno, stamp, text);
  return 0;
}

int Runtime::printfx(unsigned flags, const char* fmt, ...) {
  if (!debug) flags &= ~kDebug;
  // Checked before formatting, so switched-off debug output costs little. Returning 0 here means
  // nothing was to be done, not that something was written.
  if (!wants(flags)) return 0;
  if (!(flags & kFreeText)) return -1;
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  return printfx_text(flags, text);
}

// Takes finished text, so a percent sign in it is not read as a format.
int Runtime::printfx_text(unsigned flags, std::string_view text) {
  if (!debug) flags &= ~kDebug;
  if (!wants(flags)) return 0;
  if (text.size() > kFormatMax) text = text.substr(0, kFormatMax);
  if (text.size() > kMessageMax) return -1;
  return emit(flags, "00000", text);
}

// Returns -1 for an unknown number or a text over the limit, and nothing is written then.
int Runtime::printfx_msg(unsigned flags, std::string_view msgno,
                         const std::vector<std::string>& args) {
  if (!debug) flags &= ~kDebug;
  if (!wants(flags)) return 0;
  const std::string* fmt = cv_msgno2fmt(msgno);
  if (!fmt) return -1;
  std::string text = format_table_text(*fmt, args);
  if (text.size() > kFormatMax) text.resize(kFormatMax);
  if (text.size() > kMessageMax) return -1;
  text += '\n';
  return emit(flags, renumber(msgno, patrol()), text);
}

int Runtime::get_msgtbl(const std::string& file) {
  return msgs_.load(path_dir + "/" + file) ? 0 : -1;
}

std::string Runtime::create_date_times() const { return time_stamp(hooks_.now_us()); }

// Held by pointer, so a returned reference stays good when the list grows. Each base keeps its
// file open between lines.
Runtime::LogFile& Runtime::log_for(const std::string& base) {
  for (auto& l : logs_) {
    if (l->base == base) return *l;
  }
  logs_.push_back(std::make_unique<LogFile>());
  logs_.back()->base = base;
  return *logs_.back();
}

// Losing a log line must not stop a test, so this returns 0 even when the file cannot be opened or
// written.
int Runtime::output_logfile(const std::string& base, std::string_view stamp, std::string_view msgno,
                            std::string_view text) {
  LogFile& lf = log_for(base);
  std::string current = base + ".0";
  std::string line;
  line.reserve(stamp.size() + dev_name.size() + msgno.size() + text.size() + 3);
  line += stamp;
  line += ',';
  line += dev_name;
  line += ',';
  line += msgno;
  line += '.';
  line += text;
  auto id = sys::file_id(current);
  const auto need = static_cast<long long>(stamp.size()) + static_cast<long long>(msgno.size()) +
                    static_cast<long long>(text.size()) + 2;
  // Too large and not there yet take the same path below, which also creates the file. With a
  // limit of 1048576, a size of 1048500 and a need of 80, the sum 1048580 starts a rotation.
  if (id && id->size + need <= log_limit) {
    // Another program may have rotated the file meanwhile: follow the path.
    if (!lf.fd || id->ino != lf.ino || id->dev != lf.dev) {
      auto fd = sys::open_fd(current, O_WRONLY | O_APPEND);
      if (!fd) return 0;  // an unopenable file loses the line
      lf.fd = std::move(*fd);
      lf.dev = id->dev;
      lf.ino = id->ino;
    }
    (void)sys::write_all(lf.fd.get(), line);
    return 0;
  }
  // The starter is told before and after. The end record goes out even if the new file could not
  // be opened, so the pair stays complete.
  transmit_process(kRotationBegins);
  // Let go of the old file before it is renamed or removed; otherwise lines would follow it to its
  // new name.
  lf.fd.reset();
  // The oldest generation goes first (with a single one, that is base.0 itself); failures are
  // not reported: the log goes on in whatever generation 0 is then.
  ::unlink(format("%s.%d", base.c_str(), generations - 1).c_str());
  if (generations > 1) {
    (void)sys::rotate_generations({.name = [&](int n) { return format("%s.%d", base.c_str(), n); },
                                   .oldest = generations - 1});
  }
  auto fd = sys::open_fd(current, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd) {
    // Asked of the descriptor, not the path, because another program could replace the file
    // between the two calls.
    if (auto nid = sys::file_id(fd->get())) {
      lf.dev = nid->dev;
      lf.ino = nid->ino;
    }
    lf.fd = std::move(*fd);
    (void)sys::write_all(lf.fd.get(), line);
  }
  transmit_process(kRotationEnded);
  return 0;
}

void Runtime::memdumpXX(unsigned flags, const uint8_t* data, size_t len) {
  // The dump is only formatted when some output of it is on.
  if (!wants(flags)) return;
  // Each dump line is sent as its own message, line feed included, because a whole dump would
  // exceed the message limit.
  std::string text = memdump_text(data, len);
  size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    printfx_text(flags | kFreeText, std::string_view(text).substr(pos, end - pos));
    pos = end;
  }
}

// ---------------------------------------------------------------------------------------
// Records

int Runtime::transmit_log(int kind, std::string_view msgno, std::string_view stamp,
                          std::string_view text) {
  writer_.log(kind, msgno, stamp, text);
  return 0;
}

int Runtime::transmit_progress(uint32_t el, uint32_t rem, unsigned pct, unsigned state,
                               std::string_view text) {
  if (patrol()) return 0;
  // Remembered so that transmit_status can repeat the last figures in the closing progress record.
  // Patrol mode returns before this and keeps none.
  last_elapsed = el;
  last_remaining = rem;
  last_percent = pct;
  writer_.progress(el, rem, pct, state, text);
  return 0;
}

int Runtime::transmit_status(int end_code, unsigned flags, uint64_t lba,
                             std::optional<std::string_view> report) {
  // Indexed by end code minus 1. Code 4 gives state 5 and "Error Ended"; OK and skip share state
  // 2.
  static constexpr struct {
    unsigned state;
    const char* text;
  } kEnds[] = {{2, "I0399:<<%s No Error>>"},  {3, "I0399:<<%s Canceled>>"},
               {4, "I0399:<<%s Completed>>"}, {5, "I0399:<<%s Error Ended>>"},
               {2, "I0399:<<%s Skipped>>"},   {5, "I0399:<<%s Aborted>>"}};
  if (end_code >= 1 && end_code <= 6) {
    const auto& e = kEnds[end_code - 1];
    // The texts above are fixed formats of this file, each with one %s.
    std::string text = format_table_text(e.text, {module_name});
    transmit_progress(last_elapsed, last_remaining, last_percent, e.state, text);
  }
  // A message armed with kind 4 goes out ahead of the status record. A starter gets it without
  // being asked for an answer; on a console it is shown through the query texts and the answer is
  // ignored.
  if (query_armed) {
    if (!cui) {
      std::vector<std::string> t, c;
      create_operator_msg(n_texts, n_choices, t, c);
      tranmsit_operator(false, t, c);
    } else {
      q_texts = n_texts;
      q_choices = n_choices;
      get_operator_action();
    }
  }
  // From here to the end poll_cancel does nothing, so the record and its trace copy are finished
  // first.
  status_writing = 1;
  std::string text;
  if (report && !report->empty()) {
    text = std::string(*report);
  } else if (end_code == kEndOk || end_code == kEndCancel || end_code == kEndCompleted ||
             end_code == kEndSkip) {
    // NG and abort are left out: without a report they send an empty text, which the record
    // carries as a single blank.
    text = build_summary(end_code);
    flags |= kFlagReport;
  }
  // The record's field holds 32 bits; the disk test keeps its addresses below 2^32, and a
  // larger value would stand there as the last one the field can say, never wrapped round.
  writer_.status(end_code, flags, static_cast<uint32_t>(std::min<uint64_t>(lba, kMaxLba)), text);
  if (!trace_file.empty())
    output_logfile(trace_file, create_date_times(), "RESULT\n", text.empty() ? " " : text);
  status_writing = 0;
  return 0;
}

int Runtime::transmit_process(uint32_t value) {
  writer_.process(value);
  return 0;
}

int Runtime::tranmsit_operator(bool await_answer, const std::vector<std::string>& texts,
                               const std::vector<std::string>& choices) {
  writer_.operator_query(await_answer, texts, choices);
  return 0;
}

// Answers -vl with one version record and ends the program; otherwise it returns without effect.
void Runtime::transmit_module_vl(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (iequals(args[i], "-vl")) {
      writer_.version();
      finish(0);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Allocations and clock

int64_t Runtime::tp_area_ctl(int op, uint64_t arg) {
  // 1 creates the table with arg slots, 2 allocates arg bytes and returns the address as a number
  // (0 on failure), 3 frees the address in arg, 4 frees everything, 5 lists the used slots in the
  // debug log. Other values give -1.
  switch (op) {
    case 1:
      return areas_.create(static_cast<size_t>(arg)) ? 0 : -1;
    case 2:
      return static_cast<int64_t>(
          reinterpret_cast<intptr_t>(areas_.alloc(static_cast<size_t>(arg))));
    case 3: {
      // The address the program was given back by the allocation above.
      // NOLINTNEXTLINE(performance-no-int-to-ptr)
      void* area = reinterpret_cast<void*>(static_cast<intptr_t>(arg));
      return areas_.free(area) ? 0 : -1;
    }
    case 4:
      areas_.free_all();
      return 0;
    case 5: {
      const auto& s = areas_.slots();
      for (size_t i = 0; i < s.size(); ++i) {
        if (s[i].p) {
          printfx(kFreeText | kDebug, "area[%zu] : %p, %zu\n", i, s[i].p, s[i].size);
        }
      }
      return 0;
    }
    default:
      return -1;
  }
}

// Returns 1 once the given seconds have passed since the reference, otherwise 0.
int Runtime::check_timer(int64_t reference_us, int64_t seconds) {
  int64_t now = hooks_.now_us();
  int64_t span = seconds * 1000000;
  if (reference_us <= now) return now - reference_us >= span ? 1 : 0;
  // The reference lies ahead, so the clock was set back. If reference plus interval is less than
  // 300 s away, the timer just counts as expired: 100 s ahead with a 60 s interval makes 160. At
  // 280 s ahead it makes 340, and the run ends as an abort.
  if (reference_us + span < now + 300 * 1000000LL) return 1;
  eset.clear();
  eset.flags = kEsetClockBack;
  put_error_list(2);
  finish(kExitClockBack);
}

// ---------------------------------------------------------------------------------------
// Operator query

int Runtime::set_operator_msg(int kind, int row, std::string_view msgno,
                              const std::vector<std::string>& args) {
  // Two sets of rows exist. Kinds 1, 2 and 3 clear and fill the q_ rows that get_operator_action
  // asks; 4, 5 and 6 do the same for the n_ rows that go out with the status record. Only kind 4
  // arms that message.
  if (kind == 4) {
    for (auto& s : n_texts) s.clear();
    for (auto& s : n_choices) s.clear();
    query_armed = true;
    return 0;
  }
  if (kind == 1) {
    for (auto& s : q_texts) s.clear();
    for (auto& s : q_choices) s.clear();
    return 0;
  }
  if (row < 0 || row > 3 || kind < 2 || kind > 6) return -1;
  const std::string* fmt = cv_msgno2fmt_p(msgno);
  if (!fmt) return -1;
  std::string text = format_table_text(*fmt, args);
  bool choice = kind == 3 || kind == 6;
  // The same widths to which create_operator_msg pads, so its resize never cuts anything.
  if (text.size() > (choice ? 10u : 40u)) text.resize(choice ? 10 : 40);
  switch (kind) {
    case 2:
      q_texts[row] = text;
      break;
    case 3:
      q_choices[row] = text;
      break;
    case 5:
      n_texts[row] = text;
      break;
    case 6:
      n_choices[row] = text;
      break;
  }
  return 0;
}

void Runtime::create_operator_msg(const std::array<std::string, 4>& texts,
                                  const std::array<std::string, 4>& choices,
                                  std::vector<std::string>& out_texts,
                                  std::vector<std::string>& out_choices) const {
  // A row counts as used if it has a character above the blank. Unused rows are left out, so
  // answers count only the used ones: with choices in rows 0 and 2, answer 1 means row 2.
  auto visible = [](const std::string& s) {
    for (unsigned char c : s) {
      if (c > 0x20) return true;
    }
    return false;
  };
  out_texts.clear();
  out_choices.clear();
  for (const auto& t : texts) {
    if (!visible(t)) continue;
    std::string s = t;
    s.resize(40, ' ');
    out_texts.push_back(s);
  }
  for (const auto& c : choices) {
    if (!visible(c)) continue;
    std::string s = c;
    s.resize(10, ' ');
    out_choices.push_back(s);
  }
}

int Runtime::receive_operator() {
  char line[256];
  // The first line is read and dropped; the answer is the fourth character of the second, so
  // "abc2" gives 2. End of input or a line that is too short gives -1.
  if (!std::fgets(line, sizeof line, stdin)) return -1;
  if (!std::fgets(line, sizeof line, stdin)) return -1;
  if (std::strlen(line) < 4) return -1;
  return line[3] - '0';
}

// With a starter, the query goes out as a record and the reply is read from standard input. On a
// console, the question is repeated until a valid choice is typed or the input ends, which gives
// -1.
int Runtime::get_operator_action() {
  std::vector<std::string> t, c;
  create_operator_msg(q_texts, q_choices, t, c);
  if (!cui) {
    tranmsit_operator(true, t, c);
    return receive_operator();
  }
  const std::string dashes(40, '-');
  for (;;) {
    std::printf("\n\n%s\n", dashes.c_str());
    for (const auto& s : t) {
      std::string p = s;
      p.resize(42, ' ');
      std::printf("%s\n", p.c_str());
    }
    std::printf("%s\n==( ", dashes.c_str());
    for (size_t i = 0; i < c.size(); ++i) {
      std::string name = c[i];
      // Cuts the padding off again. Two choices print as "0:YES, 1:NO )==> ".
      auto b = name.find(' ');
      if (b != std::string::npos) name.resize(b);
      std::printf(i + 1 < c.size() ? "%zu:%s, " : "%zu:%s )==> ", i, name.c_str());
    }
    std::fflush(stdout);
    char line[256];
    if (!std::fgets(line, sizeof line, stdin)) return -1;
    size_t len = std::strcspn(line, "\r\n");
    // Exactly one digit below the number of choices is accepted: with two choices "1" passes,
    // while "2" and "01" are asked again.
    if (len == 1 && line[0] >= '0' && static_cast<size_t>(line[0] - '0') < c.size()) {
      return line[0] - '0';
    }
    std::printf("\ninput error...\n");
    std::fflush(stdout);
    hooks_.sleep_us(1000000);
    // Gives a cancel the chance to leave the loop after a wrong entry.
    poll_cancel();
  }
}

}  // namespace qlx::testprog
