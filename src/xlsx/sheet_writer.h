#pragma once
// Writes a sheet's XML in pieces that can be made on several threads: the
// part before the cell data, runs of rows, and the part after it.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xlsx/sheet_data.h"

namespace vantorel::xlsx::detail {

// Other programs refuse a part with an element that carries an attribute
// twice, so nothing the save writes may: throws std::runtime_error naming
// `part`, the element and the attribute when `xml` holds one.
void refuse_duplicate_attributes(std::string_view xml, std::string_view part);

struct SheetWriter {
  const SheetData& s;

  // Row ranges (indexes into s.rows) of about `cells` cells each.
  std::vector<std::pair<size_t, size_t>> runs(size_t cells = 1u << 14) const;
  // The XML before the first row, its dimension recomputed, up to <sheetData>.
  std::string head() const;
  // </sheetData> and the XML after it.
  std::string tail() const;
  // Appends the XML of rows [begin, end).
  void rows(size_t begin, size_t end, std::string& out) const;
};

}  // namespace vantorel::xlsx::detail
