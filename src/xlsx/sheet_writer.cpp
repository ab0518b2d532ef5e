/*
 * Turns a SheetData back into worksheet XML in three parts that belong together in order: head(),
 * the output of rows() for each range, and tail(). runs() cuts the rows into consecutive ranges of
 * roughly equal work for rows(), which only reads the sheet and appends to the caller's string.
 * Each of the three passes its output through refuse_duplicate_attributes(), because raw XML kept
 * from reading is mixed with attributes written here.
 */
#include "xlsx/sheet_writer.h"

#include <cctype>
#include <charconv>
#include <stdexcept>

#include "xlsx/escape.h"
#include "xlsx/refs.h"

namespace vantorel::xlsx::detail {

// A light scan rather than a parser: it walks from one '<' to the next and compares the attribute
// names of each start tag as written, prefix included. `<c r="A1" s="1" s="2">` throws at the
// second s. Comments, CDATA, processing instructions and end tags are stepped over, since their
// content is not attributes.
void refuse_duplicate_attributes(std::string_view xml, std::string_view part) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::vector<std::string_view> names;
  const size_t n = xml.size();
  size_t i = 0;
  while ((i = xml.find('<', i)) != std::string_view::npos) {
    auto skip_to = [&](std::string_view end) {
      // With no end mark the position goes to n, so the outer loop finds nothing more and stops.
      size_t e = xml.find(end, i);
      i = e == std::string_view::npos ? n : e + end.size();
    };
    std::string_view at = xml.substr(i);
    if (at.starts_with("<!--")) { skip_to("-->"); continue; }
    if (at.starts_with("<![CDATA[")) { skip_to("]]>"); continue; }
    if (at.starts_with("<?")) { skip_to("?>"); continue; }
    if (at.starts_with("</") || at.starts_with("<!")) { skip_to(">"); continue; }
    size_t j = i + 1;
    while (j < n && !space(xml[j]) && xml[j] != '>' && xml[j] != '/') ++j;
    const std::string_view element = xml.substr(i + 1, j - i - 1);
    names.clear();
    for (;;) {
      while (j < n && space(xml[j])) ++j;
      if (j >= n || xml[j] == '>' || xml[j] == '/') break;
      size_t a0 = j;
      while (j < n && xml[j] != '=' && !space(xml[j]) && xml[j] != '>' && xml[j] != '/') ++j;
      const std::string_view name = xml.substr(a0, j - a0);
      for (auto seen : names)
        if (seen == name)
          throw std::runtime_error(std::string(part) + ": an element <" + std::string(element) + "> with the attribute " +
                                   std::string(name) + " twice");
      names.push_back(name);
      while (j < n && xml[j] != '"' && xml[j] != '\'' && xml[j] != '>') ++j;
      if (j >= n || xml[j] == '>') break;
      // Looks for the same quote character that opened the value, so a '>' or the other quote
      // inside a value does not end the tag.
      size_t close = xml.find(xml[j], j + 1);
      j = close == std::string_view::npos ? n : close + 1;
    }
    i = j;
  }
}

// Each range is half-open and closes once it reaches `cells`. A row weighs its cells plus one, so
// empty rows count too. With a target of 10, three rows of 4 cells weigh 5 each and give [0, 2)
// and [2, 3).
std::vector<std::pair<size_t, size_t>> SheetWriter::runs(size_t cells) const {
  std::vector<std::pair<size_t, size_t>> out;
  size_t begin = 0, n = 0;
  for (size_t i = 0; i < s.rows.size(); ++i) {
    n += s.rows[i].cells.size() + 1;
    if (n >= cells) {
      out.emplace_back(begin, i + 1);
      begin = i + 1;
      n = 0;
    }
  }
  if (begin < s.rows.size()) out.emplace_back(begin, s.rows.size());
  return out;
}

std::string SheetWriter::head() const {
  UsedRange used;
  // Sealed rows are no longer in s.rows, so their range is added separately or the dimension would
  // miss them.
  if (s.sealed) used.add(s.sealed->range);
  for (const auto& r : s.rows) used.add(r);
  const int r0 = used.r0, r1 = used.r1, c0 = used.c0, c1 = used.c1;
  // Row numbers start at 1, so r0 == 0 means that nothing is in use.
  std::string dim = r0 ? cell_ref(r0, c0) : "A1";
  if (r0 && (r0 != r1 || c0 != c1)) dim += ":" + cell_ref(r1, c1);
  std::string prefix = s.prefix;
  // Rewrite the dimension's ref.
  for (size_t p = prefix.find("dimension"); p != std::string::npos; p = prefix.find("dimension", p + 1)) {
    // Accepts a hit only as the name of a start tag. Between '<' and the word just a namespace
    // prefix may stand; a space, '/' or '>' means an attribute, an end tag or text, and the search
    // goes on.
    size_t lt = prefix.rfind('<', p);
    if (lt == std::string::npos || (prefix.substr(lt + 1, p - lt - 1).find_first_of(" />") != std::string::npos))
      continue;
    size_t gt = prefix.find('>', p);
    size_t ref = prefix.find("ref=", p);
    if (ref == std::string::npos || ref > gt) break;
    char q = prefix[ref + 4];
    size_t vend = prefix.find(q, ref + 5);
    if (vend == std::string::npos) break;
    // `ref=` takes four characters and the quote one, so the value starts at ref + 5. The old
    // quotes stay in place.
    prefix.replace(ref + 5, vend - ref - 5, dim);
    break;
  }
  prefix += '<';
  prefix += s.ns_prefix;
  prefix += "sheetData>";
  refuse_duplicate_attributes(prefix, s.part);
  return prefix;
}

std::string SheetWriter::tail() const {
  std::string xml = "</" + s.ns_prefix + "sheetData>" + s.suffix;
  refuse_duplicate_attributes(xml, s.part);
  return xml;
}

void SheetWriter::rows(size_t begin, size_t end, std::string& out) const {
  // The caller may pass a string that already holds output; only what is added from here on is
  // checked at the end.
  const size_t from = out.size();
  const std::string& ns = s.ns_prefix;
  auto open = [&](const char* tag) {
    out += '<';
    out += ns;
    out += tag;
  };
  auto close = [&](const char* tag) {
    out += "</";
    out += ns;
    out += tag;
    out += '>';
  };
  char num[32];
  auto put_int = [&](long long v) {
    auto res = std::to_chars(num, num + sizeof num, v);
    out.append(num, res.ptr);
  };
  auto put_ref = [&](int row, int col) {
    // Letters come out last first, in a base 26 without a zero. For column 28, 27 % 26 gives B and
    // 27 / 26 leaves 1, which gives A: "AB". Four places are enough for any 16-bit column.
    char letters[4];
    int n = 0;
    while (col > 0) {
      letters[n++] = static_cast<char>('A' + (col - 1) % 26);
      col = (col - 1) / 26;
    }
    while (n > 0) out += letters[--n];
    put_int(row);
  };
  auto put_text = [&](std::string_view t) {
    out += " t=\"inlineStr\">";
    open("is>");
    open("t");
    // XML readers may drop blanks at the edges without xml:space. The cast is needed because
    // isspace() is undefined for negative char values, which UTF-8 bytes can be.
    if (!t.empty() && (std::isspace(static_cast<unsigned char>(t.front())) ||
                       std::isspace(static_cast<unsigned char>(t.back())) || t.find('\n') != std::string::npos))
      out += " xml:space=\"preserve\"";
    out += '>';
    escape_into(t, out, false);
    close("t");
    close("is");
    close("c");
  };
  for (size_t ri = begin; ri < end; ++ri) {
    const auto& r = s.rows[ri];
    open("row r=\"");
    put_int(r.r);
    out += '"';
    out += s.slice(r.attrs_off, r.attrs_len);
    if (r.cells.empty()) {
      out += "/>";
      continue;
    }
    out += '>';
    for (size_t i = 0; i < r.cells.size(); ++i) {
      const Cell& c = r.cells[i];
      // Empty cells without a style are left out, except the last one in the row, which keeps the
      // row's width: with A1 filled and B1 and C1 empty, only B1 is skipped.
      if (c.kind == kEmpty && c.style < 0 && i + 1 != r.cells.size()) continue;
      open("c r=\"");
      put_ref(r.r, c.col);
      out += '"';
      if (c.style >= 0) {
        out += " s=\"";
        put_int(c.style);
        out += '"';
      }
      switch (c.kind) {
        case kFormula: {
          const auto& f = s.formulas[c.u.idx];
          // The tail built by keep_formula() closes the start tag and holds the children, so only
          // the end tag is added.
          out += s.slice(f.tail_off, f.tail_len);
          close("c");
          break;
        }
        case kEmpty: out += "/>"; break;
        case kInt:
        case kFloat:
          out += '>';
          open("v>");
          if (c.kind == kInt) put_int(c.u.i);
          else append_number(out, c.u.d);
          close("v");
          close("c");
          break;
        case kText: put_text(s.slice(c.u.s.off, c.u.s.len)); break;
        // Written inline like any other text, so the output does not refer to the shared table;
        // s.sst must be set if such a cell exists.
        case kShared: put_text((*s.sst)[c.u.idx]); break;
        case kBool:
          out += " t=\"b\">";
          open("v>");
          out += c.u.i ? '1' : '0';
          close("v");
          close("c");
          break;
      }
    }
    close("row");
  }
  // Rows and formula cells carry attributes as read.
  refuse_duplicate_attributes(std::string_view(out).substr(from), s.part);
}

}  // namespace vantorel::xlsx::detail
