// The pipeline file library: logical files and their checks, paths, CSV and trim, locked
// opens between processes, byte-exact copies, messages, the trace, process checks and the
// process registry.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "devconf/devconf_utl.h"
#include "tests/devconf/utl_fixture.h"
#include "tests/kit/scoped_env.h"

using namespace qlx::devconf;
using devconf_test::UtlTree;

namespace {

class Utl_ : public UtlTree {};

// ---------------------------------------------------------------- logical files

TEST_F(Utl_, LogicalFileSizeCheckAtTheEdges) {
  // For mode R the size is a nominal value with a tolerance of 20 percent: 1000 accepts 800 to
  // 1200 bytes, and 0 accepts an empty file alone. For RW it is an upper limit: 100 accepts 100
  // and refuses 101, while 0 lets 123456 bytes through. Opening an R file for writing is refused
  // even when the size fits; an unknown mode or a size that is no number is a bad argument.
  struct Case {
    const char* mode;
    const char* size;
    size_t actual;
    OpenMode open;
    OpenResult want;
  };
  const Case cases[] = {
      {"R", "1000", 800, OpenMode::Read, OpenResult::Ok},
      {"R", "1000", 1200, OpenMode::Read, OpenResult::Ok},
      {"R", "1000", 799, OpenMode::Read, OpenResult::Refused},
      {"R", "1000", 1201, OpenMode::Read, OpenResult::Refused},
      {"R", "1000", 1000, OpenMode::Write, OpenResult::Refused},
      {"", "1000", 1000, OpenMode::Write, OpenResult::Refused},  // mode defaults to R
      {"R", "0", 0, OpenMode::Read, OpenResult::Ok},
      {"R", "0", 1, OpenMode::Read, OpenResult::Refused},
      {"RW", "0", 123456, OpenMode::ReadWrite, OpenResult::Ok},
      {"RW", "100", 100, OpenMode::Write, OpenResult::Ok},
      {"RW", "100", 101, OpenMode::ReadWrite, OpenResult::Refused},
      {"X", "100", 100, OpenMode::Read, OpenResult::BadArgument},
      {"R", "1a", 100, OpenMode::Read, OpenResult::BadArgument},
  };
  // One object serves the whole table while the settings change in each round, so the section has
  // to be read anew at each open.
  Utl utl;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.size + " " + std::to_string(c.actual));
    settings(section("logi", c.mode, c.size, "%QLX_data%/logi.txt"));
    tree.put(tree.data, "logi.txt", std::string(c.actual, 'x'));
    FileStream f;
    EXPECT_EQ(utl.file_open(f, c.open, "logi", false, NameKind::Logical), c.want);
  }
}

TEST_F(Utl_, LogicalFileMustExistAndSectionMustBeComplete) {
  Utl utl;
  // The first section is complete but its file does not exist; the second has a path and no size.
  // The former ends as Failed, the latter as BadArgument.
  settings(section("gone", "RW", "0", "%QLX_data%/gone.txt") + "[nosize]\npath=%QLX_data%/x\n");
  FileStream f;
  EXPECT_EQ(utl.file_open(f, OpenMode::Read, "gone", false, NameKind::Logical), OpenResult::Failed);
  EXPECT_EQ(utl.file_open(f, OpenMode::Write, "gone", false, NameKind::Logical),
            OpenResult::Failed);  // the size check needs the actual size
  EXPECT_EQ(utl.file_open(f, OpenMode::Read, "nosize", false, NameKind::Logical),
            OpenResult::BadArgument);
  EXPECT_EQ(utl.file_open(f, OpenMode::Read, "", false, NameKind::Path), OpenResult::BadArgument);
}

TEST_F(Utl_, SysfileInfoFirstKeyWinsCommentsAndSectionEnd) {
  // The sections a and a2 share their beginning, so a lookup that compared only the first
  // characters of the name would take the wrong one.
  settings("# comment\n[a]\nkey=first\nkey=second\n#key=commented\n[b]\nother=1\n[a2]\nkey=x\n");
  Utl utl;
  EXPECT_EQ(utl.get_sysfile_info("a", "key", "def", 512), "first");
  EXPECT_EQ(utl.get_sysfile_info("a", "other", "def", 512), "def");  // [b] ends [a]
  EXPECT_EQ(utl.get_sysfile_info("a2", "key", "", 512), "x");
  EXPECT_EQ(utl.get_sysfile_info("a", "key", "", 4), "fir");  // cut to size - 1
  // The default is checked against the size before it is needed: "toolong" does not fit in 4 and
  // the call fails, although the key exists and its value would merely be cut.
  EXPECT_EQ(utl.get_sysfile_info("a", "key", "toolong", 4), std::nullopt);
  EXPECT_EQ(utl.get_sysfile_info("", "key", "", 4), std::nullopt);
  EXPECT_EQ(utl.get_sysfile_info("zz", "key", "dflt", 512), "dflt");
}

TEST_F(Utl_, UnreadableSettingsSendsE0279InTheVariantsOwnSpelling) {
  // No settings file has been written at this point, so the first lookup fails on a missing file
  // and must send the event.
  kit::EventCollector events(tree.pipe);
  Utl utl;
  EXPECT_EQ(utl.get_sysfile_info("a", "key", "", 512), std::nullopt);
  ASSERT_TRUE(events.wait_for(1));
  EXPECT_EQ(events.lines()[0], kE0279Devconf);
  // The misspelled word is part of the expected text. Correcting it in the constant would break
  // this check.
  EXPECT_NE(std::string(kE0279Devconf).find("envitonment"), std::string::npos);

  // The tree variant writes its spelling to its trace only.
  settings("[treeassembler_trace]\npath=%QLX_log%/ta.trc\n", "treeassembler.ini");
  {
    // The options name a settings file that does not exist, yet the trace starts, because its
    // section was put in treeassembler.ini. The inner block destroys the object before the trace
    // is read.
    Utl tree_utl(UtlOptions::xmltree(tree.config + "/missing.ini"));
    ASSERT_EQ(tree_utl.trinit_from_settings(), 0);
    EXPECT_EQ(tree_utl.get_sysfile_info("a", "key", "", 512), std::nullopt);
  }
  EXPECT_NE(kit::read_file(tree.log + "/ta.trc").find(kE0279Xmltree), std::string::npos);
  EXPECT_EQ(events.lines().size(), 1u);

  // A settings file that opens but cannot be read (a directory) is no file of defaults.
  ::mkdir((tree.config + "/devconf.ini").c_str(), 0755);
  // The default must not come back here: it is meant for a missing key, not for settings that
  // could not be read.
  EXPECT_EQ(utl.get_sysfile_info("a", "key", "default", 512), std::nullopt);
  ASSERT_TRUE(events.wait_for(2));
  EXPECT_EQ(events.lines()[1], kE0279Devconf);
}

// ---------------------------------------------------------------- paths

TEST_F(Utl_, FilePathExpansion) {
  ::setenv("QLX_data", "/var/data", 1);
  Utl utl;
  Utl tree_utl(UtlOptions::xmltree());
  EXPECT_EQ(utl.get_file_path("%QLX_data%/history.csv"), "/var/data/history.csv");
  // The devconf variant takes a single name after the variable, the tree variant also takes
  // subdirectories.
  EXPECT_EQ(utl.get_file_path("%QLX_data%/sub/history.csv"), std::nullopt);
  EXPECT_EQ(tree_utl.get_file_path("%QLX_data%/sub/history.csv"), "/var/data/sub/history.csv");
  // Malformed in turn: no opening percent sign, no slash after the variable, no closing percent
  // sign, a doubled percent sign, and an empty string. Both variants refuse them.
  for (const char* bad : {"QLX_data/x", "%QLX_data%x", "%QLX_data/x", "%%QLX_data%/x", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(utl.get_file_path(bad), std::nullopt);
    EXPECT_EQ(tree_utl.get_file_path(bad), std::nullopt);
  }
  EXPECT_EQ(utl.get_file_path("%QLX_data%/history.csv", 21), std::nullopt);  // 21 chars + NUL
  EXPECT_EQ(utl.get_file_path("%QLX_data%/history.csv", 22), "/var/data/history.csv");
}

TEST_F(Utl_, UnsetVariableSendsE0265) {
  kit::EventCollector events(tree.pipe);
  ::unsetenv("QLX_update");
  Utl utl;
  EXPECT_EQ(utl.get_file_path("%QLX_update%/x"), std::nullopt);
  ASSERT_TRUE(events.wait_for(1));
  EXPECT_EQ(events.lines()[0], kE0265);
}

TEST(LockPath, NamedAfterTheFileAndNeverTheFileItself) {
  ::setenv("QLX_temp", "/tmp", 1);
  // The lock file takes the base name of the data file and lies in the QLX_temp directory,
  // whatever directory the data file is in.
  EXPECT_EQ(Utl::lock_path_for("/var/data/devconf_progress.csv"), "/tmp/devconf_progress.csv");
  // Here directory plus base name would give the data file itself, so .lock is appended. A file in
  // a subdirectory of QLX_temp gets the suffix too, which keeps its lock apart from a file of the
  // same name directly in that directory.
  EXPECT_EQ(Utl::lock_path_for("/tmp/step.ini"), "/tmp/step.ini.lock");
  EXPECT_EQ(Utl::lock_path_for("/tmp/MB/merge.xml"), "/tmp/merge.xml.lock");
  EXPECT_EQ(Utl::lock_path_for("nodir.csv"), std::nullopt);
  ::unsetenv("QLX_temp");
  EXPECT_EQ(Utl::lock_path_for("/var/data/x"), std::nullopt);
}

// ---------------------------------------------------------------- text

TEST(Csv, QuotedFiveFields) {
  // The quotes are taken off and the line feed after the last one does not end up in the fifth
  // field.
  auto f = get_csv_data(
      "\"1\",\"update\",\"123\",\"devconf_refresh\",\"2026-01-02T03:04:05+09:00\"\n", 5);
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0], "1");
  EXPECT_EQ(f[1], "update");
  EXPECT_EQ(f[2], "123");
  EXPECT_EQ(f[3], "devconf_refresh");
  EXPECT_EQ(f[4], "2026-01-02T03:04:05+09:00");
}

TEST(Csv, Table) {
  // The result has exactly count fields: missing ones are filled with empty strings and further
  // ones are dropped. field_max cuts a long field without disturbing the next.
  struct Case {
    std::string line;
    size_t count;
    size_t field_max;
    std::vector<std::string> want;
  };
  // Blanks before a field are dropped and those after it stay, so " 20 " gives "20 ". A carriage
  // return or a NUL ends the line. The string with the NUL is built with its length, 5, because
  // the constructor without one would stop at the NUL.
  const Case cases[] = {
      {"10, 20 ,,cond,prog", 5, 100, {"10", "20 ", "", "cond", "prog"}},
      {"a,b,c,d", 2, 100, {"a", "b"}},
      {"a", 3, 100, {"a", "", ""}},
      {"\"open quote", 2, 100, {"open quote", ""}},
      {"\"x,y\",z", 2, 100, {"x,y", "y\""}},  // the walk goes on after the first comma
      {"a,b\r,c", 3, 100, {"a", "b", ""}},
      {std::string("a,b\0c", 5), 3, 100, {"a", "b", ""}},
      {"abcdef,x", 2, 3, {"abc", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(get_csv_data(c.line, c.count, c.field_max), c.want);
  }
  // The tree variant's splitter does not stop at a carriage return.
  EXPECT_EQ(get_csv_data("a,b\r,c", 3, 100, false), (std::vector<std::string>{"a", "b\r", "c"}));
}

TEST(Trim, BothKinds) {
  // The default kind gives the inner tab back as a blank and drops the bytes 0x01 and 0xe3 along
  // with the blanks at the end. BlanksOnly leaves tabs alone, even at the start.
  EXPECT_EQ(trimmed("  a\tb\x01 \xe3  "), "a b");
  EXPECT_EQ(trimmed(" \t\n "), "");
  EXPECT_EQ(trimmed("  a\tb  ", TrimKind::BlanksOnly), "a\tb");
  EXPECT_EQ(trimmed("\ta ", TrimKind::BlanksOnly), "\ta");
}

TEST(NowDate, Iso8601WithStandardOffset) {
  // The sign in a POSIX TZ value is reversed: JST-9 lies nine hours east of UTC, which gives the
  // offset +09:00.
  kit::ScopedEnv tz("TZ", "JST-9");
  EXPECT_EQ(get_now_date(0), "1970-01-01T09:00:00+09:00");
  // The time used next is 181 days after the epoch, midnight UTC on 1 July 1970. Daylight time is
  // four hours behind, hence 20:00 on 30 June, while the offset printed is the standard one of
  // five hours.
  tz.set("EST5EDT");
  // Daylight saving shows in the local time but never in the offset.
  EXPECT_EQ(get_now_date(15638400), "1970-06-30T20:00:00-05:00");
  tz.set("UTC0");
  EXPECT_EQ(get_now_date(86400), "1970-01-02T00:00:00+00:00");
}

TEST(CommandName, BaseWithoutExtension) {
  EXPECT_EQ(command_name("/opt/bin/devconf_refresh"), "devconf_refresh");
  // The name is cut at its first dot, not at the last: prog.sh.old gives prog.
  EXPECT_EQ(command_name("prog.sh.old"), "prog");
}

// ---------------------------------------------------------------- streams

TEST_F(Utl_, ReadsWholeLinesAndSkipsComments) {
  // A line of 5000 characters must come back in one piece. Lines keep their line feed when read;
  // the last one has none in the file and comes back without it, as a normal line and not as the
  // end.
  std::string longline(5000, 'L');
  tree.put(tree.data, "in.txt", "# c\n" + longline + "\n#x\nlast");
  Utl utl;
  FileStream f;
  ASSERT_EQ(utl.file_open(f, OpenMode::Read, tree.data + "/in.txt", false, NameKind::Path),
            OpenResult::Ok);
  std::string line;
  ASSERT_EQ(utl.file_read(line, f), ReadResult::Line);
  EXPECT_EQ(line, longline + "\n");
  ASSERT_EQ(utl.file_read(line, f), ReadResult::Line);
  EXPECT_EQ(line, "last");
  EXPECT_EQ(utl.file_read(line, f), ReadResult::End);
  EXPECT_EQ(utl.file_close(f), 0);
}

// A read that fails after part of a line is no line: the part is never given as one, and a
// retry reads the whole line again or, on a stream that cannot go back (a FIFO), fails.
// The read is interrupted (EINTR, which stdio does not retry) once the first half of a line
// has been taken from the FIFO and the reader waits for the rest.
TEST_F(Utl_, AReadFailingInsideALineGivesNoHalfLine) {
  // A handler has to be installed, even one that does nothing, because the default action of
  // SIGUSR1 would end the whole test process.
  struct sigaction sa {};
  sa.sa_handler = [](int) {};  // no SA_RESTART: the blocked read ends with EINTR
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  UtlOptions retrying = UtlOptions::devconf();
  retrying.retry_times = 3;
  // The outcome must be the same without and with retries, because a FIFO cannot be set back to
  // the start of the line.
  for (const UtlOptions& o : {UtlOptions::devconf(), retrying}) {
    SCOPED_TRACE(o.retry_times);
    const std::string fifo = tree.temp + "/half.fifo";
    // The FIFO of the previous round has to go first, since mkfifo fails on a name that exists.
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> done{false};
    // Taken here, before the thread starts: inside the lambda the same call would name the writer,
    // and the signal would go to the wrong thread.
    const pthread_t reader = ::pthread_self();
    // Opening one end of a FIFO normally blocks until the other end is opened too, so the two ends
    // need two threads.
    std::thread writer([&] {
      auto opened = qlx::sys::open_fd(fifo, O_WRONLY);
      ASSERT_TRUE(opened.ok());
      qlx::sys::UniqueFd w = std::move(*opened);
      ASSERT_TRUE(qlx::sys::write_all(w.get(), "first half").ok());
      // once the reader has taken the half line, interrupt its wait for the rest
      kit::eventually([&] {
        int left = 0;
        // FIONREAD gives the number of bytes still unread in the FIFO. Zero means that the reader
        // holds the first half and is about to wait for more.
        return ::ioctl(w.get(), FIONREAD, &left) == 0 && left == 0;
      });
      // interrupt it again and again until it has given up or retried the line
      EXPECT_TRUE(kit::eventually(
          [&] {
            ::pthread_kill(reader, SIGUSR1);
            // A signal that arrives before the reader blocks interrupts nothing, so one is sent at
            // each poll until file_read has returned.
            return done.load();
          },
          std::chrono::seconds(60)));
      (void)qlx::sys::write_all(w.get(), " and the rest\n");
    });
    Utl utl(o);
    FileStream f;
    ASSERT_EQ(utl.file_open(f, OpenMode::Read, fifo, false, NameKind::Path), OpenResult::Ok);
    std::string line;
    const ReadResult r = utl.file_read(line, f);
    // Set before the join, because the writer keeps sending signals until it sees this flag or its
    // 60 seconds run out.
    done = true;
    // The join comes before f is closed: the writer's last write needs an open read end, as
    // writing to a FIFO without a reader raises SIGPIPE.
    writer.join();
    EXPECT_EQ(r, ReadResult::Error) << line;
    EXPECT_NE(line, "first half");
    utl.file_close(f);
  }
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(Utl_, WriteAddsLineFeedAndRefusesOverLimit) {
  Utl utl;
  FileStream f;
  const std::string path = tree.data + "/out.txt";
  ASSERT_EQ(utl.file_open(f, OpenMode::Write, path, true, NameKind::Path), OpenResult::Ok);
  EXPECT_EQ(utl.file_write("one", f), 0);
  EXPECT_EQ(utl.file_write("two\n", f), 0);
  // Five characters against a limit of 4: the line is refused as a whole and not cut. The refusal
  // leaves the stream usable, and the close still succeeds.
  EXPECT_EQ(utl.file_write("three", f, 4), 1);
  EXPECT_EQ(utl.file_close(f), 0);
  EXPECT_EQ(kit::read_file(path), "one\ntwo\n");
  EXPECT_TRUE(kit::exists(tree.temp + "/out.txt"));  // the lock file stays
}

// A write that fails for good is never taken back as written: /dev/full refuses every write.
// The failure is kept, so later writes and the close fail too, and it is traced.
TEST_F(Utl_, AFailedWriteStaysFailed) {
  // Two retries, so that the trace can be checked both for the attempts and for the final error.
  UtlOptions o = UtlOptions::devconf();
  o.retry_times = 2;
  Utl utl(o);
  ASSERT_EQ(utl.Tmptrinit("utl_write.log"), 0);
  FileStream f;
  ASSERT_EQ(utl.file_open(f, OpenMode::Write, "/dev/full", false, NameKind::Path), OpenResult::Ok);
  // Short lines stay in the stream's buffer: the failure shows when it is written out.
  EXPECT_EQ(utl.file_write("one", f), 0);
  // As long as the whole buffer: together with the "one" already waiting there it cannot fit,
  // which forces a real write and so the failure.
  const std::string big(FileStream::kWriteBuffer, 'x');
  EXPECT_EQ(utl.file_write(big, f), 1);
  EXPECT_TRUE(f.write_failed());
  // This short line would fit in the buffer, but the earlier failure is remembered and later calls
  // fail as well.
  EXPECT_EQ(utl.file_write("two", f), 1);
  EXPECT_EQ(utl.file_close(f), 1);
  // The records have to be in the file before it is read, while the object still lives.
  utl.flush_trace();
  const std::string trace = kit::read_file(tree.log + "/utl_write.log");
  EXPECT_NE(trace.find("devconf_file_write,write error(/dev/full) errno=28, "), std::string::npos)
      << trace;
  EXPECT_NE(trace.find("retry 2 of 2"), std::string::npos) << trace;
  EXPECT_NE(trace.find("devconf_file_write,write error(/dev/full) errno=28: write /dev/full"),
            std::string::npos)
      << trace;

  // What stays in the buffer is written at the close, and a failure there is reported.
  ASSERT_EQ(utl.file_open(f, OpenMode::Write, "/dev/full", false, NameKind::Path), OpenResult::Ok);
  EXPECT_EQ(utl.file_write("one", f), 0);
  EXPECT_EQ(utl.file_close(f), 1);

  // A stream opened for reading and writing: the failed write is reported at once.
  FileStream rw;
  // Opened for both directions, the stream does not hold the short line back: the very first write
  // already returns 1, unlike the write-only stream above.
  ASSERT_EQ(utl.file_open(rw, OpenMode::ReadWrite, "/dev/full", false, NameKind::Path),
            OpenResult::Ok);
  EXPECT_EQ(utl.file_write("one", rw), 1);
  EXPECT_EQ(utl.file_write("two", rw), 1);
  utl.file_close(rw);
}

// Large writes go out whole and in order (the buffer is written whenever it is full).
TEST_F(Utl_, WritesThroughTheBufferKeepEveryByte) {
  Utl utl;
  FileStream f;
  const std::string path = tree.data + "/big.txt";
  ASSERT_EQ(utl.file_open(f, OpenMode::Write, path, false, NameKind::Path), OpenResult::Ok);
  std::string want;
  // The lines are 1 to 100 characters long, so the points where the buffer fills up fall at
  // changing places within a line.
  for (int i = 0; i < 5000; ++i) {
    std::string line = std::to_string(i) + std::string(static_cast<size_t>(i % 97), 'a');
    ASSERT_EQ(utl.file_write(line, f), 0);
    want += line + "\n";
  }
  // More than three buffers at once and five bytes over, so the size is no multiple of the buffer.
  // file_put adds no line feed, unlike file_write, so none is added to the wanted text.
  const std::string raw(3 * FileStream::kWriteBuffer + 5, 'r');
  ASSERT_EQ(utl.file_put(raw, f), 0);
  want += raw;
  ASSERT_EQ(utl.file_close(f), 0);
  // Compared inside EXPECT_TRUE so that a failure does not print both large strings.
  EXPECT_TRUE(kit::read_file(path) == want);
}

// The copies of file_copy_all change their destinations together: when one cannot be made,
// none is, and nothing is left beside them.
TEST_F(Utl_, CopyAllChangesAllOrNothing) {
  tree.put(tree.data, "a.src", "new a\n");
  tree.put(tree.data, "b.src", "new b\n");
  tree.put(tree.data, "a", "old a\n");
  tree.put(tree.data, "b", "old b\n");
  tree.put(tree.data, "c", "old c\n");
  Utl utl;
  // The missing source stands last, so the two copies before it could already have been made when
  // the failure shows. They too must leave their destinations as they were.
  const std::vector<std::pair<std::string, std::string>> copies = {
      {tree.data + "/a.src", tree.data + "/a"},
      {tree.data + "/b.src", tree.data + "/b"},
      {tree.data + "/missing.src", tree.data + "/c"},
  };
  EXPECT_EQ(utl.file_copy_all(copies), 1);
  EXPECT_EQ(kit::read_file(tree.data + "/a"), "old a\n");
  EXPECT_EQ(kit::read_file(tree.data + "/b"), "old b\n");
  EXPECT_EQ(kit::read_file(tree.data + "/c"), "old c\n");
  // The full listing of the directory shows that no temporary file stays behind after the failed
  // call.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tree.data))
    names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"a", "a.src", "b", "b.src", "c"}));

  tree.put(tree.data, "c.src", "new c\n");
  ::chmod((tree.data + "/c").c_str(), 0600);
  // The same list with the third source replaced by one that exists, so now the three copies must
  // go through.
  auto done = copies;
  done[2].first = tree.data + "/c.src";
  EXPECT_EQ(utl.file_copy_all(done), 0);
  EXPECT_EQ(kit::read_file(tree.data + "/a"), "new a\n");
  EXPECT_EQ(kit::read_file(tree.data + "/b"), "new b\n");
  EXPECT_EQ(kit::read_file(tree.data + "/c"), "new c\n");
  struct stat st {};
  ASSERT_EQ(::stat((tree.data + "/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the destination's mode is kept
}

TEST_F(Utl_, CopyIsByteExact) {
  // Long lines and a last line without line feed would show a copy that splits or completes lines.
  std::string content = std::string(3000, 'a') + "\n" + std::string(1023, 'b') + "\nno end";
  tree.put(tree.data, "src.xml", content);
  tree.put(tree.data, "dst.xml", "old");
  Utl utl;
  EXPECT_EQ(utl.file_copy(tree.data + "/src.xml", tree.data + "/dst.xml"), 0);
  EXPECT_EQ(kit::read_file(tree.data + "/dst.xml"), content);
  // A missing source and an empty source name fail before the destination is touched, as the
  // content check below shows.
  EXPECT_EQ(utl.file_copy(tree.data + "/none.xml", tree.data + "/dst.xml"), 1);
  EXPECT_EQ(utl.file_copy("", tree.data + "/dst.xml"), 1);
  EXPECT_EQ(kit::read_file(tree.data + "/dst.xml"), content);
  EXPECT_EQ(utl.file_copy_os(tree.data + "/src.xml", tree.data + "/os.xml"), 0);
  EXPECT_EQ(kit::read_file(tree.data + "/os.xml"), content);
}

// Two processes loop on one locked file; a marker file shows whether the other is inside.
TEST_F(Utl_, TwoProcessesNeverBothInsideOneLockedFile) {
  const std::string path = tree.data + "/shared.txt";
  const std::string marker = tree.data + "/inside";
  const std::string clash = tree.data + "/clash";
  tree.put(tree.data, "shared.txt", "");
  pid_t kids[2];
  // Each child creates its own Utl after the fork, so neither starts with lock state inherited
  // from the parent. The children leave through _exit, which keeps them from running the parent's
  // test code and fixture clean-up.
  for (pid_t& kid : kids) {
    kid = ::fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      Utl utl;
      for (int i = 0; i < 40; ++i) {
        FileStream f;
        if (utl.file_open(f, OpenMode::ReadWrite, path, true, NameKind::Path) != OpenResult::Ok)
          ::_exit(2);
        // Checked right after the lock is had: a marker found here means that the other process is
        // inside at the same time.
        if (::access(marker.c_str(), F_OK) == 0) kit::write_file(clash, "x");
        kit::write_file(marker, "in");
        // Staying inside for a moment makes an overlap likely to be seen if the lock did not work.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        ::unlink(marker.c_str());
        // The marker is removed before the lock is given up. In the reverse order the other
        // process could get the lock, find the old marker and report a clash that never happened.
        utl.file_close(f);
      }
      ::_exit(0);
    }
  }
  for (pid_t kid : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(kid, &st, 0), kid);
    // Exit status 2 means that a child could not open the file, which must not pass for a run
    // without clashes.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  EXPECT_FALSE(kit::exists(clash));
}

TEST_F(Utl_, EachLockedStreamHoldsItsOwnLock) {
  Utl utl;
  tree.put(tree.data, "a.txt", "a");
  tree.put(tree.data, "b.txt", "b");
  FileStream a, b, plain;
  ASSERT_EQ(utl.file_open(a, OpenMode::Read, tree.data + "/a.txt", true, NameKind::Path),
            OpenResult::Ok);
  ASSERT_EQ(utl.file_open(b, OpenMode::Read, tree.data + "/b.txt", true, NameKind::Path),
            OpenResult::Ok);
  // Opens the data file of a once more, without a lock; closing this stream must not cost a its
  // lock.
  ASSERT_EQ(utl.file_open(plain, OpenMode::Read, tree.data + "/a.txt", false, NameKind::Path),
            OpenResult::Ok);
  utl.file_close(plain);
  // Another process cannot take a's lock while a is open, even after b and plain closed.
  utl.file_close(b);
  pid_t kid = ::fork();
  if (kid == 0) {
    // The try is made from another process on the lock file itself, which has the base name of the
    // data file in the temp directory. The exit status is 1 if the lock was had, so 0 is the good
    // result.
    qlx::LockFile lf;
    ::_exit(lf.tlock(tree.temp + "/a.txt") == qlx::LockStatus::Locked ? 1 : 0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(kid, &st, 0), kid);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  utl.file_close(a);
}

// ---------------------------------------------------------------- messages, trace, options

TEST_F(Utl_, OutMessageSendsEventAndTraces) {
  // The collector has to stand before the first message: sending without a reader fails.
  kit::EventCollector events(tree.pipe);
  {
    Utl utl;
    ASSERT_EQ(utl.Tmptrinit("devconf_test_trace.log"), 0);
    utl.out_message("I0204:Collection of composition information was started.");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
    // An empty message is replaced by the E0277 text and still counts as one event.
    utl.out_message("");
#pragma GCC diagnostic pop
    EXPECT_EQ(utl.check_option("-x"), 1);
    EXPECT_FALSE(utl.debug_mode());
    // The option -b switches debug mode on and sends no event, whereas the unknown -x returns 1
    // and sends E0274.
    EXPECT_EQ(utl.check_option("-b"), 0);
    EXPECT_TRUE(utl.debug_mode());
    utl.dbg(0, "debug line %d", 7);
    EXPECT_EQ(Utl::Tmpevent("W0244:Failed to update process file."), 0);
  }
  // Four events: two from out_message, one from the refused option and one from Tmpevent. The
  // debug line goes to the trace alone.
  ASSERT_TRUE(events.wait_for(4));
  auto l = events.lines();
  EXPECT_EQ(l[0], "I0204:Collection of composition information was started.");
  EXPECT_EQ(l[1], "E0277:Message is not found.");
  EXPECT_EQ(l[2], "E0274:The <<-x>> parameter is wrong.");
  EXPECT_EQ(l[3], "W0244:Failed to update process file.");
  std::string tr = kit::read_file(tree.log + "/devconf_test_trace.log");
  EXPECT_NE(tr.find("I0204:Collection"), std::string::npos);
  EXPECT_NE(tr.find("debug line 7\n"), std::string::npos);
}

TEST_F(Utl_, SendDevconfEventTellsWhetherTheEventWentOut) {
  Utl utl;
  EXPECT_EQ(utl.send_devconf_event("I0216:Composition information had changed."), 1);  // no reader
  kit::EventCollector events(tree.pipe);
  EXPECT_EQ(utl.send_devconf_event("I0216:Composition information had changed."), 0);
  ASSERT_TRUE(events.wait_for(1));
  EXPECT_EQ(events.lines()[0], "I0216:Composition information had changed.");
}

TEST_F(Utl_, TreeVariantTracesOnlyAndNeverDebug) {
  kit::EventCollector events(tree.pipe);
  settings("[treeassembler_trace]\npath=%QLX_log%/treeassembler.log\ntrace_file_size=0\n",
           "treeassembler.ini");
  {
    Utl utl(UtlOptions::xmltree());
    ASSERT_EQ(utl.trinit_from_settings(), 0);
    // Debug mode is asked for, but the tree variant still writes no level 0 line, as the search
    // for "level zero" shows.
    utl.set_debug_mode(true);
    utl.dbg(0, "level zero");
    utl.out_message("E0999:tree message");
  }
  std::string tr = kit::read_file(tree.log + "/treeassembler.log");
  EXPECT_NE(tr.find("E0999:tree message\n"), std::string::npos);
  EXPECT_EQ(tr.find("level zero"), std::string::npos);
  EXPECT_EQ(events.lines().size(), 0u);
}

TEST_F(Utl_, TraceLineHeldByALockIsFlushedAtExit) {
  // Another process holds the trace lock until the test lets it go.
  const std::string held = tree.data + "/held", release = tree.data + "/release";
  // The lock must be held by a separate process. The two marker files order the steps: held tells
  // the test that the lock is taken, release tells the holder to leave.
  pid_t holder = ::fork();
  if (holder == 0) {
    qlx::LockFile lf;
    if (lf.lock(tree.temp + "/late.log", 5) != qlx::LockStatus::Locked) ::_exit(1);
    kit::write_file(held, "");
    // The limit of 20 seconds lets the holder end by itself when the test fails before it writes
    // the release file. The lock goes with the process.
    kit::eventually([&] { return kit::exists(release); }, std::chrono::seconds(20));
    ::_exit(0);
  }
  ASSERT_TRUE(kit::eventually([&] { return kit::exists(held); }));
  {
    Utl utl;
    ASSERT_EQ(utl.Tmptrinit("late.log"), 0);
    // The return value 1 says that the record is not in the file yet; it is kept in the object and
    // not lost.
    EXPECT_EQ(utl.Tmptrprintf("kept in memory\n"), 1);  // lock not had within one second
    EXPECT_FALSE(kit::exists(tree.log + "/late.log"));
    kit::write_file(release, "");
  }  // the destructor waits for the lock and writes the record
  int st = 0;
  ::waitpid(holder, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_NE(kit::read_file(tree.log + "/late.log").find("kept in memory"), std::string::npos);
}

TEST_F(Utl_, DevconfTraceFromSettings) {
  settings("[devconf_trace]\npath=%QLX_log%/devconf.trc\n");
  {
    Utl utl;
    ASSERT_EQ(utl.trinit_from_settings(), 0);
    // A level 1 line is traced although debug mode was not switched on.
    utl.dbg(1, "from settings");
  }
  EXPECT_NE(kit::read_file(tree.log + "/devconf.trc").find("from settings"), std::string::npos);
  // Replaces the settings, so the trace section is gone and starting the trace from them fails
  // with 1.
  settings("[other]\n");
  Utl utl;
  EXPECT_EQ(utl.trinit_from_settings(), 1);
}

// ---------------------------------------------------------------- processes

TEST(Processes, CheckProcessComparesThePidWhole) {
  pid_t kid = ::fork();
  if (kid == 0) {
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  // Between fork and exec the child still runs under the name of the test program, so the check is
  // repeated until the name is sleep.
  ASSERT_TRUE(kit::eventually([&] { return Utl::check_process("sleep", kid) == 1; }));
  EXPECT_EQ(Utl::check_process("nosuchcommand", kid), 0);
  // Appends a 7 to the digits of the pid, 123 becoming 1237, so a comparison of the first digits
  // alone would wrongly match.
  EXPECT_EQ(Utl::check_process("sleep", kid * 10 + 7), 0);
  auto act = Utl::get_act_process("sleep");
  bool found = false;
  // The entry must also name this process as the parent, which ties it to the child started here
  // and not to some other sleep.
  for (auto [pid, ppid] : act) found |= pid == kid && ppid == ::getpid();
  EXPECT_TRUE(found);
  EXPECT_EQ(Utl::conf_process_kill(kid), 0);
  // A dead but unreaped child (defunct) no longer counts as living.
  ASSERT_TRUE(kit::eventually([&] { return Utl::check_process("sleep", kid) == 0; }));
  ::waitpid(kid, nullptr, 0);
  EXPECT_EQ(Utl::get_my_process(), ::getpid());
}

// Tests of the process registry, a CSV file with one record per line. Both logical files are RW
// with size 0, so the size check does not get in the way as the registry grows.
class Registry : public UtlTree {
 protected:
  void SetUp() override {
    UtlTree::SetUp();
    settings(section("devconf_process", "RW", "0", "%QLX_log%/devconf_process.csv") +
             section("devconf_cur_xml", "RW", "0", "%QLX_data%/devconf_cur.xml"));
  }
  std::string reg() { return tree.log + "/devconf_process.csv"; }
  // The fields are state, process name, pid, program and date, all quoted. State 0 is a running
  // process, 1 an ended one.
  static std::string rec(const char* state, const std::string& name, const std::string& pid) {
    return "\"" + std::string(state) + "\",\"" + name + "\",\"" + pid +
           "\",\"devconf_refresh\",\"2026-01-01T00:00:00+09:00\"\n";
  }
  // Reads the file directly and not through read_processfile, so the tests see what was really
  // written. The last record must end with a line feed, as rec() writes it.
  std::vector<std::vector<std::string>> records() {
    std::vector<std::vector<std::string>> out;
    std::string all = kit::read_file(reg());
    size_t pos = 0;
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      out.push_back(get_csv_data(all.substr(pos, nl - pos), 5));
      pos = nl + 1;
    }
    return out;
  }
  const std::string me = std::to_string(::getpid());
};

// Record 15 is taken because it has ended, although its process name differs. Record 1 has ended
// too but belongs to another name and is passed over, records 2 to 14 are running, and record 16
// stays untouched.
TEST_F(Registry, StartReusesTheFifteenthRecord) {
  std::string content = rec("1", "other", "11");
  for (int i = 2; i <= 14; ++i) content += rec("0", "update", std::to_string(i));
  content += rec("1", "something", "15");
  content += rec("1", "something", "16");
  tree.put(tree.log, "devconf_process.csv", content);
  Utl utl;
  ASSERT_EQ(utl.set_processfile_start("devconf_refresh", "update"), 0);
  auto r = records();
  ASSERT_EQ(r.size(), 16u);
  EXPECT_EQ(r[0][1], "other");
  EXPECT_EQ(r[14][0], "0");
  EXPECT_EQ(r[14][1], "update");
  EXPECT_EQ(r[14][2], me);
  EXPECT_EQ(r[15][2], "16");

  // The end call finds the record by name and by this process's pid, sets its state to 1 and
  // leaves the pid in place.
  ASSERT_EQ(utl.set_processfile_end("devconf_refresh", "update"), 0);
  r = records();
  EXPECT_EQ(r[14][0], "1");
  EXPECT_EQ(r[14][2], me);
  // The length of a full date with offset: 10 for the date, 1 for the T, 8 for the time and 6 for
  // the offset.
  EXPECT_EQ(r[14][4].size(), 25u);
}

TEST_F(Registry, EarlyRecordsReusedOnlyForTheSameProcessName) {
  tree.put(tree.log, "devconf_process.csv",
           rec("1", "other", "1") + rec("1", "update_old", "2") + rec("0", "update", "3"));
  Utl utl;
  // The second record is reused although it says update_old: the stored name has to begin with the
  // wanted one, not to equal it. The first has ended but is another process, the third is still
  // running.
  ASSERT_EQ(utl.set_processfile_start("devconf_refresh", "update"), 0);
  auto r = records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1][2], me);
  // No reusable record: appended.
  ASSERT_EQ(utl.set_processfile_start("devconf_refresh", "zzz"), 0);
  EXPECT_EQ(records().size(), 4u);
}

TEST_F(Registry, KeepsAtMostAHundred) {
  std::string content;
  // None of the 120 running records can be reused. The first 99 stay, the new one becomes the
  // hundredth, and the records from 100 on are dropped.
  for (int i = 1; i <= 120; ++i) content += rec("0", "update", std::to_string(i));
  tree.put(tree.log, "devconf_process.csv", content);
  Utl utl;
  ASSERT_EQ(utl.set_processfile_start("devconf_refresh", "update"), 0);
  auto r = records();
  ASSERT_EQ(r.size(), 100u);
  EXPECT_EQ(r[99][2], me);
  EXPECT_EQ(r[98][2], "99");
}

TEST_F(Registry, EndComparesThePidWhole) {
  // A running record whose pid begins with ours, then an ended one that start reuses.
  tree.put(tree.log, "devconf_process.csv", rec("0", "update", me + "0") + rec("1", "update", "2"));
  Utl utl;
  ASSERT_EQ(utl.set_processfile_start("devconf_refresh", "update"), 0);
  // The pid has a record, but under another name, so nothing is ended and the call returns 1.
  EXPECT_EQ(utl.set_processfile_end("devconf_refresh", "nomatch"), 1);
  ASSERT_EQ(utl.set_processfile_end("devconf_refresh", "update"), 0);
  auto r = records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0][0], "0");
  EXPECT_EQ(r[0][2], me + "0");
  EXPECT_EQ(r[1][0], "1");
  EXPECT_EQ(r[1][2], me);
}

// The records as they are read, and the record of another (dead) process marked ended.
TEST_F(Registry, ReadAndEndAnotherProcessesRecord) {
  tree.put(tree.log, "devconf_process.csv",
           rec("0", "update", "123") + rec("0", "update", "1234") + rec("1", "other", "5"));
  Utl utl;
  auto all = utl.read_processfile();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].pid, "1234");
  EXPECT_EQ((*all)[2].state, "1");
  EXPECT_EQ((*all)[2].process, "other");
  // The pid is given here; without it the process's own is used. The record of pid 123 stays
  // running, so a pid that is only the beginning of the wanted one does not match.
  ASSERT_EQ(utl.set_processfile_end("devconf_refresh", "update", 1234), 0);
  auto r = records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0][0], "0");
  EXPECT_EQ(r[1][0], "1");
  EXPECT_EQ(r[1][2], "1234");
  EXPECT_EQ(utl.set_processfile_end("devconf_refresh", "update", 99), 1);
  ::unlink(reg().c_str());
  // A registry that cannot be read gives nullopt, which a caller can tell from an empty list.
  EXPECT_EQ(utl.read_processfile(), std::nullopt);
}

TEST_F(Registry, MissingRegistryFailsAndResetEndsTheFirstTwelve) {
  Utl utl;
  // The start call does not create a missing registry but fails with 1.
  EXPECT_EQ(utl.set_processfile_start("devconf_refresh", "update"), 1);
  std::string content;
  for (int i = 1; i <= 14; ++i) content += rec("0", "update", std::to_string(i));
  tree.put(tree.log, "devconf_process.csv", content);
  ASSERT_EQ(utl.reset_processfile(), 0);
  auto r = records();
  ASSERT_EQ(r.size(), 14u);
  // Index 11 is the twelfth record, the last that the reset marks as ended; the thirteenth keeps
  // its state 0.
  EXPECT_EQ(r[11][0], "1");
  EXPECT_EQ(r[12][0], "0");
}

// A rewriter killed at any moment leaves a whole registry: the old one or the new one.
TEST_F(Registry, RewriteKilledHalfWayLeavesAWholeRegistry) {
  // The names of more than 2000 characters make the file about 200 kB, so that a rewrite takes
  // long enough to be hit by the kill. The records have ended and their names begin with "update",
  // so start reuses one instead of appending, and the count stays at 99.
  std::string content;
  for (int i = 1; i <= 99; ++i)
    content += rec("1", "update" + std::string(2000, 'n'), std::to_string(i));
  tree.put(tree.log, "devconf_process.csv", content);
  for (int round = 0; round < 5; ++round) {
    pid_t kid = ::fork();
    if (kid == 0) {
      Utl utl;
      for (;;) {
        utl.set_processfile_start("devconf_refresh", "update");
        utl.set_processfile_end("devconf_refresh", "update");
      }
    }
    // Waits 30, 47, 64, 81 and 98 ms in the five rounds, so the kill falls at different points of
    // the rewrite.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 17 * round));
    ::kill(kid, SIGKILL);
    ::waitpid(kid, nullptr, 0);
    auto r = records();
    ASSERT_EQ(r.size(), 99u);
    for (const auto& f : r) EXPECT_EQ(f[3], "devconf_refresh");
  }
}

TEST_F(Registry, RenewalDateOfTheCurrentConfiguration) {
  Utl utl;
  std::string date;
  // Three results are told apart here: 2 when the configuration file is not there, 0 with the date
  // filled in, and 1 when the settings have no section for it.
  EXPECT_EQ(utl.get_renewal_date("", date), 2);  // not there yet
  tree.put(
      tree.data, "devconf_cur.xml",
      "<?xml version=\"1.0\" encoding=\"shift_jis\" ?>\n<root date=\"2026-01-02T03:04:05+09:00\" "
      "model=\"IA\">\n</root>\n");
  ASSERT_EQ(utl.get_renewal_date("SB", date), 0);
  EXPECT_EQ(date, "2026-01-02T03:04:05+09:00");
  // MB asks for a file of its own, which was not written, while SB above was answered from the
  // plain devconf_cur.xml.
  EXPECT_EQ(utl.get_renewal_date("MB", date), 2);
  settings("");
  EXPECT_EQ(utl.get_renewal_date("", date), 1);
}

// ---------------------------------------------------------------- small operations

TEST_F(Utl_, VersionDataOfBothVariants) {
  tree.put(tree.config, "qlx_version", "\n# QLX\nQLX version 3.6.1\n");
  // The file has 1 + 6 + 18 = 25 bytes, within the 20 percent allowed around the nominal 24.
  settings(section("qlx_version", "R", "24", "%QLX_config%/qlx_version"));
  Utl utl;
  EXPECT_TRUE(utl.check_sysfile());
  // The devconf variant returns the first line that is not empty, even a comment; the tree variant
  // also skips comments and gets to the version itself.
  EXPECT_EQ(utl.get_version_data(), "# QLX");
  tree.put(tree.config, "ta.ini", "[qlx_version]\npath=%QLX_config%/qlx_version\n");
  Utl tree_utl(UtlOptions::xmltree(tree.config + "/ta.ini"));
  EXPECT_EQ(tree_utl.get_version_data(), "QLX version 3.6.1");
}

TEST_F(Utl_, PnAndMbPaths) {
  EXPECT_EQ(get_pn_mb("/d/devconf_cur.xml"), "/d/MB/devconf_cur.xml");
  // Without QLX_PN there is no path. With it the value becomes a directory before the file name,
  // but an unknown one such as XX is refused.
  EXPECT_EQ(make_pn_filepath("/d/x.xml"), std::nullopt);
  ::setenv("QLX_PN", "PN2", 1);
  EXPECT_EQ(make_pn_filepath("/d/x.xml"), "/d/PN2/x.xml");
  ::setenv("QLX_PN", "XX", 1);
  EXPECT_EQ(make_pn_filepath("/d/x.xml"), std::nullopt);
}

TEST(PageArena, CutsPagesAndReleasesThem) {
  PageArena a;
  EXPECT_EQ(a.allocate(0), nullptr);
  // One byte more than 65536 is refused, as is a size of zero.
  EXPECT_EQ(a.allocate(65537), nullptr);
  char* p = static_cast<char*>(a.allocate(40000));
  // The two blocks make 80000 bytes together and do not fit in one page, so the arena takes a
  // second one. The memory comes zeroed, as the last byte of p shows.
  char* q = static_cast<char*>(a.allocate(40000));
  ASSERT_TRUE(p && q);
  EXPECT_EQ(a.pages(), 2u);
  EXPECT_EQ(p[39999], 0);
  // Frees the pages behind p and q, so neither pointer may be used from here on.
  a.release();
  EXPECT_EQ(a.pages(), 0u);
  Utl utl;
  EXPECT_EQ(utl.malloc_block(0), nullptr);
  EXPECT_NE(utl.malloc_block(10), nullptr);
}

TEST_F(Utl_, UpdateProcessAndDevconfProcess) {
  // sleep under the name of the update program
  std::string prog = tree.bin + "/devconf_refresh";
  // A process started through the link carries the name of the link, which lets a harmless sleep
  // stand in for the update program.
  ASSERT_EQ(::symlink("/bin/sleep", prog.c_str()), 0);
  pid_t kid = ::fork();
  if (kid == 0) {
    ::execl(prog.c_str(), prog.c_str(), "30", nullptr);
    ::_exit(127);
  }
  Utl utl;
  // Repeated until the child has passed its exec, as it has the name of the test program before
  // that.
  ASSERT_TRUE(kit::eventually([&] {
    auto u = utl.get_update_process();
    return u && u->first == "devconf_refresh" && u->second == kid;
  }));
  pid_t pid = 0;
  // One running update process is the normal case: the result is 0 and pid is filled in.
  EXPECT_EQ(utl.check_devconf_process(pid), 0);
  EXPECT_EQ(pid, kid);
  // A second one is one too many.
  kit::EventCollector events(tree.pipe);
  pid_t kid2 = ::fork();
  if (kid2 == 0) {
    ::execl(prog.c_str(), prog.c_str(), "30", nullptr);
    ::_exit(127);
  }
  // With two of them the result is 2 and the E0278 event goes out. The collector was set up before
  // the second start, so the event has a reader.
  ASSERT_TRUE(kit::eventually([&] { return utl.check_devconf_process(pid) == 2; }));
  ASSERT_TRUE(events.wait_for(1));
  EXPECT_EQ(events.lines()[0], "E0278:Some update processes are running.");
  // Both children would sleep for 30 seconds; they are killed and then waited for, so that none is
  // left as a defunct process for later checks.
  for (pid_t k : {kid, kid2}) {
    ::kill(k, SIGKILL);
    ::waitpid(k, nullptr, 0);
  }
}

}  // namespace
