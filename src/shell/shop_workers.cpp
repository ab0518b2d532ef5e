#include "shell/shop_workers.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <tuple>
#include <vector>

#include "shell/shop_info.h"
#include "core/cdp_client.h"
#include "core/chrome_manager.h"
#include "core/paths.h"
#include "core/shop_config.h"
#include "platform/platform.h"
#include "settings.h"
#include "util/clock.h"
#include "util/json.h"

namespace vantorel::shop_workers {

namespace fs = std::filesystem;

namespace {

void close_quietly(CDPClient& cdp) {
  try {
    cdp.close();
  } catch (const std::exception&) {
  }
}

// Browser processes that still use the port or one of the profile folders.
// The helpers that write the cookie store (the network service) carry the
// profile's switch but not the port's.
std::vector<long long> browser_processes(int port, const std::vector<fs::path>& profiles,
                                         const std::string& chrome_exe) {
  std::vector<std::string> switches{"--remote-debugging-port=" + std::to_string(port)};
  for (const auto& dir : profiles) switches.push_back("--user-data-dir=" + platform::path_to_utf8(dir));
  return chrome_manager::browser_processes(switches, chrome_exe);
}

// A stopped browser still writes its profile while it exits: wait for every
// process of it, not only for its port, and end what is left at the deadline.
void wait_browser_exit(int port, const std::vector<fs::path>& profiles, const std::string& chrome_exe) {
  const double deadline = clock().now() + BROWSER_EXIT_WAIT;
  while (true) {
    std::vector<long long> left;
    try {
      left = browser_processes(port, profiles, chrome_exe);
    } catch (const std::exception&) {
      return;
    }
    if (left.empty()) return;
    if (clock().now() >= deadline) {
      for (long long pid : left) platform::terminate_process(pid);
      sleep_for(BROWSER_EXIT_POLL);
      return;
    }
    sleep_for(BROWSER_EXIT_POLL);
  }
}

bool profile_exists(const ConfigRecord& cfg, int port) {
  for (const auto& d : chrome_manager::profile_dirs(cfg, port)) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(d, ec))) return true;
  }
  return false;
}

// Stops the port's browser and removes every profile folder of the port,
// as a delete does. The first folder that cannot be removed, or nothing.
std::optional<fs::path> stop_and_remove_profiles(const ConfigRecord& cfg, int port, const std::string& chrome_exe) {
  const std::vector<fs::path> dirs = chrome_manager::profile_dirs(cfg, port);
  if (!chrome_manager::browser_gone(port)) {
    try {
      chrome_manager::kill_chrome_on_port(port, chrome_exe);
    } catch (const std::exception&) {
    }
  }
  wait_browser_exit(port, dirs, chrome_exe);
  for (const auto& d : dirs) {
    if (!chrome_manager::remove_profile_dir(d, BROWSER_EXIT_POLL)) return d;
  }
  return std::nullopt;
}

// A registered shop's browser runs on `port`.
bool port_registered(const ConfigRecord& cfg, int port) {
  const Json& shops = shop_config::list_shops(cfg);
  if (!shops.is_object()) return false;
  for (const auto& [key, shop] : shops.items()) {
    try {
      if (shop_config::shop_port(key, shop) == port) return true;
    } catch (const std::exception&) {
      // a record without a usable port uses none
    }
  }
  return false;
}

}  // namespace

void add_shop(const AddReport& report) {
  ConfigRecord cfg;
  std::optional<int> port;
  std::string chrome_exe;
  // Every end but a registration drops the browser and the profile this add
  // made, so the next add on that port shows the QR page again.
  auto finish_dropping = [&](const char* result, const std::string& msg) {
    if (port) {
      try {
        // Another add (a second instance of the program, say) may have
        // registered a shop on this port meanwhile: what runs and lies there
        // is that shop's now.
        const ConfigRecord now = shop_config::load_config();
        if (!port_registered(now, *port)) stop_and_remove_profiles(now, *port, chrome_exe);
      } catch (const std::exception&) {
      }
    }
    report.finish(result, msg);
  };
  try {
    // Before the first browser start, so its login lands where every later
    // start looks (a start falls back to the home folder otherwise).
    paths::ensure_user_folders();
    cfg = shop_config::load_config();
    const Json defaults = shop_config::get_defaults(cfg);
    const chrome_manager::BrowserSettings browser = chrome_manager::browser_settings(defaults);
    chrome_exe = browser.chrome_exe;
    // A port whose profile is still on disk may hold another shop's login.
    port = shop_config::alloc_port(
        cfg, [&cfg](int p) { return chrome_manager::is_port_alive(p) || profile_exists(cfg, p); });
    report.status("打开浏览器...", "black");

    // The add started that browser: one that ended before its port answered
    // was closed by the operator.
    bool exited = false;
    if (!chrome_manager::ensure_chrome(*port, chrome_exe, browser.user_data_dir_tpl, std::nullopt, false, &exited)) {
      if (exited)
        finish_dropping(ADD_CANCEL, "已取消 (浏览器关了)");
      else
        finish_dropping(ADD_FAIL, "浏览器启动失败");
      return;
    }

    // The operator cancels by closing the browser, at any step.
    auto browser_closed = [p = *port] { return chrome_manager::browser_gone(p); };
    // A closing browser drops its pages before its DevTools port: a step
    // that failed on a closing browser waits for the port to go.
    auto browser_gone = [p = *port] {
      const double deadline = clock().now() + BROWSER_GONE_WAIT;
      while (!chrome_manager::browser_gone(p)) {
        if (clock().now() >= deadline) return false;
        sleep_for(BROWSER_EXIT_POLL);
      }
      return true;
    };
    std::optional<std::string> shop_id, shop_name;
    try {
      std::unique_ptr<CDPClient> cdp = chrome_manager::open_session(*port);
      report.status("请在弹出的浏览器里扫码登录抖店 (关掉浏览器=取消)", "orange");
      const bool logged_in = chrome_manager::ensure_logged_in(*cdp, chrome_manager::LOGIN_WAIT, browser_closed);
      if (!logged_in) {
        close_quietly(*cdp);
        if (browser_gone()) {
          finish_dropping(ADD_CANCEL, "已取消 (浏览器关了)");
        } else {
          finish_dropping(ADD_FAIL, "登录失败/超时");
        }
        return;
      }
      report.status("读店铺信息...", "black");
      std::tie(shop_id, shop_name) = shop_info::detail::_read_shop_info_from_cdp(*cdp);
      close_quietly(*cdp);
    } catch (const std::exception&) {
      if (!browser_gone()) throw;
      finish_dropping(ADD_CANCEL, "已取消 (浏览器关了)");
      return;
    }

    if (!shop_id || shop_id->empty()) {
      if (browser_gone()) {
        finish_dropping(ADD_CANCEL, "已取消 (浏览器关了)");
      } else {
        finish_dropping(ADD_FAIL, "没读到店铺ID, 请重试");
      }
      return;
    }
    const std::string name = (shop_name && !shop_name->empty()) ? *shop_name : "店铺_" + *shop_id;

    // Against the registry as it is now (a deletion may have run during the
    // login wait), under the registry lock.
    const bool added = shop_config::update([&](ConfigRecord& now) {
      if (shop_config::list_shops(now).contains(*shop_id)) return false;
      shop_config::add_shop(now, *shop_id, name, *port);
      return true;
    });
    if (!added) {
      // This browser holds a second login of a registered shop.
      finish_dropping(ADD_WARN, name + " 已经添加过了");
      return;
    }

    report.status("保存登录状态...", "black");
    try {
      chrome_manager::kill_chrome_on_port(*port, chrome_exe);
    } catch (const std::exception&) {
      // the shop is registered; a browser left open changes nothing
    }
    report.finish(ADD_OK, "已添加 " + name);
  } catch (const std::exception& e) {
    finish_dropping(ADD_FAIL, std::string("出错: ") + e.what());
  }
}

DeleteOutcome delete_shop(const std::string& shop_key) {
  DeleteOutcome out;
  try {
    ConfigRecord cfg = shop_config::load_config();
    const Json& shops = shop_config::list_shops(cfg);
    if (!shops.is_object() || !shops.contains(shop_key)) return out;
    const Json shop = shops.at(shop_key);
    if (shop.is_null() || (shop.is_object() && shop.empty())) return out;

    std::optional<int> port;
    try {
      port = shop_config::shop_port(shop_key, shop);
    } catch (const std::exception&) {
      // no usable port: no browser to stop, no profile of a port
    }

    if (port) {
      const std::string chrome_exe = chrome_manager::browser_settings(shop_config::get_defaults(cfg)).chrome_exe;
      if (std::optional<fs::path> stuck = stop_and_remove_profiles(cfg, *port, chrome_exe)) {
        out.kind = DeleteOutcome::Kind::failed;
        out.err = "浏览器资料目录删不掉 (店铺未移除): " + platform::path_to_utf8(*stuck);
        return out;
      }
    }

    shop_config::update([&](ConfigRecord& now) {
      shop_config::remove_shop(now, shop_key);
      return true;
    });
    out.kind = DeleteOutcome::Kind::deleted;
  } catch (const std::exception& e) {
    out.kind = DeleteOutcome::Kind::failed;
    out.err = e.what();
  }
  return out;
}

}  // namespace vantorel::shop_workers
