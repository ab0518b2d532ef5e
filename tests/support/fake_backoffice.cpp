/*
 * Runs an HTTP server on its own thread and answers a browser's requests from tables that the test
 * fills in while the server runs. Each request is parsed into a record, stored, then answered by
 * the first match among an expired-login refusal, a queued reply, a route and a default; pending
 * login cookies are added last. Server threads and the test thread share one state object, whose
 * mutex guards the tables, the record list and the login fields. A condition variable wakes tests
 * that wait for a request to arrive. A separate class swaps environment variables so that they
 * name this server, and puts the old values back.
 */
#include "support/fake_backoffice.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace vantorel::testing {

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char holding a non-ASCII byte can be.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form style: "+" becomes a space and "%41" becomes 4 * 16 + 1 = 65, "A". A "%" without
// two hex digits after it is copied unchanged, so malformed input never fails.
std::string percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits before decoding, so an encoded "&" or "=" stays inside its key or value. Order and
// duplicates are kept: "/p?a=1&&b" gives ("a", "1") and ("b", ""), the empty part between the two
// "&" being skipped.
std::vector<std::pair<std::string, std::string>> parse_query(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> out;
  auto q = target.find('?');
  if (q == std::string::npos) return out;
  std::string query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  size_t start = 0;
  // With a trailing "&", start equals query.size(); substr still accepts that and yields an empty
  // part, and the loop then ends at the break.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string part = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!part.empty()) {
      auto eq = part.find('=');
      out.emplace_back(percent_decode(part.substr(0, eq)),
                       eq == std::string::npos ? "" : percent_decode(part.substr(eq + 1)));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// Values stay undecoded, a part without "=" is dropped, and the last of several cookies with the
// same name wins. "a=1; b=2" gives a → "1" and b → "2", the space after the semicolon being
// skipped.
std::map<std::string, std::string> parse_cookies(const std::string& header) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < header.size()) {
    size_t semi = header.find(';', start);
    std::string part = header.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    size_t b = part.find_first_not_of(' ');
    if (b != std::string::npos) {
      part = part.substr(b);
      auto eq = part.find('=');
      if (eq != std::string::npos) out[part.substr(0, eq)] = part.substr(eq + 1);
    }
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return out;
}

// Title and script go into the markup unescaped, so callers must pass text that is valid there.
std::string page(const std::string& title, const std::string& script = "") {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body><h1>" +
         title + "</h1>" + (script.empty() ? "" : "<script>" + script + "</script>") + "</body></html>";
}

// The login page polls, as the back office's QR page does, so that cookies the
// fake hands out arrive without the test touching the browser.
const char* const LOGIN_POLL_SCRIPT =
    "setInterval(() => fetch('/__fake/login_poll', {credentials: 'include'}).catch(() => {}), 200);";

}  // namespace

// ------------------------------------------------------------------ records

std::vector<std::string> RecordedRequest::query_keys() const {
  std::vector<std::string> keys;
  for (const auto& [k, v] : query) keys.push_back(k);
  return keys;
}

bool RecordedRequest::has_query(const std::string& key) const {
  return std::any_of(query.begin(), query.end(), [&](const auto& kv) { return kv.first == key; });
}

// The first match wins when a key repeats. An absent key and an empty value both give "", so use
// has_query() to tell them apart.
std::string RecordedRequest::query_value(const std::string& key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return "";
}

std::string RecordedRequest::header(const std::string& name) const {
  // Works for any spelling because handle() stores the header names lower-cased.
  auto it = headers.find(lower(name));
  return it == headers.end() ? "" : it->second;
}

Json RecordedRequest::json() const { return Json::parse(body); }

Reply Reply::json(const Json& value, int status) {
  Reply r;
  r.status = status;
  r.body = value.dump();
  return r;
}

Reply Reply::html(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "text/html; charset=utf-8";
  return r;
}

Reply Reply::text(std::string body, std::string content_type, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// ------------------------------------------------------------------ server

struct FakeBackoffice::State {
  httplib::Server server;
  std::thread thread;

  // Guards every field below except the condition variable itself. It is not recursive, so code
  // that holds it must not call the public methods that lock it.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> scripted;
  std::vector<RecordedRequest> recorded;

  // login
  std::string session;
  std::optional<std::pair<std::string, std::string>> expire_on;  // method, path
  // Matching requests still to come before the login expires; it has meaning only while expire_on
  // is set.
  int expire_left = 0;
  bool refuse_stale = false;
  bool core_pending = false;
  std::optional<std::chrono::steady_clock::time_point> sso_due;

  // Pending login cookies go out with every response until a request shows
  // that the browser keeps them: a response the browser drops (a poll cut off
  // by a navigation) must not lose the login.
  void add_login_cookies(const RecordedRequest& req, Reply& reply) {
    std::lock_guard<std::mutex> g(mutex);
    const std::string attrs = std::string("; Domain=") + DOMAIN + "; Path=/";
    auto has = [&](const char* name, const std::string& value) {
      auto it = req.cookies.find(name);
      return it != req.cookies.end() && it->second == value;
    };
    // The check comes before the cookies are added, so the request that proves the browser holds
    // the current session already gets a reply without them. A cookie from an older session does
    // not count as proof.
    if (core_pending && has("sessionid", session)) core_pending = false;
    if (core_pending) {
      reply.set_cookies.push_back("uid_tt=uid-" + session + attrs);
      reply.set_cookies.push_back("sessionid=" + session + attrs);
      reply.set_cookies.push_back("ssid_ucp_v1=ssid-" + session + attrs);
      reply.set_cookies.push_back("sid_ucp_v1=sid-" + session + attrs);
    }
    // The sign-on pair is confirmed separately from the core cookies, through BUYIN_SASID alone,
    // and is held back until its due time has passed.
    if (sso_due && has("BUYIN_SASID", "sas-" + session)) sso_due.reset();
    if (sso_due && std::chrono::steady_clock::now() >= *sso_due) {
      reply.set_cookies.push_back("COMPASS_LUOPAN_DT=dt-" + session + attrs);
      reply.set_cookies.push_back("BUYIN_SASID=sas-" + session + attrs);
    }
  }

  // Called on the server's threads, possibly for several requests at once. The lock is held only
  // while the answer is chosen, not while a handler runs or a delay passes.
  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    rec.query = parse_query(req.target);
    rec.body = req.body;
    for (const auto& [k, v] : req.headers) rec.headers[lower(k)] = v;
    rec.cookies = parse_cookies(req.get_header_value("Cookie"));
    for (const auto& [name, part] : req.files) {
      if (part.filename.empty()) {
        rec.form.emplace_back(part.name, part.content);
      } else {
        rec.files.push_back(UploadedFile{part.name, part.filename, part.content_type, part.content});
      }
    }
    const bool internal = rec.path.rfind("/__fake/", 0) == 0 || rec.path == "/favicon.ico";

    std::optional<Reply> reply;
    Handler handler;
    {
      std::lock_guard<std::mutex> g(mutex);
      // Recording comes before answering, so a test woken by wait_for() may see a request whose
      // reply has not been sent yet.
      if (!internal) recorded.push_back(rec);
      auto key = std::make_pair(rec.method, rec.path);
      // With expire_left at 3, matching requests take it to 2, 1 and 0, and the third fires. This
      // runs before the cookie check below, so that very request is already refused for its old
      // session.
      if (expire_on && *expire_on == key && --expire_left <= 0) {
        expire_on.reset();
        session += "-new";
        refuse_stale = true;
      }
      auto cookie = rec.cookies.find("sessionid");
      // Pages, files and the probe path are exempt from the blanket refusal; the built-in probe
      // handler compares the session itself.
      const bool page_or_file = rec.path == LOGIN_PATH || rec.path == HOME_PATH || rec.path == SQUARE_PATH ||
                                rec.path == PROBE_PATH || rec.path.rfind("/cdn/", 0) == 0 ||
                                rec.path.rfind("/ffa/", 0) == 0;
      if (refuse_stale && !internal && !page_or_file && (cookie == rec.cookies.end() || cookie->second != session))
        reply = Reply::json(Json{{"code", 10008}, {"msg", "登录已过期"}, {"data", nullptr}});
      // A refused request leaves the queue untouched, so the scripted reply is still there for the
      // next accepted one.
      auto q = scripted.find(key);
      if (reply) {
        // the login is gone: neither scripts nor routes answer
      } else if (q != scripted.end() && !q->second.empty()) {
        reply = std::move(q->second.front());
        q->second.pop_front();
      } else if (auto r = routes.find(key); r != routes.end()) {
        // The handler is copied so that it can run after the lock is released. The probe handler
        // locks the same mutex and would deadlock otherwise, and a concurrent route() call may
        // replace the table entry meanwhile.
        handler = r->second;
      }
    }
    // Also fires for unrecorded paths, which is harmless because wait_for() counts again on each
    // wake-up.
    changed.notify_all();
    if (!reply) {
      if (handler) {
        reply = handler(rec);
      } else if (internal) {
        reply = Reply::text("", "text/plain", 204);
      } else {
        reply = Reply::json(Json{{"code", 404}, {"msg", "no route"}}, 404);
      }
    }
    // Applied to whichever reply was chosen, refusals and 404s included. It runs before the delay,
    // so sign-on cookies that fall due during the sleep wait for a later response.
    add_login_cookies(rec, *reply);
    if (reply->delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(reply->delay));
    res.status = reply->status;
    // set_header adds a header rather than replacing one, so each cookie gets its own Set-Cookie
    // line.
    for (const auto& c : reply->set_cookies) res.set_header("Set-Cookie", c);
    for (const auto& [k, v] : reply->headers) res.set_header(k.c_str(), v);
    // Keeps the browser from answering out of its cache, so that repeated loads reach the server
    // and are recorded.
    res.set_header("Cache-Control", "no-store");
    res.set_content(reply->body, reply->content_type.c_str());
  }
};

FakeBackoffice::FakeBackoffice() : state_(std::make_shared<State>()) {
  std::random_device rd;
  state_->session = "s" + std::to_string(rd()) + std::to_string(rd());

  auto page_route = [](const std::string& title, const std::string& script = "") {
    return [title, script](const RecordedRequest&) { return Reply::html(page(title, script)); };
  };
  route("GET", LOGIN_PATH, page_route("登录", LOGIN_POLL_SCRIPT));
  route("GET", HOME_PATH, page_route("首页"));
  route("GET", SQUARE_PATH, page_route("活动广场"));
  // The state owns the routes, so a shared_ptr captured here would form a cycle and the state
  // would never be freed.
  std::weak_ptr<State> weak = state_;
  route("GET", PROBE_PATH, [weak](const RecordedRequest& r) {
    auto s = weak.lock();
    std::string session;
    if (s) {
      std::lock_guard<std::mutex> g(s->mutex);
      session = s->session;
    }
    auto it = r.cookies.find("sessionid");
    if (it != r.cookies.end() && it->second == session) {
      return Reply::json(Json{{"st", 0}, {"code", 0}, {"msg", "success"}, {"data", Json::array()}});
    }
    return Reply::json(Json{{"st", 10008}, {"code", 10008}, {"msg", "登录已过期"}});
  });

  // A raw pointer is enough: the destructor joins the server thread before the state can go away.
  auto h = [s = state_.get()](const httplib::Request& req, httplib::Response& res) { s->handle(req, res); };
  state_->server.Get(".*", h);
  state_->server.Post(".*", h);
  state_->server.Put(".*", h);
  state_->server.Delete(".*", h);
  state_->server.Patch(".*", h);
  state_->server.Options(".*", h);
  // Binding happens before the thread starts, so the port is known at once and a failure throws
  // while there is no thread to join.
  port_ = state_->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake back office: cannot bind 127.0.0.1");
  state_->thread = std::thread([s = state_.get()] { s->server.listen_after_bind(); });
  // Gives the listener up to 200 * 5 ms = 1 s to report that it is running.
  for (int i = 0; i < 200 && !state_->server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

FakeBackoffice::~FakeBackoffice() {
  // Must come before the join, because listen_after_bind() returns only once the server is
  // stopped.
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string FakeBackoffice::origin() const { return std::string("http://") + HOST + ":" + std::to_string(port_); }
std::string FakeBackoffice::url(const std::string& path) const { return origin() + path; }
std::string FakeBackoffice::keyword() const { return std::string(HOST) + ":" + std::to_string(port_); }

void FakeBackoffice::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->routes[{method, path}] = std::move(handler);
}

// Appends to what is already queued for the same method and path, so replies from repeated calls
// are served in call order.
void FakeBackoffice::script(const std::string& method, const std::string& path, std::vector<Reply> replies) {
  std::lock_guard<std::mutex> g(state_->mutex);
  auto& q = state_->scripted[{method, path}];
  for (auto& r : replies) q.push_back(std::move(r));
}

// Returns a copy taken under the lock, since the server threads may append to the list at any
// moment.
std::vector<RecordedRequest> FakeBackoffice::requests() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->recorded;
}

std::vector<RecordedRequest> FakeBackoffice::requests(const std::string& method, const std::string& path) const {
  std::lock_guard<std::mutex> g(state_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : state_->recorded) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

size_t FakeBackoffice::count(const std::string& method, const std::string& path) const {
  return requests(method, path).size();
}

// Counts everything recorded since the start or the last clear_requests(), so requests that
// arrived before the call count too, and n = 0 returns true at once. Returns false when the time
// runs out first.
bool FakeBackoffice::wait_for(const std::string& method, const std::string& path, size_t n, double seconds) const {
  std::unique_lock<std::mutex> g(state_->mutex);
  return state_->changed.wait_for(g, std::chrono::duration<double>(seconds), [&] {
    return static_cast<size_t>(std::count_if(state_->recorded.begin(), state_->recorded.end(), [&](const auto& r) {
             return r.method == method && r.path == path;
           })) >= n;
  });
}

void FakeBackoffice::clear_requests() {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->recorded.clear();
}

// Only marks the cookies as pending; add_login_cookies() sends them with later responses. The
// session value stays the same, so a login after an expiry hands out the new session.
void FakeBackoffice::log_operator_in(std::optional<double> sso_delay) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->core_pending = true;
  if (sso_delay) {
    // The cast turns fractional seconds into the clock's own ticks, as a double-based time point
    // does not convert implicitly: 0.5 makes the pair due 500 ms after this call.
    state_->sso_due = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(*sso_delay));
  } else {
    state_->sso_due.reset();
  }
}

std::string FakeBackoffice::session() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->session;
}

// Changes the expected value only, for example "s12" to "s12-new". It does not switch on the
// refusal of API calls, unlike expire_login_at().
void FakeBackoffice::expire_session() {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->session += "-new";
}

void FakeBackoffice::expire_login_at(const std::string& method, const std::string& path, int n) {
  std::lock_guard<std::mutex> g(state_->mutex);
  // Holds one pending expiry at a time: a second call replaces the first, its count included.
  state_->expire_on = std::make_pair(method, path);
  state_->expire_left = n;
}

// ------------------------------------------------------------------ env

BackofficeEnv::BackofficeEnv(const FakeBackoffice& fake) {
  const std::vector<std::pair<std::string, std::string>> values{
      {"VANTOREL_BACKOFFICE_ORIGIN", fake.origin()},
      {"VANTOREL_BACKOFFICE_DOMAIN", fake.domain()},
      {"VANTOREL_BACKOFFICE_KEYWORD", fake.keyword()}};
  for (const auto& [name, value] : values) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before setenv, which may invalidate the pointer from getenv. nullopt
    // records that the variable was unset, as distinct from set but empty, so the destructor can
    // remove it again.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

BackofficeEnv::~BackofficeEnv() {
  for (const auto& [name, old] : saved_) {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

}  // namespace vantorel::testing
