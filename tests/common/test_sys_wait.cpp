// The waits of the system layer: a descriptor readable or writable (one or several) and a
// sleep, each with a monotonic deadline and a stop flag that a signal handler sets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "common/sys.h"

namespace qlx::sys {
namespace {

using namespace std::chrono_literals;

// Exercises the descriptor waits and the sleeps against real pipes, signals and threads. The
// fixture gives each test a fresh pipe and a cleared g_stop, the flag that the SIGUSR1 handler or
// a helper thread raises and that a test passes by address to the call it checks. Waits report
// Ready, Timeout or Stopped; sleeps return true when they reach the deadline and false when the
// flag ended them. Lower time bounds are exact, while upper ones are loose (10 s against a 30 s
// deadline), so a loaded machine still passes.
volatile std::sig_atomic_t g_stop = 0;
extern "C" void set_stop(int) { g_stop = 1; }
extern "C" void do_nothing(int) {}

// Installs handlers (without SA_RESTART, so that a signal interrupts a waiting call):
// SIGUSR1 sets g_stop, SIGUSR2 does nothing. The old ones come back afterwards.
class WaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flag is global, so a test that ended with it set would otherwise stop the first wait of
    // the next one.
    g_stop = 0;
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = set_stop;
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old_usr1_), 0);
    sa.sa_handler = do_nothing;
    ASSERT_EQ(::sigaction(SIGUSR2, &sa, &old_usr2_), 0);
    // Non-blocking ends let the loops that fill and drain the pipe finish with EAGAIN instead of
    // hanging.
    auto p = make_pipe(O_NONBLOCK);
    ASSERT_TRUE(p.ok());
    rd_ = std::move(p->first);
    wr_ = std::move(p->second);
  }
  // The join comes first: a signal still on its way after the old handlers are back could meet the
  // default action of SIGUSR1 or SIGUSR2, which ends the process.
  void TearDown() override {
    if (signaller_.joinable()) signaller_.join();
    ::sigaction(SIGUSR1, &old_usr1_, nullptr);
    ::sigaction(SIGUSR2, &old_usr2_, nullptr);
  }

  // Sends `sig` to this thread after `after` (from another thread).
  void signal_me(int sig, std::chrono::milliseconds after) {
    // Taken here because inside the lambda pthread_self would name the new thread.
    const pthread_t me = ::pthread_self();
    // Assigning to a thread that is still joinable calls std::terminate, so a test that signals
    // twice must join signaller_ in between.
    signaller_ = std::thread([=] {
      std::this_thread::sleep_for(after);
      ::pthread_kill(me, sig);
    });
  }

  // Rounds down to whole milliseconds: 149.9 ms counts as 149 and fails a check for at least 150
  // ms.
  static std::chrono::milliseconds since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
  }

  UniqueFd rd_, wr_;
  std::thread signaller_;
  struct sigaction old_usr1_ {};
  struct sigaction old_usr2_ {};
};

TEST_F(WaitTest, ReadableAtOnceWhenDataIsThereEvenPastTheDeadline) {
  ASSERT_TRUE(write_all(wr_.get(), "x"));
  auto r = wait_readable(rd_.get(), Clock::now() - 1s);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, Wait::Ready);
}

TEST_F(WaitTest, ReadableOnEndOfFile) {
  // With the only write end closed, a read would return 0 without blocking, and that counts as
  // readable.
  wr_.reset();
  auto r = wait_readable(rd_.get(), Clock::now() + 10s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Wait::Ready);
}

TEST_F(WaitTest, TimeoutNeverBeforeTheDeadline) {
  const auto start = Clock::now();
  auto r = wait_readable(rd_.get(), start + 150ms);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Wait::Timeout);
  EXPECT_GE(since(start), 150ms);
}

TEST_F(WaitTest, ReadyWhenDataComesWithoutADeadline) {
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    (void)write_all(wr_.get(), "late");
  });
  auto r = wait_readable(rd_.get(), kNoDeadline);
  writer.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Wait::Ready);
}

TEST_F(WaitTest, AStopFlagAlreadySetEndsTheWaitBeforeItBegins) {
  g_stop = 1;
  // Data is waiting as well, so the result shows that the flag wins over a ready descriptor.
  ASSERT_TRUE(write_all(wr_.get(), "x"));
  auto r = wait_readable(rd_.get(), kNoDeadline, &g_stop);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Wait::Stopped);
}

TEST_F(WaitTest, AFlagSetWithoutASignalIsSeenWithinTheLookInterval) {
  const auto start = Clock::now();
  std::thread setter([] {
    std::this_thread::sleep_for(50ms);
    g_stop = 1;
  });
  // No signal interrupts this wait, so it has to look at the flag again by itself.
  auto r = wait_readable(rd_.get(), start + 30s, &g_stop);
  setter.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Wait::Stopped);
  EXPECT_LT(since(start), 10s);
}

// The signal whose handler sets the flag ends the wait at once; another signal interrupts the
// poll too, but the wait goes on to its deadline.
TEST_F(WaitTest, OnlyTheSignalThatSetsTheFlagEndsTheWait) {
  struct Case {
    int sig;
    std::chrono::milliseconds after, deadline;
    Wait result;
  } cases[] = {
      {SIGUSR1, 50ms, 30s, Wait::Stopped},
      {SIGUSR2, 30ms, 200ms, Wait::Timeout},
  };
  for (const Case& c : cases) {
    // The SIGUSR1 case leaves the flag set, which would end the SIGUSR2 case at once.
    g_stop = 0;
    const auto start = Clock::now();
    signal_me(c.sig, c.after);
    auto r = wait_readable(rd_.get(), start + c.deadline, &g_stop);
    signaller_.join();
    ASSERT_TRUE(r.ok()) << c.sig;
    EXPECT_EQ(*r, c.result) << c.sig;
    if (c.result == Wait::Stopped)
      EXPECT_LT(since(start), 10s) << c.sig;
    else
      EXPECT_GE(since(start), c.deadline) << c.sig;
  }
}

TEST_F(WaitTest, WritableOnceAFullPipeHasRoom) {
  std::string chunk(65536, 'f');
  // A write may take only part of the chunk, so the loop goes on until one fails on the full pipe.
  while (::write(wr_.get(), chunk.data(), chunk.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  auto r = wait_writable(wr_.get(), Clock::now() + 50ms);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Wait::Timeout);
  char buf[65536];
  while (::read(rd_.get(), buf, sizeof buf) > 0) {
  }
  r = wait_writable(wr_.get(), Clock::now() + 10s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Wait::Ready);
}

TEST_F(WaitTest, SeveralDescriptorsTellWhichIsReady) {
  auto other = make_pipe(O_NONBLOCK);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(write_all(other->second.get(), "y"));
  pollfd fds[3] = {{rd_.get(), POLLIN, 0}, {-1, POLLIN, 0}, {other->first.get(), POLLIN, 0}};
  auto r = wait_any(fds, Clock::now() + 10s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Wait::Ready);
  EXPECT_EQ(fds[0].revents, 0);
  EXPECT_EQ(fds[1].revents, 0);  // a negative descriptor is left out
  EXPECT_NE(fds[2].revents & POLLIN, 0);

  // Nothing ready: the deadline, with every revents cleared.
  char c;
  // Takes the single byte back; the write end stays open, so the pipe is empty but not at end of
  // file.
  ASSERT_EQ(::read(other->first.get(), &c, 1), 1);
  r = wait_any(fds, Clock::now() + 20ms);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Wait::Timeout);
  EXPECT_EQ(fds[2].revents, 0);
}

TEST_F(WaitTest, AClosedDescriptorIsAnError) {
  // The number is kept because reset closes the descriptor. poll itself marks such an entry
  // POLLNVAL rather than failing, yet the wait must report EBADF.
  const int fd = rd_.get();
  rd_.reset();
  auto r = wait_readable(fd, Clock::now() + 10s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, EBADF);
  EXPECT_EQ(r.error().step, "poll");
}

TEST_F(WaitTest, SleepLastsToTheDeadline) {
  const auto start = Clock::now();
  EXPECT_TRUE(sleep_for(120ms));
  EXPECT_GE(since(start), 120ms);
  EXPECT_TRUE(sleep_until(Clock::now() - 1s));  // a deadline that has passed: at once
}

TEST_F(WaitTest, SleepEndsWhenTheFlagIsSetBeforeOrBySignalOrByAnotherThread) {
  g_stop = 1;
  EXPECT_FALSE(sleep_for(30s, &g_stop));

  g_stop = 0;
  auto start = Clock::now();
  signal_me(SIGUSR1, 50ms);
  EXPECT_FALSE(sleep_until(start + 30s, &g_stop));
  EXPECT_LT(since(start), 10s);
  signaller_.join();

  g_stop = 0;
  start = Clock::now();
  std::thread setter([] {
    std::this_thread::sleep_for(50ms);
    g_stop = 1;
  });
  EXPECT_FALSE(sleep_until(start + 30s, &g_stop));
  setter.join();
  EXPECT_LT(since(start), 10s);
}

TEST_F(WaitTest, AnotherSignalDoesNotShortenTheSleep) {
  const auto start = Clock::now();
  signal_me(SIGUSR2, 30ms);
  // The signal lands about 30 ms in, so the sleep has to resume for the remaining 170 ms or so.
  EXPECT_TRUE(sleep_until(start + 200ms, &g_stop));
  EXPECT_GE(since(start), 200ms);
  signaller_.join();
  // Without a flag as well.
  const auto again = Clock::now();
  // Needs the join above; TearDown joins this second thread.
  signal_me(SIGUSR2, 30ms);
  EXPECT_TRUE(sleep_for(200ms));
  EXPECT_GE(since(again), 200ms);
}

}  // namespace
}  // namespace qlx::sys
