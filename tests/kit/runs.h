#pragma once
// Programs run from the tests: run() to the end with a deadline, Background for a program
// that runs beside the test (killed with its group at the end), and eventually() to wait for
// a condition.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/kit/tree.h"

namespace kit {

using namespace std::chrono_literals;

struct RunResult {
  int exit_code = -1;  // exit status, or -1 when killed
  int signal = 0;      // signal that ended it
  bool timed_out = false;
  std::string out, err;
};

struct RunOptions {
  Env env;                                   // the whole environment of the program
  std::string input;                         // standard input (closed after it)
  std::chrono::milliseconds deadline = 30s;  // killed (whole group) after this
  std::string cwd;
};

// Runs argv[0] (a path) with argv; a hang fails at the deadline instead of stopping the suite.
// The program gets exactly opts.env (an empty map is an empty environment), its own process
// group, every signal at its default action and standard input fed from opts.input; at the
// deadline the whole group is killed with SIGKILL (timed_out, exit_code -1, signal 9).
// A program that cannot be executed ends with exit code 127.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// A program running in the background (e.g. qlxd), killed with its group on destruction.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const RunOptions& opts);
  ~Background();
  pid_t pid() const;
  bool running();
  // Waits for its end; the exit result, or nullopt at the deadline.
  std::optional<RunResult> wait(std::chrono::milliseconds deadline);
  void kill(int sig);        // to the program itself
  void kill_group(int sig);  // to its whole process group
  std::string out() const;   // what it printed so far
  std::string err() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Waits until `pred` is true, polling; false at the deadline.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds deadline = 10s);

}  // namespace kit
