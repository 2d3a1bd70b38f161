// parts setstatus with server_status, its log and events, and the replacement history.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/kit/small_tmpfs.h"
#include "tests/parts/parts_fixture.h"

using namespace partstest;

namespace {

// "YYYY/MM/DD hh:mm:ss SB old    -> new   " without the time
std::vector<std::string> log_tails(const std::string& path) {
  std::vector<std::string> out;
  // The date, the time and the blanks after them take 20 characters. A line no longer than that is
  // kept whole, so that a damaged line shows up in the comparison.
  for (const auto& l : lines_of(kit::read_file(path)))
    out.push_back(l.size() > 20 ? l.substr(20) : l);
  return out;
}

bool is_iso_time(const std::string& s) {
  // The size is tested first, which keeps the indexes in range. 2024-01-01T00:00:00+00:00 has 25
  // characters with the sign of the offset at index 19; the digits themselves are not checked.
  return s.size() == 25 && s[4] == '-' && s[10] == 'T' && (s[19] == '+' || s[19] == '-');
}

TEST(SetStatus, ErrorOnASideWithoutStatusFile) {
  PartsTree t;
  kit::EventCollector ev(t.pipe);
  auto r = t.parts({"setstatus", "error"});
  EXPECT_EQ(r.exit_code, 0);
  std::string st = kit::read_file(t.data + "/server_status");
  ASSERT_EQ(st.rfind("error ", 0), 0u) << st;
  EXPECT_TRUE(is_iso_time(st.substr(6))) << st;
  EXPECT_EQ(events_until_mark(t, ev),
            std::vector<std::string>{"E0601:hard error notification.(FRU=<<SYSTEM>>)"});
  // State words are padded to six characters in the log, hence the blank after "error".
  EXPECT_EQ(log_tails(t.log + "/server_status_log"),
            std::vector<std::string>{"SB normal -> error "});
  std::string trace = kit::read_file(t.log + "/parts_log");
  EXPECT_NE(trace.find("NOTE:statusfile(" + t.data + "/server_status) does not exist."),
            std::string::npos);
  // Two writes are expected in one run: the missing file is first made with the normal state, and
  // then the change to error is written. That is also why the log names normal as the old state.
  EXPECT_NE(trace.find("writing \"normal "), std::string::npos);
  EXPECT_NE(trace.find("writing \"error "), std::string::npos);
  // The status command answers through its exit code: 2 for error, 0 for normal.
  EXPECT_EQ(t.parts({"status"}).exit_code, 2);
}

TEST(SetStatus, TransitionsAndRepeats) {
  PartsTree t;
  const std::string first = "error 2024-01-01T00:00:00+00:00";
  // A fixed time in the past, so that a rewrite by the repeated error would show.
  t.put(t.data, "server_status", first);
  kit::EventCollector ev(t.pipe);

  EXPECT_EQ(t.parts({"setstatus", "error"}).exit_code, 0);
  EXPECT_TRUE(events_until_mark(t, ev).empty());
  EXPECT_EQ(kit::read_file(t.data + "/server_status"), first);  // the first time stays

  EXPECT_EQ(t.parts({"setstatus", "normal"}).exit_code, 0);
  // Recovery sends two events, whereas the change to error sends one.
  EXPECT_EQ(events_until_mark(t, ev),
            (std::vector<std::string>{"I0656:hard error recovery.(FRU=<<SYSTEM>>)",
                                      "I0611:error status was changed."}));
  EXPECT_EQ(kit::read_file(t.data + "/server_status").rfind("normal ", 0), 0u);
  EXPECT_EQ(t.parts({"status"}).exit_code, 0);

  EXPECT_EQ(t.parts({"setstatus", "normal"}).exit_code, 0);
  EXPECT_TRUE(events_until_mark(t, ev).empty());

  // an invalid word changes nothing and logs nothing
  std::string before = kit::read_file(t.data + "/server_status");
  EXPECT_EQ(t.parts({"setstatus", "Error"}).exit_code, 0);
  EXPECT_TRUE(events_until_mark(t, ev).empty());
  EXPECT_EQ(kit::read_file(t.data + "/server_status"), before);
  // Three lines for four runs: a repeated state is logged although it sends no event, and the
  // invalid word leaves no line.
  EXPECT_EQ(log_tails(t.log + "/server_status_log"),
            (std::vector<std::string>{"SB error  -> error ", "SB error  -> normal",
                                      "SB normal -> normal"}));
  EXPECT_FALSE(kit::exists(t.data + "/server_status.new"));
}

TEST(SetStatus, OldStateIsTheFirstWordAlone) {
  PartsTree t;
  t.put(t.data, "server_status", "error");  // one word: status reads normal, setstatus error
  EXPECT_EQ(t.parts({"status"}).exit_code, 0);
  kit::EventCollector ev(t.pipe);
  t.parts({"setstatus", "normal"});
  // Two events are what a recovery sends, so setstatus took the old state to be error although
  // status had just reported normal.
  EXPECT_EQ(events_until_mark(t, ev).size(), 2u);
}

TEST(SetStatus, ManagementBoardSideAndLogRotation) {
  PartsTree t;
  // With its line feed the log is 70001 bytes, large enough to be rotated before the new line is
  // written. The old .0 must move to .1 first, or it would be lost.
  t.put(t.log, "server_status_log", std::string(70000, 'x') + "\n");
  t.put(t.log, "server_status_log.0", "gen0\n");
  EXPECT_EQ(t.parts({"setstatus", "error"}, "", {{"QLX_SVTYPE", "MB"}}).exit_code, 0);
  // Each side keeps its state in a place of its own, while both write to the same log, where the
  // first word tells them apart.
  EXPECT_TRUE(kit::exists(t.data + "/MB/server_status"));
  EXPECT_FALSE(kit::exists(t.data + "/server_status"));
  EXPECT_EQ(log_tails(t.log + "/server_status_log"),
            std::vector<std::string>{"MB normal -> error "});
  EXPECT_EQ(kit::read_file(t.log + "/server_status_log.0").size(), 70001u);
  EXPECT_EQ(kit::read_file(t.log + "/server_status_log.1"), "gen0\n");
  EXPECT_EQ(t.parts({"status"}, "", {{"QLX_SVTYPE", "MB"}}).exit_code, 2);
  // The error of the MB side does not reach the other side, which has no status file and so reads
  // as normal.
  EXPECT_EQ(t.parts({"status"}).exit_code, 0);
}

// A state that could not be stored, or a log line that could not be written, fails the run
// (exit 1), so that agentpoll does not take the state as recorded; the events of the change
// are sent all the same.
TEST(SetStatus, AStateThatIsNotStoredFails) {
  if (!kit::SmallTmpfs::available()) GTEST_SKIP() << kit::SmallTmpfs::why_not();
  struct Case {
    bool full_log;  // else the data directory is full
    std::string word;
    std::vector<std::string> events;
    std::string status;  // server_status afterwards (its first word)
  } cases[] = {
      {false, "error", {"E0601:hard error notification.(FRU=<<SYSTEM>>)"}, "normal"},
      {true, "error", {"E0601:hard error notification.(FRU=<<SYSTEM>>)"}, "error"},
      {true, "normal", {}, "normal"},
  };
  for (const Case& c : cases) {
    PartsTree t;
    const std::string before = "normal 2024-01-01T00:00:00+00:00";
    // A log of whole pages: no room is left in its last one.
    const std::string log_before = std::string(4095, 'x') + "\n";
    // The order counts: the files are put once the small file system is in place, and fill() then
    // uses up the room that is left.
    kit::SmallTmpfs disk(c.full_log ? t.log : t.data, 64 * 1024);
    t.put(t.data, "server_status", before);
    t.put(t.log, "server_status_log", log_before);
    disk.fill();
    kit::EventCollector ev(t.pipe);
    auto r = t.parts({"setstatus", c.word});
    EXPECT_EQ(r.exit_code, 1) << c.full_log << c.word;
    EXPECT_EQ(events_until_mark(t, ev), c.events) << c.full_log << c.word;
    const std::string st = kit::read_file(t.data + "/server_status");
    EXPECT_EQ(st.substr(0, st.find(' ')), c.status) << c.full_log << c.word;
    if (!c.full_log) {
      // The old file must survive byte for byte, with its time, and not be emptied by the failed
      // write.
      EXPECT_EQ(st, before);
      EXPECT_NE(kit::read_file(t.log + "/parts_log").find("ERROR:failed to fopen(w) statusfile"),
                std::string::npos);
    } else {
      EXPECT_EQ(kit::read_file(t.log + "/server_status_log"), log_before);
    }
    // With room again the same run records the state.
    disk.drop_filler();
    EXPECT_EQ(t.parts({"setstatus", c.word}).exit_code, 0) << c.full_log << c.word;
    EXPECT_EQ(kit::read_file(t.data + "/server_status").rfind(c.word + " ", 0), 0u);
  }
}

// ------------------------------------------------------------------ replacement history

std::string hist(const PartsTree& t) { return kit::read_file(t.data + "/replace_hist"); }

TEST(ReplHistory, AddNumbersFollowTheLastLine) {
  PartsTree t;
  // A history that does not exist yet lists as empty and is no error.
  EXPECT_EQ(t.parts({"repl_list"}).out, "");
  EXPECT_EQ(t.parts({"repl_list"}).exit_code, 0);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(t.parts({"repl_set", "0", "a", "b", "c", "d"}).exit_code, 0);
  EXPECT_EQ(hist(t), "1\ta\tb\tc\td\n2\ta\tb\tc\td\n3\ta\tb\tc\td\n");
  // The next number is that of the last line plus one. Deleting the last entry therefore frees its
  // number, and the new entry is 3 again, while deleting 2 leaves a gap and the following entry
  // becomes 4.
  ASSERT_EQ(t.parts({"repl_delete", "3"}).exit_code, 0);
  ASSERT_EQ(t.parts({"repl_set", "0", "w", "x", "y", "z"}).exit_code, 0);
  EXPECT_EQ(hist(t), "1\ta\tb\tc\td\n2\ta\tb\tc\td\n3\tw\tx\ty\tz\n");
  ASSERT_EQ(t.parts({"repl_delete", "2"}).exit_code, 0);
  ASSERT_EQ(t.parts({"repl_set", "0", "e", "f", "g", "h"}).exit_code, 0);
  EXPECT_EQ(hist(t), "1\ta\tb\tc\td\n3\tw\tx\ty\tz\n4\te\tf\tg\th\n");
  auto l = t.parts({"repl_list"});
  EXPECT_EQ(l.exit_code, 0);
  EXPECT_EQ(l.out, hist(t));
  // The work file becomes the history by being moved, so nothing of it is left behind.
  EXPECT_FALSE(kit::exists(t.temp + "/replace_temp"));
}

// Links planted at the work file's names are never followed: the history is written to
// a file made afresh, and the link targets stay as they were.
TEST(ReplHistory, PlantedLinksAtTheWorkFileAreNotFollowed) {
  PartsTree t;
  const std::string victim = t.root + "/victim";
  kit::write_file(victim, "precious\n");
  for (const char* name : {"replace_temp", "replace_temp.new"})
    ASSERT_EQ(::symlink(victim.c_str(), (t.temp + "/" + name).c_str()), 0);
  ASSERT_EQ(t.parts({"repl_set", "0", "a", "b", "c", "d"}).exit_code, 0);
  EXPECT_EQ(kit::read_file(victim), "precious\n");
  EXPECT_EQ(hist(t), "1\ta\tb\tc\td\n");
  // symlink fails if the name exists, so this also shows that the first run left the name of the
  // work file free.
  ASSERT_EQ(::symlink(victim.c_str(), (t.temp + "/replace_temp").c_str()), 0);
  ASSERT_EQ(t.parts({"repl_delete", "1"}).exit_code, 0);
  EXPECT_EQ(kit::read_file(victim), "precious\n");
  // Deleting the last entry leaves an empty history in place; the file itself is not removed.
  EXPECT_EQ(hist(t), "");
  struct stat st {};
  // lstat does not follow links, so a history that had itself become a link would be noticed here.
  ASSERT_EQ(::lstat((t.data + "/replace_hist").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(ReplHistory, ReplaceTouchesOnlyThatNumber) {
  PartsTree t;
  // The numbers 1 and 12 begin alike, and the old texts repeat them, so the match has to be on the
  // whole first field.
  t.put(t.data, "replace_hist", "1\told\t1\t1\t1\n12\told\t12\t12\t12\n");
  ASSERT_EQ(t.parts({"repl_set", "1", "a", "b", "c", "d"}).exit_code, 0);
  EXPECT_EQ(hist(t), "1\ta\tb\tc\td\n12\told\t12\t12\t12\n");
  // Replacing a number that is not there succeeds and leaves the history as it was.
  ASSERT_EQ(t.parts({"repl_set", "7", "a", "b", "c", "d"}).exit_code, 0);  // no such entry
  EXPECT_EQ(hist(t), "1\ta\tb\tc\td\n12\told\t12\t12\t12\n");
  EXPECT_NE(kit::read_file(t.log + "/parts_log")
                .find("update:\"mv " + t.temp + "/replace_temp " + t.data +
                      "/replace_hist\" is performed."),
            std::string::npos);
}

TEST(ReplHistory, LimitOf999Lines) {
  PartsTree t;
  std::string text;
  for (int i = 1; i <= 998; ++i) text += std::to_string(i) + "\ta\tb\tc\td\n";
  t.put(t.data, "replace_hist", text);
  // 998 entries are in place and this one fills the last free line. The next is refused with exit
  // code 3 and must leave the file untouched.
  ASSERT_EQ(t.parts({"repl_set", "0", "a", "b", "c", "d"}).exit_code, 0);
  EXPECT_EQ(lines_of(hist(t)).size(), 999u);
  EXPECT_EQ(lines_of(hist(t)).back(), "999\ta\tb\tc\td");
  std::string full = hist(t);
  EXPECT_EQ(t.parts({"repl_set", "0", "a", "b", "c", "d"}).exit_code, 3);
  EXPECT_EQ(hist(t), full);
  EXPECT_NE(kit::read_file(t.log + "/parts_log").find("Error:reached max log number.(1000)"),
            std::string::npos);
}

TEST(ReplHistory, RefusalsAndFailures) {
  PartsTree t;
  t.put(t.data, "replace_hist", "1\ta\tb\tc\td\n");
  kit::EventCollector ev(t.pipe);
  // 0 is no entry number: repl_set uses it to ask for a new entry.
  EXPECT_EQ(t.parts({"repl_delete", "0"}).exit_code, 1);
  EXPECT_EQ(t.parts({"repl_delete", "abc"}).exit_code, 1);
  // a line feed in a text would add a line of its own
  EXPECT_EQ(t.parts({"repl_set", "0", "a\n2", "b", "c", "d"}).exit_code, 1);
  EXPECT_EQ(hist(t), "1\ta\tb\tc\td\n");
  // and the trace record of the request stays one line
  EXPECT_NE(
      kit::read_file(t.log + "/parts_log").find("replset:\"0\",\"a\\n2\",\"b\",\"c\",\"d\"\n"),
      std::string::npos);
  EXPECT_TRUE(events_until_mark(t, ev).empty());

  // without QLX_temp there is no work file
  kit::Env e = t.e;
  // The variable has to be absent from the environment, so the program is run with an edited copy
  // of it instead of through t.parts.
  e.erase("QLX_temp");
  kit::RunOptions o;
  o.env = e;
  auto r = kit::run({t.prog, "repl_set", "1", "x", "x", "x", "x"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(hist(t), "1\ta\tb\tc\td\n");
  auto ev1 = events_until_mark(t, ev);
  ASSERT_EQ(ev1.size(), 1u);
  EXPECT_EQ(ev1[0].rfind("E1623:open fails.(file=\"", 0), 0u);

  // a history that cannot be read
  ::unlink((t.data + "/replace_hist").c_str());
  ::mkdir((t.data + "/replace_hist").c_str(), 0755);
  // A directory now stands where the history should be, which cannot be read as a file even by a
  // privileged user, whom file modes would not stop.
  EXPECT_EQ(t.parts({"repl_list"}).exit_code, 1);
  EXPECT_EQ(t.parts({"repl_set", "0", "a", "b", "c", "d"}).exit_code, 1);
  auto ev2 = events_until_mark(t, ev);
  // One event from each of the two runs: listing and adding both have to read the history first.
  ASSERT_EQ(ev2.size(), 2u);
  // On Linux, errno 21 is EISDIR.
  EXPECT_EQ(ev2[0], "E1623:open fails.(file=\"" + t.data + "/replace_hist\",errno=21)");
}

TEST(ReplHistory, MoveAcrossFileSystems) {
  std::error_code ec;
  if (!std::filesystem::is_directory("/dev/shm", ec)) GTEST_SKIP() << "no /dev/shm";
  PartsTree t;
  // The process id keeps test runs that go on at the same time out of each other's directory.
  std::string other = "/dev/shm/parts_repl_" + std::to_string(::getpid());
  std::filesystem::create_directories(other, ec);
  struct stat a {
  }, b{};
  ::stat(other.c_str(), &a);
  ::stat(t.data.c_str(), &b);
  // A rename works within one file system and fails with EXDEV between two. On the same device the
  // plain rename would succeed and the test would show nothing.
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";
  t.put(t.data, "replace_hist", "1\ta\tb\tc\td\n2\ta\tb\tc\td\n");
  auto r = t.parts({"repl_set", "2", "m", "n", "o", "p"}, "", {{"QLX_temp", other}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(hist(t), "1\ta\tb\tc\td\n2\tm\tn\to\tp\n");
  // Across file systems the contents have to be copied, so the work file must be removed as a step
  // of its own.
  EXPECT_FALSE(kit::exists(other + "/replace_temp"));
  EXPECT_EQ(t.parts({"repl_delete", "1"}, "", {{"QLX_temp", other}}).exit_code, 0);
  EXPECT_EQ(hist(t), "2\tm\tn\to\tp\n");
  // This directory lies outside the temporary tree, so it is removed here.
  std::filesystem::remove_all(other, ec);
}

}  // namespace
