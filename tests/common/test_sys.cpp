// The system layer: owners, EINTR-safe I/O, whole-file reads, the atomic writer, parse_int and
// the QLX_ directories.
#include "common/sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace qlx::sys {
namespace {

namespace fs = std::filesystem;

// Exercises the system layer against a real file system, comparing what its functions return (a
// value, or an error with step and code) with what plain stat, fcntl and streams find afterwards.
// The fixture makes a fresh directory before each of its tests and removes it afterwards, so a
// test can list the directory to prove that no temporary file stayed behind. The parsers, line
// splitter, status check and directory lookup are tested without it, largely through tables of
// input and expected result. Some tests change process-wide state such as the umask, the file size
// limit or the environment, so they must not run in parallel threads of one process.
class SysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qlx_sys_XXXXXX").string();
    // mkdtemp overwrites the six X in place, so the template has to be a writable string, and it
    // holds the real name only after the call has succeeded.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Reads through a stream instead of read_file, so a check of the writer does not lean on the
  // reader under test. A file that cannot be opened gives an empty string, just as an empty file
  // does.
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Replaces any earlier contents. The temporary stream is closed at the end of the statement, so
  // the bytes can be read back on the next line.
  static void put(const std::string& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  // Dot files such as ".f.new" are listed too, which is how a leftover temporary file shows up.
  // Directory order is unspecified, hence the sort before comparing.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

TEST_F(SysTest, UniqueFdClosesOnResetAndDestruction) {
  // Kept outside the inner scope so that the bare number can still be probed once its owner is
  // gone.
  int raw = -1;
  {
    auto fd = open_fd("/dev/null", O_RDONLY);
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    raw = fd->get();
    // The caller passed only O_RDONLY: open_fd itself adds close-on-exec.
    EXPECT_EQ(::fcntl(raw, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    UniqueFd moved = std::move(*fd);
    // The result still counts as a success after the move, but its descriptor is no longer valid,
    // so only the new owner closes the number.
    EXPECT_FALSE(fd->valid());
    EXPECT_EQ(moved.get(), raw);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(SysTest, OpenFailureNamesTheStepAndErrno) {
  auto fd = open_fd(path("missing"), O_RDONLY);
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error().code, ENOENT);
  // The message is the step with its path, then a colon and the system's text for the errno.
  EXPECT_EQ(fd.error().message(), "open " + path("missing") + ": No such file or directory");
}

TEST_F(SysTest, FileIdNamesTheFileAndItsSizeAsStatDoes) {
  put(path("a"), "12345");
  put(path("b"), "");
  auto a = file_id(path("a"));
  auto b = file_id(path("b"));
  ASSERT_TRUE(a && b);
  struct stat st {};
  ASSERT_EQ(::stat(path("a").c_str(), &st), 0);
  EXPECT_EQ(a->dev, st.st_dev);
  EXPECT_EQ(a->ino, st.st_ino);
  EXPECT_EQ(a->size, 5);
  EXPECT_FALSE(a->same_file(*b));

  // A descriptor and a path of the same file agree, also after the file was renamed.
  auto fd = open_fd(path("a"), O_WRONLY | O_APPEND);
  ASSERT_TRUE(fd.ok());
  ASSERT_EQ(::rename(path("a").c_str(), path("c").c_str()), 0);
  // The descriptor was opened before the rename and appends, so 3 bytes join the 5 already there:
  // size 8 under the new name, with device and inode unchanged.
  ASSERT_TRUE(write_all(fd->get(), "678").ok());
  auto by_fd = file_id(fd->get());
  ASSERT_TRUE(by_fd);
  EXPECT_TRUE(by_fd->same_file(*a));
  EXPECT_EQ(by_fd->size, 8);
  EXPECT_TRUE(file_id(path("c"))->same_file(*a));

  // file_id reports failure as an empty result plus errno, not as an error object. Clearing errno
  // first proves that ENOENT comes from this call.
  errno = 0;
  EXPECT_FALSE(file_id(path("a")));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(file_id(-1));
  EXPECT_EQ(errno, EBADF);
}

TEST_F(SysTest, AtomicWriteReplacesWholeFileWithTheMode) {
  // The old text is longer than the new one, so writing in place without truncating would leave a
  // visible tail.
  put(path("f"), "old contents that are longer");
  ::umask(022);
  auto st = write_file_atomic(path("f"), "new", {.mode = 0600});
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(slurp(path("f")), "new");
  struct stat sb {};
  ASSERT_EQ(::stat(path("f").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"f"});
}

// A writer under a lock may name its temporary file: a stale one of that name (a killed
// holder's) is replaced, and nothing is left beside the target.
TEST_F(SysTest, AtomicWriteWithANamedTemporaryFileReplacesAStaleOne) {
  put(path("f"), "old");
  put(path(".f.new"), "stale half of something");
  auto st = write_file_atomic(path("f"), "new", {.temp_path = path(".f.new")});
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(slurp(path("f")), "new");
  EXPECT_EQ(entries(), std::vector<std::string>{"f"});
  // never through a link
  ::symlink(path("elsewhere").c_str(), path(".f.new").c_str());
  st = write_file_atomic(path("f"), "newer", {.temp_path = path(".f.new")});
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(slurp(path("f")), "newer");
  // Creating the temporary file through the dangling link would have made this file.
  EXPECT_FALSE(fs::exists(path("elsewhere")));
}

TEST_F(SysTest, AtomicWriteWithExactModeIgnoresTheUmask) {
  // The umask 027 strips group write and all rights of others: 0644 becomes 0640 for g, while f
  // keeps 0644. The old umask is put back before the first ASSERT, which could leave the test
  // early.
  mode_t old = ::umask(027);
  auto st = write_file_atomic(path("f"), "x", {.mode = 0644, .ignore_umask = true});
  auto masked = write_file_atomic(path("g"), "x", {.mode = 0644});
  ::umask(old);
  ASSERT_TRUE(st.ok() && masked.ok());
  struct stat sb {};
  ASSERT_EQ(::stat(path("f").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(path("g").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0640u);
}

TEST_F(SysTest, AtomicWriteKeepsTheModeOfTheFileItReplaces) {
  put(path("f"), "x");
  ASSERT_EQ(::chmod(path("f").c_str(), 0640), 0);
  // Each pass replaces the file the pass before it wrote, so 0640 has to be carried over three
  // times, against a requested mode of 0600 and at every durability level listed.
  for (auto d : {Durability::None, Durability::File, Durability::FileAndDir}) {
    ASSERT_TRUE(
        write_file_atomic(path("f"), "y", {.mode = 0600, .keep_mode = true, .durability = d}));
    struct stat sb {};
    ASSERT_EQ(::stat(path("f").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0640u);
  }
  EXPECT_EQ(slurp(path("f")), "y");
}

TEST_F(SysTest, AtomicWriteFailingRenameLeavesOldAndNoTemp) {
  // A non-empty directory cannot be replaced by a file.
  fs::create_directory(path("d"));
  put(path("d/inside"), "keep");
  auto st = write_file_atomic(path("d"), "data");
  ASSERT_FALSE(st.ok());
  // The failing step is the last one, when the new contents already sit in a temporary file. The
  // listing below shows that this file is removed on failure.
  EXPECT_NE(st.error().step.find("rename"), std::string::npos) << st.error().message();
  EXPECT_EQ(slurp(path("d/inside")), "keep");
  EXPECT_EQ(entries(), std::vector<std::string>{"d"});
}

TEST_F(SysTest, AtomicWriteFailingWriteLeavesOldAndNoTemp) {
  put(path("f"), "the old file");
  // A file size limit makes the write itself fail part way.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, a write beyond the
  // limit returns EFBIG instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
  // again.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 100000 bytes against a limit of 4096: the start fits and the rest fails, so the temporary file
  // is partly written when the error comes.
  auto st = write_file_atomic(path("f"), std::string(100000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, EFBIG) << st.error().message();
  EXPECT_EQ(slurp(path("f")), "the old file");
  EXPECT_EQ(entries(), std::vector<std::string>{"f"});
}

TEST_F(SysTest, AtomicWriteInMissingDirectoryFails) {
  // Missing parent directories are not created.
  auto st = write_file_atomic(path("no/such/f"), "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, ENOENT);
}

TEST_F(SysTest, AtomicWriteReplacesASymlinkItselfNotItsTarget) {
  put(path("target"), "target");
  fs::create_symlink(path("target"), path("link"));
  // A rename replaces the directory entry itself, so the link gives way to a regular file and its
  // target is never opened.
  ASSERT_TRUE(write_file_atomic(path("link"), "new"));
  EXPECT_EQ(slurp(path("target")), "target");
  EXPECT_FALSE(fs::is_symlink(path("link")));
  EXPECT_EQ(slurp(path("link")), "new");
}

TEST_F(SysTest, ReadFileHonoursTheSizeCap) {
  put(path("f"), "0123456789");
  auto all = read_file(path("f"));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, "0123456789");
  // The cap is inclusive: 10 bytes pass with a cap of 10 and fail with 9.
  auto exact = read_file(path("f"), {.max_size = 10});
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(*exact, "0123456789");
  auto over = read_file(path("f"), {.max_size = 9});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, EFBIG);
  put(path("empty"), "");
  // A cap of 0 is a real limit, not a sign for "no limit"; an empty file meets it.
  auto empty = read_file(path("empty"), {.max_size = 0});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST_F(SysTest, ReadFileCapAppliesToFilesWithoutASize) {
  // /proc files report size 0: the cap must hold while reading.
  auto r = read_file("/proc/self/status", {.max_size = 16, .allow_special = true});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, EFBIG);
  // With the default options the same file is read to its end, so a reported size of 0 is not
  // taken to mean empty.
  auto whole = read_file("/proc/self/status");
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_NE(whole->find("Pid:"), std::string::npos);
}

TEST_F(SysTest, ReadFileRefusesAFifoWithoutHanging) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // No writer: a blocking open would hang here for good.
  auto r = read_file(path("fifo"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, EINVAL);
}

TEST_F(SysTest, ReadFileOfADirectoryIsEisdir) {
  auto r = read_file(dir_);
  ASSERT_FALSE(r.ok());
  // Linux lets a directory be opened for reading and fails only the read, yet the caller gets
  // EISDIR and not the EINVAL that a FIFO gives.
  EXPECT_EQ(r.error().code, EISDIR);
}

TEST_F(SysTest, ReadFileNofollowRefusesALink) {
  put(path("target"), "t");
  fs::create_symlink(path("target"), path("link"));
  EXPECT_TRUE(read_file(path("link")).ok());
  // Links are followed unless the caller asks otherwise, as the read just above shows.
  auto r = read_file(path("link"), {.nofollow = true});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ELOOP);
}

TEST_F(SysTest, WriteAllAndReadFdThroughANonBlockingPipe) {
  auto p = make_pipe(O_NONBLOCK);
  ASSERT_TRUE(p.ok());
  auto& [rd, wr] = *p;
  // 1 MiB is far more than a Linux pipe holds by default, so the non-blocking writer meets a full
  // pipe and write_all has to wait and go on instead of returning EAGAIN. The one odd byte makes a
  // lost or shifted piece visible.
  std::string big(1 << 20, 'q');
  big[12345] = 'z';
  std::thread writer([&] {
    EXPECT_TRUE(write_all(wr.get(), big).ok());
    // The reader sees end of file only when the write end is closed; without this read_fd would
    // wait for ever.
    wr.reset();
  });
  // The flag belongs to each end's own open file description, so making the read end blocking
  // leaves the write end non-blocking.
  int fl = ::fcntl(rd.get(), F_GETFL);
  ::fcntl(rd.get(), F_SETFL, fl & ~O_NONBLOCK);
  auto got = read_fd(rd.get());
  // Join before the ASSERT: leaving the test with a joinable thread would terminate the program.
  writer.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, big);
}

TEST_F(SysTest, ReadFdCapAndReadFull) {
  auto p = make_pipe();
  ASSERT_TRUE(p.ok());
  auto& [rd, wr] = *p;
  ASSERT_TRUE(write_all(wr.get(), "abcdef"));
  // The six bytes stay in the pipe after the close. read_full takes "abcd", and the remaining "ef"
  // is one byte over the cap of 1 given to read_fd.
  wr.reset();
  char buf[4];
  auto n = read_full(rd.get(), buf, 4);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  auto rest = read_fd(rd.get(), 1);
  ASSERT_FALSE(rest.ok());
  EXPECT_EQ(rest.error().code, EFBIG);
}

TEST_F(SysTest, PreadFullReadsAtAnOffsetWithoutMovingTheFilePosition) {
  put(path("f"), "0123456789");
  auto fd = open_fd(path("f"), O_RDONLY);
  ASSERT_TRUE(fd.ok());
  char buf[8] = {};
  // The count comes before the offset: 4 bytes from offset 3 are "3456".
  auto n = pread_full(fd->get(), buf, 4, 3);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "3456");
  // Only offsets 8 and 9 exist, so 2 of the 5 bytes arrive. A short read at the end of the file is
  // a success, and an offset past the end gives 0.
  n = pread_full(fd->get(), buf, 5, 8);  // end of file first
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "89");
  n = pread_full(fd->get(), buf, 5, 20);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(::lseek(fd->get(), 0, SEEK_CUR), 0);

  auto p = make_pipe();
  ASSERT_TRUE(p.ok());
  // A pipe has no position to read at, which the system reports as ESPIPE.
  n = pread_full(p->first.get(), buf, 1, 0);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().step, "pread");
  EXPECT_EQ(n.error().code, ESPIPE);
}

TEST_F(SysTest, AppendFileCreatesAppendsAndReportsEveryFailure) {
  ASSERT_TRUE(append_file(path("log"), "one\n", 0600));
  // The mode counts only when the file is created: this second call uses the default mode, and the
  // file is still 0600 below.
  ASSERT_TRUE(append_file(path("log"), "two\n"));
  EXPECT_EQ(slurp(path("log")), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat(path("log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A full disk: the write fails and says so.
  auto full = append_file("/dev/full", "lost\n");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().step, "write /dev/full");
  // Every write to /dev/full fails with ENOSPC, which gives a full disk without filling one.
  EXPECT_EQ(full.error().code, ENOSPC);

  // Extra flags: never through a link.
  ASSERT_EQ(::symlink(path("log").c_str(), path("link").c_str()), 0);
  auto link = append_file(path("link"), "x", 0644, O_NOFOLLOW);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().code, ELOOP);
  EXPECT_EQ(slurp(path("log")), "one\ntwo\n");

  auto missing = append_file(path("no/such/dir"), "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(RandomBytes, FillsTheBuffer) {
  // Both start as zeros, so a function that reported success without writing would fail the
  // comparisons below.
  std::array<unsigned char, 64> a{}, b{};
  ASSERT_TRUE(random_bytes(a.data(), a.size()));
  ASSERT_TRUE(random_bytes(b.data(), b.size()));
  EXPECT_NE(a, b);  // 2^-512 to fail by chance
  EXPECT_NE(a, (std::array<unsigned char, 64>{}));
  // A null buffer is accepted when no bytes are asked for.
  EXPECT_TRUE(random_bytes(nullptr, 0));
}

// One row: the whole text has to be a number in the given base and lie within min and max, both
// included. An empty want means that it is refused.
struct IntCase {
  const char* text;
  long long min, max;
  int base;
  std::optional<long long> want;
};

TEST(ParseInt, Table) {
  constexpr long long kMin = std::numeric_limits<long long>::min();
  constexpr long long kMax = std::numeric_limits<long long>::max();
  // In base 8 "12" is 1*8+2 = 10, while "8" is no digit there. In base 16 digits of either case
  // work but a "0x" prefix is refused. Leading zeros are harmless.
  const IntCase cases[] = {
      {"0", kMin, kMax, 10, 0},
      {"42", kMin, kMax, 10, 42},
      {"-42", kMin, kMax, 10, -42},
      {"-42", 0, kMax, 10, std::nullopt},  // no sign when negatives are out of range
      {"+42", kMin, kMax, 10, std::nullopt},
      {"", kMin, kMax, 10, std::nullopt},
      {" 42", kMin, kMax, 10, std::nullopt},
      {"42 ", kMin, kMax, 10, std::nullopt},
      {"42x", kMin, kMax, 10, std::nullopt},
      {"4 2", kMin, kMax, 10, std::nullopt},
      {"-", kMin, kMax, 10, std::nullopt},
      {"007", kMin, kMax, 10, 7},
      {"10", 0, 10, 10, 10},
      {"11", 0, 10, 10, std::nullopt},
      {"-1", -1, 10, 10, -1},
      {"-2", -1, 10, 10, std::nullopt},
      {"9223372036854775807", kMin, kMax, 10, kMax},
      {"9223372036854775808", kMin, kMax, 10, std::nullopt},
      {"-9223372036854775808", kMin, kMax, 10, kMin},
      {"ff", kMin, kMax, 16, 255},
      {"FF", kMin, kMax, 16, 255},
      {"0x10", kMin, kMax, 16, std::nullopt},
      {"12", kMin, kMax, 8, 10},
      {"8", kMin, kMax, 8, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_int(c.text, c.min, c.max, c.base), c.want) << "\"" << c.text << "\"";
  }
}

TEST(ParseUint, Table) {
  EXPECT_EQ(parse_uint("0"), 0u);
  // 2^64-1 is the largest value that fits; the next line is one more and is refused rather than
  // wrapped.
  EXPECT_EQ(parse_uint("18446744073709551615"), std::numeric_limits<unsigned long long>::max());
  EXPECT_EQ(parse_uint("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_uint("-1"), std::nullopt);
  EXPECT_EQ(parse_uint("+1"), std::nullopt);
  EXPECT_EQ(parse_uint("65535", 65535), 65535u);
  EXPECT_EQ(parse_uint("65536", 65535), std::nullopt);
  // The arguments after the text are the largest value allowed and the base: 1*16+15 = 31.
  EXPECT_EQ(parse_uint("1f", 255, 16), 31u);
  EXPECT_EQ(parse_uint(""), std::nullopt);
}

TEST(ParseLeadingInt, Table) {
  // Unlike parse_int, text after the number is allowed. The end is counted from the start of the
  // text, skipped blanks and sign included: three blanks and "-17" give 6.
  struct Case {
    const char* text;
    long long min, max;
    std::optional<long long> value;
    size_t end;
    bool overflow;
  };
  constexpr long long kMin = std::numeric_limits<long long>::min();
  constexpr long long kMax = std::numeric_limits<long long>::max();
  // A number out of range is not refused: the value becomes the nearer bound, overflow is set and
  // end still lies behind the last digit, as with the 23 nines. Having no digit at all gives no
  // result.
  const Case cases[] = {
      {"42", kMin, kMax, 42, 2, false},
      {"  \t-17abc", kMin, kMax, -17, 6, false},
      {"+8 rest", kMin, kMax, 8, 2, false},
      {"", kMin, kMax, std::nullopt, 0, false},
      {"abc", kMin, kMax, std::nullopt, 0, false},
      {"-", kMin, kMax, std::nullopt, 0, false},
      {" + 1", kMin, kMax, std::nullopt, 0, false},
      {"-0", kMin, kMax, 0, 2, false},
      {"9223372036854775807", kMin, kMax, kMax, 19, false},
      {"9223372036854775808", kMin, kMax, kMax, 19, true},
      {"-9223372036854775808", kMin, kMax, kMin, 20, false},
      {"-9223372036854775809", kMin, kMax, kMin, 20, true},
      {"99999999999999999999999", kMin, kMax, kMax, 23, true},
      {"2147483648", -2147483648LL, 2147483647LL, 2147483647LL, 10, true},
      {"-2147483649", -2147483648LL, 2147483647LL, -2147483648LL, 11, true},
      {"-2147483648", -2147483648LL, 2147483647LL, -2147483648LL, 11, false},
  };
  for (const auto& c : cases) {
    auto r = parse_leading_int(c.text, c.min, c.max);
    // Has to stop the test on a mismatch, since the lines below read both optionals.
    ASSERT_EQ(r.has_value(), c.value.has_value()) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->value, *c.value) << c.text;
    EXPECT_EQ(r->end, c.end) << c.text;
    EXPECT_EQ(r->overflow, c.overflow) << c.text;
  }
  // Only the given blanks are skipped.
  EXPECT_FALSE(parse_leading_int("\v5", kMin, kMax, " \t\n").has_value());
  // The vertical tab is among the blanks skipped by default.
  EXPECT_EQ(parse_leading_int("\v5")->value, 5);
  EXPECT_FALSE(parse_leading_int(" 5", kMin, kMax, "").has_value());
}

// next_line returns a view into the text and moves pos past the newline, so the caller loops until
// pos reaches the size. A final newline opens no further empty line, and a carriage return stays
// in the line.
TEST(NextLine, SplitsAtEachNewlineAndKeepsTheRest) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nbc", {"a", "bc"}},
      {"\n\nx\r\n", {"", "", "x\r"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> got;
    size_t pos = 0;
    while (pos < c.text.size()) got.push_back(next_line(c.text, pos));
    // For the last row pos goes 0, 1, 2, 5: an empty line still moves it on, or the loop would
    // never end.
    EXPECT_EQ(got, c.lines) << c.text;
    EXPECT_EQ(pos, c.text.size()) << c.text;
  }
  size_t pos = 2;  // from the middle of a line
  EXPECT_EQ(next_line("abc\nd", pos), "c");
  // The newline is at index 3, so the next line starts at 4.
  EXPECT_EQ(pos, 4u);
}

TEST(ExitedWith, Statuses) {
  // A wait status holds the exit code in its second byte and the ending signal in the low 7 bits,
  // so 2 << 8 is a normal exit with code 2.
  EXPECT_TRUE(exited_with(2 << 8, 2));
  EXPECT_FALSE(exited_with(2 << 8, 0));
  EXPECT_TRUE(exited_with(0, 0));
  EXPECT_FALSE(exited_with(SIGKILL, 0));  // ended by a signal
  // 0x8b is 0x80, the core dump bit, plus 11 for SIGSEGV.
  EXPECT_FALSE(exited_with(0x8b, 0));     // core dump bit with SIGSEGV
}

TEST(Dirs, FromEnvAndDefaults) {
  ::setenv("QLX_bin", "/b", 1);
  ::setenv("QLX_config", "/c", 1);
  ::setenv("QLX_data", "/d", 1);
  ::setenv("QLX_log", "", 1);
  ::unsetenv("QLX_temp");
  ::setenv("QLX_update", "/u", 1);
  ::setenv("QLX_PIPE", "/p", 1);
  auto d = Dirs::from_env();
  EXPECT_EQ(d.bin, "/b");
  EXPECT_EQ(d.config, "/c");
  EXPECT_EQ(d.data, "/d");
  EXPECT_EQ(d.log, "");
  EXPECT_EQ(d.temp, "");
  EXPECT_EQ(d.update, "/u");
  EXPECT_EQ(d.pipe, "/p");
  // Gives the names of the variables, not of the fields, ready to show to a user.
  EXPECT_EQ(d.missing(), (std::vector<std::string>{"QLX_log", "QLX_temp"}));
  // Defaults fill just the gaps: bin keeps its value from the environment, while the two
  // directories reported missing above get theirs.
  auto def = Dirs::from_env_or_defaults();
  EXPECT_EQ(def.bin, "/b");
  EXPECT_EQ(def.log, "/var/opt/ZNPKqlx/log");
  EXPECT_EQ(def.temp, "/var/opt/ZNPKqlx/temp");
  EXPECT_TRUE(def.missing().empty());
  ::unsetenv("QLX_bin");
  ::unsetenv("QLX_PIPE");
  // The environment is read anew on each call, so the two variables removed just now fall back to
  // defaults here.
  def = Dirs::from_env_or_defaults();
  EXPECT_EQ(def.bin, "/opt/ZNPKqlx/bin");
  EXPECT_EQ(def.pipe, "/var/opt/ZNPKqlx/qlxpipe");
  // env tells an unset variable (no value) from one that is set.
  EXPECT_EQ(env("QLX_PIPE"), std::nullopt);
  EXPECT_EQ(env("QLX_log"), "");
}

}  // namespace
}  // namespace qlx::sys
