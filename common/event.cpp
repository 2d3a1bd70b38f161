#include "common/event.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <ctime>

#include "common/sys.h"

namespace qlx {

namespace {

// The formatted text keeps at most this many characters.
constexpr size_t kTextMax = 5119;
// The whole line (prefix and text) is built as it would fit a buffer of this size.
constexpr size_t kLineBuffer = 6000;
// A line goes into the pipe in one write of at most the atomic pipe size, so that it is
// either whole in the pipe or not there at all: a longer line is cut to that size, its
// line feed included (qlxd keeps far less of a record anyway).
constexpr size_t kAtomicLine = PIPE_BUF;

// SIGPIPE is blocked for the calling thread while it writes; a SIGPIPE raised by the
// write is taken off again, so a reader that goes away never ends the writer.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0) was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &set_, &old_) == 0;
  }
  ~SigpipeGuard() {
    if (!blocked_) return;
    if (raised_ && !was_pending_) {
      const timespec zero{0, 0};
      (void)sys::retry_eintr([&] { return sigtimedwait(&set_, nullptr, &zero); });
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  void note_epipe() { raised_ = true; }

 private:
  sigset_t set_{};
  sigset_t old_{};
  bool was_pending_ = false;
  bool blocked_ = false;
  bool raised_ = false;
};

// Builds the event line: "$QLX_SVTYPE;" (when set and not empty), then the text with
// every CR and LF made a blank except one final line feed.
std::string build_line(std::string_view text) {
  if (text.size() > kTextMax) text = text.substr(0, kTextMax);
  std::string body(text);
  const bool final_lf = !body.empty() && body.back() == '\n';
  const size_t inner = final_lf ? body.size() - 1 : body.size();
  for (size_t i = 0; i < inner; ++i) {
    if (body[i] == '\r' || body[i] == '\n') body[i] = ' ';
  }

  std::string line;
  const auto sv = sys::env("QLX_SVTYPE");
  if (sv && !sv->empty()) {
    // Prefix, ";" and text fit the line buffer with its terminating NUL.
    const size_t room = kLineBuffer - 2 - body.size();
    std::string_view prefix(*sv);
    if (prefix.size() > room) prefix = prefix.substr(0, room);
    line.reserve(prefix.size() + 1 + body.size());
    line.append(prefix);
    line += ';';
  }
  line += body;
  if (line.size() > kAtomicLine) {
    line.resize(kAtomicLine - 1);
    line += '\n';
  }
  return line;
}

}  // namespace

std::string event_pipe_path() { return sys::env("QLX_PIPE").value_or(std::string(kDefaultPipe)); }

int event_text(std::string_view text) {
  const std::string path = event_pipe_path();
  // Without a reader the open fails (ENXIO) and the event is dropped at once.
  auto fd = sys::open_fd(path, O_WRONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return -1;
  struct stat st {};
  if (fstat(fd->get(), &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;

  const std::string line = build_line(text);
  if (line.empty()) return 0;

  SigpipeGuard guard;
  // One write: the line is whole in the pipe or not there at all.
  ssize_t n = sys::retry_eintr([&] { return ::write(fd->get(), line.data(), line.size()); });
  if (n < 0) {
    // EAGAIN: the pipe is full; the event is dropped rather than waited for.
    if (errno == EPIPE) guard.note_epipe();
    return -1;
  }
  // A write of at most PIPE_BUF bytes is never taken in part.
  return static_cast<size_t>(n) == line.size() ? 0 : -1;
}

int event(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  return event_text(text);
}

int event_nl(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  if (text.empty() || text.back() != '\n') {
    if (text.size() >= kTextMax) text.resize(kTextMax - 1);
    text += '\n';
  } else if (text.size() > kTextMax) {
    text.resize(kTextMax - 1);
    text += '\n';
  }
  return event_text(text);
}

}  // namespace qlx
