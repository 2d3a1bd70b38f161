// HostInventory end to end in a temporary tree: the archive, the three tables, the kestrel
// stand-in, an FC tree under a private root and SCSI disks from the emulator (preloaded).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/kit/kit.h"
#include "tests/kit/scsi_emu.h"

namespace {

using namespace std::chrono_literals;

// True while the process exists and has not ended (a zombie has ended).
bool alive(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the pid can be signalled. Zero and negative
  // pids are turned away first, because kill() would take them as process groups.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  const std::string stat = kit::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name sits in parentheses and may itself hold spaces or ')', so the search runs
  // from the end. In "42 (a) b) Z 1" the last ')' is the one after b, and the state letter stands
  // two characters further on.
  const size_t paren = stat.rfind(')');
  // A text with no state letter counts as alive, so a caller that waits for the end has to ask
  // again, as the last test does through eventually().
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

// Each record is a pair of lines, the OID and then its value. The two device paths differ only in
// the last OID part, which later becomes the last part of their record index.
const char* kArchive =
    "Variable = 1.3.6.1.2.1.1.5.0\nOCTET STRING = host1\n"
    "Variable = 1.3.6.1.4.1.99.1.1.1\nOCTET STRING = 0C0400\n"
    "Variable = 1.3.6.1.4.1.99.2.1.0.0\nOCTET STRING = /dev/sda\n"
    "Variable = 1.3.6.1.4.1.99.2.1.0.1\nOCTET STRING = /dev/nst0\n";

const char* kCollect =
    "# record name\tOID template\n"
    "Host;name\t1.3.6.1.2.1.1.5.0\n"
    "_PciDevice;device_class\t1.3.6.1.4.1.99.1.1.[Index]\n"
    "Target_Id;dev_special_file\t1.3.6.1.4.1.99.2.[Index]\n";

// Row order decides the order of the output, and "-" takes every record with that left name.
// Target_Id and _PciDevice have no row, so they are collected but not written. The Missing row
// matches no record and must not fail the run.
const char* kDump =
    "_kestrel\tinfo\n"
    "Host\tname\n"
    "_WWName_Lin\t-\n"
    "_ScsiCDB\t-\n"
    "Missing\tname\n";

const char* kIoUnit = "[VPD_PAGE_CODE]\nEMULATED DISK\tQLXEMU\t80\t83\n";

// Builds a private tree with all input files, then runs the real program as a child process and
// judges it by exit status, stdout and the files it leaves. The members are public because the
// lambdas in AbnormalEnds reach them through a HostInventoryRun reference, which protected access
// would refuse.
class HostInventoryRun : public ::testing::Test {
 public:
  // AbnormalEnds calls this again for each of its cases, so every step must stand a repeat: files
  // are written over, existing directories are accepted, and keys is assigned as a whole and not
  // appended to.
  void SetUp() override {
    tables = tree.config + "/collector_analyzer_tables";
    std::filesystem::create_directories(tables);
    kit::write_file(tables + "/sysinfo_collect.def", kCollect);
    kit::write_file(tables + "/sysinfo_dump_table.def", kDump);
    kit::write_file(tables + "/sysinfo_io_unit_table.def", kIoUnit);
    tree.put(tree.data, "MGarchive.txt", kArchive);
    kestrel = tree.install_script("kestrel",
                                  kit::read_file(std::string(INV_TEST_DIR) + "/standins/kestrel"));
    sysroot = tree.root + "/sysroot";
    // The directory number and the content come back together as _WWName_Lin;server with index 3.0
    // and this port name as its value.
    put_sys("sys/class/scsi_host/host3/port_name", "0x10000090fa000003\n");
    emu_config = tree.put(tree.temp, "emu.conf", "device sg=0 sd=0 addr=3:0:0:0 blocks=8\n");
    // Positions matter here: TraceLogThatCannotOpen erases the second entry to drop TRC_FILE_NAME,
    // so a key put in front of it would make that test remove the wrong one.
    keys = {
        "SLEEP_OPTN=0",
        "TRC_FILE_NAME=" + tree.log + "/HostInventoryTrace.log",
        "ERR_FILE_NAME=" + tree.log + "/HostInventoryErr.log",
        "ARCHIVE_FILE_NAME=" + tree.data + "/MGarchive.txt",
        "OUTPUT_FILE_NAME=" + tree.data + "/SysArchive.txt",
        "COLLECT_FILE_NAME=" + tables + "/sysinfo_collect.def",
        "DUMP_TABLE_FILE_NAME=" + tables + "/sysinfo_dump_table.def",
        "IO_UNIT_TABLE_FILE_NAME=" + tables + "/sysinfo_io_unit_table.def",
        "KESTREL_COMMAND_NAME=" + kestrel + " info 2>&1",
    };
  }

  // Takes a path relative to the private root, without a leading slash. The parents are made on
  // the way, because paths such as proc/scsi/lpfc/3 lie several levels deep in a tree that starts
  // empty.
  void put_sys(const std::string& rel, const std::string& content) {
    std::string path = sysroot + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    kit::write_file(path, content);
  }

  // Uses one file name for all calls, so a new INI replaces the one before it. The returned path
  // goes straight behind "-i".
  std::string write_ini(const std::vector<std::string>& extra = {}) {
    std::string text = "# step INI copy\n[COMMAND_ARGUMENTS]\n";
    for (const auto& k : keys) text += k + "\n";
    // Extra keys follow the standard ones, so a key may occur twice in the section. The tests that
    // override a path or a size this way count on the later line winning.
    for (const auto& k : extra) text += k + "\n";
    return tree.put(tree.temp, "HostInventory.ini", text);
  }

  kit::RunOptions options() const {
    kit::RunOptions o;
    o.env = tree.env();
    o.env["QLX_TEST_SYSROOT"] = sysroot;
    // The preloaded library and the device description written in SetUp belong together: the first
    // stands in for the SCSI disks, the second tells it which ones exist.
    o.env["LD_PRELOAD"] = INV_SCSI_PRELOAD;
    o.env["QLX_SCSI_EMU"] = emu_config;
    // AddressSanitizer stops a program at start when another library is loaded ahead of its
    // runtime, which is what LD_PRELOAD does. This turns that check off, and a build without the
    // sanitizer ignores the variable.
    o.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    o.deadline = 60s;
    return o;
  }

  // Chooses between two builds of the program under the same environment. The tests that pass
  // false are those with -mb, those with an unusable INI and those that try the options alone;
  // runs that collect host facts keep the default.
  kit::RunResult run(const std::vector<std::string>& args, bool seamed = true) {
    std::vector<std::string> argv{seamed ? INV_SEAMED : INV_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return kit::run(argv, options());
  }

  // Every call reads the file from disk again, so these give the state at the time of the call and
  // belong after the run or its wait.
  std::string trace() const { return kit::read_file(tree.log + "/HostInventoryTrace.log"); }
  std::string errlog() const { return kit::read_file(tree.log + "/HostInventoryErr.log"); }
  std::string sysarchive() const { return kit::read_file(tree.data + "/SysArchive.txt"); }

  kit::QlxTree tree;
  std::string tables, kestrel, sysroot, emu_config;
  std::vector<std::string> keys;
};

TEST_F(HostInventoryRun, FullRunWritesSysArchive) {
  auto r = run({"-i", write_ini()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  // The lines follow the rows of kDump and not the key order of the record list, which would put
  // Host before _kestrel and _ScsiCDB before _WWName_Lin. A record without an index is written as
  // (NULL_INDEX), and the output lines of the command are numbered from 0.
  EXPECT_EQ(sysarchive(),
            "_kestrel;info\t0\tkestrel: path group 0 active\n"
            "_kestrel;info\t1\tkestrel: path group 1 standby\n"
            "Host;name\t(NULL_INDEX)\thost1\n"
            "_WWName_Lin;server\t3.0\t0x10000090fa000003\n"
            "_ScsiCDB;device_name\t1.0.0\t/dev/sda\n"
            "_ScsiCDB;inquiry_00\t1.0.0\t" +
                kit::emu_inquiry_hex(kit::EmuDevice{}) + "\n");
  std::string t = trace();
  // The title has 30 characters and is centred in 73, the width of the dashed border checked
  // below. The 43 spare columns split into 21 on the left and 22 on the right.
  const std::string title =
      "|" + std::string(21, ' ') + "KZ-Linux HostInventory : Start" + std::string(22, ' ') + "|";
  EXPECT_NE(t.find("I 0FFF : " + title + "  ("), std::string::npos) << t;
  EXPECT_NE(t.find("I 0FFF : +" + std::string(73, '-') + "+  ("), std::string::npos);
  EXPECT_NE(t.find("I 0700 : **** Get for System Information Start. ****"), std::string::npos);
  EXPECT_NE(t.find("**************** g_prenode_list Dump ****************"), std::string::npos);
  EXPECT_NE(t.find("E F321 : prenode_list_iterator::set_search()  Not Found \"Missing;name\""),
            std::string::npos);
  EXPECT_NE(t.find("I 0FFF : HostInventory ended Normally. (ResultCode=0)"), std::string::npos);
  // The trace holds an "E F321" line at this point, yet the error log is empty: a dump row without
  // a record is noted in the trace only.
  EXPECT_EQ(errlog(), "");
}

// An lpfc adapter and a vhba host with the same number give the same record index: the line
// found first stays (traced, as the archive step keeps its first record), and the host's
// facts are collected.
TEST_F(HostInventoryRun, AnLpfcAdapterAndAVhbaHostOfOneNumber) {
  // One line here gives 3.0, and the two lines of the vhba file give 3.0 and 3.1. Only the first
  // vhba line collides with this one.
  put_sys("proc/scsi/lpfc/3", "lpfc line\n");
  put_sys("proc/scsi/vhba0/3", "vhba line\nvhba second\n");
  auto r = run({"-i", write_ini()});
  ASSERT_EQ(r.exit_code, 0) << r.out << trace();
  const std::string archive = sysarchive();
  EXPECT_NE(archive.find("_WWName_Lin;io\t3.0\tlpfc line\n"), std::string::npos) << archive;
  // The second vhba line proves that the reading goes on behind the rejected duplicate and that
  // the line number still advances.
  EXPECT_NE(archive.find("_WWName_Lin;io\t3.1\tvhba second\n"), std::string::npos) << archive;
  EXPECT_EQ(archive.find("vhba line"), std::string::npos);
  // This record is gathered by another step, so its presence shows that the duplicate did not end
  // the collection.
  EXPECT_NE(archive.find("_ScsiCDB;inquiry_00\t1.0.0\t"), std::string::npos) << archive;
  EXPECT_NE(trace().find("E FFFF : _WWName_Lin;io[3.0] is already exist."), std::string::npos)
      << trace();
}

TEST_F(HostInventoryRun, ManagementBoardRunEmptiesSysArchive) {
  // Old contents make the difference visible between a file that was emptied and one that was
  // never touched.
  tree.put(tree.data, "SysArchive.txt", "old contents\n");
  auto r = run({"-mb", "-i", write_ini()}, false);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(sysarchive(), "");
  std::string t = trace();
  EXPECT_NE(t.find("KZ-Linux HostInventory : Start"), std::string::npos);
  EXPECT_NE(t.find("Write Open Dumpfile \"" + tree.data + "/SysArchive.txt\"."), std::string::npos);
  EXPECT_NE(t.find("HostInventory ended Normally. (ResultCode=0)"), std::string::npos);
  // The archive exists in the tree, so the absence of this line means that the step was passed
  // over and not that it failed.
  EXPECT_EQ(t.find("Reading of an archive file"), std::string::npos);
}

TEST_F(HostInventoryRun, ManagementBoardRunWithUnwritableOutputStillEnds0) {
  // Adds a second OUTPUT_FILE_NAME behind the valid one, in a directory that is not there. The
  // open error is traced but does not change the exit status of a management-board run. Here -mb
  // also comes after -i, so both orders are covered.
  keys.push_back("OUTPUT_FILE_NAME=" + tree.data + "/missing/SysArchive.txt");
  auto r = run({"-i", write_ini(), "-mb", "-a"}, false);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(trace().find("Write Open Dumpfile Error."), std::string::npos);
}

TEST_F(HostInventoryRun, AbnormalEnds) {
  // A case spoils the run either through INI keys in extra or through prepare, which changes a
  // file after SetUp has written the good one.
  struct Case {
    const char* what;
    std::vector<std::string> extra;
    std::function<void(HostInventoryRun&)> prepare;
    const char* code;
    const char* text;
  } cases[] = {
      {"missing archive",
       {"ARCHIVE_FILE_NAME=/nonexistent/MGarchive.txt"},
       nullptr,
       "F180",
       "Collect was failed."},
      {"bad collect row",
       {},
       [](HostInventoryRun& t) {
         // Three columns where a collect row has two.
         kit::write_file(t.tables + "/sysinfo_collect.def", "A;b\t1.2\tc\n");
       },
       "F180",
       "Collect was failed."},
      {"missing dump table",
       {"DUMP_TABLE_FILE_NAME=/nonexistent.def"},
       nullptr,
       "F180",
       "Collect was failed."},
      {"overlong archive line",
       {},
       [](HostInventoryRun& t) {
         // A single line of more than 5000 characters. It ends with a code of its own, F130,
         // unlike the missing archive, which gives F180.
         t.tree.put(t.tree.data, "MGarchive.txt", "Variable = " + std::string(5000, '1') + "\n");
       },
       "F130",
       "Table file is Nothing or broken."},
      {"number out of range",
       {"TRC_FILE_SIZE=19"},
       nullptr,
       "F120",
       "INI File is Nothing or broken."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Restores the files that the previous case replaced. Without it the broken collect table
    // would still be there for the missing dump table case, which expects the same F180 and would
    // pass for the wrong reason.
    SetUp();
    // Several cases expect identical messages, so a log left by an earlier case could satisfy the
    // checks below. Removing a file that does not exist is no error here.
    std::filesystem::remove(tree.log + "/HostInventoryTrace.log");
    std::filesystem::remove(tree.log + "/HostInventoryErr.log");
    std::filesystem::remove(tree.data + "/SysArchive.txt");
    if (c.prepare) c.prepare(*this);
    auto r = run({"-i", write_ini(c.extra)});
    // All the cases share this status, so only the code and the text of the message tell them
    // apart.
    EXPECT_EQ(r.exit_code, 255);
    const std::string line = std::string("Error : HostInventory ended processing abnormally. (") +
                             c.code + ":\"" + c.text + "\")";
    EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << r.out;
    // In the F120 case the INI itself is rejected, and the INI is also what names the two logs, so
    // only stdout is checked there.
    if (std::string(c.code) != "F120") {
      EXPECT_NE(trace().find("E F081 : " + line), std::string::npos) << trace();
      EXPECT_NE(errlog().find(std::string("E ") + c.code + " : " + c.text), std::string::npos)
          << errlog();
    }
    // The output may be missing or empty after a failure, but it must not hold part of a result.
    EXPECT_FALSE(kit::exists(tree.data + "/SysArchive.txt") && !sysarchive().empty());
  }
}

TEST_F(HostInventoryRun, MissingIoUnitTableOnlySkipsInquiry) {
  // Unlike a missing dump table, which ends the run with F180, this one costs only the _ScsiCDB
  // records. Even device_name is gone, although /dev/sda itself comes from the archive.
  keys.push_back("IO_UNIT_TABLE_FILE_NAME=" + tables + "/none.def");
  auto r = run({"-i", write_ini()});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(sysarchive().find("_ScsiCDB"), std::string::npos);
  EXPECT_NE(sysarchive().find("Host;name"), std::string::npos);
}

TEST_F(HostInventoryRun, LogsOffSendErrorLinesToStdout) {
  auto r = run({"-i", write_ini({"TRC_OPTN=0", "ERR_OPTN=0"})});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(kit::exists(tree.log + "/HostInventoryTrace.log"));
  EXPECT_FALSE(kit::exists(tree.log + "/HostInventoryErr.log"));
  // The emulator has only the disk sd=0, so the attempt on /dev/sdb fails. That is an error line
  // but no failure of the run, which still ends with 0.
  EXPECT_NE(r.out.find("Error (FFFF) : get_sg_map_info::scan_dev_type()  Open(/dev/sdb) was "
                       "failed."),
            std::string::npos)
      << r.out;
  // Only error lines move to stdout when the logs are off; the start title is dropped.
  EXPECT_EQ(r.out.find("KZ-Linux"), std::string::npos);
}

TEST_F(HostInventoryRun, TraceLogThatCannotOpen) {
  // A directory that does not exist, and the default with its token kept when the key is
  // missing (a relative path "%QLX_log%/..." below the working directory).
  keys.erase(keys.begin() + 1);
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"TRC_FILE_NAME=" + tree.log + "/missing/Trace.log"},
        std::vector<std::string>{}}) {
    // run() has no way to set a working directory, so the command line is put together here. With
    // the working directory in the temporary tree, a relative path with its token left in would
    // end up where the last check looks.
    auto opts = options();
    opts.cwd = tree.temp;
    std::vector<std::string> argv{INV_SEAMED, "-i", write_ini(extra)};
    auto r = kit::run(argv, opts);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_NE(r.out.find("Error (0200) : Open failed logfile"), std::string::npos) << r.out;
    // The trace log cannot carry this message, so stdout is the place to find it. The code F122
    // tells it from the other failures that share the text.
    EXPECT_NE(
        r.out.find(
            "Error : HostInventory ended processing abnormally. (F122:\"Collect was failed.\")"),
        std::string::npos)
        << r.out;
  }
  EXPECT_FALSE(kit::exists(tree.temp + "/%QLX_log%"));
}

TEST_F(HostInventoryRun, IniWithoutSectionOrFile) {
  std::string ini = tree.put(tree.temp, "nosection.ini", "TRC_OPTN=0\n");
  // An INI without the [COMMAND_ARGUMENTS] section ends exactly like an INI that is not there.
  for (const std::string& path : {ini, tree.temp + "/none.ini"}) {
    auto r = run({"-i", path}, false);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_NE(r.out.find("Error : HostInventory ended processing abnormally. (F180:\"Collect was "
                         "failed.\")"),
              std::string::npos)
        << r.out;
  }
}

TEST_F(HostInventoryRun, OptionsUsageAndGenerate) {
  // No arguments at all is a request for help and ends with 0, while an unknown option is an
  // error.
  auto r = run({}, false);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Usage : ./HostInventory -i <ini_file> [-mb] [-a]"), std::string::npos)
      << r.out;
  r = run({"-z"}, false);
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_NE(r.out.find("Error (F101) : -z is unknown parameter."), std::string::npos) << r.out;

  std::string gen = tree.temp + "/generated.ini";
  r = run({"-g", gen}, false);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::string text = kit::read_file(gen);
  EXPECT_NE(text.find("# HostInventory INI File"), std::string::npos);
  EXPECT_NE(text.find("\n[COMMAND_ARGUMENTS]\n"), std::string::npos);
  // The text spans several lines on purpose, so it fixes the order of the keys under their heading
  // as well as their values. The %QLX_data% token has to stay unexpanded in a generated file.
  EXPECT_NE(text.find("\n# I/O Files\nOUTPUT_OPTN=0\nARCHIVE_FILE_NAME=%QLX_data%/MGarchive.txt\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("KESTREL_COMMAND_NAME=/usr/znpktreld/bin/kestrel info 2>&1\n"),
            std::string::npos);
  EXPECT_NE(text.find("TRC_FILE_NAME=%QLX_log%/HostInventoryTrace.log\n"), std::string::npos);

  // The generator does not create the directory; it reports the path and fails.
  r = run({"-g", tree.temp + "/missing/generated.ini"}, false);
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_NE(r.out.find("Error (F140) : ini_generator::generate  Open failed (" + tree.temp +
                       "/missing/generated.ini)"),
            std::string::npos)
      << r.out;
}

TEST_F(HostInventoryRun, SigtermCancelsTheRun) {
  std::string marker = tree.temp + "/kestrel.running";
  auto opts = options();
  opts.env["KESTREL_HANG"] = marker;
  kit::Background bg({INV_SEAMED, "-i", write_ini()}, opts);
  ASSERT_TRUE(kit::eventually([&] { return kit::exists(marker); }, 20s));
  // Signals the whole group, so the program and the command it waits for both receive it.
  bg.kill_group(SIGTERM);
  auto r = bg.wait(20s);
  ASSERT_TRUE(r);
  // A cancel ends with 0 like a normal run, so the log texts are what tells the two apart. The
  // same sentence carries code 0200 in the error log and F085 in the trace.
  EXPECT_EQ(r->exit_code, 0) << r->out;
  const std::string text = "Catch the termination signal. HostInventory was end. (Cancel)";
  EXPECT_NE(errlog().find("E 0200 : " + text), std::string::npos) << errlog();
  EXPECT_NE(trace().find("E F085 : " + text), std::string::npos);
  EXPECT_EQ(trace().find("ended Normally"), std::string::npos);
  // The signal arrives while facts are still being collected, before the output file is opened.
  EXPECT_FALSE(kit::exists(tree.data + "/SysArchive.txt"));
}

// SIGTERM to HostInventory alone (not to its group) while the multipath command hangs: the
// command's group is stopped and the run ends as a cancel at once.
TEST_F(HostInventoryRun, SigtermToTheProgramAloneStopsAHangingCommand) {
  std::string marker = tree.temp + "/kestrel.running";
  auto opts = options();
  opts.env["KESTREL_HANG"] = marker;
  kit::Background bg({INV_SEAMED, "-i", write_ini()}, opts);
  ASSERT_TRUE(kit::eventually([&] { return kit::exists(marker); }, 20s));
  const pid_t command = static_cast<pid_t>(std::stol(kit::read_file(marker)));
  // Makes the final check meaningful: a command that had already ended here would pass it without
  // having been stopped by anything.
  ASSERT_TRUE(alive(command));
  // Only the program gets the signal, so the command ends early only if the program passes the
  // stop on.
  bg.kill(SIGTERM);
  auto r = bg.wait(20s);  // the command alone would wait 60 seconds
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->out;
  const std::string text = "Catch the termination signal. HostInventory was end. (Cancel)";
  EXPECT_NE(errlog().find("E 0200 : " + text), std::string::npos) << errlog();
  EXPECT_NE(trace().find("E F085 : " + text), std::string::npos);
  // The end is polled, because the command may outlive the program for a moment. A zombie that
  // nobody has reaped yet already counts as ended in alive().
  EXPECT_TRUE(kit::eventually([&] { return !alive(command); }));
}

}  // namespace
