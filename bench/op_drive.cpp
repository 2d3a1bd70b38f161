// A client for timing the operator service: one connection, an optional login, then the
// same request COUNT times, each sent after the whole reply to the one before has come.
//   op_drive [options] PORT COUNT REQUEST
//     --from ADDRESS     bind the connection to this local address (qlxd asks peers other
//                        than 127.0.0.1 to log in when it has a password file)
//     --login HASHFILE   log in first with the password hash in HASHFILE (the stored hash
//                        of qlxd's password file: 64 hex characters, then the salt)
//     --save FILE        write the bytes of the first reply to FILE
//     --expect LINE      the terminating line every reply must have (default "__over__ 0 0")
// Prints the nanoseconds from the first request to the end of the last reply. Exits 1 when a
// reply ends with another terminating line or the connection fails, so that a run that did
// not do the work never counts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "scheduler/sha256.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "op_drive: %s\n", what.c_str());
  std::exit(1);
}

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send_line(std::string_view line) {
    std::string out(line);
    out += "\r\n";
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::write(fd_, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("write to the server fails: " + std::string(std::strerror(errno)));
      done += static_cast<size_t>(n);
    }
  }

  // The reply up to and including its terminating line (a line beginning with "__"); the
  // terminating line without its line end goes to `last`.
  std::string reply(std::string& last) {
    std::string all;
    for (;;) {
      size_t lf = buf_.find('\n', pos_);
      if (lf == std::string::npos) {
        buf_.erase(0, pos_);
        pos_ = 0;
        char chunk[65536];
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("the server ended the connection in the middle of a reply");
        buf_.append(chunk, static_cast<size_t>(n));
        continue;
      }
      std::string_view line(buf_.data() + pos_, lf - pos_);
      all.append(line).append("\n");
      pos_ = lf + 1;
      if (line.starts_with("__")) {
        if (line.ends_with("\r")) line.remove_suffix(1);
        last.assign(line);
        return all;
      }
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

int connect_to(int port, const char* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket fails");
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &local.sin_addr) != 1) fail("bad --from address");
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      fail("bind to the --from address fails");
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0)
    fail("connect to port " + std::to_string(port) + " fails: " + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The challenge login: the server's "__unauth__ NONCE SALT" to a first request, then
// "login<TAB>RESPONSE<TAB>NONCE<TAB>CNONCE" with RESPONSE = sha256(hash + nonce + cnonce).
void login(Connection& c, const std::string& hash_file) {
  std::ifstream in(hash_file);
  std::string hash;
  if (!(in >> hash) || hash.size() != 64) fail("no password hash in " + hash_file);
  c.send_line("status");
  std::string last;
  c.reply(last);
  if (!last.starts_with("__unauth__ ")) fail("the server asks for no login (" + last + ")");
  std::string nonce = last.substr(11, last.find(' ', 11) - 11);
  std::mt19937_64 rng(std::random_device{}());
  std::string cnonce = qlx::sha256_hex(std::to_string(rng()));
  std::string response = qlx::sha256_hex(hash + nonce + cnonce);
  c.send_line("login\t" + response + "\t" + nonce + "\t" + cnonce);
  c.reply(last);
  if (last != "__over__ 0 0") fail("login refused (" + last + ")");
}

}  // namespace

int main(int argc, char** argv) {
  const char* from = nullptr;
  const char* hash_file = nullptr;
  const char* save = nullptr;
  std::string expect = "__over__ 0 0";
  int i = 1;
  for (; i + 1 < argc && std::string_view(argv[i]).starts_with("--"); i += 2) {
    std::string_view o = argv[i];
    if (o == "--from")
      from = argv[i + 1];
    else if (o == "--login")
      hash_file = argv[i + 1];
    else if (o == "--save")
      save = argv[i + 1];
    else if (o == "--expect")
      expect = argv[i + 1];
    else
      fail("unknown option " + std::string(o));
  }
  if (argc - i != 3) {
    std::fprintf(
        stderr,
        "usage: op_drive [--from A] [--login F] [--save F] [--expect L] PORT COUNT REQUEST\n");
    return 2;
  }
  const int port = std::atoi(argv[i]);
  const long count = std::atol(argv[i + 1]);
  const std::string request = argv[i + 2];
  if (port <= 0 || count <= 0) fail("PORT and COUNT must be positive");

  Connection c(connect_to(port, from));
  if (hash_file) login(c, hash_file);

  std::string last;
  const auto t0 = std::chrono::steady_clock::now();
  for (long k = 0; k < count; ++k) {
    c.send_line(request);
    std::string all = c.reply(last);
    if (last != expect)
      fail("reply " + std::to_string(k + 1) + " to \"" + request + "\" ended with \"" + last +
           "\"");
    if (k == 0 && save) {
      std::ofstream out(save, std::ios::binary);
      out << all;
    }
  }
  const auto t1 = std::chrono::steady_clock::now();
  std::printf("%lld\n", static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
  return 0;
}
