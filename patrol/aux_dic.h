#pragma once
// The message dictionary of the disk log analysis, message_classify_dic_io in QLX_update,
// the system's settings that the analysis depends on, and fopen with retries.
//
// The dictionary (integers little-endian): a 64-byte header whose i32 at offset 44 counts
// the records, then records of 64 bytes: address u32 at 8 (the key the analysis searches
// by), log type i32 at 16 (0 error, 1 warning), level i32 at 20 (1 or 2) and the message code
// u32 at 36; the other bytes are not read.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/sys.h"

namespace qlx::patrol {

class AnaTrace;

struct DicEntry {
  uint32_t address = 0;
  int type = 0;   // 0 error, 1 warning
  int level = 1;  // 1 or 2
  uint32_t code = 0;
};

// What a dictionary entry makes of a finding: the LEVEL and TYPE words of the parts request
// and the code of its OPERATION line.
struct DicChoice {
  std::string level;  // "1st" or "2nd"
  std::string type;   // "ERROR" or "WARNING"
  uint32_t code = 0;
};

class MessageDic {
 public:
  // Reads the whole file under a shared lock; 0, or -1 when it cannot be read or is not in
  // the form above (the error in `error`).
  int message_dic_read(const std::string& path);
  // The first entry with the address, or nullptr.
  const DicEntry* message_dic_find(uint32_t address) const;
  // The choice for an entry; nullopt for a log type or level outside the table.
  static std::optional<DicChoice> message_dic_choice(const DicEntry& e);
  void message_dic_close() { entries_.clear(); }
  size_t size() const { return entries_.size(); }
  std::string error;

 private:
  std::vector<DicEntry> entries_;
};
std::string message_dic_path(const std::string& update_dir);

// Files of the system that the analysis reads (tests point them at fixtures).
struct OsSources {
  std::string log_conf = "/kernel/drv/log.conf";
};
struct OsInfo {
  std::string release;     // uname(2)
  bool msgid_off = false;  // log.conf holds the setting "msgid=0;" (outside a comment)
};
// The system release and the log.conf setting; writes "OS Version = %s\n" into the
// analysis trace when one is given.
OsInfo os_version_info(AnaTrace* trace, const OsSources& src = {});

// fopen (with close-on-exec) repeated up to `tries` times after a random pause while it fails
// with EINTR, EAGAIN, EMFILE or ENFILE.
sys::UniqueFile rfopen(const std::string& path, const char* mode, int tries = 5);

}  // namespace qlx::patrol
