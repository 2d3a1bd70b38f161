#pragma once
// The time stamp at the start of a system-log line, in either of the two file formats that
// syslog daemons write: the traditional "Mmm dd hh:mm:ss" (day of one or two digits, a
// single digit often padded with a blank) and RFC 3339 ("2026-12-17T14:14:02.164010+00:00"),
// which carries its own year and offset from UTC.
#include <ctime>
#include <optional>
#include <string_view>

namespace qlx::logstamp {

struct Rfc3339 {
  int year = 0;
  int month = 0;  // 0..11
  int day = 0, hour = 0, minute = 0, second = 0;
  long utc_offset = 0;  // seconds east of UTC
  // The instant the stamp names.
  time_t instant() const;
};

// A whole token in RFC 3339 form with valid fields (a leap second 60 is taken as 59);
// nullopt otherwise.
std::optional<Rfc3339> parse_rfc3339(std::string_view token);

// The server agent's component tokens (the tag of its lines).
inline constexpr std::string_view kAgentComponents[] = {"ZNPKqag:", "znqagipm:", "ssw", "znqagssw"};
constexpr bool is_agent_component(std::string_view token) {
  // the first character before the whole: most tokens of a log differ there (this is the
  // check of every line's first tokens)
  for (std::string_view c : kAgentComponents)
    if (token.size() == c.size() && token.front() == c.front() && token == c) return true;
  return false;
}

// The number the leading digits of s spell (0 when it starts with none); the digits after
// it would pass a hundredth of the largest value are ignored.
long long leading_number(std::string_view s);

// The ten-digit key MMDDhhmmss of a line's stamp (month 01..12) in either format, or nullopt
// when the line starts with neither. A traditional day may have one or two digits.
std::optional<long long> line_key(std::string_view line);

// A line that starts with neither stamp form but carries an agent tag among its second to
// fifth tokens: a malformed line of the agent.
bool is_malformed_agent_line(std::string_view line);

}  // namespace qlx::logstamp
