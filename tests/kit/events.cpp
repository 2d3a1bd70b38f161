// The event collector: a thread that reads the FIFO's lines.
#include "tests/kit/events.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/sys.h"
#include "tests/kit/detail.h"

namespace kit {

using detail::fail;
using detail::Waker;

struct EventCollector::Impl {
  qlx::sys::UniqueFd rd, wr;
  Waker waker;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> lines;
  std::string partial;
  std::thread thread;
  std::atomic<bool> stop{false};

  void loop() {
    std::vector<char> buf(65536);
    while (!stop) {
      pollfd pf[2] = {{rd.get(), POLLIN, 0}, {waker.rd.get(), POLLIN, 0}};
      int r = ::poll(pf, 2, 500);
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
      if (pf[1].revents) break;
      if (pf[0].revents & (POLLIN | POLLHUP)) {
        for (;;) {
          ssize_t n = ::read(rd.get(), buf.data(), buf.size());
          if (n <= 0) break;
          std::lock_guard lk(mu);
          partial.append(buf.data(), static_cast<size_t>(n));
          size_t pos;
          while ((pos = partial.find('\n')) != std::string::npos) {
            lines.push_back(partial.substr(0, pos));
            partial.erase(0, pos + 1);
          }
          cv.notify_all();
        }
      }
    }
  }
};

EventCollector::EventCollector(const std::string& fifo) : impl_(std::make_unique<Impl>()) {
  impl_->rd.reset(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!impl_->rd.valid()) fail("open fifo " + fifo);
  // Holding a writer ourselves means the reader never sees end-of-file between writers.
  impl_->wr.reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!impl_->wr.valid()) fail("open fifo for writing " + fifo);
  impl_->thread = std::thread([this] { impl_->loop(); });
}

EventCollector::~EventCollector() {
  impl_->stop = true;
  impl_->waker.wake();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::vector<std::string> EventCollector::lines() const {
  std::lock_guard lk(impl_->mu);
  return impl_->lines;
}

bool EventCollector::wait_for(size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, deadline, [&] { return impl_->lines.size() >= n; });
}

std::optional<std::string> EventCollector::wait_for_line(
    const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds deadline) const {
  std::unique_lock lk(impl_->mu);
  std::optional<std::string> found;
  impl_->cv.wait_for(lk, deadline, [&] {
    for (const auto& l : impl_->lines)
      if (pred(l)) {
        found = l;
        return true;
      }
    return false;
  });
  return found;
}

}  // namespace kit
