#include "tests/kit/rsyslog.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "tests/kit/detail.h"

namespace fs = std::filesystem;

namespace kit {

namespace {

const char* const kRsyslogd = "/usr/sbin/rsyslogd";
const char* const kLogrotate = "/usr/sbin/logrotate";
const char* const kLogger = "/usr/bin/logger";
const char* const kNsenter = "/usr/bin/nsenter";

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

// rsyslogd's configuration: the local socket without rate limits (tests log thousands of
// lines at full speed), every message into /var/log/messages in the chosen format. No
// kernel log input: the host's kernel messages stay with the host.
std::string rsyslog_conf(const Rsyslog::Options& o, const std::string& spool) {
  std::string c;
  c += "global(workDirectory=\"" + spool + "\"";
  if (!o.hostname.empty()) c += " localHostname=\"" + o.hostname + "\"";
  c += ")\n";
  c += "module(load=\"imuxsock\" SysSock.Name=\"/dev/log\" SysSock.RateLimit.Interval=\"0\")\n";
  c += std::string("$RepeatedMsgReduction ") + (o.repeated_msg_reduction ? "on" : "off") + "\n";
  c += "*.* action(type=\"omfile\" file=\"/var/log/messages\" fileCreateMode=\"0644\" template=\"";
  c +=
      o.format == Rsyslog::Format::Rfc3339 ? "RSYSLOG_FileFormat" : "RSYSLOG_TraditionalFileFormat";
  c += "\")\n";
  return c;
}

std::string logrotate_conf(const Rsyslog::Rotation& r, pid_t rsyslogd) {
  std::string c = "/var/log/messages {\n";
  c += "    rotate " + std::to_string(r.keep) + "\n";
  if (r.start0) c += "    start 0\n";
  c += "    missingok\n    nocompress\n";
  if (r.copytruncate) {
    c += "    copytruncate\n";
  } else {
    c += "    create 0644 root root\n";
    c += "    postrotate\n        /bin/kill -HUP " + std::to_string(rsyslogd) + "\n    endscript\n";
  }
  c += "}\n";
  return c;
}

// True while the process holds a descriptor on the file with this device and inode.
bool holds_file(pid_t pid, dev_t dev, ino_t ino) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) return true;
  }
  return false;
}

}  // namespace

struct Rsyslog::Impl {
  PrivateSyslog ns;  // the namespace set-up and the directory seen as /var/log
  std::string dir;   // configuration, pid file, state file and spool
  std::unique_ptr<Background> daemon;
  pid_t pid = 0;

  std::string path(const std::string& name) const { return dir + "/" + name; }
};

namespace {

// Why the peer cannot run here (empty when it can); found out once, by starting it.
const std::string& unavailable_reason() {
  static const std::string reason = []() -> std::string {
    if (!PrivateSyslog::available()) return PrivateSyslog::why_not();
    if (!executable(kRsyslogd) || !executable(kLogrotate))
      return "rsyslog or logrotate is not installed (scripts/install-deps.sh)";
    if (!executable(kLogger) || !executable(kNsenter)) return "logger or nsenter is missing";
    try {
      Rsyslog probe;
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }();
  return reason;
}

}  // namespace

bool Rsyslog::available() { return unavailable_reason().empty(); }

std::string Rsyslog::why_not() { return unavailable_reason(); }

Rsyslog::Rsyslog() : Rsyslog(Options{}) {}

Rsyslog::Rsyslog(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->dir = detail::make_temp_dir("qlxrsyslog.");
  ::chmod(impl_->dir.c_str(), 0755);
  fs::create_directory(impl_->path("spool"));
  write_file(impl_->path("rsyslog.conf"), rsyslog_conf(opts, impl_->path("spool")));

  // rsyslogd replaces the namespace's /dev/log (PrivateSyslog's link to its own socket)
  // with a socket of its own; the host's /dev/log is never touched.
  RunOptions o;
  o.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LANG", "C"}};
  impl_->daemon = std::make_unique<Background>(
      impl_->ns.wrap({kRsyslogd, "-n", "-f", impl_->path("rsyslog.conf"), "-i", pid_file()}), o);
  // unshare, the set-up shell and env all exec: the started process is rsyslogd itself.
  impl_->pid = impl_->daemon->pid();
  const bool up = eventually(
      [&] {
        if (!impl_->daemon->running()) return true;
        if (!exists(pid_file())) return false;
        RunOptions t;
        t.deadline = 10s;
        return run({"/bin/sh", "-c", "test -S /dev/log"}, t).exit_code == 0;
      },
      20s);
  if (!up || !impl_->daemon->running())
    throw std::runtime_error("kit: rsyslogd did not start: " + impl_->daemon->err());
}

Rsyslog::~Rsyslog() {
  if (impl_->daemon && impl_->daemon->running()) {
    impl_->daemon->kill(SIGTERM);
    impl_->daemon->wait(10s);
  }
  impl_->daemon.reset();
  detail::remove_tree(impl_->dir);
}

const std::string& Rsyslog::messages() const { return impl_->ns.messages; }

std::string Rsyslog::log_dir() const { return fs::path(impl_->ns.messages).parent_path(); }

std::string Rsyslog::log_file(const std::string& name) const { return log_dir() + "/" + name; }

std::string Rsyslog::pid_file() const { return impl_->path("rsyslogd.pid"); }

pid_t Rsyslog::pid() const { return impl_->pid; }

std::vector<std::string> Rsyslog::wrap(const std::vector<std::string>& argv) const {
  std::vector<std::string> w{kNsenter, "-t", std::to_string(impl_->pid), "-m", "--"};
  w.insert(w.end(), argv.begin(), argv.end());
  return w;
}

RunResult Rsyslog::run(const std::vector<std::string>& argv, const RunOptions& opts) const {
  return kit::run(wrap(argv), opts);
}

RunResult Rsyslog::logger(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{kLogger};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.env = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C"}};
  return run(argv, o);
}

bool Rsyslog::wait_for(const std::string& text, std::chrono::milliseconds deadline) const {
  return eventually(
      [&] { return exists(messages()) && read_file(messages()).find(text) != std::string::npos; },
      deadline);
}

RunResult Rsyslog::rotate(const Rotation& r) const {
  const std::string conf = impl_->path("logrotate.conf");
  write_file(conf, logrotate_conf(r, impl_->pid));
  struct stat before {};
  const bool had = ::stat(messages().c_str(), &before) == 0;
  RunOptions o;
  o.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LANG", "C"}};
  RunResult res = run({kLogrotate, "-f", "-s", impl_->path("logrotate.state"), conf}, o);
  if (res.exit_code == 0 && had && !r.copytruncate &&
      !eventually([&] { return !holds_file(impl_->pid, before.st_dev, before.st_ino); }, 10s)) {
    res.exit_code = -1;
    res.err += "kit: rsyslogd still holds the rotated file after its SIGHUP\n";
  }
  return res;
}

RunResult Rsyslog::rotate() const { return rotate(Rotation{}); }

std::string Rsyslog::err() const { return impl_->daemon ? impl_->daemon->err() : std::string(); }

}  // namespace kit
