/*
 * Runs one test program as a child with its output on a pipe and turns the records it sends into
 * state files, trace lines and events. testrunner_main fills a Run, run_tp checks and starts the
 * program, and testrunner_loop reads records until the stream ends, then collects the child; they
 * share that Run. State files are addressed by the runner's own pid. Order matters: the start time
 * is stored before the first record is read, the end status follows the result, and the history
 * comes last because it copies the result file.
 */
#include "diag/testrunner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/event.h"
#include "common/mrxmsg.h"
#include "common/subprocess.h"
#include "common/sys.h"
#include "common/trace.h"
#include "diag/menu.h"
#include "diag/state.h"
#include "testprog/record.h"
#include "testprog/relay.h"
#include "testprog/runtime.h"
#include "testprog/util.h"

namespace qlx::diag {

namespace {

using namespace std::chrono_literals;

constexpr int kDefaultTimeout = 300;
// Checked before an entry is appended, so the history file can exceed this size by its last entry.
constexpr long long kHistoryMax = 1048576;
constexpr size_t kProgressTextMax = 99;
constexpr size_t kComponentMax = 31;
constexpr size_t kDumpMax = 256;
constexpr std::string_view kFreeTextNumber = "00000";

// The process-wide state of one run.
struct Run {
  DiagEnv env;
  StateDir sd;
  // The runner's own pid, which selects its state files; the test program's pid is in tp.
  pid_t me = 0;
  std::string tpname, levelname, devname;
  proc::Child tp;
  // Keeps this value if the program ends without sending a status record.
  int tp_status = kStatusNoRecord;
  // The percentage of the last progress record; -1 means none was handled, which makes
  // testrunner_loop write the error line.
  int last_ratio = -1;
  // Set when the program was silent too long or outlived its stream; testrunner_loop then kills
  // it.
  bool tp_timeout = false;
  int tp_timeout_time = kDefaultTimeout;
  bool verbose = false;
};

long long now() { return static_cast<long long>(std::time(nullptr)); }

// A hexadecimal field "0x..." of a record body at `offset` (up to the next comma).
std::optional<unsigned long long> hex_at(std::string_view body, size_t offset) {
  // A body too short for the field gives nullopt, which the callers replace with 0.
  if (offset >= body.size()) return std::nullopt;
  std::string_view f = body.substr(offset);
  f = f.substr(0, f.find_first_of(",\n"));
  // "0x1a,..." is first cut to "0x1a" and then to "1a", which parses as 26. The prefix is
  // optional, and values above 32 bits are refused.
  if (f.size() > 2 && f[0] == '0' && (f[1] == 'x' || f[1] == 'X')) f.remove_prefix(2);
  return sys::parse_uint(f, 0xffffffffULL, 16);
}

// Only line ends at the very end are dropped; those inside the text stay, so callers that need a
// single line also use one_line.
std::string text_from(std::string_view body, size_t offset) {
  if (offset >= body.size()) return {};
  std::string_view t = body.substr(offset);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  return std::string(t);
}

// One line for an event or a state file: CR and LF become blanks.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return std::iscntrl(static_cast<unsigned char>(c)) != 0; });
}

// The first number after `after` in a reader's detail text (0 without one).
long long number_after(const std::string& detail, std::string_view after) {
  // For the text "(12 of 40)", searching after "(" gives 12 and after " of " gives 40. A missing
  // marker, no digit or a number too large to parse gives 0.
  size_t p = detail.find(after);
  if (p == std::string::npos) return 0;
  p += after.size();
  size_t e = p;
  while (e < detail.size() && std::isdigit(static_cast<unsigned char>(detail[e]))) ++e;
  return sys::parse_int(std::string_view(detail).substr(p, e - p)).value_or(0);
}

// Only reports the failure; the caller decides whether to write without the lock or to give up.
void lock_failed(const Run& r, const DiagLock& lock) {
  trprintf("cntl(%d):lock failed.(path=%s,errno=%d)\n", r.me, r.sd.lock_path().c_str(),
           lock.error());
  trprintf("E1351:failed to lock <<%s>> errno=<<%d>>\n", r.sd.lock_path().c_str(), lock.error());
  event("E1351:failed to lock <<%s>> errno=<<%d>>\n", r.sd.lock_path().c_str(), lock.error());
}

void set_error_progress_file(const Run& r) {
  DiagLock lock(r.sd);
  if (!lock.held()) lock_failed(r, lock);  // the line is written all the same
  const std::string path = r.sd.progress(r.me);
  // Replaces any progress line with "error", the program name and the time, so a run that never
  // got going still leaves a progress file.
  if (auto w = replace_file(path, "error " + r.tpname + " " + std::to_string(now()) + "\n"); !w) {
    trprintf("E1352:failed to create <<%s>> errno=<<%d>>\n", path.c_str(), w.error().code);
    event("E1352:failed to create <<%s>> errno=<<%d>>\n", path.c_str(), w.error().code);
  }
}

void result_write_failed(const std::string& path, int err) {
  trprintf("E1333:failed to write to result file <<\"%s\">>, errno=<<%d>>\n", path.c_str(), err);
  event("E1333:failed to write to result file <<\"%s\">>, errno=<<%d>>\n", path.c_str(), err);
}

// The file is found by the runner's pid but holds the child's, as in "4321 cpuprobe". A failure is
// reported and the run goes on.
void make_pid_file(const Run& r) {
  const std::string path = r.sd.pid_file(r.me);
  const pid_t pid = r.tp.pid();
  if (auto w = replace_file(path, std::to_string(pid) + " " + r.tpname + "\n"); !w) {
    trprintf("E1330:failed to create the pid file <<\"%s\">>, errno=<<%d>>, pid=<<%d>>\n",
             path.c_str(), w.error().code, pid);
    event("E1330:failed to create the pid file <<\"%s\">>, errno=<<%d>>, pid=<<%d>>\n",
          path.c_str(), w.error().code, pid);
  }
}

// Unlike the end time, the start time is not written when the lock cannot be had.
void add_starttime_to_result2(const Run& r) {
  DiagLock lock(r.sd);
  if (!lock.held()) {
    lock_failed(r, lock);
    return;
  }
  const std::string path = r.sd.result2(r.me);
  if (auto w = append_file(path, std::to_string(now()) + "\n"); !w)
    result_write_failed(path, w.error().code);
}

void add_endtime_to_result2(const Run& r) {
  DiagLock lock(r.sd);
  if (!lock.held()) lock_failed(r, lock);  // the end must be recorded all the same
  const long long t = now();
  const std::string r2 = r.sd.result2(r.me);
  // Appends two lines, the end time and the text of the result, below the start time.
  if (auto w = append_file(r2, std::to_string(t) + "\n" + tp_result2string(r.tp_status) + "\n"); !w)
    result_write_failed(r2, w.error().code);
  // The end status comes last: it marks the run finished.
  const std::string es = r.sd.endstatus(r.me);
  if (auto w = replace_file(es, std::to_string(r.tp_status) + " " + std::to_string(t) + "\n"); !w)
    result_write_failed(es, w.error().code);
}

// Starts the test program with its standard output on a pipe; the read end, or nullopt.
std::optional<sys::UniqueFd> run_tp(Run& r, const std::vector<std::string>& args) {
  // Needs at least two arguments, which testrunner_main has checked. The name is stored before any
  // check can fail, so the error progress line can show it.
  r.tpname = args[1];
  // The level and the device as the test program reads its command line.
  const std::vector<std::string> tp_args(args.begin() + 1, args.end());
  r.levelname = testprog::common_option_value(tp_args, "-lv").value_or("");
  r.devname = testprog::common_option_value(tp_args, "-dev").value_or("");
  // The progress line separates its fields with commas, so "sda,sdb" is stored as "sda.sdb". The
  // child still receives the argument unchanged.
  std::replace(r.devname.begin(), r.devname.end(), ',', '.');

  const ProgramCheck pc = check_test_program(r.env.config, r.tpname);
  if (pc != ProgramCheck::Ok) {
    trprintf("cntl(%d):test program refused.(tp=%s,%s)\n", r.me, printable(r.tpname).c_str(),
             program_check_text(pc));
    event("E1355:<<%s>> is not executable. errno=<<%d>>\n", printable(r.tpname).c_str(), EPERM);
    return std::nullopt;
  }
  // The test program runs in TP_DIR when that can be entered.
  if (auto dir = sys::env("TP_DIR")) {
    trprintf("cntl(%d):TP_DIR=\"%s\"\n", r.me, dir->c_str());
    // A failed change of directory is only traced; the program then starts in the current one.
    if (::chdir(dir->c_str()) != 0)
      trprintf("cntl(%d):chdir failed.path=%s, errno=%d\n", r.me, dir->c_str(), errno);
  }
  const std::string path = r.env.bin + "/" + r.tpname;
  if (::access(path.c_str(), X_OK) != 0) {
    // Saved at once, because the trace call may change errno before the event is sent.
    const int e = errno;
    trprintf("cntl(%d):%s is not executable.(errno=%d)\n", r.me, path.c_str(), e);
    event("E1355:<<%s>> is not executable. errno=<<%d>>\n", path.c_str(), e);
    return std::nullopt;
  }
  auto pipe = sys::make_pipe();
  if (!pipe) {
    trprintf("cntl(%d):Error:failed to create pipe.(errno=%d)\n", r.me, pipe.error().code);
    return std::nullopt;
  }
  auto& [rd, wr] = *pipe;
  proc::Spec spec;
  spec.path = path;
  spec.argv.push_back(path);
  // args[0] is the runner and args[1] the program name, already replaced by the full path; the
  // rest is passed on as given.
  spec.argv.insert(spec.argv.end(), args.begin() + 2, args.end());
  spec.in = proc::Stdio::null();  // nobody answers an operator record
  spec.out = proc::Stdio::from(wr.get());
  auto child = proc::spawn(spec);
  if (!child) {
    const int e = child.error().code;
    // These two codes mean the system had no room for another process, so they are traced as a
    // fork failure without an event. Other codes are reported as a failed execv.
    if (e == EAGAIN || e == ENOMEM) {
      trprintf("cntl(%d):Error:fork failed, errno=%d\n", r.me, e);
    } else {
      trprintf("E1356:failed to <<%s>> <<%s>> errno=<<%d>>\n", "execv", path.c_str(), e);
      event("E1356:failed to <<%s>> <<%s>> errno=<<%d>>\n", "execv", path.c_str(), e);
    }
    return std::nullopt;
  }
  // Must come before make_pid_file, which takes the child's pid from r.tp.
  r.tp = std::move(*child);
  // The parent has to close its copy of the write end, or the read end would never see end of file
  // after the child exits.
  wr.reset();
  trprintf("cntl(%d):tp started.(pid=%d path=%s)\n", r.me, r.tp.pid(), path.c_str());
  make_pid_file(r);
  add_starttime_to_result2(r);
  // rd is a name for a part of the local pipe, not a local variable of its own, so it is not moved
  // without the explicit std::move.
  return std::move(rd);
}

// Reads the record body by fixed positions: the kind at 0, a five-character message number at 5
// and the text from 37. Kinds other than 2 are traced but not sent.
void msg_logsend(const Run& r, const std::string& body) {
  const int kind = static_cast<int>(hex_at(body, 0).value_or(0));
  // A body of fewer than 10 characters has no complete number and gives an empty one.
  const std::string msgno = body.size() >= 10 ? body.substr(5, 5) : std::string();
  const std::string text = text_from(body, 37);
  trprintf("cntl(%d):log:kind=%d msg=%s text=%s\n", r.me, kind, printable(msgno).c_str(),
           printable(text).c_str());
  if (kind != 2) return;
  const std::string line = one_line(text);
  // A free text goes out under its own number "00000"; a numbered message only when qlxd
  // takes no action of its own on its number.
  const bool free_text = msgno == kFreeTextNumber;
  // Line breaks have already become blanks, so has_control reacts to other control characters; a
  // tab, for example, stops the message.
  if ((!free_text && !testprog::relayable_event_number(msgno)) || has_control(line)) {
    trprintf("cntl(%d):log:not a message of the test program, not sent.\n", r.me);
    return;
  }
  event("%s:%s\n", msgno.c_str(), line.c_str());
}

// Takes over the program's final report: status at position 0, flags at 5, result text from 21. A
// later status record replaces both the stored status and the result file.
void msg_quit(Run& r, const std::string& body) {
  const int status = static_cast<int>(hex_at(body, 0).value_or(0));
  const unsigned flags = static_cast<unsigned>(hex_at(body, 5).value_or(0));
  trprintf("cntl:%d:quit:status=%d(%s) flag=%d\n", r.me, status, tp_result2string(status),
           static_cast<int>(flags));
  trprintf("%s\n", text_from(body, 0).c_str());
  // Stored before the lock is tried, so the status survives even if the result file cannot be
  // written.
  r.tp_status = status;
  {
    DiagLock lock(r.sd);
    if (!lock.held()) {
      lock_failed(r, lock);
    } else {
      const std::string path = r.sd.result(r.me);
      if (auto w = replace_file(path, text_from(body, 21) + "\n"); !w) {
        trprintf("E1350:failed to open <<%s>> errno=<<%d>>\n", path.c_str(), w.error().code);
        event("E1350:failed to open <<%s>> errno=<<%d>>\n", path.c_str(), w.error().code);
      }
    }
  }
  if (status == testprog::kEndNg) event("E1360:diag detected a hard error.\n");
}

void diag_mrx_event(const Run& r, const std::string& body) {
  const int status = static_cast<int>(hex_at(body, 0).value_or(0));
  const unsigned flags = static_cast<unsigned>(hex_at(body, 5).value_or(0));
  MrxMessage m = mrx_message(body, status, flags);
  // An empty format is how mrx_message says that this record needs no message.
  if (m.format.empty()) return;
  trprintf("cntl:%d:mrx: msg={'%s'} opt={'%s'}\n", r.me, m.format.c_str(), m.component.c_str());
  qlx_mrx_msg(m.format, m.component);
}

// The numbers start at fixed positions 0, 11 and 22. A first field of "0x0000003c," fills
// positions 0 to 10 and means 60, so the second begins at 11.
void msg_progress(Run& r, const std::string& body) {
  const auto elapsed = static_cast<long long>(hex_at(body, 0).value_or(0));
  const auto remaining = static_cast<long long>(hex_at(body, 11).value_or(0));
  const auto percent = static_cast<int>(hex_at(body, 22).value_or(0));
  // Line breaks must go before the text is stored, since the progress file holds one line.
  std::string text = one_line(text_from(body, 32));
  if (text.size() > kProgressTextMax) text.resize(kProgressTextMax);
  trprintf("cntl:%d:progress %d%% elapsed:%lld remains:%lld comment:%s\n", r.me, percent, elapsed,
           remaining, text.c_str());
  {
    DiagLock lock(r.sd);
    if (!lock.held()) {
      lock_failed(r, lock);
      return;
    }
    const std::string path = r.sd.progress(r.me);
    // Gives a line such as "60,120,33,cpuprobe level:1 device:sda,reading". The free text stands
    // last, so commas in it do not shift the fields before it.
    const std::string line = std::to_string(elapsed) + "," + std::to_string(remaining) + "," +
                             std::to_string(percent) + "," + r.tpname + " level:" + r.levelname +
                             " device:" + r.devname + "," + text + "\n";
    if (auto w = replace_file(path, line); !w) {
      trprintf("E1350:failed to open <<%s>> errno=<<%d>>\n", path.c_str(), w.error().code);
      event("E1350:failed to open <<%s>> errno=<<%d>>\n", path.c_str(), w.error().code);
    }
  }
  // Reached even if the write failed, but not without the lock; a run whose records all failed to
  // get the lock therefore counts as one without progress.
  r.last_ratio = percent;
}

void check_tp_message(Run& r, const testprog::Record& rec) {
  trprintf("cntl:type=%d body_size=%u\n", rec.type, static_cast<unsigned>(rec.body.size()));
  switch (rec.type) {
    case testprog::kLogRecord:
      msg_logsend(r, rec.body);
      break;
    case testprog::kStatusRecord:
      // The result file is written first, then the same body is searched for the message to send.
      msg_quit(r, rec.body);
      diag_mrx_event(r, rec.body);
      break;
    case testprog::kProgressRecord:
      msg_progress(r, rec.body);
      break;
    case testprog::kVersionRecord:
    case testprog::kProcessRecord:
    case testprog::kOperatorRecord:
    case testprog::kHddInfoRecord:
      trprintf("cntl(%d):record type %d ignored.\n", r.me, rec.type);
      break;
    default:
      trprintf("cntl:Warning:type is unknown.\n");
      break;
  }
}

// Only sends the signal; the child is collected later by the wait in testrunner_loop.
void kill_tp(Run& r) { r.tp.signal(SIGKILL); }

// The record loop; ends with the stream, on a broken stream (the program is killed) or when
// the program stays silent for tp_timeout_time seconds.
void record_loop(Run& r, int fd) {
  testprog::RecordReader reader(fd);
  for (;;) {
    // The limit applies to each read, not to the whole run: a test may take hours as long as its
    // records keep coming in time.
    testprog::ReadResult res = reader.read_for(std::chrono::seconds(r.tp_timeout_time));
    // Checked before the status, because skipped bytes are reported whatever the outcome of the
    // read.
    if (res.skipped > 0) {
      // Bytes that held no record: the reader has passed over them to the next marker.
      trprintf("cntl(%d):received data does not begin with ONLPTL.tp=%s\n", r.me, r.tpname.c_str());
      trprintf("cntl(%d):%zu byte(s) passed over, beginning \"%s\"\n", r.me, res.skipped,
               printable(res.skipped_head).c_str());
      hexdump(res.skipped_head.data(), res.skipped_head.size());
    }
    switch (res.status) {
      case testprog::ReadStatus::Ok:
        if (r.verbose) {
          const testprog::Record& rec = res.record;
          // The reader delivers a record in parts, so the frame is built again for the dump: first
          // its prefix, then at most kDumpMax bytes of the body.
          const std::string frame =
              testprog::make_record(rec.type, rec.lines, rec.program, rec.second, rec.body);
          hexdump(frame.data(), std::min(frame.size(), testprog::kPrefixSize));
          trprintf("read size = %d\n", static_cast<int>(frame.size() - testprog::kPrefixSize));
          hexdump(frame.data() + testprog::kPrefixSize,
                  std::min(frame.size() - testprog::kPrefixSize, kDumpMax));
        }
        check_tp_message(r, res.record);
        // Goes on with the outer loop; of the other cases, only Framing leaves the switch and
        // reaches the code below it.
        continue;
      case testprog::ReadStatus::End:
        return;
      case testprog::ReadStatus::Timeout:
        trprintf("cntl(%d):no record.(%s)\n", r.me, res.detail.c_str());
        r.tp_timeout = true;
        return;
      case testprog::ReadStatus::Error:
        trprintf("cntl:read error. errno=%d (%s)\n", res.error, res.detail.c_str());
        event("W1300:testrunner read error. read_size=%d expect_size=%d errno=%d\n", -1, 0,
              res.error);
        // The program is not killed here; testrunner_loop still gives it time to exit by itself.
        return;
      case testprog::ReadStatus::Framing:
        break;
    }
    // A broken stream.
    const std::string& d = res.detail;
    // No kill is needed at this point, because the output has already ended; testrunner_loop waits
    // for the exit and kills only if that takes too long.
    if (d.rfind("truncated", 0) == 0) {
      // The program's output ended inside a record.
      const long long got = number_after(d, "("), expect = number_after(d, " of ");
      trprintf("cntl:read error. errno=%d return=%lld expect_size=%lld header=%d (%s)\n", 0, got,
               expect, static_cast<int>(testprog::kPrefixSize), d.c_str());
      event("W1300:testrunner read error. read_size=%d expect_size=%d errno=%d\n",
            static_cast<int>(got), static_cast<int>(expect), 0);
      return;
    }
    if (d.find("above the limit") != std::string::npos) {
      const long long size = number_after(d, "count ");
      trprintf("cntl(%d):malloc failed.errno=%d size=%lld(0x%llx)\n", r.me, ENOMEM, size,
               static_cast<unsigned long long>(size));
      // The event prints an int, so a size such as 0x80000000 is capped at 0x7fffffff.
      event("E1371:testrunner failed to alloc memory.(size=%d, errno=%d). TP(<<%s>>) is killed.\n",
            static_cast<int>(std::min<long long>(size, 0x7fffffff)), ENOMEM, r.tpname.c_str());
    } else {
      if (d.find("marker") != std::string::npos)
        trprintf("cntl(%d):received data does not begin with ONLPTL.tp=%s\n", r.me,
                 r.tpname.c_str());
      else
        trprintf("cntl(%d):Error:broken record.(%s)\n", r.me, d.c_str());
      event("E1370:testrunner received broken data. TP(<<%s>>) is killed.\n", r.tpname.c_str());
    }
    // After broken data nothing further is read. tp_timeout stays false, so the run keeps the
    // status of an earlier status record, or kStatusNoRecord, instead of the timeout status.
    kill_tp(r);
    return;
  }
}

void save_result_into_history(const Run& r) {
  const std::string hist = r.env.log + "/diaghist";
  DiagLock lock(r.sd);
  if (!lock.held()) lock_failed(r, lock);  // the history is kept all the same
  // Done under the same lock as the append, before it, so the new entry starts the fresh file. If
  // the file cannot be examined, no rotation takes place.
  if (auto id = sys::file_id(hist); id && id->size > kHistoryMax) {
    // One older generation, diaghist.old.
    (void)sys::rotate_generations({.name = [&](int n) { return n == 0 ? hist : hist + ".old"; },
                                   .oldest = 1,
                                   .on_failure =
                                       [](const sys::RotationFailure& f) {
                                         trprintf("cntl:save_result:rename error errno=%d\n",
                                                  f.code);
                                         // A failed rename does not cost the entry; it is then
                                         // appended to the file as it is.
                                         return sys::AfterFailure::Continue;
                                       }});
  }
  // A line of 70 equals signs separates the entries.
  std::string text(70, '=');
  text += '\n';
  const std::string result = r.sd.result(r.me);
  // An unreadable result file, or one the 16 MiB limit rejects, still gives an entry, which then
  // holds the error instead of the result.
  auto content = sys::read_file(result, {.max_size = 16 << 20});
  if (content) {
    text += *content;
    // Ends the entry with a line feed so that the next separator starts on its own line.
    if (!content->empty() && content->back() != '\n') text += '\n';
  } else {
    text +=
        "ERR:failed to open " + result + " errno=" + std::to_string(content.error().code) + "\n";
  }
  // O_NOFOLLOW makes the open fail if diaghist is a symbolic link.
  if (auto w = sys::append_file(hist, text, 0644, O_NOFOLLOW); !w) {
    if (w.error().step.starts_with("open"))
      trprintf("cntl:save_result:fopen error errno=%d\n", w.error().code);
    else
      trprintf("cntl:save_result:write error errno=%d\n", w.error().code);
  }
}

void testrunner_loop(Run& r, sys::UniqueFd fd) {
  event("I0307:Test program <<%s(Lv%s)>> start.\n", r.tpname.c_str(), r.levelname.c_str());
  trprintf("cntl(%d):start (tp=%s)\n", r.me, r.tpname.c_str());
  record_loop(r, fd.get());
  // Closed before the wait: a program that still writes then gets an error or SIGPIPE instead of
  // blocking on a full pipe.
  fd.reset();

  // The stream has ended; a program that lives on without output gets the same silence
  // limit to end before it is killed.
  std::optional<int> status;
  if (!r.tp_timeout) {
    // Skipped after a silent stream, since that program has already used up its time.
    status = r.tp.wait_for(std::chrono::seconds(r.tp_timeout_time));
    if (!status) r.tp_timeout = true;
  }
  if (r.tp_timeout) {
    kill_tp(r);
    trprintf("E1344:TP(<<%s>>) is killed for no response.\n", r.tpname.c_str());
    event("E1344:TP(<<%s>>) is killed for no response.\n", r.tpname.c_str());
    // Replaces the status even if the program had reported success before it hung.
    r.tp_status = kStatusTimeout;
  }
  // Still empty only after the kill, so this wait collects the killed child and cannot last long,
  // as SIGKILL cannot be caught.
  if (!status) status = r.tp.wait();
  if (r.last_ratio == -1) {
    trprintf("cntl(%d):TP exit with status=%x, but no progress\n", r.me,
             static_cast<unsigned>(*status));
    // Runs after the child has ended, so no progress record can overwrite the error line.
    set_error_progress_file(r);
  }
  // Must follow the timeout handling above, because it writes the final tp_status.
  add_endtime_to_result2(r);
  event("I0308:Test program <<%s(Lv%s)>> end.\n", r.tpname.c_str(), r.levelname.c_str());
  save_result_into_history(r);
  trprintf("cntl(%d):end. (tp=%s, status=%08x)\n", r.me, r.tpname.c_str(),
           static_cast<unsigned>(*status));
}

// Only the text is lowered, so the prefix must be given in lower case: "CPUprobe" matches
// "cpuprobe", but a prefix "CPU" would match nothing.
bool iequal_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

size_t ifind(std::string_view text, std::string_view what) {
  // Adding on the left avoids an unsigned underflow when the text is shorter than the word; the
  // loop is then not entered.
  for (size_t i = 0; i + what.size() <= text.size(); ++i)
    if (iequal_prefix(text.substr(i), what)) return i;
  return std::string_view::npos;
}

}  // namespace

MrxMessage mrx_message(std::string_view body, int status, unsigned flags) {
  MrxMessage m;
  const bool ok = status == testprog::kEndOk || status == testprog::kEndCompleted;
  const bool ng = status == testprog::kEndNg;
  // A message needs the report flag and a status that is clearly good or bad; otherwise the format
  // stays empty and nothing is sent.
  if (!(flags & testprog::kFlagReport) || !(ok || ng)) return m;
  struct Program {
    std::string_view name;
    const char* completed;
    const char* failed;
  };
  static constexpr Program kPrograms[] = {
      {"cpuprobe", "1040:cpu diagnostics completed.(model:\"%s\" serial:\"%s\" component:\"%s\")",
       "1041:cpu diagnostics detected failure.(model:\"%s\" serial:\"%s\" component:\"%s\")"},
      {"memprobe",
       "1050:memory diagnostics completed.(model:\"%s\" serial:\"%s\" component:\"%s\")",
       "1051:memory diagnostics detected failure.(model:\"%s\" serial:\"%s\" component:\"%s\")"},
      {"diskprobe", "1060:hdd diagnostics completed.(model:\"%s\" serial:\"%s\" component:\"%s\")",
       "1061:hdd diagnostics detected failure.(model:\"%s\" serial:\"%s\" component:\"%s\")"},
  };
  // The general wording is set first and stays when the body names no program or one that is not
  // in the table; the component is then empty.
  m.format = ok ? "diagnostics completed.(model:\"%s\" serial:\"%s\" component:\"%s\")"
                : "diagnostics detected failure.(model:\"%s\" serial:\"%s\" component:\"%s\")";
  size_t p = ifind(body, "program : ");
  if (p == std::string_view::npos) return m;
  // 10 is the length of "program : ", so the view begins at the program's name.
  std::string_view after = body.substr(p + 10);
  for (const Program& prog : kPrograms) {
    // Compares only the beginning, so a name like "cpuprobe64" also takes the cpuprobe texts.
    if (!iequal_prefix(after, prog.name)) continue;
    m.format = ok ? prog.completed : prog.failed;
    if (prog.name == "diskprobe") {
      // Starts at the program line, so a device line before it is not used. Without one the
      // component stays empty.
      size_t d = body.find("DEVICE  : ", p);
      if (d != std::string_view::npos) {
        std::string_view rest = body.substr(d + 10);
        // Cuts at the line's end first and then at kComponentMax, so the component never contains
        // a line feed or more than 31 characters.
        rest = rest.substr(0, rest.find('\n'));
        m.component = std::string(rest.substr(0, kComponentMax));
      }
    } else {
      m.component = "no data";
    }
    return m;
  }
  return m;
}

int testrunner_main(int argc, char** argv) {
  testprog::ensure_std_descriptors();
  Run r;
  r.me = ::getpid();
  r.verbose = sys::env("DIAGDEBUG").has_value();
  if (auto t = sys::env("DIAG_TPTIMEOUT")) {
    // Accepts 1 to 31536000 seconds, which fits an int. A value that is no number or lies outside
    // this range leaves the default of 300.
    if (auto v = sys::parse_int(*t, 1, 86400LL * 365)) r.tp_timeout_time = static_cast<int>(*v);
  }
  SetupResult setup = read_env();
  if (!setup.env) {
    // Neither the trace nor the state directory is known yet, so this failure leaves no progress
    // file and goes to standard error only.
    std::fprintf(stderr, "Error:%s is not defined\n", setup.missing.c_str());
    return 1;
  }
  r.env = *setup.env;
  r.sd = StateDir(r.env.data);
  trinit(r.env.log + "/" + kTraceName, trace_presets::diag());
  std::vector<std::string> args(argv, argv + argc);
  std::string line = "run argc=" + std::to_string(argc) + " argv=";
  // The arguments pass through printable for the trace only; args keeps them as they came for
  // run_tp.
  for (const auto& a : args) line += "\"" + printable(a) + "\" ";
  trprintf("cntl(%d):%s\n", r.me, line.c_str());
  if (args.size() < 2) {
    trprintf("cntl(%d):short parameter.\n", r.me);
    set_error_progress_file(r);
    return 1;
  }
  auto fd = run_tp(r, args);
  // run_tp has already reported the reason; what remains is to leave the error line as the run's
  // progress.
  if (!fd) {
    set_error_progress_file(r);
    return 1;
  }
  testrunner_loop(r, std::move(*fd));
  // Exit code 0 says that the program was started and followed to its end; whether the test passed
  // is found in the state files.
  return 0;
}

}  // namespace qlx::diag
