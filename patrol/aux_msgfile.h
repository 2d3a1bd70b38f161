#pragma once
// The classified message files of the disk log analysis, DISK_messages_classified_analysis
// and DISK_messages_classified_prognosis in QLX_data, read and written under a lock.
//
// Layout (integers little-endian, texts NUL-terminated within their fields):
//   0    176-byte area: version u32 0x01000000, record size u32 144, record count u32 (the
//        ring's size), the rest zero
//   176  header record (144 bytes): next record u32 (1-based), analyzed record u32 (last one
//        handed to parts, 0 none), oldest record u32, wrapped u32 (1 once the ring was
//        full), time of the last update u32, the rest zero
//   320  the ring: record n at 320 + (n-1)*144, each a data record ("D") or a log record
//        ("L", a system-log line belonging to the data record before it):
//          0 kind, 1 level (1 or 2), 2 type ("E" or "W"), 3 flags (0x80 handed to parts),
//          4 time i32, 8 dictionary address u32, 12 device (32), 44 text (100)
#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>

#include "common/sys.h"

namespace qlx::patrol {

inline constexpr size_t kMsgAreaSize = 176;
inline constexpr size_t kMsgRecordSize = 144;
inline constexpr uint32_t kMsgVersion = 0x01000000;
inline constexpr uint8_t kMsgHanded = 0x80;

enum class MsgFileKind { Analysis, Prognosis };
// The path of a classified message file in `data_dir`.
std::string msg_file_path(const std::string& data_dir, MsgFileKind kind);

struct MsgHeader {
  uint32_t records = 0;  // from the area
  uint32_t next = 1;
  uint32_t analyzed = 0;
  uint32_t oldest = 1;
  uint32_t wrapped = 0;
  uint32_t updated = 0;
};

struct MsgRecord {
  char kind = 'D';  // 'D' data, 'L' log
  int level = 1;    // 1 or 2
  char type = 'E';  // 'E' error, 'W' warning
  uint8_t flags = 0;
  int32_t time = 0;
  uint32_t address = 0;
  std::string device;  // at most 31 characters
  std::string text;    // at most 99 characters
};

class MsgFile {
 public:
  // Error texts go to `report` (e.g. patrol's trace), one text a call.
  explicit MsgFile(std::function<void(const std::string&)> report = {});
  ~MsgFile();
  MsgFile(const MsgFile&) = delete;
  MsgFile& operator=(const MsgFile&) = delete;

  // Makes a new file with `records` empty records; 0, or -1 (also when the file exists).
  int msg_file_create(const std::string& path, uint32_t records);
  // Opens the file read-write and locks it (waiting at most `lock_seconds`), then reads and
  // checks its area and header record; 0 or -1.
  int msg_file_open(const std::string& path, int lock_seconds = 10);
  // Reads the header record again; 0 or -1.
  int msg_file_read();
  // Reads record n (1-based); 0 or -1.
  int msg_file_read_rec(uint32_t n, MsgRecord& rec);
  // Writes a record at the next position and advances it round the ring; overwriting a record
  // not yet handed to parts reports "Data was written in over the analyzed record." and moves
  // the analyzed mark past it. The header record is written back. 0 or -1.
  int msg_file_write(const MsgRecord& rec);
  // Marks record n as handed to parts and makes it the analyzed record; 0 or -1.
  int mark_analyzed(uint32_t n);
  // Releases the lock and closes; 0, or -1 when the close fails.
  int msg_file_close();

  bool is_open() const { return fd_.valid(); }
  MsgHeader header;

 private:
  int write_header();
  void report(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  std::function<void(const std::string&)> report_;
  sys::UniqueFd fd_;
  std::string path_;
};

// The position of the oldest record: the next one once the ring has been full, else 1.
void set_oldrec(MsgHeader& h);

// The time-out of a lock wait: the handler sets the flag and stops the interval timer.
extern volatile std::sig_atomic_t g_parts_timeout;
void parts_timeout_handler(int);

}  // namespace qlx::patrol
