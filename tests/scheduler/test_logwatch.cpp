// The keyword scanner and the log watcher on files of a temporary directory: appends, chunk
// and poll boundaries, NUL bytes, rotation by rename and by copy-and-truncate.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "scheduler/keywords.h"
#include "scheduler/logwatch.h"

// Reads as the kernel may give them: while `rough_reads` is on, every pread of this process
// is first interrupted (EINTR) and its next try gets at most three bytes. The watcher must
// read what it wants all the same.
namespace {
std::atomic<bool> rough_reads{false};
std::atomic<bool> interrupt_next{true};
}  // namespace

extern "C" ssize_t pread(int fd, void* buf, size_t n, off_t at) {
  if (rough_reads) {
    if (interrupt_next.exchange(false)) {
      errno = EINTR;
      return -1;
    }
    interrupt_next = true;
    n = std::min<size_t>(n, 3);
  }
  return ::syscall(SYS_pread64, fd, buf, n, at);
}

namespace {

namespace fs = std::filesystem;

TEST(KeywordScanner, FindsAcrossPieceBoundaries) {
  std::vector<std::string> words{"Machine Check", "I/O error"};
  std::string text = "xxxxxxxxxxxxxxxxxxxx kernel: I/O error on sda yyyyyyyyyyyy";
  size_t at = text.find("I/O error");
  // Every split point and every piece size must still find the keyword.
  for (size_t piece = 1; piece <= text.size(); ++piece) {
    qlxd::KeywordScanner sc(&words);
    const std::string* found = nullptr;
    for (size_t p = 0; p < text.size() && !found; p += piece)
      found = sc.feed(text.data() + p, std::min(piece, text.size() - p));
    ASSERT_TRUE(found) << "piece size " << piece;
    EXPECT_EQ(*found, "I/O error");
  }
  (void)at;
}

TEST(KeywordScanner, NulBytesDoNotEndTheScan) {
  std::vector<std::string> words{"panic"};
  std::string text("aaa\0\0\0bbb kernel panic ccc", 27);
  qlxd::KeywordScanner sc(&words);
  ASSERT_TRUE(sc.feed(text.data(), text.size()));
  // A keyword with a NUL before and after, split around the NUL.
  std::string a("pa\0", 3), b("\0nic", 4);
  qlxd::KeywordScanner sc2(&words);
  EXPECT_FALSE(sc2.feed(a.data(), a.size()));
  EXPECT_FALSE(sc2.feed(b.data(), b.size())) << "pa NUL NUL nic is not the keyword";
}

TEST(KeywordScanner, MatchesInsideKeptBytesAreNotCountedTwice) {
  std::vector<std::string> words{"ab", "abcdefghij"};
  qlxd::KeywordScanner sc(&words);
  std::string one = "....ab...";
  ASSERT_TRUE(sc.feed(one.data(), one.size()));
  std::string two = "zzzz";
  EXPECT_FALSE(sc.feed(two.data(), two.size())) << "the earlier ab is still among the kept bytes";
  sc.reset();
  std::string three = "a";
  std::string four = "b";
  EXPECT_FALSE(sc.feed(three.data(), 1));
  EXPECT_TRUE(sc.feed(four.data(), 1));
}

TEST(KeywordScanner, NoWords) {
  std::vector<std::string> none;
  qlxd::KeywordScanner sc(&none);
  EXPECT_FALSE(sc.feed("anything", 8));
  EXPECT_EQ(sc.overlap(), 0u);
}

class LogWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qlxlogwatch.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    log = dir + "/messages";
    old = dir + "/messages.0";
    words = {"I/O error", "Machine Check"};
  }
  void TearDown() override { fs::remove_all(dir); }

  void append(const std::string& path, const std::string& s) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    ::close(fd);
  }
  // A watcher that counts the analyses it asks for.
  qlxd::LogWatcher make(size_t chunk = 1 << 20) {
    qlxd::LogWatcher w(log, &words);
    w.chunk = chunk;
    w.on_found = [this] { ++found; };
    return w;
  }

  std::string dir, log, old;
  std::vector<std::string> words;
  int found = 0;
};

TEST_F(LogWatcherTest, OnlyNewBytesAreScanned) {
  append(log, "boot: I/O error long ago\n");
  auto w = make();
  w.start();
  EXPECT_FALSE(w.poll()) << "what was there at start is not looked at";
  append(log, "kernel: all fine\n");
  EXPECT_FALSE(w.poll());
  append(log, "kernel: Machine Check Exception\n");
  EXPECT_TRUE(w.poll());
  EXPECT_FALSE(w.poll()) << "nothing new";
  EXPECT_EQ(found, 1);
}

TEST_F(LogWatcherTest, KeywordSplitBetweenPollsAndChunks) {
  append(log, "");
  auto w = make(7);  // chunks smaller than a keyword
  w.start();
  append(log, std::string("noise\0noise I/O er", 18));
  EXPECT_FALSE(w.poll());
  append(log, "ror on sdb\n");
  EXPECT_TRUE(w.poll());
  EXPECT_EQ(found, 1);
}

// A keyword found in the middle of a range: the range's last bytes are kept for a keyword
// that goes on in the next look, also when the reads are interrupted or come in pieces.
TEST_F(LogWatcherTest, InterruptedAndShortReadsLoseNothing) {
  append(log, "");
  auto w = make(16);
  w.start();
  struct Rough {
    Rough() { rough_reads = true; }
    ~Rough() { rough_reads = false; }
  } rough;
  append(log, "kernel: I/O error on sda\n" + std::string(40, '.') + "\nkernel: Machine Ch");
  EXPECT_TRUE(w.poll());
  append(log, "eck Exception\n");
  EXPECT_TRUE(w.poll()) << "the keyword split between the two looks";
  EXPECT_EQ(found, 2);
  append(log, "kernel: quiet\n");
  EXPECT_FALSE(w.poll());
}

TEST_F(LogWatcherTest, LargeRangeIsReadInChunks) {
  append(log, "");
  auto w = make(4096);
  w.start();
  std::string big(3 << 20, 'x');
  big += "Machine Check\n";
  append(log, big);
  EXPECT_TRUE(w.poll());
}

TEST_F(LogWatcherTest, RotationByRenameScansTheOldTailThenTheNewFile) {
  append(log, "start\n");
  auto w = make();
  w.start();
  // The tail of the old file holds the keyword: found there.
  append(log, "kernel: I/O error\n");
  fs::rename(log, old);
  append(log, "fresh file\n");
  EXPECT_TRUE(w.poll());
  EXPECT_EQ(found, 1);
  // Now the new file is being watched from its end.
  append(log, "still fine\n");
  EXPECT_FALSE(w.poll());
  // The old tail is clean: the new file is scanned from its start.
  append(log, "more\n");
  fs::rename(log, old);
  append(log, "kernel: Machine Check at boot\n");
  EXPECT_TRUE(w.poll());
  EXPECT_EQ(found, 2);
}

TEST_F(LogWatcherTest, RotationWithoutOldFile) {
  append(log, "start\n");
  auto w = make();
  w.start();
  fs::remove(log);
  EXPECT_FALSE(w.poll()) << "a missing file is looked at again later";
  append(log, "I/O error\n");
  EXPECT_TRUE(w.poll());
}

TEST_F(LogWatcherTest, CopyTruncateScansFromTheStart) {
  append(log, std::string(500, 'a') + "\n");
  auto w = make();
  w.start();
  ino_t ino = w.inode();
  // copytruncate: the content goes elsewhere and the same file starts again.
  fs::copy_file(log, old);
  ASSERT_EQ(::truncate(log.c_str(), 0), 0);
  append(log, "kernel: I/O error\n");
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  ASSERT_EQ(st.st_ino, ino);
  ASSERT_LT(st.st_size, 500);
  EXPECT_TRUE(w.poll());
  EXPECT_EQ(w.size(), st.st_size);
}

TEST_F(LogWatcherTest, MissingAtStartThenCreated) {
  auto w = make();
  w.start();
  EXPECT_EQ(w.size(), 0);
  EXPECT_FALSE(w.poll());
  append(log, "Machine Check\n");
  EXPECT_TRUE(w.poll());
}

// Every rotation asks for one analysis, keyword or not: renamed to .1 or .0, copied and
// truncated (also when the file grew past its old size again before the look), twice.
TEST_F(LogWatcherTest, EveryRotationAsksForOneAnalysis) {
  append(log, "start\n");
  auto w = make();
  w.start();
  append(log, "quiet line\n");
  fs::rename(log, dir + "/messages.1");
  append(log, "fresh\n");
  EXPECT_TRUE(w.poll());
  EXPECT_EQ(found, 1);
  EXPECT_FALSE(w.poll());
  // copytruncate, and more written than there was before the next look
  fs::copy_file(log, dir + "/messages.2");
  ASSERT_EQ(::truncate(log.c_str(), 0), 0);
  append(log, "a longer line than the one before it\n");
  EXPECT_TRUE(w.poll());
  EXPECT_EQ(found, 2);
  // two rotations by rename between two looks
  fs::rename(log, dir + "/messages.0");
  append(log, "x\n");
  fs::rename(dir + "/messages.0", dir + "/messages.3");
  fs::rename(log, dir + "/messages.0");
  append(log, "y\n");
  EXPECT_TRUE(w.poll());
  EXPECT_EQ(found, 3);
  append(log, "z\n");
  EXPECT_FALSE(w.poll());
  EXPECT_EQ(found, 3);
}

}  // namespace
