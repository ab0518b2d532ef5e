#include "app/app.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iostream>
#include <thread>
#include <vector>

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QIcon>
#include <QLibraryInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QStyleFactory>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>

#include "app/shop_tab.h"
#include "app/shop_view.h"
#include "shell/thread_aware_stdout.h"
#include "app/ui_utils.h"
#include "core/paths.h"
#include "platform/platform.h"
#include "version.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vantorel {

namespace {
using ui_utils::qs;
}  // namespace

// Each side is capped on its own, so the proportions may change: 1366 x 768 gives min(1100, 1161)
// x min(760, 629), that is 1100 x 629. A small screen can yield less than MIN_WIDTH x MIN_HEIGHT;
// setMinimumSize in the constructor then enlarges the window.
QSize App::initial_size(QSize screen) {
  const int w = std::min(1100, static_cast<int>(std::floor(screen.width() * 0.85)));
  const int h = std::min(760, static_cast<int>(std::floor(screen.height() * 0.82)));
  return QSize(w, h);
}

App::App() : QMainWindow(nullptr), gate_(std::make_shared<UiGate>()) {
  ui_utils::apply_global_fonts();
  ThreadAwareStdout::install();

  setWindowTitle(qs(std::string(APP_NAME) + " - 抖店活动批量报名 / 单品直降  v" + VERSION));
  const QSize size = initial_size(ui_utils::screen_size(this));
  ui_utils::center_toplevel(this, size.width(), size.height());
  setMinimumSize(MIN_WIDTH, MIN_HEIGHT);

  QTimer::singleShot(ICON_DELAY_MS, this, [this] {
    const std::filesystem::path icon = paths::APP_DIR() / "config" / "icon.ico";
    const QString path = qs(platform::path_to_utf8(icon));
    QIcon ic(path);
    if (ic.isNull() || ic.availableSizes().isEmpty())
      std::cerr << "Exception in icon: cannot read " << path.toStdString() << std::endl;
    else
      setWindowIcon(ic);
  });

  auto* central = new QWidget(this);
  auto* col = new QVBoxLayout(central);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);

  top_bar = new QWidget(central);
  top_bar->setObjectName("top_bar");
  top_bar->setAttribute(Qt::WA_StyledBackground, true);
  top_bar->setStyleSheet("#top_bar { background-color: #eef2f7; }");
  top_bar_layout = new QHBoxLayout(top_bar);
  top_bar_layout->setContentsMargins(16, 8, 0, 8);
  top_bar_layout->setSpacing(0);
  auto* name = new QLabel(qs(APP_NAME), top_bar);
  name->setFont(ui_utils::ui_font(18, true));
  auto* ver = new QLabel(qs(std::string("v") + VERSION), top_bar);
  ver->setFont(ui_utils::ui_font(11));
  ui_utils::set_text_color(ver, "gray");
  top_bar_layout->addWidget(name);
  top_bar_layout->addSpacing(6);
  top_bar_layout->addWidget(ver);
  top_bar_layout->addStretch(1);
  update_btn = new QPushButton(top_bar);
  update_btn->setMinimumWidth(10);
  ui_utils::set_button_colors(update_btn, "#f59e0b", "#d97706");
  update_btn->hide();
  col->addWidget(top_bar);

  shop_ops = new ShopOpsView(central, this);
  col->addWidget(shop_ops, 1);
  setCentralWidget(central);

  std::thread([gate = gate_, self = QPointer<App>(this)] { _check_update(gate, self); }).detach();

  // A second start asks this window to the front (see _second_start).
  auto* show_timer = new QTimer(this);
  show_timer->setInterval(SHOW_POLL_MS);
  connect(show_timer, &QTimer::timeout, this, [this] {
    std::error_code ec;
    if (!std::filesystem::remove(app::SHOW_REQUEST(), ec)) return;
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
  });
  show_timer->start();

  drain_timer_ = new QTimer(this);
  drain_timer_->setSingleShot(true);
  drain_timer_->setInterval(DRAIN_INTERVAL_MS);
  connect(drain_timer_, &QTimer::timeout, this, &App::_drain_logs_tick);
  drain_timer_->start();
}

// Covers a window destroyed without a close request; threads may still hold the gate after this.
App::~App() { gate_->close(); }

void App::ui(std::function<void()> fn) { gate_->post(std::move(fn)); }

void App::_drain_logs_tick() {
  try {
    shop_ops->drain_all_logs();
  } catch (const std::exception& e) {
    std::cerr << "Exception in log tick: " << e.what() << std::endl;
    return;  // not armed again
  }
  drain_timer_->start();  // 100 ms after this drain ended
}

void App::_on_close() {
  gate_->close();
  try {
    for (const auto& [key, tab] : shop_ops->tabs) tab->cancel_task();
  } catch (const std::exception&) {
  }
  try {
    hide();
    QCoreApplication::quit();
  } catch (const std::exception&) {
    std::_Exit(0);
  }
}

void App::closeEvent(QCloseEvent* event) {
  _on_close();
  event->accept();
}

namespace app {

void prepare_process() {
  platform::set_app_user_model_id("Vantorel.Vantorel");
  // Has to come before the first write to std::cerr, which the error handlers of this program use.
  platform::ensure_std_streams();
  // Our streams carry UTF-8 bytes as written; only a Windows console needs
  // telling. A failure changes nothing else.
#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);
#endif
}

void apply_theme() {
  // create returns null when the style is not available; the platform's own style then stays.
  if (QStyle* fusion = QStyleFactory::create("Fusion")) QApplication::setStyle(fusion);
  QPalette p;
  p.setColor(QPalette::Window, QColor("#ebebeb"));
  p.setColor(QPalette::WindowText, QColor("#1a1a1a"));
  p.setColor(QPalette::Base, QColor("#f9f9fa"));
  p.setColor(QPalette::AlternateBase, QColor("#e5e5e5"));
  p.setColor(QPalette::Text, QColor("#1a1a1a"));
  p.setColor(QPalette::Button, QColor("#dbdbdb"));
  p.setColor(QPalette::ButtonText, QColor("#1a1a1a"));
  p.setColor(QPalette::Highlight, QColor(ui_utils::THEME_BLUE));
  p.setColor(QPalette::HighlightedText, QColor("#ffffff"));
  p.setColor(QPalette::ToolTipBase, QColor("#ffffff"));
  p.setColor(QPalette::ToolTipText, QColor("#1a1a1a"));
  // setColor without a group writes all colour groups, so the disabled shades must follow the
  // general ones or they would be overwritten.
  p.setColor(QPalette::Disabled, QPalette::Text, QColor("#a0a0a0"));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor("#a0a0a0"));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor("#a0a0a0"));
  QApplication::setPalette(p);
  qApp->setStyleSheet(
      "QTabWidget::pane { border: 1px solid #c8c8c8; border-radius: 6px; background: #f2f2f2; top: -1px; }"
      " QTabBar::tab { background: #d6d6d6; color: #1a1a1a; padding: 6px 14px; margin-right: 2px;"
      " border-top-left-radius: 6px; border-top-right-radius: 6px; }"
      " QTabBar::tab:selected { background: #3B8ED0; color: white; }"
      " QTabBar::tab:hover:!selected { background: #c4c4c4; }"
      " QPlainTextEdit { background: #f9f9fa; border: 1px solid #c8c8c8; border-radius: 6px; }");
}

std::vector<QString> translation_dirs() {
  return {qs(platform::path_to_utf8(paths::APP_DIR() / "translations")),
          QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
}

bool install_qt_translations() {
  // The window speaks Chinese whatever the system's language, so Qt's own
  // buttons and menus (Yes / No, Copy / Select All) must too.
  auto* translator = new QTranslator(qApp);
  for (const QString& dir : translation_dirs()) {
    // installTranslator takes no ownership; the qApp parent keeps the translator alive as long as
    // the application. A folder without the file just moves the search on to the next one.
    if (translator->load(QStringLiteral("qtbase_zh_CN"), dir)) return QCoreApplication::installTranslator(translator);
  }
  delete translator;
  return false;
}

std::filesystem::path INSTANCE_LOCK() { return paths::DATA_DIR() / "vantorel.lock"; }
std::filesystem::path SHOW_REQUEST() { return paths::DATA_DIR() / "vantorel.show"; }

namespace {

// A second start: asks the running window to the front and says that the
// program runs already (a message box the operator closes).
void _second_start() {
  // The running window comes to the front: handed the foreground directly
  // where the system allows it, and asked to raise itself otherwise.
  {
    std::error_code ec;
    std::filesystem::create_directories(SHOW_REQUEST().parent_path(), ec);
    std::ofstream(SHOW_REQUEST()) << "show";
  }
  platform::bring_window_to_front(std::string(APP_NAME) + " - ");
  QMessageBox box(QMessageBox::Information, qs(APP_NAME), qs(std::string(APP_NAME) + " 已经在运行了, 已切换到它的窗口"),
                  QMessageBox::Ok);
  box.setObjectName("already_running");
  // The running window was just handed the foreground: a plain box would
  // open behind it, and this process would seem to hang.
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.show();
  box.raise();
  box.activateWindow();
  box.exec();
}

}  // namespace

void run_program(int argc, char** argv) {
  // The window takes no command-line switches, not even the toolkit's own
  // (-style, -reverse, ...): the toolkit sees the program's name alone.
  static char fallback_name[] = "vantorel";
  int qt_argc = 1;
  char* qt_argv[] = {argc > 0 && argv[0] ? argv[0] : fallback_name, nullptr};
  try {
    prepare_process();
    // What a killed save or download left behind; nothing else is touched.
    // Best effort: a folder that cannot be read must not keep the window away.
    try {
      paths::remove_stale_temp_files();
    } catch (const std::exception&) {
    }
    // Held for the process's life: a second start only says so.
    std::unique_ptr<platform::InstanceGuard> instance =
        platform::claim_single_instance(INSTANCE_NAME, INSTANCE_LOCK());
    QApplication qapp(qt_argc, qt_argv);
    install_qt_translations();
    apply_theme();
    if (!instance) {
      _second_start();
      std::_Exit(0);
    }
    auto* window = new App();  // never freed: the process ends at once
    window->show();
    qapp.exec();
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    std::_Exit(1);
  }
  std::_Exit(0);
}

}  // namespace app

}  // namespace vantorel
