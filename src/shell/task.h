#pragma once
// The body of a feature's task thread, without any widget: make sure the
// shop's browser runs, attach to its back-office page, make sure it is
// logged in, work out the output folder, call the feature's run and print
// the end line. The shop tab starts it on a thread of its own.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/cdp_client.h"
#include "core/chrome_manager.h"
#include "shell/features.h"
#include "shell/log_queue.h"
#include "util/json.h"

namespace vantorel {

// What a tab's task shares with its thread. The thread holds its own
// reference, so the tab may be destroyed while the task still runs.
struct TaskState {
  std::atomic<bool> running{false};
  std::atomic<bool> cancelled{false};
  std::shared_ptr<LogQueue> log_queue = std::make_shared<LogQueue>();

  std::shared_ptr<CDPClient> current_cdp() const {
    std::lock_guard<std::mutex> g(mu);
    return cdp;
  }
  void set_current_cdp(std::shared_ptr<CDPClient> c) {
    std::lock_guard<std::mutex> g(mu);
    cdp = std::move(c);
  }

 private:
  mutable std::mutex mu;
  std::shared_ptr<CDPClient> cdp;
};

namespace task {

// The task's browser steps. The product uses chrome_manager and CDPClient;
// tests replace them to run a feature without a browser.
struct Steps {
  std::function<bool(int port, const std::string& chrome_exe, const std::string& user_data_dir_tpl)>
      ensure_chrome;
  chrome_manager::ConnectStep connect_to_page;
  std::function<bool(CDPClient& cdp, const std::function<bool()>& stop_check)> ensure_logged_in;
  std::function<bool(int port)> is_port_alive;
};
Steps real_steps();

// The error's text as the log shows it (a key error in single quotes).
std::string error_text(const std::exception& e);

// Runs the task of `feature` for `shop_key` on the calling thread: registers
// the state's log queue with the output router, prints everything into it
// and ends with one end line ("✅ 完成: ...", "⛔ 已取消 (任务被中断)" or
// "❌ 出错: ..."). `browser_up` is called once the browser answers. On return
// the queue is unregistered, the task no longer holds a client and
// `running` is false. Never throws.
void run(TaskState& state, const FeatureRun& feature, const Json& params, const std::string& shop_key,
         const Steps& steps, const std::function<void()>& browser_up = {});

}  // namespace task
}  // namespace vantorel
