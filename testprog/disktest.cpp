/*
 * Reads a disk through ScsiDisk, in order over a block range or at random and at both edges, and
 * reports progress and errors through Runtime. ia_linux_hdd_main reads the options; tp_unit_ctl
 * then sets up the device, fits the parameters to its size and loops over the chosen tests. The
 * tests keep the position in rt_.next_lba, from where it goes to the status record and the LBA
 * file. In patrol mode there is one loop, and its end address is handed on.
 */
#include "testprog/disktest.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "common/ini.h"
#include "common/lock.h"
#include "common/sys.h"
#include "testprog/util.h"

namespace qlx::testprog {

namespace {

constexpr unsigned kPhaseStart = 0, kPhaseEnd = 1, kPhaseSector = 2, kPhaseRandom = 3;
constexpr int kLockSeconds = 30;

}  // namespace

// The lock comes before the check for the file, so that check, creation and both writes are one
// step among users of the same lock. False when any of these fails.
bool write_lba_file(const std::string& path, const std::string& device, uint64_t max_lba,
                    uint64_t next_lba) {
  LockFile lock;
  if (lock.lock(path + ".lock", kLockSeconds) != LockStatus::Locked) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    if (!sys::write_file_atomic(path, "")) return false;
  }
  std::string key = device.substr(0, 63);
  bool ok = WritePrivateProfileString(
      "HDD_MAX_LBA", key, format("0x%08llx", static_cast<unsigned long long>(max_lba)), path);
  // The call stands before && ok so that the second value is written even when the first write
  // failed.
  ok = WritePrivateProfileString("HDD_NEXT_LBA", key,
                                 format("0x%08llx", static_cast<unsigned long long>(next_lba)),
                                 path) &&
       ok;
  return ok;
}

// aligned_alloc wants a multiple of the alignment, so the size is rounded up to whole 4096-byte
// pages, and 0 becomes one page: 33280 bytes take 36864. size() still gives the size asked for.
bool ReadBuffer::allocate(size_t size) {
  size_t rounded = (size + 4095) / 4096 * 4096;
  if (rounded == 0) rounded = 4096;
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(4096, rounded));
  if (!p) {
    errno = ENOMEM;
    return false;
  }
  p_.reset(p);
  size_ = size;
  return true;
}

void ReadBuffer::Free::operator()(uint8_t* p) const { std::free(p); }

// random() yields 31 bits, so each draw shifts the former ones up by 31. Three draws make 93 bits
// and the unsigned arithmetic drops the top: of the first draw just its lowest two bits remain, as
// bits 62 and 63.
uint64_t create_64bit_random() {
  uint64_t v = 0;
  for (int i = 0; i < 3; ++i) v = v * (uint64_t{1} << 31) + static_cast<uint64_t>(random());
  return v;
}

// The result is below the span, so a read of sectors_per_read blocks from it ends before max_lba:
// with max_lba 1000 and 64 sectors the span is 936, and the value 2000 gives address 128. The
// first check also keeps the span from being 0 or wrapping around.
uint64_t random_lba(uint64_t value, uint64_t max_lba, uint32_t sectors_per_read) {
  if (max_lba <= sectors_per_read) return 0;  // a one-chunk disk: that chunk
  uint64_t span = max_lba - sectors_per_read;
  if (span <= 0xFFFFFFFFull) return (value & 0xFFFFFFFFull) % span;
  return value % span;
}

// p_ refers into the disk's device data, so options parsed here reach ScsiDisk without a copy. The
// two hooks hold this pointer: the probe must outlive any use of them by the Runtime.
DiskProbe::DiskProbe(Runtime& rt, ScsiDisk& disk) : rt_(rt), disk_(disk), p_(disk.dev.params) {
  rt_.hooks().write_lba_file = [this] { MaxLbaOutput(); };
  rt_.hooks().close_device = [this] { disk_.tp_device_term(); };
}

std::string DiskProbe::phase_name() const {
  return rt_.phase < 16 ? rt_.env.phase_names[rt_.phase] : std::string();
}

// Patrol runs have a file of their own and leave the position of a normal run alone. A failed
// write is traced and does not change the end code.
void DiskProbe::MaxLbaOutput() {
  auto data = sys::env("QLX_data");
  if (!data || data->empty()) return;
  // A run that ended before the disk told its size (an option, name or device error) knows
  // neither value: the disk's entries stay as the last run that read it left them.
  if (rt_.max_lba == 0) return;
  std::string path = *data + (rt_.patrol() ? "/pat_lba_outfile.ini" : "/lba_outfile.ini");
  if (!write_lba_file(path, rt_.dev_name, rt_.max_lba, rt_.next_lba)) {
    rt_.printfx(kFreeText | kTrace | kDebug, "%s write error\n", path.c_str());
  }
}

// tp_init gets the same list, so options unknown here are passed over without an error. A known
// one consumes the argument after it. The first bad value returns -1 with the error text set;
// parameters stored before it stay changed.
int DiskProbe::peculiar_arg_analyze(const std::vector<std::string>& args) {
  auto fatal = [&](const std::string& opt, const char* what) {
    rt_.eset_freemsg_p(0, "\"" + opt + "\"" + what);
    rt_.eset_etitle("HDD Test Parameter Error");
    return -1;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const std::string* v = i + 1 < args.size() ? &args[i + 1] : nullptr;
    if (iequals(a, "-tp")) {
      if (!v) return fatal(a, " Parameter Nothing");
      if (v->empty()) return fatal(a, " Argument Not Found");
      // Splits the value at its plus signs: sector+iorandom sets both bits and makes p_.tests 3. A
      // repeated -tp adds to the bits already set. An unknown name is logged and skipped, while
      // one of 32 characters or more ends the analysis.
      size_t pos = 0;
      for (;;) {
        auto plus = v->find('+', pos);
        std::string name =
            v->substr(pos, plus == std::string::npos ? std::string::npos : plus - pos);
        if (name.size() >= 32) return fatal(a, " Argument Error");
        if (iequals(name, "sector")) {
          p_.tests |= kTestSector;
        } else if (iequals(name, "iorandom")) {
          p_.tests |= kTestRandom;
        } else {
          rt_.printfx(kFreeText | kLog1 | kTrace | kDebug, "\"%s\" Parameter Error( param:%s )\n",
                      a.c_str(), name.c_str());
        }
        if (plus == std::string::npos) break;
        pos = plus + 1;
      }
      ++i;
      continue;
    }
    static const char* kNumeric[] = {"-retry", "-wait",  "-lba",  "-block", "-sc",
                                     "-tout",  "-count", "-wide", "-seed"};
    const char* which = nullptr;
    for (const char* n : kNumeric) {
      if (iequals(a, n)) which = n;
    }
    if (!which) continue;
    if (!v) return fatal(a, " Parameter Nothing");
    auto n = strtolx(*v);
    if (!n) {
      rt_.eset_freemsg_p(0, "\"" + a + "\"" + format(" Parameter Error ( %s )", v->c_str()));
      rt_.eset_etitle("HDD Test Parameter Error");
      return -1;
    }
    uint32_t low = static_cast<uint32_t>(*n);
    std::string w = which;
    if (w == "-retry") {
      p_.retry = low;
    } else if (w == "-wait") {
      p_.wait_ms = low;
    } else if (w == "-lba") {
      p_.start_lba = *n;
    } else if (w == "-block") {
      p_.test_sectors = *n;
    } else if (w == "-sc") {
      p_.sectors_per_read = low;
    } else if (w == "-tout") {
      p_.timeout = low;
    } else if (w == "-count") {
      p_.random_count = low;
    } else if (w == "-wide") {
      p_.wide = *n;
    } else {
      p_.seed = low;
    }
    ++i;
  }
  return 0;
}

// Runs after the whole command line is read, as -tp may stand anywhere in it. The wait is widened
// before the multiplication: 5000000 ms make 5000000000 us, more than 32 bits hold.
int DiskProbe::peculiar_arg_check() {
  if (p_.tests == 0) {
    rt_.eset_etitle("\"-tp\" Parameter Not Found");
    return -1;
  }
  if (p_.retry == 0) p_.retry = 1;
  p_.wait_us = uint64_t{p_.wait_ms} * 1000;
  return 0;
}

int DiskProbe::peculiar_arg_chk(const std::vector<std::string>& args) {
  if (peculiar_arg_analyze(args) != 0) return -1;
  return peculiar_arg_check();
}

// Needs rt_.max_lba, so the device must be set up first. Without -lba and -block the range is the
// whole disk. Sectors per read end up between 1 and 256, so later divisions by them are defined.
// wide is held to half the disk, which keeps the two edges apart: with max 1000, a wide of 800
// becomes 500.
void DiskProbe::set_test_param() {
  uint64_t max = rt_.max_lba;
  if (!p_.start_lba) p_.start_lba = 0;
  if (*p_.start_lba > max) p_.start_lba = max;
  if (!p_.test_sectors || *p_.test_sectors > max) p_.test_sectors = max;
  if (p_.sectors_per_read > 256) p_.sectors_per_read = 256;
  if (p_.sectors_per_read == 0) p_.sectors_per_read = 1;
  if (p_.wide > max / 2) p_.wide = max / 2;
}

void DiskProbe::dump_parameters() {
  if (!rt_.wants(kTrace | kDebug)) return;
  const unsigned f = kFreeText | kTrace | kDebug;
  rt_.printfx(f, "Output Common Parameters\n");
  rt_.printfx(f, "    device name           : %s\n", rt_.dev_name.c_str());
  rt_.printfx(f, "    device number         : %llu\n",
              static_cast<unsigned long long>(rt_.dev_number));
  rt_.printfx(f, "    test level            : %d\n", rt_.level);
  rt_.printfx(f, "    run times             : %d( 0x%08x, if 0x70000000 then 1[loop] )[s]\n",
              static_cast<int>(rt_.run_time), static_cast<unsigned>(rt_.run_time));
  rt_.printfx(f, "    path directory        : %.80s\n", rt_.path_dir.c_str());
  rt_.printfx(f, "    trace directory       : %.80s\n", rt_.trace_dir.c_str());
  rt_.printfx(f, "    log size / generation : %lld / %d\n", rt_.log_limit, rt_.generations);
  rt_.printfx(f, "Output Configuration File\n");
  rt_.printfx(f, "    title                 : %s\n", rt_.env.title.c_str());
  rt_.printfx(f, "    log base              : %s\n", rt_.env.log_base.c_str());
  rt_.printfx(f, "    phase count           : %lld\n", rt_.env.phase_count);
  rt_.printfx(f, "Load times Parameters\n");
  for (long long i = 0; i < rt_.env.phase_count && i < 16; ++i) {
    rt_.printfx(f, "    phase[%lld] wait         : %lld[us]\n", i,
                static_cast<long long>(rt_.phase_wait_us[i]));
  }
  rt_.printfx(f, "Output Peculiar Parameters\n");
  rt_.printfx(f, "    test                  : 0x%x\n", p_.tests);
  rt_.printfx(f, "    retry                 : %u\n", p_.retry);
  rt_.printfx(f, "    wait                  : %u[ms] ( %llu[us] )\n", p_.wait_ms,
              static_cast<unsigned long long>(p_.wait_us));
}

int DiskProbe::ia_linux_hdd_main(const std::vector<std::string>& args) {
  rt_.tp_init(args, "hdd_env0.txt", "onl_msge.txt", "pat_msge.txt");
  const unsigned f = kFreeText | kTrace | kDebug;
  rt_.printfx(f, "IA-LInux HDD Diagnosis Start\n");
  if (peculiar_arg_chk(args) != 0) {
    rt_.eset_action(0, "Exx91", {rt_.dev_name});
    rt_.put_error_list(2);
    return kEndAbort;
  }
  dump_parameters();
  return tp_unit_ctl();
}

int DiskProbe::read_chunk(uint64_t lba, uint32_t n, ReadBuffer& buf) {
  int r = disk_.tp_device_read(lba, n, buf.data(), buf.size());
  rt_.poll_cancel();
  return r;
}

// A failed device setup gives kEndAbort, a failed initialization kEndNg. Then the order matters:
// the capacity gives rt_.max_lba, set_test_param fits the range to it, and the patrol values
// override -retry and -wait before the loop starts.
int DiskProbe::tp_unit_ctl() {
  const unsigned f = kFreeText | kTrace | kDebug;
  rt_.eset_init();
  if (disk_.sg_device_setup() != 0) {
    rt_.eset_action(0, "Exx91", {rt_.dev_name});
    rt_.eset_test_infomation(phase_name(), rt_.dev_name);
    rt_.put_error_list(2);
    return kEndAbort;
  }
  rt_.eset_init();
  if (disk_.tp_device_init() != 0) {
    rt_.eset_action(0, "Exx90", {rt_.dev_name});
    rt_.eset_test_infomation(phase_name(), rt_.dev_name);
    rt_.put_error_list(1);
    return kEndNg;
  }
  const ComDevInfo& d = disk_.dev;
  if (rt_.wants(f)) {
    rt_.printfx(f, "Device Information\n");
    rt_.printfx(f, "    Logical Name          : %s\n", d.logical.c_str());
    rt_.printfx(f, "    Physical Name         : %s\n", d.physical.c_str());
    rt_.printfx(f, "    Vendor                : %s\n", d.vendor.c_str());
    rt_.printfx(f, "    Serial                : %s\n", d.serial.c_str());
    rt_.printfx(f, "    Product               : %s\n", d.product.c_str());
    rt_.printfx(f, "    Revision              : %s\n", d.revision.c_str());
    rt_.printfx(f, "    Max LBA               : 0x%016llx\n",
                static_cast<unsigned long long>(d.capacity));
    rt_.printfx(f, "    Block Size            : 0x%04x\n", d.block_size);
  }
  // The maximum LBA: the block count while it fits in 32 bits, else 0xFFFFFFFF. The status
  // record, the LBA file and the patrol schedule that resumes from them carry 32 bits, so the
  // reads stay below it too and every address handed on is one a reader takes whole.
  rt_.max_lba = std::min<uint64_t>(d.capacity, kMaxLba);
  set_test_param();
  if (rt_.patrol()) {
    p_.retry = 1;
    p_.wait_ms = 0;
    p_.wait_us = 0;
  }
  if (rt_.wants(f)) {
    rt_.printfx(f, "    start lba             : 0x%016llx\n",
                static_cast<unsigned long long>(*p_.start_lba));
    rt_.printfx(f, "    test sectors          : 0x%016llx\n",
                static_cast<unsigned long long>(*p_.test_sectors));
    rt_.printfx(f, "    sectors per read      : %u\n", p_.sectors_per_read);
    rt_.printfx(f, "    time out              : %u[s]\n", p_.timeout);
    rt_.printfx(f, "    random count          : %u\n", p_.random_count);
    rt_.printfx(f, "    wide                  : 0x%016llx\n",
                static_cast<unsigned long long>(p_.wide));
  }
  uint64_t total = 0;
  if (p_.tests & kTestSector) {
    total += *p_.test_sectors > *p_.start_lba
                 ? (*p_.test_sectors - *p_.start_lba) / p_.sectors_per_read
                 : 0;
  }
  // One unit for each random read and each chunk of the two edges, matching the calls of one in
  // tp_hdd_iorandom: 100 random reads, a wide of 6400 and 64 sectors make 100 + 2 * 100 = 300.
  if (p_.tests & kTestRandom) total += p_.random_count + 2 * (p_.wide / p_.sectors_per_read);
  long loops = (rt_.patrol() || rt_.run_time == kSingleLoop) ? 1 : 2147483647L;
  for (long loop = 0; loop < loops; ++loop) {
    rt_.progress_phase(kPhaseStart);
    rt_.printfx(f, "loop:%ld/%ld diskprobe execute\n", loop + 1, loops);
    rt_.completed_units = 0;
    rt_.progress_total_cnt(total);
    if (loop == 0 && rt_.run_time != kSingleLoop) {
      int64_t el = rt_.hooks().now_us() / 1000000 - rt_.base_time;
      int64_t rem = rt_.run_time == 0 ? 0 : static_cast<int64_t>(rt_.run_time) - el;
      rt_.transmit_progress(static_cast<uint32_t>(el), static_cast<uint32_t>(rem), 0, 1,
                            rt_.create_progress_msg());
    }
    if (p_.tests & kTestSector) {
      rt_.progress_phase(kPhaseSector);
      if (int r = tp_hdd_sectors(); r != kEndOk) return r;
    }
    if (p_.tests & kTestRandom) {
      rt_.progress_phase(kPhaseRandom);
      if (int r = tp_hdd_iorandom(); r != kEndOk) return r;
    }
    rt_.progress_phase(kPhaseEnd);
    rt_.tp_pass_cnt();
  }
  if (rt_.run_time == kSingleLoop) {
    int64_t el = rt_.hooks().now_us() / 1000000 - rt_.base_time;
    rt_.transmit_progress(static_cast<uint32_t>(el), 0, 100, 1,
                          format("I0399:<<Pass=%ld>>", std::min<long>(rt_.pass_count, 9999)));
  }
  return kEndOk;
}

// The status record goes out before the LBA file, both with the same rt_.next_lba. The flags are
// cleared last, so that address is no longer marked valid in rt_.
int DiskProbe::patrol_hand_over() {
  rt_.transmit_status(kEndOk, kFlagNextLbaValid, rt_.next_lba, std::nullopt);
  MaxLbaOutput();
  rt_.status_flags = 0;
  return kEndOk;
}

int DiskProbe::tp_hdd_sectors() {
  const unsigned f = kFreeText | kTrace | kDebug;
  ReadBuffer buf;
  if (!buf.allocate(size_t{disk_.dev.block_size} * p_.sectors_per_read)) {
    int err = errno;
    rt_.eset_init();
    rt_.eset_malloc_error(uint64_t{disk_.dev.block_size} * p_.sectors_per_read, err,
                          "Check medium Read Area");
    rt_.eset_test_infomation(phase_name(), rt_.writer().second());
    rt_.put_error_list(2);
    return kEndAbort;
  }
  uint64_t max = rt_.max_lba;
  uint64_t start = *p_.start_lba;
  uint64_t count = *p_.test_sectors;
  // set_test_param holds both values to max, so the sum cannot overflow: start 900 and count 1000
  // on a disk of 1000 leave 100 blocks.
  if (start + count > max) count = max - start;
  uint64_t n = p_.sectors_per_read;
  for (uint64_t offset = 0; offset < count; offset += n) {
    uint64_t lba = start + offset;
    // Set before the read, so a status or LBA file written while cancellation is polled, or after
    // the read fails, already has the address behind this chunk.
    rt_.status_flags = kFlagNextLbaValid;
    rt_.next_lba = lba + n;
    // The last chunk is shortened to what is left and the next address wraps to 0: with max 1000,
    // lba 960 and 64 sectors, 40 blocks are read.
    bool at_end = lba + n >= max;
    if (at_end) {
      rt_.next_lba = 0;
      n = max - lba;
    }
    if (read_chunk(lba, static_cast<uint32_t>(n), buf) != 0) {
      rt_.put_error_list(1);
      return kEndNg;
    }
    if (at_end) {
      rt_.printfx(f, "MAX-LBA:0x%08llx, LBA+SC:0x%08llx\n", static_cast<unsigned long long>(max),
                  static_cast<unsigned long long>(lba) + p_.sectors_per_read);
      // The next loop of a timed run begins again at block 0, even if this one began at a later
      // -lba.
      p_.start_lba = 0;
      rt_.next_lba = 0;
    }
    rt_.progress_complete_cnt(1);
    // Looked at after the read, so a patrol run whose range is not empty gets through at least one
    // chunk.
    if (rt_.patrol() && rt_.check_timer(rt_.clock_a, 1)) return patrol_hand_over();
  }
  if (rt_.patrol()) return patrol_hand_over();
  return kEndOk;
}

int DiskProbe::tp_hdd_iorandom() {
  const unsigned f = kFreeText | kTrace | kDebug;
  ReadBuffer buf;
  if (!buf.allocate(size_t{disk_.dev.block_size} * p_.sectors_per_read)) {
    int err = errno;
    rt_.eset_init();
    rt_.eset_malloc_error(uint64_t{disk_.dev.block_size} * p_.sectors_per_read, err,
                          "Inner/Outer/Randam Access Read Area");
    rt_.eset_test_infomation(phase_name(), rt_.writer().second());
    rt_.put_error_list(2);
    return kEndAbort;
  }
  uint64_t max = rt_.max_lba;
  uint32_t sc = p_.sectors_per_read;
  // On a disk of one chunk or less every read is the whole disk.
  uint32_t n = max < sc ? static_cast<uint32_t>(max) : sc;
  if (n == 0) return kEndOk;
  auto one = [&](uint64_t lba) {
    if (read_chunk(lba, n, buf) != 0) {
      rt_.put_error_list(1);
      return false;
    }
    rt_.progress_complete_cnt(1);
    return true;
  };
  // Seeding happens on each call, so with -seed the loops of a timed run read the same random
  // addresses again.
  uint64_t seed = p_.seed ? *p_.seed : static_cast<uint64_t>(std::time(nullptr));
  srandom(static_cast<unsigned>(seed));
  rt_.printfx(f, "in/out/random : phase:%d ( 0:random, 1:Outer, 2:Inner )\n", 0);
  for (uint32_t i = 0; i < p_.random_count; ++i) {
    if (!one(random_lba(create_64bit_random(), max, sc))) return kEndNg;
  }
  uint64_t edges = p_.wide / sc;
  rt_.printfx(f, "in/out/random : phase:%d ( 0:random, 1:Outer, 2:Inner )\n", 1);
  for (uint64_t i = 0; i < edges; ++i) {
    if (!one(i * sc)) return kEndNg;
  }
  rt_.printfx(f, "in/out/random : phase:%d ( 0:random, 1:Outer, 2:Inner )\n", 2);
  for (uint64_t i = 0; i < edges; ++i) {
    // Starts wide blocks before the end, in whole chunks: with max 10000, wide 1000 and 64 sectors
    // the 15 reads begin at 9000 to 9896 and stop before block 9960, within the disk.
    if (!one(max - p_.wide + i * sc)) return kEndNg;
  }
  // Patrol records each test by its status record. Without a sector test in this run the
  // next sector test still continues where this run was told to start.
  if (rt_.patrol() && !(p_.tests & kTestSector)) {
    rt_.next_lba = *p_.start_lba;
    return patrol_hand_over();
  }
  return kEndOk;
}

}  // namespace qlx::testprog
