/*
 * Builds a form from the FIELDS table, keeps each entry in a map under its key and, on a click on
 * the start button, turns the typed texts into one Json record. The same keys link defaults,
 * entries and record, so a key changed in the table must change in _ok() too, where entries.at()
 * throws on an unknown one. The record must be in result before accept(), because the hand-back
 * reads it when the finished signal arrives.
 */
#include "app/limitsales_dialog.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/form_utils.h"
#include "app/ui_utils.h"
#include "util/text_form.h"

namespace vantorel {

namespace {

using ui_utils::qs;
std::string us(const QString& s) { return s.toUtf8().toStdString(); }

}  // namespace

void LimitsalesDialog::ask(QWidget* parent, QObject* context, const std::string& /*shop_key*/,
                           const Json& defaults, ParamsDone done) {
  // The constructor shows the dialog itself, and Qt::WA_DeleteOnClose frees it after closing, so
  // no owner is kept here. The lambda can hold the bare pointer because it runs from the dialog's
  // own finished signal, before the deferred deletion.
  auto* dlg = new LimitsalesDialog(parent, defaults);
  form_utils::hand_back_on_finish(dlg, context, [dlg] { return dlg->result; }, std::move(done));
}

LimitsalesDialog::LimitsalesDialog(QWidget* master, const Json& defaults) : QDialog(master) {
  result.reset();
  // The close box and Esc reject the dialog with result still nothing.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(qs("单品直降 (限时抢购) 参数"));
  setFixedSize(limitsales_dialog::DIALOG_W, limitsales_dialog::DIALOG_H);
  ui_utils::center_toplevel(this, limitsales_dialog::DIALOG_W, limitsales_dialog::DIALOG_H);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 16);
  outer->setSpacing(0);

  auto* heading = ui_utils::plain_label(qs("单品直降批量打折"), 16, {}, true);
  heading->setAlignment(Qt::AlignCenter);
  heading->setContentsMargins(0, 16, 0, 4);
  outer->addWidget(heading);
  auto* note = ui_utils::plain_label(qs("每个商品最便宜的规格打「引流折扣」, 其余规格打「其他折扣」\n已经在单品优惠活动里的商品自动跳过"),
                          10, "gray");
  note->setAlignment(Qt::AlignCenter);
  note->setContentsMargins(0, 0, 0, 10);
  outer->addWidget(note);

  auto* body = new QWidget;
  body->setObjectName("body");
  auto* bl = new QVBoxLayout(body);
  bl->setContentsMargins(24, 0, 24, 0);
  bl->setSpacing(4);
  for (const auto& f : limitsales_dialog::FIELDS) {
    auto* l = ui_utils::plain_label(qs(f.label), 11);
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    bl->addWidget(l);
    auto* e = new QLineEdit;
    e->setObjectName(f.key);
    e->setFixedWidth(100);
    // A default is optional: a missing key, or defaults that are no object, leaves the entry
    // empty, and _ok() refuses it until a number is typed.
    if (defaults.is_object() && defaults.contains(f.key)) e->setText(qs(text_form(defaults[f.key])));
    bl->addWidget(e, 0, Qt::AlignLeft);
    bl->addSpacing(6);
    entries[f.key] = e;
  }
  dry_run = new QCheckBox(qs("只生成表格, 不提交 (先打开表格核对折扣, 没问题再取消勾选真跑)"));
  dry_run->setObjectName("dry_run");
  dry_run->setFont(ui_utils::ui_font(11));
  // Ticked whatever the defaults hold, so a run that submits needs the operator to untick it each
  // time the dialog opens.
  dry_run->setChecked(true);
  bl->addSpacing(4);
  bl->addWidget(dry_run);
  bl->addStretch(1);
  outer->addWidget(body, 1);

  error_label = ui_utils::plain_label("", 11, "red");
  error_label->setObjectName("error_label");
  error_label->setAlignment(Qt::AlignCenter);
  error_label->setContentsMargins(24, 4, 24, 6);
  outer->addWidget(error_label);

  auto* ok = new QPushButton(qs("✓ 开始"));
  ok->setObjectName("ok");
  ok->setFixedSize(140, 36);
  ui_utils::set_button_colors(ok);
  auto* cancel = new QPushButton(qs("取消"));
  cancel->setObjectName("cancel");
  cancel->setFixedSize(120, 36);
  ui_utils::set_button_colors(cancel, "gray", "#6e6e6e");
  // Enter presses no button: only a click starts a run.
  for (QPushButton* b : {ok, cancel}) b->setAutoDefault(false);
  outer->addWidget(ui_utils::button_bar({}, {ok, cancel}, QMargins(24, 0, 24, 0)));
  QObject::connect(ok, &QPushButton::clicked, this, [this] { _ok(); });
  QObject::connect(cancel, &QPushButton::clicked, this, [this] { _cancel(); });

  show();
  raise();
  activateWindow();
  setFocus();
}

void LimitsalesDialog::_cancel() {
  result.reset();
  reject();
}

void LimitsalesDialog::_ok() {
  using form_utils::parse_decimal;
  using form_utils::parse_whole;
  auto text = [&](const char* key) { return us(entries.at(key)->text()); };
  auto hook = parse_decimal(text("hook_discount"));
  auto other = parse_decimal(text("default_discount"));
  auto hours = parse_decimal(text("hours"));
  auto limit = parse_whole(text("limit_per_person"));
  // All four texts are parsed before any range is checked, so one empty entry gives this message
  // even when another is out of range. The limit must be a whole number: "5.0" fails here, while
  // "1.5" hours passes.
  if (!hook || !other || !hours || !limit) {
    error_label->setText(qs("请填数字 (限购填整数)"));
    return;
  }
  auto within = [](double v, double lo, double hi) { return v >= lo && v <= hi; };  // bounds included
  // The values are fractions, as the labels show: 9 typed for 9折 is refused, and so is 0.96, while
  // 0.95 itself passes.
  if (!within(*hook, 0.1, 0.95) || !within(*other, 0.1, 0.95)) {
    error_label->setText(qs("折扣要在 0.1 ~ 0.95 之间 (抖店限时抢购至少 9.5 折)"));
    return;
  }
  if (!within(*hours, 1, 96)) {
    error_label->setText(qs("活动时长要在 1 ~ 96 小时之间"));
    return;
  }
  if (*limit < 1 || *limit > 999) {
    error_label->setText(qs("每人限购要在 1 ~ 999 之间"));
    return;
  }
  // The parsed values go in, not the typed texts: "0.90" is stored as the number 0.9, and dry_run
  // as a boolean.
  result = Json{{"hook_discount", *hook},
                {"default_discount", *other},
                {"hours", *hours},
                {"limit_per_person", *limit},
                {"dry_run", dry_run->isChecked()}};
  accept();
}

}  // namespace vantorel
