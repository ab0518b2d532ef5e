// A feature's task body without any window: the browser steps, the run
// function's contract, the one end line of each way a task ends, and the
// clean-up the tab relies on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/cdp_client.h"
#include "core/page_call.h"
#include "core/paths.h"
#include "core/shop_config.h"
#include "platform/platform.h"
#include "shell/features.h"
#include "shell/task.h"
#include "shell/thread_aware_stdout.h"
#include "util/console.h"
#include "util/errors.h"

using namespace vantorel;
namespace fs = std::filesystem;

namespace {

// Browser steps that need no browser.
struct FakeSteps {
  bool chrome_ok = true;
  bool login_ok = true;
  std::function<void()> during_login;  // runs inside the login wait
  std::vector<int> started_ports;

  task::Steps steps() {
    task::Steps s;
    s.ensure_chrome = [this](int port, const std::string&, const std::string&) {
      started_ports.push_back(port);
      println("  启动 Chrome " + std::to_string(port));
      return chrome_ok;
    };
    s.connect_to_page = [](CDPClient&, std::optional<std::string>) {};
    s.ensure_logged_in = [this](CDPClient&, const std::function<bool()>& stop) {
      if (during_login) during_login();
      return login_ok && !stop();
    };
    s.is_port_alive = [](int) { return false; };
    return s;
  }
};

std::string drain(LogQueue& q) {
  std::string out;
  while (auto s = q.get_nowait()) out += *s;
  return out;
}

FeatureRun feature(RunFn run) { return FeatureRun{"test", "测试功能", ParamsKind::activity_list, std::move(run)}; }

void write_registry() {
  fs::create_directories(paths::DATA_DIR());
  std::ofstream(paths::DATA_DIR() / "shops.json")
      << R"({"shops": {"1001": {"name": "测试店A", "port": 7}}})";
}

// Runs the task on a thread of its own, as the tab does.
std::string run_task(TaskState& state, const FeatureRun& f, FakeSteps& browser, const std::string& key = "1001",
                     const Json& params = Json{{"k", 1}}) {
  std::thread([&] { task::run(state, f, params, key, browser.steps()); }).join();
  return drain(*state.log_queue);
}

class Task : public ::testing::Test {
 protected:
  void SetUp() override { write_registry(); }
  TaskState state;
  FakeSteps browser;
};

}  // namespace

// Each way a task ends, with its one end line; the run's own lines and the
// browser steps' lines land in the shop's queue.
TEST_F(Task, EachWayOfEndingHasItsOneEndLine) {
  const page_call::LoginGone login("登录已失效 (code=10008)");
  struct Case {
    const char* name;
    std::function<void(TaskState&, CDPClient&)> run;
    std::string tail;
  };
  const Case cases[] = {
      {"returns", [](TaskState&, CDPClient&) { println("  跑完了"); }, "  跑完了\n\n✅ 完成: 测试功能  (表格和回执在: "},
      {"ordinary error", [](TaskState&, CDPClient&) { throw std::runtime_error("坏了"); }, "\n❌ 出错: 坏了\n"},
      {"key error in quotes", [](TaskState&, CDPClient&) { throw KeyError("activity_id"); },
       "\n❌ 出错: 'activity_id'\n"},
      {"login lost: an error, not a cancel", [&](TaskState&, CDPClient&) { throw login; },
       "\n❌ 出错: 登录已失效 (code=10008)\n"},
      {"browser gone: an error, not a cancel",
       [](TaskState&, CDPClient&) { throw page_call::BrowserGone("浏览器被关掉了"); }, "\n❌ 出错: 浏览器被关掉了\n"},
      {"cancelled client", [](TaskState&, CDPClient&) { throw CDPCancelled(); }, "\n⛔ 已取消 (任务被中断)\n"},
      {"error after a cancel",
       [](TaskState& st, CDPClient&) {
         st.cancelled = true;
         throw std::runtime_error("websocket closed");
       },
       "\n⛔ 已取消 (任务被中断)\n"},
      {"returns after a cancel", [](TaskState& st, CDPClient&) { st.cancelled = true; }, "\n⛔ 已取消 (任务被中断)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskState st;
    st.running = true;
    bool held_client = false;
    const std::string log = run_task(st, feature([&](CDPClient& cdp, const Json&, const fs::path&, const Json&,
                                                     const std::string&, const std::string&) {
                                       held_client = st.current_cdp().get() == &cdp;
                                       c.run(st, cdp);
                                     }),
                                     browser);
    EXPECT_EQ(log.rfind("店铺: 测试店A\n  启动 Chrome 7\n", 0), 0u) << log;
    const size_t at = log.rfind(c.tail);
    EXPECT_NE(at, std::string::npos) << log;
    if (std::string(c.name) == "returns")
      EXPECT_TRUE(log.ends_with(")\n\n")) << log;
    else
      EXPECT_EQ(at + c.tail.size(), log.size()) << log;
    EXPECT_TRUE(held_client) << "the run's client is the task's current one";
    EXPECT_FALSE(st.running.load());
    EXPECT_EQ(st.current_cdp(), nullptr);
  }
}

// The run gets the registry's shop, its output folder and the dialog's record
// as they are; on return the thread's output is no longer routed.
TEST_F(Task, TheRunGetsTheShopItsFolderAndTheRecord) {
  std::string got_key, got_name;
  fs::path got_dir;
  Json got_params, got_defaults;
  const Json params = {{"activity_id", "A1"}, {"split_size", 4000}};
  std::thread([&] {
    task::run(state, feature([&](CDPClient&, const Json& defaults, const fs::path& dir, const Json& p,
                                 const std::string& key, const std::string& name) {
                got_defaults = defaults, got_dir = dir, got_params = p, got_key = key, got_name = name;
              }),
              params, "1001", browser.steps());
    println("after the task");  // unrouted again
  }).join();
  EXPECT_EQ(got_key, "1001");
  EXPECT_EQ(got_name, "测试店A");
  EXPECT_EQ(got_params, params);
  EXPECT_TRUE(got_defaults.contains("chrome_exe"));
  EXPECT_EQ(got_dir, shop_config::shop_out_dir("1001", "测试店A"));
  EXPECT_TRUE(fs::is_directory(got_dir));
  const std::string log = drain(*state.log_queue);
  EXPECT_NE(log.find("(表格和回执在: " + platform::path_to_utf8(got_dir) + ")"), std::string::npos) << log;
  EXPECT_EQ(log.find("after the task"), std::string::npos) << log;
}

// What stops a task before its run: the browser, the login (a cancel during
// the wait says so), an unknown shop.
TEST_F(Task, WhatStopsATaskBeforeItsRun) {
  struct Case {
    const char* name;
    bool chrome_ok, login_ok, cancel_in_login;
    std::string key;
    std::string tail;
  };
  const Case cases[] = {
      {"browser does not start", false, true, false, "1001", "  启动 Chrome 7\n❌ 浏览器启动失败\n"},
      {"login fails", true, false, false, "1001", "❌ 登录失败\n"},
      {"cancelled during the login wait", true, true, true, "1001", "⛔ 已取消\n"},
      {"a shop no longer registered", true, true, false, "9999", "\n❌ 出错: '店铺 '9999' 不存在, 先添加店铺'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskState st;
    FakeSteps b;
    b.chrome_ok = c.chrome_ok;
    b.login_ok = c.login_ok;
    if (c.cancel_in_login) b.during_login = [&st] { st.cancelled = true; };
    int runs = 0;
    const std::string log = run_task(st, feature([&](auto&&...) { ++runs; }), b, c.key);
    EXPECT_TRUE(log.ends_with(c.tail)) << log;
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(log.find("✅"), std::string::npos) << log;
    EXPECT_FALSE(st.running.load());
  }
}

// A run function that is missing fails cleanly rather than crashing.
TEST_F(Task, AMissingRunFunctionIsAnError) {
  const std::string log = run_task(state, FeatureRun{"x", "x", ParamsKind::limitsales, nullptr}, browser);
  EXPECT_TRUE(log.ends_with("\n❌ 出错: no run function\n")) << log;
}

// The run side of the feature table: both features, in button order, each
// with the dialog it takes.
TEST(FeatureRuns, BothFeaturesInButtonOrderWithTheirDialogs) {
  const auto& runs = FEATURE_RUNS();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].key, "activity_apply");
  EXPECT_EQ(runs[0].label, "活动批量报名");
  EXPECT_EQ(runs[0].params_kind, ParamsKind::activity_list);
  EXPECT_EQ(runs[1].key, "limitsales");
  EXPECT_EQ(runs[1].label, "单品直降");
  EXPECT_EQ(runs[1].params_kind, ParamsKind::limitsales);
  for (const auto& r : runs) EXPECT_TRUE(r.run_fn) << r.key;
}

int main(int argc, char** argv) {
  // Every folder of the program in a fresh temporary one, before any is worked out.
  std::string tpl = (fs::temp_directory_path() / "vt-task-XXXXXX").string();
  if (!::mkdtemp(tpl.data())) return 2;
  const fs::path base = tpl;
  fs::create_directories(base / "t");
  ::setenv("HOME", base.string().c_str(), 1);
  ::setenv("USERPROFILE", base.string().c_str(), 1);
  ::setenv("APPDATA", base.string().c_str(), 1);
  ::setenv("LOCALAPPDATA", base.string().c_str(), 1);
  ::setenv("TMPDIR", (base / "t").string().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ThreadAwareStdout::install();
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::error_code ec;
  fs::remove_all(base, ec);
  return rc;
}
