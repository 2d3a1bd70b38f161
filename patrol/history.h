#pragma once
// Patrol's histories in QLX_log: patstat0.txt for patrol runs (generations patstat0.txt to
// patstat3.txt) and pastat.txt for padiag runs (older generations pastat1.txt to
// pastat3.txt). Result lines for ended tests and change lines for new schedules; a file that
// reaches 1048448 bytes is rotated before the next line.
#include <string>
#include <string_view>

namespace qlx::patrol {

class Patrol;

inline constexpr long long kHistoryRotateSize = 0xfff80;

enum HistResult { kHistOk = 0, kHistError = 1, kHistAbort = 2, kHistTimeout = 3, kHistCancel = 4 };

// "OK", "ERROR", "ABORT", "TIMEOUT", "CANCEL"; "" for any other code.
std::string ptl_result_str(int code);
// "QLX Start", "Test Start", "Change Setup", "Change Configuration", else "Unknown Entry".
std::string ptl_histentry_str(int entry);
// "cpuprobe", "memprobe", "diskprobe" by test kind 1, 2, 4.
std::string test_name_of_kind(int kind);

std::string patrol_history_path(const Patrol& p);  // QLX_log/patstat0.txt
std::string padiag_history_path(const Patrol& p);  // QLX_log/pastat.txt

// Rotates the history at `path` when it has reached the rotation size.
void ptl_histfile_cntl(Patrol& p, const std::string& path);

// Result lines; 0, or -1 when the file cannot be opened (traced; the line is lost).
int ptl_history(Patrol& p, int result, int kind, std::string_view device, const char* errtext,
                int index);
int PadiagHistory(Patrol& p, int result, int kind, std::string_view device, const char* message,
                  int index);

// Change lines: the target devices, and the tests switched on.
int ptl_change_hist(Patrol& p, int entry, std::string_view devices);
int ptl_change_hist2(Patrol& p, int entry);
int PadiagChangeHist(Patrol& p, int entry, std::string_view devices);
int PadiagChangeHist2(Patrol& p, int entry);

// Adds a text to the last change line of the history at `path` (a comma between texts) and
// ends that line.
int ptl_chghist_dev(Patrol& p, const std::string& path, std::string_view text);
int ptl_chghist_end(Patrol& p, const std::string& path);

}  // namespace qlx::patrol
