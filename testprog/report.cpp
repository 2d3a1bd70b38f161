// The error set, the result reports and the progress engine of the test-program runtime.
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "testprog/runtime.h"
#include "testprog/util.h"

namespace qlx::testprog {

namespace {

// Counts bytes of the whole piece, so indentation and line feed use up part of the 128.
constexpr size_t kPieceMax = 128;
// Longest report text, 33023 bytes; build_error_report cuts to it as its last step.
constexpr size_t kReportMax = 33024 - 1;
const std::string kDashes(61, '-');
const std::string kEquals(78, '=');

// Works on its own copy, so callers may hand over a temporary; text within the limit comes back
// unchanged. The limit is in bytes.
std::string cut(std::string s, size_t max = kPieceMax) {
  if (s.size() > max) s.resize(max);
  return s;
}

// Appends one report piece, cut to 128 characters.
void piece(std::string& out, const std::string& s) { out += cut(s); }

}  // namespace

// Zero flags alone would hide the optional sections, but the free lines, the actions and the title
// are also read without their flag, so the contents must go too or an old error would show up in a
// later report.
void ErrorSet::clear() {
  flags = 0;
  test_name.clear();
  test_text.clear();
  date.clear();
  title.clear();
  for (auto& b : free_msgs) b.assign(256, std::string());
  syscall_func.clear();
  syscall_errno = 0;
  expect_value = found_value = 0;
  value_width = 0;
  expect_block.clear();
  found_block.clear();
  dump_size = compare_size = error_offset = 0;
  dump.clear();
  dump_title.clear();
  for (auto& a : actions) a = {};
}

// ---------------------------------------------------------------------------------------
// Error set

void Runtime::eset_test_infomation(std::string_view name, std::string_view text) {
  // With the flag set, build_error_report prints this name as TITLE; otherwise it falls back to
  // the module name.
  eset.test_name = cut(std::string(name), 32);
  eset.test_text = cut(std::string(text), 128);
  eset.flags |= kEsetTestInfo;
}

// Call this when the error is found: build_error_report stamps the time itself only if the flag is
// still missing, and would then show the time of the report. The clock gives microseconds, the
// date text needs seconds.
void Runtime::eset_date() {
  eset.date = report_date(hooks_.now_us() / 1000000);
  eset.flags |= kEsetDate;
}

void Runtime::eset_etitle(std::string_view text) {
  eset.title = cut(std::string(text), 64);
  eset.flags |= kEsetTitle;
}

// The caller must have checked that block is 0 or 1; only the line is checked here, and one
// outside 0 to 255 is dropped silently. Reports skip empty lines, so a visible blank line needs a
// text of one blank.
void Runtime::set_free(int block, int line, std::string_view text) {
  if (line < 0 || line > 255) return;
  eset.free_msgs[block][line] = cut(std::string(text));
}

// Returns -1 and stores nothing without kFreeText or for a block other than 0 and 1. A line number
// out of range still gives 0, because set_free drops it without a word.
int Runtime::eset_freemsg_printfx(int block, int line, unsigned flags, const char* fmt, ...) {
  if (!(flags & kFreeText) || block < 0 || block > 1) return -1;
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  set_free(block, line, text);
  return 0;
}

// The format comes from the message table; an unknown number returns -1 and leaves the line as it
// was.
int Runtime::eset_freemsg_msg(int block, int line, std::string_view msgno,
                              const std::vector<std::string>& args) {
  if (block < 0 || block > 1) return -1;
  const std::string* fmt = cv_msgno2fmt(msgno);
  if (!fmt) return -1;
  set_free(block, line, format_table_text(*fmt, args));
  return 0;
}

// The error number is passed in, not read from errno here, because later calls may change errno
// before the report turns it into text.
void Runtime::eset_system_call(std::string_view func, int err) {
  eset.syscall_func = cut(std::string(func), 64);
  eset.syscall_errno = err;
  eset.flags |= kEsetSyscall;
}

// Joins two 32-bit halves: high 1 and low 2 give 0x100000002. The width is in bytes and decides
// how many digits the report prints. A width other than 1, 2, 4 or 8 leaves the error set
// untouched, flag included.
void Runtime::eset_data_cmp(uint32_t exp_lo, uint32_t exp_hi, uint32_t res_lo, uint32_t res_hi,
                            int width) {
  if (width != 1 && width != 2 && width != 4 && width != 8) return;
  eset.expect_value = (static_cast<uint64_t>(exp_hi) << 32) | exp_lo;
  eset.found_value = (static_cast<uint64_t>(res_hi) << 32) | res_lo;
  eset.value_width = width;
  eset.flags |= kEsetValue;
}

// Copies at most 1024 bytes of each buffer, so the caller may reuse them before the report is
// built. Both must hold that many bytes. The sizes are kept as given for the heading: a dump_size
// of 4096 stores 1024 bytes but is still printed as 4096. A negative size stores nothing.
void Runtime::eset_data_mem(const uint8_t* expect, const uint8_t* found, long dump_size,
                            long compare_size, long error_offset) {
  size_t n = static_cast<size_t>(std::clamp<long>(dump_size, 0, 1024));
  eset.expect_block.assign(expect, expect + n);
  eset.found_block.assign(found, found + n);
  eset.dump_size = dump_size;
  eset.compare_size = compare_size;
  eset.error_offset = error_offset;
  eset.flags |= kEsetBlock;
}

void Runtime::eset_dump_title(std::string_view text) {
  eset.dump_title = cut(std::string(text), 128);
  eset.flags |= kEsetDumpTitle;
}

// Same 1024-byte limit as the compare blocks, but here the report prints the stored size, not the
// one asked for.
void Runtime::eset_data_dump(const uint8_t* data, size_t count) {
  size_t n = std::min<size_t>(count, 1024);
  eset.dump.assign(data, data + n);
  eset.flags |= kEsetDump;
}

// Fills one of the five action rows and returns the stored text, so the caller can use the same
// wording elsewhere. A bad row or an unknown number gives nullopt and changes nothing.
std::optional<std::string> Runtime::eset_action(int row, std::string_view msgno,
                                                const std::vector<std::string>& args) {
  if (row < 0 || row > 4) return std::nullopt;
  const std::string* fmt = cv_msgno2fmt(msgno);
  if (!fmt) return std::nullopt;
  std::string text = cut(format_table_text(*fmt, args));
  eset.actions[row] = {renumber(msgno, patrol()), text};
  eset.flags |= kEsetAction;
  return text;
}

void Runtime::eset_malloc_error(uint64_t size, int err, std::optional<std::string_view> note) {
  eset_test_infomation(module_name, writer_.second());
  eset_etitle("Memory Allocate Error");
  eset_date();
  eset_system_call(format("malloc( size:%llu [byte] )", static_cast<unsigned long long>(size)),
                   err);
  // The single blanks count as text, so the report prints them as empty-looking lines around the
  // note.
  if (note) {
    eset_freemsg_p(0, " ");
    eset_freemsg_p(1, *note);
    eset_freemsg_p(2, " ");
  }
  eset_action(0, "Exx91", {dev_name});
}

void Runtime::output_sts_msg(int page, int line, std::string_view text) {
  if (page < 0 || page > 3 || line < 0 || line > 63) return;
  status_pages[page][line] = cut(std::string(text));
}

// An unknown message number leaves the status line as it was.
void Runtime::output_sts_msg_msg(int page, int line, std::string_view msgno,
                                 const std::vector<std::string>& args) {
  const std::string* fmt = cv_msgno2fmt(msgno);
  if (!fmt) return;
  output_sts_msg(page, line, format_table_text(*fmt, args));
}

// ---------------------------------------------------------------------------------------
// Reports

std::string Runtime::create_msg_header(int kind, int end_code) const {
  // The kind picks the field: 1 result, 2 time limit, 3 program and version, 4 title from the env
  // file. Other kinds give an empty text.
  switch (kind) {
    case 1: {
      // Ordered like the end codes, which start at 1. Code 4 with 7 passes gives "NG ( PASS:  7
      // )". The range check must come before the index.
      static const char* kWords[] = {"OK", "CANCEL", "COMPLETED", "NG", "SKIP", "ABORT"};
      if (end_code < 1 || end_code > 6) return {};
      return format("%s ( PASS:%3ld )", kWords[end_code - 1], pass_count);
    }
    case 2:
      // Zero and kSingleLoop are special values and must be tested before the division. Other
      // limits are seconds shown as whole minutes, so 90 gives "1 [MINUTE]".
      if (run_time == 0) return "ENDLESS";
      if (run_time == kSingleLoop) return "1 [ROUND]";
      return format("%ld [MINUTE]", static_cast<long>(run_time / 60));
    case 3:
      // A string_view need not end in a null byte, which %s relies on, hence the copy into a
      // string.
      return format("%s ( VER. %s )", module_name.c_str(), std::string(kVersionText).c_str());
    case 4:
      return env.title;
    default:
      return {};
  }
}

// Value 2 in flags makes this an abort report, otherwise it is an NG report. Sections follow in a
// fixed order and mostly appear only if their bit in eset.flags is set. The function may stamp the
// error date, so it changes the error set.
std::string Runtime::build_error_report(int flags) {
  bool abort = (flags & 2) != 0;
  int end_code = abort ? kEndAbort : kEndNg;
  if (!(eset.flags & kEsetDate)) eset_date();
  std::string start = report_date(start_time);
  std::string out;
  piece(out,
        format("%s                 Start:%s\n",
               patrol() ? "[[[[ PATROL DIAGNOSIS RESULT ]]]]" : "[[[[ DIAGNOSIS RESULT ]]]]       ",
               start.c_str()));
  piece(out, format("                                                  %s:%s\n",
                    abort ? "Abort" : "Error", eset.date.c_str()));
  piece(out, format(" PROGRAM : %s\n", create_msg_header(3, end_code).c_str()));
  piece(out, format(" TITLE   : %s\n",
                    (eset.flags & kEsetTestInfo) ? eset.test_name.c_str() : module_name.c_str()));
  piece(out, format(" DEVICE  : %s\n", dev_name.c_str()));
  if (!info.empty()) piece(out, format("           %s\n", info.c_str()));
  piece(out, format(" OPTION  : LEVEL %ld\n", static_cast<long>(level)));
  piece(out, format("           TIME  %s\n", create_msg_header(2, end_code).c_str()));
  piece(out, format(" RESULT  : %s\n", create_msg_header(1, end_code).c_str()));
  if (eset.flags & kEsetTitle) {
    piece(out, format(" %s   : %s\n", abort ? "ABORT" : "ERROR", eset.title.c_str()));
  }
  out += " \n";
  // After a clock setback there is no part to exchange, so the action block is left out; two
  // closing lines about the system time take its place further down.
  if (!(eset.flags & kEsetClockBack)) {
    if (eset.flags & kEsetAction) {
      out += " ACTION  :\n";
      for (const auto& [no, text] : eset.actions) {
        if (!text.empty()) piece(out, format("   %s\n", text.c_str()));
      }
    }
    out += " \n";
  }
  out += kDashes + "\n";
  // Block 0 stands above the blank line and block 1 below it. Unused lines are empty and take no
  // room.
  for (const auto& l : eset.free_msgs[0]) {
    if (!l.empty()) piece(out, format(" %s\n", l.c_str()));
  }
  out += " \n";
  for (const auto& l : eset.free_msgs[1]) {
    if (!l.empty()) piece(out, format(" %s\n", l.c_str()));
  }
  if (eset.flags & kEsetSyscall) {
    out += "system call error\n";
    piece(out, format("    Function : %s\n", eset.syscall_func.c_str()));
    piece(out, format("    errno    : %d ( %s )\n", eset.syscall_errno,
                      std::strerror(eset.syscall_errno)));
  }
  if (eset.flags & kEsetValue) {
    piece(out, format("\ndata compare error( size:%d )\n", eset.value_width));
    switch (eset.value_width) {
      // The mask keeps only the bytes that were compared: 0x1ff with width 1 prints as 0xff. The
      // cast matches the unsigned int that %x reads.
      case 1:
        out += format("    Expect : 0x%02x\n    Result : 0x%02x\n",
                      static_cast<unsigned>(eset.expect_value & 0xff),
                      static_cast<unsigned>(eset.found_value & 0xff));
        break;
      case 2:
        out += format("    Expect : 0x%04x\n    Result : 0x%04x\n",
                      static_cast<unsigned>(eset.expect_value & 0xffff),
                      static_cast<unsigned>(eset.found_value & 0xffff));
        break;
      case 4:
        out += format("    Expect : 0x%08x\n    Result : 0x%08x\n",
                      static_cast<unsigned>(eset.expect_value),
                      static_cast<unsigned>(eset.found_value));
        break;
      // Only width 8 gets here, since eset_data_cmp refuses widths outside 1, 2, 4 and 8.
      default:
        out += format("    Expect : 0x%016llx\n    Result : 0x%016llx\n",
                      static_cast<unsigned long long>(eset.expect_value),
                      static_cast<unsigned long long>(eset.found_value));
        break;
    }
  }
  if (eset.flags & kEsetDumpTitle) piece(out, format("%s\n", eset.dump_title.c_str()));
  if (eset.flags & kEsetBlock) {
    std::string e, f;
    int el = hex_dump(e, eset.expect_block.data(), eset.expect_block.size());
    int fl = hex_dump(f, eset.found_block.data(), eset.found_block.size());
    // Both dumps must have lines, and equally many, or the whole compare section is left out, its
    // heading included.
    if (el > 0 && el == fl) {
      piece(out,
            format("\ndata compare error( dump size:%d. compare size:%ld, error offset:%ld )\n",
                   static_cast<int>(eset.dump_size), eset.compare_size, eset.error_offset));
      // Dumps are added directly because piece() would cut them after 128 bytes.
      out += format("Expect( line:%d )\n", el) + e + "\n";
      out += format("Result( line:%d )\n", fl) + f + "\n";
    }
  }
  if (eset.flags & kEsetDump) {
    std::string d;
    int dl = hex_dump(d, eset.dump.data(), eset.dump.size());
    if (dl > 0) {
      out += format("\ndata dump ( size:%ld, line:%d )\n", static_cast<long>(eset.dump.size()), dl);
      out += d;
    }
  }
  if (eset.flags & kEsetClockBack) {
    out += "System time was returned during running diagnostics.\n";
    out += "Its execution time might be incorrect.\n";
  }
  out += kDashes + "\n";
  out += kEquals + "\n";
  // The cut takes the end of the text, so the heading, the result and the actions near the top
  // survive an oversized dump.
  if (out.size() > kReportMax) out.resize(kReportMax);
  return out;
}

// Value 1 in flags marks a test error in the status record, value 2 makes it an abort. The call
// sends records and returns; ending the program is up to the caller.
void Runtime::put_error_list(int flags) {
  bool abort = (flags & 2) != 0;
  int end_code = abort ? kEndAbort : kEndNg;
  unsigned sflags = status_flags | kFlagReport;
  if (flags & 1) sflags |= kFlagTestError;
  // Built before the branch because it fills in eset.date when that is missing, and the patrol
  // lines below print that date.
  std::string text = build_error_report(flags);
  if (!patrol()) {
    transmit_status(end_code, sflags, next_lba, text);
    if (hooks_.write_lba_file) hooks_.write_lba_file();
    return;
  }
  std::string start = report_date(start_time);
  // In patrol mode the key facts go out first as short log records of kind 2, since printfx
  // refuses texts over 112 characters. The full report follows in the status record.
  printfx(kFreeText | kLog2, "[[[[ PATROL DIAGNOSIS RESULT ]]]] Start:%s, Error:%s\n",
          start.c_str(), eset.date.c_str());
  printfx(kFreeText | kLog2, " PROGRAM : %s\n", create_msg_header(3, end_code).c_str());
  printfx(kFreeText | kLog2, " DEVICE  : %s\n", dev_name.c_str());
  printfx(kFreeText | kLog2, " ERROR   : %s\n", eset.title.c_str());
  transmit_status(end_code, sflags, next_lba, text);
}

// The report for ends without an error: OK, cancel, completed and skip. transmit_status calls it
// when no report text was handed in. Its time of end is the time of this call.
std::string Runtime::build_summary(int end_code) {
  std::string out;
  std::string start = report_date(start_time);
  std::string now = report_date(hooks_.now_us() / 1000000);
  piece(out,
        format("%s                 Start:%s\n",
               patrol() ? "[[[[ PATROL DIAGNOSIS RESULT ]]]]" : "[[[[ DIAGNOSIS RESULT ]]]]       ",
               start.c_str()));
  // The padded words keep the colon in the same column for both cases.
  piece(out, format("                                                  %s:%s\n",
                    end_code == kEndSkip ? "Skip " : "End  ", now.c_str()));
  out += "\n";
  piece(out, format("PROGRAM : %s\n", create_msg_header(3, end_code).c_str()));
  piece(out, format("TITLE   : %s\n", create_msg_header(4, end_code).c_str()));
  piece(out, format("DEVICE  : %s\n", dev_name.c_str()));
  if (!info.empty()) piece(out, format("          %s\n", info.c_str()));
  piece(out, format("OPTION  : LEVEL %ld\n", static_cast<long>(level)));
  piece(out, format("          TIME  %s\n", create_msg_header(2, end_code).c_str()));
  piece(out, format("RESULT  : %s\n", create_msg_header(1, end_code).c_str()));
  out += "\n";
  out += kDashes + "\n";
  // Page 0 belongs to skipped tests only; other ends start at page 1.
  for (int p = end_code == kEndSkip ? 0 : 1; p < 4; ++p) {
    for (const auto& l : status_pages[p]) {
      if (!l.empty()) piece(out, l + "\n");
    }
  }
  out += kDashes + "\n";
  out += kEquals + "\n";
  return out;
}

// Has to work before the options or the message table are read, so it uses only the command line,
// the clock and the free lines, with fixed text for the rest. Start and abort show the same
// moment, and the pass count is a literal 0.
std::string Runtime::create_common_setup_error(const std::vector<std::string>& args) {
  time_t t = static_cast<time_t>(hooks_.now_us() / 1000000);
  struct tm tm {};
  localtime_r(&t, &tm);
  char when[64];
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
  std::string name = get_module_name(args.empty() ? std::string() : args[0]);
  std::string out;
  piece(out, format("[[[[ DIAGNOSIS RESULT ]]]]                        Start:%s\n", when));
  piece(out, format("                                                  Abort:%s\n", when));
  piece(out, format(" PROGRAM : %s\n", name.c_str()));
  out += " TITLE   : Start processing\n";
  out += " RESULT  : ABORT ( PASS:  0 )\n";
  out += " ERROR   : Setup Error\n";
  out += " ACTION  :\n";
  out += "    No Exchange\n";
  out += " \n";
  out += kDashes + "\n";
  for (const auto& l : eset.free_msgs[0]) {
    if (!l.empty()) piece(out, format(" %s\n", l.c_str()));
  }
  out += " \n";
  for (const auto& l : eset.free_msgs[1]) {
    if (!l.empty()) piece(out, format(" %s\n", l.c_str()));
  }
  out += " \n";
  out += kDashes + "\n";
  out += kEquals + "\n";
  return out;
}

// ---------------------------------------------------------------------------------------
// Progress

void Runtime::progress_init() {
  // One clock reading feeds all four fields so they agree. Mind the units: start_time and
  // base_time are seconds, clock_a and clock_b microseconds.
  int64_t now = hooks_.now_us();
  start_time = base_time = now / 1000000;
  clock_a = clock_b = now;
}

// Moves only the zero point of the elapsed time. start_time stays, because the reports and the
// clock check in progress_complete_cnt still need the real start.
void Runtime::set_progress_base_time() { base_time = hooks_.now_us() / 1000000; }

std::string Runtime::create_progress_msg() const {
  long pass = std::min<long>(pass_count, 9999);
  if (phase == kNoPhase) return format("I0399:<<Pass=%ld>>", pass);
  // The two branches yield a temporary string, which the reference keeps alive until the function
  // ends. Phases from 16 on have no name.
  const std::string& name = phase < 16 ? env.phase_names[phase] : std::string();
  return format("I0399:<<%s Pass=%ld>>", name.c_str(), pass);
}

// The test calls this after each piece of work. Order matters: wait, look for a cancel, check the
// clock, end the run if its time is up, and only then count and report. It may therefore end the
// program instead of returning.
void Runtime::progress_complete_cnt(uint64_t units) {
  // A call with 0 units skips the delay, so it can be used just to check for a cancel or the time
  // limit.
  if (units != 0 && phase < 16 && phase_wait_us[phase] > 0) hooks_.sleep_us(phase_wait_us[phase]);
  poll_cancel();
  int64_t now_us = hooks_.now_us();
  int64_t now = now_us / 1000000;
  // The wall clock now lies before the start, so elapsed times mean nothing. Earlier error data is
  // dropped, leaving only the clock notice, and the run ends as an abort.
  if (now < start_time) {
    eset.clear();
    eset.flags = kEsetClockBack;
    put_error_list(2);
    finish(kExitClockBack);
  }
  elapsed = now - base_time;
  if (patrol()) return;
  // Endless and single-round runs have no time limit. kNoPhase is set just for the closing
  // progress text, which then names no phase.
  if (run_time != 0 && run_time != kSingleLoop && elapsed >= static_cast<int64_t>(run_time)) {
    phase = kNoPhase;
    transmit_progress(run_time, 0, 100, 4, create_progress_msg());
    phase = 1;
    // Without a report text transmit_status builds the summary itself.
    transmit_status(kEndCompleted, kFlagNextLbaValid, next_lba, std::nullopt);
    if (hooks_.write_lba_file) hooks_.write_lba_file();
    printfx_msg(kTableMsg | kTrace | kDebug, "Ixx08", {module_name, dev_name});
    if (hooks_.close_device) hooks_.close_device();
    device_fd = 0;
    finish(0);
  }
  completed_units += units;
  int lv = level < 0 || level > 3 ? 0 : level;
  // The units were added just above, so calls that return here are still counted. Too short an
  // interval gives 0; a large clock setback ends the run inside check_timer.
  if (check_timer(clock_b, env.progress_interval[lv]) == 0) return;
  clock_b = now_us;
  if (run_time == kSingleLoop) {
    int64_t total = static_cast<int64_t>(total_units);
    // Projects the total time from the share done so far; the added ones prevent a division by
    // zero. With 50 s elapsed, 1000 units in all and 249 done: t = 50 * 1000 / 250 = 200, percent
    // = 5000 / 201 = 24, remaining = 150.
    int64_t t = elapsed * total / static_cast<int64_t>(completed_units + 1);
    percent = elapsed * 100 / (t + 1);
    remaining = t - elapsed;
    // Lets the remaining time grow by at most 2 percent per report, so the display doesn't jump:
    // after 140 the cap is 142, and the 150 above becomes 142. It may fall freely. Zero means no
    // estimate yet.
    if (previous_estimate != 0) {
      uint64_t cap = static_cast<uint64_t>(previous_estimate) * 102 / 100;
      if (static_cast<uint64_t>(remaining) > cap) remaining = static_cast<int64_t>(cap);
    }
    previous_estimate = remaining;
    // A round still running is never shown as finished.
    if (remaining <= 0) remaining = 1;
    if (percent >= 100) percent = 99;
  } else if (run_time != 0) {
    // The limit check above has already ended runs that reached run_time, so this stays above 0
    // and the percentage below 100: 150 s of 600 s gives 450 and 25.
    remaining = static_cast<int64_t>(run_time) - elapsed;
    percent = elapsed * 100 / static_cast<int64_t>(run_time);
  } else {
    // An endless run has no end to count down to, so only the units matter: 500 of 1000 give 50000
    // / 1001 = 49.
    remaining = 0;
    percent = static_cast<int64_t>(completed_units * 100 / (total_units + 1));
    if (percent > 99) percent = 99;
  }
  std::string text = create_progress_msg();
  if (wants(kFreeText | kDebug)) {
    printfx(kFreeText | kDebug, "pass:%8d[s], end:%8d[s], %3d[%%] ( 0x%08llx/0x%08llx ), %s\n",
            static_cast<int>(elapsed), static_cast<int>(remaining), static_cast<int>(percent),
            static_cast<unsigned long long>(completed_units),
            static_cast<unsigned long long>(total_units), text.c_str());
  }
  transmit_progress(static_cast<uint32_t>(elapsed), static_cast<uint32_t>(remaining),
                    static_cast<unsigned>(percent), 1, text);
}

}  // namespace qlx::testprog
