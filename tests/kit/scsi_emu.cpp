/*
 * Plays SCSI disks in place of /dev/sg* and /dev/sd* nodes. configure() builds the device table
 * and attaches faults from text; open() hands out a real descriptor and remembers which device and
 * kind of node it stands for; ioctl() looks that up and answers id requests itself or passes a
 * command to sg_io(). A read is logged, range-checked, matched against the device's faults and
 * only then given data. mu_ guards the open table, the log and the backing descriptors but not the
 * device table, so configure() must be finished before other threads use the emulator.
 */
#include "tests/kit/scsi_emu.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

namespace kit {

namespace {

constexpr unsigned long kGetIdlun = 0x5382;
constexpr unsigned long kGetBusNumber = 0x5386;
constexpr int kDidTimeOut = 3;
constexpr int kDriverSense = 8;

// Stores the low `bytes` bytes of v, most significant first, as SCSI fields are laid out: 0x1234
// in 4 bytes becomes 00 00 12 34. Higher bits of v are dropped.
void put_be(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

uint64_t get_be(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Fills a fixed-width text field: longer text is cut, shorter text padded with spaces, and no
// terminating NUL is written.
void copy_field(uint8_t* dst, size_t n, const std::string& s) {
  for (size_t i = 0; i < n; ++i) dst[i] = i < s.size() ? static_cast<uint8_t>(s[i]) : ' ';
}

// Sleeps ms milliseconds; a signal interrupts the sleep, which then resumes.
void stall(int ms) {
  struct timespec ts {
    ms / 1000, (ms % 1000) * 1000000L
  };
  // nanosleep writes the time left back into ts, so repeated signals do not lengthen the stall.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Parses a whole word as a number, or gives nullopt when it is empty, out of range or followed by
// other characters. Base 0 takes the C prefixes: "0x10" is 16 and "010" is 8.
std::optional<uint64_t> num(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return v;
}

}  // namespace

std::vector<uint8_t> emu_inquiry_data(const EmuDevice& d) {
  std::vector<uint8_t> inq(96, 0);
  inq[2] = 5;
  // Additional length: the bytes that follow byte 4, so 96 - 5 = 91. It has to change with the
  // size of the vector.
  inq[4] = 91;
  copy_field(inq.data() + 8, 8, d.vendor);
  copy_field(inq.data() + 16, 16, d.product);
  copy_field(inq.data() + 32, 4, d.revision);
  copy_field(inq.data() + 36, 12, d.serial);
  return inq;
}

std::string emu_inquiry_hex(const EmuDevice& d, size_t alloc) {
  std::vector<uint8_t> inq = emu_inquiry_data(d);
  // Cuts the data to alloc bytes or pads it with zeros, so the text has exactly 2 * alloc digits.
  inq.resize(alloc, 0);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (uint8_t c : inq) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

// Names disks in the kernel's order, where each longer name starts again at "a": 25 is sdz, 26 is
// sdaa, 701 is sdzz and 702 is sdaaa. Subtracting 26 or 702 (26 + 26 * 26) first makes the rest
// plain base-26 digits.
std::string emu_sd_name(int index) {
  std::string letters;
  if (index < 26) {
    letters = std::string(1, static_cast<char>('a' + index));
  } else if (index < 702) {
    int i = index - 26;
    letters = {static_cast<char>('a' + i / 26), static_cast<char>('a' + i % 26)};
  } else {
    int i = index - 702;
    letters = {static_cast<char>('a' + i / 676), static_cast<char>('a' + (i / 26) % 26),
               static_cast<char>('a' + i % 26)};
  }
  return "/dev/sd" + letters;
}

ScsiEmulator::~ScsiEmulator() {
  for (const auto& o : open_) ::close(o.fd);
  // Devices whose backing file was not opened may have -1 here; close then just fails with EBADF.
  for (int fd : backing_fds_) ::close(fd);
  if (log_fd_ >= 0) ::close(log_fd_);
}

// Reads one item per line: "log", "memlog", "device" or "fault", the last two followed by
// key=value words. Devices are added to those already there, while memlog has to be given again in
// each call. At the first bad line it returns false with that line in *why, and the items before
// it stay in effect.
bool ScsiEmulator::configure(const std::string& text, std::string* why) {
  std::istringstream in(text);
  std::string line;
  keep_log_ = false;
  auto bad = [&](const std::string& w) {
    if (why) *why = w + ": " + line;
    return false;
  };
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    if (!(words >> kind) || kind[0] == '#') continue;
    if (kind == "log") {
      words >> log_path_;
      continue;
    }
    if (kind == "memlog") {
      keep_log_ = true;
      continue;
    }
    if (kind != "device" && kind != "fault") return bad("unknown item");
    EmuDevice d;
    EmuFault f;
    int sg = -1;
    std::string w;
    while (words >> w) {
      auto eq = w.find('=');
      std::string key = w.substr(0, eq);
      std::string val = eq == std::string::npos ? "" : w.substr(eq + 1);
      auto n = num(val);
      // Stores the number and reports whether there was one. In the chains below a key with a bad
      // number fails its own branch, matches no later one and so ends in the final "bad ... word"
      // error.
      auto need = [&](uint64_t& out) {
        if (!n) return false;
        out = *n;
        return true;
      };
      uint64_t v = 0;
      if (key == "sg") {
        if (!need(v)) return bad("bad sg");
        sg = static_cast<int>(v);
        d.sg = sg;
      } else if (kind == "device") {
        if (key == "sd" && need(v)) {
          d.sd = static_cast<int>(v);
        } else if (key == "addr") {
          if (std::sscanf(val.c_str(), "%d:%d:%d:%d", &d.host, &d.channel, &d.id, &d.lun) != 4) {
            return bad("bad addr");
          }
        } else if (key == "blocks" && need(v)) {
          d.blocks = v;
        } else if (key == "bs" && need(v)) {
          d.block_size = static_cast<uint32_t>(v);
        } else if (key == "backing") {
          d.backing = val;
        } else if (key == "rc10" && need(v)) {
          d.rc10_last = static_cast<uint32_t>(v);
        } else if (key == "rc16" && need(v)) {
          d.rc16_last = v;
        } else if (key == "rc16bs" && need(v)) {
          d.rc16_block_size = static_cast<uint32_t>(v);
        } else if (key == "sg_missing") {
          d.sg_missing = true;
        } else if (key == "sd_missing") {
          d.sd_missing = true;
        } else if (key == "scsi_id_errno" && need(v)) {
          d.scsi_id_errno = static_cast<int>(v);
        } else if (key == "idlun_errno" && need(v)) {
          d.idlun_errno = static_cast<int>(v);
        } else if (key == "bus_errno" && need(v)) {
          d.bus_errno = static_cast<int>(v);
        } else {
          return bad("bad device word " + w);
        }
      } else {
        if (key == "first" && need(v)) {
          f.first = v;
        } else if (key == "last" && need(v)) {
          f.last = v;
        } else if (key == "sk" && need(v)) {
          f.sense_key = static_cast<int>(v);
        } else if (key == "asc" && need(v)) {
          f.asc = static_cast<int>(v);
        } else if (key == "ascq" && need(v)) {
          f.ascq = static_cast<int>(v);
        } else if (key == "desc") {
          f.descriptor = true;
        } else if (key == "status" && need(v)) {
          f.status = static_cast<int>(v);
        } else if (key == "host" && need(v)) {
          f.host_status = static_cast<int>(v);
        } else if (key == "driver" && need(v)) {
          f.driver_status = static_cast<int>(v);
        } else if (key == "stall_ms" && need(v)) {
          f.stall_ms = static_cast<int>(v);
        } else if (key == "ignore_timeout") {
          f.ignore_timeout = true;
        } else {
          return bad("bad fault word " + w);
        }
      }
    }
    if (kind == "device") {
      devices_.push_back(d);
    } else {
      // A fault goes to the devices already read, so its line must come after the device line with
      // the same sg number.
      bool found = false;
      for (auto& dev : devices_) {
        if (dev.sg == sg) {
          dev.faults.push_back(f);
          found = true;
        }
      }
      if (!found) return bad("fault for an unknown device");
    }
  }
  return true;
}

bool ScsiEmulator::serves(const std::string& path) {
  return path.rfind("/dev/sg", 0) == 0 || path.rfind("/dev/sd", 0) == 0;
}

int ScsiEmulator::open(const std::string& path, int flags) {
  (void)flags;
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < devices_.size(); ++i) {
    const EmuDevice& d = devices_[i];
    bool sg = path == "/dev/sg" + std::to_string(d.sg);
    bool sd = path == emu_sd_name(d.sd);
    if (!sg && !sd) continue;
    // A missing node ends the search, and the caller sees ENOENT as for a node that does not
    // exist.
    if ((sg && d.sg_missing) || (sd && d.sd_missing)) break;
    // A descriptor on /dev/null reserves a number in this process, so it cannot collide with any
    // other open file and owns() can tell it apart.
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    open_.push_back({fd, i, sg});
    return fd;
  }
  errno = ENOENT;
  return -1;
}

bool ScsiEmulator::owns(int fd) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& o : open_) {
    if (o.fd == fd) return true;
  }
  return false;
}

int ScsiEmulator::close(int fd) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    bool found = false;
    for (size_t i = 0; i < open_.size(); ++i) {
      if (open_[i].fd == fd) {
        // The entry goes before the descriptor is closed. The other way round, another thread
        // could be given the same number by open() in between, and its entry might be the one
        // erased.
        open_.erase(open_.begin() + static_cast<long>(i));
        found = true;
        break;
      }
    }
    if (!found) {
      errno = EBADF;
      return -1;
    }
  }
  return ::close(fd);
}

int ScsiEmulator::ioctl(int fd, unsigned long request, void* arg) {
  size_t dev = 0;
  bool sg = false, found = false;
  {
    // Held for the lookup only: log_command() and the backing-file step lock mu_ again, and a
    // stalled command must not hold up other threads.
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& o : open_) {
      if (o.fd == fd) {
        dev = o.dev;
        sg = o.sg;
        found = true;
      }
    }
  }
  if (!found) {
    errno = EBADF;
    return -1;
  }
  EmuDevice& d = devices_[dev];
  // SG_GET_SCSI_ID and SG_IO are answered on sg nodes only; an sd node gets ENOTTY. The two
  // requests between them work on both kinds.
  if (request == SG_GET_SCSI_ID) {
    if (!sg) {
      errno = ENOTTY;
      return -1;
    }
    if (d.scsi_id_errno) {
      errno = d.scsi_id_errno;
      return -1;
    }
    auto* id = static_cast<sg_scsi_id*>(arg);
    std::memset(id, 0, sizeof *id);
    id->host_no = d.host;
    id->channel = d.channel;
    id->scsi_id = d.id;
    id->lun = d.lun;
    id->scsi_type = 0;
    return 0;
  }
  if (request == kGetIdlun) {
    if (d.idlun_errno) {
      errno = d.idlun_errno;
      return -1;
    }
    auto* w = static_cast<int*>(arg);
    // Packs one byte each of id, lun, channel and host, from the lowest up: host 2, channel 0, id
    // 3, lun 1 gives 0x02000103.
    w[0] = (d.id & 0xff) | ((d.lun & 0xff) << 8) | ((d.channel & 0xff) << 16) |
           ((d.host & 0xff) << 24);
    w[1] = 0;
    return 0;
  }
  if (request == kGetBusNumber) {
    if (d.bus_errno) {
      errno = d.bus_errno;
      return -1;
    }
    *static_cast<int*>(arg) = d.host;
    return 0;
  }
  if (request == SG_IO) {
    if (!sg) {
      errno = ENOTTY;
      return -1;
    }
    return sg_io(d, static_cast<int>(dev), static_cast<sg_io_hdr_t*>(arg));
  }
  errno = ENOTTY;
  return -1;
}

// Records a command in memory (with memlog) and as a line in the log file (with log): sg, opcode
// in hex, block, count. A READ(10) of 8 blocks at 100 on sg 1 gives "1 28 100 8". A log file that
// cannot be opened does not affect the command and is tried again at the next one.
void ScsiEmulator::log_command(const EmuDevice& d, const uint8_t* cdb, int len, uint64_t lba,
                               uint32_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  if (keep_log_) log_.push_back({d.sg, std::vector<uint8_t>(cdb, cdb + len), lba, count});
  if (!log_path_.empty()) {
    if (log_fd_ < 0) {
      log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    if (log_fd_ >= 0) {
      char buf[128];
      int n = std::snprintf(buf, sizeof buf, "%d %02x %llu %u\n", d.sg, cdb[0],
                            static_cast<unsigned long long>(lba), count);
      if (n > 0) (void)!::write(log_fd_, buf, static_cast<size_t>(n));
    }
  }
}

// Carries out one command. It returns -1 only for a malformed header; a SCSI error returns 0, as
// with the real ioctl, and is found in the status fields and sense data.
int ScsiEmulator::sg_io(EmuDevice& d, int dev_index, sg_io_hdr_t* h) {
  (void)dev_index;
  if (h->interface_id != 'S' || !h->cmdp || h->cmd_len < 6) {
    errno = EINVAL;
    return -1;
  }
  const uint8_t* cdb = h->cmdp;
  h->status = h->masked_status = h->msg_status = 0;
  h->host_status = h->driver_status = 0;
  h->sb_len_wr = 0;
  h->resid = 0;
  h->info = 0;
  auto* out = static_cast<uint8_t*>(h->dxferp);
  // Ends the command with CHECK CONDITION and no data transferred. Sense data is 8 bytes in
  // descriptor format or 18 in fixed format, where byte 7 counts the bytes after it (8 + 10 = 18),
  // and is cut to the caller's sense buffer.
  auto check = [&](int sk, int asc, int ascq, bool desc) {
    h->status = 0x02;
    h->masked_status = 0x01;
    h->driver_status = kDriverSense;
    h->info = 1;
    uint8_t s[18] = {};
    if (desc) {
      s[0] = 0x72;
      s[1] = static_cast<uint8_t>(sk);
      s[2] = static_cast<uint8_t>(asc);
      s[3] = static_cast<uint8_t>(ascq);
    } else {
      s[0] = 0x70;
      s[2] = static_cast<uint8_t>(sk);
      s[7] = 10;
      s[12] = static_cast<uint8_t>(asc);
      s[13] = static_cast<uint8_t>(ascq);
    }
    size_t n = std::min<size_t>(h->mx_sb_len, desc ? 8 : 18);
    if (h->sbp) std::memcpy(h->sbp, s, n);
    h->sb_len_wr = static_cast<unsigned char>(n);
    h->resid = static_cast<int>(h->dxfer_len);
  };
  uint64_t lba = 0;
  uint32_t count = 0;
  switch (cdb[0]) {
    case 0x12: {  // INQUIRY
      log_command(d, cdb, h->cmd_len, 0, 0);
      const std::vector<uint8_t> inq = emu_inquiry_data(d);
      // The shortest of the caller's buffer, the data and the allocation length in the command:
      // with a 96-byte buffer and 36 asked for, 36 bytes are copied and resid is 60.
      size_t n = std::min<size_t>({h->dxfer_len, inq.size(), static_cast<size_t>(cdb[4])});
      if (out) std::memcpy(out, inq.data(), n);
      h->resid = static_cast<int>(h->dxfer_len - n);
      return 0;
    }
    case 0x25: {  // READ CAPACITY(10)
      log_command(d, cdb, h->cmd_len, 0, 0);
      uint64_t last = d.blocks ? d.blocks - 1 : 0;
      // A last block that does not fit in 32 bits is reported as 0xFFFFFFFF, which tells the
      // caller to ask with READ CAPACITY(16). rc10 replaces the answer outright, so the two
      // commands can be made to disagree.
      uint32_t l10 = d.rc10_last
                         ? *d.rc10_last
                         : (last >= 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(last));
      uint8_t r[8];
      put_be(r, l10, 4);
      put_be(r + 4, d.block_size, 4);
      if (out && h->dxfer_len >= 8) std::memcpy(out, r, 8);
      return 0;
    }
    case 0x9E: {  // SERVICE ACTION IN(16)
      log_command(d, cdb, h->cmd_len, 0, 0);
      if ((cdb[1] & 0x1f) != 0x10) {
        check(5, 0x24, 0, false);
        return 0;
      }
      uint8_t r[32] = {};
      put_be(r, d.rc16_last ? *d.rc16_last : (d.blocks ? d.blocks - 1 : 0), 8);
      // rc16bs changes only what is reported here; reads still use block_size.
      put_be(r + 8, d.rc16_block_size ? *d.rc16_block_size : d.block_size, 4);
      size_t n = std::min<size_t>(h->dxfer_len, sizeof r);
      if (out) std::memcpy(out, r, n);
      return 0;
    }
    case 0x28:
      lba = get_be(cdb + 2, 4);
      count = static_cast<uint32_t>(get_be(cdb + 7, 2));
      break;
    case 0x88:
      if (h->cmd_len < 16) {
        check(5, 0x24, 0, false);
        return 0;
      }
      lba = get_be(cdb + 2, 8);
      count = static_cast<uint32_t>(get_be(cdb + 10, 4));
      break;
    default:
      log_command(d, cdb, h->cmd_len, 0, 0);
      check(5, 0x20, 0, false);  // INVALID COMMAND OPERATION CODE
      return 0;
  }
  log_command(d, cdb, h->cmd_len, lba, count);
  // The second test catches a sum that wraps: block 0xFFFFFFFFFFFFFFFF with count 2 adds up to 1
  // and would pass the first.
  if (lba + count > d.blocks || lba + count < lba) {
    check(5, 0x21, 0, false);  // LOGICAL BLOCK ADDRESS OUT OF RANGE
    return 0;
  }
  uint64_t bytes = uint64_t{count} * d.block_size;
  if (bytes > h->dxfer_len) {
    check(5, 0x24, 0, false);
    return 0;
  }
  // The first fault that overlaps the read decides the outcome, in configuration order. A fault on
  // 100 to 103 hits a read of 8 blocks at 96, which ends at 103. A read of zero blocks hits none.
  for (const EmuFault& f : d.faults) {
    if (count == 0 || lba > f.last || lba + count - 1 < f.first) continue;
    if (f.stall_ms > 0) {
      int ms = f.stall_ms;
      // With stall_ms 5000 and a timeout of 2000 ms the command sleeps 2000 ms and ends as a host
      // timeout, without the fault's own status. A timeout of 0 sets no limit, and ignore_timeout
      // sleeps the full 5000 ms.
      bool timed_out =
          !f.ignore_timeout && h->timeout > 0 && static_cast<unsigned>(ms) >= h->timeout;
      if (timed_out) ms = static_cast<int>(h->timeout);
      stall(ms);
      if (timed_out) {
        h->host_status = kDidTimeOut;
        h->resid = static_cast<int>(h->dxfer_len);
        return 0;
      }
      if (f.status == 0 && f.host_status == 0) break;  // a slow but good read
    }
    if (f.status == 0x02) {
      check(f.sense_key, f.asc, f.ascq, f.descriptor);
      // A negative driver_status means none was configured, so the value set by check() stays.
      if (f.driver_status >= 0) h->driver_status = static_cast<unsigned short>(f.driver_status);
    } else {
      h->status = static_cast<unsigned char>(f.status);
      h->masked_status = static_cast<unsigned char>((f.status >> 1) & 0x7f);
      h->driver_status = static_cast<unsigned short>(f.driver_status >= 0 ? f.driver_status : 0);
    }
    h->host_status = static_cast<unsigned short>(f.host_status);
    h->resid = static_cast<int>(h->dxfer_len);
    return 0;
  }
  if (!out) return 0;
  if (d.backing.empty()) {
    for (uint32_t b = 0; b < count; ++b) {
      uint8_t* blk = out + uint64_t{b} * d.block_size;
      // Each 8-byte word holds its block's own number, so a reader can tell from the data which
      // block it was given.
      for (uint32_t o = 0; o + 8 <= d.block_size; o += 8) put_be(blk + o, lba + b, 8);
    }
  } else {
    int fd;
    {
      std::lock_guard<std::mutex> lock(mu_);
      while (backing_fds_.size() <= static_cast<size_t>(dev_index)) backing_fds_.push_back(-1);
      if (backing_fds_[dev_index] < 0) {
        // Opened at the device's first read and kept for later ones. Threads can share the
        // descriptor because pread takes its own offset; after a failed open the entry stays -1
        // and the next read tries again.
        backing_fds_[dev_index] = ::open(d.backing.c_str(), O_RDONLY | O_CLOEXEC);
      }
      fd = backing_fds_[dev_index];
    }
    if (fd < 0) {
      check(4, 0x44, 0, false);  // INTERNAL TARGET FAILURE
      return 0;
    }
    uint64_t done = 0;
    while (done < bytes) {
      ssize_t n =
          ::pread(fd, out + done, bytes - done, static_cast<off_t>(lba * d.block_size + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::memset(out + done, 0, bytes - done);  // past the end of a sparse file: zeros
        break;
      }
      done += static_cast<uint64_t>(n);
    }
  }
  h->resid = static_cast<int>(h->dxfer_len - bytes);
  return 0;
}

// Returns a copy, so the caller can go through it while other threads issue commands.
std::vector<EmuCommand> ScsiEmulator::commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

// Empties the log in memory only; the log file keeps its lines.
void ScsiEmulator::clear_log() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
}

}  // namespace kit
