#include "app/shop_view.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/shop_tab.h"
#include "app/ui_gate.h"
#include "app/ui_utils.h"
#include "core/shop_config.h"
#include "platform/platform.h"
#include "util/console.h"
#include "util/text_form.h"

namespace vantorel {

namespace {

using ui_utils::qs;

// A tab header reads "&" as a shortcut mark; a shop name shows as written.
QString tab_label(const std::string& title) { return qs(title).replace('&', "&&"); }

// The last `n` characters (code points) of a UTF-8 text; all of it when shorter.
std::string utf8_suffix(const std::string& s, size_t n) {
  // Walks back byte by byte and counts only bytes that start a character, so the cut never lands
  // inside one. For "ab店铺" and n = 3 it passes 铺, 店 and b and returns "b店铺".
  size_t i = s.size(), count = 0;
  while (i > 0 && count < n) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++count;
  }
  return s.substr(i);
}

}  // namespace

ShopOpsView::ShopOpsView(QWidget* master, App* app_) : QWidget(master), app(app_) {
  using ui_utils::ui_font;
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  auto* top = new QHBoxLayout();
  top->setContentsMargins(16, 8, 16, 8);
  top->setSpacing(0);
  auto* title = new QLabel(qs("我的店铺"), this);
  title->setFont(ui_font(18, true));
  auto* hint = new QLabel(qs("右键店铺名可删除"), this);
  hint->setFont(ui_font(10));
  ui_utils::set_text_color(hint, "gray");
  refresh_btn = new QPushButton(qs("刷新"), this);
  refresh_btn->setMinimumWidth(80);
  refresh_btn->setFixedHeight(28);
  refresh_btn->setFont(ui_font(13));
  ui_utils::set_button_colors(refresh_btn, "gray", "#6b6b6b");
  add_btn = new QPushButton(qs("+ 添加店铺"), this);
  add_btn->setMinimumWidth(120);
  add_btn->setFixedHeight(28);
  add_btn->setFont(ui_font(13));
  ui_utils::set_button_colors(add_btn);
  add_status = new QLabel(this);
  add_status->setTextFormat(Qt::PlainText);
  add_status->setFont(ui_font(11));
  ui_utils::set_text_color(add_status, "gray");

  top->addWidget(title);
  top->addSpacing(10);
  top->addWidget(hint);
  top->addStretch(1);
  top->addWidget(add_status);
  top->addSpacing(8 + 4);
  top->addWidget(add_btn);
  top->addSpacing(4 + 4);
  top->addWidget(refresh_btn);
  top->addSpacing(4);
  root->addLayout(top);

  connect(refresh_btn, &QPushButton::clicked, this, [this] {
    run_guarded("refresh", [this] {
      refresh_all();
      if (!config_error.empty()) ui_utils::show_error(this, CONFIG_ERROR_TITLE, config_error_text());
    });
  });
  connect(add_btn, &QPushButton::clicked, this, [this] { run_guarded("add shop", [this] { _start_add(); }); });

  // Registry records that could not be shown, one line each.
  notice = new QLabel(this);
  notice->setTextFormat(Qt::PlainText);
  notice->setWordWrap(true);
  notice->setFont(ui_font(11));
  notice->setContentsMargins(16, 0, 16, 6);
  ui_utils::set_text_color(notice, "#b45309");
  notice->hide();
  root->addWidget(notice);

  tabview = new QTabWidget(this);
  tabview->setDocumentMode(false);
  auto* tabs_box = new QHBoxLayout();
  tabs_box->setContentsMargins(16, 0, 16, 16);
  tabs_box->addWidget(tabview);
  root->addLayout(tabs_box, 1);

  refresh_all();
}

void ShopOpsView::_set_status(const std::string& text, const std::string& color) {
  add_status->setText(qs(text));
  ui_utils::set_text_color(add_status, qs(color));
}

ShopTab* ShopOpsView::tab(const std::string& shop_key) const {
  for (const auto& [k, t] : tabs)
    if (k == shop_key) return t;
  return nullptr;
}

int ShopOpsView::tab_index(const std::string& title) const {
  // tabText returns the header with its doubled "&", so the title is escaped the same way before
  // comparing: "A&B" is sought as "A&&B". The first match wins.
  const QString t = tab_label(title);
  for (int i = 0; i < tabview->count(); ++i)
    if (tabview->tabText(i) == t) return i;
  return -1;
}

std::vector<std::string> ShopOpsView::tab_titles() const {
  std::vector<std::string> out;
  for (int i = 0; i < tabview->count(); ++i) out.push_back(tabview->tabText(i).replace("&&", "&").toStdString());
  return out;
}

bool ShopOpsView::delete_tab(const std::string& title) {
  const int i = tab_index(title);
  if (i < 0) return false;
  QWidget* frame = tabview->widget(i);
  // removeTab takes the page out at once but does not delete it, so the title is free for a new
  // tab right after this call.
  tabview->removeTab(i);
  // Later, not now: a handler of the tab itself may still be on the stack.
  frame->deleteLater();
  return true;
}

namespace {

// The installation's config folder, when it is not there.
std::optional<std::filesystem::path> missing_config_folder() {
  const std::filesystem::path dir = shop_config::DEFAULTS_PATH().parent_path();
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

}  // namespace

std::string config_error_line(const std::exception& e) {
  // A program copied without its config folder: say where it was looked for.
  if (std::optional<std::filesystem::path> dir = missing_config_folder())
    return "读配置失败: 程序旁边没有 config 文件夹 (找的是 " + platform::path_to_utf8(*dir) + ")";
  return std::string("读配置失败: ") + e.what();
}

std::string config_error_advice(const std::string& line) {
  if (missing_config_folder()) return line + "\n\n把安装包里的 config 文件夹放回程序旁边后点「刷新」.";
  return line + "\n\n修好这个文件后点「刷新」.";
}

std::string ShopOpsView::config_error_text() const { return config_error_advice(config_error); }

void ShopOpsView::_show_placeholder(const std::string& text, const std::string& color) {
  if (tab_index(PLACEHOLDER_TITLE) < 0) {
    auto* frame = new QWidget();
    tabview->addTab(frame, qs(PLACEHOLDER_TITLE));
    auto* box = new QVBoxLayout(frame);
    placeholder_label = new QLabel(frame);
    placeholder_label->setTextFormat(Qt::PlainText);
    placeholder_label->setWordWrap(true);
    placeholder_label->setFont(ui_utils::ui_font(13));
    placeholder_label->setAlignment(Qt::AlignCenter);
    box->addWidget(placeholder_label, 1);
  }
  placeholder_label->setText(qs(text));
  ui_utils::set_text_color(placeholder_label, qs(color));
}

void ShopOpsView::_set_notice(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
  notice->setText(qs(text));
  notice->setVisible(!text.empty());
}

void ShopOpsView::refresh_all() {
  ConfigRecord cfg;
  try {
    cfg = shop_config::load_config();
  } catch (const std::exception& e) {
    // A windowed start has no standard output: the window must say it.
    config_error = config_error_line(e);
    println(config_error);
    if (tabs.empty()) {
      _show_placeholder(config_error_text(), ERROR_COLOR);
      _set_notice({});
    } else {
      _set_notice({config_error});  // the tabs stay as they were
    }
    return;
  }
  config_error.clear();
  const Json& all = shop_config::list_shops(cfg);
  // Unusable records are passed over (and left in the file as they are).
  std::vector<std::string> lines;
  Json shops = Json::object();
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (std::optional<std::string> problem = shop_config::record_problem(it.key(), it.value())) {
      lines.push_back("⚠ " + *problem + ", 已跳过");
    } else {
      shops[it.key()] = it.value();
    }
  }
  _set_notice(lines);
  const bool have_shops = !shops.empty();

  for (auto it = tabs.begin(); it != tabs.end();) {
    if (!have_shops || !shops.contains(it->first)) {
      delete_tab(it->second->_tab_title);
      it = tabs.erase(it);
    } else {
      ++it;
    }
  }
  if (have_shops && tab_index(PLACEHOLDER_TITLE) >= 0) {
    delete_tab(PLACEHOLDER_TITLE);
    placeholder_label = nullptr;
  }

  if (have_shops) {
    for (auto it = shops.begin(); it != shops.end(); ++it) {
      const std::string& key = it.key();
      if (ShopTab* existing = tab(key)) {
        existing->refresh_status();
        continue;
      }
      const Json& rec = it.value();
      std::string title = shop_config::shop_name(rec);
      if (tab_index(title) >= 0) title += " (" + utf8_suffix(key, 4) + ")";
      auto* frame = new QWidget();
      tabview->addTab(frame, tab_label(title));
      auto* st = new ShopTab(frame, key, rec, app);
      tabs.emplace_back(key, st);
      st->_tab_title = title;
      _bind_tab_right_click(key, title);
    }
  } else {
    _show_placeholder("还没有店铺. 点右上「+ 添加店铺」, 在弹出的浏览器里扫码登录抖店", "gray");
  }
}

void ShopOpsView::drain_all_logs() {
  for (const auto& [key, t] : tabs) {
    try {
      t->drain_log();
    } catch (const std::exception&) {
      // one tab's failure costs only its own chunks
    }
  }
}

}  // namespace vantorel
