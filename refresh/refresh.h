#pragma once
// The configuration update: devconf_refresh runs the step table (outside collectors,
// analyzers and the tree creator, HostInventory, PkgLister, TreeAssembler), compares the new
// device-configuration XML with the master copies through cfgcompare and installs
// devconf_new.xml, devconf_cur.xml and devconf_save.xml, reporting through the progress,
// status, target and history files and the events I0204/I0205. devconf_refresh_all starts
// it for the default side and forwards a cancel.
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devconf/devconf_utl.h"
#include "devconf/xml_lines.h"

namespace qlx::devconf {

inline constexpr const char* kStepTable = "devconf_refresh.ini";
inline constexpr const char* kCompareConf = "cfgcompare.conf";
inline constexpr const char* kRefreshTrace = "devconf_refresh_trace.log";
inline constexpr const char* kRefreshAllTrace = "devconf_refresh_all_trace.log";
// Held for the whole update: both sides share the step INI copies, the status file and the
// target file, so only one update runs at a time.
inline constexpr const char* kRunLock = "devconf_refresh.run.lock";
inline constexpr size_t kStepLineMax = 255;

inline constexpr const char* kI0204 = "I0204:Collection of composition information was started.";
inline constexpr const char* kI0205 = "I0205:Collection of composition information was completed.";
inline constexpr const char* kI0216 = "I0216:Composition information had changed.";
inline constexpr const char* kI0235 = "I0235:Can not collect all or some SNMP information.";
inline constexpr const char* kE0293 =
    "E0293:Failed to compare the composition information with the master one.";
inline constexpr const char* kW0244 = "W0244:Failed to update process file.";

// One line of the step table.
struct StepRecord {
  long timeout = 0;      // seconds the step may run
  long weight = 0;       // expected seconds, for the progress percentage
  long cancel_wait = 0;  // seconds between SIGTERM and SIGKILL
  std::string condition, command, ini;
  std::string type;  // at most 29 characters
};

// The step of a table line; nullopt for a comment or an empty line.
std::optional<StepRecord> parse_step_line(std::string_view line);

// The steps of the table in order; nullopt when the table is missing or unreadable (a read
// error or a line longer than 255 characters also sends E0270). A table without steps
// counts as unreadable.
std::optional<std::vector<StepRecord>> read_step_table(Utl& utl, const std::string& path);

// A type fits a keyword when it equals it or is a leading part of it (an empty type fits
// every keyword).
bool type_fits(std::string_view type, std::string_view keyword);

enum class CopyRule { Collector, Analyzer, PkgLister, TreeCreator, Coordinator, None };
// The INI copy treatment: the first of COLLECTOR, ANALYZER, PKGLISTER, TREECREATOR,
// COORDINATOR that the type fits.
CopyRule copy_rule(std::string_view type);

// The arguments after the program name: "-I" and the copy for COORDINATOR, "-mb", "-i" and
// the copy for COLLECTOR and ANALYZER on the management-board side, "-i" and the copy
// otherwise (keywords tried in the order COORDINATOR, PKGLISTER, COLLECTOR, ANALYZER).
std::vector<std::string> step_arguments(std::string_view type, bool mb,
                                        const std::string& copy_path);

// The directories a step INI copy's tokens expand to.
struct CopyDirs {
  std::string bin, config, data, temp, log;
  std::optional<std::string> update;  // QLX_update; unset: its token is left alone
  bool mb = false;
};

struct IniCopy {
  std::string text;                       // the copy, every line ending in a line feed
  std::vector<std::string> delete_paths;  // outputs to delete before the step runs
};
// Rewrites the text of a step INI for the step type: the first %QLX_xxx% token of each line
// is expanded, the output paths the step will write are listed for deletion and the tree
// creator's definition file is pointed at QLX_update.
IniCopy make_ini_copy(std::string_view ini_text, std::string_view type, const CopyDirs& dirs);

// Runs one configuration update; the exit code (0 installed, 1 otherwise).
// cancel: set by the SIGTERM handler.
int devconf_refresh_main(const volatile std::sig_atomic_t* cancel);

// Starts devconf_refresh for the default side and waits for it; the exit code.
// term_pending: set by the SIGTERM handler, cleared here once the signal is handled.
int devconf_refresh_all_main(int argc, char** argv, volatile std::sig_atomic_t* term_pending);

}  // namespace qlx::devconf
