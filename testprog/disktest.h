#pragma once
// The disk test of diskprobe: the sector test (sequential reads over a range of blocks, about
// one second per run in patrol mode) and the iorandom test (random reads over the disk, then
// its outer and inner edges), with the LBA file that hands the next start block on.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testprog/runtime.h"
#include "testprog/scsi.h"

namespace qlx::testprog {

inline constexpr unsigned kTestSector = 1;
inline constexpr unsigned kTestRandom = 2;

// Writes [HDD_MAX_LBA] and [HDD_NEXT_LBA] for one device into an LBA file, under a lock on
// "<path>.lock", creating the file when it is missing; every other key is kept.
bool write_lba_file(const std::string& path, const std::string& device, uint64_t max_lba,
                    uint64_t next_lba);

// The random read addresses: srandom(seed), then per read a value made of three random()
// draws; the address is that value modulo (maximum LBA - sectors per read) (the low 32 bits
// of the value while that span fits in 32 bits).
uint64_t create_64bit_random();
uint64_t random_lba(uint64_t value, uint64_t max_lba, uint32_t sectors_per_read);

// The read buffer: page-aligned, as the SCSI generic driver prefers for its transfers.
class ReadBuffer {
 public:
  bool allocate(size_t size);  // false with errno when there is no memory
  uint8_t* data() { return p_.get(); }
  size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t[], Free> p_;
  size_t size_ = 0;
};

class DiskProbe {
 public:
  DiskProbe(Runtime& rt, ScsiDisk& disk);
  int ia_linux_hdd_main(const std::vector<std::string>& args);
  int peculiar_arg_chk(const std::vector<std::string>& args);
  void set_test_param();
  int tp_unit_ctl();
  int tp_hdd_sectors();
  int tp_hdd_iorandom();
  void MaxLbaOutput();

 private:
  int peculiar_arg_analyze(const std::vector<std::string>& args);
  int peculiar_arg_check();
  int read_chunk(uint64_t lba, uint32_t n, ReadBuffer& buf);
  // Patrol mode: the status record OK that tells patrol where the next sector test continues,
  // and the LBA file; end code 1.
  int patrol_hand_over();
  void dump_parameters();
  std::string phase_name() const;
  Runtime& rt_;
  ScsiDisk& disk_;
  DiskParams& p_;
};

}  // namespace qlx::testprog
