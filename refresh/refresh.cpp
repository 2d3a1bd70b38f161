// The configuration update controller and its starter (see refresh.h).
#include "refresh/refresh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/lock.h"
#include "common/proc_identity.h"
#include "common/subprocess.h"
#include "common/sys.h"
#include "devconf/progress.h"

namespace qlx::devconf {

namespace {

using std::chrono::seconds;

constexpr size_t kFieldMax = 2047;
constexpr size_t kTypeMax = 29;
constexpr size_t kIniMaxBytes = 16 << 20;
// A comparison whose step has no time-out of its own gets this many seconds.
constexpr long kCompareLimitSeconds = 600;
constexpr const char* kCommandName = "devconf_refresh";
constexpr const char* kProcessName = "update";
// Steps left behind by a dead update get this long after SIGTERM, and as long again after
// SIGKILL, to be gone.
constexpr auto kLeftoverGrace = std::chrono::seconds(10);

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes a file; a missing file is fine.
bool remove_file(Utl& utl, const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  utl.dbg(1, "devconf_refresh,unlink(%s) errno=%d\n", path.c_str(), errno);
  return false;
}

long number_field(const std::string& text) {
  auto n = sys::parse_int(text, 0, std::numeric_limits<long>::max());
  return n ? static_cast<long>(*n) : 0;
}

// Starts a child with SIGTERM blocked until its pid is held by the Child (the child itself
// starts with an empty signal mask).
sys::Result<proc::Child> spawn_blocked(const proc::Spec& spec) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &term, &old);
  auto child = proc::spawn(spec);
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  return child;
}

std::string rtrim_blanks(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The live processes of session `sid`, this process left out.
std::vector<pid_t> session_members(pid_t sid) {
  std::vector<pid_t> out;
  for (const ProcessInfo& p : list_processes())
    if (p.sid == sid && !p.defunct && p.pid != ::getpid()) out.push_back(p.pid);
  return out;
}

// Sends sig to pid only while it is still a member of session sid: the pidfd holds that very
// process, so a pid that has been used again meanwhile is never signalled.
void signal_member(pid_t pid, pid_t sid, int sig) {
  auto fd = proc::open_pidfd(pid);
  if (!fd) return;
  auto p = process_info(pid);
  if (!p || p->sid != sid) return;
  (void)proc::send_signal(fd->get(), sig);
}

// Signals every member of the session until none is left or the deadline passes; true when
// none is left.
bool signal_session(pid_t sid, int sig, proc::Clock::time_point deadline) {
  for (;;) {
    std::vector<pid_t> members = session_members(sid);
    if (members.empty()) return true;
    if (proc::Clock::now() >= deadline) return false;
    for (pid_t pid : members) signal_member(pid, sid, sig);
    sys::sleep_until(std::min(proc::Clock::now() + std::chrono::milliseconds(100), deadline));
  }
}

// The key of a KEY=value line: the text before the first "=", without blanks around it.
std::string_view line_key(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view k = line.substr(0, eq);
  while (!k.empty() && (k.front() == ' ' || k.front() == '\t')) k.remove_prefix(1);
  while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.remove_suffix(1);
  return k;
}

}  // namespace

// ====================================================================== step table

std::optional<StepRecord> parse_step_line(std::string_view line) {
  std::string text(line);
  trim(text);
  if (text.empty() || text[0] == '#') return std::nullopt;
  auto f = get_csv_data(text, 7, kFieldMax);
  for (size_t i = 3; i < 7; ++i) trim(f[i]);
  StepRecord s;
  s.timeout = number_field(trimmed(f[0]));
  s.weight = number_field(trimmed(f[1]));
  s.cancel_wait = number_field(trimmed(f[2]));
  s.condition = f[3];
  s.command = f[4];
  s.ini = f[5];
  s.type = f[6].substr(0, kTypeMax);
  return s;
}

std::optional<std::vector<StepRecord>> read_step_table(Utl& utl, const std::string& path) {
  FileStream in;
  if (utl.file_open(in, OpenMode::Read, path, false, NameKind::Path) != OpenResult::Ok) {
    utl.dbg(1, "read_step_table,%s cannot be opened\n", path.c_str());
    return std::nullopt;
  }
  std::vector<StepRecord> steps;
  std::string line;
  size_t number = 0;
  for (;;) {
    ReadResult r = utl.file_read(line, in, ReadLines::All);
    if (r == ReadResult::End) break;
    ++number;
    if (r == ReadResult::Error) {
      utl.out_message("E0270:Failed to open <<%s>> file.\n", path.c_str());
      return std::nullopt;
    }
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.size() > kStepLineMax) {
      utl.dbg(1, "read_step_table,%s line %zu is longer than %zu characters\n", path.c_str(),
              number, kStepLineMax);
      utl.out_message("E0270:Failed to open <<%s>> file.\n", path.c_str());
      return std::nullopt;
    }
    if (auto s = parse_step_line(line)) steps.push_back(std::move(*s));
  }
  if (steps.empty()) {
    utl.dbg(1, "read_step_table,%s holds no step\n", path.c_str());
    return std::nullopt;
  }
  return steps;
}

// ====================================================================== step types

bool type_fits(std::string_view type, std::string_view keyword) {
  return type.size() <= keyword.size() && keyword.substr(0, type.size()) == type;
}

CopyRule copy_rule(std::string_view type) {
  if (type_fits(type, "COLLECTOR")) return CopyRule::Collector;
  if (type_fits(type, "ANALYZER")) return CopyRule::Analyzer;
  if (type_fits(type, "PKGLISTER")) return CopyRule::PkgLister;
  if (type_fits(type, "TREECREATOR")) return CopyRule::TreeCreator;
  if (type_fits(type, "COORDINATOR")) return CopyRule::Coordinator;
  return CopyRule::None;
}

std::vector<std::string> step_arguments(std::string_view type, bool mb,
                                        const std::string& copy_path) {
  if (type_fits(type, "COORDINATOR")) return {"-I", copy_path};
  if (type_fits(type, "PKGLISTER")) return {"-i", copy_path};
  if (mb && (type_fits(type, "COLLECTOR") || type_fits(type, "ANALYZER")))
    return {"-mb", "-i", copy_path};
  return {"-i", copy_path};
}

// ====================================================================== step INI copy

IniCopy make_ini_copy(std::string_view ini_text, std::string_view type, const CopyDirs& dirs) {
  struct Token {
    std::string_view name;
    const std::optional<std::string> value;
    bool data;
  };
  const std::string data_mb = side_dir(dirs.data, Side::MB);
  const Token tokens[] = {
      {"%QLX_bin%", dirs.bin, false},  {"%QLX_config%", dirs.config, false},
      {"%QLX_data%", dirs.data, true}, {"%QLX_temp%", dirs.temp, false},
      {"%QLX_log%", dirs.log, false},  {"%QLX_update%", dirs.update, false},
  };
  const CopyRule rule = copy_rule(type);
  IniCopy copy;
  bool in_assembler = false;
  size_t pos = 0;
  while (pos < ini_text.size()) {
    size_t nl = ini_text.find('\n', pos);
    std::string_view raw = ini_text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? ini_text.size() : nl + 1;
    raw = raw.substr(0, raw.find('\r'));

    std::string line(raw);
    std::optional<std::string> output;
    for (const Token& t : tokens) {
      size_t at = raw.find(t.name);
      if (at == std::string_view::npos) continue;
      // An unset QLX_update leaves its line as it is, naming no output.
      if (!t.value) break;
      std::string value = *t.value, path_value = *t.value;
      if (t.data && dirs.mb) {
        path_value = data_mb;
        if (!contains(raw, "qlx_version")) value = data_mb;
      }
      std::string_view rest = raw.substr(at + t.name.size());
      line = std::string(raw.substr(0, at)) + value + std::string(rest);
      output = rtrim_blanks(path_value + std::string(rest));
      break;
    }

    if (line.empty() || line[0] != '#') {
      bool remove = false;
      switch (rule) {
        case CopyRule::Collector:
        case CopyRule::Analyzer:
          remove = contains(line, "OUTPUT_FILE_NAME");
          break;
        case CopyRule::PkgLister:
          remove = contains(line, "OUTPUT_FILE");
          break;
        case CopyRule::TreeCreator:
          if (contains(line, "TREE_DEF_FILE_NAME")) {
            if (dirs.update)
              line = "TREE_DEF_FILE_NAME=" + *dirs.update + "/" +
                     (dirs.mb ? "treedef_mb.xml" : "treedef.xml");
          } else {
            remove = contains(line, "OUTPUT_FILE_NAME");
          }
          break;
        case CopyRule::Coordinator: {
          // Only the output path of [TreeAssembler]; its input and the version file stay.
          std::string_view l(line);
          size_t first = l.find_first_not_of(" \t");
          if (contains(l, "[TreeAssembler]"))
            in_assembler = true;
          else if (first != std::string_view::npos && l[first] == '[')
            in_assembler = false;
          else if (in_assembler && line_key(l) == "path" && !contains(l, "qlx_version"))
            remove = true;
          break;
        }
        case CopyRule::None:
          break;
      }
      if (remove && output && !output->empty()) copy.delete_paths.push_back(*output);
    }
    copy.text += line;
    copy.text += '\n';
  }
  return copy;
}

// ====================================================================== the update

namespace {

class Refresh {
 public:
  explicit Refresh(const volatile std::sig_atomic_t* cancel) : cancel_(cancel) {}
  int run(bool own_session);

 private:
  int update();
  void stop_left_steps();
  bool side_dirs_present();
  bool cancelled() const { return *cancel_ != 0; }
  bool write_ini_copy(const StepRecord& s, const std::string& copy_path);
  bool program_step(const StepRecord& s, long earlier_weight);
  bool compare_step(const StepRecord& s);
  std::optional<int> run_compare(const std::string& master, const std::string& current,
                                 const std::string& output, const StepRecord& s);
  int install();
  int failure_ending(int run_state);

  const volatile std::sig_atomic_t* cancel_;
  Utl utl_;
  sys::Dirs dirs_;
  Side side_ = Side::SB;
  CopyDirs copy_dirs_;
  std::optional<UpdateProgress> progress_;
  std::string new_, cur_, save_, new_tmp_, cur_tmp_, golden_, capturectl_, merge_tmp_,
      compare_conf_;
  bool timed_out_ = false;
  int changed_ = 0;
};

int Refresh::run(bool own_session) {
  dirs_ = sys::Dirs::from_env();
  // Empty values count as missing: they would put every file at the root directory.
  const std::pair<const char*, const std::string*> required[] = {
      {"QLX_config", &dirs_.config}, {"QLX_data", &dirs_.data}, {"QLX_bin", &dirs_.bin},
      {"QLX_temp", &dirs_.temp},     {"QLX_log", &dirs_.log},
  };
  for (const auto& r : required) {
    if (r.second->empty()) {
      utl_.out_message("%s\n", kE0265);
      return 1;
    }
  }
  utl_.Tmptrinit(kRefreshTrace);
  if (!own_session)
    utl_.dbg(1, "devconf_refresh,no session of its own: its steps cannot be found if it dies\n");
  for (const auto& r : required) {
    const std::string& v = *r.second;
    bool checked = r.second == &dirs_.data || r.second == &dirs_.config || r.second == &dirs_.temp;
    if (checked && v.find_first_of(";<|") != std::string::npos) {
      utl_.dbg(1, "devconf_refresh,%s holds a forbidden character (; < |): %s\n", r.first,
               v.c_str());
      utl_.out_message("%s\n", kE0265);
      return 1;
    }
  }

  LockFile run_lock;
  const std::string lock_path = dirs_.temp + "/" + kRunLock;
  if (run_lock.tlock(lock_path) != LockStatus::Locked) {
    utl_.dbg(1, "devconf_refresh,another update is running (%s is locked); this one is refused\n",
             lock_path.c_str());
    std::fprintf(stderr, "devconf_refresh: another update is running; this one is refused\n");
    return 1;
  }
  // Steps of an update that died are stopped before anything of this one is written.
  stop_left_steps();

  side_ = side_from_env();
  const bool mb = side_ == Side::MB;
  progress_.emplace(utl_, side_);
  progress_->set_update_target(mb ? "MB" : "");
  const int rc = update();
  // The target file marks a management-board update only while it runs.
  if (mb) progress_->set_update_target("");
  return rc;
}

int Refresh::update() {
  const bool mb = side_ == Side::MB;
  const std::string data_dir = side_dir(dirs_.data, side_);
  new_ = data_dir + "/" + kNewXml;
  cur_ = data_dir + "/" + kCurXml;
  save_ = data_dir + "/" + kSaveXml;
  new_tmp_ = data_dir + "/" + kNewTmpXml;
  cur_tmp_ = data_dir + "/" + kCurTmpXml;
  golden_ = data_dir + "/" + kGoldenXml;
  capturectl_ = data_dir + "/" + kCapturectlXml;
  merge_tmp_ = side_dir(dirs_.temp, side_) + "/" + kMergeTmpXml;
  compare_conf_ = dirs_.config + "/" + kCompareConf;
  copy_dirs_ = CopyDirs{dirs_.bin, dirs_.config,           dirs_.data, dirs_.temp,
                        dirs_.log, sys::env("QLX_update"), mb};

  if (utl_.set_processfile_start(kCommandName, kProcessName) != 0) {
    utl_.out_message("%s\n", kW0244);
    return 1;
  }
  auto steps = read_step_table(utl_, dirs_.config + "/" + kStepTable);
  if (!steps) {
    // No update was started: the registry must not show one running.
    utl_.set_processfile_end(kCommandName, kProcessName);
    return 1;
  }

  long total_weight = 0;
  for (const StepRecord& s : *steps) total_weight += s.weight;
  progress_->reset_progress(static_cast<int>(steps->size()) + 1, total_weight);
  progress_->set_update_status(kCollecting);
  utl_.out_message("%s\n", kI0204);

  // The side's directories must be there before any step runs.
  if (!side_dirs_present()) return failure_ending(kFailed);
  // Trees and comparison results of an earlier update must never be installed by this one.
  bool ok =
      remove_file(utl_, new_tmp_) && remove_file(utl_, cur_tmp_) && remove_file(utl_, merge_tmp_);
  long earlier = 0;
  for (size_t i = 0; ok && i < steps->size(); ++i) {
    const StepRecord& s = (*steps)[i];
    if (cancelled()) break;
    if (!s.condition.empty() && !exists(data_dir + "/" + s.condition)) {
      utl_.dbg(1, "devconf_refresh,step %zu (%s) skipped: %s not found\n", i + 1, s.command.c_str(),
               s.condition.c_str());
      earlier += s.weight;
      continue;
    }
    ok = s.type == "CFGCOMPARE" ? compare_step(s) : program_step(s, earlier);
    earlier += s.weight;
    if (!ok) {
      utl_.dbg(1, "devconf_refresh,step %zu (%s %s) failed\n", i + 1, s.command.c_str(),
               s.type.c_str());
      break;
    }
    if (cancelled() || timed_out_) break;
    progress_->update_progress();
  }
  progress_->steps_finished();

  if (cancelled()) {
    utl_.dbg(1, "devconf_refresh,update cancelled\n");
    return failure_ending(kCancelled);
  }
  if (!ok || timed_out_) return failure_ending(kFailed);
  return install();
}

bool Refresh::side_dirs_present() {
  for (const std::string& dir : {side_dir(dirs_.data, side_), side_dir(dirs_.temp, side_)}) {
    if (!is_directory(dir)) {
      utl_.dbg(1, "devconf_refresh,%s is not a directory: the update of this side cannot run\n",
               dir.c_str());
      return false;
    }
  }
  return true;
}

// An update killed without its ending (kill -9) leaves its registry record running and its
// step running on in the update's session, whose id is the dead update's pid. The steps of
// each such session are stopped (SIGTERM, then SIGKILL) and the record is marked ended.
void Refresh::stop_left_steps() {
  auto records = utl_.read_processfile();
  if (!records) return;  // the registry start reports it
  for (const RegistryRecord& rec : *records) {
    if (rec.state != "0" || rec.command != kCommandName || rec.process != kProcessName) continue;
    auto pid = sys::parse_int(rec.pid, 2, std::numeric_limits<pid_t>::max());
    if (!pid || *pid == ::getpid()) continue;
    const auto dead = static_cast<pid_t>(*pid);
    // A living process with that pid is no dead update's: it is left alone.
    if (::kill(dead, 0) == 0 || errno == EPERM) continue;
    if (!session_members(dead).empty()) {
      utl_.dbg(1, "devconf_refresh,the update %d ended without its ending; its steps are stopped\n",
               static_cast<int>(dead));
      if (!signal_session(dead, SIGTERM, proc::Clock::now() + kLeftoverGrace) &&
          !signal_session(dead, SIGKILL, proc::Clock::now() + kLeftoverGrace)) {
        utl_.dbg(1, "devconf_refresh,steps of the update %d cannot be stopped\n",
                 static_cast<int>(dead));
        continue;
      }
    }
    utl_.set_processfile_end(kCommandName, kProcessName, dead);
  }
}

bool Refresh::write_ini_copy(const StepRecord& s, const std::string& copy_path) {
  const std::string source = dirs_.config + "/" + s.ini;
  sys::ReadOptions ro;
  ro.max_size = kIniMaxBytes;
  auto text = sys::read_file(source, ro);
  if (!text) {
    utl_.dbg(1, "write_ini_copy,%s\n", text.error().message().c_str());
    return false;
  }
  IniCopy copy = make_ini_copy(*text, s.type, copy_dirs_);
  // Created fresh: never written through a link or into a file someone else holds open.
  // Readable by the owner only: a step's settings may hold credentials (SNMP communities).
  if (!remove_file(utl_, copy_path)) return false;
  auto fd = sys::open_fd(copy_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) {
    utl_.dbg(1, "write_ini_copy,%s\n", fd.error().message().c_str());
    return false;
  }
  auto w = sys::write_all(fd->get(), copy.text);
  auto c = fd->close();
  if (!w || !c) {
    utl_.dbg(1, "write_ini_copy,%s\n", (!w ? w.error() : c.error()).message().c_str());
    return false;
  }
  for (const std::string& out : copy.delete_paths) {
    utl_.dbg(0, "write_ini_copy,output %s deleted\n", out.c_str());
    if (!remove_file(utl_, out)) return false;
  }
  return true;
}

bool Refresh::program_step(const StepRecord& s, long earlier_weight) {
  if (s.command.empty() || s.command.find('/') != std::string::npos ||
      s.ini.find('/') != std::string::npos) {
    utl_.dbg(1, "exec_program,command (%s) and INI (%s) must be plain file names\n",
             s.command.c_str(), s.ini.c_str());
    return false;
  }
  const std::string copy_path = dirs_.temp + "/" + s.ini;
  if (!write_ini_copy(s, copy_path)) return false;

  progress_->start_step(earlier_weight, s.weight);
  proc::Spec spec;
  spec.path = dirs_.bin + "/" + s.command;
  spec.argv = {spec.path};
  for (std::string& a : step_arguments(s.type, side_ == Side::MB, copy_path))
    spec.argv.push_back(std::move(a));
  // A process group of its own in the update's session (see stop_left_steps).
  spec.group = proc::Group::NewGroup;
  auto child = spawn_blocked(spec);
  if (!child) {
    utl_.dbg(1, "exec_program,%s cannot be started: %s\n", spec.path.c_str(),
             child.error().message().c_str());
    return false;
  }
  utl_.dbg(1, "exec_program,%s started (pid %d)\n", s.command.c_str(), child->pid());

  // Once a second: the step's end (by our own wait), the cancel, the time-out, the progress.
  const auto start = proc::Clock::now();
  auto tick = start + seconds(1);
  std::optional<int> status;
  for (;;) {
    status = child->wait_until(tick, cancel_);
    if (status || cancelled()) break;
    const auto now = proc::Clock::now();
    if (now - start > seconds(s.timeout)) {
      timed_out_ = true;
      utl_.dbg(1, "exec_program,%s exceeded its time-out of %ld seconds\n", s.command.c_str(),
               s.timeout);
      break;
    }
    if (now >= tick) {
      progress_->update_progress();
      while (tick <= now) tick += seconds(1);
    }
  }
  if (!status) {
    if (!(status = child->try_wait())) {
      utl_.dbg(1, "exec_program,stopping %s (pid %d): SIGTERM, SIGKILL after %ld seconds\n",
               s.command.c_str(), child->pid(), s.cancel_wait);
      child->stop(seconds(s.cancel_wait));
    }
    return false;
  }
  auto code = proc::exit_code(*status);
  if (!code) {
    utl_.dbg(1, "exec_program,%s ended by signal %d\n", s.command.c_str(), WTERMSIG(*status));
    return false;
  }
  utl_.dbg(1, "exec_program,%s ended with %d\n", s.command.c_str(), *code);
  if (*code == 0) return true;
  if (*code == 2 && s.type == "COLLECTOR") {
    utl_.out_message("%s\n", kI0235);
    return true;
  }
  return false;
}

std::optional<int> Refresh::run_compare(const std::string& master, const std::string& current,
                                        const std::string& output, const StepRecord& s) {
  auto out = sys::open_fd(output, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (!out) {
    utl_.dbg(1, "run_cfgcompare,%s\n", out.error().message().c_str());
    return std::nullopt;
  }
  proc::Spec spec;
  spec.path = dirs_.bin + "/cfgcompare";
  spec.argv = {spec.path, master, current, compare_conf_};
  spec.out = proc::Stdio::from(out->get());
  spec.group = proc::Group::NewGroup;
  auto child = spawn_blocked(spec);
  out->reset();
  if (!child) {
    utl_.dbg(1, "run_cfgcompare,%s cannot be started: %s\n", spec.path.c_str(),
             child.error().message().c_str());
    return std::nullopt;
  }
  // A cancel takes effect when the comparison has ended; a comparison that hangs is stopped.
  const long limit = s.timeout > 0 ? s.timeout : kCompareLimitSeconds;
  auto status = child->wait_until(proc::Clock::now() + seconds(limit));
  if (!status) {
    utl_.dbg(1, "run_cfgcompare,no end after %ld seconds; stopped\n", limit);
    child->stop(seconds(s.cancel_wait));
    return std::nullopt;
  }
  auto code = proc::exit_code(*status);
  if (!code) {
    utl_.dbg(1, "run_cfgcompare,cfgcompare %s %s ended by signal %d\n", master.c_str(),
             current.c_str(), WTERMSIG(*status));
    return std::nullopt;
  }
  utl_.dbg(1, "run_cfgcompare,cfgcompare %s %s ended with %d\n", master.c_str(), current.c_str(),
           *code);
  if (*code != 0 && *code != 1) return std::nullopt;
  return *code;
}

bool Refresh::compare_step(const StepRecord& s) {
  if (!run_compare(golden_, new_tmp_, merge_tmp_, s)) {
    utl_.out_message("%s\n", kE0293);
    return false;
  }
  if (!exists(capturectl_)) {
    if (utl_.file_copy(merge_tmp_, cur_tmp_) != 0) {
      utl_.dbg(1, "compare,copy of %s to %s failed\n", merge_tmp_.c_str(), cur_tmp_.c_str());
      return false;
    }
    return true;
  }
  auto rc = run_compare(capturectl_, merge_tmp_, cur_tmp_, s);
  if (!rc) {
    utl_.out_message("%s\n", kE0293);
    return false;
  }
  if (*rc == 1) changed_ = 1;
  return true;
}

int Refresh::install() {
  progress_->set_update_status(kInstalling);
  progress_->set_message(kI0229);
  progress_->update_progress();
  std::signal(SIGTERM, SIG_IGN);

  if (!exists(new_tmp_)) {
    utl_.dbg(1, "devconf_refresh,%s not found\n", new_tmp_.c_str());
    return failure_ending(kFailed);
  }
  // The three files change together: every copy is prepared whole beside its file before
  // the first is renamed into place, so a copy that fails leaves all three as they were.
  std::vector<std::pair<std::string, std::string>> copies;
  if (exists(cur_)) copies.emplace_back(cur_, save_);
  copies.emplace_back(new_tmp_, new_);
  copies.emplace_back(exists(cur_tmp_) ? cur_tmp_ : new_tmp_, cur_);
  if (utl_.file_copy_all(copies) != 0) {
    utl_.dbg(1, "devconf_refresh,installing %s failed; the installed files stay\n",
             new_tmp_.c_str());
    return failure_ending(kFailed);
  }
  progress_->update_progress();
  utl_.set_processfile_end(kCommandName, kProcessName);
  progress_->end_progress(false, kCompleted);
  progress_->xml_write_history(0, changed_);
  if (changed_) utl_.out_message("%s\n", kI0216);
  utl_.out_message("%s\n", kI0205);
  progress_->set_update_status(kFinished);
  return 0;
}

int Refresh::failure_ending(int run_state) {
  progress_->end_progress(true, run_state);
  if (run_state == kFailed) utl_.out_message("%s\n", kE0296);
  utl_.out_message("%s\n", kI0205);
  progress_->xml_write_history(1, changed_);
  utl_.set_processfile_end(kCommandName, kProcessName);
  progress_->set_update_status(kFinished);
  return 1;
}

}  // namespace

int devconf_refresh_main(const volatile std::sig_atomic_t* cancel) {
  // The update leads a session of its own, in which every step gets its process group: the
  // session's id is the update's pid, by which a later update finds steps left behind by
  // this one. (devconf_refresh_all starts it so; started as a process group leader, it
  // cannot make one, and its steps join the session it was started in.)
  const bool own_session = ::getsid(0) == ::getpid() || ::setsid() >= 0;
  Refresh r(cancel);
  return r.run(own_session);
}

// ====================================================================== update for all sides

int devconf_refresh_all_main(int argc, char** argv, volatile std::sig_atomic_t* term_pending) {
  Utl utl;
  utl.Tmptrinit(kRefreshAllTrace);
  for (int i = 1; i < argc; ++i)
    if (utl.check_option(argv[i]) != 0) return 1;

  const sys::Dirs dirs = sys::Dirs::from_env();
  bool missing = false;
  const std::pair<const char*, const std::string*> required[] = {
      {"QLX_bin", &dirs.bin}, {"QLX_config", &dirs.config}, {"QLX_temp", &dirs.temp},
      {"QLX_log", &dirs.log}, {"QLX_update", &dirs.update}, {"QLX_data", &dirs.data},
  };
  for (const auto& [name, value] : required) {
    if (value->empty()) {
      utl.dbg(1, "devconf_refresh_all_main.check_environment, %s is nothing.\n", name);
      missing = true;
    }
  }
  if (missing) {
    utl.out_message("%s\n", kE0265);
    return 1;
  }
  // devconf_refresh works for the default side.
  ::setenv("QLX_SVTYPE", "", 1);

  // Traced here, in the main flow: the handler only sets the flag.
  auto handle_term = [&](proc::Child* child) {
    if (!*term_pending) return;
    *term_pending = 0;
    utl.dbg(1, "devconf_refresh_all_main,signal handler called!\n");
    if (child != nullptr && child->signal_group(SIGTERM))
      utl.dbg(1, "devconf_refresh_all:send SIGTERM to %d.\n", child->pid());
  };

  proc::Spec spec;
  spec.path = dirs.bin + "/devconf_refresh";
  spec.argv = {spec.path};
  if (argc > 1) spec.argv.push_back("-r");
  spec.group = proc::Group::NewSession;
  if (*term_pending) {
    handle_term(nullptr);
    utl.dbg(1, "devconf_refresh_all,cancelled before devconf_refresh was started\n");
    return 1;
  }
  auto child = spawn_blocked(spec);
  if (!child) {
    utl.dbg(1, "devconf_refresh_all,%s cannot be started: %s\n", spec.path.c_str(),
            child.error().message().c_str());
    return 1;
  }
  utl.dbg(0, "devconf_refresh_all,%s started (pid %d)\n", spec.path.c_str(), child->pid());
  // devconf_refresh bounds its own run (step time-outs, cancel waits); the wait wakes at least
  // once a second and at once for a SIGTERM to forward.
  std::optional<int> status;
  while (!(status = child->wait_until(proc::Clock::now() + seconds(1), term_pending)))
    handle_term(&*child);
  handle_term(nullptr);
  auto code = proc::exit_code(*status);
  utl.dbg(1, "devconf_refresh_all,devconf_refresh ended (%s %d)\n", code ? "exit" : "signal",
          code ? *code : WTERMSIG(*status));
  return code && *code == 0 ? 0 : 1;
}

}  // namespace qlx::devconf
