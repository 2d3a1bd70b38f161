#pragma once
// SCSI generic access for test programs: the disk named by its /dev/sd path is mapped to its
// /dev/sg node, identified (INQUIRY, READ CAPACITY) and read (READ(10)/READ(16)) with SG_IO;
// a failed command becomes the report fields of the runtime's error set, with texts from
// the sense message table.
//
// Every device call goes through DeviceOps, whose default is the real system calls; tests
// put an emulator behind it.
#include <scsi/sg.h>

#include <sys/types.h>
#include <array>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testprog/runtime.h"

namespace qlx::testprog {

// The two SCSI ioctls of the block devices (the kernel's numbers).
inline constexpr unsigned long kScsiIoctlGetIdlun = 0x5382;
inline constexpr unsigned long kScsiIoctlGetBusNumber = 0x5386;

// The device seam: open, close, the ioctls and the module probe.
class DeviceOps {
 public:
  virtual ~DeviceOps() = default;
  // -1 with errno on failure, like the system calls.
  virtual int open(const std::string& path, int flags) = 0;
  virtual int close(int fd) = 0;
  virtual int sg_io(int fd, sg_io_hdr_t* hdr) = 0;
  virtual int get_scsi_id(int fd, sg_scsi_id* id) = 0;
  virtual int get_idlun(int fd, int idlun[2]) = 0;
  virtual int get_bus_number(int fd, int* bus) = 0;
  // The loaded kernel modules as lsmod lists them; nullopt when lsmod cannot be run.
  virtual std::optional<std::string> module_list() = 0;
};
// The real system calls (lsmod is run without a shell, nothing on our stdout or stderr).
DeviceOps& system_device_ops();

// The SIGALRM counter of the command time-out (the only handler with SA_RESTART).
extern volatile std::sig_atomic_t g_alarm_count;
extern volatile std::sig_atomic_t g_usr1_count;
void tp_sigalrm_function(int);
void tp_sigusr1_function(int);

// Error categories of a finished command.
enum SgCategory : int {
  kCatClean = 0,
  kCatMediumChanged = 1,
  kCatReset = 2,
  kCatTimeout = 3,
  kCatRecovered = 4,
  kCatInvalidOpcode = 5,
  kCatMediumHard = 6,
  kCatIllegalRequest = 7,
  kCatSense = 98,
  kCatOther = 99,
};

// One entry of the sense message table.
struct SenseEntry {
  char lang = 0;
  int type = 0;
  char action = 0;
  std::string msg;
  std::string msgno;
};
// Two entries per kind: [0..1] ASC/ASCQ, [2..3] sense key, [4..5] host code.
using SenseEntries = std::array<SenseEntry, 6>;
// Parses the table text for the decoded sense (sense key, ASC, ASCQ) and host status.
SenseEntries parse_sense_table(std::string_view text, int sense_key, int asc, int ascq,
                               int host_status);

// "/dev/sg" + index (numeric) or prefix + kernel-style letters (a..z, aa..zz, aaa..zzz,
// "xxxx" from 18278 on).
std::string make_dev_name(const std::string& prefix, int index, bool numeric);

// Test parameters of the disk test.
struct DiskParams {
  unsigned tests = 0;  // bit 1 sector, bit 2 iorandom
  uint32_t retry = 3;
  uint32_t wait_ms = 1000;
  uint64_t wait_us = 1000000;
  std::optional<uint64_t> start_lba;
  std::optional<uint64_t> test_sectors;
  uint32_t sectors_per_read = 128;
  uint32_t timeout = 40;
  uint32_t random_count = 0x10000;
  std::optional<uint64_t> seed;
  uint64_t wide = 0x10000;
};

struct ComDevInfo {
  std::string logical, physical;
  int fd = -1;
  int kind = 0;  // 3: SCSI generic
  unsigned alarm_secs = 42;
  int64_t alarm_armed_ms = -1;  // monotonic time the alarm was last set (-1: not set)
  unsigned timeout_secs = 40;
  std::vector<uint8_t> inquiry;
  std::string vendor, serial, product, revision;
  uint64_t capacity = 0;
  uint32_t block_size = 0;
  bool cdb16 = false;
  sg_io_hdr_t hdr{};
  std::array<uint8_t, 16> sense{};
  int masked_status = 0, host_status = 0, driver_status = 0;
  int resp_code = 0, sense_key = 0, asc = 0, ascq = 0;
  DiskParams params;
  uint64_t reads = 0;
};

class ScsiDisk {
 public:
  ScsiDisk(Runtime& rt, DeviceOps& ops) : rt_(rt), ops_(ops) {}
  ~ScsiDisk() { tp_device_term(); }
  ScsiDisk(const ScsiDisk&) = delete;
  ScsiDisk& operator=(const ScsiDisk&) = delete;
  ComDevInfo dev;

  int sg_device_setup();
  int tp_device_init();
  // 0, -1 failure (report fields set) or -3 time-out.
  int tp_device_read(uint64_t lba, uint32_t count, uint8_t* buf, size_t size);
  int tp_device_term();

  int sg_dev_ioctl(const uint8_t* cdb, int cdb_len, int direction, uint8_t* buf, size_t len);
  int sg_err_category();
  void sg_dev_create_err_info(int category);
  SenseEntries get_defined_table(const std::string& file);
  int sg_dev_inquiry();
  int sg_dev_read_capacity();
  int sg_dev_read(uint64_t lba, uint32_t count, uint8_t* buf, size_t size);

  int dev_name_change_sg(std::string& physical);
  int check_lsmod(const std::string& driver);
  void resume_lsmod();
  std::string lsmod_file() const;

  struct MapEntry {
    int valid = 0;  // 0 not examined, 1 valid, -1 invalid
    int kind = 0;
    int dev_index = -1;
    int host = 0, channel = 0, id = 0, lun = 0;
    std::string scsi_name, sg_name;
  };
  // Finds the entry of a block device; -1 when none.
  static int find_dev_in_sg_arr(const std::vector<MapEntry>& map, int idlun, int bus,
                                int last_index);

 private:
  void scan_dev_type(std::vector<MapEntry>& map, int last_sg);
  void log(const char* fmt, ...) QLX_PRINTF(2, 3);
  Runtime& rt_;
  DeviceOps& ops_;
};

}  // namespace qlx::testprog
