// Whole price-cut runs through a real CDPClient in headless Chromium: the
// page's own fetch talks to the fake back office's limited-sale calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdlib>

#include "features/limitsales/fake_limitsales.h"
#include "features/limitsales/limitsales.h"
#include "net/http.h"
#include "support/chromium_fixture.h"
#include "support/fake_backoffice.h"
#include "support/test_util.h"
#include "support/xlsx_testkit.h"

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::testing;
namespace ls = vantorel::limitsales;

namespace {

// Collects what the feature prints (println writes to std::cout).
class CaptureLines : public vt_test::CaptureStdout {
 public:
  // Splits everything captured so far anew on each call, so the result is a snapshot and later
  // output needs another call. A closing newline adds no empty last line, because getline finds
  // nothing after it.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Compares whole lines, leading spaces and emoji included. Text that varies, such as a time or a
  // path, needs has_prefix or a search in text().
  bool has(const std::string& line) const {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }
  bool has_prefix(const std::string& p) const {
    // rfind with start position 0 can match just at the beginning of the line, so text further in
    // does not count.
    for (const auto& l : lines())
      if (l.rfind(p, 0) == 0) return true;
    return false;
  }
};

using vt_test::read_file;

// Returns an empty list for a missing folder as well as for an empty one; a test that cares about
// the difference checks is_directory or exists itself.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  if (fs::exists(dir))
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  // directory_iterator gives no fixed order. Sorting puts the sheets of one run in batch order,
  // since their names share a stamp and go on with 批01, 批02; the tests rely on that when they
  // index sheets[0].
  std::sort(out.begin(), out.end());
  return out;
}

// The run's one log in its folder "logs", parsed; null, and a failure, when
// there is not exactly one or it is not JSON.
Json one_run_log(const fs::path& run_dir) {
  const auto logs = files_in(run_dir / "logs");
  if (logs.size() != 1) {
    ADD_FAILURE() << logs.size() << " run logs";
    return nullptr;
  }
  // Parsed with the feature's own exact reader, so that a 19-digit id can be compared digit by
  // digit through dump().
  auto log = ls::parse_json_exact(read_file(logs[0]));
  if (!log) ADD_FAILURE() << "the run log is not JSON: " << read_file(logs[0]);
  // A log that does not parse becomes a JSON null, which is why callers assert is_array() before
  // they index into it.
  return log.value_or(nullptr);
}

// Copies the UTF-8 bytes of the file name into a plain string. The range copy compiles whether
// u8string() yields std::string or std::u8string, and the Chinese part of the name stays
// comparable with the literals here.
std::string name_of(const fs::path& p) {
  auto u = p.filename().u8string();
  return std::string(u.begin(), u.end());
}

// in_campaign is a Json and not an int, so that a test can send the flag as a number or as text:
// both 0 and "0" have to count as joinable.
Json product(const std::string& id, Json in_campaign = 0) {
  return {{"product_id", id}, {"name", "商品" + id}, {"in_campaign", in_campaign}};
}
// Builds one product's SKU list. A price of 0 is a case of its own: such a SKU gets no row in a
// sheet.
Json skus(std::initializer_list<std::pair<const char*, int>> list) {
  Json arr = Json::array();
  for (auto [id, price] : list) arr.push_back({{"sku_id", id}, {"origin_price", price}});
  return arr;
}

// code_json is pasted in as raw JSON, so the caller picks the type: "-100004" gives a number,
// "\"E1\"" gives the text "E1". The message goes through dump(), which adds the quotes and
// escapes. The reply has no data key.
Reply code_reply(const std::string& code_json, const std::string& msg) {
  return raw_json("{\"code\":" + code_json + ",\"msg\":" + Json(msg).dump() + "}");
}

// A browser of the test's own with a client on the home page: the only
// browser a test may close.
struct OwnBrowser {
  // Static because it is called in the constructor's initialiser list, before any member exists.
  static ChromiumOptions options(const std::string& url) {
    ChromiumOptions o;
    o.first_url = url;
    return o;
  }
  explicit OwnBrowser(const std::string& url) : browser(options(url)), cdp(browser.port()) {
    // Keeps what connecting prints out of the test's output; it ends with the constructor, and
    // tests start their own capture afterwards.
    CaptureLines quiet;
    cdp.connect_to_page(url);
  }
  // Has to stay declared before cdp: members are initialised in this order and cdp needs the
  // browser's port. Destruction runs the other way, so the client goes before its browser.
  Chromium browser;
  CDPClient cdp;
};

}  // namespace

// One fake back office and one Chromium serve the whole suite, since starting a browser is slow.
// Environment, limited-sale calls, client, shortened waits and temporary folder are made anew for
// each test. Tests that close a browser use OwnBrowser, as stopping the shared one would break the
// tests after them.
class LimitsalesE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fake comes first because the browser's first page is one of its addresses; teardown
    // deletes them in the opposite order.
    fake_ = new FakeBackoffice();
    ChromiumOptions o;
    o.first_url = fake_->url(FakeBackoffice::HOME_PATH);
    fake_->log_operator_in();  // a held login: the run asks the probe after an error answer
    browser_ = new Chromium(o);
  }
  static void TearDownTestSuite() {
    delete browser_;
    delete fake_;
  }

  void SetUp() override {
    env_ = std::make_unique<BackofficeEnv>(*fake_);
    // A new object brings default behaviour, empty hooks and call counters that start at 1, on the
    // shared fake.
    shop_ = std::make_unique<FakeLimitsales>(*fake_);
    // The fake outlives the test, so its record of requests is emptied here; otherwise count()
    // would include the requests of earlier tests.
    fake_->clear_requests();
    // Waits cut short; each goes back to the product's value after the test.
    for (auto [var, value] : std::initializer_list<std::pair<double*, double>>{
             {&ls::TAB_SETTLE_WAIT, 1.0}, {&ls::POLL_INTERVAL, 0.05}, {&ls::BATCH_INTERVAL, 0.05},
             {&ls::PAGE_PAUSE, 0}, {&ls::SKU_BATCH_PAUSE, 0}, {&ls::UPLOAD_BUSY_WAIT, 0.05},
             {&page_call::RISK_CONTROL_WAIT, 0.05}, {&ls::PAGE_RETRY_WAIT, 0.05}, {&ls::BUSY_WAIT_STEP, 0.01},
             {&ls::MAX_PARSE_WAIT, 5}})
      waits_.push_back(std::make_unique<vt_test::ScopedValue<double>>(*var, value));
    // Set to the value it already has: nothing changes now, but a test may then assign the limit
    // directly and the old value comes back when limits_ is cleared.
    limits_.push_back(std::make_unique<vt_test::ScopedValue<int>>(ls::LAST_PAGE_BELOW, ls::LAST_PAGE_BELOW));
    limits_.push_back(std::make_unique<vt_test::ScopedValue<int>>(ls::SKU_BATCH_SIZE, ls::SKU_BATCH_SIZE));
    limits_.push_back(
        std::make_unique<vt_test::ScopedValue<int>>(page_call::SAME_ERROR_LIMIT, page_call::SAME_ERROR_LIMIT));
    // Made last, so the client is new for the test and the waits are already short when it
    // connects.
    cdp_ = std::make_unique<CDPClient>(browser_->port());
    cdp_->connect_to_page(fake_->url(FakeBackoffice::HOME_PATH));  // never a closing tab of an earlier test
  }
  void TearDown() override {
    cdp_->close();
    // Destroying the scoped values puts the product's waits and limits back before the next test's
    // SetUp reads them.
    waits_.clear();
    limits_.clear();
  }

  // A run leaves the client on the tab it closed: the next run needs a new one.
  void reattach() {
    // Replaces the client only. The fake's requests, the shop's hooks and its call counters stay,
    // so a test that wants them fresh resets them as well.
    cdp_->close();
    cdp_ = std::make_unique<CDPClient>(browser_->port());
    cdp_->connect_to_page(fake_->url(FakeBackoffice::HOME_PATH));
  }

  // Page targets showing the limited-sale create page (from the browser's
  // own list: a client attached to a closing tab would be refused).
  int create_tabs() {
    // Asks the browser's DevTools endpoint, which lists its open targets as JSON. Going over plain
    // HTTP keeps this independent of the state of cdp_.
    auto res = http::get("http://127.0.0.1:" + std::to_string(browser_->port()) + "/json", 5);
    int n = 0;
    for (const auto& t : Json::parse(res.body))
      if (t.value("type", "") == "page" && t.value("url", "").find(FakeLimitsales::CREATE_PAGE) != std::string::npos) ++n;
    return n;
  }
  bool tab_closed() {
    // Polls because a closed tab can stay in the browser's list for a moment. It is also true when
    // no create tab was ever opened, so tests that need proof of a visit look at the printed lines
    // or requests too.
    return wait_until([&] { return create_tabs() == 0; }, 5);
  }

  Json defaults(Json extra) {
    // With 500 products and 10000 SKUs per file, three products make a single batch; tests that
    // want several batches lower spus_per_file.
    Json d = {{"chrome_exe", ""}, {"user_data_dir_tpl", "x/chrome-{port}"}, {"hook_discount", 0.9},
              {"default_discount", 0.95}, {"hours", 2}, {"limit_per_person", 7},
              {"spus_per_file", 500}, {"skus_per_file", 10000}};
    // A key in extra replaces the default of the same name, and an unknown key is added.
    for (auto& [k, v] : extra.items()) d[k] = v;
    return d;
  }

  // Three products, one batch each with spus_per_file 1.
  void three_products() {
    // Three products with 2, 1 and 2 SKUs, five rows in all. The counts in the expected logs (spu
    // 3 and sku 5 for one batch, 1 and 2 for the first of three) come from here.
    shop_->set_pages({Json::array({product("101"), product("102"), product("103")})});
    shop_->set_skus({{"101", skus({{"1011", 500}, {"1012", 300}})},
                     {"102", skus({{"1021", 900}})},
                     {"103", skus({{"1031", 100}, {"1032", 100}})}});
  }

  // The text of the LoginGone error, which also appears inside the printed ⛔ line and as the
  // "stopped" reason in the run log.
  static constexpr const char* EXPIRED = "登录已失效 (st=10008 code=10008 msg=登录已过期)";

  // Runs the price cut over three products in one batch, its login expiring
  // at the first request for `path`; the text of the LoginGone that must
  // stop it ("" and a failure for any other end).
  std::string login_stop_at(const char* path, const CaptureLines& out) {
    three_products();
    // The login itself ends in the fake, so the probe made after the error answer fails too. An
    // error code alone, with the login still held, is treated as an ordinary failure of that call.
    fake_->expire_login_at("POST", path, 1);
    try {
      ls::run(*cdp_, defaults({}), dir_.path());
      ADD_FAILURE() << "no stop\n" << out.text();
    } catch (const page_call::LoginGone& e) {
      // This handler stands before the general one so that the login stop is recognised by its
      // type and not just by its text.
      return e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not the login stop: " << e.what() << "\n" << out.text();
    }
    // Reached only after a failure was recorded; the empty text then makes the caller's comparison
    // with EXPIRED fail as well.
    return "";
  }

  // A login lost before any sheet went up: the line that says what to do,
  // nothing on disk but the folders, the tab closed.
  void expect_stopped_before_the_sheets(const CaptureLines& out) {
    EXPECT_TRUE(out.has("⛔ 登录已失效 (st=10008 code=10008 msg=登录已过期), 请在这个店铺的浏览器里重新扫码登录, "
                        "再运行一次 (还没报名任何商品)"))
        << out.text();
    // Step [3] writes the sheets, so a missing "[3] " line shows that the run ended during the
    // scan.
    EXPECT_FALSE(out.has_prefix("[3] ")) << out.text();
    EXPECT_EQ(fake_->count("POST", FakeLimitsales::UPLOAD), 0u);
    EXPECT_TRUE(files_in(dir_.path() / "excel").empty());
    EXPECT_TRUE(files_in(dir_.path() / "logs").empty());
    EXPECT_TRUE(tab_closed());
  }

  // The stopped run's log names the first batch, which it was uploading:
  // its sheet, the draft the back office holds, and why it stopped.
  void expect_the_draft_logged(const std::string& why_prefix, int spu = 3, int sku = 5) {
    const Json log = one_run_log(dir_.path());
    // An ASSERT in a helper leaves just the helper; the calling test goes on with its remaining
    // checks.
    ASSERT_TRUE(log.is_array());
    ASSERT_EQ(log.size(), 1u);
    // The log's sheet must be the first file in name order, which is batch 01. Later batches may
    // have sheets on disk too, hence the check for "not empty" and not for one file.
    const auto sheets = files_in(dir_.path() / "excel");
    ASSERT_FALSE(sheets.empty());
    // Compares names and order together: Json keeps keys as they were inserted, and the log is
    // meant to be read by people. The exact list also rules out "failed" and "campaign_id" in a
    // stopped batch's record.
    std::vector<std::string> keys;
    for (const auto& [k, v] : log[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"batch", "spu", "sku", "sheet", "draft_record_id", "stopped"}));
    EXPECT_EQ(log[0]["batch"], 1);
    EXPECT_EQ(log[0]["spu"], spu);
    EXPECT_EQ(log[0]["sku"], sku);
    auto u = sheets[0].u8string();
    EXPECT_EQ(log[0]["sheet"], std::string(u.begin(), u.end()));
    // dump() of a number gives its bare digits. An id logged as text would carry quotes, and one
    // that went through a double would have other last digits; both fail here.
    EXPECT_EQ(log[0]["draft_record_id"].dump(), FakeLimitsales::draft_id(1));
    // Only the beginning is compared, because some reasons go on with details such as the port.
    EXPECT_EQ(log[0]["stopped"].get<std::string>().rfind(why_prefix, 0), 0u) << log[0].dump();
  }

  // Plain pointers shared by the suite: made in SetUpTestSuite, deleted in TearDownTestSuite, and
  // valid in every test between them.
  static FakeBackoffice* fake_;
  static Chromium* browser_;
  std::unique_ptr<BackofficeEnv> env_;
  std::unique_ptr<FakeLimitsales> shop_;
  std::unique_ptr<CDPClient> cdp_;
  std::vector<std::unique_ptr<vt_test::ScopedValue<double>>> waits_;
  std::vector<std::unique_ptr<vt_test::ScopedValue<int>>> limits_;
  // Removed with the fixture object, after TearDown has closed the client.
  testkit::TempDir dir_;
};
FakeBackoffice* LimitsalesE2E::fake_ = nullptr;
Chromium* LimitsalesE2E::browser_ = nullptr;

// Follows a sheets-only run from the product pages to the cells of the sheets. Four distinct
// products, one already in a campaign, leave three; two per file make two batches.
TEST_F(LimitsalesE2E, SheetsOnlyRunWritesTheBatchesAndNoRunLog) {
  ls::LAST_PAGE_BELOW = 3;  // a page of three products is not the last
  // P1 comes back on page 2: it must not reach a sheet twice.
  shop_->set_pages({Json::array({product("P1"), product("P2", 1), product("P3", "0")}),
                    Json::array({product("P1"), product("P4")})});
  // Three joinable products with five SKUs, of which S31 costs 0 and is dropped: four rows. P2
  // needs no list because it is filtered out before the SKU query.
  shop_->set_skus({{"P1", skus({{"S11", 100}, {"S12", 80}})},
                   {"P3", skus({{"S31", 0}, {"S32", 10}})},
                   {"P4", skus({{"S41", 5}})}});
  CaptureLines out;
  // The closing true asks for sheets only. Results describe uploaded batches, so the list is empty
  // although two sheets were written.
  auto results = ls::run(*cdp_, defaults({{"spus_per_file", 2}}), dir_.path(), std::nullopt, true);
  EXPECT_TRUE(results.empty());

  // Page 2 adds one product: its count is what it kept, so the counts add up.
  EXPECT_TRUE(out.has("  page 1: 3 (累计 3)")) << out.text();
  EXPECT_TRUE(out.has("  page 2: 1 (累计 4, 另有 1 个重复已跳过)")) << out.text();
  EXPECT_TRUE(out.has("  in_campaign=0 可加入: 3 (跳过 in_campaign=1: 1)")) << out.text();
  EXPECT_TRUE(out.has("  共 4 行 SKU, 3 SPU")) << out.text();
  EXPECT_TRUE(out.has("[3] 生成 Excel (≤2 SPU 或 ≤10000 SKU /批): 2 批")) << out.text();
  EXPECT_TRUE(out.has("(dry-run) 只生成 Excel, 不上传"));
  EXPECT_TRUE(out.has_prefix("  ✅ 关闭 tab "));
  EXPECT_TRUE(out.has_prefix("时间: ")) << out.text();
  EXPECT_NE(out.text().find(" (2h) | 活动名前缀: 限时"), std::string::npos) << out.text();

  auto sheets = files_in(dir_.path() / "excel");
  ASSERT_EQ(sheets.size(), 2u);
  // The groups are batch number, products and SKU rows. Batch 01 holds P1 and P3 with 2 + 1 rows,
  // so 01/2/3; batch 02 holds P4 alone, so 02/1/1.
  std::regex name_re("upload_\\d{8}_\\d{6}_批(\\d\\d)_(\\d+)SPU_(\\d+)SKU\\.xlsx");
  std::smatch m;
  std::string n1 = name_of(sheets[0]), n2 = name_of(sheets[1]);
  ASSERT_TRUE(std::regex_match(n1, m, name_re)) << n1;
  EXPECT_EQ(m[1].str() + "/" + m[2].str() + "/" + m[3].str(), "01/2/3");
  ASSERT_TRUE(std::regex_match(n2, m, name_re)) << n2;
  EXPECT_EQ(m[1].str() + "/" + m[2].str() + "/" + m[3].str(), "02/1/1");
  EXPECT_TRUE(out.has("  ✅ " + n1));

  // Reads the sheet back through the test kit instead of the feature's own code, so a mistake in
  // the writer cannot cancel itself out.
  Json first = Json::parse(testkit::openpyxl_dump(sheets[0]));
  const Json& rows = first["cells"][first["active"].get<std::string>()];
  // One heading row and the three rows of batch 01.
  ASSERT_EQ(rows.size(), 4u);
  // The cheapest SKU of a product gets hook_discount, the others default_discount: of S11 at 100
  // and S12 at 80, S12 gets 0.9 and S11 0.95. S31 at 0 does not count as cheapest, so S32 gets
  // 0.9. The 7 is limit_per_person.
  EXPECT_EQ(rows[1], Json::parse(R"(["P1","S11",0.95,null,7,null])"));
  EXPECT_EQ(rows[2], Json::parse(R"(["P1","S12",0.9,null,7,null])"));
  EXPECT_EQ(rows[3], Json::parse(R"(["P3","S32",0.9,null,7,null])"));

  // The folder is made at the start of any run, but a sheets-only run puts nothing in it.
  EXPECT_TRUE(fs::is_directory(dir_.path() / "logs"));
  EXPECT_TRUE(files_in(dir_.path() / "logs").empty());
  EXPECT_EQ(fake_->count("POST", FakeLimitsales::UPLOAD), 0u);

  // What left the page: the product query's address and body.
  auto pages = fake_->requests("POST", FakeLimitsales::PRODUCTS);
  ASSERT_EQ(pages.size(), 2u);
  // The order of the query keys is part of the comparison.
  EXPECT_EQ(pages[0].query_keys(), (std::vector<std::string>{"_bid", "from_platform", "appid", "_", "s"}));
  EXPECT_TRUE(std::regex_match(pages[0].query_value("s"), std::regex("[1-9]\\d{6}")));
  EXPECT_EQ(pages[0].header("content-type"), "application/json");
  Json body = pages[0].json();
  // The times travel as texts of whole seconds, and hours = 2 must give a span of 7200. The actual
  // values depend on the clock, so they are read from the first request and then used to build the
  // expected bodies.
  long long b = std::stoll(body["start_time"].get<std::string>());
  long long e = std::stoll(body["end_time"].get<std::string>());
  EXPECT_EQ(e - b, 2 * 3600);
  // Compared as text and not as parsed JSON, so that key order, number types and the quoted times
  // are checked too.
  EXPECT_EQ(pages[0].body, "{\"start_time\":\"" + std::to_string(b) + "\",\"end_time\":\"" + std::to_string(e) +
                               "\",\"activityToolType\":26,\"page\":1,\"pageSize\":200,\"business_code\":\"LimitTime\"}");
  EXPECT_EQ(pages[1].json()["page"], 2);
  auto sku_reqs = fake_->requests("POST", FakeLimitsales::SKUS);
  ASSERT_EQ(sku_reqs.size(), 1u);
  // P1 appears once although two pages listed it, P2 is left out, and the window is the very one
  // the product query used.
  EXPECT_EQ(sku_reqs[0].body, "{\"channel_products\":[{\"product_id\":\"P1\"},{\"product_id\":\"P3\"},{\"product_id\":"
                              "\"P4\"}],\"limit_stock_type\":1,\"activity_tool_type\":26,\"business_code\":"
                              "\"LimitTime\",\"start_time\":\"" +
                                  std::to_string(b) + "\",\"end_time\":\"" + std::to_string(e) + "\"}");
  EXPECT_TRUE(tab_closed());
}

// Checks a submitting run end to end: what it returns, prints, logs and sends. One busy answer and
// one failed batch are mixed in, so that upload, accepted upload and batch numbers drift apart.
TEST_F(LimitsalesE2E, FullRunOfThreeBatchesWhoseSecondFails) {
  three_products();
  // The first upload finds the slot busy once; the second batch's create
  // answers "0" without a campaign id.
  shop_->on_upload = [](const RecordedRequest&, int n) -> std::optional<Reply> {
    // The first upload is refused and repeated, so batch 01 takes uploads 1 and 2, and the run
    // makes four uploads for three batches.
    if (n == 1) return code_reply("-100004", "已经存在解析中的任务, 请稍后");
    return std::nullopt;
  };
  shop_->on_create = [](const RecordedRequest&, int n) -> std::optional<Reply> {
    // Creates are counted separately from uploads. The busy upload led to no create, so create 2
    // belongs to batch 02.
    if (n == 2) return raw_json(R"({"code":0,"msg":"success","data":null})");
    return std::nullopt;
  };
  CaptureLines out;
  std::vector<ls::BatchResult> results;
  // Caught here so that the captured output appears in the failure message.
  try {
    results = ls::run(*cdp_, defaults({{"spus_per_file", 1}}), dir_.path());
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "\n" << out.text();
    return;
  }

  ASSERT_EQ(results.size(), 3u);
  // draft ids are numbered by accepted uploads, so the busy answer used none and batch 01 has
  // number 1.
  EXPECT_EQ(results[0].campaign_id->dump(), FakeLimitsales::campaign_id(1));
  EXPECT_FALSE(results[1].campaign_id);
  EXPECT_EQ(results[1].failed.value_or(""), "create code=0 但没返回 campaign_id");
  // Batch 02's upload was accepted and took draft 2, so batch 03 has number 3 even though batch 02
  // ended without a campaign.
  EXPECT_EQ(results[2].campaign_id->dump(), FakeLimitsales::campaign_id(3));

  // The line has the fixed text 60s, while the fixture cuts the real wait to 0.05.
  EXPECT_TRUE(out.has("  ⏳ 上传槽被占用, 等 60s (第 1 次)...")) << out.text();
  EXPECT_TRUE(out.has("  ✅ uploaded, draft_record_id=" + FakeLimitsales::draft_id(1)));
  EXPECT_TRUE(out.has("  🎉 批01 成功! campaign_id=" + FakeLimitsales::campaign_id(1))) << out.text();
  EXPECT_TRUE(out.has("  ❌ 批02 失败: create code=0 但没返回 campaign_id"));
  EXPECT_TRUE(out.has("  🎉 批03 成功! campaign_id=" + FakeLimitsales::campaign_id(3)));
  EXPECT_TRUE(out.has("  ✅ 解析完成: total=3, normal=3, risk=0, fail=0"));

  // The run log: three records, exact text, digits of every id kept.
  auto logs = files_in(dir_.path() / "logs");
  ASSERT_EQ(logs.size(), 1u);
  std::string log = read_file(logs[0]);
  // Compared as exact text: two spaces of indent, ids as bare numbers, no newline at the end, and
  // "failed" in place of "campaign_id" for batch 02.
  std::string expected = "[\n  {\n    \"batch\": 1,\n    \"spu\": 1,\n    \"sku\": 2,\n    \"campaign_id\": " +
                         FakeLimitsales::campaign_id(1) +
                         "\n  },\n  {\n    \"batch\": 2,\n    \"spu\": 1,\n    \"sku\": 1,\n    \"failed\": "
                         "\"create code=0 但没返回 campaign_id\"\n  },\n  {\n    \"batch\": 3,\n    \"spu\": 1,\n    "
                         "\"sku\": 2,\n    \"campaign_id\": " +
                         FakeLimitsales::campaign_id(3) + "\n  }\n]";
  EXPECT_EQ(log, expected);
  EXPECT_TRUE(out.has("成功 2/3 批 | 日志: " + [&] { auto u = logs[0].u8string(); return std::string(u.begin(), u.end()); }()))
      << out.text();
  // Sheets and log share one stamp.
  auto sheets = files_in(dir_.path() / "excel");
  ASSERT_EQ(sheets.size(), 3u);
  // The stamp is 15 characters, eight digits, an underscore and six digits. It starts after 4
  // characters in the log's name and after the 7 of "upload_" in a sheet's.
  std::string stamp = name_of(logs[0]).substr(4, 15);
  EXPECT_EQ(name_of(sheets[0]).substr(7, 15), stamp);

  // What the uploads carried.
  auto uploads = fake_->requests("POST", FakeLimitsales::UPLOAD);
  // Index 0 is the upload refused as busy, so uploads[1] is the accepted one of batch 01, whose
  // sheet is sheets[0].
  ASSERT_EQ(uploads.size(), 4u);
  EXPECT_EQ(uploads[1].query_keys(), (std::vector<std::string>{"_bid", "appid", "_", "s"}));
  std::map<std::string, std::string> form(uploads[1].form.begin(), uploads[1].form.end());
  EXPECT_EQ(form.size(), 18u);
  EXPECT_TRUE(std::regex_match(form["activity_name"], std::regex("限时\\d{8}批01"))) << form["activity_name"];
  EXPECT_EQ(form["file_name"], name_of(sheets[0]));
  EXPECT_EQ(form["pre_begin_time"], form["start_time"]);
  EXPECT_TRUE(std::regex_match(form["start_time"], std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")));
  EXPECT_EQ(form["activity_type"], "26");
  EXPECT_EQ(form["order_expire_time"], "1800");
  EXPECT_EQ(form["renew_switch_on"], "false");
  EXPECT_EQ(form["from_page"], "marketing_tool_page_create");
  ASSERT_EQ(uploads[1].files.size(), 1u);
  EXPECT_EQ(uploads[1].files[0].field, "file");
  EXPECT_EQ(uploads[1].files[0].filename, name_of(sheets[0]));
  EXPECT_EQ(uploads[1].files[0].content_type, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  // The bytes received must equal the file on disk: the sheet passes through the browser's page
  // and must not be changed by text handling on the way.
  EXPECT_EQ(uploads[1].files[0].content, read_file(sheets[0]));

  // Ids go on as JSON strings of their exact digits; the poll sends no `s`.
  auto polls = fake_->requests("POST", FakeLimitsales::PARSE);
  // Each batch is polled until the status is 3. With the default states 1 and 3 that is two polls
  // for each of three batches.
  ASSERT_GE(polls.size(), 6u);
  EXPECT_EQ(polls[0].body, "{\"draft_record_id\":\"" + FakeLimitsales::draft_id(1) + "\"}");
  EXPECT_EQ(polls[0].query_keys(), (std::vector<std::string>{"_bid", "from_platform", "appid", "_"}));
  auto creates = fake_->requests("POST", FakeLimitsales::CREATE);
  // Batch 02 also sent its create; its failure lies in the answer.
  ASSERT_EQ(creates.size(), 3u);
  // The draft id goes out in quotes. As a JavaScript number a 19-digit id would lose its last
  // digits in the page.
  EXPECT_EQ(creates[0].body, "{\"draft_record_id\":\"" + FakeLimitsales::draft_id(1) + "\",\"stat_types\":[1,2]}");
  EXPECT_TRUE(tab_closed());
}

TEST_F(LimitsalesE2E, CancelDuringUploadsStillWritesTheLogOfFinishedBatches) {
  three_products();
  // The hook gets the plain pointer by copy, so it needs no access to the fixture. The client
  // stays alive for the whole run.
  CDPClient* cdp = cdp_.get();
  shop_->on_upload = [cdp](const RecordedRequest&, int n) -> std::optional<Reply> {
    if (n != 2) return std::nullopt;
    cdp->cancel();  // the operator presses cancel while the second upload waits
    Reply r = code_reply("0", "success");
    // The delay keeps the upload unanswered, so that the cancel meets a request still waiting and
    // not one already finished.
    r.delay = 0.5;
    return r;
  };
  CaptureLines out;
  bool cancelled = false;
  try {
    ls::run(*cdp_, defaults({{"spus_per_file", 1}}), dir_.path());
  } catch (const CDPCancelled&) {
    // Noted in a flag so that the checks on log and tab run afterwards.
    cancelled = true;
  }
  EXPECT_TRUE(cancelled);
  // Batch 03 is not started after the cancel.
  EXPECT_EQ(fake_->count("POST", FakeLimitsales::UPLOAD), 2u);
  // An upload interrupted before its answer has no draft id to keep, so the batch is recorded as
  // failed. A cancel in the parse wait, where the draft is known, gives a "stopped" record
  // instead.
  EXPECT_TRUE(out.has_prefix("  ❌ 批02 失败: upload exc: ")) << out.text();
  EXPECT_TRUE(out.has_prefix("  ✅ 关闭 tab ")) << out.text();
  EXPECT_FALSE(out.has_prefix("成功 "));

  const Json log = one_run_log(dir_.path());
  ASSERT_TRUE(log.is_array());
  // One record for the finished batch and one for the interrupted one; batch 03 was not begun and
  // has none.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["campaign_id"].dump(), FakeLimitsales::campaign_id(1));
  EXPECT_EQ(log[1]["batch"], 2);
  EXPECT_EQ(log[1]["failed"].get<std::string>().rfind("upload exc: ", 0), 0u);
  EXPECT_TRUE(tab_closed());
}

TEST_F(LimitsalesE2E, AnErrorDuringUploadsStillWritesTheLogOfFinishedBatches) {
  three_products();
  // The second create answers with JSON that is no record: the run stops,
  // and its log names the second batch's draft.
  shop_->on_create = [](const RecordedRequest&, int n) -> std::optional<Reply> {
    // An empty array is valid JSON, so this passes the parser and fails at the later check that
    // the reply is an object.
    if (n == 2) return raw_json("[]");
    return std::nullopt;
  };
  CaptureLines out;
  EXPECT_THROW(ls::run(*cdp_, defaults({{"spus_per_file", 1}}), dir_.path()), std::exception);
  EXPECT_EQ(fake_->count("POST", FakeLimitsales::UPLOAD), 2u);
  // Batch 02 had not finished, so one batch counts as done although two were uploaded.
  EXPECT_TRUE(out.has_prefix("⛔ 上传中断, 已完成 1 批, 日志: ")) << out.text();
  EXPECT_TRUE(out.has_prefix("  ✅ 关闭 tab ")) << out.text();

  const Json log = one_run_log(dir_.path());
  ASSERT_TRUE(log.is_array());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["campaign_id"].dump(), FakeLimitsales::campaign_id(1));
  EXPECT_EQ(log[1]["batch"], 2);
  // The upload was accepted before the create went wrong, so the log keeps the draft's id and the
  // operator can find it in the back office.
  EXPECT_EQ(log[1]["draft_record_id"].dump(), FakeLimitsales::draft_id(2));
  EXPECT_EQ(log[1]["stopped"], "create reply is not a JSON object");
  EXPECT_FALSE(log[1].contains("campaign_id"));
  EXPECT_TRUE(tab_closed());
}

TEST_F(LimitsalesE2E, UploadAndCreateFailuresComeBackAsTexts) {
  // A sheet to upload; the calls run in the fake's home page.
  ls::write_excel({{"1", "2", 0.9}}, dir_.path() / "s.xlsx", 3);
  const fs::path sheet = dir_.path() / "s.xlsx";
  // Runs one upload, with its parse wait and create, from scratch at each call. It returns a pair:
  // the campaign id, empty on failure, and "OK" or the reason. The activity name holds characters
  // that could break out of a script string or a form field.
  auto upload = [&] { return ls::upload_and_create(*cdp_, sheet, "名\"字\\'</script>", "批01", "2024-12-20 14:30:05", "2024-12-20 16:30:05"); };
  CaptureLines out;

  // A name with quotes, a backslash and a closing tag arrives unchanged.
  shop_->on_upload = [](const RecordedRequest&, int) -> std::optional<Reply> {
    return Reply::html("<html><body>" + std::string(300, 'x') + "</body></html>");
  };
  auto r = upload();
  EXPECT_FALSE(r.first);
  // The message quotes the first 200 characters of the reply. "<html><body>" takes 12 of them, so
  // 188 of the 300 x remain.
  EXPECT_EQ(r.second, "upload parse fail: <html><body>" + std::string(200 - 12, 'x'));
  auto form = fake_->requests("POST", FakeLimitsales::UPLOAD).back().form;
  std::map<std::string, std::string> fields(form.begin(), form.end());
  EXPECT_EQ(fields["activity_name"], "名\"字\\'</script>");

  shop_->on_upload = [](const RecordedRequest&, int) -> std::optional<Reply> {
    // The same code as a busy slot but with another message. It must fail at once instead of
    // waiting, so the code alone does not decide.
    return code_reply("-100004", "其他原因");
  };
  EXPECT_EQ(upload().second, "upload code=-100004 msg=其他原因");

  shop_->on_upload = [](const RecordedRequest&, int) -> std::optional<Reply> {
    // An empty text is not a usable draft id, even with code 0.
    return raw_json(R"({"code":0,"data":""})");
  };
  EXPECT_EQ(upload().second, "upload code=0 但没返回 draft_record_id");

  // Status "3" as a text never ends the wait; a body that is no JSON is a poll error.
  shop_->on_upload = nullptr;
  // Short, because the next case runs into the limit. The fixture restores the value after the
  // test.
  ls::MAX_PARSE_WAIT = 0.4;
  shop_->set_parse_states({"3"});
  // The scripted reply answers the first poll, then the parse states take over. One unreadable
  // reply is printed and the polling goes on.
  fake_->script("POST", FakeLimitsales::PARSE, {Reply::html("<html>oops</html>")});
  EXPECT_EQ(upload().second, "解析超时");
  EXPECT_TRUE(out.has_prefix("  poll err: ")) << out.text();
  EXPECT_TRUE(out.has_prefix("  [0s] status=3 total=3"));

  // One error answer to the parse-status query is a failed poll; the same
  // one again and again ends the wait with its message.
  ls::MAX_PARSE_WAIT = 30;
  // The message speaks of an expired login, but the fake still holds it and the probe succeeds.
  // The call therefore ends with a text and not with LoginGone.
  const Reply refused = raw_json(R"({"code":10008,"msg":"登录已过期","data":null})");
  // Exactly as many equal answers as the limit allows. One poll more would get the normal
  // behaviour, which the request count below would show.
  fake_->script("POST", FakeLimitsales::PARSE, std::vector<Reply>(page_call::SAME_ERROR_LIMIT, refused));
  const size_t polls_before = fake_->count("POST", FakeLimitsales::PARSE);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(upload().second, "parse code=10008 msg=登录已过期");
  // Far below the 30 set above, so the wait was ended by the repeated error and not by the time
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(fake_->count("POST", FakeLimitsales::PARSE), polls_before + page_call::SAME_ERROR_LIMIT);

  // A failing create without msg; then a good one (HTTP 500 judged by its body).
  ls::MAX_PARSE_WAIT = 5;
  // The number 3 ends the wait at the first poll, unlike the text "3" above.
  shop_->set_parse_states({3});
  shop_->on_create = [](const RecordedRequest&, int n) -> std::optional<Reply> {
    // The uploads before this one ended before their create, so the next create is number 1.
    if (n == 1) return raw_json(R"({"code":50001})");
    // Three oddities at once: HTTP status 500, the code as text, and an id that is text. The body
    // decides, so this is a success.
    return raw_json(R"({"code":"0","data":"C-77"})", 500);
  };
  // A missing msg is printed as None.
  EXPECT_EQ(upload().second, "create code=50001 msg=None");
  auto ok = upload();
  ASSERT_TRUE(ok.first);
  EXPECT_EQ(*ok.first, "C-77");
  EXPECT_EQ(ok.second, "OK");

  // A passing error answer during the parse wait: a failed poll, then the campaign.
  fake_->script("POST", FakeLimitsales::PARSE, {raw_json(R"({"code":50001,"msg":"系统繁忙","data":null})")});
  EXPECT_EQ(upload().second, "OK");
  EXPECT_TRUE(out.has_prefix("  poll err: parse code=50001 msg=系统繁忙")) << out.text();
}

TEST_F(LimitsalesE2E, ScanRidesOutFailedPagesAndRiskControl) {
  // Pages 1 and 2 fail, 3 brings products, 4 to 6 fail: the scan ends there.
  ls::LAST_PAGE_BELOW = 2;
  // Pages 1 and 2 are placeholders here, since the hook answers them with errors; only page 3
  // reaches this list.
  shop_->set_pages({Json::array(), Json::array(), Json::array({product("A"), product("B")})});
  shop_->on_products = [](const RecordedRequest& r, int) -> std::optional<Reply> {
    // Decides by the page number in the request and not by the call count, because repeated
    // attempts make the two differ.
    int page = r.json()["page"];
    if (page == 3) return std::nullopt;
    if (page == 1) return code_reply("\"520020009\"", "busy");  // retried with waits, given up on attempt 4
    return code_reply("\"E1\"", "bad page");
  };
  CaptureLines out;
  auto products = ls::fetch_all_available(*cdp_, 100, 200);
  ASSERT_EQ(products.size(), 2u);
  EXPECT_EQ(products[1].product_id, "B");
  // Page 1 takes four attempts, page 2 one, page 3 one, and pages 4 to 6 one each: nine requests.
  // Code E1 is not retried.
  EXPECT_EQ(fake_->count("POST", FakeLimitsales::PRODUCTS), 4u + 1 + 1 + 3);
  EXPECT_TRUE(out.has_prefix("  ⚠️ page 1: 服务端错误 520020009, 等 ")) << out.text();
  EXPECT_FALSE(out.has_prefix("  ⚠️ page 1: 服务端错误 520020009, 等 0s 重试 (attempt 4)"));
  EXPECT_TRUE(out.has("  ❌ page 1 code=520020009 msg=busy (放弃此页继续下一页)"));
  EXPECT_TRUE(out.has("  page 2: 重试 3 次全失败, 跳到下一页 (连续失败 2/3)"));
  // Two products are not below LAST_PAGE_BELOW = 2, so the scan goes on to page 4.
  EXPECT_TRUE(out.has("  page 3: 2 (累计 2)"));
  // Pages 1 and 2 had already made two failures in a row. Page 3 sets the count back to 0,
  // otherwise the scan would have ended at page 4.
  EXPECT_TRUE(out.has("  page 6: 重试 3 次全失败, 跳到下一页 (连续失败 3/3)"));
  EXPECT_TRUE(out.has("  ❌ 已连续 3 页失败, 服务端疑似异常, 终止扫描"));
  EXPECT_TRUE(out.has("     已拿到的 2 个商品仍会继续处理"));

  // SKUs: a risk-control answer, then the good one; 3 ids in batches of 2.
  shop_->set_skus({{"A", skus({{"a1", 1}})}, {"B", Json::array()}, {"C", skus({{"c1", 1}, {"c2", 2}})}});
  shop_->on_skus = [](const RecordedRequest&, int n) -> std::optional<Reply> {
    // Only the first request is refused, so the same batch gets its SKUs when it is asked again.
    if (n == 1) return code_reply("\"10001010A\"", "风控");
    return std::nullopt;
  };
  auto map = ls::fetch_sku_details(*cdp_, {"A", "B", "C"}, 100, 200, 2);
  // B was answered with an empty list and still has an entry. That differs from a product whose
  // batch was skipped, which has none.
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map["C"].size(), 2u);
  EXPECT_TRUE(out.has("  ⚠️ 风控, 等 30s 重试该批"));
  // A brings one SKU and B none. The second batch holds C alone and adds two, which makes the
  // total 3 in the next line.
  EXPECT_TRUE(out.has("  SKU 1-2/3, 累计 1"));
  EXPECT_TRUE(out.has("  SKU 3-3/3, 累计 3"));
}

TEST_F(LimitsalesE2E, APageIsAskedAgainAfterAnUnreadableReplyAndRiskControl) {
  const Reply risk = code_reply("\"10001010A\"", "风控");
  struct Case {
    const char* name;
    std::vector<Reply> replies;  // the first answers to page 1
    std::vector<std::string> lines;
    // In the first case three requests are enough: two products are below the usual
    // LAST_PAGE_BELOW, so page 2 is not asked. In the second page 1 uses up four attempts, then
    // page 2 answers an empty list and ends the scan.
    size_t requests;  // page 1's and page 2's
    size_t products;
  } cases[] = {
      {"unreadable, then risk control",
       {Reply::html("<html>502</html>", 502), risk},
       {"  ⚠️ page 1 parse fail", "  ⚠️ page 1: 风控, 等 30s 重试 (attempt 2)", "  page 1: 2 (累计 2)"},
       3,
       2},
      {"risk control at every attempt",
       std::vector<Reply>(4, risk),
       {"  ⚠️ page 1: 风控, 等 30s 重试 (attempt 4)", "  page 1: 重试 3 次全失败, 跳到下一页 (连续失败 1/3)"},
       4 + 1,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hook counters start at 1 again, which the index into c.replies depends on.
    shop_ = std::make_unique<FakeLimitsales>(*fake_);
    shop_->set_pages({Json::array({product("A"), product("B")})});
    shop_->on_products = [&c](const RecordedRequest&, int n) -> std::optional<Reply> {
      // n counts from 1, so the reply for call n is at n - 1. Once the replies are used up, the
      // built-in page answers.
      if (static_cast<size_t>(n) <= c.replies.size()) return c.replies[static_cast<size_t>(n) - 1];
      return std::nullopt;
    };
    // Makes the request count below that of this case alone.
    fake_->clear_requests();
    CaptureLines out;
    auto products = ls::fetch_all_available(*cdp_, 100, 200);
    for (const auto& line : c.lines) EXPECT_TRUE(out.has(line)) << line << "\n" << out.text();
    EXPECT_EQ(fake_->count("POST", FakeLimitsales::PRODUCTS), c.requests);
    EXPECT_EQ(products.size(), c.products);
  }
}

TEST_F(LimitsalesE2E, ABusyUploadSlotIsAskedAgainUntilItsAttemptsRunOut) {
  // Three attempts instead of the product's number; restored at the end of the test.
  vt_test::ScopedValue<int> attempts(ls::UPLOAD_ATTEMPTS, 3);
  ls::write_excel({{"1", "2", 0.9}}, dir_.path() / "s.xlsx", 3);
  shop_->on_upload = [](const RecordedRequest&, int) -> std::optional<Reply> {
    // The message carries the text that marks a busy slot. With the same code and another message
    // the upload would fail at once.
    return code_reply("-100004", "已经存在解析中的任务");
  };
  CaptureLines out;
  auto r = ls::upload_and_create(*cdp_, dir_.path() / "s.xlsx", "名", "批01", "2024-12-20 14:30:05",
                                 "2024-12-20 16:30:05");
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.second, "上传重试1小时仍被占用");
  EXPECT_EQ(fake_->count("POST", FakeLimitsales::UPLOAD), 3u);
  // Every busy answer, the last one too, has its line (and its wait).
  for (int n = 1; n <= 3; ++n)
    EXPECT_TRUE(out.has("  ⏳ 上传槽被占用, 等 60s (第 " + std::to_string(n) + " 次)...")) << out.text();
  // No upload was accepted, so there is no draft to poll for.
  EXPECT_EQ(fake_->count("POST", FakeLimitsales::PARSE), 0u);
}

TEST_F(LimitsalesE2E, NothingJoinableStopsBeforeTheSheets) {
  // Besides 1, any other value than 0 keeps a product out: Y has 2 and is counted among the
  // skipped ones.
  shop_->set_pages({Json::array({product("X", 1), product("Y", 2)})});
  CaptureLines out;
  auto results = ls::run(*cdp_, defaults({}), dir_.path());
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(out.has("  in_campaign=0 可加入: 0 (跳过 in_campaign=1: 2)")) << out.text();
  EXPECT_TRUE(out.has("❌ 没可加入的商品 (可能都已在活动中)"));
  EXPECT_FALSE(out.has_prefix("[2]"));
  // The folders are made before the scan, so they exist even though nothing was put in them.
  EXPECT_TRUE(fs::is_directory(dir_.path() / "excel"));
  EXPECT_TRUE(files_in(dir_.path() / "excel").empty());
  EXPECT_TRUE(files_in(dir_.path() / "logs").empty());
  EXPECT_EQ(fake_->count("POST", FakeLimitsales::SKUS), 0u);
  EXPECT_TRUE(tab_closed());
}

// A run whose scan yields no row goes through all its steps with zero batches. 0/0 is a normal
// end; contrast the run in which every batch fails, which throws.
TEST_F(LimitsalesE2E, NoSkuRowsStillEndsWithAnEmptyLog) {
  shop_->set_pages({Json::array({product("X")})});
  // The price 0 drops the product's only SKU, so no sheet is written.
  shop_->set_skus({{"X", skus({{"x1", 0}})}});
  CaptureLines out;
  auto results = ls::run(*cdp_, defaults({}), dir_.path());
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(out.has("[3] 生成 Excel (≤500 SPU 或 ≤10000 SKU /批): 0 批")) << out.text();
  EXPECT_TRUE(out.has("[4] 全自动上传 + 创建活动"));
  auto logs = files_in(dir_.path() / "logs");
  ASSERT_EQ(logs.size(), 1u);
  // Still a complete JSON document, so readers of the logs need no special case.
  EXPECT_EQ(read_file(logs[0]), "[]");
  EXPECT_TRUE(out.has_prefix("成功 0/0 批 | 日志: "));
  EXPECT_TRUE(tab_closed());
}

TEST_F(LimitsalesE2E, RefusedSkuBatchesAreReported) {
  // One id per request; the second batch fails in each of the ways a batch can.
  ls::SKU_BATCH_SIZE = 1;
  struct Case {
    const char* name;
    // Risk control is asked again once, so that case needs two replies. The other two skip the
    // batch at the first answer.
    std::vector<Reply> replies;  // for the second request (and its repeat)
    std::string line;
  } cases[] = {
      {"refused", {code_reply("\"E2\"", "系统繁忙")}, "  ❌ SKU 2-2/3 这批跳过 (1 个商品没拿到 SKU): code=E2 msg=系统繁忙"},
      {"not JSON", {Reply::html("<html>502</html>", 502)},
       "  ❌ SKU 2-2/3 这批跳过 (1 个商品没拿到 SKU): 回复读不出: <html>502</html>"},
      {"risk control twice", {code_reply("\"10001010A\"", "风控"), code_reply("\"10001010A\"", "风控")},
       "  ❌ SKU 2-2/3 这批跳过 (1 个商品没拿到 SKU): code=10001010A msg=风控"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    three_products();
    shop_->on_skus = [&c](const RecordedRequest&, int n) -> std::optional<Reply> {
      // Call 2 takes reply 0. After the last scripted reply the built-in lists answer again, so
      // product 103 is fetched normally.
      if (n >= 2 && static_cast<size_t>(n - 2) < c.replies.size()) return c.replies[static_cast<size_t>(n - 2)];
      return std::nullopt;
    };
    CaptureLines out;
    ls::ScanGaps gaps;
    auto map = ls::fetch_sku_details(*cdp_, {"101", "102", "103"}, 100, 200, ls::SKU_BATCH_SIZE, &gaps);
    shop_ = std::make_unique<FakeLimitsales>(*fake_);  // fresh call counters
    EXPECT_TRUE(out.has(c.line)) << out.text();
    // A skipped batch leaves no entry, and its product is named in gaps. This is what lets the run
    // warn about it later.
    EXPECT_EQ(map.count("102"), 0u);
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(gaps.skipped_batches, 1);
    EXPECT_EQ(gaps.lost_products, std::vector<std::string>{"102"});
    // The failed batch adds nothing: 2 SKUs of product 101 and 2 of product 103.
    EXPECT_TRUE(out.has("  SKU 3-3/3, 累计 4")) << out.text();
  }
}

TEST_F(LimitsalesE2E, ARunThatLeftProductsOutSaysSoInItsSuccessLines) {
  // Page 2 fails and the second SKU batch is refused: product 102 is lost
  // between batch 01 (101) and batch 02 (103).
  ls::LAST_PAGE_BELOW = 3;
  // One id per request makes the refused call 2 concern product 102 alone.
  ls::SKU_BATCH_SIZE = 1;
  three_products();
  // Page 1 has three products, which is not below the limit set above, so page 2 is asked and
  // fails.
  shop_->on_products = [](const RecordedRequest& r, int) -> std::optional<Reply> {
    if (r.json()["page"] == 2) return code_reply("\"E1\"", "bad page");
    return std::nullopt;
  };
  shop_->on_skus = [](const RecordedRequest&, int n) -> std::optional<Reply> {
    if (n == 2) return code_reply("\"E2\"", "系统繁忙");
    return std::nullopt;
  };
  CaptureLines out;
  auto results = ls::run(*cdp_, defaults({{"spus_per_file", 1}}), dir_.path());
  // Products 101 and 103 are left, one per file.
  ASSERT_EQ(results.size(), 2u) << out.text();
  const std::string gaps_line = "⚠️ 有商品没进表: 商品列表 1 页没查到 (每页最多 200 个商品), SKU 1 批没拿到 (1 个商品)";
  EXPECT_TRUE(out.has("  🎉 批01 成功! campaign_id=" + FakeLimitsales::campaign_id(1))) << out.text();
  // The lost product would have stood just before 103, so the note is attached to batch 02. Batch
  // 01's line stays without one.
  EXPECT_TRUE(out.has("  🎉 批02 成功! campaign_id=" + FakeLimitsales::campaign_id(2) +
                      " (⚠️ 少了 1 个商品: SKU 没拿到, 没进这批)"))
      << out.text();
  auto lines = out.lines();
  auto summary = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("成功 2/2 批 | 日志: ", 0) == 0; });
  ASSERT_NE(summary, lines.end()) << out.text();
  // Checked before the next line is read, since the summary could be the last line printed.
  ASSERT_NE(summary + 1, lines.end());
  EXPECT_EQ(*(summary + 1), gaps_line);

  // A sheets-only run closes with the same warning.
  reattach();
  shop_ = std::make_unique<FakeLimitsales>(*fake_);
  three_products();
  shop_->on_skus = [](const RecordedRequest&, int n) -> std::optional<Reply> {
    if (n == 2) return code_reply("\"E2\"", "系统繁忙");
    return std::nullopt;
  };
  // Separate from the first run's capture, so that the line searched for below comes from this
  // run.
  CaptureLines dry;
  ls::run(*cdp_, defaults({{"spus_per_file", 1}}), dir_.path(), std::nullopt, true);
  auto dl = dry.lines();
  ASSERT_GE(dl.size(), 2u);
  auto at = std::find(dl.begin(), dl.end(), "(dry-run) 只生成 Excel, 不上传");
  ASSERT_NE(at, dl.end()) << dry.text();
  // No page failed this time, so the warning names the SKU batch and says nothing of pages.
  EXPECT_EQ(*(at + 1), "⚠️ 有商品没进表: SKU 1 批没拿到 (1 个商品)");
}

// Submitting changes the shop, so it takes an explicit false: with dry_run null or absent the run
// writes sheets only.
TEST_F(LimitsalesE2E, OnlyAFlagThatIsFalseSubmits) {
  struct Case {
    Json params;
    bool submits;
  } cases[] = {{Json{{"dry_run", nullptr}}, false}, {Json{{"hours", 2}}, false}, {Json{{"dry_run", false}}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    reattach();
    shop_ = std::make_unique<FakeLimitsales>(*fake_);
    three_products();
    fake_->clear_requests();
    // A folder per case, so that exactly one sheet is expected each time.
    testkit::TempDir dir;
    CaptureLines out;
    auto results = ls::run_with_params(*cdp_, defaults({}), dir.path(), c.params);
    EXPECT_EQ(out.has("(dry-run) 只生成 Excel, 不上传"), !c.submits) << out.text();
    // All three products fit in one batch: one upload if the run submits, none otherwise.
    EXPECT_EQ(fake_->count("POST", FakeLimitsales::UPLOAD), c.submits ? 1u : 0u);
    EXPECT_EQ(results.size(), c.submits ? 1u : 0u);
    EXPECT_EQ(files_in(dir.path() / "excel").size(), 1u);
  }
}

TEST_F(LimitsalesE2E, ARunActsOnlyForTheShopItWasStartedFor) {
  // The cookie's domain holds the host, not the fake's port.
  const char* old = std::getenv("VANTOREL_BACKOFFICE_KEYWORD");
  // Copied, because the setenv that follows may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("VANTOREL_BACKOFFICE_KEYWORD", FakeBackoffice::HOST, 1);
  struct Case {
    // No value means that no cookie is set. The shop is then unknown, and the run goes on.
    std::optional<std::string> cookie;
    std::string shop_key;
    bool stops;
  } cases[] = {{"55", "66", true}, {"66", "66", false}, {std::nullopt, "66", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookie.value_or("(none)") + " / " + c.shop_key);
    three_products();
    if (c.cookie)
      cdp_->call("Network.setCookie", Json{{"name", "ecom_gray_shop_id"}, {"value", *c.cookie},
                                           {"domain", FakeBackoffice::HOST}, {"path", "/"}});
    // Emptied right before the run, so that the checks below see its requests alone.
    fake_->clear_requests();
    testkit::TempDir dir;
    CaptureLines out;
    std::string error;
    try {
      ls::run_with_params(*cdp_, defaults({}), dir.path(), Json{{"dry_run", true}}, c.shop_key);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Comes before the cookie is removed: the run may have left the client on a closed tab, and
    // the next call needs a live one.
    reattach();
    // The shared browser would keep the cookie, so it is deleted here for the case without one and
    // for later tests.
    cdp_->call("Network.deleteCookies", Json{{"name", "ecom_gray_shop_id"}, {"domain", FakeBackoffice::HOST}});
    if (c.stops) {
      EXPECT_EQ(error, "浏览器里登录的是店铺 55, 不是这个标签的店铺 66, 已停止 (没动抖店; 请在这个浏览器里重新登录店铺 66)");
      // The shop check comes before everything else: no request, no tab and no folder.
      EXPECT_TRUE(fake_->requests().empty());
      EXPECT_EQ(create_tabs(), 0);
      EXPECT_FALSE(fs::exists(dir.path() / "excel"));
    } else {
      EXPECT_EQ(error, "") << out.text();
      // Shows that the run really went on to the scan and did not just end without an error.
      EXPECT_EQ(fake_->count("POST", FakeLimitsales::SKUS), 1u);
      EXPECT_TRUE(tab_closed());
    }
  }
  // Unset and empty are different states of a variable, so one that was not there is removed
  // again.
  if (old)
    ::setenv("VANTOREL_BACKOFFICE_KEYWORD", saved.c_str(), 1);
  else
    ::unsetenv("VANTOREL_BACKOFFICE_KEYWORD");
}

// ---- the login or the browser gone mid-run ----

TEST_F(LimitsalesE2E, ALoginThatExpiresAtAnUploadStopsTheRunAndKeepsTheRest) {
  three_products();
  // Batch 01 goes through with its campaign; the upload of batch 02 meets the expired login.
  fake_->expire_login_at("POST", FakeLimitsales::UPLOAD, 2);
  CaptureLines out;
  std::string error;
  try {
    ls::run(*cdp_, defaults({{"spus_per_file", 1}}), dir_.path());
    ADD_FAILURE() << "no error\n" << out.text();
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "登录已失效 (st=10008 code=10008 msg=登录已过期)");
  // Nothing goes to the back office after the probe: no third upload, no create.
  auto reqs = fake_->requests();
  ASSERT_FALSE(reqs.empty());
  // Ends as the place of the last probe. If no probe was made it stays 0, and the loop below then
  // fails on the scan's own requests.
  size_t probe_at = 0;
  for (size_t i = 0; i < reqs.size(); ++i)
    if (reqs[i].path == FakeBackoffice::PROBE_PATH) probe_at = i;
  for (size_t i = probe_at + 1; i < reqs.size(); ++i)
    EXPECT_EQ(reqs[i].path.rfind("/marketing/", 0), std::string::npos) << reqs[i].path;
  // Two uploads, the second refused, and one create, which is batch 01's.
  EXPECT_EQ(fake_->count("POST", FakeLimitsales::UPLOAD), 2u);
  EXPECT_EQ(fake_->count("POST", FakeLimitsales::CREATE), 1u);
  // The refused batch counts as not taken, so batches 02 and 03 are the two left.
  EXPECT_TRUE(out.has("⛔ 登录已失效 (st=10008 code=10008 msg=登录已过期), 请在这个店铺的浏览器里重新扫码登录, "
                      "再报剩下的 2 批:"))
      << out.text();
  EXPECT_FALSE(out.has_prefix("  ❌ 批02 失败"));
  EXPECT_FALSE(out.has_prefix("成功 "));
  // The two sheets not taken are listed and stay on disk.
  auto sheets = files_in(dir_.path() / "excel");
  ASSERT_EQ(sheets.size(), 3u);
  std::sort(sheets.begin(), sheets.end());
  // Starts at 1 because sheet 0 is batch 01, which has its campaign.
  for (size_t i = 1; i < 3; ++i) {
    auto u = sheets[i].u8string();
    EXPECT_TRUE(out.has("    " + std::string(u.begin(), u.end()))) << out.text();
  }
  // The run log holds the campaign made before.
  const Json log = one_run_log(dir_.path());
  ASSERT_TRUE(log.is_array());
  // Batch 02 got no draft, so it has no record. A login that ends after the upload was accepted
  // leaves a "stopped" record instead.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["campaign_id"].dump(), FakeLimitsales::campaign_id(1));
}

TEST_F(LimitsalesE2E, ALoginThatExpiresAtTheProductPagesStopsBeforeAnySheet) {
  CaptureLines out;
  EXPECT_EQ(login_stop_at(FakeLimitsales::PRODUCTS, out), EXPIRED);
  // The first error answer goes to the probe: no other page is asked.
  EXPECT_EQ(fake_->count("POST", FakeLimitsales::PRODUCTS), 1u);
  EXPECT_EQ(fake_->count("POST", FakeLimitsales::SKUS), 0u);
  expect_stopped_before_the_sheets(out);
}

TEST_F(LimitsalesE2E, ALoginThatExpiresAtTheSkuBatchesStopsBeforeAnySheet) {
  CaptureLines out;
  EXPECT_EQ(login_stop_at(FakeLimitsales::SKUS, out), EXPIRED);
  // The batch must not be reported as skipped: that would let the run go on with sheets that lack
  // its products.
  EXPECT_FALSE(out.has_prefix("  ❌ SKU ")) << out.text();
  expect_stopped_before_the_sheets(out);
}

TEST_F(LimitsalesE2E, ALoginThatExpiresInTheParseWaitStopsAndLogsTheDraft) {
  CaptureLines out;
  EXPECT_EQ(login_stop_at(FakeLimitsales::PARSE, out), EXPIRED);
  // Its first error answer goes to the probe, not ten of them.
  EXPECT_EQ(fake_->count("POST", FakeLimitsales::PARSE), 1u);
  // No create may follow, since the draft was never reported as parsed.
  EXPECT_EQ(fake_->count("POST", FakeLimitsales::CREATE), 0u);
  EXPECT_TRUE(out.has(std::string("⛔ ") + EXPIRED + ", 请在这个店铺的浏览器里重新扫码登录, 再报剩下的 1 批:")) << out.text();
  // Uses the default counts, because all three products and their five SKUs are in this batch.
  expect_the_draft_logged(EXPIRED);
  EXPECT_TRUE(tab_closed());
}

TEST_F(LimitsalesE2E, ALoginThatExpiresAtTheCreateStopsAndLogsTheDraft) {
  CaptureLines out;
  EXPECT_EQ(login_stop_at(FakeLimitsales::CREATE, out), EXPIRED);
  // The batch is left over and not failed: it can be taken again after a new login.
  EXPECT_FALSE(out.has_prefix("  ❌ 批01 失败")) << out.text();
  EXPECT_TRUE(out.has(std::string("⛔ ") + EXPIRED + ", 请在这个店铺的浏览器里重新扫码登录, 再报剩下的 1 批:")) << out.text();
  expect_the_draft_logged(EXPIRED);
}

TEST_F(LimitsalesE2E, ACancelInTheParseWaitLogsTheDraft) {
  three_products();
  CDPClient* cdp = cdp_.get();
  shop_->on_parse = [cdp](const RecordedRequest&, int n) -> std::optional<Reply> {
    // Call 1 of the parse query is the first poll after the accepted upload; later calls would
    // answer normally.
    if (n != 1) return std::nullopt;
    cdp->cancel();  // pressed while the first poll waits
    Reply r = raw_json(R"({"code":0,"data":{"status":1}})");
    // Keeps the poll unanswered while the cancel takes effect.
    r.delay = 0.5;
    return r;
  };
  CaptureLines out;
  EXPECT_THROW(ls::run(*cdp_, defaults({}), dir_.path()), CDPCancelled);
  // The upload itself went through, but without a campaign the batch does not count as done.
  EXPECT_TRUE(out.has_prefix("⛔ 上传中断, 已完成 0 批, 日志: ")) << out.text();
  expect_the_draft_logged("已取消");
}

TEST_F(LimitsalesE2E, ABrowserClosedDuringTheScanSaysNothingWasUploaded) {
  struct Case {
    const char* name;
    const char* path;  // the request the browser dies in
    // A pointer to the hook member, so that one loop body can install the same delayed reply on
    // either call.
    FakeLimitsales::Hook FakeLimitsales::*hook;
  } cases[] = {{"product page", FakeLimitsales::PRODUCTS, &FakeLimitsales::on_products},
               {"SKU batch", FakeLimitsales::SKUS, &FakeLimitsales::on_skus}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shop_ = std::make_unique<FakeLimitsales>(*fake_);
    three_products();
    fake_->clear_requests();
    // Closed during the test, hence a browser of its own; the suite's one has to survive.
    OwnBrowser mine(fake_->url(FakeBackoffice::HOME_PATH));
    Chromium& own = mine.browser;
    // The reply is held while the browser is closed under the waiting request.
    (*shop_).*c.hook = [](const RecordedRequest&, int) -> std::optional<Reply> {
      // The content does not matter, because the browser is gone before the delay is over.
      Reply r = raw_json(R"({"code":0,"msg":"success","data":[]})");
      r.delay = 3;
      return r;
    };
    // run() blocks this thread, so another one closes the browser once the request has reached the
    // fake. At that moment the page is surely waiting for its answer.
    std::thread closer([&own, &c] {
      if (fake_->wait_for("POST", c.path, 1, 20)) own.stop();
    });
    testkit::TempDir dir;
    CaptureLines out;
    std::string error;
    try {
      ls::run(mine.cdp, defaults({}), dir.path());
      ADD_FAILURE() << "no error\n" << out.text();
    } catch (const page_call::BrowserGone& e) {
      error = e.what();
    }
    // Joined before own and c go out of scope, as the thread uses both by reference.
    closer.join();
    EXPECT_EQ(error, "浏览器被关掉了 (端口 " + std::to_string(own.port()) + " 没有回应)") << out.text();
    EXPECT_TRUE(out.has("⛔ 浏览器被关掉了, 已停止 (还没上传, 没报名任何商品)")) << out.text();
    // No step [3], no upload and no file: what the printed line promises has to be true.
    EXPECT_FALSE(out.has_prefix("[3] ")) << out.text();
    EXPECT_EQ(fake_->count("POST", FakeLimitsales::UPLOAD), 0u);
    EXPECT_TRUE(files_in(dir.path() / "excel").empty());
    EXPECT_TRUE(files_in(dir.path() / "logs").empty());
  }
}

TEST_F(LimitsalesE2E, UploadsThatCreateNoCampaignEndAsAFailureAfterTheLog) {
  three_products();
  shop_->on_create = [](const RecordedRequest&, int) -> std::optional<Reply> {
    // Each batch is refused with the same reason, so no campaign is made at all.
    return raw_json(R"({"code":50001,"msg":"活动时间冲突"})");
  };
  CaptureLines out;
  std::string error;
  try {
    // Three products at two per file make two batches.
    ls::run(*cdp_, defaults({{"spus_per_file", 2}}), dir_.path());
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  // The error quotes the reason of the first batch only.
  EXPECT_EQ(error, "全部 2 批都没建成活动 (批01: create code=50001 msg=活动时间冲突)") << out.text();
  // The summary was printed and the log written before the error was thrown, so both batches can
  // be looked up afterwards.
  EXPECT_TRUE(out.has_prefix("成功 0/2 批 | 日志: ")) << out.text();
  const Json log = one_run_log(dir_.path());
  ASSERT_TRUE(log.is_array());
  EXPECT_EQ(log.size(), 2u);
}

TEST_F(LimitsalesE2E, ABrowserClosedDuringTheParseWaitStopsTheRunAtOnce) {
  three_products();
  OwnBrowser mine(fake_->url(FakeBackoffice::HOME_PATH));  // the one closed
  Chromium& own = mine.browser;
  CDPClient& cdp = mine.cdp;
  // The last state repeats, so without the closed browser the wait would last until
  // MAX_PARSE_WAIT.
  shop_->set_parse_states({1});  // never parsed
  std::thread closer([&own] {
    // Waits for the second poll, which shows that the upload was accepted and the polling is under
    // way.
    if (fake_->wait_for("POST", FakeLimitsales::PARSE, 2, 20)) own.stop();
  });
  CaptureLines out;
  std::string error;
  const auto t0 = std::chrono::steady_clock::now();
  try {
    ls::run(cdp, defaults({{"spus_per_file", 1}}), dir_.path());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  closer.join();
  // Below the limit of the parse wait, so the run must have noticed the closed browser and not
  // simply timed out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));  // the parse wait is 5 s
  EXPECT_EQ(error.rfind("浏览器被关掉了", 0), 0u) << error;
  // Batch 01 was uploaded but has no campaign, so it counts among the three left.
  EXPECT_TRUE(out.has("⛔ 浏览器被关掉了, 已停止 (剩下 3 批没报, 表格都留着):")) << out.text();
  EXPECT_FALSE(out.has("  ❌ 批01 失败: 解析超时"));
  // No English error text on this road.
  for (const auto& l : out.lines()) {
    EXPECT_EQ(l.find("poll err"), std::string::npos) << l;
    EXPECT_EQ(l.find("关闭 tab 失败"), std::string::npos) << l;
  }
  EXPECT_EQ(files_in(dir_.path() / "excel").size(), 3u);
  // The draft of the batch under way is in the log, not only in the log box.
  expect_the_draft_logged("浏览器被关掉了", 1, 2);
}

TEST_F(LimitsalesE2E, ABrowserClosedBeforeTheTabOpensStopsTheRunOrCancelsIt) {
  three_products();
  // Closed once its client is attached: with a shop key the run meets it gone
  // at its shop check; without one, at its tab opening.
  struct Case {
    std::string shop_key;
    // If true, the cancel flag is already set when the run starts. The run must then end as
    // cancelled, although the missing browser is what it runs into.
    bool cancelled;
  } cases[] = {{"66", false}, {"66", true}, {"", false}, {"", true}};
  for (const auto& c : cases) {
    // An empty shop key skips the shop check, so the first thing that needs the browser is the
    // opening of the tab.
    const bool at_tab = c.shop_key.empty();
    SCOPED_TRACE(std::string(c.cancelled ? "cancel pressed" : "no cancel") + (at_tab ? ", at the tab" : ", at the shop check"));
    OwnBrowser mine(fake_->url(FakeBackoffice::HOME_PATH));
    Chromium& own = mine.browser;
    CDPClient& cdp = mine.cdp;
    // Stopped before the run, while the client still believes it is attached.
    own.stop();
    if (c.cancelled) cdp.cancelled.store(true);
    fake_->clear_requests();
    testkit::TempDir dir;
    CaptureLines out;
    std::string error;
    bool cancel_seen = false;
    try {
      ls::run(cdp, defaults({}), dir.path(), std::nullopt, false, c.shop_key);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      error = e.what();
    } catch (const CDPCancelled&) {
      cancel_seen = true;
    }
    EXPECT_EQ(cancel_seen, c.cancelled) << error;
    if (!c.cancelled) {
      EXPECT_EQ(error, "浏览器被关掉了 (端口 " + std::to_string(own.port()) + " 没有回应)") << out.text();
      EXPECT_TRUE(out.has("⛔ 浏览器被关掉了, 已停止 (还没动抖店)")) << out.text();
    }
    // This line is printed just before the tab is opened, so its presence tells which of the two
    // places the run had reached.
    EXPECT_EQ(out.has("新开 tab 到创建页..."), at_tab) << out.text();
    EXPECT_FALSE(out.has_prefix("[1] ")) << out.text();
    EXPECT_TRUE(fake_->requests().empty());
    // The folders are made after the shop check and before the tab, so they exist in the two cases
    // without a shop key and not in the others.
    EXPECT_EQ(fs::exists(dir.path() / "excel"), at_tab);
  }
}
