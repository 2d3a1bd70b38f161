/*
 * Starts qlxpasswd under forkpty and plays the user at its terminal: the parent gathers the output
 * in one buffer, looks for prompts there and writes the next answer back. The loop ends when a
 * read finds the terminal closed, or after 20 seconds with a kill; the child is reaped after that.
 * PtyResult carries the exit code, the text and the prompt count to the test.
 */
#pragma once
// Runs qlxpasswd on a pseudo-terminal of its own and answers its prompts.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tests/kit/kit.h"

namespace toolstest {

struct PtyResult {
  int exit_code = -1;
  bool timed_out = false;
  std::string out;  // all terminal output, CRs removed
  int prompts = 0;
};

// Runs qlxpasswd on a new pseudo-terminal and answers its k-th prompt with inputs[k].
inline PtyResult run_passwd(const std::vector<std::string>& args, const kit::Env& env,
                            const std::vector<std::string>& inputs) {
  std::vector<std::string> argv_s = {kit::program("qlxpasswd")};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
  // These point into argv_s and env_s, so both must be complete by now and stay unchanged until
  // execve.
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  PtyResult res;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty: " << std::strerror(errno);
    return res;
  }
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::seconds(20);
  std::string raw;
  size_t scanned = 0;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) {
      res.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd pf{master, POLLIN, 0};
    int n = ::poll(&pf, 1, static_cast<int>(std::min<long>(left, 200)));
    if (n > 0) {
      char buf[4096];
      ssize_t got = ::read(master, buf, sizeof buf);
      if (got <= 0) break;  // EIO: the child has gone
      raw.append(buf, static_cast<size_t>(got));
      for (;;) {
        size_t p1 = raw.find("Password: ", scanned);
        size_t p2 = raw.find("Re-Enter: ", scanned);
        size_t p = std::min(p1, p2);
        if (p == std::string::npos) break;
        // Both prompts are 10 characters long. The position moves only past a whole prompt, so one
        // split between two reads is still found.
        scanned = p + 10;
        if (static_cast<size_t>(res.prompts) < inputs.size()) {
          std::string line = inputs[res.prompts] + "\n";
          if (::write(master, line.data(), line.size()) < 0) ADD_FAILURE() << "write to pty";
        }
        // Prompts beyond the given inputs are counted too, but get no answer.
        ++res.prompts;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  // After a death by signal, as at the deadline, exit_code stays -1.
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  for (char c : raw)
    if (c != '\r') res.out += c;
  return res;
}

}  // namespace toolstest
