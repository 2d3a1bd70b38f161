// What the kit's own units share.
#include "tests/kit/detail.h"

#include <fcntl.h>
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

void fail(const std::string& what) {
  throw std::runtime_error("kit: " + what + ": " + std::strerror(errno));
}

Waker::Waker() {
  auto p = qlx::sys::make_pipe(O_NONBLOCK);
  if (!p) {
    errno = p.error().code;
    fail("pipe2");
  }
  rd = std::move(p->first);
  wr = std::move(p->second);
}

void Waker::wake() const {
  char c = 1;
  [[maybe_unused]] auto n = ::write(wr.get(), &c, 1);
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::string make_temp_dir(const std::string& prefix) {
  std::string templ = "/tmp/" + prefix + "XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) fail("mkdtemp");
  return templ;
}

void remove_tree(const std::string& path) {
  if (path.empty() || std::getenv("QLX_KEEP_TREE") != nullptr) return;
  std::error_code ec;
  // Make every directory writable again so that a test that took permissions away
  // does not leave its tree behind.
  for (auto it = fs::recursive_directory_iterator(
           path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    if (it->is_directory(ec2) && !it->is_symlink(ec2))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec2);
  }
  fs::remove_all(path, ec);
}

}  // namespace kit::detail
