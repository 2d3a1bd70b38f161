#pragma once
// A TCP peer on loopback that accepts connections and keeps, per connection, every byte it
// received until the sender closed. It never writes anything back.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kit {

class TcpSink {
 public:
  // Listens on 127.0.0.1 at a free port (or at `port` when it is not 0).
  explicit TcpSink(int port = 0);
  ~TcpSink();
  TcpSink(const TcpSink&) = delete;
  TcpSink& operator=(const TcpSink&) = delete;

  int port() const;
  // Connections accepted so far.
  size_t accepted() const;
  // The data of every connection the sender has closed, in the order they closed.
  std::vector<std::string> received() const;
  // Waits until n connections have been closed by the sender; false at the deadline.
  bool wait_for(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kit
