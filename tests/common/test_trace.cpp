// Trace files: rotation, size limits, the long-line cut, the buffered ring, the headers of
// every variant, the lock wait of the locking variants and qlxd's side file.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/lock.h"
#include "common/trace.h"
#include "tests/kit/kit.h"

namespace {

using qlx::Trace;
using qlx::TraceOptions;
namespace presets = qlx::trace_presets;
using Clock = std::chrono::steady_clock;

const char* kTime = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)";

std::string host() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  std::string h(buf);
  return h.substr(0, 64);
}

std::string pid() { return std::to_string(::getpid()); }

// Regex-quotes a literal text.
std::string quote(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

class TraceTest : public ::testing::Test {
 protected:
  kit::QlxTree tree;
  std::string path(const std::string& name) { return tree.log + "/" + name; }
  void SetUp() override { ::unsetenv("REMOTEHOST"); }
  void TearDown() override { ::unsetenv("REMOTEHOST"); }
};

TEST_F(TraceTest, RotationSkipsMissingGenerationsAndOverwritesTheOldest) {
  const std::string p = path("rot");
  kit::write_file(p, "live");
  kit::write_file(p + ".0", "g0");
  kit::write_file(p + ".2", "g2");  // ".1" missing
  Trace::rotate(p, 4);
  EXPECT_FALSE(kit::exists(p));
  EXPECT_EQ(kit::read_file(p + ".0"), "live");
  EXPECT_EQ(kit::read_file(p + ".1"), "g0");
  EXPECT_FALSE(kit::exists(p + ".2"));
  EXPECT_EQ(kit::read_file(p + ".3"), "g2");

  kit::write_file(p, "next");
  kit::write_file(p + ".2", "g2b");
  Trace::rotate(p, 4);  // ".3" is the oldest kept: overwritten by ".2"
  EXPECT_EQ(kit::read_file(p + ".3"), "g2b");
  EXPECT_EQ(kit::read_file(p + ".2"), "g0");
  EXPECT_EQ(kit::read_file(p + ".1"), "live");
  EXPECT_EQ(kit::read_file(p + ".0"), "next");
  EXPECT_FALSE(kit::exists(p + ".4"));

  Trace::mv_if_exist(p + ".9", p + ".0");  // missing source: nothing changes
  EXPECT_EQ(kit::read_file(p + ".0"), "next");
}

struct LimitCase {
  const char* name;
  TraceOptions opts;
  long long limit;
  int generations;
};

TEST_F(TraceTest, LimitExactlyKeepsOneByteMoreRotates) {
  const std::vector<LimitCase> cases = {
      {"uptimereport", presets::uptimereport(), 262144, 4},
      {"parts", presets::parts(), 65536, 6},
      {"buffered", presets::buffered(512, 5), 65536, 6},
      {"module_frame", presets::module_frame(4096, 5), 131072, 6},
      {"mrx", presets::mrx(1000, 3), 1000, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path(std::string("lim_") + c.name);
    kit::write_file(p, std::string(static_cast<size_t>(c.limit), 'a'));
    Trace t(p, c.opts);
    // One record onto the file (a flush of its own where the design needs one).
    auto put = [&](const char* text) {
      int rc = t.printf("%s\n", text);
      if (c.opts.design == TraceOptions::Design::Buffered && !c.opts.flush_each) rc |= t.flush();
      return rc;
    };
    ASSERT_EQ(put("first"), 0);
    EXPECT_FALSE(kit::exists(p + ".0"));
    std::string kept = kit::read_file(p);
    EXPECT_GT(kept.size(), static_cast<size_t>(c.limit));
    // Now one byte (or more) over the limit: rotated before the next record.
    ASSERT_EQ(put("second"), 0);
    EXPECT_EQ(kit::read_file(p + ".0"), kept);
    auto now = lines_of(kit::read_file(p));
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0].find("second"), std::string::npos);
    // The generation count: after enough rotations exactly ".0" .. ".<G-1>" exist.
    for (int i = 0; i < c.generations + 1; ++i) {
      kit::write_file(p, std::string(static_cast<size_t>(c.limit) + 1, 'b'));
      ASSERT_EQ(put("more"), 0);
    }
    EXPECT_TRUE(kit::exists(p + "." + std::to_string(c.generations - 1)));
    EXPECT_FALSE(kit::exists(p + "." + std::to_string(c.generations)));
  }
}

TEST_F(TraceTest, DirectLinesAreCutAt507WithEllipsis) {
  const std::string p = path("cut");
  Trace t(p, presets::uptimereport());  // the line is the time, a blank and the text
  const size_t prefix = 20;
  ASSERT_EQ(t.printf("%s\n", std::string(507 - prefix - 1, 'x').c_str()), 0);
  ASSERT_EQ(t.printf("%s\n", std::string(508 - prefix - 1, 'y').c_str()), 0);
  ASSERT_EQ(t.printf("%s\n", std::string(5000, 'z').c_str()), 0);
  auto text = kit::read_file(p);
  auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size() + 1, 507u);
  EXPECT_EQ(lines[0].substr(prefix), std::string(486, 'x'));
  EXPECT_EQ(lines[1].size() + 1, 511u);
  EXPECT_EQ(lines[1].substr(prefix), std::string(487, 'y') + "...");
  EXPECT_EQ(lines[2].size() + 1, 511u);
  EXPECT_EQ(lines[2].substr(507), "...");
  EXPECT_TRUE(std::regex_match(lines[0].substr(0, prefix), std::regex(std::string(kTime) + " ")));
}

TEST_F(TraceTest, BufferedRingKeepsTheNewestRecordsOldestFirst) {
  const std::string p = path("ring");
  Trace t(p, presets::buffered(512, 3));
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(t.printf("record %d\n", i), 0);
  EXPECT_FALSE(kit::exists(p));  // nothing written before the flush
  ASSERT_EQ(t.flush(), 0);
  auto lines = lines_of(kit::read_file(p));
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(lines[i].ends_with(":record " + std::to_string(i + 3))) << lines[i];
  ASSERT_EQ(t.flush(), 0);  // the ring was emptied
  EXPECT_EQ(lines_of(kit::read_file(p)).size(), 3u);

  t.printf("dropped\n");
  EXPECT_EQ(t.purge(), 0);
  t.printf("kept\n");
  ASSERT_EQ(t.flush(), 0);
  auto after = lines_of(kit::read_file(p));
  ASSERT_EQ(after.size(), 4u);
  EXPECT_TRUE(after[3].ends_with(":kept"));

  // A record stays within the slot: at most slot size - 1 characters.
  // A record cut to its slot still ends its line.
  Trace small(path("small"), presets::buffered(40, 2));
  small.printf("%s\n", std::string(100, 'q').c_str());
  small.printf("%s\n", std::string(100, 'r').c_str());
  small.flush();
  std::string cut = kit::read_file(path("small"));
  EXPECT_EQ(cut.size(), 78u);
  EXPECT_EQ(lines_of(cut).size(), 2u) << cut;
  EXPECT_EQ(cut[38], '\n');
  EXPECT_EQ(cut.back(), '\n');
}

TEST_F(TraceTest, NotInitialisedAndUnwritableFailQuietly) {
  Trace t;
  EXPECT_FALSE(t.initialised());
  EXPECT_EQ(t.printf("x\n"), -1);
  EXPECT_EQ(t.flush(), -1);
  EXPECT_EQ(t.purge(), -1);
  EXPECT_EQ(t.init("", presets::parts()), -1);

  Trace direct(tree.log + "/missing/dir/t", presets::cfgcompare());
  EXPECT_EQ(direct.printf("x\n"), -1);
  Trace buf(tree.log + "/missing/dir/b", presets::buffered(128, 2));
  EXPECT_EQ(buf.printf("x\n"), 0);
  EXPECT_EQ(buf.flush(), -1);  // the ring is kept for a later flush
  EXPECT_TRUE(buf.initialised());

  // The module frame switches its trace off when a flush fails.
  Trace frame(tree.log + "/missing/dir/f", presets::module_frame(256, 5));
  EXPECT_EQ(frame.printf("x\n"), -1);
  EXPECT_FALSE(frame.initialised());
  EXPECT_EQ(frame.printf("y\n"), -1);
}

struct HeaderCase {
  const char* name;
  TraceOptions opts;
  const char* remote;  // REMOTEHOST, or nullptr for unset
  std::string header;  // what follows the time and its blank
};

TEST_F(TraceTest, HeadersOfEveryVariant) {
  const std::string h = host(), me = pid();
  const std::vector<HeaderCase> cases = {
      {"buffered unset", presets::buffered(512, 4), nullptr, me + " " + h + " ():"},
      {"buffered set", presets::buffered(512, 4), "peer", me + " " + h + " (peer):"},
      {"module frame", presets::module_frame(512, 4), "peer", me + " " + h + ":"},
      {"pipeline", presets::pipeline(tree.temp + "/p.lock"), nullptr, me + " " + h + " ():"},
      {"diag unset", presets::diag(), nullptr, h + " (unknown); "},
      {"diag set", presets::diag(), "peer", h + " peer; "},
      {"parts unset", presets::parts(), nullptr, "(unknown); "},
      {"parts set", presets::parts(), "peer", "peer; "},
      {"cfgcompare", presets::cfgcompare(), "peer", h + "; "},
      {"snap unset", presets::snap(), nullptr, "(unknown) " + me + "; "},
      {"snap set", presets::snap(), "peer", "peer " + me + "; "},
      {"uptimereport", presets::uptimereport(), "peer", ""},
      {"mrx unset", presets::mrx(), nullptr, me + " " + h + " ():"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.remote)
      ::setenv("REMOTEHOST", c.remote, 1);
    else
      ::unsetenv("REMOTEHOST");
    const std::string p = path("hdr" + std::to_string(n++));
    Trace t(p, c.opts);
    ASSERT_EQ(t.printf("text %d\n", 7), 0);
    t.flush();
    std::string line = kit::read_file(p);
    EXPECT_TRUE(
        std::regex_match(line, std::regex(std::string(kTime) + " " + quote(c.header) + "text 7\n")))
        << line;
  }
  // qlxd: the thread id.
  Trace q(path("qlxd_log"), presets::qlxd(path("qlxd_logerr")));
  q.printf("hello\n");
  EXPECT_TRUE(std::regex_match(kit::read_file(path("qlxd_log")),
                               std::regex(std::string(kTime) + " thr:[0-9a-f]{8,} hello\n")));
  // The operation log of monitor reporting: no blank after the time.
  Trace op(path("oplog"), presets::mrx_oplog(1000, 3));
  op.printf("[mrx resource report] start\n");
  EXPECT_TRUE(
      std::regex_match(kit::read_file(path("oplog")),
                       std::regex(std::string(kTime) + R"(\[mrx resource report\] start\n)")));
}

TEST_F(TraceTest, LockingVariantDropsTheRecordWhenTheLockIsHeld) {
  const std::string p = path("diag_trace");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    int fd = qlx::lock_fd(p, 5);
    char c = fd >= 0 ? 'L' : 'E';
    (void)!::write(ready[1], &c, 1);
    ::sleep(3);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  TraceOptions o = presets::diag();
  ASSERT_TRUE(o.lock);
  o.lock_seconds = 1;  // the preset waits 5 s; the wait is the same, only shorter
  Trace t(p, o);
  auto t0 = Clock::now();
  EXPECT_EQ(t.printf("dropped\n"), -1);
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 15.0);  // generous: a loaded machine
  EXPECT_EQ(kit::read_file(p), "");
  int st = 0;
  ::waitpid(child, &st, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(t.printf("written\n"), 0);
  auto lines = lines_of(kit::read_file(p));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("written"));
}

TEST_F(TraceTest, PipelineFlushWaitsForItsLockFile) {
  const std::string p = path("devconf_refresh_trace.log"),
                    lk = tree.temp + "/devconf_refresh_trace.log";
  TraceOptions o = presets::pipeline(lk);
  EXPECT_EQ(o.slot_size, 2048u);
  EXPECT_EQ(o.slot_count, 5u);
  o.lock_seconds = 1;
  Trace t(p, o);
  t.printf("one\n");
  {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
      int fd = qlx::lock_fd(lk, 5);
      char c = fd >= 0 ? 'L' : 'E';
      (void)!::write(ready[1], &c, 1);
      ::sleep(2);
      ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');
    EXPECT_EQ(t.flush(), -1);  // the record stays in the ring
    EXPECT_FALSE(kit::exists(p));
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
  }
  t.printf("two\n");
  ASSERT_EQ(t.flush(), 0);
  auto lines = lines_of(kit::read_file(p));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("one"));
  EXPECT_TRUE(lines[1].ends_with("two"));
  EXPECT_TRUE(kit::exists(lk));  // the lock file is kept
}

TEST_F(TraceTest, QlxdSideFileAndTabs) {
  const std::string p = path("qlxd_log"), side = p + "err";
  Trace t(p, presets::qlxd(side));
  t.printf("Info:qlxd:started(pid=%d)\n", 42);
  t.printf("command:wait pid=%d status=%08x\n", 43, 0);
  t.printf("command:%s\n", "parts\tstatus");
  for (const char* w : {"Error", "fail", "Warn"}) t.printf("x %s y\n", w);
  t.printf("error warn info FAIL\n");  // exact case only
  auto trace = lines_of(kit::read_file(p));
  auto err = lines_of(kit::read_file(side));
  ASSERT_EQ(trace.size(), 7u);
  EXPECT_TRUE(trace[0].ends_with("Info:qlxd:started(pid=42)"));
  EXPECT_TRUE(trace[2].ends_with("command:parts status"));
  EXPECT_EQ(trace[2].find('\t'), std::string::npos);
  ASSERT_EQ(err.size(), 4u);
  EXPECT_EQ(err[0], trace[0]);
  EXPECT_TRUE(err[1].ends_with("x Error y"));
  EXPECT_TRUE(err[3].ends_with("x Warn y"));

  // A text kept out of the side file, held or not.
  t.print_main_only("Warning:comm:unsupported(\"Error:outside\")\n");
  t.hold();
  t.print_main_only("Warning:held outside text\n");
  t.release();
  trace = lines_of(kit::read_file(p));
  ASSERT_EQ(trace.size(), 9u);
  EXPECT_TRUE(trace[7].ends_with("Warning:comm:unsupported(\"Error:outside\")"));
  EXPECT_TRUE(trace[8].ends_with("Warning:held outside text"));
  EXPECT_EQ(lines_of(kit::read_file(side)).size(), 4u);

  // The side file rotates by the same rule.
  kit::write_file(side, std::string(262145, 'e'));
  t.printf("Warn again\n");
  EXPECT_EQ(kit::read_file(side + ".0").size(), 262145u);
  EXPECT_TRUE(kit::read_file(side).ends_with("Warn again\n"));
}

TEST_F(TraceTest, DebugSwitchWritesToStandardOutputOnly) {
  const std::string p = path("qlxd_log"), out = path("stdout.txt");
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    TraceOptions o = presets::qlxd(p + "err");
    o.to_stdout = true;
    Trace t(p, o);
    t.printf("Info:qlxd:started(pid=%d)\n", 1);
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(kit::read_file(out).ends_with("Info:qlxd:started(pid=1)\n"));
  EXPECT_FALSE(kit::exists(p));
  EXPECT_FALSE(kit::exists(p + "err"));
}

TEST_F(TraceTest, ProcessTraceForCStyleCallers) {
  const std::string p = path("pat_trc_log");
  ASSERT_EQ(qlx::trinit(p, presets::buffered(65536, 5)), 0);
  EXPECT_EQ(qlx::trprintf("[%s] Start.\n", "main"), 0);
  EXPECT_FALSE(kit::exists(p));
  EXPECT_EQ(qlx::trflush(), 0);
  EXPECT_TRUE(kit::read_file(p).ends_with("():[main] Start.\n"));
  EXPECT_EQ(&qlx::process_trace(), &qlx::process_trace());
  EXPECT_EQ(qlx::process_trace().path(), p);
}

TEST_F(TraceTest, MrxDebugTraceCutsTheMessageAndTheRecord) {
  const std::string p = path("mrx.trc");
  Trace t(p, presets::mrx(300, 3));
  t.printf("%s\n", std::string(2000, 'm').c_str());
  std::string rec = kit::read_file(p);
  EXPECT_EQ(rec.size(), 300u);
  EXPECT_EQ(rec.find("..."), std::string::npos);

  Trace wide(path("mrx2.trc"), presets::mrx(1 << 20, 3));
  wide.printf("%s\n", std::string(2000, 'm').c_str());
  std::string r2 = kit::read_file(path("mrx2.trc"));
  EXPECT_TRUE(r2.ends_with(":" + std::string(1022, 'm')));  // the message keeps 1022 characters
}

}  // namespace

namespace {

// Every generation of a trace, oldest first, as one text per file.
std::vector<std::string> generations(const std::string& p, int count) {
  std::vector<std::string> out;
  for (int g = count - 1; g >= 0; --g) out.push_back(kit::read_file(p + "." + std::to_string(g)));
  out.push_back(kit::read_file(p));
  return out;
}

// What a trace writes for `n` records, with or without holds every `batch` records.
void write_records(Trace& t, int n, int batch) {
  for (int i = 0; i < n; ++i) {
    if (batch > 0 && i % batch == 0) t.hold();
    t.printf("record %05d %s\n", i, std::string(i % 97, 'x').c_str());
    if (batch > 0 && (i % batch == batch - 1 || i == n - 1)) t.release();
  }
}

}  // namespace

// Held or not, a trace ends up with the same files: the records in order and rotated at the
// same records (the size is kept in memory while held).
TEST_F(TraceTest, HeldRecordsGiveTheSameFilesAsRecordsWrittenOneByOne) {
  TraceOptions o = presets::parts();  // a small limit: 65536, six generations
  o.header = TraceOptions::Header::None;
  const std::string plain = path("plain"), held = path("held");
  Trace a(plain, o), b(held, o);
  write_records(a, 6000, 0);
  write_records(b, 6000, 777);
  auto ga = generations(plain, o.generations), gb = generations(held, o.generations);
  ASSERT_FALSE(ga.front().empty()) << "the records did not fill every generation";
  ASSERT_EQ(ga.size(), gb.size());
  for (size_t i = 0; i < ga.size(); ++i) {
    // the time at the front of each record may differ by a second: compare without it
    auto la = lines_of(ga[i]), lb = lines_of(gb[i]);
    ASSERT_EQ(la.size(), lb.size()) << "generation " << i;
    for (size_t k = 0; k < la.size(); ++k) EXPECT_EQ(la[k].substr(20), lb[k].substr(20));
  }
}

TEST_F(TraceTest, AHoldCollectsEveryThreadsRecordsUntilReleased) {
  const std::string p = path("qlxd_log"), side = p + "err";
  Trace t(p, presets::qlxd(side));
  t.printf("before\n");
  t.hold();
  t.hold();  // holds nest
  t.printf("first\n");
  std::thread other([&] { t.printf("Error:from another thread\n"); });
  other.join();
  t.printf("third\n");
  EXPECT_EQ(lines_of(kit::read_file(p)).size(), 1u) << "held records were written early";
  EXPECT_EQ(kit::exists(side) ? kit::read_file(side) : "", "");
  t.release();
  EXPECT_EQ(lines_of(kit::read_file(p)).size(), 1u);
  t.flush_held();  // written, the hold goes on
  EXPECT_EQ(lines_of(kit::read_file(p)).size(), 4u);
  t.printf("fifth\n");
  t.release();
  auto lines = lines_of(kit::read_file(p));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[1].ends_with("first"));
  EXPECT_TRUE(lines[2].ends_with("Error:from another thread"));
  EXPECT_TRUE(lines[3].ends_with("third"));
  EXPECT_TRUE(lines[4].ends_with("fifth"));
  EXPECT_TRUE(kit::read_file(side).ends_with("Error:from another thread\n"));
  t.release();  // one release too many changes nothing
  t.printf("after\n");
  EXPECT_EQ(lines_of(kit::read_file(p)).size(), 6u);
}

// A file an outside tool renamed away while no batch ran is created anew by the next batch,
// and a batch still writes the file it opened.
TEST_F(TraceTest, BatchAppenderFollowsTheFileFromOneBatchToTheNext) {
  const std::string p = path("event_log");
  qlx::BatchAppender f(p, 262144, 4);
  f.begin();
  ASSERT_TRUE(f.append("one\n"));
  ASSERT_TRUE(f.end());
  ASSERT_EQ(::rename(p.c_str(), (p + ".moved").c_str()), 0);
  f.begin();
  ASSERT_TRUE(f.append("two\n"));
  ASSERT_TRUE(f.end());
  EXPECT_EQ(kit::read_file(p + ".moved"), "one\n");
  EXPECT_EQ(kit::read_file(p), "two\n");

  // Outside a batch each line is written at once.
  ASSERT_TRUE(f.append("three\n"));
  EXPECT_EQ(kit::read_file(p), "two\nthree\n");

  // A file that cannot be opened loses the line and says so.
  qlx::BatchAppender bad(tree.log + "/no/such/dir/log", 262144, 4);
  bad.begin();
  EXPECT_FALSE(bad.append("lost\n"));
  bad.end();
}

// The direct design keeps its file open between lines, yet every line lands at the path as
// it is at that moment: after an outside rename or removal, a new file is made there.
TEST_F(TraceTest, DirectTraceFollowsTheFileAnOutsideToolMovedOrRemoved) {
  const std::string p = path("qlxd_log");
  Trace t(p, presets::qlxd(""));
  ASSERT_EQ(t.printf("one\n"), 0);
  ASSERT_EQ(::rename(p.c_str(), (p + ".moved").c_str()), 0);
  ASSERT_EQ(t.printf("two\n"), 0);
  ASSERT_EQ(::unlink(p.c_str()), 0);
  ASSERT_EQ(t.printf("three\n"), 0);
  auto moved = lines_of(kit::read_file(p + ".moved"));
  auto now = lines_of(kit::read_file(p));
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(moved[0].ends_with("one")) << moved[0];
  ASSERT_EQ(now.size(), 1u);
  EXPECT_TRUE(now[0].ends_with("three")) << now[0];
}

// A descriptor closed behind the trace's back, its number then given to another file, is
// neither written to nor closed by the trace: the line goes to the trace file.
TEST_F(TraceTest, DirectTraceLeavesADescriptorThatIsNoLongerItsOwn) {
  const std::string p = path("qlxd_log");
  Trace t(p, presets::qlxd(""));
  ASSERT_EQ(t.printf("one\n"), 0);
  // the trace's descriptor, found by what it names
  const std::vector<int> naming = kit::descriptors_naming(p);
  ASSERT_EQ(naming.size(), 1u);
  const int kept = naming[0];
  ASSERT_EQ(::close(kept), 0);
  const std::string other = path("other");
  int fd = ::open(other.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(fd, kept);  // the lowest free number
  ASSERT_EQ(t.printf("two\n"), 0);
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);  // still open: not closed by the trace
  EXPECT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
  EXPECT_EQ(kit::read_file(other), "x");
  auto lines = lines_of(kit::read_file(p));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].ends_with("two")) << lines[1];
}

// print records a text as printf("%s", text) would: up to a NUL, cut to text_max, with
// every other rule of the line (escapes, tabs, the long-line cut) the same.
TEST_F(TraceTest, PrintRecordsWhatPrintfOfTheTextRecords) {
  const std::vector<std::string> texts = {"plain\n",
                                          "tab\there\n",
                                          "ctl\x01"
                                          "x\n",
                                          std::string("nul\0after\n", 10),
                                          std::string(600, 'y') + "\n",
                                          "no line end"};
  for (size_t max : {size_t{0}, size_t{8}}) {
    TraceOptions o = presets::qlxd("");
    o.text_max = max;
    Trace by_print(path("print"), o), by_printf(path("printf"), o);
    for (const auto& t : texts) {
      ASSERT_EQ(by_print.print(t), 0);
      ASSERT_EQ(by_printf.printf("%s", t.c_str()), 0);
    }
    auto a = lines_of(kit::read_file(path("print")));
    auto b = lines_of(kit::read_file(path("printf")));
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)  // apart from the time of day
      EXPECT_EQ(a[i].substr(19), b[i].substr(19)) << "text_max " << max << " line " << i;
    ::unlink(path("print").c_str());
    ::unlink(path("printf").c_str());
  }
}
