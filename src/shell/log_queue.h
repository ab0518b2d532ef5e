#pragma once
// A shop's log queue: an unbounded FIFO of text chunks that any thread may
// fill and the GUI thread drains.
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vantorel {

class LogQueue {
 public:
  void put(std::string chunk) {
    std::lock_guard<std::mutex> g(mu_);
    q_.push_back(std::move(chunk));
  }
  // The oldest chunk, or nullopt when the queue is empty; never waits.
  std::optional<std::string> get_nowait() {
    std::lock_guard<std::mutex> g(mu_);
    if (q_.empty()) return std::nullopt;
    std::string s = std::move(q_.front());
    q_.pop_front();
    return s;
  }
  bool empty() const {
    std::lock_guard<std::mutex> g(mu_);
    return q_.empty();
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::string> q_;
};

}  // namespace vantorel
