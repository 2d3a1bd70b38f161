// Time stamps of system-log lines in the traditional and the RFC 3339 file format.
#include "logscan/logstamp.h"

#include <climits>
#include <string>

namespace qlx::logstamp {

namespace {

// Reads the time stamp at the start of a log line and turns it into a numeric key or, for RFC
// 3339, into fields and an instant. line_key tries the first token as RFC 3339, then the
// month-name layouts, and last the fixed columns of a line. The helpers that can fail say so by
// their result (false, -1 or an empty view), and digits sets its output only when all n places
// hold digits inside the text. No state is kept between calls.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// month0 indexes the table unchecked, so it must be 0..11; parse_rfc3339 tests the month before it
// calls this.
int days_in_month(int year, int month0) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month0 == 1 && leap(year) ? 29 : days[month0];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969 with
  // era 4, doy 306 and doe 135080, and 584388 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

int month_of(std::string_view s) {
  static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (s.size() < 3) return -1;
  for (int i = 0; i < 12; ++i)
    if (s.substr(0, 3) == names[i]) return i;
  return -1;
}

std::string_view token_at(std::string_view line, int n) {
  size_t i = 0;
  for (int k = 0;; ++k) {
    while (i < line.size() && line[i] == ' ') ++i;
    // With n or fewer tokens in the line the result is empty, which matches no stamp and no tag.
    if (i >= line.size()) return {};
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    if (k == n) return line.substr(i, j - i);
    i = j;
  }
}

}  // namespace

time_t Rfc3339::instant() const {
  long long days =
      days_from_civil(year, static_cast<unsigned>(month + 1), static_cast<unsigned>(day));
  // The offset counts east of UTC and so is subtracted: 14:00 at +09:00 is 05:00 UTC.
  long long t = days * 86400LL + hour * 3600LL + minute * 60LL + second - utc_offset;
  return static_cast<time_t>(t);
}

std::optional<Rfc3339> parse_rfc3339(std::string_view s) {
  Rfc3339 r;
  int mon = 0;
  if (s.size() < 20 || !digits(s, 0, 4, r.year) || s[4] != '-' || !digits(s, 5, 2, mon) ||
      s[7] != '-' || !digits(s, 8, 2, r.day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, r.hour) || s[13] != ':' || !digits(s, 14, 2, r.minute) || s[16] != ':' ||
      !digits(s, 17, 2, r.second))
    return std::nullopt;
  if (r.year < 1901 || mon < 1 || mon > 12) return std::nullopt;
  r.month = mon - 1;
  if (r.day < 1 || r.day > days_in_month(r.year, r.month) || r.hour > 23 || r.minute > 59 ||
      r.second > 60)
    return std::nullopt;
  if (r.second == 60) r.second = 59;
  size_t i = 19;
  if (s[i] == '.') {
    size_t j = i + 1;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j == i + 1) return std::nullopt;
    i = j;
  }
  if (i >= s.size()) return std::nullopt;
  if ((s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
    r.utc_offset = 0;
    return r;
  }
  int oh = 0, om = 0;
  // The offset must be the last six characters, as in "+09:00". The length test stands before the
  // reads at i + 3 and i + 4, which rely on it.
  if ((s[i] != '+' && s[i] != '-') || i + 6 != s.size() || !digits(s, i + 1, 2, oh) ||
      s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 || om > 59)
    return std::nullopt;
  r.utc_offset = (s[i] == '-' ? -1L : 1L) * (oh * 3600L + om * 60L);
  return r;
}

std::optional<long long> line_key(std::string_view line) {
  if (auto r = parse_rfc3339(token_at(line, 0))) {
    // The fields go in as written, without the offset: 17 December 14:14:02 gives 1217141402 in
    // whatever zone the stamp names.
    return (r->month + 1) * 100000000LL + r->day * 1000000LL + r->hour * 10000LL +
           r->minute * 100LL + r->second;
  }
  const int month = month_of(line);
  if (month < 0) return std::nullopt;
  // "Mmm dd hh:mm:ss", "Mmm  d hh:mm:ss" or "Mmm d hh:mm:ss".
  std::string_view rest = line.substr(3);
  size_t i = 0;
  while (i < rest.size() && rest[i] == ' ') ++i;
  int day = 0, h = 0, m = 0, s = 0;
  size_t dn = 0;
  while (i + dn < rest.size() && dn < 3 && rest[i + dn] >= '0' && rest[i + dn] <= '9') ++dn;
  // The digit run was counted up to three so that a three-digit day fails here instead of passing
  // as two digits. "Jan  5 03:04:05" gives 105030405.
  if (i >= 1 && (dn == 1 || dn == 2) && digits(rest, i, dn, day) && i + dn < rest.size() &&
      rest[i + dn] == ' ' && digits(rest, i + dn + 1, 2, h) && i + dn + 3 < rest.size() &&
      rest[i + dn + 3] == ':' && digits(rest, i + dn + 4, 2, m) && i + dn + 6 < rest.size() &&
      rest[i + dn + 6] == ':' && digits(rest, i + dn + 7, 2, s)) {
    return (month + 1) * 100000000LL + day * 1000000LL + h * 10000LL + m * 100LL + s;
  }
  // Another layout after the month: the digits at the fixed places of "Mmm dd hh:mm:ss".
  if (line.size() < 15) return std::nullopt;
  std::string k;
  k += static_cast<char>('0' + (month + 1) / 10);
  k += static_cast<char>('0' + (month + 1) % 10);
  // A blank tens place of the day must become '0', because leading_number stops at the first
  // character that is not a digit.
  k += line[4] == ' ' ? '0' : line[4];
  k += line[5];
  k += line.substr(7, 2);
  k += line.substr(10, 2);
  k += line.substr(13, 2);
  return leading_number(k);
}

long long leading_number(std::string_view s) {
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    // Below this bound v * 10 + 9 cannot overflow.
    if (v < LLONG_MAX / 100) v = v * 10 + (c - '0');
  }
  return v;
}

bool is_malformed_agent_line(std::string_view line) {
  std::string_view first = token_at(line, 0);
  // The month must be the whole token here, while line_key accepts any line whose first three
  // letters match.
  if (parse_rfc3339(first) || (first.size() == 3 && month_of(first) >= 0)) return false;
  // The tag among the first tokens, wherever a stamp of another shape puts it.
  for (int n = 1; n <= 4; ++n)
    if (is_agent_component(token_at(line, n))) return true;
  return false;
}

}  // namespace qlx::logstamp
