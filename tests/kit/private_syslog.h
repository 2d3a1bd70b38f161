#pragma once
// A private mount namespace with its own /var/log/messages and /dev/log.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/kit/runs.h"

namespace kit {

// Private mount namespace: programs run through wrap() or run() see the directory of
// `messages` as /var/log (so messages.0 beside it is /var/log/messages.0) and a datagram
// socket read by this object as /dev/log, on a private /dev that holds the usual devices.
// The host's /dev and /var/log are not touched. The program gets the environment it is
// given, except that PWD and OLDPWD are dropped. Needs root: check available() first.
class PrivateSyslog {
 public:
  PrivateSyslog();
  ~PrivateSyslog();
  static bool available();       // root and unshare -m work
  static std::string why_not();  // reason for a skip
  std::string messages;          // the file seen as /var/log/messages
  // Datagrams received on /dev/log so far.
  std::vector<std::string> received() const;
  bool wait_for(size_t n, std::chrono::milliseconds deadline = 10s) const;
  // argv wrapped so that it runs inside the namespace.
  std::vector<std::string> wrap(const std::vector<std::string>& argv) const;
  RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kit
