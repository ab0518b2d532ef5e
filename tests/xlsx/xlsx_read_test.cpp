// Reading: our layer must see exactly what an independent reader (openpyxl)
// sees, for workbooks written the Excel way and the openpyxl way.
#include <gtest/gtest.h>

#include "support/xlsx_testkit.h"
#include "util/json.h"
#include "xlsx/xlsx.h"

namespace vantorel::xlsx {
namespace {

using testkit::TempDir;

// Same kind (null, flag, integer, float, text) and same value.
bool same(const Json& a, const Json& b) {
  // Null is settled first, so an empty cell matches only another empty cell and never a zero, a
  // false or an empty string.
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  if (a.is_boolean() != b.is_boolean() || a.is_string() != b.is_string()) return false;
  // JSON equality takes 7 and 7.0 as equal, so the float check has to come before it; otherwise an
  // integer read as a float would pass unnoticed.
  if (a.is_number_float() != b.is_number_float()) return false;
  return a == b;
}

void expect_same_as_openpyxl(const std::filesystem::path& file) {
  Json ref = Json::parse(testkit::openpyxl_dump(file));
  auto wb = Workbook::open(file);
  // Both sides are arrays, so a sheet out of order fails just as a missing one does.
  ASSERT_EQ(Json(wb.sheet_names()), ref["sheets"]);
  EXPECT_EQ(wb.active().name(), ref["active"].get<std::string>());
  for (auto& [name, rows] : ref["cells"].items()) {
    Sheet& ws = wb.sheet(name);
    // Fatal, because the loop below runs to our row count and uses it to index the dump; a longer
    // sheet on our side would read past the dump's rows.
    ASSERT_EQ(ws.max_row(), static_cast<int>(rows.size())) << name;
    ASSERT_EQ(ws.max_column(), static_cast<int>(rows[0].size())) << name;
    for (int r = 1; r <= ws.max_row(); ++r) {
      auto ours = ws.row_values(r);
      // Sheet rows count from 1 and the dump's arrays from 0: row 1 is compared with rows[0].
      const Json& theirs = rows[static_cast<size_t>(r - 1)];
      for (size_t c = 0; c < ours.size(); ++c)
        EXPECT_TRUE(same(to_json(ours[c]), theirs[c]))
            << name << " row " << r << " col " << c + 1 << ": ours " << to_json(ours[c]).dump() << ", openpyxl "
            << theirs[c].dump();
    }
  }
}

TEST(XlsxRead, ExcelStyleWorkbookReadsLikeOpenpyxl) {
  TempDir dir;
  auto f = dir / "excel.xlsx";
  testkit::build_fixture("excel_export", f);
  expect_same_as_openpyxl(f);
}

TEST(XlsxRead, OpenpyxlWorkbookReadsLikeOpenpyxl) {
  TempDir dir;
  auto f = dir / "openpyxl.xlsx";
  testkit::build_fixture("openpyxl_export", f);
  expect_same_as_openpyxl(f);
}

TEST(XlsxRead, ValuesKeepTheirKinds) {
  TempDir dir;
  auto f = dir / "excel.xlsx";
  testkit::build_fixture("excel_export", f);
  auto wb = Workbook::open(f);
  EXPECT_EQ(wb.sheet_names(), (std::vector<std::string>{"说明", "可报名商品", "不可报名商品"}));
  Sheet& ws = wb.sheet("可报名商品");
  EXPECT_EQ(ws.cell(2, 1), Value(std::string("3600000000000000001")));  // number stored as text
  EXPECT_EQ(ws.cell(3, 1), Value(3600000000000000002LL));                // exact integer
  EXPECT_EQ(ws.cell(2, 2), Value(std::string("夏季 新款 T恤")));          // rich text runs joined
  EXPECT_EQ(ws.cell(3, 2), Value(std::string("颜色:红;尺码:XL")));        // phonetic run left out
  EXPECT_EQ(ws.cell(2, 3), Value(std::string("12.50")));
  EXPECT_EQ(ws.cell(2, 4), Value(9.9));
  EXPECT_EQ(ws.cell(2, 5), Value(true));
  EXPECT_EQ(ws.cell(2, 6), Value(std::string("=C2*2")));  // formula text, not its cached 25
  EXPECT_EQ(ws.cell(3, 6), Value(std::string("=C3*2")));  // shared formula moved to its cell
  EXPECT_EQ(ws.cell(3, 5), Value(std::string("#N/A")));
  EXPECT_FALSE(has_value(ws.cell(4, 1)));
  EXPECT_FALSE(has_value(ws.cell(5, 2)));  // styled but empty
  EXPECT_EQ(ws.cell(5, 4), Value(std::string("<a&b>")));
  EXPECT_EQ(ws.header()[5], Value(std::string("合计")));
  // Row 4 stores nothing, yet the sheet goes on to row 5: a gap in the middle reads as an empty
  // row and does not end the sheet.
  EXPECT_TRUE(ws.row(4).empty());
  EXPECT_EQ(ws.row(1).size(), 6u);
  EXPECT_EQ(text_form(ws.cell(3, 3)), "100");
  EXPECT_EQ(text_form(ws.cell(5, 3)), "0.0015");
}

TEST(XlsxRead, SheetPicks) {
  TempDir dir;
  auto f = dir / "tpl.xlsx";
  testkit::build_fixture("template", f);
  auto wb = Workbook::open(f);
  // The fixture's active sheet is not its first, so mixing up position in the workbook with the
  // active mark shows here.
  EXPECT_EQ(wb.first().name(), "填写说明");
  EXPECT_EQ(wb.active().name(), "报名模板");
  ASSERT_NE(wb.find_by_prefix("报名模"), nullptr);
  EXPECT_EQ(wb.find_by_prefix("报名模")->name(), "报名模板");
  EXPECT_EQ(wb.find_by_prefix("模板"), nullptr);  // must stand at the start
  // This lookup wants the whole name: the start of a name, enough for the prefix search, throws
  // here.
  EXPECT_THROW(wb.sheet("报名"), SheetNotFound);
  // Addresses are compared, not contents: both lookups must hand out one Sheet object, so an edit
  // made through either is seen through the other.
  EXPECT_EQ(&wb.sheet("报名模板"), &wb.active());
}

}  // namespace
}  // namespace vantorel::xlsx
