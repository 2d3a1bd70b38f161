// Lock files between processes: waits, time-outs, errors, the one-lock-per-process design,
// several locks at once, a caller's own alarm, and a lock file replaced at its path.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/lock.h"
#include "tests/kit/kit.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Uses the steady clock, so a change of the system time during a wait does not distort the
// measured duration.
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A child process that takes the lock on `path`, reports it and holds it for `hold_ms`
// (then exits, which releases it). Killed by the destructor if still running.
class Holder {
 public:
  // Returns only after the child has reported over the pipe, so a test that sees ok() knows that
  // the lock is already held.
  Holder(const std::string& path, int hold_ms) {
    int p[2];
    if (::pipe(p) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      int fd = qlx::lock_fd(path, 5);
      char c = fd >= 0 ? 'L' : 'E';
      (void)!::write(p[1], &c, 1);
      ::usleep(static_cast<useconds_t>(hold_ms) * 1000);
      ::_exit(0);
    }
    ::close(p[1]);
    char c = 0;
    // The parent has closed its own write end, so a child that dies without reporting gives end of
    // file here instead of a hang, and ok_ stays false.
    ok_ = ::read(p[0], &c, 1) == 1 && c == 'L';
    ::close(p[0]);
  }
  ~Holder() {
    // The check also covers a failed fork, where pid_ is -1 and kill would signal every process it
    // may reach. Waiting after the kill means that the child, and its lock with it, is gone when
    // the destructor returns.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }
  void wait() {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// Whether another process could take the lock on `path` at once.
bool free_for_others(const std::string& path) {
  // The attempt is made in a child because the question is about other processes. The child's exit
  // closes its descriptor, so a lock it obtained is dropped again before this function returns.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(qlx::tlock_fd(path) >= 0 ? 0 : 1);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

class LockTest : public ::testing::Test {
 protected:
  kit::QlxTree tree;
  std::string path(const std::string& name) { return tree.temp + "/" + name; }
  // The lock taken by qlx::lock and qlx::tlock belongs to the process, so it would otherwise
  // outlive the test that took it.
  void TearDown() override { qlx::unlock(); }
};

TEST_F(LockTest, TimeOutAfterTheLimitInEveryDesign) {
  const std::string p = path("a.lock");
  // Twenty seconds outlast the waits below; the destructor ends the child early.
  Holder h(p, 20000);
  ASSERT_TRUE(h.ok());

  auto t0 = Clock::now();
  // lock tells a time-out (-2) from an error (-1), while lock_fd returns -1 for both.
  EXPECT_EQ(qlx::lock(p, 2), -2);
  double took = seconds_since(t0);
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 6.0);

  t0 = Clock::now();
  EXPECT_EQ(qlx::lock_fd(p, 1), -1);
  EXPECT_GE(seconds_since(t0), 0.9);

  qlx::LockFile lf;
  EXPECT_EQ(lf.lock(p, 1), qlx::LockStatus::Timeout);
  EXPECT_FALSE(lf.held());

  // The two try calls must not wait at all, so together they stay under a second although the lock
  // is held.
  t0 = Clock::now();
  EXPECT_EQ(qlx::tlock(p), -1);
  EXPECT_EQ(qlx::tlock_fd(p), -1);
  EXPECT_LT(seconds_since(t0), 1.0);
}

TEST_F(LockTest, WaiterGetsTheLockWhenTheHolderEnds) {
  const std::string p = path("b.lock");
  Holder h(p, 500);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(qlx::tlock_fd(p), -1);
  auto t0 = Clock::now();
  int fd = qlx::lock_fd(p, 20);
  ASSERT_GE(fd, 0);
  // The holder ends after half a second and the limit is 20 seconds, so a short wait shows that
  // the release ended it.
  EXPECT_LT(seconds_since(t0), 10.0);
  EXPECT_FALSE(free_for_others(p));
  EXPECT_EQ(qlx::unlock_fd(fd), 0);
  EXPECT_TRUE(free_for_others(p));
  EXPECT_TRUE(kit::exists(p));  // lock files stay after use
}

TEST_F(LockTest, PathInMissingDirectoryFailsAtOnce) {
  const std::string p = tree.temp + "/no/such/dir/x.lock";
  auto t0 = Clock::now();
  EXPECT_EQ(qlx::lock(p, 5), -1);
  EXPECT_EQ(qlx::tlock(p), -1);
  EXPECT_EQ(qlx::lock_fd(p, 5), -1);
  qlx::LockFile lf;
  EXPECT_EQ(lf.lock(p, 5), qlx::LockStatus::Error);
  // Four failing calls, three of them with a limit of 5 seconds, finish within one second: an open
  // error is not retried until the time-out.
  EXPECT_LT(seconds_since(t0), 1.0);
}

TEST_F(LockTest, CreatedWithModeLessUmaskAndNeverThroughSymlink) {
  // A fixed umask makes the expected mode independent of the caller's. 022 takes the write bits
  // from group and others, which leaves 0644.
  mode_t old = ::umask(022);
  const std::string p = path("m.lock");
  qlx::LockFile lf;
  ASSERT_EQ(lf.lock(p, 1), qlx::LockStatus::Locked);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::umask(old);

  const std::string link = path("link.lock");
  // The link dangles on purpose: an open that followed it would create the target, which the last
  // check would find.
  ASSERT_EQ(::symlink(path("target").c_str(), link.c_str()), 0);
  EXPECT_EQ(qlx::lock(link, 1), -1);
  EXPECT_FALSE(kit::exists(path("target")));
}

TEST_F(LockTest, GlobalDesignHoldsOneLockPerProcess) {
  const std::string a = path("first.lock"), b = path("second.lock");
  ASSERT_EQ(qlx::lock(a, 1), 0);
  EXPECT_FALSE(free_for_others(a));
  ASSERT_EQ(qlx::lock(b, 1), 0);
  EXPECT_TRUE(free_for_others(a));  // taking the second released the first
  EXPECT_FALSE(free_for_others(b));
  // The try form shares the single process-wide lock, so taking a again gives up b.
  ASSERT_EQ(qlx::tlock(a), 0);
  EXPECT_TRUE(free_for_others(b));
  EXPECT_EQ(qlx::unlock(), 0);
  EXPECT_TRUE(free_for_others(a));
  EXPECT_EQ(qlx::unlock(), 0);  // nothing held: still 0
}

TEST_F(LockTest, SeveralLockFilesHeldAtOnce) {
  const std::string a = path("1.lock"), b = path("2.lock"), c = path("3.lock");
  qlx::LockFile la, lb, lc;
  ASSERT_EQ(la.lock(a, 1), qlx::LockStatus::Locked);
  ASSERT_EQ(lb.tlock(b), qlx::LockStatus::Locked);
  // A limit of 0 still obtains a lock that is free.
  ASSERT_EQ(lc.lock(c, 0), qlx::LockStatus::Locked);
  EXPECT_FALSE(free_for_others(a));
  EXPECT_FALSE(free_for_others(b));
  EXPECT_FALSE(free_for_others(c));
  lb.unlock();
  EXPECT_FALSE(lb.held());
  EXPECT_FALSE(free_for_others(a));
  EXPECT_TRUE(free_for_others(b));
  EXPECT_FALSE(free_for_others(c));
  // Moving hands the lock over without releasing it. The source reports held() false, and only the
  // destruction of the final owner, gone, frees the file.
  qlx::LockFile moved = std::move(lc);
  EXPECT_FALSE(lc.held());
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(free_for_others(c));
  { qlx::LockFile gone = std::move(moved); }
  EXPECT_TRUE(free_for_others(c));
}

// volatile sig_atomic_t is the type that a signal handler may portably write while the main flow
// reads it.
volatile sig_atomic_t g_alarm_seen = 0;
void on_alarm(int) { g_alarm_seen = 1; }

TEST_F(LockTest, CallersOwnAlarmStillFiresDuringAWait) {
  const std::string p = path("alarm.lock");
  Holder h(p, 20000);
  ASSERT_TRUE(h.ok());
  struct sigaction sa {
  }, old{};
  sa.sa_handler = on_alarm;
  sigemptyset(&sa.sa_mask);
  // Without SA_RESTART the signal interrupts a blocking system call, so the wait has to carry on
  // by itself after the handler has run.
  sa.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
  g_alarm_seen = 0;
  ::alarm(1);
  auto t0 = Clock::now();
  // The alarm comes after one second of a three-second wait, so the handler must run and the full
  // limit must still pass.
  EXPECT_EQ(qlx::lock(p, 3), -2);
  double took = seconds_since(t0);
  EXPECT_EQ(g_alarm_seen, 1);
  EXPECT_GE(took, 2.9);  // the alarm neither ended nor was taken over by the wait
  struct sigaction now {};
  ::sigaction(SIGALRM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, on_alarm);
  ::alarm(0);
  ::sigaction(SIGALRM, &old, nullptr);
}

TEST_F(LockTest, LockFileReplacedAtItsPathIsTakenAnew) {
  const std::string p = path("swap.lock");
  Holder h(p, 600);  // holds the original file, then ends
  ASSERT_TRUE(h.ok());
  // While we wait on the original, the path is made to name a new file.
  std::thread replacer([&] {
    std::this_thread::sleep_for(200ms);
    // Writing under another name and renaming replaces the file in one step, so the path never
    // goes missing.
    kit::write_file(p + ".new", "");
    ::rename((p + ".new").c_str(), p.c_str());
  });
  qlx::LockFile lf;
  // The path changes at about 200 ms and the holder ends at about 600 ms. A lock won on the
  // original file would then exclude nobody who opens the path, so it must not be the final
  // result.
  EXPECT_EQ(lf.lock(p, 10), qlx::LockStatus::Locked);
  replacer.join();
  struct stat held {
  }, named{};
  ASSERT_EQ(::fstat(lf.fd(), &held), 0);
  ASSERT_EQ(::stat(p.c_str(), &named), 0);
  // Compares the file behind the held descriptor with the one the path names now; both must be the
  // same inode.
  EXPECT_EQ(held.st_ino, named.st_ino);
  EXPECT_FALSE(free_for_others(p));
}

TEST_F(LockTest, RemovedLockFileIsRecreated) {
  const std::string p = path("removed.lock");
  Holder h(p, 600);
  ASSERT_TRUE(h.ok());
  std::thread remover([&] {
    std::this_thread::sleep_for(200ms);
    ::unlink(p.c_str());
  });
  qlx::LockFile lf;
  // Here the path names nothing when the holder ends, so success requires the file to be created
  // again and locked under its name.
  EXPECT_EQ(lf.lock(p, 10), qlx::LockStatus::Locked);
  remover.join();
  EXPECT_TRUE(kit::exists(p));
  struct stat held {
  }, named{};
  ASSERT_EQ(::fstat(lf.fd(), &held), 0);
  ASSERT_EQ(::stat(p.c_str(), &named), 0);
  EXPECT_EQ(held.st_ino, named.st_ino);
  EXPECT_FALSE(free_for_others(p));
}

}  // namespace
