#pragma once
// Ports a test owns while it runs: bound on the loopback and never listened
// on, so a connection there is refused and no other test that takes its
// ports this way (in this checkout or another one tested at the same time)
// is handed the same port. A stand-in process carrying the port's switch is
// then the test's own, and a forced stop by that switch stops nothing else.
// POSIX only.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

namespace vt_test {

class HeldPort {
 public:
  // The port when nobody holds it: held from now on.
  static std::optional<HeldPort> take(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<unsigned short>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    return HeldPort(fd, port);
  }
  // A free port from [from, to), found from a random start.
  static HeldPort any(int from = 20000, int to = 30000) {
    std::mt19937 pick{std::random_device{}()};
    const int span = to - from;
    const int first = std::uniform_int_distribution<int>(0, span - 1)(pick);
    for (int i = 0; i < span; ++i) {
      if (std::optional<HeldPort> held = take(from + (first + i) % span)) return std::move(*held);
    }
    throw std::runtime_error("no free port from " + std::to_string(from) + " to " + std::to_string(to));
  }

  HeldPort(HeldPort&& other) noexcept : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}
  HeldPort& operator=(HeldPort&&) = delete;
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  HeldPort(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
};

}  // namespace vt_test
