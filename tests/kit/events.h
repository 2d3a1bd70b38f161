#pragma once
// The event collector: holds the QLX FIFO open for reading and hands its lines over.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kit {

using namespace std::chrono_literals;

// Holds a FIFO open for reading in a thread and hands its lines (without line feed) over.
class EventCollector {
 public:
  explicit EventCollector(const std::string& fifo);
  ~EventCollector();
  std::vector<std::string> lines() const;
  // Waits until at least n lines have arrived; false at the deadline.
  bool wait_for(size_t n, std::chrono::milliseconds deadline = 10s) const;
  // Waits until a line satisfies pred; returns it.
  std::optional<std::string> wait_for_line(const std::function<bool(const std::string&)>& pred,
                                           std::chrono::milliseconds deadline = 10s) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kit
