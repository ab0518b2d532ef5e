// The shop view's add and delete roads and the update button, in the window
// (offscreen): status texts and colours, the button states, the tab menu,
// the confirmation box and the refresh afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <chrono>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>

#include "app/app.h"
#include "app/dialog_test_env.h"
#include "app/fake_shop_home.h"
#include "app/shop_tab.h"
#include "app/shop_view.h"
#include "shell/shop_workers.h"
#include "app/shops_testenv.h"
#include "app/ui_utils.h"
#include "core/chrome_manager.h"
#include "core/paths.h"
#include "core/shop_config.h"
#include "platform/platform.h"
#include "shell_test_env.h"
#include "support/chromium_fixture.h"
#include "support/opener_standin.h"
#include "support/portability.h"

using namespace vantorel;
using vt_test::pump_for;
using vt_test::wait_until;
namespace fs = std::filesystem;

namespace {

// Adding and deleting both report through this one label, so the tests of either road read it
// here.
std::string status_text(ShopOpsView* v) { return v->add_status->text().toStdString(); }
// The colour is read from the palette and compared as a QColor, so a name and a hex value for the
// same colour count as equal.
QColor status_color(ShopOpsView* v) { return v->add_status->palette().color(QPalette::WindowText); }

// An Os whose browser look-up answers `exe` (or nothing).
class BrowserOs : public platform::Os {
 public:
  // Everything but the browser look-up goes to the real system, so home folder and file checks
  // behave as usual. An empty `exe` means that no browser is found.
  explicit BrowserOs(std::optional<std::string> exe) : real_(platform::make_real_os()), exe_(std::move(exe)) {}
  std::optional<std::string> getenv(const std::string& n) override { return real_->getenv(n); }
  std::optional<std::string> user_shell_folder_desktop() override { return real_->user_shell_folder_desktop(); }
  // One key is answered: chrome.exe under the current user. Any other hive or program name gets
  // nothing, so a browser installed on the test machine cannot slip in through this look-up.
  std::optional<std::string> app_paths_value(platform::Hive h, const std::string& exe) override {
    if (exe_ && h == platform::Hive::CurrentUser && exe == "chrome.exe") return exe_;
    return std::nullopt;
  }
  bool is_file(const fs::path& p) override { return real_->is_file(p); }
  bool is_dir(const fs::path& p) override { return real_->is_dir(p); }
  fs::path home_dir() override { return real_->home_dir(); }

 private:
  std::shared_ptr<platform::Os> real_;
  std::optional<std::string> exe_;
};

// Answers the next modal message box with `button` and keeps what it showed.
// The box runs a loop of its own that only this answer ends: one that has
// not been answered within BOX_WAIT_MS is closed, so that the test fails on
// `seen` instead of waiting there until CTest ends it.
struct BoxAnswer {
  QString title, text;
  Qt::TextFormat format = Qt::AutoText;
  // Stays false when no message box came up in time; title and text are then empty too.
  bool seen = false;
};
// Counted from the call of answer_next_box, not from the moment a box opens.
constexpr int BOX_WAIT_MS = 10000;
// Call this before the action that opens the box. The timer ticks in whatever event loop is
// running, also in one the box runs itself, so the answer arrives even while the caller is
// blocked. One call answers one box. The result is shared between caller and timer, so it stays
// valid whichever of them goes first.
std::shared_ptr<BoxAnswer> answer_next_box(QMessageBox::StandardButton button) {
  auto seen = std::make_shared<BoxAnswer>();
  auto* timer = new QTimer(qApp);
  auto since = std::make_shared<QElapsedTimer>();
  since->start();
  QObject::connect(timer, &QTimer::timeout, timer, [timer, button, seen, since] {
    QWidget* modal = QApplication::activeModalWidget();
    auto* box = qobject_cast<QMessageBox*>(modal);
    // No modal window yet, or one that is not a message box: keep polling until the limit, then
    // close whatever modal window is there and leave `seen` false.
    if (!box) {
      if (since->elapsed() < BOX_WAIT_MS) return;
      if (modal) modal->close();
      timer->stop();
      timer->deleteLater();
      return;
    }
    // Title, text and format are copied before the click, because the click closes the box and it
    // may be gone afterwards.
    seen->title = box->windowTitle();
    seen->text = box->text();
    seen->format = box->textFormat();
    seen->seen = true;
    // Stopped before the click: the click can run handlers that spin the event loop, and another
    // tick would then answer a second box.
    timer->stop();
    box->button(button)->click();
    timer->deleteLater();
  });
  timer->start(20);
  return seen;
}

class ShopsGui : public ::testing::Test {
 protected:
  // A fixed screen size keeps the window's layout independent of the machine the test runs on.
  void SetUp() override { ui_utils::testing::set_screen_size(QSize(1920, 1080)); }
  // The order matters. The App goes first, while the Os it was started with is still set; the
  // short pump lets deletions and events still in the queue run; then the overrides are undone.
  // Removing the config file leaves the next test without shops, and the error code keeps a
  // missing file from throwing.
  void TearDown() override {
    app.reset();
    pump_for(20);
    platform::set_os(nullptr);
    ui_utils::testing::set_screen_size(std::nullopt);
    std::error_code ec;
    fs::remove(shop_config::CONFIG_PATH(), ec);
  }
  // The registry has to be on disk before the App is built, as the view takes its shops from
  // there. The returned view belongs to `app` and is dangling after app.reset().
  ShopOpsView* open(const Json& shops) {
    vt_test::write_registry(shops);
    // The assignment builds the new App before it releases an old one, so a test that opens twice
    // must reset `app` in between or two windows exist at once.
    app = std::make_unique<App>();
    return app->shop_ops;
  }
  // Opens the tab menu of the tab titled `title` the way a right click does.
  QMenu* right_click(ShopOpsView* v, const std::string& title) {
    QTabBar* bar = v->tabview->tabBar();
    const int i = v->tab_index(title);
    if (i < 0) return nullptr;
    // The signal carries a position in the tab bar's own coordinates, hence the centre of the
    // tab's rectangle. No mouse event is involved.
    emit bar->customContextMenuRequested(bar->tabRect(i).center());
    QMenu* found = nullptr;
    // Menus from an earlier right click may still be children of the view, so just a visible one
    // counts. If none shows within 500 ms the result is null, which is how the placeholder test
    // recognises a tab without a menu.
    wait_until([&] {
      for (QMenu* m : v->findChildren<QMenu*>())
        if (m->isVisible()) found = m;
      return found != nullptr;
    }, 500);
    return found;
  }

  // Both clearing delays are cut to 300 ms. The tests build on that number: 2000 ms is ample for a
  // text to vanish, and a text still there after 600 ms has no timer running.
  vt_test::ScopedValue<int> add_clear{shop_workers::ADD_STATUS_CLEAR_MS, 300};
  vt_test::ScopedValue<int> delete_clear{shop_workers::DELETE_STATUS_CLEAR_MS, 300};
  std::unique_ptr<App> app;
};

// ---------------------------------------------------------------- adding

TEST_F(ShopsGui, FinishShowsEachKindInItsColourAndReturnsTheButton) {
  // Calls the finish handler directly, without a worker or browser. One window serves all the
  // cases, so each must end with the status cleared before the next one starts.
  struct Case {
    std::string result, msg, shown;
    QColor color;
  };
  const std::vector<Case> cases{
      {"ok", "已添加 新店", "✅ 已添加 新店", QColor("#22c55e")},
      {"warn", "新店 已经添加过了", "⚠ 新店 已经添加过了", QColor("#eab308")},
      {"cancel", "已取消 (浏览器关了)", "⛔ 已取消 (浏览器关了)", QColor("gray")},
      {"fail", "登录失败/超时", "❌ 登录失败/超时", QColor("#ef4444")},
      {"other", "x", "x", QColor("gray")},
  };
  ShopOpsView* v = open(Json::object());
  for (const auto& c : cases) {
    // The state of a running add is set by hand, so the checks below prove that the finish handler
    // itself undoes it.
    v->_adding = true;
    v->add_btn->setEnabled(false);
    v->add_btn->setText("加店中...");
    // The shop is written after the window was opened, so its tab can come only from the refresh
    // that the finish handler triggers.
    if (c.result == "ok") vt_test::write_registry({{"8801", {{"name", "新店"}, {"port", vantorel::testing::free_port()}}}});
    v->_on_add_finish(c.result, c.msg);
    EXPECT_EQ(status_text(v), c.shown);
    EXPECT_EQ(status_color(v), c.color) << c.result;
    EXPECT_FALSE(v->_adding);
    EXPECT_TRUE(v->add_btn->isEnabled());
    EXPECT_EQ(v->add_btn->text().toStdString(), "+ 添加店铺");
    if (c.result == "ok") {
      EXPECT_GE(v->tab_index("新店"), 0) << "the new shop's tab is shown";
    }
    // Waiting here also keeps the clearing timer of this case from wiping the text of the next.
    ASSERT_TRUE(wait_until([&] { return status_text(v).empty(); }, 2000)) << c.result;
    EXPECT_EQ(status_color(v), QColor("gray"));
  }
  // Pins the bytes of this source file: E2 9A A0 and a space. An editor that adds a variation
  // selector would insert EF B8 8F between them, and the expected texts above would change
  // unnoticed.
  EXPECT_EQ(std::string("⚠ "), "\xE2\x9A\xA0 ") << "the plain sign, no variation selector";
}

TEST_F(ShopsGui, WithoutABrowserTheRedTextStaysAndNothingStarts) {
  platform::set_os(std::make_shared<BrowserOs>(std::nullopt));
  ShopOpsView* v = open(Json::object());
  v->add_btn->click();
  EXPECT_EQ(status_text(v), "❌ 没找到 Chrome 或 Edge 浏览器, 请先安装 Chrome");
  EXPECT_EQ(status_color(v), QColor("#ef4444"));
  EXPECT_FALSE(v->_adding);
  EXPECT_TRUE(v->add_btn->isEnabled());
  EXPECT_EQ(v->add_btn->text().toStdString(), "+ 添加店铺");
  pump_for(600);  // longer than the clearing delay of a finished add
  EXPECT_EQ(status_text(v), "❌ 没找到 Chrome 或 Edge 浏览器, 请先安装 Chrome");
}

TEST_F(ShopsGui, APressWhileAnAddRunsDoesNothing) {
  ShopOpsView* v = open(Json::object());
  v->_adding = true;
  v->_set_status("等扫码", "orange");
  // Called directly, with the button left enabled, so it is the check of `_adding` that is tested
  // and not a greyed-out button. A second start would have replaced the waiting text.
  v->_start_add();
  EXPECT_EQ(status_text(v), "等扫码");
  EXPECT_TRUE(v->_adding);
}

TEST_F(ShopsGui, AnAddWhoseBrowserNeverStartsGoesThroughTheStatesToItsFailure) {
#ifdef _WIN32
  GTEST_SKIP() << "the stand-in browser is a shell script, which CreateProcessW does not start";
#endif
  // A "browser" that runs a moment and never opens its port (one that ended
  // at once would be a window the operator closed: a cancel).
  const fs::path standin = paths::DATA_DIR() / "quiet-browser";
  fs::create_directories(standin.parent_path());
  // `exec` puts sleep in the shell's place, so the launched process itself lives for 2 seconds.
  // That outlasts the polling set below, 3 polls 0.1 s apart or about 0.3 s. The temporary stream
  // closes at the end of the statement, so the file is complete before it is started.
  std::ofstream(standin) << "#!/bin/sh\nexec sleep 2\n";
  fs::permissions(standin, fs::perms::owner_all);
  platform::set_os(std::make_shared<BrowserOs>(standin.string()));
  vt_test::ScopedValue<int> polls(chrome_manager::LAUNCH_POLLS, 3);
  vt_test::ScopedValue<double> pause(chrome_manager::LAUNCH_POLL_INTERVAL, 0.1);
  ShopOpsView* v = open(Json::object());
  v->add_btn->click();
  // Checked right after the click, before events are pumped again, so these are the states the
  // click handler sets itself.
  EXPECT_TRUE(v->_adding);
  EXPECT_FALSE(v->add_btn->isEnabled());
  EXPECT_EQ(v->add_btn->text().toStdString(), "加店中...");
  EXPECT_EQ(status_text(v), "准备浏览器...");
  EXPECT_EQ(status_color(v), QColor("black"));
  ASSERT_TRUE(wait_until([&] { return status_text(v) == "打开浏览器..."; }, 3000));
  ASSERT_TRUE(wait_until([&] { return !v->_adding; }, 5000));
  EXPECT_EQ(status_text(v), "❌ 浏览器启动失败");
  EXPECT_EQ(status_color(v), QColor("#ef4444"));
  EXPECT_TRUE(v->add_btn->isEnabled());
}

// ---------------------------------------------------------------- deleting

TEST_F(ShopsGui, TheTabMenuNamesTheShopAndThePlaceholderHasNone) {
  ShopOpsView* v = open(Json::object());
  EXPECT_EQ(right_click(v, PLACEHOLDER_TITLE), nullptr);
  app.reset();

  // Both shops share one name: the first keeps it bare and the second gets its id, giving "...
  // (5502)". The name holds "&" and "<b>" because Qt reads the one as a shortcut mark and the
  // other as markup.
  v = open({{"5501", {{"name", "甲&乙<b>店</b>"}, {"port", vantorel::testing::free_port()}}},
            {"5502", {{"name", "甲&乙<b>店</b>"}, {"port", vantorel::testing::free_port()}}}});
  const std::string second = "甲&乙<b>店</b> (5502)";
  // The header shows the name as written: "&&" is one "&", not a shortcut.
  ASSERT_GE(v->tab_index(second), 0);
  EXPECT_EQ(v->tabview->tabText(v->tab_index(second)).toStdString(), "甲&&乙<b>店</b> (5502)");
  EXPECT_EQ(v->tab_titles(), (std::vector<std::string>{"甲&乙<b>店</b>", second}));
  // The info row and the add status show a name as written, never as markup.
  ShopTab* tab = v->tab("5502");
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab->name_label->textFormat(), Qt::PlainText);
  EXPECT_EQ(tab->name_label->text().toStdString(), "甲&乙<b>店</b>");
  EXPECT_EQ(v->add_status->textFormat(), Qt::PlainText);
  QMenu* menu = right_click(v, second);
  ASSERT_NE(menu, nullptr);
  const QList<QAction*> actions = menu->actions();
  // The other tests trigger actions()[0] as the delete entry, so a change of this order concerns
  // them too.
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0]->text().toStdString(), "删除店铺  甲&&乙<b>店</b> (5502)");  // "&&" shows one "&"
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[2]->text().toStdString(), "取消");
  actions[2]->trigger();
  EXPECT_TRUE(wait_until([&] { return !menu->isVisible(); }, 1000));
  pump_for(50);
  EXPECT_EQ(shop_config::list_shops(shop_config::load_config()).size(), 2u);
}

TEST_F(ShopsGui, NoLeavesEverythingYesDeletesAndRefreshes) {
  // The port is kept because the browser profile folder is named after it, "chrome-<port>".
  const int port = vantorel::testing::free_port();
  ShopOpsView* v = open({{"6601", {{"name", "删我"}, {"port", port}}},
                         {"6602", {{"name", "留我"}, {"port", vantorel::testing::free_port()}}}});
  const fs::path profile = paths::BROWSER_DIR() / ("chrome-" + std::to_string(port));
  fs::create_directories(profile / "Default");
  const fs::path out = shop_config::shop_out_dir("6601", "删我");
  std::ofstream(out / "receipt.xlsx") << "x";

  const auto no = answer_next_box(QMessageBox::No);
  QMenu* menu = right_click(v, "删我");
  ASSERT_NE(menu, nullptr);
  menu->actions()[0]->trigger();
  ASSERT_TRUE(wait_until([&] { return no->seen; }, 5000));  // the box opens without a loop of its own
  EXPECT_EQ(no->title.toStdString(), "确认删除");
  EXPECT_EQ(no->text.toStdString(),
            "删除 [删我]?\n\n会关掉这个店的浏览器、清掉它的抖店登录状态.\n桌面上已生成的表格和回执不删.");
  EXPECT_EQ(no->format, Qt::PlainText);
  // Time for a wrongly started deletion to show itself before the checks that nothing changed.
  pump_for(200);
  EXPECT_EQ(status_text(v), "");
  EXPECT_TRUE(fs::exists(profile));
  EXPECT_EQ(shop_config::list_shops(shop_config::load_config()).size(), 2u);

  const auto yes = answer_next_box(QMessageBox::Yes);
  menu = right_click(v, "删我");
  ASSERT_NE(menu, nullptr);
  menu->actions()[0]->trigger();
  ASSERT_TRUE(wait_until([&] { return yes->seen; }, 5000));
  // The checks below do not wait, so the refresh, the profile's removal and the registry change
  // must all be done by the time this text appears.
  ASSERT_TRUE(wait_until([&] { return status_text(v) == "已删除 删我"; }, 5000)) << status_text(v);
  EXPECT_EQ(status_color(v), QColor("green"));
  EXPECT_LT(v->tab_index("删我"), 0);
  EXPECT_GE(v->tab_index("留我"), 0);
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_TRUE(fs::exists(out / "receipt.xlsx"));
  EXPECT_FALSE(shop_config::list_shops(shop_config::load_config()).contains("6601"));
  ASSERT_TRUE(wait_until([&] { return status_text(v).empty(); }, 2000));
}

TEST_F(ShopsGui, AFailedDeletionShowsTheErrorInRedAndKeepsTheTab) {
  const int port = vantorel::testing::free_port();
  ShopOpsView* v = open({{"7701", {{"name", "锁住"}, {"port", port}}}});
  const fs::path locked = paths::BROWSER_DIR() / ("chrome-" + std::to_string(port)) / "Cookies";
  fs::create_directories(locked.parent_path());
  std::ofstream(locked) << "x";
  // Locked after the file is written, as an immutable file could no longer be filled.
  vt_test::UndeletableFile lock(locked);
  if (!lock.ok()) GTEST_SKIP() << "chattr +i is not available here";
  const auto yes = answer_next_box(QMessageBox::Yes);
  QMenu* menu = right_click(v, "锁住");
  ASSERT_NE(menu, nullptr);
  menu->actions()[0]->trigger();
  // The outcome is kept in a variable so that the lock is released before a failing ASSERT leaves
  // the test. rfind with position 0 is a prefix test: it matches at the very start or not at all.
  const bool shown = wait_until([&] { return status_text(v).rfind("删除出错: ", 0) == 0; }, 5000);
  lock.release();
  ASSERT_TRUE(shown) << status_text(v);
  EXPECT_EQ(status_color(v), QColor("red"));
  EXPECT_GE(v->tab_index("锁住"), 0);
  pump_for(600);
  EXPECT_EQ(status_text(v).rfind("删除出错: ", 0), 0u) << "no timer clears an error";
}

// GCC cannot see that a tab's task state is never null.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
TEST_F(ShopsGui, DeletingAShopWhoseTaskRunsCancelsTheTask) {
  // Browser steps without a browser: the login wait runs until it is stopped.
  shop_tab::Steps steps;
  steps.ensure_chrome = [](int, const std::string&, const std::string&) { return true; };
  steps.connect_to_page = [](CDPClient&, std::optional<std::string>) {};
  steps.ensure_logged_in = [](CDPClient&, const std::function<bool()>& stop) {
    // Up to 1000 rounds of 10 ms, about 10 s, which is longer than the 5 s waits below. A task
    // that ends sooner was therefore stopped through `stop`.
    for (int i = 0; i < 1000 && !(stop && stop()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return false;
  };
  steps.is_port_alive = [](int) { return false; };
  shop_tab::testing::set_steps(steps);

  ShopOpsView* v = open({{"9901", {{"name", "在跑"}, {"port", vantorel::testing::free_port()}}}});
  // A QPointer turns null when the refresh deletes the tab; a plain pointer would dangle in the
  // checks below.
  QPointer<ShopTab> t = v->tab("9901");
  ASSERT_TRUE(t);
  FeatureEntry entry;
  entry.key = "probe";
  entry.label = "试跑";
  entry.run_fn = [](CDPClient&, const Json&, const fs::path&, const Json&, const std::string&, const std::string&) {};
  // The parameter dialog is answered with an empty object, so no window stands between run_feature
  // and the running task.
  entry.params_dialog = vt_test::answer_at_once(
      [](QWidget*, const std::string&, const Json&) { return std::optional<Json>(Json::object()); });
  t->run_feature(entry);
  ASSERT_TRUE(wait_until([&] { return t && t->running(); }, 3000));

  const auto yes = answer_next_box(QMessageBox::Yes);
  QMenu* menu = right_click(v, "在跑");
  ASSERT_NE(menu, nullptr);
  menu->actions()[0]->trigger();
  ASSERT_TRUE(wait_until([&] { return yes->seen; }, 5000));
  ASSERT_TRUE(t);  // the tab goes only with the refresh after the worker
  // Read without pumping events first, since the next turn of the event loop may already delete
  // the tab.
  EXPECT_TRUE(t->cancelled());
  ASSERT_TRUE(wait_until([&] { return status_text(v) == "已删除 在跑"; }, 5000)) << status_text(v);
  EXPECT_LT(v->tab_index("在跑"), 0);
  pump_for(300);  // the task thread ends against a tab that is gone
  // Put back after the pump, because until then the task thread may still be inside the fake login
  // wait.
  shop_tab::testing::set_steps(std::nullopt);
}
#pragma GCC diagnostic pop

// ---------------------------------------------------------------- new version

TEST_F(ShopsGui, UpdateButtonForANewerVersionOnly) {
  vantorel::testing::VersionSite site;
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases{
      {200, R"({"version":"0.1.0.0"})", "有新版本 v0.1.0.0, 点击下载"},
      {200, R"({"version":1.2,"url":"https://cdn.example/v"})", "有新版本 v1.2, 点击下载"},
      {200, R"({"version":"0.1.0"})", std::nullopt},
      {200, R"(["0.2.0"])", std::nullopt},
      {200, "{broken", std::nullopt},
      {404, "", std::nullopt},
  };
  for (const auto& c : cases) {
    site.answer(c.status, c.body);
    // Counted before the App starts, so the wait below is met by this App's request and not by one
    // from an earlier case.
    const size_t asked = site.user_agents().size();
    app = std::make_unique<App>();
    ASSERT_TRUE(wait_until([&] { return site.user_agents().size() > asked; }, 5000));
    if (c.text) {
      // isHidden() tells whether the button itself was hidden, regardless of whether its window is
      // on screen; isVisible() would depend on both.
      ASSERT_TRUE(wait_until([&] { return !app->update_btn->isHidden(); }, 3000)) << c.body;
      EXPECT_EQ(app->update_btn->text().toStdString(), *c.text);
      EXPECT_GE(app->top_bar_layout->indexOf(app->update_btn), 0);
      EXPECT_GE(app->update_btn->minimumWidth(), 200);
    } else {
      // The request has arrived by now; this leaves time for the answer to be handled, so a button
      // that wrongly appears is caught.
      pump_for(300);
      EXPECT_TRUE(app->update_btn->isHidden()) << c.body;
    }
    app.reset();
  }

  // A press opens a web address only; anything else opens the download page.
  // A stand-in for the desktop's opener notes what it got.
  const fs::path bin = fs::temp_directory_path() / ("vt-opener-" + std::to_string(::getpid()));
  auto opener = std::make_unique<vt_test::OpenerStandIn>(bin);
  if (!opener->works()) GTEST_SKIP() << vt_test::OpenerStandIn::WHY_NOT;
  // An https address is opened as given. The file: address is replaced by the site's own download
  // page.
  const std::vector<std::pair<std::string, std::string>> presses{
      {R"({"version":"0.2.0","url":"https://cdn.example/v2.zip"})", "https://cdn.example/v2.zip"},
      {R"({"version":"0.2.0","url":"file:///bin/sh"})", site.origin() + "/download/"},
  };
  for (const auto& [body, opened] : presses) {
    // Without this the note of the previous press would satisfy the wait at once, and the old
    // address would be compared.
    fs::remove(opener->note());
    site.answer(200, body);
    app = std::make_unique<App>();
    ASSERT_TRUE(wait_until([&] { return !app->update_btn->isHidden(); }, 5000)) << body;
    app->update_btn->click();
    EXPECT_TRUE(wait_until([&] { return fs::exists(opener->note()); }, 5000)) << body;
    EXPECT_EQ(opener->opened(), opened) << body;
    app.reset();
  }
  opener.reset();
  fs::remove_all(bin);
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come first. Except on Windows, the first run replaces the process through execv and
  // starts main again, so anything set up earlier would be lost without its clean-up. It also
  // needs argv untouched, because QApplication and InitGoogleTest take their own options out of
  // it.
  shops_test::run_in_own_port_range(argv);
  // The tests write and delete shop configs and browser profiles, so the private home must be in
  // place before anything looks up a path.
  vt_test::make_private_home();
  QApplication qapp(argc, argv);
  app::apply_theme();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
