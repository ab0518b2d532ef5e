// Cells that no sound writer makes: several values, formulas or texts in one
// cell or shared string, a value or text split by an element, and formulas
// beyond Excel's length are refused naming the file and the cell; a
// workbook whose shared formula many cells inherit reads or is refused at
// once.
#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <string>

#include "support/xlsx_testkit.h"
#include "xlsx/xlsx.h"

namespace vantorel::xlsx {
namespace {

// A workbook of one sheet "S" whose cell data is `rows`, at `file`; with
// `strings`, a shared string table of these <si> elements.
void workbook_with(const std::filesystem::path& file, const std::string& rows, const char* strings = nullptr) {
  Workbook::create({"S"}).save(file);
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" +
      rows + "</sheetData></worksheet>";
  int err = 0;
  zip_t* za = zip_open(file.string().c_str(), 0, &err);
  ASSERT_NE(za, nullptr);
  zip_source_t* s = zip_source_buffer(za, xml.data(), xml.size(), 0);
  ASSERT_GE(zip_file_add(za, "xl/worksheets/sheet1.xml", s, ZIP_FL_OVERWRITE), 0);
  const std::string sst = std::string("<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">") +
                          (strings ? strings : "") + "</sst>";
  const std::string rels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
      "Target=\"worksheets/sheet1.xml\"/>"
      "<Relationship Id=\"rId3\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
      "Target=\"sharedStrings.xml\"/></Relationships>";
  if (strings) {
    ASSERT_GE(zip_file_add(za, "xl/sharedStrings.xml", zip_source_buffer(za, sst.data(), sst.size(), 0), 0), 0);
    ASSERT_GE(zip_file_add(za, "xl/_rels/workbook.xml.rels", zip_source_buffer(za, rels.data(), rels.size(), 0),
                           ZIP_FL_OVERWRITE),
              0);
  }
  ASSERT_EQ(zip_close(za), 0);
}

// The message of the error reading every row of sheet "S" raises; empty
// when it reads.
std::string read_error(const std::filesystem::path& file) {
  try {
    auto wb = Workbook::open(file);
    const Sheet& ws = wb.sheet("S");
    for (int r = ws.next_row(0); r; r = ws.next_row(r)) (void)ws.row(r);
    return "";
  } catch (const XlsxError& e) {
    return e.what();
  }
}

struct CellCase {
  const char* name;
  const char* cell;  // the <c> element of row 2
  const char* says;  // part of the message; nullptr: it reads, as `reads`
  const char* reads = nullptr;
  const char* strings = nullptr;  // the shared strings' <si> elements
};

void PrintTo(const CellCase& c, std::ostream* os) { *os << c.name; }

class XlsxDamagedCell : public ::testing::TestWithParam<CellCase> {};

TEST_P(XlsxDamagedCell, RefusedNamingFileAndCellOrReadAsOne) {
  const CellCase& c = GetParam();
  testkit::TempDir dir;
  auto f = dir / "报名表_damaged.xlsx";
  workbook_with(f, std::string("<row r=\"2\">") + c.cell + "</row>", c.strings);
  std::string msg = read_error(f);
  if (!c.says) {
    EXPECT_EQ(msg, "");
    EXPECT_EQ(Workbook::open(f).sheet("S").cell(2, 2), Value(std::string(c.reads)));
    return;
  }
  EXPECT_NE(msg.find(f.filename().string()), std::string::npos) << msg;
  EXPECT_NE(msg.find("cell B2 is damaged"), std::string::npos) << msg;
  EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
}

INSTANTIATE_TEST_SUITE_P(
    Table, XlsxDamagedCell,
    ::testing::Values(
        CellCase{"two_numbers", "<c r=\"B2\"><v>81</v><v>81</v></c>", "several values"},
        CellCase{"two_string_indexes", "<c r=\"B2\" t=\"str\"><v>a</v><v>b</v></c>", "several values"},
        CellCase{"formula_two_values", "<c r=\"B2\" t=\"str\"><f>A1</f><v>8</v><v>1</v></c>", "several values"},
        CellCase{"two_texts", "<c r=\"B2\" t=\"inlineStr\"><is><t>8</t><t>1</t></is></c>", "several texts"},
        CellCase{"two_strings", "<c r=\"B2\" t=\"inlineStr\"><is><t>8</t></is><is><t>1</t></is></c>", "several texts"},
        CellCase{"two_texts_in_a_run", "<c r=\"B2\" t=\"inlineStr\"><is><r><t>8</t><t>1</t></r></is></c>",
                 "several texts"},
        CellCase{"two_formulas", "<c r=\"B2\" t=\"str\"><f>1+</f><f>2</f><v>3</v></c>", "several formulas"},
        CellCase{"two_shared_formulas",
                 "<c r=\"B2\"><f t=\"shared\" ref=\"B2:B3\" si=\"0\">A1</f><f t=\"shared\" si=\"0\"/></c>",
                 "several formulas"},
        CellCase{"value_split", "<c r=\"B2\"><v>8<x/>1</v></c>", "its value (<v>) is split by an element <x>"},
        CellCase{"value_split_at_its_end", "<c r=\"B2\"><v>81<x>2</x></v></c>", "its value (<v>) is split"},
        CellCase{"formula_split", "<c r=\"B2\" t=\"str\"><f>1+<x/>2</f><v>3</v></c>",
                 "its formula (<f>) is split by an element <x>"},
        CellCase{"text_split", "<c r=\"B2\" t=\"inlineStr\"><is><t>8<x/>1</t></is></c>",
                 "its text (<t>) is split by an element <x>"},
        CellCase{"two_shared_texts", "<c r=\"B2\" t=\"s\"><v>1</v></c>",
                 "its shared string 1 holds several texts (<t>)", nullptr, "<si><t>ok</t></si><si><t>ab</t><t>cd</t></si>"},
        CellCase{"two_texts_in_a_shared_run", "<c r=\"B2\" t=\"s\"><v>0</v></c>",
                 "its shared string 0 holds several texts (<t>)", nullptr, "<si><r><t>ab</t><t>cd</t></r></si>"},
        CellCase{"shared_text_split", "<c r=\"B2\" t=\"s\"><v>0</v></c>",
                 "its shared string 0 has a text (<t>) split by an element", nullptr, "<si><t>ab<x/>cd</t></si>"},
        // What sound writers make reads as one text.
        CellCase{"runs", "<c r=\"B2\" t=\"inlineStr\"><is><r><t>8</t></r><r><t>1</t></r></is></c>", nullptr, "81"},
        CellCase{"shared_runs", "<c r=\"B2\" t=\"s\"><v>1</v></c>", nullptr, "abcd",
                 "<si><t>ab</t><t>cd</t></si><si><r><t>ab</t></r><r><rPr><b/></rPr><t>cd</t></r>"
                 "<rPh sb=\"0\" eb=\"1\"><t>x</t></rPh><phoneticPr fontId=\"1\"/></si>"},
        CellCase{"value_with_a_comment", "<c r=\"B2\" t=\"str\"><v>8<!-- c -->1</v></c>", nullptr, "81"},
        CellCase{"text_and_phonetic_run",
                 "<c r=\"B2\" t=\"inlineStr\"><is><t>汉</t><rPh sb=\"0\" eb=\"1\"><t>han</t></rPh></is></c>", nullptr,
                 "汉"}),
    [](const auto& p) { return std::string(p.param.name); });

// An element with an attribute twice is no XML: refused as read, so that a
// save never copies it.
TEST(XlsxDamagedCell, AnAttributeTwiceIsRefusedAsMalformedXml) {
  struct Twice {
    const char* rows;
    const char* says;
  };
  for (const Twice& c : {
           Twice{"<row r=\"2\" ht=\"20\" ht=\"30\"><c r=\"B2\"><v>1</v></c></row>", "attribute ht twice in <row>"},
           Twice{"<row r=\"2\"><c r=\"B2\" t=\"str\" t=\"str\"><v>1</v></c></row>", "attribute t twice in <c>"},
           Twice{"<row r=\"2\"><c r=\"B2\"><f t=\"shared\" ref=\"B2\" si=\"0\" t=\"shared\">1</f></c></row>",
                 "attribute t twice in <f>"},
       }) {
    testkit::TempDir dir;
    auto f = dir / "报名表_twice.xlsx";
    workbook_with(f, c.rows);
    std::string msg = read_error(f);
    EXPECT_NE(msg.find(f.filename().string()), std::string::npos) << msg;
    EXPECT_NE(msg.find(std::string("malformed XML: ") + c.says), std::string::npos) << msg;
  }
  // Names with different prefixes are different attributes.
  testkit::TempDir dir;
  auto f = dir / "prefixes.xlsx";
  workbook_with(f, "<row r=\"2\" xmlns:x14ac=\"urn:x\" x14ac:dyDescent=\"1\" dyDescent=\"2\"><c r=\"B2\"><v>1</v></c></row>");
  EXPECT_EQ(read_error(f), "");
}

TEST(XlsxFormulaLength, BeyondExcelsLimitIsRefusedNamingFileAndCell) {
  testkit::TempDir dir;
  // 8192 characters read; one more is refused. Characters, not bytes: a
  // text of Chinese characters is three bytes each.
  std::string at_limit = "\"" + std::string(3 * 8000, '\0') + "\"+" + std::string(189, '1');
  for (size_t i = 0; i < 8000; ++i) at_limit.replace(1 + 3 * i, 3, "汉");
  ASSERT_GT(at_limit.size(), 8192u);
  auto ok = dir / "ok.xlsx";
  workbook_with(ok, "<row r=\"1\"><c r=\"C1\" t=\"str\"><f>" + at_limit + "</f><v>x</v></c></row>");
  EXPECT_EQ(read_error(ok), "");
  EXPECT_EQ(Workbook::open(ok).sheet("S").cell(1, 3), Value("=" + at_limit));

  auto bad = dir / "公式_long.xlsx";
  workbook_with(bad, "<row r=\"1\"><c r=\"C1\" t=\"str\"><f>" + at_limit + "1</f><v>x</v></c></row>");
  std::string msg = read_error(bad);
  EXPECT_NE(msg.find(bad.filename().string()), std::string::npos) << msg;
  EXPECT_NE(msg.find("cell C1 holds a formula of 8193 characters, beyond Excel's limit of 8192"), std::string::npos)
      << msg;
}

// A shared formula is moved to each cell that inherits it when that cell is
// read: a long one inherited by thousands of cells, a few KB compressed,
// cost minutes of CPU.
TEST(XlsxFormulaLength, SmallWorkbookOfInheritedFormulasReadsAtOnce) {
  testkit::TempDir dir;
  auto build = [&](const std::filesystem::path& f, const std::string& formula, int cells) {
    std::string rows = "<row r=\"1\"><c r=\"A1\"><f t=\"shared\" ref=\"A1:A" + std::to_string(cells) +
                       "\" si=\"0\">" + formula + "</f></c></row>";
    for (int r = 2; r <= cells; ++r)
      rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><f t=\"shared\" si=\"0\"/></c></row>";
    workbook_with(f, rows);
  };
  std::string long_formula;
  while (long_formula.size() < (1u << 20)) long_formula += "B1+";
  long_formula += "B1";
  auto bomb = dir / "small.xlsx";
  build(bomb, long_formula, 5000);
  EXPECT_LT(std::filesystem::file_size(bomb), 32u << 10);
  auto t0 = std::chrono::steady_clock::now();
  std::string msg = read_error(bomb);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_NE(msg.find("small.xlsx"), std::string::npos) << msg;
  EXPECT_NE(msg.find("cell A1 holds a formula of"), std::string::npos) << msg;

  // Within the limit, every inherited cell reads its own moved formula.
  std::string formula = "B1";
  while (formula.size() + 3 <= 8192) formula += "+B1";
  auto fine = dir / "fine.xlsx";
  build(fine, formula, 2000);
  EXPECT_EQ(read_error(fine), "");
  auto wb = Workbook::open(fine);
  const Value v = wb.sheet("S").cell(2000, 1);
  ASSERT_TRUE(std::holds_alternative<std::string>(v));
  EXPECT_EQ(std::get<std::string>(v).substr(0, 13), "=B2000+B2000+");
}

// An export at Excel's length limit: one shared formula of 8192 characters
// that 200,000 cells inherit, about 1 MB compressed. Each inheriting cell
// reads as the whole text moved to its place; past what a sheet may inherit
// it is refused while it is read, before any cell is moved.
TEST(XlsxFormulaLength, ExcelsLongestSharedFormulaInheritedByAWholeExportReadsOrIsRefusedAtOnce) {
  testkit::TempDir dir;
  std::string formula = "B1";
  while (formula.size() + 3 <= 8192) formula += "+B1";
  ASSERT_EQ(formula.size(), 8192u);
  const int cells = 200000;
  std::string rows = "<row r=\"1\"><c r=\"A1\"><f t=\"shared\" ref=\"A1:A" + std::to_string(cells) +
                     "\" si=\"0\">" + formula + "</f></c></row>";
  for (int r = 2; r <= cells; ++r)
    rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><f t=\"shared\" si=\"0\"/></c></row>";
  auto f = dir / "商品导出_formulas.xlsx";
  workbook_with(f, rows);
  EXPECT_LT(std::filesystem::file_size(f), 2u << 20);
  auto t0 = std::chrono::steady_clock::now();
  std::string msg = read_error(f);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(5));  // moving each cell's text took 8 s here, 245 s under the sanitizers
  EXPECT_NE(msg.find(f.filename().string()), std::string::npos) << msg;
  EXPECT_NE(msg.find("inherits a shared formula past the limit of a sheet"), std::string::npos) << msg;
}

// The rows present, however far apart, without walking the rows between.
TEST(XlsxRows, NextRowVisitsOnlyTheRowsPresent) {
  testkit::TempDir dir;
  auto f = dir / "far.xlsx";
  workbook_with(f, "<row r=\"1\"><c r=\"XFD1\"><v>1</v></c></row><row r=\"7\" ht=\"20\" customHeight=\"1\"/>"
                   "<row r=\"9\"><c r=\"B9\"><v>2</v></c></row>"
                   "<row r=\"1048576\"><c r=\"A1048576\" t=\"b\"><v>1</v></c></row>");
  auto wb = Workbook::open(f);
  const Sheet& ws = wb.sheet("S");
  std::vector<int> seen;
  for (int r = ws.next_row(0); r; r = ws.next_row(r)) seen.push_back(r);
  EXPECT_EQ(seen, (std::vector<int>{1, 9, 1048576}));
  EXPECT_EQ(ws.next_row(1048576), 0);
  EXPECT_EQ(ws.next_row(2), 9);
}

}  // namespace
}  // namespace vantorel::xlsx
