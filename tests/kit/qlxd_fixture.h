#pragma once
// A real qlxd in a temporary QLX tree, for end-to-end tests that run modules through it.
//
//   qlxtest::Qlxd q;                            // tree, free port, internal commands listed
//   q.module("echo", "echo \"$*\"", 5);         // a stand-in module script with a limit
//   q.start();                                  // runs qlxd -d A (no supervisor) and waits
//   std::string r = q.request("echo\ta");       // one request on a new connection
//
// Modules are sh scripts in QLX_bin; record() gives a line a script can start with to log
// its arguments and environment into QLX_temp/calls.log (see calls()).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/sys.h"
#include "tests/kit/kit.h"

namespace qlxtest {

using namespace std::chrono_literals;

// The internal commands as a module list would hold them.
inline const char* const kInternalModules =
    "status - status 0\n"
    "modcntl - modcntl 0\n"
    "debug - -debug 0\n"
    "quit - -quit 0\n"
    "restart - -restart 0\n"
    "lock - lock 0\n"
    "unlock - unlock 0\n"
    "show - show 0\n"
    "login - -login 0\n";

// A shell line that appends "<args>|<QLX_SVTYPE>|<REMOTEHOST>" to $QLX_temp/calls.log, where
// <args> are the script's arguments joined by blanks (argument 0 is not visible to sh).
inline std::string record() {
  return "printf '%s|%s|%s\\n' \"$*\" \"${QLX_SVTYPE-}\" \"${REMOTEHOST-}\" >> "
         "\"$QLX_temp/calls.log\"\n";
}

inline std::vector<std::string> split_lines(const std::string& s, const std::string& sep = "\n") {
  std::vector<std::string> v;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t e = s.find(sep, pos);
    if (e == std::string::npos) {
      v.push_back(s.substr(pos));
      break;
    }
    v.push_back(s.substr(pos, e - pos));
    pos = e + sep.size();
  }
  return v;
}

class Qlxd {
 public:
  kit::QlxTree tree;
  int port = kit::free_port();
  std::string modules_extra;  // further qlx_modules lines
  std::string qlxd_conf;      // empty: "[qlxd]\nport_no=<port>\n"
  std::string common_ini;     // written when not empty
  kit::Env extra_env;         // added to the tree's environment
  std::unique_ptr<kit::Background> proc;

  Qlxd() = default;
  ~Qlxd() { stop(); }

  // Installs a stand-in module `name` (script body) and lists it with the given limit.
  void module(const std::string& name, const std::string& body, int limit = 10,
              const std::string& list_word = "") {
    tree.install_script(name + ".sh", body);
    modules_extra += name + " " + name + ".sh " + (list_word.empty() ? name : list_word) + " " +
                     std::to_string(limit) + "\n";
  }

  kit::Env env() const {
    kit::Env e = tree.env();
    for (const auto& [k, v] : extra_env) e[k] = v;
    return e;
  }

  void write_config() {
    tree.put(tree.config, "qlx_modules", std::string(kInternalModules) + modules_extra);
    tree.put(tree.config, "qlxd.conf",
             qlxd_conf.empty() ? "[qlxd]\nport_no=" + std::to_string(port) + "\n" : qlxd_conf);
    if (!common_ini.empty()) tree.put(tree.config, "common.ini", common_ini);
  }

  // Starts qlxd (without the supervisor unless `supervisor`) and waits until it accepts.
  bool start(bool supervisor = false, std::vector<std::string> args = {}) {
    // The port was free when it was chosen; another test may still take it first. Then the
    // daemon ends with exit code 2 and, where the test left the port to us, another is tried.
    const bool own_port =
        !supervisor && qlxd_conf.empty() && std::find(args.begin(), args.end(), "-p") == args.end();
    for (int attempt = 0;; ++attempt) {
      write_config();
      std::vector<std::string> argv{kit::program("qlxd")};
      if (!supervisor) argv.push_back("-d"), argv.push_back("A");
      for (auto& a : args) argv.push_back(a);
      kit::RunOptions o;
      o.env = env();
      o.cwd = tree.temp;
      proc = std::make_unique<kit::Background>(argv, o);
      if (wait_accepting()) return true;
      if (!own_port || attempt >= 3 || proc->running()) return false;
      auto r = proc->wait(5s);
      if (!r || r->exit_code != 2) return false;
      port = kit::free_port();
    }
  }

  // Waits until qlxd answers on its port (an empty request and its "__" line), or until the
  // program has ended.
  bool wait_accepting(std::chrono::milliseconds deadline = 20s) const {
    bool up = false;
    kit::eventually(
        [&] {
          if (proc && !proc->running()) return true;
          kit::LineClient c(port);
          if (!c.connected() || !c.send("\r\n")) return false;
          up = c.reply(5s).rfind("__", 0) == 0;
          return up;
        },
        deadline);
    return up;
  }

  // What to print when a test fails: the end of the trace and the program's error output.
  std::string diag() const {
    std::string t = trace();
    if (t.size() > 4000) t = "..." + t.substr(t.size() - 4000);
    return "trace:\n" + t + "\nstderr:\n" + (proc ? proc->err() : std::string());
  }

  // One request on a new connection; the whole reply.
  std::string request(const std::string& line, const std::string& local_addr = "",
                      std::chrono::milliseconds deadline = 20s) const {
    kit::LineClient c(port, local_addr);
    if (!c.connected()) return "<not connected>";
    c.send(line + "\r\n");
    return c.reply(deadline);
  }

  // True when a reply of the status command lists the flag `name` (as "<name padded to 9> ").
  static bool has_flag(const std::string& reply, const std::string& name) {
    std::string pad = name + std::string(name.size() < 9 ? 9 - name.size() : 0, ' ') + " ";
    for (const auto& l : split_lines(reply, "\r\n"))
      if (l.rfind(pad, 0) == 0) return true;
    return false;
  }

  std::string trace() const { return read_or_empty(tree.log + "/qlxd_log"); }
  std::string trace_err() const { return read_or_empty(tree.log + "/qlxd_logerr"); }
  bool wait_trace(const std::string& text, std::chrono::milliseconds deadline = 20s) const {
    return kit::eventually([&] { return trace().find(text) != std::string::npos; }, deadline);
  }

  // Waits until qlxd's log watcher has taken `messages` (the file it watches as
  // /var/log/messages) as its start and looks at it: appends a line without a keyword (and
  // another after each two seconds without a look, in case the first came before the watcher
  // noted the file's size) until the trace shows a look that found the file grown.
  bool wait_log_watched(const std::string& messages,
                        std::chrono::milliseconds deadline = 20s) const {
    auto looks = [this] {
      const std::string t = trace();
      size_t n = 0;
      for (size_t p = t.find("size changed."); p != std::string::npos;
           p = t.find("size changed.", p + 1))
        ++n;
      return n;
    };
    const size_t before = looks();
    std::chrono::steady_clock::time_point appended{};
    return kit::eventually(
        [&] {
          if (looks() > before) return true;
          const auto now = std::chrono::steady_clock::now();
          if (now - appended >= 2s) {
            std::time_t t = std::time(nullptr);
            std::tm tm{};
            ::localtime_r(&t, &tm);
            char stamp[64];
            std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
            std::ofstream(messages, std::ios::app | std::ios::binary)
                << stamp << " qlxtest kernel: the log watcher looks\n";
            appended = now;
          }
          return false;
        },
        deadline);
  }

  // Waits until every connection that came has gone again (as the trace tells), e.g. before
  // events that should land in the spare queue.
  bool wait_idle(std::chrono::milliseconds deadline = 20s) const {
    auto count = [](const std::string& t, const std::string& what) {
      size_t n = 0;
      for (size_t p = t.find(what); p != std::string::npos; p = t.find(what, p + 1)) ++n;
      return n;
    };
    return kit::eventually(
        [&] {
          std::string t = trace();
          size_t coming = count(t, ") is coming"), gone = count(t, ") is gone.");
          size_t refused = count(t, "Error:comm:no resource for hmi(") +
                           count(t, "Warning: the ip address is not allowed to connect.");
          return coming == gone + refused;
        },
        deadline);
  }

  // The lines the record() line of the modules wrote.
  std::vector<std::string> calls() const {
    return split_lines(read_or_empty(tree.temp + "/calls.log"));
  }

  // Writes one event line (a line feed is added) into the FIFO without blocking.
  bool send_event(const std::string& line) const {
    auto fd = qlx::sys::open_fd(tree.pipe, O_WRONLY | O_NONBLOCK);
    return fd && qlx::sys::write_all(fd->get(), line + "\n");
  }

  // Process ids from the pid files (0 when missing).
  pid_t daemon_pid() const { return read_pid(tree.log + "/qlxd.pid"); }
  pid_t supervisor_pid() const { return read_pid(tree.log + "/alivechk.pid"); }

  // Ends the supervisor first (so that it restarts nothing), then the daemon.
  // A sanitizer report on qlxd's standard error (without the supervisor) fails the test.
  void stop() {
    if (!proc) return;
    if (proc->running()) proc->kill(SIGKILL);
    proc->wait(10s);
    std::string err = proc->err();
    for (const char* what :
         {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "runtime error:"})
      if (err.find(what) != std::string::npos) ADD_FAILURE() << "qlxd reported:\n" << err;
    if (pid_t p = daemon_pid(); p > 0 && p != proc->pid()) ::kill(p, SIGKILL);
    proc.reset();
  }

  static std::string read_or_empty(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static pid_t read_pid(const std::string& path) {
    std::string s = read_or_empty(path);
    return s.empty() ? 0 : static_cast<pid_t>(std::stol(s));
  }
};

}  // namespace qlxtest
