// devconf_refresh and devconf_refresh_all end to end: a temporary tree with a real event
// FIFO, stand-in collector, analyzer and tree-creator steps, and the real PkgLister,
// TreeAssembler and cfgcompare.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>

#include "devconf/devconf_utl.h"
#include "tests/devconf/refresh_fixture.h"

using namespace std::chrono_literals;

namespace {

using namespace devconf_test;

using Refresh = RefreshTree;

TEST_F(Refresh, WholePipelineInstallsTheThreeFiles) {
  tree.put(tree.data, "devconf_cur.xml", "OLD CUR\n");
  // A link where a step INI copy goes is replaced, never written through.
  const std::string victim = tree.put(tree.root, "victim", "untouched\n");
  ASSERT_EQ(::symlink(victim.c_str(), (tree.temp + "/coll1.ini").c_str()), 0);
  auto r = refresh();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto ev = events_until();
  EXPECT_EQ(ev.front(), kI0204);
  EXPECT_EQ(ev.back(), kI0205);
  EXPECT_EQ(count(ev, kE0296), 0);
  EXPECT_EQ(count(ev, kI0216), 0);

  const std::string new_xml = data("devconf_new.xml");
  EXPECT_EQ(new_xml, data("devconf_new_tmp.xml"));
  EXPECT_TRUE(has(new_xml, "path=\"/SYSTEM/CPU#0\"")) << new_xml;
  EXPECT_TRUE(has(new_xml, "<dev type=\"bash\" id=\"3.2\"")) << new_xml;
  EXPECT_TRUE(has(new_xml, "<version module=\"devconf\" version=\"4.0-test\"/>")) << new_xml;
  // Without devconf_capturectl.xml the current file is the first comparison's output.
  EXPECT_EQ(data("devconf_cur.xml"), kit::read_file(tree.temp + "/devconf_merge_tmp.xml"));
  EXPECT_TRUE(has(data("devconf_cur.xml"), "SURPLUS"));
  EXPECT_EQ(data("devconf_save.xml"), "OLD CUR\n");

  auto f = final_progress(tree.data);
  ASSERT_EQ(f.size(), 9u);
  EXPECT_EQ(f[0], "\"100\"");
  EXPECT_EQ(f[4], "\"I0225:Renewal of composition information was completed.\"");
  EXPECT_EQ(f[6], "\"3\"");
  EXPECT_EQ(kit::read_file(tree.log + "/devconf_refresh_status.log"), "2\n");
  auto hist = lines_of(data("devconf_history.csv"));
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].rfind("\"completed\",", 0), 0u) << hist[0];
  EXPECT_EQ(hist[0].substr(hist[0].size() - 4), ",\"0\"");
  EXPECT_TRUE(has(data("devconf_process.csv"), "\"1\",\"update\","));
  EXPECT_TRUE(has(data("devconf_process.csv"), ",\"devconf_refresh\","));
  EXPECT_FALSE(kit::exists(tree.data + "/devconf_refresh_target.txt"));

  // The steps' arguments, the tree creator's definition file and the INI copies.
  const std::string log = steplog();
  EXPECT_TRUE(has(log, "coll1 -i " + tree.temp + "/coll1.ini\n")) << log;
  EXPECT_TRUE(has(log, "coll2 -i " + tree.temp + "/coll2.ini\n")) << log;
  EXPECT_TRUE(has(log, "treecreator -i " + tree.temp + "/treecreator.ini\n")) << log;
  EXPECT_FALSE(has(log, "output present")) << log;
  EXPECT_EQ(kit::read_file(victim), "untouched\n");
  struct stat st {};
  ASSERT_EQ(::lstat((tree.temp + "/coll1.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string tc = kit::read_file(tree.temp + "/treecreator.ini");
  EXPECT_TRUE(has(tc, "TREE_DEF_FILE_NAME=" + tree.update + "/treedef.xml\n")) << tc;
  EXPECT_TRUE(has(tc, "OUTPUT_FILE_NAME=" + tree.temp + "/devconf_tree.xml\n")) << tc;
}

TEST_F(Refresh, OutputsOfAnEarlierRunAreDeletedBeforeTheStepsRun) {
  ASSERT_EQ(refresh().exit_code, 0);
  ASSERT_TRUE(kit::exists(tree.temp + "/coll1.out"));
  ASSERT_TRUE(kit::exists(tree.temp + "/devconf_tree.xml"));
  ASSERT_EQ(refresh().exit_code, 0);
  const std::string log = steplog();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2 * 3 * 3) << log;  // 3 steps, 3 lines
  EXPECT_FALSE(has(log, "output present")) << log;
}

TEST_F(Refresh, StepEndsDecideTheUpdate) {
  struct Case {
    const char* program;
    const char* type;
    const char* keys;
    int want_rc;
    bool i0235;
  };
  // Exit code 2 counts only for a step of type exactly COLLECTOR; a step ended by a signal
  // or whose program cannot be started has failed.
  for (const Case& c : {Case{"coll2", "COLLECTOR", "STANDIN_EXIT=2\n", 0, true},
                        Case{"coll2", "ANALYZER", "STANDIN_EXIT=2\n", 1, false},
                        Case{"coll2", "COLL", "STANDIN_EXIT=2\n", 1, false},
                        Case{"coll2", "COLLECTOR", "STANDIN_KILL=KILL\n", 1, false},
                        Case{"coll2", "COLLECTOR", "STANDIN_EXIT=1\n", 1, false},
                        Case{"nosuchstep", "COLLECTOR", "", 1, false}}) {
    SCOPED_TRACE(std::string(c.program) + " " + c.type + " " + c.keys);
    std::string table = kTable;
    table.replace(table.find("coll2,coll2.ini,COLLECTOR"), 25,
                  std::string(c.program) + ",coll2.ini," + c.type);
    tree.put(tree.config, "devconf_refresh.ini", table);
    collector_ini("coll2", c.keys);
    auto [r, ev] = update();
    EXPECT_EQ(r.exit_code, c.want_rc) << r.err;
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(count(ev, kI0235), c.i0235 ? 1 : 0);
    EXPECT_EQ(count(ev, kE0296), c.want_rc == 0 ? 0 : 1);
    EXPECT_EQ(ev.back(), kI0205);
    // A failed update goes no further than the failing step.
    EXPECT_EQ(has(steplog(), "treecreator pid"), c.want_rc == 0);
    ::unlink((tree.log + "/standin_steps.log").c_str());
  }
}

TEST_F(Refresh, StepPastItsTimeOutGetsTermThenKill) {
  tree.put(tree.data, "devconf_cur.xml", "OLD CUR\n");
  // Three seconds: time for the step to show its pid and set its trap before the SIGTERM.
  tree.put(tree.config, "devconf_refresh.ini", "3,10,1,,coll1,coll1.ini,COLLECTOR\n");
  collector_ini("coll1", "STANDIN_SLEEP=120\nSTANDIN_IGNORE_TERM=1\n");
  auto r = refresh();
  EXPECT_EQ(r.exit_code, 1);
  auto ev = events_until();
  EXPECT_EQ(count(ev, kE0296), 1);
  EXPECT_LT(index(ev, kE0296), index(ev, kI0205));
  const std::string log = steplog();
  EXPECT_TRUE(has(log, "coll1 TERM")) << log;
  EXPECT_FALSE(has(log, "coll1 done")) << log;
  // The step ignored SIGTERM: only SIGKILL can have ended it (and its sleeping child).
  auto pid_line = log.substr(log.find("coll1 pid ") + 10);
  std::string pid = pid_line.substr(0, pid_line.find('\n'));
  EXPECT_FALSE(kit::exists("/proc/" + pid + "/stat")) << pid;
  EXPECT_EQ(data("devconf_cur.xml"), "OLD CUR\n");
  EXPECT_FALSE(kit::exists(tree.data + "/devconf_new.xml"));
  EXPECT_EQ(final_progress(tree.data)[6], "\"5\"");
}

TEST_F(Refresh, SigtermDuringAStepCancels) {
  collector_ini("coll1", "STANDIN_SLEEP=120\n");
  kit::Background bg({tree.bin + "/devconf_refresh"}, opts());
  ASSERT_TRUE(kit::eventually([&] { return has(steplog(), "coll1 pid"); }, 20s));
  // While the step runs the poll rewrites the progress line every second.
  ASSERT_TRUE(kit::eventually(
      [&] {
        auto f = final_progress(tree.data);
        return f.size() == 9 && f[1] != "\"0\"" && f[6] == "\"0\"";
      },
      20s));
  auto running = final_progress(tree.data);
  EXPECT_EQ(running[2], "\"unknown\"");
  EXPECT_EQ(running[4], "\"I0221:Collection process is running. Finish time is unknown.\"");
  bg.kill(SIGTERM);
  auto r = bg.wait(30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  auto ev = events_until();
  EXPECT_EQ(ev.front(), kI0204);
  EXPECT_EQ(count(ev, kE0296), 0);
  EXPECT_TRUE(has(steplog(), "coll1 TERM")) << steplog();
  EXPECT_FALSE(has(steplog(), "coll2")) << steplog();
  auto f = final_progress(tree.data);
  ASSERT_EQ(f.size(), 9u);
  EXPECT_EQ(f[4], "\"I0224:Update process canceled.\"");
  EXPECT_EQ(f[6], "\"4\"");
  EXPECT_EQ(kit::read_file(tree.log + "/devconf_refresh_status.log"), "2\n");
}

TEST_F(Refresh, CapturectlMasterDecidesTheChangedFlag) {
  ASSERT_EQ(refresh().exit_code, 0);
  events_until();
  const std::string first_cur = data("devconf_cur.xml");
  // The same configuration as master: no change.
  tree.put(tree.data, "devconf_capturectl.xml", data("devconf_new.xml"));
  ASSERT_EQ(refresh().exit_code, 0);
  // A master with another CPU frequency: changed.
  std::string master = data("devconf_new.xml");
  master.replace(master.find(">2000<"), 6, ">1000<");
  tree.put(tree.data, "devconf_capturectl.xml", master);
  auto [r, ev] = update();
  ASSERT_EQ(r.exit_code, 0);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0], kI0204);
  EXPECT_EQ(ev[1], kI0216);
  EXPECT_EQ(ev[2], kI0205);
  EXPECT_TRUE(has(data("devconf_cur.xml"), "CHANGED")) << data("devconf_cur.xml");
  EXPECT_TRUE(has(data("devconf_cur.xml"), "master=\"1000\"")) << data("devconf_cur.xml");
  auto hist = lines_of(data("devconf_history.csv"));
  ASSERT_EQ(hist.size(), 3u);
  EXPECT_EQ(hist[1].substr(hist[1].size() - 4), ",\"0\"");
  EXPECT_EQ(hist[2].substr(hist[2].size() - 4), ",\"1\"");
  EXPECT_NE(first_cur, data("devconf_cur.xml"));
}

TEST_F(Refresh, StepTypesConditionsAndArguments) {
  tree.put(tree.config, "devconf_refresh.ini",
           "30,1,2,nothere.flag,coll2,coll2.ini,COLLECTOR\n"
           "30,1,2,here.flag,coll1,coll1.ini,COLL\n"
           "30,1,2,,analyzer,analyzer.ini,\n"
           "30,1,2,,treecreator,treecreator.ini,TREECREATOR\n"
           "30,1,2,,PkgLister,pkglister.ini,PKGLISTER\n"
           "30,1,2,,TreeAssembler,treeassembler.ini,COORDINATOR\n");
  tree.put(tree.data, "here.flag", "");
  tree.put(tree.temp, "analyzer.out", "old output\n");
  tree.put(tree.temp, "devconf_cur_tmp.xml", "STALE\n");
  tree.put(tree.data, "devconf_cur_tmp.xml", "STALE\n");
  auto r = refresh();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string log = steplog();
  EXPECT_FALSE(has(log, "coll2")) << log;
  EXPECT_TRUE(has(log, "coll1 -i " + tree.temp + "/coll1.ini\n")) << log;
  // An empty type gets -I and the collector's copy rules (its output was deleted).
  EXPECT_TRUE(has(log, "analyzer -I " + tree.temp + "/analyzer.ini\n")) << log;
  EXPECT_FALSE(has(log, "analyzer output present")) << log;
  EXPECT_TRUE(has(log, "treecreator -i ")) << log;
  // No comparison ran: the stale comparison output is gone and the new tree is current.
  EXPECT_FALSE(kit::exists(tree.data + "/devconf_cur_tmp.xml"));
  EXPECT_EQ(data("devconf_cur.xml"), data("devconf_new_tmp.xml"));
}

TEST_F(Refresh, ManagementBoardSide) {
  // While an update of the management board runs, the target file says so; at its end
  // (here a cancel) it is gone.
  collector_ini("coll1", "STANDIN_SLEEP=120\n");
  {
    kit::Background bg({tree.bin + "/devconf_refresh"}, opts({{"QLX_SVTYPE", "MB"}}));
    ASSERT_TRUE(kit::eventually([&] { return has(steplog(), "coll1 pid"); }, 20s));
    EXPECT_EQ(data("devconf_refresh_target.txt"), "MB\n");
    bg.kill(SIGTERM);
    auto end = bg.wait(30s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->exit_code, 1);
    EXPECT_FALSE(kit::exists(tree.data + "/devconf_refresh_target.txt"));
  }
  ::unlink((tree.log + "/standin_steps.log").c_str());
  collector_ini("coll1", "");

  auto r = refresh({{"QLX_SVTYPE", "MB"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string log = steplog();
  EXPECT_TRUE(has(log, "coll1 -mb -i " + tree.temp + "/coll1.ini\n")) << log;
  EXPECT_TRUE(has(log, "treecreator -i " + tree.temp + "/treecreator.ini\n")) << log;
  EXPECT_TRUE(kit::exists(tree.data + "/MB/devconf_new.xml"));
  EXPECT_TRUE(kit::exists(tree.data + "/MB/devconf_cur.xml"));
  EXPECT_TRUE(kit::exists(tree.temp + "/MB/devconf_merge_tmp.xml"));
  EXPECT_FALSE(kit::exists(tree.data + "/devconf_new.xml"));
  EXPECT_FALSE(kit::exists(tree.data + "/devconf_refresh_target.txt"));
  EXPECT_EQ(final_progress(tree.data + "/MB")[7], "\"MB\"");
  EXPECT_TRUE(has(kit::read_file(tree.temp + "/treecreator.ini"),
                  "TREE_DEF_FILE_NAME=" + tree.update + "/treedef_mb.xml\n"));
  EXPECT_TRUE(has(kit::read_file(tree.temp + "/treeassembler.ini"),
                  "path=" + tree.data + "/MB/devconf_new_tmp.xml\n"));
  // An update of the default side removes a target file left behind.
  tree.put(tree.data, "devconf_refresh_target.txt", "MB\n");
  ASSERT_EQ(refresh().exit_code, 0);
  EXPECT_FALSE(kit::exists(tree.data + "/devconf_refresh_target.txt"));
}

// A side whose directories are missing fails before its first step runs.
TEST_F(Refresh, ManagementBoardSideWithoutItsDirectories) {
  for (const std::string& missing : {tree.data + "/MB", tree.temp + "/MB"}) {
    SCOPED_TRACE(missing);
    std::filesystem::remove_all(missing);
    auto [r, ev] = update({{"QLX_SVTYPE", "MB"}});
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_GE(ev.size(), 3u);
    const std::string mb = "MB;";
    EXPECT_EQ(ev, (std::vector<std::string>{mb + kI0204, mb + kE0296, mb + kI0205}));
    EXPECT_FALSE(kit::exists(tree.log + "/standin_steps.log")) << steplog();
    EXPECT_FALSE(kit::exists(tree.data + "/devconf_refresh_target.txt"));
    std::filesystem::create_directories(missing);
    if (missing == tree.data + "/MB") tree.put(missing, "devconf_golden.xml", kGolden);
  }
  // With both directories present the update runs.
  EXPECT_EQ(refresh({{"QLX_SVTYPE", "MB"}}).exit_code, 0);
}

TEST_F(Refresh, EarlyEndsSendNoCompletion) {
  // No process registry: W0244 and nothing else.
  ::unlink((tree.data + "/devconf_process.csv").c_str());
  auto r = refresh();
  EXPECT_EQ(r.exit_code, 1);
  auto ev = events_until(kW0244);
  EXPECT_EQ(ev, std::vector<std::string>{kW0244});

  // A forbidden character in a directory variable: E0265, nothing else.
  tree.put(tree.data, "devconf_process.csv", "");
  r = refresh({{"QLX_config", tree.config + "/a|b"}});
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_TRUE(events.wait_for(2));
  EXPECT_EQ(events.lines()[1], kE0265);
  EXPECT_FALSE(kit::exists(tree.log + "/standin_steps.log"));

  // An unreadable step table: no update starts and the registry shows none running.
  ::unlink((tree.config + "/devconf_refresh.ini").c_str());
  r = refresh();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has(data("devconf_process.csv"), "\"1\",\"update\",")) << data("devconf_process.csv");
  EXPECT_FALSE(has(data("devconf_process.csv"), "\"0\",\"update\","));

  // A table line longer than 255 characters: E0270 with the table's path.
  const std::string table =
      tree.put(tree.config, "devconf_refresh.ini",
               "30,1,1,,coll1,coll1.ini,COLLECTOR" + std::string(240, ' ') + "x\n");
  r = refresh();
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_TRUE(events.wait_for(3));
  EXPECT_EQ(events.lines()[2], "E0270:Failed to open <<" + table + ">> file.");
  EXPECT_FALSE(kit::exists(tree.log + "/standin_steps.log"));
  EXPECT_EQ(events.lines().size(), 3u);
}

TEST_F(Refresh, FailedComparisonsAndCopiesKeepTheInstalledFiles) {
  tree.put(tree.data, "devconf_cur.xml", "OLD CUR\n");
  tree.put(tree.data, "devconf_new.xml", "OLD NEW\n");
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool e0293;
  };
  const Case cases[] = {
      {"cfgcompare killed by a signal",
       [&] {
         // Never written through the link to the built program.
         ::unlink((tree.bin + "/cfgcompare").c_str());
         tree.install_script("cfgcompare", "kill -KILL $$\n");
       },
       true},
      {"no master copy",
       [&] {
         tree.install_program("cfgcompare");
         ::unlink((tree.data + "/devconf_golden.xml").c_str());
       },
       true},
      {"install copy fails",
       [&] {
         tree.put(tree.data, "devconf_golden.xml", kGolden);
         ::unlink((tree.data + "/devconf_save.xml").c_str());
         ::mkdir((tree.data + "/devconf_save.xml").c_str(), 0755);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const size_t want = c.e0293 ? 4 : 3;  // events
    auto [r, ev] = update({}, want);
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_GE(ev.size(), want);
    EXPECT_EQ(count(ev, kE0293), c.e0293 ? 1 : 0);
    EXPECT_EQ(count(ev, kE0296), 1);
    EXPECT_EQ(ev.back(), kI0205);
    EXPECT_EQ(data("devconf_cur.xml"), "OLD CUR\n");
    EXPECT_EQ(data("devconf_new.xml"), "OLD NEW\n");
    EXPECT_EQ(final_progress(tree.data)[6], "\"5\"");
  }
}

// An update installs only a tree it built itself: a devconf_new_tmp.xml from before it (left
// by hand or by a failed update) is gone before its steps run, so an update whose tree step
// does not run fails and leaves the installed files as they were.
TEST_F(Refresh, AnEarlierTreeIsNeverInstalled) {
  tree.put(tree.data, "devconf_cur.xml", "OLD CUR\n");
  tree.put(tree.data, "devconf_new.xml", "OLD NEW\n");
  // TreeAssembler runs only while its condition file is there.
  std::string table = kTable;
  table.replace(table.find(",,TreeAssembler"), 15, ",assemble.flag,TreeAssembler");
  tree.put(tree.config, "devconf_refresh.ini", table);
  struct Case {
    const char* name;
    std::function<void()> leave_stale_tree;
  };
  const Case cases[] = {
      {"left by hand", [&] { tree.put(tree.data, "devconf_new_tmp.xml", "STALE TREE\n"); }},
      {"left by a failed update",
       [&] {
         // The tree is built, then the comparison fails for want of a master copy.
         tree.put(tree.data, "assemble.flag", "");
         ::unlink((tree.data + "/devconf_golden.xml").c_str());
         EXPECT_EQ(refresh().exit_code, 1);
         EXPECT_TRUE(kit::exists(tree.data + "/devconf_new_tmp.xml"));
         ::unlink((tree.data + "/assemble.flag").c_str());
         tree.put(tree.data, "devconf_golden.xml", kGolden);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.leave_stale_tree();
    auto [r, ev] = update();
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(count(ev, kE0296), 1);
    EXPECT_EQ(data("devconf_new.xml"), "OLD NEW\n");
    EXPECT_EQ(data("devconf_cur.xml"), "OLD CUR\n");
    EXPECT_FALSE(kit::exists(tree.data + "/devconf_new_tmp.xml"));
    EXPECT_EQ(final_progress(tree.data)[6], "\"5\"");
  }
}

// A package list whose command failed is no package list: PkgLister fails its step and the
// installed files stay (without this, every master package would be marked DEGRADED).
TEST_F(Refresh, AFailedPackageCommandFailsTheUpdate) {
  tree.put(tree.data, "devconf_new.xml", "OLD NEW\n");
  for (const char* command : {"nosuch-package-tool -W", "printf 'bash\\t3.2\\n'; exit 3",
                              "printf 'bash\\t3.2\\n'; kill -KILL $$"}) {
    SCOPED_TRACE(command);
    tree.put(tree.config, "pkglister.ini",
             std::string("[pkglister]\nKEYWORD=Package\nCOMMAND=") + command +
                 "\nINPUT_FILE=%QLX_temp%/devconf_tree.xml\n"
                 "OUTPUT_FILE=%QLX_temp%/devconf_pkg.xml\n");
    auto [r, ev] = update();
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(count(ev, kE0296), 1);
    EXPECT_EQ(data("devconf_new.xml"), "OLD NEW\n");
    EXPECT_FALSE(kit::exists(tree.data + "/devconf_new_tmp.xml"));
  }
}

// An update killed with SIGKILL leaves its step running in the update's session; the next
// update stops it before it runs a step of its own and marks the dead update's record ended.
TEST_F(Refresh, AStepLeftByAKilledUpdateIsStoppedFirst) {
  collector_ini("coll1", "STANDIN_SLEEP=120\n");
  kit::Background first({tree.bin + "/devconf_refresh_all"}, opts());
  ASSERT_TRUE(kit::eventually([&] { return has(steplog(), "coll1 pid"); }, 20s));
  // The update's pid from its running record in the registry.
  qlx::devconf::RegistryRecord running;
  for (const std::string& l : lines_of(data("devconf_process.csv"))) {
    auto rec = qlx::devconf::RegistryRecord::parse(l);
    if (rec.state == "0" && rec.command == "devconf_refresh") running = rec;
  }
  ASSERT_FALSE(running.pid.empty()) << data("devconf_process.csv");
  const std::string log = steplog();
  const size_t at = log.find("coll1 pid ") + 10;
  const std::string step_pid = log.substr(at, log.find('\n', at) - at);
  ASSERT_EQ(::kill(std::stoi(running.pid), SIGKILL), 0);
  auto ended = first.wait(30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 1);
  auto alive = [](const std::string& pid) {
    auto p = qlx::devconf::process_info(std::stoi(pid));
    return p && !p->defunct;
  };
  ASSERT_TRUE(alive(step_pid)) << "the killed update's step runs on";

  collector_ini("coll1", "");
  auto r = kit::run({tree.bin + "/devconf_refresh_all"}, opts());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(alive(step_pid));
  // The old step got its SIGTERM before the new update started its first step, and never
  // finished: the one "done" is the new update's.
  const std::string after = steplog();
  const size_t term = after.find("coll1 TERM");
  ASSERT_NE(term, std::string::npos) << after;
  EXPECT_LT(term, after.rfind("coll1 -i ")) << after;
  EXPECT_EQ(after.find("coll1 done"), after.rfind("coll1 done")) << after;
  // The dead update's record is ended (and reused by the new one): none shows running.
  EXPECT_FALSE(has(data("devconf_process.csv"), "\"0\",\"update\","))
      << data("devconf_process.csv");
}

TEST_F(Refresh, ASecondUpdateIsRefusedWhileOneRuns) {
  collector_ini("coll1", "STANDIN_SLEEP=120\n");
  kit::Background first({tree.bin + "/devconf_refresh"}, opts());
  ASSERT_TRUE(kit::eventually([&] { return has(steplog(), "coll1 pid"); }, 20s));
  auto second = refresh({{"QLX_SVTYPE", "MB"}});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_TRUE(has(second.err, "another update is running")) << second.err;
  EXPECT_FALSE(kit::exists(tree.data + "/devconf_refresh_target.txt"));
  first.kill(SIGTERM);
  auto r = first.wait(30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
}

TEST_F(Refresh, RefreshAllRunsTheDefaultSide) {
  auto r = kit::run({tree.bin + "/devconf_refresh_all"}, opts({{"QLX_SVTYPE", "MB"}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(kit::exists(tree.data + "/devconf_new.xml"));
  EXPECT_FALSE(kit::exists(tree.data + "/MB/devconf_new.xml"));
  EXPECT_TRUE(has(steplog(), "coll1 -i ")) << steplog();
  const std::string all_trace = tree.log + "/devconf_refresh_all_trace.log";
  EXPECT_FALSE(has(kit::read_file(all_trace), "started (pid")) << kit::read_file(all_trace);

  // -b: debug trace lines too.
  r = kit::run({tree.bin + "/devconf_refresh_all", "-b"}, opts());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(kit::read_file(all_trace), "devconf_refresh started (pid"))
      << kit::read_file(all_trace);

  r = kit::run({tree.bin + "/devconf_refresh_all", "-x"}, opts());
  EXPECT_EQ(r.exit_code, 1);
  auto ev = events_until("E0274:The <<-x>> parameter is wrong.");
  EXPECT_EQ(ev.back(), "E0274:The <<-x>> parameter is wrong.");

  auto o = opts();
  o.env.erase("QLX_update");
  ::unlink((tree.log + "/standin_steps.log").c_str());
  r = kit::run({tree.bin + "/devconf_refresh_all"}, o);
  EXPECT_EQ(r.exit_code, 1);
  events_until(kE0265);
  EXPECT_FALSE(kit::exists(tree.log + "/standin_steps.log"));
  EXPECT_TRUE(has(kit::read_file(tree.log + "/devconf_refresh_all_trace.log"),
                  "devconf_refresh_all_main.check_environment, QLX_update is nothing."));
}

TEST_F(Refresh, RefreshAllForwardsSigterm) {
  collector_ini("coll1", "STANDIN_SLEEP=120\n");
  kit::Background bg({tree.bin + "/devconf_refresh_all"}, opts());
  ASSERT_TRUE(kit::eventually([&] { return has(steplog(), "coll1 pid"); }, 20s));
  bg.kill(SIGTERM);
  auto r = bg.wait(30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_TRUE(has(steplog(), "coll1 TERM"));
  EXPECT_EQ(final_progress(tree.data)[6], "\"4\"");
  const std::string trace = kit::read_file(tree.log + "/devconf_refresh_all_trace.log");
  EXPECT_TRUE(has(trace, "devconf_refresh_all_main,signal handler called!")) << trace;
  EXPECT_TRUE(has(trace, "devconf_refresh_all:send SIGTERM to ")) << trace;
}

}  // namespace
