#include "shell/task.h"

#include <exception>
#include <filesystem>

#include "core/shop_config.h"
#include "platform/platform.h"
#include "shell/thread_aware_stdout.h"
#include "util/console.h"
#include "util/errors.h"

namespace vantorel::task {

Steps real_steps() {
  Steps s;
  s.ensure_chrome = [](int port, const std::string& exe, const std::string& tpl) {
    return chrome_manager::ensure_chrome(port, exe, tpl);
  };
  s.connect_to_page = [](CDPClient& cdp, std::optional<std::string> kw) { cdp.connect_to_page(std::move(kw)); };
  s.ensure_logged_in = [](CDPClient& cdp, const std::function<bool()>& stop) {
    return chrome_manager::ensure_logged_in(cdp, chrome_manager::LOGIN_WAIT, stop);
  };
  s.is_port_alive = [](int port) { return !chrome_manager::browser_gone(port); };
  return s;
}

std::string error_text(const std::exception& e) {
  if (dynamic_cast<const KeyError*>(&e)) return std::string("'") + e.what() + "'";
  return e.what();
}

void run(TaskState& state, const FeatureRun& feature, const Json& params, const std::string& shop_key,
         const Steps& steps, const std::function<void()>& browser_up) {
  ThreadAwareStdout* router = ThreadAwareStdout::current();
  if (router) router->register_queue(state.log_queue);

  struct Cleanup {
    ThreadAwareStdout* router;
    TaskState& state;
    ~Cleanup() {
      if (router) router->unregister();
      state.running.store(false);
      state.set_current_cdp(nullptr);
    }
  } cleanup{router, state};

  auto put = [&state](std::string s) { state.log_queue->put(std::move(s)); };
  try {
    ConfigRecord cfg = shop_config::load_config();
    const Json shop = shop_config::get_shop(cfg, shop_key);
    const Json defaults = shop_config::get_defaults(cfg);
    const int port = shop_config::shop_port(shop_key, shop);
    const std::string name = shop_config::shop_name(shop);
    println("店铺: " + name);

    const chrome_manager::BrowserSettings browser = chrome_manager::browser_settings(defaults);
    if (!steps.ensure_chrome(port, browser.chrome_exe, browser.user_data_dir_tpl)) {
      println("❌ 浏览器启动失败");
      return;
    }
    if (browser_up) browser_up();

    std::shared_ptr<CDPClient> cdp = chrome_manager::open_session(port, steps.connect_to_page);

    const bool ok = steps.ensure_logged_in(*cdp, [st = &state] { return st->cancelled.load(); });
    if (!ok) {
      println(state.cancelled.load() ? "⛔ 已取消" : "❌ 登录失败");
      cdp->close();
      return;
    }

    state.set_current_cdp(cdp);
    if (state.cancelled.load()) cdp->cancelled.store(true);

    const std::filesystem::path run_dir = shop_config::shop_out_dir(shop_key, name);
    try {
      if (!feature.run_fn) throw std::runtime_error("no run function");
      feature.run_fn(*cdp, defaults, run_dir, params, shop_key, name);
    } catch (...) {
      state.set_current_cdp(nullptr);
      cdp->close();
      throw;
    }
    state.set_current_cdp(nullptr);
    cdp->close();

    if (!state.cancelled.load())
      println("\n✅ 完成: " + feature.label + "  (表格和回执在: " + platform::path_to_utf8(run_dir) + ")\n");
    else
      put("\n⛔ 已取消 (任务被中断)\n");  // the run gave up on its own after the cancel
  } catch (const CDPCancelled&) {
    put("\n⛔ 已取消 (任务被中断)\n");
  } catch (const std::exception& e) {
    if (state.cancelled.load())
      put("\n⛔ 已取消 (任务被中断)\n");
    else
      put("\n❌ 出错: " + error_text(e) + "\n");
  } catch (...) {
    // Anything else ends the task unreported (after the clean-up), rather
    // than the whole process.
  }
}

}  // namespace vantorel::task
