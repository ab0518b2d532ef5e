// The window's own roads, driven through its widgets: "添加店铺" (the
// product's browser start, found the platform's way), both features from
// the new shop's tab, then the shop's delete while a browser of it runs.
// Built for Linux and for Windows; window_roads_test starts it against the
// fake back office and compares what the two builds did and wrote.
//   window_roads <report.json>
// On Windows VT_CHROME_LINGERING names a chrome.exe that outlives its port:
// the delete's browser is started through it, so the delete has to end it.
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include "app/activity_dialog.h"
#include "app/app.h"
#include "app/limitsales_dialog.h"
#include "shell/shop_info.h"
#include "app/shop_tab.h"
#include "app/shop_view.h"
#include "shell/shop_workers.h"
#include "app/ui_utils.h"
#include "core/chrome_manager.h"
#include "core/paths.h"
#include "core/shop_config.h"
#include "features/activity_apply/short_waits.h"
#include "features/limitsales/limitsales.h"
#include "platform/platform.h"
#include "util/json.h"

#ifdef _WIN32
#include <windows.h>  // after ui_utils.h, whose MONO_FONT <wingdi.h> also defines
#endif

namespace fs = std::filesystem;
using namespace vantorel;

namespace {

bool wait_until(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

std::string text(const QLabel* l) { return l->text().toStdString(); }

std::string log_of(ShopTab* t) {
  t->drain_log();
  return t->log_text->toPlainText().toStdString();
}

bool idle(ShopTab* t) { return !t->running() && !t->cancel_btn->isEnabled() && t->feat_buttons.at(0)->isEnabled(); }

template <class Dialog>
Dialog* open_dialog() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = dynamic_cast<Dialog*>(w); d && d->isVisible()) return d;
  return nullptr;
}

// Clicks the feature's button; `answer` fills in the dialog once it shows
// and says whether it did.
bool run_from_tab(ShopTab* tab, size_t feature, std::function<bool()> answer, std::string& why) {
  bool answered = false, done = false;
  QTimer::singleShot(100, [&] {
    answered = answer();
    done = true;
  });
  tab->feat_buttons.at(feature)->click();  // opens the dialog (and may return at once)
  wait_until([&] { return done; }, 120000);
  if (!answered) {
    why = "the dialog was not answered";
    return false;
  }
  if (!wait_until([&] { return idle(tab); }, 180000)) {
    why = "the run did not end";
    return false;
  }
  return true;
}

void short_waits() {
  testing::use_short_waits();
  chrome_manager::LOGIN_PAGE_WAIT = 1;
  chrome_manager::SCAN_POLL_INTERVAL = 0.5;
  chrome_manager::SSO_POLL_INTERVAL = 0.5;
  chrome_manager::LAUNCH_POLL_INTERVAL = 0.5;
  chrome_manager::LAUNCH_POLLS = 90;
  chrome_manager::LAUNCH_SETTLE = 0.5;
  shop_info::HOME_PAGE_WAIT = 3;
  chrome_manager::LOGIN_WAIT = 120;
  shop_workers::BROWSER_EXIT_WAIT = 4;
  activity_loader::SQUARE_SETTLE = 0.3;
  limitsales::TAB_SETTLE_WAIT = 1;
  limitsales::POLL_INTERVAL = 0.05;
  limitsales::PAGE_PAUSE = 0;
  limitsales::SKU_BATCH_PAUSE = 0;
}

Json roads(App& app) {
  Json report = Json::object();
  ShopOpsView* view = app.shop_ops;

  // Adding: the operator's scan is the driver's part.
  view->add_btn->click();
  const bool added = wait_until([&] {
    const std::string s = text(view->add_status);
    return s.starts_with("✅") || s.starts_with("⚠") || s.starts_with("⛔") || s.starts_with("❌");
  }, 240000);
  report["add"] = text(view->add_status);
  if (!added) return report;
  const Json shops = shop_config::list_shops(shop_config::load_config());
  report["shops"] = shops;
  if (shops.size() != 1) return report;
  const std::string key = shops.begin().key();
  const int port = shop_config::shop_port(key, shops.begin().value());
  const std::string name = shops.begin().value().at("name").get<std::string>();
  ShopTab* tab = nullptr;
  wait_until([&] { return (tab = view->tab(key)) != nullptr; }, 10000);
  if (!tab) return report;
  report["output_dir"] = platform::path_to_utf8(paths::output_root() / platform::path_from_utf8(name));

  // The batch application: the activity the square lists.
  std::string why;
  const bool applied = run_from_tab(tab, 0, [] {
    ActivityListDialog* d = nullptr;
    if (!wait_until([&] { return (d = open_dialog<ActivityListDialog>()) != nullptr; }, 20000)) {
      std::cerr << "no activity dialog\n";
      return false;
    }
    QRadioButton* pick = nullptr;
    if (!wait_until([&] { return (pick = d->findChild<QRadioButton*>("activity:1001")) != nullptr; }, 90000)) {
      for (QLabel* l : d->findChildren<QLabel*>()) std::cerr << "dialog: " << l->text().toStdString() << "\n";
      return d->close(), false;
    }
    pick->click();
    d->findChild<QPushButton*>("ok_btn")->click();
    return true;
  }, why);
  report["activity_log"] = log_of(tab);
  if (!applied) return report["activity_error"] = why, report;
  tab->clear_log();

  // The price cut, uploaded (not a dry run).
  const bool cut = run_from_tab(tab, 1, [] {
    LimitsalesDialog* d = nullptr;
    if (!wait_until([&] { return (d = open_dialog<LimitsalesDialog>()) != nullptr; }, 20000)) return false;
    d->dry_run->setChecked(false);
    d->findChild<QPushButton*>("ok")->click();
    return true;
  }, why);
  report["limitsales_log"] = log_of(tab);
  if (!cut) return report["limitsales_error"] = why, report;

  // A feature run holds the shop's browser open while the shop is deleted.
  const Json defaults = shop_config::get_defaults(shop_config::load_config());
  std::string exe = defaults.at("chrome_exe").get<std::string>();
  report["chrome_exe"] = exe;
#ifdef _WIN32
  exe = platform::os().getenv("VT_CHROME_LINGERING").value_or(exe);
#endif
  chrome_manager::kill_chrome_on_port(port);  // the price cut's, started as before
  if (!chrome_manager::ensure_chrome(port, exe, defaults.at("user_data_dir_tpl").get<std::string>())) {
    return report["delete_error"] = "the browser did not start", report;
  }
  const std::string port_switch = "--remote-debugging-port=" + std::to_string(port);
  const auto found = platform::find_processes("chrome.exe", port_switch);
  report["browser_processes"] = found.size();
#ifdef _WIN32
  // Handles taken before the delete: the exit codes stay readable after it.
  std::vector<HANDLE> lingering;
  for (const auto& p : found) {
    if (p.command_line.find(exe) == std::string::npos) continue;
    if (HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(p.pid)))
      lingering.push_back(h);
  }
#endif
  const fs::path profile = paths::BROWSER_DIR() / ("chrome-" + std::to_string(port));
  report["profile_before_delete"] = fs::is_directory(profile / "Default");

  // The tab menu's entry, confirmed in its box.
  auto* timer = new QTimer(&app);
  QObject::connect(timer, &QTimer::timeout, timer, [timer] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    box->button(QMessageBox::Yes)->click();
    timer->deleteLater();
  });
  timer->start(50);
  view->_delete_shop(key, tab->_tab_title);
  // Watched through the window only: on Windows a read of the registry
  // file at the moment the delete replaces it makes that replace fail.
  wait_until([&] { return view->tab(key) == nullptr || text(view->add_status).starts_with("删除出错"); }, 120000);
  const bool deleted = !shop_config::list_shops(shop_config::load_config()).contains(key);
  report["deleted"] = deleted;
  report["delete_status"] = text(view->add_status);
  report["port_alive_after"] = chrome_manager::is_port_alive(port);
  report["profile_after_delete"] = fs::exists(profile);
  report["browser_processes_after"] = platform::find_processes("chrome.exe", port_switch).size();
#ifdef _WIN32
  Json codes = Json::array();
  for (HANDLE h : lingering) {
    DWORD code = STILL_ACTIVE;
    if (WaitForSingleObject(h, 10000) == WAIT_OBJECT_0) GetExitCodeProcess(h, &code);
    codes.push_back(code);
    CloseHandle(h);
  }
  report["lingering_exit_codes"] = codes;
#endif
  return report;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: window_roads <report.json>\n";
    return 2;
  }
  const fs::path out = platform::path_from_utf8(argv[1]);
  QApplication qapp(argc, argv);
  short_waits();
  ShopTab::STATUS_POLL_MS = 500;
  shop_workers::ADD_STATUS_CLEAR_MS = 600000;  // the outcome stays for the report
  ui_utils::testing::set_screen_size(QSize(1920, 1080));
  Json report;
#ifdef _WIN32
  const unsigned code_page = GetACP();
#endif
  try {
    App app;
    report = roads(app);
  } catch (const std::exception& e) {
    report["error"] = e.what();
  }
#ifdef _WIN32
  report["code_page"] = code_page;
#endif
  std::ofstream(out, std::ios::binary) << report.dump(2);
  return report.contains("error") ? 1 : 0;
}
