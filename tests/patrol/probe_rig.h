#pragma once
// The patrol run tests' rig: a Patrol on a temporary tree whose QLX_ variables are set in
// this process (the tests start real children), the stand-in test program installed as
// cpuprobe, memprobe and diskprobe, and a stand-in parts that records its calls.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "patrol_fixture.h"
#include "tests/kit/kit.h"

namespace patrol_test {

// The stand-in parts: appends "<arguments>|<exit code>" to probe/parts.calls, keeps a copy of
// each request as probe/parts.req.<n> and exits with the n-th line of probe/parts.codes
// (0 when there is none; "kill" ends it with SIGKILL).
inline const char* kPartsStandin =
    "d=\"$QLX_temp/probe\"\n"
    "n=$(cat \"$d/parts.count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$d/parts.count\"\n"
    "code=$(sed -n \"${n}p\" \"$d/parts.codes\" 2>/dev/null); [ -z \"$code\" ] && code=0\n"
    "echo \"$*|$code\" >> \"$d/parts.calls\"\n"
    "cp \"$2\" \"$d/parts.req.$n\"\n"
    "[ \"$code\" = kill ] && kill -9 $$\n"
    "exit $code\n";

inline std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l)) v.push_back(l);
  return v;
}

// True when `hist` has the history line "<head> [<secs>s]<tail>" or the same with a few seconds
// more: a run's seconds are those its records report plus the seconds of the clock that pass
// while it runs, which on a loaded machine (or under a sanitizer) may be several.
inline bool has_history_line(const std::string& hist, const std::string& head, int secs,
                             const std::string& tail) {
  for (int s = secs; s <= secs + 4; ++s)
    if (hist.find(head + " [" + std::to_string(s) + "s]" + tail) != std::string::npos) return true;
  return false;
}

struct ProbeRig : Rig {
  std::string probe_dir = tree.temp + "/probe";
  ProbeRig() {
    for (const auto& [k, v] : tree.env()) ::setenv(k.c_str(), v.c_str(), 1);
    ::mkdir(probe_dir.c_str(), 0755);
    for (const char* name : {"cpuprobe", "memprobe", "diskprobe"}) {
      std::string path = tree.bin + "/" + name;
      ::unlink(path.c_str());
      EXPECT_EQ(::symlink(kit::program("patrol_probe").c_str(), path.c_str()), 0);
    }
    tree.install_script("parts", kPartsStandin);
  }
  // The scenario of a test program (or of diskprobe for one disk: "diskprobe.sdb").
  void scenario(const std::string& name, const std::string& text) {
    kit::write_file(probe_dir + "/" + name, text);
  }
  std::vector<std::string> calls() const { return read_lines(probe_dir + "/calls.log"); }
  // The lines the stand-ins wrote with "mark".
  std::vector<std::string> marks() const { return read_lines(probe_dir + "/marks.log"); }
  std::vector<std::string> parts_calls() const { return read_lines(probe_dir + "/parts.calls"); }
  std::string parts_request(int n) const {
    return kit::read_file(probe_dir + "/parts.req." + std::to_string(n));
  }
  void parts_codes(const std::string& codes) { kit::write_file(probe_dir + "/parts.codes", codes); }
  std::string history() const { return read_or_empty(tree.log + "/patstat0.txt"); }
  std::string padiag_history() const { return read_or_empty(tree.log + "/pastat.txt"); }
  std::string pat_trc() const {
    const std::string* b = p->log_buffer("pat_trc");
    return read_or_empty(tree.log + "/pat_trc0.log") + (b ? *b : std::string());
  }
  static std::string read_or_empty(const std::string& path) {
    return kit::exists(path) ? kit::read_file(path) : std::string();
  }
  static std::vector<std::string> read_lines(const std::string& path) {
    return lines_of(read_or_empty(path));
  }
};

}  // namespace patrol_test
