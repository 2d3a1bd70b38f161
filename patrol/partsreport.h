#pragma once
// Patrol parts reporting: the failed part (FRU) and the summary found in a test's result
// report, written as a parts request file in QLX_temp and handed to "parts set" through the
// process runner.
#include <ctime>
#include <string>
#include <string_view>

namespace qlx {
class ProcessRunner;
}

namespace qlx::patrol {

class Patrol;

inline constexpr int kPartsPadiag = 1;
inline constexpr int kPartsPatrol = 2;

// The parts error information; each field is cut at its size.
struct PartsErrInfo {
  std::string code;      // "777"; not written to the request file (24 characters)
  std::string fru_kind;  // "HDD", "Partition" or "BB" (24)
  std::string level;     // "0" once a program is recognised (24)
  std::string location;  // (39)
  std::string detail;    // the report from its first "[[[[" on (49151)
  std::string summary;   // the last "ERROR   : " line's text (8191)
};
inline constexpr size_t kDetailMax = 49151;

// Fills the FRU kind, the location, the level, the code and the summary from a report.
void set_parts_errinf(Patrol& p, PartsErrInfo& err, std::string_view report);
// The partition number from devconf_cur.xml: 1 found, -1 no partition in the configuration,
// 0 the configuration file cannot be used.
int find_partition_num(Patrol& p, std::string& num);
// The report's text from its first "[[[[" to its end (empty when there is none), cut at the
// detail size.
std::string detail_from(std::string_view report);

// The request file and its backup for a test.
struct PartsPaths {
  std::string request, backup;
};
PartsPaths parts_paths(const std::string& temp_dir, int mode, std::string_view device);
// The content of the request file.
std::string parts_request_text(const PartsErrInfo& err, int mode, time_t now);

// Writes the request and its backup, runs "parts set" on it with the runner's policy and
// removes both files; 0 success, 1 failure.
int patrol_parts_proc(Patrol& p, const PartsErrInfo& err, int mode, std::string_view device);
int patrol_parts_proc(Patrol& p, ProcessRunner& runner, const PartsErrInfo& err, int mode,
                      std::string_view device);
// Writes a new file (an existing one is removed first; created O_EXCL, never through a
// link); 0, or 1 when it cannot be created or written whole.
int write_parts_data(ProcessRunner& runner, std::string_view data, const std::string& path);
// The TIME line's value: local time and the offset of local standard time.
std::string date_tm_tz(time_t now);
// Removes every occurrence of `c`; -1 for an empty text.
int remove_char(std::string& text, char c);

}  // namespace qlx::patrol
