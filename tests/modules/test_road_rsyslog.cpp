// The hard-error road with a real syslog daemon and real log rotation: logger -> rsyslogd ->
// /var/log/messages -> qlxd's log watcher -> the analysis entry -> logscan -> parts, inside
// the syslog daemon's private mount namespace, with logrotate rotating the log. Whatever the
// file format and however the log is rotated, every hard error is stored exactly once.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/kit/kit.h"
#include "tests/kit/rsyslog.h"
#include "tests/modules/road_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace roadtest;
using Format = kit::Rsyslog::Format;
using Rotation = kit::Rsyslog::Rotation;

class RoadRsyslog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kit::Rsyslog::available()) GTEST_SKIP() << kit::Rsyslog::why_not();
    ASSERT_TRUE(RoadDaemon::programs_built());
  }
  void TearDown() override {
    if (road) road->q.stop();
    road.reset();
    rs.reset();
  }

  // rsyslogd, then qlxd in its namespace; returns once the log watcher has looked at a line
  // logged after qlxd started (so that it watches the file from before the test's lines).
  void start(const kit::Rsyslog::Options& o = {}) {
    start_syslog(o);
    start_qlxd();
  }
  void start_syslog(const kit::Rsyslog::Options& o = {}) {
    if (road) road->q.stop();
    road.reset();
    rs = std::make_unique<kit::Rsyslog>(o);
  }
  // `prepare` changes the road's tree before qlxd starts; `keyword` is a keyword line that
  // qlxd's trace shows once its log watcher has loaded harderr_words.
  void start_qlxd(const std::function<void(RoadDaemon&)>& prepare = {},
                  const std::string& keyword = "Info:event:keyword1:Machine Check") {
    road = std::make_unique<RoadDaemon>();
    if (prepare) prepare(*road);
    ASSERT_TRUE(
        road->start([this](const std::vector<std::string>& a) { return rs->wrap(a); }, keyword))
        << road->diag();
    agent("INFO 2002 X-0 the watcher is looking");
    ASSERT_TRUE(kit::eventually(
        [&] {
          const std::string t = road->q.trace();
          return t.find("event:/var/log/messages size changed.") != std::string::npos ||
                 t.find("event:/var/log/messages seems rotated.") != std::string::npos;
        },
        20s))
        << road->diag();
  }

  // One line of the server agent through logger.
  void agent(const std::string& text) {
    auto r = rs->logger({"-t", "ZNPKqag", text});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // A hard error: a line with the keyword "ZNPKqag: ERROR", event id 4711 and a summary of
  // its own (parts counts lines of the same unit and summary as one error).
  static std::string error_text(const std::string& name) {
    return "ERROR 4711 PSU-0 hard error " + name;
  }
  void hard_error(const std::string& name) { agent(error_text(name)); }
  void logged(const std::string& text) { ASSERT_TRUE(rs->wait_for(text)) << rs->err(); }

  void rotate(const Rotation& r) {
    auto res = rs->rotate(r);
    ASSERT_EQ(res.exit_code, 0) << res.out << res.err;
  }

  // Requests that parts has stored (a new error with its detail file, or one more
  // occurrence of a stored one). parts traces a new error before it appends it; the copy of
  // its detail file is traced after.
  size_t taken() const {
    const std::string log = kit::read_file(road->q.tree.log + "/parts_log");
    return count_of(log, "succeed to copy ") + count_of(log, "is marged into");
  }
  bool wait_taken(size_t n, std::chrono::milliseconds deadline = 60s) const {
    return kit::eventually([&] { return taken() >= n; }, deadline);
  }

  // The stored errors by summary: their counts.
  std::map<std::string, int> stored() const {
    std::map<std::string, int> m;
    for (const auto& r : road->parts_list()) m[r.summary] += std::stoi(r.count);
    return m;
  }
  // Every one of `names` stored once, with count 1, and nothing else.
  void expect_each_once(const std::vector<std::string>& names) const {
    std::map<std::string, int> want;
    for (const auto& n : names) want["hard error " + n] = 1;
    EXPECT_EQ(stored(), want) << road->diag();
  }
  // The operator sees the error flag (set when qlxd reads parts' event from its FIFO).
  void expect_flag() const {
    kit::RunResult st;
    EXPECT_TRUE(kit::eventually(
        [&] {
          st = road->ctl({"status"});
          return st.exit_code == 0 && st.out.find("\nerror     ") != std::string::npos;
        },
        30s))
        << st.exit_code << " " << st.out << st.err;
  }

  // Holds logscan in the middle of its reading: the stand-in get waits while the hold file
  // is there (logscan asks it for the model at its first finding).
  void hold() { kit::write_file(road->q.tree.temp + "/get.hold", ""); }
  bool held() const {
    return kit::eventually([&] { return kit::exists(road->q.tree.temp + "/get.waiting"); }, 60s);
  }
  void release() { ::unlink((road->q.tree.temp + "/get.hold").c_str()); }
  // Holds the analysis entry before it starts logscan (the road's stand-in waits while the
  // hold file is there).
  void hold_analysis() { kit::write_file(road->q.tree.temp + "/analysis.hold", ""); }
  bool analysis_held() const {
    return kit::eventually([&] { return kit::exists(road->q.tree.temp + "/analysis.waiting"); },
                           60s);
  }
  void release_analysis() { ::unlink((road->q.tree.temp + "/analysis.hold").c_str()); }

  std::string logscan_trace() const { return kit::read_file(road->q.tree.log + "/ana_mb.trc"); }
  // logscan went on in this generation after a rotation.
  bool went_on_in(const std::string& generation) const {
    const std::string t = logscan_trace();
    const size_t at =
        t.find("[logscan] log_extract: /var/log/messages was rotated; the rest after ");
    return at != std::string::npos &&
           t.find(" is read from /var/log/" + generation + "\n", at) != std::string::npos;
  }

  std::unique_ptr<kit::Rsyslog> rs;
  std::unique_ptr<RoadDaemon> road;
};

// The line of the log (any generation) that holds `text`.
std::string line_with(const std::string& file, const std::string& text) {
  const std::string all = kit::read_file(file);
  const size_t at = all.find(text);
  if (at == std::string::npos) return {};
  const size_t b = all.rfind('\n', at);
  const size_t from = b == std::string::npos ? 0 : b + 1;
  return all.substr(from, all.find('\n', at) - from);
}

TEST_F(RoadRsyslog, BothFileFormats) {
  for (Format f : {Format::Traditional, Format::Rfc3339}) {
    SCOPED_TRACE(f == Format::Traditional ? "traditional" : "RFC 3339");
    start({.format = f});
    if (HasFatalFailure()) return;
    hard_error("one");
    ASSERT_TRUE(wait_taken(1)) << road->diag();
    expect_each_once({"one"});
    auto list = road->parts_list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].phypath, "/system/BB");
    EXPECT_EQ(list[0].type, "error");
    expect_flag();
    // The stored detail is the line as the daemon wrote it.
    const std::string line = line_with(rs->messages(), error_text("one"));
    ASSERT_GT(line.size(), 20u);
    if (f == Format::Rfc3339) {
      EXPECT_TRUE(line[4] == '-' && line[10] == 'T') << line;
    } else {
      EXPECT_TRUE(std::isupper(static_cast<unsigned char>(line[0])) && line[3] == ' ') << line;
    }
    auto sh = road->ctl({"parts", "show", list[0].eid});
    EXPECT_NE(sh.out.find("_I0645:[DETAIL]\n    " + line + "\n"), std::string::npos)
        << sh.out << "\n"
        << line;
  }
}

// A hard error logged just before a rotation: whatever the rotation, it is read from where
// the log went (messages.1, messages.0 or the copy) and stored once.
TEST_F(RoadRsyslog, ErrorJustBeforeARotation) {
  struct Case {
    const char* name;
    Rotation rotation;
  } cases[] = {
      {"rename, messages.1", {}},
      {"rename, messages.0", {.start0 = true}},
      {"copytruncate", {.copytruncate = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    if (HasFatalFailure()) return;
    hard_error("one");
    ASSERT_TRUE(wait_taken(1)) << road->diag();
    hard_error("two");
    logged(error_text("two"));
    rotate(c.rotation);
    hard_error("three");
    ASSERT_TRUE(wait_taken(3)) << road->diag();
    expect_each_once({"one", "two", "three"});
    EXPECT_TRUE(went_on_in(c.rotation.start0 ? "messages.0" : "messages.1")) << logscan_trace();
    expect_flag();
  }
}

// The log copied and truncated while logscan is in the middle of reading it: the part it
// had not read yet is read from the copy at the next run.
TEST_F(RoadRsyslog, CopytruncateDuringALogscanRun) {
  start();
  if (HasFatalFailure()) return;
  hold();
  hard_error("one");
  ASSERT_TRUE(held()) << road->diag();
  for (const char* n : {"two", "three"}) hard_error(n);
  logged(error_text("three"));
  rotate({.copytruncate = true});
  hard_error("four");
  logged(error_text("four"));
  release();
  ASSERT_TRUE(wait_taken(4)) << road->diag();
  expect_each_once({"one", "two", "three", "four"});
  expect_flag();
  EXPECT_TRUE(went_on_in("messages.1")) << logscan_trace();
}

// The log copied and truncated while logscan reads an older generation: the lines that were
// in the live file went into the fresh copy and are read from it, once.
TEST_F(RoadRsyslog, CopytruncateWhileAGenerationIsRead) {
  start();
  if (HasFatalFailure()) return;
  hard_error("one");
  ASSERT_TRUE(wait_taken(1)) << road->diag();
  // The next analysis waits before it starts logscan; meanwhile the log is renamed, so
  // that logscan begins in messages.1.
  hold_analysis();
  hard_error("two");
  ASSERT_TRUE(analysis_held()) << road->diag();
  rotate({});
  hard_error("three");
  logged(error_text("three"));
  // logscan is held at "two", in messages.1; meanwhile "three" goes into the copy.
  hold();
  release_analysis();
  ASSERT_TRUE(held()) << road->diag();
  rotate({.copytruncate = true});
  hard_error("four");
  logged(error_text("four"));
  release();
  hard_error("five");
  ASSERT_TRUE(wait_taken(5)) << road->diag();
  expect_each_once({"one", "two", "three", "four", "five"});
  expect_flag();
}

// Two rotations before the first analysis run (a new installation, or a lost classified
// file): the first run reads every generation, oldest first.
TEST_F(RoadRsyslog, RotationsBeforeTheFirstRun) {
  start_syslog();
  hard_error("one");
  logged(error_text("one"));
  rotate({});
  hard_error("two");
  logged(error_text("two"));
  rotate({});
  hard_error("three");
  logged(error_text("three"));
  start_qlxd();
  if (HasFatalFailure()) return;
  hard_error("four");
  ASSERT_TRUE(wait_taken(4)) << road->diag();
  expect_each_once({"one", "two", "three", "four"});
  expect_flag();
}

// Two rotations between two analysis runs: both generations are read, in order.
TEST_F(RoadRsyslog, TwoRotationsBetweenRuns) {
  for (Rotation r : {Rotation{}, Rotation{.copytruncate = true}}) {
    SCOPED_TRACE(r.copytruncate ? "copytruncate" : "rename");
    start();
    if (HasFatalFailure()) return;
    hold();
    hard_error("one");
    ASSERT_TRUE(held()) << road->diag();
    hard_error("two");
    logged(error_text("two"));
    rotate(r);
    hard_error("three");
    logged(error_text("three"));
    rotate(r);
    hard_error("four");
    logged(error_text("four"));
    release();
    ASSERT_TRUE(wait_taken(4)) << road->diag();
    expect_each_once({"one", "two", "three", "four"});
    EXPECT_TRUE(went_on_in("messages.2")) << logscan_trace();
  }
}

// 2,000 lines of the agent at full speed, 50 of them hard errors, and two rotations while
// they are written: each hard error stored once, with count 1, and the flag set.
TEST_F(RoadRsyslog, ManyLinesAndTwoRotationsAtFullSpeed) {
  start();
  if (HasFatalFailure()) return;
  // A first analysis has run (the first one reads only the newest generation and the live
  // file).
  hard_error("first");
  ASSERT_TRUE(wait_taken(1)) << road->diag();
  std::vector<std::string> names{"first"};
  std::string batch[3];
  for (int i = 0; i < 2000; ++i) {
    std::string line;
    if (i % 40 == 7) {
      names.push_back("n" + std::to_string(i));
      line = error_text(names.back());
    } else {
      line = "INFO 2002 X-0 routine line " + std::to_string(i);
    }
    batch[i * 3 / 2000] += line + "\n";
  }
  ASSERT_EQ(names.size(), 51u);
  kit::RunOptions o;
  o.env = {{"PATH", "/usr/bin:/bin"}};
  for (int b = 0; b < 3; ++b) {
    o.input = batch[b];
    auto r = rs->run({"/usr/bin/logger", "-t", "ZNPKqag"}, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    if (b < 2) rotate({});
  }
  // Every request the 50 errors make, then one more error logged after them all: once it
  // is stored, everything before it has been read.
  ASSERT_TRUE(wait_taken(51)) << road->diag();
  hard_error("last");
  names.push_back("last");
  ASSERT_TRUE(wait_taken(52)) << road->diag();
  expect_each_once(names);
  expect_flag();
}

// "message repeated N times" after an agent line counts N more occurrences of it.
TEST_F(RoadRsyslog, RepeatedMessagesCount) {
  start({.repeated_msg_reduction = true});
  if (HasFatalFailure()) return;
  for (int i = 0; i < 3; ++i) hard_error("again");
  hard_error("other");
  logged(error_text("other"));
  ASSERT_NE(kit::read_file(rs->messages()).find("message repeated 2 times"), std::string::npos)
      << kit::read_file(rs->messages());
  ASSERT_TRUE(wait_taken(4)) << road->diag();
  auto m = stored();
  EXPECT_EQ(m["hard error again"], 3) << road->diag();
  EXPECT_EQ(m["hard error other"], 1);
}

// The rule file shipped for a real host's /etc/rsyslog.d passes rsyslogd's own check.
TEST_F(RoadRsyslog, ShippedRuleFileIsValid) {
  const std::string conf = kit::source_dir() + "/../scripts/rsyslog-qlx.conf";
  ASSERT_TRUE(kit::exists(conf));
  kit::RunOptions o;
  o.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  auto r = kit::run({"/usr/sbin/rsyslogd", "-N1", "-f", conf}, o);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(kit::read_file(conf).find("file=\"/var/log/messages\""), std::string::npos);
}

// The demo's hard-error road as its hints print it: with the demo's keywords, the sample
// classification dictionary and the demo's analysis entry, the hint's logger line, sent
// through rsyslogd, sets the error flag and stores the error.
TEST_F(RoadRsyslog, DemoRoadAsTheHintsPrintIt) {
  const std::string scripts = kit::source_dir() + "/../scripts";
  start_syslog({.format = Format::Rfc3339});
  start_qlxd(
      [&](RoadDaemon& r) {
        auto& t = r.q.tree;
        ::unlink((t.bin + "/analysis").c_str());
        t.install_script("analysis", kit::read_file(scripts + "/demo-entries/analysis"));
        t.put(t.bin, "_demo_log.sh", kit::read_file(scripts + "/demo-entries/_demo_log.sh"));
        t.put(t.config, "harderr_words", kit::read_file(scripts + "/demo-config/harderr_words"));
        t.put(t.update, "sys_evtlog_classify_dic",
              kit::read_file(kit::source_dir() + "/../logscan/dic/sys_evtlog_classify_dic"));
        ::unlink((t.data + "/fru2phy.dat").c_str());  // the demo has none
      },
      "Info:event:keyword0:Hardware Error");
  if (HasFatalFailure()) return;

  kit::RunOptions o;
  o.env = {{"PATH", "/usr/bin:/bin"}, {"QLX_DEMO_PORT", std::to_string(road->q.port)}};
  auto hints = kit::run({"/bin/sh", scripts + "/demo.sh", "hints"}, o);
  ASSERT_EQ(hints.exit_code, 0) << hints.err;
  std::vector<std::string> loggers;
  for (const auto& l : qlxtest::split_lines(hints.out)) {
    const size_t b = l.find_first_not_of(' ');
    if (b != std::string::npos && l.compare(b, 7, "logger ") == 0) loggers.push_back(l.substr(b));
  }
  ASSERT_EQ(loggers.size(), 1u) << hints.out;
  auto sent = rs->run({"/bin/sh", "-c", loggers[0]}, o);
  ASSERT_EQ(sent.exit_code, 0) << loggers[0] << "\n" << sent.err;

  ASSERT_TRUE(wait_taken(1)) << road->diag();
  expect_flag();
  auto list = road->parts_list();
  ASSERT_EQ(list.size(), 1u) << road->diag();
  EXPECT_EQ(list[0].type, "error");
  EXPECT_EQ(list[0].summary, "Hardware Error: CPU 3 machine check (demo)");
  const std::string entries = kit::read_file(road->q.tree.log + "/demo-entries.log");
  EXPECT_NE(entries.find("analysis [logscan exit 0]"), std::string::npos) << entries;
}

// The demo's analysis entry reports logscan's failure (here: no classification dictionary)
// as its own: exit 1, never 0.
TEST(DemoAnalysisEntry, ReportsLogscansFailure) {
  if (!kit::PrivateSyslog::available()) GTEST_SKIP() << kit::PrivateSyslog::why_not();
  if (!RoadDaemon::programs_built()) return;
  const std::string entries = kit::source_dir() + "/../scripts/demo-entries";
  kit::PrivateSyslog sys;  // logscan reads this /var/log/messages, never the host's
  kit::write_file(sys.messages, "");
  kit::QlxTree t;
  t.install_program("logscan");
  t.install_script("analysis", kit::read_file(entries + "/analysis"));
  t.put(t.bin, "_demo_log.sh", kit::read_file(entries + "/_demo_log.sh"));
  kit::RunOptions o;
  o.env = t.env();
  auto r = sys.run({t.bin + "/analysis", "error"}, o);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("analysis: logscan failed (exit 1)"), std::string::npos) << r.out;
  // With the sample dictionary it succeeds.
  t.put(t.update, "sys_evtlog_classify_dic",
        kit::read_file(kit::source_dir() + "/../logscan/dic/sys_evtlog_classify_dic"));
  r = sys.run({t.bin + "/analysis", "error"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
