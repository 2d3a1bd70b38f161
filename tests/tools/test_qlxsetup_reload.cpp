// A live qlxd follows what qlxsetup writes into timer_jobs at its next full minute: the new
// patrol time is loaded, and commenting out the padiag job clears the padiag flag after
// padiag cancel has run. Takes up to about 70 seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/kit/kit.h"
#include "tests/kit/qlxd_fixture.h"
#include "tests/tools/qlxsetup_fixture.h"

namespace {

using namespace std::chrono_literals;

TEST(QlxsetupReload, QlxdReloadsTheRewrittenTable) {
  if (!kit::exists(kit::program("qlxd"))) GTEST_SKIP() << "qlxd is not built";
  qlxtest::Qlxd q;
  setuptest::install(q.tree);
  q.tree.install_program("qlxsetup");
  q.modules_extra += "qlxsetup qlxsetup qlxsetup 60\n";
  ASSERT_TRUE(q.start()) << q.diag();
  ASSERT_TRUE(q.wait_trace("Info:timer:job=3 \"0 3 1 * * padiag start\"")) << q.diag();
  EXPECT_NE(q.request("status").find("\r\npadiag    "), std::string::npos);

  kit::RunOptions o;
  o.env = {{"PATH", "/usr/bin:/bin"}};
  o.deadline = 60s;
  auto r = kit::run({kit::program("qlxctl"), "-p", std::to_string(q.port), "qlxsetup", "set",
                     "period/patrol=0_3_*_*_*", "period/padiag=#"},
                    o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(setuptest::standin_calls(q.tree), "padiag cancel\n");

  EXPECT_TRUE(q.wait_trace("Info:timer:job=0 \"0 3 * * * patrol start\"", 75s)) << q.diag();
  EXPECT_TRUE(q.wait_trace("timer:padiag is changed to be disabled", 10s)) << q.diag();
  EXPECT_EQ(q.request("status").find("\r\npadiag    "), std::string::npos);
}

}  // namespace
