#pragma once
// Helpers of the snapshot tests: a QLX tree with the stand-ins of the snapshot script, the
// service check and extract_statlist, and runs of capturectl and snap in it.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/kit/kit.h"

namespace snaptest {

using namespace std::chrono_literals;

inline std::string standin(const std::string& name) {
  return kit::read_file(kit::source_dir() + "/snapshot/standins/" + name);
}

// A tree with the three stand-ins installed and the built snap beside them.
struct Tree {
  kit::QlxTree tree;
  kit::Env extra;

  Tree() {
    for (const char* name : {"snap.sh", "qlx_rc_status.sh", "extract_statlist"})
      tree.install_script(name, standin(name));
    tree.install_program("snap");
  }
  ~Tree() { kill_script(); }

  kit::Env env() const {
    kit::Env e = tree.env();
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }
  std::string data(const std::string& name) const { return tree.data + "/" + name; }
  std::string trace() const { return kit::read_file(tree.log + "/capturectl_log"); }

  // capturectl with the words, in a session of its own as qlxd starts a module (the runner
  // ends what is left in its own group; a script started by capturectl stays).
  std::vector<std::string> capturectl_argv(const std::vector<std::string>& words) const {
    std::vector<std::string> argv{"/usr/bin/setsid", "-w", kit::program("capturectl")};
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
  }

  kit::RunResult capturectl(const std::vector<std::string>& words,
                            std::chrono::milliseconds deadline = 30s) const {
    std::vector<std::string> argv = capturectl_argv(words);
    kit::RunOptions o;
    o.env = env();
    o.deadline = deadline;
    return kit::run(argv, o);
  }

  // The lines the stand-in script logged ("<arg1>|<arg2>").
  std::vector<std::string> script_calls() const {
    std::vector<std::string> out;
    std::string s = kit::read_file(tree.temp + "/snap_calls.log");
    size_t pos = 0;
    for (size_t nl; (nl = s.find('\n', pos)) != std::string::npos; pos = nl + 1)
      out.push_back(s.substr(pos, nl - pos));
    return out;
  }

  pid_t script_pid() const {
    std::string s = kit::read_file(data("remote.pid"));
    return static_cast<pid_t>(std::strtol(s.c_str(), nullptr, 10));
  }

  // Ends a stand-in script still running, with its process group.
  void kill_script() const {
    pid_t pid = script_pid();
    if (pid <= 0) return;
    pid_t group = ::getpgid(pid);
    if (group > 1 && group != ::getpgrp()) ::kill(-group, SIGKILL);
  }
};

// True while a process with the id exists and has not ended (a zombie has ended).
inline bool alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::string stat = kit::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

}  // namespace snaptest
