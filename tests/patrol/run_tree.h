#pragma once
// A QLX tree for runs of the real patrol program: the message file, the stand-in test
// program under the three test names, a stand-in get and a recording stand-in parts.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "patrol_fixture.h"
#include "probe_rig.h"
#include "tests/kit/kit.h"

namespace patrol_test {

// Installs what a patrol run needs into a tree.
inline void prepare_patrol_tree(const kit::QlxTree& tree, const char* agent = "0 ready") {
  std::string probe_dir = tree.temp + "/probe";
  {
    tree.put(tree.data, "pat_msge.txt", kit::read_file(message_file()));
    tree.put(tree.data, "pat_new_para.ini", "[CPUDIAG_PARAM]\n[MEMDIAG_PARAM]\n[HDDDIAG_PARAM]\n");
    ::mkdir(probe_dir.c_str(), 0755);
    for (const char* name : {"cpuprobe", "memprobe", "diskprobe"}) {
      std::string path = tree.bin + "/" + name;
      ::symlink(kit::program("patrol_probe").c_str(), path.c_str());
    }
    tree.install_script("parts", kPartsStandin);
    tree.install_script("get",
                        std::string("[ \"$1\" = agent_status ] || exit 1\necho '") + agent + "'\n");
  }
}

struct RunTree {
  kit::QlxTree tree;
  std::string probe_dir = tree.temp + "/probe";
  explicit RunTree(const char* agent = "0 ready") { prepare_patrol_tree(tree, agent); }
  void scenario(const std::string& name, const std::string& text) const {
    kit::write_file(probe_dir + "/" + name, text);
  }
  kit::RunOptions opts() const {
    kit::RunOptions o;
    o.env = tree.env();
    o.env["TZ"] = "UTC0";
    o.deadline = std::chrono::seconds(60);
    return o;
  }
  kit::RunResult run(const std::vector<std::string>& words) const {
    std::vector<std::string> argv{kit::program("patrol")};
    argv.insert(argv.end(), words.begin(), words.end());
    return kit::run(argv, opts());
  }
  std::vector<std::string> calls() const { return ProbeRig::read_lines(probe_dir + "/calls.log"); }
  void clear_calls() const { ::unlink((probe_dir + "/calls.log").c_str()); }
  // The lines the stand-ins wrote with "mark".
  std::vector<std::string> marks() const { return ProbeRig::read_lines(probe_dir + "/marks.log"); }
  std::string trace() const { return ProbeRig::read_or_empty(tree.log + "/pat_trc_log"); }
  std::string padiag_trace() const { return ProbeRig::read_or_empty(tree.log + "/padiag_log"); }
  std::string file(const std::string& dir, const std::string& name) const {
    return ProbeRig::read_or_empty(dir + "/" + name);
  }
};

// A patrol schedule of `disks` rows (all on), the CPU and memory tests on, the given limits.
inline std::string patrol_schedule(int disks, int hdd_max, const std::string& first_on = "0",
                                   int timeout = 45) {
  std::string s =
      "[CPU_SCHEDULE]\ncpu_exe=ON\ncpu_next_go=ON\n[MEM_SCHEDULE]\nmem_exe=ON\n"
      "mem_next_go=OFF\n";
  for (int i = 0; i < disks; ++i) {
    s += "[HDD_SCHEDULE " + std::to_string(i) + "]\nserial_number=S" + std::to_string(i) +
         "\nhdd_exe=ON\nhdd_next_go=" + (std::to_string(i) == first_on ? "ON" : "OFF") +
         "\naddress=0x0000000000000000\ndevice_name=/dev/sd" + std::string(1, char('a' + i)) +
         "\nhdd_ide=0\n";
  }
  s += "[TEST_SCHEDULE]\nhdd_all_num=" + std::to_string(disks) +
       "\nhdd_timeout=" + std::to_string(timeout) + "\nhdd_max=" + std::to_string(hdd_max) +
       "\nhdd_next_gusu=1\nhdd_next_kisu=1\nhdd_start_kigu=1\ncpu_timeout=" +
       std::to_string(timeout) + "\nmem_timeout=" + std::to_string(timeout) + "\n";
  return s;
}

}  // namespace patrol_test
