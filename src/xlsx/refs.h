#pragma once
// Cell references and the moving of formulas between cells.
#include <string>
#include <string_view>

namespace vantorel::xlsx::detail {

// The edge of a sheet.
constexpr int kMaxRows = 1048576;
constexpr int kMaxCols = 16384;

// 28 -> "AB".
std::string col_letters(int col);
// (12, 28) -> "AB12".
std::string cell_ref(int row, int col);
// "AB12" -> (12, 28); false when it is no cell reference inside the sheet.
bool parse_ref(std::string_view s, int& row, int& col);

// The formula as it reads in a cell that inherits it from a shared formula's
// first cell, (drow, dcol) away.
std::string translate_formula(std::string_view f, int drow, int dcol);

}  // namespace vantorel::xlsx::detail
