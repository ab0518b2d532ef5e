// The version check, the shop identity helpers and the add / delete
// workers' roads that need no browser.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/fake_shop_home.h"
#include "shell/shop_info.h"
#include "shell/shop_workers.h"
#include "app/shops_testenv.h"
#include "shell/updater.h"
#include "core/chrome_manager.h"
#include "core/paths.h"
#include "core/shop_config.h"
#include "platform/platform.h"
#include "platform/process_cleanup.h"
#include "support/chromium_fixture.h"
#include "support/portability.h"
#include "support/test_util.h"
#include "version.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using shops_test::ScopedEnv;
using vantorel::testing::VersionSite;

// ------------------------------------------------------------------ version

TEST(UpdaterTuple, TextFormSplitAtDots) {
  struct Case {
    Json v;
    std::vector<long long> want;
  };
  const std::vector<Case> cases{
      {"0.1.0", {0, 1, 0}},
      {"0.1.0.0", {0, 1, 0, 0}},
      {"10.02", {10, 2}},
      {" 1 . 2 ", {1, 2}},
      {"+1.-2", {1, -2}},
      {Json(1.2), {1, 2}},
      {Json(2.0), {2, 0}},
      {Json(3), {3}},
      {"1..2", {0}},
      {".1", {0}},
      {"1.", {0}},
      {"", {0}},
      {"v1.2", {0}},
      {"1.2a", {0}},
      {"1 2", {0}},
      {"+-1", {0}},
      {"-", {0}},
      {"1_0", {0}},
      {"99999999999999999999", {0}},
      {Json(), {0}},
      {Json(true), {0}},
      {Json::array({1, 2}), {0}},
  };
  for (const auto& c : cases) EXPECT_EQ(updater::detail::_tuple(c.v), c.want) << c.v.dump();
}

TEST(UpdaterTuple, NewerThanRunningVersion) {
  struct Case {
    Json published;
    bool newer;
  };
  const std::vector<Case> cases{
      {"0.1.0", false}, {"0.1.0.0", true}, {"0.2", true},   {"0.0.9", false}, {"v0.2.0", false},
      {Json(1.2), true}, {"0.1", false},   {"1", true},     {Json(), false},  {"0.1.1", true},
      {"0.10", true},    {"0.09.9", true}, {"-1.0", false}, {"", false},      {"0.1.0.-1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(updater::is_newer(c.published, "0.1.0"), c.newer) << c.published.dump();
}

TEST(UpdaterDownloadUrl, OnlyWebAddressesElseTheDownloadPage) {
  // The fallback address is built from this variable, so it is fixed for the test and put back
  // when the scope ends.
  ScopedEnv site("VANTOREL_SITE_URL", "https://vantorel.example");
  const std::string fallback = "https://vantorel.example/download/";
  struct Case {
    Json url;
    std::string want;
  };
  // Only http and https pass. The scheme is matched without regard to case, but the address comes
  // back exactly as given. An accepted scheme is not enough: the row with a blank inside the host
  // falls back too, as do an address without a scheme and a value that is not a string.
  const std::vector<Case> cases{
      {"https://cdn.example/v2.zip", "https://cdn.example/v2.zip"},
      {"http://cdn.example/dl", "http://cdn.example/dl"},
      {"HTTPS://CDN.example/dl", "HTTPS://CDN.example/dl"},
      {"", fallback},
      {Json(), fallback},
      {Json(5), fallback},
      {"file:///bin/sh", fallback},
      {"javascript:alert(1)", fallback},
      {"C:\\Windows\\System32\\calc.exe", fallback},
      {"ftp://cdn.example/dl", fallback},
      {"https://a b/c", fallback},
      {"//cdn.example/dl", fallback},
  };
  for (const auto& c : cases) EXPECT_EQ(updater::download_url(c.url), c.want) << c.url.dump();
}

TEST(UpdaterCheck, AgainstALocalVersionDocument) {
  VersionSite site;
  // The expected address when the document has no url, an empty one or one that is not a web
  // address.
  const std::string dl = site.origin() + "/download/";
  struct Case {
    int status;
    std::string body;
    std::optional<Json> want;
  };
  // A result holds exactly version, url and notes: "extra" is dropped, and absent notes become an
  // empty string. The version keeps its JSON type, so 1.2 stays a number. The last two rows offer
  // 9.0, which is newer, so only their status can make the result empty.
  const std::vector<Case> cases{
      {200, R"({"version":"0.2.0","url":"https://cdn.example/v","notes":"fixes"})",
       Json{{"version", "0.2.0"}, {"url", "https://cdn.example/v"}, {"notes", "fixes"}}},
      {200, R"({"notes":"n","version":"0.1.0.0","extra":1})",
       Json{{"version", "0.1.0.0"}, {"url", dl}, {"notes", "n"}}},
      {200, R"({"version":1.2})", Json{{"version", 1.2}, {"url", dl}, {"notes", ""}}},
      {200, R"({"version":"9.0","url":""})", Json{{"version", "9.0"}, {"url", dl}, {"notes", ""}}},
      {200, R"({"version":"9.0","url":"file:///bin/sh"})", Json{{"version", "9.0"}, {"url", dl}, {"notes", ""}}},
      {200, R"({"version":"0.1.0"})", std::nullopt},
      {200, R"({"version":"0.0.9"})", std::nullopt},
      {200, R"({"version":"v2"})", std::nullopt},
      {200, R"({"url":"https://cdn.example/v"})", std::nullopt},
      {200, R"(["9.0"])", std::nullopt},
      {200, R"("9.0")", std::nullopt},
      {200, R"(9)", std::nullopt},
      {200, "<html>not json</html>", std::nullopt},
      {200, "", std::nullopt},
      {500, R"({"version":"9.0"})", std::nullopt},
      {404, R"({"version":"9.0"})", std::nullopt},
  };
  for (const auto& c : cases) {
    // One site serves the whole table, so its answer must be replaced before each check.
    site.answer(c.status, c.body);
    const std::optional<Json> got = updater::check();
    // Stops the test on a mismatch. Past this line an engaged result means an engaged expectation,
    // so both can be dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.status << " " << c.body;
    if (got) {
      EXPECT_EQ(got->dump(), c.want->dump()) << c.body;  // keys in order too
    }
  }
  for (const auto& ua : site.user_agents()) EXPECT_EQ(ua, "vantorel-app");
  // The loop above would also pass on an empty list. The count shows that the site was asked once
  // per row on average, with no silent retries: 16 rows, 16 requests.
  EXPECT_EQ(site.user_agents().size(), cases.size());
}

TEST(UpdaterCheck, SilentSiteOrNoSiteGivesNothing) {
  VersionSite site;
  // The document offers 9.0, so an empty result cannot come from the version comparison. It has to
  // come from the limit of 0.5 given to check(), which is below the 2.0 given here.
  site.answer(200, R"({"version":"9.0"})", 2.0);
  EXPECT_FALSE(updater::check(0.5).has_value());
  {
    // Points the check at a port where nothing listens. The inner braces matter: the guard puts
    // the earlier value back there, before the variable is removed for the last case.
    ScopedEnv nowhere("VANTOREL_SITE_URL", "http://127.0.0.1:" + std::to_string(testing::free_port()));
    EXPECT_FALSE(updater::check(2).has_value());
  }
  ::unsetenv("VANTOREL_SITE_URL");  // the product's default: no site configured
  EXPECT_FALSE(updater::check(2).has_value());
}

// ------------------------------------------------------------------ shop identity

TEST(ShopInfo, NameIsTheDecodedJsonStringValue) {
  struct Case {
    std::string raw, want;
  };
  const std::vector<Case> cases{
      {"\\u5e97\\u94fa", "店铺"},
      {"\\u5E97A", "店A"},
      {"a\\\"b", "a\"b"},
      {"a\\\\b", "a\\b"},
      {"a\\/b", "a/b"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"<b>x</b>&amp;", "<b>x</b>&amp;"},
      {"老店", "老店"},
      {"bad\\x", "bad\\x"},     // not a valid escape: kept as matched
      {"\\ud800", "\\ud800"},   // a lone surrogate: kept as matched
      {"tab\there", "tab\there"},  // a raw control character: kept
  };
  for (const auto& c : cases) EXPECT_EQ(shop_info::decode_json_string_body(c.raw), c.want) << c.raw;
  EXPECT_EQ(testing::json_escape("店\"铺\xF0\x9F\x98\x80"), "\\u5e97\\\"\\u94fa\\ud83d\\ude00");
}

TEST(ShopInfo, ShopIdCookieFallback) {
  ScopedEnv kw("VANTOREL_BACKOFFICE_KEYWORD", "fxg");
  auto cookie = [](const std::string& name, const std::string& domain, const Json& value) {
    Json c{{"name", name}, {"value", value}};
    if (!domain.empty()) c["domain"] = domain;
    return c;
  };
  struct Case {
    Json cookies;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases{
      {Json::array({cookie("ecom_gray_shop_id", "fxg.shop.example", "123")}), "123"},
      {Json::array({cookie("ecom_gray_shop_id", ".shop.example", "111"),
                    cookie("ecom_gray_shop_id", "fxg.shop.example", " 222 ")}),
       "222"},
      {Json::array({cookie("ecom_gray_shop_id", "fxg.shop.example", "12a"),
                    cookie("ecom_gray_shop_id", "fxg.shop.example", "456")}),
       "456"},
      {Json::array({cookie("ecom_gray_shop_id", "fxg.shop.example", "-1")}), std::nullopt},
      {Json::array({cookie("ecom_gray_shop_id", "fxg.shop.example", "")}), std::nullopt},
      {Json::array({cookie("ecom_gray_shop_id", "", "123")}), std::nullopt},
      {Json::array({cookie("shop_id", "fxg.shop.example", "123")}), std::nullopt},
      {Json::array({Json("junk"), cookie("ecom_gray_shop_id", "fxg.shop.example", "9")}), "9"},
      {Json::array(), std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shop_info::shop_id_from_cookies(c.cookies), c.want) << c.cookies.dump();
}

// ------------------------------------------------------------------ workers

using vt_test::read_file;

void touch(const fs::path& p, const std::string& text = "x") {
  // An output stream does not create folders, so the parents have to exist first.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The tests of one process share a single temporary home, so the registry file and the profile
// folders are cleared both before and after each test. Without that, a shop or profile left by one
// test could change the outcome of the next.
class ShopWorkers : public ::testing::Test {
 protected:
  void SetUp() override {
    shops_test::reset_user_files();
    // Tests that place a link directly at a profile path need this folder, because making a link
    // does not create its parents.
    fs::create_directories(paths::BROWSER_DIR());
  }
  void TearDown() override { shops_test::reset_user_files(); }

  // Registers shops through the product's own registry writes.
  void register_shop(const std::string& key, const std::string& name, const Json& port) {
    shop_config::update([&](ConfigRecord& cfg) {
      if (port.is_number_integer() && port.get<int>() > 0) {
        shop_config::add_shop(cfg, key, name, port.get<int>());
      } else {
        // Builds the records that lack a usable port. A null port leaves the key out, while 0 is
        // stored as it is; these are two separate cases for the deletion.
        Json rec{{"name", name}};
        if (!port.is_null()) rec["port"] = port;
        shop_config::list_shops(cfg)[key] = rec;
        shop_config::save_config(cfg);
      }
      return 0;
    });
  }
  fs::path profile(int port) { return paths::BROWSER_DIR() / ("chrome-" + std::to_string(port)); }
  // The second place a profile can lie, in the home folder. Both folder names begin with
  // "chrome-", which is the prefix reset_user_files() deletes by; a new name without it would
  // survive the reset.
  fs::path fallback_profile(int port) {
    return platform::os().home_dir() / ("chrome-cdp-" + std::to_string(port));
  }
};

TEST_F(ShopWorkers, DeleteRemovesBothProfilePlacesAndTheEntryAndKeepsTheOutputFolder) {
  const int port = testing::free_port();  // nothing answers there
  const int other = port == 65535 ? port - 1 : port + 1;
  register_shop("1001", "甲店", port);
  register_shop("1002", "乙店", other);
  touch(profile(port) / "Default" / "Cookies");
  touch(fallback_profile(port) / "Default" / "Cookies");
  touch(profile(other) / "Default" / "Cookies");
  const fs::path out = shop_config::shop_out_dir("1001", "甲店");
  touch(out / "excel" / "sheet.xlsx");

  const auto result = shop_workers::delete_shop("1001");
  EXPECT_EQ(result.kind, shop_workers::DeleteOutcome::Kind::deleted) << result.err;

  EXPECT_FALSE(fs::exists(profile(port)));
  EXPECT_FALSE(fs::exists(fallback_profile(port)));
  EXPECT_TRUE(fs::exists(profile(other) / "Default" / "Cookies"));
  EXPECT_TRUE(fs::exists(out / "excel" / "sheet.xlsx"));
  const ConfigRecord cfg = shop_config::load_config();
  EXPECT_FALSE(shop_config::list_shops(cfg).contains("1001"));
  EXPECT_TRUE(shop_config::list_shops(cfg).contains("1002"));
}

// The stand-in helper is a shell process (the Windows search and stop of
// browser processes is checked in tests/platform).
#ifndef _WIN32
TEST_F(ShopWorkers, DeleteWaitsForTheHelperThatStillWritesTheCookieStore) {
  // A browser's network service carries the profile's switch but not the
  // port's, and writes the cookie store while it exits: a stand-in that
  // writes a moment after the browser's port has gone quiet.
  const int port = testing::free_port();
  register_shop("1101", "慢店", port);
  const fs::path cookies = profile(port) / "Default" / "Cookies";
  touch(cookies);
  const std::string script = "sleep 1; mkdir -p '" + cookies.parent_path().string() + "'; echo login > '" +
                             cookies.string() + "'";
  const std::string cmd = "bash -c 'exec -a chromium sh -c \"$0\" chromium --type=utility --user-data-dir=" +
                          profile(port).string() + "' \"" + script + "\" &";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(testing::wait_until(
      [&] { return !platform::find_processes("chrome.exe", "--user-data-dir=" + profile(port).string()).empty(); }, 5));

  const auto result = shop_workers::delete_shop("1101");
  EXPECT_EQ(result.kind, shop_workers::DeleteOutcome::Kind::deleted) << result.err;
  // Once the helper has ended, whatever it wrote is on disk.
  EXPECT_TRUE(testing::wait_until(
      [&] { return platform::find_processes("chrome.exe", "--user-data-dir=" + profile(port).string()).empty(); }, 5));
  EXPECT_FALSE(fs::exists(profile(port))) << "the login was written back after the delete";
}

// A process of the browser that keeps running after the wait for the
// browser's exit is ended by force, before the profile goes.
TEST_F(ShopWorkers, DeleteEndsWhatOfTheBrowserStillRunsAfterItsWait) {
  const int port = testing::free_port();
  register_shop("1201", "不走的店", port);
  touch(profile(port) / "Default" / "Cookies");
  const std::string needle = "--user-data-dir=" + profile(port).string();
  // A stand-in named like the browser that carries the profile's switch and
  // never ends by itself (its own children live 0.2 s each).
  const std::string cmd = "bash -c 'exec -a chromium sh -c \"$0\" chromium --type=utility " + needle +
                          "' 'while :; do sleep 0.2; done' &";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !platform::find_processes("chrome.exe", needle).empty(); }, 5));

  shop_workers::DeleteOutcome result;
  double took = 0;
  {
    vt_test::ScopedValue<double> wait(shop_workers::BROWSER_EXIT_WAIT, 1.0);
    const auto from = std::chrono::steady_clock::now();
    result = shop_workers::delete_shop("1201");
    took = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  }
  const bool ended =
      testing::wait_until([&] { return platform::find_processes("chrome.exe", needle).empty(); }, 2);
  if (!ended) vt_test::kill_processes("chrome.exe", needle);  // the test's own stand-in
  EXPECT_TRUE(ended) << "the stand-in still runs after the delete";
  EXPECT_EQ(result.kind, shop_workers::DeleteOutcome::Kind::deleted) << result.err;
  EXPECT_FALSE(fs::exists(profile(port)));
  EXPECT_LT(took, 8.0);
}
#endif

TEST_F(ShopWorkers, DeleteWithoutProfileOrPortStillUnregisters) {
  // Three ways to have nothing to remove: a port without a profile folder, no port at all, and
  // port 0.
  register_shop("2001", "无目录", testing::free_port());
  register_shop("2002", "无端口", Json());
  register_shop("2003", "零端口", 0);
  for (const char* key : {"2001", "2002", "2003"}) {
    const auto result = shop_workers::delete_shop(key);
    EXPECT_EQ(result.kind, shop_workers::DeleteOutcome::Kind::deleted) << key << ": " << result.err;
  }
  EXPECT_TRUE(shop_config::list_shops(shop_config::load_config()).empty());
}

TEST_F(ShopWorkers, DeleteOfAnUnregisteredShopDoesNothing) {
  register_shop("3001", "在", testing::free_port());
  const std::string before = read_file(shop_config::CONFIG_PATH());
  const auto result = shop_workers::delete_shop("3999");
  EXPECT_EQ(result.kind, shop_workers::DeleteOutcome::Kind::not_registered);
  // The whole file is compared, so even a rewrite that changed only the layout would fail.
  EXPECT_EQ(read_file(shop_config::CONFIG_PATH()), before);
  // the second deletion of one shop
  EXPECT_EQ(shop_workers::delete_shop("3001").kind, shop_workers::DeleteOutcome::Kind::deleted);
  EXPECT_EQ(shop_workers::delete_shop("3001").kind, shop_workers::DeleteOutcome::Kind::not_registered);
}

TEST_F(ShopWorkers, DeleteRemovesALinkedProfileButNeverWhatItPointsAt) {
  const int port = testing::free_port();
  VT_SKIP_WITHOUT_FOLDER_LINKS(shops_test::root());
  register_shop("4001", "链接", port);
  const fs::path elsewhere = shops_test::root() / "elsewhere";
  touch(elsewhere / "keep.txt");
  // Both profile places link to the same outside folder, so following either link would destroy
  // keep.txt.
  fs::create_directory_symlink(elsewhere, profile(port));
  fs::create_directory_symlink(elsewhere, fallback_profile(port));

  const auto result = shop_workers::delete_shop("4001");
  EXPECT_EQ(result.kind, shop_workers::DeleteOutcome::Kind::deleted) << result.err;
  // symlink_status() looks at the link itself. A plain exists() follows it and would report a
  // dangling link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(profile(port))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(fallback_profile(port))));
  EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
}

TEST_F(ShopWorkers, AFailedProfileRemovalIsReportedAndTheShopStays) {
  const int port = testing::free_port();
  register_shop("5001", "锁住", port);
  const fs::path locked = profile(port) / "Default" / "Cookies";
  touch(locked);
  vt_test::UndeletableFile lock(locked);
  if (!lock.ok()) GTEST_SKIP() << "chattr +i is not available here";
  const auto result = shop_workers::delete_shop("5001");
  // The file must be deletable again before TearDown clears the profile folders.
  lock.release();

  EXPECT_EQ(result.kind, shop_workers::DeleteOutcome::Kind::failed);
  // The message has to name the profile path, and the entry has to stay, so a profile still on
  // disk keeps its registered shop.
  EXPECT_NE(result.err.find(profile(port).string()), std::string::npos) << result.err;
  EXPECT_TRUE(shop_config::list_shops(shop_config::load_config()).contains("5001"));
}

// An Os that answers the browser look-up with a program of the test's choice.
class BrowserOs : public platform::Os {
 public:
  // Only the registered program path is made up; file checks and the home folder come from a real
  // Os. The program given here must therefore suit the real file system.
  explicit BrowserOs(std::string exe) : real_(platform::make_real_os()), exe_(std::move(exe)) {}
  std::optional<std::string> getenv(const std::string& n) override { return real_->getenv(n); }
  std::optional<std::string> user_shell_folder_desktop() override { return real_->user_shell_folder_desktop(); }
  std::optional<std::string> app_paths_value(platform::Hive h, const std::string& exe) override {
    // Other hives and program names get no answer, so a browser installed on the machine is not
    // found by this look-up.
    if (h == platform::Hive::CurrentUser && exe == "chrome.exe") return exe_;
    return std::nullopt;
  }
  bool is_file(const fs::path& p) override { return real_->is_file(p); }
  bool is_dir(const fs::path& p) override { return real_->is_dir(p); }
  fs::path home_dir() override { return real_->home_dir(); }

 private:
  std::shared_ptr<platform::Os> real_;
  std::string exe_;
};

struct AddRun {
  std::vector<std::pair<std::string, std::string>> statuses;
  std::vector<std::pair<std::string, std::string>> finishes;
};

AddRun run_add() {
  AddRun run;
  shop_workers::AddReport report{
      [&](const std::string& t, const std::string& c) { run.statuses.emplace_back(t, c); },
      [&](const std::string& r, const std::string& m) { run.finishes.emplace_back(r, m); }};
  shop_workers::add_shop(report);
  return run;
}

#ifndef _WIN32
// A "browser" that keeps running a moment and never opens its port.
fs::path quiet_browser() {
  const fs::path standin = shops_test::root() / "quiet-browser";
  // Alive well past the shortened start wait even on a loaded machine: a
  // stand-in that ends first reads as a browser the operator closed.
  touch(standin, "#!/bin/sh\nexec sleep 10\n");
  fs::permissions(standin, fs::perms::owner_all);
  return standin;
}

TEST_F(ShopWorkers, AddWhoseBrowserNeverAnswersFailsToStart) {
  platform::set_os(std::make_shared<BrowserOs>(quiet_browser().string()));
  AddRun run;
  {
    vt_test::ScopedValue<int> polls(chrome_manager::LAUNCH_POLLS, 3);
    vt_test::ScopedValue<double> pause(chrome_manager::LAUNCH_POLL_INTERVAL, 0.1);
    run = run_add();
  }
  platform::set_os(nullptr);

  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(run.statuses, (std::vector<P>{{"打开浏览器...", "black"}}));
  EXPECT_EQ(run.finishes, (std::vector<P>{{"fail", "浏览器启动失败"}}));
  EXPECT_FALSE(fs::exists(shop_config::CONFIG_PATH()));
}

TEST_F(ShopWorkers, AFailedAddLeavesTheProfileOfAShopRegisteredOnItsPortMeanwhile) {
  // The port this add takes: the first one free with no profile on disk.
  const int port = shop_config::alloc_port(shop_config::load_config(), [this](int p) {
    return chrome_manager::is_port_alive(p) || fs::exists(profile(p)) || fs::exists(fallback_profile(p));
  });
  platform::set_os(std::make_shared<BrowserOs>(quiet_browser().string()));
  AddRun run;
  {
    vt_test::ScopedValue<int> polls(chrome_manager::LAUNCH_POLLS, 3);
    vt_test::ScopedValue<double> pause(chrome_manager::LAUNCH_POLL_INTERVAL, 0.1);
    // While the browser starts, a second instance of the program registers
    // its shop on the same port, whose login lands in that port's profile.
    shop_workers::AddReport report{[&](const std::string& t, const std::string& c) {
                                     run.statuses.emplace_back(t, c);
                                     if (t != "打开浏览器...") return;
                                     register_shop("5001", "别处加的店", port);
                                     touch(profile(port) / "Default" / "Cookies", "login");
                                   },
                                   [&](const std::string& r, const std::string& m) { run.finishes.emplace_back(r, m); }};
    shop_workers::add_shop(report);
  }
  platform::set_os(nullptr);

  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(run.finishes, (std::vector<P>{{"fail", "浏览器启动失败"}}));
  EXPECT_TRUE(fs::exists(profile(port) / "Default" / "Cookies")) << "the other shop's login was removed";
  EXPECT_TRUE(shop_config::list_shops(shop_config::load_config()).contains("5001"));
}

TEST_F(ShopWorkers, ABrowserClosedBeforeItsPortAnswersCancelsTheAddAtOnce) {
  // The operator closes the window in its first second: the process the add
  // started ends before its port ever answered.
  platform::set_os(std::make_shared<BrowserOs>("/bin/true"));
  AddRun run;
  double took = 0;
  {
    // A start wait of 20 s, which the add must not sit out.
    vt_test::ScopedValue<int> polls(chrome_manager::LAUNCH_POLLS, 100);
    vt_test::ScopedValue<double> pause(chrome_manager::LAUNCH_POLL_INTERVAL, 0.2);
    const auto from = std::chrono::steady_clock::now();
    run = run_add();
    took = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  }
  platform::set_os(nullptr);

  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(run.statuses, (std::vector<P>{{"打开浏览器...", "black"}}));
  EXPECT_EQ(run.finishes, (std::vector<P>{{"cancel", "已取消 (浏览器关了)"}}));
  EXPECT_LT(took, 5.0);
  EXPECT_FALSE(fs::exists(shop_config::CONFIG_PATH()));
}
#endif

#ifndef _WIN32
TEST_F(ShopWorkers, AddNeverTakesAPortWhoseProfileIsStillOnDisk) {
  auto alive = [](int p) { return chrome_manager::is_port_alive(p); };
  // The ports the add would take but for a profile left on disk: one in the
  // profiles' folder, one in the home folder's fallback place.
  const ConfigRecord cfg = shop_config::load_config();
  const int left = shop_config::alloc_port(cfg, alive);
  const int left_fallback = shop_config::alloc_port(cfg, [&](int p) { return p == left || alive(p); });
  const int free = shop_config::alloc_port(
      cfg, [&](int p) { return p == left || p == left_fallback || alive(p); });
  touch(profile(left) / "Default" / "Cookies", "another shop's login");
  touch(fallback_profile(left_fallback) / "Default" / "Cookies", "another shop's login");
  // A stand-in browser that writes down its switches and never answers.
  const fs::path args = shops_test::root() / "standin-args";
  const fs::path standin = shops_test::root() / "standin-browser";
  touch(standin, "#!/bin/sh\necho \"$@ \" > '" + args.string() + "'\nexec sleep 2\n");
  fs::permissions(standin, fs::perms::owner_all);
  platform::set_os(std::make_shared<BrowserOs>(standin.string()));
  AddRun run;
  {
    vt_test::ScopedValue<int> polls(chrome_manager::LAUNCH_POLLS, 3);
    vt_test::ScopedValue<double> pause(chrome_manager::LAUNCH_POLL_INTERVAL, 0.1);
    run = run_add();
  }
  platform::set_os(nullptr);

  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(run.finishes, (std::vector<P>{{"fail", "浏览器启动失败"}}));
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(args); }, 5));
  EXPECT_NE(read_file(args).find("--remote-debugging-port=" + std::to_string(free) + " "), std::string::npos)
      << read_file(args);
  // The failed add dropped only what it made.
  EXPECT_EQ(read_file(profile(left) / "Default" / "Cookies"), "another shop's login");
  EXPECT_EQ(read_file(fallback_profile(left_fallback) / "Default" / "Cookies"), "another shop's login");
}
#endif

TEST_F(ShopWorkers, AddErrorsEndInTheErrorText) {
  // The browser's program cannot be started at all.
  const fs::path not_a_program = shops_test::root() / "not-a-program";
  touch(not_a_program);
  // The file exists but has no execute permission, so it can be found as a browser and still fails
  // when started.
  fs::permissions(not_a_program, fs::perms::owner_read | fs::perms::owner_write);
  platform::set_os(std::make_shared<BrowserOs>(not_a_program.string()));
  const AddRun run = run_add();
  platform::set_os(nullptr);

  ASSERT_EQ(run.finishes.size(), 1u);
  EXPECT_EQ(run.finishes[0].first, "fail");
  // rfind with position 0 tests for the prefix only. The size check after it requires some error
  // detail behind that prefix.
  EXPECT_EQ(run.finishes[0].second.rfind("出错: ", 0), 0u) << run.finishes[0].second;
  EXPECT_GT(run.finishes[0].second.size(), std::string("出错: ").size());
  EXPECT_FALSE(fs::exists(shop_config::CONFIG_PATH()));
}

}  // namespace
}  // namespace vantorel
