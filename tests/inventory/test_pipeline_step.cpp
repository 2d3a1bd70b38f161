// HostInventory as devconf_refresh starts it: a collector step with the step INI copy in
// QLX_temp (tokens expanded by the pipeline), "-i" on the default side and "-mb -i" on the
// management-board side.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/kit/kit.h"

using namespace std::chrono_literals;

namespace {

// Sets up a whole pipeline installation with HostInventory as its one step and starts
// devconf_refresh, not the program itself. The tests then judge by the files left in the tree, so
// the step row, the INI copy and the arguments chosen by the pipeline are all part of what is
// tested.
class PipelineStep : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.install_program("devconf_refresh");
    // The link name has to equal the program name in the devconf_refresh.ini row below. If the
    // link cannot be made, the assertion ends SetUp and the test body is not run.
    ASSERT_EQ(::symlink(INV_SEAMED, (tree.bin + "/HostInventory").c_str()), 0);
    tree.put(tree.config, "devconf.ini",
             "[devconf_history_info]\nmode=RW\nsize=0\npath=%QLX_data%/devconf_history.csv\n"
             "[devconf_process]\nmode=RW\nsize=0\npath=%QLX_data%/devconf_process.csv\n");
    tree.put(tree.config, "qlx_version", "QLX version 3.6.1\n");
    // Ties the program to its INI: hostinventory.ini is looked up among the config files and
    // copied to the temporary directory for the step.
    tree.put(tree.config, "devconf_refresh.ini",
             "30,10,2,,HostInventory,hostinventory.ini,COLLECTOR\n");
    // The paths keep their tokens here, unlike in the tests that start the program directly,
    // because replacing them is the pipeline's part.
    tree.put(tree.config, "hostinventory.ini",
             "[COMMAND_ARGUMENTS]\n"
             "SLEEP_OPTN=0\n"
             "TRC_FILE_NAME=%QLX_log%/HostInventoryTrace.log\n"
             "ERR_FILE_NAME=%QLX_log%/HostInventoryErr.log\n"
             "ARCHIVE_FILE_NAME=%QLX_data%/MGarchive.txt\n"
             "OUTPUT_FILE_NAME=%QLX_data%/SysArchive.txt\n"
             "COLLECT_FILE_NAME=%QLX_config%/collector_analyzer_tables/sysinfo_collect.def\n"
             "DUMP_TABLE_FILE_NAME=%QLX_config%/collector_analyzer_tables/sysinfo_dump_table.def\n"
             "IO_UNIT_TABLE_FILE_NAME=%QLX_config%/collector_analyzer_tables/"
             "sysinfo_io_unit_table.def\n"
             "KESTREL_COMMAND_NAME=%QLX_bin%/kestrel info 2>&1\n");
    const std::string tables = tree.config + "/collector_analyzer_tables";
    std::filesystem::create_directories(tables);
    kit::write_file(tables + "/sysinfo_collect.def", "Host;name\t1.3.6.1.2.1.1.5.0\n");
    kit::write_file(tables + "/sysinfo_dump_table.def", "Host\tname\n_kestrel\t-\n");
    // A section heading without rows, so the table can be read but lists no unit.
    kit::write_file(tables + "/sysinfo_io_unit_table.def", "[VPD_PAGE_CODE]\n");
    tree.put(tree.data, "MGarchive.txt", "Variable = 1.3.6.1.2.1.1.5.0\nOCTET STRING = host9\n");
    tree.install_script("kestrel", kit::read_file(std::string(INV_TEST_DIR) + "/standins/kestrel"));
    // The history file is needed on both sides, the process file only once in the common data
    // directory.
    for (const std::string& d : {tree.data, tree.data + "/MB"})
      tree.put(d, "devconf_history.csv", "");
    tree.put(tree.data, "devconf_process.csv", "");
    std::filesystem::create_directories(tree.temp + "/MB");
  }

  kit::RunResult refresh(const kit::Env& extra = {}) {
    kit::RunOptions o;
    o.env = tree.env();
    o.env["QLX_TEST_SYSROOT"] = tree.root + "/sysroot";
    // Applied after the standard variables, so a test can replace any of them.
    for (const auto& [k, v] : extra) o.env[k] = v;
    o.deadline = 60s;
    return kit::run({tree.bin + "/devconf_refresh"}, o);
  }

  kit::QlxTree tree;
  // Must stay below tree: members are built in the order of declaration and this one needs
  // tree.pipe. In return it is destroyed before the tree it reads from.
  kit::EventCollector events{tree.pipe};
};

TEST_F(PipelineStep, DefaultSideWritesSysArchive) {
  // The result is not looked at; the files checked below decide.
  refresh();
  EXPECT_EQ(kit::read_file(tree.data + "/SysArchive.txt"),
            "Host;name\t(NULL_INDEX)\thost9\n"
            "_kestrel;info\t0\tkestrel: path group 0 active\n"
            "_kestrel;info\t1\tkestrel: path group 1 standby\n");
  // The copy in the temporary directory must show the real path where the config file has
  // %QLX_data%.
  EXPECT_NE(kit::read_file(tree.temp + "/hostinventory.ini")
                .find("OUTPUT_FILE_NAME=" + tree.data + "/SysArchive.txt\n"),
            std::string::npos);
  EXPECT_NE(kit::read_file(tree.log + "/HostInventoryTrace.log")
                .find("HostInventory ended Normally. (ResultCode=0)"),
            std::string::npos);
}

TEST_F(PipelineStep, ManagementBoardSideLeavesSysArchiveEmpty) {
  // The management-board side's data files are in QLX_data/MB; the pipeline removes the step's
  // output before it runs, so an empty file is HostInventory's.
  tree.put(tree.data, "SysArchive.txt", "default side\n");
  // Both sides get different old contents, so the checks can tell an emptied file, an untouched
  // file and a mix-up of the two directories apart.
  tree.put(tree.data + "/MB", "SysArchive.txt", "from an earlier run\n");
  // This variable alone switches the pipeline to the management-board side.
  refresh({{"QLX_SVTYPE", "MB"}});
  const std::string trace = kit::read_file(tree.log + "/HostInventoryTrace.log");
  EXPECT_NE(trace.find("HostInventory ended Normally. (ResultCode=0)"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("Reading of an archive file"), std::string::npos);
  // Existence is checked separately, so that the empty text below stands for an empty file and not
  // for a missing one.
  EXPECT_TRUE(kit::exists(tree.data + "/MB/SysArchive.txt"));
  EXPECT_EQ(kit::read_file(tree.data + "/MB/SysArchive.txt"), "");
  EXPECT_EQ(kit::read_file(tree.data + "/SysArchive.txt"), "default side\n");
}

}  // namespace
