#include "core/chrome_manager.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/paths.h"
#include "core/shop_config.h"
#include "net/http.h"
#include "net/websocket.h"
#include "platform/platform.h"
#include "settings.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/errors.h"
#include "util/text_form.h"

namespace vantorel::chrome_manager {

namespace fs = std::filesystem;

namespace {

using cdp_client::endpoint;
using cdp_client::get_json;

// The handshake carries an Origin header derived from the socket address itself.
// check_allow_origins depends on it: without the header a browser would not be tested against its
// --remote-allow-origins switch.
std::shared_ptr<net::WebSocket> open_socket(const std::string& ws_url, double timeout) {
  return net::WebSocket::open(ws_url, timeout, {{"Origin", net::WebSocket::origin_of(ws_url)}});
}

std::string lower(std::string s) {
  // The lambda takes unsigned char because tolower is undefined for negative values, which plain
  // char can hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool host_matches(const std::string& host, const std::string& domain) {
  if (domain.empty() || host.empty()) return false;
  if (host == domain) return true;
  // Requires at least one character, then a dot, before the domain. With domain "shop.test" (9),
  // "a.shop.test" (11) passes because index 1 is a dot, "xxshop.test" (11) fails on that same
  // index, and ".shop.test" (10) fails the length test.
  return host.size() > domain.size() + 1 &&
         host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

// The host of an absolute address ("scheme://[user@]host[:port]/..."), lower-cased.
std::string url_host(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return "";
  std::string rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  auto at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  // A bracketed IPv6 host contains colons itself, so it is cut at the closing bracket instead of
  // the first colon: "[::1]:9222" gives "[::1]".
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    return lower(rest.substr(0, close == std::string::npos ? rest.size() : close + 1));
  }
  return lower(rest.substr(0, rest.find(':')));
}

}  // namespace

std::string SHOP_HOME_URL() { return BACKOFFICE_ORIGIN() + "/ffa/mshop/homepage/index"; }
std::string LOGIN_URL() { return BACKOFFICE_ORIGIN() + "/login/common"; }

bool is_backoffice_url(const std::string& url) {
  return host_matches(url_host(url), lower(BACKOFFICE_DOMAIN()));
}

bool is_backoffice_cookie_domain(const std::string& domain) {
  std::string d = lower(domain);
  // Only one leading dot is removed; it is the cookie notation for "this domain and its
  // subdomains" and would defeat the equality test in host_matches.
  if (!d.empty() && d.front() == '.') d.erase(0, 1);
  return host_matches(d, lower(BACKOFFICE_DOMAIN()));
}

std::string url_for_log(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

// ---------------------------------------------------------------- process side

fs::path fallback_profile_dir(int port) {
  return platform::os().home_dir() / ("chrome-cdp-" + std::to_string(port));
}

std::vector<fs::path> profile_dirs(const ConfigRecord& cfg, int port) {
  std::vector<fs::path> dirs;
  const std::string name = "chrome-" + std::to_string(port);
  const fs::path primary = platform::path_from_utf8(shop_config::browser_dir_for(cfg, port)).lexically_normal();
  if (primary.parent_path() == paths::BROWSER_DIR().lexically_normal() && primary.filename() == fs::path(name))
    dirs.push_back(primary);
  dirs.push_back(fallback_profile_dir(port));
  return dirs;
}

bool remove_profile_dir(const fs::path& dir, double retry_pause) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(dir, ec);
  if (ec || !fs::exists(st)) return true;
  if (fs::is_symlink(st)) {
    fs::remove(dir, ec);
  } else if (fs::is_directory(st)) {
    fs::remove_all(dir, ec);
    if (ec) {
      sleep_for(retry_pause);
      ec.clear();
      fs::remove_all(dir, ec);
    }
  } else {
    return true;
  }
  ec.clear();
  return !fs::exists(fs::symlink_status(dir, ec));
}

bool is_port_alive(int port, double timeout) {
  try {
    http::get(endpoint(port, "/json/version"), timeout);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool browser_gone(int port) {
  const std::string url = endpoint(port, "/json/version");
  try {
    http::get(url, PORT_CHECK_WAIT);
    return false;
  } catch (const http::HttpError& e) {
    if (e.refused || e.status != 0) return true;
  } catch (const std::exception&) {
    return true;
  }
  // Something holds the port but said nothing in time: ask once more, longer.
  try {
    http::get(url, SLOW_BROWSER_WAIT);
    return false;
  } catch (const http::HttpError& e) {
    if (e.refused || e.status != 0) return true;  // closed meanwhile
  } catch (const std::exception&) {
  }
  // Still silent: gone only once no browser runs with the port's switch.
  return browser_processes({"--remote-debugging-port=" + std::to_string(port)}).empty();
}

// An answer over HTTP does not prove that a WebSocket will be accepted, since the browser checks
// the origin only at the handshake. ensure_chrome therefore uses this as a second test after
// is_port_alive. An empty target list also counts as a refusal.
bool check_allow_origins(int port) {
  try {
    Json targets = get_json(port, "/json", 5);
    if (!targets.is_array() || targets.empty()) return false;
    std::string ws_url = str_member(targets.front(), "webSocketDebuggerUrl");
    if (ws_url.empty()) return false;
    // Opening is the whole test: a refused handshake throws and lands in the catch, so no command
    // needs to be sent.
    auto ws = open_socket(ws_url, 3);
    ws->close();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string allow_origins_switch(int port) {
  // Only our own origin may drive the shop's logged-in browser, never "*".
  return "--remote-allow-origins=http://127.0.0.1:" + std::to_string(port);
}

std::vector<std::string> launch_arguments(int port, const std::string& chrome_exe,
                                          const std::string& profile_dir,
                                          const std::string& start_url) {
  const std::string p = std::to_string(port);
  // The three throttling switches keep page timers and rendering running while the window is
  // minimized or covered. The port switch must keep the exact form
  // "--remote-debugging-port=<port>", because kill_chrome_on_port finds the process by that text.
  return {chrome_exe,
          "--remote-debugging-port=" + p,
          allow_origins_switch(port),
          "--no-first-run",
          "--no-default-browser-check",
          "--user-data-dir=" + profile_dir,
          "--start-maximized",
          "--disable-background-timer-throttling",
          "--disable-renderer-backgrounding",
          "--disable-backgrounding-occluded-windows",
          start_url};
}

bool launch_chrome(int port, const std::string& chrome_exe, const std::string& user_data_dir_tpl,
                   std::optional<std::string> url, bool minimized, bool* exited) {
  if (exited) *exited = false;
  const std::string p = std::to_string(port);
  ConfigRecord tpl_only;
  tpl_only.defaults["user_data_dir_tpl"] = user_data_dir_tpl;
  std::string profile = shop_config::browser_dir_for(tpl_only, port);

  const fs::path profile_path = platform::path_from_utf8(profile);
  const fs::path parent = profile_path.has_parent_path() ? profile_path.parent_path() : profile_path;
  const fs::path fallback = fallback_profile_dir(port);
  std::error_code ec;
  if (!fs::exists(profile_path, ec) && platform::os().is_dir(fallback)) {
    // An earlier start had to fall back: the shop's login lives there.
    profile = platform::path_to_utf8(fallback);
    println("  [兜底] 沿用登录态所在的 " + profile);
  } else {
    // Made here, so the first login already lands where every later start looks.
    fs::create_directories(parent, ec);
    if (!platform::os().is_dir(parent)) {
      profile = platform::path_to_utf8(fallback);
      println("  [兜底] 原 user_data_dir 父目录不存在, 改用 " + profile);
    }
  }
  const std::string start = (url && !url->empty()) ? *url : SHOP_HOME_URL();
  println("  启动 Chrome " + p + (minimized ? " (最小化)" : "") + " (user-data-dir=" + profile + ")...");
  const long long pid = platform::start_browser_detached(launch_arguments(port, chrome_exe, profile, start));

  for (int i = 0; i < LAUNCH_POLLS; ++i) {
    sleep_for(LAUNCH_POLL_INTERVAL);
    if (is_port_alive(port)) {
      if (minimized) set_window_state(port, "minimized");
      println("  ✅ Chrome " + p + " 启动成功");
      sleep_for(LAUNCH_SETTLE);
      return true;
    }
    // The process we started is gone before its port ever answered: nothing
    // will answer there any more.
    if (exited && !platform::process_running(pid)) {
      *exited = true;
      return false;
    }
  }
  println("  ❌ Chrome " + p + " 启动超时");
  return false;
}

// Works in two steps over the browser-level socket: a page's target id is exchanged for its window
// id, and the bounds are then set on that window. The first target of type "page" is used, because
// other targets, such as workers, need not have a window.
void set_window_state(int port, const std::string& state) {
  try {
    std::string browser_ws = get_json(port, "/json/version", 3).at("webSocketDebuggerUrl").get<std::string>();
    Json targets = get_json(port, "/json", 3);
    std::string page_id;
    for (const auto& t : targets) {
      if (str_member(t, "type") == "page") {
        page_id = t.at("id").get<std::string>();
        break;
      }
    }
    if (page_id.empty()) throw std::runtime_error("没有 page target");
    auto ws = open_socket(browser_ws, 5);
    // The inner handler exists only to close the socket on failure; it rethrows so that the outer
    // one prints the reason.
    try {
      ws->send(Json{{"id", 1}, {"method", "Browser.getWindowForTarget"}, {"params", {{"targetId", page_id}}}}.dump());
      // The next message is taken as the reply to id 1. That relies on this fresh socket having
      // enabled no event domain whose messages could come first.
      Json reply = parse_json(ws->receive());
      Json window_id = reply.at("result").at("windowId");
      ws->send(Json{{"id", 2},
                    {"method", "Browser.setWindowBounds"},
                    {"params", {{"windowId", window_id}, {"bounds", {{"windowState", state}}}}}}
                   .dump());
      // Waits for the answer before closing, so the command is not cut off by the disconnect.
      ws->receive();
    } catch (const std::exception&) {
      ws->close();
      throw;
    }
    ws->close();
  } catch (const std::exception& e) {
    println("  窗口改 " + state + " 失败(忽略): " + e.what());
  }
}

std::vector<long long> browser_processes(const std::vector<std::string>& switches, const std::string& chrome_exe) {
  std::vector<std::string> images = platform::browser_image_names();
  if (!chrome_exe.empty()) {
    std::string own = platform::path_to_utf8(platform::path_from_utf8(chrome_exe).filename());
    if (!own.empty() && std::find(images.begin(), images.end(), own) == images.end()) images.push_back(own);
  }
  std::vector<long long> pids;
  for (const auto& image : images) {
    for (const auto& sw : switches) {
      for (const auto& proc : platform::find_processes(image, sw)) {
        if (platform::has_argument(proc.command_line, sw) && std::find(pids.begin(), pids.end(), proc.pid) == pids.end())
          pids.push_back(proc.pid);
      }
    }
  }
  return pids;
}

void kill_chrome_on_port(int port, const std::string& chrome_exe) {
  const std::string p = std::to_string(port);
  // Graceful close first: a browser that closes itself writes its cookies
  // (the shop's login) into the profile.
  try {
    std::string browser_ws = str_member(get_json(port, "/json/version", 2), "webSocketDebuggerUrl");
    if (!browser_ws.empty()) {
      auto ws = open_socket(browser_ws, 3);
      ws->send(Json{{"id", 1}, {"method", "Browser.close"}}.dump());
      try {
        ws->receive();
      } catch (const std::exception&) {
      }
      ws->close();
    }
    for (int i = 0; i < CLOSE_POLLS; ++i) {
      sleep_for(CLOSE_POLL_INTERVAL);
      if (!is_port_alive(port)) return;
    }
  } catch (const std::exception&) {
    // falls through to the forced stop
  }

  // Forced stop: browsers of either family (and the one in use) whose command
  // line carries exactly this port's switch.
  try {
    for (long long pid : browser_processes({"--remote-debugging-port=" + p}, chrome_exe))
      platform::terminate_process(pid);
    sleep_for(KILL_PAUSE);
  } catch (const std::exception& e) {
    println(std::string("  kill exc: ") + e.what());
  }
}

bool ensure_chrome(int port, const std::string& chrome_exe, const std::string& user_data_dir_tpl,
                   std::optional<std::string> url, bool minimized, bool* exited) {
  if (exited) *exited = false;
  const std::string p = std::to_string(port);
  bool restarted = false;
  if (!browser_gone(port)) {
    if (check_allow_origins(port)) {
      println("  ✅ Chrome " + p + " 已在跑 (allow-origins OK)");
      return true;
    }
    println("  ⚠️ Chrome " + p + " 缺 " + allow_origins_switch(port) + ", 重启它");
    kill_chrome_on_port(port, chrome_exe);
    for (int i = 0; i < RESTART_POLLS; ++i) {
      sleep_for(RESTART_POLL_INTERVAL);
      if (!is_port_alive(port)) break;
    }
    restarted = true;
  }
  println("  启动 Chrome " + p + " (带 " + allow_origins_switch(port) + ")");
  bool ok = launch_chrome(port, chrome_exe, user_data_dir_tpl, std::move(url), minimized, exited);
  // The old instance may still be the one answering: only a browser that
  // takes our connections counts.
  if (ok && restarted && !check_allow_origins(port)) {
    println("  ❌ Chrome " + p + " 仍拒绝 DevTools 连接 (旧实例未退出)");
    return false;
  }
  return ok;
}

// ---------------------------------------------------------------- login side

namespace {

using ProbeResult = std::pair<bool, std::string>;

// The address is relative, so the request goes to whatever site the page is on, with that site's
// cookies; the page must already be in the back office. Only st === 0 counts as success. A body
// that is not JSON, or is JSON null, ends in the catch and comes back as err.
const char* const PROBE_SCRIPT = R"JS((async () => {
  try {
    const r = await fetch("/product/tproduct/list?pageSize=1&page=0&tab=onSale&business_type=4&appid=1",
                          {method: "GET", credentials: "include"});
    const j = JSON.parse(await r.text());
    const out = {ok: j.st === 0};
    // Member reads, not "in": a reply that is JSON but no object (5, "x")
    // has no fields rather than failing the script.
    if (j.st !== undefined) out.st = j.st;
    if (j.code !== undefined) out.code = j.code;
    out.msg = String(j.msg || "").slice(0, 60);
    return out;
  } catch (e) {
    return {ok: false, err: String(e).slice(0, 80)};
  }
})())JS";

ProbeResult _probe_business_api(CDPClient& cdp) {
  try {
    Json rec = cdp.evaluate(PROBE_SCRIPT);
    if (rec.is_null() || (rec.is_object() && rec.empty())) return {false, "无返回"};
    if (!rec.is_object()) return {false, "st=None code=None msg="};
    if (rec.value("ok", Json(false)) == Json(true)) return {true, "OK"};
    std::string msg;
    if (rec.contains("msg")) {
      msg = text_form(rec["msg"]);
    } else if (rec.contains("err")) {
      msg = text_form(rec["err"]);
    }
    return {false, "st=" + text_form(json_member(rec, "st")) + " code=" +
                       text_form(json_member(rec, "code")) + " msg=" + msg};
  } catch (const std::exception& e) {
    return {false, utf8_prefix(e.what(), 80)};
  }
}

}  // namespace

std::optional<std::string> login_refused(CDPClient& cdp) {
  Json rec = cdp.evaluate(PROBE_SCRIPT);
  // Only a business answer that says no: a probe that failed tells nothing.
  if (!rec.is_object() || rec.value("ok", Json(false)) == Json(true)) return std::nullopt;
  if (!rec.contains("st") && !rec.contains("code")) return std::nullopt;
  return "st=" + text_form(json_member(rec, "st")) + " code=" + text_form(json_member(rec, "code")) +
         " msg=" + (rec.contains("msg") ? text_form(rec["msg"]) : std::string());
}

namespace {

bool _already_logged_in(CDPClient& cdp) {
  try {
    Json href = cdp.evaluate("location.href");
    std::string url = href.is_string() ? href.get<std::string>() : "";
    // Must come before the probe, whose relative address would otherwise be requested from an
    // unrelated site.
    if (!is_backoffice_url(url)) return false;
    return _probe_business_api(cdp).first;
  } catch (const std::exception&) {
    return false;
  }
}

Json _jr_cookies(CDPClient& cdp) {
  // This command returns the cookies of the whole browser, not just those of the current page,
  // which is why the helpers below filter by domain.
  Json res = cdp.call("Network.getAllCookies", Json::object());
  auto it = res.find("cookies");
  if (it == res.end() || !it->is_array()) return Json::array();
  return *it;
}

std::set<std::string> _jr_names(const Json& cookies) {
  std::set<std::string> names;
  for (const auto& c : cookies) {
    if (!is_backoffice_cookie_domain(str_member(c, "domain"))) continue;
    std::string name = str_member(c, "name");
    if (!name.empty()) names.insert(name);
  }
  return names;
}

// Identifies cookies by domain and name, so a known name appearing on another subdomain counts as
// a change. Values are left out: a token that is merely refreshed does not disturb the stability
// count in _wait_sso_complete.
std::set<std::pair<std::string, std::string>> _jr_set(const Json& cookies) {
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& c : cookies) {
    std::string domain = str_member(c, "domain");
    if (!is_backoffice_cookie_domain(domain)) continue;
    pairs.emplace(domain, str_member(c, "name"));
  }
  return pairs;
}

bool has_all(const std::set<std::string>& names, const std::vector<std::string>& wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& n) { return names.count(n) > 0; });
}

bool _wait_scan_login(CDPClient& cdp, int wait_secs, const StopCheck& stop_check) {
  // One poll per two seconds of waiting: 300 gives 150 polls, which at the default 2 s interval is
  // 300 s. Below 2 there are no polls, and the wait reports a timeout at once.
  const int polls = wait_secs / 2;
  for (int i = 0; i < polls; ++i) {
    if (stop_check && stop_check()) {
      println("  ⛔ stop_check 触发, 退出 (" + std::to_string(i * 2) + "s)");
      return false;
    }
    sleep_for(SCAN_POLL_INTERVAL);
    std::set<std::string> names;
    try {
      names = _jr_names(_jr_cookies(cdp));
    } catch (const std::exception&) {
      // A read that fails still uses up its poll, so repeated errors cannot extend the wait.
      continue;
    }
    if (has_all(names, CORE_DOUDIAN_COOKIES)) {
      println("  ✅ [阶段 1] 核心 cookies 齐 (" + std::to_string(i * 2) + "s)");
      return true;
    }
    // Every 15th poll is 30 s at the default interval; i > 0 suppresses a message in the first
    // round.
    if (i > 0 && i % 15 == 0) println("  [心跳 " + std::to_string(i * 2) + "s] 还在等登录");
  }
  println("  ❌ 登录超时, 退出");
  return false;
}

// Ends in one of three ways: both end cookies appear, the cookie set stops changing, or time runs
// out. The first is success by itself; in the other two the business request decides, since
// cookies alone cannot show that the session still works.
std::pair<bool, std::string> _wait_sso_complete(CDPClient& cdp, const StopCheck& stop_check) {
  const double t0 = clock().wall();
  std::optional<std::set<std::pair<std::string, std::string>>> previous;
  int unchanged = 0;
  while (clock().wall() - t0 < PHASE2_TIMEOUT) {
    if (stop_check && stop_check()) return {false, "用户取消"};
    sleep_for(SSO_POLL_INTERVAL);
    Json cookies;
    try {
      cookies = _jr_cookies(cdp);
    } catch (const std::exception&) {
      continue;
    }
    if (has_all(_jr_names(cookies), SSO_END_DOUDIAN_COOKIES)) {
      long long secs = static_cast<long long>(clock().wall() - t0);
      return {true, "SSO 链完成 (" + std::to_string(secs) + "s)"};
    }
    auto pairs = _jr_set(cookies);
    if (previous && pairs == *previous) {
      // The first read only stores the set, so a count of 10 takes 11 equal reads in a row, about
      // 10 s at the default interval. Any difference resets the count to 0 and becomes the new
      // basis for comparison.
      if (++unchanged >= STABLE_SECONDS) {
        auto [ok, info] = _probe_business_api(cdp);
        if (ok) return {true, "cookies 稳定 " + std::to_string(STABLE_SECONDS) + "s + 业务 API 通过"};
        return {false, "cookies 稳定但业务 API 失效 (" + info + ")"};
      }
    } else {
      unchanged = 0;
      previous = std::move(pairs);
    }
  }
  // Running out of time is not yet a failure: a session can work even though the expected cookies
  // never showed up.
  auto [ok, info] = _probe_business_api(cdp);
  if (ok) return {true, "阶段 2 超时但业务 API 通过"};
  return {false, "阶段 2 超时, 业务 API 也失效 (" + info + ")"};
}

}  // namespace

BrowserSettings browser_settings(const Json& defaults) {
  auto text = [&defaults](const char* key) {
    if (!defaults.is_object()) return std::string();
    auto it = defaults.find(key);
    return it != defaults.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return {text("chrome_exe"), text("user_data_dir_tpl")};
}

std::unique_ptr<CDPClient> open_session(int port, const ConnectStep& connect) {
  auto attach = [&connect](CDPClient& cdp, std::optional<std::string> kw) {
    if (connect)
      connect(cdp, std::move(kw));
    else
      cdp.connect_to_page(std::move(kw));
  };
  auto cdp = std::make_unique<CDPClient>(port);
  try {
    attach(*cdp, BACKOFFICE_KEYWORD());
    return cdp;
  } catch (const std::exception&) {
    cdp->close();
  }
  cdp = std::make_unique<CDPClient>(port);
  attach(*cdp, std::nullopt);
  return cdp;
}

bool ensure_logged_in(CDPClient& cdp, int wait_secs, const StopCheck& stop_check) {
  cdp.call("Network.enable", Json::object());
  if (_already_logged_in(cdp)) {
    println("  ✅ 登录态还在, 不跳登录页");
    return true;
  }
  const std::string rule(60, '=');
  // The second round exists for a stale session: core cookies are present, but the login behind
  // them has expired.
  for (int attempt = 0; attempt < 2; ++attempt) {
    cdp.navigate(LOGIN_URL());
    sleep_for(LOGIN_PAGE_WAIT);
    // Cookies kept in the profile may already satisfy the core list, in which case the scan is
    // skipped and only the second phase runs.
    std::set<std::string> names = _jr_names(_jr_cookies(cdp));
    if (!has_all(names, CORE_DOUDIAN_COOKIES)) {
      try {
        cdp.call("Page.bringToFront", Json::object());
      } catch (const std::exception&) {
      }
      println("\n" + rule);
      println("  ⚠️ 未登录 - 请在 Chrome 窗口扫码登录抖店");
      println("  扫码成功后脚本自动继续 (最多等 " + std::to_string(wait_secs / 60) + " 分钟)");
      println(rule);
      // A timeout or stop during the scan ends the whole login; only a failure of the second phase
      // leads to another round.
      if (!_wait_scan_login(cdp, wait_secs, stop_check)) return false;
    } else {
      println("  ✅ 已登 (核心 cookies 在), 确认 SSO 链 cookies 完整...");
    }
    println("  等 SSO 链跑完 (期待 {'" + SSO_END_DOUDIAN_COOKIES[0] + "', '" + SSO_END_DOUDIAN_COOKIES[1] +
            "'} 出现)");
    auto [ok, message] = _wait_sso_complete(cdp, stop_check);
    if (ok) {
      println("  ✅ [阶段 2] " + message);
      return true;
    }
    // _wait_sso_complete reports a stop as an ordinary failure, so the callback is asked again
    // here. It has to keep returning true once triggered, or the stop would be taken for an
    // expired login and the cookies cleared.
    if (stop_check && stop_check()) {
      println("  ⛔ stop_check 触发, 退出阶段 2");
      return false;
    }
    println("  ⚠️ [阶段 2] 失败: " + message);
    if (attempt == 0) {
      println("  → 登录态已过期, 清掉本地 cookies, 请重新扫码");
      try {
        // Without this the next round would find the same core cookies and skip the scan again. It
        // clears the cookies of every site in this browser, not only the back office.
        cdp.call("Network.clearBrowserCookies", Json::object());
      } catch (const std::exception&) {
      }
    } else {
      println("  ❌ 重试 2 轮仍失败, 放弃");
    }
  }
  return false;
}

}  // namespace vantorel::chrome_manager
