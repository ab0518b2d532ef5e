#pragma once
// A small blocking WebSocket client (text messages only) for the DevTools
// connections. Every wait has a time limit, and close() may be called from
// another thread: a receive waiting at that moment fails at once.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::net {

// Any failure of the connection: refused handshake, closed by the peer or by
// close(), unreadable frame. Time-outs raise vantorel::TimeoutError instead.
struct WebSocketError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class WebSocket {
 public:
  // Connects to a "ws://host:port/path" address. `timeout` (seconds) bounds
  // the opening and stays the limit of later sends and receives until
  // set_timeout changes it. `headers` go into the opening handshake.
  static std::shared_ptr<WebSocket> open(const std::string& url, double timeout,
                                         const Headers& headers = {});
  // The Origin header that the browser expects for `url`: "http://host:port".
  static std::string origin_of(const std::string& url);

  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  void set_timeout(double seconds);
  double timeout() const;

  // Sends one text message within `timeout` (the connection's limit when none).
  // A send that times out closes the connection.
  void send(const std::string& text, std::optional<double> timeout = std::nullopt);
  // Waits for the next text message within `timeout` (the connection's limit
  // when none). A time-out leaves the connection usable: the message that
  // arrives later is returned by the next receive.
  std::string receive(std::optional<double> timeout = std::nullopt);

  // Thread-safe and idempotent. Ends a receive or send waiting on another thread.
  void close();
  bool is_open() const;

  struct Impl;

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantorel::net
