#pragma once
// mrx: the command of monitor reporting (syslog forwarding, resource-report settings, the
// mount-point table, starting reports, and stopping every mrx process at the system's end).
#include <cstdio>
#include <string>
#include <vector>

#include "monitor/mrxlib.h"

namespace qlx::mrx {

inline constexpr const char* kMrxVersion = "3.6.1-100407162353";

// A syslog configuration file and its form.
struct SyslogConf {
  std::string path;
  bool syslog_ng = false;  // "destination ... \"<address>\"" lines; else "... @<address>"
};

struct MrxOptions {
  // The syslog configuration files looked for, in order; the first existing one is read.
  std::vector<SyslogConf> syslog_conf = {{"/etc/syslog-ng/syslog-ng.conf", true},
                                         {"/etc/syslog-ng.conf", true},
                                         {"/etc/syslog.conf", false}};
  // SIGTERM handling of the run (off for runs inside a test process).
  bool handle_signals = true;
};

// Where syslog forwards to: the address in its standard text form, or "" when forwarding is
// not configured (or no configuration file exists).
std::string syslog_forward_address(const std::vector<SyslogConf>& files, Session& s);

// The mount status words: 0 "off", 1 "on", 2 "n/a", 3 "not_exist".
const char* mount_status_word(long status);

// The mount-status change of the update table for a named section; nullopt: no change.
// `status` nullopt stands for an empty or missing status key.
std::optional<long> mount_status_update(std::optional<long> status, bool present);

// One run of mrx; argv with the program name. Output goes to `out`. Returns the exit code.
int run_mrx(const std::vector<std::string>& argv, std::FILE* out, const MrxOptions& opts = {});

}  // namespace qlx::mrx
