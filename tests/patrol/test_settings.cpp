// The settings readers: pat_env0.ini and padiag.ini as line-pair files, the test names
// written into pat_new_para.ini and the defaults of missing files.
#include <gtest/gtest.h>

#include "common/ini.h"
#include "kit.h"
#include "patrol/settings.h"
#include "patrol_fixture.h"

namespace {

using namespace qlx::patrol;
using patrol_test::Rig;

// The value "old" shows whether a test name was written over it. max=3 is the disk limit that
// ReadEnvIni takes from this file into hdd_max_data.
const char* kPara =
    "[CPUDIAG_PARAM]\ntp=old\n[MEMDIAG_PARAM]\ntp=old\n[HDDDIAG_PARAM]\ntp=old\nmax=3\n";

TEST(EnvIni, ValuesAndTheirReading) {
  // A time limit that is given is held within 5 to 50: 3 becomes 5 and 120 becomes 50, while a
  // missing one stays 0. A switch counts as on when its line begins with ON, so ONLY does too. A
  // header directly after another is not taken as its value.
  struct Case {
    const char* file;
    int cpu_on, cpu_timeout;
  } cases[] = {
      {"[CPUDIAG_TIMEOUT]\n3\n", 0, 5},
      {"[CPUDIAG_TIMEOUT]\n120\n", 0, 50},
      {"[CPUDIAG_TIMEOUT]\nabc\n", 0, 5},  // not a number reads as 0
      {"[CPUDIAG_EXE]\nONLY\n[CPUDIAG_TIMEOUT]\n20\n", 1, 20},
      {"[CPUDIAG_EXE]\non\n", 0, 0},  // only upper-case ON counts
      {"[CPUDIAG_EXE]\n# comment\n\nON\n", 1, 0},
      {"[CPUDIAG_EXE]\n[CPUDIAG_TIMEOUT]\n30\n", 0, 30},  // a header without value
      {"[CPUDIAG_EXE]\r\nON\r\n[CPUDIAG_TIMEOUT]\r\n7\r\n", 1, 7},
      {"junk line\n[CPUDIAG_EXE]\nON\nanother junk\n", 1, 0},
  };
  for (const auto& c : cases) {
    Rig r;
    r.tree.put(r.tree.data, "pat_new_para.ini", kPara);
    r.tree.put(r.tree.data, "pat_env0.ini", c.file);
    ReadEnvIni(*r.p);
    EXPECT_EQ(r.p->settings.cpu_on, c.cpu_on) << c.file;
    EXPECT_EQ(r.p->settings.cpu_timeout, c.cpu_timeout) << c.file;
    EXPECT_EQ(r.p->settings.hdd_max_data, 3) << c.file;
  }
}

// A test name is written to the parameter file even when its test is off, as MARCH is here with
// MEMDIAG_EXE at OFF.
TEST(EnvIni, TestNamesGoIntoTheParameterFile) {
  Rig r;
  r.tree.put(r.tree.data, "pat_new_para.ini", kPara);
  r.tree.put(r.tree.data, "pat_env0.ini",
             "[CPUDIAG_EXE]\nON\n[CPUDIAG_TEST]\nInstruction\n[MEMDIAG_EXE]\nOFF\n"
             "[MEMDIAG_TEST]\nMARCH\n[HDDDIAG_EXE]\nON\n[HDDDIAG_TEST]\nsector\n"
             "[HDDDIAG_TIMEOUT]\n45\n[MEMDIAG_TIMEOUT]\n6\n");
  ReadEnvIni(*r.p);
  const auto& s = r.p->settings;
  EXPECT_EQ(s.cpu_on, 1);
  EXPECT_EQ(s.mem_on, 0);
  EXPECT_EQ(s.hdd_on, 1);
  EXPECT_EQ(s.cpu_test, "Instruction");
  EXPECT_EQ(s.hdd_timeout, 45);
  EXPECT_EQ(s.mem_timeout, 6);
  std::string para = r.p->paths.para;
  EXPECT_EQ(qlx::GetPrivateProfileString("CPUDIAG_PARAM", "tp", "", para), "Instruction");
  EXPECT_EQ(qlx::GetPrivateProfileString("MEMDIAG_PARAM", "tp", "", para), "MARCH");
  EXPECT_EQ(qlx::GetPrivateProfileString("HDDDIAG_PARAM", "tp", "", para), "sector");
  EXPECT_TRUE(r.traced("[ReadEnvIni] CPUDIAG_EXE = 1 ( 0->OFF, 1->ON).\n"));
  EXPECT_TRUE(r.traced("[ReadEnvIni] MEMDIAG_TEST = MARCH.\n"));
}

TEST(EnvIni, MissingFileGivesDefaults) {
  Rig r;
  r.tree.put(r.tree.data, "pat_new_para.ini", kPara);
  // Set beforehand, because 0 would not show whether the switch was kept or reset.
  r.p->settings.cpu_on = 1;
  ReadEnvIni(*r.p);
  const auto& s = r.p->settings;
  EXPECT_EQ(s.cpu_on, 1);  // on/off settings keep their values
  // The parameter file says max=3, yet without pat_env0.ini the limit becomes 0. The default test
  // names are still written to that file.
  EXPECT_EQ(s.hdd_max_data, 0);
  EXPECT_EQ(s.cpu_timeout, 45);
  EXPECT_EQ(s.mem_test, "BMOVE");
  EXPECT_EQ(qlx::GetPrivateProfileString("CPUDIAG_PARAM", "tp", "", r.p->paths.para),
            "Instruction+Register");
  EXPECT_TRUE(r.traced("[ReadEnvIni] Default Value Set.\n"));
  EXPECT_TRUE(r.traced("[ReadEnvIni] Warning End.\n"));
}

// Here on and ON both count, but the mixed form On does not, unlike pat_env0.ini, where lower case
// is refused. The unknown [year] section does not disturb the values before it.
TEST(PadiagIni, ValuesAndDefaults) {
  Rig r;
  r.tree.put(r.tree.data, "padiag.ini",
             "[cpu]\non\n[mem]\nON\n[hdd]\nOn\n[level]\n3\n[time]\n1800\n[year]\n2010\n");
  ReadPadiagIni(*r.p);
  const auto& s = r.p->padiag;
  EXPECT_EQ(s.cpu, 1);
  EXPECT_EQ(s.mem, 1);
  EXPECT_EQ(s.hdd, 0);
  EXPECT_EQ(s.level, 3);
  EXPECT_EQ(s.time, 1800);
  EXPECT_TRUE(r.traced("[ReadPadiagIni] hdd = 0 ( 0->off, 1->on).\n"));

  Rig missing;
  // Preset to 1 to show the difference from ReadEnvIni: a missing padiag.ini switches the test off
  // instead of keeping the earlier value.
  missing.p->padiag.cpu = 1;
  ReadPadiagIni(*missing.p);
  EXPECT_EQ(missing.p->padiag.cpu, 0);
  EXPECT_EQ(missing.p->padiag.level, 1);
  EXPECT_EQ(missing.p->padiag.time, 3600);
}

}  // namespace
