// The road of a hardware error logged by the server agent, end to end with the real programs:
// the agent's line lands in /var/log/messages, qlxd's log watcher finds a hard-error keyword
// and runs "analysis\terror", the analysis entry runs logscan, logscan classifies the line
// with the dictionary and runs parts set, parts stores the error and writes E0601 into the
// FIFO, qlxd sets its error flag and queues the message, and the operator sees it all through
// qlxctl, clears the error and sees the flag go.
//
// qlxd, its modules, logscan and parts run inside a private mount namespace whose
// /var/log/messages is a file of the test and whose /dev/log is read by the test; qlxctl
// talks to qlxd over TCP on 127.0.0.1 from outside it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/kit/kit.h"
#include "tests/kit/qlxd_fixture.h"
#include "tests/modules/road_fixture.h"

namespace {

using namespace std::chrono_literals;

using namespace roadtest;

// The agent's hardware line: component ZNPKqag:, error type ERROR, event id 4711, a source
// that names no unit (so the unit comes from the model that get reports) and its text.
const std::string kSummary = "power supply unit failure detected";
std::string agent_line() { return stamp() + " host1 ZNPKqag: ERROR 4711 PSU-0 " + kSummary + "\n"; }

std::vector<std::string> lines_of(const std::string& s) { return qlxtest::split_lines(s); }

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kit::PrivateSyslog::available()) GTEST_SKIP() << kit::PrivateSyslog::why_not();
    ASSERT_TRUE(RoadDaemon::programs_built());
    sys = std::make_unique<kit::PrivateSyslog>();
  }
  void TearDown() override {
    q.stop();
    sys.reset();
  }

  // qlxd inside the namespace, without the supervisor, with an analysis interval of 1 s.
  bool start() {
    if (!road.start([this](const std::vector<std::string>& argv) { return sys->wrap(argv); }))
      return false;
    return q.wait_log_watched(sys->messages);
  }

  kit::RunResult ctl(std::vector<std::string> args) const { return road.ctl(std::move(args)); }

  void append(const std::string& text) {
    std::ofstream out(sys->messages, std::ios::app | std::ios::binary);
    out << text;
  }

  std::string event_log() const { return road.event_log(); }
  size_t runs_ended(const std::string& command) const { return road.runs_ended(command); }
  // Monitor messages 1022 that arrived on the private /dev/log.
  std::vector<std::string> monitor_1022() const {
    std::vector<std::string> v;
    for (const auto& d : sys->received())
      if (d.find("MRX::ZNPKqlx:1022:") != std::string::npos) v.push_back(d);
    return v;
  }
  std::string diag() const { return road.diag(); }

  std::unique_ptr<kit::PrivateSyslog> sys;
  RoadDaemon road;
  qlxtest::Qlxd& q = road.q;
};

// True when the line after the heading line `heading` is `value`, indented or not.
bool has_line_after(const std::string& out, const std::string& heading, const std::string& value) {
  auto l = lines_of(out);
  for (size_t i = 0; i + 1 < l.size(); ++i)
    if (l[i] == heading) {
      std::string v = l[i + 1];
      v.erase(0, v.find_first_not_of(' '));
      return v == value;
    }
  return false;
}

const std::regex kIso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d.*)");

TEST_F(Road, AgentLineToOperatorAndBack) {
  // An older line without a keyword, in the log before qlxd starts.
  append(stamp() + " host1 kernel: eth0 link up\n");
  ASSERT_TRUE(start()) << diag();
  // The start-up sequence ran the outside entries; nothing set the error flag.
  const std::string startup = kit::read_file(q.tree.temp + "/startup.calls");
  EXPECT_NE(startup.find("allmodcall start\n"), std::string::npos) << startup;
  EXPECT_NE(startup.find("prognosis prevstatus\n"), std::string::npos) << startup;
  EXPECT_NE(startup.find("diag status\n"), std::string::npos) << startup;
  auto st = ctl({"status"});
  ASSERT_EQ(st.exit_code, 0) << st.err;
  EXPECT_EQ(st.out.find("error "), std::string::npos) << st.out;
  EXPECT_EQ(ctl({"parts", "status"}).exit_code, 0);

  // 1. The agent's line is appended; the road runs by itself up to the event.
  const size_t looks_before = count_of(q.trace(), "size changed.");
  const std::string first = agent_line();
  append(first);
  ASSERT_TRUE(kit::eventually([&] { return event_log().find("E0601:") != std::string::npos; }, 60s))
      << diag();
  // parts sends the event while logscan still runs; wait for the whole analysis run.
  ASSERT_TRUE(kit::eventually([&] { return runs_ended("analysis error") == 1; }, 60s)) << diag();
  const std::string e0601 = "E0601:hard error notification.(FRU=<</system/BB>>)";
  EXPECT_NE(event_log().find(" : " + e0601 + "\n"), std::string::npos) << event_log();
  // The watcher saw the growth and asked for the analysis; the entry ran logscan once.
  EXPECT_GT(count_of(q.trace(), "size changed."), looks_before) << diag();
  EXPECT_EQ(kit::read_file(q.tree.temp + "/analysis.calls"), "analysis error\nlogscan 0\n")
      << diag();
  // logscan asked get for the model, since the source names no unit.
  EXPECT_NE(kit::read_file(q.tree.temp + "/get.calls").find("MODEL\n"), std::string::npos);
  // The request file was handed over and removed again.
  EXPECT_FALSE(kit::exists(q.tree.temp + "/partsdataevt"));
  // parts also told the remote monitor, through syslog, once.
  ASSERT_TRUE(kit::eventually([&] { return !monitor_1022().empty(); }, 10s)) << diag();
  EXPECT_NE(monitor_1022()[0].find("component:\"/system/BB\""), std::string::npos)
      << monitor_1022()[0];
  EXPECT_EQ(monitor_1022()[0].rfind("<157>", 0), 0u) << monitor_1022()[0];  // LOG_LOCAL3, notice

  // 2. The operator's status: the error flag with its time, and the queued message.
  st = ctl({"status"});
  ASSERT_EQ(st.exit_code, 0) << st.err;
  auto sl = lines_of(st.out);
  ASSERT_GE(sl.size(), 3u) << st.out;
  EXPECT_TRUE(std::regex_match(sl[0], std::regex("confdate  " + std::string(R"(\d{4}-.*)"))))
      << st.out;
  int error_lines = 0, e0601_lines = 0;
  for (const auto& l : sl) {
    if (l.rfind("error ", 0) == 0) {
      ++error_lines;
      EXPECT_TRUE(std::regex_match(l.substr(10), kIso)) << l;
      EXPECT_EQ(l.substr(0, 10), "error     ") << l;
    }
    size_t semi = l.find(';');
    if (semi != std::string::npos && l.substr(semi + 1) == e0601) {
      ++e0601_lines;
      EXPECT_TRUE(std::regex_match(l.substr(0, semi), kIso)) << l;
    }
  }
  EXPECT_EQ(error_lines, 1) << st.out;
  EXPECT_EQ(e0601_lines, 1) << st.out;
  // The queue was collected: a second status shows the flag but not the message again.
  st = ctl({"status"});
  EXPECT_NE(st.out.find("\nerror     "), std::string::npos) << st.out;
  EXPECT_EQ(st.out.find("E0601"), std::string::npos) << st.out;

  // 3. parts through qlxd: status exits 2, list and show give the record.
  auto ps = ctl({"parts", "status"});
  EXPECT_EQ(ps.exit_code, 2) << ps.out << ps.err;
  auto ls = ctl({"parts", "list"});
  ASSERT_EQ(ls.exit_code, 0) << ls.out;
  auto recs = parse_list(ls.out);
  ASSERT_EQ(recs.size(), 1u) << ls.out;
  const Listed r = recs[0];
  EXPECT_EQ(r.index, "1");
  EXPECT_EQ(r.active, "1");
  EXPECT_EQ(r.count, "1");
  EXPECT_FALSE(r.eid.empty());
  EXPECT_TRUE(std::regex_match(r.first, kIso)) << r.first;
  EXPECT_EQ(r.first, r.last);
  EXPECT_EQ(r.phypath, "/system/BB");
  EXPECT_EQ(r.flag, "analysis");
  EXPECT_EQ(r.level, "1st");
  EXPECT_EQ(r.type, "error");
  EXPECT_EQ(r.reflog, "messages");
  EXPECT_EQ(r.summary, kSummary);

  auto sh = ctl({"parts", "show", r.eid});
  ASSERT_EQ(sh.exit_code, 0) << sh.out;
  const std::string line1 = first.substr(0, first.size() - 1);
  EXPECT_TRUE(has_line_after(sh.out, "_I0641:[DATE]", "_DATE " + r.first)) << sh.out;
  EXPECT_NE(sh.out.find("_I0642:[COUNT]\n    1\n"), std::string::npos) << sh.out;
  EXPECT_NE(sh.out.find("_I0643:[FRU]\n    /system/BB\n"), std::string::npos) << sh.out;
  EXPECT_NE(sh.out.find("_I0650:[TYPE]\n    error\n"), std::string::npos) << sh.out;
  EXPECT_NE(sh.out.find("_I0652:[FLAG]\n    analysis\n"), std::string::npos) << sh.out;
  EXPECT_NE(sh.out.find("_I0644:[SUMMARY]\n    " + kSummary + "\n"), std::string::npos) << sh.out;
  EXPECT_NE(sh.out.find("_I0645:[DETAIL]\n    " + line1 + "\n"), std::string::npos) << sh.out;
  EXPECT_TRUE(has_line_after(sh.out, "_I0646:[OPERATION]", "_I3890:I3890")) << sh.out;

  // 4. The same line again within the hour: the analysis runs again and parts counts it
  // against the stored error; no new record, no new event, no new monitor message.
  const size_t analyses = runs_ended("analysis error");
  // A later time stamp, and past the analysis interval (a request within it would wait for
  // the timer's next full minute).
  std::this_thread::sleep_for(1100ms);
  const std::string second = agent_line();
  append(second);
  ASSERT_TRUE(kit::eventually([&] { return runs_ended("analysis error") > analyses; }, 90s))
      << diag();
  EXPECT_EQ(kit::read_file(q.tree.temp + "/analysis.calls"),
            "analysis error\nlogscan 0\nanalysis error\nlogscan 0\n")
      << diag();
  ls = ctl({"parts", "list"});
  recs = parse_list(ls.out);
  ASSERT_EQ(recs.size(), 1u) << ls.out << diag();
  EXPECT_EQ(recs[0].eid, r.eid);
  EXPECT_EQ(recs[0].count, "2") << ls.out << diag();
  EXPECT_EQ(recs[0].active, "1");
  EXPECT_EQ(recs[0].first, r.first);
  sh = ctl({"parts", "show", r.eid});
  EXPECT_NE(sh.out.find("_I0642:[COUNT]\n    2\n"), std::string::npos) << sh.out;
  EXPECT_TRUE(has_line_after(sh.out, "_I0641:[DATE]", "_DATE " + r.first + ";" + recs[0].last))
      << sh.out;
  EXPECT_EQ(count_of(event_log(), "E0601:"), 1u) << event_log();
  EXPECT_EQ(monitor_1022().size(), 1u);
  st = ctl({"status"});
  EXPECT_NE(st.out.find("\nerror     "), std::string::npos) << st.out;
  EXPECT_EQ(st.out.find("E0601"), std::string::npos) << st.out;

  // 5. The operator clears the error through qlxd; qlxd runs parts status again and the
  // error flag goes.
  const size_t probes = runs_ended("parts status");
  auto cl = ctl({"parts", "clear", r.eid});
  EXPECT_EQ(cl.exit_code, 0) << cl.out << cl.err;
  ASSERT_TRUE(kit::eventually([&] { return runs_ended("parts status") > probes; }, 30s)) << diag();
  bool cleared = kit::eventually(
      [&] {
        auto s = ctl({"status"});
        return s.exit_code == 0 && s.out.rfind("confdate  ", 0) == 0 &&
               s.out.find("\nerror ") == std::string::npos;
      },
      30s);
  EXPECT_TRUE(cleared) << ctl({"status"}).out << diag();
  EXPECT_EQ(ctl({"parts", "status"}).exit_code, 0);
  recs = parse_list(ctl({"parts", "list"}).out);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].active, "0");
  EXPECT_EQ(recs[0].count, "2");
  // The event goes through qlxd's FIFO and event thread: wait for it to be logged.
  const std::string cleared_event = "I0647:the following error was cleared.(eID=<<" + r.eid + ">>)";
  EXPECT_TRUE(
      kit::eventually([&] { return event_log().find(cleared_event) != std::string::npos; }, 30s))
      << event_log();
}

}  // namespace
