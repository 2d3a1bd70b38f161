#pragma once
// logscan's pieces: the parse of one system-log line, its year and time, the unit field,
// the reading of the new part of the log (and of its rotated file), and the parts request
// text of one finding.
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/analysis_file.h"

namespace qlx::logscan {

inline constexpr const char* kMessages = "/var/log/messages";
inline constexpr const char* kRotated = "/var/log/messages.1";
inline constexpr const char* kRequestName = "partsdataevt";
inline constexpr size_t kMaxEvents = 4000;
inline constexpr long kLastYearGrace = 21600;  // seconds a line of last year may be old

// The agent's component tokens (the fifth token of a line).
bool is_agent_component(std::string_view token);

struct ParsedLine {
  int month = 0;  // 0..11
  std::string day, time, host, error_type, source;
  int32_t event_id = 0;
};

// store_log's parse. `error` is the word of the event to send, or empty when the line is
// dropped silently (another component); nullopt then. When the line fails only for want of
// its error type, event id or source, `partial` (when given) gets its month, day, time and
// host; otherwise its month is -1.
std::optional<ParsedLine> parse_line(std::string_view line, std::string& error,
                                     ParsedLine* partial = nullptr);

// The blank-separated tokens of a line (runs of blanks are one separator).
std::vector<std::string_view> tokens(std::string_view line, size_t max);

// cnv_month: "Jan".."Dec" to 0..11, else -1.
int cnv_month(std::string_view m);

// conv_date of month, day, "hh:mm:ss" and year as local time (daylight saving flag 0);
// -1 with the event word in `error`.
time_t conv_date(std::string_view month, std::string_view day, std::string_view time, int year,
                 std::string& error);

// The year of a line, decided on its own against the present: a month later than the
// present month is last year's, and such a line more than six hours old is dropped
// (nullopt). `now_tm` is the local time of `now`.
struct LineTime {
  int year = 0;
  time_t when = -1;
};
std::optional<LineTime> line_time(const ParsedLine& p, time_t now, const std::tm& now_tm,
                                  std::string& error);

// store_log without the unit field: the parse, the year and the event time, in the order of
// its steps. The year is decided before the host, error type, event id and source are
// looked at, so a line of last year that is more than six hours old is dropped without a
// word whatever else it lacks; a last-year date that cannot be converted counts as such a
// line after conv_date's own event.
struct StoreResult {
  std::optional<ParsedLine> line;  // the line was accepted
  time_t when = -1;                // its event time
  std::string error;               // the word of the event to send; empty: none
  bool conv_failed = false;        // the event time could not be made: "conv_date()" follows
};
StoreResult store_line(std::string_view line, time_t now, const std::tm& now_tm);

// The unit field from a source that names its unit ("#", "IOU", "IOX" or "BB" in it);
// nullopt for a source that names none. At most 127 characters.
std::optional<std::string> unit_from_source(std::string_view source);

// The text of a line after its eighth token (leading blanks skipped), at most 79
// characters; nullopt when nothing follows.
std::optional<std::string> summary_of(std::string_view line);

// The parts request file of one finding.
std::string request_text(const analysis::ClassifiedRecord& r, const std::string& time_text,
                         const std::string& summary);

// ---------------------------------------------------------------------------------------
// Reading the new part of the log.

struct LogState {
  std::string first_line;  // at most 255 characters, with its line feed when it fits
  uint32_t offset = 0;
};

// The first line of a file as stored (cut to 255 characters); nullopt when it cannot be
// opened; "" for an empty file.
std::optional<std::string> first_line_of(const std::string& path);

struct ExtractResult {
  LogState state;     // where the next run goes on
  bool full = false;  // the consumer took no more lines
  size_t lines = 0;   // lines handed to the consumer
};

// Reads what is new since `stored`: the rest of the rotated file after a rotation, then the
// live file. The consumer gets each line without its line feed; when it answers false the
// reading stops before that line. Only whole lines of the live file are taken (a last line
// still being written waits for the next run). The state never goes back to an older
// position: a file that cannot be read keeps the position reached.
ExtractResult extract(const std::string& messages, const std::string& rotated, bool fresh,
                      const LogState& stored, const std::function<bool(std::string_view)>& consume,
                      const std::function<void(const std::string&)>& trace);

}  // namespace qlx::logscan
