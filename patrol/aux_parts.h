#pragma once
// Parts requests from the classified message files of the disk log analysis: every data
// record that parts has not had yet becomes a request file parts_io in QLX_temp (kept as
// parts_io.bak), which "parts set" takes through the process runner.
#include <cstdint>
#include <string>
#include <vector>

#include "patrol/aux_dic.h"
#include "patrol/aux_msgfile.h"

namespace qlx {
class ProcessRunner;
}

namespace qlx::patrol {

class Patrol;

// The values of one request.
struct PartsData {
  std::string time;   // ISO 8601
  std::string level;  // "1st" or "2nd"
  std::string type;   // "ERROR" or "WARNING"
  std::string device;
  std::string flag;  // "analysis" or "prognosis"
  std::string summary;
  uint32_t code = 0;
  std::vector<std::string> detail;  // the data record's text and its log lines
};

// The summary of a record's text: the message after the last ": " (the whole text when there
// is none), at most 255 characters. A text that names the driver kelb ("kelb<N>") gives
// "kelb<N>: " followed by that message.
std::string set_summary(const std::string& text);

// The request's values from a data record, its log records and the dictionary (the record's
// own level and type when the dictionary has no entry for its address).
PartsData set_parts_data(const MsgRecord& data, const std::vector<MsgRecord>& logs,
                         const MessageDic& dic, MsgFileKind kind);
// The request text: TIME, LEVEL, TYPE, MODE=NONE, REFLOG=messages, FRU_NUM=1,
// FRU1=SCSI;<device>, FLAG, SUMMARY, OPERATION=I<code in hexadecimal>, then DETAIL and its
// continuation lines.
std::string set_mem_partsdata(const PartsData& d);

class PartsProc {
 public:
  PartsProc(Patrol& p, ProcessRunner& runner) : p_(p), runner_(runner) {}
  // Paths of the request files (QLX_temp) and of the dictionary (QLX_update); 0, or -1 when a
  // directory is unknown.
  int init_parts_proc(const std::string& temp_dir, const std::string& update_dir);
  // Writes the request, keeps its copy parts_io.bak, runs "parts set" as often as the
  // runner's exit-code policy asks and removes parts_io. 0 when parts took it, else -1.
  int exec_parts_proc(const PartsData& d);
  // Hands every data record after the analyzed one to parts, in ring order, and marks it;
  // the number of records handed, or -1 when the file cannot be used.
  int errorio_parts_proc(const std::string& data_dir);
  int prognoio_parts_proc(const std::string& data_dir);
  // Both files; the sum of the records handed, or -1 when either failed.
  int parts_proc(const std::string& data_dir);
  // The dictionary entry of an address (reads the dictionary the first time).
  const DicEntry* get_dic_data(uint32_t address);

  std::string request_path, backup_path, dic_path;

 private:
  int file_proc(const std::string& data_dir, MsgFileKind kind);
  Patrol& p_;
  ProcessRunner& runner_;
  MessageDic dic_;
  bool dic_read_ = false;
};

}  // namespace qlx::patrol
