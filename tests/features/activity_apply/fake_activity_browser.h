#pragma once
// One headless Chromium and one fake back office per test suite, a fresh
// FakeActivityApi and DevTools client per test, and the engine's waits cut
// short (restored after each test).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>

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
    // Each wait goes back to the product's value after the test.
    for (double* v : {&api::POLL_INTERVAL, &api::EMPTY_RETRY_WAIT, &page_call::RISK_CONTROL_WAIT, &api::PROGRESS_SPACING,
                      &api::EXPORT_TIMEOUT, &api::APPLY_TIMEOUT, &api::DOWNLOAD_STALL_TIMEOUT, &runner::TEMPLATE_TIMEOUT})
      saved_.push_back(std::make_unique<vt_test::ScopedValue<double>>(*v, *v));
    same_error_limit_.emplace(page_call::SAME_ERROR_LIMIT, page_call::SAME_ERROR_LIMIT);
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
    saved_.clear();
    same_error_limit_.reset();
  }

  static FakeBackoffice* fake_;
  static Chromium* browser_;
  std::unique_ptr<FakeActivityApi> api_;
  std::unique_ptr<CDPClient> cdp_;
  std::vector<std::unique_ptr<vt_test::ScopedValue<double>>> saved_;
  std::optional<vt_test::ScopedValue<int>> same_error_limit_;
};

inline FakeBackoffice* ActivityBrowserTest::fake_ = nullptr;
inline Chromium* ActivityBrowserTest::browser_ = nullptr;

}  // namespace vantorel::testing
