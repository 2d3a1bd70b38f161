#pragma once
// Patrol's small auxiliary routines: the INQUIRY identification check against the
// non-target table, the memory dump and the data-file copy into the logs, rounding, the
// nice value, the processor routines of a CPU test, the time routines of the log analysis
// and its separate trace file ana_io.trc. No mode of patrol calls them; they write through
// patrol's router and trace like the rest of patrol.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/trace.h"
#include "patrol/olddata.h"

namespace qlx::patrol {

class Patrol;

// ---- identification check

// The disks never tested: vendors (8 characters) and vendor and product pairs (8 and 16),
// as pat_hddt.txt lists them.
struct NonTargetTable {
  std::vector<std::string> vendors;
  std::vector<HddtNonTarget> pairs;
  // The lists of pat_hddt.txt; empty lists when the file cannot be read.
  static NonTargetTable from_hddt(const std::string& path);
};

struct IdentifierCheck {
  std::string vendor;          // INQUIRY vendor, trailing blanks and control characters cleared
  std::string product;         // INQUIRY product, likewise
  bool vendor_listed = false;  // the vendor is in the table's vendor list
  bool nontarget = false;      // the vendor and product pair is in the table's pair list
};
// Clears the texts (at most 8 and 16 characters are looked at), lists them as D1620 in
// pat_dbg (debug mode) and compares them with the table (blanks at the end of the table's
// texts do not count).
IdentifierCheck check_identifier(Patrol& p, std::string_view vendor, std::string_view product,
                                 const NonTargetTable& table);

// ---- dumps and evidence

// Debug mode only: lists `size` bytes at `data` in pat_dbg: a D1999 separator, D1900 with the
// block's address and size, one D1910 line per 16 bytes (offset, four big-endian words, the
// printable characters with "." for the others; a short last line is padded with zero bytes
// that are not shown as characters) and a closing separator.
void pdump(Patrol& p, const void* data, size_t size);

// Copies every line of the open data file, from its start, into pat_trc: L1998 with `name`,
// L1000 per line without its CR and LF, L1999 at the end. The file's position is kept.
// The number of lines copied, or -1 when the stream cannot be positioned.
long datafile_evidence(Patrol& p, std::FILE* f, std::string_view name);

// `value` rounded up to the next multiple of `unit` (a unit of 0 leaves it).
uint64_t bound(uint64_t value, uint64_t unit);

// Changes the nice value by `increment`; -1 when that fails with an error, else 0.
int set_priority(int increment);

// ---- processor routines of a CPU test

// The four processor-identification words saved at the start of a CPU test.
using CpuIdWords = std::array<uint32_t, 4>;
CpuIdWords get_cpu_id(const CpuIdWords& saved);
// The 16-bit processor mask: the low four bits of word i become bits 4i..4i+3. Traces T1110,
// D1998 "set mask" with the mask, and T1111 (pat_dbg).
uint16_t conv_type_1(Patrol& p, const CpuIdWords& words);
// Sets in `mask` the bit of the processor number (the second number) of every "%d %d" line
// of apicconv.txt in `data_dir` (numbers 0..15 only). 0 when a bit was set; without the file
// T1101 "apicconv.txt" "not found" and -1; without a usable line T1100 with the SMBIOS text
// and -1 (both to pat_trc).
int check_apic_conv(Patrol& p, const std::string& data_dir, uint16_t& mask);
// The number of processors diagnosed at once: a value outside 1..`processors` is reported
// with W2825 "CPU Diag Simultaneously" (event and pat_trc) and `fallback` is used.
int check_cpu_list(Patrol& p, int simultaneous, int processors, int fallback);
// Trace-only steps of the offline phase and of a failed CPU test (T1110, T1111).
int exec_offline(Patrol& p);
int cpuprobe_failed(Patrol& p);

// ---- time routines

// ISO 8601 of `t` with the zone's standard-time offset.
std::string conv_time_utcdate(time_t t);
// The year of a system-log stamp "%b %d %H:%M:%S": the year of `now`, or the previous one
// when the stamp in that year lies after `now`. -1 for a stamp not in that form.
int set_year_value(std::string_view stamp, time_t now);
// The local time of "%b %d %H:%M:%S %Y" after the text's words are joined with single
// blanks; -1 for another form.
time_t conv_date_time(std::string_view text);
// The time of a system-log line from its first 16 characters (the year from
// set_year_value); -1 when they hold no stamp.
time_t get_systime_messages(std::string_view line, time_t now);

// ---- the analysis trace ana_io.trc

class AnaTrace {
 public:
  // Opens ana_io.trc in `log_dir` (buffered, flushed by endtrace) and purges its ring; 0 or -1.
  int inttrace(const std::string& log_dir);
  // Writes the ring out and closes the trace.
  void endtrace();
  qlx::Trace& trace() { return trace_; }

 private:
  qlx::Trace trace_;
};

// The highest N for which "<path>.<N>" exists (N of decimal digits only); -1 when none does.
long check_extention_count(const std::string& path);

}  // namespace qlx::patrol
