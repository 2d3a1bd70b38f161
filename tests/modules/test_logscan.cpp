// logscan end to end: a private mount namespace whose /var/log/messages is the test's file,
// a QLX tree with a dictionary, stand-in get and parts programs, and an SNMP agent for the
// partition number.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logscan/analysis_file.h"
#include "tests/kit/kit.h"

namespace {

using namespace qlx::analysis;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A parts stand-in: keeps each request it is given and answers with the scripted codes.
const char* kParts = R"(#!/bin/sh
d="$QLX_data/../partsrun"
mkdir -p "$d"
n=$(cat "$d/count" 2>/dev/null || echo 0)
n=$((n + 1))
echo $n > "$d/count"
[ "$1" = set ] && [ $# -eq 2 ] || exit 1
cp "$2" "$d/req.$n"
code=$(sed -n "${n}p" "$d/codes" 2>/dev/null)
# a negative code: the run is ended by that signal
case $code in -*) kill ${code} $$;; esac
exit ${code:-0}
)";

// A get stand-in: the model from a file, each run counted.
const char* kGet = R"(#!/bin/sh
d="$QLX_data/../getrun"
mkdir -p "$d"
echo "$1" >> "$d/runs"
[ "$1" = MODEL ] || exit 1
cat "$d/model" 2>/dev/null || echo QX-2000
)";

// A syslog line `minutes_ago` minutes before now, in local time.
std::string stamp(int minutes_ago) {
  std::time_t t = std::time(nullptr) - minutes_ago * 60;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%b %e %H:%M:%S", &tm);
  return buf;
}

std::string agent(int minutes_ago, int id, const std::string& source,
                  const std::string& text = "a failure text") {
  return stamp(minutes_ago) + " host1 ZNPKqag: ERROR " + std::to_string(id) + " " + source +
         (text.empty() ? "" : " " + text) + "\n";
}

class LogscanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kit::PrivateSyslog::available()) GTEST_SKIP() << kit::PrivateSyslog::why_not();
    sys = std::make_unique<kit::PrivateSyslog>();
    rotated = fs::path(sys->messages).parent_path().string() + "/messages.1";
    tree.install_script("parts", kParts);
    tree.install_script("get", kGet);
    tree.put(tree.update, kDictionaryName,
             make_dictionary({{123, 0, 42}, {456, 1, 7}, {789, 0, 3890}, {555, 2, 1}}));
    fs::create_directories(tree.root + "/partsrun");
    fs::create_directories(tree.root + "/getrun");
    fs::create_directories(tree.root + "/snmpstate");
    events = std::make_unique<kit::EventCollector>(tree.pipe);
  }
  kit::RunResult run(const std::vector<std::string>& args = {"-olaunch"}) {
    std::vector<std::string> argv{kit::program("logscan")};
    argv.insert(argv.end(), args.begin(), args.end());
    kit::RunOptions o;
    o.env = tree.env();
    o.env["SNMP_PERSISTENT_DIR"] = tree.root + "/snmpstate";
    o.env["MIBS"] = "";
    if (!snmpconf.empty()) o.env["SNMPCONFPATH"] = snmpconf;
    o.deadline = 60s;
    return sys->run(argv, o);
  }
  ClassifiedHeader header() {
    ClassifiedFile f;
    EXPECT_EQ(f.open(classified(), false), 0);
    ClassifiedHeader h;
    EXPECT_TRUE(f.read_header(h));
    return h;
  }
  ClassifiedRecord record(int n) {
    ClassifiedFile f;
    EXPECT_EQ(f.open(classified(), false), 0);
    ClassifiedRecord r;
    EXPECT_TRUE(f.read_record(n, r));
    return r;
  }
  std::string classified() const { return tree.data + "/" + kClassifiedName; }
  int parts_runs() {
    auto s = kit::read_file(tree.root + "/partsrun/count");
    return s.empty() ? 0 : std::stoi(s);
  }
  std::string request(int n) {
    return kit::read_file(tree.root + "/partsrun/req." + std::to_string(n));
  }
  bool event(const std::string& word) {
    std::string want = "E0436:Internal contradiction was detected.<<(" + word + ")>>";
    return events->wait_for_line([&](const std::string& l) { return l == want; }, 5s).has_value();
  }
  bool event_line(const std::string& want) {
    return events->wait_for_line([&](const std::string& l) { return l == want; }, 5s).has_value();
  }
  std::string trace() { return kit::read_file(tree.log + "/ana_mb.trc"); }
  void append(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }

  kit::QlxTree tree;
  std::unique_ptr<kit::PrivateSyslog> sys;
  std::unique_ptr<kit::EventCollector> events;
  std::string rotated;
  std::string snmpconf;
};

TEST_F(LogscanTest, ClassifiesAndHandsOverNewFindings) {
  const std::string l1 = agent(30, 123, "SB#2-ABC#1", "disk  failure seen");
  const std::string l2 = agent(20, 456, "IOU#0", "fan slow");
  std::string log = stamp(40) + " host1 kernel: unrelated line\n" + l1 +
                    agent(25, 999, "SB#1-X#0") + l2 + stamp(10) + " host1 ZNPKqag: ERROR\n";
  kit::write_file(sys->messages, log);
  auto r = run();
  ASSERT_EQ(r.exit_code, 0) << r.err << trace();

  auto h = header();
  EXPECT_TRUE(h.valid());
  EXPECT_EQ(h.next_rec, 3);
  EXPECT_EQ(h.analyzed_rec, 2);
  EXPECT_EQ(h.analyzed_line, log.size());
  EXPECT_EQ(h.first_line, log.substr(0, log.find('\n') + 1));
  EXPECT_LE(std::abs(h.update_time - static_cast<int32_t>(std::time(nullptr))), 60);

  auto a = record(1);
  EXPECT_EQ(a.kind, 'E');
  EXPECT_EQ(a.unit, "ABC;SB#2-ABC#1");
  EXPECT_EQ(a.message, "I0042");
  EXPECT_EQ(a.event_id, 123);
  EXPECT_EQ(a.line + "\n", l1);
  EXPECT_EQ(a.flags, 0);
  EXPECT_EQ(a.group_count, 0);
  EXPECT_LE(std::abs(static_cast<long>(std::time(nullptr)) - 30 * 60 - a.time), 120);
  auto b = record(2);
  EXPECT_EQ(b.kind, 'W');
  EXPECT_EQ(b.unit, "IOU;IOU#0");
  EXPECT_EQ(b.message, "I0007");

  ASSERT_EQ(parts_runs(), 2);
  const std::string q = request(1);
  EXPECT_EQ(q.substr(0, 5), "TIME=");
  EXPECT_EQ(
      q.substr(q.find('\n') + 1),
      "LEVEL=1st\nTYPE=error\nMODE=Partition\nREFLOG=messages\nFRU_NUM=1\nFRU1=ABC;SB#2-ABC#1\n"
      "FLAG=analysis\nSUMMARY=disk  failure seen\nDETAIL=" +
          l1 + "OPERATION=I0042\n");
  EXPECT_NE(request(2).find("\nTYPE=warning\n"), std::string::npos);
  EXPECT_FALSE(kit::exists(tree.temp + "/partsdataevt"));  // removed after each run
  EXPECT_TRUE(event("eventid Not Found"));  // the agent line that stops after its error type

  // Nothing new: nothing handed over again.
  r = run();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(parts_runs(), 2);
  EXPECT_NE(trace().find("[logscan] main: no match event. not call change parts.\n"),
            std::string::npos);

  // New lines: only they are handed over.
  const std::string l3 = agent(5, 789, "IOX#3", "more");
  append(sys->messages, l3);
  r = run();
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(parts_runs(), 3);
  EXPECT_NE(request(3).find("DETAIL=" + l3), std::string::npos);
  EXPECT_NE(request(3).find("OPERATION=I3890\n"), std::string::npos);
  EXPECT_EQ(header().analyzed_rec, 3);
}

TEST_F(LogscanTest, RotatedLogIsReadOnce) {
  const std::string a = agent(50, 123, "SB#0-A#0");
  kit::write_file(sys->messages, a);
  ASSERT_EQ(run().exit_code, 0);
  ASSERT_EQ(parts_runs(), 1);
  // More lines, then the rotation, then lines in the new file.
  const std::string b = agent(40, 123, "SB#0-B#0");
  append(sys->messages, b);
  fs::rename(sys->messages, rotated);
  const std::string c = agent(30, 456, "SB#0-C#0");
  kit::write_file(sys->messages, c);
  ASSERT_EQ(run().exit_code, 0);
  ASSERT_EQ(parts_runs(), 3);
  EXPECT_NE(request(2).find("DETAIL=" + b), std::string::npos);
  EXPECT_NE(request(3).find("DETAIL=" + c), std::string::npos);
  // Rotated again with the new file still empty: nothing is sent twice afterwards.
  fs::rename(sys->messages, rotated);
  kit::write_file(sys->messages, "");
  ASSERT_EQ(run().exit_code, 0);
  EXPECT_EQ(parts_runs(), 3);
  const std::string d = agent(20, 123, "SB#0-D#0");
  kit::write_file(sys->messages, d);
  ASSERT_EQ(run().exit_code, 0);
  ASSERT_EQ(parts_runs(), 4);
  EXPECT_NE(request(4).find("DETAIL=" + d), std::string::npos);
}

TEST_F(LogscanTest, FirstRunReadsTheRotatedFileToo) {
  kit::write_file(rotated, agent(90, 123, "SB#0-OLD#0"));
  kit::write_file(sys->messages, agent(10, 456, "SB#0-NEW#0"));
  ASSERT_EQ(run().exit_code, 0);
  ASSERT_EQ(parts_runs(), 2);
  EXPECT_NE(request(1).find("FRU1=OLD;SB#0-OLD#0\n"), std::string::npos);
  EXPECT_NE(request(2).find("FRU1=NEW;SB#0-NEW#0\n"), std::string::npos);
}

TEST_F(LogscanTest, NoDictionaryHitLeavesPartsAlone) {
  kit::write_file(sys->messages, agent(10, 1000, "SB#0-A#0") + agent(5, 1001, "IOU#1"));
  ASSERT_EQ(run().exit_code, 0);
  EXPECT_EQ(parts_runs(), 0);
  EXPECT_FALSE(kit::exists(tree.temp + "/partsdataevt"));
  EXPECT_EQ(header().next_rec, 1);
}

// A hand-over that fails (a parts killed by a signal, or any exit code but 0) loses
// nothing: the finding, and those behind it, wait and go to parts at the next run, also
// when the log brought nothing new.
TEST_F(LogscanTest, FailedHandOverWaitsForTheNextRun) {
  kit::write_file(tree.root + "/partsrun/codes", "-9\n2\n0\n0\n");
  const std::string a = agent(10, 123, "SB#0-A#0"), b = agent(5, 123, "SB#0-B#0");
  kit::write_file(sys->messages, a + b);
  ASSERT_EQ(run().exit_code, 0) << trace();
  EXPECT_EQ(parts_runs(), 1);
  EXPECT_TRUE(event("execute error"));
  EXPECT_TRUE(event("check_parts_cmd_value()"));
  EXPECT_EQ(header().analyzed_rec, 0);
  EXPECT_EQ(header().handover_tries, 1);
  EXPECT_NE(trace().find("[logscan] call_parts: record 1 was not taken by parts (try 1 of 3)"),
            std::string::npos);

  ASSERT_EQ(run().exit_code, 0) << trace();  // nothing new in the log
  EXPECT_EQ(parts_runs(), 2);
  EXPECT_EQ(header().handover_tries, 2);
  EXPECT_EQ(header().analyzed_rec, 0);

  ASSERT_EQ(run().exit_code, 0) << trace();
  EXPECT_EQ(parts_runs(), 4);
  EXPECT_NE(request(3).find("DETAIL=" + a), std::string::npos);
  EXPECT_NE(request(4).find("DETAIL=" + b), std::string::npos);
  EXPECT_EQ(header().analyzed_rec, 2);
  EXPECT_EQ(header().handover_tries, 0);

  ASSERT_EQ(run().exit_code, 0);  // nothing waits any more
  EXPECT_EQ(parts_runs(), 4);
}

// A finding that parts never takes is given up after three tries, with an event naming it,
// and blocks the findings behind it no longer.
TEST_F(LogscanTest, FindingPartsNeverTakesIsGivenUpAfterThreeTries) {
  kit::write_file(tree.root + "/partsrun/codes", "1\n1\n1\n0\n");
  kit::write_file(sys->messages, agent(10, 123, "SB#0-A#0") + agent(5, 456, "SB#0-B#0"));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(run().exit_code, 0) << trace();
  EXPECT_EQ(parts_runs(), 4);
  EXPECT_TRUE(event("record 1 given up after 3 tries of parts"));
  EXPECT_NE(request(4).find("FRU1=B;SB#0-B#0"), std::string::npos);
  EXPECT_EQ(header().analyzed_rec, 2);
}

// A run adds no more findings than the ring has free places: none waiting is overwritten,
// and the lines not read are read at the next run.
TEST_F(LogscanTest, FindingsNeverOverwriteWaitingOnes) {
  // 3990 findings wait (parts keeps refusing the first), 9 places are free.
  ASSERT_EQ(ClassifiedFile::create_if_missing(classified()), ClassifiedFile::Created::Created);
  {
    ClassifiedFile f;
    ASSERT_EQ(f.open(classified(), true), 0);
    ClassifiedRecord r;
    r.kind = 'E';
    r.unit = "OLD;OLD#0";
    r.message = "I0042";
    r.event_id = 123;
    r.line = "Jan  1 00:00:00 host1 ZNPKqag: ERROR 123 OLD#0 old finding";
    for (int n = 1; n <= 3990; ++n) ASSERT_TRUE(f.write_record(n, r));
    ClassifiedHeader h;
    ASSERT_TRUE(f.read_header(h));
    h.next_rec = 3991;
    ASSERT_TRUE(f.write_header(h));
  }
  std::string codes;
  for (int i = 0; i < 10; ++i) codes += "1\n";
  kit::write_file(tree.root + "/partsrun/codes", codes);
  std::string log;
  for (int i = 0; i < 15; ++i) log += agent(30 - i, 123, "SB#0-N" + std::to_string(i) + "#0");
  kit::write_file(sys->messages, log);

  ASSERT_EQ(run().exit_code, 0) << trace();
  ClassifiedHeader h = header();
  EXPECT_EQ(h.analyzed_rec, 0);  // nothing given up
  EXPECT_EQ(h.next_rec, 4000);   // 9 added
  EXPECT_EQ(waiting_count(h), 3999);
  EXPECT_EQ(record(1).unit, "OLD;OLD#0");
  EXPECT_EQ(record(3999).unit, "N8;SB#0-N8#0");
  EXPECT_NE(trace().find("[logscan] log_extract: 9 findings in one run; the rest is read at the "
                         "next run.\n"),
            std::string::npos)
      << trace();
  EXPECT_EQ(trace().find("overwritten"), std::string::npos);
  // The ring is full now: the next run reads nothing new and overwrites nothing.
  ASSERT_EQ(run().exit_code, 0) << trace();
  EXPECT_EQ(header().analyzed_rec, 0);
  EXPECT_EQ(header().next_rec, 4000);
  EXPECT_EQ(record(1).unit, "OLD;OLD#0");
}

// A NUL byte in a line is no end of it: DETAIL and SUMMARY carry the whole text.
TEST_F(LogscanTest, NulByteInALineKeepsTheWholeText) {
  const std::string text("fail\0ure of the disk", 20);
  const std::string line = agent(5, 123, "SB#0-A#0", text);
  kit::write_file(sys->messages, line);
  ASSERT_EQ(run().exit_code, 0) << trace();
  ASSERT_EQ(parts_runs(), 1);
  std::string shown = line.substr(0, line.size() - 1);
  std::replace(shown.begin(), shown.end(), '\0', ' ');
  EXPECT_NE(request(1).find("SUMMARY=fail ure of the disk\n"), std::string::npos) << request(1);
  EXPECT_NE(request(1).find("DETAIL=" + shown + "\n"), std::string::npos) << request(1);
}

TEST_F(LogscanTest, MalformedFindingNeverBlocksLaterOnes) {
  // Eight tokens and nothing after them: no summary to report.
  const std::string bare = stamp(10) + " host1 ZNPKqag: ERROR 123 SB#0-A#0\n";
  const std::string good = agent(5, 456, "SB#0-B#0");
  kit::write_file(sys->messages, bare + good);
  ASSERT_EQ(run().exit_code, 0);
  ASSERT_EQ(parts_runs(), 1);
  EXPECT_NE(request(1).find("DETAIL=" + good), std::string::npos);
  EXPECT_TRUE(event("strtok()"));
  EXPECT_EQ(header().analyzed_rec, 2);
  EXPECT_NE(trace().find("[logscan] call_parts: strtok error j=0\n"), std::string::npos);
  ASSERT_EQ(run().exit_code, 0);
  EXPECT_EQ(parts_runs(), 1);
}

// Agent lines whose stamp is in neither form are counted and reported once per run; lines
// in RFC 3339 form are read like traditional ones; a repeated-message line counts its
// repetitions.
TEST_F(LogscanTest, StampFormsMalformedLinesAndRepeats) {
  char rfc[64];
  const time_t now = std::time(nullptr) - 5;
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::strftime(rfc, sizeof rfc, "%Y-%m-%dT%H:%M:%S.000001+00:00", &tm);
  const std::string rfc_line = std::string(rfc) + " host1 ZNPKqag: WARN 456 SB#0-R#0 rfc text\n";
  const std::string s3 = stamp(3);
  const std::string repeated = s3 +
                               " host1 ZNPKqag: message repeated 2 times: [ ERROR 123 "
                               "SB#0-P#0 again]\n";
  kit::write_file(sys->messages, "17/12/2026 10:00:00 host1 ZNPKqag: ERROR 123 SB#0-X#0 x\n" +
                                     rfc_line + "2026-12-17 10:00:01 host1 ZNPKqag: ERROR 1 S y\n" +
                                     agent(4, 123, "SB#0-P#0") + repeated +
                                     "junk 10:00:00 host1 kernel: not the agent's\n");
  ASSERT_EQ(run().exit_code, 0) << trace();
  // The RFC 3339 line, the agent line and its two repetitions.
  ASSERT_EQ(parts_runs(), 4) << trace();
  EXPECT_NE(request(1).find("DETAIL=" + rfc_line), std::string::npos) << request(1);
  EXPECT_NE(request(1).find("SUMMARY=rfc text\n"), std::string::npos) << request(1);
  EXPECT_EQ(record(1).time, static_cast<int32_t>(now));
  for (int n = 3; n <= 4; ++n)
    EXPECT_NE(request(n).find("SUMMARY=again\nDETAIL=" + s3 +
                              " host1 ZNPKqag: ERROR 123 "
                              "SB#0-P#0 again\n"),
              std::string::npos)
        << request(n);
  EXPECT_NE(trace().find("[logscan] store_log: 2 line(s) of the agent with a time stamp in no "
                         "known form\n"),
            std::string::npos)
      << trace();
  // Once per run: the event, then a line of the test's own behind it in the FIFO.
  EXPECT_TRUE(event("Month Not Found"));
  {
    std::FILE* f = std::fopen(tree.pipe.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("end of run\n", f);
    std::fclose(f);
  }
  ASSERT_TRUE(event_line("end of run"));
  size_t reported = 0;
  for (const auto& l : events->lines())
    if (l == "E0436:Internal contradiction was detected.<<(Month Not Found)>>") ++reported;
  EXPECT_EQ(reported, 1u);
}

TEST_F(LogscanTest, UnknownLogTypeSkipsOnlyThatFinding) {
  const std::string good = agent(5, 123, "SB#0-B#0");
  kit::write_file(sys->messages, agent(10, 555, "SB#0-A#0") + agent(9, 555, "SB#0-C#0") + good +
                                     stamp(4) + " host1 ZNPKqag: ERROR\n");
  ASSERT_EQ(run().exit_code, 0);
  EXPECT_TRUE(event("Unknown logtype"));
  // One event for the run, however many such findings: the line after them has had its
  // event by the time the count is taken.
  EXPECT_TRUE(event("eventid Not Found"));
  int unknown = 0;
  for (const auto& l : events->lines())
    unknown += l == "E0436:Internal contradiction was detected.<<(Unknown logtype)>>";
  EXPECT_EQ(unknown, 1);
  ASSERT_EQ(parts_runs(), 1);
  EXPECT_NE(request(1).find("DETAIL=" + good), std::string::npos);
  ASSERT_EQ(run().exit_code, 0);
  EXPECT_EQ(parts_runs(), 1);  // the position moved on: nothing is sent again
}

TEST_F(LogscanTest, LongLineIsOneFinding) {
  const std::string longer = agent(5, 123, "SB#0-L#0", std::string(10000, 't'));
  kit::write_file(sys->messages, longer);
  ASSERT_EQ(run().exit_code, 0);
  ASSERT_EQ(parts_runs(), 1);
  auto r = record(1);
  EXPECT_EQ(r.line, longer.substr(0, 511));
  EXPECT_EQ(header().next_rec, 2);
  EXPECT_NE(request(1).find("SUMMARY=" + std::string(79, 't') + "\n"), std::string::npos);
}

TEST_F(LogscanTest, StaleRequestFileLinkIsNotFollowed) {
  const std::string victim = tree.data + "/victim";
  kit::write_file(victim, "keep\n");
  fs::create_symlink(victim, tree.temp + "/partsdataevt");
  kit::write_file(sys->messages, agent(5, 123, "SB#0-A#0"));
  ASSERT_EQ(run().exit_code, 0);
  EXPECT_EQ(kit::read_file(victim), "keep\n");
  ASSERT_EQ(parts_runs(), 1);
  EXPECT_NE(request(1).find("FRU1=A;SB#0-A#0"), std::string::npos);
}

TEST_F(LogscanTest, UnitFromTheModelOrThePartitionNumber) {
  // W3X model: "BB;BB" without asking the agent; get runs once for several lines.
  kit::write_file(tree.root + "/getrun/model", "QX-W3X-100\n");
  kit::write_file(sys->messages, agent(10, 123, "SYSTEM") + agent(5, 456, "OTHER"));
  ASSERT_EQ(run().exit_code, 0);
  ASSERT_EQ(parts_runs(), 2);
  EXPECT_NE(request(1).find("FRU1=BB;BB\n"), std::string::npos);
  EXPECT_NE(request(2).find("FRU1=BB;BB\n"), std::string::npos);
  EXPECT_EQ(kit::read_file(tree.root + "/getrun/runs"), "MODEL\n");
}

TEST_F(LogscanTest, SigtermWhileGetRunsEndsTheRun) {
  // get passes a SIGTERM to logscan and lingers: logscan ends get and then ends of the
  // signal itself, leaving the classified file as it was.
  tree.install_script("get", "kill -TERM $PPID\nsleep 20\necho QX-2000\n");
  kit::write_file(sys->messages, agent(10, 123, "SYSTEM"));
  auto r = run();
  EXPECT_EQ(r.signal, SIGTERM) << r.exit_code << trace();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(parts_runs(), 0);
  EXPECT_EQ(header().next_rec, 1);
}

TEST_F(LogscanTest, PartitionNumberBySnmp) {
  if (!kit::SnmpAgent::available()) GTEST_SKIP() << "snmpd is not installed";
  kit::SnmpAgent agent_(".1.3.6.1.4.1.99999.1.31.1.2.100.7.5.7 INTEGER 3\n");
  // The agent listens on a port of its own: the client's default port points there.
  snmpconf = tree.root + "/snmpconf";
  fs::create_directories(snmpconf);
  kit::write_file(snmpconf + "/snmp.conf", "defaultPort " + std::to_string(agent_.port()) +
                                               "\ntimeout 1\nretries 0\nmibs :\n");
  tree.put(tree.config, "common.ini", "[SNMP]\nQAG_COMMUNITY=" + agent_.community() + "\n");
  kit::write_file(sys->messages, agent(10, 123, "SYSTEM") + agent(5, 456, "OTHER"));
  ASSERT_EQ(run().exit_code, 0) << trace();
  ASSERT_EQ(parts_runs(), 2);
  EXPECT_NE(request(1).find("FRU1=Partition;3\n"), std::string::npos) << request(1) << trace();
  EXPECT_NE(request(2).find("FRU1=Partition;3\n"), std::string::npos);
  EXPECT_EQ(kit::read_file(tree.root + "/getrun/runs"), "MODEL\n");

  // A wrong community: the agent stays silent, the number is unknown.
  tree.put(tree.config, "common.ini", "[SNMP]\nQAG_COMMUNITY=wrong\n");
  append(sys->messages, agent(2, 123, "SYSTEM"));
  ASSERT_EQ(run().exit_code, 0);
  ASSERT_EQ(parts_runs(), 3);
  EXPECT_NE(request(3).find("FRU1=Partition;-1\n"), std::string::npos);
  EXPECT_NE(trace().find("[TmpGetPartitionNumber] Error:"), std::string::npos);
  EXPECT_NE(trace().find("[logscan] store_log: TmpGetPartitionNumber error\n"), std::string::npos);
}

TEST_F(LogscanTest, Failures) {
  kit::write_file(sys->messages, agent(5, 123, "SB#0-A#0"));
  // No launch marker.
  EXPECT_EQ(run({}).exit_code, 1);
  EXPECT_TRUE(event("Launch parameter"));
  EXPECT_TRUE(event("TmpGetCommand()"));
  // No dictionary.
  const std::string dic = tree.update + "/" + kDictionaryName;
  fs::rename(dic, dic + ".away");
  EXPECT_EQ(run().exit_code, 1);
  EXPECT_TRUE(event_line("E0421:The file opening error was detected.<<(File name:" + dic + ")>>"));
  EXPECT_TRUE(event("setenvironment()"));
  EXPECT_NE(trace().find("[logscan] main: Dictionary file is not found.\n"), std::string::npos);
  fs::rename(dic + ".away", dic);
  // A dictionary shorter than its count.
  auto img = make_dictionary({{123, 0, 1}, {456, 0, 2}});
  kit::write_file(dic, img.substr(0, img.size() - 10));
  EXPECT_EQ(run().exit_code, 1);
  EXPECT_TRUE(event_line("E0423:The file read error was detected.<<(File name:fread())>>"));
  EXPECT_TRUE(event("log_toCode()"));
  EXPECT_EQ(parts_runs(), 0);
  // A dictionary shorter than its count while the new part of the log holds no line of the
  // agent: no record is read, the run ends well and moves on.
  {
    const std::string log = kit::read_file(sys->messages);
    append(sys->messages, stamp(4) + " host1 kernel: nothing for the agent\n");
    ClassifiedHeader moved = header();
    moved.analyzed_line = static_cast<uint32_t>(log.size());
    moved.first_line = log.substr(0, log.find('\n') + 1);
    ClassifiedFile cf;
    ASSERT_EQ(cf.open(classified(), true), 0);
    ASSERT_TRUE(cf.write_header(moved));
  }
  EXPECT_EQ(run().exit_code, 0) << trace();
  EXPECT_EQ(header().analyzed_line, kit::read_file(sys->messages).size());
  EXPECT_EQ(parts_runs(), 0);
  // A negative count: nothing matches, nothing fails.
  std::string negative = make_dictionary({{123, 0, 1}});
  negative[47] = '\x80';
  kit::write_file(dic, negative);
  append(sys->messages, agent(3, 123, "SB#0-N#0"));
  EXPECT_EQ(run().exit_code, 0) << trace();
  EXPECT_EQ(parts_runs(), 0);
  // A broken classified file is left as it is.
  tree.put(tree.update, kDictionaryName, make_dictionary({{123, 0, 42}}));
  std::string broken = ClassifiedFile::fresh_image();
  broken[12] = 1;  // MaxRec
  kit::write_file(classified(), broken);
  EXPECT_EQ(run().exit_code, 1);
  EXPECT_TRUE(event("classified file is broken"));
  EXPECT_TRUE(event("get_pointer()"));
  EXPECT_EQ(kit::read_file(classified()), broken);
  // Without QLX_data.
  kit::RunOptions o;
  o.env = tree.env();
  o.env.erase("QLX_data");
  EXPECT_EQ(sys->run({kit::program("logscan"), "-olaunch"}, o).exit_code, 1);
  EXPECT_TRUE(event("QLX_data"));
}

TEST_F(LogscanTest, RealPartsTakesTheRequest) {
  if (!kit::exists(kit::program("parts"))) GTEST_SKIP() << "parts is not built";
  ::unlink((tree.bin + "/parts").c_str());
  tree.install_program("parts");
  kit::write_file(sys->messages, agent(5, 123, "SB#2-ABC#1", "real parts"));
  auto r = run();
  EXPECT_EQ(r.exit_code, 0) << trace();
  EXPECT_EQ(header().analyzed_rec, 1);
  EXPECT_EQ(trace().find("check_parts_cmd_value error"), std::string::npos) << trace();
  // The store holds the finding, and its detail file is the request as logscan wrote it.
  EXPECT_NE(kit::read_file(tree.data + "/listfile").find("ABC;SB#2-ABC#1"), std::string::npos);
  bool detail = false;
  for (auto& e : fs::directory_iterator(tree.data + "/details"))
    detail |= kit::read_file(e.path().string()).find("\nFLAG=analysis\nSUMMARY=real parts\n") !=
              std::string::npos;
  EXPECT_TRUE(detail);
}

}  // namespace
