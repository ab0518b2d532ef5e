#include "shell/activity_loader.h"

#include <memory>
#include <utility>

#include "core/cdp_client.h"
#include "core/chrome_manager.h"
#include "core/page_call.h"
#include "core/shop_config.h"
#include "util/clock.h"
#include "util/errors.h"

namespace vantorel::activity_loader {

namespace {

// Closes the loader's client however the load ends.
struct ClientGuard {
  std::unique_ptr<CDPClient> cdp;
  ~ClientGuard() {
    if (cdp) cdp->close();
  }
};

LoadOutcome failed(std::string text) { return {LoadOutcome::Failed, {}, std::move(text)}; }

}  // namespace

LoadOutcome load_activities(const std::string& shop_key, const std::function<bool()>& stop_check) {
  const std::function<bool()> dialog_gone = [&stop_check] { return stop_check && stop_check(); };
  ClientGuard guard;
  try {
    ConfigRecord cfg = shop_config::load_config();
    const int port = shop_config::shop_port(cfg, shop_key);
    const Json& defaults = shop_config::get_defaults(cfg);
    if (!defaults.contains("chrome_exe") || !defaults.contains("user_data_dir_tpl"))
      throw KeyError("defaults 缺少 chrome_exe 或 user_data_dir_tpl");
    const chrome_manager::BrowserSettings browser = chrome_manager::browser_settings(defaults);
    if (!chrome_manager::ensure_chrome(port, browser.chrome_exe, browser.user_data_dir_tpl))
      return failed("Chrome 启动失败");

    guard.cdp = chrome_manager::open_session(port);

    const bool logged_in = chrome_manager::ensure_logged_in(*guard.cdp, chrome_manager::LOGIN_WAIT, dialog_gone);
    if (!logged_in) {
      guard.cdp->close();
      guard.cdp.reset();
      if (dialog_gone()) return {LoadOutcome::Dropped, {}, {}};
      return failed("登录失败/超时");
    }
    // Nobody waits for the list any more: leave the shop's page alone.
    if (dialog_gone()) return {LoadOutcome::Dropped, {}, {}};

    try {
      guard.cdp->navigate(api::ACTIVITY_SQUARE_URL());
      sleep_for(SQUARE_SETTLE);
    } catch (const std::exception&) {
      // The feed is read from whatever page the client is on.
    }
    if (dialog_gone()) return {LoadOutcome::Dropped, {}, {}};

    std::vector<ActivityRecord> acts = api::list_activities(*guard.cdp);
    guard.cdp->close();
    guard.cdp.reset();
    return {LoadOutcome::Loaded, std::move(acts), {}};
  } catch (const page_call::LoginGone& e) {
    // The reload waits for the scan again.
    return failed(std::string("加载活动列表失败: ") + e.what() + ", 请点「刷新列表」, 在这个店铺的浏览器里重新扫码登录");
  } catch (const std::exception& e) {
    return failed(std::string("加载活动列表失败: ") + e.what());
  }
}

}  // namespace vantorel::activity_loader
