#pragma once
// A real syslog peer for end-to-end tests: Debian's rsyslogd in a private mount namespace
// (the one PrivateSyslog sets up: a private /dev and the test's directory as /var/log),
// with its own configuration, pid file and /dev/log, writing /var/log/messages in the
// traditional or the RFC 3339 file format; logrotate with its own state file; and a way to
// run logger and the system's programs in the same namespace.
//
//   kit::Rsyslog rs({.format = kit::Rsyslog::Format::Rfc3339});
//   rs.logger({"-t", "agent", "disk failed"});
//   rs.wait_for("agent: disk failed");
//   rs.rotate({.copytruncate = true});
//   kit::Background qlxd(rs.wrap({kit::program("qlxd"), ...}), opts);
//
// Needs root: check available() first.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/kit/kit.h"

namespace kit {

class Rsyslog {
 public:
  enum class Format {
    Traditional,  // "Dec 17 14:14:02 host tag: text"
    Rfc3339,      // "2026-12-17T14:14:02.164010+00:00 host tag: text" (rsyslog's default)
  };
  struct Options {
    Format format = Format::Traditional;
    bool repeated_msg_reduction = false;  // "$RepeatedMsgReduction on"
    std::string hostname = {};            // the host field of the lines; empty: the host's
  };
  // How logrotate rotates /var/log/messages.
  struct Rotation {
    bool start0 = false;        // "start 0": messages.0, messages.1, ... (else messages.1, ...)
    bool copytruncate = false;  // copy, then truncate the live file (no signal to rsyslogd)
    int keep = 4;               // "rotate": generations kept
  };

  // Starts rsyslogd and returns once its /dev/log is there; throws when it cannot start.
  Rsyslog();
  explicit Rsyslog(Options opts);
  ~Rsyslog();
  Rsyslog(const Rsyslog&) = delete;
  Rsyslog& operator=(const Rsyslog&) = delete;

  static bool available();       // root, a private mount namespace, rsyslogd, logrotate
  static std::string why_not();  // reason for a skip

  // Paths on the host: /var/log/messages and /var/log/<name> of the namespace.
  const std::string& messages() const;
  std::string log_file(const std::string& name) const;
  std::string log_dir() const;
  std::string pid_file() const;
  pid_t pid() const;

  // argv wrapped so that it runs in rsyslogd's mount namespace (its /dev/log, /var/log).
  std::vector<std::string> wrap(const std::vector<std::string>& argv) const;
  RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {}) const;
  // logger with these arguments (e.g. {"-t", "agent", "text"}) in the namespace.
  RunResult logger(const std::vector<std::string>& args) const;

  // Waits until /var/log/messages holds text.
  bool wait_for(const std::string& text, std::chrono::milliseconds deadline = 10s) const;

  // Runs logrotate -f with its own configuration and state file. After a renaming rotation
  // it returns once rsyslogd has let go of the old file (on its SIGHUP), so that every line
  // logged afterwards lands in the new /var/log/messages.
  RunResult rotate(const Rotation& r) const;
  RunResult rotate() const;

  // What rsyslogd printed on its standard error (for failure messages).
  std::string err() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kit
