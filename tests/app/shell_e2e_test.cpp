// The task runner with its real browser steps: a headless Chromium on the
// shop's port and the fake back office with a login already in the profile.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>

#include "app/dialog_test_env.h"
#include "app/app.h"
#include "app/features.h"
#include "app/shop_tab.h"
#include "app/ui_utils.h"
#include "shell_test_env.h"
#include "support/chromium_fixture.h"
#include "support/fake_backoffice.h"
#include "util/console.h"

using namespace vantorel;
using vt_test::wait_until;

namespace {

// Drains the log before reading the widget, so what an assertion sees does not depend on when the
// tab last did so itself.
std::string text_of(ShopTab* t) {
  t->drain_log();
  return t->log_text->toPlainText().toStdString();
}

// A run has ended only when the worker has stopped and the buttons are switched back. This can
// also hold before a run begins, so a wait for the end first needs a sign that the body was
// entered.
bool idle(ShopTab* t) {
  return !t->running() && !t->cancel_btn->isEnabled() && t->feat_buttons.at(0)->isEnabled();
}

FeatureEntry entry(std::function<void(CDPClient&)> body) {
  FeatureEntry e;
  e.key = "probe";
  e.label = "页面探测";
  e.run_fn = [body](CDPClient& cdp, const Json&, const std::filesystem::path&, const Json&, const std::string&,
                    const std::string&) { body(cdp); };
  // Answers with an empty object, since nobody is there to fill in a dialog after the click.
  e.params_dialog = vt_test::answer_at_once([](QWidget*, const std::string&, const Json&) -> std::optional<Json> {
    return Json::object();
  });
  return e;
}

class ShellE2E : public ::testing::Test {
 protected:
  ShellE2E() : env(fake) {
    fake.log_operator_in(0.2);  // a login the profile already holds
    vantorel::testing::ChromiumOptions opts;
    opts.first_url = fake.url(vantorel::testing::FakeBackoffice::HOME_PATH);
    browser = std::make_unique<vantorel::testing::Chromium>(opts);
    // The port is known only once the browser runs, and the registry is written before the App is
    // built.
    vt_test::write_registry({{"5005", {{"name", "真浏览器店"}, {"port", browser->port()}}}});
    app = std::make_unique<App>();
  }
  ~ShellE2E() override {
    // The app goes before the browser its tabs talk to; env and fake are members declared earlier
    // and outlive both.
    app.reset();
    browser.reset();
  }
  vantorel::testing::FakeBackoffice fake;
  vantorel::testing::BackofficeEnv env;
  std::unique_ptr<vantorel::testing::Chromium> browser;
  std::unique_ptr<App> app;
};

}  // namespace

TEST_F(ShellE2E, RunsTheFeatureInTheLoggedInPage) {
  // Declared before frame, the tab's parent, so the flag outlives the feature body that holds a
  // reference to it.
  std::atomic<bool> done{false};
  QWidget frame;
  auto* t = new ShopTab(&frame, "5005", Json{{"name", "真浏览器店"}, {"port", browser->port()}}, app.get(),
                        {entry([&](CDPClient& cdp) {
                          println("  host=" + cdp.evaluate("location.host").get<std::string>());
                          done = true;
                        })});
  t->feat_buttons[0]->click();
  // done alone is too early: the body sets it before the runner has finished and written its
  // closing line.
  ASSERT_TRUE(wait_until([&] { return done.load() && idle(t); }, 60000)) << text_of(t);
  const std::string log = text_of(t);
  // location.host carries the port, and the newline keeps a longer host from matching.
  EXPECT_NE(log.find("  host=" + fake.keyword() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("已在跑"), std::string::npos) << "the running browser is reused: " << log;
  EXPECT_NE(log.find("\n✅ 完成: 页面探测  (表格和回执在: "), std::string::npos) << log;
}

TEST_F(ShellE2E, CancelUnblocksAPendingPageCall) {
  std::atomic<bool> entered{false};
  QWidget frame;
  auto* t = new ShopTab(&frame, "5005", Json{{"name", "真浏览器店"}, {"port", browser->port()}}, app.get(),
                        {entry([&](CDPClient& cdp) {
                          entered = true;
                          // A page call that would take a minute: the cancel closes the
                          // connection and the wait fails at once.
                          cdp.evaluate("new Promise(r => setTimeout(() => r(1), 60000))");
                          println("  should not get here");
                        })});
  t->feat_buttons[0]->click();
  ASSERT_TRUE(wait_until([&] { return entered.load(); }, 60000)) << text_of(t);
  // entered is set before evaluate is called, so without this pause the cancel could come before
  // any call is pending.
  vt_test::pump_for(300);  // the script is on its way
  const auto t0 = std::chrono::steady_clock::now();
  t->cancel_btn->click();
  ASSERT_TRUE(wait_until([&] { return idle(t); }, 10000));
  // Five seconds is far below the script's 60, so a cancel that merely waited for the promise
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  const std::string log = text_of(t);
  EXPECT_TRUE(log.ends_with("\n⛔ 已取消 (任务被中断)\n")) << log;
  EXPECT_EQ(log.find("should not get here"), std::string::npos);
}

int main(int argc, char** argv) {
  // Must come before QApplication, which reads QT_QPA_PLATFORM when it is constructed.
  vt_test::make_private_home();
  QApplication qapp(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
