#pragma once
// trendshow: one device's statistics as CSV on standard output, oldest sample first, after
// a head line from device_file.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "modules/frame.h"

namespace qlx::trend {

inline constexpr size_t kCsvChunk = 4096;  // output of one call of get_statistics_csv_data
inline constexpr size_t kCsvRowMax = 2048;
inline constexpr const char* kNoStatistics = "no statistics data\n";

// Results of get_statistics_csv_data.
inline constexpr int kCsvDone = 0;
inline constexpr int kCsvMissing = -1;   // a file is missing or cannot be opened
inline constexpr int kCsvNoSlot = -2;    // no filled slot
inline constexpr int kCsvNoEntry = -3;   // no matching entry
inline constexpr int kCsvFull = -4;      // buffer full: call again
inline constexpr int kCsvNullPath = -5;  // head or data path missing
inline constexpr int kCsvNullLocation = -6;
inline constexpr int kCsvNullBuffer = -7;  // buffer or state missing
inline constexpr int kCsvFailure = -9;
inline constexpr int kCsvNoSample = -10;  // one column without a sample in any slot

// What the first call of a run read: device_file's settings, the two statistics files and
// the columns to show.
struct CsvImages;

// Kept by the caller between calls; all 0 (empty) before the first.
struct CsvState {
  int columns = 0;
  int rows = 0;
  size_t bytes = 0;
  uint32_t resume = 0;          // slot to start the next call at
  uint32_t end = 0;             // slot the rows stop before
  std::vector<long long> sums;  // running sum of each column with ACCUMULATION ON
  std::shared_ptr<const CsvImages> images;
};

// Appends at most `size` - 1 bytes of CSV to *out: on the first call (start and end 0) the
// header row, then one row per filled slot from the oldest. The first call reads
// device_file and the two files once (the head again when a writer replaced it meanwhile, so
// that head and data belong together) and keeps them in the state for the later calls. mb
// selects device_file_mb and the "MB_" names.
int get_statistics_csv_data(ModuleFrame& f, const char* head_path, const char* data_path,
                            uint32_t start, uint32_t end, const char* location, std::string* out,
                            size_t size, CsvState* state, bool mb = false);

// Local time as "yyyy-mm-ddThh:mm:ss+hh:mm" with the standard (not daylight-saving) offset.
std::string local_stamp(time_t t);

// The whole program after the module command string: exit code; the reply on `out`.
int trendshow_main(ModuleFrame& f, std::FILE* out);

}  // namespace qlx::trend
