// mrx run as a program in a temporary QLX tree (stand-in df, stand-in or real mrx_resource,
// loopback monitor), and its syslog answers in-process against test configuration files.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ini.h"
#include "common/proc_identity.h"
#include "monitor/mrx.h"
#include "tests/kit/kill_at.h"
#include "tests/kit/kit.h"
#include "tests/kit/small_tmpfs.h"
#include "tests/kit/tcp_sink.h"
#include "tests/monitor/fixture.h"

namespace {

using mrxtest::lines_of;

// Sets variables of this process for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // no longer be good afterwards. An empty optional records that the variable was not set, which
  // is different from one set to an empty string.
  explicit ScopedEnv(const kit::Env& env) {
    for (const auto& [k, v] : env) {
      const char* old = std::getenv(k.c_str());
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
  // Variables that had a value get it back and those that had none are removed, so code that asks
  // whether a variable exists sees the same answer as before.
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// GoogleTest builds a new fixture for each test, so settings, registry and logs are not carried
// from one test to the next. A run is judged by its exit code, its standard output, the last
// operation log line, the trace and what it left in the two INI files.
class Mrx : public ::testing::Test {
 protected:
  // The settings name a free port, so a run that tries to send finds no monitor there. Tests that
  // need one write mrx_set.ini again with the port of their TcpSink.
  void SetUp() override {
    mrxtest::install_standins(tree);
    tree.put(tree.config, "mrx_set.ini", mrxtest::settings(kit::free_port()));
    tree.put(tree.data, "mrx_process_id", mrxtest::registry());
    tree.install_program("mrx");
    df({"/", "/var"});
  }
  // The stand-in df's listing of these mount points.
  void df(const std::vector<std::string>& points) {
    // The layout is that of the POSIX df listing: one heading line, then rows whose sixth column
    // is the mount point. The numbers are the same in each row because these tests look at the
    // mount points.
    std::string out = "Filesystem     1024-blocks    Used Available Capacity Mounted on\n";
    for (const auto& p : points)
      out += "/dev/x            1000     500       500      50% " + p + "\n";
    // Calling df() again in the middle of a test replaces the listing, which is how a test mounts
    // or unmounts something between two runs.
    tree.put(tree.root, "df.out", out);
  }
  // MRX_DF_OUTPUT is set last, so it wins over an entry of that name in extra. Other variables,
  // such as MRX_DF_EXIT, are handed on through extra to change what the df script does for one
  // run.
  kit::Env env(const kit::Env& extra = {}) {
    kit::Env e = mrxtest::env_of(tree, extra);
    e["MRX_DF_OUTPUT"] = tree.root + "/df.out";
    return e;
  }
  // Waits for the program to end, for at most 60 seconds, so files can be checked as soon as it
  // returns. The program is started by its full path in the tree, yet the log lines show plain
  // "mrx", since the directory is cut off there.
  kit::RunResult mrx(const std::vector<std::string>& args, const kit::Env& extra = {}) {
    std::vector<std::string> argv{tree.bin + "/mrx"};
    argv.insert(argv.end(), args.begin(), args.end());
    kit::RunOptions o;
    o.env = env(extra);
    o.deadline = std::chrono::seconds(60);
    return kit::run(argv, o);
  }
  std::string ini() const { return tree.config + "/mrx_set.ini"; }
  std::string reg() const { return tree.data + "/mrx_process_id"; }
  std::string get(const char* section, const char* key) const {
    return qlx::GetPrivateProfileString(section, key, "<none>", ini());
  }
  std::string trace() const { return kit::read_file(tree.log + "/mrx.trc"); }
  // Searches the whole trace, which grows over the runs of one test. A text that an earlier run
  // already wrote would therefore match again, so look for one that belongs to the run being
  // checked.
  bool traced(const std::string& text) const { return trace().find(text) != std::string::npos; }
  // Without a log the answer is an empty string, so the comparison fails in the normal way and
  // back() is not called on an empty vector.
  std::string last_log_line() const {
    auto l = mrxtest::oplog(tree);
    return l.empty() ? "" : l.back();
  }
  // Every registry slot is free again.
  bool registry_empty() const {
    // Looks at slots 0 to 3, whatever size the registry was written with. A slot that is missing
    // altogether reads as "?" and counts as not free.
    for (int i = 0; i < 4; ++i)
      if (qlx::GetPrivateProfileString("PROCESS_ID", std::to_string(i), "?", reg()) != "")
        return false;
    return true;
  }

  kit::QlxTree tree;
};

// The argc in the messages counts the program name too: "resource set cpu" is three words, so
// argc=4. In the log line the first two words stand inside the brackets and the remaining ones
// follow the result in parentheses, as in "[mrx resource set] FAIL ( cpu maybe)".
TEST_F(Mrx, RefusedCommandLines) {
  // The trace text is given without its line break, which the loop adds, so the match must reach
  // the end of the line. The log text is compared whole, with the time already taken off by
  // oplog().
  struct Case {
    std::vector<std::string> args;
    std::string trace, log;
  } cases[] = {
      {{}, "ERROR: parameter count error(argc=1). ", "[mrx] FAIL"},
      {{"resource"},
       "ERROR: Nothing 3rdParameter Error(argv=resource, argc=2).",
       "[mrx resource] FAIL"},
      {{"resource", "set", "cpu", "maybe"},
       "ERROR: parameter error(Not on/off, maybe).",
       "[mrx resource set] FAIL ( cpu maybe)"},
      {{"resource", "set", "disk", "on"},
       "ERROR: parameter error(Device Not Supported, disk).",
       "[mrx resource set] FAIL ( disk on)"},
      {{"resource", "set", "cpu"},
       "ERROR: parameter count error(argv=resource set, argc=4).",
       "[mrx resource set] FAIL ( cpu)"},
      {{"resource", "ip", "x"},
       "ERROR: parameter count error(argv=resource ip, argc=4).",
       "[mrx resource ip] FAIL ( x)"},
      {{"resource", "enable", "192.0.2"},
       "ERROR: mrx_ip_check() error(192.0.2).",
       "[mrx resource enable] FAIL ( 192.0.2)"},
      {{"resource", "other"},
       "ERROR: parameter error(Not Supported Parameter, resource other).",
       "[mrx resource other] FAIL"},
      {{"bogus"}, "ERROR: parameter error(Not Supported Parameter, bogus).", "[mrx bogus] FAIL"},
      {{"QLXstart", "x"},
       "ERROR: parameter count error(argv=QLXstart, argc=3).",
       "[mrx QLXstart x] FAIL"},
      {{"syslog", "set", "1", "2", "3", "4", "5"},
       "ERROR: parameter count error(argv=syslog set, argc=8).",
       "[mrx syslog set] FAIL ( 1 2 3 4 5)"},
  };
  // The cases share one tree, so a slot left taken by one refused run would show in the registry
  // check right after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    auto r = mrx(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(traced(c.trace + "\n")) << trace();
    EXPECT_EQ(last_log_line(), c.log);
    EXPECT_TRUE(registry_empty());
  }
}

// Exit code 10 goes with the word UNSUPPORTED, and it is returned whether or not further arguments
// follow. A bare "vdk" is a plain failure with code 1, while "vdk status" is a known but
// unsupported command.
TEST_F(Mrx, UnsupportedVersionAndStart) {
  auto r = mrx({"syslog", "enable"});
  EXPECT_EQ(r.exit_code, 10);
  EXPECT_EQ(last_log_line(), "[mrx syslog enable] UNSUPPORTED");
  r = mrx({"syslog", "disable", "192.0.2.1"});
  EXPECT_EQ(r.exit_code, 10);
  r = mrx({"syslog", "set", "a", "b"});
  EXPECT_EQ(r.exit_code, 10);
  EXPECT_EQ(last_log_line(), "[mrx syslog set] UNSUPPORTED ( a b)");
  // Taken after the syslog runs and compared after both vdk runs, so one extra line from either of
  // them would be noticed.
  const size_t lines = mrxtest::oplog(tree).size();
  r = mrx({"vdk", "status"});
  EXPECT_EQ(r.exit_code, 10);
  r = mrx({"vdk"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(mrxtest::oplog(tree).size(), lines);  // vdk writes no log line
  r = mrx({"QLXstart"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(last_log_line(), "[mrx QLXstart] OK");
  EXPECT_TRUE(registry_empty());

  // version: no settings file, and only the three directories the trace needs.
  ::unlink(ini().c_str());
  // This goes round the mrx() helper, which would hand over the full environment. Here the program
  // must manage with exactly three variables.
  kit::RunOptions o;
  o.env = {{"QLX_config", tree.config}, {"QLX_log", tree.log}, {"QLX_temp", tree.temp}};
  // The further word "extra" does not turn the command into an error; the version is printed as
  // usual.
  auto v = kit::run({tree.bin + "/mrx", "version", "extra"}, o);
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "3.6.1-100407162353\n");
  // Taking away one of the three directories is enough to make even "version" fail.
  o.env.erase("QLX_temp");
  EXPECT_EQ(kit::run({tree.bin + "/mrx", "version"}, o).exit_code, 1);
}

// Takes away one precondition after another: an environment variable, the settings file, then the
// registry. The order matters, because the middle step removes the file that tells where to log
// and the last step has to put it back.
TEST_F(Mrx, IncompleteEnvironment) {
  auto e = env();
  e.erase("QLX_update");
  kit::RunOptions o;
  o.env = e;
  // The failure appears both in the trace and in the log, so those two can be opened without
  // QLX_update, and the missing variable is reported through them.
  auto r = kit::run({tree.bin + "/mrx", "resource", "ip"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(traced("ERROR: getenv() error(QLX_update).\n"));
  EXPECT_EQ(last_log_line(), "[mrx resource ip] FAIL");
  // No settings file: the log cannot be opened at all.
  ::unlink(ini().c_str());
  // Just the exit code is checked, since the last log line would still be the one from the run
  // before.
  EXPECT_EQ(mrx({"resource", "ip"}).exit_code, 1);
  // No registry: refused after the start line.
  tree.put(tree.config, "mrx_set.ini", mrxtest::settings(1));
  ::unlink(reg().c_str());
  // With the settings restored and the registry gone, the missing registry is what makes this run
  // fail, and the failure can be logged again.
  EXPECT_EQ(mrx({"QLXstart"}).exit_code, 1);
  EXPECT_EQ(last_log_line(), "[mrx QLXstart] FAIL");
}

// Each step starts from the settings the one before it left behind, so the steps cannot be
// reordered or run singly.
TEST_F(Mrx, ResourceAddressAndSwitch) {
  // An address given with "enable" is stored and the switch is set in the same run. The log note
  // carries the address.
  auto r = mrx({"resource", "enable", "192.0.2.7"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(get("RESOURCE", "ip_address"), "192.0.2.7");
  EXPECT_EQ(get("RESOURCE", "enable"), "1");
  EXPECT_EQ(last_log_line(), "[mrx resource enable] OK (192.0.2.7)");

  // The first output line is the switch and the second the address. On success the log shows
  // ENABLE or DISABLE where other commands write OK.
  r = mrx({"resource", "ip"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "enabled\n192.0.2.7\n");
  EXPECT_EQ(last_log_line(), "[mrx resource ip] ENABLE (192.0.2.7)");

  r = mrx({"resource", "disable"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(get("RESOURCE", "enable"), "0");
  EXPECT_EQ(last_log_line(), "[mrx resource disable] OK (192.0.2.7)");

  // Written past the program, since "resource enable" checks an address before it stores it. A
  // stored text that is no address is shown as NO_DATA and is not printed as it stands.
  qlx::WritePrivateProfileString("RESOURCE", "ip_address", "not-an-address", ini());
  r = mrx({"resource", "ip"});
  EXPECT_EQ(r.out, "disabled\nNO_DATA\n");
  EXPECT_EQ(last_log_line(), "[mrx resource ip] DISABLE (IP Address No Data)");

  std::string text = kit::read_file(ini());
  // 25 is the length of the text being replaced: 11 characters of "ip_address=" and 14 of
  // "not-an-address". The key stays in the file with an empty value. Should the text not be there,
  // replace() throws and the test stops.
  text.replace(text.find("ip_address=not-an-address"), 25, "ip_address=");
  kit::write_file(ini(), text);
  // Without an argument the command needs the stored address. As that is empty the run fails, and
  // the switch must still be 0, as the "disable" above left it.
  r = mrx({"resource", "enable"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(traced("ERROR: ipadress does not exist in inifile.\n"));
  EXPECT_EQ(last_log_line(), "[mrx resource enable] FAIL (IP Address No Data)");
  EXPECT_EQ(get("RESOURCE", "enable"), "0");

  ::unlink(ini().c_str());
  tree.put(tree.config, "mrx_set.ini", "");  // the log needs [MRX_LOG]: make it fail later
  for (const auto& args : std::vector<std::vector<std::string>>{{"resource", "ip"},
                                                                {"resource", "set", "cpu", "on"}}) {
    ::unlink(ini().c_str());
    EXPECT_EQ(mrx(args).exit_code, 1);
  }
}

// Covers the plain switches first, then the disks, whose state lives in the MOUNTnnn sections and
// is subject to a limit on how many may be on.
TEST_F(Mrx, ResourceSet) {
  EXPECT_EQ(mrx({"resource", "set", "cpu", "on"}).exit_code, 0);
  EXPECT_EQ(get("RESOURCE", "cpu"), "1");
  EXPECT_EQ(last_log_line(), "[mrx resource set] OK ( cpu on)");
  EXPECT_EQ(mrx({"resource", "set", "memory_virtual", "on"}).exit_code, 0);
  // Switched on first and off afterwards, so the 0 read below was really written by this run and
  // is not just the value the file began with.
  EXPECT_EQ(mrx({"resource", "set", "memory_virtual", "off"}).exit_code, 0);
  EXPECT_EQ(get("RESOURCE", "memory_virtual"), "0");

  // The table: / and /var on, /data off; at most two on.
  qlx::WritePrivateProfileString("MOUNT000", "name", "/", ini());
  qlx::WritePrivateProfileString("MOUNT000", "status", "1", ini());
  qlx::WritePrivateProfileString("MOUNT001", "name", "/var", ini());
  qlx::WritePrivateProfileString("MOUNT001", "status", "1", ini());
  qlx::WritePrivateProfileString("MOUNT002", "name", "/data", ini());
  qlx::WritePrivateProfileString("MOUNT002", "status", "0", ini());
  // The whole text is kept, so the refused command can be shown to have changed not a single byte.
  const std::string before = kit::read_file(ini());
  // Two disks are on already, and /data would be the third.
  auto r = mrx({"resource", "set", "disk./data", "on"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(traced("ERROR: the number of disk whose status is \"on\" is already max.\n"));
  EXPECT_EQ(kit::read_file(ini()), before);

  // Switching /var off brings the count from two to one, so the same command for /data that was
  // refused above now goes through.
  EXPECT_EQ(mrx({"resource", "set", "disk./var", "off"}).exit_code, 0);
  EXPECT_EQ(get("MOUNT001", "status"), "0");
  EXPECT_EQ(mrx({"resource", "set", "disk./data", "on"}).exit_code, 0);
  EXPECT_EQ(get("MOUNT002", "status"), "1");
  // "disk./" is the prefix "disk." followed by the mount point "/". The root can be switched by
  // name although "resource list" does not print it.
  EXPECT_EQ(mrx({"resource", "set", "disk./", "off"}).exit_code, 0);
  EXPECT_EQ(get("MOUNT000", "status"), "0");

  // By now /data alone is on, so the limit is not reached and the unknown mount point is the
  // reason for the refusal.
  r = mrx({"resource", "set", "disk./nowhere", "on"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(traced(
      "ERROR: specified disk does not exist in inifile. disk=/nowhere, inifile=" + ini() + ".\n"));
}

// Each listing first brings the table in line with df and then prints it. The status values seen
// here are empty for a free section, 0 for off, 1 for on and 2 for n/a. A section keeps its number
// while its mount point is in the table, so the printed order follows the sections, not df.
TEST_F(Mrx, ResourceListKeepsTheMountTable) {
  df({"/", "/var", "/data"});
  // Three mount points fill MOUNT000 to MOUNT002 in the order df gave them. The root takes a
  // section as well but gets no output line.
  auto r = mrx({"resource", "list"});
  ASSERT_EQ(r.exit_code, 0) << trace();
  EXPECT_EQ(r.out,
            "cpu                      off\n"
            "memory                   off\n"
            "disk./var                off\n"
            "disk./data               off\n"
            "memory_virtual           off\n");
  EXPECT_EQ(get("MOUNT000", "name"), "/");
  EXPECT_EQ(get("MOUNT002", "name"), "/data");
  EXPECT_EQ(get("MOUNT002", "status"), "0");
  EXPECT_EQ(get("MOUNT003", "status"), "");  // still free
  // The list taken from df stays in the temporary directory, one mount point to a line, with the
  // root included.
  EXPECT_EQ(kit::read_file(tree.temp + "/mrx_df.tmp"), "/\n/var\n/data\n");

  // /data on, then unmounted (a /data2 mounted meanwhile is another mount point): n/a;
  // /var off and unmounted: not_exist, not listed, its section free for /data2.
  ASSERT_EQ(mrx({"resource", "set", "disk./data", "on"}).exit_code, 0);
  ASSERT_EQ(mrx({"resource", "set", "cpu", "on"}).exit_code, 0);
  // "/data2" begins with "/data", so a comparison of prefixes would take /data for still mounted
  // and would not show n/a.
  df({"/", "/data2"});
  r = mrx({"resource", "list"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "cpu                      on\n"
            "memory                   off\n"
            "disk./data2              off\n"
            "disk./data               n/a\n"
            "memory_virtual           off\n");
  // /var was off, so its section MOUNT001 was given up and reused. /data was on, so MOUNT002 keeps
  // its name and the status changes from 1 to 2.
  EXPECT_EQ(get("MOUNT001", "name"), "/data2");
  EXPECT_EQ(get("MOUNT002", "status"), "2");

  // Mounted again: off. The table is full for a further mount point.
  df({"/", "/data2", "/data", "/x", "/y"});
  // The four sections now hold /, /data2, /data and /x, which leaves none for /y. That costs a
  // warning in the trace, not the run. /data comes back as off although it was on before it
  // vanished, so it has to be switched on again by hand.
  r = mrx({"resource", "list"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "cpu                      on\n"
            "memory                   off\n"
            "disk./data2              off\n"
            "disk./data               off\n"
            "disk./x                  off\n"
            "memory_virtual           off\n");
  EXPECT_TRUE(traced("WARNING: mount_point(/y) is not written into inifile.\n"));

  // A failing df: the run fails after the lines printed before it.
  r = mrx({"resource", "list"}, {{"MRX_DF_EXIT", "1"}});
  EXPECT_EQ(r.exit_code, 1);
  // The cpu and memory lines are printed before df is started, and they are not taken back when it
  // fails. A caller must look at the exit code, not at whether there was output.
  EXPECT_EQ(r.out, "cpu                      on\nmemory                   off\n");
  EXPECT_EQ(last_log_line(), "[mrx resource list] FAIL");
}

// Uses the real settings and registry from the source tree in place of the ones the fixture wrote,
// so a key that a command needs and that gets lost from those files shows up here.
TEST_F(Mrx, ShippedFilesServeTheCommands) {
  tree.put(tree.config, "mrx_set.ini",
           kit::read_file(kit::source_dir() + "/../monitor/mrx_set.ini"));
  tree.put(tree.data, "mrx_process_id",
           kit::read_file(kit::source_dir() + "/../monitor/mrx_process_id"));
  auto r = mrx({"resource", "ip"});
  EXPECT_EQ(r.exit_code, 0);
  // As installed, the monitoring is switched off and no usable address is stored.
  EXPECT_EQ(r.out, "disabled\nNO_DATA\n");
  EXPECT_EQ(mrx({"resource", "enable", "192.0.2.5"}).exit_code, 0);
  EXPECT_EQ(get("RESOURCE", "enable"), "1");
  df({"/", "/var"});
  r = mrx({"resource", "list"});
  EXPECT_EQ(r.exit_code, 0) << trace();
  EXPECT_NE(r.out.find("disk./var                off\n"), std::string::npos) << r.out;
  EXPECT_EQ(mrx({"resource", "set", "disk./var", "on"}).exit_code, 0);
  EXPECT_EQ(mrx({"QLXend"}).exit_code, 0);
  EXPECT_TRUE(kit::exists(tree.log + "/mrx_log"));
  // An empty value and not "?" means slot 15 exists, so the installed registry has room for at
  // least sixteen processes, counted from 0.
  EXPECT_EQ(qlx::GetPrivateProfileString("PROCESS_ID", "15", "?", reg()), "");
}

// The running flag in the registry decides whether a collector is started. mrx sets it, and ending
// the collector is what gives it back, so a script that does not clear it leaves the flag at 1.
TEST_F(Mrx, ResourceReportStartsTheCollectorOnce) {
  const std::string mark = tree.root + "/started";
  // The script writes to a second name and then moves the file into place. The waiting test
  // therefore cannot find the mark while it is still empty. "$#" records how many arguments the
  // collector was given.
  tree.install_script("mrx_resource", "printf 'args %s\\n' \"$#\" > " + mark + ".tmp; mv " + mark +
                                          ".tmp " + mark + "\n");
  // Switched off: nothing starts.
  qlx::WritePrivateProfileString("RESOURCE", "enable", "0", ini());
  // Being switched off is not an error: the run ends with 0 and leaves a warning in the trace. The
  // same holds below when another report is running.
  EXPECT_EQ(mrx({"resource", "report"}).exit_code, 0);
  EXPECT_TRUE(traced("WARNING: setting of resource-monitering is disable.\n"));
  // Another report running: nothing starts.
  qlx::WritePrivateProfileString("RESOURCE", "enable", "1", ini());
  qlx::WritePrivateProfileString("RUNNING_STATUS", "resource_report", "1", reg());
  EXPECT_EQ(mrx({"resource", "report"}).exit_code, 0);
  EXPECT_TRUE(traced("WARNING: other resource_report_process is now running.\n"));
  EXPECT_FALSE(kit::exists(mark));

  qlx::WritePrivateProfileString("RUNNING_STATUS", "resource_report", "0", reg());
  auto r = mrx({"resource", "report"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(last_log_line(), "[mrx resource report] OK");
  // mrx has ended but the flag is still 1, because it now belongs to the collector.
  EXPECT_EQ(qlx::GetPrivateProfileString("RUNNING_STATUS", "resource_report", "?", reg()), "1");
  // The report does not wait for the collector, so the mark may appear some time after mrx has
  // returned and has to be polled for.
  ASSERT_TRUE(kit::eventually([&] { return kit::exists(mark); }));
  EXPECT_EQ(kit::read_file(mark), "args 0\n");
  // The report's trace section.
  EXPECT_TRUE(kit::exists(tree.log + "/mrx.trc"));

  // Flag missing: an error.
  tree.put(tree.data, "mrx_process_id", "[PROCESS_ID]\nmax_process_num=2\n0=\n1=\n");
  // A missing flag is not read as 0. The registry written here has two free slots, so a lack of
  // slots is not what stops the run.
  EXPECT_EQ(mrx({"resource", "report"}).exit_code, 1);

  // A collector that cannot be started: the flag is given back.
  tree.put(tree.data, "mrx_process_id", mrxtest::registry());
  ::unlink((tree.bin + "/mrx_resource").c_str());
  EXPECT_EQ(mrx({"resource", "report"}).exit_code, 1);
  // errno 2 is ENOENT, the program file being absent. mrx learns of it and reports it under the
  // name of fork().
  EXPECT_TRUE(traced("ERROR: fork() error, errno=2\n"));
  // A flag left at 1 here would make later reports believe that a collector is running, and they
  // would start nothing.
  EXPECT_EQ(qlx::GetPrivateProfileString("RUNNING_STATUS", "resource_report", "?", reg()), "0");
}

// A report started while another is held at any of its system calls: the running flag is
// read and set under one hold of the registry lock, so exactly one of them starts the
// collector (the other finds the flag set, or cannot have the lock: it never finds it 0 too).
TEST_F(Mrx, ReportsAtOnceStartOneCollector) {
  // Every run syncs its registry writes: on a private tmpfs that costs nothing (when this
  // process may have a mount namespace of its own; otherwise the runs take longer).
  std::deque<kit::SmallTmpfs> fast;
  // The new mounts hide what SetUp put into these directories, so settings and registry are
  // written again below. The size is 16 << 20 bytes, which is 16 MiB for each. A deque can grow
  // without moving the mounts it already holds.
  if (kit::SmallTmpfs::available())
    for (const std::string& dir : {tree.config, tree.data, tree.log, tree.temp})
      fast.emplace_back(dir, 16 << 20);
  tree.put(tree.config, "mrx_set.ini", mrxtest::settings(kit::free_port()));
  tree.install_script("mrx_resource", "exit 0\n");
  tree.put(tree.data, "mrx_process_id", mrxtest::registry(16));
  // Counts the lines mrx writes to the trace for a started collector. The script itself does
  // nothing but exit, so it leaves no sign of its own.
  auto started = [&] {
    size_t n = 0;
    for (const auto& line : lines_of(tree.log + "/mrx.trc"))
      n += line.find("mrx_resource is started. pid=") != std::string::npos ? 1 : 0;
    return n;
  };
  // The run held at its calls is this process's own run of mrx, with the tree's variables.
  ScopedEnv scoped(env());
  // True when the held run holds one of the locks, which the other run would wait for.
  auto held_locks = [&] {
    // Tries the two lock files and also the registry and settings files themselves, because the
    // INI writer locks the file it changes. A path that does not exist yet cannot be locked and is
    // passed over.
    for (const std::string& path :
         {tree.temp + "/mrx_pidfile_lock.tmp", tree.temp + "/mrx_mrxini_lock.tmp", reg(), ini()}) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      // The file was opened afresh, so this lock conflicts with one held through another
      // descriptor. LOCK_NB makes the attempt return at once. If the probe gets the lock, the
      // close below gives it back.
      const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      ::close(fd);
      if (locked) return true;
    }
    return false;
  };
  // The number of starts the trace should show so far, which goes up by one per round however many
  // runs took part.
  size_t expected = 0;
  long interleaved = 0;
  qlx::WritePrivateProfileString("RUNNING_STATUS", "resource_report", "0", reg());
  // Captures nothing, as it is used both for the held run and in the forked child. Signal handling
  // is switched off since it runs inside copies of the test process, and its output goes to
  // /dev/null.
  auto report = [] {
    qlx::mrx::MrxOptions o;
    o.handle_signals = false;
    std::FILE* out = std::fopen("/dev/null", "w");
    return qlx::mrx::run_mrx({"mrx", "resource", "report"}, out, o);
  };
  // Round n holds a report at its nth system call, calls the first function while it stands still,
  // lets it run on and calls the second function with its result.
  const long runs = kit::hold_at_each_syscall(
      report,
      [&](long) {
        // The other run would wait for a lock whose holder cannot move, and would give up without
        // having tested anything, so such a round goes on without it.
        if (held_locks()) return;
        ++interleaved;
        // Text still buffered at the fork would exist in both processes and could be written
        // twice.
        std::fflush(nullptr);
        const pid_t other = ::fork();
        // Leaves with _exit so that the child does not go on into the rest of the test or remove
        // the tree, which belongs to the parent.
        if (other == 0) ::_exit(report());
        int st = 0;
        ASSERT_EQ(::waitpid(other, &st, 0), other);
        // Exit code 0 is expected both when this run started the collector and when it found the
        // flag set, so who started it is judged by the count in the trace alone.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << trace();
      },
      [&](long n, const kit::SyscallStop& r) {
        EXPECT_EQ(r.exit_code, 0) << "held at call " << n;
        // One more start than after the previous round. Two would mean that both runs read the
        // flag as 0, none that both left the work to the other.
        EXPECT_EQ(started(), ++expected) << "held at call " << n;
        // Takes the real count as the new base, so that one bad round is not reported again in all
        // the rounds after it.
        expected = started();
        // The script does not give the flag back, so without this the next round would start
        // nothing.
        qlx::WritePrivateProfileString("RUNNING_STATUS", "resource_report", "0", reg());
      });
  // Guards against a test that passes without testing: if the locks seemed held all the time, the
  // second run would not have been started. The line after it asks for at least one round that had
  // no second run.
  EXPECT_GT(interleaved, 20);
  EXPECT_GT(runs, interleaved);
}

TEST_F(Mrx, ResourceTestRunsTheRealCollector) {
  kit::TcpSink monitor;
  // The sink is created first, since its port has to be in the settings before mrx reads them.
  tree.put(tree.config, "mrx_set.ini", mrxtest::settings(monitor.port()));
  tree.install_program("mrx_resource");
  auto r = mrx({"resource", "test"});
  EXPECT_EQ(r.exit_code, 0) << trace();
  ASSERT_TRUE(monitor.wait_for(1));
  const std::string got = monitor.received()[0];
  // The first 16 characters are the header that goes out in front of the report.
  EXPECT_EQ(got.substr(0, 16), "92qyrgzbxl559532");
  // Nothing was switched on before this run, and the sections are sent all the same, with zeros in
  // them.
  EXPECT_NE(got.find("<CPU>\r\n0\r\n<VPAGE>\r\n0:0\r\n<DISK>\r\n0:0:0\r\n</DISK>\r\n"),
            std::string::npos);
  auto log = mrxtest::oplog(tree);
  // The lines are counted from the end of the log, and with fewer than four of them the
  // subtraction below would wrap round.
  ASSERT_GE(log.size(), 4u);
  // The collector's two lines lie between mrx's own start and end, which shows that "resource
  // test" waits for the collector, unlike "resource report".
  EXPECT_EQ(log[log.size() - 4], "[mrx resource test] start");
  EXPECT_EQ(log[log.size() - 3], "[mrx_resource test] start");
  EXPECT_EQ(log[log.size() - 2], "[mrx_resource test] OK");
  EXPECT_EQ(log[log.size() - 1], "[mrx resource test] OK");
  EXPECT_TRUE(registry_empty());

  // No monitor: the collector fails, and so does the test.
  tree.put(tree.config, "mrx_set.ini", mrxtest::settings(kit::free_port()));
  // The port is free, so the connection is refused. The collector's failure becomes the exit code
  // of mrx.
  r = mrx({"resource", "test"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(last_log_line(), "[mrx resource test] FAIL");
}

TEST_F(Mrx, ResourceReportSendsInTheBackground) {
  kit::TcpSink monitor;
  tree.put(tree.config, "mrx_set.ini", mrxtest::settings(monitor.port()));
  tree.install_program("mrx_resource");
  auto r = mrx({"resource", "report"});
  EXPECT_EQ(r.exit_code, 0) << trace();
  ASSERT_TRUE(monitor.wait_for(1, std::chrono::seconds(30)));
  // 24 characters are the 16 of the header and the 8 of "<TIME>" with its line break of two
  // characters.
  EXPECT_EQ(monitor.received()[0].substr(0, 24), "92qyrgzbxl559532<TIME>\r\n");
  // The collector gives the flag back and leaves the registry when it is done.
  ASSERT_TRUE(kit::eventually([&] {
    // Both are done by the collector after it has sent, at a time this test cannot know, so they
    // are polled for together.
    return qlx::GetPrivateProfileString("RUNNING_STATUS", "resource_report", "?", reg()) == "0" &&
           registry_empty();
  }));
  ASSERT_TRUE(kit::eventually([&] { return last_log_line() == "[mrx_resource] OK"; }));
  auto log = mrxtest::oplog(tree);
  // Searched for and not expected at a fixed place, because mrx and the background collector write
  // to the log independently and their lines may come in either order.
  EXPECT_NE(std::find(log.begin(), log.end(), "[mrx resource report] OK"), log.end());
}

TEST_F(Mrx, SigtermDuringResourceTest) {
  const std::string mark = tree.root + "/started";
  // The mark is made before exec, so once it exists the collector is known to be running. exec
  // puts sleep in the place of the shell, with the same pid.
  tree.install_script("mrx_resource", "touch " + mark + "\nexec sleep 30\n");
  kit::RunOptions o;
  o.env = env();
  kit::Background bg({tree.bin + "/mrx", "resource", "test"}, o);
  ASSERT_TRUE(kit::eventually([&] { return kit::exists(mark); }));
  bg.kill(SIGTERM);
  // The limit of 10 seconds is well below the 30 the collector sleeps, so an end in time shows
  // that mrx did not sit out the wait.
  auto r = bg.wait(std::chrono::seconds(10));
  ASSERT_TRUE(r);
  // Exit code 3 goes with the word CATCH_SIGNAL, so a run ended by a signal still closes its log
  // entry.
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(last_log_line(), "[mrx resource test] CATCH_SIGNAL");
  EXPECT_FALSE(registry_empty());  // the registration stays for QLXend
}

// QLXend signals the mrx processes that registered themselves, and never a process that
// took the pid a registration left behind.
TEST_F(Mrx, QlxEndStopsRegisteredMrxProcesses) {
  // Five slots: the real run takes 0, the three entries made below take 1 to 3, and slot 4 stays
  // free.
  tree.put(tree.data, "mrx_process_id", mrxtest::registry(5));
  // A real run that registered itself (slot 0): resource test waiting for its collector.
  const std::string started = tree.root + "/started";
  tree.install_script("mrx_resource", "touch " + started + "\nexec sleep 30\n");
  kit::RunOptions o;
  o.env = env();
  kit::Background registered({tree.bin + "/mrx", "resource", "test"}, o);
  ASSERT_TRUE(kit::eventually([&] { return kit::exists(started); }));
  // Processes that hold pids of registrations whose processes are gone: named like mrx
  // (entered without a start mark, or with the mark of the process that had the pid
  // before), and one with its own mark that is no mrx.
  tree.install_script("mrx_sleeper", "while :; do sleep 1; done\n");
  kit::Background unmarked({tree.bin + "/mrx_sleeper"}, o);
  kit::Background reused({tree.bin + "/mrx_sleeper"}, o);
  kit::Background not_mrx({"/bin/sleep", "30"}, o);
  for (kit::Background* b : {&unmarked, &reused}) {
    // Between fork and exec the child still bears the name of the test program. Waiting for the
    // script's name makes sure that the name alone would let it pass for mrx when QLXend looks.
    ASSERT_TRUE(kit::eventually([&] {
      return kit::read_file("/proc/" + std::to_string(b->pid()) + "/comm") == "mrx_sleeper\n";
    }));
  }
  auto earlier = qlx::proc::start_mark(reused.pid());
  ASSERT_TRUE(earlier);
  // One tick earlier is the smallest difference there can be, and it is enough to make the mark
  // that of another process with the same pid.
  earlier->ticks -= 1;
  // This mark is correct, so what must keep the process from being signalled is its name alone.
  auto sleep_start = qlx::proc::start_mark(not_mrx.pid());
  ASSERT_TRUE(sleep_start);
  const std::pair<pid_t, std::string> slots[] = {
      {unmarked.pid(), ""}, {reused.pid(), earlier->text()}, {not_mrx.pid(), sleep_start->text()}};
  for (size_t i = 0; i < 3; ++i) {
    // Slot 0 belongs to the real run, so entry i goes to slot i + 1.
    const std::string key = std::to_string(i + 1);
    qlx::WritePrivateProfileString("PROCESS_START", key, slots[i].second, reg());
    qlx::WritePrivateProfileString("PROCESS_ID", key, std::to_string(slots[i].first), reg());
  }
  // Set as if a report were under way, so that the check for 0 further down shows that QLXend
  // resets it.
  qlx::WritePrivateProfileString("RUNNING_STATUS", "resource_report", "1", reg());

  auto r = mrx({"QLXend"});
  EXPECT_EQ(r.exit_code, 0) << trace();
  EXPECT_EQ(last_log_line(), "[mrx QLXend] OK");
  auto ended = registered.wait(std::chrono::seconds(10));
  ASSERT_TRUE(ended);
  // The same code as in SigtermDuringResourceTest: the process was ended by SIGTERM and had time
  // to finish in order.
  EXPECT_EQ(ended->exit_code, 3);
  EXPECT_TRUE(traced("kill(" + std::to_string(registered.pid()) + ", SIGTERM) OK.\n"));
  EXPECT_TRUE(unmarked.running());
  EXPECT_TRUE(reused.running());
  EXPECT_TRUE(not_mrx.running());
  // The comma after the pid keeps a short pid from matching the beginning of a longer one, as 12
  // would in "kill(123,".
  for (const auto& [pid, mark] : slots)
    EXPECT_FALSE(traced("kill(" + std::to_string(pid) + ",")) << pid;
  // Slots are cleared for the processes that were left alone as well, so the stale entries are
  // gone afterwards.
  EXPECT_TRUE(registry_empty());
  EXPECT_EQ(qlx::GetPrivateProfileString("RUNNING_STATUS", "resource_report", "?", reg()), "0");
  EXPECT_TRUE(kit::exists(tree.log + "/mrx.trc"));

  // No max_process_num: a failure.
  tree.put(tree.data, "mrx_process_id", "[PROCESS_ID]\n0=\n1=\n");
  EXPECT_EQ(mrx({"QLXend"}).exit_code, 1);
}

// ---- syslog, in-process with test configuration files ----

class MrxSyslog : public ::testing::Test {
 protected:
  // These tests call run_mrx in this process because the list of syslog files is given through
  // MrxOptions. The directories are still read from the environment, so the QLX_ variables of the
  // tree are set here, and the others it offers are left out.
  void SetUp() override {
    tree.put(tree.config, "mrx_set.ini", mrxtest::settings(1));
    tree.put(tree.data, "mrx_process_id", mrxtest::registry());
    for (const auto& [k, v] : tree.env())
      if (k.rfind("QLX_", 0) == 0) ::setenv(k.c_str(), v.c_str(), 1);
    opts.handle_signals = false;
    // The order is the order of the search. The flag sets the two syslog-ng files, where addresses
    // stand in quotes, apart from syslog.conf, where they follow an "@".
    opts.syslog_conf = {{tree.root + "/etc/syslog-ng/syslog-ng.conf", true},
                        {tree.root + "/etc/syslog-ng.conf", true},
                        {tree.root + "/etc/syslog.conf", false}};
  }
  // The tree is gone after the test, and later tests in this process must not find its paths in
  // the environment.
  void TearDown() override {
    for (const auto& [k, v] : tree.env())
      if (k.rfind("QLX_", 0) == 0) ::unsetenv(k.c_str());
  }
  // Output and exit code of "mrx syslog ip".
  std::pair<std::string, int> ip() {
    std::FILE* f = std::tmpfile();
    int code = qlx::mrx::run_mrx({"mrx", "syslog", "ip"}, f, opts);
    // Goes back to the start to read what was written. C also demands such a call between writing
    // to a stream and reading from it.
    std::rewind(f);
    std::string out;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return {out, code};
  }
  kit::QlxTree tree;
  qlx::mrx::MrxOptions opts;
};

TEST_F(MrxSyslog, ForwardingAddress) {
  struct Case {
    const char* file;
    std::string text, out;
  } cases[] = {
      {"syslog.conf", "#ce \n*.* @192.0.2.10\n", "enabled\n192.0.2.10\n"},
      {"syslog.conf", "*.* @192.0.2.9\n#ce marker\n# *.* @192.0.2.8\n\n*.* @192.0.2.10 x\n",
       "enabled\n192.0.2.10\n"},
      {"syslog.conf", "*.* @192.0.2.9\n", "disabled\nNO_DATA\n"},  // no marker
      // A port makes the address an IPv6 candidate, which it is not.
      {"syslog.conf", "#ce \n*.* @192.0.2.10:514\n", "disabled\nNO_DATA\n"},
      {"syslog.conf", "#ce \n*.* @2001:0db8:0:0::0001\n", "enabled\n2001:db8::1\n"},
      {"syslog.conf", "#ce \n*.* @myhost\n*.* @192.0.2.11\n", "enabled\n192.0.2.11\n"},
      {"syslog-ng/syslog-ng.conf",
       "#ce \nsource s { };\ndestination d { udp(\"192.0.2.20\" port(514)); };\n",
       "enabled\n192.0.2.20\n"},
      {"syslog-ng.conf", "#ce \nlog { \"192.0.2.30\" };\ndestination d { udp(\"192.0.2.31\"); };\n",
       "enabled\n192.0.2.31\n"},
  };
  // Having no configuration is an answer and not a failure: the exit code is 0, as in the cases
  // below.
  EXPECT_EQ(ip(), std::make_pair(std::string("disabled\nNO_DATA\n"), 0));  // no file at all
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ::mkdir((tree.root + "/etc").c_str(), 0755);
    ::mkdir((tree.root + "/etc/syslog-ng").c_str(), 0755);
    // Removes what the previous case wrote, since a file left earlier in the search order would be
    // read in place of the new one.
    for (const char* f : {"syslog-ng/syslog-ng.conf", "syslog-ng.conf", "syslog.conf"})
      ::unlink((tree.root + "/etc/" + f).c_str());
    kit::write_file(tree.root + "/etc/" + c.file, c.text);
    EXPECT_EQ(ip(), std::make_pair(c.out, 0));
  }
  // The first existing file is the one read.
  kit::write_file(tree.root + "/etc/syslog-ng.conf", "no marker\n");
  // This file would give an address, but syslog-ng.conf comes before it in the list. Having no
  // marker there does not make the search move on.
  kit::write_file(tree.root + "/etc/syslog.conf", "#ce \n*.* @192.0.2.10\n");
  EXPECT_EQ(ip().first, "disabled\nNO_DATA\n");
  auto log = mrxtest::oplog(tree);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "[mrx syslog ip] OK");
}

TEST(MrxSyslogTest, TestMessageToSyslog) {
  if (!kit::PrivateSyslog::available()) GTEST_SKIP() << kit::PrivateSyslog::why_not();
  kit::PrivateSyslog syslog;
  kit::QlxTree tree;
  tree.put(tree.config, "mrx_set.ini", mrxtest::settings(1));
  tree.put(tree.data, "mrx_process_id", mrxtest::registry());
  // The facility is taken from this file, and the blanks round the equals sign do no harm.
  tree.put(tree.config, "common.ini", "[mrx]\nenable=0\nfacility = 5\n");
  tree.install_program("mrx");
  kit::RunOptions o;
  o.env = tree.env();
  auto r = syslog.run({tree.bin + "/mrx", "syslog", "test"}, o);
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_TRUE(syslog.wait_for(1));
  std::string d = syslog.received().at(0);
  // The number is facility times 8 plus severity: local5 is 16 + 5 = 21 and notice is 5, so 21 * 8
  // + 5 = 173.
  EXPECT_EQ(d.substr(0, 5), "<173>");  // local5 notice, whatever enable says
  EXPECT_NE(d.find("MRX::ZNPKqlx:mrxsyslogtest\n"), std::string::npos) << d;

  // With this file present its first line replaces the built-in text, and what follows the first
  // line is not sent.
  tree.put(tree.data, "mrx_test_log.dat", "operator test line\nsecond\n");
  r = syslog.run({tree.bin + "/mrx", "syslog", "test"}, o);
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_TRUE(syslog.wait_for(2));
  d = syslog.received().at(1);
  EXPECT_NE(d.find("MRX::ZNPKqlx:operator test line\n"), std::string::npos) << d;
  EXPECT_EQ(d.find("second"), std::string::npos);
}

}  // namespace
