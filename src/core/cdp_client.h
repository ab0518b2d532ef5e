#pragma once
// One DevTools connection to one page target of a shop's browser on
// 127.0.0.1. Commands are serialised by the client's mutex; a cancel from the
// GUI thread sets `cancelled` and closes the socket so that a waiting reply
// fails at once and the next command raises CDPCancelled.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/json.h"

namespace vantorel {

namespace net {
class WebSocket;
}

// The cancellation signal. Deliberately not a std::exception: handlers of
// ordinary errors let it pass up to the task thread, which catches it by name.
struct CDPCancelled {};

namespace cdp_client {
// Time limits and waits, in seconds (tests may shorten them).
inline double TARGET_LIST_TIMEOUT = 5;   // GET /json
inline double CLOSE_TAB_TIMEOUT = 3;     // GET /json/close/<id>
inline double WS_OPEN_TIMEOUT = 120;     // opening a page WebSocket
inline double DEFAULT_CALL_TIMEOUT = 120;
inline int NEW_TAB_LOOKUPS = 10;
inline double NEW_TAB_LOOKUP_PAUSE = 0.3;

// "http://127.0.0.1:<port>" followed by `path`: the browser's DevTools endpoints.
std::string endpoint(int port, const std::string& path);
// GET of a DevTools endpoint, its body parsed as JSON.
Json get_json(int port, const std::string& path, double timeout);
}  // namespace cdp_client

class CDPClient {
 public:
  explicit CDPClient(int port);
  ~CDPClient();
  CDPClient(const CDPClient&) = delete;
  CDPClient& operator=(const CDPClient&) = delete;

  // Attaches to the first "page" target whose url contains `url_keyword`
  // (else the first page target) and returns its target record.
  Json connect_to_page(std::optional<std::string> url_keyword = std::nullopt);
  // Sends one command and returns the reply's `result` ({} when absent).
  // `timeout` bounds the whole call: events arriving meanwhile do not extend it.
  Json call(const std::string& method, const Json& params = Json::object(),
            double timeout = cdp_client::DEFAULT_CALL_TIMEOUT);
  // Page.navigate; returns once the browser answers, not when the page loaded.
  void navigate(const std::string& url);
  // Opens a tab, moves the client's connection to it and returns its target id.
  std::string open_new_tab(const std::string& url, bool background = false);
  // Closes the tab that open_new_tab made (over HTTP); best effort.
  void close_current_tab();
  // Runtime.evaluate by value. Returns the script's value, or a null Json
  // when it has none (undefined). Any thrown value or rejection raises
  // "JS error: ...".
  Json evaluate(const std::string& expression, bool await_promise = true);
  // Closes the connection; errors are ignored; safe to repeat.
  void close();
  // For another thread (the GUI): sets `cancelled`, then closes the connection
  // without waiting for the command in flight.
  void cancel();

  std::optional<std::string> current_target_id() const;

  const int port;
  std::atomic<bool> cancelled{false};

 private:
  std::shared_ptr<net::WebSocket> ws() const;
  void set_ws(std::shared_ptr<net::WebSocket> ws);
  void close_ws_quietly();

  mutable std::mutex ws_mutex_;  // guards the handle only, never held while waiting
  std::shared_ptr<net::WebSocket> ws_;
  std::mutex lock_;  // one command exchange at a time
  std::atomic<int> msg_id_{0};
  mutable std::mutex tab_mutex_;
  std::optional<std::string> current_target_id_;
};

}  // namespace vantorel
