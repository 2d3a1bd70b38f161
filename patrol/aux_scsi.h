#pragma once
// SCSI helpers of patrol's build of the device mapping: RAID path names, the SCSI addresses of
// the direct-access devices that /proc/scsi/scsi lists (checked against the sg map of the
// test-program runtime), and TEST UNIT READY and INQUIRY through the runtime's SCSI request,
// which reaches the device only through its device seam.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "patrol/aux_basic.h"
#include "testprog/runtime.h"
#include "testprog/scsi.h"

namespace qlx::patrol {

class Patrol;

// A RAID path name of the sg map ("RAID" in place of "/dev") as its /dev name; any other
// name unchanged.
std::string conv_devpath(std::string_view name);
// A number of one to three decimal digits; -1 for anything else.
int c2dec(std::string_view text);

// One direct-access device of /proc/scsi/scsi.
struct ScsiIdData {
  int host = 0, channel = 0, id = 0, lun = 0;
  std::string vendor, model;
};
// The direct-access devices listed after "Attached devices:" (the "Host: scsi<N>",
// "Channel:", "Id:", "Lun:", "Vendor:" and "Model:" fields; an entry with a number that is
// not one to three decimal digits is left out).
std::vector<ScsiIdData> make_scsiid_data(std::string_view text);

// Where check_proc_scsi reads (tests point it at a fixture).
struct ProcScsiSource {
  std::string path = "/proc/scsi/scsi";
};
// Reads the SCSI list directly, keeps a copy as pat_scsi.log in QLX_log (when known) and
// checks every direct-access address against the valid entries of the sg map (T1120 per
// address, pat_dbg). The number of addresses that the map lacks, or -1 when the list cannot
// be read (E3895 and E3899).
int check_proc_scsi(Patrol& p, const std::vector<testprog::ScsiDisk::MapEntry>& sg_map,
                    const ProcScsiSource& src = {});

// TEST UNIT READY and INQUIRY on one device.
class ScsiCommander {
 public:
  explicit ScsiCommander(testprog::DeviceOps& ops = testprog::system_device_ops());
  ~ScsiCommander();
  ScsiCommander(const ScsiCommander&) = delete;
  ScsiCommander& operator=(const ScsiCommander&) = delete;

  // Opens the device read-write (non-blocking); 0 or -1 (errno kept).
  int open(const std::string& path);
  void close();

  // One command with data from the device, repeated up to four more times while the device
  // answers CHECK CONDITION with UNIT ATTENTION. 0, -3 time-out, -1 other failure.
  int sg_dev_command(const uint8_t* cdb, int cdb_len, uint8_t* buf, size_t len);

  enum class Command { TestUnitReady, Inquiry };
  // Runs the command (T1170 in pat_dbg); a failure gives L1970 and T1112. The INQUIRY keeps
  // the texts below and lists its first 36 bytes with pdump.
  int scsi_cmd_exec(Patrol& p, Command cmd);

  // 1 for a direct-access device that the identification check accepts, 0 for any other
  // device, -1 when it cannot be opened or a command fails.
  int get_hddinfo(Patrol& p, const std::string& device, const NonTargetTable& table);

  std::vector<uint8_t> inquiry;  // 96 bytes
  std::string vendor, product, revision, serial;
  // The decoded status of the last command.
  int status() const { return disk_.dev.masked_status; }
  int sense_key() const { return disk_.dev.sense_key; }
  int tries() const { return tries_; }

 private:
  testprog::DeviceOps& ops_;
  testprog::Runtime rt_;
  testprog::ScsiDisk disk_;
  int tries_ = 0;
};

}  // namespace qlx::patrol
