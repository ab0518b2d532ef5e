#pragma once
// One shop's tab: name, key and browser status, the feature / cancel /
// clear / open-folder buttons, the log box, and the shop's task runner.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "app/features.h"
#include "shell/log_queue.h"
#include "shell/task.h"
#include "core/cdp_client.h"
#include "util/json.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace vantorel {

class App;
class UiGate;

namespace shop_tab {
using Steps = task::Steps;
namespace testing {
// Replaces the steps for tabs whose tasks start from now on (nullopt: the
// real ones again).
void set_steps(std::optional<Steps> steps);
}  // namespace testing
}  // namespace shop_tab

class ShopTab : public QWidget {
  Q_OBJECT

 public:
  // Builds the tab's widgets inside `parent_tab_frame` (filling it) and
  // starts the first status probe. `features` gives the buttons, in order.
  ShopTab(QWidget* parent_tab_frame, std::string shop_key, Json shop_info, App* app,
          std::vector<FeatureEntry> features = FEATURES());
  ~ShopTab() override;

  // How often a visible tab re-probes its browser (ms; tests shorten it
  // before the tab is built).
  static inline int STATUS_POLL_MS = 5000;

  // Shows "○ 检测中…" and probes the shop's port on a background thread.
  void refresh_status();
  // The same probe; without `show_checking` the label keeps its text until
  // the answer comes.
  void probe_status(bool show_checking);
  void _apply_status(bool alive);
  // Any thread: puts `s` on the log queue as one chunk.
  void log(std::string s);
  // GUI thread: moves everything queued into the log box in one insertion.
  void drain_log();
  void clear_log();
  // GUI thread: cancels the running task (nothing when none runs).
  void cancel_task();
  // GUI thread: opens the feature's parameter dialog; the task thread
  // starts when the dialog hands its record back.
  void run_feature(const FeatureEntry& feature);

  bool running() const { return state_->running.load(); }
  bool cancelled() const { return state_->cancelled.load(); }
  std::shared_ptr<CDPClient> current_cdp() const { return state_->current_cdp(); }
  // True while this tab's parameter dialog is open.
  bool asking() const { return asking_; }

  // max(90, 15 x characters + 24).
  static int feature_button_width(const std::string& label);

  const std::string shop_key;
  const Json shop_info;  // the record the tab was built with; never replaced
  App* const app;
  const std::shared_ptr<LogQueue> log_queue;

  QLabel* name_label = nullptr;
  QLabel* key_label = nullptr;
  QLabel* status_label = nullptr;
  std::vector<QPushButton*> feat_buttons;
  QPushButton* cancel_btn = nullptr;
  QPushButton* clear_btn = nullptr;
  QPushButton* open_dir_btn = nullptr;
  QPlainTextEdit* log_text = nullptr;
  std::string _tab_title;

 private:
  // GUI thread: what the parameter dialog handed back (or the error it raised).
  void _on_params(const FeatureEntry& feature, std::optional<Json> result, std::optional<std::string> error);
  static void _run_feature_thread(std::shared_ptr<TaskState> state, FeatureEntry feature, Json params,
                                  std::string shop_key, shop_tab::Steps steps,
                                  std::shared_ptr<UiGate> gate, QPointer<ShopTab> tab);
  void _open_out_dir();
  // The window a message of this tab goes over.
  QWidget* dialog_parent();
  void _set_feature_buttons(bool enabled);

  std::shared_ptr<TaskState> state_;
  std::vector<FeatureEntry> features_;
  QTimer* status_timer_ = nullptr;
  // Set while a probe runs, so the timer never piles them up.
  std::shared_ptr<std::atomic<bool>> probe_busy_ = std::make_shared<std::atomic<bool>>(false);
  // The latest probe started (GUI thread only): an older one that answers
  // late is outdated.
  unsigned probe_seq_ = 0;
  bool asking_ = false;
};

}  // namespace vantorel
