// The browser manager's pure rules: which addresses and cookies belong to the
// back office, what the log shows of an address, and the launch switches;
// and when a browser counts as closed, against a scripted DevTools peer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/chrome_manager.h"
#include "core/page_call.h"
#include "net/fake_devtools.h"
#include "support/test_util.h"

namespace vantorel {
namespace {

namespace cm = chrome_manager;

// The destructor clears the variable even when an assertion leaves the test early, so the domain
// does not reach later tests. It removes the variable rather than putting an earlier value back,
// so two of these must not be nested.
class DomainEnv {
 public:
  explicit DomainEnv(const char* domain) { ::setenv("VANTOREL_BACKOFFICE_DOMAIN", domain, 1); }
  ~DomainEnv() { ::unsetenv("VANTOREL_BACKOFFICE_DOMAIN"); }
};

// A host counts when it equals the domain or ends in a dot followed by it; letter case and port do
// not matter.
TEST(BackofficeRecognition, PageAddressCountsByHost) {
  DomainEnv env("jinritemai.com");
  struct Case {
    const char* url;
    bool expected;
  };
  for (const Case& c : {Case{"https://fxg.jinritemai.com/ffa/mshop/homepage/index", true},
                        Case{"https://jinritemai.com/", true},
                        Case{"https://a.b.jinritemai.com:8443/x?y=1", true},
                        Case{"https://FXG.Jinritemai.COM/", true},
                        Case{"https://evil.com/?next=fxg.jinritemai.com", false},
                        Case{"https://jinritemai.com.evil.com/", false},
                        Case{"https://evil-jinritemai.com/", false},
                        Case{"https://user@evil.com/jinritemai.com", false},
                        Case{"https://jinritemai.com@evil.com/", false},
                        Case{"about:blank", false},
                        Case{"", false}}) {
    EXPECT_EQ(cm::is_backoffice_url(c.url), c.expected) << c.url;
  }
}

TEST(BackofficeRecognition, CookieDomainCountsByHostToo) {
  DomainEnv env("jinritemai.com");
  struct Case {
    const char* domain;
    bool expected;
  };
  // A leading dot is cookie notation for a domain with its subdomains, so it must not spoil the
  // match.
  for (const Case& c : {Case{".jinritemai.com", true}, Case{"jinritemai.com", true}, Case{"fxg.jinritemai.com", true},
                        Case{".FXG.JinRiTeMai.com", true}, Case{"notjinritemai.com", false},
                        Case{"jinritemai.com.cn", false}, Case{".evil.com", false}, Case{"", false}}) {
    EXPECT_EQ(cm::is_backoffice_cookie_domain(c.domain), c.expected) << c.domain;
  }
}

TEST(BackofficeRecognition, LoggedAddressDropsQueryAndFragment) {
  EXPECT_EQ(cm::url_for_log("https://fxg.jinritemai.com/login/common?ticket=ST-1&x=2"),
            "https://fxg.jinritemai.com/login/common");
  EXPECT_EQ(cm::url_for_log("https://a/b#frag?x"), "https://a/b");
  EXPECT_EQ(cm::url_for_log("about:blank"), "about:blank");
}

TEST(BackofficeRecognition, PagesFollowTheOriginSetting) {
  ::setenv("VANTOREL_BACKOFFICE_ORIGIN", "http://fxg.vt.localhost:1234", 1);
  // The setting is read at each call: once it is unset below, the same function gives the default
  // origin.
  EXPECT_EQ(cm::LOGIN_URL(), "http://fxg.vt.localhost:1234/login/common");
  EXPECT_EQ(cm::SHOP_HOME_URL(), "http://fxg.vt.localhost:1234/ffa/mshop/homepage/index");
  ::unsetenv("VANTOREL_BACKOFFICE_ORIGIN");
  EXPECT_EQ(cm::LOGIN_URL(), "https://fxg.jinritemai.com/login/common");
}

TEST(LaunchArguments, ElevenItemsAndOnlyOurOwnOrigin) {
  auto args = cm::launch_arguments(9600, "C:/Chrome/chrome.exe", "C:/data/chrome-9600", "https://x/home");
  // Comparing the whole list fixes the order too: program first, start page last.
  EXPECT_EQ(args, (std::vector<std::string>{"C:/Chrome/chrome.exe", "--remote-debugging-port=9600",
                                            "--remote-allow-origins=http://127.0.0.1:9600", "--no-first-run",
                                            "--no-default-browser-check", "--user-data-dir=C:/data/chrome-9600",
                                            "--start-maximized", "--disable-background-timer-throttling",
                                            "--disable-renderer-backgrounding",
                                            "--disable-backgrounding-occluded-windows", "https://x/home"}));
}

// When a shop's browser counts as closed: only when nothing listens on its
// port or it stays silent through both looks, never for a slow answer.
class BrowserGoneTest : public ::testing::Test {
 protected:
  vt_test::ScopedValue<double> quick_{cm::PORT_CHECK_WAIT, 0.2};
  vt_test::ScopedValue<double> slow_{cm::SLOW_BROWSER_WAIT, 3};
  testing::FakeDevTools devtools_{[](const Json&) { return std::vector<std::string>{}; }};
};

TEST_F(BrowserGoneTest, ASlowAnswerIsARunningBrowser) {
  struct Case {
    const char* what;
    double delay;
    bool gone;
  };
  for (const Case& c : {Case{"a quick answer", 0, false}, Case{"an answer after the quick look", 0.8, false},
                        Case{"silent through both looks", 10, true}}) {
    devtools_.set_http_delay(c.delay);
    vt_test::ScopedValue<double> slow(cm::SLOW_BROWSER_WAIT, c.gone ? 0.5 : 3);
    EXPECT_EQ(cm::browser_gone(devtools_.port()), c.gone) << c.what;
  }
  // The quick look alone takes the slow answer for none.
  devtools_.set_http_delay(0.8);
  EXPECT_FALSE(cm::is_port_alive(devtools_.port()));
}

TEST_F(BrowserGoneTest, APortNobodyListensOnIsGone) {
  int port = 0;
  {
    testing::FakeDevTools closed{[](const Json&) { return std::vector<std::string>{}; }};
    port = closed.port();
  }
  EXPECT_TRUE(cm::browser_gone(port));
}

TEST_F(BrowserGoneTest, ASlowBrowserIsReusedNotStartedAgain) {
  devtools_.set_http_delay(0.8);
  vt_test::ScopedValue<int> polls(cm::LAUNCH_POLLS, 1);
  vt_test::ScopedValue<double> poll(cm::LAUNCH_POLL_INTERVAL, 0.1);
  vt_test::CaptureStdout out;
  EXPECT_TRUE(cm::ensure_chrome(devtools_.port(), "/bin/false", "/nonexistent/chrome-{port}"));
  EXPECT_EQ(out.text(), "  ✅ Chrome " + std::to_string(devtools_.port()) + " 已在跑 (allow-origins OK)\n");
}

TEST_F(BrowserGoneTest, ARunGoesOnWhileTheBrowserIsSlow) {
  devtools_.set_http_delay(0.8);
  CDPClient cdp(devtools_.port());
  EXPECT_NO_THROW(page_call::check_browser(cdp));

  int port = 0;
  {
    testing::FakeDevTools closed{[](const Json&) { return std::vector<std::string>{}; }};
    port = closed.port();
  }
  CDPClient gone(port);
  try {
    page_call::check_browser(gone);
    ADD_FAILURE() << "a closed browser went unnoticed";
  } catch (const page_call::BrowserGone& e) {
    EXPECT_EQ(std::string(e.what()), "浏览器被关掉了 (端口 " + std::to_string(port) + " 没有回应)");
  }
}

}  // namespace
}  // namespace vantorel
