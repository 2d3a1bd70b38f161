// The client side of the operator protocol: port, connect, send, reply lines.
#include "common/hmi_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qlx::hmi {
namespace {

sys::Error step_error(std::string_view step, int code) { return {std::string(step), code}; }

// Connects with a time limit: a non-blocking connect, then a wait for its end.
sys::Status connect_with_limit(int fd, const sockaddr_in& addr, int limit_seconds) {
  // The original flags are kept so that a successful connect hands the descriptor back in the mode
  // it came in.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return step_error(kStepSocket, errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
    // EINPROGRESS means the connect goes on in the background; any other error is final. A connect
    // that succeeds at once skips the wait.
    if (errno != EINPROGRESS) return step_error(kStepConnect, errno);
    auto w = sys::wait_writable(fd, sys::Clock::now() + std::chrono::seconds(limit_seconds));
    if (!w) return step_error(kStepConnect, w.error().code);
    if (*w != sys::Wait::Ready) return step_error(kStepTimeout, ETIMEDOUT);
    // Writable only says that the connect has ended, well or badly; SO_ERROR holds the outcome.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
      return step_error(kStepConnect, errno);
    if (err != 0) return step_error(kStepConnect, err);
  }
  if (::fcntl(fd, F_SETFL, flags) < 0) return step_error(kStepSocket, errno);
  return {};
}

}  // namespace

int service_port() {
  // getservbyname_r keeps the lookup free of the shared static result.
  servent se{};
  servent* found = nullptr;
  std::vector<char> buf(4096);
  // A missing entry can come back as 0 with a null result, so both are tested. Any lookup failure
  // falls through to the default port.
  if (::getservbyname_r("qlxport", "tcp", &se, buf.data(), buf.size(), &found) == 0 &&
      found != nullptr)
    return ntohs(static_cast<uint16_t>(found->s_port));
  return kDefaultPort;
}

sys::Result<sys::UniqueFd> connect_tcp(const std::string& host, int port, int limit_seconds) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // getaddrinfo reports its own codes rather than errno, hence the code 0 with this step.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
    return step_error(kStepResolve, 0);
  sockaddr_in addr{};
  // The AF_INET hint makes this a sockaddr_in. Only the first address found is tried, and it is
  // copied out before the list is freed.
  std::memcpy(&addr, found->ai_addr, sizeof addr);
  ::freeaddrinfo(found);
  addr.sin_port = htons(static_cast<uint16_t>(port));

  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return step_error(kStepSocket, errno);
  if (limit_seconds > 0) {
    if (auto st = connect_with_limit(fd.get(), addr, limit_seconds); !st) return st.error();
  } else {
    int rc = sys::retry_eintr(
        [&] { return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr); });
    if (rc < 0) return step_error(kStepConnect, errno);
  }
  return fd;
}

sys::Result<sys::UniqueFd> connect_unix(const std::string& path) {
  sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return step_error(kStepSocket, errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a terminating NUL, which the zeroed addr supplies.
  if (path.size() >= sizeof addr.sun_path) return step_error(kStepConnect, ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
    return step_error(kStepConnect, errno);
  return fd;
}

sys::Status send_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    // (MSG_NOSIGNAL: a vanished peer is EPIPE, where write_all would raise SIGPIPE)
    const ssize_t n = sys::retry_eintr(
        [&] { return ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL); });
    if (n < 0) return sys::errno_error("send");
    if (n == 0) return step_error("send", EIO);
    // send may take only part of the data; the next round goes on behind it.
    done += static_cast<size_t>(n);
  }
  return {};
}

std::optional<LineReader::Result> LineReader::take(std::string& line) {
  // Running out of bytes returns nullopt and leaves the partial line in place, so next() can read
  // another block and carry on.
  while (pos_ < len_) {
    const char c = buf_[pos_];
    if (c == '\n') {
      ++pos_;
      return Result::line;
    }
    if (c != '\r' && c != '\0') {
      if (line.size() >= opts_.max_line) {
        // pos_ stays on c, so nothing is lost between pieces. With max_line 3, "abcdef" and a line
        // feed give piece "abc", then line "def"; "abc" and a line feed give just the line.
        if (opts_.split) return Result::piece;  // c starts the next piece
      } else {
        line += c;
      }
    }
    ++pos_;
  }
  return std::nullopt;
}

std::optional<LineReader::Result> LineReader::wait_readable(Clock::time_point deadline) {
  auto w = sys::wait_readable(fd_, deadline);
  if (!w) {
    error_ = w.error().code;
    return Result::error;
  }
  if (*w != sys::Wait::Ready) return Result::timeout;
  return std::nullopt;
}

LineReader::Result LineReader::next(std::string& line) {
  // A part delivered with a timeout is dropped here, so a caller that tries again must save it
  // first.
  line.clear();
  const bool limited = opts_.limit.count() >= 0;
  // Set once per call: a peer that sends a few bytes at a time cannot extend the limit.
  const auto deadline = Clock::now() + (limited ? opts_.limit : std::chrono::milliseconds(0));
  for (;;) {
    // Buffered bytes go first, so a line already received is returned without waiting, even with a
    // limit of 0.
    if (auto r = take(line)) return *r;
    if (limited) {
      if (auto r = wait_readable(deadline)) return *r;
    }
    const auto n = sys::read_some(fd_, buf_.data(), buf_.size());
    if (!n) {
      error_ = n.error().code;
      return Result::error;
    }
    if (*n == 0) return Result::end;
    // take() has used up the old block by now, so the new one may overwrite it.
    pos_ = 0;
    len_ = *n;
  }
}

}  // namespace qlx::hmi
