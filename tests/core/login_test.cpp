// The login wait against a real headless Chromium and the fake back office.
// The product's waits run on a clock twenty times faster than real time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <future>
#include <thread>
#include <regex>

#include "core/cdp_client.h"
#include "core/chrome_manager.h"
#include "support/chromium_fixture.h"
#include "support/fake_backoffice.h"
#include "util/clock.h"
#include "support/test_util.h"

namespace vantorel {
namespace {

namespace cm = chrome_manager;
using vantorel::testing::Chromium;
using vantorel::testing::ChromiumOptions;
using vantorel::testing::FakeBackoffice;
using vantorel::testing::Reply;

const std::string RULE(60, '=');
const std::string BANNER_5MIN = "\n" + RULE + "\n  ⚠️ 未登录 - 请在 Chrome 窗口扫码登录抖店\n  扫码成功后脚本自动继续 (最多等 5 分钟)\n" + RULE + "\n";
const std::string SSO_WAIT = "  等 SSO 链跑完 (期待 {'COMPASS_LUOPAN_DT', 'BUYIN_SASID'} 出现)\n";
const std::string SSO_WAIT_RE = "  等 SSO 链跑完 \\(期待 \\{'COMPASS_LUOPAN_DT', 'BUYIN_SASID'\\} 出现\\)\n";

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override { set_clock(make_fast_clock(20)); }
  void TearDown() override {
    if (cdp_) cdp_->close();
    cdp_.reset();
    browser_.reset();
    set_clock(nullptr);
  }

  // A fresh browser (no cookies unless the fake hands some out) whose first
  // page is `path` of the fake, and a client attached to it.
  CDPClient& start(const std::string& first_url) {
    ChromiumOptions o;
    o.first_url = first_url;
    browser_ = std::make_unique<Chromium>(o);
    cdp_ = std::make_unique<CDPClient>(browser_->port());
    cdp_->connect_to_page();
    EXPECT_TRUE(vantorel::testing::wait_until([&] { return cdp_->evaluate("location.href") == first_url; }, 10));
    return *cdp_;
  }

  // Runs ensure_logged_in on a worker thread, its printed lines captured.
  // Its stop checks are counted (and passed on to `stop`).
  std::future<bool> run_login(int wait_secs = 300, cm::StopCheck stop = nullptr) {
    ::testing::internal::CaptureStdout();
    cm::StopCheck counted = [this, stop] {
      ++stop_checks_;
      return stop && stop();
    };
    return std::async(std::launch::async,
                      [this, wait_secs, counted] { return cm::ensure_logged_in(*cdp_, wait_secs, counted); });
  }
  // Call once the attempt's login page was requested: waits until that
  // attempt is in its scan wait (its first stop check), so the product has
  // read the page's cookies and a scan now lands in phase 1.
  void wait_for_scan_wait() {
    const int before = stop_checks_.load();
    EXPECT_TRUE(vantorel::testing::wait_until([&] { return stop_checks_.load() > before; }, 10));
  }
  std::string output() { return ::testing::internal::GetCapturedStdout(); }

  FakeBackoffice fake_;
  vantorel::testing::BackofficeEnv env_{fake_};
  std::unique_ptr<Chromium> browser_;
  std::unique_ptr<CDPClient> cdp_;
  std::atomic<int> stop_checks_{0};
};

TEST_F(LoginTest, StoredLoginIsAcceptedWithoutTheLoginPage) {
  fake_.log_operator_in(0);  // the profile holds the whole login
  start(fake_.url(FakeBackoffice::HOME_PATH));
  auto result = run_login();
  EXPECT_TRUE(result.get());
  EXPECT_EQ(output(), "  ✅ 登录态还在, 不跳登录页\n");
  EXPECT_EQ(fake_.count("GET", FakeBackoffice::LOGIN_PATH), 0u);
  auto probes = fake_.requests("GET", FakeBackoffice::PROBE_PATH);
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].query_keys(), (std::vector<std::string>{"pageSize", "page", "tab", "business_type", "appid"}));
  EXPECT_EQ(probes[0].target, std::string(FakeBackoffice::PROBE_PATH) +
                                  "?pageSize=1&page=0&tab=onSale&business_type=4&appid=1");
  EXPECT_EQ(probes[0].cookies.at("sessionid"), fake_.session());
}

TEST_F(LoginTest, HeldLoginOnAPageOutsideTheBackOfficeSkipsTheBanner) {
  fake_.log_operator_in(0);
  CDPClient& cdp = start(fake_.url(FakeBackoffice::HOME_PATH));
  cdp.navigate("about:blank");
  ASSERT_TRUE(vantorel::testing::wait_until([&] { return cdp.evaluate("location.href") == "about:blank"; }, 5));
  fake_.clear_requests();
  auto result = run_login();
  EXPECT_TRUE(result.get());
  std::string out = output();
  EXPECT_TRUE(std::regex_match(out, std::regex("  ✅ 已登 \\(核心 cookies 在\\), 确认 SSO 链 cookies 完整\\.\\.\\.\n" + SSO_WAIT_RE +
                                               "  ✅ \\[阶段 2\\] SSO 链完成 \\(\\d+s\\)\n")))
      << out;
  EXPECT_EQ(fake_.count("GET", FakeBackoffice::PROBE_PATH), 0u);  // no probe for a page elsewhere
  EXPECT_EQ(fake_.count("GET", FakeBackoffice::LOGIN_PATH), 1u);
}

TEST_F(LoginTest, FreshLoginRunsBothPhases) {
  start("about:blank");
  auto result = run_login();
  ASSERT_TRUE(fake_.wait_for("GET", FakeBackoffice::LOGIN_PATH, 1, 10));
  wait_for_scan_wait();
  fake_.log_operator_in(0.3);  // the operator scans; the sign-on chain ends 0.3 s later
  EXPECT_TRUE(result.get());
  std::string out = output();
  EXPECT_EQ(out.rfind(BANNER_5MIN, 0), 0u) << out;
  std::string rest = out.substr(BANNER_5MIN.size());
  EXPECT_TRUE(std::regex_match(rest, std::regex("  ✅ \\[阶段 1\\] 核心 cookies 齐 \\(\\d*[02468]s\\)\n" + SSO_WAIT_RE +
                                                "  ✅ \\[阶段 2\\] SSO 链完成 \\(\\d+s\\)\n")))
      << rest;
  EXPECT_EQ(fake_.count("GET", FakeBackoffice::LOGIN_PATH), 1u);
}

TEST_F(LoginTest, UnfinishedSignOnChainIsSettledByTheProbe) {
  start("about:blank");
  auto result = run_login();
  ASSERT_TRUE(fake_.wait_for("GET", FakeBackoffice::LOGIN_PATH, 1, 10));
  fake_.log_operator_in(std::nullopt);  // the end cookies never come
  EXPECT_TRUE(result.get());
  std::string out = output();
  EXPECT_NE(out.find("  ✅ [阶段 2] cookies 稳定 10s + 业务 API 通过\n"), std::string::npos) << out;
  EXPECT_EQ(fake_.count("GET", FakeBackoffice::PROBE_PATH), 1u);
}

TEST_F(LoginTest, ExpiredLoginClearsCookiesRetriesOnceAndGivesUp) {
  fake_.route("GET", FakeBackoffice::PROBE_PATH,
              [](const auto&) { return Reply::json({{"st", 10008}, {"code", 7}, {"msg", "登录已过期"}}); });
  start("about:blank");
  auto result = run_login();
  for (size_t attempt = 1; attempt <= 2; ++attempt) {
    ASSERT_TRUE(fake_.wait_for("GET", FakeBackoffice::LOGIN_PATH, attempt, 20));
    wait_for_scan_wait();
    fake_.log_operator_in(std::nullopt);
  }
  EXPECT_FALSE(result.get());
  std::string out = output();
  const std::string fail = "  ⚠️ [阶段 2] 失败: cookies 稳定但业务 API 失效 (st=10008 code=7 msg=登录已过期)\n";
  const std::string clear = "  → 登录态已过期, 清掉本地 cookies, 请重新扫码\n";
  auto first = out.find(fail);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(clear), first + fail.size()) << out;
  // The cleared browser shows the banner again in the second attempt.
  EXPECT_NE(out.find(BANNER_5MIN, first), std::string::npos) << out;
  EXPECT_TRUE(ends_with(out, fail + "  ❌ 重试 2 轮仍失败, 放弃\n")) << out;
}

TEST_F(LoginTest, ProbeInfoTextFollowsTheReply) {
  struct Case {
    Reply reply;
    std::string info;  // regex
  };
  const std::vector<Case> cases{
      {Reply::json({{"st", "0"}, {"code", 0}, {"msg", ""}}), "st=0 code=0 msg="},  // "0" as text is no success
      {Reply::json({{"code", 3}}), "st=None code=3 msg="},
      {Reply::json({{"st", 1.5}, {"msg", std::string(70, 'm')}}), "st=1.5 code=None msg=" + std::string(60, 'm')},
      {Reply::json(5), "st=None code=None msg="},  // JSON, but no record: no fields
      {Reply::html("<html>not json</html>"), "st=None code=None msg=SyntaxError: .*"},
  };
  start("about:blank");
  for (const auto& c : cases) {
    fake_.route("GET", FakeBackoffice::PROBE_PATH, [r = c.reply](const auto&) { return r; });
    fake_.clear_requests();
    // Stops in the second attempt's scan wait, after the first attempt's failure line.
    auto result = run_login(300, [this] { return fake_.count("GET", FakeBackoffice::LOGIN_PATH) >= 2; });
    ASSERT_TRUE(fake_.wait_for("GET", FakeBackoffice::LOGIN_PATH, 1, 10));
    fake_.log_operator_in(std::nullopt);
    EXPECT_FALSE(result.get());
    std::string out = output();
    EXPECT_TRUE(std::regex_search(out, std::regex("  ⚠️ \\[阶段 2\\] 失败: cookies 稳定但业务 API 失效 \\(" +
                                                  c.info + "\\)\n")))
        << out;
    EXPECT_NE(out.find("  ⛔ stop_check 触发, 退出 (0s)\n"), std::string::npos) << out;
  }
}

TEST_F(LoginTest, WithoutASettledCookieSetTheTimeBoundLetsTheProbeDecide) {
  // Never settled within 30 s: the time bound decides.
  const vt_test::ScopedValue<int> never_settled(cm::STABLE_SECONDS, 1000);
  start("about:blank");
  auto result = run_login();
  ASSERT_TRUE(fake_.wait_for("GET", FakeBackoffice::LOGIN_PATH, 1, 10));
  wait_for_scan_wait();
  fake_.log_operator_in(std::nullopt);
  EXPECT_TRUE(result.get());
  std::string out = output();
  EXPECT_TRUE(ends_with(out, SSO_WAIT + "  ✅ [阶段 2] 阶段 2 超时但业务 API 通过\n")) << out;

  fake_.route("GET", FakeBackoffice::PROBE_PATH,
              [](const auto&) { return Reply::json({{"st", 10008}, {"code", 7}, {"msg", "登录已过期"}}); });
  fake_.clear_requests();
  result = run_login(300, [this] { return fake_.count("GET", FakeBackoffice::LOGIN_PATH) >= 2; });
  EXPECT_FALSE(result.get());
  out = output();
  EXPECT_NE(out.find(SSO_WAIT + "  ⚠️ [阶段 2] 失败: 阶段 2 超时, 业务 API 也失效 (st=10008 code=7 msg=登录已过期)\n"
                     "  → 登录态已过期, 清掉本地 cookies, 请重新扫码\n"),
            std::string::npos)
      << out;
}

TEST_F(LoginTest, StopCheckEndsEitherPhase) {
  // Core cookies missing: the stop line follows the banner, at 0 s.
  start("about:blank");
  auto result = run_login(300, [] { return true; });
  EXPECT_FALSE(result.get());
  EXPECT_EQ(output(), BANNER_5MIN + "  ⛔ stop_check 触发, 退出 (0s)\n");
  EXPECT_EQ(fake_.count("GET", FakeBackoffice::LOGIN_PATH), 1u);  // the page still opened

  // Core cookies present: phase 2 returns at once and the phase-2 stop line ends it.
  fake_.log_operator_in(std::nullopt);
  cdp_->navigate(fake_.url(FakeBackoffice::HOME_PATH));
  ASSERT_TRUE(fake_.wait_for("GET", FakeBackoffice::HOME_PATH, 1, 5));
  cdp_->navigate("about:blank");
  result = run_login(300, [] { return true; });
  EXPECT_FALSE(result.get());
  EXPECT_EQ(output(), "  ✅ 已登 (核心 cookies 在), 确认 SSO 链 cookies 完整...\n" + SSO_WAIT +
                          "  ⛔ stop_check 触发, 退出阶段 2\n");
}

TEST_F(LoginTest, ScanWaitRunsOutOfPolls) {
  start("about:blank");
  auto result = run_login(61);  // 30 polls; the heartbeat at 30 s
  EXPECT_FALSE(result.get());
  const std::string banner = "\n" + RULE + "\n  ⚠️ 未登录 - 请在 Chrome 窗口扫码登录抖店\n  扫码成功后脚本自动继续 (最多等 1 分钟)\n" + RULE + "\n";
  EXPECT_EQ(output(), banner + "  [心跳 30s] 还在等登录\n  ❌ 登录超时, 退出\n");

  result = run_login(1);  // no poll at all
  EXPECT_FALSE(result.get());
  EXPECT_EQ(output(), "\n" + RULE + "\n  ⚠️ 未登录 - 请在 Chrome 窗口扫码登录抖店\n  扫码成功后脚本自动继续 (最多等 0 分钟)\n" +
                          RULE + "\n  ❌ 登录超时, 退出\n");
}

TEST_F(LoginTest, CancelDuringTheScanWaitRaisesCDPCancelled) {
  start("about:blank");
  std::atomic<bool> scanning{false};
  auto result = run_login(300, [&] {
    scanning = true;  // asked before every poll of the scan wait
    return false;
  });
  bool waiting = vantorel::testing::wait_until([&] { return scanning.load(); }, 10);
  cdp_->cancel();  // from this (the "GUI") thread
  std::optional<bool> returned;
  bool cancelled = false;
  try {
    returned = result.get();
  } catch (const CDPCancelled&) {
    cancelled = true;
  }
  output();
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(cancelled) << "returned " << returned.value_or(false);
}

}  // namespace
}  // namespace vantorel
