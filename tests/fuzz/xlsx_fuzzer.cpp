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
#include <map>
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

// The rows present in a sheet, by number (a sheet may name a cell a million
// rows down: walking every row number in between would spend the fuzzer's
// time on nothing).
using Rows = std::map<int, std::vector<Value>>;

// Every worksheet's rows (chart sheets have none).
std::vector<Rows> read_all(Workbook& wb) {
  std::vector<Rows> sheets;
  for (const std::string& name : wb.sheet_names()) {
    Rows rows;
    try {
      const vantorel::xlsx::Sheet& sheet = wb.sheet(name);
      const int cols = sheet.max_column();
      const int last = sheet.max_row();
      for (int r = sheet.next_row(0); r; r = sheet.next_row(r)) {
        if (r > last) std::abort();
        const std::vector<Value>& row = rows[r] = sheet.row(r);
        if (static_cast<int>(row.size()) > cols) std::abort();
        for (const Value& v : row) (void)vantorel::xlsx::text_form(v);
      }
    } catch (const vantorel::xlsx::SheetNotFound&) {
    }
    sheets.push_back(std::move(rows));
  }
  return sheets;
}

// Rows and cells compare as equal when one of them is missing and the other
// holds no value (empty cells need not survive a save).
bool same_rows(const Rows& a, const Rows& b) {
  const std::vector<Value> no_row;
  const Value none;
  auto row_of = [&](const Rows& rows, int r) -> const std::vector<Value>& {
    auto it = rows.find(r);
    return it == rows.end() ? no_row : it->second;
  };
  auto check = [&](const Rows& one, const Rows& other) {
    for (const auto& [r, x] : one) {
      const std::vector<Value>& y = row_of(other, r);
      for (size_t c = 0; c < std::max(x.size(), y.size()); ++c)
        if (!same(c < x.size() ? x[c] : none, c < y.size() ? y[c] : none)) return false;
    }
    return true;
  };
  return check(a, b) && check(b, a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path in = scratch() / "in.xlsx";
  const fs::path out = scratch() / "out.xlsx";
  {
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::vector<Rows> first;
  try {
    Workbook wb = Workbook::open(in, LIMITS);
    first = read_all(wb);
    wb.save(out);
  } catch (const XlsxError&) {
    return 0;
  }
  // What was saved reads back cell for cell.
  Workbook again = Workbook::open(out, LIMITS);
  const auto second = read_all(again);
  if (second.size() != first.size()) std::abort();
  for (size_t s = 0; s < first.size(); ++s)
    if (!same_rows(first[s], second[s])) std::abort();
  return 0;
}
