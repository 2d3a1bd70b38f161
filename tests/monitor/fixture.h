#pragma once
// Shared set-up of the monitor-reporting tests: a QLX tree with mrx_set.ini, the process
// registry and the stand-in report scripts and df installed.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/kit/kit.h"

namespace mrxtest {

// Settings with the operation log "mrx_oplog", the report on, one monitor address and
// `mounts` MOUNT sections with empty keys; `extra` lines are added to [RESOURCE].
inline std::string settings(int port, int mounts = 4, const std::string& extra = "",
                            int max_on = 2) {
  std::string s =
      "[MRX_LOG]\ntrace_file_name=mrx_oplog\ntrace_max_size=100000\ntrace_max_num=3\n\n"
      "[TRACE]\ntrace_file_name=mrx\n\n"
      "[RESOURCE]\nenable=1\nip_address=127.0.0.1\nmrx_port=" +
      std::to_string(port) +
      "\nconnect_timeout=5\nretry_num=1\ncpu=0\nmemory=0\nmemory_virtual=0\n"
      "logfile=mrx_resource.log\ntimeout=30\nkeep_log_days=1\n" +
      extra + "\n[MOUNT_INFO]\nmax_mountp=" + std::to_string(mounts) +
      "\nmax_on_mountp=" + std::to_string(max_on) + "\n";
  for (int i = 0; i < mounts; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "MOUNT%03d", i);
    s += std::string("\n[") + name + "]\nname=\nstatus=\n";
  }
  return s;
}

inline std::string registry(int slots = 4, int running = 0) {
  std::string s = "[PROCESS_ID]\nmax_process_num=" + std::to_string(slots) + "\n";
  for (int i = 0; i < slots; ++i) s += std::to_string(i) + "=\n";
  s += "\n[RUNNING_STATUS]\nresource_report=" + std::to_string(running) + "\n";
  return s;
}

// Installs the stand-in report scripts and df (under root/standin, put first on PATH).
inline void install_standins(const kit::QlxTree& t) {
  for (const char* name : {"mrx_head.sh", "mrx_memory.sh", "mrx_disk.sh"}) {
    const std::string src = kit::source_dir() + "/monitor/" + name;
    t.put(t.bin, name, kit::read_file(src), 0755);
  }
  t.put(t.root + "/standin", "df", kit::read_file(kit::source_dir() + "/monitor/df_standin"), 0755);
}

// The environment for the programs: the tree, the stand-in df first on PATH.
inline kit::Env env_of(const kit::QlxTree& t, const kit::Env& extra = {}) {
  kit::Env e = t.env();
  e["PATH"] = t.root + "/standin:" + e["PATH"];
  for (const auto& [k, v] : extra) e[k] = v;
  return e;
}

// Lines of a file (without line feeds).
inline std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  if (!kit::exists(path)) return out;
  std::string text = kit::read_file(path), line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

// The operation-log lines with their 19-character time cut off.
inline std::vector<std::string> oplog(const kit::QlxTree& t) {
  std::vector<std::string> out;
  for (auto& l : lines_of(t.log + "/mrx_oplog")) out.push_back(l.size() >= 19 ? l.substr(19) : l);
  return out;
}

}  // namespace mrxtest
