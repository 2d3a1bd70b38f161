// diskprobe end to end: the shipped program against emulated disks (preload library).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "testprog/disktest.h"
#include "testprog/record.h"
#include "tests/kit/kit.h"
#include "tests/kit/shipped.h"

using namespace qlx::testprog;
using namespace std::chrono_literals;

namespace {

struct Cmd {
  int sg;
  int op;
  uint64_t lba;
  uint32_t count;
};

struct Probe {
  kit::QlxTree tree;
  std::string conf = tree.temp + "/emu.conf";
  std::string cmdlog = tree.temp + "/cmd.log";
  explicit Probe(const std::string& devices) {
    for (const char* f : {"hdd_env0.txt", "onl_msge.txt", "pat_msge.txt", "hdd_e_sense.txt"}) {
      tree.put(tree.data, f, kit::read_file(kit::shipped_file(f)));
    }
    kit::write_file(conf, "log " + cmdlog + "\n" + devices);
  }
  kit::Env env() const {
    kit::Env e = tree.env();
    e["LD_PRELOAD"] = SCSI_PRELOAD;
    e["QLX_SCSI_EMU"] = conf;
    // In a sanitizer build the preload library comes before the sanitizer runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    e["ASAN_OPTIONS"] =
        std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
    return e;
  }
  kit::RunOptions opts() const { return {.env = env(), .input = "", .deadline = 60s, .cwd = ""}; }
  kit::RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), DISKPROBE);
    return kit::run(args, opts());
  }
  std::vector<Cmd> reads() const {
    std::vector<Cmd> out;
    std::istringstream in(kit::exists(cmdlog) ? kit::read_file(cmdlog) : "");
    Cmd c{};
    std::string op;
    while (in >> c.sg >> op >> c.lba >> c.count) {
      c.op = std::stoi(op, nullptr, 16);
      if (c.op == 0x28 || c.op == 0x88) out.push_back(c);
    }
    return out;
  }
  std::string ini(const char* name = "lba_outfile.ini") const {
    return kit::read_file(tree.data + "/" + name);
  }
};

std::vector<Record> of_type(const std::string& out, int type) {
  ReadStatus rest;
  std::vector<Record> r;
  for (auto& rec : split_records(out, &rest)) {
    if (rec.type == type) r.push_back(rec);
  }
  EXPECT_EQ(rest, ReadStatus::End);
  return r;
}

}  // namespace

TEST(Diskprobe, SectorTestOverTheWholeDisk) {
  // 1 GiB and 50 blocks: the last read is shortened to end at the last block.
  Probe p("device sg=0 sd=0 addr=0:0:0:0 blocks=2097202\n");
  auto r = p.run({"-tp", "sector", "-dev", "/dev/sda", "-lv", "1"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  auto reads = p.reads();
  ASSERT_EQ(reads.size(), 16385u);
  for (size_t i = 0; i + 1 < reads.size(); ++i) {
    ASSERT_EQ(reads[i].op, 0x28);
    ASSERT_EQ(reads[i].lba, i * 128);
    ASSERT_EQ(reads[i].count, 128u);
  }
  EXPECT_EQ(reads.back().lba, 2097152u);
  EXPECT_EQ(reads.back().count, 50u);
  auto st = of_type(r.out, kStatusRecord);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].body.substr(0, 21), "0x01,0x03,0x00000000,");
  EXPECT_NE(st[0].body.find("RESULT  : OK ( PASS:  1 )"), std::string::npos);
  auto pr = of_type(r.out, kProgressRecord);
  ASSERT_GE(pr.size(), 2u);
  EXPECT_EQ(pr[pr.size() - 2].body.substr(22), "0x64,0x01,I0399:<<Pass=1>>\n");
  EXPECT_EQ(p.ini(), "[HDD_MAX_LBA]\n/dev/sda=0x00200032\n[HDD_NEXT_LBA]\n/dev/sda=0x00000000\n");
}

TEST(Diskprobe, PatrolModeReadsAboutOneSecondAndHandsOver) {
  Probe p(
      "device sg=0 sd=0 addr=0:0:0:0 blocks=2097152\n"
      "fault sg=0 first=0 last=2097151 status=0 stall_ms=5\n");
  auto r = p.run({"-tp", "sector", "-dev", "/dev/sda", "-lv", "0", "-lba", "256"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(of_type(r.out, kProgressRecord).empty());
  auto st = of_type(r.out, kStatusRecord);
  ASSERT_EQ(st.size(), 1u);
  auto reads = p.reads();
  ASSERT_GE(reads.size(), 1u);
  EXPECT_EQ(reads.front().lba, 256u);
  uint64_t next = reads.back().lba + 128;
  EXPECT_EQ(st[0].body.substr(0, 21),
            qlx::format("0x01,0x03,0x%08llx,", static_cast<unsigned long long>(next)));
  EXPECT_NE(p.ini("pat_lba_outfile.ini")
                .find(qlx::format("[HDD_NEXT_LBA]\n/dev/sda=0x%08llx\n",
                                  static_cast<unsigned long long>(next))),
            std::string::npos);
  EXPECT_FALSE(kit::exists(p.tree.data + "/lba_outfile.ini"));
  // About one second of reads at 5 ms each (generous bounds for a loaded machine).
  EXPECT_LT(reads.size(), 400u);
  // The next run continues there.
  kit::write_file(p.cmdlog, "");
  auto r2 = p.run({"-tp", "sector", "-dev", "/dev/sda", "-lv", "0", "-lba", std::to_string(next)});
  EXPECT_EQ(r2.exit_code, 1);
  ASSERT_FALSE(p.reads().empty());
  EXPECT_EQ(p.reads().front().lba, next);
}

// A patrol run of the random test alone ends with the status record patrol records it by; the
// next sector test still starts where this run was told to.
TEST(Diskprobe, PatrolModeRandomTestSendsItsStatusRecord) {
  Probe p("device sg=0 sd=0 addr=0:0:0:0 blocks=10000\n");
  auto r = p.run({"-tp", "iorandom", "-dev", "/dev/sda", "-lv", "0", "-lba", "0x200", "-count", "5",
                  "-wide", "256", "-sc", "8"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(p.reads().size(), 5u + 32u + 32u);
  EXPECT_TRUE(of_type(r.out, kProgressRecord).empty());
  auto st = of_type(r.out, kStatusRecord);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].body.substr(0, 21), "0x01,0x03,0x00000200,");
  EXPECT_NE(st[0].body.find("RESULT  : OK"), std::string::npos) << st[0].body;
  EXPECT_EQ(p.ini("pat_lba_outfile.ini"),
            "[HDD_MAX_LBA]\n/dev/sda=0x00002710\n[HDD_NEXT_LBA]\n/dev/sda=0x00000200\n");
  // With the sector test as well, the sector test's status record is the one.
  auto both = p.run({"-tp", "sector+iorandom", "-dev", "/dev/sda", "-lv", "0", "-count", "5",
                     "-wide", "256", "-sc", "8"});
  EXPECT_EQ(both.exit_code, 1);
  EXPECT_EQ(of_type(both.out, kStatusRecord).size(), 1u);
}

// A disk of more than 2^32 blocks (6,000,000,000, about 2.8 TiB of 512-byte blocks): its
// maximum LBA is held to 0xFFFFFFFF, so the status record, the LBA file and the next run's
// start all name the same block, and no read passes that maximum.
TEST(Diskprobe, ADiskAboveTwoToTheThirtyTwoBlocks) {
  const std::string big = "device sg=0 sd=0 addr=0:0:0:0 blocks=6000000000\n";
  auto next_in_record = [](const std::string& out) {
    auto st = of_type(out, kStatusRecord);
    EXPECT_EQ(st.size(), 1u);
    return st.empty() ? std::string() : st[0].body.substr(10, 10);
  };
  auto key = [](const std::string& ini, const char* section) {
    auto at = ini.find(std::string("[") + section + "]\n/dev/sda=");
    return at == std::string::npos ? std::string() : ini.substr(at + std::strlen(section) + 12, 10);
  };
  {
    // Patrol mode to the end of the disk: the last read ends at the maximum, the next run
    // starts at 0.
    Probe p(big);
    auto r = p.run({"-tp", "sector", "-dev", "/dev/sda", "-lv", "0", "-lba", "0xFFFFF000"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    auto reads = p.reads();
    ASSERT_EQ(reads.size(), 32u);
    EXPECT_EQ(reads.front().lba, 0xFFFFF000u);
    EXPECT_EQ(reads.back().lba + reads.back().count, 0xFFFFFFFFu);
    EXPECT_EQ(next_in_record(r.out), "0x00000000");
    std::string ini = p.ini("pat_lba_outfile.ini");
    EXPECT_EQ(key(ini, "HDD_MAX_LBA"), "0xffffffff") << ini;
    EXPECT_EQ(key(ini, "HDD_NEXT_LBA"), "0x00000000") << ini;
  }
  {
    // Patrol mode for about a second near the end: the record and the file agree.
    Probe p(big + "fault sg=0 first=0 last=5999999999 status=0 stall_ms=5\n");
    auto r = p.run({"-tp", "sector", "-dev", "/dev/sda", "-lv", "0", "-lba", "0xFFFF0000"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    auto reads = p.reads();
    ASSERT_FALSE(reads.empty());
    uint64_t next = reads.back().lba + reads.back().count;
    ASSERT_LT(next, 0xFFFFFFFFu);
    std::string want = qlx::format("0x%08llx", static_cast<unsigned long long>(next));
    EXPECT_EQ(next_in_record(r.out), want);
    EXPECT_EQ(key(p.ini("pat_lba_outfile.ini"), "HDD_NEXT_LBA"), want);
  }
  {
    // Online mode: a start and a count beyond the maximum are held to it.
    Probe p(big);
    auto r = p.run({"-tp", "sector", "-dev", "/dev/sda", "-lv", "1", "-lba", "0xFFFFFE00", "-block",
                    "0x100000000"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_FALSE(r.timed_out);
    auto reads = p.reads();
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_EQ(reads.back().lba + reads.back().count, 0xFFFFFFFFu);
    std::string ini = p.ini();
    EXPECT_EQ(key(ini, "HDD_MAX_LBA"), "0xffffffff") << ini;
  }
}

TEST(Diskprobe, RandomSequenceForAFixedSeedAndTheEdges) {
  Probe p("device sg=0 sd=0 addr=0:0:0:0 blocks=10000\n");
  auto r = p.run({"-tp", "IORANDOM", "-dev", "/dev/sda", "-lv", "2", "-seed", "7", "-count", "20",
                  "-wide", "256", "-sc", "8"});
  EXPECT_EQ(r.exit_code, 1);
  auto reads = p.reads();
  ASSERT_EQ(reads.size(), 20u + 32u + 32u);
  srandom(7);
  for (int i = 0; i < 20; ++i) {
    uint64_t v = 0;
    for (int k = 0; k < 3; ++k) v = v * (uint64_t{1} << 31) + static_cast<uint64_t>(random());
    EXPECT_EQ(reads[i].lba, (v & 0xFFFFFFFF) % (10000 - 8)) << i;
    EXPECT_EQ(reads[i].count, 8u);
  }
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(reads[20 + i].lba, static_cast<uint64_t>(i) * 8);
    EXPECT_EQ(reads[52 + i].lba, 10000u - 256 + static_cast<uint64_t>(i) * 8);
  }
}

TEST(Diskprobe, MediumErrorAndStallGiveNgReports) {
  Probe p(
      "device sg=0 sd=0 addr=0:0:0:0 blocks=4096\n"
      "fault sg=0 first=1000 last=1000 sk=3 asc=0x11 ascq=0 desc\n"
      "device sg=1 sd=1 addr=0:0:1:0 blocks=4096\n"
      "fault sg=1 first=300 last=300 stall_ms=60000\n");
  auto r = p.run({"-tp", "sector", "-dev", "/dev/sda", "-lv", "1"});
  EXPECT_EQ(r.exit_code, 4);
  auto st = of_type(r.out, kStatusRecord);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].body.substr(0, 21), "0x04,0x07,0x00000400,");
  EXPECT_NE(st[0].body.find(" ERROR   : Read(10) Command Error\n \n ACTION  :\n"
                            "   Check the disk /dev/sda and replace it if the error repeats.\n"),
            std::string::npos);
  EXPECT_NE(st[0].body.find(" Request Sense Data ( STS:0x01, SK:0x03, ASC:0x11, ASCQ:0x00 )\n"
                            "   72 03 11 00 "),
            std::string::npos);
  EXPECT_NE(p.ini().find("[HDD_NEXT_LBA]\n/dev/sda=0x00000400\n"), std::string::npos);

  auto t = p.run({"-tp", "sector", "-dev", "/dev/sdb", "-lv", "1", "-tout", "1"});
  EXPECT_EQ(t.exit_code, 4);
  auto ts = of_type(t.out, kStatusRecord);
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_NE(ts[0].body.find(" ERROR   : Read(10) Command Timeout\n"), std::string::npos);
  EXPECT_NE(
      ts[0].body.find(" Command Information\n   CDB          :28 00 00 00 01 00 00 00 80 00 \n"),
      std::string::npos);
}

TEST(Diskprobe, SigintCancelsWithACompleteStatusRecord) {
  Probe p(
      "device sg=0 sd=0 addr=0:0:0:0 blocks=2097152\n"
      "fault sg=0 first=0 last=2097151 status=0 stall_ms=10\n");
  kit::Background bg({DISKPROBE, "-tp", "sector", "-dev", "/dev/sda", "-lv", "1"}, p.opts());
  ASSERT_TRUE(kit::eventually([&] { return p.reads().size() >= 5; }));
  bg.kill(SIGINT);
  auto res = bg.wait(30s);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->exit_code, 0);
  auto st = of_type(res->out, kStatusRecord);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].body.substr(0, 10), "0x02,0x03,");
  EXPECT_NE(st[0].body.find("RESULT  : CANCEL ( PASS:  0 )"), std::string::npos);
  EXPECT_NE(p.ini().find("[HDD_MAX_LBA]\n/dev/sda=0x00200000\n"), std::string::npos);
  EXPECT_NE(kit::read_file(p.tree.log + "/hddot_log.0").find("I0390.diskprobe was canceled."),
            std::string::npos);
}

TEST(Diskprobe, ThreeDisksWriteTheLbaFileAtOnce) {
  Probe p(
      "device sg=0 sd=0 addr=0:0:0:0 blocks=3000\n"
      "device sg=1 sd=1 addr=0:0:1:0 blocks=4000\n"
      "device sg=2 sd=2 addr=0:0:2:0 blocks=5000\n");
  kit::write_file(p.tree.data + "/lba_outfile.ini",
                  "[HDD_MAX_LBA]\n/dev/sdz=0x00000010\n[HDD_NEXT_LBA]\n/dev/sdz=0x00000008\n");
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<kit::Background>> runs;
    for (const char* dev : {"/dev/sda", "/dev/sdb", "/dev/sdc"}) {
      runs.push_back(std::make_unique<kit::Background>(
          std::vector<std::string>{DISKPROBE, "-tp", "sector", "-dev", dev, "-lv", "1", "-sc", "1"},
          p.opts()));
    }
    for (auto& b : runs) {
      auto res = b->wait(60s);
      ASSERT_TRUE(res.has_value());
      EXPECT_EQ(res->exit_code, 1);
    }
  }
  std::string ini = p.ini();
  for (const char* key : {"/dev/sda=0x00000bb8", "/dev/sdb=0x00000fa0", "/dev/sdc=0x00001388",
                          "/dev/sdz=0x00000010", "/dev/sdz=0x00000008"}) {
    EXPECT_NE(ini.find(key), std::string::npos) << key << "\n" << ini;
  }
}

// The device name is a key of the LBA file: one that would write another key or section there
// is refused before any device is touched, and the file stays as it was.
TEST(Diskprobe, DeviceNamesThatWouldWriteOtherKeysAreRefused) {
  Probe p("device sg=0 sd=0 addr=0:0:0:0 blocks=3000\ndevice sg=1 sd=25 addr=0:0:1:0 blocks=8\n");
  const std::string before = "[HDD_MAX_LBA]\n/dev/sdz=0x00000010\n[HDD_NEXT_LBA]\n/dev/sdz=0x8\n";
  kit::write_file(p.tree.data + "/lba_outfile.ini", before);
  for (const char* dev :
       {"/dev/sdz=0x7777", "/dev/sda\n[HDD_NEXT_LBA]", "/dev/sd[a]", "/dev/sd a"}) {
    auto r = p.run({"-tp", "sector", "-dev", dev, "-lv", "1"});
    EXPECT_EQ(r.exit_code, 255) << dev;
    EXPECT_EQ(of_type(r.out, kStatusRecord).size(), 1u) << dev;
    EXPECT_EQ(p.ini(), before) << dev;
  }
  EXPECT_TRUE(p.reads().empty());
}

// A run that aborts before the disk told its size leaves the disk's entries of the LBA file as
// they were: padiag's progress and the next start block of the disk are not lost.
TEST(Diskprobe, AnAbortBeforeTheDiskIsReadKeepsTheLbaFile) {
  Probe p("device sg=0 sd=0 addr=0:0:0:0 blocks=3000\n");
  const std::string before =
      "[HDD_MAX_LBA]\n/dev/sda=0x00000bb8\n/dev/sdq=0x00001000\n"
      "[HDD_NEXT_LBA]\n/dev/sda=0x00000400\n/dev/sdq=0x00000800\n";
  kit::write_file(p.tree.data + "/lba_outfile.ini", before);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-dev", "/dev/sda", "-lv", "1"},                               // no -tp
           {"-tp", "sector", "-dev", "/dev/sda", "-lv", "1", "-sc", "x"},  // a bad number
           {"-tp", "sector", "-dev", "/dev/sdq", "-lv", "1"}}) {           // no such disk
    auto r = p.run(args);
    EXPECT_EQ(r.exit_code, 6) << args[1];
    EXPECT_EQ(p.ini(), before) << args[1];
  }
}

TEST(Diskprobe, SmallDisksAndEdgeParameters) {
  // A disk of exactly -sc blocks: one sector chunk, and every random read is that chunk.
  Probe p("device sg=0 sd=0 addr=0:0:0:0 blocks=128\n");
  auto r = p.run(
      {"-tp", "sector+iorandom+foo", "-dev", "/dev/sda", "-lv", "1", "-count", "3", "-wide", "0"});
  EXPECT_EQ(r.exit_code, 1);
  auto reads = p.reads();
  ASSERT_EQ(reads.size(), 4u);
  for (const auto& c : reads) {
    EXPECT_EQ(c.lba, 0u);
    EXPECT_EQ(c.count, 128u);
  }
  auto logs = of_type(r.out, kLogRecord);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].body.substr(37), "\"-tp\" Parameter Error( param:foo )\n");
  // -lba at the end reads nothing; -sc 300 reads 256.
  kit::write_file(p.cmdlog, "");
  EXPECT_EQ(p.run({"-tp", "sector", "-dev", "/dev/sda", "-lv", "1", "-lba", "128"}).exit_code, 1);
  EXPECT_TRUE(p.reads().empty());
  Probe q("device sg=0 sd=0 addr=0:0:0:0 blocks=1024\n");
  EXPECT_EQ(q.run({"-tp", "sector", "-dev", "/dev/sda", "-lv", "1", "-sc", "300"}).exit_code, 1);
  ASSERT_FALSE(q.reads().empty());
  EXPECT_EQ(q.reads().front().count, 256u);
  // No test selected, and a bad number
  auto n = q.run({"-dev", "/dev/sda", "-lv", "1"});
  EXPECT_EQ(n.exit_code, 6);
  EXPECT_NE(n.out.find(" ABORT   : \"-tp\" Parameter Not Found\n"), std::string::npos);
  auto b = q.run({"-tp", "sector", "-dev", "/dev/sda", "-lv", "1", "-sc", "12x"});
  EXPECT_EQ(b.exit_code, 6);
  EXPECT_NE(b.out.find(" \"-sc\" Parameter Error ( 12x )\n"), std::string::npos);
}

namespace {

bool private_namespaces() {
  if (::geteuid() != 0) return false;
  auto r = kit::run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/true"},
                    {.env = {}, .input = "", .deadline = 10s, .cwd = ""});
  return r.exit_code == 0;
}

}  // namespace

// Without a SCSI layer: stub device nodes and a stub lsmod in a private mount namespace, the
// real system calls of diskprobe, and the driver check deciding the title.
TEST(Diskprobe, DriverCheckTitlesWithoutScsiNodes) {
  if (!private_namespaces()) GTEST_SKIP() << "needs root and unshare -m";
  const char* setup =
      "set -e\n"
      "mount -t tmpfs tmpfs /dev\n"
      "mknod -m 666 /dev/null c 1 3\n"
      ": > /dev/sda\n"
      "mount -t tmpfs tmpfs /usr/sbin\n"
      "printf '#!/bin/sh\\necho \"Module                  Size  Used by\"\\necho \"%s\"\\n' "
      "\"$LSMOD_LINE\" > /usr/sbin/lsmod\n"
      "chmod 755 /usr/sbin/lsmod\n"
      "exec \"$@\"\n";
  struct {
    const char* line;
    const char* title;
  } cases[] = {
      {"scsi_mod              245760  3 sg,sd_mod,libata",
       " ABORT   : sg Special Device File(/dev/sg ) Not Found\n"},
      {"scsi_mod              245760  2 sd_mod,libata",
       " ABORT   : SCSI Generic Driver Not Install\n"},
  };
  for (const auto& c : cases) {
    Probe p("");
    kit::Env env = p.tree.env();
    env["LSMOD_LINE"] = c.line;
    auto r = kit::run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", setup,
                       "sh", DISKPROBE, "-tp", "sector", "-dev", "/dev/sda", "-lv", "1"},
                      {.env = env, .input = "", .deadline = 60s, .cwd = ""});
    EXPECT_EQ(r.exit_code, 6) << r.err;
    EXPECT_EQ(r.err, "");  // nothing but records from diskprobe and lsmod
    auto st = of_type(r.out, kStatusRecord);
    ASSERT_EQ(st.size(), 1u) << r.out;
    EXPECT_NE(st[0].body.find(c.title), std::string::npos) << st[0].body;
    EXPECT_NE(st[0].body.find(" Diagnosis Not Execute\n"), std::string::npos);
    EXPECT_EQ(kit::read_file(p.tree.log + "/lsmod_for_diag.0"), std::string(c.line) + "\n");
  }
}
