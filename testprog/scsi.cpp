/*
 * Drives a disk through the Linux SCSI generic interface: it maps a /dev/sd name to its /dev/sg
 * node, sends Inquiry, Read Capacity and Read commands, and turns failures into operator messages.
 * sg_device_setup comes first because it opens dev.fd; tp_device_init then sets the time-outs,
 * capacity and block size that tp_device_read relies on, and tp_device_term closes the device.
 * Commands pass through sg_dev_ioctl, which leaves the decoded status in dev, where the error
 * report picks it up and matches it against a sense message table. Device calls go through
 * DeviceOps, so another implementation can be put in.
 */
#include "testprog/scsi.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <new>

#include "common/subprocess.h"
#include "common/sys.h"
#include "testprog/util.h"

namespace qlx::testprog {

// Written from signal handlers, hence volatile sig_atomic_t. sg_dev_ioctl clears this count before
// a command and reads it afterwards to learn whether the alarm went off.
volatile std::sig_atomic_t g_alarm_count = 0;
volatile std::sig_atomic_t g_usr1_count = 0;

void tp_sigalrm_function(int) { g_alarm_count = g_alarm_count + 1; }
void tp_sigusr1_function(int) { g_usr1_count = g_usr1_count + 1; }

namespace {

class SystemDeviceOps : public DeviceOps {
 public:
  int open(const std::string& path, int flags) override {
    return ::open(path.c_str(), flags | O_CLOEXEC);
  }
  int close(int fd) override { return ::close(fd); }
  int sg_io(int fd, sg_io_hdr_t* hdr) override { return ::ioctl(fd, SG_IO, hdr); }
  int get_scsi_id(int fd, sg_scsi_id* id) override { return ::ioctl(fd, SG_GET_SCSI_ID, id); }
  int get_idlun(int fd, int idlun[2]) override { return ::ioctl(fd, kScsiIoctlGetIdlun, idlun); }
  int get_bus_number(int fd, int* bus) override { return ::ioctl(fd, kScsiIoctlGetBusNumber, bus); }
  // Gives the text of lsmod, or nothing if it could not be run, took over 30 seconds or ended with
  // a non-zero code. Callers can thus tell "no answer" from an empty list.
  std::optional<std::string> module_list() override {
    proc::Spec spec;
    spec.path = "/sbin/lsmod";
    spec.argv = {"lsmod"};
    spec.in = proc::Stdio::null();
    spec.err = proc::Stdio::null();  // under patrol, standard error shares the record pipe
    auto r = proc::run_capture(spec, std::chrono::seconds(30));
    if (!r || r->timed_out) return std::nullopt;
    auto code = proc::exit_code(r->status);
    if (!code || *code != 0) return std::nullopt;
    return r->out;
  }
};

std::string hex_bytes(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += format("%02x ", p[i]);
  return s;
}

// Copies bytes from..to, both ends included, with any padding left in. A buffer that ends early
// gives a shorter string, not an overrun.
std::string trimmed_field(const std::vector<uint8_t>& b, size_t from, size_t to) {
  std::string s;
  for (size_t i = from; i <= to && i < b.size(); ++i) s += static_cast<char>(b[i]);
  return s;
}

// Each byte is widened to uint32_t before the shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t be64(const uint8_t* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }

}  // namespace

DeviceOps& system_device_ops() {
  static SystemDeviceOps ops;
  return ops;
}

// Numeric names append the index as it is. Letter names count as sd disks do: 0-25 give a-z,
// 26-701 give aa-zz, 702-18277 give aaa-zzz, and 18278 is 26 + 676 + 17576. An index outside that
// range gives "xxxx" in place of letters.
std::string make_dev_name(const std::string& prefix, int index, bool numeric) {
  if (numeric) return (prefix.empty() ? std::string("/dev/sg") : prefix) + std::to_string(index);
  std::string letters;
  if (index < 0 || index >= 18278) {
    letters = "xxxx";
  } else if (index < 26) {
    letters = std::string(1, static_cast<char>('a' + index));
  } else if (index < 702) {
    // Taking off the 26 one-letter names makes the rest a plain base-26 number: 27 becomes 1,
    // "ab", and 701 becomes 675, "zz".
    int i = index - 26;
    letters = {static_cast<char>('a' + i / 26), static_cast<char>('a' + i % 26)};
  } else {
    int i = index - 702;
    letters = {static_cast<char>('a' + i / 676), static_cast<char>('a' + (i / 26) % 26),
               static_cast<char>('a' + i % 26)};
  }
  return (prefix.empty() ? std::string("/dev/sd") : prefix) + letters;
}

// ---------------------------------------------------------------------------------------
// Sense message table

SenseEntries parse_sense_table(std::string_view text, int sense_key, int asc, int ascq,
                               int host_status) {
  // Fallback texts for one kind of lookup. The index, here and in taken, is 0 for ASC/ASCQ, 1 for
  // sense key and 2 for host code.
  struct Default {
    std::string e, j;
    char action = 0;
    int type = 0;
    bool have_e = false, have_j = false;
  } defs[3];
  std::vector<std::pair<char, std::string>> msgnos;
  std::vector<SenseEntry> taken[3];
  // Reads a quoted text from its first character up to the closing quote, the end of the line or
  // 128 characters, whichever comes first.
  auto value_text = [](std::string_view line, size_t col) {
    std::string out;
    for (size_t i = col; i < line.size() && line[i] != '"' && out.size() < 128; ++i) {
      out += line[i];
    }
    return out;
  };
  // substr throws when the start lies past the end, so a short line gives an empty field here and
  // the parse goes on.
  auto col = [](std::string_view line, size_t c, size_t n) -> std::string_view {
    return c < line.size() ? line.substr(c, n) : std::string_view();
  };
  auto ch = [](std::string_view line, size_t c) { return c < line.size() ? line[c] : '\0'; };
  size_t pos = 0;
  int count = 0;
  while (pos < text.size() && count < 10000) {
    auto nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    // A line longer than 254 characters is cut, and its remainder is taken as the next line
    // because pos then stays at the cut. Each piece counts towards the 10000 limit.
    if (end - pos > 254) end = pos + 254;
    std::string_view line = text.substr(pos, end - pos);
    pos = (end < text.size() && text[end] == '\n') ? end + 1 : end;
    ++count;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    // The default prefixes are all 22 characters long, padding included, as the fixed columns
    // below depend on it. Numbers start at column 22; texts and action letters start at 23, after
    // one opening character.
    static const char* kDefaultMsg[3][2] = {{"DEFAULT_ASC_E_MSG   : ", "DEFAULT_ASC_J_MSG   : "},
                                            {"DEFAULT_SK_E_MSG    : ", "DEFAULT_SK_J_MSG    : "},
                                            {"DEFAULT_HOST_E_MSG  : ", "DEFAULT_HOST_J_MSG  : "}};
    static const char* kDefaultAction[3] = {
        "DEFAULT_ASC_ACTION  : ", "DEFAULT_SK_ACTION   : ", "DEFAULT_HOST_ACTION : "};
    static const char* kDefaultType[3] = {
        "DEFAULT_ASC_TYPE    : ", "DEFAULT_SK_TYPE     : ", "DEFAULT_HOST_TYPE   : "};
    bool done = false;
    for (int k = 0; k < 3 && !done; ++k) {
      if (istarts_with(line, kDefaultMsg[k][0])) {
        defs[k].e = value_text(line, 23);
        defs[k].have_e = true;
        done = true;
      } else if (istarts_with(line, kDefaultMsg[k][1])) {
        defs[k].j = value_text(line, 23);
        defs[k].have_j = true;
        done = true;
      } else if (istarts_with(line, kDefaultAction[k])) {
        defs[k].action = ch(line, 23);
        done = true;
      } else if (istarts_with(line, kDefaultType[k])) {
        defs[k].type = static_cast<int>(auto_base_number(col(line, 22, 4)));
        done = true;
      }
    }
    if (done) continue;
    if (istarts_with(line, "MSGNO     : ")) {
      // Ties an action letter to a message number of up to five characters. Entries after the
      // tenth are dropped.
      if (msgnos.size() < 10) msgnos.emplace_back(ch(line, 13), std::string(col(line, 18, 5)));
      continue;
    }
    int kind = -1;
    bool match = false;
    // Match lines have fixed columns: language at 13, action at 18, numbers at 22, 28 and 34, text
    // at 41. A line such as ASC/ASCQ  : "E", "A", 0x11, 0x00, 0x03, "text" fits them exactly; one
    // space more or less shifts each later field.
    if (istarts_with(line, "ASC/ASCQ  : ")) {
      kind = 0;
      long long a = auto_base_number(col(line, 22, 4));
      std::string_view q = col(line, 28, 4);
      // ANY in the second field matches whatever ASCQ the device gave, so such a line also hides
      // later, more exact lines once two matches are taken.
      bool any = istarts_with(q, "ANY");
      match = a == asc && (any || auto_base_number(q) == ascq);
    } else if (istarts_with(line, "SENSE_KEY : ")) {
      kind = 1;
      long long mask = auto_base_number(col(line, 22, 4));
      long long value = auto_base_number(col(line, 28, 4));
      // The first number is a mask, the second the value expected after masking. With mask 0x0e
      // and value 2, sense keys 2 and 3 both match.
      match = (sense_key & mask) == value;
    } else if (istarts_with(line, "HOST_CODE : ")) {
      kind = 2;
      match = auto_base_number(col(line, 22, 4)) == host_status;
    }
    // The first two matches of a kind win, so the order of lines in the table matters. Two leave
    // room for one entry per language.
    if (kind < 0 || !match || taken[kind].size() >= 2) continue;
    SenseEntry e;
    e.lang = ch(line, 13);
    e.action = ch(line, 18);
    e.type = static_cast<int>(auto_base_number(col(line, 34, 4)));
    e.msg = value_text(line, 41);
    taken[kind].push_back(e);
  }
  SenseEntries out;
  for (int k = 0; k < 3; ++k) {
    // With fewer than two matches, both slots are replaced by the defaults, and a single match is
    // discarded with them. If either default text is absent, that single match stays.
    if (taken[k].size() < 2 && defs[k].have_e && defs[k].have_j) {
      taken[k] = {SenseEntry{'E', defs[k].type, defs[k].action, defs[k].e, {}},
                  SenseEntry{'J', defs[k].type, defs[k].action, defs[k].j, {}}};
    }
    // Each kind owns two neighbouring slots: 0-1 for ASC/ASCQ, 2-3 for sense key, 4-5 for host
    // code. sg_dev_create_err_info relies on this layout.
    for (size_t i = 0; i < taken[k].size() && i < 2; ++i)
      out[(static_cast<size_t>(k) * 2) + i] = taken[k][i];
  }
  for (auto& e : out) {
    e.lang = static_cast<char>(std::toupper(static_cast<unsigned char>(e.lang)));
    // Message numbers are joined on after the whole text is read, so MSGNO lines may stand
    // anywhere in it. Case is ignored and the first entry for a letter wins.
    for (const auto& [letter, no] : msgnos) {
      if (std::tolower(static_cast<unsigned char>(letter)) ==
          std::tolower(static_cast<unsigned char>(e.action))) {
        e.msgno = no;
        break;
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------

void ScsiDisk::log(const char* fmt, ...) {
  // Leaves before any formatting is done, which keeps the calls cheap when neither trace nor debug
  // output is wanted.
  if (!rt_.wants(kTrace | kDebug)) return;
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  rt_.printfx_text(kFreeText | kTrace | kDebug, text);
}

// Installs the alarm handler before any command can arm the alarm, as the default action of
// SIGALRM would end the process. Returns -1 with an error title set if the name is not a /dev/sd
// one, has no sg node, or the node will not open.
int ScsiDisk::sg_device_setup() {
  struct sigaction sa {};
  sa.sa_handler = tp_sigalrm_function;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // the command time-out only counts
  sigaction(SIGALRM, &sa, nullptr);
  dev.logical = rt_.dev_name.substr(0, 128);
  if (!istarts_with(dev.logical, "/dev/sd")) {
    rt_.eset_etitle("Device Name Error");
    return -1;
  }
  if (dev_name_change_sg(dev.physical) != 0) return -1;
  // tp_device_read accepts this kind alone. It is set before the open, so that method checks
  // dev.fd as well.
  dev.kind = 3;
  int fd = ops_.open(dev.physical, O_RDWR);
  if (fd < 0) {
    rt_.eset_system_call("Physical Device Open Error", errno);
    return -1;
  }
  dev.fd = fd;
  rt_.device_fd = fd;
  return 0;
}

// The alarm runs two seconds longer than the SG_IO time-out, so the driver normally gives up
// first: a timeout of 30 gives 30000 ms to SG_IO and 32 s to the alarm. Both must be set before
// the inquiry, which already uses them.
int ScsiDisk::tp_device_init() {
  dev.alarm_secs = dev.params.timeout + 2;
  dev.timeout_secs = dev.params.timeout;
  if (int r = sg_dev_inquiry(); r != 0) return r;
  return sg_dev_read_capacity();
}

// Stops the pending alarm and marks it as unarmed, so the next command would set it anew. A second
// call is harmless to the descriptor, since dev.fd is -1 by then.
int ScsiDisk::tp_device_term() {
  alarm(0);
  dev.alarm_armed_ms = -1;
  if (dev.fd >= 0) {
    ops_.close(dev.fd);
    dev.fd = -1;
  }
  rt_.device_fd = 0;
  return 0;
}

int ScsiDisk::tp_device_read(uint64_t lba, uint32_t count, uint8_t* buf, size_t size) {
  if (dev.kind != 3 || dev.fd < 0) return -1;
  return sg_dev_read(lba, count, buf, size);
}

int ScsiDisk::sg_dev_ioctl(const uint8_t* cdb, int cdb_len, int direction, uint8_t* buf,
                           size_t len) {
  // Returns 0 for a clean or recovered command, -3 for a time-out and -1 for other failures, after
  // writing the error report. The status fields and sense bytes are wiped first, so nothing from
  // an earlier command can be mistaken for this one's result.
  rt_.memdumpXX(kFreeText | kDebug, cdb, static_cast<size_t>(cdb_len));
  dev.hdr = sg_io_hdr_t{};
  dev.sense.fill(0);
  dev.masked_status = dev.host_status = dev.driver_status = 0;
  dev.resp_code = dev.sense_key = dev.asc = dev.ascq = 0;
  dev.hdr.interface_id = 'S';
  dev.hdr.dxfer_direction = direction;
  dev.hdr.cmd_len = static_cast<unsigned char>(cdb_len);
  dev.hdr.cmdp = const_cast<uint8_t*>(cdb);
  dev.hdr.mx_sb_len = static_cast<unsigned char>(dev.sense.size());
  dev.hdr.sbp = dev.sense.data();
  dev.hdr.dxfer_len = static_cast<unsigned>(len);
  dev.hdr.dxferp = buf;
  dev.hdr.timeout = dev.timeout_secs * 1000;
  // The alarm is set again once it is a second old, so every command starts with at least
  // alarm seconds - 1 left, still beyond the SG_IO time-out; reads at full speed do not pay
  // two system calls each for it. Set first, then clear the count.
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  int64_t now_ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  // An alarm_armed_ms of -1 means no alarm is running. With 32 alarm seconds set at 5000 ms, a
  // command at 5999 ms keeps that alarm and has about 31 s left; one at 6000 ms sets it again.
  // Below 3 seconds there is no slack to share, so it is set each time.
  if (dev.alarm_secs < 3 || dev.alarm_armed_ms < 0 || now_ms - dev.alarm_armed_ms >= 1000) {
    alarm(dev.alarm_secs);
    dev.alarm_armed_ms = now_ms;
  }
  // Clearing after alarm() also drops a count left by the alarm it has just replaced.
  g_alarm_count = 0;
  bool failed = false;
  // In this debug mode a Read(10) is not sent to the device. The made-up status and sense (key 3,
  // ASC 0x11) pass through the normal path below and come out as kCatMediumHard and a return of
  // -1. Read(16) is not affected.
  if (rt_.debug2 && cdb[0] == 0x28) {
    dev.hdr.status = 0x02;
    dev.hdr.driver_status = 0x08;
    dev.sense[0] = 0x71;
    dev.sense[2] = 3;
    dev.sense[12] = 0x11;
    dev.sense[13] = 0;
    dev.hdr.sb_len_wr = 14;
    failed = true;
  } else {
    for (;;) {
      int r = ops_.sg_io(dev.fd, &dev.hdr);
      if (r == 0) break;
      if (errno == EINTR) {
        // A cancel ends the program here; any other interruption repeats the request.
        if (g_cancel_requested) {
          // The alarm is stopped before the cancel is handled, so it cannot go off during the
          // shutdown.
          alarm(0);
          dev.alarm_armed_ms = -1;
          rt_.poll_cancel();
        }
        continue;
      }
      failed = true;
      break;
    }
  }
  // alarm() fires once, so after a hit nothing is pending and the next command must arm it again.
  if (g_alarm_count > 0) dev.alarm_armed_ms = -1;
  // A fired alarm outranks whatever status the device gave, even if the request itself completed.
  int category = g_alarm_count > 0 ? static_cast<int>(kCatTimeout) : sg_err_category();
  if (!failed && (category == kCatClean || category == kCatRecovered)) return 0;
  // A failed ioctl may leave the status fields at zero, which reads as clean. It must still be
  // reported as an error.
  if (failed && category == kCatClean) category = kCatOther;
  sg_dev_create_err_info(category);
  return category == kCatTimeout ? -3 : -1;
}

// Decodes the header and sense bytes into dev, then sorts the result into a category. The decoding
// comes before every return because the error report and the table lookup use those fields.
int ScsiDisk::sg_err_category() {
  dev.masked_status = dev.hdr.status & 0x7e;
  dev.host_status = dev.hdr.host_status;
  dev.driver_status = dev.hdr.driver_status & 0x0f;
  dev.resp_code = dev.sense[0] & 0x7f;
  // Response codes 0x70 and 0x71 are fixed-format sense with the key in byte 2 and ASC/ASCQ in
  // bytes 12 and 13. Codes 0x72 and 0x73 are descriptor format, which packs them into bytes 1 to
  // 3.
  if (dev.resp_code < 0x72) {
    dev.sense_key = dev.sense[2] & 0x0f;
    dev.asc = dev.sense[12];
    dev.ascq = dev.sense[13];
  } else {
    dev.sense_key = dev.sense[1] & 0x0f;
    dev.asc = dev.sense[2];
    dev.ascq = dev.sense[3];
  }
  if (dev.masked_status == 0 && dev.host_status == 0 && dev.driver_status == 0) return kCatClean;
  // The sense key decides only if the device reported a check condition (0x02), command terminated
  // (0x22) or the driver flagged sense data (8). Otherwise host codes 1 to 3 and driver code 6
  // count as time-outs, and the rest as kCatOther.
  if (dev.masked_status != 0x02 && dev.masked_status != 0x22 && dev.driver_status != 8) {
    if (dev.host_status >= 1 && dev.host_status <= 3) return kCatTimeout;
    if (dev.driver_status == 6) return kCatTimeout;
    return kCatOther;
  }
  switch (dev.sense_key) {
    case 1:
      return kCatRecovered;
    case 3:
    case 4:
      return kCatMediumHard;
    case 5:
      return dev.asc == 0x20 && dev.ascq == 0 ? kCatInvalidOpcode : kCatIllegalRequest;
    case 6:
      if (dev.asc == 0x28) return kCatMediumChanged;
      if (dev.asc == 0x29) return kCatReset;
      return kCatSense;
    default:
      return kCatSense;
  }
}

// Matches the file against the sense values now in dev, so it belongs after sg_err_category. An
// unreadable file is parsed as empty text, and the report then goes out without table messages.
SenseEntries ScsiDisk::get_defined_table(const std::string& file) {
  auto text = sys::read_file(rt_.path_dir + "/" + file, {.max_size = 4 << 20});
  return parse_sense_table(text ? std::string_view(*text) : std::string_view(), dev.sense_key,
                           dev.asc, dev.ascq, dev.host_status);
}

void ScsiDisk::sg_dev_create_err_info(int category) {
  // Points to the caller's local command array, so the report has to be built before sg_dev_ioctl
  // returns.
  const uint8_t* cdb = dev.hdr.cmdp;
  const char* name = "";
  switch (cdb ? cdb[0] : 0) {
    case 0x28:
      name = "Read(10)";
      break;
    case 0x88:
      name = "Read(16)";
      break;
    case 0x25:
      name = "Read Capacity(10)";
      break;
    case 0x9E:
      name = "Read Capacity(16)";
      break;
    case 0x12:
      name = "Inquiry";
      break;
  }
  std::string cdb_line = "  CDB          :" + hex_bytes(cdb, cdb ? dev.hdr.cmd_len : 0);
  std::string cmd_line = format("  Command      :%s", name);
  // The status is shown shifted right by one, the older masked form: check condition 0x02 prints
  // as 0x01.
  std::string sense_line =
      format("Request Sense Data ( STS:0x%02x, SK:0x%02x, ASC:0x%02x, ASCQ:0x%02x )",
             static_cast<unsigned>(dev.masked_status >> 1), static_cast<unsigned>(dev.sense_key),
             static_cast<unsigned>(dev.asc), static_cast<unsigned>(dev.ascq));
  std::string sense_bytes = "  " + hex_bytes(dev.sense.data(), dev.sense.size());
  std::string host_line = format("  Host Code    :0x%08x", static_cast<unsigned>(dev.host_status));
  SenseEntries table = get_defined_table("hdd_e_sense.txt");
  static const char* kKindLine[3] = {"ASC/ASCQ  : LANG:%c, TYPE:0x%02x, MSGNO:%s, MSG:%s\n",
                                     "SENSE KEY : LANG:%c, TYPE:0x%02x, MSGNO:%s, MSG:%s\n",
                                     "HOST CODE : LANG:%c, TYPE:0x%02x, MSGNO:%s, MSG:%s\n"};
  for (int i = 0; i < 6; ++i) {
    const SenseEntry& e = table[i];
    if (e.lang != 'E') continue;
    // kKindLine holds fixed formats of this file.
    std::string line = std::string(kKindLine[i / 2]);
    log("%s",
        format_table_text(line, {std::string(1, e.lang), format("%02x", e.type), e.msgno, e.msg})
            .c_str());
  }
  // Finds the English entry among the two slots of a kind. If there is none, the empty entry leads
  // to no action being set and a blank message line.
  auto first_e = [&](int kind) -> SenseEntry {
    for (int i = kind * 2; i < kind * 2 + 2; ++i) {
      if (table[i].lang == 'E') return table[i];
    }
    return SenseEntry{};
  };
  rt_.eset_init();
  // A time-out gets a fixed action and no sense lines, as there may be no valid sense data to
  // show.
  if (category == kCatTimeout) {
    rt_.eset_etitle(format("%s Command Timeout", name));
    rt_.eset_action(0, "Exx90", {rt_.dev_name});
    rt_.eset_freemsg_p(0, "Command Information");
    rt_.eset_freemsg_p(1, cdb_line);
    rt_.eset_freemsg_p(2, cmd_line);
    rt_.eset_freemsg_p(3, " ");
    return;
  }
  rt_.eset_etitle(format("%s Command Error", name));
  bool check = dev.masked_status == 0x02;
  bool asc_set = dev.asc != 0 || dev.ascq != 0;
  // Picks the table kind and the detail lines, most specific first. Check condition with ASC 0x11
  // uses the ASC/ASCQ entry; with ASC and ASCQ zero but key 3 it uses the sense key entry; host
  // code 7 without a check condition uses the host entry. What is left falls back to the ASC/ASCQ
  // entry and shows both sense and host lines.
  int kind;
  enum { kSense, kHost, kBoth } lines;
  if (check && asc_set) {
    log("#001\n");
    kind = 0;
    lines = kSense;
  } else if (check && dev.sense_key > 2) {
    log("#002\n");
    kind = 1;
    lines = kSense;
  } else if (dev.host_status != 0) {
    log(check ? "#003\n" : "#005\n");
    kind = 2;
    lines = kHost;
  } else {
    log(check ? "#004\n" : "#006\n");
    kind = 0;
    lines = kBoth;
  }
  SenseEntry e = first_e(kind);
  if (!e.msgno.empty()) rt_.eset_action(0, e.msgno, {rt_.dev_name});
  // The running index keeps the message lines gapless, whichever detail lines are chosen below.
  int l = 0;
  rt_.eset_freemsg_p(l++, e.msg);
  rt_.eset_freemsg_p(l++, " ");
  rt_.eset_freemsg_p(l++, "Command Information");
  rt_.eset_freemsg_p(l++, cdb_line);
  rt_.eset_freemsg_p(l++, cmd_line);
  if (lines == kHost) {
    rt_.eset_freemsg_p(l++, host_line);
  } else {
    rt_.eset_freemsg_p(l++, sense_line);
    rt_.eset_freemsg_p(l++, sense_bytes);
    if (lines == kBoth) rt_.eset_freemsg_p(l++, host_line);
  }
  rt_.eset_freemsg_p(l++, " ");
}

int ScsiDisk::sg_dev_inquiry() {
  // Byte 4 is the allocation length and must agree with the 96-byte buffer. The buffer is zeroed
  // first, so fields that a device does not return read as zeros.
  const uint8_t cdb[6] = {0x12, 0, 0, 0, 96, 0};
  dev.inquiry.assign(96, 0);
  int r = sg_dev_ioctl(cdb, 6, SG_DXFER_FROM_DEV, dev.inquiry.data(), dev.inquiry.size());
  if (r != 0) return r;
  dev.vendor = trimmed_field(dev.inquiry, 8, 15);
  dev.product = trimmed_field(dev.inquiry, 16, 31);
  dev.revision = trimmed_field(dev.inquiry, 32, 35);
  dev.serial = trimmed_field(dev.inquiry, 36, 47);
  return 0;
}

// The device reports its last block address, so the capacity is one more: 999 means 1000 blocks.
// Read Capacity(10) is tried first, and a reply of 0xFFFFFFFF says that the size does not fit in
// 32 bits, so the 16-byte form is needed.
int ScsiDisk::sg_dev_read_capacity() {
  uint8_t cdb10[10] = {0x25};
  uint8_t data10[8] = {};
  int r = sg_dev_ioctl(cdb10, 10, SG_DXFER_FROM_DEV, data10, sizeof data10);
  if (r != 0) return r;
  uint32_t last10 = be32(data10);
  uint32_t bs10 = be32(data10 + 4);
  if (last10 != 0xFFFFFFFFu) {
    dev.capacity = uint64_t{last10} + 1;
    dev.block_size = bs10;
    dev.cdb16 = false;
    return dev.block_size == 0 ? -1 : 0;
  }
  // 0x9E is shared by several commands; 0x10 in byte 1 selects Read Capacity(16). Byte 13 is the
  // low byte of the allocation length and must equal the size of data16.
  uint8_t cdb16[16] = {0x9E, 0x10};
  cdb16[13] = 32;
  uint8_t data16[32] = {};
  r = sg_dev_ioctl(cdb16, 16, SG_DXFER_FROM_DEV, data16, sizeof data16);
  if (r != 0) return r;
  uint64_t last16 = be64(data16);
  uint32_t bs16 = be32(data16 + 8);
  // A disk of exactly 2^32 blocks reports the last LBA 0xFFFFFFFF in both commands.
  if (last16 < 0xFFFFFFFFull || bs16 != bs10 || bs16 == 0) return -1;
  dev.capacity = last16 + 1;
  dev.block_size = bs16;
  // From here on sg_dev_read uses Read(16) for the whole disk, low addresses included.
  dev.cdb16 = true;
  return 0;
}

int ScsiDisk::sg_dev_read(uint64_t lba, uint32_t count, uint8_t* buf, size_t size) {
  uint8_t cdb[16] = {};
  int len;
  // lba + count is computed in 64 bits. For lba 0xFFFFFFF0 and count 16 the sum is 0x100000000, so
  // Read(16) is used even though the start would still fit in 32 bits.
  if (dev.cdb16 || lba + count > 0xFFFFFFFFull) {
    cdb[0] = 0x88;
    for (int i = 0; i < 8; ++i) cdb[2 + i] = static_cast<uint8_t>(lba >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) cdb[10 + i] = static_cast<uint8_t>(count >> (24 - 8 * i));
    len = 16;
  } else {
    // Read(10) holds a 32-bit address and a 16-bit block count, both with the high byte first.
    cdb[0] = 0x28;
    for (int i = 0; i < 4; ++i) cdb[2 + i] = static_cast<uint8_t>(lba >> (24 - 8 * i));
    cdb[7] = static_cast<uint8_t>(count >> 8);
    cdb[8] = static_cast<uint8_t>(count);
    len = 10;
  }
  // Traces every tenth read, to keep the log small on long runs.
  if (++dev.reads % 10 == 0) {
    rt_.printfx(kFreeText | kTrace | kDebug, "[ sg_dev_read ] lba = 0x%08x\n",
                static_cast<unsigned>(lba));
  }
  // The block size comes from sg_dev_read_capacity, so that must have succeeded before. The device
  // writes count * block_size bytes, e.g. 128 * 512 = 65536, and a request larger than the
  // caller's buffer is refused before it is sent.
  size_t want = static_cast<size_t>(count) * dev.block_size;
  if (want > size) return -1;
  return sg_dev_ioctl(cdb, len, SG_DXFER_FROM_DEV, buf, want);
}

// ---------------------------------------------------------------------------------------
// Mapping

int ScsiDisk::find_dev_in_sg_arr(const std::vector<MapEntry>& map, int idlun, int bus,
                                 int last_index) {
  // The driver packs the address into one integer, a byte per part: 0x00010203 is id 3, lun 2,
  // channel 1. The host number is passed separately as bus.
  int id = idlun & 0xff, lun = (idlun >> 8) & 0xff, channel = (idlun >> 16) & 0xff;
  for (int i = 0; i <= last_index && i < static_cast<int>(map.size()); ++i) {
    const MapEntry& e = map[i];
    // A node that failed reads as all zeros; it never takes a device.
    if (e.valid != 1) continue;
    if (e.host == bus && e.id == id && e.lun == lun && e.channel == channel) return i;
  }
  return -1;
}

// Walks the sd names and notes on each matching sg entry which sd disk it belongs to. Failures are
// added up over the whole scan and not reset, so gaps in the names are tolerated until the fifth.
void ScsiDisk::scan_dev_type(std::vector<MapEntry>& map, int last_sg) {
  int failures = 0;
  for (int idx = 0; idx < 18278 && failures < 5; ++idx) {
    std::string name = make_dev_name("/dev/sd", idx, false);
    int fd = ops_.open(name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
      ++failures;
      continue;
    }
    int idlun[2] = {0, 0};
    int bus = 0;
    if (ops_.get_idlun(fd, idlun) != 0 || ops_.get_bus_number(fd, &bus) != 0) {
      ++failures;
      ops_.close(fd);
      continue;
    }
    ops_.close(fd);
    int e = find_dev_in_sg_arr(map, idlun[0], bus, last_sg);
    if (e >= 0) {
      map[e].kind = 1;
      map[e].dev_index = idx;
    }
  }
}

// Finds the sg node behind dev.logical in three steps: read the SCSI address of each sg node,
// match the sd disks to those addresses, then search the names. Returns 0 with physical set, or -1
// with an error text and physical unchanged.
int ScsiDisk::dev_name_change_sg(std::string& physical) {
  std::vector<MapEntry> map;
  try {
    map.reserve(64);
  } catch (const std::bad_alloc&) {
    rt_.eset_malloc_error(64 * sizeof(MapEntry), ENOMEM, "SD->SG Convert Area");
    return -1;
  }
  int failures = 0, last_valid = -1;
  bool any_open = false;
  for (int idx = 0; idx < 32768 && failures < 5; ++idx) {
    // An entry is added for failed nodes too, so the position in map always equals the sg number;
    // the name building below depends on it.
    map.emplace_back();
    MapEntry& e = map.back();
    std::string name = make_dev_name("/dev/sg", idx, true);
    int fd = ops_.open(name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
      log("[dev_name_change_sg] device : %s Can't open\n", name.c_str());
      e.valid = -1;
      ++failures;
      continue;
    }
    any_open = true;
    sg_scsi_id id{};
    if (ops_.get_scsi_id(fd, &id) != 0) {
      // errno is saved at once, since the logging calls may change it.
      int err = errno;
      if (err == ENODEV || err == ENXIO) {
        log("[dev_name_change_sg] No device(%s) : %s errno = %d\n", name.c_str(),
            std::strerror(err), err);
      } else {
        log("[dev_name_change_sg] ioctl(%s) : %s errno = %d\n", "SG_GET_SCSI_ID",
            std::strerror(err), err);
      }
      ops_.close(fd);
      e.valid = -1;
      ++failures;
      continue;
    }
    ops_.close(fd);
    e.valid = 1;
    e.host = id.host_no;
    e.channel = id.channel;
    e.id = id.scsi_id;
    e.lun = id.lun;
    // Bounds the later loops, so failed nodes after the last good one are left out. It stays -1 if
    // none answered, and those loops then do nothing.
    last_valid = idx;
  }
  // Needs the addresses filled in above, and sets kind and dev_index for the switch below.
  scan_dev_type(map, last_valid);
  for (int i = 0; i <= last_valid; ++i) {
    MapEntry& e = map[i];
    e.sg_name = make_dev_name("/dev/sg", i, true);
    switch (e.kind) {
      case 1:
        e.scsi_name = make_dev_name("/dev/sd", e.dev_index, false);
        break;
      case 2:
        e.scsi_name = "/dev/sr" + std::to_string(e.dev_index);
        break;
      case 3:
        e.scsi_name = "/dev/st" + std::to_string(e.dev_index);
        break;
      case 4:
        e.scsi_name = "/dev/scd" + std::to_string(e.dev_index);
        break;
      case 5:
        e.scsi_name = "/dev/sch" + std::to_string(e.dev_index);
        break;
      default:
        // A node with no matching disk gets a placeholder: "/dev/sg3" gives "RAID/sg3". It cannot
        // equal dev.logical, which starts with /dev/sd.
        e.scsi_name = "RAID" + e.sg_name.substr(4);
        break;
    }
  }
  for (int i = 0; i <= last_valid; ++i) {
    if (map[i].valid == 1 && map[i].scsi_name == dev.logical) {
      physical = map[i].sg_name;
      return 0;
    }
  }
  // If no sg node opened at all, the driver list tells a missing driver from missing device files.
  // check_lsmod also returns 0 when it cannot tell, so the driver is blamed only after a list
  // without it was read.
  if (!any_open) {
    if (check_lsmod("sg") != 0) {
      rt_.eset_etitle("SCSI Generic Driver Not Install");
    } else {
      rt_.eset_etitle("sg Special Device File(/dev/sg ) Not Found");
    }
    rt_.eset_freemsg_p(0, "Diagnosis Not Execute");
    return -1;
  }
  log("scsi_dev     : %s\n", dev.logical.c_str());
  for (int i = 0; i <= last_valid; ++i) {
    log("scsi_name[%d]: %s\n", i, map[i].scsi_name.c_str());
    log("sg_name[%d]  : %s\n", i, map[i].sg_name.c_str());
  }
  rt_.eset_etitle("Device Name Change Error");
  rt_.eset_freemsg_p(0, "Can't find Physical device name");
  return -1;
}

// ---------------------------------------------------------------------------------------
// Driver check

std::string ScsiDisk::lsmod_file() const {
  auto logdir = sys::env("QLX_log");
  return (logdir ? *logdir : std::string("/var/opt/ZNPKqlx/log")) + "/lsmod_for_diag.0";
}

// Returns -1 when a list was read and the name is not in it; 0 means found or not known. The list
// is kept in a file, and a non-empty one is used again without running lsmod until resume_lsmod
// removes it.
int ScsiDisk::check_lsmod(const std::string& driver) {
  if (!sys::env("QLX_log")) log("check_lsmod() warning getenv rtn=NULL\n");
  std::string file = lsmod_file();
  struct stat st {};
  bool missing = false;
  if (::stat(file.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      int err = errno;
      log("%s stat error( errno:%d, %s )\n", file.c_str(), err, std::strerror(err));
      return 0;
    }
    log("%s just creating\n", file.c_str());
    missing = true;
  }
  if (missing || st.st_size == 0) {
    auto list = ops_.module_list();
    if (!list) {
      log("check_lsmod() popen(%s) err rtn=%d\n", "/sbin/lsmod", -1);
      return 0;
    }
    std::string lines;
    size_t pos = 0;
    while (pos < list->size()) {
      auto nl = list->find('\n', pos);
      size_t end = nl == std::string::npos ? list->size() : nl + 1;
      std::string_view line(list->data() + pos, end - pos);
      // lsmod names the users of a module at the end of its line, so the scsi_mod line shows
      // whether a driver such as sg is loaded on top of it.
      if (line.find("scsi_mod") != std::string_view::npos) lines += line;
      pos = end;
    }
    if (!sys::write_file_atomic(
            file, lines, {.mode = 0644, .keep_mode = false, .durability = sys::Durability::None})) {
      log("check_lsmod() %s open 1 err rtn=%d\n", file.c_str(), -1);
      return 0;
    }
  }
  std::string head;
  // The search covers the first 256 bytes of the file. If no line was kept, the file is empty and
  // the answer is 0, not -1.
  if (auto fd = sys::open_fd(file, O_RDONLY)) {
    head.resize(256);
    auto n = sys::read_full(fd->get(), head.data(), head.size());
    head.resize(n ? *n : 0);
  }
  if (head.empty()) {
    log("check_lsmod() fread error(rd_num=%d)\n", 0);
    return 0;
  }
  log("check_lsmod() result[]={'%s'}\n", head.substr(0, head.find('\n')).c_str());
  if (head.find(driver) != std::string::npos) {
    log("check_lsmod() find !!! search driver='%s'(len:%d)\n", driver.c_str(),
        static_cast<int>(driver.size()));
    return 0;
  }
  return -1;
}

// Removes the kept list so that the next check_lsmod takes a fresh one. An empty file can stay, as
// check_lsmod refills it anyway.
void ScsiDisk::resume_lsmod() {
  std::string file = lsmod_file();
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && st.st_size > 0) ::unlink(file.c_str());
}

}  // namespace qlx::testprog
