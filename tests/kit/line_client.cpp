// The line client of the operator port, and free ports on loopback.
#include "tests/kit/line_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>
#include <utility>

#include "tests/kit/detail.h"

namespace kit {

using Clock = qlx::sys::Clock;
using detail::fail;
using detail::ignore_sigpipe;

int free_port() {
  // Ports handed out by bind(0) come from the range that outgoing connections take their
  // local ports from, so a test's own client connections could occupy a server's port before
  // the server binds it. Choose below that range instead, at random, and check it is free.
  static std::mutex mu;
  static std::mt19937 rng(
      static_cast<unsigned>(::getpid()) ^
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::lock_guard lk(mu);
  for (int attempt = 0; attempt < 500; ++attempt) {
    int port = std::uniform_int_distribution<int>(20000, 32000)(rng);
    qlx::sys::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) fail("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return port;
  }
  qlx::sys::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind");
  socklen_t len = sizeof a;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) fail("getsockname");
  return ntohs(a.sin_port);
}

LineClient::LineClient(int port, const std::string& local_addr) {
  ignore_sigpipe();
  qlx::sys::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return;
  if (!local_addr.empty()) {
    sockaddr_in l{};
    l.sin_family = AF_INET;
    if (::inet_pton(AF_INET, local_addr.c_str(), &l.sin_addr) != 1 ||
        ::bind(s.get(), reinterpret_cast<sockaddr*>(&l), sizeof l) != 0)
      return;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  fd_ = std::move(s);
}

bool LineClient::connected() const { return fd_.valid(); }

int LineClient::fd() const { return fd_.get(); }

bool LineClient::send(const std::string& data) {
  if (!fd_) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = qlx::sys::retry_eintr(
        [&] { return ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL); });
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

namespace {
// Reads what is there within the time left; false at end-of-file, error or deadline.
bool receive_some(int fd, std::string& into, Clock::time_point end) {
  auto ready = qlx::sys::wait_readable(fd, end);
  if (!ready || *ready != qlx::sys::Wait::Ready) return false;
  char buf[65536];
  ssize_t n = qlx::sys::retry_eintr([&] { return ::recv(fd, buf, sizeof buf, 0); });
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}
}  // namespace

std::string LineClient::reply(std::chrono::milliseconds deadline) {
  auto end = Clock::now() + deadline;
  size_t scanned = 0;  // start of the first line not yet looked at
  for (;;) {
    size_t nl;
    while ((nl = pending_.find('\n', scanned)) != std::string::npos) {
      std::string_view line(pending_.data() + scanned, nl - scanned);
      bool last = line.rfind("__", 0) == 0 || line.rfind("Good-bye.", 0) == 0;
      scanned = nl + 1;
      if (last) {
        std::string out = pending_.substr(0, scanned);
        pending_.erase(0, scanned);
        return out;
      }
    }
    if (!fd_ || !receive_some(fd_.get(), pending_, end)) break;
  }
  return std::exchange(pending_, {});
}

std::string LineClient::read_all(std::chrono::milliseconds deadline) {
  auto end = Clock::now() + deadline;
  while (fd_ && receive_some(fd_.get(), pending_, end)) {
  }
  return std::exchange(pending_, {});
}

}  // namespace kit
