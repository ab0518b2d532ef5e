// The browser manager's pure rules: which addresses and cookies belong to the
// back office, what the log shows of an address, and the launch switches.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/chrome_manager.h"

namespace vantorel {
namespace {

namespace cm = chrome_manager;

class DomainEnv {
 public:
  explicit DomainEnv(const char* domain) { ::setenv("VANTOREL_BACKOFFICE_DOMAIN", domain, 1); }
  ~DomainEnv() { ::unsetenv("VANTOREL_BACKOFFICE_DOMAIN"); }
};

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
  EXPECT_EQ(cm::LOGIN_URL(), "http://fxg.vt.localhost:1234/login/common");
  EXPECT_EQ(cm::SHOP_HOME_URL(), "http://fxg.vt.localhost:1234/ffa/mshop/homepage/index");
  ::unsetenv("VANTOREL_BACKOFFICE_ORIGIN");
  EXPECT_EQ(cm::LOGIN_URL(), "https://fxg.jinritemai.com/login/common");
}

TEST(LaunchArguments, ElevenItemsAndOnlyOurOwnOrigin) {
  auto args = cm::launch_arguments(9600, "C:/Chrome/chrome.exe", "C:/data/chrome-9600", "https://x/home");
  EXPECT_EQ(args, (std::vector<std::string>{"C:/Chrome/chrome.exe", "--remote-debugging-port=9600",
                                            "--remote-allow-origins=http://127.0.0.1:9600", "--no-first-run",
                                            "--no-default-browser-check", "--user-data-dir=C:/data/chrome-9600",
                                            "--start-maximized", "--disable-background-timer-throttling",
                                            "--disable-renderer-backgrounding",
                                            "--disable-backgrounding-occluded-windows", "https://x/home"}));
}

}  // namespace
}  // namespace vantorel
