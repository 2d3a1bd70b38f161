// diskprobe: the disk test program.
#include <string>
#include <vector>

#include "testprog/disktest.h"

int main(int argc, char** argv) {
  using namespace qlx::testprog;
  ensure_std_descriptors();
  std::vector<std::string> args(argv, argv + argc);
  Runtime rt;
  ScsiDisk disk(rt, system_device_ops());
  DiskProbe probe(rt, disk);
  disk.resume_lsmod();
  int r = probe.ia_linux_hdd_main(args);
  // The device is let go before tp_term takes the end code; what tp_term returns becomes the exit
  // status of the program.
  disk.tp_device_term();
  return rt.tp_term(r);
}
