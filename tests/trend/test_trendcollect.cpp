// trendcollect: the collection against a scripted agent in process (groups, layout tables,
// sub-sensors, presence walks, models, the exit code) and the program end to end against a
// real snmpd on loopback.
#include <algorithm>
#include <compare>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/kit/snmp_responder.h"
#include "tests/trend/trend_fixture.h"
#include "trend/statistics.h"
#include "trend/trend_snmp.h"
#include "trend/trendcollect.h"

namespace {

using namespace qlx::stats;
using namespace qlx::trend;
using namespace std::chrono_literals;
using trendtest::TrendTest;
namespace fs = std::filesystem;

const std::string kFan = kFanTable, kTemp = kTempTable, kVolt = kVoltTable, kCpu = kCpuTable,
                  kDimm = kDimmTable, kSb = kSbTable, kIou = kIouTable;

std::vector<unsigned long> components(const std::string& oid) {
  std::vector<unsigned long> v;
  size_t p = 0;
  while (p < oid.size()) {
    if (oid[p] == '.') {
      ++p;
      continue;
    }
    size_t e = oid.find('.', p);
    if (e == std::string::npos) e = oid.size();
    v.push_back(std::stoul(oid.substr(p, e - p)));
    p = e;
  }
  return v;
}

struct OidLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return components(a) < components(b);
  }
};

// An agent from a table: GET answers the OID's value or fails; GETNEXT the next OID in
// numeric order. Every request is noted.
class ScriptedAgent : public SnmpAccess {
 public:
  std::map<std::string, std::string, OidLess> values;
  std::set<std::string> no_session_under;  // requests below these OIDs give kSnmpNoSession
  struct Call {
    std::string peer, community, oid;
  };
  std::vector<Call> calls;
  int resets = 0;

  void reset() override { ++resets; }
  int request(const std::string& peer, const std::string& community, const std::string& oid,
              const std::string& area, std::string& out) override {
    calls.push_back({peer, community, oid});
    out.clear();
    for (const auto& n : no_session_under)
      if (oid_within(oid, n)) return kSnmpNoSession;
    auto it = values.find(oid);
    if (it == values.end() || !oid_within(oid, area)) return kSnmpFailed;
    out = it->second;
    return kSnmpOk;
  }
  // When set, GETNEXT answers with what it gives (OID and value) for the OIDs it knows.
  std::function<std::optional<std::pair<std::string, std::string>>(const std::string&)> next_of;

  int request_next(const std::string& peer, const std::string& community, const std::string& oid,
                   std::string& next, std::string& out) override {
    calls.push_back({peer, community, oid});
    if (next_of) {
      if (auto a = next_of(oid)) {
        next = a->first;
        out = a->second;
        return kSnmpOk;
      }
    }
    auto it = values.upper_bound(oid);
    if (it == values.end()) return kSnmpFailed;
    next = it->first;
    out = it->second;
    return kSnmpOk;
  }
  int asked_under(const std::string& prefix) const {
    int n = 0;
    for (const Call& c : calls) n += oid_within(c.oid, prefix) ? 1 : 0;
    return n;
  }
};

const char* kTable = R"([COMMON_SET]
FAN_UNIT_MAX=3
TEMP_UNIT_MAX=1
VOLT_UNIT_MAX=3
[FAN001]
UNIT_NUM=1
SENSOR_START_NUM=1
SENSOR_END_NUM=2
STAT_FILE_NAME=FAN;%s,
[FAN002]
UNIT_NUM=2
SENSOR_START_NUM=1
SENSOR_END_NUM=1
STAT_FILE_NAME=FAN;%s,
[FAN003]
UNIT_NUM=-1
SENSOR_START_NUM=1
SENSOR_END_NUM=1
STAT_FILE_NAME=FAN;%s,
[TEMP001]
UNIT_NUM=1
SENSOR_START_NUM=1
SENSOR_END_NUM=1
STAT_FILE_NAME=TEMP;%s,
[VOLT001]
UNIT_NUM=1
SENSOR_START_NUM=1
SENSOR_END_NUM=2
SUB_SENSOR=1
SUB_SENSOR_START_NUM=11
SUB_SENSOR_END_NUM=12
STAT_FILE_NAME=VOLT1;%s,
[VOLT002]
UNIT_NUM=2
SENSOR_START_NUM=1
SENSOR_END_NUM=2
SUB_SENSOR=0
SUB_SENSOR_START_NUM=11
SUB_SENSOR_END_NUM=12
STAT_FILE_NAME=VOLT2;%s,
[VOLT003]
UNIT_NUM=3
SENSOR_START_NUM=1
SENSOR_END_NUM=1
STAT_FILE_NAME=unknown
)";

std::string device_file() {
  std::string s;
  for (const char* dev :
       {"FAN", "TEMP", "VOLT1", "VOLT2", "CPU", "DIMM_1BIT_SB0", "DIMM_2BIT_SB0", "DIMM_1BIT_SB3",
        "DIMM_2BIT_SB3", "qrn_SB0", "qrn_SB3", "kwi_IOU1", "kwi_IOU", "kwi_IOX", "kwi_IOU2"}) {
    s += std::string("[") + dev +
         "]\nCATEGORY=NONE\nERROR_TYPE=NONE\nABBREVIATION=" + std::string(dev).substr(0, 8) + "\n";
  }
  return s;
}

const char* kAllOn =
    "[STATLIST]\nFAN=1\nTEMP=1\nVOLT=1\nCPU=1\nDIMM=1\nQRN=1\nKWI=1\n"
    "[SNMP]\nMMB_COMMUNITY=mmbcomm\nQAG_COMMUNITY=qagcomm\n";

class CollectTest : public TrendTest {
 protected:
  void SetUp() override {
    TrendTest::SetUp();
    tree.install_script("get", kit::read_file(kit::source_dir() + "/modules/road/get"));
    tree.put(tree.temp, "get.model", "QX-2000\n");
    tree.put(tree.config, "device_file", device_file());
    tree.put(tree.config, "statistics_table", kTable);
    tree.put(tree.config, "common.ini", kAllOn);
    auto& v = agent.values;
    // Management board: fan units 1 and 2, one temperature, voltage units 1 and 2.
    v[kFan + ".3.1.1"] = "Fan,1";
    v[kFan + ".6.1.1"] = "1200";
    v[kFan + ".3.1.2"] = "Fan2";
    v[kFan + ".6.1.2"] = "1300";
    v[kFan + ".3.2.1"] = "Rear";
    v[kFan + ".6.2.1"] = "900";
    v[kTemp + ".3.1.1"] = "Inlet";
    v[kTemp + ".6.1.1"] = "25";
    v[kVolt + ".3.1.11"] = "V11";  // unit 1 answers on its second range only
    v[kVolt + ".5.1.11"] = "330";
    v[kVolt + ".3.1.12"] = "V12";
    v[kVolt + ".5.1.12"] = "120";
    v[kVolt + ".3.2.2"] = "V2b";  // unit 2: sensor 1 is missing
    v[kVolt + ".5.2.2"] = "50";
    v[kVolt + ".3.2.11"] = "never";
    v[kVolt + ".5.2.11"] = "1";
    // Server agent: boards 0 and 3, I/O unit 1 (and a board number outside 0..7).
    v[kSb + ".1.0"] = "0";
    v[kSb + ".1.3"] = "3";
    v[kSb + ".1.9"] = "9";
    v[kSb + ".2.0"] = "next column";
    v[kIou + ".1.1"] = "1";
    v[kCpu + ".3.0.0"] = "CPU,0";
    v[kCpu + ".6.0.0"] = "0";
    v[kCpu + ".10.0.0"] = "4";
    v[kCpu + ".3.0.1"] = "CPU1";
    v[kCpu + ".6.0.1"] = "1";  // not present
    v[kCpu + ".10.0.1"] = "99";
    v[kCpu + ".3.3.2"] = "CPU3-2";
    v[kCpu + ".6.3.2"] = "0";
    v[kCpu + ".10.3.2"] = "7";
    v[kDimm + ".3.0.5"] = "DIMM5";
    v[kDimm + ".6.0.5"] = "0";
    v[kDimm + ".11.0.5"] = "2";
    v[kDimm + ".13.0.5"] = "1";
    v[kSb + ".16.0"] = "11";
    v[kSb + ".17.0"] = "12";
    v[kSb + ".19.0"] = "14";  // after the missing column 18: not read
    v[kIou + ".10.1"] = "5";
    v[kIou + ".11.1"] = "6";
  }
  // trendcollect as main runs it, with the scripted agent.
  int collect(const std::string& time = "2026-03-04T05:06:07+09:00") {
    qlx::ModuleFrame f(std::vector<std::string>{"/x/trendcollect", "-olaunch", "-S" + time});
    return trendcollect_main(f, agent);
  }
  // position -> sample text of slot `slot` of a device.
  std::map<std::string, std::string> samples(const std::string& dev, uint32_t slot = 1) {
    std::map<std::string, std::string> m;
    if (!kit::exists(head_path(dev))) return m;
    HeadImage h = head(dev);
    DataImage d = data(dev);
    for (uint32_t i = 0; i < h.entries_in_use(); ++i) {
      Entry e = h.entry(i);
      Sample s = d.sample(e.index, slot);
      m[e.position] = s.kind == kKindValue ? std::to_string(s.value) : "?";
    }
    return m;
  }
  // Options for a run of the program whose net-snmp talks to an agent on loopback `port`: a
  // private snmp.conf points the default port at it, the management board is 127.0.0.1.
  kit::RunOptions against_agent(int port) {
    const std::string conf = tree.root + "/snmpconf";
    fs::create_directories(conf);
    kit::write_file(conf + "/snmp.conf",
                    "defaultPort " + std::to_string(port) + "\ntimeout 1\nretries 0\nmibs :\n");
    fs::create_directories(tree.root + "/snmpstate");
    tree.put(tree.temp, "get.mmb_ip", "127.0.0.1\n");
    kit::RunOptions o;
    o.env = tree.env();
    o.env["SNMPCONFPATH"] = conf;
    o.env["SNMP_PERSISTENT_DIR"] = tree.root + "/snmpstate";
    o.env["MIBS"] = "";
    o.deadline = 60s;
    return o;
  }
  static kit::RunResult run_program(const kit::RunOptions& o, const std::string& time) {
    return kit::run({kit::program("trendcollect"), "-olaunch", "-S" + time}, o);
  }
  using M = std::map<std::string, std::string>;
  ScriptedAgent agent;
};

TEST_F(CollectTest, EveryGroup) {
  EXPECT_EQ(collect(), 0) << trace();
  EXPECT_EQ(samples("FAN"), (M{{"Fan.1", "1200"}, {"Fan2", "1300"}, {"Rear", "900"}}));
  EXPECT_EQ(samples("TEMP"), (M{{"Inlet", "25"}}));
  EXPECT_EQ(samples("VOLT1"), (M{{"V11", "330"}, {"V12", "120"}}));
  EXPECT_EQ(samples("VOLT2"), (M{{"V2b", "50"}}));
  EXPECT_EQ(samples("CPU"), (M{{"CPU.0", "4"}, {"CPU3-2", "7"}}));
  EXPECT_EQ(samples("DIMM_1BIT_SB0"), (M{{"DIMM5", "2"}}));
  EXPECT_EQ(samples("DIMM_2BIT_SB0"), (M{{"DIMM5", "1"}}));
  EXPECT_EQ(samples("qrn_SB0"), (M{{"QRN error count", "11"}, {"VMK#0 error count", "12"}}));
  EXPECT_EQ(samples("kwi_IOU1"), (M{{"KWI error count", "5"}, {"KWP#0 error count", "6"}}));
  EXPECT_TRUE(samples("qrn_SB3").empty());
  // The sample time is the -S time read as local time without daylight saving.
  EXPECT_EQ(head("FAN").stamp(1), static_cast<uint32_t>(qlx::tmp_make_time("2026-03-04T05:06:07")));
  // Each VOLT unit is a write of its own; each device advanced once.
  EXPECT_EQ(head("VOLT1").current_slot(), 2u);
  EXPECT_EQ(head("FAN").current_slot(), 2u);

  // Peers and communities: the board address from get, the server agent on 127.0.0.1.
  for (const auto& c : agent.calls) {
    if (oid_within(c.oid, ".1.3.6.1.4.1.99999.1.31.1.1")) {
      EXPECT_EQ(c.peer, "192.0.2.10");
      EXPECT_EQ(c.community, "mmbcomm");
    } else {
      EXPECT_EQ(c.peer, "127.0.0.1");
      EXPECT_EQ(c.community, "qagcomm");
    }
  }
  EXPECT_EQ(agent.resets, 2);
  // The failing sensor of VOLT unit 2 is skipped without the second range.
  EXPECT_EQ(agent.asked_under(kVolt + ".3.2.11"), 0);
  EXPECT_EQ(agent.asked_under(kVolt + ".3.3"), 0);  // the incomplete section ends the list
  EXPECT_EQ(agent.asked_under(kSb + ".18.0"), 1);
  EXPECT_EQ(agent.asked_under(kSb + ".19.0"), 0);
  // No board 9.
  EXPECT_EQ(agent.asked_under(kCpu + ".3.9"), 0);
  const std::string t = trace();
  EXPECT_NE(t.find("[trendcollect] Info:SB#0 -> Target!!!\n"), std::string::npos);
  EXPECT_NE(t.find("[trendcollect] Info:SB#1 -> Not Target!!!\n"), std::string::npos);
  EXPECT_NE(t.find("[trendcollect] Info:IOU#1 -> Target!!!\n"), std::string::npos);
  EXPECT_NE(t.find("[trendcollect] Debug:New oid -> " + kSb + ".2.0\n"), std::string::npos);
  EXPECT_NE(t.find("[trendcollect] Warning:This CPU was not present.\n"), std::string::npos);
  EXPECT_NE(t.find("[trendcollect] Info:QAG IP -> 127.0.0.1\n"), std::string::npos);
  EXPECT_NE(t.find("[trendcollect] End:trendcollect (code:0)\n\n"), std::string::npos);
}

TEST_F(CollectTest, EightWayModel) {
  tree.put(tree.temp, "get.model", "QX-T19-8\n");
  tree.put(tree.config, "statistics_table", "[COMMON_SET]\nFAN_UNIT_MAX=0\n");
  tree.put(tree.config, "statistics_table_8way",
           "[COMMON_SET]\nFAN_UNIT_MAX=1\n[FAN001]\nUNIT_NUM=2\nSENSOR_START_NUM=1\n"
           "SENSOR_END_NUM=1\nSTAT_FILE_NAME=FAN;%s,\n");
  agent.values[kIou + ".1.0"] = "0";
  agent.values[kIou + ".1.2"] = "2";
  agent.values[kIou + ".10.0"] = "20";
  agent.values[kIou + ".10.2"] = "22";
  EXPECT_EQ(collect(), 0);
  EXPECT_EQ(samples("FAN"), (M{{"Rear", "900"}}));
  EXPECT_EQ(samples("kwi_IOU"), (M{{"KWI error count", "20"}}));
  EXPECT_EQ(samples("kwi_IOX"), (M{{"KWI error count", "5"}, {"KWP#0 error count", "6"}}));
  EXPECT_FALSE(kit::exists(head_path("kwi_IOU2")));
  EXPECT_EQ(agent.asked_under(kIou + ".10.2"), 0);
  EXPECT_EQ(std::string(statistics_table_name("T17x")), "statistics_table_8way");
  EXPECT_EQ(std::string(statistics_table_name("ab-W3X")), "statistics_table_4way");
  EXPECT_EQ(std::string(statistics_table_name("T19-W3X")), "statistics_table_8way");
  EXPECT_EQ(std::string(statistics_table_name("QX-2000")), "statistics_table");
}

TEST_F(CollectTest, ExitCode) {
  // All groups off: nothing asked but the walks, nothing written.
  tree.put(tree.config, "common.ini", "[STATLIST]\n");
  EXPECT_EQ(collect(), 0);
  EXPECT_TRUE(fs::is_empty(tree.data));
  EXPECT_EQ(agent.asked_under(".1.3.6.1.4.1.99999.1.31.1.1"), 0);

  // FAN and TEMP: a failed FAN write, then an empty TEMP text gives 0; a TEMP sample gives 1.
  tree.put(tree.config, "common.ini", "[STATLIST]\nFAN=1\nTEMP=1\n");
  fs::create_directory(head_path("FAN"));
  EXPECT_EQ(collect(), 1);
  agent.values.erase(kTemp + ".3.1.1");
  EXPECT_EQ(collect(), 0);

  // No board present: CPU's empty text gives 0 and the board groups are not asked.
  fs::remove(head_path("FAN"));
  tree.put(tree.config, "common.ini", kAllOn);
  for (const char* o : {".1.0", ".1.3", ".1.9"}) agent.values.erase(kSb + o);
  agent.values.erase(kIou + ".1.1");
  fs::create_directory(head_path("CPU"));  // would fail if it were written
  EXPECT_EQ(collect(), 0);
  EXPECT_EQ(agent.asked_under(kCpu), 0);
  EXPECT_EQ(agent.asked_under(kDimm), 0);
  EXPECT_EQ(agent.asked_under(kSb + ".16"), 0);

  // A server agent without a session ends the run with what R was.
  agent.values[kSb + ".1.0"] = "0";
  agent.no_session_under.insert(kDimm);
  agent.calls.clear();
  EXPECT_EQ(collect(), 1);  // the CPU write failed
  EXPECT_EQ(agent.asked_under(kDimm), 1);
  EXPECT_EQ(agent.asked_under(kSb + ".16"), 0);

  // Start-up failures: no launch marker, a start time without its offset, no model.
  qlx::ModuleFrame f(std::vector<std::string>{"/x/trendcollect", "-S2026-03-04T05:06:07"});
  EXPECT_EQ(trendcollect_main(f, agent), 1);
  EXPECT_TRUE(event_seen("E0536:Internal contradiction was detected.<<(Launch parameter)>>"));
  EXPECT_EQ(collect("2026-03-04T05:06:07"), 1);
  EXPECT_TRUE(event_seen("E0536:Internal contradiction was detected.<<(Time parameter)>>"));
  tree.install_script("get", "exit 1\n");
  EXPECT_EQ(collect(), 1);
  EXPECT_NE(trace().find("[trendcollect] Info:getmodel was failed.\n"), std::string::npos);
}

TEST_F(CollectTest, ManagementBoardWithoutAddress) {
  // get gives an address too short to be one: the board is asked as "UNKNOWN\n".
  tree.put(tree.temp, "get.mmb_ip", "1.2\n");
  agent.calls.clear();
  EXPECT_EQ(collect(), 0);
  EXPECT_NE(trace().find("[trendcollect] Error:MMB IPAddress was NULL.\n"), std::string::npos);
  ASSERT_FALSE(agent.calls.empty());
  EXPECT_EQ(agent.calls.front().peer, "UNKNOWN\n");
  // No session for the board: its part ends at the first request; the server agent goes on.
  agent.no_session_under.insert(".1.3.6.1.4.1.99999.1.31.1.1");
  agent.calls.clear();
  fs::remove_all(tree.data);
  fs::create_directory(tree.data);
  EXPECT_EQ(collect(), 0);
  EXPECT_EQ(agent.asked_under(".1.3.6.1.4.1.99999.1.31.1.1"), 1);
  EXPECT_NE(trace().find("[trendcollect] Error:TmpSnmpRequest() was failure.\n"),
            std::string::npos);
  EXPECT_FALSE(kit::exists(head_path("FAN")));
  EXPECT_EQ(samples("CPU"), (M{{"CPU.0", "4"}, {"CPU3-2", "7"}}));
}

// A presence walk goes forward only: an agent whose GETNEXT answers a repeat or an OID before
// the request ends the walk at once (it would otherwise never end).
TEST_F(CollectTest, AWalkThatDoesNotGoForwardEnds) {
  tree.put(tree.config, "common.ini", "[STATLIST]\n");
  struct Case {
    std::string name;
    std::function<std::optional<std::pair<std::string, std::string>>(const std::string&)> next;
  } cases[] = {
      {"backwards",
       [](const std::string& oid) -> std::optional<std::pair<std::string, std::string>> {
         if (!oid_within(oid, kSb + ".1")) return std::nullopt;
         // .1 -> .1.5 -> .1.3 -> .1.5 -> ...: never the same twice in a row
         return std::pair{oid == kSb + ".1.5" ? kSb + ".1.3" : kSb + ".1.5", "1"};
       }},
      {"repeat",
       [](const std::string& oid) -> std::optional<std::pair<std::string, std::string>> {
         if (!oid_within(oid, kSb + ".1")) return std::nullopt;
         return std::pair{kSb + ".1.5", "1"};
       }},
  };
  for (const Case& c : cases) {
    agent.calls.clear();
    agent.next_of = c.next;
    EXPECT_EQ(collect(), 0) << c.name;
    EXPECT_LE(agent.asked_under(kSb + ".1"), 3) << c.name;
    EXPECT_NE(trace().find("[trendcollect] Error:The answer did not follow the request. (" + kSb +
                           ".1.5 -> "),
              std::string::npos)
        << c.name;
    EXPECT_NE(trace().find("[trendcollect] Info:SB#5 -> Target!!!\n"), std::string::npos);
  }
}

// The program against snmpd: the board's sensors and the server agent's counters come from
// one agent on loopback (snmp.conf points the default port at it).
TEST_F(CollectTest, ProgramAgainstSnmpd) {
  if (!kit::SnmpAgent::available()) GTEST_SKIP() << "snmpd is not installed";
  std::string fixture;
  auto line = [&](const std::string& oid, const char* type, const std::string& value) {
    fixture += oid + " " + type + " " + value + "\n";
  };
  line(kFan + ".3.1.1", "string", "Fan,1 front");
  line(kFan + ".6.1.1", "integer", "1200");
  line(kFan + ".3.1.2", "string", "Fan2");
  line(kFan + ".6.1.2", "gauge", "1300");
  line(kFan + ".3.1.3", "ipaddress", "10.1.2.3");
  line(kFan + ".6.1.3", "timeticks", "77");
  line(kFan + ".3.1.4", "objectid", ".1.3.6.9");
  line(kFan + ".6.1.4", "integer", "8");
  line(kTemp + ".3.1.1", "string", "Inlet");
  line(kTemp + ".6.1.1", "integer", "-5");
  line(kSb + ".1.0", "integer", "0");
  line(kCpu + ".3.0.0", "string", "CPU0");
  line(kCpu + ".6.0.0", "integer", "0");
  line(kCpu + ".10.0.0", "counter", "4");
  line(kSb + ".16.0", "counter", "11");
  kit::SnmpAgent snmpd(fixture);
  const kit::RunOptions o = against_agent(snmpd.port());
  tree.put(tree.config, "statistics_table",
           "[COMMON_SET]\nFAN_UNIT_MAX=1\nTEMP_UNIT_MAX=1\n[FAN001]\nUNIT_NUM=1\n"
           "SENSOR_START_NUM=1\nSENSOR_END_NUM=5\nSTAT_FILE_NAME=FAN;%s,\n[TEMP001]\nUNIT_NUM=1\n"
           "SENSOR_START_NUM=1\nSENSOR_END_NUM=1\nSTAT_FILE_NAME=TEMP;%s,\n");
  tree.put(tree.config, "common.ini",
           "[STATLIST]\nFAN=1\nTEMP=1\nCPU=1\nQRN=1\n[SNMP]\nMMB_COMMUNITY=" + snmpd.community() +
               "\nQAG_COMMUNITY=" + snmpd.community() + "\n");
  auto r = run_program(o, "2026-03-04T05:06:07+09:00");
  ASSERT_EQ(r.exit_code, 0) << r.err << trace();
  EXPECT_EQ(samples("FAN"),
            (M{{"Fan.1 front", "1200"}, {"Fan2", "1300"}, {"10.1.2.3", "77"}, {"1.3.6.9", "8"}}))
      << trace();
  EXPECT_EQ(samples("TEMP"), (M{{"Inlet", "-5"}}));
  EXPECT_EQ(samples("CPU"), (M{{"CPU0", "4"}}));
  EXPECT_EQ(samples("qrn_SB0"), (M{{"QRN error count", "11"}}));
  EXPECT_EQ(head("FAN").stamp(1), static_cast<uint32_t>(qlx::tmp_make_time("2026-03-04T05:06:07")));
  EXPECT_NE(trace().find("[trendcollect] Info:SB#0 -> Target!!!\n"), std::string::npos);
  EXPECT_NE(trace().find("[trendcollect] End:trendcollect (code:0)\n\n"), std::string::npos);

  // A wrong community: the agent stays silent; nothing more is stored, the run ends well.
  tree.put(tree.config, "common.ini",
           "[STATLIST]\nFAN=1\n[SNMP]\nMMB_COMMUNITY=wrong\nQAG_COMMUNITY=wrong\n");
  tree.put(tree.config, "statistics_table",
           "[COMMON_SET]\nFAN_UNIT_MAX=1\n[FAN001]\nUNIT_NUM=1\nSENSOR_START_NUM=1\n"
           "SENSOR_END_NUM=1\nSTAT_FILE_NAME=FAN;%s,\n");
  r = run_program(o, "2026-03-04T06:06:07+09:00");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(head("FAN").current_slot(), 2u);
}

// The program against an agent whose GETNEXT walks backwards: the walk ends at its first
// answer that does not follow the request, after a handful of requests.
TEST_F(CollectTest, ProgramAgainstABackwardsAgent) {
  using R = kit::SnmpResponder;
  const R::Oid column = R::oid(kSb + ".1");
  R agent([&](const R::Request& r) -> std::optional<R::Answer> {
    const bool in_column =
        r.oid.size() >= column.size() && std::equal(column.begin(), column.end(), r.oid.begin());
    if (r.pdu != R::kGetNext || !in_column) return R::Answer{{}, R::kNull, "", 2};
    R::Oid next = column;
    next.push_back(r.oid == R::oid(kSb + ".1.5") ? 3 : 5);
    return R::integer(next, 1);
  });
  tree.put(tree.config, "statistics_table", "[COMMON_SET]\n");
  tree.put(tree.config, "common.ini", "[STATLIST]\n[SNMP]\nQAG_COMMUNITY=public\n");
  auto r = run_program(against_agent(agent.port()), "2026-03-04T05:06:07+09:00");
  EXPECT_EQ(r.exit_code, 0) << r.err << trace();
  EXPECT_LE(agent.requests(), 6) << trace();
  EXPECT_NE(trace().find("[trendcollect] Info:SB#5 -> Target!!!\n"), std::string::npos) << trace();
  EXPECT_NE(trace().find("[trendcollect] Error:The answer did not follow the request."),
            std::string::npos);
}

}  // namespace

namespace {

TEST(OidCompare, SubIdentifiersAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {".1.3.6", ".1.3.6", 0},         {"1.3.6", ".1.3.6", 0},
      {".1.3.6", ".1.3.6.1", -1},      {".1.3.10", ".1.3.9", 1},
      {".1.3.9", ".1.3.10", -1},       {".1.4", ".1.3.6.1", 1},
      {".1.3.6.1.5", ".1.3.6.1.3", 1}, {"", ".1", -1},
  };
  for (const Case& c : cases) {
    const int r = oid_compare(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.order) << c.a << " " << c.b;
  }
}

TEST(OidWithin, WholeSubIdentifiers) {
  struct Case {
    const char* oid;
    const char* area;
    bool within;
  } cases[] = {
      {".1.3.6.1", ".1.3.6", true}, {".1.3.6", ".1.3.6", true}, {"1.3.6.1", ".1.3.6", true},
      {".1.3.61", ".1.3.6", false}, {".1.3", ".1.3.6", false},  {".1.4.6.1", ".1.3.6", false},
  };
  for (const Case& c : cases) EXPECT_EQ(oid_within(c.oid, c.area), c.within) << c.oid;
}

}  // namespace
