#pragma once
// The classification dictionary sys_evtlog_classify_dic (event id -> log type and message
// number) and the classified analysis file sys_evtlog_classified_analysis: a ring of 4000
// findings behind a header that remembers how far the system log was read and how far the
// findings were handed to parts. All integers little-endian; texts NUL-terminated in their
// fields.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/sys.h"

namespace qlx::analysis {

inline constexpr const char* kDictionaryName = "sys_evtlog_classify_dic";
inline constexpr const char* kClassifiedName = "sys_evtlog_classified_analysis";

inline constexpr uint32_t kVersion = 0x01010000;
inline constexpr int kMaxRec = 4000;
inline constexpr size_t kHeaderSize = 333;
inline constexpr size_t kRecordSize = 664;
inline constexpr size_t kFileSize = kHeaderSize + kMaxRec * kRecordSize;  // 2656333
inline constexpr size_t kDicHeaderSize = 64;
inline constexpr size_t kDicRecordSize = 64;
inline constexpr uint8_t kRemoved = 0x80;

// Field sizes.
inline constexpr size_t kFirstLineMax = 255;
inline constexpr size_t kUnitMax = 127;
inline constexpr size_t kMessageMax = 11;
inline constexpr size_t kLineMax = 511;

// ---------------------------------------------------------------------------------------

struct DictionaryEntry {
  int32_t event_id = 0;
  int32_t log_type = 0;  // 0 error, 1 warning; anything else is refused when written
  int32_t message = 0;   // shown as "I%04d"
};

class Dictionary {
 public:
  enum class Error { None, Open, Read };
  // Parses a dictionary image; nullopt when it is shorter than its header. A negative
  // MBCount announces no record. When the image ends before the MBCount records it
  // announces, the whole records before its end are kept and complete() is false: reading
  // the records for an event would fail there.
  static std::optional<Dictionary> parse(std::string_view image);
  // Reads the file at `path`; Read when it cannot be read or is shorter than its header.
  Error load(const std::string& path);
  // The last record with this event id, or null.
  const DictionaryEntry* find(int32_t event_id) const;
  // The records held.
  int32_t count() const { return count_; }
  // Every record that MBCount announces is there.
  bool complete() const { return complete_; }

 private:
  std::unordered_map<int32_t, DictionaryEntry> by_id_;
  int32_t count_ = 0;
  bool complete_ = true;
};

// Builds a dictionary image (the fields the system does not read are zero).
std::string make_dictionary(const std::vector<DictionaryEntry>& entries);

// ---------------------------------------------------------------------------------------

struct ClassifiedHeader {
  uint32_t version = kVersion;
  int16_t analyzed_rec = 0;  // last record handed to parts; 0 none yet
  int16_t next_rec = 1;      // next record to write, 1..MaxRec
  int16_t max_rec = kMaxRec;
  int32_t update_time = 0;
  // The file that analyzed_line refers to (device and inode, in the reserved bytes at 20 and
  // 28); 0 when unknown (a file written before they were kept).
  uint64_t log_dev = 0;
  uint64_t log_inode = 0;
  // Failed hand-overs of the next waiting record (AnalyzedRec+1), in the reserved bytes at
  // 36; 0 in a file written before they were counted.
  int16_t handover_tries = 0;
  uint32_t analyzed_line = 0;  // byte offset reached in the system log (read unsigned)
  std::string first_line;      // at most 255 characters, with its line feed

  static ClassifiedHeader decode(const uint8_t* p);  // kHeaderSize bytes
  void encode(uint8_t* p) const;                     // kHeaderSize bytes; reserved bytes 0
  // Version and MaxRec as a reader requires, and positions inside the ring.
  bool valid() const;
};

struct ClassifiedRecord {
  int16_t group_count = 0;
  char kind = 0;      // 'E' or 'W'
  uint8_t flags = 0;  // kRemoved
  int32_t time = 0;
  std::string unit;     // unit field, at most 127 characters
  std::string message;  // "I%04d", at most 11 characters
  int32_t event_id = 0;
  std::string line;  // at most 511 characters

  static ClassifiedRecord decode(const uint8_t* p);  // kRecordSize bytes
  void encode(uint8_t* p) const;                     // kRecordSize bytes
};

inline constexpr size_t record_offset(int n) {  // record n, 1-based
  return kHeaderSize + static_cast<size_t>(n - 1) * kRecordSize;
}

// Ring arithmetic on a valid header.
int waiting_count(const ClassifiedHeader& h);
// The numbers of the waiting records in hand-over order.
std::vector<int> waiting_records(const ClassifiedHeader& h);
// Where the next finding goes; advances NextRec. When the ring is full of waiting records,
// the handed-over position moves on by one first and `skipped` counts the one given up.
int append_slot(ClassifiedHeader& h, int& skipped);
// Marks the next waiting record as handed over (its count of failed tries starts anew).
void advance_analyzed(ClassifiedHeader& h);

// ---------------------------------------------------------------------------------------

// The classified file on disk: positioned whole-header and whole-record reads and writes,
// and a lock (open-file-description lock over the whole file) that logscan and
// findingmark hold while they write records.
class ClassifiedFile {
 public:
  ClassifiedFile() = default;

  enum class Created { Existed, Created, Failed };
  // Creates the file with a fresh header and 4000 empty records when it is missing. The
  // file appears at its path only when complete.
  static Created create_if_missing(const std::string& path);
  // A fresh file image.
  static std::string fresh_image();

  // 0 or errno.
  int open(const std::string& path, bool write);
  void close();
  bool is_open() const { return fd_.valid(); }
  const std::string& path() const { return path_; }
  long long size() const;

  bool read_header(ClassifiedHeader& h);
  bool write_header(const ClassifiedHeader& h);
  bool read_record(int n, ClassifiedRecord& r);
  bool write_record(int n, const ClassifiedRecord& r);
  // Raw access by byte offset (findingmark walks the file this way).
  bool read_at(size_t offset, uint8_t* buf, size_t len);
  bool write_at(size_t offset, const uint8_t* buf, size_t len);
  // Whole-file lock; waits. Released by unlock() or close().
  bool lock();
  void unlock();

  class Guard {
   public:
    explicit Guard(ClassifiedFile& f) : f_(f), ok_(f.lock()) {}
    ~Guard() {
      if (ok_) f_.unlock();
    }
    bool ok() const { return ok_; }

   private:
    ClassifiedFile& f_;
    bool ok_;
  };

 private:
  sys::UniqueFd fd_;
  std::string path_;
};

}  // namespace qlx::analysis
