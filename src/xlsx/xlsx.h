#pragma once
// Our own small XLSX layer: open a workbook, read sheets as stored values,
// edit cells and rows of a sheet, save under another name.
//
// What it guarantees:
// - Cells are read as stored: a formula cell reads as "=" and its formula
//   text (never evaluated), numbers stay numbers (an integer when the stored
//   text has no '.' or exponent), shared, inline and rich-text strings read
//   as text, booleans as flags, error cells as their text ("#N/A"), an empty
//   cell as no value. Date styles are not applied: a date cell reads as its
//   serial number.
// - Saving rewrites only the sheets that were changed (and drops the calc
//   chain when there is one, since it may name cells that are gone); every
//   other part of the package (other sheets, styles, shared strings, defined
//   names, ...) is copied byte for byte. In a changed sheet everything outside
//   the cell data (column widths, data validations, merged cells, views,
//   page setup) is kept as it was, and its dimension is recomputed.
// - Text is always written as an inline string, never as a formula, so a
//   text beginning with "=" stays that text.
// - Reading streams the compressed parts through a checking parser: bad input
//   raises XlsxError naming the file, the part and what is wrong; parts
//   inflating beyond Limits are refused before they exhaust memory.
// - What a sheet holds is proportional to its XML: rows are sparse, a cell
//   naming a shared string or inheriting a shared formula refers to it
//   instead of holding a copy, and a sheet holding more than
//   Limits::max_sheet_bytes is refused. A package with two entries of one
//   name, and cell references outside the sheet's range, are refused.
// - A cell with several values (<v>), formulas (<f>) or texts (<t>), or
//   whose value or text is split by an element, is refused as damaged,
//   naming the cell (for a shared string too), and so is a formula longer
//   than Excel's limit of 8192 characters. A cell inheriting a shared
//   formula moves it to its place each time it is read: a sheet whose cells
//   inherit more than 256 MiB of formula text is refused, so this bounds
//   what reading a sheet costs.
// - A save never writes an element with an attribute twice.
//
// Rows and columns are 1-based everywhere. Not thread-safe: one workbook
// belongs to one thread at a time; different workbooks are independent.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/errors.h"
#include "util/json.h"

namespace vantorel::xlsx {

// A cell's value: none, an integer, a float, a text or a flag.
using Value = std::variant<std::monostate, long long, double, std::string, bool>;

inline bool has_value(const Value& v) { return v.index() != 0; }
// True for an integer or a float (a flag is not a number here).
inline bool is_number(const Value& v) { return v.index() == 1 || v.index() == 2; }
// The number of an integer or float value; nullopt for anything else.
std::optional<double> number_of(const Value& v);
// none -> null, integer, float, text, flag.
Json to_json(const Value& v);
// The shared text form of the value (util/text_form.h): "None" for no value.
std::string text_form(const Value& v);

// A workbook that cannot be read or written. The message names the file (and
// the part, where there is one) and what went wrong.
struct XlsxError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The workbook has no sheet of the asked name: the lookup error of a workbook.
struct SheetNotFound : KeyError {
  using KeyError::KeyError;
};

// Bounds against zip bombs: inflated size of one part and of all parts read.
// The last one bounds what one sheet may hold in memory (see held_bytes()).
struct Limits {
  std::uint64_t max_part_bytes = 512ull << 20;  // 512 MiB
  std::uint64_t max_total_bytes = 1ull << 30;   // 1 GiB
  std::uint64_t max_sheet_bytes = 1ull << 30;   // 1 GiB
};

class Workbook;
namespace detail {
struct SheetData;
}

// One worksheet. Obtained from a Workbook and valid as long as it lives.
class Sheet {
 public:
  const std::string& name() const;

  // Highest row / column that holds a cell (a cell may be empty but styled),
  // at least 1: an empty sheet has 1 and 1.
  int max_row() const;
  int max_column() const;

  // The stored value of one cell; none when there is no such cell.
  Value cell(int row, int col) const;
  // The first row after `after` that holds a cell, 0 when there is none:
  // `for (int r = s.next_row(0); r; r = s.next_row(r))` visits only the rows
  // present, however far apart (sealed rows are not visited).
  int next_row(int after) const;
  // The cells of one row, index 0 = column 1, as far as the row's last
  // cell: NOT padded to max_column (index past the end = no value). Empty for
  // a row without cells. The reference is valid until the next call of row()
  // on this sheet or until the sheet changes.
  const std::vector<Value>& row(int row) const;
  // The cells of one row from column 1 to max_column(), padded with none.
  std::vector<Value> row_values(int row) const;
  // Row 1 from column 1 to max_column().
  std::vector<Value> header() const { return row_values(1); }

  // Writes one cell: a number as a number, a text as a text (never a
  // formula), a flag as a boolean; none clears the value. The cell keeps its
  // style. Non-finite floats are refused (std::invalid_argument).
  void set(int row, int col, Value v);
  void clear(int row, int col) { set(row, col, Value{}); }
  // Deletes `amount` rows from row `idx` on and moves the rows below up.
  // It moves cells and row formats only: merged cells, validations and
  // formulas are not rewritten.
  void delete_rows(int idx, int amount = 1);

  // For a writer that fills a sheet from the top down: the rows above `row`
  // are done. Their XML is made and compressed now and their cells leave
  // memory, so a long sheet written this way holds only its last rows.
  // Reading, writing or deleting a sealed row afterwards throws
  // std::logic_error; max_row(), max_column() and saving still count them.
  void seal_rows_above(int row);

  bool modified() const;
  // Bytes the sheet's rows and cells hold in memory (shared strings, which
  // belong to the workbook, not counted).
  std::uint64_t held_bytes() const;

  Sheet(const Sheet&) = delete;
  Sheet& operator=(const Sheet&) = delete;
  ~Sheet();

 private:
  friend class Workbook;
  explicit Sheet(std::unique_ptr<detail::SheetData> d);
  std::unique_ptr<detail::SheetData> d_;  // the storage layout: xlsx/sheet_data.h
};

class Workbook {
 public:
  // Opens the workbook at `path`; sheets are parsed when first asked for.
  static Workbook open(const std::filesystem::path& path, const Limits& limits = {});
  // A new workbook with these sheets (at least one), each empty; the first is
  // active. Meant for tests and fixtures.
  static Workbook create(const std::vector<std::string>& sheet_names);

  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;
  ~Workbook();

  // The file it was opened from (empty for a created one).
  const std::filesystem::path& path() const;
  // Every sheet name in workbook order (chart sheets included).
  const std::vector<std::string>& sheet_names() const;

  // The worksheet of that exact name; SheetNotFound when there is none.
  Sheet& sheet(std::string_view name);
  // The first worksheet, in workbook order, whose name starts with `prefix`
  // (case-sensitive); nullptr when none does.
  Sheet* find_by_prefix(std::string_view prefix);
  // The first worksheet in workbook order.
  Sheet& first();
  // The sheet the workbook marks as active (its first worksheet when the
  // mark is missing or points at something that is not a worksheet).
  Sheet& active();

  // Saves the whole workbook, all its sheets, to `path`, replacing a file of
  // that name (also the file it was opened from: the workbook holds its own
  // copy). The folder must exist. The file is written beside the target and
  // moved over it, so a failed save leaves the old file. The workbook stays
  // usable.
  void save(const std::filesystem::path& path);

 private:
  struct Impl;
  explicit Workbook(std::unique_ptr<Impl> impl);
  Sheet& load(size_t index);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantorel::xlsx
