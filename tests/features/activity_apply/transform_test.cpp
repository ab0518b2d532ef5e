// The application sheet transform: rounding, guards, the first refused SKU,
// splitting, column rules, progress, errors, and the written sheet as an
// independent reader (openpyxl) sees it.
#include "features/activity_apply/transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "platform/platform.h"
#include "support/xlsx_testkit.h"
#include "util/errors.h"

namespace vantorel::transform {
namespace {

using testkit::TempDir;
using xlsx::Value;
using xlsx::Workbook;
namespace fs = std::filesystem;

Value T(const char* s) { return Value(std::string(s)); }
Value N(double d) { return Value(d); }
Value I(long long i) { return Value(i); }
const Value none;

const std::vector<std::string> kExportHeaders = {"商品ID", "商品名称", "SKU ID", "SKU规格", "原价",
                                                 "可报名库存", "建议价(元)", "活动校验价(元)"};
// The tests index written rows by this order, counted from 0: 4 is the check price, 5 the original
// price, 6 the submitted price, 7 the limit per user, 8 the profit share and 9 the coupon answer.
const std::vector<std::string> kTemplateHeaders = {"商品ID", "商品名称", "SKUID", "SKU规格", "校验价", "原价",
                                                   "提报价", "每人限购", "商家自定义让利比例(%)", "是否接受全资券"};

// One export row: product, SKU, original price, check price.
std::vector<Value> sku(Value spu, Value sku_id, Value price, Value check) {
  return {spu, T("商品"), sku_id, T("默认"), price, I(10), none, check};
}

// Headers go to row 1 and data starts at row 2. An empty header or a blank value sets no cell at
// all, which lets a test build a sheet with gaps.
void write_sheet(Workbook& wb, const std::string& name, const std::vector<std::string>& headers,
                 const std::vector<std::vector<Value>>& rows) {
  auto& ws = wb.sheet(name);
  for (size_t c = 0; c < headers.size(); ++c)
    if (!headers[c].empty()) ws.set(1, static_cast<int>(c + 1), headers[c]);
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c = 0; c < rows[r].size(); ++c)
      if (xlsx::has_value(rows[r][c])) ws.set(static_cast<int>(r + 2), static_cast<int>(c + 1), rows[r][c]);
}

// The file name is fixed, so a second call with the same directory saves to the same path. It
// differs from the template's name, so both helpers can be arguments of one transform call.
fs::path make_export(const TempDir& dir, const std::vector<std::vector<Value>>& rows,
                        const std::vector<std::string>& headers = kExportHeaders) {
  auto wb = Workbook::create({"可报名商品", "不可报名商品"});
  write_sheet(wb, "可报名商品", headers, rows);
  auto p = dir / "export.xlsx";
  wb.save(p);
  return p;
}

// Instructions first, then the application sheet with two sample rows.
fs::path make_template(const TempDir& dir, const std::vector<std::string>& headers = kTemplateHeaders) {
  // The samples sit in rows 2 and 3, where output rows go: one left behind would break the row
  // counts and comparisons made through sheet_rows.
  auto wb = Workbook::create({"填写说明", "报名模板"});
  wb.sheet("填写说明").set(1, 1, std::string("说明"));
  std::vector<std::vector<Value>> samples = {{T("样例1")}, {T("样例2"), T("x"), T("y")}};
  write_sheet(wb, "报名模板", headers, samples);
  auto p = dir / "tpl.xlsx";
  wb.save(p);
  return p;
}

// Products P1..Pn with one SKU each that passes every guard.
std::vector<std::vector<Value>> products(int n) {
  std::vector<std::vector<Value>> rows;
  // 15 of 20 is 0.75, above the default price bound of 0.6. The SKU ID equals the product's
  // number, so a test can tell from a row's content where it belongs.
  for (int i = 1; i <= n; ++i) rows.push_back(sku(T(("P" + std::to_string(i)).c_str()), I(i), N(20), N(15)));
  return rows;
}

std::vector<std::vector<Value>> sheet_rows(const fs::path& path) {
  auto wb = Workbook::open(path);
  auto& ws = wb.sheet("报名模板");
  std::vector<std::vector<Value>> out;
  for (int r = 2; r <= ws.max_row(); ++r) out.push_back(ws.row_values(r));
  return out;
}

// ------------------------------------------------------------ rounding, numbers

TEST(TransformRules, Round2IsNearestOfTheExactDoubleTiesToEven) {
  struct Case {
    double check, ratio, want;
  } cases[] = {
      {15.5, 0.95, 14.72},  // product lies just below 14.725
      {13.9, 0.95, 13.21},  // just above 13.205
      {2.25, 0.5, 1.12},    // exact tie, to even
      {4.5, 0.75, 3.38},    // exact tie, to even
      {0.125, 1.0, 0.12},   {0.375, 1.0, 0.38}, {1.005, 1.0, 1.0},  // 1.005 is stored below
      {99.99, 0.9, 89.99},  {100, 1.0, 100.0},  {-2.25, 0.5, -1.12},
  };
  // Compared for equality, not nearness: the result must be the very double that the decimal
  // literal gives. For 4.5 x 0.75 the product is exactly 3.375, halfway between 3.37 and 3.38, and
  // the even last digit picks 3.38.
  for (const auto& c : cases) EXPECT_EQ(round2(c.check * c.ratio), c.want) << c.check << " x " << c.ratio;
}

// Nearest 2-place decimal of the exact double, ties to even; checked against an
// independent rounding (python3's round(x, 2)) on many products.
TEST(TransformRules, Round2AgreesWithPython) {
  // repr prints enough digits to read back the same double, so both sides multiply identical
  // inputs. The fixed seed repeats the same draws on the next run.
  const char* script = R"PY(
import random
random.seed(11)
for _ in range(3000):
    c = round(random.uniform(0, 2000), random.choice([0, 1, 2, 3]))
    r = random.choice([0.5, 0.75, 0.8, 0.85, 0.88, 0.9, 0.95, 0.99, round(random.uniform(0.1, 1), 2)])
    print(repr(c), repr(r), repr(round(c * r, 2)))
)PY";
  std::istringstream lines(testkit::run_python(script));
  int n = 0;
  double c, r, want;
  // Stops at the first line that does not read as three numbers, so the count after the loop is
  // what catches output that is empty or cut short.
  while (lines >> c >> r >> want) {
    ASSERT_EQ(round2(c * r), want) << c << " x " << r;
    ++n;
  }
  EXPECT_EQ(n, 3000);
}

// An empty want means the value must be refused. Text has to be a number from end to end once
// outer white space is gone, so a unit or a thousands comma refuses it. 1e999 overflows and is
// refused, while 1e-999 underflows to 0 and is accepted.
TEST(TransformRules, ReadsAsANumber) {
  struct Case {
    Value v;
    std::optional<double> want;
  } cases[] = {
      {I(12), 12.0},        {N(9.9), 9.9},          {T("12"), 12.0},          {T(" 12.50 "), 12.5},
      {T("-3e2"), -300.0},  {T("+.5"), 0.5},        {T("5."), 5.0},           {T("1E-2"), 0.01},
      {T("-"), {}},         {T("12元"), {}},        {T(""), {}},              {T("  "), {}},
      {T("1e"), {}},        {T("."), {}},           {T("inf"), {}},           {T("nan"), {}},
      {T("1_000"), {}},     {T("1,000"), {}},       {Value(true), {}},        {none, {}},
      // Unicode white space around a number; values that are not finite are no numbers.
      {T("\u300080\u00a0"), 80.0}, {T("\u2009 7.5\u202f"), 7.5}, {T("\u3000"), {}},
      {T("1e999"), {}},     {T("-1e999"), {}},      {T("1e-999"), 0.0},
      {N(HUGE_VAL), {}},    {N(std::nan("")), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_number(c.v), c.want) << xlsx::text_form(c.v);
}

// ------------------------------------------------------------ guards

struct GuardCase {
  const char* name;
  std::vector<std::vector<Value>> rows;  // one product
  RunParams opts;
  // The first four expected figures count SKUs and the last two count products. As each case holds
  // one product, the last two are 0 or 1, and they are never both 1, because the first refused SKU
  // alone gives the product's reason.
  long long written, no_check, outlier, ratio, spu_loss, spu_no_check;
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class TransformGuards : public ::testing::TestWithParam<GuardCase> {};

// Ties the counters to the output by counting rows in the written sheet: a refused SKU must leave
// no row from its product, even where its siblings passed.
TEST_P(TransformGuards, CountsAndWrites) {
  const auto& c = GetParam();
  TempDir dir;
  auto r = transform(make_export(dir, c.rows), make_template(dir), dir / "out.xlsx", c.opts);
  EXPECT_EQ(r.written, c.written);
  EXPECT_EQ(r.with_check, r.written);
  EXPECT_EQ(r.no_check, c.no_check);
  EXPECT_EQ(r.skipped_outlier, c.outlier);
  EXPECT_EQ(r.skipped_price_ratio, c.ratio);
  EXPECT_EQ(r.skipped_spu_loss, c.spu_loss);
  EXPECT_EQ(r.skipped_spu_no_check, c.spu_no_check);
  EXPECT_EQ(static_cast<long long>(sheet_rows(dir / "out.xlsx").size()), c.written);
}

// Switches the price guard off because it is on by default. The cases run with this give an
// original price of 0, so the check prices alone decide.
RunParams median_only() {
  RunParams o;
  o.skip_outlier = true;
  o.skip_below_price_ratio = false;
  return o;
}
RunParams both_guards() {
  RunParams o;
  o.skip_outlier = true;
  return o;
}
// Leaves skip_outlier at its default, and the median_unset case needs that to be off: its 1
// against a median of 100 must still be written.
RunParams no_guards() {
  RunParams o;
  o.skip_below_price_ratio = false;
  return o;
}

// Both bounds are inclusive: 60 of 100 passes the 0.6 price bound and 59.99 does not; 50 passes
// against half a median of 100. In the cases no_check_first and loss_first the blank and the 10
// are both refused and both counted, and row order picks the product's reason: no check if the
// blank comes first, a loss if the 10 does. A SKU below both bounds is counted as an outlier
// alone. An original price or a median that is not above zero turns its guard off.
INSTANTIATE_TEST_SUITE_P(
    Table, TransformGuards,
    ::testing::Values(
        GuardCase{"ratio_bound_accepted", {sku(T("A"), I(1), N(100), N(60))}, {}, 1, 0, 0, 0, 0, 0},
        GuardCase{"ratio_below_refused", {sku(T("A"), I(1), N(100), N(59.99))}, {}, 0, 0, 0, 1, 1, 0},
        GuardCase{"price_zero_guard_off", {sku(T("A"), I(1), N(0), N(1))}, {}, 1, 0, 0, 0, 0, 0},
        GuardCase{"price_negative_guard_off", {sku(T("A"), I(1), N(-5), N(1))}, {}, 1, 0, 0, 0, 0, 0},
        GuardCase{"ratio_guard_unset", {sku(T("A"), I(1), N(100), N(1))}, no_guards(), 1, 0, 0, 0, 0, 0},
        GuardCase{"no_check_first",
                  {sku(T("A"), I(1), N(0), none), sku(T("A"), I(2), N(0), N(10)), sku(T("A"), I(3), N(0), N(100)),
                   sku(T("A"), I(4), N(0), N(100))},
                  median_only(), 0, 1, 1, 0, 0, 1},
        GuardCase{"loss_first",
                  {sku(T("A"), I(1), N(0), N(10)), sku(T("A"), I(2), N(0), none), sku(T("A"), I(3), N(0), N(100)),
                   sku(T("A"), I(4), N(0), N(100))},
                  median_only(), 0, 1, 1, 0, 1, 0},
        GuardCase{"median_bound_accepted",
                  {sku(T("A"), I(1), N(0), N(50)), sku(T("A"), I(2), N(0), N(100)), sku(T("A"), I(3), N(0), N(100))},
                  median_only(), 3, 0, 0, 0, 0, 0},
        GuardCase{"median_even_count_is_mean",  // median (40+100)/2 = 70, 34.99 < 35
                  {sku(T("A"), I(1), N(0), N(34.99)), sku(T("A"), I(2), N(0), N(40)), sku(T("A"), I(3), N(0), N(100)),
                   sku(T("A"), I(4), N(0), N(200))},
                  median_only(), 0, 0, 1, 0, 1, 0},
        GuardCase{"median_zero_guard_off",
                  {sku(T("A"), I(1), N(0), N(0)), sku(T("A"), I(2), N(0), N(-1)), sku(T("A"), I(3), N(0), N(0))},
                  median_only(), 3, 0, 0, 0, 0, 0},
        GuardCase{"median_unset",
                  {sku(T("A"), I(1), N(0), N(1)), sku(T("A"), I(2), N(0), N(100)), sku(T("A"), I(3), N(0), N(100))},
                  no_guards(), 3, 0, 0, 0, 0, 0},
        GuardCase{"below_both_counts_outlier_only",
                  {sku(T("A"), I(1), N(100), N(10)), sku(T("A"), I(2), N(100), N(100)),
                   sku(T("A"), I(3), N(100), N(100))},
                  both_guards(), 0, 0, 1, 0, 1, 0},
        GuardCase{"one_refused_drops_product",
                  {sku(T("A"), I(1), N(100), N(70)), sku(T("A"), I(2), N(100), N(10)),
                   sku(T("A"), I(3), N(100), N(80))},
                  {}, 0, 0, 0, 1, 1, 0},
        GuardCase{"every_refused_sku_counted",
                  {sku(T("A"), I(1), N(100), N(10)), sku(T("A"), I(2), N(100), T("-")),
                   sku(T("A"), I(3), N(100), N(20))},
                  {}, 0, 1, 0, 2, 1, 0},
        GuardCase{"check_as_text", {sku(T("A"), I(1), T("100"), T(" 80.5 "))}, {}, 1, 0, 0, 0, 0, 0},
        GuardCase{"check_dash_is_no_check", {sku(T("A"), I(1), N(100), T("-"))}, {}, 0, 1, 0, 0, 0, 1}),
    [](const auto& p) { return std::string(p.param.name); });

// ------------------------------------------------------------ splitting

struct SplitCase {
  const char* name;
  int products;
  // Counts products, not rows, so one product's SKUs stay in one part. Zero or less asks for a
  // single part of any length.
  long long split_size;
  std::vector<std::string> files;  // file names, in part order
  std::vector<size_t> rows;        // data rows per part
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class TransformSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(TransformSplit, PartsAndNames) {
  const auto& c = GetParam();
  TempDir dir;
  // Chinese names go through the UTF-8 path helpers: a plain string is not
  // UTF-8 to std::filesystem on Windows.
  auto out = dir / "excel" / platform::path_from_utf8("报名表_20250101_120000.xlsx");
  RunParams o;
  o.split_size = c.split_size;
  // The test itself has not made the excel folder, so transform must create it for the save to
  // work.
  auto r = transform(make_export(dir, products(c.products)), make_template(dir), out, o);
  ASSERT_EQ(r.out_paths.size(), c.files.size());
  EXPECT_EQ(r.split_count, static_cast<long long>(c.files.size()));
  EXPECT_EQ(r.spu_count, c.products);
  for (size_t i = 0; i < c.files.size(); ++i) {
    EXPECT_EQ(r.out_paths[i], dir / "excel" / platform::path_from_utf8(c.files[i]));
    ASSERT_TRUE(fs::exists(r.out_paths[i])) << platform::path_to_utf8(r.out_paths[i]);  // they exist
    EXPECT_EQ(sheet_rows(r.out_paths[i]).size(), c.rows[i]);
  }
  // Counts the files in the folder as well, so a temporary file left behind or a part missing from
  // out_paths fails the case.
  size_t on_disk = 0;
  for (const auto& e : fs::directory_iterator(dir / "excel")) on_disk += e.is_regular_file();
  EXPECT_EQ(on_disk, c.files.size());
}

// The number suffix appears with two parts or more: 3 products at size 3 fill one file under the
// plain name, and a fourth product gives both files a suffix. 5 products at size 2 give 2, 2 and 1
// rows.
INSTANTIATE_TEST_SUITE_P(
    Table, TransformSplit,
    ::testing::Values(
        SplitCase{"exactly_split_size", 3, 3, {"报名表_20250101_120000.xlsx"}, {3}},
        SplitCase{"one_more", 4, 3, {"报名表_20250101_120000_第1份.xlsx", "报名表_20250101_120000_第2份.xlsx"}, {3, 1}},
        SplitCase{"three_parts", 5, 2,
                  {"报名表_20250101_120000_第1份.xlsx", "报名表_20250101_120000_第2份.xlsx",
                   "报名表_20250101_120000_第3份.xlsx"},
                  {2, 2, 1}},
        SplitCase{"zero_is_one_part", 5, 0, {"报名表_20250101_120000.xlsx"}, {5}},
        SplitCase{"negative_is_one_part", 5, -1, {"报名表_20250101_120000.xlsx"}, {5}},
        // No data rows: one header-only file, so the path listed exists.
        SplitCase{"no_rows", 0, 4000, {"报名表_20250101_120000.xlsx"}, {0}},
        SplitCase{"no_rows_one_part", 0, 0, {"报名表_20250101_120000.xlsx"}, {0}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(TransformSplit, NoDataRowsCountsNothing) {
  TempDir dir;
  auto r = transform(make_export(dir, {}), make_template(dir), dir / "out.xlsx");
  EXPECT_EQ(r.total_sku, 0);
  EXPECT_EQ(r.spu_count, 0);
  EXPECT_EQ(r.written, 0);
  EXPECT_EQ(r.out_paths, std::vector<fs::path>{dir / "out.xlsx"});
}

// Parts longer than the rows a part holds in memory at once (their rows are
// compressed as they are written): every row in place, in one part and split.
TEST(TransformSplit, LongPartsKeepEveryRow) {
  TempDir dir;
  const int n = 20000;
  auto src = make_export(dir, products(n));
  auto tpl = make_template(dir);
  for (long long split : {0LL, 12000LL}) {
    RunParams o;
    o.split_size = split;
    auto out = dir / ("out" + std::to_string(split)) / platform::path_from_utf8("报名表.xlsx");
    auto r = transform(src, tpl, out, o);
    EXPECT_EQ(r.written, n);
    std::vector<std::vector<Value>> all;
    for (const auto& p : r.out_paths)
      for (auto& row : sheet_rows(p)) all.push_back(std::move(row));
    ASSERT_EQ(all.size(), static_cast<size_t>(n)) << split;
    // Spot checks instead of comparing 20000 rows. When split, 11999 is the last row of the first
    // part and 12000 the first row of the second. Index i holds product number i + 1 because
    // products() numbers from 1.
    for (int i : {0, 8190, 8191, 8192, 11999, 12000, n - 1}) {
      EXPECT_EQ(all[static_cast<size_t>(i)][0], T(("P" + std::to_string(i + 1)).c_str())) << split << " " << i;
      EXPECT_EQ(all[static_cast<size_t>(i)][2], I(i + 1)) << split << " " << i;
      EXPECT_EQ(all[static_cast<size_t>(i)][6], N(15)) << split << " " << i;
    }
  }
}

// ------------------------------------------------------------ columns

TEST(TransformColumns, SourceColumnRules) {
  // Source positions count from 0. 商品id is passed over for 商品ID, and 原价 with a trailing space or a
  // unit is passed over for the plain one at 4. Three headers contain 校验价; the one at 6 goes to
  // suggest, and the last, at 7, wins over the one at 5. The blank header at 8 matches nothing but
  // still takes up a position.
  auto wb = Workbook::create({"可报名商品"});
  write_sheet(wb, "可报名商品",
              {"商品id", "商品ID", "原价 ", "原价(元)", "原价", "活动校验价", "建议价/校验价", "最终校验价", "",
               "让利比例", "SKU ID", "SKU规格", "商品名称", "可报名库存"},
              {});
  auto m = detect_source_cols(wb.first());
  SourceColumnMap want = {{"spu", 1},   {"price", 4}, {"check", 7}, {"suggest", 6}, {"lirun", 9},
                          {"sku", 10},  {"variant", 11}, {"name", 12}, {"stock", 13}};
  EXPECT_EQ(m, want);
}

TEST(TransformColumns, TemplateColumnRules) {
  // Template positions count from 1, unlike the source map, and here the leftmost match wins, so a
  // second 商品ID or 提报价 stays unmapped. A column serves one key: 校验价/原价 goes to check and price
  // takes the next column, and a 商家自定义让利比例 column is custom_lirun, leaving lirun to another.
  // Letter case in the ID headers is ignored.
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::map<std::string, int> col;
  } cases[] = {
      {"custom_lirun_then_lirun",
       {"商品ID", "SKUID", "提报价", "商家自定义让利比例", "让利金额"},
       {{"spu", 1}, {"sku", 2}, {"submit", 3}, {"custom_lirun", 4}, {"lirun", 5}}},
      {"lirun_only", {"商品ID", "SKUID", "提报价", "让利比例"}, {{"spu", 1}, {"sku", 2}, {"submit", 3}, {"lirun", 4}}},
      {"mixed_case_skuid", {"商品Id", "SkuId", "提报价(元)"}, {{"spu", 1}, {"sku", 2}, {"submit", 3}}},
      {"check_before_price",
       {"校验价/原价", "原价", "商品ID", "SKUID", "提报价"},
       {{"check", 1}, {"price", 2}, {"spu", 3}, {"sku", 4}, {"submit", 5}}},
      {"leftmost_free_column",
       {"商品ID", "商品ID", "SKUID", "提报价", "提报价", "SKU规格", "规格"},
       {{"spu", 1}, {"sku", 3}, {"submit", 4}, {"variant", 6}}},
      {"quan_limit_name",
       {"是否接受全资券", "每人限购", "商品名称", "商品ID", "SKUID", "提报价", "建议价"},
       {{"quan", 1}, {"limit", 2}, {"name", 3}, {"spu", 4}, {"sku", 5}, {"submit", 6}, {"suggest", 7}}},
  };
  for (const auto& c : cases) {
    auto wb = Workbook::create({"报名模板"});
    write_sheet(wb, "报名模板", c.headers, {});
    auto info = detect_template_type(wb.first());
    EXPECT_EQ(info.col, c.col) << c.name;
    EXPECT_EQ(info.cols, static_cast<int>(c.headers.size())) << c.name;
    EXPECT_EQ(info.headers, c.headers) << c.name;
  }
}

TEST(TransformColumns, RequiredColumnsErrorText) {
  struct Case {
    std::vector<std::string> headers;
    const char* message;
  } cases[] = {
      {{"商品ID", "SKU ID", "价格"}, "模板表头认不出必需列 ['sku', 'submit'], 实际表头: 商品ID | SKU ID | 价格"},
      {{}, "模板表头认不出必需列 ['spu', 'sku', 'submit'], 实际表头: "},
      {{"商品ID\n(必填)", "", "一二三四五六七八九十一二三四五六七八九十一二三四五六", "SKUID\r\n说明", "x\u2028y"},
       "模板表头认不出必需列 ['submit'], 实际表头: 商品ID |  | 一二三四五六七八九十一二三四五六七八九十一二三四 | SKUID | x"},
  };
  for (const auto& c : cases) {
    auto wb = Workbook::create({"报名模板"});
    write_sheet(wb, "报名模板", c.headers, {});
    try {
      detect_template_type(wb.first());
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(TransformColumns, PickSheet) {
  // The first sheet in workbook order whose name begins with the prefix wins; a prefix found later
  // in the name does not count, and with no match the first sheet is used.
  struct Case {
    std::vector<std::string> sheets;
    int active;
    const char* want;
  } cases[] = {
      {{"填写说明", "报名模板"}, 0, "报名模板"},
      {{"说明", "其他"}, 1, "说明"},  // no match: first sheet, not the active one
      {{"报名模板A", "报名模板B"}, 1, "报名模板A"},
      {{"我的报名模板", "x"}, 0, "我的报名模板"},  // prefix not at the start: first sheet
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto wb = Workbook::create(c.sheets);
    auto got = detail::_pick_sheet(wb, "报名模").name();
    EXPECT_EQ(got, c.want);
  }
  // Letter case counts for the prefix: abc is the first sheet and would also be the fallback, so
  // getting ABCdef shows a real match.
  auto wb = Workbook::create({"abc", "ABCdef"});
  EXPECT_EQ(detail::_pick_sheet(wb, "ABC").name(), "ABCdef");
}

// ------------------------------------------------------------ row values

TEST(TransformWrite, RowsCarryTheRightValues) {
  TempDir dir;
  // The output groups rows by product in order of first appearance, so the third row moves up
  // beside the first. IDs keep their kind, text or number, while prices given as text are written
  // as numbers.
  std::vector<std::vector<Value>> rows = {
      {T("P1"), T("商品一"), T("1001"), T("红"), N(20), I(5), none, N(15.5)},
      {I(2002), T("商品二"), I(2001), none, T("20"), I(5), none, T("13.9")},
      {T("P1"), T("商品一"), T("1002"), T("蓝"), N(20), I(5), none, N(12)},  // apart from its product
  };
  RunParams o;
  o.price_strategy = "discount";
  o.discount_ratio = 0.95;
  // Zero is a value to write: the limit column must show 0, not a blank.
  o.per_user_limit = 0;
  o.play_type = "reduce";
  o.custom_lirun_ratio = 15;
  o.accept_full_coupon = true;
  auto out = dir / "out.xlsx";
  auto r = transform(make_export(dir, rows), make_template(dir), out, o);
  EXPECT_EQ(r.total_sku, 3);
  EXPECT_EQ(r.spu_count, 2);
  EXPECT_EQ(r.written, 3);
  EXPECT_EQ(r.tpl_info.cols, 10);
  auto got = sheet_rows(out);
  std::vector<std::vector<Value>> want = {
      {T("P1"), T("商品一"), T("1001"), T("红"), N(15.5), N(20), N(14.72), I(0), N(15), T("是")},
      {T("P1"), T("商品一"), T("1002"), T("蓝"), N(12), N(20), N(11.4), I(0), N(15), T("是")},
      {I(2002), T("商品二"), I(2001), none, N(13.9), N(20), N(13.21), I(0), N(15), T("是")},
  };
  EXPECT_EQ(got, want);
}

TEST(TransformWrite, DirectPlayLeavesProfitShareEmptyAndStrategyIsExact) {
  TempDir dir;
  RunParams o;
  o.price_strategy = "Discount";  // not "discount": the check price itself
  // Would halve the 15 to 7.5 if the strategy name were matched without regard to case.
  o.discount_ratio = 0.5;
  auto out = dir / "out.xlsx";
  transform(make_export(dir, {sku(T("P"), I(1), N(20), I(15))}), make_template(dir), out, o);
  auto got = sheet_rows(out);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][6], N(15));  // 15 read as a number, written as 15.0
  // Neither the limit nor the coupon answer is set above, so 5 and 否 come from the RunParams
  // defaults.
  EXPECT_EQ(got[0][7], I(5));
  EXPECT_FALSE(xlsx::has_value(got[0][8]));
  EXPECT_EQ(got[0][9], T("否"));
}

TEST(TransformWrite, TemplateWithoutOptionalColumns) {
  TempDir dir;
  auto out = dir / "out.xlsx";
  std::vector<std::string> export_headers = {"商品ID", "SKU ID", "原价", "校验价"};  // no spec, no name
  // The export has no spec, so the template's first column must stay blank while the other values
  // still land under their own headers. With the default strategy the submitted price is the check
  // price, 9.
  auto r = transform(make_export(dir, {{T("P"), T("S1"), N(10), N(9)}}, export_headers),
                     make_template(dir, {"SKU规格", "商品ID", "SKUID", "提报价"}), out);
  EXPECT_EQ(r.written, 1);
  EXPECT_EQ(sheet_rows(out), (std::vector<std::vector<Value>>{{none, T("P"), T("S1"), N(9)}}));
}

// ------------------------------------------------------------ progress

TEST(TransformProgress, ReportsInOrder) {
  TempDir dir;
  std::vector<std::tuple<long long, long long, std::string>> seen;
  RunParams o;
  o.split_size = 100;
  // The current figure runs on across parts while the message counts within its part: product 101
  // is reported as 1/100 of part 2. The total is 0 during both reading steps. A save carries the
  // number of its part's last product, so the figure does not go backwards.
  transform(make_export(dir, products(250)), make_template(dir), dir / "out.xlsx", o,
            [&](long long cur, long long total, const std::string& msg) { seen.emplace_back(cur, total, msg); });
  std::vector<std::tuple<long long, long long, std::string>> want = {
      {0, 0, "读取源文件..."},        {0, 0, "读取模板..."},         {1, 250, "第1/3份 SPU 1/100"},
      {100, 250, "保存第1份..."},     {101, 250, "第2/3份 SPU 1/100"}, {200, 250, "保存第2份..."},
      {201, 250, "第3/3份 SPU 1/50"}, {250, 250, "保存第3份..."},
  };
  EXPECT_EQ(seen, want);
}

TEST(TransformProgress, EveryHundredthProductOfAPart) {
  TempDir dir;
  std::vector<std::string> seen;
  // A part reports its first product and then each hundredth after it, so 1, 101 and 201, not 100
  // and 200.
  transform(make_export(dir, products(201)), make_template(dir), dir / "out.xlsx", {},
            [&](long long cur, long long, const std::string& msg) { seen.push_back(std::to_string(cur) + " " + msg); });
  EXPECT_EQ(seen, (std::vector<std::string>{"0 读取源文件...", "0 读取模板...", "1 第1/1份 SPU 1/201",
                                            "101 第1/1份 SPU 101/201", "201 第1/1份 SPU 201/201",
                                            "201 保存第1份..."}));
}

// ------------------------------------------------------------ errors

TEST(TransformErrors, ReduceNeedsTheProfitShareColumn) {
  TempDir dir;
  RunParams o;
  o.play_type = "reduce";
  auto out = dir / "out.xlsx";
  try {
    transform(make_export(dir, products(1)), make_template(dir, {"商品ID", "SKUID", "提报价"}), out, o);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "这个活动的模板没有「商家自定义让利比例」列, 报不了立减玩法");
  }
  // The check must come before the first save, or a failed run would leave a sheet that looks
  // ready to use.
  EXPECT_FALSE(fs::exists(out));
}

TEST(TransformErrors, MissingRequiredColumnWritesNothing) {
  TempDir dir;
  auto out = dir / "out.xlsx";
  EXPECT_THROW(transform(make_export(dir, products(1)), make_template(dir, {"商品ID", "提报价"}), out),
               ValueError);
  EXPECT_FALSE(fs::exists(out));
}

TEST(TransformErrors, ExportWithoutTheSheetIsALookupError) {
  TempDir dir;
  // The trailing space makes this a different name: the export sheet is looked up exactly, with no
  // fallback to the first sheet as the template has.
  auto wb = Workbook::create({"可报名商品 ", "不可报名商品"});
  wb.save(dir / "export.xlsx");
  auto out = dir / "out.xlsx";
  try {
    transform(dir / "export.xlsx", make_template(dir), out);
    FAIL() << "no error";
  } catch (const ValueError&) {
    // Caught first so that a sheet error derived from ValueError would land here and fail; callers
    // can then tell the two kinds apart.
    FAIL() << "must not be a value error";
  } catch (const xlsx::SheetNotFound& e) {
    EXPECT_NE(std::string(e.what()).find("可报名商品"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(out));
}

// Parts are saved in order while the next one fills: a part that cannot be
// saved ends the transform with its error, the parts before it are on disk
// and none after it is written.
TEST(TransformErrors, FailedSaveKeepsEarlierPartsAndWritesNoLaterOne) {
  TempDir dir;
  const auto excel = [&](const char* name) { return dir / "excel" / platform::path_from_utf8(name); };
  fs::create_directories(excel("报名表_第2份.xlsx"));  // a folder where part 2 goes
  RunParams o;
  o.split_size = 1;
  EXPECT_THROW(transform(make_export(dir, products(4)), make_template(dir), excel("报名表.xlsx"), o),
               xlsx::XlsxError);
  EXPECT_TRUE(fs::is_regular_file(excel("报名表_第1份.xlsx")));
  EXPECT_FALSE(fs::exists(excel("报名表_第3份.xlsx")));
  EXPECT_FALSE(fs::exists(excel("报名表_第4份.xlsx")));
}

TEST(TransformErrors, MissingSourceColumnsFailAsLookups) {
  TempDir dir;
  auto tpl = make_template(dir);
  auto out = dir / "out.xlsx";
  // Without a check column: the first SKU fails; without rows nothing is needed.
  EXPECT_THROW(transform(make_export(dir, {{T("P"), N(10)}}, {"商品ID", "原价"}), tpl, out), KeyError);
  // Columns are looked up when a row needs them. This export and the next have the same single
  // header; the row in the next one is what makes the missing 商品ID an error.
  EXPECT_NO_THROW(transform(make_export(dir, {}, {"商品名称"}), tpl, out));
  EXPECT_THROW(transform(make_export(dir, {{T("P")}}, {"商品名称"}), tpl, out), KeyError);
}

// An original price that does not read as a number counts as missing: the
// price guard is off for that SKU and its column stays empty; the product is
// still applied and the other rows keep their prices.
TEST(TransformWrite, OriginalPriceThatIsNoNumberIsLeftOut) {
  TempDir dir;
  auto out = dir / "out.xlsx";
  RunParams o;  // the price guard is on by default (0.6)
  // If 12元 were read as 12, 5 of 12 would be about 0.42 and product P1 would be refused. P2's 5 of
  // 8 is 0.625, just above the 0.6 bound.
  auto r = transform(make_export(dir, {sku(T("P1"), I(1), T("12元"), N(5)), sku(T("P1"), I(2), none, N(5)),
                                       sku(T("P2"), I(3), N(8), N(5))}),
                     make_template(dir), out, o);
  EXPECT_EQ(r.written, 3);
  EXPECT_EQ(r.skipped_price_ratio, 0);
  auto got = sheet_rows(out);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0][4], N(5));
  EXPECT_FALSE(xlsx::has_value(got[0][5]));  // "12元" is not written back
  EXPECT_FALSE(xlsx::has_value(got[1][5]));
  EXPECT_EQ(got[2][5], N(8));
}

// ------------------------------------------------------------ with openpyxl

// An export and a template written by openpyxl go through the transform; the
// parts open in openpyxl with the values meant, the rest of the template kept.
TEST(TransformOpenpyxl, RoundTrip) {
  TempDir dir;
  auto tpl = dir / "空模板.xlsx";
  testkit::build_fixture("apply_template", tpl);
  const char* make_export_py = R"PY(
import sys, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "可报名商品"
ws.append(["商品ID", "商品名称", "SKU ID", "SKU规格", "原价", "可报名库存", "建议价", "活动校验价"])
ws.append(["3600000000000000001", "夏季新款T恤", "1700000000000000001", "红;XL", "99.00", 10, None, "80"])
ws.append(["3600000000000000001", "夏季新款T恤", "1700000000000000002", "蓝;XL", 99, 10, None, 79.5])
ws.append(["3600000000000000002", "保温杯", "1700000000000000003", None, 50, 10, None, "-"])
ws.append(["3600000000000000003", "=A2&\"x\"", "1700000000000000004", "默认", 10, 10, None, 9])
wb.create_sheet("不可报名商品")
wb.save(sys.argv[1])
)PY";
  auto src = dir / "商品导出.xlsx";
  testkit::run_python(make_export_py, {src.string()});
  RunParams o;
  // Three products give three parts. The second product's check price is a dash, so its part holds
  // a header and no rows but is still written and listed.
  o.split_size = 1;
  o.price_strategy = "discount";
  o.discount_ratio = 0.9;
  auto out = dir / "报名表.xlsx";
  auto r = transform(src, tpl, out, o);
  EXPECT_EQ(r.written, 3);
  EXPECT_EQ(r.skipped_spu_no_check, 1);
  ASSERT_EQ(r.out_paths.size(), 3u);
  // The submitted prices are 80, 79.5 and 9 times 0.9. A name that starts with an equals sign must
  // stay text, so its cell type is s, not a formula. Each entry of the template's zip except
  // sheet2.xml is compared byte for byte; within the application sheet the header font, column
  // width and data validation must survive.
  const char* check = R"PY(
import sys, zipfile, openpyxl
tpl, p1, p2, p3 = sys.argv[1:5]
def rows(p):
    ws = openpyxl.load_workbook(p)["报名模板"]
    return [list(r) for r in ws.iter_rows(min_row=2, max_row=ws.max_row, values_only=True)]
a = rows(p1)
assert a == [["3600000000000000001", "夏季新款T恤", "1700000000000000001", "红;XL", 80.0, 99.0, 72.0, 5, None, "否", None],
             ["3600000000000000001", "夏季新款T恤", "1700000000000000002", "蓝;XL", 79.5, 99.0, 71.55, 5, None, "否", None]], a
assert rows(p2) == [], rows(p2)
c = rows(p3)
assert c == [["3600000000000000003", "=A2&\"x\"", "1700000000000000004", "默认", 9.0, 10.0, 8.1, 5, None, "否", None]], c
wb = openpyxl.load_workbook(p3)
ws = wb["报名模板"]
assert ws["B2"].data_type == "s"
assert wb.sheetnames == ["填写说明", "报名模板"] and wb["填写说明"]["A1"].value == "提报价必须低于校验价"
assert ws["A1"].font.b and ws.column_dimensions["B"].width == 36
assert len(ws.data_validations.dataValidation) == 1 and "提报区" in wb.defined_names
zt, zo = zipfile.ZipFile(tpl), zipfile.ZipFile(p3)
for n in zt.namelist():
    if n != "xl/worksheets/sheet2.xml":
        assert zt.read(n) == zo.read(n), n
print("OK")
)PY";
  std::vector<std::string> args = {tpl.string()};
  for (const auto& p : r.out_paths) args.push_back(platform::path_to_utf8(p));
  EXPECT_EQ(testkit::run_python(check, args), "OK\n");
}

}  // namespace
}  // namespace vantorel::transform
