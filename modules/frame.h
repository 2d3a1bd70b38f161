#pragma once
// Module frame: the start-up shared by trendcollect, trendshow, logscan, logview and
// findingmark. The module command string, the configuration from config_mb and common.ini,
// the buffered trace (prog_mb.trc / ana_mb.trc), the "-olaunch" check and the dash options,
// the model name and management-board address from the program get, checked file
// operations, and events in the program's message family (E05xx trend, E04xx analysis).
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/qlx_format.h"
#include "common/sys.h"
#include "common/trace.h"

namespace qlx {

// Built-in SNMP communities: only the defaults of the common.ini [SNMP] keys.
inline constexpr const char* kDefaultMmbCommunity = "mendax";  // MMB_COMMUNITY
inline constexpr const char* kDefaultQagCommunity = "mendax";  // QAG_COMMUNITY

struct TmpConfig {
  int error_retry_count = 0;       // config_mb [ERROR_RETRY] COUNT
  int error_retry_interval = 300;  // [ERROR_RETRY] INTERVAL
  int trace_max_size = 131072;     // [TRACE] MAX_SIZE (slot size)
  int trace_max_num = 5;           // [TRACE] MAX_NUM (slot count)
  int trace_level = 1;             // [TRACE] LEVEL
  int snmp_timeout = 30;           // common.ini [SNMP] timeout
  int snmp_retry = 5;              // common.ini [SNMP] retry
  int stat_fan = 0, stat_temp = 0, stat_volt = 0, stat_cpu = 0, stat_dimm = 0;
  int stat_unused = 0;  // nothing sets it
  int stat_qrn = 0, stat_kwi = 0;
  std::string trace_file;     // PROG_FILE_NAME or ANA_FILE_NAME (at most 31 characters)
  std::string file_list;      // [FILELIST] FILE_NAME
  std::string mmb_community;  // common.ini [SNMP] MMB_COMMUNITY
  std::string qag_community;  // common.ini [SNMP] QAG_COMMUNITY
};

struct TmpOptions {
  std::string device;    // -d
  std::string location;  // -l
  std::string start;     // -S
  std::string end;       // -E
  std::string file;      // -f
  int number = 0;        // -t
};

// Owns a stream (the system layer's FILE owner).
using FilePtr = qlx::sys::UniqueFile;

// The blank-delimited word of a command string starting at `pos`, at most `max` characters.
std::string frame_word(std::string_view s, size_t pos, size_t max);

class ModuleFrame {
 public:
  enum class Msg { Open, Read, Write, Internal, Memory };

  // The module command string: the arguments joined with single blanks, argv[0] first,
  // at most 4095 bytes.
  ModuleFrame(int argc, const char* const* argv);
  explicit ModuleFrame(const std::vector<std::string>& argv);

  const std::string& command() const { return command_; }
  // What follows argv[0] and its blank: the part the option scans look at.
  std::string_view arguments() const;

  const std::string& modulename() const { return modulename_; }
  const std::string& modelname() const { return modelname_; }
  // TmpCheckPrognosis: true for the trend family (trendcollect, trendshow).
  bool trend_family() const;

  // TmpGetConfig: true when the configuration was read.
  bool get_config();
  const TmpConfig& config() const { return config_; }

  // Tmptrinit and friends: the buffered trace, flushed after every record.
  int trace_init(const std::string& path, size_t slot_size, size_t slot_count);
  // The frame's trace below QLX_log with the configured name and sizes. Errors: "QLX_log"
  // (variable missing or the path too long), "Trace init". Returns the failed word or "".
  std::string init_trace();
  // get_config and init_trace as the module programs start; false (after the internal event
  // with the failed word) when the program must end with exit code 1.
  bool start();
  int tr(const char* fmt, ...) QLX_PRINTF(2, 3);
  int trflush();
  void endtrace();
  bool tracing() const { return traceflag_; }
  const std::string& trace_path() const { return trace_path_; }

  // Sends one message of the program's family; -1 when it has none or it was not sent.
  int message(Msg m, const std::string& arg);
  int internal(const std::string& word) { return message(Msg::Internal, word); }

  // TmpGetCommand: 0 ok, 1 failure. mode: 0 none, 1 start time, 2 start and end time.
  int get_command(TmpOptions& opts, int mode);
  int param_check(const std::string& start, const std::string& end, int mode);

  // TmpGetModel: 0 or -1. get runs at most once per process; later calls give its answer.
  // get's standard output goes to an answer file of this run's own in QLX_temp
  // ("anagetmodel.XXXXXX", "anagetmmbip.XXXXXX"), removed again afterwards, so that runs at
  // the same time never share one.
  int get_model(std::string& out);
  // TmpGetMMBIPAddress: 0 or 1 ("UNKNOWN\n" in out on every failure).
  int get_mmb_ip(std::string& out);
  // TmpGetModelString: the model name when it is set (3 characters or more, fits, not
  // "UNKNOWN").
  bool get_model_string(std::string& out, size_t size) const;
  // GetConfigProfileString: one key of config_mb; false when missing.
  bool get_config_profile_string(const std::string& section, const std::string& key,
                                 std::string& out, size_t size) const;

  // Checked file operations.
  FilePtr fopen_ex(const char* path, const char* mode, int tries = 0, int seconds = 0);
  int fread_ex(void* buf, size_t unit, size_t count, std::FILE* fp);
  int fwrite_ex(const void* buf, size_t unit, size_t count, std::FILE* fp);

 private:
  struct GetAnswer {
    int status = -1;  // exit code of get, -1 when it did not run
    bool ran = false;
    std::string text;  // what get printed, when it fit the file limits
    bool file_ok = false;
  };
  void build(const std::vector<std::string>& argv);
  GetAnswer run_get(const char* word, const char* file, size_t bin_max, const char* file_word,
                    const char* get_word);

  std::string command_;
  size_t args_at_ = 0;
  std::string modulename_ = "unknown";
  std::string modelname_ = "UNKNOWN";
  TmpConfig config_;
  Trace trace_;
  std::string trace_path_;
  bool traceflag_ = false;
  std::optional<std::pair<int, std::string>> model_;  // the answer of the first get_model
};

// TmpMakeTime: "yyyy-mm-ddThh:mm:ss" (fields at 0, 5, 8, 11, 14, 17) as local time without
// daylight saving; -1 when the text is too short.
time_t tmp_make_time(std::string_view text);
// TmpGetMonth: "Jan".."Dec" to 1..12, else -1.
int tmp_get_month(std::string_view text);

// The fields of a ctime-style date "Www Mmm dd hh:mm:ss yyyy" (blanks between them).
struct CtimeFields {
  std::string weekday, month, day, time, year;
};
// Splits a ctime-style date; nullopt when a field is missing.
std::optional<CtimeFields> ctime_fields(std::string_view text);
// TmpMakeTime2: a ctime-style date as local time without daylight saving; -1 when a field
// is missing or does not read as a date.
time_t tmp_make_time2(std::string_view text);
// TmpDiffTime1: compares two ctime-style dates field by field (weekday, month, day, time,
// year): 0 the same, 1 they differ, -1 a field is missing in either.
int tmp_diff_time1(std::string_view a, std::string_view b);
// TmpDiffTime2: the same for "yyyy-mm-ddThh:mm:ss" (as TmpMakeTime reads it) against a
// ctime-style date.
int tmp_diff_time2(std::string_view iso, std::string_view b);
// ConvertByteDatatoDecimalI: the first int (host byte order) of at most 36 bytes copied
// from `bytes` (missing bytes count as 0).
int convert_byte_data_to_decimal_i(const void* bytes, size_t length);

}  // namespace qlx
