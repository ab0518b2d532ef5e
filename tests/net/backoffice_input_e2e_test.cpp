// What the back office sends through a real page in headless Chromium, from
// the fake back office: a deeply nested reply is an ordinary failed
// request, and download addresses from replies are bounded in size and
// can never reach a browser's DevTools endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "features/activity_apply/fake_activity_browser.h"
#include "settings.h"
#include "support/xlsx_testkit.h"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class BackofficeInput : public ActivityBrowserTest {
 protected:
  void TearDown() override {
    ::unsetenv("VANTOREL_DOWNLOAD_MAX_BYTES");
    ActivityBrowserTest::TearDown();
  }
  std::string download_error(const std::string& url, const fs::path& target) {
    try {
      api::download_url_to(*cdp_, url, target);
    } catch (const std::exception& e) {
      return e.what();
    }
    ADD_FAILURE() << "no error for " << url;
    return "";
  }
};

TEST_F(BackofficeInput, ADeeplyNestedReplyIsARequestThatFailed) {
  // About 400 KB of nested lists inside an otherwise fine reply.
  const std::string deep = R"({"code":0,"data":{"data":)" + std::string(200000, '[') + std::string(200000, ']') + "}}";
  fake_->script("POST", FEED_PATH, std::vector<Reply>(3, Reply::text(deep, "application/json")));
  CoutCapture out;
  try {
    api::list_activities(*cdp_);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "接口失败,重试 3 次仍失败");
  }
  EXPECT_EQ(fake_->count("POST", FEED_PATH), 3u);
  // The page and the client are fine afterwards.
  api_->set_feed({});
  EXPECT_TRUE(api::list_activities(*cdp_).empty());
}

TEST_F(BackofficeInput, DownloadsStopPastTheSizeLimit) {
  testkit::TempDir dir;
  const std::string url = api_->serve_bytes("ten.xlsx", "0123456789");
  ::setenv("VANTOREL_DOWNLOAD_MAX_BYTES", "9", 1);
  EXPECT_THAT(download_error(url, dir / "ten.xlsx"), HasSubstr("stopped: larger than 9 bytes"));
  EXPECT_FALSE(fs::exists(dir / "ten.xlsx"));
  ::setenv("VANTOREL_DOWNLOAD_MAX_BYTES", "10", 1);
  EXPECT_EQ(read_file(api::download_url_to(*cdp_, url, dir / "ten.xlsx")), "0123456789");
  // The default is 1 GiB.
  ::unsetenv("VANTOREL_DOWNLOAD_MAX_BYTES");
  EXPECT_EQ(DOWNLOAD_MAX_BYTES(), std::uint64_t{1} << 30);
}

TEST_F(BackofficeInput, ADownloadAddressCannotReachTheBrowsersDevToolsEndpoints) {
  testkit::TempDir dir;
  const std::string devtools = "http://127.0.0.1:" + std::to_string(browser_->port());
  fake_->route("GET", "/cdn/moved", [devtools](const RecordedRequest&) {
    Reply r = Reply::text("", "text/plain", 302);
    r.headers.emplace_back("Location", devtools + "/json/version");
    return r;
  });
  const std::string own = api_->serve_bytes("own.xlsx", "PK-own");
  for (const std::string& url :
       {devtools + "/json/version", "http://localhost:" + std::to_string(browser_->port()) + "/json/list",
        fake_->url("/cdn/moved"),
        // The back office's port under another name is not its origin.
        "http://127.0.0.1:" + std::to_string(fake_->port()) + "/cdn/own.xlsx"}) {
    EXPECT_THAT(download_error(url, dir / "x.xlsx"), HasSubstr("is a loopback address other than the back office"))
        << url;
    EXPECT_FALSE(fs::exists(dir / "x.xlsx")) << url;
  }
  // The back office's own address is fine.
  EXPECT_EQ(own, fake_->url("/cdn/own.xlsx"));
  EXPECT_EQ(read_file(api::download_url_to(*cdp_, own, dir / "a.xlsx")), "PK-own");
}

}  // namespace
}  // namespace vantorel::testing
