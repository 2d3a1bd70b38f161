#pragma once
// The parts program: one command word per run over the parts store of one side.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/lock.h"
#include "parts/fru2phy.h"

namespace qlx::parts {

inline constexpr const char* kVersion = "3.6.1-100407162353";
inline constexpr const char* kMrx1022 =
    "1022:failure is detected.(model:\"%s\" serial:\"%s\" component:\"%s\")";
// The lock file that serialises every run that reads or changes the stores of parts.
inline constexpr const char* kLockName = "parts.lock";

// Settings of parts.conf.
struct PartsConf {
  long max_error = 10000;  // taken only above 99
  long nr_delete = 2000;   // taken only above 9
  long marge_time = 3600;  // any integer
  bool verbose = false;    // "ON": trace lines go to standard output
  long lock_wait = 60;     // LOCK_WAIT: seconds to wait for the parts lock (0 or more)
};
// Reads the settings' text over the values in `conf`.
void parse_parts_conf(std::string_view text, PartsConf& conf);

// The server status: "normal" or "error", a blank and the time of the change.
struct ServerStatus {
  bool error = false;             // two words, the first exactly "error"
  bool first_word_error = false;  // the first word exactly "error" (what setstatus reads)
  std::string date;               // the second word
};
// Parses the status file's text (the first 510 characters count).
ServerStatus parse_server_status(std::string_view text);
ServerStatus read_server_status(const std::string& path);

// The paths and settings of one run.
struct Context {
  std::string bin, log, data, config, temp;
  bool has_temp = false;
  bool mb = false;  // QLX_SVTYPE is exactly "MB"
  std::string dir;  // the side's data directory
  std::string listfile, details, server_status, replace_hist, fru2phy, lock_path;
  PartsConf conf;
  Fru2PhyTable table;
  LockFile lock;

  // Sets the paths from the directory variables.
  void set_paths();
  // Takes the parts lock (bounded wait); false after a trace line.
  bool take_lock();
  std::string detail_path(std::string_view eid) const { return details + "/" + std::string(eid); }
};

// Commands; each returns the exit code.
int cmd_set(Context& c, const std::string& request_path);
int cmd_list(Context& c, std::string& out);
int cmd_show(Context& c, const std::string& eid, std::string& out);
int cmd_clear(Context& c, const std::string& eid);
int cmd_unclear(Context& c, const std::string& eid);
int cmd_clearall(Context& c);
int cmd_status(Context& c);
int cmd_config(Context& c, std::FILE* in, std::FILE* out);
int cmd_setstatus(Context& c, const std::string& state);
int cmd_repl_set(Context& c, const std::vector<std::string>& args);
int cmd_repl_list(Context& c, std::FILE* out);
int cmd_repl_delete(Context& c, const std::string& number);

// The whole program.
int parts_main(int argc, char** argv);

}  // namespace qlx::parts
