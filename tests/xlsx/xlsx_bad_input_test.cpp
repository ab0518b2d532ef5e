// Bad input: each case is a clear XlsxError (or the sheet lookup error) that
// names the file and what is wrong; never a crash, a hang or a memory blow-up.
#include <gtest/gtest.h>

#include "support/xlsx_testkit.h"
#include "xlsx/xlsx.h"

namespace vantorel::xlsx {
namespace {

struct BadCase {
  const char* fixture;
  const char* says;  // part of the message
};

// GoogleTest finds this by argument lookup and shows the fixture's name in failures instead of the
// struct's raw bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.fixture; }

class XlsxBadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(XlsxBadInput, RefusedWithAClearMessage) {
  testkit::TempDir dir;
  // The non-ASCII ending checks that such a file name reaches the message intact.
  auto f = dir / (std::string(GetParam().fixture) + "_文件.xlsx");
  testkit::build_fixture(GetParam().fixture, f);
  Limits limits;
  // 16 MiB, twice the 8388608 bytes named in the huge_text message, so that case can meet its text
  // limit before this one.
  limits.max_part_bytes = 16 << 20;
  try {
    // Opening and reading the sheet share one try block, so the error may come from either step.
    auto wb = Workbook::open(f, limits);
    (void)wb.sheet("可报名商品").max_row();
    // FAIL records the failure and returns without throwing, so the handler below can't swallow
    // it.
    FAIL() << "no error";
  } catch (const XlsxError& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find(f.filename().string()), std::string::npos) << msg;
    EXPECT_NE(msg.find(GetParam().says), std::string::npos) << msg;
  }
}

// Each fixture name becomes part of a test name, so it must be unique and hold only letters,
// digits and underscores. Several cases sit one past a limit: row 1048577 after 1048576, column
// XFE after XFD, and 2147483648 after the largest 32-bit int.
INSTANTIATE_TEST_SUITE_P(
    Table, XlsxBadInput,
    ::testing::Values(BadCase{"not_zip", "not a readable zip"}, BadCase{"truncated", "not a readable zip"},
                      BadCase{"no_workbook", "no workbook"}, BadCase{"malformed", "</row> closes <c>"},
                      BadCase{"cell_order", "cell A1 after cell B1 (cells out of order)"},
                      BadCase{"row_order", "row 1 after row 2 (rows out of order)"},
                      BadCase{"no_ref", "without its reference"}, BadCase{"no_row_ref", "without its number"},
                      BadCase{"sst_range", "shared string 5, out of range"},
                      BadCase{"bad_entity", "unknown entity &nbsp;"}, BadCase{"bomb", "zip bomb"},
                      BadCase{"duplicate_entry", "two entries named 'xl/worksheets/sheet1.xml'"},
                      BadCase{"row_beyond_sheet", "bad row number '1048577'"},
                      BadCase{"row_overflow", "bad row number '2147483648'"},
                      BadCase{"cell_beyond_sheet", "bad cell reference 'XFE1'"},
                      BadCase{"huge_text", "longer than 8388608 bytes"}),
    [](const auto& p) { return std::string(p.param.fixture); });

// The workbook itself opens; only the sheet name is absent from it.
TEST(XlsxBadInput, MissingSheetIsTheLookupError) {
  testkit::TempDir dir;
  auto f = dir / "tpl.xlsx";
  testkit::build_fixture("template", f);
  auto wb = Workbook::open(f);
  try {
    wb.sheet("可报名商品");
    FAIL() << "no error";
  } catch (const SheetNotFound& e) {
    EXPECT_NE(std::string(e.what()).find("可报名商品"), std::string::npos);
  }
}

// Passes only if opening and reading raise nothing and the cell comes back as the integer 1.
TEST(XlsxBadInput, ByteOrderMarksAreNoFault) {
  testkit::TempDir dir;
  auto f = dir / "bom.xlsx";
  testkit::build_fixture("bom", f);
  auto wb = Workbook::open(f);
  EXPECT_EQ(wb.sheet("可报名商品").cell(1, 1), Value(1LL));
}

TEST(XlsxBadInput, MissingFileIsAnError) {
  EXPECT_THROW(Workbook::open("/nonexistent/none.xlsx"), XlsxError);
}

}  // namespace
}  // namespace vantorel::xlsx
