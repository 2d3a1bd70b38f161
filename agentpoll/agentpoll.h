#pragma once
// agentpoll: decides the overall server status from two status words read through its INI
// file (normally by SNMP, through the dynamic INI) and records it with "parts setstatus
// error|normal". A status word that cannot be read (an SNMP failure, or a text that is not
// wholly a decimal number) sends E0448 and leaves the recorded status alone; a parts that does
// not exit 0 sends E0431. The exit status is the result (0 only when parts recorded it).
//
// INI file (in $QLX_config, named on the command line):
//   [AGENTPOLL] SUMMARY_STATUS1, SUMMARY_STATUS2: the status words (decimal, resolved);
//               NORMAL_VALUE1, NORMAL_VALUE2: TAB-separated normal values of each (resolved);
//               QLX_SVTYPE: side prefix for parts and the events (plain value, default "").
//   [TRACE]     FILE_NAME (agentpoll.log), MAX_SIZE (131072), MAX_NUM (5), LEVEL (unused).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/qlx_format.h"

namespace qlx::agentpoll {

inline constexpr size_t kValueSize = 256;  // each status value
inline constexpr size_t kRecordMax = 923;  // one trace record's text
inline constexpr const char* kUsage = "usage: agentpoll <inifile> [-d]\n";

// Results of es_get_dynini.
inline constexpr int kGetOk = 0;
inline constexpr int kGetFailed = 1;
inline constexpr int kGetSnmpFailed = 2;

// Results of a run (its exit status): 0 the status was recorded; 1 the INI could not be
// resolved; 2 the status could not be read (E0448); 3 parts did not record it (E0431).
inline constexpr int kResultOk = 0;
inline constexpr int kResultIniFailed = 1;
inline constexpr int kResultReadFailed = 2;
inline constexpr int kResultPartsFailed = 3;

// How the parts command ended.
struct PartsEnd {
  bool ran = false;  // false: it could not be started (`error` says why)
  int status = 0;    // its wait status when it ran
  std::string error;
  bool ok() const;  // it ran and exited 0
};

class Agentpoll {
 public:
  Agentpoll(std::string ini_path, bool debug) : ini_path_(std::move(ini_path)), debug_(debug) {}

  const std::string& ini_path() const { return ini_path_; }
  bool debug() const { return debug_; }

  // The trace: FILE_NAME in $QLX_log, buffered with MAX_NUM records of MAX_SIZE bytes,
  // opened with one empty record. 0, or -1 when it cannot be set up or written.
  int es_trinit();
  // [AGENTPOLL] key resolved into value (at most size-1 characters): 0, 2 when the dynamic
  // INI's SNMP request failed, 1 for every other failure.
  int es_get_dynini(const char* key, std::string& value, size_t size = kValueSize);
  // Runs "$QLX_bin/parts setstatus <word>" and waits for it.
  PartsEnd parts_setstatus(const std::string& word);
  // Reads the status and records it: the result of the run (kResult...).
  int main2();
  // The whole run after the arguments: trace, main2, events; the result.
  int run();

 private:
  std::string ini_path_;
  bool debug_ = false;
};

// Formats one record (at most kRecordMax characters) and writes it to the trace as text,
// then flushes the trace.
void es_trprintf(const char* fmt, ...) QLX_PRINTF(1, 2);

// Status word `which` (1 or 2) after its normal values: each normal value that shares a bit
// with the word is subtracted from it (in 32-bit arithmetic), in order; each step is traced.
int apply_normal_values(int word, const std::vector<std::string>& normals, int which);
// The decimal reading of a normal value as a 32-bit word (strtol's reading, its low 32 bits).
int status_word(const std::string& text);
// A status word: the whole text (blanks around it aside) a decimal number that a 32-bit
// word holds (-2147483648 to 4294967295), as that word; nullopt for anything else, which is
// a status that could not be read.
std::optional<int> parse_status_word(std::string_view text);
// The INI named on the command line is a file of $QLX_config: a plain file name.
bool ini_name_ok(std::string_view name);

// The program: agentpoll <inifile> [-d]. The exit status.
int agentpoll_main(int argc, char** argv);

}  // namespace qlx::agentpoll
