// TcpSink: a loopback TCP listener that records what each connection sends.
#include "tests/kit/tcp_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "common/sys.h"
#include "tests/kit/detail.h"
#include "tests/kit/line_client.h"

namespace kit {

// The reader's callbacks, watched() and ready(), are what change open while the sink runs. Callers
// on other threads get at the results through the atomic accepted and through done.
struct TcpSink::Impl {
  qlx::sys::UniqueFd listener;
  int port = 0;
  std::atomic<size_t> accepted{0};
  std::map<int, std::string> open;  // connection fd -> bytes so far (the reader's own)
  detail::Received done;
  std::optional<detail::PollThread> reader;

  // Built anew on each call, so a connection that ready() has added or erased since is accounted
  // for.
  std::vector<int> watched() const {
    std::vector<int> fds{listener.get()};
    for (const auto& [fd, data] : open) fds.push_back(fd);
    return fds;
  }

  void ready(int fd) {
    if (fd == listener.get()) {
      const int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        // The lookup alone creates an empty entry, so a peer that closes without sending a byte
        // still counts as one received, empty string.
        open[c];
        ++accepted;
      }
      return;
    }
    // What the connection has; at its end, its data is handed over and it is closed.
    char buf[65536];
    auto n = qlx::sys::read_some(fd, buf, sizeof buf);
    // Only a positive count keeps the connection open: a read error and a count of 0 both end it
    // below.
    if (n && *n > 0) {
      open[fd].append(buf, *n);
      return;
    }
    // The entry must go before accept4 can hand out the same descriptor number again, or a new
    // connection would append to the old one's data.
    std::string data = std::move(open[fd]);
    open.erase(fd);
    ::close(fd);
    done.add(std::move(data));
  }

  ~Impl() {
    // The reader goes first because its callbacks use open and the listener. Connections still
    // open at this point are closed without reaching done.
    reader.reset();
    for (const auto& [fd, data] : open) ::close(fd);
  }
};

TcpSink::TcpSink(int port) : impl_(std::make_unique<Impl>()) {
  impl_->listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl_->listener) throw std::system_error(errno, std::generic_category(), "socket");
  const int fd = impl_->listener.get();
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Another process can take the port between free_port() and bind, so a fresh one is tried each
  // time: attempts 0 to 20 may fail, and a failure at 21 throws. A port given by the caller throws
  // at its first failure.
  for (int attempt = 0;; ++attempt) {
    const int p = port != 0 ? port : free_port();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(p));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      impl_->port = p;
      break;
    }
    if (port != 0 || attempt > 20) throw std::system_error(errno, std::generic_category(), "bind");
  }
  if (::listen(fd, 16) != 0) throw std::system_error(errno, std::generic_category(), "listen");
  // Started last, once the listener accepts connections. The callbacks hold this, so the object
  // has to stay at its address.
  impl_->reader.emplace([this] { return impl_->watched(); },
                        [this](int ready) { impl_->ready(ready); });
}

TcpSink::~TcpSink() = default;

int TcpSink::port() const { return impl_->port; }

size_t TcpSink::accepted() const { return impl_->accepted; }

std::vector<std::string> TcpSink::received() const { return impl_->done.all(); }

bool TcpSink::wait_for(size_t n, std::chrono::milliseconds deadline) const {
  return impl_->done.wait_for(n, deadline);
}

}  // namespace kit
