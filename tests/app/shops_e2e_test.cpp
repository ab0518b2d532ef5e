// End to end against the fake back office in a real Chromium: the page read
// of the shop's identity (headless), and adding and deleting shops with the
// product's own browser start (a browser window: needs a display, as under
// xvfb-run).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/fake_shop_home.h"
#include "shell/shop_info.h"
#include "shell/shop_workers.h"
#include "app/shops_testenv.h"
#include "core/cdp_client.h"
#include "core/chrome_manager.h"
#include "core/paths.h"
#include "core/shop_config.h"
#include "platform/platform.h"
#include "platform/process_cleanup.h"
#include "settings.h"
#include "support/test_util.h"
#include "support/chromium_fixture.h"
#include "support/fake_backoffice.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using shops_test::ScopedEnv;
using testing::FakeBackoffice;
using testing::ShopHomePage;
using P = std::pair<std::string, std::string>;

using vt_test::CaptureStdout;
using vt_test::read_file;

// ------------------------------------------------------------------ page read (headless)

ShopHomePage home(std::string id, std::string name_json, std::optional<std::string> cookie = std::nullopt,
                  std::string cookie_domain = "") {
  ShopHomePage page;
  page.id = std::move(id);
  page.name_json = std::move(name_json);
  page.cookie_value = std::move(cookie);
  page.cookie_domain = std::move(cookie_domain);
  return page;
}

class ShopInfoRead : public ::testing::Test {
 protected:
  // Runs the read in a browser that starts on the fake's home page.
  std::pair<std::optional<std::string>, std::optional<std::string>> read(std::string* printed = nullptr) {
    testing::ChromiumOptions options;
    options.first_url = fake.url(FakeBackoffice::HOME_PATH);
    testing::Chromium browser(options);
    CDPClient cdp(browser.port());
    CaptureStdout out;
    auto got = shop_info::detail::_read_shop_info_from_cdp(cdp);
    cdp.close();
    if (printed) *printed = out.text();
    return got;
  }

  vt_test::ScopedValue<double> page_wait{shop_info::HOME_PAGE_WAIT, 1.0};
  FakeBackoffice fake;
  testing::BackofficeEnv env{fake};
  // The host without the port, so that the shop-id cookie's domain (a host
  // never carries a port) can contain it, as "fxg" does on the back office.
  ScopedEnv keyword{"VANTOREL_BACKOFFICE_KEYWORD", FakeBackoffice::HOST};
};

TEST_F(ShopInfoRead, NameAndIdFromThePageWinOverTheCookie) {
  const std::string name = "测试店<b>&\"1\"\xF0\x9F\x98\x80";
  testing::serve_shop_home(fake, home("1234567", testing::json_escape(name), "999"));
  std::string printed;
  auto [id, got_name] = read(&printed);
  EXPECT_EQ(id, "1234567");
  EXPECT_EQ(got_name, name);
  EXPECT_NE(printed.find("[加店] 开始读店铺信息..."), std::string::npos) << printed;
  EXPECT_NE(printed.find("[加店] 读到店名: " + name + " (id 1234567)"), std::string::npos) << printed;
  // the page's script fetched the home page with the page's cookies
  bool fetched_with_cookies = false;
  for (const auto& r : fake.requests("GET", FakeBackoffice::HOME_PATH)) {
    if (r.header("sec-fetch-mode") == "cors" && r.cookies.count("ecom_gray_shop_id")) fetched_with_cookies = true;
  }
  EXPECT_TRUE(fetched_with_cookies);
}

TEST_F(ShopInfoRead, CookieFallbackTable) {
  struct Case {
    const char* what;
    ShopHomePage page;
    std::optional<std::string> id, name;
    std::string line;
  };
  const std::vector<Case> cases{
      {"empty name: the page id is not used, the cookie gives it",
       home("1234567", "", " 4321 "), "4321", std::nullopt, ""},
      {"name without id before it", home("", "\\u5e97", "4321"), "4321", "店",
       "[加店] 读到店名: 店 (id None)"},
      {"name without id, no cookie", home("", "A"), std::nullopt, "A", ""},
      {"nothing at all", home("", ""), std::nullopt, std::nullopt, ""},
      {"a cookie on a domain without the keyword is passed over",
       home("", "", "4321", FakeBackoffice::DOMAIN), std::nullopt,
       std::nullopt, ""},
      {"a cookie that is not digits is passed over", home("", "", "12a"),
       std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    testing::serve_shop_home(fake, c.page);
    std::string printed;
    auto [id, name] = read(&printed);
    EXPECT_EQ(id, c.id) << c.what;
    EXPECT_EQ(name, c.name) << c.what;
    if (!c.line.empty()) {
      EXPECT_NE(printed.find(c.line), std::string::npos) << c.what << "\n" << printed;
    }
  }
}

TEST_F(ShopInfoRead, AFailedFetchIsPrintedAndTheCookieStillCounts) {
  // The home page sends the cookie and redirects to a closed port, so the
  // page's own fetch fails.
  const int closed = testing::free_port();
  fake.route("GET", FakeBackoffice::HOME_PATH, [closed](const testing::RecordedRequest&) {
    testing::Reply r = testing::Reply::text("", "text/plain", 302);
    r.headers.emplace_back("Location", "http://127.0.0.1:" + std::to_string(closed) + "/");
    r.set_cookies.push_back("ecom_gray_shop_id=55; Path=/");
    return r;
  });
  std::string printed;
  auto [id, name] = read(&printed);
  EXPECT_EQ(id, "55");
  EXPECT_EQ(name, std::nullopt);
  EXPECT_NE(printed.find("[加店] ⚠ fetch 失败: "), std::string::npos) << printed;
}

// ------------------------------------------------------------------ add and delete (a window)

bool our_browser_runs() {
  return !platform::find_processes("chrome.exe", shops_test::root().string()).empty();
}

// What std::cout receives, readable from another thread while the add
// prints it (it still reaches the original stream).
class WatchedStdout : public std::streambuf {
 public:
  WatchedStdout() : old_(std::cout.rdbuf(this)) {}
  ~WatchedStdout() override { std::cout.rdbuf(old_); }
  WatchedStdout(const WatchedStdout&) = delete;
  WatchedStdout& operator=(const WatchedStdout&) = delete;

  void clear() {
    std::lock_guard<std::mutex> g(m_);
    text_.clear();
  }
  // Waits until `line` has been printed since the last clear().
  bool wait_for(const std::string& line, double seconds) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::duration<double>(seconds),
                        [&] { return text_.find(line) != std::string::npos; });
  }

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    put(&ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    put(s, n);
    return n;
  }
  int sync() override { return old_->pubsync(); }

 private:
  void put(const char* s, std::streamsize n) {
    {
      std::lock_guard<std::mutex> g(m_);
      text_.append(s, static_cast<size_t>(n));
      old_->sputn(s, n);
    }
    cv_.notify_all();
  }

  std::streambuf* old_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string text_;  // under m_
};

// The product's line once the login page shows and it waits for the scan.
constexpr const char* SCAN_WAIT_LINE = "请在 Chrome 窗口扫码登录抖店";

// Shorter waits of the browser start, the login and the page read.
struct ShopRoadWaits {
  vt_test::ScopedValue<double> login_page{chrome_manager::LOGIN_PAGE_WAIT, 1};
  vt_test::ScopedValue<double> scan_poll{chrome_manager::SCAN_POLL_INTERVAL, 0.5};
  vt_test::ScopedValue<double> sso_poll{chrome_manager::SSO_POLL_INTERVAL, 0.5};
  vt_test::ScopedValue<double> launch_poll{chrome_manager::LAUNCH_POLL_INTERVAL, 0.5};
  vt_test::ScopedValue<int> launch_polls{chrome_manager::LAUNCH_POLLS, 60};
  vt_test::ScopedValue<double> launch_settle{chrome_manager::LAUNCH_SETTLE, 0.5};
  vt_test::ScopedValue<double> home_page{shop_info::HOME_PAGE_WAIT, 1.5};
};

class ShopRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr || *std::getenv("DISPLAY") == '\0')
      GTEST_SKIP() << "the product starts its browser as a window: run under a display (xvfb-run -a ctest ...)";
    started_ = true;
    shops_test::reset_user_files();
    if (fs::is_regular_file(paths::BROWSER_DIR())) fs::remove(paths::BROWSER_DIR());
    fs::create_directories(paths::BROWSER_DIR());
    waits_.emplace();
    stdout_.emplace();
    fake_.emplace();
    env_.emplace(*fake_);
    testing::serve_shop_home(*fake_, home("880001", testing::json_escape("测试小店")));
  }
  void TearDown() override {
    if (!started_) return;
    if (helper_.joinable()) helper_.join();
    vt_test::kill_processes("chrome.exe", shops_test::root().string());
    testing::wait_until([] { return !our_browser_runs(); }, 10);
    env_.reset();
    fake_.reset();
    stdout_.reset();
    waits_.reset();
    shops_test::reset_user_files();
  }

  // The operator scans once the QR page shows and the add waits for it.
  void scan() {
    ASSERT_TRUE(stdout_->wait_for(SCAN_WAIT_LINE, 60)) << "the add never waited for a scan";
    fake_->log_operator_in(0.5);
  }

  // Runs the add worker; `on_qr` runs on a helper thread once the worker
  // asks for the scan and the browser shows the login page.
  void run_add(std::function<void()> on_qr) {
    stdout_->clear();
    shop_workers::AddReport report{
        [this, on_qr](const std::string& text, const std::string& color) {
          std::lock_guard<std::mutex> g(m_);
          statuses_.emplace_back(text, color);
          // The browser is up: the port it runs on is the one the add took.
          if (color == "orange") note_add_port();
          if (color == "orange" && on_qr) {
            helper_ = std::thread([this, on_qr] {
              if (fake_->wait_for("GET", FakeBackoffice::LOGIN_PATH, 1, 60)) on_qr();
            });
          }
        },
        [this](const std::string& result, const std::string& msg) {
          std::lock_guard<std::mutex> g(m_);
          finishes_.emplace_back(result, msg);
        }};
    shop_workers::add_shop(report);
    if (helper_.joinable()) helper_.join();
  }

  // Keeps the port of the browser this add started (ours: its profile lies
  // in the test's own folder), before anything closes it.
  void note_add_port() {
    std::optional<int> p = running_browser_port();
    std::lock_guard<std::mutex> g(port_m_);
    if (p) add_port_ = *p;
  }
  // The port this add took: the one its browser ran on, else the one the
  // product's allocation gives now (a browser closed before it was seen).
  int add_port() {
    {
      std::lock_guard<std::mutex> g(port_m_);
      if (add_port_) return *add_port_;
    }
    return shop_config::alloc_port(shop_config::load_config(), [](int p) {
      return chrome_manager::is_port_alive(p) || fs::exists(paths::BROWSER_DIR() / ("chrome-" + std::to_string(p))) ||
             fs::exists(chrome_manager::fallback_profile_dir(p));
    });
  }
  // Closes the browser this add started, the way the operator's close does.
  void close_add_browser() {
    note_add_port();
    vt_test::kill_processes("chrome.exe", shops_test::root().string());
  }

  std::optional<int> running_browser_port() {
    for (const auto& proc : platform::find_processes("chrome.exe", shops_test::root().string())) {
      const std::string sw = "--remote-debugging-port=";
      auto at = proc.command_line.find(sw);
      if (at != std::string::npos) return std::atoi(proc.command_line.c_str() + at + sw.size());
    }
    return std::nullopt;
  }

  bool started_ = false;
  std::mutex port_m_;
  std::optional<int> add_port_;  // under port_m_
  std::optional<ShopRoadWaits> waits_;
  std::optional<WatchedStdout> stdout_;
  std::optional<FakeBackoffice> fake_;
  std::optional<testing::BackofficeEnv> env_;
  std::mutex m_;
  std::thread helper_;
  std::vector<P> statuses_, finishes_;
};

TEST_F(ShopRoads, AddWithAScanRegistersTheShopAndClosesItsBrowser) {
  shop_config::update([](ConfigRecord& cfg) {
    shop_config::add_shop(cfg, "770009", "删掉的店", 9500);
    return 0;
  });
  // The operator scans a moment after the QR page shows up. Meanwhile the
  // registry changes: the add must not undo that with what it read at first.
  run_add([this] {
    shop_config::update([](ConfigRecord& cfg) {
      shop_config::remove_shop(cfg, "770009");
      shop_config::add_shop(cfg, "990001", "别处加的店", 9501);
      return 0;
    });
    scan();
  });

  EXPECT_EQ(finishes_, (std::vector<P>{{"ok", "已添加 测试小店"}}));
  EXPECT_EQ(statuses_, (std::vector<P>{{"打开浏览器...", "black"},
                                       {"请在弹出的浏览器里扫码登录抖店 (关掉浏览器=取消)", "orange"},
                                       {"读店铺信息...", "black"},
                                       {"保存登录状态...", "black"}}));
  const ConfigRecord cfg = shop_config::load_config();
  const Json& shops = shop_config::list_shops(cfg);
  ASSERT_EQ(shops.size(), 2u) << shops.dump();
  EXPECT_TRUE(shops.contains("990001")) << shops.dump();
  ASSERT_TRUE(shops.contains("880001")) << shops.dump();
  const Json& rec = shops["880001"];
  EXPECT_EQ(rec["name"], "测试小店");
  const int port = rec["port"].get<int>();
  EXPECT_EQ(port, add_port());
  // Its login stays in the profile of that port; the browser has closed.
  EXPECT_TRUE(fs::is_directory(paths::BROWSER_DIR() / ("chrome-" + std::to_string(port)) / "Default"));
  EXPECT_FALSE(chrome_manager::is_port_alive(port));
  EXPECT_TRUE(testing::wait_until([] { return !our_browser_runs(); }, 10));
}

// No browser of the add's port is left and none of its profile folders.
void expect_dropped(int port, const std::string& what) {
  EXPECT_FALSE(chrome_manager::is_port_alive(port)) << what;
  EXPECT_TRUE(testing::wait_until([] { return !our_browser_runs(); }, 10)) << what;
  EXPECT_FALSE(fs::exists(paths::BROWSER_DIR() / ("chrome-" + std::to_string(port)))) << what;
  EXPECT_FALSE(fs::exists(chrome_manager::fallback_profile_dir(port))) << what;
}

TEST_F(ShopRoads, ClosingTheBrowserAtAnyStepCancelsAndDropsItsProfile) {
  // Closed as soon as its window is there (before or while the first pages
  // load), at once when the login page shows, and while the QR code waits.
  struct Case {
    const char* when;
    std::function<void()> close;
  };
  auto kill = [this] { close_add_browser(); };
  const std::vector<Case> cases{
      {"while the browser comes up", [&] {
         testing::wait_until([] { return our_browser_runs(); }, 30);
         kill();
       }},
      {"as the home page loads", [&] {
         fake_->wait_for("GET", FakeBackoffice::HOME_PATH, 1, 30);
         kill();
       }},
      {"as the login page shows", [&] {
         fake_->wait_for("GET", FakeBackoffice::LOGIN_PATH, 1, 30);
         kill();
       }},
      {"during the QR wait", [&] {
         stdout_->wait_for(SCAN_WAIT_LINE, 30);
         kill();
       }},
  };
  for (const auto& c : cases) {
    statuses_.clear();
    finishes_.clear();
    {
      std::lock_guard<std::mutex> g(port_m_);
      add_port_.reset();
    }
    fake_->clear_requests();
    std::thread closer(c.close);
    run_add(nullptr);
    closer.join();
    // Also a browser closed before its port ever answered: the add started
    // it, and it is gone.
    EXPECT_EQ(finishes_, (std::vector<P>{{"cancel", "已取消 (浏览器关了)"}})) << c.when;
    EXPECT_FALSE(fs::exists(shop_config::CONFIG_PATH())) << c.when;
    expect_dropped(add_port(), c.when);
  }
}

TEST_F(ShopRoads, ABrowserTheOperatorClosesWhileTheShopIsReadIsACancel) {
  // Closed the way a window close does it: the browser drops its pages at
  // once and its DevTools port a moment later, here while the page's read
  // of the shop waits for its answer.
  fake_->route("GET", FakeBackoffice::HOME_PATH, [](const testing::RecordedRequest& r) {
    testing::Reply reply = testing::Reply::html("<!doctype html><html><body>首页</body></html>");
    if (r.header("sec-fetch-mode") == "cors") reply.delay = 5;
    return reply;
  });
  run_add([this] {
    scan();
    testing::wait_until(
        [this] {
          for (const auto& r : fake_->requests("GET", FakeBackoffice::HOME_PATH))
            if (r.header("sec-fetch-mode") == "cors") return true;
          return false;
        },
        60);
    chrome_manager::kill_chrome_on_port(add_port());
  });
  EXPECT_EQ(finishes_, (std::vector<P>{{"cancel", "已取消 (浏览器关了)"}}));
  EXPECT_FALSE(fs::exists(shop_config::CONFIG_PATH()));
  expect_dropped(add_port(), "closed while the shop is read");
}

TEST_F(ShopRoads, AWaitThatRunsOutFailsAndDropsItsBrowserAndProfile) {
  {
    vt_test::ScopedValue<int> wait(chrome_manager::LOGIN_WAIT, 2);  // nobody scans
    run_add(nullptr);
  }

  EXPECT_EQ(finishes_, (std::vector<P>{{"fail", "登录失败/超时"}}));
  EXPECT_FALSE(fs::exists(shop_config::CONFIG_PATH()));
  expect_dropped(add_port(), "timed out");
}

TEST_F(ShopRoads, ADuplicateDropsItsLoginAndTheNextAddShowsTheQrPage) {
  shop_config::update([](ConfigRecord& cfg) {
    shop_config::add_shop(cfg, "880001", "老名字", 9500);
    shop_config::add_shop(cfg, "880002", "别的店", 9501);
    return 0;
  });
  const std::string before = read_file(shop_config::CONFIG_PATH());

  // The operator scans a moment after the QR page shows up.
  auto scan = [this] { this->scan(); };
  run_add(scan);

  EXPECT_EQ(finishes_, (std::vector<P>{{"warn", "测试小店 已经添加过了"}}));
  EXPECT_EQ(read_file(shop_config::CONFIG_PATH()), before);
  expect_dropped(add_port(), "duplicate");

  // The next add is a login of its own: the QR page, and the other shop.
  testing::serve_shop_home(*fake_, home("880003", testing::json_escape("第二家")));
  fake_->clear_requests();
  {
    std::lock_guard<std::mutex> g(port_m_);
    add_port_.reset();
  }
  statuses_.clear();
  finishes_.clear();
  run_add(scan);
  EXPECT_EQ(finishes_, (std::vector<P>{{"ok", "已添加 第二家"}}));
  EXPECT_FALSE(fake_->requests("GET", FakeBackoffice::LOGIN_PATH).empty()) << "the QR page was shown";
  EXPECT_TRUE(shop_config::list_shops(shop_config::load_config()).contains("880003"));
}

TEST_F(ShopRoads, OnAFreshMachineTheFirstLoginLandsWhereEveryLaterStartLooks) {
  auto scan = [this] { this->scan(); };
  // The first feature run: the task's own browser start. (The fake's login
  // cookies last for a browser session only, so the folder it uses is what
  // tells whether the login is found again.)
  auto later_start_uses = [](int port) {
    ConfigRecord cfg = shop_config::load_config();
    const Json d = shop_config::get_defaults(cfg);
    std::string printed;
    {
      CaptureStdout out;
      EXPECT_TRUE(chrome_manager::ensure_chrome(port, d["chrome_exe"].get<std::string>(),
                                                d["user_data_dir_tpl"].get<std::string>()));
      printed = out.text();
    }
    chrome_manager::kill_chrome_on_port(port);
    testing::wait_until([] { return !our_browser_runs(); }, 10);
    const std::string key = "(user-data-dir=";
    const size_t at = printed.find(key);
    return at == std::string::npos ? fs::path() : fs::path(printed.substr(at + key.size(), printed.find(")...", at) - at - key.size()));
  };
  for (const fs::path& dir : {paths::BROWSER_DIR(), paths::DATA_DIR()}) fs::remove_all(dir);
  run_add(scan);
  ASSERT_EQ(finishes_, (std::vector<P>{{"ok", "已添加 测试小店"}}));
  const int port = shop_config::shop_port(shop_config::load_config(), "880001");
  const fs::path primary = paths::BROWSER_DIR() / ("chrome-" + std::to_string(port));
  EXPECT_TRUE(fs::is_directory(primary / "Default")) << "the login went into the profiles' folder";
  EXPECT_FALSE(fs::exists(chrome_manager::fallback_profile_dir(port)));
  EXPECT_EQ(later_start_uses(port), primary) << "where the login went";

  // The profiles' folder cannot be made: the login goes to the fallback and
  // is found there again once the folder exists.
  shops_test::reset_user_files();
  fs::remove_all(paths::BROWSER_DIR());
  std::ofstream(paths::BROWSER_DIR()) << "a file where the profiles' folder belongs";
  finishes_.clear();
  statuses_.clear();
  run_add(scan);
  ASSERT_EQ(finishes_, (std::vector<P>{{"ok", "已添加 测试小店"}}));
  const int port2 = shop_config::shop_port(shop_config::load_config(), "880001");
  const fs::path fallback = chrome_manager::fallback_profile_dir(port2);
  EXPECT_TRUE(fs::is_directory(fallback / "Default"));
  fs::remove(paths::BROWSER_DIR());
  fs::create_directories(paths::BROWSER_DIR());
  EXPECT_EQ(later_start_uses(port2), fallback) << "where the login went";
}

TEST_F(ShopRoads, AfterADeleteNoCookieOfTheShopSurvivesAndTheNextStartShowsTheQrPage) {
  run_add([this] {
    scan();
  });
  ASSERT_EQ(finishes_, (std::vector<P>{{"ok", "已添加 测试小店"}}));
  ConfigRecord cfg = shop_config::load_config();
  const Json d = shop_config::get_defaults(cfg);
  const std::string exe = d["chrome_exe"].get<std::string>(), tpl = d["user_data_dir_tpl"].get<std::string>();
  const int port = shop_config::shop_port(cfg, "880001");
  const fs::path primary = paths::BROWSER_DIR() / ("chrome-" + std::to_string(port));
  const fs::path fallback = chrome_manager::fallback_profile_dir(port);
  // A copy of the login in the fallback too, as a start before the
  // profiles' folder existed left it.
  fs::copy(primary, fallback, fs::copy_options::recursive);
  // A feature run holds the logged-in browser open.
  ASSERT_TRUE(chrome_manager::ensure_chrome(port, exe, tpl));

  const auto result = shop_workers::delete_shop("880001");
  ASSERT_EQ(result.kind, shop_workers::DeleteOutcome::Kind::deleted) << result.err;
  // Once every process of the browser has ended, whatever it wrote is on disk.
  EXPECT_TRUE(testing::wait_until([] { return !our_browser_runs(); }, 10));
  EXPECT_FALSE(fs::exists(primary));
  EXPECT_FALSE(fs::exists(fallback));

  // The same port started again knows nobody.
  fake_->clear_requests();
  ASSERT_TRUE(chrome_manager::ensure_chrome(port, exe, tpl));
  CDPClient cdp(port);
  cdp.connect_to_page(BACKOFFICE_KEYWORD());
  EXPECT_FALSE(chrome_manager::ensure_logged_in(cdp, 2));
  cdp.close();
  EXPECT_FALSE(fake_->requests("GET", FakeBackoffice::LOGIN_PATH).empty());
}

// Deleting a shop whose browser the product started and which runs.
void delete_running_shop(bool browser_dir_exists) {
  if (!browser_dir_exists) {
    fs::remove_all(paths::BROWSER_DIR());
    std::ofstream(paths::BROWSER_DIR()) << "a file where the profiles' folder belongs";
  }
  ConfigRecord cfg = shop_config::load_config();
  const Json defaults = shop_config::get_defaults(cfg);
  const int port = shop_config::alloc_port(cfg, [](int p) { return chrome_manager::is_port_alive(p); });
  const fs::path profile = browser_dir_exists
                               ? paths::BROWSER_DIR() / ("chrome-" + std::to_string(port))
                               : platform::os().home_dir() / ("chrome-cdp-" + std::to_string(port));
  ASSERT_TRUE(chrome_manager::ensure_chrome(port, defaults["chrome_exe"].get<std::string>(),
                                            defaults["user_data_dir_tpl"].get<std::string>()));
  shop_config::update([&](ConfigRecord& now) {
    shop_config::add_shop(now, "770001", "删我", port);
    shop_config::add_shop(now, "770002", "留我", port + 1);
    return 0;
  });
  const fs::path out = shop_config::shop_out_dir("770001", "删我");
  std::ofstream(out / "receipt.xlsx") << "x";
  ASSERT_TRUE(testing::wait_until([&] { return fs::is_directory(profile / "Default"); }, 10));

  const auto result = shop_workers::delete_shop("770001");

  EXPECT_EQ(result.kind, shop_workers::DeleteOutcome::Kind::deleted) << result.err;
  EXPECT_FALSE(chrome_manager::is_port_alive(port));
  EXPECT_FALSE(our_browser_runs());
  EXPECT_FALSE(fs::exists(profile));
  const ConfigRecord after = shop_config::load_config();
  EXPECT_FALSE(shop_config::list_shops(after).contains("770001"));
  EXPECT_TRUE(shop_config::list_shops(after).contains("770002"));
  EXPECT_TRUE(fs::exists(out / "receipt.xlsx"));
}

TEST_F(ShopRoads, DeleteStopsTheBrowserAndRemovesItsProfileAndEntry) { delete_running_shop(true); }

TEST_F(ShopRoads, DeleteRemovesTheFallbackProfileTheBrowserStartUsed) { delete_running_shop(false); }

}  // namespace
}  // namespace vantorel
