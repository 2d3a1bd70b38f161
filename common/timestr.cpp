/*
 * Formats time_t values as ISO 8601 and log text, and parses ISO text back into a time_t. Offsets
 * are held as UTC minus local time and change sign only when printed. The present-offset path
 * compares gmtime_r with localtime_r, while the standard-time path relies on the zone's fixed
 * offset and so ignores daylight saving. Parsing runs a cursor through two small scanners that
 * advance it past what they accept.
 */
#include "common/timestr.h"

#include <cstdio>
#include <cstdlib>

namespace qlx {

namespace {

std::string format_iso(const std::tm& tm, int offset_minutes) {
  // offset_minutes: UTC minus local time, so 0 or less means ahead of (or at) UTC.
  const char sign = offset_minutes <= 0 ? '+' : '-';
  // The sign is printed on its own, so the division below needs a magnitude: -540 prints as +09:00
  // and 210 as -03:30.
  const int abs_off = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, abs_off / 60,
                abs_off % 60);
  return buf;
}

// Seconds west of UTC of the zone's standard time.
long standard_offset_seconds() {
  // tzset sets ::timezone from the TZ setting, so it has to run before the read.
  tzset();
  return ::timezone;
}

// Reads one number as "%0<width>d" would: leading white space, an optional sign and
// digits, at most `width` characters counting the sign. False when no digit is read.
bool scan_number(std::string_view text, size_t& pos, int width, int& out) {
  while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r'))) {
    ++pos;
  }
  int used = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
    ++used;
  }
  int value = 0;
  int digits = 0;
  while (used < width && pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos] - '0');
    ++pos;
    ++used;
    ++digits;
  }
  if (digits == 0) return false;
  out = negative ? -value : value;
  return true;
}

bool scan_literal(std::string_view text, size_t& pos, char c) {
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

// The two clocks are at most one day apart, so a differing year means they straddle New Year. The
// earlier one then counts as day -1 against day 0. With UTC at 31 December 20:00 and local time at
// 1 January 05:00, this gives -240 - 300 = -540.
int get_timezone_offset_at(time_t now) {
  std::tm utc{};
  std::tm local{};
  gmtime_r(&now, &utc);
  localtime_r(&now, &local);
  int utc_day = utc.tm_yday;
  int local_day = local.tm_yday;
  if (utc.tm_year < local.tm_year) utc_day = -1;
  if (local.tm_year < utc.tm_year) local_day = -1;
  const int utc_minutes = utc_day * 1440 + utc.tm_hour * 60 + utc.tm_min;
  const int local_minutes = local_day * 1440 + local.tm_hour * 60 + local.tm_min;
  return utc_minutes - local_minutes;
}

int get_timezone_offset() { return get_timezone_offset_at(time(nullptr)); }

std::string date2iso8601(time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return format_iso(tm, get_timezone_offset());
}

std::string date2iso8601_std(time_t t) {
  // Local standard time: the clock fields and the offset never show daylight saving.
  const long west = standard_offset_seconds();
  // Moving the instant by the offset makes gmtime_r yield local standard clock fields; west is
  // -32400 in Japan, which adds nine hours.
  const time_t shifted = t - static_cast<time_t>(west);
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  return format_iso(tm, static_cast<int>(west / 60));
}

std::string date2iso8601tz() {
  const long west_minutes = standard_offset_seconds() / 60;
  const char sign = west_minutes <= 0 ? '+' : '-';
  const long abs_off = west_minutes < 0 ? -west_minutes : west_minutes;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, abs_off / 60, abs_off % 60);
  return buf;
}

time_t iso2date(std::string_view text) {
  int fields[6] = {};
  constexpr int widths[6] = {4, 2, 2, 2, 2, 2};
  constexpr char separators[5] = {'-', '-', 'T', ':', ':'};
  size_t pos = 0;
  for (int i = 0; i < 6; ++i) {
    if (i > 0 && !scan_literal(text, pos, separators[i - 1])) return -1;
    if (!scan_number(text, pos, widths[i], fields[i])) return -1;
  }
  std::tm tm{};
  tm.tm_year = fields[0] - 1900;
  // Fields are not range-checked here; mktime normalises them, so month 13 becomes January of the
  // next year.
  tm.tm_mon = fields[1] - 1;
  tm.tm_mday = fields[2];
  tm.tm_hour = fields[3];
  tm.tm_min = fields[4];
  tm.tm_sec = fields[5];
  tm.tm_isdst = 0;  // local standard time
  return mktime(&tm);
}

const std::string& log_time_text(time_t t) {
  thread_local time_t last = -1;
  thread_local std::string text;
  // The empty test covers a first call with t equal to -1, the initial value of last. The returned
  // reference stays bound to this thread's buffer, and a later call for another second overwrites
  // it.
  if (t != last || text.empty()) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    text = buf;
    last = t;
  }
  return text;
}

}  // namespace qlx
