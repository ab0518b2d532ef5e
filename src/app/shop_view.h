#pragma once
// The shop view under the top bar: header (title, hint, refresh, add, status
// line) and one tab per registered shop, or the placeholder tab.
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QPoint>
#include <QPointer>
#include <QWidget>

class QLabel;
class QMenu;
class QPushButton;
class QTabWidget;

namespace vantorel {

class App;
class UiGate;
class ShopTab;

inline constexpr const char* PLACEHOLDER_TITLE = "（空）";
inline constexpr const char* CONFIG_ERROR_TITLE = "读配置失败";
inline constexpr const char* ERROR_COLOR = "#dc2626";

// "读配置失败: " and the error of a failed registry read; and that line with
// what the operator can do about it.
std::string config_error_line(const std::exception& e);
std::string config_error_advice(const std::string& line);

class ShopOpsView : public QWidget {
  Q_OBJECT

 public:
  ShopOpsView(QWidget* master, App* app);

  void _set_status(const std::string& text, const std::string& color = "gray");
  // The add button's command.
  void _start_add();
  // Brings the tabs in line with the registry. When it cannot be read, the
  // error goes into `config_error` and the window: in the placeholder when
  // no shop tab is shown, else in the notice line (the tabs stay).
  void refresh_all();
  // The placeholder tab (made when missing) with `text` in `color`.
  void _show_placeholder(const std::string& text, const std::string& color);
  // The notice line under the header; hidden when `lines` is empty.
  void _set_notice(const std::vector<std::string>& lines);
  // config_error with the hint what to do, for the placeholder and the box.
  std::string config_error_text() const;
  // Every tab's queued log text into its box; one failing tab stops no other.
  void drain_all_logs();
  // Binds the shop's menu to the right button on its tab header.
  void _bind_tab_right_click(const std::string& shop_key, const std::string& tab_title);
  // GUI thread: an add's outcome (result kind "ok", "warn", "cancel" or "fail").
  void _on_add_finish(const std::string& result, const std::string& msg);
  // GUI thread: the tab header's menu at `global_pos` (deleted when closed).
  QMenu* _show_tab_menu(const QPoint& global_pos, const std::string& shop_key, const std::string& tab_title);
  // GUI thread: asks, then deletes the shop on a background thread.
  void _delete_shop(const std::string& shop_key, const std::string& tab_title);
  // The delete worker: reaches the view only through `gate`; `view` may be gone.
  static void _delete_shop_thread(const std::string& shop_key, const std::string& tab_title,
                                  std::shared_ptr<UiGate> gate, QPointer<ShopOpsView> view);

  // The tab of `shop_key`, or null.
  ShopTab* tab(const std::string& shop_key) const;
  // Tab view by title.
  int tab_index(const std::string& title) const;
  std::vector<std::string> tab_titles() const;
  // Removes the tab of that title with its widgets; false when there is none.
  bool delete_tab(const std::string& title);

  App* const app;
  // Shop key -> tab, in the order the tabs were created.
  std::vector<std::pair<std::string, ShopTab*>> tabs;
  bool _adding = false;
  QPushButton* refresh_btn = nullptr;
  QPushButton* add_btn = nullptr;
  QLabel* add_status = nullptr;
  QLabel* notice = nullptr;
  QTabWidget* tabview = nullptr;
  QLabel* placeholder_label = nullptr;
  // "读配置失败: " and the error of the last read, or empty after a good one.
  std::string config_error;
};

}  // namespace vantorel
