/*
 * Runs one of three modes chosen on the command line: a collection driven by an INI file, the
 * generation of such a file, or the help text. In a collection, run_ini calls collect_all, which
 * loads the settings, opens the logs and then goes through its steps, with write_sys_archive as
 * the last one on the branch that collects. Steps report failure by throwing, and run_ini turns
 * what they throw into log lines and an exit code. SIGTERM only sets a flag; the check_cancel
 * calls between steps turn it into CancelRun, which ends the run with exit code 0.
 */
#include "inventory/host_inventory.h"

#include <csignal>
#include <cstdio>
#include <new>
#include <string>

#include "common/classes/utility_classes/globals.h"
#include "inventory/MG_archive_collector.h"
#include "inventory/def_table_reader.h"
#include "inventory/inv_log.h"
#include "inventory/prenode_dumper.h"
#include "inventory/system_info.h"

namespace qlx::inventory {

namespace {

using classlib::g_log_trc;
using classlib::g_param;

// 384 is 0x180, so failure_of_int reports it as code 0xF180 with the general "Collect was failed."
// text.
constexpr int kStepFailed = 384;
constexpr int kCodeInfo = 0x0FFF;
constexpr const char* kCancelText = "Catch the termination signal. HostInventory was end. (Cancel)";

// A log of step 2 that cannot be opened.
struct LogOpenFailure {
  // The complete message code, 0xF000 included. Thrown as a plain int it would reach
  // failure_of_int, which adds 0xF000 once more.
  int code;
};

void info_line(const char* src, long line, const std::string& text) {
  g_log_trc.write(classlib::kMsgInfo, kCodeInfo, text, src, line);
}

// A signal can arrive in the middle of any statement, so the handler does nothing but store to a
// volatile sig_atomic_t. Logging, allocating or throwing here would not be async-signal-safe.
void on_sigterm(int) { g_cancel_requested = 1; }

void install_sigterm() {
  struct sigaction sa {};
  sa.sa_handler = on_sigterm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a blocked read returns, so the run reaches its next check
  sigaction(SIGTERM, &sa, nullptr);
}

void write_banner() {
  const std::string blank(75, ' ');
  const std::string minus = "+" + std::string(73, '-') + "+";
  const std::string bar = "|" + std::string(73, ' ') + "|";
  // The title text has 30 characters, so 21 + 30 + 22 fills the 73 columns between the bars.
  // Changing the text means changing the padding too.
  const std::string title =
      "|" + std::string(21, ' ') + "KZ-Linux HostInventory : Start" + std::string(22, ' ') + "|";
  for (const std::string* line : {&blank, &minus, &bar, &title, &bar, &minus}) {
    info_line(__FILE__, __LINE__, *line);
  }
}

// Needs the settings loaded, since names, sizes and suffix numbers come from them. A result of 0
// from is_output_trclog or is_output_errlog means that the log is wanted; with another value the
// open is skipped and nothing fails.
void open_logs() {
  const auto& ini = g_ini_data;
  if (ini.is_output_trclog() == 0 &&
      g_log_trc.open(ini.get_value_str("TRC_FILE_NAME"), ini.get_value_num("TRC_FILE_SIZE"),
                     static_cast<int>(ini.get_value_num("TRC_FILE_SUFFIX_NO"))) != 0) {
    throw LogOpenFailure{0xF122};
  }
  if (ini.is_output_errlog() == 0 &&
      g_log_err.open(ini.get_value_str("ERR_FILE_NAME"), ini.get_value_num("ERR_FILE_SIZE"),
                     static_cast<int>(ini.get_value_num("ERR_FILE_SUFFIX_NO"))) != 0) {
    throw LogOpenFailure{0xF123};
  }
}

// The collection of a -i run.
void collect_all() {
  if (g_ini_data.init(g_param.get_ini_path()) == -1) throw kStepFailed;
  open_logs();
  write_banner();
  // The global throttle exists before any INI value is known, so it gets its values here, ahead of
  // the collecting steps. The last argument is true when is_use_sleep() returns 0.
  g_sleep.set(static_cast<int>(g_ini_data.get_value_num("SLEEP_LOOP_CNT")),
              static_cast<int>(g_ini_data.get_value_num("SLEEP_VALUE")),
              g_ini_data.is_use_sleep() == 0);
  check_cancel();
  if (g_param.get_mb_flag() != 0) {
    {
      // The inner block destroys the collector before the next step starts, on the failing path as
      // well.
      MG_archive_collector collector;
      if (collector.analyze(g_ini_data.get_value_str("ARCHIVE_FILE_NAME")) == -1) {
        throw kStepFailed;
      }
    }
    check_cancel();
    // The trace log shows the list as it stands before system_info_collector runs; records added
    // by that step are not in this dump.
    prenode_dumper::dump_to_log(g_prenode_list);
    system_info_collector().collect();
    check_cancel();
    if (write_sys_archive() == -1) throw kStepFailed;
  } else {
    // The management-board side collects nothing here: its SysArchive.txt is left empty.
    prenode_dumper dumper;
    dumper.write_open(g_ini_data.get_value_str("OUTPUT_FILE_NAME"));
  }
  check_cancel();
}

// The code and text of an abnormal end.
struct Failure {
  int code;
  std::string text;
};

// Maps a thrown int to the code and text of the end message. The code is 0xF000 plus the value:
// 257 is 0x101 and gives 0xF101, and the 305 of a duplicate record (0x131) takes the default
// branch and gives 0xF131.
Failure failure_of_int(int value) {
  switch (value) {
    case 257:
      return {0xF101, "Memory was not enough."};
    case 265:
      return {0xF109, "Unknown Exception."};
    case 288:
    case 289:
      return {0xF000 + value, "INI File is Nothing or broken."};
    case 304:
      return {0xF130, "Table file is Nothing or broken."};
    case 511:
      return {0xF1FF, "Inner Violation."};
    default:
      return {0xF000 + value, "Collect was failed."};
  }
}

// Swallows log exceptions because run_ini calls it from inside a handler and after its try block,
// where nothing would catch them any more.
void write_cancel() {
  try {
    g_log_err.write(classlib::kMsgError, 0x0200, kCancelText, __FILE__, __LINE__);
    g_log_trc.write(classlib::kMsgError, 0xF085, kCancelText, __FILE__, __LINE__);
  } catch (...) {
    // A log that cannot rotate loses the cancel line; the cancel stands.
  }
}

// The error log gets the bare text under the failure's own code, while the trace log and standard
// output get the full sentence with the code in hexadecimal. snprintf cuts a text that does not
// fit in the buffer, so a long exception text cannot overrun it.
void write_abnormal_end(const Failure& f) {
  char line[1400];
  std::snprintf(line, sizeof line,
                "Error : HostInventory ended processing abnormally. (%04X:\"%s\")", f.code,
                f.text.c_str());
  try {
    g_log_err.write(classlib::kMsgError, f.code, f.text, __FILE__, __LINE__);
    g_log_trc.write(classlib::kMsgError, 0xF081, line, __FILE__, __LINE__);
  } catch (...) {
    // A log that cannot rotate loses its line; standard output still gets it.
  }
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// Returns 0 for a normal end and for a cancel, 255 for a failure. The handlers only fill in the
// failure; writing it waits until the cancel flag has been looked at.
int run_ini() {
  Failure failure;
  try {
    collect_all();
    info_line(__FILE__, __LINE__,
              classlib::tracef("HostInventory ended Normally. (ResultCode=%d)", 0));
    // Reached only if the closing trace line was written as well; an exception from that write
    // goes to the handlers below.
    return 0;
  } catch (const CancelRun&) {
    write_cancel();
    return 0;
  } catch (int value) {
    failure = failure_of_int(value);
  } catch (const LogOpenFailure& e) {
    failure = {e.code, "Collect was failed."};
  } catch (const classlib::ANALYZER_EXCEPTION& e) {
    failure = {static_cast<int>(e.code), e.text};
  } catch (const std::bad_alloc&) {
    failure = {0xF101, "Memory was not enough."};
  } catch (...) {
    failure = {0x0109, "Unknown Exception."};
  }
  // For example, a read cut short by the signal may come back as kStepFailed rather than
  // CancelRun. Without this test that run would end with 255 and an error message.
  if (g_cancel_requested) {
    // A step that failed because SIGTERM interrupted it ends as the cancel it is.
    write_cancel();
    return 0;
  }
  write_abnormal_end(failure);
  return 255;
}

}  // namespace

int sysinfo_ini_data::init_table() {
  // Emptying the table first lets this method run again on the same object without declaring a key
  // twice.
  ini().clear();
  set_loghead_name("HostInventory");
  add_table_common();
  auto& t = ini();
  t.add_item_comment("\n# I/O Files");
  t.add_item_num("OUTPUT_OPTN", 0, 1, 0, "1 - Output to File / 0 - Output to stdout");
  t.add_item_file("ARCHIVE_FILE_NAME", "%QLX_data%/MGarchive.txt",
                  "Input Marlowgate Archive Filename and Path.");
  t.add_item_file("OUTPUT_FILE_NAME", "%QLX_data%/SysArchive.txt",
                  "Output SysArchive Filename and Path.");
  t.add_item_comment("\n# Table Files");
  t.add_item_file("COLLECT_FILE_NAME", "%QLX_config%/collector_analyzer_tables/sysinfo_collect.def",
                  "Collect Table Filename and Path.");
  t.add_item_file("DUMP_TABLE_FILE_NAME",
                  "%QLX_config%/collector_analyzer_tables/sysinfo_dump_table.def",
                  "SysArchive Dump Table Filename and Path.");
  t.add_item_file("IO_UNIT_TABLE_FILE_NAME",
                  "%QLX_config%/collector_analyzer_tables/sysinfo_io_unit_table.def",
                  "IO-UNIT Table Filename and Path.");
  t.add_item_comment("\n# Other");
  t.add_item_str("PARTITION_ID", "100", "Partition ID that starts from 0. (Agent:100)");
  t.add_item_str("KESTREL_COMMAND_NAME", "/usr/znpktreld/bin/kestrel info 2>&1",
                 "kestrel command.");
  return 0;
}

// The keys are declared before the file is read, so the table already holds their defaults when
// the file's values arrive.
int sysinfo_ini_data::init(const std::string& path) {
  init_table();
  return ini().read_ini(path);
}

// Follows the convention of the other is_ methods used here: 0 means yes, so the result must be
// compared with 0 and not used as a boolean.
int sysinfo_ini_data::is_output_xml_file() const {
  return get_value_num("OUTPUT_OPTN") == 1 ? 0 : -1;
}

int write_sys_archive() {
  prenode_dumper dumper;
  // Opening truncates the file, so a dump table that cannot be read leaves an empty file behind
  // along with the -1.
  if (dumper.write_open(g_ini_data.get_value_str("OUTPUT_FILE_NAME")) != 0) return -1;
  sysarchive_dump_table_reader table;
  if (table.read() != 0) return -1;
  // The order of the table rows is the order of the output. The first row number without an item
  // ends the loop.
  for (size_t row = 0;; ++row) {
    auto item = table.get_item(row);
    if (!item) break;
    check_cancel();
    // A "-" in the second column asks for every record under the left name. A row A, B writes only
    // the records named "A;B", while A, - writes "A;B", "A;C" and so on.
    if (item->second == "-") {
      dumper.write_dump_leftname(item->first);
    } else {
      dumper.write_dump_name(item->first, item->second);
    }
  }
  // Output is buffered, so a full disk may show up only at the flush. Closing explicitly is what
  // brings that failure into the result.
  if (dumper.close() != 0) {
    INV_ERROR(0, "Write of the dump file \"%s\" failed.",
              g_ini_data.get_value_str("OUTPUT_FILE_NAME").c_str());
    return -1;
  }
  return 0;
}

int host_inventory_main(int argc, char** argv) {
  // Installed before the options are parsed, so that a SIGTERM from here on sets the flag instead
  // of killing the process.
  install_sigterm();
  if (g_param.analyze(argc, argv) != 0) return 255;
  switch (g_param.get_mode()) {
    case classlib::parameter_analyzer::kModeIni:
      return run_ini();
    case classlib::parameter_analyzer::kModeGenerate:
      // Generation needs only the declared keys and defaults; no INI file is read and open_logs is
      // not called.
      g_ini_data.init_table();
      return g_ini_data.genini("HostInventory") == 0 ? 0 : 255;
    default:
      g_param.print_cmdhelp();
      return 0;
  }
}

}  // namespace qlx::inventory
