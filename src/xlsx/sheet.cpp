#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "util/text_form.h"
#include "xlsx/refs.h"
#include "xlsx/sheet_data.h"
#include "xlsx/sheet_writer.h"
#include "xlsx/xlsx.h"

namespace vantorel::xlsx {

using namespace detail;

// ---------------------------------------------------------------- values

std::optional<double> number_of(const Value& v) {
  if (auto* i = std::get_if<long long>(&v)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v)) return *d;
  return std::nullopt;
}

Json to_json(const Value& v) {
  switch (v.index()) {
    case 1: return std::get<long long>(v);
    case 2: return std::get<double>(v);
    case 3: return std::get<std::string>(v);
    case 4: return std::get<bool>(v);
    default: return nullptr;
  }
}

std::string text_form(const Value& v) { return vantorel::text_form(to_json(v)); }

// ---------------------------------------------------------------- storage

namespace detail {

void UsedRange::add(const Row& r) {
  if (r.cells.empty()) return;
  int first = r.cells.back().col;
  for (const auto& c : r.cells) {
    if (c.kind != kEmpty || c.style >= 0) {  // a value, a formula or a style
      first = c.col;
      break;
    }
  }
  if (!r0) r0 = r.r;
  r1 = r.r;
  c0 = c0 ? std::min(c0, first) : first;
  c1 = std::max(c1, static_cast<int>(r.cells.back().col));
}

void UsedRange::add(const UsedRange& o) {
  if (!o.r0) return;
  if (!r0 || o.r0 < r0) r0 = o.r0;
  r1 = std::max(r1, o.r1);
  c0 = c0 ? std::min(c0, o.c0) : o.c0;
  c1 = std::max(c1, o.c1);
}

void SheetData::refuse_sealed(int row) const {
  if (sealed && row < sealed->below)
    throw std::logic_error("row " + std::to_string(row) + " of sheet " + name + " is sealed");
}

Row* SheetData::find_row(int r) {
  refuse_sealed(r);
  auto it = std::lower_bound(rows.begin(), rows.end(), r, [](const Row& a, int b) { return a.r < b; });
  return (it != rows.end() && it->r == r) ? &*it : nullptr;
}

const Row* SheetData::find_row(int r) const { return const_cast<SheetData*>(this)->find_row(r); }

Row& SheetData::row_for_write(int r) {
  refuse_sealed(r);
  if (!rows.empty() && rows.back().r < r) {
    // Rows written one after another mostly have the shape of the last one.
    size_t shape = rows.back().cells.size();
    Row& row = rows.emplace_back(Row{r, 0, 0, {}});
    row.cells.reserve(shape);
    return row;
  }
  auto it = std::lower_bound(rows.begin(), rows.end(), r, [](const Row& a, int b) { return a.r < b; });
  if (it != rows.end() && it->r == r) return *it;
  return *rows.insert(it, Row{r, 0, 0, {}});
}

const Cell* SheetData::find_cell(const Row& row, int col) {
  auto it = std::lower_bound(row.cells.begin(), row.cells.end(), col,
                             [](const Cell& a, int b) { return a.col < b; });
  return (it != row.cells.end() && it->col == col) ? &*it : nullptr;
}

std::uint32_t SheetData::store(std::string_view text) {
  if (arena.size() + text.size() > 0xFFFFFFFFull) throw std::length_error("a sheet cannot hold 4 GiB of text");
  auto off = static_cast<std::uint32_t>(arena.size());
  arena.append(text);
  return off;
}

namespace {
void set_text(Value& out, std::string_view t) {
  if (auto* s = std::get_if<std::string>(&out)) s->assign(t);
  else out.emplace<std::string>(t);
}
}  // namespace

std::string SheetData::formula_text(const Formula& f) const {
  if (f.shared < 0) return "=" + std::string(slice(f.text_off, f.text_len));
  const SharedFormula& s = shared[static_cast<size_t>(f.shared)];
  return "=" + translate_formula(slice(s.text_off, s.text_len), f.drow, f.dcol);
}

void SheetData::value_into(const Cell& c, Value& out) const {
  switch (c.kind) {
    case kEmpty: out = std::monostate{}; break;
    case kInt: out = c.u.i; break;
    case kFloat: out = c.u.d; break;
    case kBool: out = c.u.i != 0; break;
    case kText: set_text(out, slice(c.u.s.off, c.u.s.len)); break;
    case kShared: set_text(out, (*sst)[c.u.idx]); break;
    case kFormula: out = formula_text(formulas[c.u.idx]); break;
  }
}

void SheetData::put_value(Cell& c, Value v) {
  if (c.kind == kText) garbage += c.u.s.len;
  switch (v.index()) {
    case 0: c.kind = kEmpty; break;
    case 1: c.kind = kInt; c.u.i = std::get<long long>(v); break;
    case 2: c.kind = kFloat; c.u.d = std::get<double>(v); break;
    case 4: c.kind = kBool; c.u.i = std::get<bool>(v) ? 1 : 0; break;
    case 3: {
      const auto& s = std::get<std::string>(v);
      if (c.kind == kText && s.size() <= c.u.s.len) {
        // Written over the old text in place.
        std::memcpy(arena.data() + c.u.s.off, s.data(), s.size());
        garbage -= s.size();
      } else {
        c.u.s.off = store(s);
      }
      c.u.s.len = static_cast<std::uint32_t>(s.size());
      c.kind = kText;
      break;
    }
  }
}

void SheetData::drop_rows_text(const Row& r) {
  garbage += r.attrs_len;
  for (const auto& c : r.cells)
    if (c.kind == kText) garbage += c.u.s.len;
}

// Texts written over many times leave dead bytes in the arena; past a point
// the arena is rebuilt from what the cells still refer to.
void SheetData::compact_if_wasteful() {
  if (garbage < (1u << 20) || garbage < arena.size() / 2) return;
  std::string fresh;
  fresh.reserve(arena.size() - garbage);
  auto move = [&](std::uint32_t& off, std::uint32_t len) {
    auto n = static_cast<std::uint32_t>(fresh.size());
    fresh.append(arena, off, len);
    off = n;
  };
  for (auto& r : rows) {
    move(r.attrs_off, r.attrs_len);
    for (auto& c : r.cells)
      if (c.kind == kText) move(c.u.s.off, c.u.s.len);
  }
  for (auto& f : formulas) {
    move(f.tail_off, f.tail_len);
    move(f.text_off, f.text_len);
  }
  for (auto& s : shared) move(s.text_off, s.text_len);
  arena = std::move(fresh);
  garbage = 0;
}

}  // namespace detail

// ---------------------------------------------------------------- sheet

Sheet::Sheet(std::unique_ptr<SheetData> d) : d_(std::move(d)) {}
Sheet::~Sheet() = default;

const std::string& Sheet::name() const { return d_->name; }
bool Sheet::modified() const { return d_->modified; }

int Sheet::max_row() const {
  for (auto it = d_->rows.rbegin(); it != d_->rows.rend(); ++it)
    if (!it->cells.empty()) return it->r;
  return d_->sealed && d_->sealed->last_row ? d_->sealed->last_row : 1;
}

int Sheet::max_column() const {
  int m = d_->sealed ? std::max(1, d_->sealed->range.c1) : 1;
  for (const auto& r : d_->rows)
    if (!r.cells.empty()) m = std::max(m, static_cast<int>(r.cells.back().col));
  return m;
}

int Sheet::next_row(int after) const {
  auto it = std::upper_bound(d_->rows.begin(), d_->rows.end(), after, [](int a, const Row& b) { return a < b.r; });
  for (; it != d_->rows.end(); ++it)
    if (!it->cells.empty()) return it->r;
  return 0;
}

Value Sheet::cell(int row, int col) const {
  Value v;
  if (const Row* r = d_->find_row(row))
    if (const Cell* c = SheetData::find_cell(*r, col)) d_->value_into(*c, v);
  return v;
}

const std::vector<Value>& Sheet::row(int row) const {
  std::vector<Value>& out = d_->scratch;
  const Row* r = d_->find_row(row);
  if (!r || r->cells.empty()) {
    out.clear();
    return out;
  }
  out.resize(r->cells.back().col);
  size_t next = 0;
  for (const Cell& c : r->cells) {
    for (; next + 1 < c.col; ++next) out[next] = std::monostate{};
    d_->value_into(c, out[next++]);
  }
  return out;
}

std::vector<Value> Sheet::row_values(int row) const {
  std::vector<Value> out = this->row(row);
  out.resize(static_cast<size_t>(max_column()));
  return out;
}

std::uint64_t Sheet::held_bytes() const {
  const SheetData& d = *d_;
  std::uint64_t n = d.rows.capacity() * sizeof(Row) + d.arena.capacity() + d.formulas.capacity() * sizeof(Formula) +
                    d.shared.capacity() * sizeof(SharedFormula) + d.prefix.capacity() + d.suffix.capacity();
  for (const auto& r : d.rows) n += r.cells.capacity() * sizeof(Cell);
  if (d.sealed)
    for (const auto& p : d.sealed->pieces) n += p.data.capacity();
  return n;
}

void Sheet::set(int row, int col, Value v) {
  if (row < 1 || row > kMaxRows || col < 1 || col > kMaxCols)
    throw std::out_of_range("cell (" + std::to_string(row) + ", " + std::to_string(col) + ") is outside a sheet");
  if (auto* d = std::get_if<double>(&v); d && !std::isfinite(*d))
    throw std::invalid_argument("a sheet cannot hold the number " + vantorel::text_form(*d));
  Row& r = d_->row_for_write(row);
  auto it = r.cells.end();
  if (r.cells.empty() || r.cells.back().col < col) {
    it = r.cells.insert(r.cells.end(), Cell{});
  } else {
    it = std::lower_bound(r.cells.begin(), r.cells.end(), col, [](const Cell& a, int b) { return a.col < b; });
    if (it == r.cells.end() || it->col != col) it = r.cells.insert(it, Cell{});
  }
  it->col = static_cast<std::uint16_t>(col);
  if (it->kind == kFormula) it->kind = kEmpty;  // written: no longer kept as read
  d_->put_value(*it, std::move(v));
  d_->modified = true;
  d_->compact_if_wasteful();
}

void Sheet::delete_rows(int idx, int amount) {
  if (amount <= 0 || idx < 1) return;
  d_->refuse_sealed(idx);
  long long end = static_cast<long long>(idx) + amount;  // first row kept below
  std::vector<Row> kept;
  kept.reserve(d_->rows.size());
  for (auto& r : d_->rows) {
    if (r.r >= idx && r.r < end) {
      d_->drop_rows_text(r);
      continue;
    }
    if (r.r >= end) r.r -= amount;
    kept.push_back(std::move(r));
  }
  d_->rows = std::move(kept);
  d_->modified = true;
  d_->compact_if_wasteful();
}

void Sheet::seal_rows_above(int row) {
  SheetData& d = *d_;
  if (!d.sealed) d.sealed = std::make_unique<Sealed>();
  if (row <= d.sealed->below) return;
  size_t k = 0;
  while (k < d.rows.size() && d.rows[k].r < row) ++k;
  SheetWriter w{d};
  std::vector<std::pair<size_t, size_t>> runs;
  for (const auto& run : w.runs())
    if (run.first < k) runs.emplace_back(run.first, std::min(run.second, k));
  std::vector<zipout::Piece> pieces(runs.size());
  zipout::parallel_for(runs.size(), [&](size_t i) {
    std::string xml;
    w.rows(runs[i].first, runs[i].second, xml);
    pieces[i] = zipout::deflate_piece(xml, false);
  });
  for (auto& p : pieces) d.sealed->pieces.push_back(std::move(p));
  for (size_t i = 0; i < k; ++i) {
    const Row& r = d.rows[i];
    d.sealed->range.add(r);
    if (!r.cells.empty()) d.sealed->last_row = r.r;
    d.drop_rows_text(r);
  }
  d.rows.erase(d.rows.begin(), d.rows.begin() + static_cast<std::ptrdiff_t>(k));
  d.sealed->below = row;
  d.modified = true;
  d.compact_if_wasteful();
}

}  // namespace vantorel::xlsx
