#pragma once
// ISO 8601 time strings "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d" (25 characters).
#include <ctime>
#include <string>
#include <string_view>

namespace qlx {

// Minutes of UTC minus local time, now (-540 in Japan, 60 one hour west of Greenwich).
int get_timezone_offset();
// The same for the moment `t` (what get_timezone_offset computes for time(nullptr)).
int get_timezone_offset_at(time_t t);
// Local time of `t` with the offset of the present moment.
std::string date2iso8601(time_t t);
// Local time of `t` with the zone's standard-time offset (never daylight saving).
std::string date2iso8601_std(time_t t);
// The standard-time offset alone, "%c%02d:%02d".
std::string date2iso8601tz();
// Reads the first six numbers "%04d-%02d-%02dT%02d:%02d:%02d" as local standard time;
// -1 when fewer than six are read. What follows the seconds is not interpreted.
time_t iso2date(std::string_view text);

// Local time of `t` as the logs write it, "%04d/%02d/%02d %02d:%02d:%02d" (19 characters).
// The text of the last second asked for is kept per thread, so a stream of lines in the same
// second formats it once.
const std::string& log_time_text(time_t t);

}  // namespace qlx
