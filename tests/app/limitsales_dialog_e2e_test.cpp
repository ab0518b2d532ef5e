// The run adapter: the dialog's record laid over a copy of the defaults,
// run in a headless Chromium against the fake limited-sale calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "support/test_util.h"
#include "app/features.h"
#include "app/limitsales_dialog.h"
#include "features/limitsales/fake_limitsales.h"
#include "support/chromium_fixture.h"
#include "support/fake_backoffice.h"
#include "support/xlsx_testkit.h"

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::testing;
namespace ls = vantorel::limitsales;

namespace {

using Capture = vt_test::CaptureStdout;

// Runs the limited-sale adapter end to end: a headless Chromium stands on the fake back office,
// the adapter reads the scripted product and its two SKUs, writes sheets below a temporary folder,
// and uploads them when the record turns dry_run off. The fixture starts browser, fake shop and
// debugging client for each test and shortens the feature's global waits meanwhile. The tests then
// compare files on disk, requests the fake received and captured output; a folder that does not
// exist counts as holding no files.
size_t count_files(const fs::path& dir) {
  if (!fs::exists(dir)) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

class RunLimitsalesAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    ChromiumOptions o;
    o.first_url = fake_.url(FakeBackoffice::HOME_PATH);
    browser_ = std::make_unique<Chromium>(o);
    shop_.set_pages({Json::array({{{"product_id", "11"}, {"in_campaign", 0}}})});
    shop_.set_skus({{"11", Json::array({{{"sku_id", 111}, {"origin_price", 200}}, {{"sku_id", 112}, {"origin_price", 300}}})}});
    // These waits are globals of the feature, not of the fixture. TearDown writes fixed numbers
    // back and does not save what was there before, so a changed default has to be changed there
    // too.
    ls::TAB_SETTLE_WAIT = 1;
    ls::POLL_INTERVAL = 0.05;
    ls::PAGE_PAUSE = 0;
    ls::SKU_BATCH_PAUSE = 0;
    cdp_ = std::make_unique<CDPClient>(browser_->port());
    cdp_->connect_to_page(fake_.url(FakeBackoffice::HOME_PATH));
  }
  void TearDown() override {
    cdp_->close();
    ls::TAB_SETTLE_WAIT = 6;
    ls::POLL_INTERVAL = 3;
    ls::PAGE_PAUSE = 0.8;
    ls::SKU_BATCH_PAUSE = 0.6;
  }

  // The order matters: env_ and shop_ are built on fake_, and members are destroyed in reverse, so
  // the client goes before the browser and the fake server goes last.
  FakeBackoffice fake_;
  BackofficeEnv env_{fake_};
  FakeLimitsales shop_{fake_};
  std::unique_ptr<Chromium> browser_;
  std::unique_ptr<CDPClient> cdp_;
  testkit::TempDir dir_;
  const Json defaults_ = {{"chrome_exe", ""}, {"hook_discount", 0.9}, {"default_discount", 0.95}, {"hours", 24},
                          {"limit_per_person", 19}, {"spus_per_file", 500}, {"skus_per_file", 10000}};
};

TEST_F(RunLimitsalesAdapter, WithoutParamsItOnlyWritesTheSheets) {
  // The adapter gets the shared defaults by name; this copy shows whether it wrote the record's
  // values into them.
  const Json before = defaults_;
  Capture out;
  auto results = detail::_run_limitsales(*cdp_, defaults_, dir_.path());
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(defaults_, before);
  // Two SKUs are far below spus_per_file and skus_per_file, so one sheet holds them. Nothing is
  // uploaded, hence no log.
  EXPECT_EQ(count_files(dir_.path() / "excel"), 1u);
  EXPECT_EQ(count_files(dir_.path() / "logs"), 0u);
  EXPECT_EQ(fake_.count("POST", FakeLimitsales::UPLOAD), 0u);
  EXPECT_NE(out.text().find("(24h)"), std::string::npos) << out.text();
  EXPECT_NE(out.text().find("(dry-run) 只生成 Excel, 不上传"), std::string::npos);
  // An empty record is the same as none. (The run leaves its client on the
  // closed tab, so a second run needs a client of its own.)
  CDPClient again(browser_->port());
  again.connect_to_page(fake_.url(FakeBackoffice::HOME_PATH));  // not the closing tab
  detail::_run_limitsales(again, defaults_, dir_.path(), Json::object());
  again.close();
  EXPECT_EQ(fake_.count("POST", FakeLimitsales::UPLOAD), 0u);
}

TEST_F(RunLimitsalesAdapter, TheDialogsRecordWinsOverTheDefaults) {
  const Json before = defaults_;
  const Json params = {{"hook_discount", 0.8}, {"default_discount", 0.9}, {"hours", 1.5},
                       {"limit_per_person", 3}, {"dry_run", false}};
  Capture out;
  auto results = detail::_run_limitsales(*cdp_, defaults_, dir_.path(), params);
  EXPECT_EQ(defaults_, before) << "the shared record stays as it was";
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].campaign_id->dump(), FakeLimitsales::campaign_id(1));
  EXPECT_EQ(count_files(dir_.path() / "logs"), 1u);
  EXPECT_NE(out.text().find("(1.5h)"), std::string::npos) << out.text();

  // The window is 1.5 hours; the sheet carries the dialog's discounts and limit.
  Json body = fake_.requests("POST", FakeLimitsales::PRODUCTS)[0].json();
  // 1.5 hours are 1.5 * 3600 = 5400 seconds. The times travel as strings, so they are converted
  // before subtracting.
  EXPECT_EQ(std::stoll(body["end_time"].get<std::string>()) - std::stoll(body["start_time"].get<std::string>()), 5400);
  fs::path sheet = fs::directory_iterator(dir_.path() / "excel")->path();
  Json dump = Json::parse(testkit::openpyxl_dump(sheet));
  const Json& rows = dump["cells"][dump["active"].get<std::string>()];
  // SKU 111, the product's first, carries hook_discount 0.8, and 112 carries default_discount 0.9,
  // both with limit 3. Had the defaults won, the rows would show 0.9, 0.95 and 19.
  EXPECT_EQ(rows[1], Json::parse(R"(["11","111",0.8,null,3,null])"));
  EXPECT_EQ(rows[2], Json::parse(R"(["11","112",0.9,null,3,null])"));
}
