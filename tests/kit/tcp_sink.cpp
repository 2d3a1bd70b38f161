// TcpSink: a loopback TCP listener that records what each connection sends.
#include "tests/kit/tcp_sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "tests/kit/kit.h"

namespace kit {

struct TcpSink::Impl {
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  int port = 0;
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  size_t accepted = 0;
  std::vector<std::string> done;

  // Reads what a connection has; at its end, hands its data over and closes it.
  void read_from(int fd, std::map<int, std::string>& open, std::vector<char>& buf) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      open[fd].append(buf.data(), static_cast<size_t>(n));
      return;
    }
    if (n < 0 && errno == EINTR) return;
    std::string data = std::move(open[fd]);
    open.erase(fd);
    ::close(fd);
    std::lock_guard lk(mu);
    done.push_back(std::move(data));
    cv.notify_all();
  }

  void loop() {
    std::map<int, std::string> open;  // connection fd -> bytes so far
    std::vector<char> buf(65536);
    for (;;) {
      std::vector<pollfd> pf{{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      for (const auto& [fd, data] : open) pf.push_back({fd, POLLIN, 0});
      int r = ::poll(pf.data(), pf.size(), 500);
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
      if (pf[1].revents) break;
      if (pf[0].revents & POLLIN) {
        int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          open[c];
          std::lock_guard lk(mu);
          ++accepted;
          cv.notify_all();
        }
      }
      for (size_t i = 2; i < pf.size(); ++i)
        if (pf[i].revents) read_from(pf[i].fd, open, buf);
    }
    for (const auto& [fd, data] : open) ::close(fd);
  }
};

TcpSink::TcpSink(int port) : impl_(std::make_unique<Impl>()) {
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listen_fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  for (int attempt = 0;; ++attempt) {
    const int p = port != 0 ? port : free_port();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(p));
    if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      impl_->port = p;
      break;
    }
    if (port != 0 || attempt > 20) throw std::system_error(errno, std::generic_category(), "bind");
  }
  if (::listen(impl_->listen_fd, 16) != 0)
    throw std::system_error(errno, std::generic_category(), "listen");
  if (::pipe2(impl_->wake, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe");
  impl_->thread = std::thread([this] { impl_->loop(); });
}

TcpSink::~TcpSink() {
  if (impl_->wake[1] >= 0) (void)!::write(impl_->wake[1], "x", 1);
  if (impl_->thread.joinable()) impl_->thread.join();
  for (int fd : {impl_->listen_fd, impl_->wake[0], impl_->wake[1]})
    if (fd >= 0) ::close(fd);
}

int TcpSink::port() const { return impl_->port; }

size_t TcpSink::accepted() const {
  std::lock_guard lk(impl_->mu);
  return impl_->accepted;
}

std::vector<std::string> TcpSink::received() const {
  std::lock_guard lk(impl_->mu);
  return impl_->done;
}

bool TcpSink::wait_for(size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, deadline, [&] { return impl_->done.size() >= n; });
}

}  // namespace kit
