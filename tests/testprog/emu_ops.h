#pragma once
// The SCSI emulator of the kit behind the device seam of the test programs and HostInventory
// (testprog::DeviceOps): every device call of a test goes to the emulator.
#include <optional>
#include <string>
#include <vector>

#include "testprog/scsi.h"
#include "tests/kit/scsi_emu.h"

namespace testprog_tests {

class EmuOps : public qlx::testprog::DeviceOps {
 public:
  explicit EmuOps(kit::ScsiEmulator& emu) : emu_(emu) {}
  std::optional<std::string> modules;  // what lsmod lists; nullopt: lsmod fails
  int module_probes = 0;
  std::vector<std::string> opened;  // every path asked for, in order

  int open(const std::string& path, int flags) override {
    opened.push_back(path);
    return emu_.open(path, flags);
  }
  int close(int fd) override { return emu_.close(fd); }
  int sg_io(int fd, sg_io_hdr_t* hdr) override { return emu_.ioctl(fd, SG_IO, hdr); }
  int get_scsi_id(int fd, sg_scsi_id* id) override { return emu_.ioctl(fd, SG_GET_SCSI_ID, id); }
  int get_idlun(int fd, int idlun[2]) override {
    return emu_.ioctl(fd, qlx::testprog::kScsiIoctlGetIdlun, idlun);
  }
  int get_bus_number(int fd, int* bus) override {
    return emu_.ioctl(fd, qlx::testprog::kScsiIoctlGetBusNumber, bus);
  }
  std::optional<std::string> module_list() override {
    ++module_probes;
    return modules;
  }

 private:
  kit::ScsiEmulator& emu_;
};

}  // namespace testprog_tests
