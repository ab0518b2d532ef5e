#pragma once
// A fake of the merchant back office for end-to-end tests: a
// cpp-httplib server on 127.0.0.1 (a free port) that the real browser's page
// talks to. It serves the login page, the home page and the activity square,
// lets a test "log the operator in", answers the login probe, records every
// request and takes routes with scripted replies per test.
//
// Host and domain: the browser reaches it as http://fxg.vt.localhost:<port>.
// Chromium resolves every *.localhost name to the loopback address by itself
// (no resolver or switch needed) and keeps cookies set for Domain=vt.localhost,
// so the product's host and cookie-domain rules are exercised with a real
// registrable domain ("vt.localhost") and a sub-domain, as on the back office.
// BackofficeEnv sets:
//   VANTOREL_BACKOFFICE_ORIGIN  = http://fxg.vt.localhost:<port>
//   VANTOREL_BACKOFFICE_DOMAIN  = vt.localhost
//   VANTOREL_BACKOFFICE_KEYWORD = fxg.vt.localhost:<port>  (picks this fake's page only)
//
// Later tests add their API with route()/script():
//   fake.route("POST", "/mmc/activity/seller_activity_feed", [](const RecordedRequest& r) {
//     return Reply::json({{"code", 0}, {"msg", ""}, {"data", ...}});
//   });
//   fake.script("GET", "/mmc/apply/get_async_task_list", {Reply::json(a), Reply::json(b)});
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.h"

// Inside namespace vantorel, "testing::" names this namespace: spell
// GoogleTest's as "::testing::" there.
namespace vantorel::testing {

struct UploadedFile {
  std::string field;  // form field name
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query exactly as received
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::string body;    // raw body (empty for multipart: see files / form)
  std::map<std::string, std::string> headers;  // names lower-cased; last value wins
  std::map<std::string, std::string> cookies;  // from the Cookie header
  std::vector<UploadedFile> files;             // multipart parts that carry a file name
  std::vector<std::pair<std::string, std::string>> form;  // multipart parts without one

  std::vector<std::string> query_keys() const;
  bool has_query(const std::string& key) const;
  std::string query_value(const std::string& key) const;  // "" when absent
  std::string header(const std::string& name) const;      // any case; "" when absent
  Json json() const;                                      // body parsed (throws if not JSON)
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json; charset=utf-8";
  std::vector<std::string> set_cookies;  // whole Set-Cookie values
  std::vector<std::pair<std::string, std::string>> headers;
  double delay = 0;  // seconds to wait before answering

  static Reply json(const Json& value, int status = 200);
  static Reply html(std::string page, int status = 200);
  static Reply text(std::string body, std::string content_type = "text/plain; charset=utf-8",
                    int status = 200);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeBackoffice {
 public:
  static constexpr const char* HOST = "fxg.vt.localhost";
  static constexpr const char* DOMAIN = "vt.localhost";
  static constexpr const char* LOGIN_PATH = "/login/common";
  static constexpr const char* HOME_PATH = "/ffa/mshop/homepage/index";
  static constexpr const char* SQUARE_PATH = "/ffa/merchant/campaign-square";
  static constexpr const char* PROBE_PATH = "/product/tproduct/list";

  FakeBackoffice();  // listening when it returns
  ~FakeBackoffice();
  FakeBackoffice(const FakeBackoffice&) = delete;
  FakeBackoffice& operator=(const FakeBackoffice&) = delete;

  int port() const { return port_; }
  std::string origin() const;                       // "http://fxg.vt.localhost:<port>"
  std::string url(const std::string& path) const;   // origin() + path
  std::string domain() const { return DOMAIN; }
  std::string keyword() const;                      // "fxg.vt.localhost:<port>"

  // ---- routes: exact method and path (no query). A route replaces an
  // earlier one, the built-in pages and the probe included.
  void route(const std::string& method, const std::string& path, Handler handler);
  // Queues replies for method+path: each request takes the next one; once
  // the queue is empty the route (or the 404 reply) answers again.
  void script(const std::string& method, const std::string& path, std::vector<Reply> replies);
  // Requests that matched no route got 404 {"code": 404, "msg": "no route"}.

  // ---- what was received (the fake's own "/__fake/" paths are not recorded).
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
  size_t count(const std::string& method, const std::string& path) const;
  // Waits until `n` requests for method+path have arrived.
  bool wait_for(const std::string& method, const std::string& path, size_t n, double seconds) const;
  void clear_requests();

  // ---- the login.
  // The operator "scans": from now on every response of the fake (the login
  // page polls every 200 ms; any page will do) sets the four core cookies
  // "uid_tt", "sessionid", "ssid_ucp_v1", "sid_ucp_v1" (Domain=vt.localhost)
  // until a request comes back carrying them. `sso_delay` seconds after the
  // call the two end cookies of the sign-on chain "COMPASS_LUOPAN_DT" and
  // "BUYIN_SASID" are handed out the same way; with nullopt they never come.
  // Call it before the browser opens its first page to give the profile a
  // "stored" login. Cookies the browser later clears are not handed out again.
  void log_operator_in(std::optional<double> sso_delay = 0.5);
  // The session that the core cookies carry; the probe accepts only it.
  std::string session() const;
  // Makes the session the browser holds invalid (an expired login): the
  // probe then refuses it although the cookies stay.
  void expire_session();
  // The login expires at a chosen call: the `n`-th request for method+path
  // from now on expires the session before it is answered, and from then on
  // every back-office API request that carries the old session (anything but
  // the pages, the probe and /cdn/ files) is answered
  // {"code": 10008, "msg": "登录已过期", "data": null}, as the back office does.
  void expire_login_at(const std::string& method, const std::string& path, int n = 1);

  // The probe "/product/tproduct/list" answers by default
  // {"st": 0, "code": 0, "msg": "success", "data": []} when the request
  // carries the current session cookie, else {"st": 10008, "code": 10008,
  // "msg": "登录已过期"}. Replace it with route("GET", PROBE_PATH, ...).

 private:
  struct State;
  std::shared_ptr<State> state_;
  int port_ = 0;
};

// Points the back-office settings at `fake` for its lifetime and restores the
// previous values after.
class BackofficeEnv {
 public:
  explicit BackofficeEnv(const FakeBackoffice& fake);
  ~BackofficeEnv();
  BackofficeEnv(const BackofficeEnv&) = delete;
  BackofficeEnv& operator=(const BackofficeEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vantorel::testing
