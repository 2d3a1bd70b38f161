// Module frame library.
#include "modules/frame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "common/event.h"
#include "common/ini.h"
#include "common/sys.h"
#include "runner/runner.h"

namespace qlx {

namespace {

// Provides what a command-line module shares with others: one command string, settings from ini
// files, a trace, error events, option checks, answers from the get program and checked file
// operations. The constructor only builds the command string; start() must follow, as it reads the
// configuration and then opens the trace that the configuration names. Until the trace is open
// tr() writes nothing and returns -1. Errors are mostly told twice, in detail through tr() and as
// an event through message() or internal(). The free functions at the end convert and compare time
// texts and need no frame.
constexpr size_t kCommandMax = 4095;

using sys::env;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// atoi: leading white space, an optional sign, digits.
int leading_int(std::string_view s) {
  auto r = sys::parse_leading_int(s, INT_MIN, INT_MAX, " \t\n");
  return r ? static_cast<int>(r->value) : 0;
}

// The date form checked by mode 1 and 2: digits and separators up to position 18.
bool date_form_ok(const std::string& t) {
  // The last position looked at is 18, yet 20 characters are required, so something must follow
  // the seconds. Position 10, between date and time, is not examined.
  if (t.size() < 20) return false;
  static const int digits[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
  for (int p : digits)
    if (!is_digit(t[p])) return false;
  return t[4] == '-' && t[7] == '-' && t[13] == ':' && t[16] == ':';
}

// The six fields year, month, day, hour, minute, second compared in order.
int compare_fields(const std::string& a, const std::string& b) {
  static const int at[][2] = {{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}};
  for (auto& f : at) {
    // Both texts must reach at least position 17, or substr throws; param_check runs date_form_ok
    // on its dates before it comes here.
    int x = leading_int(std::string_view(a).substr(f[0], f[1]));
    int y = leading_int(std::string_view(b).substr(f[0], f[1]));
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

// pos may equal s.size(), which gives an empty word, but must not exceed it, or substr throws. A
// blank right at pos also gives an empty word. Characters beyond max are dropped without notice.
std::string frame_word(std::string_view s, size_t pos, size_t max) {
  size_t end = s.find(' ', pos);
  if (end == std::string_view::npos) end = s.size();
  std::string w(s.substr(pos, end - pos));
  if (w.size() > max) w.resize(max);
  return w;
}

bool ModuleFrame::start() {
  // get_config reports its own failure, whereas init_trace returns the word to report and an empty
  // string on success. The order matters because the trace path and sizes come from the
  // configuration.
  if (!get_config()) return false;
  if (std::string w = init_trace(); !w.empty()) {
    internal(w);
    return false;
  }
  return true;
}

ModuleFrame::ModuleFrame(int argc, const char* const* argv) {
  std::vector<std::string> v;
  v.reserve(static_cast<size_t>(std::max(argc, 0)));
  // A null argument becomes an empty one, as a std::string must not be built from a null pointer.
  for (int i = 0; i < argc; ++i) v.emplace_back(argv[i] ? argv[i] : "");
  build(v);
}

ModuleFrame::ModuleFrame(const std::vector<std::string>& argv) { build(argv); }

void ModuleFrame::build(const std::vector<std::string>& argv) {
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) command_ += ' ';
    command_ += argv[i];
    // Arguments start after the program name and one blank: for "logview -f/x" the name has 7
    // characters and args_at_ is 8.
    if (i == 0) args_at_ = command_.size() + 1;
  }
  if (command_.size() > kCommandMax) command_.resize(kCommandMax);
  // With a program name alone args_at_ would lie one past the end, and after the cut above perhaps
  // further; arguments() would then throw from substr instead of giving an empty view.
  if (args_at_ > command_.size()) args_at_ = command_.size();
}

std::string_view ModuleFrame::arguments() const {
  return std::string_view(command_).substr(args_at_);
}

bool ModuleFrame::trend_family() const {
  // The answer depends on the name that get_config picks out of the command string. It chooses the
  // event family and the trace file.
  return modulename_.find("trendcollect") != std::string::npos ||
         modulename_.find("trendshow") != std::string::npos;
}

int ModuleFrame::message(Msg m, const std::string& arg) {
  const bool trend = trend_family();
  // The family is the front of the event code, so an opening error is E0421 for logview and E0521
  // for the trend modules.
  const char* fam = trend ? "E05" : "E04";
  switch (m) {
    case Msg::Open:
      return event("%s21:The file opening error was detected.<<(File name:%s)>>\n", fam,
                   arg.c_str());
    case Msg::Read:
      return event("%s23:The file read error was detected.<<(File name:%s)>>\n", fam, arg.c_str());
    case Msg::Write:
      return event("%s24:The file write error was detected.<<(File name:%s)>>\n", fam, arg.c_str());
    case Msg::Internal:
      return event("%s36:Internal contradiction was detected.<<(%s)>>\n", fam, arg.c_str());
    case Msg::Memory:
      // Outside the trend family a memory error raises no event and only returns -1.
      if (!trend) return -1;
      return event("E0533:It failed in the area securing.<<>><<>>\n");
  }
  return -1;
}

bool ModuleFrame::get_config() {
  config_ = TmpConfig{};
  for (const char* name : {"logview", "trendcollect", "trendshow"}) {
    // The blank after the name means that a name ending the command string is not recognised. The
    // first name in the list that is found wins.
    if (command_.find(std::string(name) + " ") != std::string::npos) {
      modulename_ = name;
      break;
    }
  }
  auto cfg = env("QLX_config");
  if (!cfg || cfg->size() > 502) {
    internal("QLX_config");
    return false;
  }
  const std::string mb = *cfg + "/config_mb";
  const std::string common = *cfg + "/common.ini";
  auto geti = [](const char* sec, const char* key, long def, const std::string& path) {
    return static_cast<int>(GetPrivateProfileInt(sec, key, def, path));
  };
  config_.error_retry_count = geti("ERROR_RETRY", "COUNT", 0, mb);
  config_.error_retry_interval = geti("ERROR_RETRY", "INTERVAL", 300, mb);
  config_.trace_max_size = geti("TRACE", "MAX_SIZE", 131072, mb);
  config_.trace_max_num = geti("TRACE", "MAX_NUM", 5, mb);
  config_.trace_level = geti("TRACE", "LEVEL", 1, mb);
  config_.snmp_timeout = geti("SNMP", "timeout", 30, common);
  config_.snmp_retry = geti("SNMP", "retry", 5, common);
  config_.stat_fan = geti("STATLIST", "FAN", 0, common);
  config_.stat_temp = geti("STATLIST", "TEMP", 0, common);
  config_.stat_volt = geti("STATLIST", "VOLT", 0, common);
  config_.stat_cpu = geti("STATLIST", "CPU", 0, common);
  config_.stat_dimm = geti("STATLIST", "DIMM", 0, common);
  config_.stat_qrn = geti("STATLIST", "QRN", 0, common);
  config_.stat_kwi = geti("STATLIST", "KWI", 0, common);
  // This choice needs modulename_, so it must stay after the search of the command string above.
  if (trend_family())
    config_.trace_file = GetPrivateProfileString("TRACE", "PROG_FILE_NAME", "prog_mb.trc", mb, 32);
  else
    config_.trace_file = GetPrivateProfileString("TRACE", "ANA_FILE_NAME", "ana_mb.trc", mb, 32);
  config_.file_list =
      GetPrivateProfileString("FILELIST", "FILE_NAME", "file_list_norvelle", mb, 32);
  config_.mmb_community =
      GetPrivateProfileString("SNMP", "MMB_COMMUNITY", kDefaultMmbCommunity, common, 512);
  config_.qag_community =
      GetPrivateProfileString("SNMP", "QAG_COMMUNITY", kDefaultQagCommunity, common, 512);
  return true;
}

// ---------------------------------------------------------------------------------------
// Trace

int ModuleFrame::trace_init(const std::string& path, size_t slot_size, size_t slot_count) {
  if (slot_size == 0 || slot_count == 0) return -1;
  if (trace_.init(path, trace_presets::module_frame(slot_size, slot_count)) != 0) return -1;
  trace_path_ = path;
  // Set only once init has succeeded; tr(), trflush() and endtrace() do nothing while it is false.
  traceflag_ = true;
  return 0;
}

std::string ModuleFrame::init_trace() {
  auto log = env("QLX_log");
  if (!log) return "QLX_log";
  std::string path = *log + "/" + config_.trace_file;
  if (path.size() > 511) return "QLX_log";
  // A negative setting becomes 0, which trace_init refuses. Cast directly, it would turn into a
  // huge size.
  size_t size = config_.trace_max_size > 0 ? static_cast<size_t>(config_.trace_max_size) : 0;
  size_t count = config_.trace_max_num > 0 ? static_cast<size_t>(config_.trace_max_num) : 0;
  if (trace_init(path, size, count) != 0) return "Trace init";
  return {};
}

int ModuleFrame::tr(const char* fmt, ...) {
  if (!traceflag_) return -1;
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  // The finished text goes through "%s" so that a percent sign inside it is not read as a format
  // again. A failed write ends the trace, and later calls return -1 at once.
  if (trace_.printf("%s", text.c_str()) != 0) {
    endtrace();
    return -1;
  }
  return 0;
}

int ModuleFrame::trflush() {
  if (!traceflag_) return -1;
  if (trace_.flush() != 0) {
    endtrace();
    return -1;
  }
  return 0;
}

void ModuleFrame::endtrace() {
  if (!traceflag_) return;
  // The flag is cleared before the trace ends, so a second call returns early and the trace is not
  // ended twice.
  traceflag_ = false;
  trace_.end();
}

// ---------------------------------------------------------------------------------------
// Options

int ModuleFrame::get_command(TmpOptions& o, int mode) {
  const std::string_view args = arguments();
  // The origin is tested before any option is stored, so on this error o and modelname_ stay as
  // they were.
  if (args.find("-olaunch") == std::string_view::npos) {
    tr("[comlib] Error:The specification of start origin is not \"launch.\".\n");
    tr("[comlib] Error:-o parameter was invalid.\n");
    internal("Launch parameter");
    trflush();
    return 1;
  }
  // Resets the name for this scan; get_model_string treats "UNKNOWN" as having no model.
  modelname_ = "UNKNOWN";
  for (size_t i = 0; i < args.size(); ++i) {
    // A dash that ends the text has no letter after it. For the others v is at most args.size(),
    // which frame_word accepts.
    if (args[i] != '-' || i + 1 >= args.size()) continue;
    const char c = args[i + 1];
    const size_t v = i + 2;
    switch (c) {
      case 'E':
        o.end = frame_word(args, v, 127);
        break;
      case 'S':
        o.start = frame_word(args, v, 127);
        break;
      case 'd':
        o.device = frame_word(args, v, 127);
        break;
      case 'f':
        o.file = frame_word(args, v, 127);
        break;
      case 'l':
        o.location = frame_word(args, v, 127);
        break;
      case 'M':
        if (args.size() - v <= 63) modelname_ = frame_word(args, v, 63);
        break;
      case 't':
        o.number = leading_int(args.substr(v));
        break;
      // Option values are scanned as well: in "-S2026-01-05" the inner dashes are followed by
      // digits and end up here without effect. So does the "-o" of the start origin.
      default:
        break;
    }
  }
  // The result is kept so that the trace lines of a failed check are flushed before returning.
  int r = param_check(o.start, o.end, mode);
  trflush();
  return r;
}

int ModuleFrame::param_check(const std::string& start, const std::string& end, int mode) {
  // Returns 1 in each case, so a caller can return its result directly. Modes other than 1 and 2
  // check nothing and give 0.
  auto fail = [this](const char* a, const char* b) {
    tr("[comlib] Error:%s\n", a);
    tr("[comlib] Error:%s\n", b);
    internal("Time parameter");
    return 1;
  };
  auto missing = [&] {
    return fail("The mistake is found in the argument.", "The date parameter was not found.");
  };
  auto bad = [&] {
    return fail("The date is not a form of yyyy-mm-ddThh:mm:dd +09:00.",
                "The date format was illegal.");
  };
  if (mode == 1) {
    if (start.empty()) return missing();
    if (!date_form_ok(start)) return bad();
    return 0;
  }
  if (mode == 2) {
    if (start.empty() || end.empty()) return missing();
    if (!date_form_ok(start) || !date_form_ok(end)) return bad();
    // Equal dates pass; only an end before the start is refused.
    if (compare_fields(end, start) < 0)
      return fail("The specified end date is the past from the beginning date.",
                  "Fdate was larger than Tdate.");
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    // The seconds are set to 59 so that the whole current minute is allowed. At 10:15:20 a start
    // of 10:15:50 passes and 10:16:00 is refused. The clock is local time, and an offset in the
    // option is not considered.
    std::string minute = format("%04d-%02d-%02dT%02d:%02d:59", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min);
    if (compare_fields(start, minute) > 0)
      return fail("The date will be set in the future.", "Fdate will be set in the future.");
    return 0;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// get

ModuleFrame::GetAnswer ModuleFrame::run_get(const char* word, const char* file, size_t bin_max,
                                            const char* file_word, const char* get_word) {
  GetAnswer a;
  auto bin = env("QLX_bin");
  if (!bin || bin->size() > bin_max) {
    internal("QLX_bin");
    return a;
  }
  auto temp = env("QLX_temp");
  if (!temp || temp->size() >= 500) {
    internal("QLX_temp");
    return a;
  }
  // An answer file of this run's own (never one that another run at the same time could
  // remove or fill), made afresh and never through a link; removed again at the end.
  std::string out = *temp + "/" + file + ".XXXXXX";
  // mkostemp writes the chosen name over the X's, so out then holds the real path for the messages
  // and the removal.
  const int fd = ::mkostemp(out.data(), O_CLOEXEC);
  if (fd < 0) {
    tr("[comlib] Error:%s cannot be created (errno=%d)\n", out.c_str(), errno);
    internal(file_word);
    return a;
  }
  sys::UniqueFd answer(fd);
  // Removes the file on each return below. It holds a reference to out, which is declared earlier
  // and so outlives it.
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{out};
  const std::string prog = *bin + "/get";
  SpawnOptions so;
  so.stdout_fd = answer.get();
  SpawnResult r = spawn_and_wait(prog, {prog, word}, so);
  if (r.terminated) {
    // SIGTERM came while get ran: get has had its SIGTERM; the program now gets its own,
    // with the disposition it had before the wait.
    tr("[comlib] Error:SIGTERM was received while get ran.\n");
    ::raise(SIGTERM);
  }
  a.ran = true;
  // An exit code is only meaningful when the wait itself worked; otherwise -1 stands for the
  // failure.
  a.status = r.failure == SpawnResult::Failure::None ? r.exit_code() : -1;
  if (r.failure != SpawnResult::Failure::None || r.exec_failed || !WIFEXITED(r.status) ||
      a.status != 0) {
    tr("[comlib] Error:The get-command was failed. (line:%s %s > %s)\n", prog.c_str(), word,
       out.c_str());
    internal(get_word);
    // Callers take status 0 as success, so a failure that left 0 behind is turned into -1.
    a.status = a.status == 0 ? -1 : a.status;
    return a;
  }
  // What get wrote, read from the start of the file it wrote to.
  char buf[65];
  auto got = sys::pread_full(answer.get(), buf, sizeof buf, 0);
  if (!got) {
    internal(file_word);
    return a;
  }
  const size_t n = *got;
  // An empty or too long answer leaves file_ok as it was, and the callers report that themselves.
  // A zero byte inside an accepted answer ends the text.
  if (n >= 1 && n <= 63) {
    a.file_ok = true;
    a.text.assign(buf, n);
    size_t nul = a.text.find('\0');
    if (nul != std::string::npos) a.text.resize(nul);
  }
  return a;
}

int ModuleFrame::get_model(std::string& out) {
  // The first result is kept, a failure included, so get runs at most once per frame for the
  // model.
  if (model_) {
    out = model_->second;
    return model_->first;
  }
  GetAnswer a = run_get("MODEL", "anagetmodel", 1525, "MODEL file", "get MODEL");
  int result = -1;
  std::string model;
  if (a.ran && a.status == 0) {
    if (a.file_ok && a.text.size() >= 3 && a.text.size() <= 63) {
      // Only the first line counts. Without a line end find_first_of gives npos and the whole text
      // is taken.
      model = a.text.substr(0, a.text.find_first_of("\r\n"));
      result = 0;
    } else {
      tr("[comlib] Error:The get-data was invalided.\n");
      internal("get MODEL");
    }
  }
  model_.emplace(result, model);
  out = model;
  return result;
}

int ModuleFrame::get_mmb_ip(std::string& out) {
  GetAnswer a = run_get("MMB_IP", "anagetmmbip", 1524, "MMB_IP file", "get MMB_IP");
  // Set before the checks, so every path that finds no usable text leaves this value in out.
  out = "UNKNOWN\n";
  if (!a.ran || a.status != 0) return 1;
  if (!a.file_ok) {
    tr("[comlib] Error:The get-data was invalided.\n");
    internal("get MMB_IP");
    return 1;
  }
  if (a.text.size() >= 7 && a.text.size() <= 63)
    out = a.text.substr(0, a.text.find_first_of("\r\n"));
  return 0;
}

bool ModuleFrame::get_model_string(std::string& out, size_t size) const {
  // One place beyond the name is required: a name of 7 characters needs a size of at least 8.
  if (modelname_.size() < 3 || modelname_.size() + 1 > size || modelname_ == "UNKNOWN")
    return false;
  out = modelname_;
  return true;
}

bool ModuleFrame::get_config_profile_string(const std::string& section, const std::string& key,
                                            std::string& out, size_t size) const {
  auto cfg = env("QLX_config");
  if (!cfg) return false;
  // "ERROR" is handed in as the default to recognise a missing key. A key whose value is that very
  // word also counts as missing, and out is then left untouched.
  std::string v = GetPrivateProfileString(section, key, "ERROR", *cfg + "/config_mb", size);
  if (v == "ERROR") return false;
  out = v;
  return true;
}

// ---------------------------------------------------------------------------------------
// Checked file operations

FilePtr ModuleFrame::fopen_ex(const char* path, const char* mode, int tries, int seconds) {
  if (!path) {
    internal("File name");
    return nullptr;
  }
  // The added "e" opens the file close-on-exec, so programs started later do not inherit it: "r"
  // becomes "re".
  std::string m = std::string(mode) + "e";
  for (int attempt = 0;; ++attempt) {
    if (std::FILE* f = std::fopen(path, m.c_str())) return FilePtr(f);
    // tries counts the repeats after the first attempt, so 2 means up to three attempts. Leaving
    // here avoids a sleep after the last one.
    if (attempt >= tries) break;
    tr("[comlib] Info:retry count %d\n", attempt + 1);
    tr("[comlib] Info:sleep %dsec\n", seconds);
    if (seconds > 0) sys::sleep_for(std::chrono::seconds(seconds));
  }
  tr("[comlib] Error:fopen() was failure.\n");
  message(Msg::Open, path);
  return nullptr;
}

namespace {

// The checks come before io() is called, so a null pointer is reported and never reaches the
// stream functions. The result is 1 for success and 0 for each failure.
template <typename Io>
int checked_io(ModuleFrame& f, const void* buf, size_t unit, size_t count, std::FILE* fp,
               bool write, Io io) {
  if (!fp) {
    f.tr("[comlib] Error:Pointer was invalid.\n");
    f.internal("File pointer");
    return 0;
  }
  if (!buf) {
    f.tr("[comlib] Error:Buffer address was invalid.\n");
    f.internal("Buffer address");
    return 0;
  }
  if (unit == 0 || count == 0) {
    f.tr("[comlib] Error:Number of bytes was invalid.\n");
    f.internal(unit == 0 ? "Read size" : "Read count");
    return 0;
  }
  // A short transfer is a failure, so reaching the end of the file before count is reported as a
  // read error too.
  if (io() != count) {
    if (write) {
      f.tr("[comlib] Error:WriteFile() was failure.\n");
      // Only the stream is known at this point, so the event cannot name the file.
      f.message(ModuleFrame::Msg::Write, "Unknown");
    } else {
      f.tr("[comlib] Error:fread() was failure.\n");
      f.message(ModuleFrame::Msg::Read, "Unknown");
    }
    return 0;
  }
  return 1;
}

}  // namespace

int ModuleFrame::fread_ex(void* buf, size_t unit, size_t count, std::FILE* fp) {
  return checked_io(*this, buf, unit, count, fp, false,
                    [&] { return std::fread(buf, 1, count, fp); });
}

int ModuleFrame::fwrite_ex(const void* buf, size_t unit, size_t count, std::FILE* fp) {
  return checked_io(*this, buf, unit, count, fp, true,
                    [&] { return std::fwrite(buf, 1, count, fp); });
}

// ---------------------------------------------------------------------------------------

time_t tmp_make_time(std::string_view text) {
  if (text.size() < 19) return -1;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so a text starting with "2026-12" gives 126
  // and 11.
  tm.tm_year = leading_int(text.substr(0, 4)) - 1900;
  tm.tm_mon = leading_int(text.substr(5, 2)) - 1;
  tm.tm_mday = leading_int(text.substr(8, 2));
  tm.tm_hour = leading_int(text.substr(11, 2));
  tm.tm_min = leading_int(text.substr(14, 2));
  tm.tm_sec = leading_int(text.substr(17, 2));
  // The text is taken as local standard time; an offset written after the seconds is not read.
  tm.tm_isdst = 0;
  return std::mktime(&tm);
}

std::optional<CtimeFields> ctime_fields(std::string_view text) {
  std::string* fields[5];
  CtimeFields f;
  fields[0] = &f.weekday;
  fields[1] = &f.month;
  fields[2] = &f.day;
  fields[3] = &f.time;
  fields[4] = &f.year;
  size_t pos = 0;
  for (std::string* field : fields) {
    size_t b = text.find_first_not_of(" \t\n", pos);
    // Fewer than five words give nullopt, while words after the fifth are ignored. "Thu Dec 17
    // 14:14:02 2026" fills all five fields in order.
    if (b == std::string_view::npos) return std::nullopt;
    size_t e = text.find_first_of(" \t\n", b);
    if (e == std::string_view::npos) e = text.size();
    field->assign(text.substr(b, e - b));
    pos = e;
  }
  return f;
}

time_t tmp_make_time2(std::string_view text) {
  auto f = ctime_fields(text);
  if (!f) return -1;
  const int mon = tmp_get_month(f->month);
  int h = 0, m = 0, s = 0;
  char c1 = 0, c2 = 0;
  // The separators are read as characters and then compared, so "14.14.02" is refused although it
  // yields five values.
  if (mon < 0 || std::sscanf(f->time.c_str(), "%d%c%d%c%d", &h, &c1, &m, &c2, &s) != 5 ||
      c1 != ':' || c2 != ':')
    return -1;
  auto day = sys::parse_int(f->day, 1, 31);
  auto year = sys::parse_int(f->year, 1900, 9999);
  if (!day || !year) return -1;
  std::tm tm{};
  tm.tm_year = static_cast<int>(*year) - 1900;
  // tmp_get_month counts from 1, std::tm from 0.
  tm.tm_mon = mon - 1;
  tm.tm_mday = static_cast<int>(*day);
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = 0;
  return std::mktime(&tm);
}

namespace {

int compare_fields(const CtimeFields& a, const CtimeFields& b) {
  // Tells only same (0) from different (1), not which is earlier. The day is compared as a number
  // so that "5" equals "05"; the other fields must match as text.
  const bool same = a.weekday == b.weekday && a.month == b.month &&
                    leading_int(a.day) == leading_int(b.day) && a.time == b.time &&
                    a.year == b.year;
  return same ? 0 : 1;
}

}  // namespace

int tmp_diff_time1(std::string_view a, std::string_view b) {
  auto fa = ctime_fields(a);
  auto fb = ctime_fields(b);
  if (!fa || !fb) return -1;
  return compare_fields(*fa, *fb);
}

int tmp_diff_time2(std::string_view iso, std::string_view b) {
  auto fb = ctime_fields(b);
  time_t t = tmp_make_time(iso);
  // -1 means that one of the texts could not be used, as distinct from 0 for equal and 1 for
  // different.
  if (!fb || t == -1) return -1;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  // Written in the field order ctime_fields expects. %d pads the day with a zero where ctime uses
  // a blank, which the numeric comparison of the day evens out.
  std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tm);
  auto fa = ctime_fields(buf);
  if (!fa) return -1;
  return compare_fields(*fa, *fb);
}

int convert_byte_data_to_decimal_i(const void* bytes, size_t length) {
  unsigned char buf[36] = {};
  // The zeroed buffer makes short input valid and turns null into 0. Only the first sizeof(int)
  // bytes count, in the machine's byte order: 2C 01 gives 300 on a little-endian machine.
  if (bytes != nullptr) std::memcpy(buf, bytes, std::min(length, sizeof buf));
  int v = 0;
  std::memcpy(&v, buf, sizeof v);
  return v;
}

int tmp_get_month(std::string_view text) {
  static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Only the first three letters are compared, with case: "December" gives 12, "dec" gives -1.
  for (int i = 0; i < 12; ++i)
    if (text.substr(0, 3) == names[i] && text.size() >= 3) return i + 1;
  return -1;
}

}  // namespace qlx
