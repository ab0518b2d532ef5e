// Adding and deleting shops, and the new-version check: the roads that
// extend the shop view and the top bar. The work itself runs on background
// threads (shop_workers, updater); this file only wires it to the widgets.
#include <exception>
#include <iostream>
#include <memory>
#include <thread>

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>

#include "app/app.h"
#include "app/shop_tab.h"
#include "app/shop_view.h"
#include "shell/shop_workers.h"
#include "app/ui_gate.h"
#include "app/ui_utils.h"
#include "shell/updater.h"
#include "core/shop_config.h"
#include "platform/platform.h"
#include "util/text_form.h"

namespace vantorel {

namespace {

using ui_utils::qs;

// Menu entries read "&" as a shortcut mark; a shop name is shown as written.
QString literal(const std::string& s) { return qs(s).replace('&', "&&"); }

// Names of dynamic widget properties. The first two sit on a tab's page, so they stay with it when
// its index changes; the third sits on the tab bar and marks its menu handler as connected.
constexpr const char* SHOP_KEY_PROPERTY = "vt_shop_key";
constexpr const char* TAB_TITLE_PROPERTY = "vt_tab_title";
constexpr const char* MENU_BOUND_PROPERTY = "vt_tab_menu_bound";

struct AddKind {
  std::string color, prefix;
};

// Colour and prefix of each result kind of a finished add.
AddKind add_kind(const std::string& result) {
  if (result == shop_workers::ADD_OK) return {"#22c55e", "✅ "};
  if (result == shop_workers::ADD_WARN) return {"#eab308", "⚠ "};
  if (result == shop_workers::ADD_CANCEL) return {"gray", "⛔ "};
  if (result == shop_workers::ADD_FAIL) return {"#ef4444", "❌ "};
  // A result outside the four kinds is still shown, in gray and without a mark.
  return {"gray", ""};
}

}  // namespace

// ---------------------------------------------------------------- adding

void ShopOpsView::_start_add() {
  // One add at a time. The flag is set only after the configuration and browser checks have
  // passed, so their early returns leave the button usable.
  if (_adding) return;
  ConfigRecord cfg;
  try {
    cfg = shop_config::load_config();
  } catch (const std::exception& e) {
    config_error = config_error_line(e);
    ui_utils::show_error(this, CONFIG_ERROR_TITLE, config_error_text());
    return;
  }
  if (!shop_config::browser_ok(cfg)) {
    _set_status("❌ 没找到 Chrome 或 Edge 浏览器, 请先安装 Chrome", "#ef4444");
    return;
  }
  _adding = true;
  add_btn->setEnabled(false);
  add_btn->setText(qs("加店中..."));
  _set_status("准备浏览器...", "black");

  // The worker thread never touches the view directly. Both callbacks copy their texts and post
  // them through the gate, and the QPointer is tested only inside the posted function: on the GUI
  // thread, where widgets are destroyed, the view cannot go between the test and the call.
  std::thread([gate = app->ui_gate(), view = QPointer<ShopOpsView>(this)] {
    shop_workers::AddReport report{
        [gate, view](const std::string& text, const std::string& color) {
          gate->post([view, text, color] {
            if (view) view->_set_status(text, color);
          });
        },
        [gate, view](const std::string& result, const std::string& msg) {
          gate->post([view, result, msg] {
            if (view) view->_on_add_finish(result, msg);
          });
        }};
    shop_workers::add_shop(report);
  }).detach();
}

// The button and the flag come back here whatever the result was, so every add has to end with the
// finish callback, or the button stays disabled. Only ADD_OK reloads the view.
void ShopOpsView::_on_add_finish(const std::string& result, const std::string& msg) {
  const AddKind kind = add_kind(result);
  _set_status(kind.prefix + msg, kind.color);
  if (result == shop_workers::ADD_OK) refresh_all();
  _adding = false;
  add_btn->setEnabled(true);
  add_btn->setText(qs("+ 添加店铺"));
  // Never cancelled: it clears whatever status stands when it fires.
  QTimer::singleShot(shop_workers::ADD_STATUS_CLEAR_MS, this, [this] { _set_status("", "gray"); });
}

// ---------------------------------------------------------------- deleting

void ShopOpsView::_bind_tab_right_click(const std::string& shop_key, const std::string& tab_title) {
  try {
    const int index = tab_index(tab_title);
    if (index < 0) return;
    QWidget* page = tabview->widget(index);
    // Key and title are kept on the page because one handler serves all the tabs: it looks up the
    // page under the pointer at click time and reads them from there.
    page->setProperty(SHOP_KEY_PROPERTY, qs(shop_key));
    page->setProperty(TAB_TITLE_PROPERTY, qs(tab_title));
    QTabBar* bar = tabview->tabBar();
    // This method runs per tab, but the bar is shared. Without the mark, each further call would
    // connect another handler, and one right click would open several menus.
    if (!bar->property(MENU_BOUND_PROPERTY).toBool()) {
      bar->setProperty(MENU_BOUND_PROPERTY, true);
      bar->setContextMenuPolicy(Qt::CustomContextMenu);
      connect(bar, &QTabBar::customContextMenuRequested, this, [this, bar](const QPoint& pos) {
        run_guarded("tab menu", [&] {
          // Beside the tabs tabAt() gives -1, for which widget() returns null, so no menu opens
          // there.
          QWidget* p = tabview->widget(bar->tabAt(pos));
          if (!p || !p->property(SHOP_KEY_PROPERTY).isValid()) return;  // the placeholder has none
          _show_tab_menu(bar->mapToGlobal(pos), p->property(SHOP_KEY_PROPERTY).toString().toStdString(),
                         p->property(TAB_TITLE_PROPERTY).toString().toStdString());
        });
      });
    }
  } catch (const std::exception& e) {
    std::cout << "[右键菜单] 绑定失败 (" << tab_title << "): " << e.what() << std::endl;
  }
}

QMenu* ShopOpsView::_show_tab_menu(const QPoint& global_pos, const std::string& shop_key,
                                   const std::string& tab_title) {
  // popup() returns at once, so the menu lives on the heap and deletes itself when closed; the
  // returned pointer is good only until then.
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QAction* del = menu->addAction(literal("删除店铺  " + tab_title));
  menu->addSeparator();
  QAction* cancel = menu->addAction(qs("取消"));
  // Key and title are captured by value: the references passed in may be gone by the time an entry
  // is chosen.
  connect(del, &QAction::triggered, this, [this, shop_key, tab_title] {
    run_guarded("delete shop", [&] { _delete_shop(shop_key, tab_title); });
  });
  connect(cancel, &QAction::triggered, menu, &QMenu::close);
  menu->popup(global_pos);
  return menu;
}

void ShopOpsView::_delete_shop(const std::string& shop_key, const std::string& tab_title) {
  // Opened like every dialog of the window: no event loop of its own, the
  // answer comes through `finished`.
  auto* box = new QMessageBox(QMessageBox::Question, qs("确认删除"),
                              qs("删除 [" + tab_title + "]?\n\n会关掉这个店的浏览器、清掉它的抖店登录状态.\n桌面上已生成的表格和回执不删."),
                              QMessageBox::Yes | QMessageBox::No, this);
  box->setTextFormat(Qt::PlainText);  // the title is the shop's own name
  // Enter alone answers No, so a deletion takes a deliberate choice of Yes.
  box->setDefaultButton(QMessageBox::No);
  box->setAttribute(Qt::WA_DeleteOnClose);
  connect(box, &QMessageBox::finished, this, [this, box, shop_key, tab_title] {
    if (box->standardButton(box->clickedButton()) != QMessageBox::Yes) return;
    run_guarded("delete shop", [&] {
      // A task still running for the shop ends as cancelled rather than on
      // the browser being stopped under it.
      if (ShopTab* t = tab(shop_key)) t->cancel_task();
      // The thread keeps its own copies of key and title, since this handler returns while the
      // deletion still runs. The view is reached only through the gate.
      std::thread([gate = app->ui_gate(), view = QPointer<ShopOpsView>(this), shop_key, tab_title] {
        _delete_shop_thread(shop_key, tab_title, gate, view);
      }).detach();
    });
  });
  box->open();
}

void ShopOpsView::_delete_shop_thread(const std::string& shop_key, const std::string& tab_title,
                                      std::shared_ptr<UiGate> gate, QPointer<ShopOpsView> view) {
  const shop_workers::DeleteOutcome out = shop_workers::delete_shop(shop_key);
  using Kind = shop_workers::DeleteOutcome::Kind;
  // A key that is not registered ends the thread without a message, and the tabs stay as they are.
  if (out.kind == Kind::not_registered) return;
  if (out.kind == Kind::failed) {
    // A failure changes the status line alone: the tabs are not reloaded, and no timer is started
    // to clear this message.
    gate->post([view, err = out.err] {
      if (view) view->_set_status("删除出错: " + err, "red");
    });
    return;
  }
  gate->post([view, tab_title] {
    if (!view) return;
    view->_set_status("已删除 " + tab_title, "green");
    view->refresh_all();
    // Started inside the posted function because the timer needs the GUI thread's event loop. With
    // the view as its context, it does not fire once the view is destroyed.
    QTimer::singleShot(shop_workers::DELETE_STATUS_CLEAR_MS, view, [view] {
      if (view) view->_set_status("", "gray");
    });
  });
}

// ---------------------------------------------------------------- new version

void App::_check_update(std::shared_ptr<UiGate> gate, QPointer<App> app) {
  const std::optional<Json> rec = updater::check();
  // Without a record nothing is posted, so the button stays hidden and the operator is told
  // nothing.
  if (!rec) return;
  // The record is copied into the posted function, which may run after this thread has ended.
  gate->post([app, rec = *rec] {
    App* window = app.data();
    if (window == nullptr || window->update_btn == nullptr) return;
    QPushButton* btn = window->update_btn;
    btn->setText(qs("有新版本 v" + text_form(rec["version"]) + ", 点击下载"));
    btn->setMinimumWidth(200);
    // Read before the button is placed and shown; the click handler then needs only its own copy
    // of the address.
    const std::string url = rec["url"].get<std::string>();
    // Exceptions are caught inside the handler, because one that leaves a slot would pass through
    // Qt's event delivery, which does not support that.
    QObject::connect(btn, &QPushButton::clicked, btn, [url] {
      try {
        platform::open_url(url);
      } catch (const std::exception& e) {
        std::cerr << "open " << url << ": " << e.what() << std::endl;
      }
    });
    // The button was built outside this layout. Added now, it comes after the stretch, with 6 px
    // on either side, and the labels on the left keep their place.
    window->top_bar_layout->addSpacing(6);
    window->top_bar_layout->addWidget(btn);
    window->top_bar_layout->addSpacing(6);
    btn->show();
  });
}

}  // namespace vantorel
