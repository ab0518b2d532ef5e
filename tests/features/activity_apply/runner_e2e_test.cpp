// Whole batch application runs with a real DevTools client in headless
// Chromium against the fake back office, waits cut short.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "features/activity_apply/fake_activity_browser.h"
#include "platform/platform.h"
#include "support/xlsx_testkit.h"
#include "util/text_form.h"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;

// Paths are turned into UTF-8 text here before they are compared with printed lines, JSON values
// or file names.
std::string u8(const fs::path& p) { return platform::path_to_utf8(p); }

// Every expected line appears, in this order (other lines may come between).
void expect_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  // Index of the first line not used up yet. A repeated expectation, such as the blank line "",
  // therefore needs an occurrence of its own for each time it is listed.
  size_t at = 0;
  for (const auto& want : expected) {
    // Compares whole lines, so leading blanks count and a partial match does not.
    auto it = std::find(lines.begin() + static_cast<long>(at), lines.end(), want);
    if (it == lines.end()) {
      // The first miss prints the whole output and ends the search, because there is no position
      // to look for the later entries from. ADD_FAILURE does not end the calling test.
      std::string all;
      for (const auto& l : lines) all += l + "\n";
      ADD_FAILURE() << "missing (in order): " << want << "\n--- output ---\n" << all;
      return;
    }
    at = static_cast<size_t>(it - lines.begin()) + 1;
  }
}

// File names in a folder, sorted because directory_iterator has no fixed order. A folder that does
// not exist gives an empty list, so "no log was written" can be checked whether or not the run
// created the folder. The sort is by bytes: names starting with 回执 come before those starting with
// 报名表.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(u8(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

// The error a run ends with; a run that ends without one fails the test.
std::string run_error(CDPClient& cdp, const fs::path& run_dir, const Json& params, const std::string& shop_key) {
  try {
    runner::run(cdp, run_dir, params, shop_key, "");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

class RunnerE2E : public ActivityBrowserTest {
 protected:
  void SetUp() override {
    // Must come first: it creates the api_ and the connected cdp_ that the helpers and tests use.
    ActivityBrowserTest::SetUp();
    // A folder name outside ASCII makes every path in the output and the log depend on the UTF-8
    // conversion.
    run_dir_ = dir_.path() / "店铺A";
    excel_ = run_dir_ / "activity_apply" / "excel";
    logs_ = run_dir_ / "activity_apply" / "logs";
  }

  // Serves the export and template books and plans their tasks.
  void backoffice_with(const Json& export_sheets, const Json& template_sheets) {
    write_book(dir_ / "export.xlsx", export_sheets);
    write_book(dir_ / "template.xlsx", template_sheets);
    api_->serve("export.xlsx", dir_ / "export.xlsx");
    api_->serve("template.xlsx", dir_ / "template.xlsx");
    api_->set_export(7301, finishes_after(1, "export.xlsx"));
    api_->set_template("tpl-88", finishes_after(1, "template.xlsx"));
  }
  void serve_receipt(const std::string& name) {
    if (!fs::exists(dir_ / "receipt.xlsx"))
      write_book(dir_ / "receipt.xlsx",
                 Json{{"sheets", Json::array({Json{{"name", "结果"}, {"rows", Json::array({Json::array({"ok"})})}}})}});
    api_->serve(name, dir_ / "receipt.xlsx");
  }

  // split_size is the largest number of products in one sheet: 5 products with 2 give sheets of 2,
  // 2 and 1, while 4000 keeps every test's products in a single sheet. The key extra_from_dialog
  // stands for settings the log must carry along, since the logged params are compared with this
  // whole object.
  static Json params(long long split_size, bool cleanup = true) {
    return Json{{"activity_id", "ACT-1"},          {"activity_name", "测试活动"},
                {"scene", "新品"},                 {"parent_name", "大促"},
                {"play_type", "direct"},           {"custom_lirun_ratio", 20},
                {"accept_full_coupon", false},     {"price_strategy", "topup"},
                {"discount_ratio", 0.95},          {"skip_outlier", false},
                {"outlier_threshold", 0.5},        {"skip_below_price_ratio", true},
                {"price_ratio_threshold", 0.6},    {"per_user_limit", 5},
                {"split_size", split_size},        {"cleanup_temp", cleanup},
                {"extra_from_dialog", "保留"}};
  }

  // The application rows of an uploaded sheet, as openpyxl reads them.
  static Json uploaded_rows(const UploadedFile& f, const fs::path& at) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before openpyxl opens it. Binary mode keeps the received bytes as they are.
    std::ofstream(at, std::ios::binary) << f.content;
    // The template has an instructions sheet first, so the sheet is picked by name. Row 0 of the
    // result is the header row.
    return Json::parse(testkit::openpyxl_dump(at))["cells"]["报名模板"];
  }

  testkit::TempDir dir_;
  // Only paths: the fixture creates none of these folders, so a test can also check that a run
  // created nothing.
  fs::path run_dir_, excel_, logs_;
};

TEST_F(RunnerE2E, ThreePartsWithTheSecondUploadFailing) {
  backoffice_with(export_book(5), template_book());
  serve_receipt("receipt_9001.xlsx");
  serve_receipt("receipt_9003.xlsx");
  api_->add_upload(upload_ok(9001, finishes_after(1, "receipt_9001.xlsx", {{"total", 2}, {"failed_count", 1}})));
  api_->add_upload(upload_answered(Reply::json(Json{{"code", 1}, {"msg", "文件格式错误"}})));
  api_->add_upload(upload_ok("9003", finishes_after(0, "receipt_9003.xlsx", {{"total", 1}, {"failed_count", nullptr}})));
  const Json p = params(2);
  CoutCapture out;
  auto results = runner::run(*cdp_, run_dir_, p, "shop-1", "");
  auto lines = out.lines();

  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 3u);
  const std::string src = u8(excel_ / "商品导出_7301.xlsx"), tpl = u8(excel_ / "空模板_tpl-88.xlsx");
  std::vector<std::string> parts;
  const std::string file2 = (*results)[1]["file"];
  const std::string stem = file2.substr(0, file2.find("_第2份"));
  for (int i = 1; i <= 3; ++i) parts.push_back(stem + "_第" + std::to_string(i) + "份.xlsx");
  EXPECT_EQ(stem.rfind("报名表_", 0), 0u);
  EXPECT_EQ(stem.size(), std::string("报名表_20240315_093005").size());

  expect_in_order(lines, {"店铺: shop-1",
                          "活动: 测试活动  [新品]  id=ACT-1",
                          "玩法: 一件直降 | 全资券: 不接受",
                          "策略: topup ratio=0.95 跳亏损<0.5 限购=5 拆分≤2 SPU",
                          "",
                          "[1/5] 触发导出商品...",
                          "  task_id=7301, 等抖店异步生成 (有进度)",
                          "  导出中 10/100",
                          "  导出中 100/100",
                          "  ✅ 商品导出: " + src,
                          "",
                          "[2/5] 触发下载空模板...",
                          "  task_id=tpl-88",
                          "  ✅ 空模板: " + tpl,
                          "",
                          "[3/5] 本地映射 (顶格 / 跳亏损 / 拆分)...",
                          "  模板: 8 列 (spu=1, name=2, sku=3, variant=4, check=5, price=6, submit=7, limit=8)",
                          "  SPU=5, SKU=5",
                          "  写入: 5",
                          "  跳过亏损: 中位数法 0 + 原价比例法 0",
                          "  ⚠ SPU 超 2, 自动拆 3 份:",
                          "    " + parts[0],
                          "    " + parts[1],
                          "    " + parts[2],
                          "",
                          "[4/5] 上传 + 轮询回执 (串行, 抖店限同活动同时1个任务)",
                          "",
                          "  ④.1 上传 (第 1/3 份): " + parts[0],
                          "  ✅ 上传成功 task_id=9001, 等抖店处理...",
                          "  处理中 1/2 (失败 0)",
                          "  ✅ 第1份完成: total=2, failed=1, 成功=1",
                          "  📋 回执: 回执_9001.xlsx",
                          "",
                          "  ④.2 上传 (第 2/3 份): " + parts[1],
                          "  ❌ 上传失败: upload code=1 msg=文件格式错误",
                          "",
                          "  ④.3 上传 (第 3/3 份): " + parts[2],
                          "  ✅ 上传成功 task_id=9003, 等抖店处理...",
                          "  ✅ 第3份完成: total=1, failed=0, 成功=1",
                          "  📋 回执: 回执_9003.xlsx",
                          "",
                          "📊 总计: 提交 3 SPU | 成功 2 | 失败 1",
                          "  ❌ 失败 1 份: 第2份 upload code=1 msg=文件格式错误",
                          "",
                          "[5/5] 清理",
                          "  🧹 清掉 4 个临时文件 (保留回执和没报上的 1 份报名表):",
                          "    " + u8(excel_ / platform::path_from_utf8(parts[1]))});
  EXPECT_EQ(lines.back().rfind("  日志: " + u8(logs_) + "/run_", 0), 0u) << lines.back();

  // Part results in their three shapes.
  EXPECT_EQ((*results)[0].dump(), Json({{"part", 1}, {"task_id", 9001}, {"total", 2}, {"failed", 1},
                                        {"receipt", u8(excel_ / "回执_9001.xlsx")}})
                                      .dump());
  EXPECT_EQ((*results)[1].dump(),
            Json({{"part", 2}, {"file", parts[1]}, {"error", "upload code=1 msg=文件格式错误"}}).dump());
  EXPECT_EQ((*results)[2].dump(), Json({{"part", 3}, {"task_id", "9003"}, {"total", 1}, {"failed", 0},
                                        {"receipt", u8(excel_ / "回执_9003.xlsx")}})
                                      .dump());

  // The receipts stay, and the sheet that did not go through; the run log is
  // written once, keys in order, text as it is.
  EXPECT_EQ(names_in(excel_), (std::vector<std::string>{"回执_9001.xlsx", "回执_9003.xlsx", parts[1]}));
  EXPECT_EQ(read_file(excel_ / platform::path_from_utf8(parts[1])), api_->uploaded()[1].content);
  auto logs = names_in(logs_);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "run_" + stem.substr(std::string("报名表_").size()) + ".json");
  std::string text = read_file(logs_ / logs[0]);
  EXPECT_NE(text.find("\"activity_name\": \"测试活动\""), std::string::npos);
  EXPECT_NE(text.find("\n  \"params\": {\n    \"activity_id\": \"ACT-1\","), std::string::npos);
  Json log = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : log.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"activity_id", "activity_name", "scene", "params", "spu_count",
                                            "total_sku", "written", "skipped_outlier", "parts", "summary"}));
  EXPECT_EQ(log["params"].dump(), p.dump());  // as given: keys, order, values
  EXPECT_EQ(log["parts"], Json(*results));
  EXPECT_EQ(log["summary"].dump(), R"({"submit_total":3,"success":2,"failed":1})");
  EXPECT_EQ(log["spu_count"], 5);

  // The sheets the back office received, opened by an independent reader.
  auto files = api_->uploaded();
  ASSERT_EQ(files.size(), 3u);
  const size_t expect_rows[] = {2, 2, 1};
  int product = 1;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(files[i].filename, parts[i]);
    Json rows = uploaded_rows(files[i], dir_ / ("up" + std::to_string(i) + ".xlsx"));
    ASSERT_EQ(rows.size(), expect_rows[i] + 1) << rows.dump();
    EXPECT_EQ(rows[0][0], "商品ID");
    for (size_t r = 1; r < rows.size(); ++r, ++product) {
      EXPECT_EQ(text_form(rows[r][0]), "36000000000" + std::to_string(1000 + product));
      EXPECT_EQ(rows[r][6], 80);  // topup: the check price
      EXPECT_EQ(rows[r][7], 5);
    }
  }
  // One upload at a time: each next upload comes after the previous record finished.
  EXPECT_EQ(api_->record_polls("9001"), 2);
}

TEST_F(RunnerE2E, NothingApplicableStopsWithTheRefusalSummary) {
  backoffice_with(export_book(3, {"价格不符合要求", " 价格不符合要求", "库存不足"}, /*with_check=*/false),
                template_book());
  CoutCapture out;
  auto results = runner::run(*cdp_, run_dir_, params(4000), "", "");
  ASSERT_TRUE(results.has_value());
  EXPECT_TRUE(results->empty());
  const std::string src = u8(excel_ / "商品导出_7301.xlsx");
  expect_in_order(out.lines(), {"店铺: ?",
                                "  写入: 0",
                                "  整个商品没报: 3 个 (有规格被防亏损拦下 0 个, 还没出校验价 3 个)",
                                "",
                                "⛔ 这个活动一个商品都报不了, 已停止 (不上传、文件不删)",
                                "",
                                "  报不了的商品共 3 个, 原因分布:",
                                "        2 个  价格不符合要求",
                                "        1 个  库存不足",
                                "",
                                "  想看明细就打开这个文件的「不可报名商品」页:",
                                "    " + src});
  EXPECT_EQ(out.lines().back(), "    " + src);
  EXPECT_EQ(fake_->count("POST", UPLOAD_PATH), 0u);
  EXPECT_TRUE(names_in(logs_).empty());
  EXPECT_TRUE(fs::exists(excel_ / "商品导出_7301.xlsx"));
  EXPECT_TRUE(fs::exists(excel_ / "空模板_tpl-88.xlsx"));
}

TEST_F(RunnerE2E, TemplateWithoutRequiredColumnsStopsBeforeUploading) {
  backoffice_with(export_book(2), template_book(/*with_required_columns=*/false));
  CoutCapture out;
  auto results = runner::run(*cdp_, run_dir_, params(4000), "k", "店名");
  ASSERT_TRUE(results.has_value());
  EXPECT_TRUE(results->empty());
  auto lines = out.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "店铺: 店名");
  EXPECT_EQ(lines[lines.size() - 3], "");
  EXPECT_EQ(lines[lines.size() - 2],
            "⛔ 停下了, 没上传: 模板表头认不出必需列 ['spu', 'sku', 'submit'], 实际表头: 编号 | 名称 | 备注");
  EXPECT_EQ(lines.back(), "  空模板在这: " + u8(excel_ / "空模板_tpl-88.xlsx"));
  EXPECT_EQ(fake_->count("POST", UPLOAD_PATH), 0u);
  EXPECT_TRUE(names_in(logs_).empty());
}

TEST_F(RunnerE2E, ReducePlayNeedsTheProfitShareColumn) {
  backoffice_with(export_book(2), template_book());
  Json p = params(4000);
  p["play_type"] = "reduce";
  p["custom_lirun_ratio"] = 20;
  p["accept_full_coupon"] = true;
  CoutCapture out;
  auto results = runner::run(*cdp_, run_dir_, p, "k", "");
  ASSERT_TRUE(results.has_value());
  EXPECT_TRUE(results->empty());
  expect_in_order(out.lines(), {"玩法: 立减 让利20% | 全资券: 接受", "",
                                "⛔ 停下了, 没上传: 这个活动的模板没有「商家自定义让利比例」列, 报不了立减玩法",
                                "  空模板在这: " + u8(excel_ / "空模板_tpl-88.xlsx")});
  EXPECT_EQ(fake_->count("POST", UPLOAD_PATH), 0u);
}

TEST_F(RunnerE2E, RiskControlIsRetriedButAnUnreadableUploadIsNeverSentAgain) {
  backoffice_with(export_book(1), template_book());
  serve_receipt("r1.xlsx");
  const Json risk = Json{{"code", "10001010A"}, {"msg", "操作太频繁"}};
  fake_->script("POST", EXPORT_PATH, {Reply::json(risk)});
  // The upload is answered with a gateway page: that POST may have been
  // taken, so it does not go out again.
  fake_->script("POST", UPLOAD_PATH, {Reply::html("<html>网关错误</html>", 502)});
  api_->add_upload(upload_ok(42, finishes_after(0, "r1.xlsx", {{"total", 1}})));
  CoutCapture out;
  try {
    runner::run(*cdp_, run_dir_, params(4000), "", "");
    ADD_FAILURE() << "a run whose only part failed ended as done\n" << out.text();
  } catch (const std::runtime_error& e) {
    // Not "全部 1 份都没报上": the part may be on the back office.
    EXPECT_EQ(std::string(e.what()), "一份结果都没拿到: 0 份没报上, 1 份结果不明 (请到抖店后台的导入记录里核对)");
  }
  EXPECT_EQ(fake_->count("POST", UPLOAD_PATH), 1u);
  const std::string maybe_sent = "回复读不出, 表格可能已经到了抖店, 没有重发; 请到抖店后台核对这份表格的导入记录";
  // The sheet that may or may not have arrived stays, listed with its path.
  auto kept = names_in(excel_);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].rfind("报名表_", 0), 0u);
  expect_in_order(out.lines(), {"[1/5] 触发导出商品...",
                                "  ⚠️ 风控,等 30s 重试 (attempt 1)",
                                "  task_id=7301, 等抖店异步生成 (有进度)",
                                "[4/5] 上传 + 轮询回执 (串行, 抖店限同活动同时1个任务)",
                                "  ⚠️ 解析 JSON 失败 (attempt 1): <html>网关错误</html>",
                                "  ❌ 上传失败: " + maybe_sent,
                                "📊 总计: 提交 0 SPU | 成功 0 | 失败 0",
                                "  ⚠️ 不知道到没到抖店 1 份: 第1份 " + kept[0],
                                "    请先到抖店后台的导入记录里核对, 没有这份表格的导入记录再传 (传两次会重复报名)",
                                "  ⚠️ 可能已经到了抖店的 1 份报名表留着 (先到抖店后台的导入记录里核对, 没有再传):",
                                "    " + u8(excel_ / platform::path_from_utf8(kept[0]))});
  for (const auto& l : out.lines()) {
    EXPECT_EQ(l.find("❌ 失败"), std::string::npos) << l;
    EXPECT_EQ(l.find("没报上的"), std::string::npos) << l;
  }
  // A single part carries no tag: a blank stands before the colon.
  EXPECT_NE(out.text().find("\n  ④.1 上传 : 报名表_"), std::string::npos);
  ASSERT_EQ(names_in(logs_).size(), 1u);
  Json log = Json::parse(read_file(logs_ / names_in(logs_)[0]));
  EXPECT_EQ(log["parts"][0].dump(),
            Json({{"part", 1}, {"file", kept[0]}, {"error", maybe_sent}, {"maybe_sent", true}}).dump());

  // A refusal by the risk control was not taken: that upload goes again and through.
  fake_->script("POST", UPLOAD_PATH, {Reply::json(risk)});
  CoutCapture out2;
  auto results = runner::run(*cdp_, run_dir_, params(4000), "k", "");
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0]["task_id"], 42);
  expect_in_order(out2.lines(), {"  ⚠️ 风控,等 30s 重试 (attempt 1)", "  ✅ 上传成功 task_id=42, 等抖店处理...",
                                 "  📋 回执: 回执_42.xlsx", "📊 总计: 提交 1 SPU | 成功 1 | 失败 0",
                                 "  🧹 清掉 3 个临时文件 (保留回执)"});
}

TEST_F(RunnerE2E, EveryPartFailingEndsAsAFailureWithEachReason) {
  // The back office still runs a task of an earlier, cancelled run: it refuses
  // both uploads; or it takes one and its record then answers an error.
  const std::string busy = "upload code=50013 msg=该活动有正在处理中的导入任务";
  struct Case {
    const char* name;
    std::vector<FakeUploadPlan> uploads;
    std::vector<Reply> record_replies;  // scripted on the record poll
    std::string failures;               // the line after the totals
    std::string error;                  // how the run ends
    bool first_taken;                   // part 1 went up and its result was not fetched
  } cases[] = {
      {"both refused",
       {upload_answered(Reply::json(Json{{"code", 50013}, {"msg", "该活动有正在处理中的导入任务"}})),
        upload_answered(Reply::json(Json{{"code", 50013}, {"msg", "该活动有正在处理中的导入任务"}}))},
       {},
       "  ❌ 失败 2 份: 第1份 " + busy + "; 第2份 " + busy,
       "全部 2 份都没报上 (第1份: " + busy + ")",
       false},
      // Part 1's receipt wait gives up on ten of the same error answer, part 2
      // is refused: nothing came back, so no success.
      {"taken, its receipt wait ends on an error answer, then refused",
       {upload_ok(61, never_finishes()),
        upload_answered(Reply::json(Json{{"code", 50013}, {"msg", "该活动有正在处理中的导入任务"}}))},
       std::vector<Reply>(10, Reply::json(Json{{"code", 50002}, {"msg", "任务不存在"}, {"data", nullptr}})),
       "  ❌ 失败 1 份: 第2份 " + busy,
       "一份结果都没拿到: 1 份没报上, 1 份结果不明 (请到抖店后台的导入记录里核对)",
       true},
  };
  // Far beyond the time bound below: only the error answers can end the wait in time.
  api::APPLY_TIMEOUT = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const fs::path run_dir = dir / "店铺B", excel = run_dir / "activity_apply" / "excel";
    fake_->clear_requests();
    backoffice_with(export_book(4), template_book());
    for (const auto& u : c.uploads) api_->add_upload(u);
    CoutCapture out;
    // The template's record is polled first: the scripted replies start after the upload.
    std::thread scripter;
    if (!c.record_replies.empty()) {
      scripter = std::thread([&c] {
        if (fake_->wait_for("POST", UPLOAD_PATH, 1, 20)) fake_->script("GET", RECORD_PATH, c.record_replies);
      });
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::string error;
    try {
      runner::run(*cdp_, run_dir, params(2), "k", "");
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    if (scripter.joinable()) scripter.join();
    // The same error answer again and again ends the wait, not the 60 s time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(12));
    EXPECT_EQ(error, c.error) << out.text();
    auto lines = out.lines();
    expect_in_order(lines, {"📊 总计: 提交 0 SPU | 成功 0 | 失败 0", c.failures, "", "[5/5] 清理"});
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "✅ 完成"), lines.end());
    // Both sheets are kept and named; only the export and the template went.
    auto kept = names_in(excel);
    ASSERT_EQ(kept.size(), 2u) << out.text();
    const std::string sheet1 = "    " + u8(excel / platform::path_from_utf8(kept[0])),
                      sheet2 = "    " + u8(excel / platform::path_from_utf8(kept[1]));
    if (c.first_taken) {
      expect_in_order(lines, {"  ❌ 轮询回执失败: poll_record code=50002 msg=任务不存在",
                              "  🧹 清掉 2 个临时文件 (保留回执和没报上的 1 份报名表):", sheet2,
                              "  ⚠️ 已上传、结果没取到的 1 份报名表留着备查 (不要再传):", sheet1});
      // Ten polls of its record, each of them the error answer.
      size_t polls = 0;
      for (const auto& r : fake_->requests("GET", RECORD_PATH)) polls += r.query_value("task_id") == "61" ? 1 : 0;
      EXPECT_EQ(polls, 10u);
    } else {
      expect_in_order(lines, {"  🧹 清掉 2 个临时文件 (保留回执和没报上的 2 份报名表):", sheet1, sheet2});
    }
    auto logs = names_in(run_dir / "activity_apply" / "logs");
    ASSERT_EQ(logs.size(), 1u);
    Json log = Json::parse(read_file(run_dir / "activity_apply" / "logs" / logs[0]));
    ASSERT_EQ(log["parts"].size(), 2u);
    if (c.first_taken) {
      EXPECT_EQ(log["parts"][0].dump(), Json({{"part", 1}, {"task_id", 61}, {"error", "poll_record code=50002 msg=任务不存在"},
                                              {"uploaded_not_fetched", true}})
                                            .dump());
    }
    EXPECT_EQ(log["parts"][1]["error"], busy);
    EXPECT_FALSE(log.contains("stopped"));
  }
}

TEST_F(RunnerE2E, TheSameErrorAnswerManyTimesInARowEndsAWait) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string error;
  } cases[] = {
      {"export", "GET", TASK_LIST_PATH, "poll_export code=10008 msg=登录已过期"},
      {"template", "GET", RECORD_PATH, "poll_record code=10008 msg=登录已过期"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backoffice_with(export_book(1), template_book());
    fake_->clear_requests();
    // Ten of the same answer end the wait (the product's own limit, not the test's).
    fake_->script(c.method, c.path,
                  std::vector<Reply>(10, Reply::json(Json{{"code", 10008}, {"msg", "登录已过期"}, {"data", nullptr}})));
    CoutCapture out;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run_error(*cdp_, run_dir_, params(4000), "k"), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(fake_->count(c.method, c.path), 10u);
    EXPECT_EQ(fake_->count("POST", UPLOAD_PATH), 0u);
    // Every answer but the last was printed as a failed poll.
    auto lines = out.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "  ⚠️ 轮询失败: " + c.error), 9);
  }
}

TEST_F(RunnerE2E, OnePassingErrorAnswerIsAFailedPollAndTheRunGoesOn) {
  // A "系统繁忙" on the template poll, and one during the receipt wait.
  backoffice_with(export_book(1), template_book());
  serve_receipt("receipt_77.xlsx");
  api_->add_upload(upload_ok(77, finishes_after(2, "receipt_77.xlsx", {{"total", 1}, {"failed_count", 0}})));
  const Reply busy = Reply::json(Json{{"code", 50001}, {"msg", "系统繁忙"}, {"data", nullptr}});
  fake_->script("GET", RECORD_PATH, {busy});
  std::thread scripter([&busy] {
    if (fake_->wait_for("POST", UPLOAD_PATH, 1, 20)) fake_->script("GET", RECORD_PATH, {busy});
  });
  CoutCapture out;
  std::optional<std::vector<Json>> results;
  try {
    results = runner::run(*cdp_, run_dir_, params(4000), "k", "");
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "\n" << out.text();
  }
  scripter.join();
  auto lines = out.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  ⚠️ 轮询失败: poll_record code=50001 msg=系统繁忙"), 2)
      << out.text();
  expect_in_order(lines, {"[2/5] 触发下载空模板...", "  ⚠️ 轮询失败: poll_record code=50001 msg=系统繁忙",
                          "  ✅ 空模板: " + u8(excel_ / "空模板_tpl-88.xlsx"), "[4/5] 上传 + 轮询回执 (串行, 抖店限同活动同时1个任务)",
                          "  ✅ 上传成功 task_id=77, 等抖店处理...", "  ⚠️ 轮询失败: poll_record code=50001 msg=系统繁忙",
                          "  ✅ 第1份完成: total=1, failed=0, 成功=1"});
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 1u);
  EXPECT_FALSE((*results)[0].contains("error"));
  EXPECT_EQ(fake_->count("POST", UPLOAD_PATH), 1u);
  // The run log on disk holds the finished part.
  auto logs = names_in(logs_);
  ASSERT_EQ(logs.size(), 1u);
  Json log = Json::parse(read_file(logs_ / platform::path_from_utf8(logs[0])));
  EXPECT_EQ(log["parts"][0]["task_id"], 77);
  EXPECT_EQ(log["parts"][0]["total"], 1);
}

TEST_F(RunnerE2E, CountsSentAsTextsAreCounted) {
  backoffice_with(export_book(3), template_book());
  serve_receipt("r5.xlsx");
  api_->add_upload(upload_ok(5005, finishes_after(1, "r5.xlsx", {{"total", "3"}, {"failed_count", " 1 "}})));
  CoutCapture out;
  auto results = runner::run(*cdp_, run_dir_, params(4000), "k", "");
  ASSERT_TRUE(results.has_value());
  expect_in_order(out.lines(), {"  处理中 1/3 (失败 0)", "  ✅ 第1份完成: total=3, failed=1, 成功=2",
                                "📊 总计: 提交 3 SPU | 成功 2 | 失败 1"});
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0]["total"], 3);
  EXPECT_EQ((*results)[0]["failed"], 1);
  auto logs = names_in(logs_);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(Json::parse(read_file(logs_ / logs[0]))["summary"].dump(), R"({"submit_total":3,"success":2,"failed":1})");
}

TEST_F(RunnerE2E, CheckPricesInSpacesCountAndValuesBeyondAnyNumberDoNot) {
  // Product 1's check price sits between an ideographic and a no-break space;
  // product 2's is "1e999", which no sheet can hold as a number.
  Json book = export_book(3);
  book["sheets"][0]["rows"][1][6] = "\u300080\u00a0";
  book["sheets"][0]["rows"][2][6] = "1e999";
  backoffice_with(book, template_book());
  serve_receipt("r7.xlsx");
  api_->add_upload(upload_ok(7007, finishes_after(0, "r7.xlsx", {{"total", 2}})));
  CoutCapture out;
  auto results = runner::run(*cdp_, run_dir_, params(4000), "k", "");
  ASSERT_TRUE(results.has_value());
  expect_in_order(out.lines(), {"  写入: 2", "  ✅ 第1份完成: total=2, failed=0, 成功=2"});
  EXPECT_NE(out.text().find("还没出校验价 1 个"), std::string::npos) << out.text();
  auto files = api_->uploaded();
  ASSERT_EQ(files.size(), 1u);
  Json rows = uploaded_rows(files[0], dir_ / "up.xlsx");
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(text_form(rows[1][0]), "360000000001001");
  EXPECT_EQ(rows[1][6], 80);
  EXPECT_EQ(text_form(rows[2][0]), "360000000001003");
}

TEST_F(RunnerE2E, UnsafeTaskIdsKeepTheirIdAndGetASafeFileName) {
  backoffice_with(export_book(1), template_book());
  serve_receipt("receipt.xlsx");
  api_->set_export("../../evil", finishes_after(0, "export.xlsx"));
  api_->set_template("../tpl", finishes_after(0, "template.xlsx"));
  api_->add_upload(upload_ok("../回执", finishes_after(0, "receipt.xlsx", {{"total", 1}})));
  CoutCapture out;
  auto results = runner::run(*cdp_, run_dir_, params(4000, false), "k", "");
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 1u);
  // The ids reach the back office and the records unchanged...
  EXPECT_EQ((*results)[0]["task_id"], "../回执");
  EXPECT_GE(api_->record_polls("../tpl"), 1);
  EXPECT_GE(api_->record_polls("../回执"), 1);
  auto polls = fake_->requests("GET", RECORD_PATH);
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls[0].query_value("task_id"), "../tpl");
  // ...and every file lands in the excel folder under a safe name, the receipt included.
  const fs::path receipt = excel_ / platform::path_from_utf8("回执_" + runner::file_token("../回执") + ".xlsx");
  EXPECT_EQ((*results)[0]["receipt"], u8(receipt));
  EXPECT_TRUE(fs::exists(receipt));
  EXPECT_TRUE(fs::exists(excel_ / ("商品导出_" + runner::file_token("../../evil") + ".xlsx")));
  EXPECT_TRUE(fs::exists(excel_ / ("空模板_" + runner::file_token("../tpl") + ".xlsx")));
  EXPECT_NE(out.text().find("  task_id=../tpl\n"), std::string::npos);
  EXPECT_NE(out.text().find("  📋 回执: " + u8(receipt.filename()) + "\n"), std::string::npos);
  std::vector<std::string> outside;
  for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
    if (e.is_regular_file() && e.path().parent_path() != excel_ && e.path().parent_path() != logs_ &&
        e.path().parent_path() != dir_.path())
      outside.push_back(u8(e.path()));
  EXPECT_TRUE(outside.empty()) << outside.front();
}

TEST_F(RunnerE2E, AStopDuringUploadsStillWritesTheLogOfThePartsSoFar) {
  // Part 1 goes through; part 2 is cancelled while its record is awaited, or
  // while its receipt comes down.
  struct Case {
    const char* name;
    bool during_download;
  } cases[] = {{"record wait", false}, {"receipt download", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const fs::path run_dir = dir / "店铺C", excel = run_dir / "activity_apply" / "excel",
                   logs = run_dir / "activity_apply" / "logs";
    backoffice_with(export_book(2), template_book());
    serve_receipt("r1.xlsx");
    fake_->route("GET", "/cdn/slow.xlsx", [](const RecordedRequest&) {
      Reply r = Reply::text("late", "application/octet-stream");
      r.delay = 5;
      return r;
    });
    api_->add_upload(upload_ok(771, finishes_after(0, "r1.xlsx", {{"total", 1}})));
    api_->add_upload(upload_ok(772, c.during_download ? finishes_after(0, "slow.xlsx", {{"total", 1}})
                                                      : never_finishes()));
    auto cdp = std::make_unique<CDPClient>(browser_->port());
    {
      CoutCapture quiet;
      cdp->connect_to_page(fake_->keyword());
    }
    std::thread canceller([&] {
      if (c.during_download)
        fake_->wait_for("GET", "/cdn/slow.xlsx", 1, 20);
      else
        for (int i = 0; i < 400 && api_->record_polls("772") < 2; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cdp->cancel();
    });
    CoutCapture out;
    EXPECT_THROW(runner::run(*cdp, run_dir, params(1), "k", ""), CDPCancelled);
    canceller.join();
    EXPECT_EQ(out.text().find("📊 总计"), std::string::npos);
    auto names = names_in(logs);
    ASSERT_EQ(names.size(), 1u) << out.text();
    const fs::path log_file = logs / names[0];
    EXPECT_EQ(out.lines().back(), "⛔ 上传中断, 已记下 2 份, 日志: " + u8(log_file));
    // A part cut off in its record wait was taken: it is listed apart, with its task id.
    const auto lines = out.lines();
    const bool listed =
        std::find(lines.begin(), lines.end(), "  ⚠️ 已上传, 结果没取到 1 份: 第2份 task_id=772 (等回执时中断: 已取消)") !=
        lines.end();
    EXPECT_EQ(listed, !c.during_download) << out.text();
    Json log = Json::parse(read_file(log_file));
    EXPECT_EQ(log["stopped"], "已取消");
    ASSERT_EQ(log["parts"].size(), 2u);
    EXPECT_EQ(log["parts"][0].dump(), Json({{"part", 1}, {"task_id", 771}, {"total", 1}, {"failed", 0},
                                            {"receipt", u8(excel / "回执_771.xlsx")}})
                                          .dump());
    const Json second = c.during_download
                            ? Json({{"part", 2}, {"task_id", 772}, {"total", 1}, {"failed", 0}, {"receipt", ""}})
                            : Json({{"part", 2}, {"task_id", 772}, {"error", "等回执时中断: 已取消"},
                                    {"uploaded_not_fetched", true}});
    EXPECT_EQ(log["parts"][1].dump(), second.dump());
    EXPECT_EQ(log["summary"]["submit_total"], c.during_download ? 2 : 1);
    // Nothing was cleaned up, and nothing partial stays.
    auto files = names_in(excel);
    EXPECT_EQ(files.size(), 5u) << ::testing::PrintToString(files);
    for (const auto& n : files) EXPECT_NO_THROW(testkit::openpyxl_dump(excel / platform::path_from_utf8(n))) << n;
  }
}

// An ordinary error that ends the upload stage after an upload (here the
// log window refusing a line: printing is outside the per-part handlers)
// still leaves the log of the parts so far.
TEST_F(RunnerE2E, AnErrorThatStopsTheUploadStageStillWritesTheLogOfThePartsSoFar) {
  // Takes every line, and refuses the one that reports part 2's upload, once.
  class RefusingBuf : public std::stringbuf {
   protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      if (!refused_ && std::string_view(s, static_cast<size_t>(n)).find("✅ 上传成功 task_id=902") != std::string_view::npos) {
        refused_ = true;
        throw std::runtime_error("日志窗口写不进去");
      }
      return std::stringbuf::xsputn(s, n);
    }

   private:
    bool refused_ = false;
  };
  backoffice_with(export_book(2), template_book());
  serve_receipt("r1.xlsx");
  api_->add_upload(upload_ok(901, finishes_after(0, "r1.xlsx", {{"total", 1}})));
  api_->add_upload(upload_ok(902, finishes_after(0, "r1.xlsx", {{"total", 1}})));
  RefusingBuf buf;
  std::streambuf* const old = std::cout.rdbuf(&buf);
  const auto old_mask = std::cout.exceptions();
  std::cout.exceptions(std::ios::badbit);  // a failed write is an error of the run, as in a stream that throws
  std::string error;
  try {
    runner::run(*cdp_, run_dir_, params(1), "k", "");
  } catch (const std::exception& e) {
    error = e.what();
  }
  std::cout.exceptions(old_mask);
  std::cout.rdbuf(old);
  std::cout.clear();
  // The run ends with an error (the stream stays broken, so it may be the
  // stream's own), before the totals.
  EXPECT_NE(error, "") << buf.str();
  EXPECT_EQ(buf.str().find("📊 总计"), std::string::npos);

  auto names = names_in(logs_);
  ASSERT_EQ(names.size(), 1u) << buf.str();
  Json log = Json::parse(read_file(logs_ / names[0]));
  EXPECT_EQ(log["stopped"], "日志窗口写不进去");
  ASSERT_EQ(log["parts"].size(), 2u);
  EXPECT_EQ(log["parts"][0].dump(), Json({{"part", 1}, {"task_id", 901}, {"total", 1}, {"failed", 0},
                                          {"receipt", u8(excel_ / "回执_901.xlsx")}})
                                        .dump());
  EXPECT_EQ(log["parts"][1].dump(), Json({{"part", 2}, {"task_id", 902}, {"error", "等回执时中断: 日志窗口写不进去"},
                                          {"uploaded_not_fetched", true}})
                                        .dump());
  EXPECT_EQ(log["summary"].dump(), R"({"submit_total":1,"success":1,"failed":0})");
  // Nothing was cleaned up: both sheets, the export and the template stay.
  EXPECT_EQ(names_in(excel_).size(), 5u);
}

// A part whose upload returned a task id is on the back office: when its record
// wait then fails, it is neither "没报上" nor a sheet to send again.
TEST_F(RunnerE2E, APartTakenWhoseResultIsNotFetchedIsListedApart) {
  const std::string busy = "upload code=50013 msg=该活动有正在处理中的导入任务";
  struct Case {
    const char* name;
    std::vector<FakeUploadPlan> uploads;
    std::vector<std::string> failed_lines;  // "❌ 失败" and the unsent sheets, empty when none
    std::string error;                      // how the run ends; "" for its results
  } cases[] = {
      // No result came back and part 2 was refused: no success.
      {"taken and timed out, then refused",
       {upload_ok(61, never_finishes()), upload_answered(Reply::json(Json{{"code", 50013}, {"msg", "该活动有正在处理中的导入任务"}}))},
       {"  ❌ 失败 1 份: 第2份 " + busy},
       "一份结果都没拿到: 1 份没报上, 1 份结果不明 (请到抖店后台的导入记录里核对)"},
      // Every part is on the back office: nothing is left to send.
      {"the only part taken and timed out", {upload_ok(61, never_finishes())}, {}, ""},
  };
  struct ShortApplyTimeout {
    double was = api::APPLY_TIMEOUT;
    ShortApplyTimeout() { api::APPLY_TIMEOUT = 1; }
    ~ShortApplyTimeout() { api::APPLY_TIMEOUT = was; }
  } short_timeout;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const fs::path run_dir = dir / "店铺D", excel = run_dir / "activity_apply" / "excel",
                   logs = run_dir / "activity_apply" / "logs";
    backoffice_with(export_book(static_cast<int>(c.uploads.size())), template_book());
    for (const auto& u : c.uploads) api_->add_upload(u);
    const size_t uploaded_before = api_->uploaded().size();
    CoutCapture out;
    std::optional<std::vector<Json>> results;
    std::string error;
    try {
      results = runner::run(*cdp_, run_dir, params(1), "k", "");
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Not "全部 N 份都没报上": one part reached the back office.
    EXPECT_EQ(error, c.error) << out.text();
    const auto lines = out.lines();
    const std::string timeout = "任务超时 1s";
    std::vector<std::string> want = {"  ✅ 上传成功 task_id=61, 等抖店处理...", "  ❌ 轮询回执失败: " + timeout,
                                     "📊 总计: 提交 0 SPU | 成功 0 | 失败 0"};
    want.insert(want.end(), c.failed_lines.begin(), c.failed_lines.end());
    want.push_back("  ⚠️ 已上传, 结果没取到 1 份: 第1份 task_id=61 (" + timeout + ")");
    want.push_back("    请到抖店后台的导入记录里按 task_id 核对结果, 别再传一次 (会重复报名)");
    expect_in_order(lines, want);
    for (const auto& l : lines) {
      if (l.find("❌ 失败") != std::string::npos) {
        EXPECT_EQ(l.find("第1份"), std::string::npos) << l;
      }
    }

    // On disk: the taken sheet stays apart from the unsent one, both named.
    auto kept = names_in(excel);
    ASSERT_EQ(kept.size(), c.uploads.size()) << out.text();
    const fs::path taken_sheet = excel / platform::path_from_utf8(kept[0]);
    EXPECT_EQ(read_file(taken_sheet), api_->uploaded().at(uploaded_before).content);
    if (c.uploads.size() == 2) {
      const fs::path unsent = excel / platform::path_from_utf8(kept[1]);
      expect_in_order(lines, {"  🧹 清掉 2 个临时文件 (保留回执和没报上的 1 份报名表):", "    " + u8(unsent),
                              "  ⚠️ 已上传、结果没取到的 1 份报名表留着备查 (不要再传):", "    " + u8(taken_sheet)});
    } else {
      expect_in_order(lines, {"  🧹 清掉 2 个临时文件 (保留回执)",
                              "  ⚠️ 已上传、结果没取到的 1 份报名表留着备查 (不要再传):", "    " + u8(taken_sheet)});
    }

    // The run log says so.
    auto names = names_in(logs);
    ASSERT_EQ(names.size(), 1u);
    Json log = Json::parse(read_file(logs / names[0]));
    ASSERT_EQ(log["parts"].size(), c.uploads.size());
    EXPECT_EQ(log["parts"][0].dump(),
              Json({{"part", 1}, {"task_id", 61}, {"error", timeout}, {"uploaded_not_fetched", true}}).dump());
    if (c.uploads.size() == 2) {
      EXPECT_EQ(log["parts"][1].dump(), Json({{"part", 2}, {"file", kept[1]}, {"error", busy}}).dump());
    }
    EXPECT_EQ(log["summary"].dump(), R"({"submit_total":0,"success":0,"failed":0})");
    EXPECT_FALSE(log.contains("stopped"));
    if (c.error.empty()) {
      ASSERT_TRUE(results.has_value());
      EXPECT_EQ(Json(*results), log["parts"]);
    }
  }
}

// An upload whose answer was lost may have reached the back office: its sheet
// is kept apart, to be checked before a second upload, and it is neither
// refused nor offered as a sheet to send again.
TEST_F(RunnerE2E, AnUploadWhoseAnswerIsLostIsKeptApartAndNotCountedAsRefused) {
  backoffice_with(export_book(3), template_book());
  serve_receipt("r1.xlsx");
  serve_receipt("r3.xlsx");
  api_->add_upload(upload_ok(801, finishes_after(0, "r1.xlsx", {{"total", 1}})));
  api_->add_upload(upload_answered(Reply::html("<html>网关超时</html>", 504)));
  api_->add_upload(upload_ok(803, finishes_after(0, "r3.xlsx", {{"total", 1}})));
  CoutCapture out;
  std::optional<std::vector<Json>> results;
  try {
    results = runner::run(*cdp_, run_dir_, params(1), "k", "");
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "\n" << out.text();
  }
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 3u);
  EXPECT_EQ(fake_->count("POST", UPLOAD_PATH), 3u);  // sent once each
  const std::string maybe_sent = "回复读不出, 表格可能已经到了抖店, 没有重发; 请到抖店后台核对这份表格的导入记录";
  const std::string part2 = (*results)[1]["file"];
  const fs::path sheet2 = excel_ / platform::path_from_utf8(part2);
  const auto lines = out.lines();
  expect_in_order(lines, {"  ❌ 上传失败: " + maybe_sent, "📊 总计: 提交 2 SPU | 成功 2 | 失败 0",
                          "  ⚠️ 不知道到没到抖店 1 份: 第2份 " + part2,
                          "    请先到抖店后台的导入记录里核对, 没有这份表格的导入记录再传 (传两次会重复报名)",
                          "[5/5] 清理", "  🧹 清掉 4 个临时文件 (保留回执)",
                          "  ⚠️ 可能已经到了抖店的 1 份报名表留着 (先到抖店后台的导入记录里核对, 没有再传):",
                          "    " + u8(sheet2)});
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("❌ 失败"), std::string::npos) << l;
    EXPECT_EQ(l.find("没报上"), std::string::npos) << l;
  }
  // On disk: the receipts and the one sheet, as it went up.
  EXPECT_EQ(names_in(excel_), (std::vector<std::string>{"回执_801.xlsx", "回执_803.xlsx", part2}));
  EXPECT_EQ(read_file(sheet2), api_->uploaded().at(1).content);
  const Json part = Json({{"part", 2}, {"file", part2}, {"error", maybe_sent}, {"maybe_sent", true}});
  EXPECT_EQ((*results)[1].dump(), part.dump());
  auto logs = names_in(logs_);
  ASSERT_EQ(logs.size(), 1u);
  Json log = Json::parse(read_file(logs_ / platform::path_from_utf8(logs[0])));
  EXPECT_EQ(log["parts"][1].dump(), part.dump());
  EXPECT_EQ(log["summary"].dump(), R"({"submit_total":2,"success":2,"failed":0})");
}

// A run log that cannot be written at the end (a full disk) is reported and
// changes nothing of how the run ends: the parts that went through stand.
TEST_F(RunnerE2E, ARunLogThatCannotBeWrittenLeavesTheResultsAsTheyAre) {
  backoffice_with(export_book(2), template_book());
  serve_receipt("r1.xlsx");
  serve_receipt("r2.xlsx");
  api_->add_upload(upload_ok(851, finishes_after(0, "r1.xlsx", {{"total", 1}})));
  api_->add_upload(upload_ok(852, finishes_after(0, "r2.xlsx", {{"total", 1}})));
  struct FullDiskForTheLog {
    FullDiskForTheLog() {
      platform::testing::set_atomic_write_hook([](const fs::path& temp) {
        if (platform::path_to_utf8(temp.filename()).rfind("run_", 0) == 0)
          throw std::system_error(ENOSPC, std::generic_category(), "write " + platform::path_to_utf8(temp));
      });
    }
    ~FullDiskForTheLog() { platform::testing::set_atomic_write_hook({}); }
  } full_disk;
  CoutCapture out;
  std::optional<std::vector<Json>> results;
  try {
    results = runner::run(*cdp_, run_dir_, params(1), "k", "");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "a run whose parts went through ended as an error: " << e.what() << "\n" << out.text();
  }
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 2u);
  EXPECT_FALSE((*results)[0].contains("error"));
  EXPECT_FALSE((*results)[1].contains("error"));
  // The results first, then the word that the log is missing, naming the file and why.
  const auto lines = out.lines();
  ASSERT_FALSE(lines.empty());
  expect_in_order(lines, {"📊 总计: 提交 2 SPU | 成功 2 | 失败 0", "[5/5] 清理", "  🧹 清掉 4 个临时文件 (保留回执)"});
  const std::string& last = lines.back();
  const std::string head = "  ⚠️ 日志写入失败: " + u8(logs_) + "/run_";
  EXPECT_EQ(last.rfind(head, 0), 0u) << out.text();
  EXPECT_NE(last.find(".json ("), std::string::npos) << last;
  EXPECT_NE(last.find(std::error_code(ENOSPC, std::generic_category()).message() + ")"), std::string::npos) << last;
  for (const auto& l : lines) EXPECT_EQ(l.rfind("  日志: ", 0), std::string::npos) << l;
  // Nothing half-written stays; the receipts are there.
  EXPECT_TRUE(names_in(logs_).empty()) << ::testing::PrintToString(names_in(logs_));
  EXPECT_EQ(names_in(excel_), (std::vector<std::string>{"回执_851.xlsx", "回执_852.xlsx"}));
}

TEST_F(RunnerE2E, ARunActsOnlyForTheShopItWasStartedFor) {
  struct Case {
    std::optional<std::string> cookie;  // the logged-in shop's id cookie
    std::string shop_key;
    bool stops;
  } cases[] = {{"55", "66", true}, {"55", "55", false}, {std::nullopt, "66", false}, {"55", "", false}, {"55", "店铺A", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookie.value_or("(none)") + " / " + c.shop_key);
    testkit::TempDir dir;
    backoffice_with(export_book(1), template_book());
    serve_receipt("r9.xlsx");
    api_->add_upload(upload_ok(9090, finishes_after(0, "r9.xlsx", {{"total", 1}})));
    if (c.cookie)
      cdp_->call("Network.setCookie", Json{{"name", "ecom_gray_shop_id"}, {"value", *c.cookie},
                                           {"domain", FakeBackoffice::HOST}, {"path", "/"}});
    fake_->clear_requests();
    CoutCapture out;
    std::string error;
    try {
      runner::run(*cdp_, dir / "店", params(4000), c.shop_key, "");
    } catch (const std::exception& e) {
      error = e.what();
    }
    cdp_->call("Network.deleteCookies", Json{{"name", "ecom_gray_shop_id"}, {"domain", FakeBackoffice::HOST}});
    size_t api_calls = 0;
    for (const auto& r : fake_->requests()) api_calls += r.path.rfind("/mmc/", 0) == 0 ? 1 : 0;
    if (c.stops) {
      EXPECT_EQ(error, "浏览器里登录的是店铺 55, 不是这个标签的店铺 66, 已停止 (没动抖店; 请在这个浏览器里重新登录店铺 66)");
      EXPECT_EQ(api_calls, 0u);
      EXPECT_FALSE(fs::exists(dir / "店" / "activity_apply"));
    } else {
      EXPECT_EQ(error, "") << out.text();
      EXPECT_EQ(fake_->count("POST", UPLOAD_PATH), 1u);
    }
  }
}

}  // namespace
}  // namespace vantorel::testing

namespace vantorel::testing {
namespace {

// ---- the login or the browser gone mid-run ----

class RunnerStops : public RunnerE2E {
 protected:
  // Three parts of one product each; the first finishes when `first_finishes`.
  void three_parts(bool first_finishes) {
    backoffice_with(export_book(3), template_book());
    serve_receipt("receipt_501.xlsx");
    api_->add_upload(upload_ok(501, first_finishes ? finishes_after(0, "receipt_501.xlsx", {{"total", 1}})
                                                   : never_finishes()));
    api_->add_upload(upload_ok(502, finishes_after(0)));
    api_->add_upload(upload_ok(503, finishes_after(0)));
  }
  // The sheets of the parts, by number.
  std::vector<fs::path> part_sheets() const {
    std::vector<fs::path> out;
    for (const auto& n : names_in(excel_))
      if (n.rfind("报名表_", 0) == 0) out.push_back(excel_ / platform::path_from_utf8(n));
    return out;
  }
  // A browser of the test's own with a client on the square: the only
  // browser a test may close.
  struct OwnBrowser {
    std::unique_ptr<Chromium> browser;
    std::unique_ptr<CDPClient> cdp;
  };
  OwnBrowser own_browser() const {
    // A login of its own: an earlier test of the suite may have let the fake's expire.
    fake_->log_operator_in();
    ChromiumOptions o;
    o.first_url = fake_->url(FakeBackoffice::SQUARE_PATH);
    OwnBrowser b{std::make_unique<Chromium>(o), nullptr};
    b.cdp = std::make_unique<CDPClient>(b.browser->port());
    CoutCapture quiet;
    b.cdp->connect_to_page(fake_->keyword());
    return b;
  }
  // A new login for the suite's browser: two home-page fetches take up the
  // cookies the fake hands out.
  void log_in_afresh() {
    fake_->log_operator_in();
    cdp_->evaluate("fetch('/ffa/mshop/homepage/index').then(r => r.text())");
    cdp_->evaluate("fetch('/ffa/mshop/homepage/index').then(r => r.text())");
  }
  Json run_log() const {
    auto logs = names_in(logs_);
    if (logs.size() != 1) return Json();
    return Json::parse(read_file(logs_ / platform::path_from_utf8(logs[0])));
  }
};

TEST_F(RunnerStops, ALoginThatExpiresStopsTheRunAndKeepsTheUnsentSheets) {
  struct Case {
    const char* name;
    bool at_upload;    // else in the first part's receipt wait
    size_t uploads;    // that reached the fake
    size_t left;       // parts named as left to send
  } cases[] = {{"at the second upload", true, 2, 2}, {"in the first receipt wait", false, 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case logs in afresh: the last one left an expired session.
    log_in_afresh();
    testkit::TempDir dir;
    run_dir_ = dir / "店铺A";
    excel_ = run_dir_ / "activity_apply" / "excel";
    logs_ = run_dir_ / "activity_apply" / "logs";
    api_ = std::make_unique<FakeActivityApi>(*fake_);
    three_parts(c.at_upload);
    fake_->clear_requests();
    std::thread arm;
    if (c.at_upload) {
      fake_->expire_login_at("POST", UPLOAD_PATH, 2);
    } else {
      arm = std::thread([] {
        if (fake_->wait_for("POST", UPLOAD_PATH, 1, 20)) fake_->expire_login_at("GET", RECORD_PATH, 1);
      });
    }
    CoutCapture out;
    const std::string error = run_error(*cdp_, run_dir_, params(1), "k");
    if (arm.joinable()) arm.join();
    const std::string why = "登录已失效 (st=10008 code=10008 msg=登录已过期)";
    EXPECT_EQ(error, why) << out.text();
    EXPECT_EQ(fake_->count("POST", UPLOAD_PATH), c.uploads);
    // The probe is the last call: nothing reaches the back office after it.
    auto reqs = fake_->requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().path, FakeBackoffice::PROBE_PATH);
    auto sheets = part_sheets();
    ASSERT_EQ(sheets.size(), 3u);  // nothing deleted
    auto lines = out.lines();
    expect_in_order(lines, {"⛔ " + why + ", 请在这个店铺的浏览器里重新扫码登录, 再报剩下的 " + std::to_string(c.left) +
                                " 份:",
                            "    " + u8(sheets[1]), "    " + u8(sheets[2])});
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "    " + u8(sheets[0])), lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "[5/5] 清理"), lines.end());
    // The run log on disk: the parts so far and why it stopped.
    Json log = run_log();
    ASSERT_TRUE(log.is_object()) << names_in(logs_).size();
    EXPECT_EQ(log["stopped"], why);
    ASSERT_EQ(log["parts"].size(), 1u);
    EXPECT_EQ(log["parts"][0]["task_id"], 501);
    if (!c.at_upload) {
      EXPECT_EQ(log["parts"][0]["error"], "等回执时中断: " + why);
    }
  }
}

// Lost at any call before the uploads, the login stops the run at once with
// the line that asks for a new scan: the error answer goes to the probe.
TEST_F(RunnerStops, ALoginLostBeforeTheUploadsStopsWithTheScanAgainLine) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;  // its first request meets the lost login
    std::vector<std::pair<const char*, const char*>> never;  // requests that must not come after it
  } cases[] = {
      {"export trigger", "POST", EXPORT_PATH, {{"GET", TASK_LIST_PATH}, {"POST", TEMPLATE_PATH}}},
      {"export wait", "GET", TASK_LIST_PATH, {{"POST", TEMPLATE_PATH}}},
      {"template trigger", "POST", TEMPLATE_PATH, {{"GET", RECORD_PATH}}},
      {"template wait", "GET", RECORD_PATH, {}},
  };
  const std::string why = "登录已失效 (st=10008 code=10008 msg=登录已过期)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case logs in afresh: the last one left an expired session.
    log_in_afresh();
    testkit::TempDir dir;
    logs_ = dir / "店铺E" / "activity_apply" / "logs";
    api_ = std::make_unique<FakeActivityApi>(*fake_);
    backoffice_with(export_book(1), template_book());
    fake_->clear_requests();
    fake_->expire_login_at(c.method, c.path, 1);
    CoutCapture out;
    const std::string error = run_error(*cdp_, dir / "店铺E", params(4000), "k");
    EXPECT_EQ(error, why) << out.text();
    EXPECT_EQ(fake_->count(c.method, c.path), 1u);  // not asked again, not polled on for minutes
    for (const auto& [method, path] : c.never) EXPECT_EQ(fake_->count(method, path), 0u) << method << " " << path;
    auto reqs = fake_->requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().path, FakeBackoffice::PROBE_PATH);
    EXPECT_EQ(fake_->count("POST", UPLOAD_PATH), 0u);
    const auto lines = out.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "⛔ " + why + ", 请在这个店铺的浏览器里重新扫码登录, 再运行一次 (还没报名任何商品)")
        << out.text();
    // The error answer itself is shown nowhere, not even as a failed poll.
    for (const auto& l : lines)
      for (const char* raw : {"trigger_export code=", "download_template code=", "poll_", "轮询失败"})
        EXPECT_EQ(l.find(raw), std::string::npos) << l;
    EXPECT_TRUE(names_in(logs_).empty());  // nothing was uploaded: no run log
  }
}

// A part whose upload answer was lost is no sheet "to send again" when the
// login goes at the next upload.
TEST_F(RunnerStops, APartThatMayHaveArrivedIsNotOfferedAgainAfterALoginStop) {
  log_in_afresh();
  backoffice_with(export_book(3), template_book());
  api_->add_upload(upload_answered(Reply::html("<html>网关超时</html>", 504)));
  api_->add_upload(upload_ok(702, finishes_after(0)));
  fake_->clear_requests();
  fake_->expire_login_at("POST", UPLOAD_PATH, 2);
  CoutCapture out;
  const std::string error = run_error(*cdp_, run_dir_, params(1), "k");
  const std::string why = "登录已失效 (st=10008 code=10008 msg=登录已过期)";
  EXPECT_EQ(error, why) << out.text();
  EXPECT_EQ(fake_->count("POST", UPLOAD_PATH), 2u);
  auto sheets = part_sheets();
  ASSERT_EQ(sheets.size(), 3u);
  const auto lines = out.lines();
  expect_in_order(lines, {"  ⚠️ 不知道到没到抖店 1 份: 第1份 " + u8(sheets[0].filename()),
                          "⛔ " + why + ", 请在这个店铺的浏览器里重新扫码登录, 再报剩下的 2 份:", "    " + u8(sheets[1]),
                          "    " + u8(sheets[2])});
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "    " + u8(sheets[0])), lines.end());
  Json log = run_log();
  ASSERT_TRUE(log.is_object());
  EXPECT_EQ(log["stopped"], why);
  ASSERT_EQ(log["parts"].size(), 1u);
  EXPECT_EQ(log["parts"][0]["maybe_sent"], true);
  EXPECT_EQ(log["parts"][0]["file"], u8(sheets[0].filename()));
}

TEST_F(RunnerStops, ABrowserClosedDuringAReceiptWaitStopsTheRunAtOnce) {
  OwnBrowser mine = own_browser();  // the one closed
  Chromium& own = *mine.browser;
  CDPClient& cdp = *mine.cdp;
  three_parts(false);  // the first part's task never finishes
  api::APPLY_TIMEOUT = 60;
  std::thread closer([this, &own] {
    // Closed once the first part's receipt wait is polling.
    for (int i = 0; i < 400 && api_->record_polls("501") < 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    own.stop();
  });
  CoutCapture out;
  const auto t0 = std::chrono::steady_clock::now();
  const std::string error = run_error(cdp, run_dir_, params(1), "k");
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(error, "浏览器被关掉了 (端口 " + std::to_string(own.port()) + " 没有回应)") << out.text();
  auto sheets = part_sheets();
  ASSERT_EQ(sheets.size(), 3u);
  auto lines = out.lines();
  expect_in_order(lines, {"⛔ 浏览器被关掉了, 已停止 (剩下 2 份没报, 报名表都留着):", "    " + u8(sheets[1]),
                          "    " + u8(sheets[2])});
  // No English error text on this road, and no failed poll of a dead connection.
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("轮询失败"), std::string::npos) << l;
    EXPECT_EQ(l.find("CDP"), std::string::npos) << l;
  }
  Json log = run_log();
  ASSERT_TRUE(log.is_object());
  EXPECT_EQ(log["stopped"], error);
  ASSERT_EQ(log["parts"].size(), 1u);
  EXPECT_EQ(log["parts"][0]["task_id"], 501);
}

TEST_F(RunnerStops, ABrowserClosedWhileASheetIsOnItsWayKeepsThePartAsMaybeSent) {
  OwnBrowser mine = own_browser();  // the one closed
  Chromium& own = *mine.browser;
  CDPClient& cdp = *mine.cdp;
  backoffice_with(export_book(3), template_book());
  Reply slow = Reply::json(Json{{"code", 0}, {"data", {{"task_id", 501}}}});
  slow.delay = 4;  // the back office has the sheet; its answer never reaches the run
  api_->add_upload(upload_answered(slow));
  std::thread closer([&own] {
    for (int i = 0; i < 400 && fake_->count("POST", UPLOAD_PATH) < 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    own.stop();
  });
  CoutCapture out;
  const std::string error = run_error(cdp, run_dir_, params(1), "k");
  closer.join();
  EXPECT_EQ(error, "浏览器被关掉了 (端口 " + std::to_string(own.port()) + " 没有回应)") << out.text();
  auto sheets = part_sheets();
  ASSERT_EQ(sheets.size(), 3u);
  const std::string part1 = platform::path_to_utf8(sheets[0].filename());
  expect_in_order(out.lines(), {"  ⚠️ 不知道到没到抖店 1 份: 第1份 " + part1,
                                "⛔ 浏览器被关掉了, 已停止 (剩下 2 份没报, 报名表都留着):", "    " + u8(sheets[1]),
                                "    " + u8(sheets[2])});
  Json log = run_log();
  ASSERT_TRUE(log.is_object());
  ASSERT_EQ(log["parts"].size(), 1u);
  EXPECT_EQ(log["parts"][0].dump(),
            Json({{"part", 1}, {"file", part1}, {"error", "上传时中断: " + error}, {"maybe_sent", true}}).dump());
}

TEST_F(RunnerStops, ABrowserClosedAtTheShopCheckStopsBeforeTheExport) {
  // Closed once its client is attached: the run meets it gone at its shop check.
  OwnBrowser mine = own_browser();
  Chromium& own = *mine.browser;
  CDPClient& cdp = *mine.cdp;
  three_parts(true);
  own.stop();
  fake_->clear_requests();
  CoutCapture out;
  const std::string error = run_error(cdp, run_dir_, params(1), "66");
  EXPECT_EQ(error, "浏览器被关掉了 (端口 " + std::to_string(own.port()) + " 没有回应)") << out.text();
  auto lines = out.lines();
  expect_in_order(lines, {"⛔ 浏览器被关掉了, 已停止 (还没动抖店)"});
  for (const auto& l : lines) EXPECT_EQ(l.rfind("[1/5]", 0), std::string::npos) << out.text();
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_FALSE(fs::exists(excel_));
}

}  // namespace
}  // namespace vantorel::testing
