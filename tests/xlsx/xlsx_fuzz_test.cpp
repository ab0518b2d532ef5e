// Damaged packages: reading either works or raises a clean error, and what
// reads and is saved reads back the same.
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "support/xlsx_testkit.h"
#include "xlsx/xlsx.h"
#include "support/test_util.h"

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

void spill(const std::filesystem::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A few random edits: bytes replaced, removed or inserted.
void mutate(std::string& m, std::mt19937& rng, std::string_view alphabet, size_t from = 0) {
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    if (m.size() <= from) m.append(1, alphabet[0]);
    size_t at = from + rng() % (m.size() - from);
    switch (rng() % 3) {
      case 0: m[at] = alphabet[rng() % alphabet.size()]; break;
      case 1: m.erase(at, 1 + rng() % 8); break;
      case 2: m.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
    }
    if (m.empty()) m = "<";
  }
}

// Every worksheet's cells, as our reader sees them (sheets that do not load
// are left out).
std::map<std::string, std::vector<std::vector<Value>>> cells_of(Workbook& wb) {
  std::map<std::string, std::vector<std::vector<Value>>> out;
  for (const auto& name : wb.sheet_names()) {
    Sheet* ws = nullptr;
    try {
      ws = &wb.sheet(name);
    } catch (const SheetNotFound&) {
      continue;
    }
    auto& rows = out[name];
    for (int r = 1; r <= ws->max_row(); ++r) rows.push_back(ws->row_values(r));
  }
  return out;
}

// Damaged packages, many ways: the sheet, the shared strings, the workbook,
// the relationship parts, the content types and the zip directory itself.
// Reading either works or raises XlsxError (or the sheet lookup error, when
// the damage renames the sheet); never another error, a crash or a hang (run
// under the sanitizers too). What reads and is saved reads back the same.
TEST(XlsxFuzz, DamagedPackagesFailCleanlyOrRoundTrip) {
  testkit::TempDir dir;
  auto base = dir / "base.xlsx";
  testkit::build_fixture("excel_export", base);
  const char* parts[] = {"xl/worksheets/sheet2.xml", "xl/sharedStrings.xml", "xl/workbook.xml",
                         "xl/_rels/workbook.xml.rels", "_rels/.rels", "[Content_Types].xml"};
  std::map<std::string, std::string> xml;
  for (const char* p : parts) xml[p] = read_entry(base, p);
  const std::string zip_bytes = vt_test::read_file(base);
  // The central directory: from its offset (in the end record) to the end.
  size_t eocd = zip_bytes.rfind("PK\x05\x06");
  ASSERT_NE(eocd, std::string::npos);
  auto le32 = [&](size_t at) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(zip_bytes[at + static_cast<size_t>(k)]);
    return static_cast<size_t>(v);
  };
  const size_t directory = le32(eocd + 16);
  ASSERT_LT(directory, eocd);

  std::mt19937 rng(7);
  const std::string alphabet = "<>/=\"'&;#x0129ABrcvtsf: \n\xE5";
  const std::string binary("\0\x01\x08\x14\x50\x4b\xff\x7f", 8);
  std::map<std::string, int> refused_by;
  int ok = 0, refused = 0;
  for (int i = 0; i < 600; ++i) {
    auto f = dir / ("m" + std::to_string(i) + ".xlsx");
    std::string target;
    if (i % 8 == 7) {
      target = "zip directory";
      std::string m = zip_bytes;
      mutate(m, rng, binary, directory);
      spill(f, m);
    } else {
      // Half of the cases damage the sheet, the rest spread over the others.
      const char* part = (i % 2 == 0) ? parts[0] : parts[1 + rng() % 5];
      target = part;
      std::string m = xml[part];
      mutate(m, rng, alphabet);
      std::filesystem::copy_file(base, f);
      write_entry(f, part, m);
    }
    try {
      auto wb = Workbook::open(f);
      Sheet& ws = wb.sheet("可报名商品");
      for (int r = 1; r <= ws.max_row(); ++r) (void)ws.row_values(r);
      ws.set(2, 2, std::string("x"));
      auto out = dir / "out.xlsx";
      wb.save(out);
      auto before = cells_of(wb);
      auto back = Workbook::open(out);
      EXPECT_EQ(cells_of(back), before) << "case " << i << ", damaged " << target;
      ++ok;
    } catch (const XlsxError& e) {
      EXPECT_NE(std::string(e.what()).find(f.filename().string()), std::string::npos) << e.what();
      ++refused;
      ++refused_by[target];
    } catch (const SheetNotFound&) {
      ++refused;
      ++refused_by[target];
    }
    std::filesystem::remove(f);
  }
  EXPECT_GT(refused, 150);
  EXPECT_GT(ok, 50);
  // Every kind of damage that the reader reads was met and refused at least
  // once (the content types are only copied: they must survive the round trip).
  for (const char* p : parts)
    if (std::string_view(p) != "[Content_Types].xml") {
      EXPECT_GT(refused_by[p], 0) << p;
    }
  EXPECT_GT(refused_by["zip directory"], 0);
}

}  // namespace
}  // namespace vantorel::xlsx
