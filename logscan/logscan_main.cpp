// logscan -olaunch: the hard-error analysis of the system log. Reads the new part of
// /var/log/messages (and of its rotated generations after a rotation), keeps the server agent's
// lines whose event id the classification dictionary knows, appends them to the classified analysis
// file and hands every finding parts has not seen yet to "parts set".
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/sys.h"
#include "common/timestr.h"
#include "logscan/analysis_file.h"
#include "logscan/logscan_core.h"
#include "modules/frame.h"
#include "modules/partition.h"
#include "runner/runner.h"

namespace {

using namespace qlx;
using namespace qlx::analysis;
using namespace qlx::logscan;

class Logscan {
 public:
  explicit Logscan(ModuleFrame& f) : f_(f), runner_(policy(f)) {}

  int run();

 private:
  static RunnerPolicy policy(ModuleFrame& f) {
    RunnerPolicy p;
    p.variant = RunnerPolicy::Variant::Logscan;
    p.trace_line = [&f](const std::string& line) { f.tr("%s", line.c_str()); };
    return p;
  }
  int fail(const char* word) {
    f_.internal(word);
    f_.tr("[logscan] main: end (code:1)\n");
    return 1;
  }
  int setenvironment();
  bool get_pointer();
  bool load_dictionary();
  bool consume(std::string_view line);
  bool consume_line(std::string_view line, int times);
  std::string unit_for(const ParsedLine& p);
  bool output_log(const LogState& state);
  bool get_change_parts();
  bool write_request(const std::string& path, const std::string& text);

  ModuleFrame& f_;
  ProcessRunner runner_;
  std::string data_, update_, temp_;
  std::string classified_, dictionary_path_;
  bool fresh_ = false;
  LogState stored_;
  Dictionary dic_;
  std::vector<ClassifiedRecord> findings_;
  std::optional<int> partition_;
  time_t now_ = 0;
  std::tm now_tm_{};
  long unknown_types_ = 0;
  long accepted_ = 0;   // lines that store_log accepted
  long malformed_ = 0;  // agent lines with a time stamp in no known form
  int waiting_ = 0;     // findings waiting for parts after output_log
  // Findings this run may add: the ring's free places (it holds kMaxRec - 1 waiting findings),
  // so that none waiting is overwritten; the rest of the log is read at the next run.
  size_t room_ = kMaxEvents;
};

// check_classify and check_dic: 0 ready, 1 the classified file could not be made, 2 no
// dictionary (or no directory variables).
int Logscan::setenvironment() {
  std::optional<std::string> update = sys::env("QLX_update");
  if (!update) {
    f_.internal("QLX_update");
    return 2;
  }
  update_ = std::move(*update);
  classified_ = data_ + "/" + kClassifiedName;
  dictionary_path_ = update_ + "/" + kDictionaryName;
  switch (ClassifiedFile::create_if_missing(classified_)) {
    case ClassifiedFile::Created::Created:
      fresh_ = true;
      f_.tr("[logscan] setenvironment: %s was created.\n", classified_.c_str());
      break;
    case ClassifiedFile::Created::Existed:
      break;
    case ClassifiedFile::Created::Failed:
      f_.tr("[logscan] setenvironment: %s cannot be created (errno=%d)\n", classified_.c_str(),
            errno);
      return 1;
  }
  if (::access(dictionary_path_.c_str(), R_OK) != 0) {
    f_.message(ModuleFrame::Msg::Open, dictionary_path_);
    return 2;
  }
  return 0;
}

bool Logscan::get_pointer() {
  ClassifiedFile cf;
  if (cf.open(classified_, false) != 0) {
    f_.message(ModuleFrame::Msg::Open, classified_);
    return false;
  }
  ClassifiedHeader h;
  if (!cf.read_header(h)) {
    f_.message(ModuleFrame::Msg::Read, classified_);
    return false;
  }
  if (!h.valid()) {
    f_.tr("[logscan] get_pointer: classified file is broken.\n");
    f_.internal("classified file is broken");
    return false;
  }
  room_ = static_cast<size_t>(kMaxRec - 1 - waiting_count(h));
  stored_.offset = h.analyzed_line;
  stored_.first_line = h.first_line;
  stored_.dev = h.log_dev;
  stored_.inode = h.log_inode;
  return true;
}

// The dictionary is read once per run.
bool Logscan::load_dictionary() {
  switch (dic_.load(dictionary_path_)) {
    case Dictionary::Error::None:
      f_.tr("[logscan] log_toCode: %d dictionary record(s).\n", dic_.count());
      return true;  // a dictionary shorter than its count fails only when an event is looked up
    case Dictionary::Error::Open:
      f_.message(ModuleFrame::Msg::Open, "fopen()");
      return false;
    case Dictionary::Error::Read:
      f_.tr("[logscan] log_toCode: %s cannot be read or is shorter than its header.\n",
            dictionary_path_.c_str());
      f_.message(ModuleFrame::Msg::Read, "fread()");
      return false;
  }
  return false;
}

std::string Logscan::unit_for(const ParsedLine& p) {
  if (auto u = unit_from_source(p.source)) return *u;
  std::string model;
  f_.get_model(model);  // get runs once per run
  if (model.find("W3X") != std::string::npos) return "BB;BB";
  if (!partition_) {
    partition_ = get_partition_number(f_.config().qag_community,
                                      [this](const std::string& l) { f_.tr("%s", l.c_str()); });
    if (*partition_ == -1) f_.tr("[logscan] store_log: TmpGetPartitionNumber error\n");
  }
  return format("Partition;%d", *partition_);
}

// store_log and the dictionary look-up of one line; false when the table is full. A line
// "message repeated N times: [...]" of the agent stands for N more of the line it repeats.
bool Logscan::consume(std::string_view line) {
  if (auto rep = repeated_line(line)) return consume_line(rep->line, rep->times);
  return consume_line(line, 1);
}

bool Logscan::consume_line(std::string_view line, int times) {
  StoreResult st = store_line(line, now_, now_tm_);
  if (st.malformed) {
    // Reported once per run, when the reading is done.
    ++malformed_;
    return true;
  }
  if (!st.line) {
    if (!st.error.empty()) f_.internal(st.error);
    if (st.conv_failed) {
      f_.tr("[logscan] store_log: conv_date error\n");
      f_.internal("conv_date()");
    }
    return true;
  }
  const ParsedLine* p = &*st.line;
  ++accepted_;
  if (!dic_.complete()) return true;  // log_toCode fails on the first event
  const DictionaryEntry* e = dic_.find(p->event_id);
  if (!e) return true;
  if (e->log_type != 0 && e->log_type != 1) {
    // A dictionary record of a type that cannot be written: this finding alone is left out,
    // and the event is sent once per run.
    if (unknown_types_++ == 0) {
      f_.tr("[logscan] output_log: Unknown logtype %d (event id %d)\n", e->log_type, e->event_id);
      f_.internal("Unknown logtype");
    }
    return true;
  }
  if (findings_.size() >= room_) return false;
  const size_t n = std::min<size_t>(static_cast<size_t>(times), room_);
  if (findings_.size() + n > room_) return false;
  ClassifiedRecord r;
  r.kind = e->log_type == 0 ? 'E' : 'W';
  r.time = static_cast<int32_t>(st.when);
  r.unit = unit_for(*p);
  r.message = format("I%04d", e->message);
  if (r.message.size() > kMessageMax) r.message.resize(kMessageMax);
  r.event_id = p->event_id;
  r.line = std::string(line.substr(0, kLineMax));
  // The record's texts end at a NUL byte: one inside the line would cut DETAIL and SUMMARY.
  std::replace(r.line.begin(), r.line.end(), '\0', ' ');
  std::replace(r.unit.begin(), r.unit.end(), '\0', ' ');
  for (size_t i = 1; i < n; ++i) findings_.push_back(r);
  findings_.push_back(std::move(r));
  return true;
}

bool Logscan::output_log(const LogState& state) {
  ClassifiedFile cf;
  if (cf.open(classified_, true) != 0) {
    f_.message(ModuleFrame::Msg::Open, classified_);
    return false;
  }
  ClassifiedFile::Guard lock(cf);
  ClassifiedHeader h;
  if (!cf.read_header(h)) {
    f_.message(ModuleFrame::Msg::Read, classified_);
    return false;
  }
  if (!h.valid()) {
    f_.tr("[logscan] output_log: classified file is broken.\n");
    f_.internal("classified file is broken");
    return false;
  }
  int skipped = 0;
  for (const auto& r : findings_) {
    int slot = append_slot(h, skipped);
    if (h.next_rec == 1) f_.tr("[logscan] output_log: Classified file is Cyclick.\n");
    if (!cf.write_record(slot, r)) {
      f_.message(ModuleFrame::Msg::Write, classified_);
      return false;
    }
  }
  if (skipped > 0) {
    f_.tr(
        "[logscan] output_log: %d finding(s) not yet handed to parts were overwritten and skipped.\n",
        skipped);
    f_.internal(format("output_log() overwrote %d waiting finding(s)", skipped));
  }
  h.analyzed_line = state.offset;
  h.first_line = state.first_line;
  h.log_dev = state.dev;
  h.log_inode = state.inode;
  h.update_time = static_cast<int32_t>(std::time(nullptr));
  if (!cf.write_header(h)) {
    f_.message(ModuleFrame::Msg::Write, classified_);
    return false;
  }
  waiting_ = waiting_count(h);
  return true;
}

// partsdataevt is made afresh: a stale one (or anything at that name) goes first, and the
// new one is never opened through a link.
bool Logscan::write_request(const std::string& path, const std::string& text) {
  if (runner_.delfile(path) != 0) {
    f_.internal("delfile()");
    return false;
  }
  sys::UniqueFd fd(runner_.recreat(path, 0644, 5));
  if (!fd) {
    f_.message(ModuleFrame::Msg::Open, path);
    return false;
  }
  bool ok =
      runner_.rwrite(fd.get(), text.data(), text.size(), 5) == static_cast<ssize_t>(text.size());
  if (!fd.close()) ok = false;
  if (!ok) {
    f_.message(ModuleFrame::Msg::Write, path);
    return false;
  }
  return true;
}

bool Logscan::get_change_parts() {
  ClassifiedFile cf;
  if (cf.open(classified_, true) != 0) {
    f_.message(ModuleFrame::Msg::Open, classified_);
    return false;
  }
  ClassifiedHeader h;
  std::vector<ClassifiedRecord> waiting;
  std::vector<int> numbers;
  {
    ClassifiedFile::Guard lock(cf);
    if (!cf.read_header(h)) {
      f_.message(ModuleFrame::Msg::Read, classified_);
      return false;
    }
    if (!h.valid()) {
      f_.internal("classified file is broken");
      return false;
    }
    numbers = waiting_records(h);
    if (numbers.empty()) {
      f_.tr("[logscan] get_change_parts: All records has been analyzed already.\n");
      return false;
    }
    waiting.resize(numbers.size());
    for (size_t i = 0; i < numbers.size(); ++i) {
      if (!cf.read_record(numbers[i], waiting[i])) {
        f_.message(ModuleFrame::Msg::Read, classified_);
        return false;
      }
    }
  }

  const std::optional<std::string> temp = sys::env("QLX_temp");
  if (!temp) {
    f_.internal("QLX_temp");
    return false;
  }
  const std::string request = *temp + "/" + kRequestName;
  // Writes the hand-over position (and the count of failed tries of the next record) back;
  // only these are ours to change, the rest stays as it is on disk.
  auto save_position = [&]() {
    ClassifiedFile::Guard lock(cf);
    ClassifiedHeader disk;
    if (cf.read_header(disk) && disk.valid()) {
      disk.analyzed_rec = h.analyzed_rec;
      disk.handover_tries = h.handover_tries;
      h = disk;
    }
    if (!cf.write_header(h)) {
      f_.message(ModuleFrame::Msg::Write, classified_);
      return false;
    }
    return true;
  };
  auto hand_over = [&]() {
    advance_analyzed(h);
    return save_position();
  };

  for (size_t j = 0; j < waiting.size(); ++j) {
    const ClassifiedRecord& r = waiting[j];
    auto summary = summary_of(r.line);
    if (!summary) {
      // A finding without a text to report: recorded as handed over, never in the way.
      f_.tr("[logscan] call_parts: strtok error j=%zu\n", j);
      f_.tr("[logscan] call_parts: record %d has no summary; handed over without parts.\n",
            numbers[j]);
      f_.internal("strtok()");
      if (!hand_over()) return false;
      continue;
    }
    if (!write_request(request, request_text(r, date2iso8601_std(std::time(nullptr)), *summary)))
      return false;
    int ret = runner_.exec_parts_cmd(request);
    int left = 0;
    bool failed = runner_.check_parts_cmd_value(ret, left) != 0;
    if (!failed && runner_.last_timed_out()) {
      f_.tr("[logscan] call_parts: parts reached its time limit\n");
      f_.internal("check_parts_cmd_value error");
      failed = true;
    }
    if (failed) {
      f_.tr("[logscan] call_parts: check_parts_cmd_value error\n");
      f_.internal("check_parts_cmd_value()");
    }
    if (runner_.delfile(request) != 0) {
      f_.internal("delfile()");
      return false;
    }
    if (failed && h.handover_tries + 1 < kHandoverTries) {
      // Not taken: the finding stays waiting, and so do the ones after it, for the next run.
      ++h.handover_tries;
      f_.tr(
          "[logscan] call_parts: record %d was not taken by parts (try %d of %d); it waits for the next run.\n",
          numbers[j], h.handover_tries, kHandoverTries);
      if (!save_position()) return false;
      return !runner_.last_terminated();
    }
    if (failed) {
      // Never taken: counted as handed over, so that it blocks no other finding.
      f_.tr("[logscan] call_parts: record %d was not taken by parts in %d tries; given up.\n",
            numbers[j], kHandoverTries);
      f_.internal(format("record %d given up after %d tries of parts", numbers[j], kHandoverTries));
    }
    if (!hand_over()) return false;
    if (runner_.last_terminated()) {
      f_.tr("[logscan] call_parts: stopped by SIGTERM; the rest waits for the next run.\n");
      return false;
    }
  }
  return true;
}

int Logscan::run() {
  f_.tr("[logscan] main: start (args:%s)\n", f_.command().c_str());
  TmpOptions opts;
  if (f_.get_command(opts, 0) != 0) return fail("TmpGetCommand()");

  std::optional<std::string> data = sys::env("QLX_data");
  if (!data) return fail("QLX_data");
  data_ = std::move(*data);
  int env = setenvironment();
  if (env == 1) {
    f_.tr("[logscan] main: setenvironment I/O error. retry.\n");
    env = setenvironment();
  }
  if (env != 0) {
    if (env == 2) f_.tr("[logscan] main: Dictionary file is not found.\n");
    return fail("setenvironment()");
  }
  if (!get_pointer()) return fail("get_pointer()");
  if (!load_dictionary()) return fail("log_toCode()");

  now_ = std::time(nullptr);
  ::localtime_r(&now_, &now_tm_);
  ExtractResult ex = extract(
      kMessages, fresh_, stored_, [this](std::string_view l) { return consume(l); },
      [this](const std::string& l) { f_.tr("%s", l.c_str()); }, needs_parse);
  f_.tr("[logscan] log_extract: %zu line(s) read, %zu finding(s).\n", ex.lines, findings_.size());
  if (ex.full)
    f_.tr("[logscan] log_extract: %zu findings in one run; the rest is read at the next run.\n",
          room_);
  if (malformed_ > 0) {
    f_.tr("[logscan] store_log: %ld line(s) of the agent with a time stamp in no known form\n",
          malformed_);
    f_.internal(kMalformedWord);
  }
  if (unknown_types_ > 1)
    f_.tr("[logscan] output_log: %ld finding(s) of an unknown logtype left out.\n", unknown_types_);
  if (!dic_.complete() && accepted_ > 0) {
    f_.tr("[logscan] log_toCode: %s is shorter than its record count.\n", dictionary_path_.c_str());
    f_.message(ModuleFrame::Msg::Read, "fread()");
    return fail("log_toCode()");
  }

  if (!output_log(ex.state)) return fail("output_log()");
  if (findings_.empty() && waiting_ == 0) {
    f_.tr("[logscan] main: no match event. not call change parts.\n");
    f_.tr("[logscan] main: end (code:0)\n");
    return 0;
  }
  // Findings that an earlier hand-over left waiting go to parts at every run, new hits or not.
  if (findings_.empty())
    f_.tr("[logscan] main: no match event; %d finding(s) still wait for parts.\n", waiting_);
  if (!get_change_parts()) return fail("get_change_parts()");
  f_.tr("[logscan] main: end (code:0)\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ModuleFrame f(argc, argv);
  if (!f.get_config()) {
    f.internal("TmpGetConfig()");
    return 1;
  }
  if (std::string w = f.init_trace(); !w.empty()) {
    f.internal(w == "QLX_log" ? "QLX_log" : "Tmptrinit()");
    return 1;
  }
  Logscan scan(f);
  return scan.run();
}
