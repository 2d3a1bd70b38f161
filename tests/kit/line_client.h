#pragma once
// A line client of qlxd's operator port, and free ports on loopback.
#include <chrono>
#include <string>

#include "common/sys.h"

namespace kit {

using namespace std::chrono_literals;

// A TCP client line connection to 127.0.0.1:port (optionally bound to a local address such
// as 127.0.0.2, which makes qlxd treat it as a remote peer).
class LineClient {
 public:
  LineClient(int port, const std::string& local_addr = "");
  bool connected() const;
  bool send(const std::string& data);
  // Reads until a line beginning with "__" (or "Good-bye.") arrives; the whole reply.
  std::string reply(std::chrono::milliseconds deadline = 10s);
  // Reads whatever arrives until the peer closes or the deadline passes.
  std::string read_all(std::chrono::milliseconds deadline = 5s);
  int fd() const;

 private:
  qlx::sys::UniqueFd fd_;
  std::string pending_;
};

// A free TCP port on 127.0.0.1.
int free_port();

}  // namespace kit
