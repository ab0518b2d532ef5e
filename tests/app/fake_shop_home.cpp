/*
 * Plays two web peers for tests: a shop home page on the fake back office, and a loopback HTTP
 * server that answers with a scripted version document. The home page is assembled anew for each
 * request from a stored description, with the shop record inside an inline script. The version
 * server runs on its own thread, and its handler shares the scripted answer and the recorded
 * headers with the test thread under one mutex. Its lifetime also brackets an environment
 * variable, redirected once the port is known and put back on destruction.
 */
#include "app/fake_shop_home.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vantorel::testing {

namespace {

// Code points of a UTF-8 text (input is well-formed test data).
std::vector<char32_t> code_points(const std::string& s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length and its low bits start the value. For E9 A6 96 the length is
    // 3 and the value grows 0x9, 0x266, 0x9996.
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<size_t>(len);
  }
  return out;
}

std::string u_escape(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", v);
  return buf;
}

}  // namespace

std::string json_escape(const std::string& utf8) {
  std::string out;
  for (char32_t cp : code_points(utf8)) {
    if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp < 0x20) {
      out += u_escape(static_cast<unsigned>(cp));
    } else if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      out += u_escape(static_cast<unsigned>(cp));
    } else {
      const unsigned v = static_cast<unsigned>(cp) - 0x10000;
      out += u_escape(0xD800 + (v >> 10));
      out += u_escape(0xDC00 + (v & 0x3FF));
    }
  }
  return out;
}

void serve_shop_home(FakeBackoffice& fake, const ShopHomePage& page) {
  // The page is captured by value, so the caller's object may change or go away after routing.
  fake.route("GET", FakeBackoffice::HOME_PATH, [page](const RecordedRequest&) {
    std::string record;
    if (!page.id.empty()) {
      record = "{\"id\":\"" + page.id + "\",\"shop_name\":\"" + page.name_json + "\",\"shop_logo\":\"\"}";
    } else {
      // Here the name comes first and an id of "0" follows, so a reader that expects "id" right
      // before the name finds none.
      record = "{\"shop_name\":\"" + page.name_json + "\",\"shop_id\":\"0\"}";
    }
    std::string html =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>首页</title></head><body>"
        "<div id=\"root\"></div><script>window.__INIT_DATA__ = {\"user\":{\"id\":\"77\"},\"shopInfo\":" +
        record + "};</script></body></html>";
    if (page.status != 200) html = "<html><body>error</body></html>";
    Reply r = Reply::html(html, page.status);
    // Presence decides, not content: an empty value still sets the cookie, and so does an error
    // page.
    if (page.cookie_value) {
      std::string c = "ecom_gray_shop_id=" + *page.cookie_value + "; Path=/";
      if (!page.cookie_domain.empty()) c += "; Domain=" + page.cookie_domain;
      r.set_cookies.push_back(c);
    }
    return r;
  });
}

// ------------------------------------------------------------------ version site

struct VersionSite::State {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  int status = 404;
  std::string body = "not found";
  double delay = 0;
  std::vector<std::string> agents;
};

VersionSite::VersionSite() : state_(std::make_shared<State>()) {
  // A raw pointer, because State owns the server that holds this handler; a shared_ptr here would
  // form a cycle.
  state_->server.Get("/version.json", [s = state_.get()](const httplib::Request& req, httplib::Response& res) {
    int status;
    std::string body;
    double delay;
    {
      // Held just for the copy, so a delayed answer doesn't block answer() or user_agents().
      std::lock_guard<std::mutex> g(s->mutex);
      s->agents.push_back(req.get_header_value("User-Agent"));
      status = s->status;
      body = s->body;
      delay = s->delay;
    }
    if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    res.status = status;
    res.set_content(body, "application/json; charset=utf-8");
  });
  // Binding before the thread starts makes the port known to origin() below.
  state_->port = state_->server.bind_to_any_port("127.0.0.1");
  if (state_->port <= 0) throw std::runtime_error("version site: cannot bind 127.0.0.1");
  state_->thread = std::thread([s = state_.get()] { s->server.listen_after_bind(); });
  // Waits up to 200 x 5 ms = 1 s for the listen loop.
  for (int i = 0; i < 200 && !state_->server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (const char* old = std::getenv("VANTOREL_SITE_URL")) saved_site_url_ = old;
  ::setenv("VANTOREL_SITE_URL", origin().c_str(), 1);
}

VersionSite::~VersionSite() {
  if (saved_site_url_) {
    ::setenv("VANTOREL_SITE_URL", saved_site_url_->c_str(), 1);
  } else {
    ::unsetenv("VANTOREL_SITE_URL");
  }
  // Ends the listen loop, without which the join would not return.
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

void VersionSite::answer(int status, std::string body, double delay) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->status = status;
  state_->body = std::move(body);
  state_->delay = delay;
}

std::string VersionSite::origin() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::vector<std::string> VersionSite::user_agents() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->agents;
}

}  // namespace vantorel::testing
