#pragma once
// Patrol's settings: pat_env0.ini (the periodic patrol) and padiag.ini (the padiag run), both
// read as line-pair files, and the values the rest of patrol takes from them.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qlx::patrol {

class Patrol;

struct PatrolSettings {
  int cpu_on = 0, mem_on = 0, hdd_on = 0;
  std::string cpu_test, mem_test, hdd_test;  // at most 511 characters each
  int cpu_timeout = 0, mem_timeout = 0, hdd_timeout = 0;
  int hdd_max_data = 0;  // the most disks tested in one run
};

struct PadiagSettings {
  int cpu = 0, mem = 0, hdd = 0;  // f_padiag_cpu, f_padiag_mem, f_padiag_hdd
  int level = 0;                  // padiag_level
  int time = 0;                   // padiag_time, seconds
};

// A line-pair file: for each header of `headers` met in the file, the value line that
// follows it (a header followed directly by another header gets none). Lines of at most 254
// characters; lines beginning with "#" and empty lines are skipped; a line is cut at its last
// line feed and then at its last carriage return. nullopt-like: false when the file cannot be
// opened.
bool read_line_pairs(const std::string& path, const std::vector<std::string_view>& headers,
                     std::vector<std::pair<std::string, std::string>>& out);

// Reads pat_env0.ini into the patrol settings, writes the three test names as `tp` into
// pat_new_para.ini and reads the disk limit from it.
void ReadEnvIni(Patrol& p);
// Reads padiag.ini into the padiag settings.
void ReadPadiagIni(Patrol& p);

// C-style decimal reading (leading blanks, a sign and digits; anything else ends the number;
// nothing gives 0).
long read_decimal(std::string_view s);

}  // namespace qlx::patrol
