// The browser manager's process side against real processes: a headless
// Chromium, stand-in browser processes and fake DevTools endpoints.
#include "core/chrome_manager.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "net/websocket.h"
#include "platform/held_port.h"
#include "platform/platform.h"
#include "support/chromium_fixture.h"
#include "support/fake_backoffice.h"
#include "support/test_util.h"

namespace vantorel {
namespace {

namespace cm = chrome_manager;
namespace fs = std::filesystem;
using vantorel::testing::Chromium;
using vantorel::testing::FakeBackoffice;
using vantorel::testing::Reply;
using vantorel::testing::TempDir;

// Short waits; the product's values are restored after each test.
class ChromeManagerTest : public ::testing::Test {
 protected:
  vt_test::ScopedValue<int> launch_polls_{cm::LAUNCH_POLLS, 3};
  vt_test::ScopedValue<double> launch_poll_interval_{cm::LAUNCH_POLL_INTERVAL, 0.1};
  vt_test::ScopedValue<double> launch_settle_{cm::LAUNCH_SETTLE, 0};
  vt_test::ScopedValue<int> restart_polls_{cm::RESTART_POLLS, 3};
  vt_test::ScopedValue<double> restart_poll_interval_{cm::RESTART_POLL_INTERVAL, 0.1};
  vt_test::ScopedValue<double> close_poll_interval_{cm::CLOSE_POLL_INTERVAL, 0.3};
  vt_test::ScopedValue<double> kill_pause_{cm::KILL_PAUSE, 0.1};
};

// A DevTools endpoint that answers but whose first target refuses (or lacks)
// a WebSocket: a browser "started without the allowed-origins switch".
void serve_refusing_devtools(FakeBackoffice& fake, Json first_target) {
  // The version page answers, which is enough for the port to count as alive. Only the target list
  // below makes the connection test fail.
  fake.route("GET", "/json/version", [](const auto&) {
    return Reply::json({{"Browser", "Chrome/1.0"}, {"webSocketDebuggerUrl", ""}});
  });
  // The target is captured by value because the route is still used after this function has
  // returned.
  fake.route("GET", "/json", [first_target](const auto&) { return Reply::json(Json::array({first_target})); });
}

TEST_F(ChromeManagerTest, PortProbeAnswersOnlyForAWorkingEndpoint) {
  // A port with no listener must give false and not an exception.
  EXPECT_FALSE(cm::is_port_alive(vantorel::testing::free_port()));
  FakeBackoffice fake;
  EXPECT_FALSE(cm::is_port_alive(fake.port()));  // 404: an error status is not alive
  // The status alone decides: a body that is not JSON still counts as alive, while the same path
  // with status 500 below does not.
  fake.route("GET", "/json/version", [](const auto&) { return Reply::text("not even json"); });
  EXPECT_TRUE(cm::is_port_alive(fake.port()));
  fake.route("GET", "/json/version", [](const auto&) { return Reply::json({}, 500); });
  EXPECT_FALSE(cm::is_port_alive(fake.port()));
}

TEST_F(ChromeManagerTest, AllowedOriginsTestNeedsAnOpeningFirstTarget) {
  Chromium browser;
  EXPECT_TRUE(cm::check_allow_origins(browser.port()));

  FakeBackoffice fake;
  // Three replies, used in order: no target at all, a target without a WebSocket address, and one
  // whose address leads to a port where nothing listens. Each pass of the loop below takes one,
  // and all must end in false.
  fake.script("GET", "/json",
              {Reply::json(Json::array()), Reply::json(Json::array({{{"type", "page"}, {"id", "A"}}})),
               Reply::json(Json::array({{{"type", "page"},
                                         {"webSocketDebuggerUrl",
                                          "ws://127.0.0.1:" + std::to_string(vantorel::testing::free_port()) +
                                              "/devtools/page/A"}}}))});
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(cm::check_allow_origins(fake.port())) << i;
  EXPECT_FALSE(cm::check_allow_origins(vantorel::testing::free_port()));
}

TEST_F(ChromeManagerTest, KillAsksTheBrowserToCloseItself) {
  Chromium browser;
  ASSERT_TRUE(cm::is_port_alive(browser.port()));
  ::testing::internal::CaptureStdout();
  cm::kill_chrome_on_port(browser.port());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // Checked without waiting, so the stop must not return before the port has gone quiet. The
  // process itself may need longer to finish, hence the polling on the next line.
  EXPECT_FALSE(cm::is_port_alive(browser.port()));
  EXPECT_TRUE(vantorel::testing::wait_until([&] { return !browser.running(); }, 10));
}

// A process whose image name is "chromium" and whose command line carries
// the switch: a Python interpreter copied under that name, sleeping.
long long start_stand_in(const fs::path& exe, int port) {
  return platform::start_detached({exe.string(), "-c", "import time; time.sleep(60)",
                                   "--remote-debugging-port=" + std::to_string(port)});
}

bool alive(long long pid, int port) {
  for (const auto& p : platform::find_processes("chrome.exe", "--remote-debugging-port=" + std::to_string(port))) {
    if (p.pid == pid) return true;
  }
  return false;
}

// A port held by the test and the port written as it with a 0 after it
// (so that one's switch starts with the other's), both held.
std::pair<vt_test::HeldPort, vt_test::HeldPort> port_and_its_tenfold() {
  for (int tries = 0; tries < 1000; ++tries) {
    vt_test::HeldPort low = vt_test::HeldPort::any(2000, 3270);
    if (std::optional<vt_test::HeldPort> high = vt_test::HeldPort::take(low.port() * 10))
      return {std::move(low), std::move(*high)};
  }
  throw std::runtime_error("no free pair of ports");
}

TEST_F(ChromeManagerTest, ForcedStopMatchesTheExactSwitchOnly) {
  TempDir dir;
  const fs::path exe = dir.path() / "chromium";
  fs::copy_file(fs::canonical("/usr/bin/python3"), exe);
  // Nothing answers on these ports, so the stop goes straight to the force.
  const auto [short_held, long_held] = port_and_its_tenfold();
  const int port = short_held.port();
  const int longer = long_held.port();
  long long short_port = start_stand_in(exe, port);
  long long long_port = start_stand_in(exe, longer);
  // The switch only as the tail of a longer argument.
  const std::string sw = "--remote-debugging-port=" + std::to_string(port);
  long long tail = platform::start_detached({exe.string(), "-c", "import time; time.sleep(60)", "--x" + sw});
  auto tail_alive = [&] {
    for (const auto& p : platform::find_processes("chrome.exe", "--x" + sw))
      if (p.pid == tail) return true;
    return false;
  };
  ASSERT_TRUE(vantorel::testing::wait_until(
      [&] { return alive(short_port, port) && alive(long_port, longer) && tail_alive(); }, 5));
  EXPECT_EQ(cm::browser_processes({sw}), std::vector<long long>{short_port});

  cm::kill_chrome_on_port(port);
  EXPECT_TRUE(vantorel::testing::wait_until([&] { return !alive(short_port, port); }, 5));
  EXPECT_TRUE(alive(long_port, longer)) << longer << " is not " << port;
  EXPECT_TRUE(tail_alive());
  platform::terminate_process(tail);

  cm::kill_chrome_on_port(longer);
  EXPECT_TRUE(vantorel::testing::wait_until([&] { return !alive(long_port, longer); }, 5));
}

TEST_F(ChromeManagerTest, ASilentPortIsGoneOnlyOnceItsBrowserProcessHasEnded) {
  vt_test::ScopedValue<double> quick(cm::PORT_CHECK_WAIT, 0.2);
  vt_test::ScopedValue<double> slow(cm::SLOW_BROWSER_WAIT, 0.3);
  // A port that takes connections and never answers, as a wedged browser's.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  TempDir dir;
  const fs::path exe = dir.path() / "chromium";
  fs::copy_file(fs::canonical("/usr/bin/python3"), exe);
  const long long pid = start_stand_in(exe, port);
  ASSERT_TRUE(vantorel::testing::wait_until([&] { return alive(pid, port); }, 5));
  EXPECT_FALSE(cm::browser_gone(port)) << "its browser process still runs";

  platform::terminate_process(pid);
  ASSERT_TRUE(vantorel::testing::wait_until([&] { return !alive(pid, port); }, 5));
  EXPECT_TRUE(cm::browser_gone(port));

  // Closed during the quick look: the refused second look is gone at once,
  // however long the process takes to end.
  const long long lingering = start_stand_in(exe, port);
  ASSERT_TRUE(vantorel::testing::wait_until([&] { return alive(lingering, port); }, 5));
  std::thread closing([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(fd);
  });
  EXPECT_TRUE(cm::browser_gone(port));
  closing.join();
  platform::terminate_process(lingering);
}

TEST_F(ChromeManagerTest, ForcedStopAlsoMatchesTheBrowserInUse) {
  TempDir dir;
  const fs::path exe = dir.path() / "shopbrowser";  // neither the Chrome nor the Edge family
  fs::copy_file(fs::canonical("/usr/bin/python3"), exe);
  const vt_test::HeldPort held = vt_test::HeldPort::any();
  const std::string sw = "--remote-debugging-port=" + std::to_string(held.port());
  long long pid = platform::start_detached({exe.string(), "-c", "import time; time.sleep(60)", sw});
  auto running = [&] {
    for (const auto& p : platform::find_processes("shopbrowser", sw)) {
      if (p.pid == pid) return true;
    }
    return false;
  };
  ASSERT_TRUE(vantorel::testing::wait_until(running, 5));
  cm::kill_chrome_on_port(held.port());
  EXPECT_TRUE(running());
  cm::kill_chrome_on_port(held.port(), exe.string());
  EXPECT_TRUE(vantorel::testing::wait_until([&] { return !running(); }, 5));
}

TEST_F(ChromeManagerTest, RestartRoadFailsWhileTheOldBrowserStillAnswers) {
  // An old instance that answers but refuses our connections and cannot be
  // stopped: the "new" start sees the old one answer, which must not count.
  FakeBackoffice old_browser;
  // The target has no WebSocket address, so the first connection test fails and sends
  // ensure_chrome down the restart road.
  serve_refusing_devtools(old_browser, {{"type", "page"}, {"id", "A"}});
  TempDir dir;
  const std::string tpl = (dir.path() / "chrome-{port}").string();
  const std::string p = std::to_string(old_browser.port());
  ::testing::internal::CaptureStdout();
  // /bin/true exits at once and opens no port. The only thing that answers afterwards is the old
  // endpoint, so the start reports success and the second connection test has to turn that into a
  // failure. The expected output shows both steps in that order.
  bool ok = cm::ensure_chrome(old_browser.port(), "/bin/true", tpl);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "  ⚠️ Chrome " + p + " 缺 --remote-allow-origins=http://127.0.0.1:" + p + ", 重启它\n"
                 "  启动 Chrome " + p + " (带 --remote-allow-origins=http://127.0.0.1:" + p + ")\n"
                 "  启动 Chrome " + p + " (user-data-dir=" + (dir.path() / ("chrome-" + p)).string() + ")...\n"
                 "  ✅ Chrome " + p + " 启动成功\n"
                 "  ❌ Chrome " + p + " 仍拒绝 DevTools 连接 (旧实例未退出)\n");
}

TEST_F(ChromeManagerTest, StartThatNeverAnswersTimesOut) {
  TempDir dir;
  const int port = vantorel::testing::free_port();
  const std::string p = std::to_string(port);
  ::testing::internal::CaptureStdout();
  // The program exits at once and nothing listens on the port, so all the polls run out.
  bool ok = cm::ensure_chrome(port, "/bin/true", (dir.path() / "chrome-{port}").string(), std::string(""));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "  启动 Chrome " + p + " (带 --remote-allow-origins=http://127.0.0.1:" + p + ")\n"
                 "  启动 Chrome " + p + " (user-data-dir=" + (dir.path() / ("chrome-" + p)).string() + ")...\n"
                 "  ❌ Chrome " + p + " 启动超时\n");
  EXPECT_FALSE(fs::exists(dir.path() / ("chrome-" + p)));  // the manager creates no folder
}

TEST_F(ChromeManagerTest, AParentThatCannotBeMadeFallsBackAndAFailedStartRaises) {
  TempDir dir;
  // A regular file stands where a folder is needed, so "file/sub" cannot be created and the
  // fallback is chosen. The temporary stream is closed at the end of the statement.
  std::ofstream(dir.path() / "file") << "a file where the profiles' folder belongs";
  const int port = vantorel::testing::free_port();
  const std::string p = std::to_string(port);
  const std::string fallback = (platform::os().home_dir() / ("chrome-cdp-" + p)).string();
  ::testing::internal::CaptureStdout();
  // With no program the start throws, but only after the profile has been chosen and printed, so
  // the choice can be read from the output. The last argument asks for a minimised start, which
  // adds its own note to the line.
  EXPECT_THROW(cm::launch_chrome(port, "", (dir.path() / "file" / "sub" / "chrome-{port}").string(), std::nullopt, true),
               std::exception);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "  [兜底] 原 user_data_dir 父目录不存在, 改用 " + fallback + "\n"
            "  启动 Chrome " + p + " (最小化) (user-data-dir=" + fallback + ")...\n");
  // Choosing the fallback must not create it either; that is left to the browser.
  EXPECT_FALSE(fs::exists(fallback));
}

// Which profile a start uses: the template's, its missing parents made
// first; the home-folder fallback only while it holds the login and the
// template's profile does not exist.
TEST_F(ChromeManagerTest, TheProfileFolderIsMadeAndAFallbackLoginIsKept) {
  TempDir dir;
  const char* old_home = std::getenv("HOME");
  // HOME is kept as a copy because the pointer from getenv may no longer be valid after setenv.
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", (dir.path() / "home").c_str(), 1);
  const int port = vantorel::testing::free_port();
  const std::string p = std::to_string(port);
  const fs::path tpl = dir.path() / "local" / "Vantorel" / "chrome-{port}";
  const fs::path primary = dir.path() / "local" / "Vantorel" / ("chrome-" + p);
  // Asked for after HOME was changed, so the fallback lies inside the temporary folder and not in
  // the real home.
  const fs::path fallback = cm::fallback_profile_dir(port);
  // Runs a start that must fail and takes the chosen profile from the printed line. The key is 15
  // characters long, so the path begins at at + 15 and its length is the position of the closing
  // ")..." less at and 15. An empty string means that the line was not printed.
  auto chosen = [&] {
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(cm::launch_chrome(port, "", tpl.string()), std::exception);  // no program: nothing starts
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string key = "(user-data-dir=";
    const size_t at = out.find(key);
    return at == std::string::npos ? std::string() : out.substr(at + key.size(), out.find(")...", at) - at - key.size());
  };
  EXPECT_EQ(chosen(), primary.string());
  EXPECT_TRUE(fs::is_directory(primary.parent_path())) << "the parent is made before the start";
  EXPECT_FALSE(fs::exists(primary)) << "the browser makes its profile itself";

  // A "Default" folder stands for a profile that was used before. While the template's profile is
  // missing this makes the fallback win; creating the same folder under the template two lines on
  // turns the choice back.
  fs::create_directories(fallback / "Default");
  EXPECT_EQ(chosen(), fallback.string());
  fs::create_directories(primary / "Default");
  EXPECT_EQ(chosen(), primary.string()) << "the template's profile wins once it exists";
  ::setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(ChromeManagerTest, WindowStateFailureIsPrintedAndSwallowed) {
  FakeBackoffice fake;
  // The only target is a service worker, so there is no page whose window could be changed and the
  // call has to fail inside.
  serve_refusing_devtools(fake, {{"type", "service_worker"}, {"id", "W"}});
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(cm::set_window_state(fake.port(), "minimized"));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("  窗口改 minimized 失败(忽略): ", 0), 0u) << out;

  // A minimised start whose browser has no page: the line comes before the
  // success line, and the start still counts.
  TempDir dir;
  const std::string p = std::to_string(fake.port());
  ::testing::internal::CaptureStdout();
  // The fake already answers on the port, so the start succeeds although /bin/true opens nothing.
  // The last argument asks for a minimised window, which fails for lack of a page and must not
  // change the result.
  EXPECT_TRUE(cm::launch_chrome(fake.port(), "/bin/true", (dir.path() / "chrome-{port}").string(), std::nullopt, true));
  out = ::testing::internal::GetCapturedStdout();
  // A pattern is used because the folder and the error text vary; [^\n]* keeps each of them within
  // its line, so the order of the three lines is still checked.
  EXPECT_TRUE(std::regex_match(out, std::regex("  启动 Chrome " + p + " \\(最小化\\) \\(user-data-dir=[^\n]*\\)\\.\\.\\.\n"
                                               "  窗口改 minimized 失败\\(忽略\\): [^\n]*\n"
                                               "  ✅ Chrome " + p + " 启动成功\n")))
      << out;
}

}  // namespace
}  // namespace vantorel
