#pragma once
// agentpoll: decides the overall server status from two status words read through its INI
// file (normally by SNMP, through the dynamic INI) and records it with "parts setstatus
// error|normal". When the status cannot be read over SNMP it sends E0448.
//
// INI file (in $QLX_config, named on the command line):
//   [AGENTPOLL] SUMMARY_STATUS1, SUMMARY_STATUS2: the status words (decimal, resolved);
//               NORMAL_VALUE1, NORMAL_VALUE2: TAB-separated normal values of each (resolved);
//               QLX_SVTYPE: side prefix for parts and the events (plain value, default "").
//   [TRACE]     FILE_NAME (agentpoll.log), MAX_SIZE (131072), MAX_NUM (5), LEVEL (unused).
#include <cstddef>
#include <string>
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
  // Runs "$QLX_bin/parts setstatus <word>" and waits for it: its wait status (as the shell
  // would report it: 127 exited when parts cannot be run).
  int parts_setstatus(const std::string& word);
  // Reads the status and records it: the result of the run (0/1/2 or the wait status of
  // parts).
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
// The decimal reading of a value as a 32-bit word (strtol's reading, its low 32 bits).
int status_word(const std::string& text);

// The program: agentpoll <inifile> [-d]. The exit status.
int agentpoll_main(int argc, char** argv);

}  // namespace qlx::agentpoll
