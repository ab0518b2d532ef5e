/*
 * Shows a dialog in which the user picks one activity and sets the pricing parameters, then hands
 * the choices back as Json made from RunParams, or an empty result on cancel. The constructor
 * builds the form from the defaults, and a timer starts the first load. A load runs on a detached
 * thread and posts its outcome through a UiGate to the GUI thread, where the list is rebuilt.
 * Picking a row enables the start button, whose handler checks the fields and fills result_ before
 * accepting. The destructor closes the gate, so a late load cannot reach a deleted dialog.
 */
#include "app/activity_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <cmath>
#include <thread>
#include <utility>

#include "app/form_utils.h"
#include "app/ui_gate.h"
#include "app/ui_utils.h"
#include "features/activity_apply/run_params.h"
#include "settings.h"
#include "util/console.h"
#include "util/errors.h"
#include "util/text_form.h"

namespace vantorel {

namespace {

const char* const INITIAL_LOADING_TEXT = "⏳ 加载中... 第一次启动可能要等 Chrome 起";

QFont yahei(int px, bool bold = false) { return ui_utils::ui_font(px, bold); }

using ui_utils::qs;


// Decides whether a row's radio is enabled. Shop-level records are still listed, but can't be
// picked even when can_apply is set.
bool selectable(const ActivityRecord& rec) { return rec.kind == "item" && rec.can_apply; }


// Made without a parent: adding the widget to a layout gives it to the widget that owns the
// layout, which deletes it later. The same holds for the field, checkbox and radio makers below.
QPushButton* button(const QString& text, int w, int h, const QString& fill, const QString& hover) {
  auto* b = new QPushButton(text);
  b->setFixedSize(w, h);
  b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 6px; }"
                                  "QPushButton:hover { background: %2; }"
                                  "QPushButton:disabled { color: #d1d5db; }")
                       .arg(fill, hover));
  return b;
}

QLineEdit* entry(const std::string& text, int w, const char* name) {
  auto* e = new QLineEdit(qs(text));
  e->setFixedWidth(w);
  e->setObjectName(name);
  return e;
}

QCheckBox* check(const QString& text, bool on, const char* name) {
  auto* c = new QCheckBox(text);
  c->setFont(yahei(11));
  c->setChecked(on);
  c->setObjectName(name);
  return c;
}

// The checked state is set here, before the caller connects to toggled, so building the form
// doesn't write a setting back.
QRadioButton* radio(const QString& text, const QString& value, const QString& current, const char* name) {
  auto* r = new QRadioButton(text);
  r->setFont(yahei(11));
  r->setChecked(value == current);
  r->setObjectName(name);
  return r;
}

// A row of widgets, left to right, in a frame without fill of its own.
QWidget* row_frame(QHBoxLayout*& lay) {
  auto* w = new QWidget;
  lay = new QHBoxLayout(w);
  lay->setContentsMargins(0, 2, 0, 2);
  lay->setSpacing(0);
  return w;
}

// The activity_apply entry of the defaults; the empty values count as absent.
Json activity_apply_defaults(const Json& defaults) {
  const Json& v = json_member(defaults, "activity_apply");
  if (!truthy(v)) return Json::object();
  if (!v.is_object()) throw ValueError("defaults.json: activity_apply 必须是一个对象");
  return v;
}

// A present key wins, whatever its value.
const Json& pick(const Json& aa, const char* key, const Json& fallback) {
  // The result refers either into aa or to fallback itself, so a temporary passed as fallback must
  // be used up within the same full expression.
  auto it = aa.find(key);
  return it == aa.end() ? fallback : *it;
}

}  // namespace

// ---------------------------------------------------------------- helpers

namespace dialog {

namespace detail {

std::string _ts_to_str(const Json& ts) {
  if (!truthy(ts)) return "-";
  long long secs = 0;
  if (ts.is_boolean()) {
    secs = 1;
  } else if (ts.is_number_unsigned()) {
    // The unsigned test has to come before the integer one, because is_number_integer is true for
    // unsigned values too. A value above LLONG_MAX is refused before the cast, which couldn't hold
    // it.
    auto u = ts.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(LLONG_MAX)) return "-";
    secs = static_cast<long long>(u);
  } else if (ts.is_number_integer()) {
    secs = ts.get<long long>();
  } else if (ts.is_number_float()) {
    // The fraction is cut towards zero: 1700000000.9 becomes 1700000000. NaN and infinity fail
    // isfinite, and the 9.0e18 bound stays below LLONG_MAX (about 9.22e18), so the cast below is
    // defined.
    double d = std::trunc(ts.get<double>());
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return "-";
    secs = static_cast<long long>(d);
  } else if (ts.is_string()) {
    auto w = form_utils::parse_whole(ts.get<std::string>());
    if (!w) return "-";
    secs = *w;
  } else {
    return "-";
  }
  // Years beyond 9999 are what the C library's local time refuses as well.
  constexpr long long LIMIT = 253402300799LL;  // 9999-12-31 23:59:59 UTC
  // This also turns away timestamps given in milliseconds: 1700000000000 is above 253402300799 and
  // yields "-".
  if (secs > LIMIT || secs < -LIMIT) return "-";
  // Read as UTC, then shown in the machine's own zone: 1700000000 is 2023-11-14 22:13 UTC, so a
  // machine at UTC+8 shows "11-15 06:13". The year is not part of the text.
  QDateTime at = QDateTime::fromSecsSinceEpoch(secs, Qt::UTC).toLocalTime();
  if (!at.isValid()) return "-";
  return at.toString(QStringLiteral("MM-dd HH:mm")).toStdString();
}

}  // namespace detail

// Gathers records under their parent_id, in order of first appearance. Parents A, B, A give two
// groups: A with the first and third records, then B with the second. A group takes its name from
// its first record and is never empty, which _render_group relies on when it reads the front item.
std::vector<ActivityGroup> group_activities(const std::vector<ActivityRecord>& acts) {
  std::vector<ActivityGroup> groups;
  // Runs parallel to groups: keys[i] is the parent_id of groups[i], so both must grow together.
  std::vector<std::string> keys;
  for (const ActivityRecord& a : acts) {
    auto it = std::find(keys.begin(), keys.end(), a.parent_id);
    size_t idx;
    if (it == keys.end()) {
      keys.push_back(a.parent_id);
      groups.push_back(ActivityGroup{a.parent_name, {}});
      idx = groups.size() - 1;
    } else {
      idx = static_cast<size_t>(it - keys.begin());
    }
    groups[idx].items.push_back(a);
  }
  return groups;
}

// The upper bound is applied first and MIN_H last, so MIN_H wins even when the free area is too
// low for it.
int fit_height(int wanted_h, int area_h) {
  return std::max(MIN_H, std::min(wanted_h, area_h - SCREEN_RESERVE_H));
}

// Returns a reference to the one shared function, so a caller can put another in its place. The
// load thread reads it without a lock, so replace it only while no load is running.
LoaderFn& loader() {
  static LoaderFn fn = activity_loader::load_activities;
  return fn;
}

}  // namespace dialog

// ---------------------------------------------------------------- the dialog

void ActivityListDialog::ask(QWidget* parent, QObject* context, const std::string& shop_key, const Json& defaults,
                             ParamsDone done) {
  auto* dlg = new ActivityListDialog(parent, shop_key, defaults);
  // The result is fetched through a lambda because result_ is still empty here; _ok fills it just
  // before the dialog finishes.
  form_utils::hand_back_on_finish(dlg, context, [dlg] { return dlg->result_; }, std::move(done));
}

ActivityListDialog::ActivityListDialog(QWidget* master, const std::string& shop_key, const Json& defaults)
    : QDialog(master), shop_key_(shop_key), gate_(std::make_shared<UiGate>()) {
  // The close box and Esc need no handler of their own: they reject the
  // dialog and result_ stays empty.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(qs("活动批量报名 - " + shop_key));

  // Fit the screen's free area (the taskbar left out) when it is lower than
  // the dialog: the content scrolls, the buttons stay.
  const QRect area = ui_utils::free_area(this);
  const int w = std::min(dialog::DIALOG_W, area.width());
  const int h = dialog::fit_height(dialog::DIALOG_H, area.height());
  setFixedSize(w, h);
  ui_utils::center_in_free_area(this, w, h);

  // Built before show(). This also makes the list frame and buttons that _start_load uses, so it
  // must come before the timer is set.
  _build(defaults);

  show();
  // Comes after show() because the size of the window's frame is not known until the window is on
  // screen.
  ui_utils::keep_frame_in_free_area(this, dialog::MIN_H);
  raise();
  activateWindow();
  setFocus();
  // The timer is bound to this dialog, so it does not fire once the dialog is gone. Until it fires
  // the reload button stays disabled, which keeps a second load from starting beside the first.
  QTimer::singleShot(dialog::FIRST_LOAD_DELAY_MS, this, [this] { _start_load(); });
}

// Runs before the base class deletes the child widgets, so no posted outcome meets a
// half-destroyed dialog. A running load holds its own shared_ptr, so the gate itself outlives the
// dialog for as long as that thread needs it.
ActivityListDialog::~ActivityListDialog() { gate_->close(); }

void ActivityListDialog::_build(const Json& defaults) {
  // Throws ValueError when the entry is neither empty nor an object. That happens before any
  // widget is made, and the exception leaves through the constructor and ask().
  const Json aa = activity_apply_defaults(defaults);
  // The form's fallbacks are the engine's (RunParams), but for the discount
  // ratio, which the dialog offers at DIALOG_DISCOUNT_RATIO.
  const RunParams fb;
  // The fallback Json is often a temporary. It lives until the whole expression ends, which is
  // long enough because text_form and truthy read it right there.
  auto entry_text = [&](const char* key, const Json& fallback) { return text_form(pick(aa, key, fallback)); };
  auto flag = [&](const char* key, bool fallback) { return truthy(pick(aa, key, Json(fallback))); };
  // A default that matches neither choice leaves both radios unchecked, and the member keeps that
  // text until one is picked.
  auto radio_text = [&](const char* key, const std::string& fallback) {
    return qs(aa.contains(key) ? text_member(aa, key) : fallback);
  };

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* scroll = new QScrollArea;
  scroll->setObjectName("content_scroll");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget;
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  scroll->setWidget(content);

  // Heading and summary.
  auto* heading = ui_utils::plain_label("活动批量报名", 16, {}, true);
  heading->setAlignment(Qt::AlignCenter);
  heading->setContentsMargins(0, 14, 0, 2);
  col->addWidget(heading);
  auto* summary = ui_utils::plain_label("自动: 导出商品 → 下载模板 → 顶格/跳亏损 → 串行上传 → 拿回执", 10, "gray");
  summary->setAlignment(Qt::AlignCenter);
  summary->setContentsMargins(0, 0, 0, 8);
  col->addWidget(summary);

  // Body: the list, then the strategy form.
  auto* body = new QWidget;
  auto* bl = new QVBoxLayout(body);
  bl->setContentsMargins(20, 4, 20, 4);
  bl->setSpacing(0);
  col->addWidget(body, 1);

  auto* list_title = ui_utils::plain_label("可报名活动 (单选)", 12, {}, true);
  list_title->setContentsMargins(0, 0, 0, 2);
  bl->addWidget(list_title);

  list_frame_ = new QScrollArea;
  list_frame_->setObjectName("list_frame");
  list_frame_->setFixedHeight(320);
  list_frame_->setWidgetResizable(true);
  list_frame_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The selector names the frame's object name, so the style applies to this frame and not to the
  // scroll areas or widgets inside it. Changing the name set above drops the style.
  list_frame_->setStyleSheet("QScrollArea#list_frame { background: #f3f4f6; border: none; border-radius: 6px; }");
  bl->addWidget(list_frame_);
  bl->addSpacing(10);
  // Creates the inner widget and list_layout_, which _list_line adds to, so it must run first.
  _clear_list();
  status_label_ = _list_line(INITIAL_LOADING_TEXT, "gray");

  auto* form_title = ui_utils::plain_label("策略参数", 12, {}, true);
  form_title->setContentsMargins(0, 8, 0, 2);
  bl->addWidget(form_title);

  // row_frame points r at the layout of the row it makes, so each row has to be created before
  // anything is added through r.
  QHBoxLayout* r = nullptr;
  // A caption and the two choices of one setting; picking one stores its value.
  struct Choice {
    const char* text;
    const char* value;
    const char* name;
  };
  auto choice_pair = [this](QHBoxLayout* row, const char* caption, QString& value, Choice a, Choice b) {
    auto* lbl = ui_utils::plain_label(caption, 11);
    lbl->setFixedWidth(80);
    row->addWidget(lbl);
    auto* group = new QButtonGroup(this);
    auto add = [&](const Choice& c) {
      auto* button = radio(c.text, c.value, value, c.name);
      group->addButton(button);
      // value refers to a member of the dialog, not to a local, so the reference stays good after
      // choice_pair returns. toggled fires for the button switched off as well as the one switched
      // on; only the latter stores its value.
      connect(button, &QRadioButton::toggled, this, [&value, v = c.value](bool on) { if (on) value = v; });
      row->addWidget(button);
    };
    add(a);
    row->addSpacing(14);
    add(b);
    row->addSpacing(4);
  };

  // 1: play type and profit share.
  play_type_ = radio_text("play_type", fb.play_type);
  bl->addWidget(row_frame(r));
  choice_pair(r, "玩法:", play_type_, {"一件直降", "direct", "play_type_direct"},
              {"立减, 让利", "reduce", "play_type_reduce"});
  custom_lirun_ = entry(entry_text("custom_lirun_ratio", lirun_json(fb.custom_lirun_ratio)), 50, "custom_lirun");
  r->addWidget(custom_lirun_);
  r->addSpacing(4);
  r->addWidget(ui_utils::plain_label("%  (15~50, 活动模板没这栏会停下)", 10, "gray"));
  r->addStretch(1);

  // 2: full coupon.
  bl->addWidget(row_frame(r));
  accept_coupon_ = check("接受发商家全资券 (报名价基础上你再多让 5%)", flag("accept_full_coupon", fb.accept_full_coupon), "accept_coupon");
  r->addWidget(accept_coupon_);
  r->addStretch(1);

  // 3: price strategy and ratio.
  strategy_ = radio_text("price_strategy", fb.price_strategy);
  bl->addWidget(row_frame(r));
  choice_pair(r, "价格策略:", strategy_, {"顶格(校验价)", "topup", "strategy_topup"},
              {"校验价 ×", "discount", "strategy_discount"});
  ratio_ = entry(entry_text("discount_ratio", Json(DIALOG_DISCOUNT_RATIO)), 70, "ratio");
  r->addWidget(ratio_);
  r->addStretch(1);

  // 4: median guard.
  bl->addWidget(row_frame(r));
  skip_outlier_ = check("① 中位数法 (校验价 < SPU 中位数 ×", flag("skip_outlier", fb.skip_outlier), "skip_outlier");
  r->addWidget(skip_outlier_);
  r->addSpacing(4);
  threshold_ = entry(entry_text("outlier_threshold", Json(fb.outlier_threshold)), 60, "threshold");
  r->addWidget(threshold_);
  r->addWidget(ui_utils::plain_label(")", 11));
  r->addStretch(1);

  // 5: price-ratio guard.
  bl->addWidget(row_frame(r));
  skip_below_price_ =
      check("② 原价比例法 (校验价 < 原价 ×", flag("skip_below_price_ratio", fb.skip_below_price_ratio), "skip_below_price");
  r->addWidget(skip_below_price_);
  r->addSpacing(4);
  price_ratio_ = entry(entry_text("price_ratio_threshold", Json(fb.price_ratio_threshold)), 60, "price_ratio");
  r->addWidget(price_ratio_);
  r->addWidget(ui_utils::plain_label(")  ← 防整 SPU 被历史污染", 10, "gray"));
  r->addStretch(1);

  // 6: purchase limit and split size.
  bl->addWidget(row_frame(r));
  r->addWidget(ui_utils::plain_label("每人限购 (11列模板要求):", 11));
  r->addSpacing(4);
  per_user_limit_ = entry(entry_text("per_user_limit", Json(fb.per_user_limit)), 60, "per_user_limit");
  r->addWidget(per_user_limit_);
  r->addSpacing(16);
  r->addWidget(ui_utils::plain_label("自动拆分阈值 (SPU):", 11));
  r->addSpacing(4);
  split_size_ = entry(entry_text("split_size", Json(fb.split_size)), 70, "split_size");
  r->addWidget(split_size_);
  r->addStretch(1);

  // 7: clean-up.
  QWidget* last = row_frame(r);
  r->setContentsMargins(0, 2, 0, 0);
  bl->addWidget(last);
  cleanup_temp_ = check("跑完清临时文件 (保留回执)", flag("cleanup_temp", fb.cleanup_temp), "cleanup_temp");
  r->addWidget(cleanup_temp_);
  r->addStretch(1);
  bl->addStretch(1);

  outer->addWidget(scroll, 1);

  // The message line and the button bar stay outside the scrolled part.
  error_label_ = ui_utils::plain_label("", 11, "red");
  error_label_->setObjectName("error_label");
  error_label_->setContentsMargins(20, 2, 20, 2);
  error_label_->setAlignment(Qt::AlignCenter);
  outer->addWidget(error_label_);

  reload_btn_ = button("🔄 刷新列表", 110, 34, "#475569", "#334155");
  reload_btn_->setObjectName("reload_btn");
  reload_btn_->setEnabled(false);
  ok_btn_ = button("✓ 开始报名", 140, 34, "#3b8ed0", "#36719f");
  ok_btn_->setObjectName("ok_btn");
  // Stays disabled until a loaded activity is picked; _start_load disables it again on each
  // reload.
  ok_btn_->setEnabled(false);
  auto* cancel = button("取消", 100, 34, "gray", "#6b7280");
  cancel->setObjectName("cancel_btn");
  // Enter presses no button: only a click starts a run.
  for (QPushButton* b : {reload_btn_, ok_btn_, cancel}) {
    b->setAutoDefault(false);
    b->setDefault(false);
  }
  QWidget* bar = ui_utils::button_bar({reload_btn_}, {ok_btn_, cancel}, QMargins(20, 8, 20, 14));
  bar->setObjectName("button_bar");
  outer->addWidget(bar);

  connect(reload_btn_, &QPushButton::clicked, this, [this] { _start_load(); });
  connect(ok_btn_, &QPushButton::clicked, this, [this] { _ok(); });
  connect(cancel, &QPushButton::clicked, this, [this] { _cancel(); });
}

void ActivityListDialog::_clear_list() {
  // Everything the list showed goes, the activity radios' group included.
  if (QWidget* old = list_frame_->takeWidget()) delete old;
  // These two pointed into the deleted widget, so they are cleared before anyone can read them.
  status_label_ = nullptr;
  activity_group_ = nullptr;
  auto* inner = new QWidget;
  inner->setObjectName("list_inner");
  inner->setStyleSheet("QWidget#list_inner { background: #f3f4f6; }");
  list_layout_ = new QVBoxLayout(inner);
  list_layout_->setContentsMargins(0, 0, 0, 0);
  list_layout_->setSpacing(0);
  list_layout_->setAlignment(Qt::AlignTop);
  list_frame_->setWidget(inner);
  // A widget put into an already visible scroll area stays hidden unless shown.
  inner->show();
}

QLabel* ActivityListDialog::_list_line(const QString& text, const QString& color) {
  auto* l = ui_utils::plain_label(text, 11, color);
  l->setAlignment(Qt::AlignCenter);
  l->setContentsMargins(0, 40, 0, 40);
  list_layout_->addWidget(l);
  return l;
}

void ActivityListDialog::_start_load() {
  ok_btn_->setEnabled(false);
  reload_btn_->setEnabled(false);
  // The previous pick goes with the old list. Keeping it would let an id survive that the new list
  // may not contain.
  selected_id_.clear();
  _clear_list();
  status_label_ = _list_line("⏳ 加载中...", "gray");
  status_label_->setObjectName("status_label");
  // The gate and the shop key are copied into the thread, so it can outlive the dialog. The dialog
  // travels as a bare pointer, used only inside the closure posted to the gate.
  std::thread(&ActivityListDialog::_load_thread, gate_, this, shop_key_).detach();
}

void ActivityListDialog::_load_thread(std::shared_ptr<UiGate> gate, ActivityListDialog* dialog,
                                      std::string shop_key) {
  // Lets the loader ask, while it works, whether the dialog is closing, so it can stop early and
  // return Dropped.
  auto gone = [gate] { return gate->closing(); };
  dialog::LoadOutcome out;
  // An exception that leaves a thread's function ends the process, so a std::exception becomes a
  // Failed outcome and its text is shown in the list.
  try {
    out = dialog::loader()(shop_key, gone);
  } catch (const std::exception& e) {
    out = {dialog::LoadOutcome::Failed, {}, std::string("加载活动列表失败: ") + e.what()};
  }
  if (out.kind == dialog::LoadOutcome::Dropped) return;
  // Runs on the GUI thread, where the dialog closes the gate as it goes: an
  // open gate means the dialog is still there.
  gate->post([dialog, out = std::move(out)]() mutable {
    if (out.kind == dialog::LoadOutcome::Loaded)
      dialog->_on_load_ok(std::move(out.acts));
    else
      dialog->_on_load_err(out.error);
  });
}

void ActivityListDialog::_on_load_err(const std::string& msg) {
  _clear_list();
  _list_line(qs("❌ " + msg), "red");
  reload_btn_->setEnabled(true);
}

void ActivityListDialog::_on_load_ok(std::vector<ActivityRecord> acts) {
  // Kept after drawing because _ok looks the chosen record up here by its id.
  activities_ = std::move(acts);
  _clear_list();
  if (activities_.empty()) {
    _list_line("(暂无可报名活动)", "gray");
    reload_btn_->setEnabled(true);
    return;
  }
  const auto groups = dialog::group_activities(activities_);
  // Counted by kind alone, whatever can_apply says: three items of which one can't be applied for
  // still count as three.
  const auto items = std::count_if(activities_.begin(), activities_.end(),
                                   [](const ActivityRecord& a) { return a.kind == "item"; });
  auto* summary = ui_utils::plain_label(QStringLiteral("共 %1 个父活动,%2 个可用 Excel 批量报名")
                            .arg(static_cast<qlonglong>(groups.size()))
                            .arg(static_cast<qlonglong>(items)),
                        10, "gray");
  summary->setObjectName("list_summary");
  summary->setAlignment(Qt::AlignCenter);
  summary->setContentsMargins(0, 2, 0, 6);
  list_layout_->addWidget(summary);
  // Each radio sits in a row widget of its own, and Qt's automatic exclusion covers only radios
  // with the same parent. The group makes the choice single across all rows. Its parent is the
  // list's inner widget, so _clear_list deletes it too.
  activity_group_ = new QButtonGroup(list_frame_->widget());
  activity_group_->setExclusive(true);
  for (const auto& g : groups) _render_group(g);
  reload_btn_->setEnabled(true);
}

void ActivityListDialog::_render_group(const dialog::ActivityGroup& group) {
  QWidget* inner = list_frame_->widget();

  // Title bar: name and the first record's status.
  auto* wrap = new QWidget(inner);
  auto* wl = new QHBoxLayout(wrap);
  wl->setContentsMargins(4, 8, 4, 0);
  auto* bar = new QFrame;
  bar->setObjectName("group_title");
  bar->setStyleSheet("QFrame#group_title { background: #e0f2fe; border-radius: 6px; }");
  auto* tl = new QHBoxLayout(bar);
  tl->setContentsMargins(0, 0, 0, 0);
  const std::string name = !group.parent_name.empty() ? group.parent_name : "(无名父活动)";
  auto* name_lbl = ui_utils::plain_label(qs("  " + name), 12, {}, true);
  name_lbl->setObjectName("group_name");
  name_lbl->setContentsMargins(4, 4, 4, 4);
  tl->addWidget(name_lbl);
  tl->addStretch(1);
  // The title shows the state of the first record alone; later records in the group may differ.
  const ActivityRecord& first = group.items.front();
  QString status, color;
  if (first.applied) {
    status = "已报名", color = "#10b981";
  } else if (first.can_apply) {
    status = "可报名", color = "#3b82f6";
  } else {
    status = "不可报", color = "#94a3b8";
  }
  auto* status_lbl = ui_utils::plain_label(status, 10, color);
  status_lbl->setObjectName("group_status");
  status_lbl->setContentsMargins(8, 4, 8, 4);
  tl->addWidget(status_lbl);
  wl->addWidget(bar);
  list_layout_->addWidget(wrap);

  // One row per record.
  for (const ActivityRecord& rec : group.items) {
    const bool can = selectable(rec);
    const std::string id = rec.id;
    auto* row = new QWidget(inner);
    row->setObjectName("activity_row");
    row->setProperty("activity_id", qs(id));
    auto* rl = new QHBoxLayout(row);
    rl->setContentsMargins(20, 1, 20, 1);
    rl->setSpacing(0);

    auto* rb = new QRadioButton;
    rb->setObjectName(qs("activity:" + id));
    rb->setFixedWidth(20);
    rb->setEnabled(can);
    activity_group_->addButton(rb);
    // The id is captured by value because the groups are local to _on_load_ok and gone by the time
    // of a click.
    connect(rb, &QRadioButton::clicked, this, [this, id] {
      selected_id_ = id;
      _on_select();
    });
    rl->addWidget(rb);
    rl->addSpacing(4);

    QString tag, tag_color;
    // The order of the tests decides the tag. A shop record is tagged as such even when applied.
    // An item that is applied and can still be applied for shows the applied tag, though its radio
    // stays enabled.
    if (rec.kind == "shop") {
      tag = "[店铺级]", tag_color = "#94a3b8";
    } else if (rec.applied) {
      tag = "[已报名]", tag_color = "#10b981";
    } else if (can) {
      tag = "[可报名]", tag_color = "#3b82f6";
    } else {
      tag = "[不可报]", tag_color = "#94a3b8";
    }
    auto* tag_lbl = ui_utils::plain_label(tag, 10, tag_color);
    tag_lbl->setObjectName("row_tag");
    tag_lbl->setFixedWidth(60);
    rl->addWidget(tag_lbl);

    std::string text = rec.name.empty() ? "?" : rec.name;
    // The scene is appended before the text is cut, so a long name can push it out of the row.
    if (!rec.scene.empty()) text += " · " + rec.scene;
    auto* name_row = ui_utils::plain_label(qs(utf8_prefix(text, 60)), 11, can ? QString() : QString("gray"));
    name_row->setObjectName("row_name");
    name_row->setContentsMargins(4, 0, 4, 0);
    rl->addWidget(name_row);
    rl->addStretch(1);

    const std::string deadline = dialog::detail::_ts_to_str(Json(rec.apply_end));
    // A missing or unusable time comes back as "-", and the row then gets no deadline label.
    if (deadline != "-") {
      auto* dl = ui_utils::plain_label(qs("截止 " + deadline), 9, "gray");
      dl->setObjectName("row_deadline");
      dl->setContentsMargins(8, 0, 8, 0);
      rl->addWidget(dl);
    }
    list_layout_->addWidget(row);
  }
}

void ActivityListDialog::_on_select() {
  if (!selected_id_.empty()) ok_btn_->setEnabled(true);
}

void ActivityListDialog::_cancel() {
  result_.reset();
  reject();
}

// Checks run in order and the first failure stops with its message, leaving the dialog open and
// result_ unset. The RunParams are filled only after every check has passed.
void ActivityListDialog::_ok() {
  auto fail = [this](const char* msg) { error_label_->setText(qs(msg)); };

  if (selected_id_.empty()) return fail("请选一个活动");
  const ActivityRecord* chosen = nullptr;
  for (const ActivityRecord& a : activities_) {
    if (a.id == selected_id_) {
      chosen = &a;
      break;
    }
  }
  if (!chosen) return fail("选中的活动不在列表里");

  auto text = [](QLineEdit* e) { return e->text().toStdString(); };
  using form_utils::parse_decimal;
  using form_utils::parse_whole;
  auto ratio = parse_decimal(text(ratio_));
  auto threshold = parse_decimal(text(threshold_));
  auto price_ratio = parse_decimal(text(price_ratio_));
  auto per_user = parse_whole(text(per_user_limit_));
  auto split = parse_whole(text(split_size_));
  auto lirun = parse_decimal(text(custom_lirun_));
  // All six fields must parse, even those whose option is off: a profit share of "abc" stops a
  // direct run too.
  if (!ratio || !threshold || !price_ratio || !per_user || !split || !lirun) return fail("参数必须是数字");

  const std::string play_type = play_type_.toStdString();
  // The share's range matters only for the reduce type. With "direct", a share of 99 passes and
  // goes into the record as entered.
  if (play_type == "reduce" && !(*lirun >= 15 && *lirun <= 50)) return fail("立减让利比例必须 15~50");

  // Written as the negation of "inside the range", so NaN, for which both comparisons are false,
  // is refused as well. The ends are allowed: 0.5 and 1.0 pass, 1.01 does not.
  if (!(*ratio >= 0.5 && *ratio <= 1.0)) return fail("折扣比例必须 0.5~1.0");
  if (!(*threshold >= 0.1 && *threshold <= 1.0)) return fail("中位数阈值必须 0.1~1.0");
  if (!(*price_ratio >= 0.1 && *price_ratio <= 1.0)) return fail("原价比例阈值必须 0.1~1.0");
  if (*per_user < 0) return fail("每人限购不能是负数");

  RunParams p;
  p.activity_id = selected_id_;
  p.activity_name = chosen->name;
  p.scene = chosen->scene;
  p.parent_name = chosen->parent_name;
  p.play_type = play_type;
  p.custom_lirun_ratio = *lirun;  // a whole share goes into the record as an integer
  p.accept_full_coupon = accept_coupon_->isChecked();
  p.price_strategy = strategy_.toStdString();
  p.discount_ratio = *ratio;
  p.skip_outlier = skip_outlier_->isChecked();
  p.outlier_threshold = *threshold;
  p.skip_below_price_ratio = skip_below_price_->isChecked();
  p.price_ratio_threshold = *price_ratio;
  p.per_user_limit = *per_user;
  p.split_size = *split;
  p.cleanup_temp = cleanup_temp_->isChecked();
  // Must be set before accept(), since the result is read when the dialog finishes.
  result_ = Json(p);
  accept();
}

}  // namespace vantorel
