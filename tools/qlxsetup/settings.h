#pragma once
// qlxsetup: the operator-visible settings in one table of named rows (timer times, patrol
// and padiag switches and limits, the thermal threshold and the monitor-message switch),
// listed, changed and reset to the installed copies.
//
// The text functions below work on file contents only (no file access); run() does the
// files, the events and the child programs.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qlx::setup {

// How a row's value is stored in its file.
enum class Kind {
  Text,     // as it stands
  OnOffUp,  // "ON" / "OFF" in the file, 1 / 0 for the operator
  OnOffLow  // "on" / "off" in the file, 1 / 0 for the operator
};

enum class File { TimerJobs, PatEnv, Thermal, Padiag, CommonIni };

struct Row {
  std::string_view name;
  Kind kind;
  File file;
  std::string_view locator;  // empty: the whole file is the value
};

inline constexpr size_t kRowCount = 18;
inline constexpr std::array<Row, kRowCount> kRows{{
    {"period/patrol", Kind::Text, File::TimerJobs, "patrol\tstart"},
    {"period/devconf", Kind::Text, File::TimerJobs, "devconf\tupdate"},
    {"period/prognosis", Kind::Text, File::TimerJobs, "prognosis\tstart"},
    {"patrol/cpu", Kind::OnOffUp, File::PatEnv, "[CPUDIAG_EXE]"},
    {"patrol/mem", Kind::OnOffUp, File::PatEnv, "[MEMDIAG_EXE]"},
    {"patrol/disk", Kind::OnOffUp, File::PatEnv, "[HDDDIAG_EXE]"},
    {"patrol/timeout", Kind::Text, File::PatEnv, "_TIMEOUT]"},
    {"period/prognocheck", Kind::Text, File::TimerJobs, "prognocheck\tstart"},
    {"thermal/threshold", Kind::Text, File::Thermal, ""},
    {"padiag/cpu", Kind::OnOffLow, File::Padiag, "[cpu]"},
    {"padiag/mem", Kind::OnOffLow, File::Padiag, "[mem]"},
    {"padiag/hdd", Kind::OnOffLow, File::Padiag, "[hdd]"},
    {"padiag/runtime", Kind::Text, File::Padiag, "[time]"},
    {"padiag/diaglevel", Kind::Text, File::Padiag, "[level]"},
    {"padiag/year", Kind::Text, File::Padiag, "[year]"},
    {"period/padiag", Kind::Text, File::TimerJobs, "padiag\tstart"},
    {"period/mrxresource", Kind::Text, File::TimerJobs, "mrx\tresource\treport"},
    {"mrx/report", Kind::Text, File::CommonIni, "enable"},
}};

// One value per row: as the operator sees it (list) or as the file will hold it (set).
// nullopt: no value (list prints "#"; set leaves the row alone).
using Values = std::array<std::optional<std::string>, kRowCount>;

// The longest value a row takes.
inline constexpr size_t kValueMax = 2047;

// ---------------------------------------------------------------------------------------
// list: the operator's values from each file's content.

void list_timer_jobs(std::string_view content, Values& v);
// pat_env0.ini or padiag.ini (file says which rows).
void list_line_pairs(std::string_view content, File file, Values& v);
void list_thermal(std::string_view content, Values& v);
void list_common_ini(std::string_view content, Values& v);
// "name=value\n" (or "name=#\n") for every row in table order.
std::string format_list(const Values& v);

// ---------------------------------------------------------------------------------------
// set: the operator's arguments, checked and turned into file values.

struct Request {
  Values values;                     // file forms of the given rows
  bool padiag_cancel = false;        // period/padiag was switched off
  std::vector<std::string> refused;  // arguments with a value the row cannot take
};
// Arguments "name=value"; ones naming no row are ignored.
Request parse_set(const std::vector<std::string>& args);
// Index of the row whose name and "=" begin arg; nullopt when none does.
std::optional<size_t> find_row(std::string_view arg);
// A timer value "#" or five "_"-separated fields of [0-9*,/-].
bool valid_timer_value(std::string_view v);

// The new content of a file with the given values applied (content unchanged when no line
// changes). Only rows of the file that carry a value are applied.
std::string rewrite_timer_jobs(std::string_view content, const Values& v);
std::string rewrite_line_pairs(std::string_view content, File file, const Values& v);
std::string rewrite_common_ini(std::string_view content, const Values& v);
// thermal_threshold from its value: the number, or nullopt when the file is to go.
std::optional<std::string> thermal_content(std::string_view value);

// ---------------------------------------------------------------------------------------

// The program: qlxsetup set KEY=VALUE ... | list | setdefault. The exit code.
int run(const std::vector<std::string>& args);

}  // namespace qlx::setup
