// The classification dictionary and the classified analysis file: layouts, round trips,
// checks and the ring of findings.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logscan/analysis_file.h"
#include "tests/kit/kit.h"

namespace {

using namespace qlx::analysis;

// Event 123 is in the image twice with different values, so the lookups below show which record is
// used. Three records make 64 + 192 = 256 bytes.
TEST(Dictionary, LayoutAndLookups) {
  std::string img = make_dictionary({{123, 0, 7}, {456, 1, 12}, {123, 1, 99}});
  ASSERT_EQ(img.size(), 64u + 3 * 64u);
  // MBCount at 44, event id at 8, log type at 16, message at 36 of each record.
  EXPECT_EQ(static_cast<unsigned char>(img[44]), 3);
  EXPECT_EQ(static_cast<unsigned char>(img[64 + 8]), 123);
  // Record i, from 0, starts at 64 + 64 * i, so this is byte 144, the log type of the second
  // record.
  EXPECT_EQ(static_cast<unsigned char>(img[64 + 64 + 16]), 1);
  EXPECT_EQ(static_cast<unsigned char>(img[64 + 36]), 7);
  auto d = Dictionary::parse(img);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->count(), 3);
  ASSERT_NE(d->find(123), nullptr);
  EXPECT_EQ(d->find(123)->log_type, 1);  // the last equal record wins
  EXPECT_EQ(d->find(123)->message, 99);
  EXPECT_EQ(d->find(456)->message, 12);
  EXPECT_EQ(d->find(789), nullptr);
}

// Parsing has three outcomes: no dictionary when even the 64-byte header is short, a partial one
// that holds the whole records present, and a complete one.
TEST(Dictionary, Checks) {
  std::string good = make_dictionary({{1, 0, 1}, {2, 0, 2}});
  std::string negative = good;
  // Byte 47 is the top byte of the little-endian count at 44 to 47, so 0x80 sets its sign bit.
  negative[47] = '\x80';  // MBCount < 0
  std::string big = good;
  big[44] = 3;  // announces more records than there are
  // In "one byte missing" the image has 191 bytes: the header, one whole record and 63 bytes of
  // the second. So one record is held although two are announced.
  struct Case {
    std::string name, image;
    bool ok;
    int count;      // records held
    bool complete;  // every announced record there
  } cases[] = {
      {"empty", "", false, 0, false},
      {"short header", std::string(63, '\0'), false, 0, false},
      {"count zero", std::string(64, '\0'), true, 0, true},
      {"count zero, trailing bytes", std::string(64 + 100, '\0'), true, 0, true},
      {"two records", good, true, 2, true},
      // Reading the records for an event fails at the missing one; the header alone is fine.
      {"one byte missing", good.substr(0, good.size() - 1), true, 1, false},
      {"count beyond the file", big, true, 2, false},
      // A negative count announces no record: nothing to read, nothing matches.
      {"negative count", negative, true, 0, true},
  };
  for (auto& c : cases) {
    auto d = Dictionary::parse(c.image);
    EXPECT_EQ(d.has_value(), c.ok) << c.name;
    if (d) {
      EXPECT_EQ(d->count(), c.count) << c.name;
      EXPECT_EQ(d->complete(), c.complete) << c.name;
    }
  }
  EXPECT_EQ(Dictionary::parse(negative)->find(1), nullptr);
  // Event 1 is in the first record, which is whole, so it is found although the second one is cut.
  EXPECT_NE(Dictionary::parse(good.substr(0, good.size() - 1))->find(1), nullptr);
  auto zero = Dictionary::parse(std::string(64, '\0'));
  EXPECT_EQ(zero->find(0), nullptr);  // MBCount 0: no event id matches
}

// One object goes through all three loads: a missing file gives Open, a good one None, and one of
// 10 bytes, shorter than the header, gives Read.
TEST(Dictionary, LoadFromFile) {
  kit::QlxTree tree;
  Dictionary d;
  EXPECT_EQ(d.load(tree.update + "/" + kDictionaryName), Dictionary::Error::Open);
  auto p = tree.put(tree.update, kDictionaryName, make_dictionary({{5, 1, 55}}));
  EXPECT_EQ(d.load(p), Dictionary::Error::None);
  EXPECT_EQ(d.find(5)->message, 55);
  tree.put(tree.update, kDictionaryName, std::string(10, 'x'));
  EXPECT_EQ(d.load(p), Dictionary::Error::Read);
}

TEST(ClassifiedLayout, HeaderRoundTripAndOffsets) {
  ClassifiedHeader h;
  h.analyzed_rec = 17;
  h.next_rec = 4000;
  h.update_time = 0x12345678;
  h.analyzed_line = 987654;
  h.first_line = "Jan  1 00:00:01 host kernel: hello\n";
  h.handover_tries = 2;
  uint8_t buf[kHeaderSize];
  // The filling makes a byte that encode() leaves untouched show up as 0xee, which the checks for
  // 0 below rely on.
  std::memset(buf, 0xee, sizeof buf);
  h.encode(buf);
  EXPECT_EQ(buf[0], 0x00);
  EXPECT_EQ(buf[2], 0x01);
  EXPECT_EQ(buf[3], 0x01);  // 0x01010000 little-endian
  EXPECT_EQ(buf[4], 17);
  // The next record number and the default maximum are both 4000, 0x0FA0, so offsets 8 and 12 each
  // hold 0xA0 and then 0x0F.
  EXPECT_EQ(buf[8] | buf[9] << 8, 4000);
  EXPECT_EQ(buf[12] | buf[13] << 8, 4000);
  EXPECT_EQ(buf[16], 0x78);
  EXPECT_EQ(buf[76], 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 77)), h.first_line);
  // Bytes that carry no value here, such as the two after each 16-bit number, have to be written
  // as 0.
  for (int i : {6, 7, 10, 11, 14, 15, 20, 50, 71}) EXPECT_EQ(buf[i], 0) << i;
  auto back = ClassifiedHeader::decode(buf);
  EXPECT_EQ(back.analyzed_rec, 17);
  EXPECT_EQ(back.next_rec, 4000);
  EXPECT_EQ(back.update_time, 0x12345678);
  EXPECT_EQ(back.analyzed_line, 987654);
  EXPECT_EQ(back.first_line, h.first_line);
  EXPECT_EQ(buf[36], 2);
  EXPECT_EQ(back.handover_tries, 2);
  EXPECT_TRUE(back.valid());

  // The first line keeps at most 255 characters.
  h.first_line = std::string(300, 'f');
  h.encode(buf);
  // The line starts at byte 77; 255 characters and the NUL take it to the end of the 333-byte
  // header.
  EXPECT_EQ(ClassifiedHeader::decode(buf).first_line.size(), 255u);

  EXPECT_EQ(record_offset(1), 333u);
  // Records are numbered from 1 and are 664 bytes long, so number 4000 starts at 2655669 and ends
  // at 2656333, exactly the file size.
  EXPECT_EQ(record_offset(4000), 333u + 3999u * 664u);
  EXPECT_EQ(kFileSize, 2656333u);
}

// The position handed over may be 0, in a fresh file, but the next position has to lie in 1 to
// 4000. The maximum is fixed: 3999 is refused even though the other fields would fit it.
TEST(ClassifiedLayout, HeaderChecks) {
  struct Case {
    const char* name;
    uint32_t version;
    int16_t analyzed, next, max;
    bool valid;
  } cases[] = {
      {"fresh", kVersion, 0, 1, 4000, true},
      {"wrapped", kVersion, 4000, 1, 4000, true},
      {"bad version", 0x01000000, 0, 1, 4000, false},
      {"bad max", kVersion, 0, 1, 3999, false},
      {"next 0", kVersion, 0, 0, 4000, false},
      {"next past max", kVersion, 0, 4001, 4000, false},
      {"negative analyzed", kVersion, -1, 1, 4000, false},
  };
  for (auto& c : cases) {
    ClassifiedHeader h;
    h.version = c.version;
    h.analyzed_rec = c.analyzed;
    h.next_rec = c.next;
    h.max_rec = c.max;
    EXPECT_EQ(h.valid(), c.valid) << c.name;
  }
}

// Checks raw offsets as well as the round trip, since an encode() and decode() that were wrong in
// the same way would still agree with each other.
TEST(ClassifiedLayout, RecordRoundTrip) {
  ClassifiedRecord r;
  r.group_count = 3;
  r.kind = 'W';
  r.flags = kRemoved;
  r.time = 1700000000;
  r.unit = "ABC;SB#2-ABC#1";
  r.message = "I0042";
  r.event_id = 123;
  r.line = "Jan  2 03:04:05 host ZNPKqag: ERR 123 SB#2-ABC#1 text";
  uint8_t buf[kRecordSize];
  r.encode(buf);
  EXPECT_EQ(buf[0], 3);
  EXPECT_EQ(buf[2], 'W');
  EXPECT_EQ(buf[3], 0x80);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 8)), r.unit);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 136)), "I0042");
  EXPECT_EQ(buf[148], 123);
  // The line is the last field: 152 + 512 bytes make up the 664 of a record.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 152)), r.line);
  auto b = ClassifiedRecord::decode(buf);
  EXPECT_EQ(b.group_count, 3);
  EXPECT_EQ(b.kind, 'W');
  EXPECT_EQ(b.flags, kRemoved);
  EXPECT_EQ(b.time, 1700000000);
  EXPECT_EQ(b.unit, r.unit);
  EXPECT_EQ(b.message, r.message);
  EXPECT_EQ(b.event_id, 123);
  EXPECT_EQ(b.line, r.line);

  // Long texts are cut to their fields, always NUL-terminated.
  r.unit = std::string(200, 'u');
  r.line = std::string(600, 'l');
  r.encode(buf);
  b = ClassifiedRecord::decode(buf);
  // One byte of each field is kept for the NUL: 128 - 1 for the unit, 512 - 1 for the line.
  EXPECT_EQ(b.unit.size(), 127u);
  EXPECT_EQ(b.line.size(), 511u);
  // A field without NUL (a foreign file) is read no further than the field.
  std::memset(buf + 8, 'x', 128);
  // Bytes 8 to 135 are all 'x' now, so decode() returns 128 characters, one more than encode()
  // would ever store, and stops before the message at 136.
  EXPECT_EQ(ClassifiedRecord::decode(buf).unit, std::string(128, 'x'));
}

// The waiting records run from the one after analyzed_rec up to the one before next_rec, with 1
// following 4000. For 3998 and 2 that is 3999, 4000, 1. Nothing waits when next_rec directly
// follows analyzed_rec, so 4000 and 1 are as empty as the fresh 0 and 1.
TEST(Ring, WaitingRecords) {
  struct Case {
    int analyzed, next;
    std::vector<int> want;
  } cases[] = {
      {0, 1, {}},        {4000, 1, {}}, {5, 6, {}}, {0, 4, {1, 2, 3}}, {3998, 2, {3999, 4000, 1}},
      {4000, 3, {1, 2}}, {10, 10, {}},  // 3999 waiting: checked by count below
  };
  for (auto& c : cases) {
    ClassifiedHeader h;
    h.analyzed_rec = static_cast<int16_t>(c.analyzed);
    h.next_rec = static_cast<int16_t>(c.next);
    auto got = waiting_records(h);
    // From 11 to 4000 there are 3990 records and from 1 to 9 another 9, together 3999. That is the
    // most that can wait, because equal positions already mean a full ring.
    if (c.analyzed == 10) {
      EXPECT_EQ(got.size(), 3999u);
      EXPECT_EQ(got.front(), 11);
      EXPECT_EQ(got.back(), 9);
      continue;
    }
    EXPECT_EQ(got, c.want) << c.analyzed << "/" << c.next;
  }
}

TEST(Ring, AppendWrapsAndAdvancesHandedOverPosition) {
  ClassifiedHeader h;
  h.analyzed_rec = 3999;  // nothing waiting
  h.next_rec = 4000;
  int skipped = 0;
  // The slot returned is the one next_rec named before the call; next_rec then moves on, here from
  // 4000 to 1.
  EXPECT_EQ(append_slot(h, skipped), 4000);  // written at 333 + 3999*664
  EXPECT_EQ(h.next_rec, 1);
  EXPECT_EQ(skipped, 0);

  // Fill a fresh ring: 3999 waiting fit; the next one gives up the oldest waiting record
  // instead of making all of them look handed over.
  ClassifiedHeader r;
  // Uses slots 1 to 3999 and leaves next_rec at 4000 with analyzed_rec still 0.
  for (int i = 0; i < 3999; ++i) append_slot(r, skipped);
  EXPECT_EQ(skipped, 0);
  EXPECT_EQ(waiting_count(r), 3999);
  // Writing slot 4000 brings next_rec to 1, which together with analyzed_rec 0 would read as an
  // empty ring. So analyzed_rec moves to 1, giving up record 1, and 2 to 4000 remain waiting.
  EXPECT_EQ(append_slot(r, skipped), 4000);
  EXPECT_EQ(skipped, 1);
  EXPECT_EQ(waiting_count(r), 3999);
  EXPECT_EQ(r.analyzed_rec, 1);
  EXPECT_EQ(waiting_records(r).front(), 2);
  EXPECT_EQ(waiting_records(r).back(), 4000);
  // The ring is full, so each append gives up one more record. skipped is added to and not reset
  // by the call: 1 + 10 = 11.
  for (int i = 0; i < 10; ++i) append_slot(r, skipped);
  EXPECT_EQ(skipped, 11);
  EXPECT_EQ(waiting_count(r), 3999);

  ClassifiedHeader a;
  a.analyzed_rec = 3999;
  a.handover_tries = 2;
  advance_analyzed(a);
  EXPECT_EQ(a.analyzed_rec, 4000);
  EXPECT_EQ(a.handover_tries, 0);  // the next record's tries start anew
  advance_analyzed(a);
  // The position wraps from 4000 to 1 and not to 0, which stands only for a ring of which nothing
  // has been handed over.
  EXPECT_EQ(a.analyzed_rec, 1);
}

TEST(ClassifiedFileOnDisk, CreateReadWrite) {
  kit::QlxTree tree;
  const std::string path = tree.data + "/" + kClassifiedName;
  EXPECT_EQ(ClassifiedFile::create_if_missing(path), ClassifiedFile::Created::Created);
  // A second call reports the existing file; the content check below also shows that it still
  // holds the fresh image.
  EXPECT_EQ(ClassifiedFile::create_if_missing(path), ClassifiedFile::Created::Existed);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(kFileSize));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(kit::read_file(path), ClassifiedFile::fresh_image());  // header and zero records
  // Only the file itself: the temporary copy is gone.
  EXPECT_EQ(kit::run({"/bin/sh", "-c", "ls " + tree.data + " | wc -l"}).out, "1\n");

  ClassifiedFile f;
  // The flag is true for f, which writes, and false for g below, which only reads.
  ASSERT_EQ(f.open(path, true), 0);
  ClassifiedHeader h;
  ASSERT_TRUE(f.read_header(h));
  EXPECT_TRUE(h.valid());
  EXPECT_EQ(h.analyzed_rec, 0);
  EXPECT_EQ(h.next_rec, 1);
  ClassifiedRecord r;
  r.kind = 'E';
  r.unit = "IOU;IOU#0";
  r.line = "line";
  // 4000 is the last valid number. The calls with 0 and 4001 below have to fail, or they would
  // touch bytes outside the records.
  ASSERT_TRUE(f.write_record(4000, r));
  ClassifiedRecord back;
  ASSERT_TRUE(f.read_record(4000, back));
  EXPECT_EQ(back.unit, "IOU;IOU#0");
  EXPECT_FALSE(f.read_record(0, back));
  EXPECT_FALSE(f.write_record(4001, r));
  EXPECT_EQ(f.size(), static_cast<long long>(kFileSize));  // nothing written past the end
  h.next_rec = 2;
  ASSERT_TRUE(f.write_header(h));
  ClassifiedFile g;
  ASSERT_EQ(g.open(path, false), 0);
  ClassifiedHeader h2;
  ASSERT_TRUE(g.read_header(h2));
  // g is a second handle on the same path, so the new value has reached the file and not just f.
  EXPECT_EQ(h2.next_rec, 2);

  // A truncated file reads short.
  ASSERT_EQ(::truncate(path.c_str(), 400), 0);
  // 400 bytes hold the 333 of the header and only 67 of the 664 of record 1, so the read has to
  // fail and not return a partial record.
  EXPECT_FALSE(g.read_record(1, back));
  EXPECT_EQ(ClassifiedFile::create_if_missing(tree.data + "/nodir/x"),
            ClassifiedFile::Created::Failed);
}

// Both holders are in one process with the file opened twice, so the lock has to work between open
// files. A classic fcntl lock, which belongs to the process, would not keep b out.
TEST(ClassifiedFileOnDisk, LockExcludesOtherHolders) {
  kit::QlxTree tree;
  const std::string path = tree.data + "/" + kClassifiedName;
  ASSERT_EQ(ClassifiedFile::create_if_missing(path), ClassifiedFile::Created::Created);
  ClassifiedFile a, b;
  ASSERT_EQ(a.open(path, true), 0);
  ASSERT_EQ(b.open(path, true), 0);
  ASSERT_TRUE(a.lock());
  std::atomic<bool> got{false};
  std::thread t([&] {
    ClassifiedFile::Guard g(b);
    // Reached only once the guard's constructor has returned, so got stays false as long as the
    // thread waits for the lock.
    got = g.ok();
  });
  // Gives the thread time to reach the lock; without exclusion got would normally be true by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(got.load());
  // Has to come before the join: the thread waits for this lock, so joining first would never
  // return.
  a.unlock();
  t.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
