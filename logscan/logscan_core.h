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

#include "logscan/analysis_file.h"
#include "logscan/logstamp.h"

namespace qlx::logscan {

inline constexpr const char* kMessages = "/var/log/messages";
inline constexpr const char* kRequestName = "partsdataevt";
inline constexpr size_t kMaxEvents = 4000;
inline constexpr size_t kLinePiece = 8191;     // characters of a log line read at most
inline constexpr int kHandoverTries = 3;       // runs of parts for one finding at most
inline constexpr long kLastYearGrace = 21600;  // seconds a line of last year may be old

// The agent's component tokens (the fifth token of a line).
using logstamp::is_agent_component;

struct ParsedLine {
  int month = 0;  // 0..11
  std::string day, time, host, error_type, source;
  int32_t event_id = 0;
  // A line in RFC 3339 form: its stamp names the instant, year included.
  std::optional<logstamp::Rfc3339> rfc3339;
};

// The word of the event for an agent line whose stamp is in neither known form.
inline constexpr const char* kMalformedWord = "Month Not Found";

// store_log's parse, for lines in the traditional form ("Mmm dd hh:mm:ss host tag ...") and
// in RFC 3339 form ("2026-12-17T14:14:02.164010+00:00 host tag ..."). `error` is the word
// of the event to send, or empty when the line is dropped silently (another component);
// nullopt then. When the line fails only for want of its error type, event id or source,
// `partial` (when given) gets its month, day, time and host; otherwise its month is -1.
// `malformed` (when given) tells an agent line whose stamp is in neither form.
std::optional<ParsedLine> parse_line(std::string_view line, std::string& error,
                                     ParsedLine* partial = nullptr, bool* malformed = nullptr);

// The pre-filter of the reading: false for a line that store_log and the repeat check pass
// over without a word, known without the parse: one of five tokens or more with none of the
// agent's component tokens among its second to fifth (the places where the parse, the check
// for a stamp in no known form and the repeat check look for the tag). true for every other
// line: one that carries the tag there, and one of fewer than five tokens (an empty one
// too), which the parse reports.
bool needs_parse(std::string_view line);

// "message repeated N times: [text]" in the place of an agent line's error type: the line
// that was repeated (the repeat line's stamp, host and tag followed by the text) and N.
struct Repeat {
  std::string line;
  int times = 0;
};
std::optional<Repeat> repeated_line(std::string_view line);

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
  bool malformed = false;          // an agent line with a stamp in neither form
};
StoreResult store_line(std::string_view line, time_t now, const std::tm& now_tm);

// The unit field from a source that names its unit ("#", "IOU", "IOX" or "BB" in it);
// nullopt for a source that names none. At most 127 characters.
std::optional<std::string> unit_from_source(std::string_view source);

// The text of a line after its source token (the eighth token, or the sixth in RFC 3339
// form; leading blanks skipped), at most 79 characters; nullopt when nothing follows.
std::optional<std::string> summary_of(std::string_view line);

// The parts request file of one finding.
std::string request_text(const analysis::ClassifiedRecord& r, const std::string& time_text,
                         const std::string& summary);

// ---------------------------------------------------------------------------------------
// Reading the new part of the log.

struct LogState {
  std::string first_line;  // at most 255 characters, with its line feed when it fits
  uint32_t offset = 0;
  uint64_t dev = 0, inode = 0;  // the file the offset refers to; 0: known by its first line
};

// The first line of a file as stored (cut to 255 characters); nullopt when it cannot be
// opened; "" for an empty file.
std::optional<std::string> first_line_of(const std::string& path);

struct ExtractResult {
  LogState state;     // where the next run goes on
  bool full = false;  // the consumer took no more lines
  size_t lines = 0;   // lines read (handed to the consumer or passed over by the filter)
};

// Which lines the consumer gets (see needs_parse).
using LineFilter = bool (*)(std::string_view line);

// Reads what is new since `stored`. Without a rotation, the live file from the position.
// After rotations, the generation (messages.0, messages.1, ...) that holds the position,
// known by its inode when it was renamed or by its first line when it is the copy left by
// copytruncate, from the position; then every newer generation whole, then the live file.
// `fresh` (no position yet): every readable generation, oldest first, then the live file.
// The consumer gets each line without its line feed; when it answers false the reading stops
// before that line. Every file is read as far as it has grown, and a piece of it is taken only
// when the file still begins as it did and holds what was read (a file truncated by
// copytruncate and written anew is not taken for the old one). A rotation while the log is
// read (the live file renamed or truncated meanwhile, the older files copied anew) leaves the
// position in the file that was read, and the reading goes on from there, so that every line
// is read once. Only whole lines of the live file are taken (a last line still being written
// waits for the next run). The state never goes back to an older position: a file that
// cannot be read keeps the position reached. With `wanted`, a line it refuses is read and
// counted but not handed to the consumer, as if the consumer had taken it.
ExtractResult extract(const std::string& messages, bool fresh, const LogState& stored,
                      const std::function<bool(std::string_view)>& consume,
                      const std::function<void(const std::string&)>& trace,
                      LineFilter wanted = nullptr);

}  // namespace qlx::logscan
