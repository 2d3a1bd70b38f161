#pragma once
// Statistics files: per device a head file (DEV_statistics_head, 10160 bytes) and a data
// file (DEV_statistics_data, 64 rows of 1500 samples), both in QLX_data, little-endian.
// trendcollect adds one sample slot per run through write_statistics_file; trendshow reads
// the files (modules/trendshow.h). device_file in QLX_config names the devices.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sys.h"
#include "modules/frame.h"

namespace qlx::stats {

inline constexpr size_t kHeadSize = 10160;
inline constexpr size_t kDataSize = 768000;
inline constexpr uint32_t kVersion = 0x01010000;
inline constexpr uint32_t kTableOffset = 6064;
inline constexpr uint32_t kEntrySize = 64;
inline constexpr uint32_t kMaxEntries = 64;
inline constexpr uint32_t kSlots = 1500;
inline constexpr size_t kRowSize = size_t{kSlots} * 8;  // 12000 bytes per position
inline constexpr size_t kNameField = 32;
inline constexpr size_t kAbbreviationField = 8;
inline constexpr size_t kPositionField = 44;  // at most 43 characters and the terminator
inline constexpr size_t kPositionMax = kPositionField - 1;

// Sample kinds.
inline constexpr uint32_t kKindValue = 0x80000000;
inline constexpr uint32_t kKindError = 0x40000000;  // "E"
inline constexpr uint32_t kKindClear = 0x20000000;  // "C"
inline constexpr uint32_t kKindOther = 0x10000000;  // "O"
inline constexpr uint32_t kEntryInUse = 0x80000000;

// The parts of one statistics line a writer takes: "DEV;position,value".
inline constexpr size_t kDevMax = 63;
inline constexpr size_t kPositionLineMax = 255;
inline constexpr size_t kValueMax = 127;

inline constexpr const char* kHeadSuffix = "_statistics_head";
inline constexpr const char* kDataSuffix = "_statistics_data";
inline constexpr const char* kMbPrefix = "MB_";

uint32_t get_u32(const std::string& image, size_t at);
void put_u32(std::string& image, size_t at, uint32_t v);

struct Entry {
  uint32_t marker = 0;
  std::string abbreviation;  // at most 8 characters
  std::string position;      // at most 43 characters; empty: the entry is free
  uint32_t error_type = 0;
  uint32_t index = 0;  // the row in the data file
};

struct Sample {
  uint32_t kind = 0;
  int32_t value = 0;
};

// The head image (kHeadSize bytes) with typed access to its fields.
class HeadImage {
 public:
  HeadImage() : bytes_(kHeadSize, '\0') {}
  // A fresh head for the abbreviation: version, table layout, 0 entries, next entry number
  // 1, current slot 1.
  static HeadImage fresh(std::string_view abbreviation);
  // Takes a file's bytes; a shorter file leaves the rest zero, a longer one is cut.
  static HeadImage from_bytes(std::string_view bytes);
  // The same without a copy.
  static HeadImage adopt(std::string bytes);

  std::string name() const;
  uint32_t version() const { return get_u32(bytes_, 32); }
  uint32_t table_offset() const { return get_u32(bytes_, 36); }
  uint32_t entry_size() const { return get_u32(bytes_, 40); }
  uint32_t entries_in_use() const { return get_u32(bytes_, 44); }
  uint32_t max_entries() const { return get_u32(bytes_, 48); }
  uint32_t next_entry() const { return get_u32(bytes_, 52); }
  uint32_t current_slot() const { return get_u32(bytes_, 56); }
  uint32_t stamp(uint32_t slot) const;  // slot 1..1500
  Entry entry(uint32_t i) const;        // i 0..63

  void set_entries_in_use(uint32_t n) { put_u32(bytes_, 44, n); }
  void set_next_entry(uint32_t n) { put_u32(bytes_, 52, n); }
  void set_current_slot(uint32_t s) { put_u32(bytes_, 56, s); }
  void set_stamp(uint32_t slot, uint32_t t);
  void set_entry(uint32_t i, const Entry& e);

  // True when the layout fields are the ones this program writes and every count and index
  // lies in its range (what the writer and reader index with).
  bool layout_ok() const;
  const std::string& bytes() const { return bytes_; }

 private:
  explicit HeadImage(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;
};

// The data image (kDataSize bytes).
class DataImage {
 public:
  DataImage() : bytes_(kDataSize, '\0') {}
  static DataImage from_bytes(std::string_view bytes);
  static DataImage adopt(std::string bytes);
  Sample sample(uint32_t row, uint32_t slot) const;  // row 0..63, slot 1..1500
  void set_sample(uint32_t row, uint32_t slot, const Sample& s);
  const std::string& bytes() const { return bytes_; }

 private:
  explicit DataImage(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;
};

// One line of a statistics text, split as "%[^;];%[^,],%s" reads it.
struct StatisticsLine {
  std::string dev, position, value;
  int fields = 0;  // how many of the three were read
};
StatisticsLine parse_statistics_line(std::string_view line);
// The sample a value text stands for: E, C, O markers, else the decimal number.
Sample sample_of(std::string_view value);

// What device_file says of one device.
struct DeviceEntry {
  std::string category;                // CATEGORY, default "ERROR"
  std::string abbreviation;            // ABBREVIATION (cut to 8 characters), default "NO DATA"
  std::optional<uint32_t> error_type;  // ERROR_TYPE "0x.." or "NONE"; nullopt otherwise
};
DeviceEntry read_device_entry(const std::string& device_file, const std::string& dev);

// The file names of a device ("MB_" in front for the management-board variant).
std::string head_name(std::string_view dev, bool mb);
std::string data_name(std::string_view dev, bool mb);
// The lock file of a device's writers: one writer at a time loads, changes and replaces a
// device's two files.
std::string lock_name(std::string_view dev, bool mb);

// How reading a statistics file ended.
enum class ReadImage {
  Ok,
  Missing,     // no such file
  OpenError,   // it cannot be opened (errno set)
  NotRegular,  // a FIFO, a device or a directory: never read (and never waited for)
  ReadError,   // errno set
};
// Reads at most `size` bytes of a regular file into `out`, which is `size` bytes long
// afterwards (zero past what the file held); `got` is the count read; `id` (when given) which
// file was read. A special file is refused without blocking.
ReadImage read_image(const std::string& path, size_t size, std::string& out, size_t& got,
                     sys::FileId* id = nullptr);
// device_file or device_file_mb.
const char* device_file_name(bool mb);

// WriteStatisticsFile: stores the statistics lines of `text` (each ending in a line feed;
// the rest after the last one is ignored) into the devices' files and stamps the current
// slot of every device touched with `stamp`. category_off skips the CATEGORY test; mb
// selects the management-board names. 0 done (also when no line was usable), -1 no text or
// QLX_data / QLX_config unset, -2 file error, -3 memory exhausted.
//
// Writers of one device never overlap: each holds the device's lock file over the whole
// load, change and replacement of its files (a call takes the locks of all its devices in
// the order of their names). Each file is replaced whole (written and synced beside it, then
// renamed), the data file first and the head file last: the head is the commit point, so a
// writer killed at any moment leaves a device's old head over whole data, and a reader that
// takes the head, then the data, and finds the head still the same file (as trendshow does)
// has a head and data that belong together. One directory sync per call makes the renames
// durable.
int write_statistics_file(ModuleFrame& f, std::optional<std::string_view> text, bool category_off,
                          uint32_t stamp, bool mb);

// A text from a configuration file used as a template: every "%s" takes the next of `args`,
// "%%" gives "%". nullopt when it holds any other conversion or more "%s" than args.
std::optional<std::string> fill_template(std::string_view tmpl,
                                         const std::vector<std::string>& args);

}  // namespace qlx::stats
