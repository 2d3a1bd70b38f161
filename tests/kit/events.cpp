// The event collector: a thread that reads the FIFO's lines.
#include "tests/kit/events.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/sys.h"
#include "tests/kit/detail.h"

namespace kit {

using detail::fail;

struct EventCollector::Impl {
  qlx::sys::UniqueFd rd, wr;
  std::string partial;  // a line still without its line feed
  detail::Received lines;
  std::optional<detail::PollThread> reader;

  // Reads what the FIFO holds and hands its whole lines over.
  void read_lines() {
    char buf[65536];
    for (;;) {
      auto n = qlx::sys::read_some(rd.get(), buf, sizeof buf);
      if (!n || *n == 0) return;  // nothing more for now (no writer ever leaves: no end)
      partial.append(buf, *n);
      size_t pos;
      while ((pos = partial.find('\n')) != std::string::npos) {
        lines.add(partial.substr(0, pos));
        partial.erase(0, pos + 1);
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
  impl_->reader.emplace([this] { return std::vector<int>{impl_->rd.get()}; },
                        [this](int) { impl_->read_lines(); });
}

EventCollector::~EventCollector() { impl_->reader.reset(); }

std::vector<std::string> EventCollector::lines() const { return impl_->lines.all(); }

bool EventCollector::wait_for(size_t n, std::chrono::milliseconds deadline) const {
  return impl_->lines.wait_for(n, deadline);
}

std::optional<std::string> EventCollector::wait_for_line(
    const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds deadline) const {
  return impl_->lines.wait_for_match(pred, deadline);
}

}  // namespace kit
