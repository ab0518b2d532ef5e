#pragma once
// How a sheet is held in memory: sparse rows of 16-byte cells, texts and raw
// XML in one arena per sheet, formulas kept as read. Internal to the XLSX
// layer; the reader fills it, the writer writes it out.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xlsx/xlsx.h"
#include "xlsx/zip_out.h"

namespace vantorel::xlsx::detail {

// The shared string table: every text once, cells refer to it by index.
struct SharedStrings {
  std::string text;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> at;  // offset, length
  // Strings no sound writer makes, by index in order, and what is wrong:
  // a cell that names one is refused.
  std::vector<std::pair<std::uint32_t, const char*>> damaged;
  size_t size() const { return at.size(); }
  const char* damage_of(size_t i) const {
    if (damaged.empty()) return nullptr;
    auto it = std::lower_bound(damaged.begin(), damaged.end(), i,
                               [](const auto& d, size_t k) { return d.first < k; });
    return it != damaged.end() && it->first == i ? it->second : nullptr;
  }
  std::string_view operator[](size_t i) const { return {text.data() + at[i].first, at[i].second}; }
};

enum Kind : std::uint8_t { kEmpty, kInt, kFloat, kBool, kText, kShared, kFormula };

// 16 bytes: the value inline, a text as a slice of the sheet's arena, a
// shared string as its index, a formula as its index into `formulas`.
struct Cell {
  std::uint16_t col = 0;
  Kind kind = kEmpty;
  std::int32_t style = -1;  // -1 = none
  union {
    long long i;
    double d;
    std::uint32_t idx;
    struct {
      std::uint32_t off, len;
    } s;
  } u{};
};

struct Row {
  int r = 0;
  std::uint32_t attrs_off = 0, attrs_len = 0;  // the row's own attributes, raw, in the arena
  std::vector<Cell> cells;                     // sorted by column
};

// A formula cell, kept as read until it is written: `tail` is its type and
// other attributes and its children, raw. Its value is "=" and its own
// text, or, inheriting a shared formula, that formula moved to its place.
struct Formula {
  std::uint32_t tail_off, tail_len;
  std::uint32_t text_off, text_len;
  std::int32_t shared = -1;  // index into `shared`, or -1: own text
  int drow = 0, dcol = 0;    // its place relative to the shared formula's first cell
};

struct SharedFormula {
  std::uint32_t text_off, text_len;
  int row, col;
};

// The used range of rows, as the dimension of a saved sheet names it.
struct UsedRange {
  int r0 = 0, r1 = 0, c0 = 0, c1 = 0;
  void add(const Row& r);
  void add(const UsedRange& o);
};

// Rows already written out, compressed.
struct Sealed {
  int below = 1;                      // rows above this one are sealed
  int last_row = 0;                   // the last sealed row that holds a cell
  UsedRange range;
  std::vector<zipout::Piece> pieces;  // their XML, deflated, in row order
};

struct SheetData {
  std::string name;
  std::string part;               // zip entry name
  std::string prefix, suffix;     // raw XML around <sheetData>
  std::string ns_prefix;          // namespace prefix of the cell elements ("" or "x:")
  std::vector<Row> rows;          // sorted by row number
  std::string arena;              // texts, raw attributes and formula parts
  std::uint64_t garbage = 0;      // arena bytes no cell refers to any more
  std::vector<Formula> formulas;
  std::vector<SharedFormula> shared;
  const SharedStrings* sst = nullptr;
  std::unique_ptr<Sealed> sealed;
  mutable std::vector<Value> scratch;  // what Sheet::row() returns
  bool modified = false;

  void refuse_sealed(int row) const;
  Row* find_row(int r);
  const Row* find_row(int r) const;
  Row& row_for_write(int r);
  static const Cell* find_cell(const Row& row, int col);
  std::string_view slice(std::uint32_t off, std::uint32_t len) const { return {arena.data() + off, len}; }
  std::uint32_t store(std::string_view text);
  void value_into(const Cell& c, Value& out) const;
  std::string formula_text(const Formula& f) const;
  void put_value(Cell& c, Value v);
  // The arena bytes of these rows no longer count: they were deleted or sealed.
  void drop_rows_text(const Row& r);
  void compact_if_wasteful();
};

}  // namespace vantorel::xlsx::detail
