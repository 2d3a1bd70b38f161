/*
 * Before each test a tree is filled with programs, INI files and data; the test then changes
 * single files, runs the update and looks at its files, log and events. The steps hand their
 * results on through files: the tree creator's devconf_tree.xml is PkgLister's input,
 * devconf_pkg.xml goes from there to TreeAssembler, and devconf_new_tmp.xml comes out. Events
 * gather in one collector for the length of a test, so a helper that wants those of a single
 * update has to note how many there were before it started.
 */
#pragma once
// A temporary QLX tree set up for whole configuration updates: the built devconf_refresh,
// devconf_refresh_all, TreeAssembler, PkgLister and cfgcompare, stand-in collector, analyzer
// and tree-creator steps (tests/devconf/standins/devconf_step), a step table running them
// all, a master copy for each side and an empty history and registry; a collector of the
// events the update sends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/kit/kit.h"

namespace devconf_test {

using namespace std::chrono_literals;

inline const char* const kI0204 = "I0204:Collection of composition information was started.";
inline const char* const kI0205 = "I0205:Collection of composition information was completed.";
inline const char* const kI0216 = "I0216:Composition information had changed.";
inline const char* const kI0235 = "I0235:Can not collect all or some SNMP information.";
inline const char* const kE0265 = "E0265:QLX environment variable cannot be read.";
inline const char* const kE0293 =
    "E0293:Failed to compare the composition information with the master one.";
inline const char* const kE0296 = "E0296:Failed to collect composition information.";
inline const char* const kW0244 = "W0244:Failed to update process file.";

inline const std::string kTree =
    "<?xml version=\"1.0\" encoding=\"shift_jis\" ?>\n"
    "<root date=\"x\" model=\"IA\">\n"
    "    <dev type=\"SYSTEM\" id=\"\">\n"
    "        <attr name=\"S/N\">SN1</attr>\n"
    "        <attr name=\"model\">M1</attr>\n"
    "        <dev type=\"CPU\" id=\"0\" label=\"cpu0\">\n"
    "            <attr name=\"freq\">2000</attr>\n"
    "        </dev>\n"
    "        <dev type=\"Package\">\n"
    "        </dev>\n"
    "    </dev>\n"
    "</root>\n";

// The master copy for both sides, with the devices of kTree except Package. A path is the parent's
// path, "/", the type and, where the id is not empty, "#" and the id: SYSTEM with its empty id
// gives /SYSTEM, and its CPU with id 0 gives /SYSTEM/CPU#0.
inline const std::string kGolden =
    "<?xml version=\"1.0\" encoding=\"shift_jis\" ?>\n"
    "<root date=\"2026-01-01T00:00:00+00:00\" model=\"IA\">\n"
    "    <version module=\"QLX\" version=\"QLX version 3.6.1\"/>\n"
    "    <dev type=\"SYSTEM\" id=\"\" path=\"/SYSTEM\">\n"
    "        <attr name=\"S/N\">SN1</attr>\n"
    "        <attr name=\"model\">M1</attr>\n"
    "        <dev type=\"CPU\" id=\"0\" path=\"/SYSTEM/CPU#0\" label=\"cpu0\">\n"
    "            <attr name=\"freq\">2000</attr>\n"
    "        </dev>\n"
    "    </dev>\n"
    "</root>\n";

// Two collectors, the tree creator, PkgLister, TreeAssembler and the comparison.
inline const std::string kTable =
    "# time-out,weight,cancel wait,condition,command,INI,type\n"
    "30,10,2,,coll1,coll1.ini,COLLECTOR\n"
    "\n"
    "   \n"
    "30,10,2,,coll2,coll2.ini,COLLECTOR\n"
    "30,10,2,,treecreator,treecreator.ini,TREECREATOR\n"
    "30,10,2,,PkgLister,pkglister.ini,PKGLISTER\n"
    "30,10,2,,TreeAssembler,treeassembler.ini,COORDINATOR\n"
    "30,10,2,,cfgcompare,,CFGCOMPARE\n";

inline bool has(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// An empty line in the middle is kept, but a final line feed opens no further line: "a\n\nb\n"
// gives "a", "" and "b". An empty text gives no lines.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class RefreshTree : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p :
         {"devconf_refresh", "devconf_refresh_all", "TreeAssembler", "PkgLister", "cfgcompare"})
      tree.install_program(p);
    tree.install_script("devconf", "[ \"$1\" = version ] && echo 4.0-test\n");
    const std::string step = kit::read_file(kit::source_dir() + "/devconf/standins/devconf_step");
    for (const char* s : {"coll1", "coll2", "analyzer", "treecreator"})
      tree.put(tree.bin, s, step, 0755);
    tree.put(tree.config, "devconf.ini",
             "[devconf_history_info]\nmode=RW\nsize=0\npath=%QLX_data%/devconf_history.csv\n"
             "[devconf_process]\nmode=RW\nsize=0\npath=%QLX_data%/devconf_process.csv\n");
    tree.put(tree.config, "qlx_version", "QLX version 3.6.1\n");
    tree.put(tree.config, "tree_fixture.xml", kTree);
    tree.put(tree.config, "coll_fixture.txt", "collected\n");
    tree.put(tree.config, "devconf_refresh.ini", kTable);
    collector_ini("coll1", "");
    collector_ini("coll2", "");
    // The analyzer is installed and has its INI, but kTable has no row for it; a test that wants
    // it run must write a table of its own.
    collector_ini("analyzer", "");
    tree.put(tree.config, "treecreator.ini",
             "[treecreator]\nTREE_DEF_FILE_NAME=%QLX_config%/mine.xml\n"
             "OUTPUT_FILE_NAME=%QLX_temp%/devconf_tree.xml\n"
             "STANDIN_FIXTURE=%QLX_config%/tree_fixture.xml\n");
    // The doubled backslashes leave \t and \n in the INI for printf to turn into tabs and a line
    // feed, so the command prints one package of four tab-separated fields.
    tree.put(tree.config, "pkglister.ini",
             "[pkglister]\nKEYWORD=Package\nCOMMAND=printf 'bash\\t3.2\\tGNU\\tGPL\\n'\n"
             "INPUT_FILE=%QLX_temp%/devconf_tree.xml\nOUTPUT_FILE=%QLX_temp%/devconf_pkg.xml\n");
    tree.put(tree.config, "treeassembler.ini",
             "[qlx_version]\npath=%QLX_config%/qlx_version\n"
             "[XML_Tree_Creator]\npath=%QLX_temp%/devconf_pkg.xml\n"
             "[TreeAssembler]\npath=%QLX_data%/devconf_new_tmp.xml\n");
    // One pass for each side: the data directory itself and its MB subdirectory. The process file
    // below is set up for the first only.
    for (const std::string& d : {tree.data, tree.data + "/MB"}) {
      tree.put(d, "devconf_history.csv", "");
      tree.put(d, "devconf_golden.xml", kGolden);
    }
    tree.put(tree.data, "devconf_process.csv", "");
    ::mkdir((tree.temp + "/MB").c_str(), 0755);
  }

  // A collector INI with extra stand-in keys.
  void collector_ini(const std::string& name, const std::string& extra) {
    tree.put(tree.config, name + ".ini",
             "[" + name + "]\nOUTPUT_FILE_NAME=%QLX_temp%/" + name +
                 ".out\nSTANDIN_FIXTURE=%QLX_config%/coll_fixture.txt\n" + extra);
  }

  kit::RunOptions opts(const kit::Env& extra = {}) const {
    kit::RunOptions o;
    o.env = tree.env();
    // Assigned after the tree's own variables, so extra wins over them. It can replace a variable
    // or set it empty, but not remove it.
    for (const auto& [k, v] : extra) o.env[k] = v;
    o.deadline = std::chrono::seconds(60);
    return o;
  }
  kit::RunResult refresh(const kit::Env& extra = {}) {
    return kit::run({tree.bin + "/devconf_refresh"}, opts(extra));
  }
  // An update as refresh() runs it, and the events it sent: it waits for at least `events_at_least`
  // of them (I0204 ... I0205), so a test that asserts on as many gets them all.
  struct Update {
    kit::RunResult run;
    std::vector<std::string> events;
  };
  Update update(const kit::Env& extra = {}, size_t events_at_least = 3) {
    // Counted before the run, or events sent during it would pass for old ones. With 3 events
    // already there and the default of 3, the wait is for 6 in all, and those from index 3 on are
    // returned.
    const size_t before = events.lines().size();
    Update u{refresh(extra), {}};
    events.wait_for(before + events_at_least);
    const auto all = events.lines();
    u.events.assign(all.begin() + static_cast<long>(before), all.end());
    return u;
  }
  std::string data(const std::string& name) const { return kit::read_file(tree.data + "/" + name); }
  std::string steplog() const { return kit::read_file(tree.log + "/standin_steps.log"); }
  // The progress file's last line, split at the commas.
  std::vector<std::string> final_progress(const std::string& dir) const {
    auto ls = lines_of(kit::read_file(dir + "/devconf_progress.csv"));
    std::vector<std::string> f;
    if (ls.empty()) return f;
    std::istringstream in(ls.back());
    for (std::string x; std::getline(in, x, ',');) f.push_back(x);
    return f;
  }
  // Waits for I0205 (or the given last event) and returns every event line.
  std::vector<std::string> events_until(const std::string& last = kI0205) {
    events.wait_for_line([&](const std::string& l) { return l == last; });
    return events.lines();
  }
  static long count(const std::vector<std::string>& ev, const std::string& line) {
    return std::count(ev.begin(), ev.end(), line);
  }
  // The -1 for an absent line is below each real index, so a test of order by index(a) < index(b)
  // also has to make sure that a is there.
  static long index(const std::vector<std::string>& ev, const std::string& line) {
    auto it = std::find(ev.begin(), ev.end(), line);
    return it == ev.end() ? -1 : it - ev.begin();
  }

  kit::QlxTree tree;
  // Must stay below tree: members are built in the order of declaration, and this one takes its
  // pipe from tree.
  kit::EventCollector events{tree.pipe};
};

}  // namespace devconf_test
