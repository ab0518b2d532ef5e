#pragma once
// One headless Chromium and one fake back office per test suite, a fresh
// FakeActivityApi and DevTools client per test, and the engine's waits cut
// short (restored after each test).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "core/cdp_client.h"
#include "features/activity_apply/api.h"
#include "features/activity_apply/fake_activity_api.h"
#include "features/activity_apply/runner.h"
#include "features/activity_apply/short_waits.h"
#include "support/chromium_fixture.h"
#include "support/fake_backoffice.h"

namespace vantorel::testing {

class ActivityBrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake_ = new FakeBackoffice();
    // Result files come from the fake's own port, which downloads accept
    // only as the back office's (the other settings stay as they are).
    ::setenv("VANTOREL_BACKOFFICE_ORIGIN", fake_->origin().c_str(), 1);
    // A held login: the run asks the probe after an error answer.
    fake_->log_operator_in();
    ChromiumOptions o;
    o.first_url = fake_->url(FakeBackoffice::SQUARE_PATH);
    browser_ = new Chromium(o);
  }
  static void TearDownTestSuite() {
    delete browser_;
    ::unsetenv("VANTOREL_BACKOFFICE_ORIGIN");
    delete fake_;
    browser_ = nullptr;
    fake_ = nullptr;
  }

  void SetUp() override {
    saved_ = {api::POLL_INTERVAL, api::EMPTY_RETRY_WAIT, page_call::RISK_CONTROL_WAIT, api::PROGRESS_SPACING,
              api::EXPORT_TIMEOUT, api::APPLY_TIMEOUT, api::DOWNLOAD_STALL_TIMEOUT, runner::TEMPLATE_TIMEOUT};
    use_short_waits();
    fake_->clear_requests();
    api_ = std::make_unique<FakeActivityApi>(*fake_);
    cdp_ = std::make_unique<CDPClient>(browser_->port());
    CoutCapture quiet;
    cdp_->connect_to_page(fake_->keyword());
  }
  void TearDown() override {
    if (cdp_) cdp_->close();
    cdp_.reset();
    api::POLL_INTERVAL = saved_[0];
    api::EMPTY_RETRY_WAIT = saved_[1];
    page_call::RISK_CONTROL_WAIT = saved_[2];
    api::PROGRESS_SPACING = saved_[3];
    api::EXPORT_TIMEOUT = saved_[4];
    api::APPLY_TIMEOUT = saved_[5];
    api::DOWNLOAD_STALL_TIMEOUT = saved_[6];
    runner::TEMPLATE_TIMEOUT = saved_[7];
  }

  static FakeBackoffice* fake_;
  static Chromium* browser_;
  std::unique_ptr<FakeActivityApi> api_;
  std::unique_ptr<CDPClient> cdp_;
  std::vector<double> saved_;
};

inline FakeBackoffice* ActivityBrowserTest::fake_ = nullptr;
inline Chromium* ActivityBrowserTest::browser_ = nullptr;

}  // namespace vantorel::testing
