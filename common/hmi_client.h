#pragma once
// The client side of the operator protocol, shared by every program that talks to qlxd like an
// operator (qlxctl, qlxlink, snap): finding the port, connecting by TCP or a UNIX socket,
// sending a request whole and reading reply lines.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sys.h"

namespace qlx::hmi {

// Port when the services database has no "qlxport" entry.
inline constexpr int kDefaultPort = 9977;
// Longest reply line a client keeps in one piece.
inline constexpr size_t kMaxReplyLine = 999;

// The "qlxport" tcp entry of the services database, else kDefaultPort.
int service_port();

// The steps a connect reports in sys::Error::step.
inline constexpr std::string_view kStepResolve = "resolve";  // the host name is not known
inline constexpr std::string_view kStepSocket = "socket";
inline constexpr std::string_view kStepConnect = "connect";
inline constexpr std::string_view kStepTimeout = "timeout";  // the connect limit passed

// Connects to an IPv4 address of `host` (qlxd listens on IPv4 only). With limit_seconds
// greater than 0 the connect is abandoned after that time (step kStepTimeout).
sys::Result<sys::UniqueFd> connect_tcp(const std::string& host, int port, int limit_seconds = 0);
// Connects to a UNIX stream socket (a path too long for the address fails with
// ENAMETOOLONG at kStepConnect).
sys::Result<sys::UniqueFd> connect_unix(const std::string& path);

// Sends all of data; a vanished peer is an error (EPIPE), never a SIGPIPE.
sys::Status send_all(int fd, std::string_view data);

// Reads reply lines from a socket in blocks. Carriage returns and NUL bytes are dropped.
class LineReader {
 public:
  struct Options {
    // Characters of a line delivered at once.
    size_t max_line = kMaxReplyLine;
    // false: the characters of a line past max_line are dropped; true: a longer line comes
    // in pieces of max_line characters (Result::piece), the last one as Result::line.
    bool split = false;
    // Time limit for each line (or piece) from the call of next(); negative: none.
    std::chrono::milliseconds limit{-1};
  };
  enum class Result {
    line,     // a whole line (or its last piece) without its line feed
    piece,    // split mode: max_line characters of a line that goes on
    end,      // the stream ended before a line feed (what came of the line is in `line`)
    timeout,  // the limit passed before the line was complete (what came is in `line`)
    error,    // a read error (error_code())
  };

  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(int fd, Options opts) : fd_(fd), opts_(opts) {}

  Result next(std::string& line);
  // True while bytes of the last block are still waiting to be taken.
  bool buffered() const { return pos_ < len_; }
  // errno of the last error result.
  int error_code() const { return error_; }

 private:
  using Clock = sys::Clock;
  // Moves what the buffer holds into the line; a result once the line (or piece) is done.
  std::optional<Result> take(std::string& line);
  // Waits until the socket is readable; a result (timeout, error) when it does not become so.
  std::optional<Result> wait_readable(Clock::time_point deadline);

  int fd_;
  Options opts_;
  std::vector<char> buf_ = std::vector<char>(65536);
  size_t pos_ = 0, len_ = 0;
  int error_ = 0;
};

}  // namespace qlx::hmi
