#pragma once
// Shared pieces of the patrol tests: a settable clock, a Patrol wired to a temporary QLX
// tree with its events, syslog lines and monitor messages captured.
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "kit.h"
#include "patrol/patrol.h"

namespace patrol_test {

class FakeClock : public qlx::patrol::Clock {
 public:
  explicit FakeClock(time_t t = 1700000000, long ns = 0) : t_{t, ns} {}
  timespec now() const override { return t_; }
  void set(time_t t, long ns = 0) { t_ = {t, ns}; }
  void advance(time_t s) { t_.tv_sec += s; }

 private:
  timespec t_;
};

inline std::string message_file() { return kit::source_dir() + "/../patrol/data/pat_msge.txt"; }

// A Patrol on a temporary tree: paths set, message list loaded, trace in QLX_log.
struct Rig {
  kit::QlxTree tree;
  FakeClock clock;
  std::unique_ptr<qlx::patrol::Patrol> p;
  std::vector<std::string> events, syslog_lines;
  std::vector<std::pair<std::string, std::string>> mrx;
  int mrx_result = 0;

  explicit Rig(bool with_messages = true) {
    if (with_messages) tree.put(tree.data, "pat_msge.txt", kit::read_file(message_file()));
    p = std::make_unique<qlx::patrol::Patrol>(clock);
    p->send_event = [this](const std::string& l) {
      events.push_back(l);
      return 0;
    };
    p->send_syslog = [this](const std::string& l) { syslog_lines.push_back(l); };
    p->send_mrx = [this](std::string_view f, std::string_view a) {
      mrx.emplace_back(std::string(f), std::string(a));
      return mrx_result;
    };
    p->log_dir = tree.log;
    p->data_dir = tree.data;
    p->paths.build(tree.data);
    p->files.set_paths(tree.data);
    p->host_buf = "host1,";
    p->trace_init(tree.log + "/pat_trc_log");
    if (with_messages) p->ptl_set_msglist();
  }
  std::string trace_text() {
    std::string all;
    for (const char* suffix : {"", ".0", ".1"})
      all += kit::read_file(tree.log + "/pat_trc_log" + suffix);
    return all;
  }
  bool traced(const std::string& s) { return trace_text().find(s) != std::string::npos; }
};

}  // namespace patrol_test
