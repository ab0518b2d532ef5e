#pragma once
// Small helpers every test folder shares: read a file whole, capture what
// std::cout prints, wait for a condition, and put a changed variable (a
// product's time-out, say) back when the test ends. Header only, no Qt.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace vt_test {

// The file's bytes; throws when it cannot be opened, so a missing file is
// never read as an empty one.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What std::cout receives while it lives (on every thread that writes to
// std::cout's own buffer).
class CaptureStdout {
 public:
  CaptureStdout() : old_(std::cout.rdbuf(buf_.rdbuf())) {}
  ~CaptureStdout() { std::cout.rdbuf(old_); }
  CaptureStdout(const CaptureStdout&) = delete;
  CaptureStdout& operator=(const CaptureStdout&) = delete;
  std::string text() const { return buf_.str(); }

 private:
  std::ostringstream buf_;
  std::streambuf* old_;
};

// Polls `pred` until it holds or `timeout` passes; returns `pred`'s last
// answer. `between` runs between polls (a window test pumps its event loop
// there); without it the thread sleeps `poll`.
template <class Rep, class Period>
bool wait_until(const std::function<bool()>& pred, std::chrono::duration<Rep, Period> timeout,
                const std::function<void()>& between = {},
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    if (between) {
      between();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } else {
      std::this_thread::sleep_for(poll);
    }
  }
  return true;
}

// Sets `var` for the scope and puts its old value back on the way out.
template <class T>
class ScopedValue {
 public:
  ScopedValue(T& var, std::type_identity_t<T> value) : var_(var), old_(std::exchange(var, std::move(value))) {}
  ~ScopedValue() { var_ = std::move(old_); }
  ScopedValue(const ScopedValue&) = delete;
  ScopedValue& operator=(const ScopedValue&) = delete;

 private:
  T& var_;
  T old_;
};

}  // namespace vt_test
