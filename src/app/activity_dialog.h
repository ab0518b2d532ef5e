#pragma once
// The batch application's parameter dialog: loads the shop's activities in
// the background through the shop's own browser, shows them grouped by
// parent activity, collects the strategy form and returns the RunParams
// record (as Json, the shell's parameter record).
#include <QDialog>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/features.h"
#include "shell/activity_loader.h"
#include "util/json.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QVBoxLayout;

namespace vantorel {

namespace dialog {

// Wanted size of the dialog; the height shrinks to fit the screen's free
// area, down to MIN_H.
inline constexpr int DIALOG_W = 760;
inline constexpr int DIALOG_H = 850;
inline constexpr int MIN_H = 360;
// Room kept free below and above the dialog in the free area (the placement
// keeps 100 px below it and 20 above).
inline constexpr int SCREEN_RESERVE_H = 120;
inline constexpr int FIRST_LOAD_DELAY_MS = 100;

// One parent activity's share of a loaded list (never empty).
struct ActivityGroup {
  std::string parent_name;
  std::vector<ActivityRecord> items;
};

// Groups by parent_id in first-seen order; each group keeps list order and
// carries its first record's parent_name.
std::vector<ActivityGroup> group_activities(const std::vector<ActivityRecord>& acts);

// A deadline in Unix seconds as local "%m-%d %H:%M"; "-" when there is
// nothing to show or it cannot be converted. Never throws.
namespace detail {
std::string _ts_to_str(const Json& ts);
}  // namespace detail

// Height the dialog gets in a free area `area_h` high.
int fit_height(int wanted_h, int area_h);

using activity_loader::LoadOutcome;

// The loader the dialog runs (load_activities unless a test replaced it).
using LoaderFn = std::function<LoadOutcome(const std::string& shop_key,
                                           const std::function<bool()>& dialog_gone)>;
LoaderFn& loader();

}  // namespace dialog

class UiGate;

class ActivityListDialog : public QDialog {
  Q_OBJECT

 public:
  // Shows the dialog over `parent` and returns at once; when it finishes,
  // `done` gets the RunParams record when confirmed, nothing when cancelled
  // or closed (see ParamsDialog).
  static void ask(QWidget* parent, QObject* context, const std::string& shop_key, const Json& defaults,
                  ParamsDone done);

  // Builds, places and shows the dialog (not modal: the main window stays
  // usable) and arms the first load; it is deleted once closed.
  ActivityListDialog(QWidget* master, const std::string& shop_key, const Json& defaults);
  ~ActivityListDialog() override;

  const std::optional<Json>& result() const { return result_; }

 private:
  void _build(const Json& defaults);
  void _start_load();
  // The loader's thread: it reaches the dialog only through `gate`, which
  // the dialog closes when it goes (the loader's stop check reads it too).
  static void _load_thread(std::shared_ptr<UiGate> gate, ActivityListDialog* dialog, std::string shop_key);
  void _on_load_err(const std::string& msg);
  void _on_load_ok(std::vector<ActivityRecord> acts);
  void _render_group(const dialog::ActivityGroup& group);
  void _on_select();
  void _cancel();
  void _ok();

  void _clear_list();
  QLabel* _list_line(const QString& text, const QString& color);

  std::optional<Json> result_;
  std::string shop_key_;
  std::vector<ActivityRecord> activities_;
  std::string selected_id_;
  QString play_type_;
  QString strategy_;
  std::shared_ptr<UiGate> gate_;

  QPushButton* ok_btn_ = nullptr;
  QPushButton* reload_btn_ = nullptr;
  QLabel* error_label_ = nullptr;
  QScrollArea* list_frame_ = nullptr;
  QVBoxLayout* list_layout_ = nullptr;
  QLabel* status_label_ = nullptr;
  QButtonGroup* activity_group_ = nullptr;

  QLineEdit* custom_lirun_ = nullptr;
  QCheckBox* accept_coupon_ = nullptr;
  QLineEdit* ratio_ = nullptr;
  QCheckBox* skip_outlier_ = nullptr;
  QLineEdit* threshold_ = nullptr;
  QCheckBox* skip_below_price_ = nullptr;
  QLineEdit* price_ratio_ = nullptr;
  QLineEdit* per_user_limit_ = nullptr;
  QLineEdit* split_size_ = nullptr;
  QCheckBox* cleanup_temp_ = nullptr;
};

}  // namespace vantorel
