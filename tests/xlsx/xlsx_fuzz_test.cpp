// Damaged sheet XML, many ways: reading either works or raises XlsxError;
// never another error, a crash or a hang (run under the sanitizers too).
#include <gtest/gtest.h>
#include <zip.h>

#include <random>

#include "support/xlsx_testkit.h"
#include "xlsx/xlsx.h"

namespace vantorel::xlsx {
namespace {

std::string read_entry(const std::filesystem::path& file, const char* name) {
  int err = 0;
  zip_t* za = zip_open(file.string().c_str(), ZIP_RDONLY, &err);
  if (!za) throw std::runtime_error("cannot open " + file.string());
  zip_stat_t st;
  zip_stat(za, name, 0, &st);
  std::string data(st.size, '\0');
  zip_file_t* f = zip_fopen(za, name, 0);
  zip_fread(f, data.data(), data.size());
  zip_fclose(f);
  zip_discard(za);
  return data;
}

void write_entry(const std::filesystem::path& file, const char* name, const std::string& data) {
  int err = 0;
  zip_t* za = zip_open(file.string().c_str(), 0, &err);
  if (!za) throw std::runtime_error("cannot open " + file.string());
  zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
  zip_file_add(za, name, s, ZIP_FL_OVERWRITE);
  zip_close(za);
}

TEST(XlsxFuzz, MutatedSheetsFailCleanly) {
  testkit::TempDir dir;
  auto base = dir / "base.xlsx";
  testkit::build_fixture("excel_export", base);
  const char* part = "xl/worksheets/sheet2.xml";
  const std::string xml = read_entry(base, part);
  const std::string sst = read_entry(base, "xl/sharedStrings.xml");
  std::mt19937 rng(7);
  const char alphabet[] = "<>/=\"'&;#x0129ABrcvtsf: \n\xE5";
  int ok = 0, refused = 0;
  for (int i = 0; i < 400; ++i) {
    bool on_sst = i % 4 == 3;
    std::string m = on_sst ? sst : xml;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % m.size();
      switch (rng() % 3) {
        case 0: m[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: m.erase(at, 1 + rng() % 8); break;
        case 2: m.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
      }
      if (m.empty()) m = "<";
    }
    auto f = dir / ("m" + std::to_string(i) + ".xlsx");
    std::filesystem::copy_file(base, f);
    write_entry(f, on_sst ? "xl/sharedStrings.xml" : part, m);
    try {
      auto wb = Workbook::open(f);
      Sheet& ws = wb.sheet("可报名商品");
      for (int r = 1; r <= ws.max_row(); ++r) (void)ws.row_values(r);
      ws.set(2, 2, std::string("x"));
      wb.save(dir / "out.xlsx");
      ++ok;
    } catch (const XlsxError& e) {
      EXPECT_NE(std::string(e.what()).find(f.filename().string()), std::string::npos) << e.what();
      ++refused;
    }
    std::filesystem::remove(f);
  }
  EXPECT_GT(refused, 100);
  EXPECT_GT(ok, 0);
}

}  // namespace
}  // namespace vantorel::xlsx
