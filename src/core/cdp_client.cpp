#include "core/cdp_client.h"

#include <chrono>
#include <stdexcept>

#include "core/chrome_manager.h"
#include "net/http.h"
#include "net/websocket.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/errors.h"
#include "util/text_form.h"

namespace vantorel {

namespace {

std::shared_ptr<net::WebSocket> open_page_socket(const std::string& ws_url) {
  // The browser accepts the handshake only for an origin that its
  // allowed-origins switch names: ours is the address's own http origin.
  return net::WebSocket::open(ws_url, cdp_client::WS_OPEN_TIMEOUT,
                              {{"Origin", net::WebSocket::origin_of(ws_url)}});
}

// The text of a thrown value as the browser describes it.
std::string exception_text(const Json& result, const Json& details) {
  // Tries the most telling source first. An Error object carries a description with its message; a
  // thrown plain value, as in `throw 42`, has only `value`. The result's description and the
  // general text are used when the exception record gives neither.
  if (details.is_object()) {
    auto ex = details.find("exception");
    if (ex != details.end() && ex->is_object()) {
      std::string d = str_member(*ex, "description");
      if (!d.empty()) return d;
      auto v = ex->find("value");
      if (v != ex->end()) return text_form(*v);
    }
  }
  std::string d = str_member(result, "description");
  if (!d.empty()) return d;
  return str_member(details, "text");
}

// The message answers command `id`: its id is that very integer (an id that
// only matches after narrowing, or a float, belongs to no command of ours).
bool is_reply_to(const Json& reply, long long id) {
  // Events carry no id, so they fail here and the caller reads on.
  if (!reply.is_object()) return false;
  auto rid = reply.find("id");
  if (rid == reply.end()) return false;
  // Compared at full width: an id of 4294967297 must not pass for command 1, as it would after
  // narrowing to 32 bits.
  if (rid->is_number_unsigned())
    return id >= 0 && rid->get<unsigned long long>() == static_cast<unsigned long long>(id);
  return rid->is_number_integer() && rid->get<long long>() == id;
}

}  // namespace

CDPClient::CDPClient(int port_) : port(port_) {}

CDPClient::~CDPClient() { close_ws_quietly(); }

// Hands out a counted copy, so a socket in use by one thread stays alive even if another thread
// replaces the handle meanwhile.
std::shared_ptr<net::WebSocket> CDPClient::ws() const {
  std::lock_guard<std::mutex> g(ws_mutex_);
  return ws_;
}

void CDPClient::set_ws(std::shared_ptr<net::WebSocket> w) {
  std::shared_ptr<net::WebSocket> old;
  {
    std::lock_guard<std::mutex> g(ws_mutex_);
    old = std::move(ws_);
    ws_ = std::move(w);
  }
  // Closed after the mutex is released, so a slow close cannot block threads that only want the
  // handle.
  if (old) old->close();
}

// Closes the socket but leaves the handle in place; call therefore tests is_open() as well as
// null.
void CDPClient::close_ws_quietly() {
  try {
    if (auto w = ws()) w->close();
  } catch (const std::exception&) {
    // best effort
  }
}

Json CDPClient::connect_to_page(std::optional<std::string> url_keyword) {
  Json targets = cdp_client::get_json(port, "/json", cdp_client::TARGET_LIST_TIMEOUT);
  std::vector<Json> pages;
  if (targets.is_array()) {
    for (const auto& t : targets) {
      if (str_member(t, "type") == "page") pages.push_back(t);
    }
  }
  if (pages.empty()) throw std::runtime_error("port " + std::to_string(port) + ": 没有 page target");
  const Json* chosen = nullptr;
  if (url_keyword && !url_keyword->empty()) {
    for (const auto& p : pages) {
      if (str_member(p, "url").find(*url_keyword) != std::string::npos) {
        chosen = &p;
        break;
      }
    }
  }
  // A keyword that matches no page is not an error: the first page in the browser's list is taken,
  // just as without a keyword.
  if (chosen == nullptr) chosen = &pages.front();
  println("  连接到 page: " + utf8_prefix(chrome_manager::url_for_log(str_member(*chosen, "url")), 80));
  auto it = chosen->find("webSocketDebuggerUrl");
  if (it == chosen->end() || !it->is_string() || it->get<std::string>().empty()) {
    throw std::runtime_error("target has no webSocketDebuggerUrl");
  }
  // The new socket is opened before set_ws runs, so if opening throws, the previous connection is
  // still installed.
  set_ws(open_page_socket(it->get<std::string>()));
  return *chosen;
}

Json CDPClient::call(const std::string& method, const Json& params, double timeout) {
  if (cancelled.load()) throw CDPCancelled{};
  // Held until the reply is in, so commands from several threads go out one after another and
  // never read each other's replies. cancel() must not take this mutex, or it would wait for the
  // very command it is meant to interrupt.
  std::lock_guard<std::mutex> g(lock_);
  const int id = ++msg_id_;
  auto w = ws();
  if (!w || !w->is_open()) throw std::runtime_error("CDP " + method + ": 没有可用的连接");

  Json msg = Json::object();
  msg["id"] = id;
  msg["method"] = method;
  msg["params"] = (params.is_object() && !params.empty()) ? params : Json::object();

  // One deadline for the whole call: events arriving meanwhile do not extend it.
  using steady = std::chrono::steady_clock;
  const auto deadline = steady::now() + std::chrono::duration_cast<steady::duration>(
                                            std::chrono::duration<double>(timeout));
  // Recomputed before each wait: with a 5 s limit and an event after 2 s, the next receive gets
  // about 3 s. The steady clock keeps changes of the system time out of it.
  auto remaining = [&] {
    return std::chrono::duration<double>(deadline - steady::now()).count();
  };
  w->set_timeout(timeout);
  try {
    w->send(msg.dump(), remaining());
    for (;;) {
      double left = remaining();
      if (left <= 0) throw TimeoutError("");
      Json reply = parse_json(w->receive(left));
      // Skips events and also late replies to earlier commands: if command 7 timed out, its answer
      // may turn up while 8 is waiting and is dropped here.
      if (!is_reply_to(reply, id)) continue;
      auto err = reply.find("error");
      if (err != reply.end()) throw std::runtime_error("CDP " + method + " error: " + err->dump());
      auto res = reply.find("result");
      if (res == reply.end() || res->is_null()) return Json::object();
      return *res;
    }
  } catch (const TimeoutError&) {
    // Gives time-outs from send, receive and the loop's own check one message that names the
    // command. Other errors pass through unchanged.
    throw TimeoutError("CDP " + method + " 超时 (" + text_form(timeout) + "s)");
  }
}

void CDPClient::navigate(const std::string& url) { call("Page.navigate", Json{{"url", url}}); }

std::string CDPClient::open_new_tab(const std::string& url, bool background) {
  Json res = call("Target.createTarget", Json{{"url", url}, {"background", background}});
  std::string target_id = str_member(res, "targetId");
  // Only after the reply is in, because the command that creates the tab travels over this old
  // connection.
  close_ws_quietly();
  // The new tab may not be listed at once, so the list is read up to NEW_TAB_LOOKUPS times; 10
  // rounds with 0.3 s pauses add about 3 s to the requests themselves. Only absence is retried: a
  // failing request or socket opening leaves the loop by exception.
  for (int i = 0; i < cdp_client::NEW_TAB_LOOKUPS; ++i) {
    Json targets = cdp_client::get_json(port, "/json", cdp_client::TARGET_LIST_TIMEOUT);
    if (targets.is_array()) {
      for (const auto& t : targets) {
        if (str_member(t, "id") != target_id) continue;
        set_ws(open_page_socket(t.at("webSocketDebuggerUrl").get<std::string>()));
        {
          std::lock_guard<std::mutex> g(tab_mutex_);
          current_target_id_ = target_id;
        }
        println("  ✅ 新开 tab: " + utf8_prefix(chrome_manager::url_for_log(str_member(t, "url")), 60));
        return target_id;
      }
    }
    sleep_for(cdp_client::NEW_TAB_LOOKUP_PAUSE);
  }
  throw std::runtime_error("新开 tab 后找不到 targetId=" + target_id);
}

// Works over HTTP, so it needs no open WebSocket. Only open_new_tab records an id, so a page
// attached by connect_to_page is left open.
void CDPClient::close_current_tab() {
  std::optional<std::string> id = current_target_id();
  if (!id || id->empty()) return;
  try {
    http::get(cdp_client::endpoint(port, "/json/close/" + *id), cdp_client::CLOSE_TAB_TIMEOUT);
    println("  ✅ 关闭 tab " + id->substr(0, 8));
  } catch (const std::exception& e) {
    println(std::string("  关闭 tab 失败 (忽略): ") + e.what());
  }
  std::lock_guard<std::mutex> g(tab_mutex_);
  // Cleared even when the request failed, so a second call does nothing.
  current_target_id_.reset();
}

Json CDPClient::evaluate(const std::string& expression, bool await_promise) {
  if (cancelled.load()) throw CDPCancelled{};
  // returnByValue makes the browser send the value itself as JSON instead of a handle to a remote
  // object; awaitPromise makes it wait for a promise and report what that settles to.
  Json res = call("Runtime.evaluate", Json{{"expression", expression},
                                           {"awaitPromise", await_promise},
                                           {"returnByValue", true}});
  Json result = res.contains("result") && res["result"].is_object() ? res["result"] : Json::object();
  // Any thrown value or rejection counts, not only Error objects.
  auto details = res.find("exceptionDetails");
  if (str_member(result, "subtype") == "error" || (details != res.end() && !details->is_null())) {
    throw std::runtime_error("JS error: " +
                             exception_text(result, details != res.end() ? *details : Json()));
  }
  auto v = result.find("value");
  if (v == result.end()) return Json();
  return *v;
}

void CDPClient::close() { close_ws_quietly(); }

void CDPClient::cancel() {
  // The flag is set before the socket closes, so a thread woken by the broken connection already
  // sees it and its next command raises CDPCancelled.
  cancelled.store(true);
  close_ws_quietly();
}

std::optional<std::string> CDPClient::current_target_id() const {
  std::lock_guard<std::mutex> g(tab_mutex_);
  return current_target_id_;
}

std::string cdp_client::endpoint(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// Request and parse errors are not caught here; they reach the caller as exceptions.
Json cdp_client::get_json(int port, const std::string& path, double timeout) {
  return parse_json(http::get(endpoint(port, path), timeout).body);
}

}  // namespace vantorel
