// Update progress, status, target and history files (see progress.h).
#include "devconf/progress.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "common/lock.h"

namespace qlx::devconf {

namespace {

// Rewrites the small files that tell how a configuration update is going. reset_progress must come
// first: it turns the previous run's elapsed time into the estimate and notes the start time and
// date that later lines and the history record use. start_step then supplies the weights behind
// percent, update_progress refreshes the line, and end_progress writes the closing one. Start
// time, message and weights live in the object, while update_progress takes the comment lines and
// the estimate from the file again.
constexpr int kLockSeconds = 180;
constexpr size_t kProgressLinesRead = 10;

long to_long(const std::string& s) { return std::strtol(s.c_str(), nullptr, 10); }

// Adds the quotes and leaves the text as it is, so a value must not hold a quote itself.
std::string q(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Holds the lock of a data file for the duration of a read-modify-write.
bool lock_for(LockFile& lf, const std::string& path) {
  // The lock belongs to the caller's LockFile, which has to live until the new content is in
  // place. A path without a lock name counts as not locked.
  auto lp = Utl::lock_path_for(path);
  return lp && lf.lock(*lp, kLockSeconds) == LockStatus::Locked;
}

}  // namespace

UpdateProgress::UpdateProgress(Utl& utl, Side side, Clock clock)
    : utl_(utl), side_(side), now_(std::move(clock)) {}

std::string UpdateProgress::data_dir() const { return side_dir(sys::Dirs::from_env().data, side_); }

std::string UpdateProgress::progress_path() const { return data_dir() + "/" + kProgressFile; }

// Comment lines up to the first other line, and that line split into its nine fields; at
// most ten lines are looked at. nullopt when the file cannot be read.
std::optional<UpdateProgress::Read> UpdateProgress::read_progress(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  Read r;
  // Nine empty fields are set up first, so callers can index them even when the file is empty or
  // holds just comment lines.
  r.fields.assign(9, std::string());
  std::string line;
  for (size_t n = 0; n < kProgressLinesRead && std::getline(in, line); ++n) {
    if (!line.empty() && line[0] == '#') {
      r.comments += line + "\n";
      continue;
    }
    r.fields = get_csv_data(line, 9);
    break;
  }
  if (in.bad()) return std::nullopt;
  return r;
}

int UpdateProgress::set_update_target(std::string_view text) {
  const std::string data = sys::Dirs::from_env().data;
  if (data.empty()) {
    utl_.out_message("%s\n", kE0265);
    return 1;
  }
  const std::string path = data + "/" + kTargetFile;
  LockFile lf;
  if (!lock_for(lf, path)) {
    utl_.dbg(1, "set_update_target,lock error(%s)\n", path.c_str());
    return 1;
  }
  if (text.empty()) {
    // A file that is already gone is the wanted result, so ENOENT is no error.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      utl_.dbg(1, "set_update_target,unlink(%s) errno=%d\n", path.c_str(), errno);
      return 1;
    }
    return 0;
  }
  return utl_.replace_file(path, std::string(text) + "\n");
}

int UpdateProgress::reset_progress(int steps, long total_weight) {
  (void)steps;
  start_ = 0;
  prev_elapsed_ = estimate_ = total_weight_ = earlier_weight_ = step_weight_ = 0;
  step_start_ = 0;
  all_done_ = false;
  const std::string path = progress_path();
  LockFile lf;
  if (!lock_for(lf, path)) {
    utl_.dbg(1, "reset_progress,lock error(%s)\n", path.c_str());
    return 1;
  }
  Read old;
  old.fields.assign(9, std::string());
  if (::access(path.c_str(), F_OK) == 0) {
    auto r = read_progress(path);
    if (r) old = std::move(*r);
  }
  const std::string& last = old.fields[1];
  prev_elapsed_ = last.empty() ? 0 : to_long(last);
  // Field 2 of the old line is the time the last update took. "95" gives an estimate of 95 seconds
  // and the message kI0222; an empty field, "0" or text that is no number gives 0, which is
  // written as "unknown" with kI0221.
  estimate_ = (!last.empty() && last[0] != '0' && prev_elapsed_ > 0) ? prev_elapsed_ : 0;
  start_ = now_();
  start_date_ = get_now_date(start_).value_or("");
  total_weight_ = total_weight;
  message_ = estimate_ > 0 ? kI0222 : kI0221;
  const std::string est = estimate_ > 0 ? std::to_string(estimate_) : "unknown";
  // The nine fields are percentage, elapsed seconds, estimate, the fixed word "cancel", message,
  // start time, run state, "MB" or nothing for the side, and process id. update_progress and
  // end_progress write the same order, and the readers here index into it.
  std::string content = old.comments + q("0") + "," + q("0") + "," + q(est) + "," + q("cancel") +
                        "," + q(message_) + "," + q(std::to_string(start_)) + "," + q("0") + "," +
                        q(side_ == Side::MB ? "MB" : "") + "," + q(std::to_string(::getpid())) +
                        "\n";
  return utl_.replace_file(path, content);
}

void UpdateProgress::start_step(long earlier_weight, long weight) {
  earlier_weight_ = earlier_weight;
  step_weight_ = weight;
  step_start_ = now_();
}

// Seconds spent in the step count as weight, but at most one less than the step's own weight, so a
// slow step does not reach the next one's start. With a total of 200, 50 earlier and a step of
// 100, 30 seconds give (30 + 50) * 100 / 200 = 40, and the step stops at 74. A clock set back
// counts as 0 seconds.
int UpdateProgress::percent() const {
  if (total_weight_ <= 0) return all_done_ ? 100 : 0;
  long s = static_cast<long>(now_() - step_start_);
  if (s > step_weight_ - 1) s = step_weight_ - 1;
  if (s < 0) s = 0;
  long p = (s + earlier_weight_) * 100 / total_weight_;
  if (p < 0) p = 0;
  if (p > 100) p = 100;
  return static_cast<int>(p);
}

int UpdateProgress::update_progress() {
  const std::string path = progress_path();
  LockFile lf;
  if (!lock_for(lf, path)) {
    utl_.dbg(1, "update_progress,lock error(%s)\n", path.c_str());
    return 1;
  }
  auto r = read_progress(path);
  if (!r) {
    utl_.dbg(1, "update_progress,%s cannot be read\n", path.c_str());
    return 1;
  }
  long est = r->fields[2] == "unknown" ? 0 : to_long(r->fields[2]);
  long elapsed = static_cast<long>(now_() - start_);
  const std::string est_text = est > 0 ? std::to_string(est) : "unknown";
  std::string content =
      r->comments + q(std::to_string(percent())) + "," + q(std::to_string(elapsed)) + "," +
      q(est_text) + "," + q("cancel") + "," + q(message_) + "," + q(std::to_string(start_)) + "," +
      q("0") + "," + q(side_ == Side::MB ? "MB" : "") + "," + q(std::to_string(::getpid())) + "\n";
  return utl_.replace_file(path, content);
}

// After a failure the previous time is given again. As end_progress stores it in field 2, the next
// reset_progress still estimates from it and not from the failed run.
long UpdateProgress::elapsed(bool after_failure) const {
  return after_failure ? prev_elapsed_ : static_cast<long>(now_() - start_);
}

int UpdateProgress::end_progress(bool after_failure, int run_state) {
  const std::string path = progress_path();
  LockFile lf;
  if (!lock_for(lf, path)) {
    utl_.dbg(1, "end_progress,lock error(%s)\n", path.c_str());
    return 1;
  }
  if (!read_progress(path)) {
    utl_.dbg(1, "end_progress,%s cannot be read\n", path.c_str());
    return 1;
  }
  const char* msg = run_state == kCompleted ? kI0225 : run_state == kCancelled ? kI0224 : kE0296;
  std::string content = q("100") + "," + q(std::to_string(elapsed(after_failure))) + "," +
                        q(std::to_string(estimate_)) + "," + q("cancel") + "," + q(msg) + "," +
                        q(std::to_string(start_)) + "," + q(std::to_string(run_state)) + "," +
                        q(side_ == Side::MB ? "MB" : "") + "," + q(std::to_string(::getpid())) +
                        "\n";
  return utl_.replace_file(path, content);
}

int UpdateProgress::set_update_status(int status) {
  const std::string log = sys::Dirs::from_env().log;
  if (log.empty()) {
    utl_.out_message("%s\n", kE0297);
    return 1;
  }
  const std::string path = log + "/" + kStatusFile;
  LockFile lf;
  if (!lock_for(lf, path)) {
    utl_.dbg(1, "set_update_status,lock error(%s)\n", path.c_str());
    return 1;
  }
  return utl_.replace_file(path, std::to_string(status) + "\n");
}

int UpdateProgress::xml_write_history(int result, int changed) {
  if ((result != 0 && result != 1) || (changed != 0 && changed != 1)) {
    utl_.dbg(1, "xml_write_history,bad argument(%d,%d)\n", result, changed);
    return 1;
  }
  const std::string end_date = get_now_date(now_()).value_or("");
  if (sys::Dirs::from_env().data.empty()) {
    utl_.out_message("%s\n", kE0265);
    return 1;
  }
  // A negative size means the new XML could not be measured, and then no record is written.
  long long size = utl_.get_file_size(data_dir() + "/" + kNewXml);
  if (size < 0) return 1;
  std::string record = q(result == 0 ? "completed" : "failed") + "," + q(start_date_) + "," +
                       q(end_date) + "," + q(std::to_string(elapsed(result == 1))) + "," +
                       q(std::to_string(size)) + "," + q(std::to_string(changed)) + "\n";
  FileStream in;
  if (utl_.file_open(in, OpenMode::Read, kHistoryLogical, true, NameKind::Logical) !=
      OpenResult::Ok)
    return 1;
  std::vector<std::string> records;
  std::string line;
  ReadResult r;
  while (records.size() < kHistoryMax + 1 &&
         (r = utl_.file_read(line, in, ReadLines::All)) == ReadResult::Line) {
    // A last record without a line feed gets one, or the new record would be joined to it.
    if (line.back() != '\n') line += '\n';
    records.push_back(line);
  }
  if (r == ReadResult::Error) {
    utl_.file_close(in);
    return 1;
  }
  // A full history drops its oldest records, so the newest update is always recorded.
  size_t keep = std::min(records.size(), kHistoryMax - 1);
  std::string content;
  // With 29 records, keep is 28 and the copy starts at index 1, so the first is dropped and the
  // new record makes 29 again. With 5 records, all are kept.
  for (size_t i = records.size() - keep; i < records.size(); ++i) content += records[i];
  content += record;
  int rc = utl_.replace_locked(in, content);
  utl_.file_close(in);
  return rc;
}

int UpdateProgress::copy_progress(bool to_temp) {
  const std::string temp = sys::Dirs::from_env().temp;
  if (temp.empty()) {
    utl_.out_message("%s\n", kE0265);
    return 1;
  }
  const std::string in_temp = temp + "/" + kProgressFile;
  return to_temp ? utl_.file_copy(progress_path(), in_temp)
                 : utl_.file_copy(in_temp, progress_path());
}

}  // namespace qlx::devconf
