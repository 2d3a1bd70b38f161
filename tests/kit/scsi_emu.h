#pragma once
// A file-backed SCSI disk emulator for tests: /dev/sgN and /dev/sdX nodes served from a table
// of devices, answering INQUIRY, READ CAPACITY(10/16) and READ(10/16) through SG_IO, the
// SG_GET_SCSI_ID / SCSI_IOCTL_GET_IDLUN / SCSI_IOCTL_GET_BUS_NUMBER ioctls, with fault rules
// per LBA range, missing nodes, failing ioctls and a log of every command.
//
// The emulator hands out real descriptor numbers (each a descriptor of /dev/null), so they
// never collide with the program's own files.
#include <scsi/sg.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kit {

struct EmuFault {
  uint64_t first = 0, last = 0;  // LBA range (inclusive) hit by a READ
  int status = 0x02;             // SCSI status (CHECK CONDITION)
  int sense_key = 3, asc = 0x11, ascq = 0;
  bool descriptor = false;  // descriptor sense format (0x72) instead of fixed (0x70)
  int host_status = 0;
  int driver_status = -1;  // -1: DRIVER_SENSE with a check condition, else 0
  // A stall of this many milliseconds before the answer; a signal does not end it (the
  // sleep resumes after EINTR). When it reaches the request's time-out the command ends
  // with the host status DID_TIME_OUT, unless ignore_timeout.
  int stall_ms = 0;
  bool ignore_timeout = false;
};

struct EmuDevice {
  int sg = 0;  // /dev/sg<sg>
  int sd = 0;  // /dev/sd<letters of sd>
  int host = 0, channel = 0, id = 0, lun = 0;
  uint32_t block_size = 512;
  uint64_t blocks = 0;
  std::string backing;                // a file holding the blocks; empty: every block holds its LBA
  std::optional<uint32_t> rc10_last;  // READ CAPACITY(10) answer override
  std::optional<uint64_t> rc16_last;  // READ CAPACITY(16) answer override
  std::optional<uint32_t> rc16_block_size;
  std::string vendor = "QLXEMU", product = "EMULATED DISK", revision = "0001",
              serial = "EMU000000001";
  bool sg_missing = false, sd_missing = false;
  int scsi_id_errno = 0, idlun_errno = 0, bus_errno = 0;
  std::vector<EmuFault> faults;
};

struct EmuCommand {
  int sg = -1;
  std::vector<uint8_t> cdb;
  uint64_t lba = 0;
  uint32_t count = 0;
};

// The INQUIRY data the emulator answers for `d` (96 bytes).
std::vector<uint8_t> emu_inquiry_data(const EmuDevice& d);
// That data as a program that asked for `alloc` bytes keeps it: upper-case hexadecimal
// digits, the bytes beyond the 96 zero.
std::string emu_inquiry_hex(const EmuDevice& d, size_t alloc = 255);

class ScsiEmulator {
 public:
  ScsiEmulator() = default;
  explicit ScsiEmulator(std::vector<EmuDevice> devices) : devices_(std::move(devices)) {}
  ~ScsiEmulator();

  // Reads a configuration text, one item a line ("#" comments):
  //   device sg=0 sd=0 addr=H:C:I:L blocks=N bs=512 [backing=PATH] [rc10=X] [rc16=X]
  //          [rc16bs=X] [sg_missing] [sd_missing] [scsi_id_errno=E] [idlun_errno=E]
  //          [bus_errno=E]
  //   fault sg=0 first=A last=B [sk=3 asc=0x11 ascq=0] [desc] [status=2] [host=0]
  //          [driver=N] [stall_ms=M] [ignore_timeout]
  //   log PATH      (every command appended to PATH, one line "sg cdb-hex")
  //   nodes_only    (only the listed nodes exist; other /dev/sg*, /dev/sd* fail with ENOENT)
  // Returns false (and *why) on a bad line.
  bool configure(const std::string& text, std::string* why = nullptr);
  std::vector<EmuDevice>& devices() { return devices_; }

  // True for the paths the emulator serves (/dev/sg<N>, /dev/sd<letters>).
  static bool serves(const std::string& path);
  // Like open(2): a descriptor, or -1 with errno.
  int open(const std::string& path, int flags);
  bool owns(int fd) const;
  // Forgets the descriptor and closes it; -1/EBADF when it is not ours.
  int close(int fd);
  // Like ioctl(2) for SG_IO, SG_GET_SCSI_ID and the two SCSI ioctls.
  int ioctl(int fd, unsigned long request, void* arg);

  std::vector<EmuCommand> commands() const;
  void clear_log();

 private:
  struct Open {
    int fd;
    size_t dev;
    bool sg;
  };
  int sg_io(EmuDevice& d, int dev_index, sg_io_hdr_t* h);
  void log_command(const EmuDevice& d, const uint8_t* cdb, int len, uint64_t lba, uint32_t count);

  mutable std::mutex mu_;
  std::vector<EmuDevice> devices_;
  std::vector<Open> open_;
  std::vector<EmuCommand> log_;
  std::string log_path_;
  int log_fd_ = -1;
  bool keep_log_ = true;
  std::vector<int> backing_fds_;
};

// "/dev/sd" letters of an index (a..z, aa..zz, aaa..zzz).
std::string emu_sd_name(int index);

}  // namespace kit
