// More of the system layer: the count a failing write had written, a standard descriptor
// pointed at /dev/null, and the wait for a lockf lock that another process holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/sys.h"

namespace qlx::sys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SysIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qlx_sysio_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

// The file size limit cuts a write short and fails the next one (EFBIG): the count tells how
// much reached the file.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_xfsz_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_xfsz_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  void (*old_xfsz_)(int) = nullptr;
  bool ok_ = false;
};

TEST_F(SysIoTest, AFailedWriteTellsHowMuchItWrote) {
  const std::string text = "0123456789abcdefghijklmnopqrstuvwxyz";
  size_t written = 99;
  ASSERT_TRUE(append_file(path("whole"), text, 0644, 0, &written));
  EXPECT_EQ(written, text.size());

  {
    FileSizeLimit limit(10);
    ASSERT_TRUE(limit.ok());
    written = 99;
    auto st = append_file(path("cut"), text, 0644, 0, &written);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code, EFBIG);
    EXPECT_EQ(written, 10u);

    auto fd = open_fd(path("cut2"), O_WRONLY | O_CREAT, 0644);
    ASSERT_TRUE(fd.ok());
    written = 99;
    ASSERT_FALSE(write_all(fd->get(), text, &written).ok());
    EXPECT_EQ(written, 10u);
  }
  EXPECT_EQ(fs::file_size(path("cut")), 10u);

  // Nothing written at all: a full device and a file that cannot be opened.
  written = 99;
  auto full = append_file("/dev/full", text, 0644, 0, &written);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().code, ENOSPC);
  EXPECT_EQ(written, 0u);
  written = 99;
  EXPECT_FALSE(append_file(path("no/such/dir"), text, 0644, 0, &written).ok());
  EXPECT_EQ(written, 0u);
}

// In a child, so that the test's own standard descriptors stay as they are. The exit code
// names the first check that failed.
int check_null_redirects() {
  struct stat null_st {};
  if (::stat("/dev/null", &null_st) != 0) return 10;
  auto is_null = [&](int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null_st.st_rdev;
  };
  // A closed standard input: /dev/null comes in at that number, read-only, kept across exec.
  ::close(STDIN_FILENO);
  if (!redirect_to_null(STDIN_FILENO)) return 11;
  if (!is_null(STDIN_FILENO)) return 12;
  if ((::fcntl(STDIN_FILENO, F_GETFL) & O_ACCMODE) != O_RDONLY) return 13;
  if (::fcntl(STDIN_FILENO, F_GETFD) & FD_CLOEXEC) return 14;
  // An open standard error: replaced, write-only, kept across exec, nothing else left open.
  const int probe = ::dup(STDOUT_FILENO);
  ::close(probe);  // the lowest free number after the call must be this one again
  if (!redirect_to_null(STDERR_FILENO)) return 21;
  if (!is_null(STDERR_FILENO)) return 22;
  if ((::fcntl(STDERR_FILENO, F_GETFL) & O_ACCMODE) != O_WRONLY) return 23;
  if (::fcntl(STDERR_FILENO, F_GETFD) & FD_CLOEXEC) return 24;
  const int next = ::dup(STDOUT_FILENO);
  if (next != probe) return 25;
  return 0;
}

TEST(RedirectToNull, ClosedAndOpenStandardDescriptors) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(check_null_redirects());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check number " << WEXITSTATUS(status);
}

TEST_F(SysIoTest, LockfUntilWaitsForAnotherProcessUpToTheDeadline) {
  const std::string file = path("lock");
  auto fd = open_fd(file, O_RDWR | O_CREAT, 0644);
  ASSERT_TRUE(fd.ok());
  auto to_child = make_pipe();
  auto from_child = make_pipe();
  ASSERT_TRUE(to_child.ok() && from_child.ok());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The holder: locks, says so, and lets go when told (or when the test ends).
    int own = ::open(file.c_str(), O_RDWR);
    if (own < 0 || ::lockf(own, F_LOCK, 0) != 0) ::_exit(1);
    (void)!::write(from_child->second.get(), "L", 1);
    char c;
    (void)!::read(to_child->first.get(), &c, 1);
    ::_exit(0);
  }
  to_child->first.reset();
  from_child->second.reset();
  char c = 0;
  ASSERT_EQ(::read(from_child->first.get(), &c, 1), 1);

  // Held by the other process: a passed deadline gives one try; a short one runs out.
  auto once = lockf_until(fd->get(), Clock::now() - 1s);
  ASSERT_FALSE(once.ok());
  EXPECT_EQ(once.error().step, "lockf");
  EXPECT_TRUE(once.error().code == EAGAIN || once.error().code == EACCES) << once.error().code;
  const auto start = Clock::now();
  auto busy = lockf_until(fd->get(), start + 150ms);
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(busy.error().code == EAGAIN || busy.error().code == EACCES);
  EXPECT_GE(Clock::now() - start, 150ms);

  // Let go while we wait: taken well before the deadline.
  ASSERT_EQ(::write(to_child->second.get(), "U", 1), 1);
  EXPECT_TRUE(lockf_until(fd->get(), Clock::now() + 60s).ok());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // A descriptor that cannot be locked fails at once with its error.
  auto bad = lockf_until(-1, Clock::now() + 60s);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, EBADF);
}

}  // namespace
}  // namespace qlx::sys
