// CDPClient against a real headless Chromium and the fake back office.
#include "core/cdp_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/http.h"
#include "support/chromium_fixture.h"
#include "support/fake_backoffice.h"
#include "util/errors.h"
#include "support/test_util.h"

namespace vantorel {
namespace {

using vantorel::testing::Chromium;
using vantorel::testing::ChromiumOptions;
using vantorel::testing::FakeBackoffice;
using vantorel::testing::Reply;

// The steady clock is not moved by changes of the system time, so the bounds on waiting below
// hold.
double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Asks the browser anew on each call, so callers that poll see tabs come and go. A body that is
// not JSON throws.
Json targets_of(int port) {
  return Json::parse(http::get("http://127.0.0.1:" + std::to_string(port) + "/json", 5).body);
}

bool lists_target(int port, const std::string& id) {
  for (const auto& t : targets_of(port)) {
    if (t.value("id", "") == id) return true;
  }
  return false;
}

class CdpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake_ = new FakeBackoffice();
    ChromiumOptions o;
    o.first_url = fake_->url(FakeBackoffice::HOME_PATH) + "?ticket=SECRET";
    browser_ = new Chromium(o);
  }
  static void TearDownTestSuite() {
    delete browser_;
    delete fake_;
  }
  vt_test::ScopedValue<double> short_lookup_{cdp_client::NEW_TAB_LOOKUP_PAUSE, 0.05};

  static FakeBackoffice* fake_;
  static Chromium* browser_;
};
FakeBackoffice* CdpClientTest::fake_ = nullptr;
Chromium* CdpClientTest::browser_ = nullptr;

TEST_F(CdpClientTest, AttachesByKeywordElseToFirstPageTarget) {
  // A second page that does not hold the keyword, listed before the fake's.
  CDPClient opener(browser_->port());
  opener.connect_to_page();
  std::string blank = opener.open_new_tab("about:blank");
  // The expected fallback is read from the live list with the same rule, the first entry of type
  // page. The order is the browser's choice, so the test does not assume that the blank tab leads.
  std::string first_page;
  for (const auto& t : targets_of(browser_->port())) {
    if (t.value("type", "") == "page") {
      first_page = t.value("id", "");
      break;
    }
  }

  CDPClient cdp(browser_->port());
  ::testing::internal::CaptureStdout();
  Json chosen = cdp.connect_to_page(fake_->keyword());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(chosen["url"].get<std::string>().find(fake_->keyword()), std::string::npos);
  EXPECT_EQ(cdp.evaluate("location.pathname"), FakeBackoffice::HOME_PATH);
  // The printed address drops its query (it may carry a login ticket).
  EXPECT_EQ(out, "  连接到 page: " + fake_->url(FakeBackoffice::HOME_PATH) + "\n");

  // No keyword, an empty one and one that matches nothing must all end at the first page target
  // and not in an error.
  for (const std::optional<std::string>& kw :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("no-such")}) {
    CDPClient other(browser_->port());
    EXPECT_EQ(other.connect_to_page(kw)["id"], first_page);
  }
  // The opener still holds the blank tab it made, so this removes it and leaves the shared browser
  // as it was.
  opener.close_current_tab();
}

TEST_F(CdpClientTest, NoPageTargetIsAnError) {
  FakeBackoffice devtools;
  // The scripted replies are used up in order: the first pass of the loop gets an empty list, the
  // second a list whose only entry is not a page. Both must give the same message.
  devtools.script("GET", "/json", {Reply::json(Json::array()),
                                   Reply::json(Json::array({{{"type", "service_worker"}, {"url", "x"}}}))});
  for (int i = 0; i < 2; ++i) {
    CDPClient cdp(devtools.port());
    try {
      cdp.connect_to_page();
      FAIL() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "port " + std::to_string(devtools.port()) + ": 没有 page target");
    }
  }
}

TEST_F(CdpClientTest, EvaluateReturnsValuesAndAwaitsPromises) {
  CDPClient cdp(browser_->port());
  cdp.connect_to_page(fake_->keyword());
  EXPECT_EQ(cdp.evaluate("1 + 1"), 2);
  EXPECT_EQ(cdp.evaluate("({a: [1, 'x'], b: null, c: true})"),
            Json::parse(R"({"a":[1,"x"],"b":null,"c":true})"));
  // A result without a value, as undefined has, must come back as JSON null and not as an error.
  EXPECT_TRUE(cdp.evaluate("undefined").is_null());
  EXPECT_EQ(cdp.evaluate("'中文'"), "中文");
  EXPECT_EQ(cdp.evaluate("new Promise(r => setTimeout(() => r('late'), 200))"), "late");
  // Not awaited: the promise itself comes back by value (an empty object).
  EXPECT_EQ(cdp.evaluate("new Promise(r => setTimeout(r, 100))", false), Json::object());
}

TEST_F(CdpClientTest, EvaluateFailsForEveryThrowOrRejection) {
  CDPClient cdp(browser_->port());
  cdp.connect_to_page(fake_->keyword());
  // text is only the beginning of the expected message. What follows, such as a stack trace or the
  // rendering of a thrown object, is left open.
  struct Case {
    const char* script;
    const char* text;
  };
  for (const Case& c : {Case{"throw new Error('boom')", "JS error: Error: boom"},
                        Case{"throw 'plain text'", "JS error: plain text"},
                        Case{"throw 42", "JS error: 42"},
                        Case{"Promise.reject(new TypeError('bad'))", "JS error: TypeError: bad"},
                        Case{"Promise.reject('refused')", "JS error: refused"},
                        Case{"(async () => { throw {code: 1}; })()", "JS error: "}}) {
    try {
      Json v = cdp.evaluate(c.script);
      // Records the failure without leaving the loop, so the remaining scripts are still tried.
      ADD_FAILURE() << c.script << " returned " << v.dump();
    } catch (const std::exception& e) {
      // rfind with position 0 can match only at the very start, which makes it a prefix test.
      EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << c.script << ": " << e.what();
    }
  }
  EXPECT_EQ(cdp.evaluate("3"), 3);  // the connection is fine afterwards
}

// (The ids themselves: CdpClientUnit.IdsStartAtOneAndRiseByOneAcrossTabs.)
TEST_F(CdpClientTest, EventsAndLateRepliesAreDropped) {
  CDPClient cdp(browser_->port());
  cdp.connect_to_page(fake_->keyword());
  cdp.call("Runtime.enable");
  // Console events arrive before the reply and are dropped.
  EXPECT_EQ(cdp.evaluate("for (let i = 0; i < 50; i++) console.log('e' + i); 7"), 7);

  // A timed-out command's late reply is skipped by the next call.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(cdp.call("Runtime.evaluate",
                        {{"expression", "new Promise(r => setTimeout(() => r('old'), 700))"},
                         {"awaitPromise", true},
                         {"returnByValue", true}},
                        0.2),
               TimeoutError);
  EXPECT_LT(since(t0), 1.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(cdp.evaluate("'new'"), "new");
  cdp.call("Runtime.disable");
}

// If each received message renewed the timeout, the ticks would keep the call going until the
// promise resolves at 3 s and no error would come. The limit of 1.5 s below therefore tells a
// single deadline of 0.6 s from a renewed one.
TEST_F(CdpClientTest, TimeoutBoundsTheWholeCallDespiteEvents) {
  CDPClient cdp(browser_->port());
  cdp.connect_to_page(fake_->keyword());
  cdp.call("Runtime.enable");
  auto t0 = std::chrono::steady_clock::now();
  // An event every 50 ms must not keep the call alive past its one deadline.
  EXPECT_THROW(cdp.call("Runtime.evaluate",
                        {{"expression",
                          "new Promise(r => { const t = setInterval(() => console.log('tick'), 50);"
                          " setTimeout(() => { clearInterval(t); r(1); }, 3000); })"},
                         {"awaitPromise", true}},
                        0.6),
               TimeoutError);
  EXPECT_LT(since(t0), 1.5);
  cdp.call("Runtime.disable");
}

TEST_F(CdpClientTest, ErrorReplyNamesTheMethod) {
  CDPClient cdp(browser_->port());
  cdp.connect_to_page(fake_->keyword());
  try {
    cdp.call("No.suchMethod");
    FAIL() << "no error";
  } catch (const std::exception& e) {
    std::string what = e.what();
    EXPECT_EQ(what.rfind("CDP No.suchMethod error: ", 0), 0u) << what;
    // -32601 is the JSON-RPC code for an unknown method. Finding it shows that the peer's own
    // error is carried into the message.
    EXPECT_NE(what.find("-32601"), std::string::npos) << what;
  }
}

TEST_F(CdpClientTest, OpensAndClosesItsOwnTab) {
  CDPClient cdp(browser_->port());
  cdp.connect_to_page(fake_->keyword());
  cdp.evaluate("1");
  ::testing::internal::CaptureStdout();
  std::string id = cdp.open_new_tab(fake_->url(FakeBackoffice::SQUARE_PATH) + "?token=T", true);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(cdp.current_target_id(), id);
  EXPECT_TRUE(lists_target(browser_->port(), id));
  EXPECT_EQ(out.rfind("  ✅ 新开 tab: ", 0), 0u) << out;
  EXPECT_EQ(out.find("token"), std::string::npos) << out;
  ASSERT_TRUE(vantorel::testing::wait_until(
      [&] { return cdp.evaluate("location.pathname") == FakeBackoffice::SQUARE_PATH; }, 10));
  EXPECT_EQ(cdp.evaluate("2"), 2);  // the new connection answers

  ::testing::internal::CaptureStdout();
  cdp.close_current_tab();
  cdp.close_current_tab();  // nothing left to close: silent
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "  ✅ 关闭 tab " + id.substr(0, 8) + "\n");
  EXPECT_FALSE(cdp.current_target_id().has_value());
  EXPECT_TRUE(vantorel::testing::wait_until([&] { return !lists_target(browser_->port(), id); }, 5));
  // The closed tab's connection is gone: an ordinary error, not a hang.
  EXPECT_THROW(cdp.evaluate("1"), std::exception);
  cdp.close();
}

TEST_F(CdpClientTest, NewTabThatNeverShowsUpFailsAfterTenLookups) {
  // A target list that never names the new tab, in front of the real page.
  FakeBackoffice devtools;
  CDPClient real(browser_->port());
  Json page = real.connect_to_page(fake_->keyword());
  // The page entry is copied into the route and still carries the real browser's WebSocket
  // address. Commands therefore reach the real browser and the tab is truly created, while each
  // lookup at the fake's port shows only the old page.
  devtools.route("GET", "/json", [page](const auto&) { return Reply::json(Json::array({page})); });

  CDPClient cdp(devtools.port());
  cdp.connect_to_page();
  std::string created;
  try {
    cdp.open_new_tab("about:blank#never-listed");
    FAIL() << "no error";
  } catch (const std::exception& e) {
    std::string what = e.what();
    EXPECT_EQ(what.rfind("新开 tab 后找不到 targetId=", 0), 0u) << what;
    // The rest of the message is the new tab's id, the only place where the test can learn it. It
    // is needed to prove that the tab exists and to close it at the end.
    created = what.substr(std::string("新开 tab 后找不到 targetId=").size());
  }
  EXPECT_EQ(devtools.count("GET", "/json"), 11u);  // the connect + 10 lookups
  EXPECT_FALSE(cdp.current_target_id().has_value());
  EXPECT_THROW(cdp.call("Runtime.evaluate", {{"expression", "1"}}), std::exception);  // old connection closed
  EXPECT_TRUE(lists_target(browser_->port(), created));
  // The client gave up on the tab and does not hold it as its own, so the test closes it directly
  // to keep the shared browser's list clean.
  http::get("http://127.0.0.1:" + std::to_string(browser_->port()) + "/json/close/" + created, 3);
}

TEST_F(CdpClientTest, CancelFromAnotherThreadEndsTheWaitAndStopsFurtherCalls) {
  CDPClient cdp(browser_->port());
  cdp.connect_to_page(fake_->keyword());
  std::thread gui([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cdp.cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  bool ordinary_error = false;
  try {
    cdp.evaluate("new Promise(r => setTimeout(r, 20000))");
  } catch (const std::exception&) {
    ordinary_error = true;  // the interrupted wait is an ordinary error
  }
  gui.join();
  EXPECT_TRUE(ordinary_error);
  EXPECT_LT(since(t0), 3.0);
  EXPECT_THROW(cdp.evaluate("1"), CDPCancelled);
  EXPECT_THROW(cdp.call("Runtime.enable"), CDPCancelled);
  EXPECT_THROW(cdp.navigate("about:blank"), CDPCancelled);
  cdp.close_current_tab();
  cdp.close();
}

TEST_F(CdpClientTest, CloseIsHarmlessAndCallNeedsAConnection) {
  CDPClient idle(browser_->port());
  EXPECT_NO_THROW(idle.close());
  EXPECT_NO_THROW(idle.close());
  EXPECT_THROW(idle.call("Runtime.enable"), std::runtime_error);

  CDPClient cdp(browser_->port());
  cdp.connect_to_page(fake_->keyword());
  cdp.close();
  EXPECT_THROW(cdp.evaluate("1"), std::exception);
  EXPECT_NO_THROW(cdp.close());
}

TEST_F(CdpClientTest, NavigateReturnsBeforeThePageLoads) {
  fake_->route("GET", "/slow", [](const auto&) {
    Reply r = Reply::html("<p>slow</p>");
    // The reply is held back for 1.5 s, so the commands that follow run while the page is still
    // pending.
    r.delay = 1.5;
    return r;
  });
  CDPClient cdp(browser_->port());
  cdp.connect_to_page(fake_->keyword());
  cdp.navigate(fake_->url("/slow"));
  EXPECT_TRUE(fake_->wait_for("GET", "/slow", 1, 5));
  EXPECT_THROW(cdp.call("No.such"), std::runtime_error);  // still usable
  ASSERT_TRUE(vantorel::testing::wait_until([&] { return cdp.evaluate("location.pathname") == "/slow"; }, 10));
  // The shared page goes back to the fake's home address, where later tests look for it by
  // keyword.
  cdp.navigate(fake_->url(FakeBackoffice::HOME_PATH));
}

}  // namespace
}  // namespace vantorel
