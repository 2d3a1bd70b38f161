// The older data-file routines: pat_hddt.txt lists, the device list from a fixture sysfs
// tree, the line readers of pat_new_para.ini and pat_env0.ini, positioned schedule writes,
// the line copy and the model table.
#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "kit.h"
#include "patrol/olddata.h"
#include "patrol_fixture.h"

namespace {

using namespace qlx::patrol;
using patrol_test::Rig;

// The vendor "SEAGATE " fills 8 characters and the product "ST-BAD" is padded to 16. The reader of
// the non-target list is expected to hand the product back with its padding.
const char* kHddt =
    "[TARGET_INFO]\n1\n[NONTARGET_INFO]\n1\n[TARGET_LIST]\nSEAGATE \n"
    "[NONTARGET_LIST]\nSEAGATE \nST-BAD          \n";

// mkdir creates one level at a time and its result is not checked, so the block directory has to
// exist before this is called. Each attribute ends in a newline, as it does in a real sysfs tree.
void disk(const std::string& block, const std::string& name, const char* type, const char* vendor,
          const char* model) {
  std::string d = block + "/" + name + "/device";
  ::mkdir((block + "/" + name).c_str(), 0755);
  ::mkdir(d.c_str(), 0755);
  kit::write_file(d + "/type", std::string(type) + "\n");
  kit::write_file(d + "/vendor", std::string(vendor) + "\n");
  kit::write_file(d + "/model", std::string(model) + "\n");
}

TEST(OldData, DeviceListFromSysfs) {
  Rig r;
  r.tree.put(r.tree.data, "pat_hddt.txt", kHddt);
  std::string cpu = r.tree.temp + "/cpu", block = r.tree.temp + "/block";
  ::mkdir(cpu.c_str(), 0755);
  ::mkdir(block.c_str(), 0755);
  // "cpufreq" also starts with "cpu" but has no number, so it must not turn into a row of
  // [TARGET_CPU].
  for (const char* c : {"cpu0", "cpu1", "cpu2", "cpufreq"}) ::mkdir((cpu + "/" + c).c_str(), 0755);
  // The 0 in its online file takes cpu2 off the list; cpu0 and cpu1 have no such file and still
  // count as online.
  kit::write_file(cpu + "/cpu2/online", "0\n");
  disk(block, "sda", "0", "SEAGATE ", "ST300");
  disk(block, "sdb", "5", "SEAGATE ", "CDROM");   // not direct access
  disk(block, "sdc", "0", "SEAGATE ", "ST-BAD");  // non-target
  disk(block, "sdd", "0", "OTHER   ", "X");       // not in the target list
  // Rows are numbered by accepted disk: sdb, sdc and sdd use up no number, so sdaa becomes row 1.
  // Its two-letter suffix must also come through whole.
  disk(block, "sdaa", "0", "SEAGATE ", "ST600");
  DevlSources src{cpu, block};
  ASSERT_EQ(get_devlist(*r.p, src), 0);
  EXPECT_EQ(kit::read_file(r.p->paths.devl),
            "[TARGET_CPU]\n0\n1\n[TARGET_MEM]\n0\n[TARGET_HDD]\n0\t/dev/sda\tS\n1\t/dev/sdaa\tS\n");
  auto f = read_dev_file(r.p->paths.devl);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->cpus[0] && f->cpus[1] && !f->cpus[2]);
  EXPECT_TRUE(f->mems[0]);
  ASSERT_EQ(f->disks.size(), 2u);
  EXPECT_EQ(f->disks[1].device, "/dev/sdaa");
  EXPECT_EQ(f->disks[1].bus, 'S');
  auto info = read_hddt_file_info(r.p->paths.hddt);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->targets, 1);
  EXPECT_EQ(read_hddt_file_nonlist(r.p->paths.hddt, 1)[0].product, "ST-BAD          ");
}

TEST(OldData, ParameterAndEnvironmentLines) {
  Rig r;
  r.tree.put(r.tree.data, "pat_new_para.ini", "[CPUDIAG_PARAM]\n-dev CPU\n[MEMDIAG_PARAM]\n");
  EXPECT_EQ(read_para_file(r.p->paths.para, "[CPUDIAG_PARAM]"), "-dev CPU");
  // The section exists here, but no parameter line follows its header.
  EXPECT_FALSE(read_para_file(r.p->paths.para, "[MEMDIAG_PARAM]"));
  r.tree.put(r.tree.data, "pat_env0.ini",
             "[CPUDIAG_EXE]\nON\n[MEMDIAG_EXE]\nYes\n[CPUDIAG_TIMEOUT]\n99\n[HDDDIAG_TIMEOUT]\n30\n"
             "[MEMDIAG_TEST]\nMSCAN+BMOVE\n[CPUDIAG_TEST]\nfp+bogus\n[CPUDIAG_WEIGHT]\n0\n");
  auto& p = *r.p;
  ASSERT_EQ(p.ptl_file_cntl(1, 0x01, "r"), 0);
  EXPECT_EQ(read_env_file(p, "[CPUDIAG_EXE]", EnvValue::OnOff), 1);
  EXPECT_FALSE(read_env_file(p, "[MEMDIAG_EXE]", EnvValue::OnOff));
  // 99 lies outside 5 to 50 and is replaced by 45, not cut to the nearer limit of 50. The trace
  // checked below keeps the refused value.
  EXPECT_EQ(read_env_file(p, "[CPUDIAG_TIMEOUT]", EnvValue::Timeout), 45);
  EXPECT_EQ(read_env_file(p, "[HDDDIAG_TIMEOUT]", EnvValue::Timeout), 30);
  // Two names give a number with two bits set, 8 + 1 = 9, and num_to_tpname turns 9 back into the
  // same text.
  EXPECT_EQ(read_env_file(p, "[MEMDIAG_TEST]", EnvValue::MemTests), 9);
  // "fp" is a known name, yet the unknown one beside it voids the whole list.
  EXPECT_FALSE(read_env_file(p, "[CPUDIAG_TEST]", EnvValue::CpuTests));
  EXPECT_EQ(read_env_file(p, "[CPUDIAG_WEIGHT]", EnvValue::Weight), 1);
  EXPECT_FALSE(read_env_file(p, "[MISSING]", EnvValue::OnOff));
  std::string trc = *p.log_buffer("pat_trc");
  EXPECT_NE(trc.find("value: 99, limits: 5 to 50"), std::string::npos) << trc;
  EXPECT_NE(trc.find(",E3826,"), std::string::npos);
  EXPECT_EQ(num_to_tpname(EnvValue::MemTests, 9), "MSCAN+BMOVE");
  EXPECT_EQ(num_to_tpname(EnvValue::CpuTests, 3), "fp+fpa");
}

TEST(OldData, ScheduleStreamCopyAndModel) {
  Rig r;
  auto& p = *r.p;
  r.tree.put(r.tree.data, "pat_new_sche.txt", "O----X\n");
  // The schedule setters take no path, so the stream must be open for update before they run.
  ASSERT_EQ(p.ptl_file_cntl(1, 0x08, "r+"), 0);
  EXPECT_EQ(set_next_event(p, 0, 5), 0);
  // The event call has turned O----X into X----O; these two letters then overwrite columns 2 and
  // 3, giving X-ab-O.
  EXPECT_EQ(set_next_data(p, 2, "ab"), 0);
  // The stream is closed before the file is read back through its path, so no write is still
  // sitting in a buffer.
  p.ptl_file_cntl(2, 0xFF, nullptr);
  EXPECT_EQ(kit::read_file(p.paths.sche), "X-ab-O\n");
  EXPECT_EQ(move_file(p, p.paths.sche, r.tree.temp + "/copy"), 0);
  EXPECT_EQ(kit::read_file(r.tree.temp + "/copy"), "X-ab-O\n");
  EXPECT_EQ(move_file(p, r.tree.temp + "/none", r.tree.temp + "/copy2"), -1);

  r.tree.put(r.tree.data, "diag_mdl.txt", "OTHER 1\nQuest;1800E 3\n");
  ::setenv("QLX_Model", "quest 1800e", 1);
  // The lookup ignores case, and the semicolon in the table stands for the blank in the variable.
  // An unknown model gives 0, an unset variable -1.
  EXPECT_EQ(check_model_file(p), 3);
  ::setenv("QLX_Model", "nothing", 1);
  EXPECT_EQ(check_model_file(p), 0);
  ::unsetenv("QLX_Model");
  EXPECT_EQ(check_model_file(p), -1);
}

}  // namespace
