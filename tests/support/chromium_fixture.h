#pragma once
// A real headless Chromium for end-to-end tests: Debian's /usr/bin/chromium
// with a fresh profile in its own temp folder, DevTools on a free port of
// 127.0.0.1, stopped (with every child) and removed by the destructor.
//
//   vantorel::testing::Chromium browser;               // about:blank
//   vantorel::testing::Chromium shop({.first_url = fake.url("/ffa/mshop/homepage/index")});
//   vantorel::CDPClient cdp(shop.port());
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Inside namespace vantorel, "testing::" names this namespace: spell
// GoogleTest's as "::testing::" there.
namespace vantorel::testing {

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int free_port();

// A new empty folder under the system temp folder ("<prefix>XXXXXX"). The
// caller removes it (TempDir below does).
std::filesystem::path make_temp_dir(const std::string& prefix = "vt-test-");

// Owns a temp folder for its lifetime.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vt-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ChromiumOptions {
  // The page the browser opens first (one "page" target).
  std::string first_url = "about:blank";
  // Pass "--remote-allow-origins=http://127.0.0.1:<port>" (the product's switch).
  bool allow_origins = true;
  // Headless (default), or a window on $DISPLAY.
  bool headless = true;
  // Further switches, appended before the first page.
  std::vector<std::string> extra_args;
  // Seconds to wait for DevTools to come up.
  double start_timeout = 15;
};

class Chromium {
 public:
  // Starts the browser and waits until its DevTools port answers and the
  // first page has loaded (document.readyState "complete"); throws
  // std::runtime_error when it does not come up. --no-sandbox is passed only
  // when running as root; TMPDIR points into the fixture's folder. The port is
  // chosen free and passed explicitly (the allowed-origins switch must name
  // it; this Chromium writes no DevToolsActivePort file for a fixed port);
  // the start is retried on another port when DevTools does not come up.
  explicit Chromium(ChromiumOptions options = {});
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  int port() const { return port_; }
  long long pid() const { return pid_; }
  const std::filesystem::path& profile_dir() const { return profile_; }
  // The browser-level WebSocket path ("/devtools/browser/<id>").
  const std::string& browser_ws_path() const { return ws_path_; }
  // The full argument list the browser was started with.
  const std::vector<std::string>& arguments() const { return args_; }

  // True while the browser process has not exited.
  bool running();
  // Ends the browser (its whole process group) and waits for it; idempotent.
  void stop();

 private:
  bool start_once(const ChromiumOptions& options, int port);
  bool first_page_loaded(const std::string& first_url, double seconds);

  std::filesystem::path root_, profile_, tmp_;
  std::vector<std::string> args_;
  std::string ws_path_;
  int port_ = 0;
  long long pid_ = 0;
  bool reaped_ = false;
};

// Polls `cond` every 50 ms for up to `seconds`; true as soon as it holds.
bool wait_until(const std::function<bool()>& cond, double seconds);

}  // namespace vantorel::testing
