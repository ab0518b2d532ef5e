// One batch application from the Windows build: its DevTools client, HTTP
// client, workbook layer and run, under Wine, against Debian's Chromium and
// the fake back office, both started here on the Linux side.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sys/wait.h>

#include "features/activity_apply/fake_activity_browser.h"
#include "platform/platform.h"
#include "support/xlsx_testkit.h"
#include "util/text_form.h"
#include "windows/wine.h"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;

// A missing folder gives an empty list, so the comparison fails with readable output instead of an
// exception. Sorting is needed because directory_iterator promises no order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(platform::path_to_utf8(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

class WindowsRoad : public ActivityBrowserTest {};

TEST_F(WindowsRoad, ABatchApplicationRunsFromTheWindowsBuild) {
  testkit::TempDir dir;
  // Three products with a split_size of 2 make two uploads, of 2 and 1 rows. The totals in the two
  // upload replies, the printed summary and rows_per_part all follow from this, so change them
  // together.
  write_book(dir / "export.xlsx", export_book(3));
  write_book(dir / "template.xlsx", template_book());
  write_book(dir / "receipt.xlsx",
             Json{{"sheets", Json::array({Json{{"name", "结果"}, {"rows", Json::array({Json::array({"ok"})})}}})}});
  api_->serve("export.xlsx", dir / "export.xlsx");
  api_->serve("template.xlsx", dir / "template.xlsx");
  api_->serve("receipt_9001.xlsx", dir / "receipt.xlsx");
  api_->serve("receipt_9002.xlsx", dir / "receipt.xlsx");
  api_->set_export(7301, finishes_after(1, "export.xlsx"));
  api_->set_template("tpl-88", finishes_after(1, "template.xlsx"));
  api_->add_upload(upload_ok(9001, finishes_after(1, "receipt_9001.xlsx", {{"total", 2}, {"failed_count", 0}})));
  api_->add_upload(upload_ok(9002, finishes_after(0, "receipt_9002.xlsx", {{"total", 1}, {"failed_count", 0}})));
  cdp_->close();  // the Windows program brings its own client

  // The Chinese folder name takes a non-ASCII path through the job file and into the Windows
  // program's file calls.
  const fs::path run_dir = dir.path() / platform::path_from_utf8("店铺A");
  // Three of these values are visible in the checks below: split_size in the number of uploads,
  // price_strategy in column 6 and per_user_limit in column 7.
  const Json params = {{"activity_id", "ACT-1"}, {"activity_name", "测试活动"}, {"scene", "新品"},
                       {"parent_name", "大促"},   {"play_type", "direct"},       {"custom_lirun_ratio", 20},
                       {"accept_full_coupon", false}, {"price_strategy", "topup"}, {"discount_ratio", 0.95},
                       {"skip_outlier", false},   {"outlier_threshold", 0.5},    {"skip_below_price_ratio", true},
                       {"price_ratio_threshold", 0.6}, {"per_user_limit", 5},    {"split_size", 2},
                       {"cleanup_temp", true}};
  // Paths are given in Wine's form because the Windows program opens them; the port needs no
  // change, as Chromium is reached over the network.
  const Json job = {{"port", browser_->port()}, {"keyword", fake_->keyword()},
                    {"run_dir", wine::windows_path(run_dir)}, {"params", params}, {"shop", "shop-1"}};
  std::ofstream(dir / "job.json", std::ios::binary) << job.dump();

  // Exit code 1 means the run gave no results and 3 an exception, whose text is in the output as
  // an ERROR line.
  const wine::Result r = wine::run({wine::windows_build() / "bin" / "windows_road.exe",
                                    fs::path(wine::windows_path(dir / "job.json"))});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  for (const char* want : {"[1/5] 触发导出商品...", "  ✅ 商品导出: ", "[3/5] 本地映射 (顶格 / 跳亏损 / 拆分)...",
                           "  ⚠ SPU 超 2, 自动拆 2 份:", "  ✅ 上传成功 task_id=9001, 等抖店处理...",
                           "  ✅ 第2份完成: total=1, failed=0, 成功=1", "📊 总计: 提交 3 SPU | 成功 3 | 失败 0"}) {
    EXPECT_NE(r.output.find(want), std::string::npos) << want << "\n--- output ---\n" << r.output;
  }
  // The last match is taken because the program prints this line after the run's own lines.
  const size_t at = r.output.rfind("RESULTS ");
  ASSERT_NE(at, std::string::npos) << r.output;
  // The 8 is the length of "RESULTS ". With the marker at 100 and the newline at 150, the JSON is
  // the 42 characters from 108; a carriage return left at its end is whitespace to the parser.
  const Json results = Json::parse(r.output.substr(at + 8, r.output.find('\n', at) - at - 8));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["task_id"], 9001);
  EXPECT_EQ(results[1]["total"], 1);

  // What the Windows program left on disk, seen from Linux.
  const fs::path excel = run_dir / "activity_apply" / "excel";
  // The whole list is compared, so an export or template workbook left in this folder fails the
  // test too.
  EXPECT_EQ(names_in(excel), (std::vector<std::string>{"回执_9001.xlsx", "回执_9002.xlsx"}));
  EXPECT_EQ(names_in(run_dir / "activity_apply" / "logs").size(), 1u);

  // The sheets the platform received, opened by an independent reader.
  const auto files = api_->uploaded();
  // Has to stop the test on a mismatch, since the loop uses i as an index into the two entries of
  // rows_per_part.
  ASSERT_EQ(files.size(), 2u);
  const size_t rows_per_part[] = {2, 1};
  int product = 1;
  for (size_t i = 0; i < files.size(); ++i) {
    const fs::path at_path = dir / ("up" + std::to_string(i) + ".xlsx");
    std::ofstream(at_path, std::ios::binary) << files[i].content;
    const Json rows = Json::parse(testkit::openpyxl_dump(at_path))["cells"]["报名模板"];
    // One more than the products, for the heading row that the inner loop skips by starting at 1.
    ASSERT_EQ(rows.size(), rows_per_part[i] + 1) << rows.dump();
    // The product number runs on across files: the first holds 1 and 2, ending in 1001 and 1002,
    // and the second holds 3, ending in 1003. This checks that the split keeps order and neither
    // drops nor repeats a product.
    for (size_t row = 1; row < rows.size(); ++row, ++product) {
      // text_form gives the same digits whether the cell holds the id as a string or as an
      // integer.
      EXPECT_EQ(text_form(rows[row][0]), "36000000000" + std::to_string(1000 + product));
      EXPECT_EQ(rows[row][6], 80);  // topup: the check price
      EXPECT_EQ(rows[row][7], 5);
    }
  }
}

}  // namespace
}  // namespace vantorel::testing
