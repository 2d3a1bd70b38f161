/*
 * Runs a tracelog against real files and reads them back to check how lines are formatted, held,
 * written and rotated. The fixture supplies a path in a log directory; a test may prefill files
 * there, then opens the log with a limit in KB and a highest suffix, writes, and flushes or closes
 * where it needs held lines on disk. Several rotation tests start from a live file of exactly 20 *
 * 1024 bytes, so that one more line passes the limit. The tests outside the fixture cover the
 * message number lookup, the length limit of tracef and what the macros print on stdout.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/classes/utility_classes/globals.h"
#include "tests/classes/classes_globals.h"
#include "tests/kit/kit.h"

using namespace qlx::classlib;

namespace {

// Gives -1 when stat fails, so a missing file is not mistaken for an empty one, which gives 0.
long long file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Length of the leading "YYYY/MM/DD hh:mm:ss.mmm " (milliseconds of three digits, or 1000
// when they round up); 0 when the line does not begin so.
size_t stamp_length(std::string_view line) {
  // A 'd' stands for one digit and every other character for itself. The shape has 23 characters,
  // so a line needs at least 24 for the space behind the stamp to be there.
  const std::string_view shape = "dddd/dd/dd dd:dd:dd.ddd";
  if (line.size() < shape.size() + 1) return 0;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return 0;
  }
  size_t n = shape.size();
  // The four characters from n - 3 are the three millisecond digits and what follows them. "999 "
  // leaves n at 23 and the result is 24; "1000" moves n to 24 and the result is 25.
  if (line.substr(n - 3, 4) == "1000") ++n;
  return line[n] == ' ' ? n + 1 : 0;
}

class TracelogTest : public ::testing::Test {
 protected:
  // Only the name is set here; the file does not exist yet, so a test can prefill it before it
  // opens the log.
  void SetUp() override { path_ = tree_.log + "/TestTrace.log"; }
  // The ini data outlives a single test. FailedRenameIsRetriedThenThrows changes it, and without
  // this reset its setting would reach the tests that follow; gtest calls TearDown after a failed
  // ASSERT too.
  void TearDown() override { classes_test::test_ini_data().reset(); }

  kit::QlxTree tree_;
  std::string path_;
};

// The number is upper-case hex, padded to four digits but not cut (5 gives 0005, 0x12345 gives
// 12345). The path keeps only what follows its last '/', so "a/b/" leaves an empty name, and the
// unknown kind 7 shows as '?'. The "%s" must come out as it is, because the text is not used as a
// format.
TEST_F(TracelogTest, LineFormat) {
  tracelog log;
  ASSERT_EQ(log.open(path_, 200, 3), 0);
  EXPECT_TRUE(log.is_open());
  EXPECT_EQ(log.write(kMsgInfo, 0x106, "hello %s world", "/src/a/analyzer_line_reader.cpp", 42), 0);
  EXPECT_EQ(log.write(kMsgError, 0xF130, "bad", "ini_analyzer.cpp", 7), 0);
  EXPECT_EQ(log.write(kMsgWarning, 5, "w", "x.cpp", 1), 0);
  EXPECT_EQ(log.write(kMsgDebug, 0x12345, "d", "", 0), 0);
  EXPECT_EQ(log.write(7, 0, "q", "a/b/", 3), 0);
  ASSERT_EQ(log.flush(), 0);
  const std::string text = kit::read_file(path_);
  std::vector<std::string> rests;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string_view line(text.data() + at, nl - at);
    // The time differs on each run, so only the shape of the stamp is checked and the fixed rest
    // is compared.
    size_t rest = stamp_length(line);
    ASSERT_NE(rest, 0u) << line;
    rests.emplace_back(line.substr(rest));
  }
  // Holds only when the text ends with a line feed; the loop above would pass over an unfinished
  // last line.
  EXPECT_EQ(at, text.size());
  EXPECT_EQ(rests, (std::vector<std::string>{
                       "I 0106 : hello %s world  (analyzer_line_reader.cpp:42)",
                       "E F130 : bad  (ini_analyzer.cpp:7)",
                       "W 0005 : w  (x.cpp:1)",
                       "D 12345 : d  (:0)",
                       "? 0000 : q  (:3)",
                   }));
}

// The cut at 1023 bytes takes the source position and the line feed with it, so a reader of the
// log cannot count on one line feed per write.
TEST_F(TracelogTest, LongLineIsCutWithoutLineFeed) {
  tracelog log;
  ASSERT_EQ(log.open(path_, 200, 3), 0);
  ASSERT_EQ(log.write(kMsgInfo, 1, std::string(2000, 'x'), "f.cpp", 1), 0);
  ASSERT_EQ(log.flush(), 0);
  const std::string text = kit::read_file(path_);
  EXPECT_EQ(text.size(), 1023u);
  EXPECT_NE(text.back(), '\n');
  std::string line;
  // The result is the length of the finished line, line feed included; a closed log gives -1
  // instead.
  const int n = log.create_msg(kMsgInfo, 1, "abc", "f.cpp", 9, line);
  EXPECT_EQ(n, static_cast<int>(line.size()));
  EXPECT_TRUE(line.ends_with(" I 0001 : abc  (f.cpp:9)\n")) << line;
}

// With no file open, an error line still reaches stdout in a short form without stamp or source
// position, while an information line is dropped. Both writes return 0, so the caller cannot see
// the loss from the result.
TEST_F(TracelogTest, ClosedLogPrintsErrorLinesOnly) {
  tracelog log;
  std::string line;
  EXPECT_EQ(log.create_msg(kMsgInfo, 1, "x", "f.cpp", 1, line), -1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(log.write(kMsgInfo, 0x130, "lost", "f.cpp", 1), 0);
  EXPECT_EQ(log.write(kMsgError, 0xF130, "\"KEY\" : Value is not numeric. (\"%d\")", "f.cpp", 1),
            0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error (F130) : \"KEY\" : Value is not numeric. (\"%d\")\n");
}

TEST_F(TracelogTest, OpenFailuresLeaveTheLogClosed) {
  tracelog log;
  const std::string bad = tree_.log + "/missing/dir/T.log";
  testing::internal::CaptureStdout();
  EXPECT_EQ(log.open(bad, 200, 3), -1);
  EXPECT_EQ(log.open("", 200, 3), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error (0200) : Open failed logfile \"" + bad +
                "\".\nError (0200) : Open failed logfile \"\".\n");
  EXPECT_FALSE(log.is_open());
  // Closing a log that never opened counts as success, so callers need not ask is_open() first.
  EXPECT_EQ(log.close(), 0);
}

// Lines are held and written in pieces: error and warning lines (with what came before
// them) at once, information lines at the latest a second after the last flush, and all at
// close. The rotation rule is kept on the size known in memory.
TEST_F(TracelogTest, LinesAreHeldUntilAnErrorLineOrASecondPasses) {
  tracelog log;
  ASSERT_EQ(log.open(path_, 20, 3), 0);
  ASSERT_EQ(log.write(kMsgInfo, 1, "first", "f.cpp", 1), 0);
  EXPECT_EQ(kit::read_file(path_), "");
  ASSERT_EQ(log.write(kMsgError, 0xF001, "second", "f.cpp", 2), 0);
  std::string text = kit::read_file(path_);
  EXPECT_NE(text.find(" I 0001 : first  (f.cpp:1)\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" E F001 : second  (f.cpp:2)\n")) << text;
  ASSERT_EQ(log.write(kMsgWarning, 2, "third", "f.cpp", 3), 0);
  EXPECT_TRUE(kit::read_file(path_).ends_with(" W 0002 : third  (f.cpp:3)\n"));
  // An information line written a second or more after the last flush goes out with what
  // was held.
  const size_t before = kit::read_file(path_).size();
  // The age of the last flush matters when a line is written, so each poll writes one. A final n
  // above 1 shows that the first of these lines was held.
  int n = 0;
  EXPECT_TRUE(kit::eventually(
      [&] {
        log.write(kMsgInfo, 1, "more", "f.cpp", ++n);
        return kit::read_file(path_).size() > before;
      },
      std::chrono::seconds(10)));
  EXPECT_GT(n, 1);
  // The limit (20 KB) is kept on the size written, held lines counted.
  for (int i = 0; i < 400; ++i) log.write(kMsgInfo, 1, std::string(60, 'f'), "f.cpp", i);
  // The 400 lines take 105 to 107 bytes each (one more when the milliseconds round up to 1000),
  // about 42,700 in all, so the limit of 20,480 is passed at least twice. A file is rotated less
  // than one line short of the limit, hence the margin of 200 bytes below.
  ASSERT_EQ(log.close(), 0);
  EXPECT_TRUE(kit::exists(path_ + ".0"));
  EXPECT_LE(file_size(path_ + ".0"), 20 * 1024);
  EXPECT_GT(file_size(path_ + ".0"), 20 * 1024 - 200);
  EXPECT_LE(file_size(path_), 20 * 1024);
}

TEST_F(TracelogTest, AppendsToAnExistingFile) {
  kit::write_file(path_, "earlier\n");
  tracelog log;
  ASSERT_EQ(log.open(path_, 200, 3), 0);
  ASSERT_EQ(log.write(kMsgInfo, 1, "later", "f.cpp", 1), 0);
  EXPECT_TRUE(kit::read_file(path_).starts_with("earlier\n"));
  EXPECT_EQ(log.close(), 0);
  EXPECT_FALSE(log.is_open());
}

TEST_F(TracelogTest, ExactLimitIsAppendedOneMoreByteRotates) {
  for (long long extra : {0, 1}) {
    SCOPED_TRACE(extra);
    const std::string dir = tree_.log + "/x" + std::to_string(extra);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const std::string path = dir + "/T.log";
    tracelog log;
    // This first open serves only to measure the line, since create_msg needs an open log.
    ASSERT_EQ(log.open(path, 20, 3), 0);
    std::string line;
    ASSERT_GT(log.create_msg(kMsgInfo, 1, "probe", "f.cpp", 1, line), 0);
    const long long limit = 20 * 1024;
    // A probe line normally has 50 bytes: 24 of stamp and 26 of text. With extra 0 the file gets
    // 20,430 bytes and the line fills it to exactly 20,480; with extra 1 the sum is 20,481 and the
    // log must rotate.
    const long long prefill = limit - static_cast<long long>(line.size()) + extra;
    // The log is closed while its file is replaced, so that reopen() starts from the prefilled
    // size.
    ASSERT_EQ(log.close(), 0);
    kit::write_file(path, std::string(prefill - 1, 'p') + "\n");
    ASSERT_EQ(log.reopen(), 0);
    ASSERT_EQ(log.write(kMsgInfo, 1, "probe", "f.cpp", 1), 0);
    ASSERT_EQ(log.flush(), 0);
    // The line's length can differ by one when its milliseconds round up to 1000; the rule
    // is checked against the line actually written.
    const std::string live = kit::read_file(path);
    // Without a rotation the live file holds the prefill and the new line, after one the new line
    // alone.
    const size_t written = live.size() - (kit::exists(path + ".0") ? 0 : prefill);
    const bool rotate = prefill + static_cast<long long>(written) > limit;
    EXPECT_EQ(kit::exists(path + ".0"), rotate);
    if (rotate) {
      EXPECT_EQ(file_size(path + ".0"), prefill);
      EXPECT_TRUE(live.ends_with(" : probe  (f.cpp:1)\n")) << live;
      EXPECT_EQ(live.find('p'), live.find("probe"));  // only the new line
    } else {
      EXPECT_EQ(file_size(path), limit);
    }
    // A line one byte longer than measured makes extra 0 rotate as well, so the fixed answer is
    // asked for only when the lengths agree.
    if (written == line.size()) {
      EXPECT_EQ(rotate, extra == 1);
    }
  }
}

// All places from .0 to the highest suffix 3 are taken, so g3 is dropped and the others move up by
// one; each file's content tells which suffix it had before.
TEST_F(TracelogTest, RotationShiftsEveryGeneration) {
  for (int n = 0; n <= 3; ++n)
    kit::write_file(path_ + "." + std::to_string(n), "g" + std::to_string(n));
  kit::write_file(path_, std::string(20 * 1024, 'L'));
  tracelog log;
  ASSERT_EQ(log.open(path_, 20, 3), 0);
  ASSERT_EQ(log.write(kMsgInfo, 1, "new", "f.cpp", 1), 0);
  ASSERT_EQ(log.flush(), 0);
  EXPECT_EQ(kit::read_file(path_ + ".3"), "g2");
  EXPECT_EQ(kit::read_file(path_ + ".2"), "g1");
  EXPECT_EQ(kit::read_file(path_ + ".1"), "g0");
  EXPECT_EQ(kit::read_file(path_ + ".0"), std::string(20 * 1024, 'L'));
  EXPECT_FALSE(kit::exists(path_ + ".4"));
  EXPECT_TRUE(kit::read_file(path_).ends_with(" : new  (f.cpp:1)\n"));
  // The log goes on in the new live file.
  ASSERT_EQ(log.write(kMsgInfo, 1, "more", "f.cpp", 2), 0);
  ASSERT_EQ(log.flush(), 0);
  EXPECT_TRUE(kit::read_file(path_).ends_with(" : more  (f.cpp:2)\n"));
}

TEST_F(TracelogTest, SuffixZeroReplacesTheOnlyGeneration) {
  kit::write_file(path_ + ".0", "old");
  kit::write_file(path_, std::string(20 * 1024, 'L'));
  tracelog log;
  ASSERT_EQ(log.open(path_, 20, 0), 0);
  // There is no flush before the checks: the rotation happens inside write(), even if the new line
  // itself is still held.
  ASSERT_EQ(log.write(kMsgInfo, 1, "new", "f.cpp", 1), 0);
  EXPECT_EQ(kit::read_file(path_ + ".0"), std::string(20 * 1024, 'L'));
  EXPECT_FALSE(kit::exists(path_ + ".1"));
}

TEST_F(TracelogTest, FailedRemoveThrows) {
  ASSERT_EQ(::mkdir((path_ + ".0").c_str(), 0755), 0);
  kit::write_file(path_ + ".0/keep", "x");  // a non-empty directory cannot be removed
  kit::write_file(path_, std::string(20 * 1024, 'L'));
  tracelog log;
  // With highest suffix 0 the old .0 has to be removed, not moved up, and that removal meets the
  // directory. It comes before the live file is renamed, which is why the live content survives
  // the exception.
  ASSERT_EQ(log.open(path_, 20, 0), 0);
  try {
    log.write(kMsgInfo, 1, "new", "f.cpp", 1);
    FAIL() << "no exception";
  } catch (const ANALYZER_EXCEPTION& e) {
    EXPECT_EQ(e.code, 0xF120u);
    EXPECT_EQ(e.text, "Tracelog Error. remove( \"" + path_ + ".0\" ) is failed.");
  }
  EXPECT_EQ(kit::read_file(path_), std::string(20 * 1024, 'L'));  // nothing lost
}

TEST_F(TracelogTest, FailedRenameIsRetriedThenThrows) {
  auto& ini = classes_test::test_ini_data().ini();
  ini.analyze_ini_line("RENAME_RETRY_SLEEP=0");
  // A name of 253 characters: its generations .0 to .9 fit a directory entry, ".10" does
  // not, so moving .9 up fails every time.
  const std::string path = tree_.log + "/" + std::string(253, 'T');
  // All ten must exist, because a gap would end the rotation before it reached .9. A directory
  // entry holds 255 bytes on Linux: 253 + 2 fits, 253 + 3 does not.
  for (int n = 0; n <= 9; ++n) kit::write_file(path + "." + std::to_string(n), "g");
  kit::write_file(path, std::string(20 * 1024, 'L'));
  tracelog log;
  // Highest suffix 10 makes .9 a file to be moved; with 9 it would be removed and the rename to
  // .10 never tried.
  ASSERT_EQ(log.open(path, 20, 10), 0);
  try {
    log.write(kMsgInfo, 1, "new", "f.cpp", 1);
    FAIL() << "no exception";
  } catch (const ANALYZER_EXCEPTION& e) {
    EXPECT_EQ(e.code, 0xF121u);
    EXPECT_EQ(e.text, "Tracelog Error. rename( from=\"" + path + ".9\", to=\"" + path +
                          ".10\" ) is failed.");
  }
  // Nothing moved.
  EXPECT_EQ(kit::read_file(path), std::string(20 * 1024, 'L'));
  // The highest generation moves first, so a failure there stops the rotation before any lower one
  // has changed its name.
  EXPECT_EQ(kit::read_file(path + ".0"), "g");
}

// A live file removed under the open log leaves nothing to move: the log goes on in a new
// live file.
TEST_F(TracelogTest, VanishedLiveFileStartsAFreshOne) {
  kit::write_file(path_ + ".0", "g0");
  kit::write_file(path_, std::string(20 * 1024, 'L'));
  tracelog log;
  ASSERT_EQ(log.open(path_, 20, 3), 0);
  // The file goes only after open() has seen it full, so the next write still starts a rotation
  // but finds no live file to rename. Then .0 must keep g0 and not be shifted for nothing.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_EQ(log.write(kMsgInfo, 1, "new", "f.cpp", 1), 0);
  ASSERT_EQ(log.flush(), 0);
  EXPECT_EQ(kit::read_file(path_ + ".0"), "g0");
  EXPECT_FALSE(kit::exists(path_ + ".1"));
  EXPECT_TRUE(kit::read_file(path_).ends_with(" : new  (f.cpp:1)\n"));
}

// A rotation moves only up to the first missing generation: the ones beyond it stay.
TEST_F(TracelogTest, RotationStopsAtTheFirstGap) {
  kit::write_file(path_ + ".0", "g0");
  kit::write_file(path_ + ".2", "g2");
  kit::write_file(path_ + ".3", "g3");
  kit::write_file(path_, std::string(20 * 1024, 'L'));
  tracelog log;
  ASSERT_EQ(log.open(path_, 20, 3), 0);
  // The free place is .1: g0 moves into it and the live file becomes .0, so .2 and .3 have no need
  // to move.
  ASSERT_EQ(log.write(kMsgInfo, 1, "new", "f.cpp", 1), 0);
  EXPECT_EQ(kit::read_file(path_ + ".0"), std::string(20 * 1024, 'L'));
  EXPECT_EQ(kit::read_file(path_ + ".1"), "g0");
  EXPECT_EQ(kit::read_file(path_ + ".2"), "g2");
  EXPECT_EQ(kit::read_file(path_ + ".3"), "g3");
  // One step called directly beyond the highest suffix removes its file.
  EXPECT_EQ(log.pushback_old(3), 0);
  EXPECT_FALSE(kit::exists(path_ + ".3"));
}

// A code is the unit's base plus the local number, as in 0x100 + 6 = 0x106. Local 16 would run
// into the numbers of analyzer_section_line_reader, so it gives 0xFFF, as do a negative number and
// an unknown unit. The room differs by unit: MG_archive_collector still accepts 63.
TEST(MessageNumbers, Table) {
  struct Case {
    int local;
    // Directories are dropped at either kind of slash, then the last extension. "prenode.list.cpp"
    // therefore leaves "prenode.list", which matches nothing, while the dot in "dir.v2/prenode"
    // does no harm. Case counts.
    const char* path;
    int code;
  } cases[] = {
      {6, "/src/common/classes/analyzer_line_reader.cpp", 0x106},
      {6, "analyzer_line_reader.h", 0x106},
      {6, "analyzer_line_reader", 0x106},
      {6, "C:\\src\\classes\\analyzer_line_reader.cpp", 0x106},
      {16, "analyzer_line_reader.cpp", 0xFFF},
      {-1, "analyzer_line_reader.cpp", 0xFFF},
      {0, "ini_analyzer.cpp", 0x130},
      {0, "ini_generator.cpp", 0x140},
      {0, "base_ini_data.cpp", 0x150},
      {6, "analyzer_section_line_reader.cpp", 0x116},
      {63, "inventory/MG_archive_collector.cpp", 0x67F},
      {31, "get_qtrp_info.cpp", 0x79F},
      {0, "get_pci_slot_info.cpp", 0x7C0},
      {0, "host_inventory.cpp", 0xFFF},
      {0, "Ini_analyzer.cpp", 0xFFF},
      {0, "prenode.list.cpp", 0xFFF},
      {1, "dir.v2/prenode", 0x301},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_msgno_from_filename(c.local, c.path), c.code) << c.path << " " << c.local;
  }
}

TEST(Tracef, FormatsAndCutsAt923) {
  EXPECT_EQ(tracef("%s=%d", "key", 5), "key=5");
  // The last 77 of the 1000 characters are dropped without any sign to the caller.
  const std::string big(1000, 'a');
  EXPECT_EQ(tracef("%s", big.c_str()), std::string(923, 'a'));
}

// This test's own file name has no row in the number table, so the lookup gives 0xFFF, and the
// error line shows it with a further F in front. The information line prints nothing, as on a
// closed log.
TEST(TraceMacros, UnitWithoutRowWritesFfffForErrors) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(QLX_TRC_ERROR(0, "fault"), 0);
  EXPECT_EQ(QLX_TRC_INFO(0, "quiet"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error (FFFF) : fault\n");
}

}  // namespace
