#pragma once
// testrunner: runs one test program for an on-demand diagnostics run, reads its test-program
// records from a pipe and keeps the run's files in the diagnostics state directory, turns its
// operator messages into events, sends the monitor message of the result and appends the
// result to the diagnostics history. Its own process id names the run.
#include <string>
#include <string_view>

namespace qlx::diag {

// The whole program; the exit code.
int testrunner_main(int argc, char** argv);

// The monitor message of a status record, or empty when none is sent: for a report of
// cpuprobe, memprobe or diskprobe (its "PROGRAM : " line) with run status 1, 3 or 4, the
// message format (three "%s": model, serial, component) and its component.
struct MrxMessage {
  std::string format;
  std::string component;
};
MrxMessage mrx_message(std::string_view body, int status, unsigned flags);

}  // namespace qlx::diag
