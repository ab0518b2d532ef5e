/*
 * Pulls one worksheet part through the XML event parser and turns it into sorted rows of compact
 * cells. run() keeps the XML on both sides of the cell data verbatim and hands each row to
 * read_row(), which takes its cells one at a time: the attributes, then the children, are gathered
 * in the one reused cell_, and make_cell() packs that into a Cell. Texts, raw attributes and
 * formula parts are appended to the sheet's arena and referred to by offset and length. Input that
 * breaks the rules of order, type or size ends the read through pkg_.fail(), which is given the
 * part's name.
 */
#include "xlsx/sheet_reader.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/utf8.h"
#include "xlsx/escape.h"
#include "xlsx/refs.h"
#include "xlsx/xml_pull.h"

namespace vantorel::xlsx::detail {

namespace {

// An attribute value as text: itself when it holds no reference to decode.
inline std::string_view plain(const XmlPull& x, std::string_view raw, std::string& tmp) {
  // Tabs and line ends also send the value through decode(), because XML has them read as spaces
  // inside an attribute. The result views either `raw` or `tmp`, so it holds only until one of
  // them changes.
  if (raw.find('&') == std::string_view::npos && raw.find_first_of("\t\n\r") == std::string_view::npos) return raw;
  tmp.clear();
  x.decode(raw, tmp, true);
  return tmp;
}

class SheetReader {
 public:
  // part_ must stay declared before in_ and x_: members are built in declaration order, and the
  // stream is given part_. The two callbacks capture `this`, so a reader must stay where it was
  // built.
  SheetReader(Package& pkg, const SharedStrings& sst, SheetData& sheet)
      : pkg_(pkg),
        sst_(sst),
        sheet_(sheet),
        part_(sheet.part),
        in_(pkg, part_),
        x_([this](char* buf, size_t cap) { return in_.fill(buf, cap); },
           [this](const std::string& w) { pkg_.fail(part_, "malformed XML: " + w); }),
        budget_(pkg.limits.max_sheet_bytes) {}

  void run();

 private:
  // What one <c> says, as read.
  struct RawCell {
    // One object serves every cell, so that its strings keep their capacity. read_cell_attrs()
    // resets the first two lines of fields and read_cell_children() the others; both must run
    // before make_cell(), or a cell would take over parts of the one before it.
    int r = 0, c = 0, style = -1;
    std::string type, extra;               // its t attribute; its other attributes, raw
    std::string vtext, ftext, ftype, fsi, fattrs, rtext;
    bool has_v = false, has_f = false, has_is = false;
  };

  [[noreturn]] void bad(const std::string& what) const { pkg_.fail(part_, what); }
  std::string ref() const { return cell_ref(cell_.r, cell_.c); }  // for messages only
  [[noreturn]] void damaged(const char* what) const {
    bad("cell " + ref() + " is damaged: it holds several " + what + " (refused)");
  }
  // A text split by an element would read as its pieces joined.
  [[noreturn]] void split(const char* what) const {
    bad("cell " + ref() + " is damaged: its " + what + " is split by an element <" + std::string(x_.qname()) +
        "> (refused)");
  }
  void start_data();
  void read_row();
  void read_cell_attrs(int row);
  void read_cell_children();
  void read_inline_string();
  void read_text_into(std::string& sink, const char* what);
  void skip_element();
  void check_formula_length() const;
  Cell make_cell();
  void keep_formula(Cell& cell);
  void check_held();

  Package& pkg_;
  const SharedStrings& sst_;
  SheetData& sheet_;
  const std::string part_;
  PartStream in_;
  XmlPull x_;
  std::unordered_map<std::string, std::int32_t> shared_;  // si -> index into sheet.shared
  RawCell cell_;
  std::string tmp_, attrs_;
  std::string open_v_, close_v_, open_is_, close_is_;
  int last_row_ = 0;
  // What the sheet holds, checked against its limit as it grows.
  std::uint64_t held_cells_ = 0;
  // Grows by the length of the shared text for each inheriting cell: a formula of 100 bytes read
  // by 1,000 cells counts 100,000, though the arena holds it once.
  std::uint64_t inherited_ = 0;  // formula text the cells read from shared formulas
  const std::uint64_t budget_;
};

// Counts capacity rather than size, since that is what the vectors have allocated. The cells of a
// row enter held_cells_ only when read_row() has finished the row.
void SheetReader::check_held() {
  std::uint64_t n = held_cells_ + sheet_.rows.capacity() * sizeof(Row) + sheet_.arena.capacity() +
                    sheet_.formulas.capacity() * sizeof(Formula) + sheet_.shared.capacity() * sizeof(SharedFormula);
  if (n > budget_)
    bad("the sheet holds more than " + std::to_string(budget_) +
        " bytes in memory, beyond the limit of a sheet (refused)");
}

void SheetReader::run() {
  // From here the parser copies the raw XML it passes into the prefix, until start_data() stops
  // it.
  x_.capture(&sheet_.prefix);
  bool in_data = false, done_data = false;
  for (;;) {
    auto ev = x_.next();
    if (ev == XmlPull::Eof) break;
    if (ev != XmlPull::Start) {
      // The ends of rows and cells are consumed inside read_row(), so the end seen here is that of
      // the cell data. What follows is captured as the suffix; the end tag itself is put back by
      // the writer.
      if (ev == XmlPull::End && in_data && is(x_.name(), "sheetData")) {
        in_data = false;
        done_data = true;
        x_.capture(&sheet_.suffix);
      }
      continue;
    }
    if (!in_data) {
      // Depth 2 means a direct child of the root element. With done_data set, a later element of
      // the same name is not parsed but stays part of the raw suffix.
      if (!done_data && x_.depth() == 2 && is(x_.name(), "sheetData")) {
        start_data();
        in_data = true;
      }
      continue;
    }
    if (!is(x_.name(), "row")) bad("unexpected <" + std::string(x_.qname()) + "> in the cell data");
    read_row();
  }
  if (!done_data) bad("no cell data (<sheetData>)");
  sheet_.rows.shrink_to_fit();
  sheet_.arena.shrink_to_fit();
  sheet_.formulas.shrink_to_fit();
  sheet_.shared.shrink_to_fit();
}

// At <sheetData>: what came before is the sheet's prefix, and the cell
// elements carry the prefix of its name.
void SheetReader::start_data() {
  // The capture already holds the start tag of <sheetData>, so its length is cut off again;
  // SheetWriter::head() writes a bare one in its place.
  sheet_.prefix.resize(sheet_.prefix.size() - x_.raw().size());
  std::string_view q = x_.qname();
  // What stands before the local name, colon included: "x:sheetData" has 11 characters, less 9
  // leaves "x:"; a plain "sheetData" leaves "".
  sheet_.ns_prefix = std::string(q.substr(0, q.size() - std::string_view("sheetData").size()));
  const std::string& ns = sheet_.ns_prefix;
  // The exact spellings that take_simple() is asked to match. They depend on the prefix, so they
  // can be built only here, before the first cell is read. A <v> with attributes does not match
  // and goes through the event loop.
  open_v_ = "<" + ns + "v>";
  close_v_ = "</" + ns + "v>";
  open_is_ = "<" + ns + "is><" + ns + "t>";
  close_is_ = "</" + ns + "t></" + ns + "is>";
  // The cell data is parsed, not kept raw, so capturing stops until its end tag.
  x_.capture(nullptr);
}

// Reads the row just started up to its end tag and appends it to the sheet. Row numbers must
// strictly increase, and so must the columns within a row; this is what makes the vectors sorted
// and free of duplicates without a sort.
void SheetReader::read_row() {
  Row row;
  attrs_.clear();
  bool has_r = false;
  for (const auto& a : x_.attrs()) {
    if (is(a.local(), "r")) {
      tmp_.clear();
      x_.decode(a.value, tmp_, true);
      // The whole text must be the number: "12x" stops early and is refused, as is a value too
      // large for an int.
      auto res = std::from_chars(tmp_.data(), tmp_.data() + tmp_.size(), row.r);
      if (res.ec != std::errc() || res.ptr != tmp_.data() + tmp_.size() || row.r < 1 || row.r > kMaxRows)
        bad("bad row number '" + tmp_ + "'");
      has_r = true;
    } else if (!is(a.local(), "spans")) {
      // Kept raw, each with a space in front, so that the writer can paste the lot straight after
      // the row number. `spans` is left out, since it describes the columns as they were when the
      // file was read and edits may change them.
      attrs_ += ' ';
      attrs_.append(a.raw);
    }
  }
  if (!has_r) bad("a row without its number (r) after row " + std::to_string(last_row_));
  if (row.r <= last_row_)
    bad("row " + std::to_string(row.r) + " after row " + std::to_string(last_row_) + " (rows out of order)");
  last_row_ = row.r;
  if (!attrs_.empty()) {
    row.attrs_off = sheet_.store(attrs_);
    row.attrs_len = static_cast<std::uint32_t>(attrs_.size());
  }
  // Neighbouring rows tend to be equally wide, so the last row's cell count is a good first guess
  // and spares regrowth.
  if (!sheet_.rows.empty()) row.cells.reserve(sheet_.rows.back().cells.size());
  bool row_empty = x_.empty_element();
  if (row_empty) x_.next();  // its End
  int last_col = 0;
  while (!row_empty) {
    auto ev = x_.next();
    if (ev == XmlPull::End) break;  // </row>
    if (ev == XmlPull::Text) continue;
    if (!is(x_.name(), "c")) {
      skip_element();  // row extensions
      continue;
    }
    read_cell_attrs(row.r);
    // last_col starts at 0, below the first column. After column 5, both a second 5 and a 4 are
    // refused.
    if (cell_.c <= last_col)
      bad("cell " + ref() + " after cell " + cell_ref(cell_.r, last_col) + " (cells out of order)");
    last_col = cell_.c;
    read_cell_children();
    row.cells.push_back(make_cell());
    // A single row can carry a great deal of text, so the limit is also checked inside the row
    // once the arena alone has passed it.
    if (sheet_.arena.size() > budget_) check_held();
  }
  // Must come before the move below, which takes the cells out of `row`.
  held_cells_ += row.cells.capacity() * sizeof(Cell);
  // A row with neither cells nor kept attributes is dropped, yet its number still counts for the
  // order check through last_row_.
  if (!row.cells.empty() || row.attrs_len) sheet_.rows.push_back(std::move(row));
  check_held();
}

// Fills the position, style, type and raw other attributes of cell_. The reference is required and
// must name the row it stands in, because the Cell made from it stores only the column.
void SheetReader::read_cell_attrs(int row) {
  RawCell& k = cell_;
  k.r = k.c = 0;
  k.style = -1;
  bool has_ref = false;
  k.type.clear();
  k.extra.clear();
  for (const auto& a : x_.attrs()) {
    auto l = a.local();
    if (is(l, "r")) {
      std::string_view v = plain(x_, a.value, tmp_);
      if (!parse_ref(v, k.r, k.c)) bad("bad cell reference '" + std::string(v) + "' in row " + std::to_string(row));
      has_ref = true;
    } else if (is(l, "s")) {
      std::string_view v = plain(x_, a.value, tmp_);
      auto res = std::from_chars(v.data(), v.data() + v.size(), k.style);
      if (res.ec != std::errc() || k.style < 0) bad("bad style index '" + std::string(v) + "'");
    } else if (is(l, "t")) {
      x_.decode(a.value, k.type, true);
    } else {
      // Used by keep_formula() alone: for a cell without a formula these attributes are not
      // stored.
      k.extra += ' ';
      k.extra.append(a.raw);
    }
  }
  if (!has_ref) bad("a cell of row " + std::to_string(row) + " without its reference (r)");
  if (k.r != row) bad("cell " + ref() + " inside row " + std::to_string(row));
}

void SheetReader::read_cell_children() {
  RawCell& k = cell_;
  k.vtext.clear();
  k.ftext.clear();
  k.ftype.clear();
  k.fsi.clear();
  k.fattrs.clear();
  k.rtext.clear();
  k.has_v = k.has_f = k.has_is = false;
  if (x_.empty_element()) {
    x_.next();  // its End
    return;
  }
  // The common first child, a number's or shared string's <v> or an inline
  // string's <is><t>, in one step; the rest as it comes.
  if (is(k.type, "inlineStr")) k.has_is = x_.take_simple(open_is_, close_is_, k.rtext);
  else k.has_v = x_.take_simple(open_v_, close_v_, k.vtext);
  // The depth of the open <c>, unchanged by take_simple(). An End event reports the depth after
  // closing, so the end of <c> shows as cdepth - 1, while direct children start at cdepth + 1;
  // text between them is passed over.
  size_t cdepth = x_.depth();
  for (;;) {
    auto ev = x_.next();
    if (ev == XmlPull::End && x_.depth() == cdepth - 1) break;
    if (ev != XmlPull::Start || x_.depth() != cdepth + 1) continue;
    auto n = x_.name();
    if (is(n, "v")) {
      // Two values would read as their texts joined.
      if (k.has_v) damaged("values (<v>)");
      k.has_v = true;
      read_text_into(k.vtext, "value (<v>)");
    } else if (is(n, "f")) {
      // Two formulas would read as their texts joined, and their attributes
      // would be written on one element.
      if (k.has_f) damaged("formulas (<f>)");
      k.has_f = true;
      // The attributes must be read before read_text_into() moves the parser on. They are kept raw
      // for writing out, and `t` and `si` are decoded as well for keep_formula() to act on.
      for (const auto& a : x_.attrs()) {
        k.fattrs += ' ';
        k.fattrs.append(a.raw);
        if (is(a.local(), "t")) x_.decode(a.value, k.ftype, true);
        if (is(a.local(), "si")) x_.decode(a.value, k.fsi, true);
      }
      read_text_into(k.ftext, "formula (<f>)");
      check_formula_length();
    } else if (is(n, "is")) {
      if (k.has_is) damaged("texts (<t>)");
      k.has_is = true;
      read_inline_string();
    } else {
      skip_element();
    }
  }
}

// The text of the element just started, up to its end; it holds no element.
void SheetReader::read_text_into(std::string& sink, const char* what) {
  // Appends to the sink, so the caller clears it first. Text may arrive in several events, for
  // instance around a comment or CDATA section.
  if (x_.empty_element()) {
    x_.next();
    return;
  }
  for (;;) {
    auto ev = x_.next();
    if (ev == XmlPull::End) break;
    if (ev == XmlPull::Start) split(what);
    x_.append_text(sink);
  }
}

// Text of the <t> child and of the <r><t> runs, not of phonetic runs. The
// string and each run hold one <t>: several would read as their texts joined.
void SheetReader::read_inline_string() {
  if (x_.empty_element()) {
    x_.next();
    return;
  }
  // The depth of <is>: its own <t> and its runs start at d + 1, the <t> of a run one level deeper.
  size_t d = x_.depth();
  int skip = 0;
  bool in_t = false, own_t = false, run_t = false;
  for (;;) {
    auto ev = x_.next();
    if (ev == XmlPull::End && x_.depth() == d - 1) break;
    if (ev == XmlPull::Start) {
      if (in_t) split("text (<t>)");
      if (is(x_.name(), "rPh")) {
        ++skip;
      } else if (is(x_.name(), "r") && x_.depth() == d + 1) {
        // Each run may hold a <t> of its own. Two runs with "a" and "b" give "ab", while two <t>
        // directly under <is>, or within one run, are refused.
        run_t = false;
      } else if (is(x_.name(), "t") && !skip) {
        bool& seen = x_.depth() == d + 1 ? own_t : run_t;
        if (seen) damaged("texts (<t>)");
        seen = true;
        in_t = true;
      }
    } else if (ev == XmlPull::End) {
      if (is(x_.name(), "rPh")) --skip;
      else if (is(x_.name(), "t")) in_t = false;
    } else if (ev == XmlPull::Text && in_t) {
      x_.append_text(cell_.rtext);
    }
  }
}

void SheetReader::skip_element() {
  if (x_.empty_element()) {
    x_.next();
    return;
  }
  size_t d = x_.depth();
  // The depth test matters: a nested element, even one of the same name, ends at a greater depth
  // and does not stop the loop.
  while (!(x_.next() == XmlPull::End && x_.depth() == d - 1)) {
  }
}

void SheetReader::check_formula_length() const {
  const std::string& f = cell_.ftext;
  // A UTF-8 text never has more characters than bytes, so a short one passes without counting.
  // 10,000 bytes of two-byte letters are 5,000 characters and pass the second test.
  if (f.size() <= kMaxFormulaChars) return;
  size_t n = utf8_length(f);
  if (n > kMaxFormulaChars)
    bad("cell " + ref() + " holds a formula of " + std::to_string(n) + " characters, beyond Excel's limit of " +
        std::to_string(kMaxFormulaChars) + " (refused)");
}

// The value as stored: a number (an integer when its text has no '.' or
// exponent), a text (shared, inline, a string, an error or a date as
// written), a flag ("0" and "false" false, anything else true), none for an
// empty <v>; a formula cell keeps its formula.
Cell SheetReader::make_cell() {
  const RawCell& k = cell_;
  Cell cell;
  cell.col = static_cast<std::uint16_t>(k.c);
  cell.style = k.style;
  auto text = [&](std::string_view t) {
    cell.kind = kText;
    cell.u.s.off = sheet_.store(t);
    cell.u.s.len = static_cast<std::uint32_t>(t.size());
  };
  const std::string& v = k.vtext;
  // A formula comes before any type: the cell becomes kFormula and its stored result goes only
  // into the raw tail.
  if (k.has_f) {
    keep_formula(cell);
  } else if (is(k.type, "inlineStr")) {
    // Without an <is> the cell stays kEmpty but keeps its style.
    if (k.has_is) text(k.rtext);
  } else if (k.has_v && !v.empty()) {
    if (k.type.empty() || is(k.type, "n")) {
      // "42" becomes the integer 42, "42.0" and "1e3" become floats. An integer too large for long
      // long, such as 99999999999999999999, fails the first conversion and is read as a float.
      bool flt = v.find_first_of(".eE") != std::string::npos;
      long long iv = 0;
      auto res = std::from_chars(v.data(), v.data() + v.size(), iv);
      if (!flt && res.ec == std::errc() && res.ptr == v.data() + v.size()) {
        cell.kind = kInt;
        cell.u.i = iv;
      } else {
        double dv = 0;
        auto rd = std::from_chars(v.data(), v.data() + v.size(), dv);
        if (rd.ec != std::errc() || rd.ptr != v.data() + v.size())
          bad("cell " + ref() + " holds '" + v + "', which is no number");
        cell.kind = kFloat;
        cell.u.d = dv;
      }
    } else if (is(k.type, "s")) {
      size_t idx = 0;
      auto res = std::from_chars(v.data(), v.data() + v.size(), idx);
      if (res.ec != std::errc() || res.ptr != v.data() + v.size())
        bad("cell " + ref() + " names the shared string '" + v + "'");
      // The bound must be checked here, because SharedStrings::operator[] does not check its index
      // when the cell is read later.
      if (idx >= sst_.size())
        bad("cell " + ref() + " names shared string " + std::to_string(idx) + ", out of range (the table holds " +
            std::to_string(sst_.size()) + ")");
      if (const char* damage = sst_.damage_of(idx))
        bad("cell " + ref() + " is damaged: its shared string " + std::to_string(idx) + " " + damage + " (refused)");
      cell.kind = kShared;
      cell.u.idx = static_cast<std::uint32_t>(idx);
    } else if (is(k.type, "b")) {
      cell.kind = kBool;
      cell.u.i = (is(v, "0") || is(v, "false")) ? 0 : 1;
    } else if (is(k.type, "str") || is(k.type, "e") || is(k.type, "d")) {
      text(v);
    } else {
      bad("cell " + ref() + " has the unknown type '" + k.type + "'");
    }
  }
  return cell;
}

// A formula cell is kept as read: its own text or its place in a shared
// formula, and its raw type, attributes and children for writing it out.
void SheetReader::keep_formula(Cell& cell) {
  const RawCell& k = cell_;
  Formula f{};
  // Stored in every case, so a cell that defines a shared formula can pass the same slice on to
  // the `shared` entry.
  f.text_off = sheet_.store(k.ftext);
  f.text_len = static_cast<std::uint32_t>(k.ftext.size());
  if (is(k.ftype, "shared")) {
    auto it = shared_.find(k.fsi);
    // A cell inherits only if its group is known and it has no text of its own, so the defining
    // cell has to be read first.
    if (it != shared_.end() && k.ftext.empty()) {
      const auto& m = sheet_.shared[static_cast<size_t>(it->second)];
      inherited_ += m.text_len;
      if (inherited_ > kMaxInheritedFormulaBytes)
        bad("cell " + ref() + " inherits a shared formula past the limit of a sheet, " +
            std::to_string(kMaxInheritedFormulaBytes) + " bytes of inherited formula text (refused)");
      f.shared = it->second;
      // With the formula defined at B2, cell C5 gets drow 3 and dcol 1, the distance its
      // references have to move.
      f.drow = k.r - m.row;
      f.dcol = k.c - m.col;
    } else if (!k.ftext.empty()) {
      // The index is taken before the push. A later definition with the same si replaces the entry
      // for the cells after it; those already read keep their index to the old one.
      shared_[k.fsi] = static_cast<std::int32_t>(sheet_.shared.size());
      sheet_.shared.push_back({f.text_off, f.text_len, k.r, k.c});
    }
  }
  const std::string& ns = sheet_.ns_prefix;
  // The tail continues the writer's open start tag: other attributes, the closing '>', then the
  // children. Type str, formula A1+1 and value 3 give ` t="str"><f>A1+1</f><v>3</v>`; position and
  // style stay outside, as the writer takes them from the row and the Cell.
  tmp_.clear();
  if (!k.type.empty()) tmp_ += " t=\"" + k.type + "\"";
  tmp_ += k.extra;
  tmp_ += ">";
  tmp_ += "<" + ns + "f" + k.fattrs + ">";
  escape_into(k.ftext, tmp_, false);
  tmp_ += "</" + ns + "f>";
  if (k.has_v) {
    tmp_ += "<" + ns + "v>";
    escape_into(k.vtext, tmp_, false);
    tmp_ += "</" + ns + "v>";
  }
  f.tail_off = sheet_.store(tmp_);
  f.tail_len = static_cast<std::uint32_t>(tmp_.size());
  cell.kind = kFormula;
  cell.u.idx = static_cast<std::uint32_t>(sheet_.formulas.size());
  sheet_.formulas.push_back(f);
}

}  // namespace

// sheet.part must be set beforehand, and the sheet should hold no rows yet, since reading appends.
// If it throws, the sheet is left partly filled. sheet.sst is not set here, though the writer
// needs it for shared strings.
void read_sheet(Package& pkg, const SharedStrings& sst, SheetData& sheet) {
  SheetReader(pkg, sst, sheet).run();
}

}  // namespace vantorel::xlsx::detail
