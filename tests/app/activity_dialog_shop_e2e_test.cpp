// The batch application from the window: a shop tab's feature button opens
// the activity dialog, the chosen activity runs against the fake back office
// in a headless Chromium, and the run's lines land in that shop's log only.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include "app/app.h"
#include "app/features.h"
#include "app/shell_test_env.h"
#include "app/shop_tab.h"
#include "app/ui_utils.h"
#include "features/activity_apply/api.h"
#include "app/activity_dialog.h"
#include "features/activity_apply/fake_activity_api.h"
#include "features/activity_apply/runner.h"
#include "support/chromium_fixture.h"
#include "support/fake_backoffice.h"
#include "support/xlsx_testkit.h"

using namespace vantorel;
using vantorel::testing::FakeBackoffice;

namespace {

// Drains the tab's log before reading the widget, so lines still waiting there are part of the
// text.
std::string log_of(ShopTab* t) {
  t->drain_log();
  return t->log_text->toPlainText().toStdString();
}

// The end of the run alone is not enough: the buttons must be back in their resting state too,
// cancel off and the feature on.
bool idle(ShopTab* t) { return !t->running() && !t->cancel_btn->isEnabled() && t->feat_buttons.at(0)->isEnabled(); }

// One activity that can be applied for. Its id and names come back below in the radio button's
// name and in the log lines.
Json feed_item() {
  Json act{{"id", 1001},       {"name", "满减专场"}, {"can_apply", true}, {"has_applied", false},
           {"has_product", true}, {"apply_end_time", 1900000000}, {"scene_label", {{"name", "直播"}}}};
  return {{"feed_act", {{"main_act", {{"main_act", {{"name", "双11大促"}, {"main_activity_id", 9001}}}}},
                        {"activity", act}}}};
}

TEST(ShopTabRun, TheBatchApplicationRunsFromTheTabIntoThatShopsLogOnly) {
  FakeBackoffice fake;
  vantorel::testing::BackofficeEnv env(fake);
  fake.log_operator_in(0.2);
  vantorel::testing::FakeActivityApi api_fake(fake);
  api_fake.set_feed({feed_item()});
  testkit::TempDir dir;
  vantorel::testing::write_book(dir / "export.xlsx", vantorel::testing::export_book(3));
  vantorel::testing::write_book(dir / "template.xlsx", vantorel::testing::template_book());
  vantorel::testing::write_book(
      dir / "receipt.xlsx",
      Json{{"sheets", Json::array({Json{{"name", "结果"}, {"rows", Json::array({Json::array({"ok"})})}}})}});
  api_fake.serve("export.xlsx", dir / "export.xlsx");
  api_fake.serve("template.xlsx", dir / "template.xlsx");
  api_fake.serve("receipt.xlsx", dir / "receipt.xlsx");
  api_fake.set_export(7301, vantorel::testing::finishes_after(0, "export.xlsx"));
  api_fake.set_template("tpl-1", vantorel::testing::finishes_after(0, "template.xlsx"));
  api_fake.add_upload(vantorel::testing::upload_ok(9001, vantorel::testing::finishes_after(0, "receipt.xlsx")));
  api::POLL_INTERVAL = 0.05;
  activity_loader::SQUARE_SETTLE = 0.3;

  vantorel::testing::ChromiumOptions opts;
  opts.first_url = fake.url(FakeBackoffice::HOME_PATH);
  vantorel::testing::Chromium browser(opts);
  const Json shop_a{{"name", "测试店"}, {"port", browser.port()}};
  const Json shop_b{{"name", "旁边的店"}, {"port", vantorel::testing::free_port()}};
  vt_test::write_registry({{"7788", shop_a}, {"9900", shop_b}});
  ui_utils::testing::set_screen_size(QSize(1920, 1080));
  App app;  // routes each task thread's output to its shop

  ASSERT_FALSE(FEATURES().empty());
  const FeatureEntry& feature = FEATURES().front();
  EXPECT_EQ(feature.key, "activity_apply");
  EXPECT_EQ(feature.label, "活动批量报名");
  QWidget frame;
  auto* a = new ShopTab(&frame, "7788", shop_a, &app, {feature});
  auto* b = new ShopTab(&frame, "9900", shop_b, &app, {feature});

  bool confirmed = false, answered = false;
  QTimer::singleShot(200, [&] {
    struct Answered {
      bool& flag;
      ~Answered() { flag = true; }
    } mark{answered};
    ActivityListDialog* d = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if ((d = qobject_cast<ActivityListDialog*>(w))) break;
    if (!d) return ADD_FAILURE() << "no dialog";
    auto* reload = d->findChild<QPushButton*>("reload_btn");
    if (!QTest::qWaitFor([&] { return reload->isEnabled(); }, 60000)) return d->close(), void();
    if (auto* pick = d->findChild<QRadioButton*>("activity:1001")) {
      pick->click();
      d->findChild<QPushButton*>("ok_btn")->click();
      confirmed = true;
    } else {
      d->close();
    }
  });
  a->feat_buttons[0]->click();  // opens the dialog and returns
  ASSERT_TRUE(vt_test::wait_until([&] { return answered; }, 90000));
  ASSERT_TRUE(confirmed) << log_of(a);
  ASSERT_TRUE(vt_test::wait_until([&] { return idle(a); }, 90000)) << log_of(a);

  const std::string log = log_of(a);
  for (const char* line : {"店铺: 测试店\n", "活动: 满减专场  [直播]  id=1001\n", "[1/5] 触发导出商品...\n",
                           "\n✅ 完成: 活动批量报名  (表格和回执在: "})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n--- log ---\n" << log;
  EXPECT_EQ(api_fake.uploaded().size(), 1u);
  EXPECT_EQ(log_of(b), "") << "the other shop's log stays empty";
  ui_utils::testing::set_screen_size(std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
  vt_test::make_private_home();
  QApplication qapp(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
