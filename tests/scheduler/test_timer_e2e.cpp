// The timer thread of the real qlxd across one real minute boundary: a due job, the table
// reloaded after a rewrite within the same second, the patrol flag following the table, a
// held analysis run by the timer, the up-time files, and the end when the FIFO is removed.
// Takes up to about 90 seconds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "tests/kit/qlxd_fixture.h"

namespace {

using namespace std::chrono_literals;

std::string record(const std::string& name) {
  return "printf '%s %s|%s\\n' " + name + " \"$*\" \"${QLX_SVTYPE-}\" >> \"$QLX_temp/calls.log\"\n";
}

std::string rc_body(const std::string& name) {
  return record(name) + "f=\"$QLX_temp/" + name + ".rc\"\n" +
         "if [ -f \"$f\" ]; then exit $(cat \"$f\"); fi\nexit 0\n";
}

void setup(qlxtest::Qlxd& q) {
  for (const char* m : {"allmodcall", "parts", "prognosis", "diag", "analysis", "tick", "patrol"})
    q.module(m, rc_body(m), 20);
  q.tree.put(q.tree.config, "harderr_words", "I/O error\n");
}

int count_calls(const qlxtest::Qlxd& q, const std::string& line) {
  int n = 0;
  for (const auto& c : q.calls())
    if (c == line) ++n;
  return n;
}

bool has_patrol(const std::string& status) {
  return status.find("\r\npatrol    ") != std::string::npos;
}

// Waits until the clock is early enough in its minute that the set-up below is done well
// before the next full minute.
void wait_for_early_minute() {
  for (;;) {
    time_t now = time(nullptr);
    int sec = static_cast<int>(now % 60);
    if (sec >= 1 && sec <= 35) return;
    std::this_thread::sleep_for(std::chrono::seconds(61 - sec));
  }
}

TEST(TimerE2E, OneMinuteBoundary) {
  qlxtest::Qlxd a, b;
  setup(a);
  setup(b);
  const std::string jobs_a = a.tree.put(a.tree.config, "timer_jobs",
                                        "# jobs\n* * * * * tick\tnow\n0 0 1 1 * patrol\tstart\n");
  wait_for_early_minute();
  ASSERT_TRUE(a.start(false, {"-t", "5"}));
  ASSERT_TRUE(b.start());
  const time_t started = time(nullptr);

  // At start: the patrol job sets the patrol flag; counting up-time begins.
  EXPECT_TRUE(has_patrol(a.request("status")));
  std::string start_text = kit::read_file(a.tree.data + "/up_time_start");
  EXPECT_EQ(start_text.size(), 25u) << start_text;
  EXPECT_FALSE(kit::exists(a.tree.data + "/up_time"));

  // Rewrite the table in place: same size, same inode, same second; only the nanoseconds
  // of the modification time differ. The patrol job is gone.
  struct stat before;
  ASSERT_EQ(::stat(jobs_a.c_str(), &before), 0);
  {
    int fd = ::open(jobs_a.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    std::string s = "# jobs\n* * * * * tick\tnow\n0 0 1 1 * petrol\tstart\n";
    ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    timespec ts[2] = {before.st_atim, before.st_mtim};
    ts[1].tv_nsec = (ts[1].tv_nsec + 1) % 1000000000;
    ASSERT_EQ(::futimens(fd, ts), 0);
    ::close(fd);
  }
  struct stat after;
  ASSERT_EQ(::stat(jobs_a.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  // A hard error whose analysis asks to be called again: held for the timer.
  a.tree.put(a.tree.temp, "analysis.rc", "2\n");
  ASSERT_TRUE(a.send_event("kernel: I/O error on sda"));
  ASSERT_TRUE(kit::eventually([&] { return count_calls(a, "analysis error|") == 1; }, 20s));
  ASSERT_TRUE(a.wait_trace("event:analysis requirses to call again."));
  a.tree.put(a.tree.temp, "analysis.rc", "0\n");

  // The other daemon loses its FIFO.
  ASSERT_EQ(::unlink(b.tree.pipe.c_str()), 0);

  ASSERT_LT(time(nullptr) - started, 50) << "set-up took too long for this minute";

  // The next full minute.
  ASSERT_TRUE(kit::eventually([&] { return count_calls(a, "tick now|") >= 1; }, 90s)) << a.trace();
  EXPECT_TRUE(a.wait_trace("timer:run command:job=0,\"tick now\" for "))
      << "tabs are blanks in the trace";
  EXPECT_TRUE(a.wait_trace("timer:patrol is changed to be disabled"));
  EXPECT_FALSE(has_patrol(a.request("status")));
  EXPECT_TRUE(a.wait_trace("timer:run pending analysis:now="));
  EXPECT_TRUE(kit::eventually([&] { return count_calls(a, "analysis error|") == 2; }, 20s));
  EXPECT_TRUE(kit::eventually([&] { return kit::exists(a.tree.data + "/up_time"); }, 20s));
  EXPECT_EQ(kit::read_file(a.tree.data + "/up_time"), "1\n");
  EXPECT_EQ(kit::read_file(a.tree.data + "/up_time_start"), start_text);
  EXPECT_FALSE(kit::exists(a.tree.data + "/up_time.tmp"));

  // The daemon without FIFO ended through QLXend.
  auto r = b.proc->wait(30s);
  ASSERT_TRUE(r) << "qlxd did not end after its FIFO was removed";
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(count_calls(b, "allmodcall stop|"), 1);
  EXPECT_NE(b.trace().find("Warning: qlx_pipe is not exist. errno=2"), std::string::npos);
}

TEST(TimerE2E, UptimeContinuesFromTheFile) {
  qlxtest::Qlxd q;
  setup(q);
  q.tree.put(q.tree.data, "up_time", "41\n");
  q.tree.put(q.tree.data, "up_time_start", "2020-01-01T00:00:00+00:00");
  ASSERT_TRUE(q.start());
  EXPECT_TRUE(q.wait_trace("uptime start 41"));
  EXPECT_EQ(kit::read_file(q.tree.data + "/up_time_start"), "2020-01-01T00:00:00+00:00");
}

TEST(TimerE2E, BadTableLinesAreTracedAndSkipped) {
  qlxtest::Qlxd q;
  setup(q);
  q.tree.put(q.tree.config, "timer_jobs",
             "*\t*\t*\t*\t*\ttick\nx y z * * tick\n0 0 1 1 * padiag\tstart\n");
  ASSERT_TRUE(q.start());
  EXPECT_TRUE(q.wait_trace("Error:timer:job_file:short line at line 1"));
  EXPECT_TRUE(q.wait_trace("Error:timer:job_file:invalid field at line 2"));
  std::string st = q.request("status");
  EXPECT_NE(st.find("\r\npadiag    "), std::string::npos) << st;
  std::string dump = q.request("debug\ttimer");
  EXPECT_EQ(dump.rfind("Timer Jobs (jmax=1)\r\n", 0), 0u) << dump;
  EXPECT_NE(dump.find("job#0 \"padiag\tstart\"\r\n"), std::string::npos);
  EXPECT_TRUE(q.proc->running());
}

}  // namespace
