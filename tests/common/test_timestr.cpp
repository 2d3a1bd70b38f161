// ISO 8601 time strings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "common/timestr.h"
#include "tests/kit/scoped_env.h"

namespace {

// 2021-07-01T00:00:00Z: summer in the northern zones used below.
constexpr time_t kSummer = 1625097600;
// 2021-01-15T12:00:00Z: winter.
constexpr time_t kWinter = 1610712000;

TEST(TimeStr, JapanTimeZero) {
  kit::ScopedEnv zone("TZ", "JST-9");
  EXPECT_EQ(qlx::get_timezone_offset(), -540);
  EXPECT_EQ(qlx::date2iso8601(0), "1970-01-01T09:00:00+09:00");
  EXPECT_EQ(qlx::date2iso8601_std(0), "1970-01-01T09:00:00+09:00");
  EXPECT_EQ(qlx::date2iso8601tz(), "+09:00");
  EXPECT_EQ(qlx::date2iso8601(0).size(), 25u);
}

TEST(TimeStr, UtcHasPlusSign) {
  kit::ScopedEnv zone("TZ", "UTC0");
  EXPECT_EQ(qlx::get_timezone_offset(), 0);
  EXPECT_EQ(qlx::date2iso8601(kWinter), "2021-01-15T12:00:00+00:00");
  EXPECT_EQ(qlx::date2iso8601tz(), "+00:00");
}

TEST(TimeStr, WestOfGreenwichAndHalfHours) {
  {
    kit::ScopedEnv zone("TZ", "XST5");  // five hours west, no daylight saving
    EXPECT_EQ(qlx::get_timezone_offset(), 300);
    EXPECT_EQ(qlx::date2iso8601(kWinter), "2021-01-15T07:00:00-05:00");
    EXPECT_EQ(qlx::date2iso8601tz(), "-05:00");
  }
  {
    kit::ScopedEnv zone("TZ", "IST-5:30");
    EXPECT_EQ(qlx::get_timezone_offset(), -330);
    EXPECT_EQ(qlx::date2iso8601(kWinter), "2021-01-15T17:30:00+05:30");
  }
}

TEST(TimeStr, OffsetAcrossYearChange) {
  kit::ScopedEnv zone("TZ", "JST-9");
  // 2020-12-31T20:00:00Z is already 2021-01-01T05:00 in Japan.
  EXPECT_EQ(qlx::get_timezone_offset_at(1609444800), -540);
  kit::ScopedEnv west("TZ", "XST5");
  // 2021-01-01T02:00:00Z is still 2020-12-31T21:00 five hours west.
  EXPECT_EQ(qlx::get_timezone_offset_at(1609466400), 300);
}

TEST(TimeStr, OffsetIsThatOfThePresentMoment) {
  // Europe-like rule: standard +1, summer +2. The offset in the text is the present
  // moment's, the clock fields those of the time given.
  kit::ScopedEnv zone("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  const int now_offset = qlx::get_timezone_offset();
  ASSERT_TRUE(now_offset == -60 || now_offset == -120);
  const std::string summer = qlx::date2iso8601(kSummer);
  EXPECT_EQ(summer.substr(0, 19), "2021-07-01T02:00:00");
  EXPECT_EQ(summer.substr(19), now_offset == -60 ? "+01:00" : "+02:00");
  // The standard form never shows daylight saving: clock and offset in standard time.
  EXPECT_EQ(qlx::date2iso8601_std(kSummer), "2021-07-01T01:00:00+01:00");
  EXPECT_EQ(qlx::date2iso8601tz(), "+01:00");
  // Its text reads back to the same moment (iso2date reads local standard time).
  EXPECT_EQ(qlx::iso2date(qlx::date2iso8601_std(kSummer)), kSummer);
  EXPECT_EQ(qlx::iso2date(qlx::date2iso8601_std(kWinter)), kWinter);
}

TEST(TimeStr, RoundTripWithoutDaylightSaving) {
  kit::ScopedEnv zone("TZ", "JST-9");
  for (time_t t : {time_t{0}, kWinter, kSummer, time_t{2147483647}, time_t{4102444800}}) {
    const std::string text = qlx::date2iso8601(t);
    EXPECT_EQ(qlx::iso2date(text), t) << text;
    // The offset in the text is not read: another offset gives the same time.
    std::string other = text;
    other.replace(19, 6, "-03:00");
    EXPECT_EQ(qlx::iso2date(other), t) << other;
    EXPECT_EQ(qlx::iso2date(text.substr(0, 19) + "Z"), t);
    EXPECT_EQ(qlx::iso2date(text.substr(0, 19)), t);
  }
}

TEST(TimeStr, Iso2dateRejectsIncompleteText) {
  kit::ScopedEnv zone("TZ", "UTC0");
  const char* bad[] = {
      "",
      "2021-01-15",           // date without a time
      "2021-01-15T12:00",     // no seconds
      "2021-01-15 12:00:00",  // blank in place of "T"
      "2021/01/15T12:00:00",  // wrong separators
      "abcd-01-15T12:00:00",  //
      "2021-01-15T12:00:xx",  //
      "T12:00:00",            //
  };
  for (const char* text : bad) EXPECT_EQ(qlx::iso2date(text), -1) << '"' << text << '"';
  // Only as much of a field as its width is read.
  EXPECT_EQ(qlx::iso2date("2021-01-15T12:00:005"), kWinter);
  EXPECT_EQ(qlx::iso2date("20211-01-15T12:00:00"), -1);
  // The text need not be terminated where the view ends.
  const std::string longer = "2021-01-15T12:00:00+00:00 trailing";
  EXPECT_EQ(qlx::iso2date(std::string_view(longer).substr(0, 19)), kWinter);
  EXPECT_EQ(qlx::iso2date(std::string_view(longer).substr(0, 17)), -1);
}

}  // namespace
