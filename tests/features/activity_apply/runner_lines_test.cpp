// The run's printers, its early stops and the refusal-reason summary (no
// browser; workbooks are written with openpyxl).
#include <gtest/gtest.h>

#include "features/activity_apply/fake_activity_api.h"
#include "features/activity_apply/runner.h"
#include "features/activity_apply/transform.h"
#include "support/xlsx_testkit.h"

namespace vantorel {
namespace {

using testing::CoutCapture;

// All nine calls write into one capture, and the single comparison at the end proves both the
// three printed lines and the silence of the other six. A zero total prints nothing, whatever the
// done count is.
TEST(RunnerPrinters, LinesAndSilences) {
  CoutCapture out;
  runner::on_export_progress(0, 0);
  runner::on_export_progress(250, 1000);
  runner::on_apply_progress(5, 0, 2);
  runner::on_apply_progress(120, 300, 2);
  runner::on_transform_progress(0, 0, "读取源文件...");
  runner::on_transform_progress(101, 1000, "第1/1份 SPU 101/1000");
  // Reaching the total is not what makes this printer speak: 1000/1000 prints, while 1234/1234
  // with the same label stays silent, as does 101/1000.
  runner::on_transform_progress(1000, 1000, "保存第1份...");
  runner::on_transform_progress(1234, 1234, "保存第1份...");
  runner::on_transform_progress(500, 0, "x");
  EXPECT_EQ(out.text(),
            "  导出中 250/1000\n"
            "  处理中 120/300 (失败 2)\n"
            "  保存第1份... 1000/1000\n");
}

TEST(RunnerPrinters, TemplateColumnsByColumnNumber) {
  transform::TemplateInfo info;
  info.cols = 8;
  // The entries are listed neither in column order nor by name, so the expected text can only come
  // from sorting on the column number: 1, 2, 3, 7. The 8 comes from cols and is independent of the
  // four mapped entries.
  info.col = {{"spu", 1}, {"sku", 3}, {"submit", 2}, {"name", 7}};
  EXPECT_EQ(runner::template_columns_line(info), "  模板: 8 列 (spu=1, submit=2, sku=3, name=7)");
  info.col.clear();
  EXPECT_EQ(runner::template_columns_line(info), "  模板: 8 列 ()");
}

// Letters, digits, hyphen and underscore survive, and each other character becomes one underscore.
// Dots are replaced too, so "../x" gives "___x" and no parent-directory step remains. Replacement
// counts characters, not UTF-8 bytes: "任务" is six bytes but yields two underscores. An empty id
// becomes "_", so the file name part is never empty.
TEST(RunnerPrinters, TaskIdsBecomeSafeFileNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"7301", "7301"}, {"tpl-88", "tpl-88"}, {"A_b-9", "A_b-9"}, {"", "_"},          {"../x", "___x"},
      {"a/b", "a_b"},   {"a\\b", "a_b"},     {"a b", "a_b"},     {"..", "__"},       {"x\ny", "x_y"},
      {"C:", "C_"},     {"任务", "__"},        {"回执/../", "______"}};
  for (const auto& [id, want] : cases) EXPECT_EQ(runner::file_token(id), want) << id;
}

TEST(RunnerEarlyStops, NoParametersOrNoActivityIdTouchNothing) {
  testkit::TempDir dir;
  CDPClient cdp(1);  // never attached: the run must stop before any call
  // A null document and an empty object both count as no parameters. Once any key is present the
  // complaint moves to activity_id, where absent, empty and null are treated alike.
  struct Case {
    Json params;
    const char* line;
  } cases[] = {
      {Json(), "❌ 没有参数 (没在「活动批量报名」弹窗里选活动?)\n"},
      {Json::object(), "❌ 没有参数 (没在「活动批量报名」弹窗里选活动?)\n"},
      {Json{{"activity_name", "x"}}, "❌ activity_id 空\n"},
      {Json{{"activity_id", ""}}, "❌ activity_id 空\n"},
      {Json{{"activity_id", nullptr}}, "❌ activity_id 空\n"},
  };
  for (const auto& c : cases) {
    // A fresh capture per case keeps one case's message out of the next comparison.
    CoutCapture out;
    EXPECT_FALSE(runner::run(cdp, dir.path(), c.params, "shop", "店").has_value());
    EXPECT_EQ(out.text(), c.line) << c.params.dump();
  }
  // Checked once after all five cases, so a file or folder left behind by any of them fails the
  // test.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// ---- refusal-reason summary ----

class RejectReasons : public ::testing::Test {
 protected:
  // Writes the given sheets to a real workbook, runs the printer on it and returns what was
  // printed. The path is the same on every call, so a second call within a test replaces the
  // earlier workbook.
  std::string summary_of(const Json& sheets) {
    auto path = dir_ / "export.xlsx";
    testing::write_book(path, Json{{"sheets", sheets}});
    CoutCapture out;
    runner::detail::_print_reject_reasons(path);
    return out.text();
  }
  static Json sheet(const std::string& name, Json rows) { return Json{{"name", name}, {"rows", rows}}; }
  // Puts the reason in the second column behind an id column, so the printer has to locate it by
  // its header. Reasons are Json rather than strings so that numbers and empty cells can be
  // written too.
  static Json reasons_sheet(const std::vector<Json>& reasons) {
    Json rows = Json::array({Json::array({"商品ID", "不可报名原因"})});
    for (const auto& r : reasons) rows.push_back(Json::array({"1", r}));
    return sheet("不可报名商品", rows);
  }
  testkit::TempDir dir_;
};

TEST_F(RejectReasons, CountsCollapsedReasonsMostFrequentFirst) {
  // Nine cells give seven counted products, because the blank and the null are dropped. Three
  // spellings of the first reason collapse into one after trimming and squeezing whitespace, the
  // ideographic space U+3000 becomes a plain space, and the number 404 is counted as text: 3 + 2 +
  // 1 + 1 = 7.
  std::vector<Json> rs = {"价格 太高", " 价格  太高 ", "库存不足", "价格\n太高", "库存不足", "类目\u3000不符", 404,
                          "   ", nullptr};
  // The reasons sheet comes second, so it must be picked by its name and not by position.
  std::string text = summary_of(Json::array({sheet("可报名商品", Json::array({Json::array({"x"})})),
                                             reasons_sheet(rs)}));
  EXPECT_EQ(text,
            "\n  报不了的商品共 7 个, 原因分布:\n"
            "        3 个  价格 太高\n"
            "        2 个  库存不足\n"
            "        1 个  类目 不符\n"
            "        1 个  404\n");
}

TEST_F(RejectReasons, EightShownAndTheRestCounted) {
  std::vector<Json> rs;
  // Reason 5 is added three times and the other eight once, which makes 11 products with 9
  // distinct reasons.
  for (int i = 1; i <= 9; ++i)
    for (int k = 0; k < (i == 5 ? 3 : 1); ++k) rs.push_back("原因" + std::to_string(i));
  // The lambda is called at once, so the lines are fixed before rs is shortened below. Output
  // starts with a newline, so lines[0] is empty; the heading, eight reasons and the closing line
  // bring the count to 11.
  auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(summary_of(Json::array({reasons_sheet(rs)})));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }();
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[1], "  报不了的商品共 11 个, 原因分布:");
  EXPECT_EQ(lines[2], "        3 个  原因5");
  EXPECT_EQ(lines[3], "        1 个  原因1");  // ties keep their first appearance
  EXPECT_EQ(lines[9], "        1 个  原因8");
  EXPECT_EQ(lines[10], "    ... 另有 1 种其他原因");

  // The last element is the only 原因9, so removing it drops a whole reason and not just one count.
  rs.pop_back();  // exactly 8 distinct: no closing line
  std::string text = summary_of(Json::array({reasons_sheet(rs)}));
  EXPECT_EQ(text.find("另有"), std::string::npos);
}

TEST_F(RejectReasons, CountsAreRightAlignedInFiveColumns) {
  Json rows = Json::array({Json::array({"不可报名原因"})});
  for (int i = 0; i < 7; ++i) rows.push_back(Json::array({"少"}));
  // Eight spaces before the digit are a four-space indent plus the padding of a one-digit count to
  // width five.
  EXPECT_NE(summary_of(Json::array({sheet("不可报名商品", rows)})).find("\n        7 个  少\n"), std::string::npos);
}

TEST_F(RejectReasons, HeaderRulesAndSheetPick) {
  // Blanks around the header are fine; the leftmost of two columns is read.
  std::string text = summary_of(Json::array(
      {sheet("说明", Json::array({Json::array({"x"})})),
       sheet("不可报名商品", Json::array({Json::array({" 不可报名原因 ", "不可报名原因"}), Json::array({"左", "右"})}))}));
  EXPECT_NE(text.find("1 个  左"), std::string::npos) << text;
  EXPECT_EQ(text.find("右"), std::string::npos);

  // No sheet by the prefix: the first sheet is used, and it lacks the column.
  text = summary_of(Json::array({sheet("别的", Json::array({Json::array({"商品ID", "不可报名原因说明", 0})}))}));
  EXPECT_EQ(text, "  ⚠ 「别的」页里没有'不可报名原因'列, 实际表头: ['商品ID', '不可报名原因说明', '']\n");

  // The column exists but holds no usable reason, which gives a different message from a missing
  // column.
  text = summary_of(Json::array({reasons_sheet({"  ", nullptr})}));
  EXPECT_EQ(text, "  「不可报名商品」页也是空的, 抖店没给任何明细\n");
}

TEST_F(RejectReasons, UnreadableFileIsOneLine) {
  CoutCapture out;
  runner::detail::_print_reject_reasons(dir_ / "missing.xlsx");
  // rfind with position 0 is a starts-with test; the rest of the line is left open because it
  // carries the error detail. The line count then proves that this detail stays on one line.
  EXPECT_EQ(out.text().rfind("  ⚠ 导出文件打不开: ", 0), 0u) << out.text();
  EXPECT_EQ(out.lines().size(), 1u);

  // A damaged sheet is a workbook that cannot be opened, not an error of the run.
  auto damaged = dir_ / "damaged.xlsx";
  testkit::build_fixture("malformed", damaged);
  CoutCapture out2;
  EXPECT_NO_THROW(runner::detail::_print_reject_reasons(damaged));
  EXPECT_EQ(out2.text().rfind("  ⚠ 导出文件打不开: ", 0), 0u) << out2.text();
  EXPECT_NE(out2.text().find("damaged.xlsx"), std::string::npos) << out2.text();
  EXPECT_EQ(out2.lines().size(), 1u);
}

}  // namespace
}  // namespace vantorel

namespace vantorel {
namespace {

TEST(RunParamsRecord, FallbacksForAbsentKeysAndKeyOrder) {
  RunParams p = Json::object().get<RunParams>();
  // Comparing the dumped text, not the values, also pins the key order and number form: the profit
  // share prints as 20 but the discount ratio as 1.0.
  EXPECT_EQ(Json(p).dump(),
            R"({"activity_id":"","activity_name":"?","scene":"","parent_name":"","play_type":"direct",)"
            R"("custom_lirun_ratio":20,"accept_full_coupon":false,"price_strategy":"topup","discount_ratio":1.0,)"
            R"("skip_outlier":false,"outlier_threshold":0.5,"skip_below_price_ratio":true,"price_ratio_threshold":0.6,)"
            R"("per_user_limit":5,"split_size":4000,"cleanup_temp":true})");
  Json given = Json(p);
  // This value is above 2^53, so a detour through a double would change its last digits.
  given["activity_id"] = 3600000000000000001LL;  // an id given as a number keeps its digits
  given["custom_lirun_ratio"] = 17.5;
  given["split_size"] = 200;
  given["scene"] = nullptr;  // null counts as absent
  RunParams q = given.get<RunParams>();
  EXPECT_EQ(q.activity_id, "3600000000000000001");
  EXPECT_EQ(Json(q)["custom_lirun_ratio"], 17.5);
  EXPECT_EQ(q.split_size, 200);
  EXPECT_EQ(q.scene, "");
  // A flag given as null is not set: only an absent flag takes its fallback.
  RunParams f = Json{{"skip_below_price_ratio", nullptr}, {"cleanup_temp", nullptr}}.get<RunParams>();
  EXPECT_FALSE(f.skip_below_price_ratio);
  EXPECT_FALSE(f.cleanup_temp);
  EXPECT_FALSE(f.accept_full_coupon);
  // A value of the wrong type throws instead of quietly taking the fallback.
  EXPECT_THROW(Json({{"per_user_limit", "five"}}).get<RunParams>(), std::exception);
}

// The dialog returns Json(RunParams) and the run logs what it was given: the
// record's keys, their order and the kinds of its numbers are what readers of
// the run logs see.
TEST(RunParamsRecord, TheRecordTheDialogReturnsKeepsKeysOrderAndNumberKinds) {
  // Builds a record from the struct's own defaults plus four fixed values, applies the case's
  // change and dumps it. The first case changes nothing, so it pins those defaults.
  auto record = [](auto change) {
    RunParams p;
    p.activity_id = "A1";
    p.activity_name = "活动A1";
    p.parent_name = "大促";
    p.discount_ratio = 0.95;
    change(p);
    return Json(p).dump();
  };
  const std::string head = R"({"activity_id":"A1","activity_name":"活动A1","scene":"","parent_name":"大促",)";
  // A want that starts with a brace is a complete record; otherwise it is a fragment to be found
  // in the output. The fragments for whole shares end in a comma, so "15," cannot match "15.0,".
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"as the dialog opens", record([](RunParams&) {}),
       head + R"("play_type":"direct","custom_lirun_ratio":20,"accept_full_coupon":false,"price_strategy":"topup",)"
              R"("discount_ratio":0.95,"skip_outlier":false,"outlier_threshold":0.5,"skip_below_price_ratio":true,)"
              R"("price_ratio_threshold":0.6,"per_user_limit":5,"split_size":4000,"cleanup_temp":true})"},
      {"every value changed",
       record([](RunParams& p) {
         p.scene = "直播";
         p.play_type = "reduce";
         p.custom_lirun_ratio = 20.5;
         p.accept_full_coupon = true;
         p.price_strategy = "discount";
         p.discount_ratio = 1;  // a ratio stays a float
         p.skip_outlier = true;
         p.outlier_threshold = 0.1;
         p.skip_below_price_ratio = false;
         p.price_ratio_threshold = 1;
         // A negative limit and a zero split size pass through unchanged: conversion does not
         // clamp or reject them.
         p.per_user_limit = -3;
         p.split_size = 0;
         p.cleanup_temp = false;
       }),
       R"({"activity_id":"A1","activity_name":"活动A1","scene":"直播","parent_name":"大促",)"
       R"("play_type":"reduce","custom_lirun_ratio":20.5,"accept_full_coupon":true,"price_strategy":"discount",)"
       R"("discount_ratio":1.0,"skip_outlier":true,"outlier_threshold":0.1,"skip_below_price_ratio":false,)"
       R"("price_ratio_threshold":1.0,"per_user_limit":-3,"split_size":0,"cleanup_temp":false})"},
      // A whole profit share is an integer, far beyond 2^53 too.
      {"whole share", record([](RunParams& p) { p.custom_lirun_ratio = 15.0; }), "\"custom_lirun_ratio\":15,"},
      {"huge whole share", record([](RunParams& p) { p.custom_lirun_ratio = 1e16; }),
       "\"custom_lirun_ratio\":10000000000000000,"},
      {"negative fraction", record([](RunParams& p) { p.custom_lirun_ratio = -0.5; }), "\"custom_lirun_ratio\":-0.5,"},
  };
  // Each case is checked twice, first against its expected text and then by parsing and dumping
  // again, which must reproduce the text exactly.
  for (const auto& c : cases) {
    if (c.want.front() == '{')
      EXPECT_EQ(c.got, c.want) << c.name;
    else
      EXPECT_NE(c.got.find(c.want), std::string::npos) << c.name << ": " << c.got;
    // What the run reads back is the record it was given.
    EXPECT_EQ(Json(Json::parse(c.got).get<RunParams>()).dump(), c.got) << c.name;
  }
}

}  // namespace
}  // namespace vantorel
