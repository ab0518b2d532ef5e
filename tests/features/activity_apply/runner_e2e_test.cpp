// Whole batch application runs with a real DevTools client in headless
// Chromium against the fake back office, waits cut short.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "features/activity_apply/fake_activity_browser.h"
#include "platform/platform.h"
#include "support/xlsx_testkit.h"
#include "util/text_form.h"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;

std::string u8(const fs::path& p) { return platform::path_to_utf8(p); }

// Every expected line appears, in this order (other lines may come between).
void expect_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  size_t at = 0;
  for (const auto& want : expected) {
    auto it = std::find(lines.begin() + static_cast<long>(at), lines.end(), want);
    if (it == lines.end()) {
      std::string all;
      for (const auto& l : lines) all += l + "\n";
      ADD_FAILURE() << "missing (in order): " << want << "\n--- output ---\n" << all;
      return;
    }
    at = static_cast<size_t>(it - lines.begin()) + 1;
  }
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(u8(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

class RunnerE2E : public ActivityBrowserTest {
 protected:
  void SetUp() override {
    ActivityBrowserTest::SetUp();
    run_dir_ = dir_.path() / "店铺A";
    excel_ = run_dir_ / "activity_apply" / "excel";
    logs_ = run_dir_ / "activity_apply" / "logs";
  }

  // Serves the export and template books and plans their tasks.
  void platform_with(const Json& export_sheets, const Json& template_sheets) {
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
    std::ofstream(at, std::ios::binary) << f.content;
    return Json::parse(testkit::openpyxl_dump(at))["cells"]["报名模板"];
  }

  testkit::TempDir dir_;
  fs::path run_dir_, excel_, logs_;
};

TEST_F(RunnerE2E, ThreePartsWithTheSecondUploadFailing) {
  platform_with(export_book(5), template_book());
  serve_receipt("receipt_9001.xlsx");
  serve_receipt("receipt_9003.xlsx");
  api_->add_upload(upload_ok(9001, finishes_after(1, "receipt_9001.xlsx", {{"total", 2}, {"failed_count", 1}})));
  api_->add_upload(upload_answered(Reply::json(Json{{"code", 1}, {"msg", "文件格式错误"}})));
  api_->add_upload(upload_ok("9003", finishes_after(0, "receipt_9003.xlsx", {{"total", 1}, {"failed_count", nullptr}})));
  const Json p = params(2);
  CoutCapture out;
  auto results = runner::run(*cdp_, Json::object(), run_dir_, p, "shop-1", "");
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
                          "  模板: 8 列 (spu=1, name=2, sku=3, spec=4, check=5, price=6, submit=7, limit=8)",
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
                          "",
                          "[5/5] 清理",
                          "  🧹 清掉 5 个临时文件 (保留回执)"});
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

  // Only the receipts stay; the run log is written once, keys in order, text as it is.
  EXPECT_EQ(names_in(excel_), (std::vector<std::string>{"回执_9001.xlsx", "回执_9003.xlsx"}));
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
  EXPECT_EQ(log["params"], p);
  EXPECT_EQ(log["parts"], Json(*results));
  EXPECT_EQ(log["summary"].dump(), R"({"submit_total":3,"success":2,"failed":1})");
  EXPECT_EQ(log["spu_count"], 5);

  // The sheets the platform received, opened by an independent reader.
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
  platform_with(export_book(3, {"价格不符合要求", " 价格不符合要求", "库存不足"}, /*with_check=*/false),
                template_book());
  CoutCapture out;
  auto results = runner::run(*cdp_, Json::object(), run_dir_, params(4000), "", "");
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
  platform_with(export_book(2), template_book(/*with_required_columns=*/false));
  CoutCapture out;
  auto results = runner::run(*cdp_, Json::object(), run_dir_, params(4000), "k", "店名");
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
  platform_with(export_book(2), template_book());
  Json p = params(4000);
  p["play_type"] = "reduce";
  p["custom_lirun_ratio"] = 20;
  p["accept_full_coupon"] = true;
  CoutCapture out;
  auto results = runner::run(*cdp_, Json::object(), run_dir_, p, "k", "");
  ASSERT_TRUE(results.has_value());
  EXPECT_TRUE(results->empty());
  expect_in_order(out.lines(), {"玩法: 立减 让利20% | 全资券: 接受", "",
                                "⛔ 停下了, 没上传: 这个活动的模板没有「商家自定义让利比例」列, 报不了立减玩法",
                                "  空模板在这: " + u8(excel_ / "空模板_tpl-88.xlsx")});
  EXPECT_EQ(fake_->count("POST", UPLOAD_PATH), 0u);
}

TEST_F(RunnerE2E, RiskControlThenSuccessAndFilesKept) {
  platform_with(export_book(1), template_book());
  serve_receipt("r1.xlsx");
  const Json risk = Json{{"code", "10001010A"}, {"msg", "操作太频繁"}};
  fake_->script("POST", EXPORT_PATH, {Reply::json(risk)});
  fake_->script("POST", UPLOAD_PATH, {Reply::json(risk), Reply::html("<html>网关错误</html>", 500)});
  // The upload's second attempt is an HTML page: both attempts are used, the part fails.
  api_->add_upload(upload_ok(42, finishes_after(0, "r1.xlsx", {{"total", 1}})));
  CoutCapture out;
  auto results = runner::run(*cdp_, Json::object(), run_dir_, params(4000, /*cleanup=*/false), "k", "");
  ASSERT_TRUE(results.has_value());
  expect_in_order(out.lines(), {"[1/5] 触发导出商品...",
                                "  ⚠️ 风控,等 30s 重试 (attempt 1)",
                                "  task_id=7301, 等抖店异步生成 (有进度)",
                                "[4/5] 上传 + 轮询回执 (串行, 抖店限同活动同时1个任务)",
                                "  ⚠️ 风控,等 30s 重试 (attempt 1)",
                                "  ⚠️ 解析 JSON 失败 (attempt 2): <html>网关错误</html>",
                                "  ❌ 上传失败: 接口失败,重试 2 次仍失败",
                                "📊 总计: 提交 0 SPU | 成功 0 | 失败 0",
                                "  保留所有文件 → " + u8(excel_)});
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0]["error"], "接口失败,重试 2 次仍失败");
  // A single part carries no tag: a blank stands before the colon.
  EXPECT_NE(out.text().find("\n  ④.1 上传 : 报名表_"), std::string::npos);
  auto kept = names_in(excel_);
  EXPECT_EQ(kept.size(), 3u);  // export, template and the sheet
  EXPECT_EQ(names_in(logs_).size(), 1u);

  // A second run where the risk control lets the upload through on its retry.
  fake_->script("POST", UPLOAD_PATH, {Reply::json(risk)});
  CoutCapture out2;
  results = runner::run(*cdp_, Json::object(), run_dir_, params(4000), "k", "");
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0]["task_id"], 42);
  expect_in_order(out2.lines(), {"  ⚠️ 风控,等 30s 重试 (attempt 1)", "  ✅ 上传成功 task_id=42, 等抖店处理...",
                                 "  📋 回执: 回执_42.xlsx", "📊 总计: 提交 1 SPU | 成功 1 | 失败 0"});
}

TEST_F(RunnerE2E, UnsafeTaskIdIsAnErrorOfItsStep) {
  platform_with(export_book(1), template_book());
  api_->set_export("../../evil", finishes_after(0, "export.xlsx"));
  CoutCapture out;
  EXPECT_THROW(runner::run(*cdp_, Json::object(), run_dir_, params(4000), "k", ""), std::runtime_error);
  EXPECT_EQ(fake_->count("GET", TASK_LIST_PATH), 0u);
  EXPECT_TRUE(names_in(excel_).empty());
  EXPECT_FALSE(fs::exists(run_dir_ / "evil.xlsx"));

  // The template's task id stops the run before its record is polled.
  platform_with(export_book(1), template_book());
  api_->set_template("../tpl", finishes_after(0, "template.xlsx"));
  try {
    runner::run(*cdp_, Json::object(), run_dir_, params(4000), "k", "");
    ADD_FAILURE() << "no error for the template's task id";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("download_template: task_id 不能用作文件名", 0), 0u) << e.what();
  }
  EXPECT_EQ(api_->record_polls("../tpl"), 0);

  // An upload's task id fails that part only; no receipt is fetched for it.
  platform_with(export_book(1), template_book());
  serve_receipt("receipt.xlsx");
  api_->add_upload(upload_ok("../回执", finishes_after(0, "receipt.xlsx")));
  auto results = runner::run(*cdp_, Json::object(), run_dir_, params(4000, false), "k", "");
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0]["error"].get<std::string>().rfind("upload: task_id 不能用作文件名", 0), 0u)
      << (*results)[0].dump();
  EXPECT_EQ(api_->record_polls("../回执"), 0);
  for (const auto& name : names_in(excel_)) EXPECT_EQ(name.find("回执"), std::string::npos) << name;
  EXPECT_FALSE(fs::exists(run_dir_ / "activity_apply" / "回执.xlsx"));
}

TEST_F(RunnerE2E, CancelDuringAPollEndsTheRunAsCancelled) {
  platform_with(export_book(2), template_book());
  api_->add_upload(upload_ok(777, never_finishes()));
  std::thread canceller([this] {
    for (int i = 0; i < 400 && api_->record_polls("777") < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cdp_->cancel();
  });
  CoutCapture out;
  EXPECT_THROW(runner::run(*cdp_, Json::object(), run_dir_, params(4000), "k", ""), CDPCancelled);
  canceller.join();
  EXPECT_GE(api_->record_polls("777"), 2);
  EXPECT_EQ(out.text().find("📊 总计"), std::string::npos);
  EXPECT_TRUE(names_in(logs_).empty());
  // What is in the folder is whole: the downloads and the sheet, nothing partial.
  auto names = names_in(excel_);
  ASSERT_EQ(names.size(), 3u);
  for (const auto& n : names) {
    EXPECT_EQ(fs::path(n).extension(), ".xlsx") << n;
    EXPECT_NO_THROW(testkit::openpyxl_dump(excel_ / platform::path_from_utf8(n))) << n;
  }
}

}  // namespace
}  // namespace vantorel::testing
