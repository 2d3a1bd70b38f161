#pragma once
// Test-data reception: the test-program records of a running test, read with the shared
// record reader from its pipe (patrol runs) or from its output file (padiag runs), checked
// and acted on: log messages relayed, progress and pass counts noted, the status record's
// end code, flags, next address and result report taken, time-outs found, histories written
// and failures reported to parts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "testprog/record.h"

namespace qlx::patrol {

class Patrol;
struct TestProcess;

inline constexpr int kModePadiagRx = 1;  // padiag mode of the reception
inline constexpr int kModePatrolRx = 2;  // patrol mode

// The record information of one record.
struct RecordInfo {
  int type = 0;  // 8 for a process record
  int lines = 0;
  std::string program;  // at most 16 characters, trailing blanks removed
  std::string device;   // patrol's own name for the test, at most 16 characters
};

struct WaitArgs {
  int kind = 0;
  int word = 0;   // passed as 0, not read
  int limit = 0;  // seconds
  std::string device;
  unsigned mask = 11;
  int row = 0;           // the disk's schedule number
  uint32_t address = 0;  // the disk's schedule address
  TestProcess* test = nullptr;
  int index = 0;  // the disk's index in the disk run table
  int mode = kModePatrolRx;
};

// Reads one test's records until its status record has been handled, its output ends, a
// framing, header or type error is found or its time limit has passed. 0 for end codes 1 to
// 3, else -1.
int wait_for_testdata(Patrol& p, const WaitArgs& a);

// The checks and handlers shared by both modes.
int check_testdata_head(Patrol& p, const testprog::Record& rec, std::string_view device,
                        RecordInfo& info);
int check_testdata_log(Patrol& p, std::string_view body, const RecordInfo& info);
int check_testdata_status(Patrol& p, std::string_view body, const RecordInfo& info, int row,
                          int kind, std::string_view device, int index, int mode);
void CheckTestdataProgress(Patrol& p, std::string_view body, const RecordInfo& info, int kind,
                           int index);
int check_testdata_proc(Patrol& p, std::string_view body);
int check_testdata_hddinfo(Patrol& p, std::string_view body, const RecordInfo& info,
                           long long& capacity);
// The error text of a report: what follows the first "ERROR   :" up to the next CR, LF or the
// end, at most 80 characters, with its leading blank.
std::optional<std::string> get_error_msg(std::string_view report);

// A number whose base follows its prefix ("0x" hexadecimal, "0" octal, else decimal), read
// from the start of the text as strtoul would; `ok` false when no digit was read.
unsigned long long read_prefixed_number(std::string_view text, bool* ok = nullptr);

// The marker search over the temporary file pat_temp.txt: the next record prefix at or after
// `offset`; its record's byte count, with `offset` moved past the prefix. -1 when there is
// none (`offset` then stands where the search stopped: where a prefix cut short by the end of
// the file begins, or at the end) or the file cannot be read (E3895 with "fopen" or "fgets",
// L1950 and L1951 to pat_trc). The file is read in lines of at most 511 characters.
long check_pipedata(Patrol& p, long long& offset);

// Reads the records of a padiag test's output file (after the test has ended) and acts on
// them; true when a status record was acted on.
bool read_padiag_output(Patrol& p, int fd, int kind, std::string_view device, int row, int index);

}  // namespace qlx::patrol
