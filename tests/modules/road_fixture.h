#pragma once
// The hard-error road as the end-to-end tests run it: qlxd with the road's stand-ins (the
// analysis entry that runs logscan, get, allmodcall, ...), the real logscan and parts, the
// road's configuration and a classification dictionary, started inside a private mount
// namespace whose /var/log is a directory of the test; qlxctl talks to it over TCP from
// outside.
//
//   roadtest::RoadDaemon road;                 // the tree, ready to start
//   road.start(rsyslog.wrap(...))              // (or a PrivateSyslog's wrap)
//   road.ctl({"parts", "list"});
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "tests/kit/kit.h"
#include "tests/kit/qlxd_fixture.h"

namespace roadtest {

using namespace std::chrono_literals;

inline const std::string& road_dir() {
  static const std::string d = kit::source_dir() + "/modules/road";
  return d;
}

// A stand-in or fixture file of the road directory.
inline std::string road_file(const std::string& name) {
  std::string s = kit::read_file(road_dir() + "/" + name);
  if (s.empty()) ADD_FAILURE() << "missing or empty fixture " << road_dir() << "/" << name;
  return s;
}

// The classification dictionary: a 64-byte header with the record count at offset 44, then
// 64-byte records with the event id at 8, the log type at 16 and the message number at 36,
// all little-endian.
struct DicEntry {
  int32_t event_id, log_type, message;
};
inline std::string dictionary(const std::vector<DicEntry>& entries) {
  auto put32 = [](std::string& s, size_t off, int32_t v) {
    auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) s[off + i] = static_cast<char>((u >> (8 * i)) & 0xff);
  };
  std::string d(64 + 64 * entries.size(), '\0');
  std::memcpy(d.data(), "road dictionary", 15);  // bytes nothing reads
  put32(d, 44, static_cast<int32_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    size_t r = 64 + 64 * i;
    put32(d, r + 8, entries[i].event_id);
    put32(d, r + 16, entries[i].log_type);
    put32(d, r + 36, entries[i].message);
  }
  return d;
}

// A syslog time stamp of now in local time ("Dec  7 10:00:00").
inline std::string stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%b %e %H:%M:%S", &tm);
  return buf;
}

inline size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// One record of `qlxctl parts list`.
struct Listed {
  std::string index, active, eid, count, first, last, phypath, flag, level, type, reflog, summary;
};
inline std::vector<Listed> parse_list(const std::string& out) {
  std::vector<Listed> v;
  for (const auto& l : qlxtest::split_lines(out)) {
    auto f = qlxtest::split_lines(l, "\t");
    if (f.size() != 12) {
      ADD_FAILURE() << "list line with " << f.size() << " fields: " << l;
      continue;
    }
    v.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11]});
  }
  return v;
}

class RoadDaemon {
 public:
  // The tree: the road's stand-ins and files, logscan and parts, the dictionary (event id
  // 4711 an error with I3890, 1001 a warning, 5000 an error), syslog_poll_interval 1.
  RoadDaemon() {
    auto& t = q.tree;
    for (const char* s : {"analysis", "get", "allmodcall", "prognosis", "diag", "devconf"})
      t.install_script(s, road_file(s));
    t.install_program("parts");
    t.install_program("logscan");
    q.modules_extra = road_file("qlx_modules");
    q.common_ini = road_file("common.ini");
    q.qlxd_conf = "[qlxd]\nport_no=" + std::to_string(q.port) + "\nsyslog_poll_interval=1\n";
    t.put(t.config, "harderr_words", road_file("harderr_words"));
    t.put(t.config, "parts.conf", road_file("parts.conf"));
    t.put(t.data, "fru2phy.dat", road_file("fru2phy.dat"));
    t.put(t.update, "sys_evtlog_classify_dic",
          dictionary({{1001, 1, 7}, {4711, 0, 3890}, {5000, 0, 12}}));
  }

  static bool programs_built() {
    for (const char* p : {"qlxd", "qlxctl", "parts", "logscan"})
      if (!kit::exists(kit::program(p))) {
        ADD_FAILURE() << p << " is not built";
        return false;
      }
    return true;
  }

  // qlxd without the supervisor, with an analysis interval of 1 s, run through `wrap` (into
  // the namespace); true once it accepts and its log watcher has loaded the keywords.
  // `keyword`: the trace line of a keyword it loads (the road's second by default).
  bool start(const std::function<std::vector<std::string>(const std::vector<std::string>&)>& wrap,
             const std::string& keyword = "Info:event:keyword1:Machine Check") {
    q.write_config();
    kit::RunOptions o;
    o.env = q.env();
    o.cwd = q.tree.temp;
    q.proc =
        std::make_unique<kit::Background>(wrap({kit::program("qlxd"), "-d", "A", "-t", "1"}), o);
    if (!q.wait_accepting()) return false;
    return q.wait_trace(keyword);
  }

  // qlxctl against qlxd's port on 127.0.0.1, from outside the namespace.
  kit::RunResult ctl(std::vector<std::string> args) const {
    args.insert(args.begin(),
                {kit::program("qlxctl"), "-i", "127.0.0.1", "-p", std::to_string(q.port)});
    kit::RunOptions o;
    o.env = {{"PATH", "/usr/bin:/bin"}};
    o.deadline = 60s;
    return kit::run(args, o);
  }

  std::vector<Listed> parts_list() const { return parse_list(ctl({"parts", "list"}).out); }

  std::string event_log() const { return kit::read_file(q.tree.log + "/event_log"); }
  // Module runs that qlxd's trace shows as ended (the trace shows a command's tabs as blanks).
  size_t runs_ended(const std::string& command) const {
    return count_of(q.trace(), "command:\"" + command + "\" end.");
  }
  std::string diag() const {
    return q.diag() + "\nanalysis calls:\n" + kit::read_file(q.tree.temp + "/analysis.calls") +
           "\nlogscan trace:\n" + kit::read_file(q.tree.log + "/ana_mb.trc") + "\nparts trace:\n" +
           kit::read_file(q.tree.log + "/parts_log") + "\nevent log:\n" + event_log();
  }

  qlxtest::Qlxd q;
};

}  // namespace roadtest
