// qlxd's event reception end to end: event lines through the real FIFO, the status flags
// seen through the status command, the follow-up module runs, the event log, the hard-error
// analysis, QLXend on I0199 and the intake of many events while a module runs.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "common/timestr.h"
#include "tests/kit/qlxd_fixture.h"

namespace {

using namespace std::chrono_literals;
using qlxtest::split_lines;

// A line that appends "<name> <args>|<QLX_SVTYPE>|<REMOTEHOST>" to $QLX_temp/calls.log.
std::string record(const std::string& name) {
  return "printf '%s %s|%s|%s\\n' " + name +
         " \"$*\" \"${QLX_SVTYPE-}\" \"${REMOTEHOST-}\" >> \"$QLX_temp/calls.log\"\n";
}

// A stand-in module that records its call and exits with the code in $QLX_temp/<name>.rc
// (0 when that file is missing).
std::string rc_body(const std::string& name, const std::string& extra = "") {
  return record(name) + extra + "f=\"$QLX_temp/" + name + ".rc\"\n" +
         "if [ -f \"$f\" ]; then exit $(cat \"$f\"); fi\nexit 0\n";
}

class EventsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* m : {"allmodcall", "parts", "prognosis", "diag", "confchg", "analysis"})
      q.module(m, rc_body(m), 20);
    q.module("devconf",
             rc_body("devconf", "if [ \"$1\" = date ]; then cat \"$QLX_temp/devconf.date\"; fi\n"),
             20);
    q.module("slow", record("slow") + "sleep \"${1:-3}\"\necho slow done\n", 60);
    q.tree.put(q.tree.config, "harderr_words", "# keywords\nI/O error\nMachine Check\n");
  }

  void set_rc(const std::string& module, int rc) {
    q.tree.put(q.tree.temp, module + ".rc", std::to_string(rc) + "\n");
  }
  std::string event_log() const { return qlxtest::Qlxd::read_or_empty(q.tree.log + "/event_log"); }
  // Sends a marker and waits until the event thread has logged it, so that every event
  // sent before it has been handled.
  void sync() {
    std::string m = "I0000:sync " + std::to_string(++syncs_);
    ASSERT_TRUE(q.send_event(m));
    ASSERT_TRUE(
        kit::eventually([&] { return event_log().find(m + "\n") != std::string::npos; }, 30s))
        << "event thread did not log " << m;
  }
  std::string status(bool mb = false) { return q.request(mb ? "MB\tstatus" : "status"); }
  static bool has_flag(const std::string& reply, const std::string& name) {
    std::string pad = name + std::string(9 - name.size(), ' ') + " ";
    for (const auto& l : split_lines(reply, "\r\n"))
      if (l.rfind(pad, 0) == 0) return true;
    return false;
  }
  static std::string flag_time(const std::string& reply, const std::string& name) {
    std::string pad = name + std::string(9 - name.size(), ' ') + " ";
    for (const auto& l : split_lines(reply, "\r\n"))
      if (l.rfind(pad, 0) == 0) return l.substr(pad.size());
    return "";
  }
  int count_calls(const std::string& prefix) const {
    int n = 0;
    for (const auto& c : q.calls())
      if (c.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  qlxtest::Qlxd q;
  int syncs_ = 0;
};

TEST_F(EventsE2E, MessageClassesSetAndClearFlagsOfTheirSide) {
  ASSERT_TRUE(q.start());
  struct Step {
    std::string event;
    bool mb;  // side to look at
    std::string flag;
    bool set;
  } steps[] = {
      {"E0601:parts error sb", false, "error", true},
      {"MB;E0602:parts error mb", true, "error", true},
      {"W0603:prevent", false, "prevent", true},
      {"MB;I0604:conf changing", true, "conf", true},
      {"MB;I0614:snap taken", true, "snap", true},
      {"MB;I0615:snap done", true, "snap", false},
      {"I0617:vorma", false, "vorma", true},
      {"MB;I0607:diag started", false, "diag", true},  // 07 works on side 0 only
      {"I0609:nothing", false, "board", false},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(q.send_event(s.event));
    sync();
    EXPECT_EQ(has_flag(status(s.mb), s.flag), s.set) << s.event;
  }
  // Sides stay apart.
  std::string sb = status(false), mb = status(true);
  EXPECT_FALSE(has_flag(sb, "conf"));
  EXPECT_FALSE(has_flag(mb, "prevent"));
  EXPECT_FALSE(has_flag(mb, "diag"));
  EXPECT_FALSE(has_flag(mb, "vorma"));

  // 18 sets vorma of its side and keeps the time.
  std::string before = flag_time(sb, "vorma");
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(q.send_event("I0618:vorma again"));
  sync();
  EXPECT_EQ(flag_time(status(), "vorma"), before);
  ASSERT_TRUE(q.send_event("MB;I0618:vorma mb"));
  sync();
  EXPECT_TRUE(has_flag(status(true), "vorma"));

  // 08 runs diag status; only exit 0 clears diag.
  set_rc("diag", 2);
  ASSERT_TRUE(q.send_event("I0608:diag ended"));
  sync();
  EXPECT_TRUE(has_flag(status(), "diag"));
  set_rc("diag", 0);
  ASSERT_TRUE(q.send_event("I0608:diag ended"));
  sync();
  EXPECT_FALSE(has_flag(status(), "diag"));
  EXPECT_EQ(count_calls("diag status||"), 1 + 2) << "the start-up probe and two 08";

  // 06 and 12 stamp confdate with now.
  ASSERT_TRUE(q.send_event("MB;I0612:confdate"));
  sync();
  EXPECT_EQ(flag_time(status(true), "confdate").substr(0, 10),
            flag_time(status(false), "confdate").substr(0, 10));

  // Every numbered message went to the event log once, without its prefixes.
  std::string log = event_log();
  EXPECT_NE(log.find(" : E0602:parts error mb\n"), std::string::npos);
  EXPECT_EQ(log.find("MB;"), std::string::npos);
}

TEST_F(EventsE2E, QueuedMessagesReachTheirSideOnly) {
  ASSERT_TRUE(q.start());
  kit::LineClient sb(q.port), mb(q.port);
  ASSERT_TRUE(sb.connected() && mb.connected());
  // An idle connection in use, so that every message is queued for it.
  sb.send("status\r\n");
  sb.reply();
  ASSERT_TRUE(q.send_event("MB;E0601:only mb"));
  ASSERT_TRUE(q.send_event("E0601:only sb"));
  ASSERT_TRUE(q.send_event("I0611:error status was changed."));
  sync();
  sb.send("status\r\n");
  std::string r = sb.reply();
  EXPECT_NE(r.find(";E0601:only sb\r\n"), std::string::npos) << r;
  EXPECT_EQ(r.find("only mb"), std::string::npos) << r;
  EXPECT_EQ(r.find("I0611"), std::string::npos) << "11 is never queued";
  sb.send("MB\tstatus\r\n");
  r = sb.reply();
  EXPECT_NE(r.find(";E0601:only mb\r\n"), std::string::npos) << r;
  EXPECT_NE(event_log().find(" : I0611:error status was changed.\n"), std::string::npos);
}

TEST_F(EventsE2E, Message05ReadsTheConfigurationDate) {
  q.tree.put(q.tree.temp, "devconf.date", "2023-04-05T06:07:08+09:00\n");
  ASSERT_TRUE(q.start());
  ASSERT_TRUE(q.send_event("MB;I0604:conf changing"));
  ASSERT_TRUE(q.send_event("ALL;MB;I0205:Collection of composition information was completed."));
  sync();
  auto calls = q.calls();
  std::vector<std::string> after;
  bool seen = false;
  for (const auto& c : calls) {
    if (c == "devconf date|MB|") seen = true;
    if (seen) after.push_back(c);
  }
  ASSERT_GE(after.size(), 3u) << "devconf date, confchg, analysis error";
  EXPECT_EQ(after[0], "devconf date|MB|");
  EXPECT_EQ(after[1], "confchg |MB|") << "confchg for the MB side";
  EXPECT_EQ(after[2], "analysis error||") << "analysis error without side";
  std::string mb = status(true);
  EXPECT_FALSE(has_flag(mb, "conf"));
  // The stored confdate is the configuration's date.
  EXPECT_EQ(flag_time(mb, "confdate"), qlx::date2iso8601(qlx::iso2date("2023-04-05T06:07:08")));

  // The same date again: no confchg.
  int confchg = count_calls("confchg |MB|");
  ASSERT_TRUE(q.send_event("MB;I0205:again"));
  sync();
  EXPECT_EQ(count_calls("confchg |MB|"), confchg);
  EXPECT_EQ(count_calls("devconf date|MB|"), 2);

  // devconf failing: no date stored, conf cleared all the same, analysis still runs.
  set_rc("devconf", 1);
  ASSERT_TRUE(q.send_event("I0604:conf sb"));
  ASSERT_TRUE(q.send_event("I0205:sb side"));
  sync();
  std::string sb = status(false);
  EXPECT_FALSE(has_flag(sb, "conf"));
  EXPECT_EQ(count_calls("analysis error||"), 3);
}

TEST_F(EventsE2E, Message11RunsPartsStatusAndIsNotQueued) {
  ASSERT_TRUE(q.start());
  set_rc("parts", 2);
  ASSERT_TRUE(q.send_event("MB;I0611:error status was changed."));
  sync();
  EXPECT_TRUE(has_flag(status(true), "error"));
  EXPECT_FALSE(has_flag(status(false), "error"));
  set_rc("parts", 0);
  ASSERT_TRUE(q.send_event("MB;I0611:error status was changed."));
  sync();
  EXPECT_FALSE(has_flag(status(true), "error"));
  EXPECT_EQ(count_calls("parts status|MB|"), 2);
}

TEST_F(EventsE2E, FollowUpProbesAfterOperatorRuns) {
  ASSERT_TRUE(q.start());
  ASSERT_TRUE(q.send_event("E0601:error"));
  ASSERT_TRUE(q.send_event("W0603:prevent"));
  sync();
  // The probe runs after the operator's reply has been sent: wait for its end in the trace.
  auto ends = [&](const std::string& cmd) {
    std::string t = q.trace(), m = "command:\"" + cmd + "\" end.";
    int n = 0;
    for (size_t p = t.find(m); p != std::string::npos; p = t.find(m, p + 1)) ++n;
    return n;
  };
  set_rc("parts", 2);
  int before = ends("parts status");
  q.request("parts\tclear");
  ASSERT_TRUE(kit::eventually([&] { return ends("parts status") > before; }));
  EXPECT_TRUE(has_flag(status(), "error")) << "parts status exit 2 keeps error";
  set_rc("parts", 0);
  before = ends("parts status");
  q.request("parts\tclear");
  ASSERT_TRUE(kit::eventually([&] { return ends("parts status") > before; }));
  EXPECT_FALSE(has_flag(status(), "error"));
  // error is clear now: another parts clear runs no probe.
  q.request("parts\tclear");
  q.request("status");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ends("parts status"), before + 1);

  before = ends("prognosis prevstatus");
  q.request("prognosis\tprevdel");
  ASSERT_TRUE(kit::eventually([&] { return ends("prognosis prevstatus") > before; }));
  EXPECT_FALSE(has_flag(status(), "prevent"));
}

TEST_F(EventsE2E, KeywordInFifoStartsAnalysisHeldWithinInterval) {
  ASSERT_TRUE(q.start(false, {"-t", "60"}));
  ASSERT_TRUE(q.send_event("kernel: I/O error on sda"));
  sync();
  EXPECT_EQ(count_calls("analysis error||"), 1);
  ASSERT_TRUE(q.send_event("MB;kernel: Machine Check"));
  ASSERT_TRUE(q.send_event("W01:I/O error"));    // not numbered: searched for keywords
  ASSERT_TRUE(q.send_event("W0100:I/O error"));  // numbered: never searched
  sync();
  EXPECT_EQ(count_calls("analysis error||"), 1) << "held within analysis_interval";
  EXPECT_TRUE(q.wait_trace("event:the error was pended"));
  EXPECT_TRUE(q.wait_trace("event:MB:harderr:\"kernel: Machine Check\""));
  EXPECT_NE(q.trace().find("event:harderr:\"W01:I/O error\""), std::string::npos);
  EXPECT_NE(q.trace().find("event:qlxmsg:\"W0100:I/O error\""), std::string::npos);
}

TEST_F(EventsE2E, KeywordAnalysisAgainAfterTheInterval) {
  ASSERT_TRUE(q.start(false, {"-t", "2"}));
  ASSERT_TRUE(q.send_event("I/O error one"));
  sync();
  EXPECT_EQ(count_calls("analysis error||"), 1);
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(q.send_event("I/O error two"));
  sync();
  EXPECT_EQ(count_calls("analysis error||"), 2);
}

TEST_F(EventsE2E, LongRecordIsCutAndItsRestDiscarded) {
  ASSERT_TRUE(q.start());
  // The tail beyond 1023 characters would end qlxd if it were read as an event of its own.
  std::string line = "I0001:" + std::string(1100, 'x') + "I0199:forged";
  ASSERT_TRUE(q.send_event(line));
  sync();
  std::string log = event_log();
  EXPECT_NE(log.find(" : I0001:xxxx"), std::string::npos);
  EXPECT_EQ(log.find("I0199"), std::string::npos);
  EXPECT_TRUE(q.proc->running());
  EXPECT_EQ(count_calls("allmodcall stop||"), 0);
}

TEST_F(EventsE2E, I0199EndsQlxdThroughQLXend) {
  ASSERT_TRUE(q.start());
  ASSERT_TRUE(q.send_event("I0199:stop the scheduler"));
  auto r = q.proc->wait(30s);
  ASSERT_TRUE(r) << "qlxd did not end";
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(count_calls("allmodcall stop||"), 1) << "allmodcall stop";
  EXPECT_TRUE(q.wait_trace("Info:calling QLXend"));
}

TEST_F(EventsE2E, TenThousandEventsWhileAModuleRuns) {
  ASSERT_TRUE(q.start());
  // An operator's slow module holds the module lock.
  std::atomic<bool> replied{false};
  std::thread op([&] {
    q.request("slow\t12", "", 60s);
    replied = true;
  });
  ASSERT_TRUE(kit::eventually([&] { return count_calls("slow 12||") == 1; }, 20s));
  // A message whose action needs a module: the event worker now waits for the lock.
  ASSERT_TRUE(q.send_event("I0608:diag ended"));
  ASSERT_TRUE(q.wait_trace("event:qlxmsg:\"I0608:diag ended\""));

  constexpr int kWriters = 8, kEach = 1250;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      int fd = ::open(q.tree.pipe.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) {
        ++failures;
        return;
      }
      for (int i = 0; i < kEach; ++i) {
        std::string line = "I0000:writer " + std::to_string(w) + " event " + std::to_string(i) +
                           " " + std::string(40, static_cast<char>('a' + w)) + "\n";
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ++failures;
      }
      ::close(fd);
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(replied.load()) << "all writers finished while the module still ran";
  op.join();
  sync();

  std::string all;
  for (const char* g : {".3", ".2", ".1", ".0", ""})
    all += qlxtest::Qlxd::read_or_empty(q.tree.log + "/event_log" + g);
  std::map<std::string, int> seen;
  for (const auto& l : split_lines(all)) {
    size_t p = l.find(" : I0000:writer ");
    if (p == std::string::npos) continue;
    std::string text = l.substr(p + 3);
    // Intact: the padding matches the writer's letter and length.
    int w = std::stoi(text.substr(13));
    size_t sp = text.rfind(' ');
    EXPECT_EQ(text.substr(sp + 1), std::string(40, static_cast<char>('a' + w))) << l;
    ++seen[text.substr(0, sp)];
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kEach));
  for (const auto& [k, n] : seen) EXPECT_EQ(n, 1) << k;
}

}  // namespace

namespace {

// The event log renamed away by an outside tool (a log rotator): the next events go to a new
// event_log, and nothing is written to the renamed file any more.
TEST_F(EventsE2E, AnEventLogRenamedAwayIsCreatedAnew) {
  ASSERT_TRUE(q.start());
  ASSERT_TRUE(q.send_event("I0000:before the rename"));
  sync();
  const std::string log = q.tree.log + "/event_log";
  ASSERT_EQ(::rename(log.c_str(), (log + ".rotated").c_str()), 0);
  ASSERT_TRUE(q.send_event("I0000:after the rename"));
  sync();
  EXPECT_NE(event_log().find(" : I0000:after the rename\n"), std::string::npos);
  EXPECT_EQ(event_log().find("before the rename"), std::string::npos);
  std::string rotated = qlxtest::Qlxd::read_or_empty(log + ".rotated");
  EXPECT_NE(rotated.find(" : I0000:before the rename\n"), std::string::npos);
  EXPECT_EQ(rotated.find("after the rename"), std::string::npos);
}

// Events handled before a module run are in the trace and the event log while the run goes
// on: nothing waits in memory for a run to end.
TEST_F(EventsE2E, EventsBeforeALongRunAreWrittenWhileItRuns) {
  q.module("analysis",
           record("analysis") +
               "i=0\nwhile [ ! -f \"$QLX_temp/go\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); "
               "done\nexit 0\n",
           60);
  ASSERT_TRUE(q.start());
  sync();
  ASSERT_TRUE(q.send_event("I0000:logged before the run\nW01:disk I/O error"));
  ASSERT_TRUE(kit::eventually([&] { return count_calls("analysis error||") == 1; }, 30s));
  EXPECT_TRUE(kit::eventually(
      [&] { return event_log().find(" : I0000:logged before the run\n") != std::string::npos; },
      10s));
  EXPECT_TRUE(kit::eventually(
      [&] { return q.trace().find("event:harderr:\"W01:disk I/O error\"") != std::string::npos; },
      10s));
  EXPECT_FALSE(kit::exists(q.tree.temp + "/go")) << "the run ended before the check";
  q.tree.put(q.tree.temp, "go", "");
  sync();
}

}  // namespace
