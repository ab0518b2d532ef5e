// The product's own browser start: a windowed Chromium with the product's
// argument list, under an X display (CI runs ctest under xvfb-run).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "core/chrome_manager.h"
#include "net/http.h"
#include "net/websocket.h"
#include "platform/platform.h"
#include "support/chromium_fixture.h"
#include "support/fake_backoffice.h"
#include "support/test_util.h"

namespace vantorel {
namespace {

namespace cm = chrome_manager;
namespace fs = std::filesystem;

TEST(LaunchChrome, StartsARealBrowserThatEnsureChromeThenReuses) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    GTEST_SKIP() << "no DISPLAY: the product starts a windowed browser; run under xvfb-run -a";
  }
  vantorel::testing::FakeBackoffice fake;
  vantorel::testing::BackofficeEnv env(fake);
  vantorel::testing::TempDir dir;
  fs::create_directories(dir.path() / "tmp");
  ::setenv("TMPDIR", (dir.path() / "tmp").c_str(), 1);  // the browser leaves folders there
  const vt_test::ScopedValue<double> settle(cm::LAUNCH_SETTLE, 0);
  const vt_test::ScopedValue<double> close_poll(cm::CLOSE_POLL_INTERVAL, 0.3);

  const int port = vantorel::testing::free_port();
  const std::string p = std::to_string(port);
  const fs::path profile = dir.path() / ("chrome-" + p);
  ::testing::internal::CaptureStdout();
  bool started = cm::ensure_chrome(port, "/usr/bin/chromium", (dir.path() / "chrome-{port}").string());
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(started) << out;
  EXPECT_EQ(out, "  启动 Chrome " + p + " (带 --remote-allow-origins=http://127.0.0.1:" + p + ")\n"
                 "  启动 Chrome " + p + " (user-data-dir=" + profile.string() + ")...\n"
                 "  ✅ Chrome " + p + " 启动成功\n");

  // The browser runs with the product's switches and opened the home page.
  auto procs = platform::find_processes("chrome.exe", "--remote-debugging-port=" + p);
  ASSERT_FALSE(procs.empty());
  bool found = false;
  for (const auto& proc : procs) {
    // The browser process itself, not one of its helpers (those carry --type=).
    if (proc.command_line.find("--type=") != std::string::npos) continue;
    if (proc.command_line.find("--user-data-dir=" + profile.string()) == std::string::npos) continue;
    found = true;
    for (const auto& arg : cm::launch_arguments(port, "", profile.string(), cm::SHOP_HOME_URL())) {
      if (!arg.empty()) {
        EXPECT_NE(proc.command_line.find(arg), std::string::npos) << arg;
      }
    }
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(fake.wait_for("GET", vantorel::testing::FakeBackoffice::HOME_PATH, 1, 10));
  EXPECT_TRUE(fs::is_directory(profile));

  // Our origin is accepted, another one refused.
  EXPECT_TRUE(cm::check_allow_origins(port));
  const std::string ws_url =
      Json::parse(http::get("http://127.0.0.1:" + p + "/json/version", 5).body)["webSocketDebuggerUrl"];
  EXPECT_NO_THROW(net::WebSocket::open(ws_url, 5, {{"Origin", "http://127.0.0.1:" + p}})->close());
  EXPECT_THROW(net::WebSocket::open(ws_url, 5, {{"Origin", "https://evil.example"}}), net::WebSocketError);

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(cm::ensure_chrome(port, "/usr/bin/chromium", (dir.path() / "chrome-{port}").string()));
  cm::set_window_state(port, "minimized");
  cm::set_window_state(port, "normal");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "  ✅ Chrome " + p + " 已在跑 (allow-origins OK)\n");

  cm::kill_chrome_on_port(port);
  EXPECT_FALSE(cm::is_port_alive(port));
  EXPECT_TRUE(vantorel::testing::wait_until(
      [&] { return platform::find_processes("chrome.exe", "--user-data-dir=" + profile.string()).empty(); }, 10));
  // The browser closed itself, so its cookie store reached the profile.
  EXPECT_TRUE(fs::exists(profile / "Default"));
}

}  // namespace
}  // namespace vantorel
