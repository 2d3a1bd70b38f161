// The monitor-reporting library in-process: the locking INI writer, the operation log and its
// rotation, the debug trace's section, locks, the process registry, the address check, the
// mount list and the report sender against a loopback monitor.
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ini.h"
#include "common/proc_identity.h"
#include "monitor/mrxlib.h"
#include "tests/kit/kill_at.h"
#include "tests/kit/kit.h"
#include "tests/kit/tcp_sink.h"
#include "tests/monitor/fixture.h"

namespace {

using qlx::mrx::Session;

// The names in a directory, sorted.
std::vector<std::string> dir_entries(const std::string& dir) {
  // The order of a directory iterator is not specified, so the names are sorted to make them
  // comparable with a fixed list.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class MrxLib : public ::testing::Test {
 protected:
  // Writing to a connection the other side has closed raises SIGPIPE, which would end the whole
  // test program. Ignored, it becomes an ordinary error from the write.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
  // Must stay declared before the session, which is built from its directories; members are
  // initialised in the order of declaration.
  kit::QlxTree tree;
  Session s{tree.dirs()};
};

// The results are compared byte by byte. A key that is new to its section goes to the section's
// end with a blank line before the next header, and a new section is preceded by a blank line,
// even in an empty file. Commented keys, longer keys with the same ending and later blocks of the
// same name are not touched.
TEST_F(MrxLib, IniWriterSetsTheKey) {
  struct Case {
    const char* name;
    std::string before, section, key, value, after;
  } cases[] = {
      {"replace", "[A]\nx=1\n[RESOURCE]\nenable=0\nip=1\n", "RESOURCE", "enable", "1",
       "[A]\nx=1\n[RESOURCE]\nenable=1\nip=1\n"},
      {"insert before next section", "[RESOURCE]\nip=1\n[NEXT]\ny=2\n", "RESOURCE", "enable", "1",
       "[RESOURCE]\nip=1\nenable=1\n\n[NEXT]\ny=2\n"},
      {"append section", "[A]\nx=1\n", "RESOURCE", "enable", "1",
       "[A]\nx=1\n\n[RESOURCE]\nenable=1\n"},
      {"key at the end of the last section", "[RESOURCE]\nip=1", "RESOURCE", "enable", "0",
       "[RESOURCE]\nip=1\nenable=0\n"},
      {"commented key stays", "[RESOURCE]\n;enable=0\n[NEXT]\n", "RESOURCE", "enable", "1",
       "[RESOURCE]\n;enable=0\nenable=1\n\n[NEXT]\n"},
      {"other sections' keys untouched", "[A]\nenable=5\n[RESOURCE]\nenable=0\n", "RESOURCE",
       "enable", "1", "[A]\nenable=5\n[RESOURCE]\nenable=1\n"},
      {"a longer key is not the key", "[RESOURCE]\nconnect_timeout=5\ntimeout=300\n", "RESOURCE",
       "timeout", "10", "[RESOURCE]\nconnect_timeout=5\ntimeout=10\n"},
      {"slot 0 is not slot 10", "[PROCESS_ID]\n10=77\n0=\n", "PROCESS_ID", "0", "123",
       "[PROCESS_ID]\n10=77\n0=123\n"},
      {"empty value", "[PROCESS_ID]\n0=123\n1=\n", "PROCESS_ID", "0", "", "[PROCESS_ID]\n0=\n1=\n"},
      {"only the first block", "[S]\na=1\n[T]\n[S]\nb=2\n", "S", "b", "3",
       "[S]\na=1\nb=3\n\n[T]\n[S]\nb=2\n"},
      {"missing file", "", "S", "k", "v", "\n[S]\nk=v\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tree.config + "/edit.ini";
    ::unlink(path.c_str());
    // In this one case the writer has to create the file itself. It is picked out by its name, so
    // renaming the case would change what it tests.
    if (std::string(c.name) != "missing file") kit::write_file(path, c.before);
    // The writer returns 1 for success and 0 for failure, the opposite of the other Session calls
    // here, where 0 is success.
    ASSERT_EQ(s.WritePrivateProfileString(c.section, c.key, c.value, path), 1);
    EXPECT_EQ(kit::read_file(path), c.after);
    EXPECT_EQ(dir_entries(tree.config), std::vector<std::string>{"edit.ini"});  // nothing beside
    // What was written reads back.
    EXPECT_EQ(qlx::GetPrivateProfileString(c.section, c.key, "?", path), c.value);
  }
}

TEST_F(MrxLib, IniWriterReplacesTheFileWholeAndRefusesLineBreaks) {
  const std::string path = tree.config + "/mrx_set.ini";
  // A mode that differs from the usual default, so the check below can tell a copied mode from one
  // a new file would get by itself.
  kit::write_file(path, "[RESOURCE]\nenable=0\n", 0640);
  struct stat before {};
  ::stat(path.c_str(), &before);
  ASSERT_EQ(s.WritePrivateProfileString("RESOURCE", "enable", "1", path), 1);
  struct stat after {};
  ::stat(path.c_str(), &after);
  // A new file took the old one's place, with its mode; nothing is left beside it.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(dir_entries(tree.config), std::vector<std::string>{"mrx_set.ini"});
  // The working copy is not left in the temporary directory either.
  EXPECT_TRUE(dir_entries(tree.temp).empty());
  // A value with a line break would forge a second key line.
  EXPECT_EQ(s.WritePrivateProfileString("RESOURCE", "ip_address", "1.2.3.4\nenable=0", path), 0);
  // The refused write changed nothing: enable is still the 1 from the first write and no
  // ip_address line has appeared.
  EXPECT_EQ(kit::read_file(path), "[RESOURCE]\nenable=1\n");
  // A settings file installed as a link is replaced where it lies; a directory is refused.
  const std::string link = tree.config + "/linked.ini";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  ASSERT_EQ(s.WritePrivateProfileString("RESOURCE", "cpu", "1", link), 1);
  EXPECT_EQ(kit::read_file(path), "[RESOURCE]\nenable=1\ncpu=1\n");
  struct stat link_st {};
  // lstat looks at the link itself. Had the new file been moved over the link, a regular file
  // would be found here and the settings behind it would have stayed old.
  ASSERT_EQ(::lstat(link.c_str(), &link_st), 0);
  EXPECT_TRUE(S_ISLNK(link_st.st_mode));
  EXPECT_EQ(s.WritePrivateProfileString("RESOURCE", "cpu", "1", tree.config), 0);
}

// A writer killed at any of its system calls leaves the file whole: the old text or the
// new, never an empty or half-written file; the next writer works.
TEST_F(MrxLib, IniWriterKilledAtEachSystemCallLeavesOldOrNew) {
  const std::string path = tree.config + "/mrx_set.ini";
  // The long comment line makes the file some 3000 bytes bigger, so a text that was cut off part
  // way would differ clearly from both complete versions.
  const std::string old_text = mrxtest::settings(9) + "[MORE]\n" + std::string(3000, ';') + "\n";
  // The expected text comes from the editing function alone, without a file being involved, so
  // both permitted states are known before the first round.
  const std::string new_text = qlx::mrx::edit_ini_text(old_text, "RESOURCE", "enable", "0").text;
  // If the two were equal, the check in the loop could not tell a finished write from one that did
  // nothing.
  ASSERT_NE(old_text, new_text);
  kit::write_file(path, old_text);
  int finished = 0;
  // The first function is the writer that gets killed, with its result as the exit code. The
  // second looks at the file after each round.
  const long runs = kit::kill_at_each_syscall(
      [&] { return s.WritePrivateProfileString("RESOURCE", "enable", "0", path) == 1 ? 0 : 1; },
      [&](long n, const kit::SyscallStop& r) {
        const std::string now = kit::read_file(path);
        EXPECT_TRUE(now == old_text || now == new_text)
            << "killed at call " << n << ": " << now.size() << " bytes";
        // The writer ended before it came to its nth call, so nothing killed it. It must have
        // succeeded and the new text must be in place.
        if (!r.reached) {
          EXPECT_EQ(r.exit_code, 0);
          EXPECT_EQ(now, new_text);
          ++finished;
        }
        // A round killed after the rename leaves the new text, so the old one is put back for the
        // next round to start from.
        kit::write_file(path, old_text);
      });
  // Exactly one round runs to its end, the one past the last system call.
  EXPECT_EQ(finished, 1);
  EXPECT_GT(runs, 10);  // it was killed at every call it makes, the rename among them
  // Temporary files of killed writers never stand in for the file; the next write works.
  ASSERT_EQ(s.WritePrivateProfileString("RESOURCE", "enable", "0", path), 1);
  EXPECT_EQ(kit::read_file(path), new_text);
}

// Writers that wait for the file's lock while another replaces it lose no key.
TEST_F(MrxLib, IniWritersAtOnceLoseNoKey) {
  const std::string path = tree.config + "/shared.ini";
  kit::write_file(path, "[S]\n");
  constexpr int kWriters = 3, kKeys = 10;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    // Buffered output would otherwise be copied into the child with the rest of its memory.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A session of its own, so the children share nothing but the file.
      Session own(tree.dirs());
      int failed = 0;
      for (int k = 0; k < kKeys; ++k) {
        const std::string key = "w" + std::to_string(w) + "k" + std::to_string(k);
        // The number of failed writes becomes the exit status. It is at most 10, which fits into
        // the eight bits the parent gets to see.
        failed += own.WritePrivateProfileString("S", key, std::to_string(k), path) == 1 ? 0 : 1;
      }
      ::_exit(failed);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = "w" + std::to_string(w) + "k" + std::to_string(k);
      EXPECT_EQ(qlx::GetPrivateProfileString("S", key, "?", path), std::to_string(k)) << key;
    }
  }
}

TEST_F(MrxLib, IniWriterGivesUpWhileTheFileStaysLocked) {
  const std::string path = tree.config + "/locked.ini";
  kit::write_file(path, "[S]\nk=1\n");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file and not to the process, so this lock holds off the writer
  // although it runs in the same process and opens the file again.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // Cuts the waiting short; the test needs the refusal, not the full number of attempts.
  s.set_writer_retries(1);
  EXPECT_EQ(s.WritePrivateProfileString("S", "k", "2", path), 0);
  ::close(fd);
  EXPECT_EQ(kit::read_file(path), "[S]\nk=1\n");
  // Closing the descriptor released the lock, so the same call now goes through. The earlier
  // refusal left nothing behind that would block it.
  EXPECT_EQ(s.WritePrivateProfileString("S", "k", "2", path), 1);
}

TEST_F(MrxLib, LocksAreExclusiveAndBounded) {
  auto a = s.file_lock(qlx::mrx::kLockSettings);
  ASSERT_TRUE(a);
  struct stat st {};
  ASSERT_EQ(::stat((tree.temp + "/mrx_mrxini_lock.tmp").c_str(), &st), 0);
  // The mask can be read only by setting another one, so it is set to 0 for a moment and put back
  // on the next line.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The mode asked for is 0700, less what the mask takes away. With the common mask 022 it stays
  // 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u & ~mask);
  // Another open file description cannot take it: five retries of 200 ms, then -1.
  Session other(tree.dirs());
  const auto t0 = std::chrono::steady_clock::now();
  auto b = other.file_lock(qlx::mrx::kLockSettings);
  EXPECT_FALSE(b);
  // Five waits of 200 ms make one second; 900 ms leaves some room for inexact timers.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  // The registry lock is another file.
  EXPECT_TRUE(other.file_lock(qlx::mrx::kLockRegistry));
  EXPECT_EQ(a.unlock(), 0);
  EXPECT_TRUE(other.file_lock(qlx::mrx::kLockSettings));
}

TEST_F(MrxLib, OperationLogLinesAndRotation) {
  // trace_max_size is in bytes, and trace_max_num=3 gives the old files ".0" to ".3".
  tree.put(tree.config, "mrx_set.ini",
           "[MRX_LOG]\ntrace_file_name=oplog\ntrace_max_size=60\ntrace_max_num=3\n");
  ASSERT_EQ(s.log_init(), 0);
  ASSERT_EQ(s.log_trace_start({"/opt/bin/mrx", "resource", "set", "cpu", "on"}), 0);
  EXPECT_EQ(s.run_text(), "[mrx resource set]");
  ASSERT_EQ(s.log_trace_end(0), 0);
  // The first run's lines are 44 and 51 bytes long with their line breaks. The file holds 44 bytes
  // before the second line, which is below the limit of 60, and 95 after it.
  auto lines = mrxtest::lines_of(tree.log + "/oplog");
  ASSERT_EQ(lines.size(), 2u);
  // The time takes the first 19 characters, in the form 2000/01/01 00:00:00, and the text follows
  // without a blank.
  EXPECT_EQ(lines[0].substr(19), "[mrx resource set] start");
  EXPECT_EQ(lines[1].substr(19), "[mrx resource set] OK ( cpu on)");
  EXPECT_EQ(lines[0][4], '/');
  EXPECT_EQ(lines[0][10], ' ');

  // The file is larger than 60 bytes now: the next line rotates it into ".0" while the
  // generations move up, the oldest (".3") overwritten.
  for (const char* g : {".0", ".1", ".2", ".3"}) kit::write_file(tree.log + "/oplog" + g, g);
  Session next(tree.dirs());
  ASSERT_EQ(next.log_init(), 0);
  ASSERT_EQ(next.log_trace_start({"mrx_resource"}), 0);
  // Each old file was filled with its own suffix, so its content tells where it came from: the one
  // now called ".1" was ".0" before.
  EXPECT_EQ(kit::read_file(tree.log + "/oplog.1"), ".0");
  EXPECT_EQ(kit::read_file(tree.log + "/oplog.2"), ".1");
  EXPECT_EQ(kit::read_file(tree.log + "/oplog.3"), ".2");
  // Both lines of the first session moved together, since the size is looked at before a line is
  // written.
  EXPECT_EQ(mrxtest::lines_of(tree.log + "/oplog.0").size(), 2u);
  // The note takes the place of the arguments in the parentheses and the other word that of OK.
  // Both belong to this session.
  next.set_note("192.0.2.1");
  next.set_ok_word("ENABLE");
  ASSERT_EQ(next.log_trace_end(0), 0);
  // The second call reports success but adds no line, so the result given first stands. The count
  // of two lines below confirms it.
  EXPECT_EQ(next.log_trace_end(1), 0);  // written once
  lines = mrxtest::lines_of(tree.log + "/oplog");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(19), "[mrx_resource] start");
  EXPECT_EQ(lines[1].substr(19), "[mrx_resource] ENABLE (192.0.2.1)");
}

TEST_F(MrxLib, OperationLogResultWordsAndRefusals) {
  EXPECT_STREQ(qlx::mrx::result_word(0), "OK");
  EXPECT_STREQ(qlx::mrx::result_word(1), "FAIL");
  EXPECT_STREQ(qlx::mrx::result_word(2), "TIMEOUT");
  EXPECT_STREQ(qlx::mrx::result_word(3), "CATCH_SIGNAL");
  EXPECT_STREQ(qlx::mrx::result_word(10), "UNSUPPORTED");
  // Codes without a word of their own, such as 4, are not refused but logged as UNKNOWN_END.
  EXPECT_STREQ(qlx::mrx::result_word(4), "UNKNOWN_END");

  EXPECT_EQ(s.log_init(), 1);  // no settings file
  tree.put(tree.config, "mrx_set.ini", "[MRX_LOG]\ntrace_file_name=oplog\ntrace_max_size=10\n");
  EXPECT_EQ(s.log_init(), 1);  // trace_max_num missing
  tree.put(tree.config, "mrx_set.ini",
           "[MRX_LOG]\ntrace_file_name=oplog\ntrace_max_size=1000\ntrace_max_num=2\n");
  ASSERT_EQ(s.log_init(), 0);
  // The directory is cut off before the name is checked, so "other" is what gets refused.
  EXPECT_EQ(s.log_trace_start({"/usr/bin/other", "x"}), 1);  // not an mrx program name
  // An overlong word is refused and not shortened, both here among the words in the brackets and
  // in the next line among the ones after them.
  EXPECT_EQ(s.log_trace_start({"mrx", std::string(130, 'a')}), 1);
  EXPECT_EQ(s.log_trace_start({"mrx", "a", "b", std::string(130, 'c')}), 1);
  // The refusal comes before the log file is opened, so not even an empty file is left.
  EXPECT_FALSE(kit::exists(tree.log + "/oplog"));
}

TEST_F(MrxLib, DebugTraceSectionsAndRecords) {
  using qlx::mrx::trace_section;
  // The program name is not part of the list. No arguments at all means the collector started by a
  // report.
  EXPECT_EQ(trace_section({}), "TRACE_RESOURCE_CHILD");
  EXPECT_EQ(trace_section({"QLXend"}), "TRACE_QLX_END");
  EXPECT_EQ(trace_section({"syslog", "forwarding"}), "TRACE_SYSLOG_PARENT");
  EXPECT_EQ(trace_section({"syslog", "machine"}), "TRACE_MACHINE_INFO");
  EXPECT_EQ(trace_section({"resource", "report"}), "TRACE_RESOURCE_PARENT");
  // The whole list of words has to match; one word more and the general section is used.
  EXPECT_EQ(trace_section({"resource", "report", "x"}), "TRACE");
  EXPECT_EQ(trace_section({"test"}), "TRACE");

  // The settings give the name without its ending; ".trc" is added by the trace.
  tree.put(tree.config, "mrx_set.ini",
           "[TRACE_QLX_END]\ntrace_file_name=mrx_end\ntrace_max_size=2000\n");
  ASSERT_EQ(s.trc_init({"mrx", "QLXend"}), 0);
  s.trace("hello %d\n", 7);
  auto lines = mrxtest::lines_of(tree.log + "/mrx_end.trc");
  ASSERT_EQ(lines.size(), 1u);
  const std::string pid = std::to_string(::getpid());
  // The blanks on both sides make sure that the pid is a field of its own and not part of a longer
  // number.
  EXPECT_NE(lines[0].find(" " + pid + " "), std::string::npos) << lines[0];
  // Nine characters: the two that close the head of the record and the seven of "hello 7".
  EXPECT_EQ(lines[0].substr(lines[0].size() - 9), "):hello 7");

  // Defaults: mrx.trc.
  Session other(tree.dirs());
  // The settings have no section for this command, so the built-in file name is used and the call
  // still succeeds.
  ASSERT_EQ(other.trc_init({"mrx", "resource", "ip"}), 0);
  other.trace("x\n");
  EXPECT_TRUE(kit::exists(tree.log + "/mrx.trc"));

  qlx::sys::Dirs d = tree.dirs();
  d.log.clear();
  Session nolog(d);
  EXPECT_EQ(nolog.trc_init({"mrx"}), 1);
}

TEST_F(MrxLib, RegistrySlots) {
  EXPECT_EQ(s.write_pid(), 1);  // no registry
  tree.put(tree.data, "mrx_process_id", mrxtest::registry(2));
  const std::string reg = tree.data + "/mrx_process_id";
  const std::string pid = std::to_string(::getpid());
  // Slot 0 is taken by another pid and slot 1 is free. There is no PROCESS_START section yet, so
  // registering has to add it.
  tree.put(tree.data, "mrx_process_id",
           "[PROCESS_ID]\nmax_process_num=2\n0=4242\n1=\n[RUNNING_STATUS]\nresource_report=0\n");
  ASSERT_EQ(s.write_pid(), 0);
  EXPECT_EQ(qlx::GetPrivateProfileString("PROCESS_ID", "1", "?", reg), pid);
  // The slot's start mark: this process's own start, which QLXend checks before it signals.
  EXPECT_EQ(qlx::GetPrivateProfileString("PROCESS_START", "1", "?", reg),
            qlx::proc::start_mark(::getpid())->text());
  // Registering writes the mark of its own slot and does not invent one for the entry in slot 0.
  EXPECT_EQ(qlx::GetPrivateProfileString("PROCESS_START", "0", "?", reg), "?");
  // A process that is already registered gets no special treatment: it looks for another free
  // slot, and there is none.
  EXPECT_EQ(s.write_pid(), 1);  // all slots taken
  // Removal goes by this process's own pid, so 4242 in slot 0 stays.
  ASSERT_EQ(s.delete_pid(), 0);
  EXPECT_EQ(qlx::GetPrivateProfileString("PROCESS_ID", "1", "?", reg), "");
  EXPECT_EQ(qlx::GetPrivateProfileString("PROCESS_ID", "0", "?", reg), "4242");
  EXPECT_EQ(s.delete_pid(), 0);  // none: a warning only
  ASSERT_EQ(s.update_runstat("resource_report", "1"), 0);
  EXPECT_EQ(qlx::GetPrivateProfileInt("RUNNING_STATUS", "resource_report", -1, reg), 1);
}

TEST_F(MrxLib, AddressCheck) {
  for (const char* ok : {"192.0.2.1", "2001:db8::1", "::1", "10.0.0.255"})
    EXPECT_EQ(s.ip_check(ok), 0) << ok;
  // Names are not resolved, and the short form with three numbers, which inet_aton would accept,
  // is refused. So are a number above 255, an added port, a trailing blank and a letter that is no
  // hexadecimal digit.
  for (const char* bad : {"", "localhost", "192.0.2", "192.0.2.256", "1.2.3.4:514", "2001:db8::g",
                          "1.2.3.4 ", "a.b.c.d"})
    EXPECT_EQ(s.ip_check(bad), 1) << bad;
}

TEST_F(MrxLib, MountListFromDf) {
  const std::string out =
      "Filesystem     1024-blocks    Used Available Capacity Mounted on\n"
      "/dev/sda1        10000000 5000000   5000000      50% /\n"
      "tmpfs               1000       0      1000       0% /dev/shm\n"
      "/dev/sdb1          20000    1000     19000       5% /data with blank\n";
  // The heading line is dropped, and the sixth column is read to the end of the line, so a mount
  // point may contain blanks.
  EXPECT_EQ(qlx::mrx::parse_df(out),
            (std::vector<std::string>{"/", "/dev/shm", "/data with blank"}));

  mrxtest::install_standins(tree);
  tree.put(tree.root, "df.out", out);
  // Copied, because the pointer from getenv may become invalid once PATH is changed. The copy is
  // put back at the end for the tests that follow.
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (tree.root + "/standin:" + old_path).c_str(), 1);
  ::setenv("MRX_DF_OUTPUT", (tree.root + "/df.out").c_str(), 1);
  // exec_df finds df through PATH, where the directory of the script now comes first.
  EXPECT_EQ(s.exec_df(), 0);
  EXPECT_EQ(kit::read_file(tree.temp + "/mrx_df.tmp"), "/\n/dev/shm\n/data with blank\n");
  EXPECT_EQ(s.read_mount_list().size(), 3u);
  ::setenv("MRX_DF_EXIT", "1", 1);
  // The listing is still there, but an exit code other than 0 from df makes the whole call fail.
  EXPECT_EQ(s.exec_df(), 1);
  ::unsetenv("MRX_DF_EXIT");
  ::unsetenv("MRX_DF_OUTPUT");
  ::setenv("PATH", old_path.c_str(), 1);
}

class MrxSend : public MrxLib {
 protected:
  std::string ini(int port, const std::string& extra = "") {
    return tree.put(tree.config, "mrx_set.ini", mrxtest::settings(port, 0, extra));
  }
  std::string report(size_t size) {
    std::string data;
    // The letters run from a to z again and again, so a piece that is lost, doubled or out of
    // order changes the text and not just its length.
    for (size_t i = 0; i < size; ++i) data += static_cast<char>('a' + i % 26);
    tree.put(tree.temp, "mrx_resource.log", data);
    return data;
  }
};

TEST_F(MrxSend, HeaderThenTheWholeFileInPieces) {
  kit::TcpSink monitor;
  const std::string settings = ini(monitor.port());
  // Long enough to need more than one piece. With the 16 characters of the header, 2516 bytes must
  // arrive on one connection.
  const std::string data = report(2500);
  const std::string path = tree.temp + "/mrx_resource.log";
  ASSERT_EQ(s.data_send(settings, path), 0);
  ASSERT_TRUE(monitor.wait_for(1));
  EXPECT_EQ(monitor.received()[0], "92qyrgzbxl559532" + data);
  EXPECT_FALSE(kit::exists(path));  // sent: removed
}

TEST_F(MrxSend, NoMonitorRetriesOneSecondApartAndKeepsTheFile) {
  const int port = kit::free_port();
  const std::string settings =
      tree.put(tree.config, "mrx_set.ini",
               "[RESOURCE]\nip_address=127.0.0.1\nmrx_port=" + std::to_string(port) +
                   "\nconnect_timeout=2\nretry_num=3\n");
  report(10);
  // Opens the trace, from which the number of attempts is read below.
  s.trc_init({"mrx_resource", "test"});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.data_send(settings, tree.temp + "/mrx_resource.log"), 1);
  // Three attempts have two pauses of one second between them, so about 2000 ms pass; the limit is
  // a little lower to allow for the timer.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
  EXPECT_TRUE(kit::exists(tree.temp + "/mrx_resource.log"));
  const std::string trc = kit::read_file(tree.log + "/mrx.trc");
  for (const char* n : {"retry_cnt=1.", "retry_cnt=2.", "retry_cnt=3."})
    EXPECT_NE(trc.find(n), std::string::npos) << n;
  // retry_num is the total number of attempts, not the number that follow the first one.
  EXPECT_EQ(trc.find("retry_cnt=4."), std::string::npos);
  EXPECT_NE(trc.find("ERROR: connect() error, retry out."), std::string::npos);
}

// Each case has one setting that is missing or unusable while the rest would work. The report must
// be kept, since it is removed only after being sent. Port 70000 lies above 65535, the highest
// there is.
TEST_F(MrxSend, SettingFailures) {
  kit::TcpSink monitor;
  const std::string p = std::to_string(monitor.port());
  struct Case {
    const char* resource;
  } cases[] = {
      {"ip_address=2001:db8::1\nmrx_port=@\nretry_num=1\n"},  // IPv6 passes the check only
      {"ip_address=\nmrx_port=@\nretry_num=1\n"},
      {"ip_address=localhost\nmrx_port=@\nretry_num=1\n"},
      {"ip_address=127.0.0.1\nretry_num=1\n"},  // no port
      {"ip_address=127.0.0.1\nmrx_port=@\n"},   // no retry_num
      {"ip_address=127.0.0.1\nmrx_port=70000\nretry_num=1\n"},
  };
  s.trc_init({"mrx_resource", "test"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource);
    std::string r = c.resource;
    // The sink's port is known only at run time, so "@" marks its place in the table. The cases
    // without an "@" have no port or a fixed one.
    if (auto at = r.find('@'); at != std::string::npos) r.replace(at, 1, p);
    const std::string settings = tree.put(tree.config, "mrx_set.ini", "[RESOURCE]\n" + r);
    report(5);
    EXPECT_EQ(s.data_send(settings, tree.temp + "/mrx_resource.log"), 1);
    EXPECT_TRUE(kit::exists(tree.temp + "/mrx_resource.log"));
  }
  // Counted over the whole loop: a monitor was listening all the time, so these runs failed before
  // connecting and not because nobody answered.
  EXPECT_EQ(monitor.accepted(), 0u);
  EXPECT_NE(
      kit::read_file(tree.log + "/mrx.trc").find("WARNING: IPV6 is used, but it does not work."),
      std::string::npos);
}

}  // namespace
