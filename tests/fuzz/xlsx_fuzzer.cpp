// libFuzzer target for the XLSX reader. Any bytes either open as a workbook,
// whose every sheet and cell then reads, saves and reads back the same, or
// fail with XlsxError; anything else (another exception, a crash, a
// sanitizer report, a hang) is a finding.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "xlsx/xlsx.h"

namespace {

namespace fs = std::filesystem;
using vantorel::xlsx::Value;
using vantorel::xlsx::Workbook;
using vantorel::xlsx::XlsxError;

// Small bounds: a bomb is refused quickly instead of filling memory.
const vantorel::xlsx::Limits LIMITS{16u << 20, 64u << 20};

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "vt-xlsx-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch(), ec);
    });
    return fs::path(tmpl);
  }();
  return dir;
}

bool same(const Value& a, const Value& b) {
  if (a.index() != b.index()) return false;
  if (const double* x = std::get_if<double>(&a)) {
    const double y = std::get<double>(b);
    return (std::isnan(*x) && std::isnan(y)) || *x == y;
  }
  return a == b;
}

// Every worksheet's cells, row by row (chart sheets have none).
std::vector<std::vector<std::vector<Value>>> read_all(Workbook& wb) {
  std::vector<std::vector<std::vector<Value>>> sheets;
  for (const std::string& name : wb.sheet_names()) {
    std::vector<std::vector<Value>> rows;
    try {
      const vantorel::xlsx::Sheet& sheet = wb.sheet(name);
      const int cols = sheet.max_column();
      for (int r = 1, last = sheet.max_row(); r <= last; ++r) {
        rows.push_back(sheet.row(r));
        if (static_cast<int>(rows.back().size()) > cols) std::abort();
        for (const Value& v : rows.back()) (void)vantorel::xlsx::text_form(v);
      }
    } catch (const vantorel::xlsx::SheetNotFound&) {
    }
    sheets.push_back(std::move(rows));
  }
  return sheets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path in = scratch() / "in.xlsx";
  const fs::path out = scratch() / "out.xlsx";
  {
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::vector<std::vector<std::vector<Value>>> first;
  try {
    Workbook wb = Workbook::open(in, LIMITS);
    first = read_all(wb);
    wb.save(out);
  } catch (const XlsxError&) {
    return 0;
  }
  // What was saved reads back cell for cell (a missing cell or row counts
  // as one without a value: empty cells need not survive a save).
  Workbook again = Workbook::open(out, LIMITS);
  const auto second = read_all(again);
  if (second.size() != first.size()) std::abort();
  const std::vector<Value> no_row;
  const Value none;
  for (size_t s = 0; s < first.size(); ++s) {
    for (size_t r = 0; r < std::max(first[s].size(), second[s].size()); ++r) {
      const auto& a = r < first[s].size() ? first[s][r] : no_row;
      const auto& b = r < second[s].size() ? second[s][r] : no_row;
      for (size_t c = 0; c < std::max(a.size(), b.size()); ++c)
        if (!same(c < a.size() ? a[c] : none, c < b.size() ? b[c] : none)) std::abort();
    }
  }
  return 0;
}
