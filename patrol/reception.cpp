// Test-data reception: records of the running tests, read with the shared record reader.
#include "patrol/reception.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstring>

#include "common/ini.h"
#include "common/qlx_format.h"
#include "common/sys.h"
#include "common/timestr.h"
#include "patrol/history.h"
#include "patrol/partsreport.h"
#include "patrol/patrol.h"
#include "patrol/testproc.h"
#include "testprog/relay.h"

namespace qlx::patrol {

namespace {

using testprog::ReadStatus;
using Steady = testprog::RecordReader::Clock;

// Longest text, in characters, that check_testdata_log passes on from a log record; the cut comes
// after trailing blanks, commas and line ends are gone.
constexpr size_t kLogTextMax = 106;
constexpr size_t kStampMax = 26;
// Keeps the text put into PadiagMsg::errmsg within the limit stated for that field.
constexpr size_t kErrMsgMax = 127;
constexpr size_t kErrorTextMax = 80;
// The reading of a test without a time limit still ends: after six hours.
constexpr auto kNoLimitRead = std::chrono::hours(6);
// Slack after the time limit before an unfinished test counts as timed out.
constexpr auto kLimitSlack = std::chrono::seconds(2);

// A string shorter than n comes back whole; starting at position 0, substr cannot throw here.
std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

std::string rtrim(std::string s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.pop_back();
  return s;
}

// Reads a fixed-column field of a record body. A body that ends before `off` gives an empty view
// instead of the exception substr would throw, and one that ends inside the field gives what is
// there; the number reader then reports "no digits" for the empty case.
std::string_view field(std::string_view body, size_t off, size_t len) {
  if (off >= body.size()) return {};
  return body.substr(off, len);
}

// How a framing failure of the shared reader is handled.
enum class FrameFault { EndOfData, ShortRead, Bad };
// Tells the cases apart by the opening words of the reader's detail text, so this depends on that
// wording. Text that matches neither prefix falls to Bad, for which wait_for_testdata terminates
// the test.
FrameFault classify(const testprog::ReadResult& r) {
  const std::string& d = r.detail;
  if (d.rfind("truncated record prefix", 0) == 0) return FrameFault::EndOfData;
  if (d.rfind("truncated record (", 0) == 0) return FrameFault::ShortRead;
  return FrameFault::Bad;
}

std::string schedule_section(int row) { return qlx::format("HDD_SCHEDULE %d", row); }

// The section of the schedule row that belongs to the test's own device: the row it was
// started from while that row still names the device, else the row that names it now (a
// reload may have moved it); nullopt when no row does.
std::optional<std::string> row_of_device(Patrol& p, const std::string& path, int row,
                                         std::string_view device) {
  std::string sec = schedule_section(row);
  // The default "NO DATA" stands for a missing name, so a row without a device_name does not match
  // a device of another name.
  if (GetPrivateProfileString(sec, "device_name", "NO DATA", path, 512) == device) return sec;
  for (const auto& name : GetPrivateProfileSectionNames(path)) {
    if (!name.starts_with("HDD_SCHEDULE ")) continue;
    if (GetPrivateProfileString(name, "device_name", "NO DATA", path, 512) == device) return name;
  }
  p.trace("[%s] The schedule has no row of %.*s any more; its address is not kept.\n",
          "write_address", static_cast<int>(device.size()), device.data());
  return std::nullopt;
}

// Writes a disk's next address into its own row of the schedule.
void write_address(Patrol& p, const std::string& path, int row, std::string_view device,
                   const std::string& value) {
  // Without a matching row nothing is written, as the address would otherwise land in the row of
  // another disk; row_of_device has already traced the reason.
  auto sec = row_of_device(p, path, row, device);
  if (!sec) return;
  if (*sec != schedule_section(row))
    p.trace("[%s] %.*s is now in [%s].\n", "write_address", static_cast<int>(device.size()),
            device.data(), sec->c_str());
  if (!WritePrivateProfileString(*sec, "address", value, path))
    p.trace("[%s] System Call Error. function= %s, file= %s\n", "write_address",
            "WritePrivateProfileString", path.c_str());
}

// Ends a test that ran past its limit: history line, next address for a disk, trace, then
// termination. The disk's address is moved 64 beyond the one the test was started with, so a start
// at 0x1000 leaves "0x00001040" in the schedule and the next run does not begin at the same place.
// Returns -1 for the caller to pass on.
int timed_out(Patrol& p, const WaitArgs& a, const char* fn) {
  ptl_history(p, kHistTimeout, a.kind, a.device, nullptr, a.index);
  if (a.kind == kKindHdd) {
    write_address(p, p.paths.sche, a.row, a.device,
                  qlx::format("0x%08x", static_cast<unsigned>(a.address + 64u)));
  }
  p.trace("[%s] Time Out Error [%s] Threshold Time= %d Sec\n", fn, "Diagnosis End", a.limit);
  ptl_test_terminate(p, *a.test);
  return -1;
}

// A test whose records ended without a status that was acted on: its history line says
// ABORT and an event tells it, so that no test of a run goes by without a result.
int no_result(Patrol& p, const WaitArgs& a) {
  ptl_history(p, kHistAbort, a.kind, a.device, nullptr, a.index);
  p.ptl_printf(kIsNumber | kRouteEvent, nullptr, "E3892", {test_program_of(a.kind), a.device});
  return -1;
}

std::string flag_words(unsigned flags) {
  std::string s;
  auto add = [&](const char* w) {
    if (!s.empty()) s += ",";
    s += w;
  };
  if (flags & testprog::kFlagNextLbaValid) add("NEXT LBA");
  if (flags & testprog::kFlagReport) add("REPORT");
  if (flags & testprog::kFlagTestError) add("TEST ERROR");
  return s.empty() ? "NONE" : s;
}

// Accepts "00000" or one capital letter followed by four digits, such as "W1234". Callers rely on
// this before they look at msgno[0].
bool msgno_shape(std::string_view no) {
  if (no == "00000") return true;
  if (no.size() != 5 || !std::isupper(static_cast<unsigned char>(no[0]))) return false;
  return std::all_of(no.begin() + 1, no.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

// Reads a number the way C writes its constants: "0x1F" is 31, "010" is 8 and "10" is 10. Leading
// white space and one sign are accepted, and reading stops at the first character that is not a
// digit of the base. There is no range check: a value too large wraps modulo 2^64. `ok`, when
// given, tells a real zero from a text without digits, since both return 0.
unsigned long long read_prefixed_number(std::string_view text, bool* ok) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  int base = 10;
  bool any = false;
  // The prefix counts only when a hex digit follows. For "0x" alone the octal branch is taken,
  // which reads the 0, stops at the x and returns 0 with ok true.
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
    base = 16;
    i += 2;
  } else if (i < text.size() && text[i] == '0') {
    base = 8;
  }
  unsigned long long v = 0;
  for (; i < text.size(); ++i) {
    int c = static_cast<unsigned char>(text[i]);
    int d;
    if (std::isdigit(c))
      d = c - '0';
    else if (std::isxdigit(c))
      d = std::tolower(c) - 'a' + 10;
    else
      break;
    // Ends the number at a digit the base does not have: "08" gives 0 with ok true, because the 0
    // was read before the 8 stopped the loop.
    if (d >= base) break;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    any = true;
  }
  if (ok) *ok = any;
  // A minus sign yields the unsigned two's complement, so "-5" becomes -5 again once the caller
  // casts it to a signed 64-bit type.
  return neg ? 0 - v : v;
}

std::optional<std::string> get_error_msg(std::string_view report) {
  auto pos = report.find("ERROR   :");
  if (pos == std::string_view::npos) return std::nullopt;
  // 9 is the length of the label just found. Blanks after the colon stay in the text.
  auto rest = report.substr(pos + 9);
  auto end = rest.find_first_of("\r\n");
  // When no line end follows, `end` is npos and the minimum picks kErrorTextMax, so the last line
  // of a report needs no line feed.
  return std::string(rest.substr(0, std::min(end, kErrorTextMax)));
}

// Checks the record's header and fills `info` for the body checks that follow. `info` is reset
// first, so after a -1 it holds defaults and not the values of an earlier record. The device name
// comes from the caller, not from the record.
int check_testdata_head(Patrol& p, const testprog::Record& rec, std::string_view device,
                        RecordInfo& info) {
  const char* fn = "check_testdata_head";
  info = RecordInfo{};
  int type = rec.type;
  if (type == testprog::kProcessRecord) {
    // The process record gets the number 8, a single bit that wait_for_testdata can test against
    // its mask; it is also its index in kTypeNames.
    type = 8;
  } else if (type < 1 || type > 4) {
    std::string t = qlx::format("0x%02x", static_cast<unsigned>(rec.type));
    p.trace("[%s] External Interface Error. data= %s , error value= 0x%x buff=%s.\n", fn,
            "transmit type", static_cast<unsigned>(rec.type), t.c_str());
    return -1;
  }
  static const char* const kTypeNames[] = {"",        "log", "status", "progress", "hdd info",
                                           "version", "",    "",       "process"};
  if (type != 3) p.trace("[%s] transmit type= %d(%s).\n", fn, type, kTypeNames[type]);
  if (rec.lines == 0) {
    p.trace("[%s] External Interface Error. data= %s , error value= 0x%x.\n", fn, "transmit lines",
            0u);
    return -1;
  }
  info.type = type;
  info.lines = rec.lines;
  std::string prog = cut(rec.program, 16);
  // Unprintable bytes go before the blanks are trimmed: in a name padded with blanks and then a
  // zero byte, that byte would otherwise stop rtrim and leave the blanks in place.
  prog.erase(std::remove_if(prog.begin(), prog.end(),
                            [](char c) { return !std::isprint(static_cast<unsigned char>(c)); }),
             prog.end());
  info.program = rtrim(prog, " ");
  info.device = cut(device, 16);
  p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "D1500",
               {"transmit lines", static_cast<unsigned>(rec.lines)});
  p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "D1501", {"test program", info.program});
  p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "D1501", {"device name", info.device});
  return 0;
}

// Takes a log record apart by columns: the kind at 0 to 3, the message number at 5 to 9, and from
// 11 on a time stamp, a comma and the text. The characters at 4 and 10 are skipped unchecked. With
// kind 1, "W1234" is routed to syslog and as an event, "I1234" as an event alone. Returns -1 only
// for a bad kind or number.
int check_testdata_log(Patrol& p, std::string_view body, const RecordInfo& info) {
  const char* fn = "check_testdata_log";
  bool ok = false;
  auto kind = read_prefixed_number(field(body, 0, 4), &ok);
  std::string msgno = cut(field(body, 5, 5), 5);
  if (!ok || (kind != 1 && kind != 2) || !msgno_shape(msgno)) {
    std::string head = cut(body, 16);
    p.trace("[%s] External Interface Error. data= %s , error value= 0x%x tmp_buf=%s.\n", fn,
            "message output", static_cast<unsigned>(kind), head.c_str());
    return -1;
  }
  std::string_view rest = body.size() > 11 ? body.substr(11) : std::string_view{};
  auto comma = rest.find(',');
  // Without a comma the whole rest is taken as the stamp and the text stays empty.
  std::string stamp = rtrim(cut(rest.substr(0, comma), kStampMax), " ");
  std::string text =
      comma == std::string_view::npos ? std::string() : std::string(rest.substr(comma + 1));
  text = rtrim(std::move(text), " ,\r\n");
  // Line ends inside the text become blanks, so one record stays one line in whatever it is routed
  // to.
  std::replace(text.begin(), text.end(), '\r', ' ');
  std::replace(text.begin(), text.end(), '\n', ' ');
  if (text.size() > kLogTextMax) text.resize(kLogTextMax);
  // Has to come before the routing, which compares with "L1000" to send unnumbered text of kind 1
  // to the trace.
  if (msgno == "00000") msgno = "L1000";
  unsigned route;
  // Kind 2 is decided first: it goes to the system log whatever its number, and so never reaches
  // the event check below.
  if (kind == 2)
    route = kRouteSyslog;
  else if (msgno == "L1000")
    route = kRouteTrc;
  else if (msgno[0] == 'W' || msgno[0] == 'E')
    route = kRouteSyslog | kRouteEvent;
  else
    route = kRouteEvent;
  if ((route & kRouteEvent) && !testprog::relayable_event_number(msgno)) {
    // A number qlxd would act on by itself is never sent to it: the text goes to pat_trc.
    p.trace("[%s] %s is not relayed as an event.\n", fn, msgno.c_str());
    // Only the event flag is exchanged for the trace; a W or E message keeps its syslog route.
    route = (route & ~kRouteEvent) | kRouteTrc;
  }
  MsgOrigin origin;
  origin.time_stamp = stamp;
  origin.program = info.program;
  origin.msgno = msgno;
  origin.device = info.device;
  // The text is data: the format is fixed here.
  p.ptl_printf(kIsFormat | route, &origin, "%s", {text});
  return 0;
}

// Stores the elapsed seconds at the start of the body and, if present, the number after "Pass=". A
// body without a comma changes nothing. The run state written here is read later, for example the
// pass count by check_testdata_status for its monitor message.
void CheckTestdataProgress(Patrol& p, std::string_view body, const RecordInfo& info, int kind,
                           int index) {
  auto comma = body.find(',');
  if (comma == std::string_view::npos) return;
  long long secs = static_cast<long long>(read_prefixed_number(body.substr(0, comma)));
  // A negative count is kept as 0.
  if (secs < 0) secs = 0;
  switch (kind) {
    case kKindCpu:
      p.run.cpu_clock.seconds = secs;
      break;
    case kKindMem:
      p.run.mem_clock.seconds = secs;
      break;
    default:
      // Kinds other than CPU and memory count as a disk, and an index outside the table is ignored
      // rather than written.
      if (index >= 0 && static_cast<size_t>(index) < p.run.hdd_exec_tbl.size())
        p.run.hdd_exec_tbl[static_cast<size_t>(index)].clock.seconds = secs;
  }
  auto pos = body.find("Pass=", comma);
  if (pos == std::string_view::npos) return;
  std::string_view num = body.substr(pos + 5);
  size_t i = 0;
  bool neg = false;
  if (i < num.size() && (num[i] == '-' || num[i] == '+')) neg = num[i++] == '-';
  long long pass = 0;
  // Stopping once the value reaches INT_MAX keeps the multiplication far from the limit of long
  // long. For "99999999999" the loop ends after ten digits with 9999999999, and the next step
  // lowers that to INT_MAX.
  while (i < num.size() && std::isdigit(static_cast<unsigned char>(num[i])) && pass < INT_MAX)
    pass = pass * 10 + (num[i++] - '0');
  int count = neg ? 0 : static_cast<int>(std::min<long long>(pass, INT_MAX));
  const std::string& prog = info.program;
  // The pass count is assigned by the program name in the record header, whereas the seconds above
  // follow the caller's `kind`. The prefix comparison lets names with a suffix match too.
  if (prog.rfind("cpuprobe", 0) == 0) {
    p.run.cpu.pass = count;
  } else if (prog.rfind("memprobe", 0) == 0) {
    p.run.mem.pass = count;
  } else if (prog.rfind("diskprobe", 0) == 0 && index >= 0 &&
             static_cast<size_t>(index) < p.run.hdd_exec_tbl.size()) {
    p.run.hdd_exec_tbl[static_cast<size_t>(index)].pass = count;
  }
}

// Returns 1 or 0 for the contents 1 and 2, and -1 for others. A field without digits reads as 0
// and is therefore rejected as well.
int check_testdata_proc(Patrol& p, std::string_view body) {
  auto v = read_prefixed_number(field(body, 0, 10));
  if (v == 1) {
    p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "D1500", {"process", 1u});
    return 1;
  }
  if (v == 2) return 0;
  std::string head = cut(body, 16);
  p.trace(
      "[%s] External Interface Error(content not 1 or 2). data= %s , content= 0x%x tmp_buf=%s.\n",
      "check_testdata_proc", "process", static_cast<unsigned>(v), head.c_str());
  return -1;
}

// Reads the disk description by columns: capacity at 0, bytes per sector at 11, bus type at 18,
// serial at 23 and firmware at 40. `capacity` is set only when 0 is returned.
int check_testdata_hddinfo(Patrol& p, std::string_view body, const RecordInfo& /*info*/,
                           long long& capacity) {
  const char* fn = "check_testdata_hddinfo";
  auto cap = read_prefixed_number(field(body, 0, 10));
  auto bps = read_prefixed_number(field(body, 11, 6));
  std::string head = cut(body, 16);
  // Zero covers both a written 0 and a field without digits, so no separate `ok` is needed.
  if (cap == 0) {
    p.trace("[%s] External Interface Error. data= %s , error value= 0x%x tmp_buf=%s.\n", fn,
            "HDD capacity", 0u, head.c_str());
    return -1;
  }
  if (bps == 0) {
    p.trace("[%s] External Interface Error. data= %s , error value= 0x%x tmp_buf=%s.\n", fn,
            "HDD byte/sector", 0u, head.c_str());
    return -1;
  }
  auto bus = read_prefixed_number(field(body, 18, 4));
  std::string serial = rtrim(cut(field(body, 23, 16), 16), " ");
  std::string fw = rtrim(cut(field(body, 40, 4), 4), " ");
  // The debug line shows the low 32 bits of the capacity; the value handed back is not shortened
  // this way.
  p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "D1500",
               {"HDD capacity", static_cast<unsigned>(cap)});
  p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "D1500",
               {"HDD byte/sector", static_cast<unsigned>(bps)});
  p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "D1500",
               {"HDD bus type", static_cast<unsigned>(bus)});
  p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "D1501", {"HDD serial", serial});
  p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "D1501", {"HDD firmware", fw});
  capacity = static_cast<long long>(cap);
  return 0;
}

// Acts on the record that ends a test: end code at column 0, flags at 5, next address at 10,
// report text from 21. It saves the disk address, sends the padiag monitor message and writes the
// history. Returns -1 for a malformed record, before any history is written, else a result from 1
// to 6 that may differ from the end code: code 4 with a report gives 1, and the test-error flag
// turns any code into 4.
int check_testdata_status(Patrol& p, std::string_view body, const RecordInfo& info, int row,
                          int kind, std::string_view device, int index, int mode) {
  const char* fn = "check_testdata_status";
  bool ok = false;
  auto code = read_prefixed_number(field(body, 0, 4), &ok);
  if (!ok || code < 1 || code > 6) {
    std::string head = cut(body, 21);
    p.trace(
        "[%s] External Interface Error(endcode not < 1 or > 6). data= %s , endcode= 0x%x tmp_buf=%s.\n",
        fn, "status", static_cast<unsigned>(code), head.c_str());
    return -1;
  }
  int end_code = static_cast<int>(code);
  const bool padiag = mode == kModePadiagRx;
  // Stays null for an index outside the table, so the uses below must test it.
  DiskRunEntry* disk = nullptr;
  if (index >= 0 && static_cast<size_t>(index) < p.run.hdd_exec_tbl.size())
    disk = &p.run.hdd_exec_tbl[static_cast<size_t>(index)];
  TestHandle* handle = kind == kKindCpu ? &p.run.cpu : kind == kKindMem ? &p.run.mem : nullptr;
  PadiagMsg msg;
  std::string testname;
  std::string phypath;
  if (padiag) {
    if (kind == kKindCpu)
      testname = "padiagcpuprobe";
    else if (kind == kKindMem)
      testname = "padiagmemprobe";
    else if (kind == kKindHdd)
      testname = "padiagdiskprobe";
    else
      p.trace("[%s] Unknown Diag Type(%d).\n", fn, kind);
    // `handle` is asked first, because for a CPU or memory test the index may also happen to fit
    // the disk table and `disk` would then point to an unrelated entry.
    if (handle) {
      phypath = handle->phypath;
      msg.start_time = handle->start_time;
      msg.pass = handle->pass;
    } else if (disk) {
      phypath = disk->phypath;
      msg.start_time = disk->start_time;
      msg.pass = disk->pass;
      msg.start_lba = disk->start_lba;
    }
    msg.end_time = date2iso8601(p.clock().seconds());
    msg.level = p.padiag.level;
    p.trace("[%s] testname = [%s].\n", fn, testname.c_str());
    p.trace("[%s] evtlog_msg.start_time = [%s].\n", fn, msg.start_time.c_str());
    p.trace("[%s] evtlog_msg.end_time = [%s].\n", fn, msg.end_time.c_str());
    p.trace("[%s] pass = [%d].\n", fn, msg.pass);
  }
  // The history status follows the end code alone; later changes to `result` do not touch it.
  // Codes 1, 3 and 5 end up as kHistOk.
  int hist = end_code == 4   ? kHistError
             : end_code == 6 ? kHistAbort
             : end_code == 2 ? kHistCancel
                             : kHistOk;
  p.trace("[%s] Test End Code= %d(%s).\n", fn, end_code, ptl_result_str(hist).c_str());
  unsigned flags = static_cast<unsigned>(read_prefixed_number(field(body, 5, 4)));
  p.trace("[%s] Flag= %d(%s).\n", fn, static_cast<int>(flags), flag_words(flags).c_str());
  // Either of the two lowest flag bits makes the address field count, and only for a disk.
  if ((flags & 3u) != 0 && kind == kKindHdd) {
    std::string raw = cut(field(body, 10, 10), 10);
    bool lba_ok = false;
    auto next = read_prefixed_number(raw, &lba_ok);
    // An address of 0 is valid when it was written out; only a field without digits is refused.
    // The return leaves out the history and the monitor message, so the caller has to report the
    // missing result.
    if (next == 0 && !lba_ok) {
      p.trace("[%s] External Interface Error. data= %s , error value= 0x%x.\n", fn, "next address",
              0u);
      return -1;
    }
    // The field has ten characters, room for "0x" and eight hex digits, which fit 32 bits exactly;
    // a larger decimal number would lose its upper bits.
    uint32_t next32 = static_cast<uint32_t>(next);
    p.trace("[%s] tmp_buf=%s ,next_lba= 0x%08x\n", fn, raw.c_str(), next32);
    write_address(p, padiag ? p.paths.sche2 : p.paths.sche, row, device,
                  qlx::format("0x%016llx", static_cast<unsigned long long>(next32)));
    if (padiag && p.padiag.level == 3) {
      msg.end_lba = next32;
      std::string dev(device);
      std::string max_text =
          GetPrivateProfileString("HDD_MAX_LBA", dev, "0x0000000000000000", p.paths.lba_out);
      unsigned long long max = read_prefixed_number(max_text);
      // Both must be non-zero: a zero maximum, also the default for a disk without an entry, would
      // be a division by zero, and the progress is then reported as 0.
      if (next32 != 0 && max != 0) {
        float n = static_cast<float>(next32), m = static_cast<float>(max);
        // For next 0x8000 and maximum 0x20000 this gives 25.
        int progress = static_cast<int>(n / m * 100.0f);
        if (progress < 1) progress = 1;
        // Float rounding can make two large addresses equal: 0xFFFFFFFE of 0xFFFFFFFF computes as
        // 100. The clamp keeps 100 for the case that the address really equals the maximum, and
        // the line above keeps a started disk from showing 0.
        if (progress > 99 && next32 != max) progress = 99;
        msg.progress = progress;
        p.trace("[%s] evtlog_msg.progress = [%d%%].\n", fn, progress);
      } else {
        msg.progress = 0;
        p.trace("[%s] The calculation of the progress rate is impossible. \n", fn);
      }
    }
  }
  int result = end_code;
  std::optional<std::string> errtext;
  if (flags & testprog::kFlagReport) {
    std::string report = body.size() > 21 ? std::string(body.substr(21)) : std::string();
    // Stays empty when the report has no error line; the history then gets a null pointer and the
    // failure message the text "no data".
    errtext = get_error_msg(report);
    report.erase(std::remove(report.begin(), report.end(), '\r'), report.end());
    p.trace("[%s] ptr=%s.\n", fn, report.c_str());
    MsgOrigin origin;
    origin.program = info.program;
    origin.device = info.device;
    p.ptl_printf(kIsFormat | kRouteTrc, &origin, "%s", {report});
    if (end_code == 4) result = 1;
  }
  if (padiag) {
    // The test's final monitor message, by its end code: completed only for OK and COMPLETED;
    // NG, SKIP and ABORT fail with the report's error text; a cancel is not announced.
    int* due = handle ? &handle->event_due : disk ? &disk->event_due : nullptr;
    if (end_code == 1 || end_code == 3) {
      p.padiag_mrx_event(testname, 3, phypath.c_str(), msg);
    } else if (end_code != 2) {
      msg.errmsg = cut(errtext ? *errtext : std::string("no data"), kErrMsgMax);
      p.padiag_mrx_event(testname, 5, phypath.c_str(), msg);
    }
    // Cleared whatever the end code, a cancel included, since no further final message is due for
    // this test.
    if (due) *due = 0;
  }
  // Comes last so that the flag wins over the change made for a report: code 4 with both flags is
  // 4 again.
  if (flags & testprog::kFlagTestError) result = 4;
  const char* et = errtext ? errtext->c_str() : nullptr;
  if (padiag)
    PadiagHistory(p, hist, kind, device, et, index);
  else
    ptl_history(p, hist, kind, device, et, index);
  return result;
}

// Traces, once per record, what the reader passed over in search of the next marker.
void trace_skipped(Patrol& p, const char* fn, const testprog::ReadResult& res, int kind) {
  if (res.skipped == 0) return;
  p.trace("[%s] Received data does not begin with ONLPTL. tp=%s\n", fn,
          test_program_of(kind).c_str());
  // The bytes are the test's: every byte that is not printable is shown as \xHH.
  std::string shown;
  // The backslash is escaped as well, so a \x in the trace always stands for an escaped byte: the
  // bytes 41 00 5C appear as A\x00\x5c.
  for (char c : res.skipped_head) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != '\\')
      shown += c;
    else
      shown += qlx::format("\\x%02x", u);
  }
  // The reader keeps only the head of what it skipped; the dots tell that the count is larger than
  // the bytes shown.
  p.trace("[%s] %zu byte(s) skipped up to the next record: \"%s\"%s\n", fn, res.skipped,
          shown.c_str(), res.skipped > res.skipped_head.size() ? "..." : "");
}

// Reads one test's records until something ends the wait: a status record, a disk-info record, the
// time limit or a failure. Log, process and progress records are handled on the way. Returns 0 for
// a normal end and -1 otherwise. Failures without an acted-on status leave through timed_out or
// no_result, which write the history line that check_testdata_status would have written.
int wait_for_testdata(Patrol& p, const WaitArgs& a) {
  const char* fn = "wait_for_testdata";
  p.trace("[%s] Start.\n", fn);
  p.trace("[%s] Patrol Diagnosis Device : %s.\n", fn, a.device.c_str());
  std::string name = test_kind_name(a.kind);
  // Must stay ahead of the lines below, which read through a.test without another check.
  if (name.empty() || !a.test || !a.test->fd) {
    p.trace("[%s] Internal Interface Error.  error value= 0x%x\n", fn,
            static_cast<unsigned>(a.kind));
    return -1;
  }
  // The time limit counts from the test's start on the monotonic clock: a step of the wall
  // clock (which the run clocks of the histories follow) never ends a healthy test.
  const auto started = a.test->started_at;
  // Uses the bare limit, while the read deadline adds the slack. With a limit of 300 seconds a
  // silent test is given up at 302, but one whose output ends without a status at 301 already
  // counts as timed out, and at 299 as having no result.
  auto over_limit = [&] {
    return a.limit > 0 && Steady::now() - started > std::chrono::seconds(a.limit);
  };
  // One fixed point in time for the whole loop, so a test that keeps sending records cannot extend
  // its limit. Without a limit the six hours count from this call, not from the test's start.
  Steady::time_point deadline = a.limit > 0 ? started + std::chrono::seconds(a.limit) + kLimitSlack
                                            : Steady::now() + kNoLimitRead;
  testprog::RecordReader reader(a.test->fd.get());
  for (;;) {
    auto res = reader.read(deadline);
    p.poll_cleanup();
    trace_skipped(p, fn, res, a.kind);
    if (res.status == ReadStatus::Timeout) return timed_out(p, a, fn);
    if (res.status == ReadStatus::Framing) {
      switch (classify(res)) {
        case FrameFault::ShortRead:
          p.trace("[%s] read() failed. data_size= %d.\n", fn, 0);
          p.trace("[%s] %s\n", fn, res.detail.c_str());
          return no_result(p, a);
        case FrameFault::EndOfData:
          // Recast as a plain end of output; the break leaves only the switch, and the check below
          // then decides between a timeout and a missing result.
          res.status = ReadStatus::End;
          break;
        case FrameFault::Bad:
          p.trace("[%s] check_testdata_head failed: %s.\n", fn, res.detail.c_str());
          ptl_test_terminate(p, *a.test);
          p.trace("[%s] Error End.\n", fn);
          return no_result(p, a);
      }
    }
    if (res.status == ReadStatus::End || res.status == ReadStatus::Error) {
      // The output ended without a status record.
      if (over_limit()) return timed_out(p, a, fn);
      p.trace("[%s] read() failed. data_size= %d.\n", fn, 0);
      return no_result(p, a);
    }
    const testprog::Record& rec = res.record;
    size_t size = testprog::kHeaderSize + rec.body.size();
    if (size > 119) p.trace("[%s] data_size=%d\n", fn, static_cast<int>(size));
    RecordInfo info;
    if (check_testdata_head(p, rec, a.device, info) != 0) {
      ptl_test_terminate(p, *a.test);
      p.trace("[%s] Error End.\n", fn);
      return no_result(p, a);
    }
    // The type number itself is tested against the mask bits, so progress, type 3, passes when bit
    // 1 or bit 2 is set, and the process record needs bit 8.
    if ((static_cast<unsigned>(info.type) & a.mask) == 0) continue;
    if (info.type == testprog::kProgressRecord) {
      CheckTestdataProgress(p, rec.body, info, a.kind, a.index);
      continue;
    }
    p.trace("[%s] Data Research Start(type=%d).\n", fn, info.type);
    switch (info.type) {
      case testprog::kLogRecord:
        check_testdata_log(p, rec.body, info);
        continue;
      case 8:
        // A malformed process record is only traced by the callee; the wait goes on.
        if (check_testdata_proc(p, rec.body) == 1)
          p.trace("[%s] Change-of-generation of log is executed in diagnosis parts.\n", fn);
        continue;
      case testprog::kHddInfoRecord: {
        long long cap = 0;
        // Ends the wait at once with the result of the check; the test is neither reaped nor
        // terminated on this path.
        return check_testdata_hddinfo(p, rec.body, info, cap);
      }
      case testprog::kStatusRecord:
        break;
      default:
        p.trace("[%s] Internal Interface Error. error value= 0x%x.\n", fn,
                static_cast<unsigned>(info.type));
        ptl_test_terminate(p, *a.test);
        return no_result(p, a);
    }
    // The status record.
    int code = check_testdata_status(p, rec.body, info, a.row, a.kind, a.device, a.index, a.mode);
    // No history line exists yet at this point, so no_result supplies it.
    if (code < 0) {
      ptl_test_terminate(p, *a.test);
      return no_result(p, a);
    }
    p.trace("[%s] diagnosis end. end code=%d\n", fn, code);
    auto wait_limit = a.limit > 0 ? std::chrono::seconds(a.limit) : std::chrono::seconds(60);
    // The time allowed for exiting starts anew here: a test with a limit of 300 seconds may take
    // up to 300 more after its status record, and one without a limit 60.
    if (!reap_test(*a.test, proc::Clock::now() + wait_limit, [&p] { p.poll_cleanup(); })) {
      // The status is complete: it is acted on although the test has not ended yet.
      ptl_test_terminate(p, *a.test);
      p.trace("[%s] diagnosis destroy.\n", fn);
    }
    // The history is already written, so these exits return directly and do not go through
    // no_result. A cancel, code 2, takes the default branch and returns 0.
    switch (code) {
      case 5:
        p.trace("[%s] %s Patrol Skipped\n", fn, name.c_str());
        return -1;
      case 6:
        p.trace("[%s] %s Patrol Aborted\n", fn, name.c_str());
        return -1;
      case 4: {
        p.trace("[%s] %s Patrol Error End\n", fn, name.c_str());
        PartsErrInfo err;
        set_parts_errinf(p, err, rec.body);
        err.detail = detail_from(rec.body);
        // A failed parts report is only traced; the test's result is -1 either way.
        if (patrol_parts_proc(p, err, kPartsPatrol, a.device) != 0)
          p.trace("[%s] parts_proc err !!", fn);
        return -1;
      }
      default:
        p.trace("[%s] %s Patrol End\n", fn, name.c_str());
        return 0;
    }
  }
}

// Searches the temp file from `offset` for the next record and returns the size found, with
// `offset` moved to the position the search reported. Returns -1 when there is none yet, with
// `offset` at the point to resume from, and also when opening or reading fails; the failure is
// traced and `offset` is not advanced, so the same stretch can be read again.
long check_pipedata(Patrol& p, long long& offset) {
  const std::string& path = p.paths.temp;
  auto report = [&](const char* call, int err) {
    p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "E3895", {call, err});
    p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1950", {std::strerror(err)});
    p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1951", {path, " "});
    return -1L;
  };
  auto fd = sys::open_fd(path, O_RDONLY);
  if (!fd) return report("fopen", fd.error().code);
  if (offset < 0) offset = 0;
  // The bytes from `base` on that may still hold the start of a prefix.
  std::string window;
  long long base = offset;
  // Pieces of at most 511 bytes, as the lines of the file were read (a byte 0 in the file is
  // data like any other here).
  char piece[511];
  for (;;) {
    // The window always holds the bytes from `base` on without a gap, so the next unread byte
    // follows directly after it.
    const long long at = base + static_cast<long long>(window.size());
    auto got = sys::pread_full(fd->get(), piece, sizeof piece, static_cast<off_t>(at));
    if (!got) return report("fgets", got.error().code);
    if (*got == 0) break;
    window.append(piece, *got);
    size_t off = 0;
    auto size = testprog::check_pipedata(window, off);
    if (size) {
      offset = base + static_cast<long long>(off);
      return static_cast<long>(*size);
    }
    // Drops the bytes that cannot begin a record and moves `base` by the same amount. From offset
    // 100, a piece of 511 bytes with 505 dropped leaves base 605 and 6 bytes in the window, so the
    // next read is at 611. Changing one without the other would shift the later offsets.
    base += static_cast<long long>(off);
    window.erase(0, off);
  }
  // Not the end of the file but the start of the kept remainder, so a prefix cut off there is
  // found whole on the next call.
  offset = base;
  return -1;
}

// Goes through the finished output of a padiag test up to its end or the first read failure.
// Unlike wait_for_testdata it does not stop at a status record, and it passes over a record with a
// bad header or status instead of giving up. Returns true once at least one status record was
// acted on; on false the caller knows that no history line was written here.
bool read_padiag_output(Patrol& p, int fd, int kind, std::string_view device, int row, int index) {
  const char* fn = "PadiagReadOutput";
  testprog::RecordReader reader(fd);
  // The file is complete (its test has ended): the deadline only guards against a stall.
  auto deadline = Steady::now() + std::chrono::seconds(60);
  bool acted = false;
  for (;;) {
    auto res = reader.read(deadline);
    trace_skipped(p, fn, res, kind);
    if (res.status == ReadStatus::End) break;
    // A framing error, read error or timeout ends the loop, but a status already acted on still
    // counts in the return value.
    if (res.status != ReadStatus::Ok) {
      p.trace("[%s] check_testdata_head failed.\n", fn);
      p.trace("[%s] %s\n", fn, res.detail.c_str());
      break;
    }
    RecordInfo info;
    if (check_testdata_head(p, res.record, device, info) != 0) {
      p.trace("[%s] check_testdata_head failed.\n", fn);
      continue;
    }
    int t = info.type;
    if (t != 1 && t != 2 && t != 3) {
      p.trace("[%s] No Want Data.\n", fn);
      continue;
    }
    if (t == 3) {
      CheckTestdataProgress(p, res.record.body, info, kind, index);
      continue;
    }
    p.trace("[%s] Data Research Start(type=%d).\n", fn, t);
    // Log records are noted in the trace only; their text is not relayed from here.
    if (t == 1) continue;
    std::string dev(device);
    // The padiag mode makes the status check write the address to the padiag schedule, send the
    // final monitor message and use the padiag history.
    int r =
        check_testdata_status(p, res.record.body, info, row, kind, device, index, kModePadiagRx);
    // `acted` is left as it is, so a later valid status record can still supply the result.
    if (r == -1) {
      p.trace("[%s] check_testdata_status failed.\n", fn);
      continue;
    }
    acted = true;
    if (r == 4) {
      p.trace("[%s] %s Padiag Error End\n", fn, dev.c_str());
      PartsErrInfo err;
      std::string_view body = res.record.body;
      set_parts_errinf(p, err, body);
      // The report text starts at column 21; a body that ends there or earlier gives an empty
      // detail.
      err.detail = body.size() > 21 ? cut(body.substr(21), kDetailMax) : std::string();
      if (patrol_parts_proc(p, err, kPartsPadiag, device) != 0)
        p.trace("[%s] parts_proc err !!", fn);
    } else if (r == 5) {
      p.trace("[%s] %s Padiag Skipped\n", fn, dev.c_str());
    } else if (r == 6) {
      p.trace("[%s] %s Padiag Aborted\n", fn, dev.c_str());
    } else {
      p.trace("[%s] %s Padiag End\n", fn, dev.c_str());
    }
  }
  return acted;
}

}  // namespace qlx::patrol
