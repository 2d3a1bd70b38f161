// SCSI helpers of patrol (see aux_scsi.h).
#include "patrol/aux_scsi.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "common/sys.h"
#include "patrol/patrol.h"

namespace qlx::patrol {

// Three jobs meet here: mapping a path name such as RAID/sda to /dev/sda, comparing the kernel's
// SCSI list with the sg map, and querying one device. For the list, check_proc_scsi reads the
// text, make_scsiid_data parses it and each address is looked up in the map. For a device,
// get_hddinfo opens it, sends TEST UNIT READY and then INQUIRY through scsi_cmd_exec and
// sg_dev_command, closes it and judges the reply. The commands share the open device and its last
// status in disk_, so open must come first.
std::string conv_devpath(std::string_view name) {
  if (name.starts_with("RAID")) return "/dev" + std::string(name.substr(4));
  return std::string(name);
}

// The limit of three digits keeps the value at 999 or less, so the sum cannot overflow. "007"
// gives 7, while an empty text, "1234" and "1a" give -1.
int c2dec(std::string_view text) {
  if (text.empty() || text.size() > 3) return -1;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

namespace {

// The word after `key` in `line` (blanks skipped), or nullopt.
std::optional<std::string_view> word_after(std::string_view line, std::string_view key) {
  // The key is found as a plain substring, so the result depends on its first occurrence. In
  // "Channel: 00 Id: 01" the key "Id:" gives "01"; a word at the end of the line runs to the
  // line's end.
  auto pos = line.find(key);
  if (pos == std::string_view::npos) return std::nullopt;
  pos += key.size();
  while (pos < line.size() && line[pos] == ' ') ++pos;
  auto end = line.find(' ', pos);
  return line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
}

// The text between `key` and `next` (or the end), without surrounding blanks.
std::string field_between(std::string_view line, std::string_view key, std::string_view next) {
  auto pos = line.find(key);
  if (pos == std::string_view::npos) return {};
  pos += key.size();
  // The search for the next key starts behind the first one, and the padding before it is trimmed:
  // "Vendor: ATA      Model: X" gives "ATA".
  auto end = line.find(next, pos);
  std::string_view v =
      line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\r')) v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

// An entry spans several lines: a Host line starts it, a Vendor line fills in the names and a Type
// line ends it. Without the heading the result is empty.
std::vector<ScsiIdData> make_scsiid_data(std::string_view text) {
  std::vector<ScsiIdData> out;
  auto start = text.find("Attached devices:");
  if (start == std::string_view::npos) return out;
  text.remove_prefix(start);
  std::optional<ScsiIdData> cur;
  // Tells whether all four numbers of the current entry were readable. An unreadable entry stays
  // current, so that its later lines are consumed, but it is not added to the result.
  bool cur_ok = false;
  size_t pos = 0;
  while (pos < text.size()) {
    std::string_view line = sys::next_line(text, pos);
    if (auto host = word_after(line, "Host:")) {
      cur = ScsiIdData{};
      cur_ok = false;
      auto ch = word_after(line, "Channel:");
      auto id = word_after(line, "Id:");
      auto lun = word_after(line, "Lun:");
      // The host number follows the four letters of "scsi": "scsi2" gives 2, and a word without
      // that prefix counts as unreadable.
      int h = host->starts_with("scsi") ? c2dec(host->substr(4)) : -1;
      int c = ch ? c2dec(*ch) : -1, i = id ? c2dec(*id) : -1, l = lun ? c2dec(*lun) : -1;
      if (h >= 0 && c >= 0 && i >= 0 && l >= 0) {
        *cur = ScsiIdData{h, c, i, l, {}, {}};
        cur_ok = true;
      }
    } else if (cur && line.find("Vendor:") != std::string_view::npos) {
      cur->vendor = field_between(line, "Vendor:", " Model:");
      cur->model = field_between(line, "Model:", " Rev:");
    } else if (cur && line.find("Type:") != std::string_view::npos) {
      if (cur_ok && line.find("Direct-Access") != std::string_view::npos) out.push_back(*cur);
      // Ending the entry here makes further Vendor or Type lines count for nothing until the next
      // Host line.
      cur.reset();
    }
  }
  return out;
}

int check_proc_scsi(Patrol& p, const std::vector<testprog::ScsiDisk::MapEntry>& sg_map,
                    const ProcScsiSource& src) {
  sys::ReadOptions ro;
  ro.max_size = 4 << 20;
  auto text = sys::read_file(src.path, ro);
  if (!text) {
    p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "E3895", {"read", text.error().code});
    p.ptl_printf(kIsNumber | kRouteTrc | kRouteEvent, nullptr, "E3899", {src.path});
    return -1;
  }
  // The copy is a by-product: when it cannot be written, the failure is logged and the check goes
  // on with the text already in memory.
  if (!p.log_dir.empty()) {
    sys::AtomicWrite how;
    how.durability = sys::Durability::None;
    std::string copy = p.log_dir + "/pat_scsi.log";
    if (auto st = sys::write_file_atomic(copy, *text, how); !st) {
      p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "E3895", {"write", st.error().code});
      p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1951", {copy, " "});
    }
  }
  int missing = 0;
  for (const auto& d : make_scsiid_data(*text)) {
    p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "T1120", {d.host, d.channel, d.id, d.lun});
    bool found = false;
    for (const auto& e : sg_map) {
      // An entry matches only when it is marked valid and all four address numbers agree; a stale
      // entry with the same address does not count.
      if (e.valid == 1 && e.host == d.host && e.channel == d.channel && e.id == d.id &&
          e.lun == d.lun) {
        found = true;
        break;
      }
    }
    if (!found) {
      p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "T1101",
                   {d.vendor + " " + d.model, "not in the sg map"});
      ++missing;
    }
  }
  return missing;
}

// ------------------------------------------------------------------------- commands

namespace {

// The runtime's SCSI request arms an alarm whose handler only counts; it is installed for the
// command and the former action and alarm are restored afterwards.
class AlarmScope {
 public:
  AlarmScope() {
    struct sigaction sa {};
    sa.sa_handler = testprog::tp_sigalrm_function;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // old_ holds a usable action only when this call succeeded, so the destructor restores it only
    // then.
    installed_ = ::sigaction(SIGALRM, &sa, &old_) == 0;
  }
  // The pending alarm is cancelled before the former action returns. Otherwise a late SIGALRM
  // could reach that action, and the default one ends the process.
  ~AlarmScope() {
    ::alarm(0);
    if (installed_) ::sigaction(SIGALRM, &old_, nullptr);
  }
  AlarmScope(const AlarmScope&) = delete;
  AlarmScope& operator=(const AlarmScope&) = delete;

 private:
  struct sigaction old_ {};
  bool installed_ = false;
};

// Both ends are included, so b must hold at least last + 1 bytes. The text stops at the first NUL
// and then loses trailing blanks and control characters.
std::string inquiry_text(const std::vector<uint8_t>& b, size_t first, size_t last) {
  std::string s(b.begin() + static_cast<long>(first), b.begin() + static_cast<long>(last) + 1);
  if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  while (!s.empty() && (s.back() == ' ' || static_cast<unsigned char>(s.back()) < 0x20))
    s.pop_back();
  return s;
}

}  // namespace

// disk_ is built from rt_, so rt_ must stay declared before it in the class.
ScsiCommander::ScsiCommander(testprog::DeviceOps& ops)
    : ops_(ops), rt_(testprog::RuntimeHooks{}), disk_(rt_, ops) {}

ScsiCommander::~ScsiCommander() { close(); }

// A device that is still open is closed first, so one object serves one device at a time.
int ScsiCommander::open(const std::string& path) {
  close();
  int fd = ops_.open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  disk_.dev.fd = fd;
  disk_.dev.kind = 3;
  disk_.dev.logical = path;
  return 0;
}

void ScsiCommander::close() { disk_.tp_device_term(); }

// The alarm handler is in place for all attempts together. The result and the status fields are
// those of the last attempt, and tries_ counts the attempts made.
int ScsiCommander::sg_dev_command(const uint8_t* cdb, int cdb_len, uint8_t* buf, size_t len) {
  AlarmScope alarm_scope;
  int r = -1;
  tries_ = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    ++tries_;
    disk_.dev.alarm_armed_ms = -1;
    r = disk_.sg_dev_ioctl(cdb, cdb_len, len ? SG_DXFER_FROM_DEV : SG_DXFER_NONE, buf, len);
    if (r == 0) break;
    // A device reports UNIT ATTENTION after an event such as a reset, and reporting it normally
    // clears it, so the same command can succeed when repeated. Any other failure ends the loop at
    // once.
    bool unit_attention = disk_.dev.masked_status == 0x02 && disk_.dev.sense_key == 6;
    if (!unit_attention) break;
  }
  return r;
}

int ScsiCommander::scsi_cmd_exec(Patrol& p, Command cmd) {
  const char* name = cmd == Command::Inquiry ? "Inquiry" : "Test Unit Ready";
  // The sense message table of a failed command is read from patrol's data directory.
  if (rt_.path_dir.empty()) rt_.path_dir = p.data_dir;
  p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "T1170", {name});
  int r;
  if (cmd == Command::Inquiry) {
    // The fifth byte is the allocation length. It must agree with the 96 bytes of the buffer
    // assigned below.
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 96, 0};
    // Clearing the buffer matters for short replies: bytes that the device did not send stay zero,
    // and inquiry_text stops there.
    inquiry.assign(96, 0);
    r = sg_dev_command(cdb, 6, inquiry.data(), inquiry.size());
  } else {
    const uint8_t cdb[6] = {0x00, 0, 0, 0, 0, 0};
    r = sg_dev_command(cdb, 6, nullptr, 0);
  }
  if (r != 0) {
    p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1970",
                 {name, static_cast<unsigned>(disk_.dev.hdr.status),
                  static_cast<unsigned>(disk_.dev.sense_key), r == -3 ? "timed out" : "failed"});
    p.ptl_printf(kIsNumber | kRouteTrc | kRouteDbg, nullptr, "T1112", {"scsi_cmd_exec"});
    return r;
  }
  if (cmd == Command::Inquiry) {
    // These texts change only after a successful INQUIRY; after a failure they still hold those of
    // an earlier one.
    vendor = inquiry_text(inquiry, 8, 15);
    product = inquiry_text(inquiry, 16, 31);
    revision = inquiry_text(inquiry, 32, 35);
    serial = inquiry_text(inquiry, 36, 47);
    pdump(p, inquiry.data(), 36);
  }
  return 0;
}

int ScsiCommander::get_hddinfo(Patrol& p, const std::string& device, const NonTargetTable& table) {
  const char* fn = "get_hddinfo";
  p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "T1110", {fn});
  if (open(device) != 0) {
    // errno is saved before the messages are written, since logging may change it.
    int e = errno;
    p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "E3895", {"open", e});
    p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1951", {device, " "});
    p.ptl_printf(kIsNumber | kRouteTrc | kRouteDbg, nullptr, "T1112", {fn});
    return -1;
  }
  int r = scsi_cmd_exec(p, Command::TestUnitReady);
  // INQUIRY is sent only to a device that reported ready, so a device that is not ready ends as
  // -1.
  if (r == 0) r = scsi_cmd_exec(p, Command::Inquiry);
  close();
  if (r != 0) {
    p.ptl_printf(kIsNumber | kRouteTrc | kRouteDbg, nullptr, "T1112", {fn});
    return -1;
  }
  // The low five bits of byte 0 are the device type, and 0 is direct access. The upper three bits
  // are masked out, so 0x80 also passes while 0x05, a CD drive, does not.
  bool direct_access = (inquiry[0] & 0x1f) == 0;
  // The check gets the raw fields of 8 and 16 bytes with their padding, not the trimmed vendor and
  // product texts.
  auto id =
      check_identifier(p, std::string_view(reinterpret_cast<const char*>(&inquiry[8]), 8),
                       std::string_view(reinterpret_cast<const char*>(&inquiry[16]), 16), table);
  p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "T1111", {fn});
  return direct_access && !id.nontarget ? 1 : 0;
}

}  // namespace qlx::patrol
