// trendshow: the CSV reader in process (modes, markers, accumulation, the ring, chunks,
// failures) and the program end to end (head line, replies, exit codes, events).
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/kit/scoped_env.h"
#include "tests/trend/trend_fixture.h"
#include "trend/statistics.h"
#include "trend/trendshow.h"

namespace {

using namespace qlx::stats;
using qlx::trend::CsvState;
using qlx::trend::get_statistics_csv_data;
using qlx::trend::local_stamp;
using trendtest::TrendTest;
using namespace std::chrono_literals;

// Expected stamps are built under the TZ in force in the test process, so the expected rows need
// no fixed zone.
std::string S(uint32_t t) { return local_stamp(static_cast<time_t>(t)); }

// Two ways to read the same file tree: csv() calls the reader in this process, where result codes
// and chunk limits can be checked, and show() runs the built program, where the exit code and the
// printed reply can be checked.
class ShowTest : public TrendTest {
 protected:
  // The reader called as trendshow calls it, chunks joined; the last result.
  int csv(const std::string& dev, const std::string& location, std::string& out,
          int* calls = nullptr, size_t size = qlx::trend::kCsvChunk) {
    const std::string h = head_path(dev), d = data_path(dev);
    // A fresh state for each csv() call makes it a run of its own, so a test can change the files
    // between two calls and see the change. Within one call the state carries the position from
    // chunk to chunk.
    CsvState st;
    out.clear();
    int n = 0;
    for (;;) {
      // A new string on each pass, so the size check below measures the text of this call alone.
      std::string chunk;
      int r = get_statistics_csv_data(*frame, h.c_str(), d.c_str(), st.resume, st.end,
                                      location.c_str(), &chunk, size, &st);
      ++n;
      EXPECT_LT(chunk.size(), size);
      out += chunk;
      // The cap ends the loop if the reader never leaves kCsvFull. The caller then gets kCsvFull
      // back, so its check against 0 fails instead of the test hanging.
      if (r != qlx::trend::kCsvFull || n > 2000) {
        if (calls) *calls = n;
        return r;
      }
    }
  }
  kit::RunResult show(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kit::program("trendshow")};
    argv.insert(argv.end(), args.begin(), args.end());
    kit::RunOptions o;
    o.env = tree.env();
    // A program that hangs ends at the deadline and is reported through timed_out.
    o.deadline = 20s;
    return kit::run(argv, o);
  }
};

TEST(LocalStamp, StandardOffset) {
  // POSIX TZ strings count hours west of Greenwich, so JST-9 lies nine hours ahead of UTC and the
  // epoch shows as 09:00.
  kit::ScopedEnv tz("TZ", "JST-9");
  EXPECT_EQ(local_stamp(0), "1970-01-01T09:00:00+09:00");
  tz.set("UTC0");
  // 86399 is 23 * 3600 + 59 * 60 + 59, the last second before the date changes.
  EXPECT_EQ(local_stamp(86399), "1970-01-01T23:59:59+00:00");
  // In summer the clock shows daylight-saving time; the offset stays the standard one.
  tz.set("EST5EDT,M3.2.0,M11.1.0");
  // Daylight-saving time is UTC-4, so 12:00 UTC shows as 08:00, while the suffix is still the
  // -05:00 of EST5.
  EXPECT_EQ(local_stamp(1751371200), "2025-07-01T08:00:00-05:00");  // 12:00 UTC
}

TEST_F(ShowTest, AllPositionsWithMarkersAndLatePositions) {
  ASSERT_EQ(write("FAN;a,1\nFAN;b,2\n", 1000), 0);
  // Position c first appears here, so the row for 1000 has no sample for it and must show X in
  // that column.
  ASSERT_EQ(write("FAN;a,-3\nFAN;b,E\nFAN;c,5\n", 2000), 0);
  ASSERT_EQ(write("FAN;a,C\nFAN;b,O\nFAN;c,7\n", 3000), 0);
  std::string out;
  // FAN gets a column for each position, and the location passed has no effect on the text.
  ASSERT_EQ(csv("FAN", "ignored", out), 0);
  EXPECT_EQ(out, "item,Ixxxx:a,Ixxxx:b,Ixxxx:c\n" + S(1000) + ",1,2,X\n" + S(2000) + ",-3,E,5\n" +
                     S(3000) + ",C,X,7\n");
  // A sample of an unknown kind leaves the row out.
  DataImage d = data("FAN");
  // Rows count from 0 and slots from 1, so this is position b at stamp 2000. One unknown cell
  // removes the whole row, including the good samples of a and c.
  d.set_sample(1, 2, {0x08000000, 0});
  kit::write_file(data_path("FAN"), d.bytes());
  ASSERT_EQ(csv("FAN", "", out), 0);
  EXPECT_EQ(out, "item,Ixxxx:a,Ixxxx:b,Ixxxx:c\n" + S(1000) + ",1,2,X\n" + S(3000) + ",C,X,7\n");
}

// With one position a slot without a sample gives no row at all, where the table of all positions
// would show X: cpu has nothing at 2000, so its rows go from 1000 to 3000. A position that exists
// but has nothing to show gets a different code from one that is not there.
TEST_F(ShowTest, SinglePosition) {
  ASSERT_EQ(write("TEMP;cpu,40\nTEMP;sys,30\nTEMP;gone,O\n", 1000), 0);
  ASSERT_EQ(write("TEMP;sys,31\n", 2000), 0);
  ASSERT_EQ(write("TEMP;cpu,C\n", 3000), 0);
  std::string out;
  ASSERT_EQ(csv("TEMP", "cpu", out), 0);
  EXPECT_EQ(out, "item,Temperature\n" + S(1000) + ",40\n" + S(3000) + ",C\n");
  ASSERT_EQ(csv("TEMP", "sys", out), 0);
  EXPECT_EQ(out, "item,Temperature\n" + S(1000) + ",30\n" + S(2000) + ",31\n");
  EXPECT_EQ(csv("TEMP", "nosuch", out), qlx::trend::kCsvNoEntry);
  EXPECT_EQ(csv("TEMP", "gone", out), qlx::trend::kCsvNoSample);
}

// ACC and ACC2 receive the same samples, so the difference in output is accumulation alone. ACC
// shows 5, then 5 + 3 = 8; C clears the sum, and the next 4 starts again from zero.
TEST_F(ShowTest, Accumulation) {
  int t = 1000;
  for (const char* v : {"5", "3", "C", "4"}) {
    ASSERT_EQ(write(std::string("ACC;n,") + v + "\nACC2;n," + v + "\n", t), 0);
    t += 1000;
  }
  std::string out;
  ASSERT_EQ(csv("ACC", "n", out), 0);
  EXPECT_EQ(out, "item,Counter\n" + S(1000) + ",5\n" + S(2000) + ",8\n" + S(3000) + ",C\n" +
                     S(4000) + ",4\n");
  ASSERT_EQ(csv("ACC2", "n", out), 0);
  EXPECT_EQ(out, "item,Counter\n" + S(1000) + ",5\n" + S(2000) + ",3\n" + S(3000) + ",C\n" +
                     S(4000) + ",4\n");
}

// With ACCUMULATION ON and several positions each position has a running sum of its own; a
// slot without a sample shows the position's sum.
TEST_F(ShowTest, AccumulationKeepsOneSumPerPosition) {
  int t = 1000;
  for (const char* text : {"ACCALL;a,5\nACCALL;b,10\n", "ACCALL;a,3\n", "ACCALL;a,C\nACCALL;b,1\n",
                           "ACCALL;a,4\nACCALL;b,2\n"}) {
    ASSERT_EQ(write(text, t), 0);
    t += 1000;
  }
  // Position a runs 5, 5 + 3 = 8, C, 4. Position b has no sample at 2000 and repeats 10, then goes
  // to 10 + 1 = 11 and 11 + 2 = 13; the clear of a leaves it alone.
  const std::string want = "item,Ixxxx:a,Ixxxx:b\n" + S(1000) + ",5,10\n" + S(2000) + ",8,10\n" +
                           S(3000) + ",C,11\n" + S(4000) + ",4,13\n";
  std::string out;
  ASSERT_EQ(csv("ACCALL", "x", out), 0);
  EXPECT_EQ(out, want);
  // The same in chunks of one row: the sums go on across the calls.
  int calls = 0;
  // A row is a stamp of 25 characters plus 6 more, so 50 has room for one row but not two, and
  // four rows take at least four calls.
  ASSERT_EQ(csv("ACCALL", "x", out, &calls, 50), 0);
  EXPECT_EQ(out, want);
  EXPECT_GE(calls, 4);
}

// The files are read once per run: a writer that replaces them while the rows are being
// given out in chunks changes nothing of this run's reply.
TEST_F(ShowTest, OneRunShowsTheFilesAsTheFirstCallFoundThem) {
  ASSERT_EQ(write("FAN;a,1\nFAN;b,2\n", 1000), 0);
  for (int i = 2; i <= 40; ++i) ASSERT_EQ(write("FAN;a," + std::to_string(i) + "\n", 1000 * i), 0);
  // The reference text, read before the writer steps in.
  std::string whole;
  ASSERT_EQ(csv("FAN", "x", whole), 0);

  const std::string h = head_path("FAN"), d = data_path("FAN");
  CsvState st;
  std::string out, chunk;
  // The first call of a run passes 0 for both positions; later calls hand back st.resume and
  // st.end.
  int r = get_statistics_csv_data(*frame, h.c_str(), d.c_str(), 0, 0, "x", &chunk, 200, &st);
  // The run must still be unfinished here, or the write below would not fall between two calls.
  ASSERT_EQ(r, qlx::trend::kCsvFull);
  out += chunk;
  // This would add a row at 99000 and a column c, so reading the files again would show in the
  // comparison.
  ASSERT_EQ(write("FAN;a,-1\nFAN;b,-2\nFAN;c,-3\n", 99000), 0);  // a writer comes between
  for (int n = 0; r == qlx::trend::kCsvFull && n < 100; ++n) {
    // Emptied so that the append below adds only the text of this call.
    chunk.clear();
    r = get_statistics_csv_data(*frame, h.c_str(), d.c_str(), st.resume, st.end, "x", &chunk, 200,
                                &st);
    out += chunk;
  }
  EXPECT_EQ(r, 0);
  EXPECT_EQ(out, whole);
}

// A FIFO at a statistics file's name is refused without waiting: no statistics data.
TEST_F(ShowTest, SpecialFilesAreRefusedWithoutWaiting) {
  ASSERT_EQ(write("FAN;a,1\n", 1000), 0);
  for (const std::string& path : {head_path("FAN"), data_path("FAN")}) {
    // The content is put back at the end of each pass, so just one of the two files is a FIFO at a
    // time.
    const std::string saved = kit::read_file(path);
    // mkfifo fails if the name already exists.
    std::remove(path.c_str());
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    // A plain blocking open of a FIFO for reading waits until a writer comes, which here would
    // last until the deadline.
    auto r = show({"-olaunch", "-dFAN", "-lx"});
    EXPECT_FALSE(r.timed_out) << path;
    EXPECT_EQ(r.exit_code, 0) << path;
    EXPECT_EQ(r.out, "no statistics data\n") << path;
    EXPECT_TRUE(
        event_seen("E0521:The file opening error was detected.<<(File name:" + path + ")>>"))
        << path;
    // The FIFO has to go first, or the saved content would be written into it instead of into a
    // regular file.
    std::remove(path.c_str());
    kit::write_file(path, saved);
  }
}

TEST_F(ShowTest, AWrappedRingInChunks) {
  // This write creates both files with a in row 0 and b in row 1; the loop below then fills each
  // slot by hand.
  ASSERT_EQ(write("FAN;a,0\nFAN;b,0\n", 1), 0);
  HeadImage h = head("FAN");
  DataImage d = data("FAN");
  for (uint32_t s = 1; s <= kSlots; ++s) {
    h.set_stamp(s, 100000 + s);
    // The value equals the slot number, so the output shows directly which slot each row came
    // from.
    d.set_sample(0, s, {kKindValue, static_cast<int32_t>(s)});
    d.set_sample(1, s, {kKindError, 0});
  }
  h.set_current_slot(3);  // slot 3 is the oldest, slot 2 the newest
  kit::write_file(head_path("FAN"), h.bytes());
  kit::write_file(data_path("FAN"), d.bytes());
  std::string want = "item,Ixxxx:a,Ixxxx:b\n";
  for (uint32_t i = 0; i < kSlots; ++i) {
    // Walks from the oldest slot to the newest: i = 0 gives 3, i = 1497 gives 1500, i = 1498 wraps
    // to 1 and i = 1499 gives 2. Slots 1 and 2 hold the lowest stamps yet come last, so the order
    // follows the ring and not the stamps.
    uint32_t s = (i + 2) % kSlots + 1;
    want += S(100000 + s) + "," + std::to_string(s) + ",E\n";
  }
  std::string out;
  int calls = 0;
  ASSERT_EQ(csv("FAN", "", out, &calls), 0);
  EXPECT_EQ(out, want);
  EXPECT_GT(calls, 5);
  // A small buffer gives many chunks and the same text; accumulation is not counted twice
  // for a row that had to wait for the next chunk.
  ASSERT_EQ(csv("FAN", "", out, &calls, 200), 0);
  EXPECT_EQ(out, want);
  for (uint32_t s = 1; s <= 6; ++s) ASSERT_EQ(write("ACC;n,1\n", 1000 * s), 0);
  // A row takes 28 characters, so 60 has room for two at most and the six rows need several calls.
  ASSERT_EQ(csv("ACC", "n", out, &calls, 60), 0);
  EXPECT_GT(calls, 2);
  // Six samples of 1 must end at 6; a row added again after waiting for the next chunk would push
  // the sum higher.
  EXPECT_NE(out.find(S(6000) + ",6\n"), std::string::npos) << out;
}

TEST_F(ShowTest, MissingFilesAndBadArguments) {
  std::string out;
  EXPECT_EQ(csv("NOSUCH", "x", out), qlx::trend::kCsvMissing);
  EXPECT_NE(trace().find("[trendshow] Warning:Header file name was invalid. (file name:" +
                         head_path("NOSUCH") + ")\n"),
            std::string::npos);
  ASSERT_EQ(write("FAN;a,1\n", 1000), 0);
  // A head without its data file gives the same result as no files at all.
  std::remove(data_path("FAN").c_str());
  EXPECT_EQ(csv("FAN", "x", out), qlx::trend::kCsvMissing);

  CsvState st;
  std::string buf;
  const std::string h = head_path("FAN");
  // Each call from here on has one bad argument. Some codes are shared, -5 by both file names and
  // -7 by buffer and state, so the word in the event is what tells them apart.
  EXPECT_EQ(get_statistics_csv_data(*frame, nullptr, "d", 0, 0, "l", &buf, 10, &st), -5);
  EXPECT_TRUE(event_seen("E0536:Internal contradiction was detected.<<(Statistics head)>>"));
  EXPECT_EQ(get_statistics_csv_data(*frame, "h", nullptr, 0, 0, "l", &buf, 10, &st), -5);
  EXPECT_TRUE(event_seen("E0536:Internal contradiction was detected.<<(Statistics data)>>"));
  EXPECT_EQ(get_statistics_csv_data(*frame, "h", "d", 0, 0, nullptr, &buf, 10, &st), -6);
  EXPECT_TRUE(event_seen("E0536:Internal contradiction was detected.<<(Location name)>>"));
  EXPECT_EQ(get_statistics_csv_data(*frame, "h", "d", 0, 0, "l", nullptr, 10, &st), -7);
  EXPECT_TRUE(event_seen("E0536:Internal contradiction was detected.<<(Buffer address)>>"));
  EXPECT_EQ(get_statistics_csv_data(*frame, "h", "d", 0, 0, "l", &buf, 10, nullptr), -7);
  EXPECT_TRUE(event_seen("E0536:Internal contradiction was detected.<<(Structure address)>>"));
  // A bare file name with no directory in front is answered with -9.
  EXPECT_EQ(get_statistics_csv_data(*frame, "FAN_statistics_head", "d", 0, 0, "l", &buf, 10, &st),
            -9);
  EXPECT_TRUE(event_seen("E0536:Internal contradiction was detected.<<(File name)>>"));
  // A head cut short.
  kit::write_file(h, kit::read_file(h).substr(0, 100));
  EXPECT_EQ(get_statistics_csv_data(*frame, h.c_str(), "d", 0, 0, "l", &buf, 4096, &st), -9);
  EXPECT_TRUE(event_seen("E0523:The file read error was detected.<<(File name:Unknown)>>"));
}

TEST_F(ShowTest, ProgramPrintsTheHeadLineAndTheCsv) {
  ASSERT_EQ(write("FAN;a,1\nFAN;b,2\n", 1000), 0);
  ASSERT_EQ(write("FAN;a,3\n", 2000), 0);
  auto r = show({"-olaunch", "-dFAN", "-lx"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string stamp =
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m,
                                std::regex("^HEAD FAN from (" + stamp + ") to (" + stamp + ")\n")))
      << r.out;
  // Both %s places of the configured head line receive the same stamp.
  EXPECT_EQ(m[1].str(), m[2].str());
  // m.length(0) is the length of the head line with its newline, so the rest is the CSV alone. S()
  // runs in the test process, so the match also needs the program to work in the same time zone.
  EXPECT_EQ(r.out.substr(m.length(0)),
            "item,Ixxxx:a,Ixxxx:b\n" + S(1000) + ",1,2\n" + S(2000) + ",3,X\n");
  EXPECT_NE(trace().find("[trendshow] Start:trendshow (args:"), std::string::npos);
  EXPECT_NE(trace().find("[trendshow] End:trendshow (code:0)\n\n"), std::string::npos);

  // Many rows: the head line once, then every chunk.
  ASSERT_EQ(write("DIMM_1BIT_SB0;d0,1\n", 1000), 0);
  HeadImage h = head("DIMM_1BIT_SB0");
  DataImage d = data("DIMM_1BIT_SB0");
  for (uint32_t s = 1; s <= 400; ++s) {
    h.set_stamp(s, s * 1000);
    d.set_sample(0, s, {kKindValue, 1});
  }
  // Slot 401 comes next after the filled ones. The slots from there to the end have no stamp and
  // must give no rows.
  h.set_current_slot(401);
  kit::write_file(head_path("DIMM_1BIT_SB0"), h.bytes());
  kit::write_file(data_path("DIMM_1BIT_SB0"), d.bytes());
  r = show({"-olaunch", "-dDIMM_1BIT_SB0", "-lx"});
  ASSERT_EQ(r.exit_code, 0);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(r.out.rfind("DIMM head\nitem,Ixxxx:d0\n", 0), 0u) << r.out.substr(0, 100);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2 + 400);
  // Each chunk is shorter than kCsvChunk, so a reply longer than two of them took at least three
  // calls.
  EXPECT_GT(r.out.size(), 2 * qlx::trend::kCsvChunk);
}

// A full device: 64 positions, every one of the 1500 slots stamped, the ring wrapped so that
// slot 701 is the oldest; samples of every kind from a fixed sequence, and three cells of an
// unknown kind (their rows are left out).
void write_full_ring(const std::string& head_path, const std::string& data_path,
                     const std::string& abbreviation) {
  HeadImage h = HeadImage::fresh(abbreviation);
  DataImage d;
  // Fixed seed and unsigned arithmetic, which wraps at 32 bits by definition, so the sequence is
  // the same on every platform. The digests in GoldenFullRing depend on it: another seed, or one
  // draw more or less, changes the data that follows.
  uint32_t x = 20240601;
  auto next = [&x] {
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so they are dropped.
    return x >> 8;
  };
  for (uint32_t i = 0; i < kMaxEntries; ++i)
    h.set_entry(i, {kEntryInUse, abbreviation, "pos." + std::to_string(i), i % 3, i});
  h.set_entries_in_use(kMaxEntries);
  h.set_next_entry(kMaxEntries + 1);
  h.set_current_slot(701);
  for (uint32_t s = 1; s <= kSlots; ++s) {
    // Slot 701 gets offset 0 and slot 700 gets 1499 * 600 seconds, so stamps rise in ring order.
    // Adding kSlots before subtracting 701 keeps the unsigned value from wrapping below zero for
    // small s.
    h.set_stamp(s, 1700000000u + ((s + kSlots - 701) % kSlots) * 600u);
    for (uint32_t row = 0; row < kMaxEntries; ++row) {
      // Out of 100 draws about 70 give a value from -100000 to 100000, 8 an error, 6 a clear and 6
      // the other kind; the last 10 leave the sample as it is constructed. Only a value takes a
      // second draw.
      const uint32_t r = next() % 100;
      Sample sample;
      if (r < 70)
        sample = {kKindValue, static_cast<int32_t>(next() % 200001) - 100000};
      else if (r < 78)
        sample = {kKindError, 0};
      else if (r < 84)
        sample = {kKindClear, 0};
      else if (r < 90)
        sample = {kKindOther, 0};
      d.set_sample(row, s, sample);
    }
  }
  // Must follow the fill loop, which would overwrite these cells. The rows are 5, 60 and 51, and
  // slot 700 is the newest, so the last row of the ring is among those left out.
  for (uint32_t s : {5u, 700u, 1203u}) d.set_sample(s % kMaxEntries, s, {0x08000000, 0});
  kit::write_file(head_path, h.bytes());
  kit::write_file(data_path, d.bytes());
}

// The program's whole reply for a full ring, pinned by its SHA-256 digest: every mode of the
// reader in many chunks, byte for byte as it always was.
TEST_F(ShowTest, GoldenFullRing) {
  tree.put(tree.config, "device_file",
           "[GOLD]\nCATEGORY=NONE\nSTATDATAHEAD=GOLD %s\n"
           "[GOLDONE]\nCATEGORY=Counter\nSTATDATAHEAD=ONE %s\n"
           "[GOLDACC]\nCATEGORY=Counter\nACCUMULATION=ON\nSTATDATAHEAD=ACC %s\n");
  // The devices cover all positions, one position, and one position with accumulation. The line
  // count includes the head line and the column line: 1499 is 2 + 1500 slots - 3 rows of an
  // unknown kind. The single positions have fewer rows, as slots with nothing to show for them are
  // skipped.
  struct Case {
    std::string dev, location, digest;
    size_t lines;
  } cases[] = {
      {"GOLD", "x", "52d1c6964d44ca3f8472d58549a12c8002a22a47cf521e0715954db20405a606", 1499},
      {"GOLDONE", "pos.17", "5f1f313652e213b11d88a3983c1a7dfd0428b70c5523e7c7989a54175909ce02",
       1259},
      {"GOLDACC", "pos.40", "a0389c341c2441d9ba636edd8dd22fca45d6b5030cde75bb92370735a8a8aa37",
       1262},
  };
  for (const Case& c : cases) {
    // The generator starts from its seed on each call, so the three devices hold the same samples
    // and differ only in their abbreviation.
    write_full_ring(head_path(c.dev), data_path(c.dev), c.dev);
    kit::RunOptions o;
    o.env = tree.env();
    // The digest covers the stamps as text, so the zone has to be fixed.
    o.env["TZ"] = "UTC0";
    o.deadline = 60s;
    auto r = kit::run({kit::program("trendshow"), "-olaunch", "-d" + c.dev, "-l" + c.location}, o);
    ASSERT_EQ(r.exit_code, 0) << c.dev;
    kit::RunOptions so;
    so.input = r.out;
    auto sum = kit::run({"/usr/bin/sha256sum"}, so);
    // sha256sum prints 64 hex digits and then the input's name, which is cut off here.
    const std::string digest = sum.out.substr(0, 64);
    const size_t lines = static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
    // A digest cannot show what differs, so on a mismatch the whole reply is kept for comparing.
    if (digest != c.digest) kit::write_file("/tmp/golden_" + c.dev + ".csv", r.out);
    EXPECT_EQ(digest, c.digest) << c.dev << ": the reply is in /tmp/golden_" << c.dev << ".csv";
    EXPECT_EQ(lines, c.lines) << c.dev;
    EXPECT_GT(r.out.size(), 8 * qlx::trend::kCsvChunk) << c.dev;
  }
}

TEST_F(ShowTest, ProgramReplies) {
  // Both devices have data, so the failing cases below fail for their arguments or configuration
  // and not for lack of files.
  ASSERT_EQ(write("FAN;a,1\nOTHER;a,1\n", 1000), 0);
  // Having nothing to show is no error and exits 0, while a bad call exits 1. The printed reply is
  // the same for both, so only the exit code and the event tell them apart. A device name with a
  // path in it is refused with the same word as a missing one.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string event;  // E0536 word, or empty
  } cases[] = {
      {{"-olaunch", "-dNOSUCH", "-lx"}, 0, ""},  // no statistics for the device
      {{"-olaunch", "-dTEMP", "-lx"}, 0, ""},    // no files either
      {{"-olaunch", "-lx"}, 1, "Device name"},   // no device
      {{"-olaunch", "-d../data/FAN", "-lx"}, 1, "Device name"},
      {{"-olaunch", "-dFAN"}, 1, "Location name"},          // no location
      {{"-dFAN", "-lx"}, 1, "Launch parameter"},            // not launched
      {{"-olaunch", "-dOTHER", "-lx"}, 1, "STATDATAHEAD"},  // no head line configured
  };
  for (const Case& c : cases) {
    auto r = show(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[1];
    EXPECT_EQ(r.out, "no statistics data\n") << c.args[1];
    // The cases that exit 0 name no event, and none is looked for.
    if (!c.event.empty()) {
      EXPECT_TRUE(event_seen("E0536:Internal contradiction was detected.<<(" + c.event + ")>>"))
          << c.event;
    }
  }
  kit::RunOptions o;
  o.env = tree.env();
  o.env.erase("QLX_config");
  auto r = kit::run({kit::program("trendshow"), "-olaunch", "-dFAN", "-lx"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "no statistics data\n");
  EXPECT_TRUE(event_seen("E0536:Internal contradiction was detected.<<(QLX_config)>>"));
  // Starts again from the full environment, so that QLX_data is the only variable absent in this
  // run.
  o.env = tree.env();
  o.env.erase("QLX_data");
  r = kit::run({kit::program("trendshow"), "-olaunch", "-dFAN", "-lx"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "no statistics data\n");
  EXPECT_TRUE(event_seen("E0536:Internal contradiction was detected.<<(QLX_data)>>"));
}

}  // namespace
