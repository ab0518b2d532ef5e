// The activity dialog's loader against the fake back office in a real
// headless Chromium: registry, browser reuse, login, activity square, feed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "app/dialog_test_env.h"
#include "app/ui_utils.h"
#include "core/chrome_manager.h"
#include "core/paths.h"
#include "core/shop_config.h"
#include "app/activity_dialog.h"
#include "support/chromium_fixture.h"
#include "support/fake_backoffice.h"

using namespace vantorel;
using vantorel::activity_loader::LoadOutcome;
using vantorel::testing::Chromium;
using vantorel::testing::FakeBackoffice;
using vantorel::testing::Reply;

namespace {

const char* const SHOP = "7788";
const char* const FEED_PATH = "/mmc/activity/seller_activity_feed";

// Builds one activity as the feed sends it, with a numeric id. Without a scene the scene_label key
// is left out altogether, not sent as null.
Json activity(long long id, const std::string& name, bool can_apply, bool applied, const char* scene = nullptr) {
  Json a{{"id", id}, {"name", name}, {"can_apply", can_apply}, {"has_applied", applied}, {"has_product", true},
         {"apply_end_time", 1900000000}};
  if (scene) a["scene_label"] = {{"name", scene}};
  return a;
}

// Wraps an activity in the feed's nesting. The parent sits under main_act twice, and the loader
// has to dig through both levels.
Json feed_item(long long parent_id, const std::string& parent, Json act) {
  return {{"feed_act", {{"main_act", {{"main_act", {{"name", parent}, {"main_activity_id", parent_id}}}}},
                        {"activity", std::move(act)}}}};
}

// Three activities under two parents, one not applicable.
Json feed_reply() {
  // The two activities of parent 9001 stand apart on purpose of the check below: a loader that
  // kept the feed's order would give 1001, 2001, 1002.
  Json items = Json::array({
      feed_item(9001, "双11大促", activity(1001, "满减专场", true, false, "直播")),
      feed_item(9002, "年货节", activity(2001, "年货秒杀", true, true)),
      feed_item(9001, "双11大促", activity(1002, "品类日", false, false)),
  });
  return {{"code", 0}, {"msg", ""}, {"data", {{"data", items}}}};
}

// A browser that opens the fake's home page first.
vantorel::testing::ChromiumOptions at_home(const FakeBackoffice& fake) {
  vantorel::testing::ChromiumOptions o;
  o.first_url = fake.url(FakeBackoffice::HOME_PATH);
  return o;
}

class DialogE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dialog::loader() = activity_loader::load_activities;
    activity_loader::SQUARE_SETTLE = 0.3;
    chrome_manager::LOGIN_PAGE_WAIT = 0.3;
    chrome_manager::SCAN_POLL_INTERVAL = 0.2;
    fake.route("POST", FEED_PATH, [](const vantorel::testing::RecordedRequest&) { return Reply::json(feed_reply()); });
  }

  // Registers the shop on `port` in this test's registry.
  static void register_shop(int port) {
    shop_config::update([port](ConfigRecord& cfg) { shop_config::add_shop(cfg, SHOP, "测试店", port); });
  }

  FakeBackoffice fake;
  // Built from fake, so it must be declared after it; members are destroyed in reverse order, env
  // first.
  vantorel::testing::BackofficeEnv env{fake};
};

TEST_F(DialogE2E, TheLoaderReadsTheFeedThroughTheShopsLoggedInBrowser) {
  fake.log_operator_in();
  Chromium browser(at_home(fake));
  register_shop(browser.port());

  LoadOutcome out = activity_loader::load_activities(SHOP, [] { return false; });
  ASSERT_EQ(out.kind, LoadOutcome::Loaded) << out.error;
  ASSERT_EQ(out.acts.size(), 3u);
  // Sorted by parent, applicable first: 1001 and 1002 under 9001, then 2001.
  EXPECT_EQ(out.acts[0].id, "1001");
  EXPECT_EQ(out.acts[0].parent_name, "双11大促");
  EXPECT_EQ(out.acts[0].scene, "直播");
  EXPECT_EQ(out.acts[1].id, "1002");
  EXPECT_EQ(out.acts[2].id, "2001");
  EXPECT_GE(fake.count("GET", FakeBackoffice::SQUARE_PATH), 1u) << "the page went to the activity square";
  EXPECT_EQ(fake.count("POST", FEED_PATH), 1u);
  EXPECT_EQ(fake.requests("POST", FEED_PATH)[0].json().at("page"), 1);
}

TEST_F(DialogE2E, ChoosingAndConfirmingReturnsTheRunParams) {
  fake.log_operator_in();
  Chromium browser(at_home(fake));
  register_shop(browser.port());
  ui_utils::testing::set_screen_size(QSize(1920, 1080));

  std::string rows;
  QTimer::singleShot(200, [&] {
    ActivityListDialog* d = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if ((d = qobject_cast<ActivityListDialog*>(w))) break;
    ASSERT_NE(d, nullptr);
    auto* reload = d->findChild<QPushButton*>("reload_btn");
    if (!QTest::qWaitFor([&] { return reload->isEnabled(); }, 60000)) {
      ADD_FAILURE() << "the list did not load";
      return d->close(), void();
    }
    for (QLabel* l : d->findChildren<QLabel*>("row_name")) rows += l->text().toStdString() + "|";
    auto* pick = d->findChild<QRadioButton*>("activity:1001");
    if (!pick) {
      ADD_FAILURE() << "no row for 1001: " << rows;
      return d->close(), void();
    }
    EXPECT_FALSE(d->findChild<QRadioButton*>("activity:1002")->isEnabled());
    pick->click();
    if (const char* shot = std::getenv("VT_DIALOG_SHOT")) {
      QTest::qWait(100);  // the rows are shown by the next turn of the event loop
      d->grab().save(QString::fromLocal8Bit(shot));
    }
    d->findChild<QPushButton*>("ok_btn")->click();
  });
  auto params = vt_test::ask(ActivityListDialog::ask, nullptr, SHOP, shop_config::get_defaults(shop_config::load_config()));
  ui_utils::testing::set_screen_size(std::nullopt);

  EXPECT_EQ(rows, "满减专场 · 直播|品类日|年货秒杀|");
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(params->at("activity_id"), "1001");
  EXPECT_EQ(params->at("activity_name"), "满减专场");
  EXPECT_EQ(params->at("scene"), "直播");
  EXPECT_EQ(params->at("parent_name"), "双11大促");
  EXPECT_EQ(params->at("discount_ratio"), 0.95);  // the shipped defaults
  EXPECT_EQ(params->size(), 16u);
}

TEST_F(DialogE2E, ClosingDuringTheLoginWaitEndsTheLoaderAndShowsNothing) {
  // No stored login: the loader waits for a QR scan that never comes.
  Chromium browser(at_home(fake));
  register_shop(browser.port());
  std::atomic<int> kind{-1};
  dialog::loader() = [&kind](const std::string& key, const std::function<bool()>& gone) {
    LoadOutcome out = activity_loader::load_activities(key, gone);
    kind = out.kind;
    return out;
  };
  auto* dlg = new ActivityListDialog(nullptr, SHOP, Json::object());
  // The login page is open once the loader is waiting for the scan.
  ASSERT_TRUE(QTest::qWaitFor([&] { return fake.count("GET", FakeBackoffice::LOGIN_PATH) > 0; }, 30000));
  dlg->close();
  ASSERT_TRUE(QTest::qWaitFor([&] { return kind.load() != -1; }, 15000)) << "the loader ended";
  EXPECT_EQ(kind.load(), LoadOutcome::Dropped);
  EXPECT_EQ(fake.count("POST", FEED_PATH), 0u);
}

TEST_F(DialogE2E, ALoginLostAtTheFeedSaysSoAndWhatToDo) {
  fake.log_operator_in();
  Chromium browser(at_home(fake));
  register_shop(browser.port());
  fake.expire_login_at("POST", FEED_PATH);
  LoadOutcome out = activity_loader::load_activities(SHOP, [] { return false; });
  EXPECT_EQ(out.kind, LoadOutcome::Failed);
  EXPECT_EQ(out.error.rfind("加载活动列表失败: 登录已失效 (", 0), 0u) << out.error;
  const std::string hint = ", 请点「刷新列表」, 在这个店铺的浏览器里重新扫码登录";
  ASSERT_GE(out.error.size(), hint.size());
  EXPECT_EQ(out.error.substr(out.error.size() - hint.size()), hint) << out.error;
}

TEST_F(DialogE2E, RegistryAndBrowserFailuresAreShownAsLoadFailures) {
  LoadOutcome out = activity_loader::load_activities("no-such-shop", [] { return false; });
  EXPECT_EQ(out.kind, LoadOutcome::Failed);
  EXPECT_EQ(out.error, "加载活动列表失败: 店铺 'no-such-shop' 不存在, 先添加店铺");

  // A shop whose browser is not running and cannot be started.
  register_shop(vantorel::testing::free_port());
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", "/nonexistent", 1);  // no browser to find
  out = activity_loader::load_activities(SHOP, [] { return false; });
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(out.kind, LoadOutcome::Failed);
  EXPECT_EQ(out.error.rfind("加载活动列表失败: ", 0), 0u) << out.error;
}

}  // namespace

int main(int argc, char** argv) {
  // Qt picks its platform plugin when QApplication is built, so the variable must be set before; a
  // value given from outside wins.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The registry and the profiles of this run live in a folder of its own.
  static vantorel::testing::TempDir home("vt-dialog-e2e-");
  // Set before any test runs, so that the paths taken from these variables lead into the temporary
  // folder.
  setenv("APPDATA", (home.path() / "roaming").c_str(), 1);
  setenv("LOCALAPPDATA", (home.path() / "local").c_str(), 1);
  std::filesystem::create_directories(home.path() / "roaming");
  std::filesystem::create_directories(home.path() / "local");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
