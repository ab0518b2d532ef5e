// The main window, the shop view and tabs, and the task runner, driven with
// feature entries of the tests' own and browser steps that need no browser.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QFontDatabase>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include "support/test_util.h"
#include "app/dialog_test_env.h"
#include "app/app.h"
#include "app/features.h"
#include "app/limitsales_dialog.h"
#include "app/shop_tab.h"
#include "app/shop_view.h"
#include "app/ui_utils.h"
#include "core/page_call.h"
#include "core/paths.h"
#include "core/shop_config.h"
#include "platform/platform.h"
#include "settings.h"
#include "shell_test_env.h"
#include "support/opener_standin.h"
#include "util/console.h"

using namespace vantorel;

using vt_test::pump_for;
using vt_test::wait_until;

namespace {

// Runs the real main window, shop tabs and task threads on scripted browser steps, so that a
// feature goes its whole way (dialog, registry, browser start, connect, login, run function,
// closing line) without a browser. The Window fixture writes a registry of two shops, installs a
// FakeBrowser's steps and builds the App; the tests press buttons and pump the event loop until
// the tab is idle again. Task threads and the GUI thread meet in atomics and in each tab's log
// queue, which text_of drains before reading. main fills this folder path before anything else.
std::filesystem::path g_home;

// Waits on a task thread (not the GUI thread) for `flag`.
bool task_wait(const std::atomic<bool>& flag, int ms = 10000) {
  // Counts naps instead of reading a clock: 10000 / 5 gives 2000 naps of 5 ms, so at least ten
  // seconds. The bound keeps a failed test from holding its task thread forever, and the final
  // load still catches a flag set during the last nap.
  for (int i = 0; i < ms / 5 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return flag.load();
}

// The switches are atomics because the test sets them on the GUI thread while task and probe
// threads read them. The steps capture `this`, so the object has to outlive the threads that use
// them; the fixture declares it before the App for that reason.
struct FakeBrowser {
  std::atomic<bool> chrome_ok{true};
  std::atomic<bool> login_ok{true};
  std::atomic<bool> alive{false};
  std::atomic<bool> fail_keyword_connect{false};
  std::atomic<bool> login_waits_for_stop{false};   // polls the stop check like the real wait
  std::atomic<bool> login_waits_for_release{false};
  std::atomic<bool> login_release{false};
  std::atomic<bool> login_entered{false};
  std::mutex mu;
  // One item for each connect attempt, nullopt when no keyword was given. Guarded by `mu`.
  std::vector<std::optional<std::string>> keywords;

  shop_tab::Steps steps() {
    shop_tab::Steps s;
    s.ensure_chrome = [this](int port, const std::string&, const std::string&) {
      // Printed on the task's thread, so the line lands in that shop's log; the port in it tells
      // the shops apart.
      println("  启动 Chrome " + std::to_string(port));
      return chrome_ok.load();
    };
    s.connect_to_page = [this](CDPClient&, std::optional<std::string> kw) {
      {
        std::lock_guard<std::mutex> g(mu);
        // Noted before the throw below, so that a failed attempt is listed too.
        keywords.push_back(kw);
      }
      // Only a connect with a keyword fails; a retry without one goes through.
      if (kw && fail_keyword_connect) throw std::runtime_error("no page");
    };
    s.ensure_logged_in = [this](CDPClient&, const std::function<bool()>& stop) {
      // Set before either wait, so a test that sees it knows the login step has been reached and
      // can cancel there.
      login_entered = true;
      if (login_waits_for_stop) {
        // 2000 rounds of 5 ms end the wait after about ten seconds even when no stop comes. Both
        // ways out report no login.
        for (int i = 0; i < 2000; ++i) {
          if (stop()) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
      }
      // Unlike the branch above, this wait does not ask `stop`, so a cancel that comes meanwhile
      // goes unnoticed by the login step.
      if (login_waits_for_release) task_wait(login_release);
      return login_ok.load();
    };
    s.is_port_alive = [this](int) { return alive.load(); };
    return s;
  }
};

using RunFn = decltype(FeatureEntry::run_fn);

FeatureEntry entry(std::string label, RunFn run) {
  FeatureEntry e;
  // Has to come before the label is moved away in the next line.
  e.key = "test_" + label;
  e.label = std::move(label);
  e.run_fn = std::move(run);
  // The dialog answers within the click itself, so a press goes straight on to the task start.
  e.params_dialog = vt_test::answer_at_once([](QWidget*, const std::string&, const Json&) -> std::optional<Json> {
    return Json{{"answer", 42}};
  });
  return e;
}

// Empties the queue by hand and so does not depend on the log timer. It writes to a widget and
// therefore belongs on the GUI thread.
std::string text_of(ShopTab* t) {
  t->drain_log();
  return t->log_text->toPlainText().toStdString();
}

// Looks at the buttons as well as at the thread: a task counts as over only when the tab can be
// used again, with cancel off and every feature button on.
bool idle(ShopTab* t) {
  return !t->running() && t->cancel_btn && !t->cancel_btn->isEnabled() &&
         std::all_of(t->feat_buttons.begin(), t->feat_buttons.end(), [](QPushButton* b) { return b->isEnabled(); });
}

// Moves on by one character after a hit, so overlapping hits count: "aa" is found twice in "aaa".
size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Ports 1 and 2 serve as marks only: the scripted steps print or compare them and open nothing.
const Json TWO_SHOPS = {{"1001", {{"name", "测试店A"}, {"port", 1}}}, {"2002", {{"name", "测试店B"}, {"port", 2}}}};

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry, the steps and the screen size have to be in place before the App is built,
    // because its tabs, their first status probe and the window's placement come from them.
    vt_test::write_registry(TWO_SHOPS);
    shop_tab::testing::set_steps(browser.steps());
    ui_utils::testing::set_screen_size(QSize(1920, 1080));
    app = std::make_unique<App>();
  }
  void TearDown() override {
    // Only tabs from make_tab are listed in `own`. Their tasks still use the scripted steps, so
    // these must not be withdrawn before the threads have ended.
    for (ShopTab* t : own) wait_until([&] { return !t->running(); }, 15000);
    // Lets updates the tasks posted at their end arrive while the tabs still exist.
    pump_for(20);
    // The tabs hold a plain pointer to the App and are owned by their frames, so the frames go
    // first.
    frames.clear();
    app.reset();
    // Steps and screen size are global to the process; left in place, they would reach tests that
    // do not use this fixture.
    shop_tab::testing::set_steps(std::nullopt);
    ui_utils::testing::set_screen_size(std::nullopt);
  }
  // A tab of a registered shop with the test's own feature table.
  ShopTab* make_tab(const std::string& key, std::vector<FeatureEntry> features) {
    // The frame is the tab's Qt parent and so its owner. Holding frames by pointer keeps their
    // addresses when the vector grows.
    frames.push_back(std::make_unique<QWidget>());
    // A key outside TWO_SHOPS plays a shop that was deleted after its tab was built: the tab has a
    // record, the registry has none.
    Json rec = TWO_SHOPS.contains(key) ? TWO_SHOPS[key] : Json{{"name", "已删店"}, {"port", 3}};
    auto* t = new ShopTab(frames.back().get(), key, rec, app.get(), std::move(features));
    own.push_back(t);
    return t;
  }

  FakeBrowser browser;
  std::unique_ptr<App> app;
  std::vector<std::unique_ptr<QWidget>> frames;
  std::vector<ShopTab*> own;
};

}  // namespace

// ---- main window ----

TEST(MainWindow, SizeAndPlaceFollowTheScreen) {
  vt_test::write_registry(Json::object());
  // The asked width is centred: (1366 - 1100) / 2 = 133 and (1024 - 870) / 2 = 77. In the last row
  // 870 is below the minimum of 900, so the window ends up 900 wide but keeps the x of 77 that was
  // worked out from 870.
  struct Case {
    QSize screen, asked;
    QPoint pos;
  } cases[] = {
      {{1920, 1080}, {1100, 760}, {410, 140}},
      {{1366, 768}, {1100, 629}, {133, 39}},
      {{1280, 720}, {1088, 590}, {96, 30}},
      {{1024, 768}, {870, 629}, {77, 39}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(App::initial_size(c.screen), c.asked);
    ui_utils::testing::set_screen_size(c.screen);
    App w;
    EXPECT_EQ(w.pos(), c.pos) << c.screen.width();
    // The minimum comes after the placement and may enlarge it.
    EXPECT_EQ(w.size(), c.asked.expandedTo(QSize(900, 560))) << c.screen.width();
    EXPECT_EQ(w.minimumSize(), QSize(900, 560));
    EXPECT_EQ(w.windowTitle().toStdString(), "Vantorel - 抖店活动批量报名 / 单品直降  v0.1.0");
    EXPECT_TRUE(w.update_btn->isHidden());
  }
  ui_utils::testing::set_screen_size(std::nullopt);
}

TEST_F(Window, IconIsSetAfterItsDelay) {
  // Holds only as long as nothing has pumped events since SetUp, since the icon is set later from
  // the event loop.
  EXPECT_TRUE(app->windowIcon().isNull());
  ASSERT_TRUE(wait_until([&] { return !app->windowIcon().isNull(); }, 3000));
}

TEST_F(Window, UiNeverRunsInlineAndDropsEverythingOnceClosing) {
  std::atomic<int> ran{0};
  app->ui([&] { ++ran; });
  // The call came from the GUI thread itself, and even there the work has to wait for the event
  // loop.
  EXPECT_EQ(ran.load(), 0) << "ran inside ui";
  ASSERT_TRUE(wait_until([&] { return ran.load() == 1; }));
  // The GUI thread is blocked in join here, so a `ui` that waited for its work to be done would
  // hang both threads.
  std::thread([&] { app->ui([&] { ++ran; }); }).join();
  ASSERT_TRUE(wait_until([&] { return ran.load() == 2; }));

  // The amounts tell the culprit: 102 would mean that the queued call ran after the close, 1002 or
  // more that a call made after it was let through.
  app->ui([&] { ran += 100; });  // queued, not yet run when the close comes
  app->_on_close();
  EXPECT_TRUE(app->closing());
  EXPECT_FALSE(app->isVisible());
  app->ui([&] { ran += 1000; });
  std::thread([&] { app->ui([&] { ran += 1000; }); }).join();
  pump_for(150);
  EXPECT_EQ(ran.load(), 2);
}

TEST_F(Window, CloseCancelsRunningTasksWithoutWaiting) {
  std::atomic<bool> saw_cancel{false}, started{false};
  ShopTab* t = app->shop_ops->tab("1001");
  ASSERT_NE(t, nullptr);
  // The run ends only through the client's flag, so reaching the end proves that the close passed
  // the cancel on.
  t->run_feature(entry("长任务", [&](CDPClient& cdp, auto&&...) {
    started = true;
    while (!cdp.cancelled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    saw_cancel = true;
  }));
  ASSERT_TRUE(wait_until([&] { return started.load() && t->current_cdp() != nullptr; }));
  app->show();
  app->close();  // the close request, as from the close box
  // Checked without pumping in between: closing hides the window and marks the task at once, while
  // the task itself ends later on its own thread.
  EXPECT_TRUE(app->closing());
  EXPECT_FALSE(app->isVisible());
  EXPECT_TRUE(t->cancelled());
  ASSERT_TRUE(wait_until([&] { return saw_cancel.load(); }));
  wait_until([&] { return !t->running(); });
  EXPECT_NE(text_of(t).find("\n⛔ 用户取消, 中断中...\n"), std::string::npos);
}

TEST_F(Window, LogTickMovesChunksInOneInsertionAndTrims) {
  ShopTab* t = app->shop_ops->tab("2002");
  ASSERT_NE(t, nullptr);
  int insertions = 0;
  // Only changes that add text are counted, so the removal of old lines does not disturb the
  // number.
  QObject::connect(t->log_text->document(), &QTextDocument::contentsChange,
                   [&](int, int, int added) { insertions += added > 0 ? 1 : 0; });
  // Three chunks are queued before a tick can run; they have to arrive joined, as one insertion.
  t->log_queue->put("abc");
  t->log_queue->put("\n");
  t->log_queue->put("def");
  ASSERT_TRUE(wait_until([&] { return !t->log_text->toPlainText().isEmpty(); }));
  EXPECT_EQ(t->log_text->toPlainText(), "abc\ndef");
  EXPECT_EQ(insertions, 1);

  // Queued text survives a clear and arrives at the next tick.
  t->log_queue->put("q\n");
  // Clears what is shown, not what is queued.
  t->clear_log();
  EXPECT_EQ(t->log_text->toPlainText(), "");
  ASSERT_TRUE(wait_until([&] { return t->log_text->toPlainText() == "q\n"; }));

  t->clear_log();
  insertions = 0;
  for (int i = 1; i <= 2100; ++i) t->log_queue->put("L" + std::to_string(i) + "\n");
  ASSERT_TRUE(wait_until([&] { return !t->log_text->toPlainText().isEmpty(); }));
  EXPECT_EQ(insertions, 1);
  // 2100 lines with a line break each make 2101 blocks, the last one empty. Trimmed to 2001, the
  // first 100 are gone, so the log starts at L101 and still ends with L2100.
  EXPECT_EQ(t->log_text->document()->blockCount(), 2001);
  EXPECT_EQ(t->log_text->document()->firstBlock().text(), "L101");
  EXPECT_TRUE(t->log_text->toPlainText().endsWith("L2100\n"));

  // An idle tick changes nothing.
  insertions = 0;
  pump_for(250);
  EXPECT_EQ(insertions, 0);
}

// ---- shop view ----

TEST_F(Window, ViewHasOneTabPerShopInRegistryOrder) {
  EXPECT_EQ(app->shop_ops->tab_titles(), (std::vector<std::string>{"测试店A", "测试店B"}));
  ASSERT_EQ(app->shop_ops->tabs.size(), 2u);
  EXPECT_EQ(app->shop_ops->tabs[0].first, "1001");
  EXPECT_EQ(app->shop_ops->tab("1001")->_tab_title, "测试店A");
  EXPECT_EQ(app->shop_ops->tab("1001")->key_label->text().toStdString(), "  店铺ID 1001");
  // The product's table gives every shop its buttons, in table order.
  const auto& buttons = app->shop_ops->tab("2002")->feat_buttons;
  // Tabs that the App builds itself take the product's table, unlike those of make_tab. The sizes
  // are asserted first because the loop indexes both lists.
  ASSERT_EQ(buttons.size(), FEATURES().size());
  for (size_t i = 0; i < buttons.size(); ++i) EXPECT_EQ(buttons[i]->text().toStdString(), FEATURES()[i].label);
}

TEST_F(Window, RefreshAddsRemovesAndKeepsTabsAndShowsThePlaceholder) {
  ShopOpsView* v = app->shop_ops;
  ShopTab* a = v->tab("1001");
  a->log("kept\n");
  a->drain_log();

  Json shops = TWO_SHOPS;
  shops["77"] = {{"name", "测试店A"}, {"port", 5}};          // same name, short key
  shops["123456789"] = {{"name", "测试店A"}, {"port", 6}};   // same name again
  vt_test::write_registry(shops);
  v->refresh_all();
  // Compares the pointer: a rebuilt tab would have lost its log and any task it was running.
  EXPECT_EQ(v->tab("1001"), a) << "an existing tab is not rebuilt";
  EXPECT_EQ(a->log_text->toPlainText(), "kept\n");
  // The first shop keeps the plain name; later ones with the same name get their key added. A
  // short key stands whole (77), a long one is cut to its last four digits, so 123456789 gives
  // 6789.
  EXPECT_EQ(v->tab_titles(), (std::vector<std::string>{"测试店A", "测试店B", "测试店A (77)", "测试店A (6789)"}));

  vt_test::write_registry({{"2002", TWO_SHOPS["2002"]}});
  v->refresh_all();
  EXPECT_EQ(v->tab_titles(), (std::vector<std::string>{"测试店B"}));
  // `a` is not used from here on, since its tab has left the view.
  EXPECT_EQ(v->tab("1001"), nullptr);

  vt_test::write_registry(Json::object());
  v->refresh_all();
  EXPECT_EQ(v->tab_titles(), std::vector<std::string>{PLACEHOLDER_TITLE});
  EXPECT_TRUE(v->tabs.empty());
  auto labels = v->tabview->widget(0)->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 1);
  EXPECT_EQ(labels[0]->text().toStdString(), "还没有店铺. 点右上「+ 添加店铺」, 在弹出的浏览器里扫码登录抖店");
  // A second refresh with no shops must not add another placeholder.
  v->refresh_all();
  EXPECT_EQ(v->tab_titles(), std::vector<std::string>{PLACEHOLDER_TITLE});

  vt_test::write_registry(TWO_SHOPS);
  v->refresh_all();
  EXPECT_EQ(v->tab_titles(), (std::vector<std::string>{"测试店A", "测试店B"}));
}

TEST_F(Window, StatusProbeShowsTheBrowserState) {
  ShopTab* t = app->shop_ops->tab("1001");
  // The first probe starts with the window and finds the fake browser off.
  ASSERT_TRUE(wait_until([&] { return t->status_label->text().toStdString() == "○ 浏览器未启动 (点功能会自动打开)"; }));
  browser.alive = true;
  t->refresh_status();
  // The interim text is set inside the call; the answer comes later through the event loop.
  EXPECT_EQ(t->status_label->text().toStdString(), "○ 检测中…");
  ASSERT_TRUE(wait_until([&] { return t->status_label->text().toStdString() == "● 浏览器在线"; }));
}

TEST_F(Window, FeatureButtonsFollowTheTable) {
  // Two Latin letters and four Chinese characters both stay at the floor of 90; six characters
  // need 114.
  EXPECT_EQ(ShopTab::feature_button_width("ab"), 90);
  EXPECT_EQ(ShopTab::feature_button_width("单品直降"), 90);
  EXPECT_EQ(ShopTab::feature_button_width("活动批量报名"), 114);
  // The entries have no run function, which does no harm as long as their buttons are not pressed.
  ShopTab* t = make_tab("1001", {entry("活动批量报名", nullptr), entry("单品直降", nullptr)});
  ASSERT_EQ(t->feat_buttons.size(), 2u);
  EXPECT_EQ(t->feat_buttons[0]->text().toStdString(), "活动批量报名");
  EXPECT_EQ(t->feat_buttons[0]->minimumWidth(), 114);
  EXPECT_EQ(t->feat_buttons[1]->text().toStdString(), "单品直降");
  EXPECT_FALSE(t->cancel_btn->isEnabled());
  EXPECT_TRUE(t->feat_buttons[0]->isEnabled());
}

TEST_F(Window, OpenFolderMakesTheFolderOfTheTabsOwnRecordAndOpensIt) {
  // A stand-in for the desktop's opener notes what it got.
  auto opener = std::make_unique<vt_test::OpenerStandIn>(g_home);
  if (!opener->works()) GTEST_SKIP() << vt_test::OpenerStandIn::WHY_NOT;
  ShopTab* t = app->shop_ops->tab("1001");
  ASSERT_NE(t, nullptr);
  // A shop of its own name gets the plain folder, made when the button is pressed.
  const std::filesystem::path expected = vantorel::paths::output_root() / vantorel::platform::path_from_utf8("测试店A");
  // Removed first, so that finding the folder later shows that the press created it.
  std::filesystem::remove_all(expected);
  // Renamed in the registry since the tab was built: the tab keeps its record.
  Json renamed = TWO_SHOPS;
  renamed["1001"]["name"] = "改名店";
  vt_test::write_registry(renamed);
  t->open_dir_btn->click();
  // The opener writes its note in its own time, so the file is waited for and not expected right
  // after the click.
  const bool opened = wait_until([&] { return std::filesystem::exists(opener->note()); });
  const std::string got = opener->opened();
  opener.reset();
  ASSERT_TRUE(opened);
  // The opener gets an absolute path, whereas output_root may be relative, hence the conversion.
  EXPECT_EQ(vantorel::platform::path_from_utf8(got), std::filesystem::absolute(expected));
  EXPECT_TRUE(std::filesystem::is_directory(expected));
  EXPECT_FALSE(std::filesystem::exists(expected.parent_path() / "改名店"));
  EXPECT_EQ(text_of(t), "") << "nothing is logged";
}

// ---- task runner ----

TEST_F(Window, FeatureRunGoesBusyPrintsBannerRunsAndComesBack) {
  std::atomic<bool> started{false}, release{false};
  Json got_params, got_defaults;
  std::filesystem::path got_dir;
  std::string got_key, got_name;
  ShopTab* t = nullptr;
  // The run stores what it was given without a lock. That works because the test reads these
  // variables only after the tab is idle, when the thread is done with them.
  FeatureEntry e = entry("测试功能", [&](CDPClient& cdp, const Json& defaults, const std::filesystem::path& dir,
                                       const Json& params, const std::string& key, const std::string& name) {
    got_params = params;
    got_defaults = defaults;
    got_dir = dir;
    got_key = key;
    got_name = name;
    EXPECT_FALSE(cdp.cancelled.load());
    println("  运行中");
    started = true;
    task_wait(release);
  });
  Json dialog_defaults;
  QWidget* dialog_parent = nullptr;
  e.params_dialog = vt_test::answer_at_once([&](QWidget* parent, const std::string& key, const Json& defaults) -> std::optional<Json> {
    dialog_parent = parent;
    dialog_defaults = defaults;
    EXPECT_EQ(key, "1001");
    return Json{{"answer", 42}};
  });
  t = make_tab("1001", {e});
  t->feat_buttons[0]->click();
  ASSERT_TRUE(wait_until([&] { return started.load(); }));
  // The dialog hangs on the main window and not on the tab's own frame.
  EXPECT_EQ(dialog_parent, app.get());
  EXPECT_TRUE(dialog_defaults.contains("chrome_exe"));
  // The run is held by `release`, so the busy state can be looked at without a race.
  EXPECT_TRUE(t->running());
  EXPECT_FALSE(t->feat_buttons[0]->isEnabled());
  EXPECT_TRUE(t->cancel_btn->isEnabled());
  EXPECT_NE(t->current_cdp(), nullptr);
  release = true;
  ASSERT_TRUE(wait_until([&] { return idle(t); }));
  EXPECT_EQ(t->current_cdp(), nullptr);

  EXPECT_EQ(got_params, (Json{{"answer", 42}}));
  // The defaults reach the run with the values of the program's defaults file, while the dialog's
  // record comes as a separate argument.
  EXPECT_EQ(got_defaults.value("port_range_start", 0), 9600);
  EXPECT_EQ(got_key, "1001");
  EXPECT_EQ(got_name, "测试店A");
  EXPECT_EQ(got_dir, vantorel::shop_config::shop_out_dir("1001", "测试店A"));
  EXPECT_TRUE(std::filesystem::is_directory(got_dir));

  const std::string log = text_of(t);
  const std::string rule(60, '=');
  // Anchored at the start: the log opens with an empty line, a rule of 60 signs, the time and
  // label, and a second rule.
  const std::regex banner("^\n" + rule + "\n\\[\\d\\d:\\d\\d:\\d\\d\\] 开始: 测试功能\n" + rule + "\n");
  EXPECT_TRUE(std::regex_search(log, banner)) << log;
  const std::string done = "\n✅ 完成: 测试功能  (表格和回执在: " + got_dir.string() + ")\n\n";
  // A piece that is missing gives npos, the largest size_t, and so breaks the chain of comparisons
  // below. Only p_done, the last link, needs a check of its own.
  const size_t p_shop = log.find("店铺: 测试店A\n"), p_chrome = log.find("  启动 Chrome 1\n"),
               p_run = log.find("  运行中\n"), p_done = log.find(done);
  ASSERT_NE(p_done, std::string::npos) << log;
  EXPECT_LT(p_shop, p_chrome);
  EXPECT_LT(p_chrome, p_run);
  EXPECT_LT(p_run, p_done);
  // Nothing may follow the closing line.
  EXPECT_EQ(p_done + done.size(), log.size());
}

TEST_F(Window, CancelDuringTheRunEndsAsCancelledAndTheNextRunStartsClean) {
  std::atomic<bool> started{false};
  std::atomic<int> runs{0};
  ShopTab* t = make_tab("1001", {entry("测试功能", [&](CDPClient& cdp, auto&&...) {
                          // The same entry serves both runs: the first waits for the cancel, the
                          // second returns at once and can complete.
                          if (runs++ > 0) return;  // the second run just ends
                          started = true;
                          while (!cdp.cancelled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                          cdp.evaluate("1");  // a cancelled client refuses: CDPCancelled
                          ADD_FAILURE() << "evaluate on a cancelled client returned";
                        })});
  t->feat_buttons[0]->click();
  ASSERT_TRUE(wait_until([&] { return started.load() && t->current_cdp() != nullptr; }));
  t->cancel_btn->click();
  EXPECT_TRUE(t->cancelled());
  // The notice is written by the press, before the task has reacted.
  EXPECT_NE(text_of(t).find("\n⛔ 用户取消, 中断中...\n"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return idle(t); }));
  std::string log = text_of(t);
  // The refused call leaves the run as an exception, which the runner reports as a cancel and not
  // as an error.
  EXPECT_TRUE(log.ends_with("\n⛔ 已取消 (任务被中断)\n")) << log;
  EXPECT_EQ(log.find("✅ 完成"), std::string::npos);
  EXPECT_TRUE(t->cancelled()) << "stays set until the next start";
  t->cancel_task();  // nothing runs: no line
  // Still one notice, the one from the first press.
  EXPECT_EQ(count(text_of(t), "用户取消"), 1u);

  t->feat_buttons[0]->click();
  // The flag is cleared inside the click, so a cancel of the last run cannot stop the new one.
  EXPECT_FALSE(t->cancelled());
  ASSERT_TRUE(wait_until([&] { return idle(t) && text_of(t).find("✅ 完成") != std::string::npos; }));
}

TEST_F(Window, AfterACancelAnErrorCountsAsCancelledAndAReturnSaysSo) {
  std::atomic<bool> started{false};
  auto until_cancelled = [](CDPClient& cdp) {
    while (!cdp.cancelled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  ShopTab* t = make_tab("1001", {entry("测试功能",
                                       [&](CDPClient& cdp, auto&&...) {
                                         started = true;
                                         until_cancelled(cdp);
                                         // The sort of error a closing connection raises. Since a
                                         // cancel came before it, its text must not show in the
                                         // log.
                                         throw std::runtime_error("websocket closed");
                                       }),
                                 entry("乖功能", [&](CDPClient& cdp, auto&&...) {
                                   started = true;
                                   until_cancelled(cdp);  // and then returns normally
                                 })});
  // run_feature takes an entry that is not in the tab's table. The missing function is reported as
  // an ordinary error, and the tab is usable afterwards.
  t->run_feature(entry("x", nullptr));  // an entry without run function fails cleanly
  ASSERT_TRUE(wait_until([&] { return idle(t); }));
  EXPECT_NE(text_of(t).find("\n❌ 出错: no run function\n"), std::string::npos);
  t->feat_buttons[0]->click();
  ASSERT_TRUE(wait_until([&] { return started.load() && t->current_cdp() != nullptr; }));
  t->cancel_task();
  ASSERT_TRUE(wait_until([&] { return idle(t); }));
  const std::string log = text_of(t);
  EXPECT_TRUE(log.ends_with("\n⛔ 已取消 (任务被中断)\n")) << log;
  EXPECT_EQ(log.find("websocket closed"), std::string::npos);

  // A run that returns after a late cancel still says how it ended.
  t->clear_log();
  // Still true from the first run; without the reset the wait below would not wait for the second
  // run to begin.
  started = false;
  t->feat_buttons[1]->click();
  ASSERT_TRUE(wait_until([&] { return started.load() && t->current_cdp() != nullptr; }));
  t->cancel_task();
  ASSERT_TRUE(wait_until([&] { return idle(t); }));
  const std::string late = text_of(t);
  // The log was cleared before this run, and it ends with the cancel notice followed directly by
  // the cancelled line. Returning normally does not turn a cancelled run into a completed one.
  EXPECT_TRUE(late.ends_with("\n⛔ 用户取消, 中断中...\n\n⛔ 已取消 (任务被中断)\n")) << late;
  EXPECT_EQ(late.find("✅ 完成"), std::string::npos) << late;
}

TEST_F(Window, ARunThatRaisesPrintsTheErrorText) {
  ShopTab* t = make_tab("1001", {entry("测试功能", [&](auto&&...) -> void {
                          println("  第一步");
                          throw std::runtime_error("trigger_export code=1 msg=坏了");
                        })});
  t->feat_buttons[0]->click();
  ASSERT_TRUE(wait_until([&] { return idle(t); }));
  const std::string log = text_of(t);
  // The exception's text is shown as it is, after whatever the run had already printed.
  EXPECT_TRUE(log.ends_with("  第一步\n\n❌ 出错: trigger_export code=1 msg=坏了\n")) << log;
  EXPECT_EQ(log.find("✅"), std::string::npos);
}

// A run stopped by a lost login or a closed browser ends red with the
// stop's own text, after the run's own line on what to do: never as a cancel.
TEST_F(Window, ARunStoppedByItsLoginOrBrowserEndsAsAnErrorNotAsCancelled) {
  struct Case {
    const char* name;
    std::function<void()> stop;
    std::string text;
  };
  const page_call::LoginGone login("登录已失效 (code=10008 msg=登录过期)");
  const Case cases[] = {
      {"login lost", [&] {
         // The run prints its own advice first and then throws; the runner adds the red line below
         // it.
         println(page_call::login_stop_line(login));
         throw login;
       }, "登录已失效 (code=10008 msg=登录过期)"},
      {"browser closed", [] {
         println("⛔ 浏览器被关掉了, 已停止 (还没动抖店)");
         throw page_call::BrowserGone("浏览器被关掉了 (端口 1 没有回应)");
       }, "浏览器被关掉了 (端口 1 没有回应)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tab for each case, so that its log holds only this run. The lambda refers to `c`,
    // which lives on because the loop waits for idle before moving on.
    ShopTab* t = make_tab("1001", {entry("测试功能", [&](auto&&...) { c.stop(); })});
    t->feat_buttons[0]->click();
    ASSERT_TRUE(wait_until([&] { return idle(t); }));
    const std::string log = text_of(t);
    EXPECT_TRUE(log.ends_with("\n❌ 出错: " + c.text + "\n")) << log;
    EXPECT_EQ(log.find("已取消"), std::string::npos) << log;
    EXPECT_EQ(log.find("✅ 完成"), std::string::npos) << log;
    // These stops come from the run itself, so the tab's cancel flag has to stay clear.
    EXPECT_FALSE(t->cancelled());
  }
}

TEST_F(Window, ACancelledOrFailingDialogStartsNoTask) {
  std::atomic<int> runs{0};
  FeatureEntry e = entry("测试功能", [&](auto&&...) { ++runs; });
  // nullopt is the dialog's "cancelled". The two entries copied from this one replace only the
  // dialog and share the run counter.
  e.params_dialog = vt_test::answer_at_once([](QWidget*, const std::string&, const Json&) -> std::optional<Json> { return std::nullopt; });
  FeatureEntry bad = e;
  bad.params_dialog = vt_test::answer_at_once([](QWidget*, const std::string&, const Json&) -> std::optional<Json> {
    // Comes out of the opening call itself; the tab has to catch it, log it and turn its buttons
    // on again.
    throw std::runtime_error("弹窗坏了");
  });
  FeatureEntry empty = e;
  empty.params_dialog = vt_test::answer_at_once([](QWidget*, const std::string&, const Json&) -> std::optional<Json> {
    return Json::object();
  });
  ShopTab* t = make_tab("1001", {e, bad, empty});
  t->feat_buttons[0]->click();
  EXPECT_FALSE(t->running());
  EXPECT_TRUE(idle(t));
  EXPECT_EQ(text_of(t), "\n（取消，未开始: 测试功能）\n");
  t->clear_log();
  t->feat_buttons[1]->click();
  EXPECT_EQ(text_of(t), "\n⚠️ 参数弹窗异常: 弹窗坏了\n");
  // Gives a task started by mistake the time to show up in `runs`.
  pump_for(50);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_TRUE(idle(t));

  // An empty object is an answer and only nullopt means cancelled, so testing the record for
  // emptiness would be wrong here.
  t->feat_buttons[2]->click();  // an empty record still starts the task
  ASSERT_TRUE(wait_until([&] { return runs.load() == 1 && idle(t); }));
}

TEST_F(Window, OneDialogAndOneTaskPerShop) {
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  int dialogs = 0;
  // Declared ahead because the dialog's lambda needs the tab, which in turn is built from the
  // entry; it is filled in before the first press.
  ShopTab* t = nullptr;
  FeatureEntry e = entry("测试功能", [&](auto&&...) {
    ++runs;
    task_wait(release);
  });
  e.params_dialog = vt_test::answer_at_once([&](QWidget*, const std::string&, const Json&) -> std::optional<Json> {
    ++dialogs;
    EXPECT_FALSE(t->feat_buttons[0]->isEnabled()) << "buttons stay off while the dialog is open";
    // Were this nested press let through, it would open a dialog within the dialog, and `dialogs`
    // would go past 1.
    t->run_feature(t->feat_buttons.empty() ? FeatureEntry{} : e);  // a second press meanwhile
    return Json{{"k", 1}};
  });
  t = make_tab("1001", {e});
  t->feat_buttons[0]->click();
  EXPECT_EQ(dialogs, 1);
  ASSERT_TRUE(wait_until([&] { return runs.load() == 1; }));
  // Called for its draining only: lines still queued would survive clear_log and spoil the
  // comparison below.
  text_of(t);
  t->clear_log();
  // The first run is held by `release`, so this press is answered with the notice and opens no
  // dialog.
  t->run_feature(e);  // busy
  EXPECT_EQ(text_of(t), "\n⚠️ 本店已有任务在跑, 等它跑完\n");
  EXPECT_EQ(dialogs, 1);
  EXPECT_TRUE(t->running());
  release = true;
  ASSERT_TRUE(wait_until([&] { return idle(t); }));
  EXPECT_EQ(runs.load(), 1);
}

// GCC cannot see that a dialog the test holds is checked before use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
// Two shops' parameter dialogs open at once: confirming the first starts its
// task while the second is still open. Driven from a timer that waits on
// what it can see, so that a dialog waiting in an event loop of its own (it
// held the first shop's start until the second dialog closed) fails here
// instead of hanging: each press is posted on a timer of its own, so the
// driver still runs inside such a loop, and it gives up on the second dialog
// once the first shop's task has not started in time.
TEST_F(Window, OneShopsOpenDialogNeverHoldsAnothersTaskStart) {
  auto it = std::find_if(FEATURES().begin(), FEATURES().end(), [](const FeatureEntry& f) { return f.key == "limitsales"; });
  ASSERT_NE(it, FEATURES().end());
  std::atomic<int> runs_a{0}, runs_b{0};
  std::atomic<bool> release{false};
  // The product's entry with its real dialog; only the run functions are replaced, so that no
  // browser work starts.
  FeatureEntry fa = *it, fb = *it;
  fa.run_fn = [&](auto&&...) {
    ++runs_a;
    task_wait(release);
  };
  fb.run_fn = [&](auto&&...) { ++runs_b; };
  ShopTab* a = make_tab("1001", {fa});
  ShopTab* b = make_tab("2002", {fb});

  auto open_dialogs = [] {
    std::vector<LimitsalesDialog*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = dynamic_cast<LimitsalesDialog*>(w); d && d->isVisible()) out.push_back(d);
    return out;
  };
  // Each becomes null by itself when its dialog is deleted, so the driver can ask about a window
  // that may be gone.
  QPointer<LimitsalesDialog> dialog_a, dialog_b;
  bool a_started_while_b_open = false, done = false;
  QElapsedTimer since_confirm;
  // Each step moves on only after seeing the effect of the one before it, not after a fixed delay.
  enum { OPEN_A, OPEN_B, CONFIRM_A, WATCH } step = OPEN_A;
  QTimer driver;
  QObject::connect(&driver, &QTimer::timeout, [&] {
    switch (step) {
      case OPEN_A:
        // Moved on before the press is posted, so that a tick arriving while the dialog opens
        // cannot press again.
        step = OPEN_B;
        // With `a` as its context the press is dropped if the tab goes first.
        QTimer::singleShot(0, a, [a] { a->feat_buttons[0]->click(); });
        return;
      case OPEN_B:
        // Exactly one visible dialog at this point has to be the first shop's, since the second
        // button has not been pressed yet.
        if (auto d = open_dialogs(); d.size() == 1) {
          dialog_a = d[0];
          step = CONFIRM_A;
          QTimer::singleShot(0, b, [b] { b->feat_buttons[0]->click(); });
        }
        return;
      case CONFIRM_A:
        // Whatever is open besides the first dialog is the second shop's.
        for (LimitsalesDialog* d : open_dialogs())
          if (d != dialog_a) dialog_b = d;
        if (!dialog_b) return;
        step = WATCH;
        since_confirm.start();
        QTimer::singleShot(0, dialog_a, [d = dialog_a] { d->findChild<QPushButton*>("ok")->click(); });
        return;
      case WATCH:
        if (runs_a.load() == 1 || since_confirm.elapsed() > 5000) {
          driver.stop();
          // Read before the second dialog is cancelled below; afterwards the answer would be false
          // in any case.
          a_started_while_b_open = runs_a.load() == 1 && dialog_b && dialog_b->isVisible();
          if (dialog_b) dialog_b->_cancel();
          // Lets the first shop's task end, so that both tabs can become idle.
          release = true;
          done = true;
        }
        return;
    }
  });
  driver.start(10);
  ASSERT_TRUE(wait_until([&] { return done; }, 10000));
  ASSERT_TRUE(wait_until([&] { return idle(a) && idle(b); }, 10000));
  EXPECT_TRUE(dialog_a.isNull()) << "confirmed: the window is gone";
  EXPECT_TRUE(a_started_while_b_open) << text_of(a);
  EXPECT_EQ(runs_a.load(), 1);
  EXPECT_EQ(runs_b.load(), 0);
  // The second shop logs its cancelled dialog and has run nothing.
  EXPECT_NE(text_of(b).find("（取消，未开始: 单品直降）"), std::string::npos) << text_of(b);
}
#pragma GCC diagnostic pop

TEST_F(Window, TwoShopsRunSideBySideEachInItsOwnLog) {
  constexpr int N = 300;
  // A meeting point: each run waits until the other has arrived too, so the two really print at
  // the same time.
  std::atomic<int> ready{0};
  auto spam = [&](const std::string& tag) {
    // `tag` is copied because the parameter is a reference that is gone by the time the entry
    // runs.
    return entry("刷屏", [&, tag](auto&&...) {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      for (int i = 0; i < N; ++i) {
        println(tag + " line " + std::to_string(i));
        // Gives the other thread a turn now and then, which mixes the two streams more.
        if (i % 16 == 0) std::this_thread::yield();
      }
    });
  };
  ShopTab* a = make_tab("1001", {spam("AAA")});
  ShopTab* b = make_tab("2002", {spam("BBB")});
  a->feat_buttons[0]->click();
  b->feat_buttons[0]->click();
  // Comes from a thread that belongs to no tab, so neither log may take it.
  println("GUI thread line");  // unregistered: neither log
  ASSERT_TRUE(wait_until([&] { return idle(a) && idle(b); }, 15000));
  const std::string la = text_of(a), lb = text_of(b);
  EXPECT_EQ(count(la, "BBB"), 0u);
  EXPECT_EQ(count(lb, "AAA"), 0u);
  EXPECT_EQ(count(la, "AAA line "), size_t(N));
  EXPECT_EQ(count(lb, "BBB line "), size_t(N));
  EXPECT_EQ(count(la + lb, "GUI thread line"), 0u);
  EXPECT_NE(la.find("  启动 Chrome 1\n"), std::string::npos);  // the browser steps' lines too
  EXPECT_NE(lb.find("  启动 Chrome 2\n"), std::string::npos);
  size_t last = 0;
  for (int i = 0; i < N; ++i) {
    const size_t p = la.find("AAA line " + std::to_string(i) + "\n");
    ASSERT_NE(p, std::string::npos);
    EXPECT_GE(p, last);
    last = p;
  }
}

TEST_F(Window, BrowserAndLoginFailuresEndWithoutARun) {
  std::atomic<int> runs{0};
  ShopTab* t = make_tab("1001", {entry("测试功能", [&](auto&&...) { ++runs; })});
  // The run ends at the first step, before any connect or login.
  browser.chrome_ok = false;
  t->feat_buttons[0]->click();
  ASSERT_TRUE(wait_until([&] { return idle(t); }));
  EXPECT_TRUE(text_of(t).ends_with("  启动 Chrome 1\n❌ 浏览器启动失败\n")) << text_of(t);

  t->clear_log();
  browser.chrome_ok = true;
  browser.login_ok = false;
  t->feat_buttons[0]->click();
  ASSERT_TRUE(wait_until([&] { return idle(t); }));
  EXPECT_TRUE(text_of(t).ends_with("❌ 登录失败\n")) << text_of(t);

  // Cancel during the login wait: the stop check ends it.
  t->clear_log();
  // Set by the failed login just before; without the reset the wait below would pass before the
  // new run gets there.
  browser.login_entered = false;
  browser.login_waits_for_stop = true;
  t->feat_buttons[0]->click();
  ASSERT_TRUE(wait_until([&] { return browser.login_entered.load(); }));
  t->cancel_btn->click();
  ASSERT_TRUE(wait_until([&] { return idle(t); }));
  const std::string log = text_of(t);
  EXPECT_NE(log.find("\n⛔ 用户取消, 中断中...\n"), std::string::npos);
  // Cancelled before the run function began, so the line is the short one without "(任务被中断)".
  EXPECT_TRUE(log.ends_with("⛔ 已取消\n")) << log;
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(Window, ACancelBeforeTheClientIsHeldMarksTheClient) {
  std::atomic<bool> was_cancelled{false};
  ShopTab* t = make_tab("1001", {entry("测试功能", [&](CDPClient& cdp, auto&&...) {
                          was_cancelled = cdp.cancelled.load();
                          // A marked client refuses the call by throwing, which ends the run as
                          // cancelled.
                          cdp.call("Page.reload");
                        })});
  // The login then succeeds although a cancel came meanwhile. The runner has to mark the client
  // itself before handing it to the run function, or the cancel would be lost.
  browser.login_waits_for_release = true;  // a stored login: no stop-check poll
  t->feat_buttons[0]->click();
  ASSERT_TRUE(wait_until([&] { return browser.login_entered.load(); }));
  t->cancel_task();
  browser.login_release = true;
  ASSERT_TRUE(wait_until([&] { return idle(t); }));
  EXPECT_TRUE(was_cancelled.load());
  EXPECT_TRUE(text_of(t).ends_with("\n⛔ 已取消 (任务被中断)\n")) << text_of(t);
}

TEST_F(Window, AFailedFirstConnectIsRetriedWithoutKeyword) {
  std::atomic<int> runs{0};
  browser.fail_keyword_connect = true;
  ShopTab* t = make_tab("1001", {entry("测试功能", [&](auto&&...) { ++runs; })});
  t->feat_buttons[0]->click();
  ASSERT_TRUE(wait_until([&] { return idle(t); }));
  EXPECT_EQ(runs.load(), 1);
  // `keywords` is written on task threads and is read under the same lock.
  std::lock_guard<std::mutex> g(browser.mu);
  ASSERT_EQ(browser.keywords.size(), 2u);
  EXPECT_EQ(browser.keywords[0], BACKOFFICE_KEYWORD());
  EXPECT_EQ(browser.keywords[1], std::nullopt);
}

TEST_F(Window, AShopDeletedAfterThePressReportsTheRegistryMessage) {
  // The tab still has its record, so the press is accepted; the registry lookup then fails and is
  // reported in the log like any error.
  ShopTab* t = make_tab("9999", {entry("测试功能", [&](auto&&...) {})});
  t->feat_buttons[0]->click();
  ASSERT_TRUE(wait_until([&] { return idle(t); }));
  EXPECT_TRUE(text_of(t).ends_with("\n❌ 出错: '店铺 '9999' 不存在, 先添加店铺'\n")) << text_of(t);
}

TEST_F(Window, ATaskOutlivingItsTabTouchesNoWidget) {
  std::atomic<bool> started{false}, release{false}, finished{false};
  // The queue is shared: this second holder keeps it readable after the tab that made it has been
  // destroyed.
  std::shared_ptr<LogQueue> q;
  {
    auto frame = std::make_unique<QWidget>();
    // Built by hand and not with make_tab, so that the tab can be destroyed in mid-run and
    // TearDown does not ask a deleted tab whether it is running.
    auto* t = new ShopTab(frame.get(), "1001", TWO_SHOPS["1001"], app.get(),
                          {entry("测试功能", [&](auto&&...) {
                            started = true;
                            task_wait(release);
                            println("  tab gone, still printing");
                            finished = true;
                          })});
    q = t->log_queue;
    t->feat_buttons[0]->click();
    ASSERT_TRUE(wait_until([&] { return started.load(); }));
  }  // the tab and its widgets are destroyed here
  release = true;
  ASSERT_TRUE(wait_until([&] { return finished.load(); }));
  pump_for(300);  // the end-of-task updates arrive for a tab that is gone
  std::string rest;
  while (auto s = q->get_nowait()) rest += *s;
  // The task ran to its end and wrote its closing line into the queue, although there was no
  // window left to show it.
  EXPECT_NE(rest.find("✅ 完成: 测试功能"), std::string::npos);
}

// ---- what the window says about the registry ----

// The message box a press opened, closed after reading it ("" when none).
std::string take_error_box() {
  // Returns "title|text" and closes the box, so that the next call cannot find it again. When no
  // box is open, the call takes the full second before it returns an empty text.
  std::string text;
  wait_until([&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
        text = box->windowTitle().toStdString() + "|" + box->text().toStdString();
        box->close();
        return true;
      }
    }
    return false;
  }, 1000);
  pump_for(20);
  return text;
}

// The label alone is not enough: its tab has to be among the shown ones as well, otherwise the
// text counts as empty.
std::string placeholder_text(ShopOpsView* v) {
  return v->placeholder_label && v->tab_index(PLACEHOLDER_TITLE) >= 0 ? v->placeholder_label->text().toStdString()
                                                                       : std::string();
}

TEST_F(Window, ABrokenRegistryIsShownInThePlaceholderAndByEveryPressThatCannotGoOn) {
  // The fixture's window was built on a good registry, so it is replaced by one that meets the
  // broken file at its start.
  app.reset();
  const std::filesystem::path file = vantorel::paths::DATA_DIR() / "shops.json";
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the App reads it.
  std::ofstream(file) << "{\"shops\": {\"1001\": ";
  app = std::make_unique<App>();
  ShopOpsView* v = app->shop_ops;
  EXPECT_EQ(v->tab_titles(), std::vector<std::string>{PLACEHOLDER_TITLE});
  const std::string shown = placeholder_text(v);
  // rfind from position 0 asks whether the text starts this way. What the parser adds after the
  // path is left open.
  EXPECT_EQ(shown.rfind("读配置失败: " + file.string() + ": ", 0), 0u) << shown;
  EXPECT_NE(shown.find("修好这个文件后点「刷新」"), std::string::npos) << shown;
  EXPECT_EQ(v->placeholder_label->palette().color(QPalette::WindowText), QColor(ERROR_COLOR));

  // Every press that needs the registry says why it cannot go on.
  v->refresh_btn->click();
  EXPECT_EQ(take_error_box(), "读配置失败|" + shown);
  v->add_btn->click();
  EXPECT_EQ(take_error_box(), "读配置失败|" + shown);
  // The refused press must not leave the view marked as busy with adding a shop.
  EXPECT_FALSE(v->_adding);
  std::atomic<int> runs{0};
  ShopTab* t = make_tab("1001", {entry("测试功能", [&](auto&&...) { ++runs; })});
  t->feat_buttons[0]->click();
  EXPECT_EQ(take_error_box(), "读配置失败|" + shown);
  // The registry is checked before a task starts, so the button stays usable and nothing runs.
  EXPECT_FALSE(t->running());
  EXPECT_TRUE(t->feat_buttons[0]->isEnabled());

  // Mended: the next refresh shows the shops.
  vt_test::write_registry(TWO_SHOPS);
  v->refresh_btn->click();
  EXPECT_EQ(take_error_box(), "");
  EXPECT_EQ(v->tab_titles(), (std::vector<std::string>{"测试店A", "测试店B"}));
  EXPECT_TRUE(v->config_error.empty());

  // Broken again while tabs are shown: they stay, and the notice says why.
  std::ofstream(file) << "[]";
  // "[]" is valid JSON of the wrong shape, so it gets a message of its own, and the tabs already
  // shown are kept.
  v->refresh_all();
  EXPECT_EQ(v->tab_titles(), (std::vector<std::string>{"测试店A", "测试店B"}));
  // isVisibleTo, because the window itself is not shown in this test and isVisible would be false
  // regardless.
  EXPECT_TRUE(v->notice->isVisibleTo(v));
  EXPECT_EQ(v->notice->text().toStdString(), "读配置失败: " + file.string() + ": the top level is not a JSON object");
  vt_test::write_registry(TWO_SHOPS);
  v->refresh_all();
  EXPECT_FALSE(v->notice->isVisibleTo(v));
}

// The defaults file lies beside the program: a copy of this test program in
// a folder without "config" shows what the window says when it is missing.
TEST(MissingDefaults, TheWindowNamesTheFolderItLookedIn) {
  // The test plays two parts. With the variable set it is the child and checks the window; without
  // it, it makes the copy and starts the child. The variable also keeps the child from starting
  // another one.
  if (std::getenv("VT_NO_DEFAULTS_CHILD")) {
    App w;
    const std::string shown = placeholder_text(w.shop_ops);
    const std::string folder = vantorel::platform::path_to_utf8(vantorel::paths::APP_DIR() / "config");
    EXPECT_EQ(shown, "读配置失败: 程序旁边没有 config 文件夹 (找的是 " + folder +
                         ")\n\n把安装包里的 config 文件夹放回程序旁边后点「刷新」.");
    return;
  }
  const std::filesystem::path dir = g_home / "no-defaults";
  std::filesystem::create_directories(dir);
  // The config folder is looked for beside the running program, so only a copy of the program in
  // another folder can find it missing.
  const std::filesystem::path exe = vantorel::platform::executable_path();
  const std::filesystem::path copy = dir / ("main_window_test" + exe.extension().string());
  std::filesystem::copy_file(exe, copy, std::filesystem::copy_options::overwrite_existing);
  ASSERT_FALSE(std::filesystem::exists(dir / "config"));
  const std::filesystem::path log = dir / "child.log";
#ifdef _WIN32
  // cmd.exe takes no variables before the command: the child inherits ours.
  ::setenv("VT_NO_DEFAULTS_CHILD", "1", 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // The outer pair of quotes is for cmd.exe, which strips the first and the last one and keeps
  // those around the paths.
  const std::string cmd = "\"\"" + copy.string() + "\" --gtest_filter=MissingDefaults.TheWindowNamesTheFolderItLookedIn > \"" +
                          log.string() + "\" 2>&1\"";
#else
  const std::string cmd = "VT_NO_DEFAULTS_CHILD=1 QT_QPA_PLATFORM=offscreen '" + copy.string() +
                          "' --gtest_filter=MissingDefaults.TheWindowNamesTheFolderItLookedIn > '" + log.string() + "' 2>&1";
#endif
  const int rc = std::system(cmd.c_str());
#ifdef _WIN32
  ::unsetenv("VT_NO_DEFAULTS_CHILD");
#endif
  const std::string text = vt_test::read_file(log);
  EXPECT_EQ(rc, 0) << text;
  // The exit code alone would not do: a filter that matches nothing also ends with 0. This line
  // shows that the one test really ran.
  EXPECT_NE(text.find("[  PASSED  ] 1 test."), std::string::npos) << text;
}

TEST_F(Window, AnUnusableRecordIsSkippedWithOneLineAndTheOthersShow) {
  app.reset();
  Json shops = TWO_SHOPS;
  // Three ways to be unusable: no object at all, no port, and a port given as text.
  shops["3003"] = "not a record";
  shops["4004"] = {{"name", "没端口"}};
  shops["5005"] = {{"name", "字符串端口"}, {"port", "9600"}};
  vt_test::write_registry(shops);
  auto registry_text = [] { return vt_test::read_file(vantorel::paths::DATA_DIR() / "shops.json"); };
  const std::string before = registry_text();
  app = std::make_unique<App>();
  ShopOpsView* v = app->shop_ops;
  EXPECT_EQ(v->tab_titles(), (std::vector<std::string>{"测试店A", "测试店B"}));
  const QStringList lines = v->notice->text().split('\n');
  ASSERT_EQ(lines.size(), 3) << v->notice->text().toStdString();
  EXPECT_TRUE(lines[0].contains("'3003'") && lines[1].contains("'4004'") && lines[2].contains("'5005'"))
      << v->notice->text().toStdString();
  for (const QString& line : lines) EXPECT_TRUE(line.endsWith(QString::fromUtf8(", 已跳过"))) << line.toStdString();
  EXPECT_TRUE(v->notice->isVisibleTo(v));
  // Skipping happens in the view only; the file keeps the unusable records for whoever wants to
  // mend them.
  EXPECT_EQ(registry_text(), before) << "never rewritten";
}

TEST_F(Window, TwoShopsWhoseNamesCleanAlikeRunInFoldersOfTheirOwn) {
  app.reset();
  // The slash in "a/b" becomes an underscore, so both shops would end up in the folder "a_b".
  vt_test::write_registry({{"1001", {{"name", "a/b"}, {"port", 1}}}, {"2002", {{"name", "a_b"}, {"port", 2}}}});
  app = std::make_unique<App>();
  std::mutex mu;
  std::vector<std::filesystem::path> dirs;
  auto record = entry("测试功能", [&](CDPClient&, const Json&, const std::filesystem::path& dir, auto&&...) {
    std::lock_guard<std::mutex> g(mu);
    dirs.push_back(dir);
  });
  // The shop registered second runs first. That shows the plain name goes by the order in the
  // registry and not by who runs first.
  for (const char* key : {"2002", "1001"}) {
    ShopTab* t = make_tab(key, {record});
    t->feat_buttons[0]->click();
    ASSERT_TRUE(wait_until([&] { return idle(t) && text_of(t).find("✅ 完成") != std::string::npos; }));
  }
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[1], vantorel::paths::output_root() / "a_b") << "the first registered keeps the plain name";
  EXPECT_EQ(dirs[0], vantorel::paths::output_root() / "a_b_2002");
}

TEST_F(Window, TheStatusFollowsTheBrowserWhileATaskUsesItAndAfterItWasClosed) {
  // The task's own browser start makes the browser answer.
  std::atomic<bool> release{false}, started{false};
  browser.alive = false;
  shop_tab::Steps steps = browser.steps();
  // Now the fake browser answers its port only after the task has started it, so the status has to
  // change in mid-run.
  steps.ensure_chrome = [this](int, const std::string&, const std::string&) {
    browser.alive = true;
    return true;
  };
  shop_tab::testing::set_steps(steps);
  ShopTab* t = app->shop_ops->tab("1001");
  const std::string off = "○ 浏览器未启动 (点功能会自动打开)", on = "● 浏览器在线";
  ASSERT_TRUE(wait_until([&] { return t->status_label->text().toStdString() == off; }));
  t->run_feature(entry("测试功能", [&](auto&&...) {
    started = true;
    task_wait(release);
  }));
  ASSERT_TRUE(wait_until([&] { return started.load(); }));
  // Nobody asks for a refresh here; the label has to follow the task's browser start.
  EXPECT_TRUE(wait_until([&] { return t->status_label->text().toStdString() == on; }, 1500))
      << "while the task uses the browser";
  release = true;
  ASSERT_TRUE(wait_until([&] { return idle(t); }));

  // Closed by the operator afterwards: a visible tab notices by itself, a
  // hidden one does not probe.
  app.reset();
  std::atomic<int> probes_of_2{0};
  steps.is_port_alive = [&](int port) {
    if (port == 2) ++probes_of_2;
    return browser.alive.load();
  };
  shop_tab::testing::set_steps(steps);
  const int saved = ShopTab::STATUS_POLL_MS;
  // Shortened only while the tabs are built and put back right after, so the 50 ms apply to this
  // window alone.
  ShopTab::STATUS_POLL_MS = 50;
  app = std::make_unique<App>();
  ShopTab::STATUS_POLL_MS = saved;
  // Needed here, because a tab polls only while it is visible. The first shop's tab is in front,
  // the second one's is hidden.
  app->show();
  t = app->shop_ops->tab("1001");
  ASSERT_TRUE(wait_until([&] { return t->status_label->text().toStdString() == on; }));
  const int hidden_before = probes_of_2.load();
  browser.alive = false;
  EXPECT_TRUE(wait_until([&] { return t->status_label->text().toStdString() == off; }, 1500));
  browser.alive = true;
  EXPECT_TRUE(wait_until([&] { return t->status_label->text().toStdString() == on; }, 1500));
  // One more is allowed for a probe that may have been under way when the count was taken.
  EXPECT_LE(probes_of_2.load(), hidden_before + 1) << "the tab that is not shown does not poll";
}

TEST_F(Window, ALateAnswerOfAnOlderProbeNeverOverwritesANewerOne) {
  // The first probe hangs on a browser that is closing and then still sees
  // it; the one started after it already saw it gone.
  std::atomic<bool> first{true}, entered{false}, release{false};
  shop_tab::Steps steps = browser.steps();
  steps.is_port_alive = [&](int) {
    // exchange lets exactly one call through to the hanging part, whichever thread comes first;
    // later calls report the browser gone at once.
    if (!first.exchange(false)) return false;
    entered = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return true;
  };
  ShopTab* t = app->shop_ops->tab("1001");
  const std::string off = "○ 浏览器未启动 (点功能会自动打开)", on = "● 浏览器在线";
  browser.alive = false;
  // The window's own first probe has to be finished before the steps are swapped, or it could be
  // the one that hangs.
  ASSERT_TRUE(wait_until([&] { return t->status_label->text().toStdString() == off; }));
  shop_tab::testing::set_steps(steps);
  t->probe_status(false);
  ASSERT_TRUE(wait_until([&] { return entered.load(); }));
  // The newer probe answers while the older one still hangs, so its "off" is the state to keep.
  t->refresh_status();
  ASSERT_TRUE(wait_until([&] { return t->status_label->text().toStdString() == off; }));
  release = true;
  // The older answer "online" is let go now and given half a second to do harm.
  EXPECT_FALSE(wait_until([&] { return t->status_label->text().toStdString() == on; }, 500));
}

// ---- screenshot ----

TEST(Screenshot, MainWindowWithTwoShops) {
  vt_test::write_registry({{"7300123456", {{"name", "星河家居旗舰店"}, {"port", 9601}}},
                           {"7300654321", {{"name", "青柠数码专营店"}, {"port", 9602}}}});
  // The first shop's batch application is running: its browser comes up
  // with the lines the browser manager prints, and the run waits in its
  // first stage while the window is grabbed.
  shop_tab::Steps steps;
  steps.ensure_chrome = [](int port, const std::string&, const std::string&) {
    const std::string p = std::to_string(port);
    println("  启动 Chrome " + p + " (带 --remote-allow-origins=http://127.0.0.1:" + p + ")");
    println("  启动 Chrome " + p + " (user-data-dir=C:\\Users\\operator\\AppData\\Local\\Vantorel\\chrome-" + p +
            ")...");
    println("  ✅ Chrome " + p + " 启动成功");
    return true;
  };
  steps.connect_to_page = [](CDPClient&, std::optional<std::string>) {
    println("  连接到 page: https://fxg.jinritemai.com/ffa/mshop/homepage/index");
  };
  steps.ensure_logged_in = [](CDPClient&, const std::function<bool()>&) {
    println("  ✅ 登录态还在, 不跳登录页");
    return true;
  };
  // Only the first shop's browser answers, so the two tabs differ in their status.
  steps.is_port_alive = [](int port) { return port == 9601; };
  shop_tab::testing::set_steps(steps);
  ui_utils::testing::set_screen_size(QSize(1920, 1080));

  std::atomic<bool> exporting{false}, release{false};
  FeatureEntry apply;
  apply.key = "activity_apply";
  apply.label = "活动批量报名";
  apply.params_dialog = vt_test::answer_at_once([](QWidget*, const std::string&, const Json&) -> std::optional<Json> {
    return Json::object();
  });
  apply.run_fn = [&](CDPClient&, const Json&, const std::filesystem::path&, const Json&, const std::string&,
                     const std::string& shop_name) {
    println("店铺: " + shop_name);
    println("活动: 年货节家居百货专场  [大促]  id=3721956");
    println("玩法: 一件直降 | 全资券: 不接受");
    println("策略: topup ratio=0.95 跳亏损<0.5 限购=5 拆分≤4000 SPU");
    println("\n[1/5] 触发导出商品...");
    println("  task_id=7452038815224086834, 等抖店异步生成 (有进度)");
    println("  导出中 1200/3486");
    exporting = true;
    task_wait(release);
  };
  {
    // In a block of its own, so that the window is gone before the steps and the screen size are
    // reset.
    App w;
    w.show();
    ShopTab* t = w.shop_ops->tab("7300123456");
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(wait_until([&] { return t->status_label->text() == QString::fromUtf8("● 浏览器在线"); }));
    t->run_feature(apply);
    ASSERT_TRUE(wait_until([&] { return exporting.load(); }));
    // Waits for the text in the widget, as the timer puts it there; `exporting` only says that it
    // was printed.
    ASSERT_TRUE(wait_until([&] { return t->log_text->toPlainText().contains(QString::fromUtf8("导出中 1200/3486")); }));
    EXPECT_FALSE(t->feat_buttons[0]->isEnabled());
    EXPECT_TRUE(t->cancel_btn->isEnabled());
    pump_for(400);  // icon, layout
    const QPixmap shot = w.grab();
    // Released before the checks: one that fails leaves the test, and the task would otherwise go
    // on waiting for a flag that no longer exists.
    release = true;
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size(), w.size());
    // Without fonts a shot shows no text (the Windows build's tests get a font folder).
    ASSERT_FALSE(QFontDatabase::families().isEmpty());
    // U+6D4F is the first character of 浏览器 in the status text. Without a face for it the picture
    // would show boxes.
    EXPECT_TRUE(QFontMetrics(t->status_label->font()).inFontUcs4(0x6D4F)) << "no face for 浏";
    const std::filesystem::path out = std::filesystem::current_path() / "main-window.png";
    ASSERT_TRUE(shot.save(QString::fromStdString(out.string()), "PNG"));
    // An empty window packs into a very small PNG, so the size is a rough sign that something was
    // drawn.
    EXPECT_GT(std::filesystem::file_size(out), 10000u);
    std::printf("screenshot: %s\n", out.string().c_str());
    ASSERT_TRUE(wait_until([&] { return !t->running(); }, 15000));
    pump_for(50);
  }
  shop_tab::testing::set_steps(std::nullopt);
  ui_utils::testing::set_screen_size(std::nullopt);
}

TEST(Screenshot, ABrokenRegistryInTheWindow) {
  // Cut off in the middle of a save by hand-editing, say.
  std::filesystem::create_directories(vantorel::paths::DATA_DIR());
  // Stops after the comma behind the first shop's record, so the JSON has no end. The temporary
  // stream has closed the file before the window opens.
  std::ofstream(vantorel::paths::DATA_DIR() / "shops.json")
      << "{\n  \"shops\": {\n    \"7300123456\": {\n      \"name\": \"星河家居旗舰店\",\n      \"port\": 9601\n    },\n";
  ui_utils::testing::set_screen_size(QSize(1920, 1080));
  {
    App w;
    w.show();
    ShopOpsView* v = w.shop_ops;
    // Asserted before the grab, so a picture is only kept when it shows the error.
    ASSERT_EQ(v->tab_titles(), std::vector<std::string>{PLACEHOLDER_TITLE});
    ASSERT_NE(placeholder_text(v).find("读配置失败: "), std::string::npos);
    pump_for(400);  // icon, layout
    const QPixmap shot = w.grab();
    ASSERT_FALSE(shot.isNull());
    const std::filesystem::path out = std::filesystem::current_path() / "config-error.png";
    ASSERT_TRUE(shot.save(QString::fromStdString(out.string()), "PNG"));
    EXPECT_GT(std::filesystem::file_size(out), 10000u);
    std::printf("screenshot: %s\n", out.string().c_str());
  }
  ui_utils::testing::set_screen_size(std::nullopt);
}

int main(int argc, char** argv) {
  // First of all, so that the window and the tests find the private folder in place.
  g_home = vt_test::make_private_home();
  QApplication qapp(argc, argv);
  // Applied before the tests build any window, so the pictures show the product's look.
  app::apply_theme();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
