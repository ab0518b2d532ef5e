#include "app/shop_tab.h"

#include <exception>
#include <filesystem>
#include <thread>

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include "app/app.h"
#include "app/shop_view.h"
#include "app/ui_gate.h"
#include "app/ui_utils.h"
#include "core/chrome_manager.h"
#include "core/paths.h"
#include "core/shop_config.h"
#include "platform/platform.h"
#include "settings.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/errors.h"
#include "util/utf8.h"

namespace vantorel {

namespace {

// Guards the replacement steps. current_steps hands out a copy, so a task or probe already started
// keeps its steps when they are replaced later.
std::mutex g_steps_mutex;
std::optional<shop_tab::Steps> g_test_steps;

shop_tab::Steps current_steps() {
  std::lock_guard<std::mutex> g(g_steps_mutex);
  return g_test_steps ? *g_test_steps : task::real_steps();
}

using ui_utils::qs;

const std::string RULE(60, '=');

}  // namespace

namespace shop_tab {
namespace testing {
void set_steps(std::optional<Steps> steps) {
  std::lock_guard<std::mutex> g(g_steps_mutex);
  g_test_steps = std::move(steps);
}
}  // namespace testing
}  // namespace shop_tab

int ShopTab::feature_button_width(const std::string& label) {
  return std::max(90, 15 * static_cast<int>(utf8_length(label)) + 24);
}

ShopTab::ShopTab(QWidget* parent_tab_frame, std::string key, Json info, App* app_,
                 std::vector<FeatureEntry> features)
    : QWidget(parent_tab_frame),
      shop_key(std::move(key)),
      shop_info(std::move(info)),
      app(app_),
      log_queue(std::make_shared<LogQueue>()),
      state_(std::make_shared<TaskState>()),
      features_(std::move(features)) {
  state_->log_queue = log_queue;
  using ui_utils::ui_font;

  if (parent_tab_frame) {
    auto* frame_layout = parent_tab_frame->layout();
    if (!frame_layout) frame_layout = new QVBoxLayout(parent_tab_frame);
    frame_layout->setContentsMargins(0, 0, 0, 0);
    frame_layout->addWidget(this);
  }
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(10, 10, 10, 10);
  root->setSpacing(0);

  // Information row.
  auto* info_row = new QHBoxLayout();
  name_label = new QLabel(qs(shop_config::shop_name(shop_info)), this);
  name_label->setTextFormat(Qt::PlainText);
  name_label->setFont(ui_font(15, true));
  key_label = new QLabel(qs("  店铺ID " + shop_key), this);
  key_label->setTextFormat(Qt::PlainText);
  key_label->setFont(ui_font(11));
  ui_utils::set_text_color(key_label, "gray");
  status_label = new QLabel(this);
  status_label->setTextFormat(Qt::PlainText);
  status_label->setFont(ui_font(12));
  info_row->addWidget(name_label);
  info_row->addSpacing(4);
  info_row->addWidget(key_label);
  info_row->addStretch(1);
  info_row->addWidget(status_label);
  info_row->addSpacing(10);
  root->addLayout(info_row);
  root->addSpacing(6);

  // Button row: features, cancel | stretch | clear, open folder.
  auto* btn_row = new QHBoxLayout();
  btn_row->setSpacing(0);
  for (const FeatureEntry& f : features_) {
    auto* b = new QPushButton(qs(f.label), this);
    b->setFixedHeight(34);
    b->setMinimumWidth(feature_button_width(f.label));
    b->setFont(ui_font(13));
    ui_utils::set_button_colors(b);
    const size_t index = feat_buttons.size();
    connect(b, &QPushButton::clicked, this, [this, index] {
      const FeatureEntry copy = features_.at(index);
      run_guarded("feature button", [&] { run_feature(copy); });
    });
    btn_row->addWidget(b);
    btn_row->addSpacing(8);
    feat_buttons.push_back(b);
  }
  cancel_btn = new QPushButton(qs("取消"), this);
  cancel_btn->setFixedHeight(34);
  cancel_btn->setMinimumWidth(62);
  cancel_btn->setFont(ui_font(13));
  ui_utils::set_button_colors(cancel_btn, "#dc2626", "#b91c1c");
  cancel_btn->setEnabled(false);
  connect(cancel_btn, &QPushButton::clicked, this, [this] { run_guarded("cancel", [this] { cancel_task(); }); });
  btn_row->addWidget(cancel_btn);
  btn_row->addSpacing(8);
  btn_row->addStretch(1);
  clear_btn = new QPushButton(qs("清空日志"), this);
  clear_btn->setFixedHeight(34);
  clear_btn->setMinimumWidth(74);
  clear_btn->setFont(ui_font(13));
  ui_utils::set_button_colors(clear_btn, "gray", "#6b6b6b");
  connect(clear_btn, &QPushButton::clicked, this, [this] { clear_log(); });
  open_dir_btn = new QPushButton(qs("打开输出文件夹"), this);
  open_dir_btn->setFixedHeight(34);
  open_dir_btn->setMinimumWidth(110);
  open_dir_btn->setFont(ui_font(13));
  ui_utils::set_button_colors(open_dir_btn, "#475569", "#334155");
  connect(open_dir_btn, &QPushButton::clicked, this,
          [this] { run_guarded("open folder", [this] { _open_out_dir(); }); });
  btn_row->addWidget(clear_btn);
  btn_row->addSpacing(8);
  btn_row->addWidget(open_dir_btn);
  root->addLayout(btn_row);
  root->addSpacing(8 + 4);

  auto* heading = new QLabel(qs("运行日志"), this);
  heading->setFont(ui_font(11));
  heading->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  ui_utils::set_text_color(heading, "gray");
  root->addWidget(heading);
  root->addSpacing(2);

  log_text = new QPlainTextEdit(this);
  log_text->setFont(ui_utils::log_font());
  log_text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  log_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  ui_utils::make_log_readonly(log_text);
  root->addWidget(log_text, 1);

  // The browser can be closed (or started) at any time: re-probe quietly
  // while the operator can see the tab.
  status_timer_ = new QTimer(this);
  status_timer_->setInterval(STATUS_POLL_MS);
  connect(status_timer_, &QTimer::timeout, this, [this] {
    if (isVisible() && !probe_busy_->load()) probe_status(false);
  });
  status_timer_->start();

  refresh_status();
}

// Does not stop a running task: the thread keeps its own share of TaskState, and its posts find
// the tab gone.
ShopTab::~ShopTab() = default;

void ShopTab::refresh_status() { probe_status(true); }

void ShopTab::probe_status(bool show_checking) {
  if (show_checking) {
    status_label->setText(qs("○ 检测中…"));
    ui_utils::set_text_color(status_label, "gray");
  }
  std::optional<int> port;
  try {
    port = shop_config::shop_port(shop_key, shop_info);
  } catch (const std::exception&) {
    // a record without a usable port has no browser to probe
  }
  std::shared_ptr<UiGate> gate = app ? app->ui_gate() : nullptr;
  QPointer<ShopTab> self(this);
  shop_tab::Steps steps = current_steps();
  std::shared_ptr<std::atomic<bool>> busy = probe_busy_;
  busy->store(true);
  const unsigned seq = ++probe_seq_;
  std::thread([port, gate, self, busy, seq, probe = steps.is_port_alive] {
    const bool alive = port && probe(*port);
    busy->store(false);
    if (gate) gate->post([self, alive, seq] {
      if (ShopTab* p = self.data(); p && p->probe_seq_ == seq) p->_apply_status(alive);
    });
  }).detach();
}

void ShopTab::_apply_status(bool alive) {
  if (alive) {
    status_label->setText(qs("● 浏览器在线"));
    ui_utils::set_text_color(status_label, "green");
  } else {
    status_label->setText(qs("○ 浏览器未启动 (点功能会自动打开)"));
    ui_utils::set_text_color(status_label, "gray");
  }
}

void ShopTab::log(std::string s) { log_queue->put(std::move(s)); }

void ShopTab::drain_log() {
  std::string text;
  bool any = false;
  while (auto chunk = log_queue->get_nowait()) {
    text += *chunk;
    any = true;
  }
  if (!any) return;
  QTextCursor c(log_text->document());
  c.movePosition(QTextCursor::End);
  c.insertText(qs(text));
  ui_utils::trim_and_see(log_text);
}

void ShopTab::clear_log() { log_text->clear(); }

// Falls back to the tab itself when it was built without an app.
QWidget* ShopTab::dialog_parent() { return app ? static_cast<QWidget*>(app) : this; }

void ShopTab::_open_out_dir() {
  try {
    platform::open_folder(shop_config::shop_out_dir(shop_key, shop_config::shop_name(shop_info)));
  } catch (const std::exception& e) {
    ui_utils::show_error(dialog_parent(), "打不开输出文件夹", e.what());
  }
}

void ShopTab::_set_feature_buttons(bool enabled) {
  for (QPushButton* b : feat_buttons) b->setEnabled(enabled);
}

void ShopTab::cancel_task() {
  // Without this test, a late click would write a cancel line into the log of a shop with no task.
  if (!state_->running.load()) return;
  state_->cancelled.store(true);
  log("\n⛔ 用户取消, 中断中...\n");
  // The flag is set before the client is read; the task sets its client
  // before it reads the flag, so one of the two always marks the client.
  if (std::shared_ptr<CDPClient> cdp = state_->current_cdp()) {
    try {
      // The local shared pointer keeps the client alive through this call, even if the task thread
      // drops its own at the same moment.
      cdp->cancel();
    } catch (const std::exception&) {
      // an already closed connection
    }
  }
}

void ShopTab::run_feature(const FeatureEntry& feature_in) {
  // Our own copy: the tab (and its table) may go while the dialog is open.
  const FeatureEntry feature = feature_in;
  if (state_->running.load()) {
    log("\n⚠️ 本店已有任务在跑, 等它跑完\n");
    return;
  }
  if (asking_) return;  // this shop's dialog is already open

  ConfigRecord cfg;
  try {
    cfg = shop_config::load_config();
  } catch (const std::exception& e) {
    ui_utils::show_error(dialog_parent(), CONFIG_ERROR_TITLE, config_error_advice(config_error_line(e)));
    return;
  }
  const Json defaults = shop_config::get_defaults(cfg);

  // One dialog and one task per shop: the feature buttons stay disabled
  // while the dialog is open, and the busy test is repeated after it.
  asking_ = true;
  _set_feature_buttons(false);
  QPointer<ShopTab> self(this);
  try {
    if (!feature.params_dialog) throw std::runtime_error("no parameter dialog");
    // The tab is the hand-back's context: a tab gone before the dialog
    // finishes never hears of it.
    feature.params_dialog(app, this, shop_key, defaults, [self, feature](std::optional<Json> result) {
      if (ShopTab* t = self.data()) t->_on_params(feature, std::move(result), std::nullopt);
    });
  } catch (const std::exception& e) {
    _on_params(feature, std::nullopt, task::error_text(e));
  }
}

void ShopTab::_on_params(const FeatureEntry& feature, std::optional<Json> result,
                         std::optional<std::string> dialog_error) {
  if (!asking_) return;  // handed back twice
  asking_ = false;
  if (!state_->running.load()) _set_feature_buttons(true);
  if (app && app->closing()) return;

  if (dialog_error) {
    log("\n⚠️ 参数弹窗异常: " + *dialog_error + "\n");
    return;
  }
  if (!result) {
    log("\n（取消，未开始: " + feature.label + "）\n");
    return;
  }
  if (state_->running.load()) {
    log("\n⚠️ 本店已有任务在跑, 等它跑完\n");
    return;
  }
  Json params = std::move(*result);

  state_->running.store(true);
  state_->cancelled.store(false);
  _set_feature_buttons(false);
  cancel_btn->setEnabled(true);
  log("\n" + RULE + "\n[" + platform::local_time_text(clock().wall(), "%H:%M:%S") + "] 开始: " + feature.label + "\n" + RULE + "\n");

  std::thread(&ShopTab::_run_feature_thread, state_, feature, std::move(params), shop_key,
              current_steps(), app ? app->ui_gate() : nullptr, QPointer<ShopTab>(this))
      .detach();
}

// The task thread. It never touches the tab: its state lives in `state`, and
// everything for the widgets goes through `gate` to a tab that may be gone.
void ShopTab::_run_feature_thread(std::shared_ptr<TaskState> state, FeatureEntry feature, Json params,
                                  std::string shop_key, shop_tab::Steps steps,
                                  std::shared_ptr<UiGate> gate, QPointer<ShopTab> tab) {
  // The browser is up: the tab says so while the task uses it.
  auto browser_up = [gate, tab] {
    if (gate) gate->post([tab] {
      if (ShopTab* p = tab.data()) p->probe_status(false);
    });
  };
  task::run(*state, feature, params, shop_key, steps, browser_up);
  if (!gate) return;
  gate->post([tab] {
    if (ShopTab* p = tab.data(); p && !p->asking()) p->_set_feature_buttons(true);
  });
  gate->post([tab] {
    if (ShopTab* p = tab.data()) p->cancel_btn->setEnabled(false);
  });
  gate->post([tab] {
    if (ShopTab* p = tab.data()) p->refresh_status();
  });
}

}  // namespace vantorel
