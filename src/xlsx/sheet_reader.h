#pragma once
// Reads one worksheet part into a sheet's storage.
#include <cstddef>
#include <cstdint>

#include "xlsx/package.h"
#include "xlsx/sheet_data.h"

namespace vantorel::xlsx::detail {

// Excel's own bound on the length of a formula, in characters. Longer ones
// are refused: a shared formula is moved again for each cell that reads it.
constexpr size_t kMaxFormulaChars = 8192;
// What the cells of one sheet may inherit from shared formulas, in bytes of
// formula text: each inheriting cell reads as the whole text moved to its
// place, so this bounds what reading a sheet costs.
constexpr std::uint64_t kMaxInheritedFormulaBytes = 256ull << 20;

// Parses the part `sheet.part` into `sheet` (values, styles, raw formula
// cells, the XML around the cell data); the cells refer to `sst`. Bad input
// raises XlsxError naming the file, the part and, where there is one, the cell.
void read_sheet(Package& pkg, const SharedStrings& sst, SheetData& sheet);

}  // namespace vantorel::xlsx::detail
