#pragma once
// A DevTools peer on 127.0.0.1 for messages a real browser never sends: it
// lists one page target at GET /json and answers each command sent over
// that page's WebSocket with the texts `answer` returns, in order.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/json.h"

namespace vantorel::testing {

class FakeDevTools {
 public:
  using Answer = std::function<std::vector<std::string>(const Json& command)>;
  explicit FakeDevTools(Answer answer);  // listening when it returns
  ~FakeDevTools();
  FakeDevTools(const FakeDevTools&) = delete;
  FakeDevTools& operator=(const FakeDevTools&) = delete;

  int port() const;
  // The body of GET /json; by default one page target on this peer.
  void set_target_list(std::string body);
  // How long each plain HTTP request waits before its answer (a loaded
  // browser); 0 by default. The wait ends early when the peer stops.
  void set_http_delay(double seconds);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantorel::testing
