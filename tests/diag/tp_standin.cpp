// A stand-in test program for testrunner's tests, installed under the names of the test
// programs. It records its arguments in $QLX_temp/<name>.args and then follows the plan in
// $QLX_temp/<name>.plan, one step per line:
//   progress E R P TEXT      a progress record (elapsed, remaining, percent, text)
//   log KIND MSGNO TEXT      a log record ("\n" and "\r" in TEXT become line ends)
//   status CODE FLAGS TEXT   a status record with the report TEXT ("\n" becomes a line end)
//   bytewise                 the following records are written one byte at a time
//   raw TEXT                 TEXT as it stands ("\n" becomes a line end)
//   junk N                   N bytes that hold no record marker
//   record TYPE TEXT         a record of any type with the body TEXT and a line feed
//   half                     the first half of a progress record, then the end of the program
//   huge                     a record prefix with a byte count of 0x7fffffff, then a wait
//   wait                     waits for SIGINT, then reports a cancel (progress and status 2)
//   go                       waits until $QLX_temp/<name>.go exists and follows it as the
//                            rest of the plan; SIGINT meanwhile reports a cancel as wait does
//   hang                     waits forever, writing nothing
//   close                    closes standard output
//   parentfds                what the parent's descriptors 0, 1 and 2 are, one line each, into
//                            $QLX_temp/<name>.parentfds ("-" for a closed one)
//   sleep MS                 a pause
//   exit CODE                ends the program
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "testprog/record.h"

namespace {

volatile std::sig_atomic_t g_cancel = 0;
void on_sigint(int) { g_cancel = 1; }

std::string unescape(std::string s) {
  for (size_t p = 0; (p = s.find('\\', p)) != std::string::npos; ++p) {
    if (p + 1 >= s.size()) break;
    char c = s[p + 1] == 'n' ? '\n' : s[p + 1] == 'r' ? '\r' : s[p + 1] == 't' ? '\t' : 0;
    if (c) s.replace(p, 2, 1, c);
  }
  return s;
}

bool bytewise = false;
std::string name;
std::string dir;

void put(const std::string& data) {
  if (!bytewise) {
    (void)!::write(1, data.data(), data.size());
    return;
  }
  for (char c : data) {
    (void)!::write(1, &c, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void record(int type, int lines, const std::string& body) {
  put(qlx::testprog::make_record(type, lines, name, " ", body));
}

// Reports a cancel as the runtime does; the exit code.
int cancelled() {
  using namespace qlx::testprog;
  record(kProgressRecord, 1, progress_body(3, 0, 50, 3, "I0399:<<" + name + " Canceled>>"));
  record(kStatusRecord, 1, status_body(kEndCancel, 0, 0, ""));
  return 0;
}

// Follows a plan; the exit code when a step ends the program.
std::optional<int> follow(std::istream& plan) {
  using namespace qlx::testprog;
  std::string line;
  while (std::getline(plan, line)) {
    std::istringstream in(line);
    std::string step;
    in >> step;
    std::string rest;
    std::getline(in >> std::ws, rest);
    if (step == "progress") {
      std::istringstream f(rest);
      unsigned e = 0, r = 0, p = 0;
      f >> e >> r >> p;
      std::string text;
      std::getline(f >> std::ws, text);
      record(kProgressRecord, 1, progress_body(e, r, p, 1, text));
    } else if (step == "log") {
      std::istringstream f(rest);
      int kind = 0;
      std::string msgno, text;
      f >> kind >> msgno;
      std::getline(f >> std::ws, text);
      // The body as it stands (the runtime would drop the control characters itself).
      std::string body = "0x0" + std::to_string(kind) + "," + msgno + "," +
                         "26/01/01 00:00:00 000.000" + "," + unescape(text) + "\n";
      record(kLogRecord, 1, body);
    } else if (step == "status") {
      std::istringstream f(rest);
      int code = 0;
      unsigned flags = 0;
      f >> code >> flags;
      std::string text;
      std::getline(f >> std::ws, text);
      text = unescape(text);
      record(kStatusRecord, status_lines(text), status_body(code, flags, 0, text));
    } else if (step == "bytewise") {
      bytewise = true;
    } else if (step == "raw") {
      put(unescape(rest));
    } else if (step == "record") {
      std::istringstream f(rest);
      int type = 0;
      std::string text;
      f >> type;
      std::getline(f >> std::ws, text);
      record(type, 1, unescape(text) + "\n");
    } else if (step == "junk") {
      put(std::string(std::stoul(rest), 'j'));
    } else if (step == "half") {
      std::string r = make_record(kProgressRecord, 1, name, " ", progress_body(1, 1, 1, 1, "x"));
      put(r.substr(0, r.size() / 2));
      return 1;
    } else if (step == "huge") {
      put("ONLPTL,0x7fffffff,");
      pause();
    } else if (step == "wait") {
      while (!g_cancel) pause();
      return cancelled();
    } else if (step == "go") {
      const std::string go = dir + "/" + name + ".go";
      while (::access(go.c_str(), F_OK) != 0) {
        if (g_cancel) return cancelled();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::ifstream more(go);
      return follow(more);
    } else if (step == "parentfds") {
      std::ofstream out(dir + "/" + name + ".parentfds");
      for (int fd = 0; fd <= 2; ++fd) {
        char target[4096];
        const std::string link = "/proc/" + std::to_string(getppid()) + "/fd/" + std::to_string(fd);
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        out << (n < 0 ? std::string("-") : std::string(target, static_cast<size_t>(n))) << "\n";
      }
    } else if (step == "close") {
      ::close(1);
    } else if (step == "hang") {
      for (;;) pause();
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
    } else if (step == "exit") {
      return std::stoi(rest);
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all, so that a cancel is never lost once the arguments have been recorded.
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigaction(SIGINT, &sa, nullptr);
  std::string self = argv[0];
  name = self.substr(self.rfind('/') + 1);
  const char* temp = std::getenv("QLX_temp");
  dir = temp ? temp : ".";
  {
    std::ofstream a(dir + "/" + name + ".args");
    for (int i = 1; i < argc; ++i) a << (i > 1 ? " " : "") << argv[i];
    a << "\n";
  }

  std::ifstream plan(dir + "/" + name + ".plan");
  return follow(plan).value_or(0);
}
