// The stand-in test program of the patrol tests, installed as cpuprobe, memprobe and
// diskprobe. It appends its command line to $QLX_temp/probe/calls.log and plays a scenario
// from $QLX_temp/probe/<program>.<disk> (diskprobe with "-dev /dev/<disk>") or
// $QLX_temp/probe/<program>; without one it reports a pass and ends OK.
//
// Scenario lines (texts take \n, \r, \\ and \xHH escapes):
//   log <kind> <msgno> <text>        a log record
//   progress <elapsed> <text>        a progress record (e.g. "Pass=3")
//   report <text>                    appends to the result report of the next status
//   report_lines <n>                 appends n numbered lines to it
//   report_fill <bytes>              appends filler lines up to this many bytes
//   status <end> <flags> <next_lba>  a status record with the collected report
//   hddinfo / process <value>        records of those types
//   raw <text>                       bytes as they stand (garbage)
//   frame <size field> <text>        "ONLPTL," + size field + "," + text (bad sizes)
//   chunked <bytes> <ms>             later records in pieces of <bytes> with pauses
//   die_mid                          writes half of a status record, then SIGKILL to itself
//   ignore_sigint                    SIGINT ignored from here on
//   on_sigint <end>                  SIGINT writes a status record with this end code and
//                                    ends with 0
//   mark <text>                      appends "<program> <text>" to $QLX_temp/probe/marks.log
//                                    (e.g. once its SIGINT handler is in place)
//   sleep <ms> / hang / exit <code>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testprog/record.h"

using namespace qlx::testprog;

namespace {

std::string g_program;
std::string g_second = "";
volatile std::sig_atomic_t g_sigint = 0;
int g_sigint_end = 0;
size_t g_chunk = 0;
int g_chunk_ms = 0;

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == 'x' && i + 2 < s.size() + 1) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void write_bytes(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    size_t n = data.size() - done;
    if (g_chunk > 0) n = std::min(n, g_chunk);
    ssize_t w = ::write(1, data.data() + done, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      std::_Exit(3);
    }
    done += static_cast<size_t>(w);
    if (g_chunk > 0 && done < data.size())
      std::this_thread::sleep_for(std::chrono::milliseconds(g_chunk_ms));
  }
}

// Whole records go through the shared writer unless they are to be written in pieces.
void emit(const RecordWriter& w, int type, int lines, const std::string& body) {
  if (g_chunk == 0) {
    if (w.write(type, lines, body) != 0) std::_Exit(3);
    return;
  }
  write_bytes(make_record(type, lines, w.program(), w.second(), body));
}

extern "C" void on_sigint(int) { g_sigint = 1; }

void sleep_ms(long ms, const RecordWriter& w) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (ms < 0 || std::chrono::steady_clock::now() < end) {
    if (g_sigint) {
      w.status(g_sigint_end, 0, 0, "");
      std::_Exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string read_scenario(const std::string& dir, const std::string& disk) {
  for (std::string name : {g_program + "." + disk, g_program}) {
    if (name.back() == '.') continue;
    std::ifstream in(dir + "/" + name);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    }
  }
  return "progress 1 Pass=1\nstatus 1 0 0\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  g_program = self.substr(self.rfind('/') + 1);
  std::string disk;
  std::string line = g_program;
  for (int i = 1; i < argc; ++i) {
    line += " ";
    line += argv[i];
    if (std::string(argv[i]) == "-dev" && i + 1 < argc) {
      std::string d = argv[i + 1];
      if (d.rfind("/dev/", 0) == 0) disk = d.substr(5);
    }
  }
  const char* temp = std::getenv("QLX_temp");
  std::string dir = std::string(temp ? temp : "/tmp") + "/probe";
  {
    int fd = ::open((dir + "/calls.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      line += "\n";
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  RecordWriter w(1);
  w.setup(g_program, "standin");
  std::string report;
  std::istringstream script(read_scenario(dir, disk));
  std::string l;
  while (std::getline(script, l)) {
    std::istringstream in(l);
    std::string op;
    in >> op;
    std::string rest;
    std::getline(in >> std::ws, rest);
    if (op.empty() || op[0] == '#') continue;
    if (op == "log") {
      std::istringstream a(rest);
      int kind;
      std::string no, text;
      a >> kind >> no;
      std::getline(a >> std::ws, text);
      emit(w, kLogRecord, 1, log_body(kind, no, "26/12/17 10:00:00 000.000", unescape(text)));
    } else if (op == "progress") {
      std::istringstream a(rest);
      unsigned elapsed;
      std::string text;
      a >> elapsed;
      std::getline(a >> std::ws, text);
      emit(w, kProgressRecord, 1, progress_body(elapsed, 0, 50, 1, unescape(text)));
    } else if (op == "report") {
      report += unescape(rest);
    } else if (op == "report_lines") {
      int n = std::atoi(rest.c_str());
      for (int i = 0; i < n; ++i) report += "line " + std::to_string(i) + "\n";
    } else if (op == "report_fill") {
      size_t n = std::strtoul(rest.c_str(), nullptr, 10);
      while (report.size() < n) report += std::string(99, 'f') + "\n";
    } else if (op == "status") {
      std::istringstream a(rest);
      int end;
      unsigned flags;
      std::string lba;
      a >> end >> flags >> lba;
      uint32_t next = static_cast<uint32_t>(std::strtoul(lba.c_str(), nullptr, 0));
      emit(w, kStatusRecord, status_lines(report), status_body(end, flags, next, report));
      report.clear();
    } else if (op == "hddinfo") {
      emit(w, kHddInfoRecord, 1, "0x00100000,0x0200,0x01,SERIAL0000000001,FW01\n");
    } else if (op == "process") {
      emit(w, kProcessRecord, 1, process_body(std::strtoul(rest.c_str(), nullptr, 0)));
    } else if (op == "raw") {
      write_bytes(unescape(rest));
    } else if (op == "frame") {
      std::istringstream a(rest);
      std::string size, text;
      a >> size;
      std::getline(a >> std::ws, text);
      write_bytes("ONLPTL," + size + "," + unescape(text));
    } else if (op == "chunked") {
      std::istringstream a(rest);
      a >> g_chunk >> g_chunk_ms;
    } else if (op == "die_mid") {
      std::string rec = make_record(kStatusRecord, 1, w.program(), w.second(),
                                    status_body(1, 0, 0, "half of a status record"));
      write_bytes(rec.substr(0, rec.size() / 2));
      ::kill(::getpid(), SIGKILL);
    } else if (op == "ignore_sigint") {
      std::signal(SIGINT, SIG_IGN);
    } else if (op == "on_sigint") {
      g_sigint_end = std::atoi(rest.c_str());
      struct sigaction sa {};
      sa.sa_handler = on_sigint;
      sigaction(SIGINT, &sa, nullptr);
    } else if (op == "mark") {
      int fd =
          ::open((dir + "/marks.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        std::string m = g_program + " " + rest + "\n";
        (void)!::write(fd, m.data(), m.size());
        ::close(fd);
      }
    } else if (op == "sleep") {
      sleep_ms(std::atol(rest.c_str()), w);
    } else if (op == "hang") {
      sleep_ms(-1, w);
    } else if (op == "exit") {
      return std::atoi(rest.c_str());
    }
  }
  return 1;
}
