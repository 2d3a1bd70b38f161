#pragma once
// The files through which a running configuration update reports to the outside: the
// progress file (percentage, estimate, operator message), the update status file (may the
// update still be cancelled), the update target file (a management-board update runs) and
// the update history (one record per finished update). Each is written under its lock and
// replaced whole, so a reader never sees half a file.
#include <sys/types.h>

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "devconf/devconf_utl.h"
#include "devconf/xml_lines.h"

namespace qlx::devconf {

inline constexpr const char* kProgressFile = "devconf_progress.csv";
inline constexpr const char* kStatusFile = "devconf_refresh_status.log";
inline constexpr const char* kTargetFile = "devconf_refresh_target.txt";
inline constexpr const char* kHistoryLogical = "devconf_history_info";
inline constexpr size_t kHistoryMax = 29;

inline constexpr const char* kI0221 =
    "I0221:Collection process is running. Finish time is unknown.";
inline constexpr const char* kI0222 = "I0222:Collection process is running.";
inline constexpr const char* kI0229 =
    "I0229:Collection process is running. Collection cannot be canceled.";
inline constexpr const char* kI0225 = "I0225:Renewal of composition information was completed.";
inline constexpr const char* kI0224 = "I0224:Update process canceled.";
inline constexpr const char* kE0296 = "E0296:Failed to collect composition information.";

// Run state of the progress line.
enum RunState { kRunning = 0, kCompleted = 3, kCancelled = 4, kFailed = 5 };
// Update status file values.
enum UpdateStatus { kCollecting = 0, kInstalling = 1, kFinished = 2 };

class UpdateProgress {
 public:
  using Clock = std::function<time_t()>;

  // side: the update's side (the data directory and field 8 follow it).
  UpdateProgress(
      Utl& utl, Side side, Clock clock = [] { return std::time(nullptr); });

  // Non-empty text: written with a line feed into QLX_data/devconf_refresh_target.txt;
  // empty: the file is removed.
  int set_update_target(std::string_view text);
  // The first progress line of an update of `steps` steps whose weights add up to
  // total_weight; takes the estimate from the previous update's line.
  int reset_progress(int steps, long total_weight);
  // Set by the step runner when a step program starts.
  void start_step(long earlier_weight, long weight);
  // After the last step: with a total weight of 0 the percentage shows 100.
  void steps_finished() { all_done_ = true; }
  void set_message(std::string message) { message_ = std::move(message); }
  // Rewrites the progress line with the present percentage and elapsed time.
  int update_progress();
  // The final line with run state 3, 4 or 5. after_failure: the elapsed seconds are the
  // previous update's.
  int end_progress(bool after_failure, int run_state);
  // 0 collecting, 1 installing, 2 finished.
  int set_update_status(int status);
  // Appends a record: result 0 completed or 1 failed, changed 0 or 1. A history of 29
  // records loses its oldest.
  int xml_write_history(int result, int changed);
  // Copies the progress file from the data directory to QLX_temp (to_temp) or back.
  int copy_progress(bool to_temp);

  // Read-only views for the controller and tests.
  time_t start_time() const { return start_; }
  long estimate() const { return estimate_; }
  long previous_elapsed() const { return prev_elapsed_; }
  const std::string& start_date() const { return start_date_; }
  std::string progress_path() const;
  int percent() const;

 private:
  struct Read {
    std::string comments;
    std::vector<std::string> fields;
  };
  std::optional<Read> read_progress(const std::string& path);
  std::string data_dir() const;
  long elapsed(bool after_failure) const;

  Utl& utl_;
  Side side_;
  Clock now_;
  time_t start_ = 0;
  std::string start_date_;
  long prev_elapsed_ = 0;
  long estimate_ = 0;  // 0: unknown
  long total_weight_ = 0;
  long earlier_weight_ = 0;
  time_t step_start_ = 0;
  long step_weight_ = 0;
  bool all_done_ = false;
  std::string message_;
};

}  // namespace qlx::devconf
