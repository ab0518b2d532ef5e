// Writing: what we save must open in openpyxl with the values we meant, and
// every part we did not touch must come out byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "support/xlsx_testkit.h"
#include "util/json.h"
#include "xlsx/sheet_data.h"
#include "xlsx/sheet_writer.h"
#include "xlsx/xlsx.h"
#include "support/test_util.h"

namespace vantorel::xlsx {
namespace {

using testkit::TempDir;

// Whatever a sheet holds as read, what the writer makes never carries an
// attribute twice on one element: other programs refuse such a file.
TEST(XlsxWrite, NoElementIsWrittenWithAnAttributeTwice) {
  // The checker is called directly here, so each case needs only a scrap of XML and not a whole
  // workbook.
  struct Xml {
    const char* xml;
    const char* twice;  // nullptr: it passes
  };
  // The first two must be refused, the second with its repeat after a line break and in single
  // quotes. The rest must pass: a name may recur on another element, quoted values may hold x= or
  // >, text inside a declaration, comment or CDATA is not an element, and x:t and t are different
  // names.
  for (const Xml& c : {
           Xml{"<c r=\"A1\" t=\"str\"><f t=\"shared\" si=\"0\" t=\"shared\" si=\"0\">1</f></c>",
               "an element <f> with the attribute t twice"},
           Xml{"<row r=\"1\" ht=\"2\"\n ht='3'/>", "an element <row> with the attribute ht twice"},
           Xml{"<a x=\"1\"><b x=\"1\" y=\"x=&quot;\"/></a><c x=\"a > b\" y=\"1\"/>", nullptr},
           Xml{"<?xml version=\"1.0\" version=\"1.0\"?><!-- <a x=\"1\" x=\"1\"> --><a><![CDATA[<b x=\"1\" x=\"2\">]]></a>",
               nullptr},
           Xml{"<a x:t=\"1\" t=\"2\"/>", nullptr},
       }) {
    // Stays empty when nothing is thrown, so an empty string stands for a pass in the checks
    // below.
    std::string why;
    try {
      detail::refuse_duplicate_attributes(c.xml, "xl/worksheets/sheet1.xml");
    } catch (const std::runtime_error& e) {
      why = e.what();
    }
    if (!c.twice) {
      EXPECT_EQ(why, "") << c.xml;
    } else {
      // The message starts with the part name handed in, then names the element and the first
      // repeated attribute, so the whole text is compared.
      EXPECT_EQ(why, std::string("xl/worksheets/sheet1.xml: ") + c.twice) << c.xml;
    }
  }

  // The sheet's writer checks what it makes: a row and a formula cell whose
  // attributes were kept raw, and the XML around the cell data.
  detail::SheetData sheet;
  sheet.part = "xl/worksheets/sheet1.xml";
  // The root element is opened here and closed only in the suffix, so head() must accept XML that
  // is not balanced by itself.
  sheet.prefix = "<worksheet><dimension ref=\"A1\"/>";
  sheet.suffix = "</worksheet>";
  detail::Row row;
  row.r = 1;
  const std::string attrs = " ht=\"20\" customHeight=\"1\" ht=\"30\"";
  // The row holds an offset and a length into text kept by the sheet, not the text itself. The
  // text starts with a space because it follows directly on the attributes written before it.
  row.attrs_off = sheet.store(attrs);
  row.attrs_len = static_cast<std::uint32_t>(attrs.size());
  row.cells.push_back(detail::Cell{});
  row.cells.back().col = 1;
  row.cells.back().kind = detail::kInt;
  sheet.rows.push_back(row);
  std::string xml;
  EXPECT_THROW(detail::SheetWriter{sheet}.rows(0, 1, xml), std::runtime_error);
  // A zero length means no kept attributes. With the row clean again, the next throw can only come
  // from the formula cell.
  sheet.rows[0].attrs_len = 0;
  // The tail is everything after the cell's reference, from its remaining attributes through the
  // closing </c>, so the repeat sits on the inner <f>.
  const std::string tail = " t=\"str\"><f t=\"shared\" si=\"0\" t=\"shared\" si=\"0\">A1</f></c>";
  detail::Formula formula{};
  formula.tail_off = sheet.store(tail);
  formula.tail_len = static_cast<std::uint32_t>(tail.size());
  sheet.formulas.push_back(formula);
  sheet.rows[0].cells.back().kind = detail::kFormula;
  // For a formula cell the payload is an index into sheet.formulas, here its only entry.
  sheet.rows[0].cells.back().u.idx = 0;
  xml.clear();
  EXPECT_THROW(detail::SheetWriter{sheet}.rows(0, 1, xml), std::runtime_error);
  sheet.formulas.clear();
  sheet.rows[0].cells.back().kind = detail::kInt;
  // Emptied because a call that threw may have left part of a row behind, and the comparison below
  // is exact.
  xml.clear();
  detail::SheetWriter{sheet}.rows(0, 1, xml);
  EXPECT_EQ(xml, "<row r=\"1\"><c r=\"A1\"><v>0</v></c></row>");
  EXPECT_NO_THROW((void)detail::SheetWriter{sheet}.head());
  // Only the suffix is bad at this point, and the prefix turns bad two lines below, so each end of
  // the sheet is shown to be checked by its own call.
  sheet.suffix = "<pageMargins left=\"1\" left=\"1\"/></worksheet>";
  EXPECT_THROW((void)detail::SheetWriter{sheet}.tail(), std::runtime_error);
  sheet.prefix = "<worksheet><sheetPr codeName=\"a\" codeName=\"b\"/>";
  EXPECT_THROW((void)detail::SheetWriter{sheet}.head(), std::runtime_error);
}

TEST(XlsxWrite, TemplateEditKeepsEverythingElse) {
  TempDir dir;
  auto tpl = dir / "tpl.xlsx";
  auto out = dir / "sub" / "out.xlsx";
  std::filesystem::create_directories(out.parent_path());
  testkit::build_fixture("template", tpl);
  {
    auto wb = Workbook::open(tpl);
    Sheet& ws = wb.active();
    ASSERT_EQ(ws.name(), "报名模板");
    ASSERT_EQ(ws.max_row(), 3);
    // The second argument is a count, not a last row: 2, 3 asks for rows 2 to 4 though the sheet
    // ends at 3, and running past the end is allowed. Only the header is left.
    ws.delete_rows(2, ws.max_row());
    EXPECT_EQ(ws.max_row(), 1);
    // Long ids go in as text: at this size neighbouring doubles are 512 apart, so a number cell
    // would lose the last digits in most readers.
    ws.set(2, 1, std::string("3600000000000000001"));
    ws.set(2, 2, std::string("=SUM(A1:A2)"));  // text that looks like a formula
    ws.set(2, 3, 1234567890123LL);
    // Column 4 is skipped on purpose and must come back as None, while the zero in column 6 must
    // come back as 0 and not as an empty cell.
    ws.set(2, 5, 14.72);
    ws.set(2, 6, 0LL);
    ws.set(2, 7, std::string("是"));
    // Edge spaces, markup characters and a line break must all survive, which needs both escaping
    // and preserved white space.
    ws.set(3, 2, std::string("  前后空格 & <尖括号>\n第二行"));
    ws.set(3, 5, 1e-05);
    // The only cell in row 4, in the last column, so the sheet's dimension has to grow to A1:G4.
    ws.set(4, 7, true);
    ws.set(1, 1, std::string("商品ID"));  // rewriting a styled header keeps its style
    wb.save(out);
    // The workbook stays usable and saving twice gives the same file.
    wb.save(dir / "again.xlsx");
  }
  // Takes the template, the first save and the second save, in that order. Every part except the
  // edited sheet must match the template byte for byte, and B2 must have type "s", since openpyxl
  // would otherwise report it as a formula. OK is printed only once all asserts have held.
  const char* check = R"PY(
import sys, zipfile, re, openpyxl
tpl, out = sys.argv[1], sys.argv[2]
zt, zo = zipfile.ZipFile(tpl), zipfile.ZipFile(out)
assert sorted(zt.namelist()) == sorted(zo.namelist()), (zt.namelist(), zo.namelist())
for n in zt.namelist():
    if n != "xl/worksheets/sheet2.xml":
        assert zt.read(n) == zo.read(n), "part changed: " + n
sheet = zo.read("xl/worksheets/sheet2.xml").decode()
assert '<dimension ref="A1:G4"/>' in sheet, sheet[:400]
assert 'width="40"' in sheet and '<dataValidation' in sheet
wb = openpyxl.load_workbook(out)
assert wb.sheetnames == ["填写说明", "报名模板"]
assert wb.active.title == "报名模板"
ws = wb["报名模板"]
got = [list(r) for r in ws.iter_rows(min_row=1, max_row=ws.max_row, values_only=True)]
want = [["商品ID", "商品名称", "SKU ID", "SKU规格", "提报价", "每人限购", "是否接受全资券"],
        ["3600000000000000001", "=SUM(A1:A2)", 1234567890123, None, 14.72, 0, "是"],
        [None, "  前后空格 & <尖括号>\n第二行", None, None, 1e-05, None, None],
        [None, None, None, None, None, None, True]]
assert got == want, got
assert ws["B2"].data_type == "s", ws["B2"].data_type
assert ws["A1"].font.b and ws["A1"].fill.fgColor.rgb == "00FFFF00", ws["A1"].font
assert ws["G1"].font.b
assert len(ws.data_validations.dataValidation) == 1
assert str(ws.data_validations.dataValidation[0].sqref) == "G2:G1000"
assert "报名区域" in wb.defined_names
assert ws.column_dimensions["B"].width == 40
assert wb["填写说明"]["A1"].value == "请按模板填写" and wb["填写说明"]["A2"].value == 42
assert zipfile.ZipFile(sys.argv[3]).read("xl/worksheets/sheet2.xml") == zo.read("xl/worksheets/sheet2.xml")
print("OK")
)PY";
  EXPECT_EQ(testkit::run_python(check, {tpl.string(), out.string(), (dir / "again.xlsx").string()}), "OK\n");

  // And our own reader reads back what we wrote.
  auto wb = Workbook::open(out);
  Sheet& ws = wb.sheet("报名模板");
  EXPECT_EQ(ws.max_row(), 4);
  EXPECT_EQ(ws.cell(2, 2), Value(std::string("=SUM(A1:A2)")));
  EXPECT_EQ(ws.cell(2, 5), Value(14.72));
  EXPECT_EQ(ws.cell(3, 2), Value(std::string("  前后空格 & <尖括号>\n第二行")));
}

TEST(XlsxWrite, UnchangedWorkbookSavesAsTheSameBytes) {
  TempDir dir;
  auto tpl = dir / "tpl.xlsx";
  testkit::build_fixture("template", tpl);
  auto wb = Workbook::open(tpl);
  (void)wb.active().max_row();  // read, not changed
  wb.save(dir / "copy.xlsx");
  // Whole files are compared, not just the parts inside, so the zip container itself must also be
  // unchanged.
  EXPECT_EQ(vt_test::read_file(tpl), vt_test::read_file(dir / "copy.xlsx"));
}

// The price cut's way: copy the template, edit the copy's active sheet in
// place and save it over itself.
TEST(XlsxWrite, EditInPlaceAndSaveOverTheOpenedFile) {
  TempDir dir;
  auto f = dir / "打折.xlsx";
  testkit::build_fixture("template", f);
  {
    auto wb = Workbook::open(f);
    Sheet& ws = wb.active();
    // Only row 2 is emptied. Row 3 keeps its old values wherever the loop below does not write,
    // which the expected rows rely on.
    for (int c = 1; c <= ws.max_column(); ++c) ws.clear(2, c);
    for (int i = 0; i < 3; ++i) {
      ws.set(i + 2, 1, std::string("36000000000000000" + std::to_string(i)));
      // A string, not a number, so the dump must show "170" in quotes.
      ws.set(i + 2, 2, std::to_string(170 + i));
      ws.set(i + 2, 3, 0.9);
      ws.set(i + 2, 5, 3LL);
    }
    // The target is the very file this workbook was opened from, so saving must not destroy what
    // it still has to read.
    wb.save(f);
  }
  // No temporary file may stay next to the saved one.
  EXPECT_FALSE(std::filesystem::exists(dir / "打折.xlsx.saving"));
  Json got = Json::parse(testkit::openpyxl_dump(f));
  EXPECT_EQ(got["active"], "报名模板");
  const Json& rows = got["cells"]["报名模板"];
  // Fatal on mismatch, because the lines below index into the rows. They count from 0, so rows[1]
  // is sheet row 2.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][0], "商品ID");
  EXPECT_EQ(rows[1], Json::parse(R"(["360000000000000000", "170", 0.9, null, 3, null, null])"));
  // Sheet row 3 was not cleared: columns 4, 6 and 7 still hold the template's values beside the
  // new ones.
  EXPECT_EQ(rows[2], Json::parse(R"(["360000000000000001", "171", 0.9, "蓝", 3, 5, "否"])"));
  EXPECT_EQ(rows[3], Json::parse(R"(["360000000000000002", "172", 0.9, null, 3, null, null])"));
}

TEST(XlsxWrite, DeleteRowsMovesRowsBelowUp) {
  auto wb = Workbook::create({"S"});
  Sheet& ws = wb.first();
  for (int r = 1; r <= 6; ++r) ws.set(r, 1, static_cast<long long>(r));
  // A second column in the last row shows that whole rows move, and makes the sheet three columns
  // wide until that row goes.
  ws.set(6, 3, std::string("last"));
  ws.delete_rows(2, 3);  // rows 2, 3, 4 go
  EXPECT_EQ(ws.max_row(), 3);
  EXPECT_EQ(ws.cell(1, 1), Value(1LL));
  EXPECT_EQ(ws.cell(2, 1), Value(5LL));
  EXPECT_EQ(ws.cell(3, 1), Value(6LL));
  EXPECT_EQ(ws.cell(3, 3), Value(std::string("last")));
  // A count far past the end removes what is there. The width falls back to 1 because the only
  // cell in column 3 went with its row.
  ws.delete_rows(2, 100);
  EXPECT_EQ(ws.max_row(), 1);
  EXPECT_EQ(ws.max_column(), 1);
}

TEST(XlsxWrite, ClearedCellKeepsItsStyleAndLosesItsValue) {
  TempDir dir;
  auto tpl = dir / "tpl.xlsx";
  testkit::build_fixture("template", tpl);
  auto wb = Workbook::open(tpl);
  Sheet& ws = wb.active();
  // Clears the whole styled header, while row 2 below must keep its value.
  for (int c = 1; c <= ws.max_column(); ++c) ws.clear(1, c);
  wb.save(dir / "out.xlsx");
  const char* check = R"PY(
import sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1])["报名模板"]
assert all(ws.cell(row=1, column=c).value is None for c in range(1, 8))
assert ws["A1"].font.b and ws["G1"].font.b
assert ws["A2"].value == "样例1"
print("OK")
)PY";
  EXPECT_EQ(testkit::run_python(check, {(dir / "out.xlsx").string()}), "OK\n");
}

TEST(XlsxWrite, NewWorkbookOpensInOpenpyxl) {
  TempDir dir;
  auto wb = Workbook::create({"说明", "可报名商品"});
  Sheet& ws = wb.sheet("可报名商品");
  ws.set(1, 1, std::string("商品ID"));
  ws.set(1, 2, std::string("原价"));
  ws.set(2, 1, std::string("1001"));
  ws.set(2, 2, 12.5);
  ws.set(3, 2, 7LL);
  // NaN is refused, and the refused call must leave no cell behind: the dump below shows row 3
  // with two columns, not three.
  EXPECT_THROW(ws.set(3, 3, std::nan("")), std::invalid_argument);
  wb.save(dir / "new.xlsx");
  Json got = Json::parse(testkit::openpyxl_dump(dir / "new.xlsx"));
  EXPECT_EQ(got["sheets"], Json({"说明", "可报名商品"}));
  // The first sheet is the active one in a new workbook, even though it is empty and only the
  // second was filled.
  EXPECT_EQ(got["active"], "说明");
  EXPECT_EQ(got["cells"]["可报名商品"], Json::parse(R"([["商品ID","原价"],["1001",12.5],[null,7]])"));
}

// A sheet filled from the top down and sealed as it goes holds only its last
// rows, and saves exactly what the same sheet unsealed saves.
TEST(XlsxWrite, SealedRowsLeaveMemoryAndSaveTheSame) {
  TempDir dir;
  // Fills both workbooks with the same cells, so sealing is the only difference between them.
  auto fill = [](Sheet& ws, bool seal) {
    for (int r = 1; r <= 60000; ++r) {
      ws.set(r, 1, std::string("商品 夏季新款纯棉短袖T恤 宽松百搭 官方正品 ") + std::to_string(r));
      ws.set(r, 2, static_cast<long long>(r));
      if (r % 7 == 0) ws.set(r, 5, r * 0.5);
      // Passing r + 1 seals row r as well. The last call comes at r = 57344, which is 14 times
      // 4096, so rows 57345 to 60000 stay open.
      if (seal && r % 4096 == 0) ws.seal_rows_above(r + 1);
    }
  };
  auto plain = Workbook::create({"S"});
  fill(plain.first(), false);
  plain.save(dir / "plain.xlsx");
  auto sealed = Workbook::create({"S"});
  Sheet& ws = sealed.first();
  fill(ws, true);
  // The sealed sheet must hold less than half the memory of the plain one, measured while both are
  // still filled.
  EXPECT_LT(ws.held_bytes() * 2, plain.first().held_bytes());
  // The extent still counts sealed rows, though their cells can no longer be read.
  EXPECT_EQ(ws.max_row(), 60000);
  EXPECT_EQ(ws.max_column(), 5);
  EXPECT_THROW(ws.cell(100, 1), std::logic_error);
  // Row 57344 is the last sealed row. Reading, writing or deleting there throws instead of giving
  // an empty cell or losing the change.
  EXPECT_THROW(ws.set(57344, 1, 1LL), std::logic_error);
  EXPECT_THROW(ws.delete_rows(2), std::logic_error);
  EXPECT_EQ(ws.cell(57345, 2), Value(57345LL));  // not sealed yet
  sealed.save(dir / "sealed.xlsx");
  // Compares part names, their order and their unpacked content, not the raw zip bytes.
  const char* check = R"PY(
import sys, zipfile
a, b = zipfile.ZipFile(sys.argv[1]), zipfile.ZipFile(sys.argv[2])
assert a.namelist() == b.namelist()
for n in a.namelist():
    assert a.read(n) == b.read(n), n
print("OK")
)PY";
  EXPECT_EQ(testkit::run_python(check, {(dir / "plain.xlsx").string(), (dir / "sealed.xlsx").string()}), "OK\n");
  auto back = Workbook::open(dir / "sealed.xlsx");
  Sheet& got = back.first();
  EXPECT_EQ(got.max_row(), 60000);
  // Row 14 is a multiple of 7, so it has 14 * 0.5 = 7.0 in column 5, and the two columns never
  // written come back as empty values.
  EXPECT_EQ(got.row_values(14), (std::vector<Value>{std::string("商品 夏季新款纯棉短袖T恤 宽松百搭 官方正品 14"), 14LL,
                                                    Value{}, Value{}, 7.0}));
  EXPECT_EQ(got.cell(60000, 2), Value(60000LL));
}

}  // namespace
}  // namespace vantorel::xlsx
