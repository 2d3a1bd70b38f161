// Test-program records: layout of every type, the writer through a slow pipe, and the reader's
// framing errors and size cap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include "testprog/record.h"

using namespace qlx::testprog;
using namespace std::chrono_literals;

namespace {

// Both ends are closed at most once, because -1 marks an end that is closed already. A test may
// close the write end early to give the reader its end of file. A thread that uses the pipe must
// be joined before the pipe goes out of scope.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    // An EXPECT, since gtest's ASSERT macros can't be used in a constructor.
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) close(r);
    closew();
  }
  void closew() {
    if (w >= 0) close(w);
    w = -1;
  }
};

// Writes data one byte at a time with pauses, then closes the write end.
std::thread slow_writer(Pipe& p, std::string data) {
  // The thread owns its copy of the data but holds the pipe by reference, so the caller has to
  // keep the pipe alive until the join.
  return std::thread([&p, data = std::move(data)] {
    for (char c : data) {
      ASSERT_EQ(write(p.w, &c, 1), 1);
      if (&c - data.data() < 200) std::this_thread::sleep_for(200us);
    }
    // Without this the reader would wait for more bytes and run into its deadline, and not see the
    // end of the stream.
    p.closew();
  });
}

}  // namespace

TEST(RecordLayout, HeaderAndPrefixAtFixedOffsets) {
  std::string rec = make_record(kLogRecord, 1, "diskprobe", " ", "body\n");
  ASSERT_EQ(rec.size(), 18u + 45u + 5u);
  // The count covers the 45-byte header and the body but not the 18-byte prefix itself: 45 + 5 =
  // 50 = 0x32.
  EXPECT_EQ(rec.substr(0, 18), "ONLPTL,0x00000032,");
  EXPECT_EQ(rec.substr(18, 45), "0x01,0x01,diskprobe       ,                ,\n");
  // Long names are cut to 16 characters.
  std::string cut = make_record(kLogRecord, 1, "a_very_long_program_name", " ", "x\n");
  // The program name starts after the prefix and two 5-character fields: 18 + 10 = 28.
  EXPECT_EQ(cut.substr(28, 16), "a_very_long_prog");
}

TEST(RecordLayout, BodiesOfEveryType) {
  // Tabs, line feeds and bytes outside ASCII are dropped from the text, and the body then adds its
  // own line feed. A log record therefore stays on one line.
  EXPECT_EQ(log_body(1, "00000", "26/12/17 15:21:19 123.456", "a\tb\nc\xc3\xa9"),
            "0x01,00000,26/12/17 15:21:19 123.456,abc\n");
  // An empty report is sent as a single blank, so the field isn't empty.
  EXPECT_EQ(status_body(4, 7, 0x1234, ""), "0x04,0x07,0x00001234, \n");
  EXPECT_EQ(status_body(1, 3, 0, "R\nS\n"), "0x01,0x03,0x00000000,R\nS\n\n");
  // The report's two line feeds plus the one the body adds. An empty report counts as one line.
  EXPECT_EQ(status_lines("R\nS\n"), 3);
  EXPECT_EQ(status_lines(""), 1);
  EXPECT_EQ(progress_body(10, 20, 50, 1, "I0399:<<x Pass=0>>"),
            "0x0000000a,0x00000014,0x32,0x01,I0399:<<x Pass=0>>\n");
  EXPECT_EQ(version_body(), "3.6.1-100407162353  \n");
  EXPECT_EQ(process_body(2), "0x00000002\n");
  // The question lines are joined by a line feed and counted together: 15 + 1 + 11 = 27 = 0x1b. An
  // answer ends at its first blank, so "No  x" becomes "No" with length 2. The next field is the
  // number of answers, with 0x80 added when the first argument is false: 0x82 here, 0x01 below.
  EXPECT_EQ(operator_body(false, {"Insert the disk", "then answer"}, {"Yes ", "No  x"}),
            "0x1b,\"Insert the disk\nthen answer\",0x82,0x03,\"Yes\",0x02,\"No\"\n");
  EXPECT_EQ(operator_body(true, {"Q"}, {"A"}), "0x01,\"Q\",0x01,0x01,\"A\"\n");
}

TEST(RecordLayout, NgStatusWithoutReportCountsBlankAndLineFeed) {
  // No descriptor is needed, because setup is the only method called on this writer.
  RecordWriter w(-1);
  std::string body = status_body(4, 7, 0, "");
  std::string rec = make_record(kStatusRecord, status_lines(""), "diskprobe", " ", body);
  // The 23 is the 21 characters of the three status fields plus the blank and the line feed that
  // stand for the empty report.
  EXPECT_EQ(rec.substr(7, 10), "0x00000044");  // 45 + 23
  EXPECT_EQ(rec.substr(rec.size() - 2), " \n");
  // Setup refuses an empty program name and an empty second name. This is why the tests pass a
  // blank where they have no second name.
  EXPECT_EQ(w.setup("", " "), -1);
  EXPECT_EQ(w.setup("p", ""), -1);
}

TEST(RecordRoundTrip, EveryTypeThroughOneBytePieces) {
  // Two pipes are used: sink catches what the writer sends, and p replays it to the reader byte by
  // byte. Nobody reads sink while the writer runs, so the output has to fit in the pipe's buffer,
  // which these short records do.
  Pipe p;
  Pipe sink;
  RecordWriter w(sink.w);
  ASSERT_EQ(w.setup("diskprobe", " "), 0);
  std::string report = "line one\nline two\n";
  // Collect what the writer produces, then feed it through the slow pipe.
  ASSERT_EQ(w.log(2, "E3390", "26/12/17 15:21:19 123.456", "text"), 0);
  ASSERT_EQ(w.status(4, 7, 0xfffffffe, report), 0);
  ASSERT_EQ(w.progress(1, 2, 3, 1, "I0399:<<Pass=0>>"), 0);
  // This type is sent through the general write call, with the line count and the finished body
  // given by the caller.
  ASSERT_EQ(w.write(kHddInfoRecord, 1, "0x00001000,0x0200,0x01,SERIAL0123456789,FW01\n"), 0);
  ASSERT_EQ(w.version(), 0);
  ASSERT_EQ(w.process(1), 0);
  ASSERT_EQ(w.operator_query(true, {"Q"}, {"A", "B"}), 0);
  // The collecting loop ends when read returns 0, which needs the write end closed first.
  sink.closew();
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = read(sink.r, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));

  std::thread t = slow_writer(p, all);
  RecordReader reader(p.r);
  std::vector<Record> got;
  for (;;) {
    ReadResult r = reader.read_for(10s);
    if (r.status == ReadStatus::End) break;
    ASSERT_EQ(r.status, ReadStatus::Ok) << r.detail;
    got.push_back(r.record);
  }
  t.join();
  ASSERT_EQ(got.size(), 7u);
  // The records were written in the order of their type numbers, 1 to 7, so this checks both the
  // types and the order.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(got[i].type, i + 1);
  EXPECT_EQ(got[0].body, "0x02,E3390,26/12/17 15:21:19 123.456,text\n");
  // Two report lines and the closing line feed, as status_lines counts them.
  EXPECT_EQ(got[1].lines, 3);
  EXPECT_EQ(got[1].body, "0x04,0x07,0xfffffffe,line one\nline two\n\n");
  EXPECT_EQ(got[1].program, "diskprobe       ");
  EXPECT_EQ(got[1].second, std::string(16, ' '));
  EXPECT_EQ(got[4].body, "3.6.1-100407162353  \n");
  EXPECT_EQ(got[5].body, "0x00000001\n");
  // The same stream split in one piece.
  ReadStatus rest;
  EXPECT_EQ(split_records(all, &rest).size(), 7u);
  EXPECT_EQ(rest, ReadStatus::End);
}

TEST(RecordReaderErrors, FramingErrors) {
  // Complete and valid: 18 + 45 + 11 bytes. The first two cases cut it, one inside the body and
  // one inside the prefix.
  std::string good = make_record(kProcessRecord, 1, "p", " ", "0x00000001\n");
  struct Case {
    const char* name;
    std::string stream;
  } cases[] = {
      {"truncated body", good.substr(0, good.size() - 3)},
      {"truncated prefix", good.substr(0, 10)},
      {"zero size", "ONLPTL,0x00000000,"},
      {"bad header", "ONLPTL,0x0000002e,0x01,0x01,too short header here.........\n"},
      {"bad type field", "ONLPTL,0x00000032,0xzz,0x01,p               ,                ,\nbody\n"},
  };
  for (const auto& c : cases) {
    Pipe p;
    ASSERT_EQ(write(p.w, c.stream.data(), c.stream.size()), static_cast<ssize_t>(c.stream.size()));
    // With the write end closed, a cut record is a framing error. If it stayed open, the reader
    // could still hope for the rest and would report a timeout.
    p.closew();
    RecordReader reader(p.r);
    EXPECT_EQ(reader.read_for(5s).status, ReadStatus::Framing) << c.name;
  }
}

TEST(RecordReaderErrors, SizeCapIsAFramingErrorWithoutReadingTheBody) {
  Pipe p;
  // Only the prefix is sent and the write end stays open. A reader that tried to fetch the body
  // would end in a timeout after 5 s, so the framing error shows that the size was judged first.
  std::string prefix = "ONLPTL,0x00100001,";  // 1 MiB + 1
  ASSERT_EQ(write(p.w, prefix.data(), prefix.size()), 18);
  RecordReader reader(p.r);
  ReadResult r = reader.read_for(5s);
  EXPECT_EQ(r.status, ReadStatus::Framing);
  EXPECT_NE(r.detail.find("limit"), std::string::npos);
  // Exactly 1 MiB is accepted.
  Pipe q;
  // The cap applies to the count in the prefix, which includes the 45-byte header, so this is the
  // longest body allowed.
  std::string body(kMaxRecordSize - 45, 'x');
  std::string rec = make_record(kLogRecord, 1, "p", " ", body);
  // The record is larger than a pipe's usual buffer, so writing it from this thread before reading
  // would block for good. The loop goes on after partial writes.
  std::thread t([&] {
    size_t off = 0;
    while (off < rec.size()) {
      ssize_t n = write(q.w, rec.data() + off, rec.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
    q.closew();
  });
  RecordReader big(q.r);
  ReadResult ok = big.read_for(10s);
  t.join();
  EXPECT_EQ(ok.status, ReadStatus::Ok) << ok.detail;
  EXPECT_EQ(ok.record.body.size(), body.size());
}

TEST(RecordReaderErrors, DeadlineAndStopFlag) {
  Pipe p;
  // 30 of the record's 74 bytes: the prefix is whole, but the header is cut. The write end stays
  // open, so the reader waits for the rest until its deadline.
  std::string part = make_record(kProcessRecord, 1, "p", " ", "0x00000001\n").substr(0, 30);
  ASSERT_EQ(write(p.w, part.data(), part.size()), 30);
  RecordReader reader(p.r);
  EXPECT_EQ(reader.read_for(200ms).status, ReadStatus::Timeout);
  volatile std::sig_atomic_t stop = 1;
  Pipe q;
  RecordReader r2(q.r);
  // The pipe is empty and open, and the flag is set before the call, so the read ends early and
  // not after 60 s. A stop is reported with the same status as a deadline.
  EXPECT_EQ(r2.read_for(60s, &stop).status, ReadStatus::Timeout);
}

// The marker search: where the next prefix stands, its byte count, and where a prefix may
// still begin when the bytes at hand end.
TEST(MarkerSearch, CheckPipedata) {
  struct Case {
    const char* name;
    std::string data;
    size_t from;
    std::optional<size_t> size;
    // After a hit, this is the first byte behind the prefix: 19 stray bytes + 18 = 37. Without a
    // hit, the bytes before it can be dropped. For "junk O" it is 5, since the O may begin a
    // marker whose rest hasn't arrived, and where nothing can begin a marker it is the length of
    // the data.
    size_t offset;  // after the call
  } cases[] = {
      {"at the start", "ONLPTL,0x0000002e,rest", 0, 0x2e, 18},
      {"after a stray line", "warning: disk slow\nONLPTL,0x00000030,", 0, 0x30, 37},
      {"from the offset on", "ONLPTL,0x00000001,ONLPTL,0x00000002,", 1, 2, 36},
      {"upper-case X", "ONLPTL,0X0000002E,", 0, 0x2e, 18},
      {"marker with a bad count", "ONLPTL,0x0000zz00,ONLPTL,0x00000040,", 0, 0x40, 36},
      {"marker without its comma", "ONLPTLx0x00000040,", 0, std::nullopt, 18},
      {"nothing", "no marker in here", 0, std::nullopt, 17},
      {"a prefix cut short", "junk ONLPTL,0x0000", 0, std::nullopt, 5},
      {"a lone O at the end", "junk O", 0, std::nullopt, 5},
      {"offset past the end", "ONLPTL,0x0000002e,", 40, std::nullopt, 18},
      {"empty", "", 0, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // The offset goes in as the start of the search and comes back as the result, so each case
    // works on a copy. A start past the end comes back as the data's length: 40 becomes 18.
    size_t off = c.from;
    EXPECT_EQ(check_pipedata(c.data, off), c.size) << c.name;
    EXPECT_EQ(off, c.offset) << c.name;
  }
}

// A reader that loses its frame searches for the next marker and goes on from there; what it
// passed over is told once, with the record that follows (or the end).
TEST(RecordReaderResync, StrayBytesBeforeARecordAreSkippedOnce) {
  const std::string ng = make_record(kStatusRecord, 1, "diskprobe", " ", status_body(4, 4, 0, ""));
  const std::string log = make_record(kLogRecord, 1, "diskprobe", " ", "0x01,00000,s,t\n");
  struct Case {
    const char* name;
    std::string stream;
    std::vector<int> types;       // the records read, in order
    // One entry longer than the types, because the last read returns no record but still tells
    // what it skipped. In "ONLONL" followed by a record, the search has to start again inside a
    // partial match and count exactly 6 bytes.
    std::vector<size_t> skipped;  // bytes skipped before each record, then before the end
    ReadStatus last;
  } cases[] = {
      {"a 21-byte warning line",
       "warning: slow disk 3\n" + ng,
       {kStatusRecord},
       {21, 0},
       ReadStatus::End},
      {"a short stray line",
       "x\n" + log + ng,
       {kLogRecord, kStatusRecord},
       {2, 0, 0},
       ReadStatus::End},
      {"a stray line between records",
       log + "oops: something\n" + ng,
       {kLogRecord, kStatusRecord},
       {0, 16, 0},
       ReadStatus::End},
      {"a broken marker, then a record",
       "ONLPTL,0x0000zz00,\n" + ng,
       {kStatusRecord},
       {19, 0},
       ReadStatus::End},
      {"marker starts inside the stray text",
       "ONLONL" + ng,
       {kStatusRecord},
       {6, 0},
       ReadStatus::End},
      {"garbage at the end", log + "bye\n", {kLogRecord}, {0, 4}, ReadStatus::End},
      {"only garbage", "nothing framed here\n", {}, {20}, ReadStatus::End},
      {"a cut prefix at the end", log + "ONLPTL,0x00", {kLogRecord}, {0, 0}, ReadStatus::Framing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    // Single-byte writes let a marker arrive in pieces, so the reader has to keep a possible
    // beginning and not drop it as stray text.
    std::thread t = slow_writer(p, c.stream);
    RecordReader reader(p.r);
    std::vector<int> types;
    std::vector<size_t> skipped;
    ReadResult r;
    for (;;) {
      r = reader.read_for(10s);
      // Stored before the status is checked, so that bytes skipped ahead of the end or an error
      // are counted too.
      skipped.push_back(r.skipped);
      if (r.status != ReadStatus::Ok) break;
      types.push_back(r.record.type);
    }
    t.join();
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(skipped, c.skipped);
    EXPECT_EQ(r.status, c.last) << r.detail;
  }
  // The first skipped bytes come with the result, for the reader's trace.
  Pipe p;
  const std::string stream = "warning: slow disk 3\n" + ng;
  ASSERT_EQ(write(p.w, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  p.closew();
  RecordReader reader(p.r);
  ReadResult r = reader.read_for(5s);
  ASSERT_EQ(r.status, ReadStatus::Ok) << r.detail;
  EXPECT_EQ(r.skipped_head, "warning: slow disk 3\n");
  EXPECT_EQ(r.record.body, "0x04,0x04,0x00000000, \n");
}

TEST(RecordReaderResync, TheSearchIsBounded) {
  // Writing to a pipe with no reader would otherwise kill the whole test process. With the signal
  // ignored, write fails and the loop below ends.
  std::signal(SIGPIPE, SIG_IGN);  // the reader stops reading before the writer ends
  Pipe p;
  std::thread t([&] {
    std::string junk(64 * 1024, 'j');
    // The limit lies more than one block above kMaxSkip, so the junk is enough to pass the
    // reader's bound. The loop advances by what write accepted, which may be less than a block.
    for (size_t sent = 0; sent <= kMaxSkip + junk.size();) {
      ssize_t n = write(p.w, junk.data(), junk.size());
      if (n <= 0) break;  // the reader gave up
      sent += static_cast<size_t>(n);
    }
    p.closew();
  });
  RecordReader reader(p.r);
  ReadResult r = reader.read_for(30s);
  EXPECT_EQ(r.status, ReadStatus::Framing);
  EXPECT_GT(r.skipped, kMaxSkip);
  // The sample is capped, so a long run of junk isn't all kept in the result.
  EXPECT_EQ(r.skipped_head, std::string(kSkipSampleMax, 'j'));
  ::close(p.r);
  // The read end is closed before the join because the writer may be blocked on a full pipe and
  // would then never finish. The -1 keeps the destructor from closing the descriptor a second
  // time.
  p.r = -1;
  t.join();
}

// A well-framed record of a type the protocol does not list is the reader's caller's to judge.
TEST(RecordReaderResync, UnknownTypesAreHandedOn) {
  Pipe p;
  std::string stream = make_record(9, 1, "p", " ", "x\n") + make_record(0, 1, "p", " ", "y\n") +
                       make_record(0x1ff, 3, "p", " ", "z\n");
  ASSERT_EQ(write(p.w, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  p.closew();
  RecordReader reader(p.r);
  // The types lie below and above the seven in use, and 0x1ff needs three hex digits, yet each
  // comes back unchanged with status Ok.
  for (int type : {9, 0, 0x1ff}) {
    ReadResult r = reader.read_for(5s);
    ASSERT_EQ(r.status, ReadStatus::Ok) << r.detail;
    EXPECT_EQ(r.record.type, type);
  }
  EXPECT_EQ(reader.read_for(5s).status, ReadStatus::End);
  ReadStatus rest;
  EXPECT_EQ(split_records(stream, &rest).size(), 3u);
  EXPECT_EQ(rest, ReadStatus::End);
  // split_records stays strict: a stray byte stops it.
  EXPECT_EQ(split_records("x" + stream, &rest).size(), 0u);
  // Unlike RecordReader, it doesn't search for the next marker: the three good records behind the
  // stray byte aren't returned.
  EXPECT_EQ(rest, ReadStatus::Framing);
}
