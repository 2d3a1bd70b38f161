// The private syslog namespace: a datagram socket read by a thread, and the set-up script
// that mounts a private /dev and the test's log directory inside the namespace.
#include "tests/kit/private_syslog.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/sys.h"
#include "tests/kit/detail.h"

namespace kit {

using detail::fail;
using detail::make_temp_dir;
using detail::remove_tree;

namespace {

// Quotes a word for /bin/sh.
std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The set-up run inside the new mount namespace before the program: a private /dev on a
// tmpfs holding the usual entries of the host's /dev plus /dev/log, and the test's log
// directory as /var/log. Nothing of the host's /dev is changed.
std::string namespace_script(const std::string& dir) {
  const std::string d = sh_quote(dir);
  std::string s;
  s += "set -e\n";
  s += "trap 'echo \"kit: private /dev and /var/log set-up failed\" >&2' EXIT\n";
  s += "M=/bin/mount\n";
  s += "$M --bind /dev " + d + "/devsave\n";
  s += "$M -t tmpfs -o mode=0755,size=1m qlxdev /dev\n";
  s += "for n in null zero full random urandom tty ptmx; do\n";
  s += "  if [ -e " + d + "/devsave/$n ]; then : > /dev/$n; $M --bind " + d +
       "/devsave/$n /dev/$n; fi\n";
  s += "done\n";
  s += "for n in pts shm mqueue hugepages; do\n";
  s += "  if [ -d " + d + "/devsave/$n ]; then /bin/mkdir /dev/$n; $M --bind " + d +
       "/devsave/$n /dev/$n; fi\n";
  s += "done\n";
  s += "/bin/ln -s /proc/self/fd /dev/fd\n";
  s += "/bin/ln -s /proc/self/fd/0 /dev/stdin\n";
  s += "/bin/ln -s /proc/self/fd/1 /dev/stdout\n";
  s += "/bin/ln -s /proc/self/fd/2 /dev/stderr\n";
  s += "/bin/ln -s " + d + "/devlog /dev/log\n";
  s += "$M --bind " + d + "/log /var/log\n";
  s += "set +e\n";
  s += "trap - EXIT\n";
  // The shell exports PWD and OLDPWD of its own; the program gets the environment it was given.
  s += "exec /usr/bin/env -u PWD -u OLDPWD \"$@\"\n";
  return s;
}

}  // namespace

struct PrivateSyslog::Impl {
  std::string dir;
  qlx::sys::UniqueFd sock;
  detail::Received received;
  std::optional<detail::PollThread> reader;

  // Takes every datagram the socket holds.
  void receive() {
    std::vector<char> buf(65536);
    for (;;) {
      const ssize_t n = qlx::sys::retry_eintr(
          [&] { return ::recv(sock.get(), buf.data(), buf.size(), MSG_DONTWAIT); });
      if (n < 0) return;
      received.add(std::string(buf.data(), static_cast<size_t>(n)));
    }
  }
};

bool PrivateSyslog::available() {
  static const bool ok = [] {
    if (::geteuid() != 0) return false;
    // The whole set-up once, as the tests will use it.
    PrivateSyslog probe;
    RunOptions o;
    o.deadline = 10s;
    auto r = probe.run({"/bin/sh", "-c", "test -S /dev/log && test -f /var/log/messages"}, o);
    return r.exit_code == 0;
  }();
  return ok;
}

std::string PrivateSyslog::why_not() {
  if (::geteuid() != 0) return "needs root for a private mount namespace";
  if (!available()) return "no private mount namespace here (unshare -m or the mounts in it fail)";
  return {};
}

PrivateSyslog::PrivateSyslog() : impl_(std::make_unique<Impl>()) {
  impl_->dir = make_temp_dir("qlxsyslog.");
  ::chmod(impl_->dir.c_str(), 0755);
  for (const char* sub : {"/log", "/devsave"}) {
    std::string p = impl_->dir + sub;
    if (::mkdir(p.c_str(), 0755) != 0) fail("mkdir " + p);
  }
  messages = impl_->dir + "/log/messages";
  write_file(messages, "", 0644);

  std::string path = impl_->dir + "/devlog";
  impl_->sock.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!impl_->sock.valid()) fail("socket");
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) throw std::runtime_error("kit: socket path too long");
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (::bind(impl_->sock.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    fail("bind " + path);
  ::chmod(path.c_str(), 0666);
  int size = 1 << 20;
  ::setsockopt(impl_->sock.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  impl_->reader.emplace([this] { return std::vector<int>{impl_->sock.get()}; },
                        [this](int) { impl_->receive(); });
}

PrivateSyslog::~PrivateSyslog() {
  impl_->reader.reset();
  remove_tree(impl_->dir);
}

std::vector<std::string> PrivateSyslog::received() const { return impl_->received.all(); }

bool PrivateSyslog::wait_for(size_t n, std::chrono::milliseconds deadline) const {
  return impl_->received.wait_for(n, deadline);
}

std::vector<std::string> PrivateSyslog::wrap(const std::vector<std::string>& argv) const {
  std::vector<std::string> w{
      "/usr/bin/unshare",           "-m",   "--propagation", "private", "/bin/sh", "-c",
      namespace_script(impl_->dir), "qlxns"};
  w.insert(w.end(), argv.begin(), argv.end());
  return w;
}

RunResult PrivateSyslog::run(const std::vector<std::string>& argv, const RunOptions& opts) const {
  return kit::run(wrap(argv), opts);
}

}  // namespace kit
