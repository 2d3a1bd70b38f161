// Patrol's small auxiliary routines: the identification check against the non-target
// table, the memory dump, the data-file copy, rounding, the nice value, the processor
// routines, the time routines and the analysis trace.
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include <gtest/gtest.h>

#include "patrol/aux_basic.h"
#include "patrol_fixture.h"
#include "tests/kit/kit.h"

namespace {

using namespace qlx::patrol;
using patrol_test::Rig;

// Reads the file only, so a test must set kDebugBit before the call under test; without it the
// text may still sit in the pending buffer, or there may be no file at all.
std::string dbg(Rig& r) { return kit::read_file(r.tree.log + "/pat_dbg0.log"); }
// What pat_trc holds: the file (written at once in debug mode) and the pending buffer.
std::string trc(Rig& r) {
  // File first, buffer second, because the buffer holds the newer lines; a test that checks the
  // order of lines relies on this.
  return kit::read_file(r.tree.log + "/pat_trc0.log") + *r.p->log_buffer("pat_trc");
}
bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Both sides of the comparison are cleaned: the first pair is padded to the 8 and 16 characters of
// the identification fields, the second is not, and both must match. A vendor alone sets only
// vendor_listed; nontarget needs vendor and product of the same pair.
TEST(AuxIdentifier, ComparesCleanedTextsWithTheNonTargetTable) {
  NonTargetTable table;
  table.vendors = {"SEAGATE ", "ACME    "};
  table.pairs = {{"SEAGATE ", "ST-BAD          "}, {"ACME", "X1"}};
  struct Case {
    // These are std::string and not const char* so that a product can hold a NUL: built with an
    // explicit length of 16, "X1\0garbage" arrives whole and has to be cut to "X1" by the routine
    // itself.
    std::string vendor, product;
    const char* clean_vendor;
    const char* clean_product;
    bool listed, nontarget;
  } cases[] = {
      {"SEAGATE ", "ST-BAD          ", "SEAGATE", "ST-BAD", true, true},
      {"SEAGATE ", "ST-GOOD         ", "SEAGATE", "ST-GOOD", true, false},
      {std::string("ACME\r\n\t ", 8), std::string("X1\0garbage       ", 16), "ACME", "X1", true,
       true},
      {"ACM     ", "X1              ", "ACM", "X1", false, false},  // a prefix is no match
      {"OTHER   ", "ST-BAD          ", "OTHER", "ST-BAD", false, false},
      {"SEAGATE EXTRA", "ST-BAD          MORE", "SEAGATE", "ST-BAD", true, true},  // 8 and 16
  };
  // A fresh rig for each case keeps the log lines of one case from satisfying the checks of the
  // next.
  for (const auto& c : cases) {
    Rig r;
    r.p->entry_cmd |= kDebugBit;
    auto res = check_identifier(*r.p, c.vendor, c.product, table);
    EXPECT_EQ(res.vendor, c.clean_vendor) << c.vendor;
    EXPECT_EQ(res.product, c.clean_product) << c.product;
    EXPECT_EQ(res.vendor_listed, c.listed) << c.vendor;
    EXPECT_EQ(res.nontarget, c.nontarget) << c.vendor << "/" << c.product;
    std::string log = dbg(r);
    // The newline right after the cleaned text makes the check fail if any padding is left in the
    // listing.
    EXPECT_TRUE(has(log, std::string(",D1620,patrol          ,[vendor ] ") + c.clean_vendor + "\n"))
        << log;
    EXPECT_TRUE(
        has(log, std::string(",D1620,patrol          ,[product] ") + c.clean_product + "\n"))
        << log;
  }
  // Without the debug word nothing is listed, the comparison is the same.
  Rig quiet;
  EXPECT_TRUE(check_identifier(*quiet.p, "SEAGATE ", "ST-BAD", table).nontarget);
  // Output can end up in the file or stay pending, so both places are checked for silence.
  EXPECT_FALSE(kit::exists(quiet.tree.log + "/pat_dbg0.log"));
  EXPECT_EQ(*quiet.p->log_buffer("pat_dbg"), "");
}

// A non-target entry takes two lines, vendor then product, so the single entry counted in the file
// must give one pair. A file that does not exist gives an empty table, not an error.
TEST(AuxIdentifier, TableFromHddtFile) {
  Rig r;
  r.tree.put(r.tree.data, "pat_hddt.txt",
             "[TARGET_INFO]\n1\n[NONTARGET_INFO]\n1\n[TARGET_LIST]\nSEAGATE \n"
             "[NONTARGET_LIST]\nSEAGATE \nST-BAD          \n");
  auto t = NonTargetTable::from_hddt(r.p->paths.hddt);
  ASSERT_EQ(t.pairs.size(), 1u);
  EXPECT_TRUE(check_identifier(*r.p, "SEAGATE", "ST-BAD", t).nontarget);
  EXPECT_TRUE(NonTargetTable::from_hddt(r.tree.data + "/none").pairs.empty());
}

TEST(AuxDump, ListsSixteenBytesALineWithPrintableCharacters) {
  Rig r;
  r.p->entry_cmd |= kDebugBit;
  // Twenty bytes, "A" to "T", make one full line of sixteen and a last line of four.
  unsigned char block[20];
  for (int i = 0; i < 20; ++i) block[i] = static_cast<unsigned char>(0x41 + i);
  // The bytes 0x00 and 0x7f lie on either side of the printable range; both must show as dots
  // while their hex digits stay.
  block[3] = 0x00;
  block[4] = 0x7f;
  pdump(*r.p, block, sizeof block);
  std::string log = dbg(r);
  EXPECT_TRUE(has(log, ",D1900,patrol          ,<dump information> address: ")) << log;
  // The size is printed in hexadecimal: 20 bytes are 0x14.
  EXPECT_TRUE(has(log, " size: 00000014\n")) << log;
  EXPECT_TRUE(has(log,
                  ",D1910,patrol          , [00000000]: 41424300 7f464748 494a4b4c 4d4e4f50 "
                  "ABC..FGHIJKLMNOP\n"))
      << log;
  // The short last line: missing bytes as zeros, only the present ones as characters.
  EXPECT_TRUE(has(log, " [00000010]: 51525354 00000000 00000000 00000000 QRST\n")) << log;
  // Two separators are expected, one ahead of the header line and one more later; searching from
  // first + 1 keeps the same one from being counted twice.
  size_t first = log.find(",D1999,");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find(",D1999,", first + 1), std::string::npos);  // a closing separator
  EXPECT_LT(first, log.find(",D1900,"));

  Rig quiet;  // not in debug mode: nothing
  pdump(*quiet.p, block, sizeof block);
  EXPECT_EQ(*quiet.p->log_buffer("pat_dbg"), "");
}

TEST(AuxEvidence, CopiesEveryLineWithoutCrLfAndKeepsThePosition) {
  Rig r;
  // One line with CR LF, one with LF, an empty one and a last one without a line end: each counts,
  // which gives 4.
  std::string path = r.tree.put(r.tree.data, "pat_env0.ini", "[A]\r\nON\n\nlast");
  qlx::sys::UniqueFile f(std::fopen(path.c_str(), "r"));
  ASSERT_TRUE(f);
  char buf[8];
  // Reading "[A]\r\n" moves the stream to offset 5. The copy must still start at the beginning of
  // the file and then return to that offset, since a caller may be in the middle of reading.
  ASSERT_TRUE(std::fgets(buf, sizeof buf, f.get()));
  long pos = std::ftell(f.get());
  EXPECT_EQ(datafile_evidence(*r.p, f.get(), "pat_env0.ini"), 4);
  EXPECT_EQ(std::ftell(f.get()), pos);
  std::string t = trc(r);
  const char* expected[] = {",L1998,patrol          ,--------[ pat_env0.ini ]--------\n",
                            ",L1000,patrol          ,[A]\n",
                            ",L1000,patrol          ,ON\n",
                            ",L1000,patrol          ,\n",
                            ",L1000,patrol          ,last\n",
                            ",L1999,patrol          ,--------------------------------\n"};
  size_t at = 0;
  // Each search starts just past the start of the previous find, so the lines must appear in this
  // order and not merely be present.
  for (const char* e : expected) {
    size_t found = t.find(e, at);
    ASSERT_NE(found, std::string::npos) << e << "\n" << t;
    at = found + 1;
  }
  EXPECT_EQ(datafile_evidence(*r.p, nullptr, "x"), -1);
}

TEST(AuxBound, RoundsUpToTheUnit) {
  struct Case {
    // Zero stays zero, and a unit of 0 returns the value as it is instead of dividing by it. The
    // last case needs 64 bits: 0xFFFFFFFF rounds up to 0x100000000, which would wrap to 0 in 32
    // bits.
    uint64_t value, unit, expect;
  } cases[] = {{0, 8, 0},
               {1, 8, 8},
               {8, 8, 8},
               {9, 8, 16},
               {1000, 512, 1024},
               {7, 0, 7},
               {0xFFFFFFFFULL, 0x1000, 0x100000000ULL}};
  for (const auto& c : cases)
    EXPECT_EQ(bound(c.value, c.unit), c.expect) << c.value << "/" << c.unit;
}

TEST(AuxPriority, ChangesTheNiceValue) {
  errno = 0;
  int before = getpriority(PRIO_PROCESS, 0);
  // The argument is a step, not a target value, and 19 is the highest nice value, hence the min.
  // The step is not undone, so the rest of this test process runs at the new value.
  ASSERT_EQ(set_priority(1), 0);
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), std::min(before + 1, 19));
  // Root may lower the value, so the refusal can only be expected for other users.
  if (geteuid() != 0) {
    EXPECT_EQ(set_priority(-5), -1);  // lowering needs privilege
  }
}

TEST(AuxCpu, MaskFromIdentificationWordsAndApicTable) {
  Rig r;
  r.p->entry_cmd |= kDebugBit;
  CpuIdWords saved{0x11, 0x2, 0xf3, 0x0};
  auto words = get_cpu_id(saved);
  EXPECT_EQ(words, saved);
  // Each word gives its low four bits, the first word lowest: 1, 2, 3 and 0 make 0x0321, and the
  // upper digits of 0x11 and 0xf3 drop out.
  EXPECT_EQ(conv_type_1(*r.p, words), 0x0321);
  std::string log = dbg(r);
  EXPECT_TRUE(has(log, "Trace in.  function [ conv_type_1 ] ( O )")) << log;
  EXPECT_TRUE(has(log, ",D1998,patrol          ,----- set mask:0x00000321 -----\n")) << log;
  EXPECT_TRUE(has(log, "Trace out. function [ conv_type_1 ] ( O )")) << log;

  uint16_t mask = 0;
  EXPECT_EQ(check_apic_conv(*r.p, r.tree.data, mask), -1);
  EXPECT_TRUE(has(trc(r), ",T1101,patrol          ,apicconv.txt not found\n")) << trc(r);
  // The file exists but has no usable line: text, three numbers instead of two, and a second
  // number too large for a 16-bit mask. That fails like a missing file, with another message, and
  // leaves the mask alone.
  r.tree.put(r.tree.data, "apicconv.txt", "garbage\n1 2 3\n0 99\n");
  EXPECT_EQ(check_apic_conv(*r.p, r.tree.data, mask), -1);
  EXPECT_TRUE(has(trc(r), "[SMBIOS] Additional CPU Properties (Type 190, SubType 02h) not found"));
  EXPECT_EQ(mask, 0);
  r.tree.put(r.tree.data, "apicconv.txt", "0 0\n6 3\nbad\n14 15\n");
  // The second number of a line is the bit to set: 0, 3 and 15 give 0x8009, added to the 0x0100
  // already there. The line "bad" is skipped without failing the call.
  mask = 0x0100;
  EXPECT_EQ(check_apic_conv(*r.p, r.tree.data, mask), 0);
  EXPECT_EQ(mask, 0x8109);
}

TEST(AuxCpu, SimultaneousCountOutsideItsRangeTakesTheDefault) {
  Rig r;
  // The arguments are the value, its upper limit and the default. The lower limit is 1, so 0 and 5
  // are both refused, each with one event, while 2 passes silently.
  EXPECT_EQ(check_cpu_list(*r.p, 2, 4, 1), 2);
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(check_cpu_list(*r.p, 0, 4, 1), 1);
  EXPECT_EQ(check_cpu_list(*r.p, 5, 4, 1), 1);
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0], "W2825:Invalid CPU Diag Simultaneously; the default value is used.\n");
  EXPECT_TRUE(has(trc(r), "value: 5, limits: 1 to 4"));
  EXPECT_EQ(exec_offline(*r.p), 0);
  EXPECT_EQ(cpuprobe_failed(*r.p), 0);
  EXPECT_TRUE(has(trc(r), "Trace out. function [ exec_offline ] ( O )"));
  EXPECT_TRUE(has(trc(r), "Trace in.  function [ cpuprobe_failed ] ( O )"));
}

class AuxTime : public ::testing::Test {
 protected:
  // Fixes the zone so that the expected texts do not depend on the machine. In TZ notation the
  // sign is reversed: "JST-9" is nine hours ahead of UTC, printed as +09:00.
  kit::ScopedEnv tz_{"TZ", "JST-9"};
  static time_t local(int y, int mo, int d, int h, int mi, int s) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
  }
  std::string old_tz_;
  bool had_tz_ = false;
};

TEST_F(AuxTime, YearsStampsAndIsoTexts) {
  time_t now = local(2026, 1, 10, 12, 0, 0);
  EXPECT_EQ(conv_time_utcdate(now), "2026-01-10T12:00:00+09:00");
  struct YearCase {
    // The stamps have no year; the result is the latest year that does not put the stamp after
    // now. Noon exactly is still 2026, one second later falls back to 2025. An unknown month or a
    // missing time gives -1.
    const char* stamp;
    int year;
  } years[] = {{"Jan 10 11:59:59", 2026},
               {"Jan 10 12:00:00", 2026},
               {"Jan 10 12:00:01", 2025},
               {"Dec 31 23:00:00", 2025},
               {"Jan  1 00:00:00", 2026},
               {"Xyz 1 00:00:00", -1},
               {"Jan 10", -1}};
  for (const auto& c : years) EXPECT_EQ(set_year_value(c.stamp, now), c.year) << c.stamp;
  EXPECT_EQ(conv_date_time("Mar  5   10:20:30   2024"), local(2024, 3, 5, 10, 20, 30));
  EXPECT_EQ(conv_date_time("Mar 5 10:20:30"), -1);  // no year
  EXPECT_EQ(conv_date_time("garbage"), -1);
  EXPECT_EQ(get_systime_messages("Dec 31 23:59:59 host kernel: sda: error", now),
            local(2025, 12, 31, 23, 59, 59));
  EXPECT_EQ(get_systime_messages("Jan  9 08:00:00 host x", now), local(2026, 1, 9, 8, 0, 0));
  EXPECT_EQ(get_systime_messages("not a stamp at all", now), -1);
}

TEST(AuxAnaTrace, OpensPurgesAndWritesAtTheEnd) {
  kit::QlxTree tree;
  AnaTrace t;
  EXPECT_EQ(t.inttrace(""), -1);
  ASSERT_EQ(t.inttrace(tree.log), 0);
  t.trace().printf("first line\n");
  // The file is read only after endtrace, which is when the text must have reached it; a later
  // printf has to fail with -1.
  t.endtrace();
  EXPECT_TRUE(has(kit::read_file(tree.log + "/ana_io.trc"), "first line"));
  EXPECT_EQ(t.trace().printf("after the end\n"), -1);
}

TEST(AuxExtension, HighestNumberedGeneration) {
  kit::QlxTree tree;
  std::string base = tree.log + "/pat_log";
  EXPECT_EQ(check_extention_count(base), -1);
  // Suffixes compare as numbers, so 11 beats 2. "x" and "3b" are not wholly numeric, and the
  // higher 40 and 50 belong to other base names, so none of them may win.
  for (const char* n : {"pat_log.0", "pat_log.2", "pat_log.11", "pat_log.x", "pat_log.3b",
                        "pat_logs.40", "other.50"})
    tree.put(tree.log, n, "");
  EXPECT_EQ(check_extention_count(base), 11);
  EXPECT_EQ(check_extention_count(tree.log + "/missing_dir/x"), -1);
}

}  // namespace
