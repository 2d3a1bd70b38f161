// What the kit's own units share.
#include "tests/kit/detail.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace kit::detail {

namespace fs = std::filesystem;

// errno is read here, so it must still hold the error of the failed step; a caller that has the
// code elsewhere puts it into errno first, as PollThread does.
void fail(const std::string& what) {
  throw std::runtime_error("kit: " + what + ": " + std::strerror(errno));
}

PollThread::PollThread(std::function<std::vector<int>()> watched, std::function<void(int fd)> ready)
    : watched_(std::move(watched)), ready_(std::move(ready)) {
  auto p = qlx::sys::make_pipe(O_NONBLOCK);
  if (!p) {
    errno = p.error().code;
    fail("pipe2");
  }
  wake_rd_ = std::move(p->first);
  wake_wr_ = std::move(p->second);
  // The thread starts last because loop() uses the pipe at once.
  thread_ = std::thread([this] { loop(); });
}

PollThread::~PollThread() { stop(); }

void PollThread::stop() {
  // After a join the thread is no longer joinable, so the destructor may follow an explicit
  // stop().
  if (!thread_.joinable()) return;
  [[maybe_unused]] auto r = qlx::sys::write_all(wake_wr_.get(), "x");
  thread_.join();
}

void PollThread::loop() {
  for (;;) {
    std::vector<pollfd> pf{{wake_rd_.get(), POLLIN, 0}};
    for (int fd : watched_()) pf.push_back({fd, POLLIN, 0});
    // The pipe is always entry 0 and is checked first, so a stop wins over descriptors that are
    // ready in the same round. A failed wait ends the thread too.
    if (!qlx::sys::wait_any(pf, qlx::sys::kNoDeadline) || pf[0].revents) return;
    for (size_t i = 1; i < pf.size(); ++i)
      if (pf[i].revents) ready_(pf[i].fd);
  }
}

void Received::add(std::string item) {
  std::lock_guard lk(mu_);
  items_.push_back(std::move(item));
  cv_.notify_all();
}

std::vector<std::string> Received::all() const {
  std::lock_guard lk(mu_);
  return items_;
}

bool Received::wait_for(size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, deadline, [&] { return items_.size() >= n; });
}

std::optional<std::string> Received::wait_for_match(
    const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds deadline) const {
  std::unique_lock lk(mu_);
  std::optional<std::string> found;
  // pred runs with the mutex held, so it must not call back into this object. Each wake-up
  // searches again from the first item.
  cv_.wait_for(lk, deadline, [&] {
    for (const auto& item : items_)
      if (pred(item)) {
        found = item;
        return true;
      }
    return false;
  });
  return found;
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::string make_temp_dir(const std::string& prefix) {
  std::string templ = "/tmp/" + prefix + "XXXXXX";
  // mkdtemp replaces the X characters in place, so templ then holds the real name.
  if (::mkdtemp(templ.data()) == nullptr) fail("mkdtemp");
  return templ;
}

void remove_tree(const std::string& path) {
  if (path.empty() || qlx::sys::env("QLX_KEEP_TREE")) return;
  std::error_code ec;
  // Make every directory writable again so that a test that took permissions away
  // does not leave its tree behind.
  for (auto it = fs::recursive_directory_iterator(
           path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A separate error code keeps one failing entry from ending the walk, which tests ec.
    std::error_code ec2;
    // Changing permissions through a symbolic link would reach its target outside the tree. The
    // change comes before increment(), which then can enter the directory.
    if (it->is_directory(ec2) && !it->is_symlink(ec2))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec2);
  }
  fs::remove_all(path, ec);
}

}  // namespace kit::detail
