// qlxsetup run by hand: list, set and setdefault on the settings files, the files' contents
// and identity afterwards, the programs it runs and the E0000 events of its failures.
#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/kit/kit.h"
#include "tests/tools/qlxsetup_fixture.h"

namespace {

using namespace std::chrono_literals;
using setuptest::identity;

class Qlxsetup : public testing::Test {
 protected:
  void SetUp() override { setuptest::install(t); }

  // Takes only the arguments; the program's path is put in front of them. Entries in extra replace
  // those of the tree's environment.
  kit::RunResult qlxsetup(std::vector<std::string> args, kit::Env extra = {}) {
    kit::RunOptions o;
    o.env = t.env();
    for (auto& [k, v] : extra) o.env[k] = v;
    o.deadline = 20s;
    args.insert(args.begin(), kit::program("qlxsetup"));
    return kit::run(args, o);
  }

  // The events that have arrived, once a marker written now has come through too.
  std::vector<std::string> events() {
    // The FIFO keeps the order of writing, so once the marker has arrived, the events of the runs
    // that ended before it are there too. The number keeps a second call from being satisfied by
    // the marker of the first. EXPECT is used because ASSERT cannot return from a function with a
    // result.
    const std::string marker = "I9999:marker " + std::to_string(++markers_);
    EXPECT_TRUE(setuptest::send_marker(t, marker));
    EXPECT_TRUE(ev.wait_for_line([&](const std::string& l) { return l == marker; }, 10s));
    std::vector<std::string> out;
    // The collector never forgets, so the result holds the events since the start of the test, not
    // since the last call. Markers of earlier calls are dropped by their common prefix.
    for (const auto& l : ev.lines())
      if (l.rfind("I9999:marker", 0) != 0) out.push_back(l);
    return out;
  }

  std::string file(const std::string& dir, const std::string& name) {
    return kit::read_file(dir + "/" + name);
  }

  // Names of the env_temp. files still in the temporary directory. A directory that cannot be
  // opened gives an empty list.
  std::vector<std::string> temp_leftovers() {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(t.temp.c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name).rfind("env_temp.", 0) == 0) names.push_back(e->d_name);
      ::closedir(d);
    }
    return names;
  }

  // Must stay in front of ev, which is built from t.pipe: members are initialised in the order of
  // declaration and destroyed in reverse, so the collector goes before the tree.
  kit::QlxTree t;
  kit::EventCollector ev{t.pipe};
  int markers_ = 0;
};

TEST_F(Qlxsetup, ListShowsEveryRowInTableOrder) {
  auto r = qlxsetup({"list"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, setuptest::kListed);
  EXPECT_TRUE(events().empty());
}

// The list is the run's product: a list that cannot be written is a failure, not exit 0.
TEST_F(Qlxsetup, ListThatCannotBeWrittenFails) {
  kit::RunOptions o;
  o.env = t.env();
  o.deadline = 20s;
  // The shell takes the program's path as $0, and exec puts the program in its place, so the exit
  // code is the program's own. Writing to /dev/full fails with errno 28 (ENOSPC).
  auto r = kit::run({"/bin/sh", "-c", "exec \"$0\" list >/dev/full", kit::program("qlxsetup")}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("E0000:failed to write the list, errno=28"), std::string::npos) << r.err;
  EXPECT_EQ(events(), std::vector<std::string>{"E0000:failed to write the list, errno=28"});
}

TEST_F(Qlxsetup, ListWithoutFilesShowsHashAndSendsOpenFailures) {
  ::unlink((t.config + "/timer_jobs").c_str());
  ::unlink((t.data + "/thermal_threshold").c_str());
  auto r = qlxsetup({"list"});
  EXPECT_EQ(r.exit_code, 0);
  // Rows whose file is gone show "#", while patrol/cpu and mrx/report come from files that are
  // still there and keep their values.
  for (const char* row : {"period/patrol=#\n", "period/devconf=#\n", "period/prognosis=#\n",
                          "period/prognocheck=#\n", "period/padiag=#\n", "period/mrxresource=#\n",
                          "thermal/threshold=#\n", "patrol/cpu=0\n", "mrx/report=1\n"})
    EXPECT_NE(r.out.find(row), std::string::npos) << row << r.out;
  // Six period rows are read from timer_jobs, yet its failure is expected once, not once per row.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "E0000:failed to open \"" + t.config + "/timer_jobs\", errno=2",
                          "E0000:failed to open \"" + t.data + "/thermal_threshold\", errno=2"}));
}

TEST_F(Qlxsetup, ListReadsValuesAsPatrolDoes) {
  // Values behind comment or empty lines, a header without a value, CR LF line ends, a
  // time limit that is not a plain number, enable outside [mrx], a thermal value that is
  // not a number.
  t.put(t.data, "pat_env0.ini",
        "[CPUDIAG_EXE]\n[CPUDIAG_TEST]\nx\n[MEMDIAG_EXE]\n# switch\n\noff\n[HDDDIAG_EXE]\r\nON\r\n"
        "[HDDDIAG_TIMEOUT]\n12abc\n");
  // "yes" is neither on nor off and gives "#", as do the missing [mem] and [hdd] and the [year]
  // without a value. The empty line below [time] is skipped, so the runtime is 60.
  t.put(t.data, "padiag.ini", "[cpu]\nyes\n[time]\n\n60\n[year]\n");
  t.put(t.data, "thermal_threshold", "hot");
  // The first enable stands before [mrx] and the second is a comment, so mrx/report has no value
  // and shows "#".
  t.put(t.config, "common.ini", "enable=1\n[mrx]\n#enable=2\nfacility=1\n");
  // Tabs and blanks both separate fields, and words after "start" do no harm. The last line has
  // too few fields to name a job and gives no row.
  t.put(t.config, "timer_jobs",
        "0 2 * * *\tpatrol\tstart\n0\t3 * * * padiag\tstart extra\n1 2 3\n");
  // In pat_env0.ini, [CPUDIAG_EXE] is followed directly by another header and gives "#".
  // [MEMDIAG_EXE] finds "off" behind a comment and an empty line and gives 0, the ON with a CR LF
  // end gives 1, and "12abc" is read as 12.
  auto r = qlxsetup({"list"});
  EXPECT_EQ(r.out,
            "period/patrol=0_2_*_*_*\nperiod/devconf=#\nperiod/prognosis=#\npatrol/cpu=#\n"
            "patrol/mem=0\npatrol/disk=1\npatrol/timeout=12\nperiod/prognocheck=#\n"
            "thermal/threshold=#\npadiag/cpu=#\npadiag/mem=#\npadiag/hdd=#\npadiag/runtime=60\n"
            "padiag/diaglevel=#\npadiag/year=#\nperiod/padiag=0_3_*_*_*\nperiod/mrxresource=#\n"
            "mrx/report=#\n");
}

TEST_F(Qlxsetup, SetRewritesTheFiles) {
  struct Case {
    std::vector<std::string> args;
    std::string dir, name;  // the file that changes
    std::string from, to;   // a part of it before and after ("" for no change)
    // The part after the bar follows the value below [CPUDIAG_EXE]: ON in the case that sets
    // patrol/cpu to 1, OFF in the others. A reload started before the file was written would show
    // OFF there too. The last case expects a reload although its file stays the same.
    std::string calls;      // what the stand-ins recorded
  } cases[] = {
      {{"period/patrol=0_3_*_*_*"},
       t.config,
       "timer_jobs",
       "0 2 * * * patrol\tstart\n",
       "0 3 * * * patrol\tstart\n",
       ""},
      {{"period/padiag=#"},
       t.config,
       "timer_jobs",
       "0 3 1 * * padiag\tstart\n",
       "# padiag\tstart\n",
       "padiag cancel\n"},
      {{"period/prognosis=0_5_*_*_1-5"},
       t.config,
       "timer_jobs",
       "#0 4 * * * prognosis\tstart\n",
       "0 5 * * 1-5 prognosis\tstart\n",
       ""},
      {{"patrol/cpu=1"},
       t.data,
       "pat_env0.ini",
       "[CPUDIAG_EXE]\nOFF\n",
       "[CPUDIAG_EXE]\nON\n",
       "patrol reload|cpu=ON\n"},
      {{"patrol/disk="},
       t.data,
       "pat_env0.ini",
       "[HDDDIAG_EXE]\non\n",
       "[HDDDIAG_EXE]\nOFF\n",
       "patrol reload|cpu=OFF\n"},
      {{"patrol/timeout=20"},
       t.data,
       "pat_env0.ini",
       "[CPUDIAG_TIMEOUT]\n45\n[MEMDIAG_EXE]\nON\n[MEMDIAG_TEST]\nBMOVE\n[MEMDIAG_TIMEOUT]\n30\n"
       "[HDDDIAG_EXE]\non\n[HDDDIAG_TEST]\nsector\n[HDDDIAG_TIMEOUT]\n45\n",
       "[CPUDIAG_TIMEOUT]\n20\n[MEMDIAG_EXE]\nON\n[MEMDIAG_TEST]\nBMOVE\n[MEMDIAG_TIMEOUT]\n20\n"
       "[HDDDIAG_EXE]\non\n[HDDDIAG_TEST]\nsector\n[HDDDIAG_TIMEOUT]\n20\n",
       "patrol reload|cpu=OFF\n"},
      {{"padiag/cpu=0", "padiag/runtime=7200", "padiag/hdd=yes"},
       t.data,
       "padiag.ini",
       "[cpu]\non\n[mem]\noff\n[hdd]\nON\n[time]\n3600\n",
       "[cpu]\noff\n[mem]\noff\n[hdd]\noff\n[time]\n7200\n",
       "patrol reload|cpu=OFF\n"},
      {{"mrx/report=0"},
       t.config,
       "common.ini",
       "[qlxd]\nenable=9\n[mrx]\n; monitor messages\nenable = 1\n",
       "[qlxd]\nenable=9\n[mrx]\n; monitor messages\nenable=0\n",
       ""},
      {{"thermal/threshold=080"}, t.data, "thermal_threshold", "75", "80", ""},
      // the last value of a row wins; a key not in the table is ignored
      {{"nosuch=1", "patrol/mem=0", "patrol/mem=1x", "period/patrolx=1_1_1_1_1"},
       t.data,
       "pat_env0.ini",
       "",
       "",
       "patrol reload|cpu=OFF\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    setuptest::install(t);
    ::unlink((t.temp + "/standin.log").c_str());
    const std::string path = c.dir + "/" + c.name;
    const std::string before = kit::read_file(path);
    // Has to be taken after the install and before the run, or the comparison below would measure
    // the wrong change.
    const auto id = identity(path);
    std::vector<std::string> args{"set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = qlxsetup(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    std::string expected = before;
    if (!c.from.empty()) {
      // Catches a case whose text is not in the installed file; replace would throw on npos.
      ASSERT_NE(expected.find(c.from), std::string::npos);
      expected.replace(expected.find(c.from), c.from.size(), c.to);
    }
    EXPECT_EQ(kit::read_file(path), expected);
    const auto now = identity(path);
    // A rename brings in a new file with a mode of its own, so the old mode has to be carried over
    // to it.
    EXPECT_EQ(now.mode, id.mode);
    if (c.from.empty()) {
      EXPECT_EQ(now, id) << "an unchanged file is not rewritten";
    } else if (c.name == "timer_jobs") {
      EXPECT_NE(now.ino, id.ino) << "timer_jobs is replaced by a rename";
    } else {
      EXPECT_EQ(now.ino, id.ino) << "the file keeps its identity";
    }
    EXPECT_EQ(setuptest::standin_calls(t), c.calls);
    EXPECT_TRUE(temp_leftovers().empty());
  }
  // Checked once for all cases, so the unknown keys of the last one must not have caused an event
  // either.
  EXPECT_TRUE(events().empty());
}

TEST_F(Qlxsetup, SetThenListShowsTheNewValues) {
  auto r = qlxsetup({"set", "patrol/cpu=1", "period/patrol=15_*/2_*_*_*", "thermal/threshold=abc",
                     "padiag/year=2027", "mrx/report=0"});
  EXPECT_EQ(r.exit_code, 0);
  // "abc" is not a number. It removes the threshold file instead of being refused, and the row
  // then shows "#".
  EXPECT_FALSE(kit::exists(t.data + "/thermal_threshold"));
  // The expected list is the installed one with only the five rows replaced, so a change to any
  // other row fails the comparison.
  std::string expected = setuptest::kListed;
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"patrol/cpu=0", "patrol/cpu=1"},
           {"period/patrol=0_2_*_*_*", "period/patrol=15_*/2_*_*_*"},
           {"thermal/threshold=75", "thermal/threshold=#"},
           {"padiag/year=2026", "padiag/year=2027"},
           {"mrx/report=1", "mrx/report=0"}})
    expected.replace(expected.find(from), from.size(), to);
  // thermal_threshold is gone: list says so with its open failure
  EXPECT_EQ(qlxsetup({"list"}).out, expected);
  EXPECT_EQ(events(), std::vector<std::string>{"E0000:failed to open \"" + t.data +
                                               "/thermal_threshold\", errno=2"});
  // a threshold is written without a line feed, and the file comes back
  qlxsetup({"set", "thermal/threshold=64"});
  EXPECT_EQ(file(t.data, "thermal_threshold"), "64");
}

TEST_F(Qlxsetup, SetKeepsHeadersAndSkipsCommentLines) {
  t.put(t.data, "pat_env0.ini",
        "[CPUDIAG_EXE]\n[CPUDIAG_TEST]\nx\n[MEMDIAG_EXE]\n# switch\n\nON\n[HDDDIAG_EXE]");
  // Covers three places for a value: a new line between two adjacent headers, an existing value
  // behind comment and empty lines, and a last header without a line feed, which needs one before
  // the value.
  qlxsetup({"set", "patrol/cpu=1", "patrol/mem=0", "patrol/disk=1"});
  EXPECT_EQ(
      file(t.data, "pat_env0.ini"),
      "[CPUDIAG_EXE]\nON\n[CPUDIAG_TEST]\nx\n[MEMDIAG_EXE]\n# switch\n\nOFF\n[HDDDIAG_EXE]\nON\n");
}

TEST_F(Qlxsetup, BadValuesAreRefusedAndChangeNothing) {
  // The order matters: the checks at the end pick entries 0 and 8 by index, so new values belong
  // at the end.
  const std::vector<std::string> bad = {
      "period/patrol=0_3_*_*",           // four fields
      "period/patrol=0_3_*_*_*_*",       // six
      "period/patrol=0_3__*_*",          // an empty field
      "period/patrol=0;reboot_3_*_*_*",  // not a time field
      "period/padiag=#0_3_*_*_*",        // neither times nor "#"
      "period/devconf=0 3 * * *",        // blanks instead of "_"
      "patrol/timeout=abc",
      "patrol/timeout=",
      "padiag/year=20\n[cpu]\non",  // would add lines to the file
      "mrx/report=1\r",
      "padiag/diaglevel=#3",    // would be read as a comment line
      "padiag/runtime=[time]",  // would be read as a header
      "thermal/threshold=99999999999",
      "padiag/runtime=" + std::string(2048, '1'),
  };
  // The identities are taken before the first run, to show that a refused value does not even
  // cause a rewrite with the same content.
  std::vector<std::pair<std::string, setuptest::Identity>> files;
  for (auto [dir, name] : {std::pair{t.config, "timer_jobs"},
                           {t.data, "pat_env0.ini"},
                           {t.data, "padiag.ini"},
                           {t.config, "common.ini"},
                           {t.data, "thermal_threshold"}})
    files.push_back({dir + "/" + name, identity(dir + "/" + name)});
  for (const auto& arg : bad) {
    auto r = qlxsetup({"set", arg});
    // A refused value does not change the exit code; it is told only through stderr and the event.
    EXPECT_EQ(r.exit_code, 0) << arg;
    EXPECT_NE(r.err.find("E0000:invalid setting"), std::string::npos) << arg << r.err;
  }
  for (const auto& [path, id] : files) EXPECT_EQ(identity(path), id) << path;
  EXPECT_EQ(qlxsetup({"list"}).out, setuptest::kListed);
  EXPECT_EQ(setuptest::standin_calls(t), "") << "nothing changed, nothing to reload";
  auto got = events();
  // One event per refused value, in the order of the runs. The size has to be right before the
  // entries are picked by index.
  ASSERT_EQ(got.size(), bad.size());
  EXPECT_EQ(got[0], "E0000:invalid setting \"period/patrol=0_3_*_*\", nothing changed");
  // the event stays one line
  EXPECT_EQ(got[8], "E0000:invalid setting \"padiag/year=20 [cpu] on\", nothing changed");
}

TEST_F(Qlxsetup, ProgramFailuresAreEvents) {
  kit::write_file(t.temp + "/patrol.rc", "3");
  kit::write_file(t.temp + "/padiag.rc", "1");
  auto r = qlxsetup({"set", "padiag/cpu=1", "period/padiag=#"});
  EXPECT_EQ(r.exit_code, 0);
  // The failed reload does not keep the cancel from being run.
  EXPECT_EQ(setuptest::standin_calls(t), "patrol reload|cpu=OFF\npadiag cancel\n");
  ::unlink((t.bin + "/padiag").c_str());
  // The job is already switched off by the first run, yet the cancel is tried again. With the
  // program gone the event has code=-1 and errno=2 (ENOENT), which tells a program that did not
  // start from one that ended with an error.
  qlxsetup({"set", "period/padiag=#"});
  EXPECT_EQ(events(),
            (std::vector<std::string>{
                "E0000:failed to execute \"" + t.bin + "/patrol reload\" code=3 errno=0",
                "E0000:failed to execute \"" + t.bin + "/padiag cancel\" code=1 errno=0",
                "E0000:failed to execute \"" + t.bin + "/padiag cancel\" code=-1 errno=2"}));
}

TEST_F(Qlxsetup, UnwritableFileIsReportedAndLeftAlone) {
  // File modes do not stop root, so each kind of user needs a different obstacle.
  if (::geteuid() == 0) {
    // root writes anyway; a directory in place of the temporary directory stops the copy
    ::rmdir(t.temp.c_str());
    kit::write_file(t.temp, "not a directory");
  } else {
    ::chmod((t.data + "/padiag.ini").c_str(), 0444);
  }
  const std::string before = file(t.data, "padiag.ini");
  qlxsetup({"set", "padiag/cpu=0"});
  EXPECT_EQ(file(t.data, "padiag.ini"), before);
  auto got = events();
  ASSERT_EQ(got.size(), 1u);
  // The two obstacles make different steps fail, so only the common start of the message is
  // compared.
  EXPECT_EQ(got[0].rfind("E0000:failed to ", 0), 0u) << got[0];
}

TEST_F(Qlxsetup, SetdefaultPutsTheInstalledCopiesBack) {
  // Only these two files get an installed copy, with content that differs from the current one.
  t.put(t.data, "pat_env0.ini.org", "[CPUDIAG_EXE]\nON\n");
  t.put(t.config, "timer_jobs.org", "0 1 * * * patrol\tstart\n");
  // Taken before the run: pat_env0.ini has to keep its inode, while for timer_jobs only the mode
  // is compared.
  const auto pat_id = identity(t.data + "/pat_env0.ini");
  const auto timer_id = identity(t.config + "/timer_jobs");
  auto r = qlxsetup({"setdefault"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(file(t.data, "pat_env0.ini"), "[CPUDIAG_EXE]\nON\n");
  EXPECT_EQ(identity(t.data + "/pat_env0.ini").ino, pat_id.ino);
  EXPECT_EQ(identity(t.data + "/pat_env0.ini").mode, 0600u);
  EXPECT_EQ(file(t.config, "timer_jobs"), "0 1 * * * patrol\tstart\n");
  EXPECT_EQ(identity(t.config + "/timer_jobs").mode, timer_id.mode);
  // padiag.ini has no installed copy: reported, left as it is
  EXPECT_EQ(file(t.data, "padiag.ini"), setuptest::kPadiag);
  // cpu=ON comes from the installed copy, so the reload ran after the copy was in place.
  EXPECT_EQ(setuptest::standin_calls(t), "patrol reload|cpu=ON\n");
  EXPECT_EQ(events(), std::vector<std::string>{"E0000:failed to replace file.(src=\"" + t.data +
                                               "/padiag.ini.org\", dst=\"" + t.data +
                                               "/padiag.ini\"). code=-1 errno=2"});
}

TEST_F(Qlxsetup, CommandWordAndEnvironment) {
  // Without a command word, or with QLX_PN set, even to an empty value, the exit code is 1. An
  // unknown word, or a known one in capitals, ends with 0 and does nothing.
  struct Case {
    std::vector<std::string> args;
    kit::Env env;
    int code;
  } cases[] = {
      {{}, {}, 1},
      {{"list"}, {{"QLX_PN", "1"}}, 1},
      {{"set", "patrol/cpu=1"}, {{"QLX_PN", ""}}, 1},
      {{"bogus", "patrol/cpu=1"}, {}, 0},
      {{"LIST"}, {}, 0},
  };
  for (const auto& c : cases) {
    auto r = qlxsetup(c.args, c.env);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, "");
  }
  // Two of the cases carry a valid patrol/cpu=1, so an unchanged file shows that neither of them
  // was carried out.
  EXPECT_EQ(file(t.data, "pat_env0.ini"), setuptest::kPatEnv);
  EXPECT_EQ(setuptest::standin_calls(t), "");
  EXPECT_TRUE(events().empty());
}

TEST_F(Qlxsetup, DefaultsWithoutTheDirectoryVariables) {
  // Without QLX_data and the others, the installed directories are used; in a test tree
  // they do not exist, so list reports them and shows nothing.
  kit::Env env{{"PATH", "/usr/bin:/bin"}, {"QLX_PIPE", t.pipe}};
  kit::RunOptions o;
  o.env = env;
  // The environment holds only PATH and QLX_PIPE; the pipe is kept so that the events still reach
  // the collector.
  auto r = kit::run({kit::program("qlxsetup"), "list"}, o);
  EXPECT_EQ(r.exit_code, 0);
  if (kit::exists("/var/opt/ZNPKqlx")) GTEST_SKIP() << "an installed QLX is on this host";
  EXPECT_NE(r.out.find("period/patrol=#\n"), std::string::npos);
  auto got = events();
  ASSERT_FALSE(got.empty());
  // Only the first event is compared, since the other settings files may be reported after it.
  EXPECT_EQ(got.front(), "E0000:failed to open \"/var/opt/ZNPKqlx/config/timer_jobs\", errno=2");
}

}  // namespace
