/*
 * Builds a private directory tree with the parts program in it, runs that program, and turns its
 * output and its events into values a test can compare. Requests are written as files whose path
 * is handed to a set run, and the store is read back through the list command. A large store can
 * also be written directly from encoded records, without running the program. Events come over a
 * FIFO, where a marker line separates what has already arrived from what may follow, so the
 * collector must exist before the marker is written.
 */
#pragma once
// Helpers of the parts tests: a QLX tree with the parts program, request files and the
// store read back.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "parts/record.h"
#include "tests/kit/kit.h"

namespace partstest {

// N separators give N + 1 fields, empty ones included, so columns keep their positions: "a,,b"
// gives "a", "" and "b", and an empty string gives one empty field.
inline std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t b = 0;
  for (;;) {
    size_t p = s.find(sep, b);
    if (p == std::string::npos) {
      out.push_back(s.substr(b));
      return out;
    }
    out.push_back(s.substr(b, p - b));
    b = p + 1;
  }
}

// Drops only the empty piece after the final line feed. "a\n\n" still gives "a" and "", and empty
// output gives no lines at all.
inline std::vector<std::string> lines_of(const std::string& s) {
  auto v = split(s, '\n');
  if (!v.empty() && v.back().empty()) v.pop_back();
  return v;
}

struct PartsTree : kit::QlxTree {
  kit::Env e;
  std::string prog;

  PartsTree() {
    e = env();
    // Fixes the local time of the programs, whatever zone the test machine uses.
    e["TZ"] = "UTC0";
    prog = install_program("parts");
  }

  kit::RunResult parts(const std::vector<std::string>& args, const std::string& input = "",
                       const kit::Env& extra = {}) const {
    kit::RunOptions o;
    o.env = e;
    // Entries in extra replace those of the same name for this run only; they can add or change a
    // variable but not remove one.
    for (const auto& [k, v] : extra) o.env[k] = v;
    o.input = input;
    o.deadline = std::chrono::seconds(60);
    std::vector<std::string> argv{prog};
    argv.insert(argv.end(), args.begin(), args.end());
    return kit::run(argv, o);
  }

  std::string request(const std::string& name, const std::string& content) const {
    return put(temp, name, content);
  }

  // A request of the usual form.
  std::string request_for(const std::string& name, const std::string& time,
                          const std::vector<std::string>& frus, const std::string& summary,
                          const std::string& detail = "detail line") const {
    std::string s = "TIME=" + time + "\nLEVEL=1st\nTYPE=error\nMODE=SB\nREFLOG=messages\n";
    // The count is taken from the list and the keys are numbered from 1: {"A","B"} gives
    // FRU_NUM=2, FRU1=A, FRU2=B.
    s += "FRU_NUM=" + std::to_string(frus.size()) + "\n";
    for (size_t i = 0; i < frus.size(); ++i)
      s += "FRU" + std::to_string(i + 1) + "=" + frus[i] + "\n";
    s += "FLAG=analysis\nSUMMARY=" + summary + "\nDETAIL=" + detail + "\nOPERATION=E3890\n";
    return request(name, s);
  }

  // `parts list` split into records of fields.
  std::vector<std::vector<std::string>> list(const kit::Env& extra = {}) const {
    // The exit code is dropped here, so a test that cares about it calls parts() itself.
    auto r = parts({"list"}, "", extra);
    std::vector<std::vector<std::string>> out;
    for (const auto& l : lines_of(r.out)) out.push_back(split(l, '\t'));
    return out;
  }

  std::string listfile() const { return data + "/listfile"; }

  // Writes n records with eids "eidN..." and detail files for each.
  std::vector<std::string> make_store(size_t n, bool with_details = true) const {
    std::string bytes;
    std::vector<std::string> eids;
    for (size_t i = 0; i < n; ++i) {
      qlx::parts::PartsRecord r;
      std::string num = std::to_string(i);
      // Pads the index to six digits, 42 becoming 000042, so ids have equal length. The size test
      // keeps the unsigned subtraction from wrapping for longer numbers.
      std::string id =
          "eid20240101000000" + std::string(num.size() < 6 ? 6 - num.size() : 0, '0') + num;
      r.eid = id;
      r.first_date = r.last_date = 1700000000 + static_cast<int32_t>(i);
      r.fru = "OLD#" + std::to_string(i);
      r.phypath = "/old/" + std::to_string(i);
      r.flag = "analysis";
      r.summary = "old error " + std::to_string(i);
      r.level = "1st";
      r.type = "error";
      r.reflog = "messages";
      r.operation = "E3890";
      bytes += r.encode();
      eids.push_back(id);
      if (with_details) put(data + "/details", id, "DETAIL=old " + std::to_string(i) + "\n", 0660);
    }
    kit::write_file(listfile(), bytes);
    return eids;
  }
};

// Writes a marker line into the event FIFO and waits for it: every event sent before
// is then in the collector.
inline std::vector<std::string> events_until_mark(const kit::QlxTree& t, kit::EventCollector& ev) {
  // Counts over the whole process, so no two calls share a marker.
  static int n = 0;
  std::string mark = "MARK" + std::to_string(++n);
  // With O_NONBLOCK, opening a FIFO that has no reader fails at once instead of hanging the test.
  int fd = ::open(t.pipe.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) {
    std::string line = mark + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
  ev.wait_for_line([&](const std::string& l) { return l == mark; });
  std::vector<std::string> out;
  // The collector keeps old lines, so E1, MARK1, E2, MARK2 gives only E2 on the second call.
  for (const auto& l : ev.lines()) {
    if (l == mark) break;
    if (l.rfind("MARK", 0) == 0) {
      out.clear();  // lines before an earlier mark were already taken
      continue;
    }
    out.push_back(l);
  }
  return out;
}

}  // namespace partstest
