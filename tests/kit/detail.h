#pragma once
// What the kit's own units share (not for tests): the failure of a set-up step, a thread
// that reads descriptors and the items it hands over, temporary directories.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/sys.h"

namespace kit::detail {

// Throws std::runtime_error("kit: <what>: <strerror(errno)>").
[[noreturn]] void fail(const std::string& what);

// A thread that waits until one of its descriptors is readable and hands it to a handler,
// until it is stopped (the readers of the event FIFO, the private /dev/log, the TCP sink).
class PollThread {
 public:
  // watched() names the descriptors to wait on, asked again before each wait; ready(fd) runs
  // for each one that is readable (or at its end, or in error). Both run on the thread.
  PollThread(std::function<std::vector<int>()> watched, std::function<void(int fd)> ready);
  // stop()
  ~PollThread();
  PollThread(const PollThread&) = delete;
  PollThread& operator=(const PollThread&) = delete;
  // Ends the thread and waits for it: no handler runs after it.
  void stop();

 private:
  void loop();
  std::function<std::vector<int>()> watched_;
  std::function<void(int)> ready_;
  qlx::sys::UniqueFd wake_rd_, wake_wr_;  // a byte in the pipe stops the thread
  std::thread thread_;
};

// What a kit thread received (lines, datagrams, connections' data), in order, for the test
// to look at and wait for.
class Received {
 public:
  void add(std::string item);
  std::vector<std::string> all() const;
  // Waits until at least n items are there; false at the deadline.
  bool wait_for(size_t n, std::chrono::milliseconds deadline) const;
  // Waits until an item satisfies pred; the first that does, nullopt at the deadline.
  std::optional<std::string> wait_for_match(const std::function<bool(const std::string&)>& pred,
                                            std::chrono::milliseconds deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> items_;
};

// A write to a reader that has gone must give EPIPE, not end the test process.
void ignore_sigpipe();

// A new directory /tmp/<prefix>XXXXXX.
std::string make_temp_dir(const std::string& prefix);
// Removes a tree made by make_temp_dir (kept when QLX_KEEP_TREE is set), also when a test
// took permissions away.
void remove_tree(const std::string& path);

}  // namespace kit::detail
