// The syslog facility of a [mrx] facility value.
#include <syslog.h>

#include <gtest/gtest.h>

#include "common/mrxmsg.h"

TEST(MrxFacility, LocalFacilitiesAndTheFallback) {
  // The constants are spelled out in order, so the expected values do not rest on any arithmetic
  // that mrx_syslog_facility might use itself.
  const int local[8] = {LOG_LOCAL0, LOG_LOCAL1, LOG_LOCAL2, LOG_LOCAL3,
                        LOG_LOCAL4, LOG_LOCAL5, LOG_LOCAL6, LOG_LOCAL7};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(qlx::mrx_syslog_facility(i), local[i]) << i;
  for (int other : {-1, 8, 9, 1000}) EXPECT_EQ(qlx::mrx_syslog_facility(other), LOG_LOCAL0);
}
