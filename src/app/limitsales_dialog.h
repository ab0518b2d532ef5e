#pragma once
// The price cut's parameter dialog: it collects the two discounts, the
// duration, the purchase limit and the sheets-only flag (its run adapter sits
// beside the feature table, in shell/features.h).
#include <QDialog>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/features.h"
#include "util/json.h"

class QCheckBox;
class QLabel;
class QLineEdit;

namespace vantorel {

namespace limitsales_dialog {
inline constexpr int DIALOG_W = 480;
inline constexpr int DIALOG_H = 520;
// The four entries, in the order they stand, with their labels.
struct Field {
  const char* key;
  const char* label;
};
inline constexpr Field FIELDS[] = {
    {"hook_discount", "引流折扣 (最便宜规格, 0.9 = 9折):"},
    {"default_discount", "其他折扣 (其余规格, 抖店要求最多 0.95):"},
    {"hours", "活动时长 (小时, 抖店最长 96):"},
    {"limit_per_person", "每人限购 (件):"},
};
}  // namespace limitsales_dialog

class LimitsalesDialog : public QDialog {
 public:
  // Shows the dialog over `parent` and returns at once; when it finishes,
  // `done` gets the JSON record of the four numbers and dry_run (which the
  // run lays over the defaults), or nothing when it was cancelled or closed
  // (see ParamsDialog). The shop key is part of every feature's dialog call;
  // this dialog needs none.
  static void ask(QWidget* parent, QObject* context, const std::string& shop_key, const Json& defaults,
                  ParamsDone done);

  // Builds and shows the dialog (not modal: the main window stays usable);
  // it is deleted once closed.
  LimitsalesDialog(QWidget* master, const Json& defaults);

  // "取消", Esc and the close box: no record, the dialog is rejected.
  void _cancel();
  // "✓ 开始": checks in order; the first failure is shown in error_label and
  // the dialog stays open; otherwise the record is stored and the dialog is
  // accepted.
  void _ok();

  std::optional<Json> result;
  std::map<std::string, QLineEdit*> entries;
  QCheckBox* dry_run = nullptr;
  QLabel* error_label = nullptr;
};

}  // namespace vantorel
