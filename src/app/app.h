#pragma once
// The main window: top bar, the shop view, the GUI-thread gate, the 100 ms
// log tick and the close handling.
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <QMainWindow>
#include <QPointer>
#include <QSize>
#include <QString>

#include "app/ui_gate.h"

class QCloseEvent;
class QHBoxLayout;
class QPushButton;
class QTimer;

namespace vantorel {

class ShopOpsView;

class App : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr int DRAIN_INTERVAL_MS = 100;
  static constexpr int ICON_DELAY_MS = 300;
  static constexpr int MIN_WIDTH = 900;
  static constexpr int MIN_HEIGHT = 560;
  // How often the window looks for a second start's request to come to the
  // front.
  static constexpr int SHOW_POLL_MS = 500;

  // Needs a QApplication; builds, places and arms everything, but does not
  // show the window.
  App();
  ~App() override;

  // Any thread: runs `fn` later on the GUI thread, never inline; dropped once
  // the window is closing.
  void ui(std::function<void()> fn);
  // The gate behind ui(), for threads that may outlive the window.
  std::shared_ptr<UiGate> ui_gate() const { return gate_; }
  bool closing() const { return gate_->closing(); }

  // The version check, on its own thread: it may reach the window only
  // through `gate`, and `app` may be gone by then.
  static void _check_update(std::shared_ptr<UiGate> gate, QPointer<App> app);
  // GUI thread: the window's close request. Cancels every running task and
  // ends the event loop; waits for nothing.
  void _on_close();
  // GUI thread, from its timer only.
  void _drain_logs_tick();

  // The window size for a screen: at most 1100 x 760, at most 85 % x 82 %.
  static QSize initial_size(QSize screen);

  // Hidden until a newer version is found; it then goes at the right end of
  // top_bar_layout.
  QPushButton* update_btn = nullptr;
  QWidget* top_bar = nullptr;
  QHBoxLayout* top_bar_layout = nullptr;
  ShopOpsView* shop_ops = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::shared_ptr<UiGate> gate_;
  QTimer* drain_timer_ = nullptr;
};

namespace app {
// Process set-up before the toolkit starts: taskbar identity, missing
// standard streams on the null device, UTF-8 output.
void prepare_process();
// The light appearance with the blue theme, before any window exists.
void apply_theme();
// Where Qt's own translations are looked for, in order: "translations"
// beside the program (the Windows package ships them there), then Qt's own
// translations folder.
std::vector<QString> translation_dirs();
// Loads and installs Qt's Chinese texts ("qtbase_zh_CN") from the first
// folder that has them; false when none has. Needs the QApplication.
bool install_qt_translations();
// The one running instance per user: the name of its guard (a named mutex
// on Windows), the lock file that guards it elsewhere, and the file by which
// a second start asks the running window to the front.
inline constexpr const char* INSTANCE_NAME = "Vantorel.Vantorel.instance";
std::filesystem::path INSTANCE_LOCK();
std::filesystem::path SHOW_REQUEST();
// Builds the window, runs the event loop and ends the process at once. A
// second start while one runs asks the running window to the front, says
// that the program runs already and ends.
[[noreturn]] void run_program(int argc, char** argv);
}  // namespace app

}  // namespace vantorel
