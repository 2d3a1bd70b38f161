#pragma once
// The data-file routines of patrol's older design: the device list pat_devl.txt, the disk
// target lists of pat_hddt.txt, line-oriented readers of pat_new_para.ini and pat_env0.ini,
// positioned writes into the open schedule stream, a line copy and the model table
// diag_mdl.txt. No mode of patrol calls them.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qlx::patrol {

class Patrol;

// ---- pat_hddt.txt
struct HddtInfo {
  int targets = 0;     // the count after [TARGET_INFO]
  int nontargets = 0;  // the count after [NONTARGET_INFO]
};
struct HddtNonTarget {
  std::string vendor;   // 8 characters
  std::string product;  // 16 characters
};
std::optional<HddtInfo> read_hddt_file_info(const std::string& path);
// The vendor lines after [TARGET_LIST] (each cut to 8 characters), at most `count`.
std::vector<std::string> read_hddt_file_tarlist(const std::string& path, int count);
// The vendor and product line pairs after [NONTARGET_LIST], at most `count`.
std::vector<HddtNonTarget> read_hddt_file_nonlist(const std::string& path, int count);

// ---- pat_devl.txt
struct DevlDisk {
  int number = 0;
  std::string device;
  char bus = 'S';  // S SCSI, I IDE
};
// Where get_devlist looks for devices (tests point it at a fixture tree).
struct DevlSources {
  std::string cpu_dir = "/sys/devices/system/cpu";  // cpu<N> entries, "online" files
  std::string block_dir = "/sys/block";             // sd* entries with device/{type,vendor,model}
};
// Writes pat_devl.txt: the CPUs found (at most 128), memory 0, and the disks of type 0
// (direct access) that the target list of pat_hddt.txt admits (every vendor when the list is
// empty) and its non-target list does not exclude (at most 17576). 0 or -1.
int get_devlist(Patrol& p, const DevlSources& src = {});
std::vector<int> get_cpu_list(const DevlSources& src);
std::vector<int> get_mem_list();
std::vector<DevlDisk> get_hdd_list(Patrol& p, const DevlSources& src);
// Reads pat_devl.txt: the CPU numbers (bit map of 128), the memory numbers, or one disk.
struct DevlFile {
  std::vector<bool> cpus = std::vector<bool>(128, false);
  std::vector<bool> mems = std::vector<bool>(128, false);
  std::vector<DevlDisk> disks;
};
std::optional<DevlFile> read_dev_file(const std::string& path);

// ---- pat_new_para.ini read as a stream: the first line after the section's header.
std::optional<std::string> read_para_file(const std::string& path, std::string_view section);

// ---- pat_env0.ini read through the data-file table
enum class EnvValue { OnOff, Timeout, CpuTests, MemTests, HddTests, Weight };
// The value after `header` of the open pat_env0.ini stream of the table. A time limit
// outside 5..50 is reported (W2825, L1825) and reads as 45; a weight below 1 reads as 1; a
// file not in this form gives E3826 and L1951 and nullopt.
std::optional<int> read_env_file(Patrol& p, std::string_view header, EnvValue kind);
// The names of the bits set in `bits` of one test table joined with "+".
std::string num_to_tpname(EnvValue table, int bits);

// ---- the open pat_new_sche.txt stream of the table
int ptl_fseek(Patrol& p, std::FILE* f, const std::string& path, long base, long offset);
int set_next_data(Patrol& p, long offset, std::string_view bytes);
// An "X" at `x_offset` and an "O" at `o_offset`.
int set_next_event(Patrol& p, long x_offset, long o_offset);

// Copies a text file line by line; 0 or -1.
int move_file(Patrol& p, const std::string& from, const std::string& to);

// The number of the model's line in diag_mdl.txt ("<name> <number>" lines, a semicolon in
// the name read as a blank, compared without regard to case). The model is QLX_Model;
// unset: W2895 and -1; no line: W2825 and 0.
int check_model_file(Patrol& p);

}  // namespace qlx::patrol
