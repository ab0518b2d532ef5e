#include "xlsx/xlsx.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <unordered_map>

#include "util/text_form.h"
#include "xlsx/xml_pull.h"

namespace vantorel::xlsx {

namespace fs = std::filesystem;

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

namespace {

constexpr int kMaxRows = 1048576;
constexpr int kMaxCols = 16384;

std::string u8(const fs::path& p) {
  auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::string col_letters(int col) {
  std::string s;
  while (col > 0) {
    int m = (col - 1) % 26;
    s.insert(s.begin(), static_cast<char>('A' + m));
    col = (col - 1) / 26;
  }
  return s;
}

std::string cell_ref(int row, int col) { return col_letters(col) + std::to_string(row); }

// "AB12" -> (12, 28); false when it is no cell reference.
bool parse_ref(std::string_view s, int& row, int& col) {
  size_t i = 0;
  long c = 0, r = 0;
  while (i < s.size() && s[i] >= 'A' && s[i] <= 'Z' && i < 3) c = c * 26 + (s[i++] - 'A' + 1);
  if (c == 0 || i == s.size()) return false;
  size_t d0 = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - d0 < 8) r = r * 10 + (s[i++] - '0');
  if (i != s.size() || i == d0 || r == 0 || r > kMaxRows || c > kMaxCols) return false;
  row = static_cast<int>(r);
  col = static_cast<int>(c);
  return true;
}

bool needs_escape(unsigned char u, bool attribute) {
  return u < 0x20 ? (attribute || (u != '\n' && u != '\t')) : (u == '&' || u == '<' || u == '>' || (attribute && u == '"'));
}

void escape_into(std::string_view in, std::string& out, bool attribute) {
  size_t run = 0;
  for (size_t k = 0; k < in.size(); ++k) {
    char ch = in[k];
    auto u = static_cast<unsigned char>(ch);
    if (!needs_escape(u, attribute)) continue;
    out.append(in.substr(run, k - run));
    run = k + 1;
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) out += "&quot;";
        else out += ch;
        break;
      case '\r': out += "&#13;"; break;
      case '\n':
        if (attribute) out += "&#10;";
        else out += ch;
        break;
      case '\t':
        if (attribute) out += "&#9;";
        else out += ch;
        break;
      default:
        if (u < 0x20) {
          // Not allowed in XML 1.0: the workbook escape form.
          char buf[16];
          std::snprintf(buf, sizeof buf, "_x%04X_", u);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out.append(in.substr(run));
}

void append_number(std::string& out, double d) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
  // A whole float keeps its kind: "15.0" reads back as a float, "15" would not.
  if (std::string_view(buf, static_cast<size_t>(r.ptr - buf)).find_first_of(".eE") == std::string_view::npos)
    out += ".0";
}

// Shifts the relative A1 references of a formula by (drow, dcol): the form
// a shared formula takes in the cells that refer to its first cell.
std::string translate_formula(const std::string& f, int drow, int dcol) {
  std::string out;
  size_t i = 0, n = f.size();
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; };
  while (i < n) {
    char c = f[i];
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < n) {
        if (f[j] == c) {
          if (j + 1 < n && f[j + 1] == c) { j += 2; continue; }
          break;
        }
        ++j;
      }
      out.append(f, i, std::min(j + 1, n) - i);
      i = j + 1;
      continue;
    }
    if (i == 0 || !word(f[i - 1])) {
      size_t j = i;
      bool cabs = false, rabs = false;
      if (j < n && f[j] == '$') { cabs = true; ++j; }
      size_t l0 = j;
      while (j < n && std::isupper(static_cast<unsigned char>(f[j])) && j - l0 < 3) ++j;
      size_t l1 = j;
      if (j < n && f[j] == '$') { rabs = true; ++j; }
      size_t d0 = j;
      while (j < n && std::isdigit(static_cast<unsigned char>(f[j]))) ++j;
      if (l1 > l0 && j > d0 && (j >= n || (!word(f[j]) && f[j] != '('))) {
        int col = 0, row = 0;
        for (size_t k = l0; k < l1; ++k) col = col * 26 + (f[k] - 'A' + 1);
        row = std::atoi(f.substr(d0, j - d0).c_str());
        if (!cabs) col += dcol;
        if (!rabs) row += drow;
        if (col < 1 || row < 1) {
          out += "#REF!";
        } else {
          if (cabs) out += '$';
          out += col_letters(col);
          if (rabs) out += '$';
          out += std::to_string(row);
        }
        i = j;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

struct ZipArchive {
  zip_t* za = nullptr;
  ~ZipArchive() {
    if (za) zip_discard(za);
  }
};

// The bytes of a zip built into an in-memory source; frees the source.
std::string read_back(zip_source_t* src, const std::string& failure) {
  if (zip_source_open(src) < 0) {
    zip_source_free(src);
    throw XlsxError(failure);
  }
  zip_source_seek(src, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(src);
  zip_source_seek(src, 0, SEEK_SET);
  std::string out(static_cast<size_t>(std::max<zip_int64_t>(size, 0)), '\0');
  zip_int64_t got = out.empty() ? 0 : zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  zip_source_free(src);
  if (got != static_cast<zip_int64_t>(out.size())) throw XlsxError(failure);
  return out;
}

// The bytes of a zip with these entries, built in memory.
std::string build_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!src) throw XlsxError("cannot create a zip in memory");
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (!za) {
    zip_source_free(src);
    throw XlsxError("cannot create a zip in memory");
  }
  zip_source_keep(src);
  for (const auto& [name, data] : entries) {
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    if (!s || zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8) < 0) {
      if (s) zip_source_free(s);
      zip_discard(za);
      zip_source_free(src);
      throw XlsxError("cannot add " + name + " to a zip in memory");
    }
  }
  if (zip_close(za) < 0) {
    std::string msg = zip_strerror(za);
    zip_discard(za);
    zip_source_free(src);
    throw XlsxError("cannot write a zip in memory: " + msg);
  }
  return read_back(src, "cannot read back a zip in memory");
}

std::string dir_of(const std::string& part) {
  auto i = part.rfind('/');
  return i == std::string::npos ? std::string() : part.substr(0, i + 1);
}

// Resolves a relationship target against the folder of its source part.
std::string resolve_target(const std::string& base_dir, std::string target) {
  if (!target.empty() && target[0] == '/') return target.substr(1);
  std::vector<std::string> parts;
  std::string joined = base_dir + target;
  std::stringstream ss(joined);
  std::string seg;
  while (std::getline(ss, seg, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

std::string_view local_name(const char* q) {
  std::string_view s(q);
  auto i = s.find(':');
  return i == std::string_view::npos ? s : s.substr(i + 1);
}

pugi::xml_node child_local(pugi::xml_node n, std::string_view local) {
  for (auto c : n.children())
    if (local_name(c.name()) == local) return c;
  return {};
}

pugi::xml_attribute attr_local(pugi::xml_node n, std::string_view local) {
  for (auto a : n.attributes())
    if (local_name(a.name()) == local) return a;
  return {};
}

}  // namespace

// ---------------------------------------------------------------- workbook internals

struct Workbook::Impl {
  fs::path path;
  std::string label;  // the file, for messages
  Limits limits;
  std::uint64_t total_read = 0;
  std::string bytes;
  ZipArchive zip;

  struct Entry {
    std::string name, part;
    bool worksheet = false;
    std::unique_ptr<Sheet> sheet;
  };
  std::vector<std::string> names;
  std::vector<Entry> entries;
  int active = 0;
  std::string workbook_part, workbook_rels_part, sst_part, calc_chain_part;
  bool sst_loaded = false;
  std::vector<std::string> sst;

  [[noreturn]] void fail(const std::string& part, const std::string& what) const {
    throw XlsxError(label + (part.empty() ? "" : ": " + part) + ": " + what);
  }

  bool has(const std::string& part) const {
    return zip_name_locate(zip.za, part.c_str(), 0) >= 0;
  }

  // Streams a part through `fn(chunk)` in pieces, within the limits.
  XmlPull::Fill opener(const std::string& part, zip_file_t*& zf) {
    zip_int64_t idx = zip_name_locate(zip.za, part.c_str(), 0);
    if (idx < 0) fail(part, "missing from the package");
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.za, static_cast<zip_uint64_t>(idx), 0, &st) < 0) fail(part, zip_strerror(zip.za));
    if ((st.valid & ZIP_STAT_SIZE) && st.size > limits.max_part_bytes)
      fail(part, "inflates to " + std::to_string(st.size) + " bytes, beyond the limit of " +
                     std::to_string(limits.max_part_bytes) + " (refused as a zip bomb)");
    zf = zip_fopen_index(zip.za, static_cast<zip_uint64_t>(idx), 0);
    if (!zf) fail(part, std::string("cannot be read: ") + zip_strerror(zip.za));
    auto read = std::make_shared<std::uint64_t>(0);
    zip_file_t* f = zf;
    return [this, part, f, read](char* buf, size_t cap) -> size_t {
      zip_int64_t n = zip_fread(f, buf, cap);
      if (n < 0) fail(part, std::string("damaged or truncated: ") + zip_file_strerror(f));
      *read += static_cast<std::uint64_t>(n);
      total_read += static_cast<std::uint64_t>(n);
      if (*read > limits.max_part_bytes)
        fail(part, "inflates beyond the limit of " + std::to_string(limits.max_part_bytes) +
                       " bytes (refused as a zip bomb)");
      if (total_read > limits.max_total_bytes)
        fail(part, "the parts read inflate beyond the limit of " + std::to_string(limits.max_total_bytes) +
                       " bytes (refused as a zip bomb)");
      return static_cast<size_t>(n);
    };
  }

  std::string read_part(const std::string& part) {
    zip_file_t* zf = nullptr;
    auto fill = opener(part, zf);
    std::string out;
    try {
      char buf[1 << 16];
      for (;;) {
        size_t n = fill(buf, sizeof buf);
        if (n == 0) break;
        out.append(buf, n);
      }
    } catch (...) {
      zip_fclose(zf);
      throw;
    }
    zip_fclose(zf);
    return out;
  }

  void load_xml(const std::string& part, pugi::xml_document& doc) {
    std::string data = read_part(part);
    auto res = doc.load_buffer(data.data(), data.size(), pugi::parse_default | pugi::parse_declaration);
    if (!res) fail(part, std::string("malformed XML: ") + res.description() + " at byte " + std::to_string(res.offset));
  }

  void load_structure();
  void load_shared_strings();
  void parse_sheet(Sheet& sheet);
};

void Workbook::Impl::load_structure() {
  workbook_part = "xl/workbook.xml";
  if (has("_rels/.rels")) {
    pugi::xml_document rels;
    load_xml("_rels/.rels", rels);
    for (auto r : child_local(rels, "Relationships").children()) {
      std::string type = attr_local(r, "Type").as_string();
      if (type.size() >= 14 && type.ends_with("/officeDocument")) {
        workbook_part = resolve_target("", attr_local(r, "Target").as_string());
        break;
      }
    }
  }
  if (!has(workbook_part)) fail("", "no workbook in the package (" + workbook_part + " is missing)");
  pugi::xml_document wb;
  load_xml(workbook_part, wb);
  auto root = child_local(wb, "workbook");
  if (!root) fail(workbook_part, "no <workbook> element");

  std::unordered_map<std::string, std::pair<std::string, std::string>> rel;  // id -> (type, part)
  std::string wb_dir = dir_of(workbook_part);
  workbook_rels_part = wb_dir + "_rels/" + workbook_part.substr(wb_dir.size()) + ".rels";
  if (has(workbook_rels_part)) {
    pugi::xml_document rels;
    load_xml(workbook_rels_part, rels);
    for (auto r : child_local(rels, "Relationships").children()) {
      std::string type = attr_local(r, "Type").as_string();
      std::string target = resolve_target(wb_dir, attr_local(r, "Target").as_string());
      rel[attr_local(r, "Id").as_string()] = {type, target};
      if (type.ends_with("/sharedStrings")) sst_part = target;
      if (type.ends_with("/calcChain")) calc_chain_part = target;
    }
  }
  for (auto s : child_local(root, "sheets").children()) {
    if (local_name(s.name()) != "sheet") continue;
    Entry e;
    e.name = attr_local(s, "name").as_string();
    std::string id = attr_local(s, "id").as_string();
    auto it = rel.find(id);
    if (it != rel.end()) {
      e.part = it->second.second;
      e.worksheet = it->second.first.ends_with("/worksheet");
    }
    names.push_back(e.name);
    entries.push_back(std::move(e));
  }
  if (entries.empty()) fail(workbook_part, "the workbook lists no sheets");
  if (auto view = child_local(child_local(root, "bookViews"), "workbookView"))
    active = attr_local(view, "activeTab").as_int(0);
}

void Workbook::Impl::load_shared_strings() {
  sst_loaded = true;
  if (sst_part.empty() || !has(sst_part)) return;
  zip_file_t* zf = nullptr;
  auto fill = opener(sst_part, zf);
  struct Closer {
    zip_file_t* f;
    ~Closer() { zip_fclose(f); }
  } closer{zf};
  const std::string part = sst_part;
  XmlPull x(fill, [this, part](const std::string& w) { fail(part, "malformed XML: " + w); });
  std::string cur;
  bool in_si = false, in_t = false;
  int skip_depth = 0;  // inside <rPh>: phonetic runs are not part of the text
  for (;;) {
    auto ev = x.next();
    if (ev == XmlPull::Eof) break;
    if (ev == XmlPull::Start) {
      auto n = x.name();
      if (n == "si") {
        in_si = true;
        cur.clear();
      } else if (in_si && (n == "rPh" || n == "phoneticPr")) {
        ++skip_depth;
      } else if (in_si && n == "t" && skip_depth == 0) {
        in_t = true;
      }
    } else if (ev == XmlPull::End) {
      auto n = x.name();
      if (n == "si") {
        sst.push_back(std::move(cur));
        cur.clear();
        in_si = false;
      } else if (n == "rPh" || n == "phoneticPr") {
        if (skip_depth > 0) --skip_depth;
      } else if (n == "t") {
        in_t = false;
      }
    } else if (ev == XmlPull::Text && in_t) {
      x.append_text(cur);
    }
  }
}

// ---------------------------------------------------------------- sheet

Sheet::Sheet() = default;
Sheet::~Sheet() = default;

Sheet::Row* Sheet::find_row(int r) {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), r, [](const Row& a, int b) { return a.r < b; });
  return (it != rows_.end() && it->r == r) ? &*it : nullptr;
}

const Sheet::Row* Sheet::find_row(int r) const { return const_cast<Sheet*>(this)->find_row(r); }

Sheet::Row& Sheet::row_for_write(int r) {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), r, [](const Row& a, int b) { return a.r < b; });
  if (it != rows_.end() && it->r == r) return *it;
  Row row;
  row.r = r;
  return *rows_.insert(it, std::move(row));
}

int Sheet::max_row() const {
  for (auto it = rows_.rbegin(); it != rows_.rend(); ++it)
    if (!it->values.empty()) return it->r;
  return 1;
}

int Sheet::max_column() const {
  size_t m = 1;
  for (const auto& r : rows_) m = std::max(m, r.values.size());
  return static_cast<int>(m);
}

Value Sheet::cell(int row, int col) const {
  const Row* r = find_row(row);
  if (!r || col < 1 || static_cast<size_t>(col) > r->values.size()) return {};
  return r->values[static_cast<size_t>(col - 1)];
}

const std::vector<Value>& Sheet::row(int row) const {
  static const std::vector<Value> empty;
  const Row* r = find_row(row);
  return r ? r->values : empty;
}

std::vector<Value> Sheet::row_values(int row) const {
  std::vector<Value> out = this->row(row);
  out.resize(static_cast<size_t>(max_column()));
  return out;
}

void Sheet::set(int row, int col, Value v) {
  if (row < 1 || row > kMaxRows || col < 1 || col > kMaxCols)
    throw std::out_of_range("cell (" + std::to_string(row) + ", " + std::to_string(col) + ") is outside a sheet");
  if (auto* d = std::get_if<double>(&v); d && !std::isfinite(*d))
    throw std::invalid_argument("a sheet cannot hold the number " + vantorel::text_form(*d));
  Row& r = row_for_write(row);
  auto c = static_cast<size_t>(col - 1);
  if (r.values.size() <= c) {
    r.values.resize(c + 1);
    if (!r.styles.empty()) r.styles.resize(c + 1, -1);
  }
  r.values[c] = std::move(v);
  raw_.erase({row, col});
  modified_ = true;
}

void Sheet::delete_rows(int idx, int amount) {
  if (amount <= 0 || idx < 1) return;
  long long end = static_cast<long long>(idx) + amount;  // first row kept below
  std::vector<Row> kept;
  kept.reserve(rows_.size());
  for (auto& r : rows_) {
    if (r.r >= idx && r.r < end) continue;
    if (r.r >= end) r.r -= amount;
    kept.push_back(std::move(r));
  }
  rows_ = std::move(kept);
  std::map<std::pair<int, int>, RawCell> raw;
  for (auto& [k, v] : raw_) {
    if (k.first >= idx && k.first < end) continue;
    int nr = k.first >= end ? k.first - amount : k.first;
    raw.emplace(std::make_pair(nr, k.second), std::move(v));
  }
  raw_ = std::move(raw);
  modified_ = true;
}

std::string Sheet::serialize() const {
  // Used range.
  int r0 = 0, r1 = 0, c0 = 0, c1 = 0;
  for (const auto& r : rows_) {
    if (r.values.empty()) continue;
    int first = 0;
    for (size_t i = 0; i < r.values.size(); ++i) {
      bool styled = !r.styles.empty() && r.styles[i] >= 0;
      if (has_value(r.values[i]) || styled || raw_.count({r.r, static_cast<int>(i + 1)})) {
        first = static_cast<int>(i + 1);
        break;
      }
    }
    if (!first) first = static_cast<int>(r.values.size());
    if (!r0) r0 = r.r;
    r1 = r.r;
    c0 = c0 ? std::min(c0, first) : first;
    c1 = std::max(c1, static_cast<int>(r.values.size()));
  }
  std::string dim = r0 ? cell_ref(r0, c0) : "A1";
  if (r0 && (r0 != r1 || c0 != c1)) dim += ":" + cell_ref(r1, c1);

  std::string out;
  std::string prefix = prefix_;
  // Rewrite the dimension's ref.
  for (size_t p = prefix.find("dimension"); p != std::string::npos; p = prefix.find("dimension", p + 1)) {
    size_t lt = prefix.rfind('<', p);
    if (lt == std::string::npos || (prefix.substr(lt + 1, p - lt - 1).find_first_of(" />") != std::string::npos))
      continue;
    size_t gt = prefix.find('>', p);
    size_t ref = prefix.find("ref=", p);
    if (ref == std::string::npos || ref > gt) break;
    char q = prefix[ref + 4];
    size_t vend = prefix.find(q, ref + 5);
    if (vend == std::string::npos) break;
    prefix.replace(ref + 5, vend - ref - 5, dim);
    break;
  }
  out.reserve(prefix.size() + suffix_.size() + rows_.size() * 64);
  out += prefix;
  const std::string& ns = ns_prefix_;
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
    char letters[4];
    int n = 0;
    while (col > 0) {
      letters[n++] = static_cast<char>('A' + (col - 1) % 26);
      col = (col - 1) / 26;
    }
    while (n > 0) out += letters[--n];
    put_int(row);
  };
  open("sheetData>");
  for (const auto& r : rows_) {
    open("row r=\"");
    put_int(r.r);
    out += '"';
    out += r.attrs;
    if (r.values.empty()) {
      out += "/>";
      continue;
    }
    out += '>';
    for (size_t i = 0; i < r.values.size(); ++i) {
      int col = static_cast<int>(i + 1);
      const Value& v = r.values[i];
      int style = r.styles.empty() ? -1 : r.styles[i];
      auto raw = raw_.empty() ? raw_.end() : raw_.find({r.r, col});
      bool last = i + 1 == r.values.size();
      if (!has_value(v) && style < 0 && raw == raw_.end() && !last) continue;
      open("c r=\"");
      put_ref(r.r, col);
      out += '"';
      if (style >= 0) {
        out += " s=\"";
        put_int(style);
        out += '"';
      }
      if (raw != raw_.end()) {
        if (!raw->second.type.empty()) out += " t=\"" + raw->second.type + "\"";
        out += raw->second.attrs;
        out += '>';
        out += raw->second.inner;
        close("c");
        continue;
      }
      switch (v.index()) {
        case 0: out += "/>"; break;
        case 1:
          out += '>';
          open("v>");
          put_int(std::get<long long>(v));
          close("v");
          close("c");
          break;
        case 2:
          out += '>';
          open("v>");
          append_number(out, std::get<double>(v));
          close("v");
          close("c");
          break;
        case 3: {
          const auto& s = std::get<std::string>(v);
          out += " t=\"inlineStr\">";
          open("is>");
          open("t");
          if (!s.empty() && (std::isspace(static_cast<unsigned char>(s.front())) ||
                             std::isspace(static_cast<unsigned char>(s.back())) || s.find('\n') != std::string::npos))
            out += " xml:space=\"preserve\"";
          out += '>';
          escape_into(s, out, false);
          close("t");
          close("is");
          close("c");
          break;
        }
        case 4:
          out += " t=\"b\">";
          open("v>");
          out += std::get<bool>(v) ? '1' : '0';
          close("v");
          close("c");
          break;
      }
    }
    close("row");
  }
  close("sheetData");
  out += suffix_;
  return out;
}

// Parses one worksheet part into `sheet` (values, styles, raw formula cells,
// the XML around the cell data).
struct SheetParser {
  static void parse(Workbook::Impl& wb, Sheet& sheet);
};

void SheetParser::parse(Workbook::Impl& wb, Sheet& sheet) {
  if (!wb.sst_loaded) wb.load_shared_strings();
  const std::string part = sheet.part_;
  zip_file_t* zf = nullptr;
  auto fill = wb.opener(part, zf);
  struct Closer {
    zip_file_t* f;
    ~Closer() { zip_fclose(f); }
  } closer{zf};
  auto bad = [&](const std::string& what) { wb.fail(part, what); };
  XmlPull x(fill, [&](const std::string& w) { wb.fail(part, "malformed XML: " + w); });
  x.capture(&sheet.prefix_);

  struct Shared {
    std::string formula;
    int row, col;
  };
  std::unordered_map<std::string, Shared> shared;
  std::string tmp, vtext, ftext, ftype, fsi, fattrs, type, extra, rtext;
  int last_row = 0;
  bool in_data = false, done_data = false;

  for (;;) {
    auto ev = x.next();
    if (ev == XmlPull::Eof) break;
    if (ev != XmlPull::Start) {
      if (ev == XmlPull::End && in_data && x.name() == "sheetData") {
        in_data = false;
        done_data = true;
        x.capture(&sheet.suffix_);
      }
      continue;
    }
    if (!in_data) {
      if (!done_data && x.depth() == 2 && x.name() == "sheetData") {
        sheet.prefix_.resize(sheet.prefix_.size() - x.raw().size());
        const std::string& q = x.qname();
        sheet.ns_prefix_ = q.substr(0, q.size() - std::string_view("sheetData").size());
        x.capture(nullptr);
        in_data = true;
      }
      continue;
    }
    if (x.name() != "row") bad("unexpected <" + x.qname() + "> in the cell data");
    // <row>
    Sheet::Row row;
    bool has_r = false;
    for (const auto& a : x.attrs()) {
      if (a.local() == "r") {
        tmp.clear();
        x.decode(a.value, tmp, true);
        auto res = std::from_chars(tmp.data(), tmp.data() + tmp.size(), row.r);
        if (res.ec != std::errc() || res.ptr != tmp.data() + tmp.size() || row.r < 1 || row.r > kMaxRows)
          bad("bad row number '" + tmp + "'");
        has_r = true;
      } else if (a.local() != "spans") {
        row.attrs += ' ';
        row.attrs.append(a.raw);
      }
    }
    if (!has_r) bad("a row without its number (r) after row " + std::to_string(last_row));
    if (row.r <= last_row)
      bad("row " + std::to_string(row.r) + " after row " + std::to_string(last_row) + " (rows out of order)");
    last_row = row.r;
    if (!sheet.rows_.empty()) row.values.reserve(sheet.rows_.back().values.size());
    bool row_empty = x.empty_element();
    if (row_empty) x.next();  // its End
    int last_col = 0;
    while (!row_empty) {
      ev = x.next();
      if (ev == XmlPull::End) break;  // </row>
      if (ev == XmlPull::Text) continue;
      if (x.name() != "c") {
        // Row extensions: skip the element.
        size_t d = x.depth();
        while (!(x.next() == XmlPull::End && x.depth() == d - 1)) {
        }
        continue;
      }
      // <c>
      int r = 0, c = 0, style = -1;
      bool has_ref = false;
      type.clear();
      extra.clear();
      for (const auto& a : x.attrs()) {
        auto l = a.local();
        if (l == "r") {
          tmp.clear();
          x.decode(a.value, tmp, true);
          if (!parse_ref(tmp, r, c)) bad("bad cell reference '" + tmp + "' in row " + std::to_string(row.r));
          has_ref = true;
        } else if (l == "s") {
          tmp.clear();
          x.decode(a.value, tmp, true);
          auto res = std::from_chars(tmp.data(), tmp.data() + tmp.size(), style);
          if (res.ec != std::errc() || style < 0) bad("bad style index '" + tmp + "'");
        } else if (l == "t") {
          x.decode(a.value, type, true);
        } else {
          extra += ' ';
          extra.append(a.raw);
        }
      }
      if (!has_ref) bad("a cell of row " + std::to_string(row.r) + " without its reference (r)");
      auto ref = [&] { return cell_ref(r, c); };  // for messages only
      if (r != row.r) bad("cell " + ref() + " inside row " + std::to_string(row.r));
      if (c <= last_col)
        bad("cell " + ref() + " after cell " + cell_ref(r, last_col) + " (cells out of order)");
      last_col = c;
      vtext.clear();
      ftext.clear();
      ftype.clear();
      fsi.clear();
      fattrs.clear();
      rtext.clear();
      bool has_v = false, has_f = false, has_is = false;
      if (x.empty_element()) {
        x.next();  // its End
      } else {
        size_t cdepth = x.depth();
        for (;;) {
          ev = x.next();
          if (ev == XmlPull::End && x.depth() == cdepth - 1) break;
          if (ev != XmlPull::Start || x.depth() != cdepth + 1) continue;
          auto n = x.name();
          std::string* sink = nullptr;
          if (n == "v") {
            has_v = true;
            sink = &vtext;
          } else if (n == "f") {
            has_f = true;
            sink = &ftext;
            for (const auto& a : x.attrs()) {
              fattrs += ' ';
              fattrs.append(a.raw);
              if (a.local() == "t") x.decode(a.value, ftype, true);
              if (a.local() == "si") x.decode(a.value, fsi, true);
            }
          } else if (n == "is") {
            has_is = true;
          }
          if (sink) {
            size_t d = x.depth();
            while (true) {
              ev = x.next();
              if (ev == XmlPull::End && x.depth() == d - 1) break;
              if (ev == XmlPull::Text && x.depth() == d) x.append_text(*sink);
            }
          } else if (n == "is") {
            // Text of <t> children and of <r><t>, not of phonetic runs.
            size_t d = x.depth();
            int skip = 0;
            bool in_t = false;
            while (true) {
              ev = x.next();
              if (ev == XmlPull::End && x.depth() == d - 1) break;
              if (ev == XmlPull::Start) {
                if (x.name() == "rPh") ++skip;
                else if (x.name() == "t" && !skip) in_t = true;
              } else if (ev == XmlPull::End) {
                if (x.name() == "rPh") --skip;
                else if (x.name() == "t") in_t = false;
              } else if (ev == XmlPull::Text && in_t) {
                x.append_text(rtext);
              }
            }
          } else if (!x.empty_element()) {
            size_t d = x.depth();
            while (!(x.next() == XmlPull::End && x.depth() == d - 1)) {
            }
          }
        }
      }
      // The value, as the usual readers give it.
      Value v;
      if (has_f) {
        std::string formula = "=" + ftext;
        if (ftype == "shared") {
          auto it = shared.find(fsi);
          if (it != shared.end() && ftext.empty()) {
            formula = "=" + translate_formula(it->second.formula, r - it->second.row, c - it->second.col);
          } else if (!ftext.empty()) {
            shared[fsi] = Shared{ftext, r, c};
          }
        }
        v = std::move(formula);
        Sheet::RawCell raw;
        raw.type = type;
        raw.attrs = extra;
        const std::string& ns = sheet.ns_prefix_;
        raw.inner = "<" + ns + "f" + fattrs + ">";
        escape_into(ftext, raw.inner, false);
        raw.inner += "</" + ns + "f>";
        if (has_v) {
          raw.inner += "<" + ns + "v>";
          escape_into(vtext, raw.inner, false);
          raw.inner += "</" + ns + "v>";
        }
        sheet.raw_.emplace(std::make_pair(r, c), std::move(raw));
      } else if (type == "inlineStr") {
        if (has_is) v = std::move(rtext);
      } else if (has_v && !vtext.empty()) {
        if (type.empty() || type == "n") {
          bool flt = vtext.find_first_of(".eE") != std::string::npos;
          long long iv = 0;
          auto res = std::from_chars(vtext.data(), vtext.data() + vtext.size(), iv);
          if (!flt && res.ec == std::errc() && res.ptr == vtext.data() + vtext.size()) {
            v = iv;
          } else {
            double dv = 0;
            auto rd = std::from_chars(vtext.data(), vtext.data() + vtext.size(), dv);
            if (rd.ec != std::errc() || rd.ptr != vtext.data() + vtext.size())
              bad("cell " + ref() + " holds '" + vtext + "', which is no number");
            v = dv;
          }
        } else if (type == "s") {
          size_t idx = 0;
          auto res = std::from_chars(vtext.data(), vtext.data() + vtext.size(), idx);
          if (res.ec != std::errc() || res.ptr != vtext.data() + vtext.size())
            bad("cell " + ref() + " names the shared string '" + vtext + "'");
          if (idx >= wb.sst.size())
            bad("cell " + ref() + " names shared string " + std::to_string(idx) + ", out of range (the table holds " +
                std::to_string(wb.sst.size()) + ")");
          v = wb.sst[idx];
        } else if (type == "b") {
          v = !(vtext == "0" || vtext == "false");
        } else if (type == "str" || type == "e" || type == "d") {
          v = std::move(vtext);
        } else {
          bad("cell " + ref() + " has the unknown type '" + type + "'");
        }
      }
      auto ci = static_cast<size_t>(c - 1);
      if (row.values.size() <= ci) row.values.resize(ci + 1);
      row.values[ci] = std::move(v);
      if (style >= 0) {
        if (row.styles.size() <= ci) row.styles.resize(ci + 1, -1);
        row.styles[ci] = style;
      }
    }
    if (!row.styles.empty()) row.styles.resize(row.values.size(), -1);
    if (!row.values.empty() || !row.attrs.empty()) sheet.rows_.push_back(std::move(row));
  }
  if (!done_data) bad("no cell data (<sheetData>)");
}

// ---------------------------------------------------------------- workbook

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

Workbook Workbook::open(const fs::path& path, const Limits& limits) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->label = u8(path);
  impl->limits = limits;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw XlsxError(impl->label + ": cannot open the file (" + std::strerror(errno) + ")");
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (!ec && size > limits.max_total_bytes)
      throw XlsxError(impl->label + ": the file is " + std::to_string(size) + " bytes, beyond the limit of " +
                      std::to_string(limits.max_total_bytes));
    std::ostringstream ss;
    ss << in.rdbuf();
    impl->bytes = std::move(ss).str();
  }
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(impl->bytes.data(), impl->bytes.size(), 0, &err);
  if (!src) throw XlsxError(impl->label + ": cannot read the file");
  impl->zip.za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!impl->zip.za) {
    zip_source_free(src);
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw XlsxError(impl->label + ": not an XLSX workbook: not a readable zip archive (" + why + ")");
  }
  impl->load_structure();
  return Workbook(std::move(impl));
}

Workbook Workbook::create(const std::vector<std::string>& sheet_names) {
  if (sheet_names.empty()) throw std::invalid_argument("a workbook needs at least one sheet");
  std::string ct =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
      "<Override PartName=\"/xl/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
  std::string sheets, rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::vector<std::pair<std::string, std::string>> parts;
  for (size_t i = 0; i < sheet_names.size(); ++i) {
    std::string n = std::to_string(i + 1);
    ct += "<Override PartName=\"/xl/worksheets/sheet" + n +
          ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
    std::string name;
    escape_into(sheet_names[i], name, true);
    sheets += "<sheet name=\"" + name + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
            "Target=\"worksheets/sheet" + n + ".xml\"/>";
    parts.emplace_back("xl/worksheets/sheet" + n + ".xml",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                       "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                       "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
                       "<dimension ref=\"A1\"/><sheetData/></worksheet>");
  }
  std::string styles_rel = std::to_string(sheet_names.size() + 1);
  rels += "<Relationship Id=\"rId" + styles_rel +
          "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
          "Target=\"styles.xml\"/></Relationships>";
  ct += "</Types>";
  parts.emplace_back("[Content_Types].xml", ct);
  parts.emplace_back("_rels/.rels",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                     "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                     "<Relationship Id=\"rId1\" "
                     "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
                     "Target=\"xl/workbook.xml\"/></Relationships>");
  parts.emplace_back("xl/workbook.xml",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                     "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                     "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
                     "<bookViews><workbookView activeTab=\"0\"/></bookViews><sheets>" +
                         sheets + "</sheets></workbook>");
  parts.emplace_back("xl/_rels/workbook.xml.rels", rels);
  parts.emplace_back("xl/styles.xml",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                     "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                     "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
                     "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
                     "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
                     "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
                     "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
                     "<cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs>"
                     "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
                     "</styleSheet>");
  auto impl = std::make_unique<Impl>();
  impl->label = "(new workbook)";
  impl->bytes = build_zip(parts);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(impl->bytes.data(), impl->bytes.size(), 0, &err);
  impl->zip.za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (!impl->zip.za) {
    if (src) zip_source_free(src);
    throw XlsxError("cannot open a new workbook");
  }
  impl->load_structure();
  return Workbook(std::move(impl));
}

const fs::path& Workbook::path() const { return impl_->path; }
const std::vector<std::string>& Workbook::sheet_names() const { return impl_->names; }

Sheet& Workbook::load(size_t index) {
  auto& e = impl_->entries.at(index);
  if (!e.sheet) {
    if (!e.worksheet || e.part.empty())
      impl_->fail(impl_->workbook_part, "sheet '" + e.name + "' is no worksheet");
    auto s = std::unique_ptr<Sheet>(new Sheet());
    s->name_ = e.name;
    s->part_ = e.part;
    SheetParser::parse(*impl_, *s);
    e.sheet = std::move(s);
  }
  return *e.sheet;
}

Sheet& Workbook::sheet(std::string_view name) {
  for (size_t i = 0; i < impl_->entries.size(); ++i)
    if (impl_->entries[i].name == name && impl_->entries[i].worksheet) return load(i);
  throw SheetNotFound("Worksheet " + std::string(name) + " does not exist. (" + impl_->label + ")");
}

Sheet* Workbook::find_by_prefix(std::string_view prefix) {
  for (size_t i = 0; i < impl_->entries.size(); ++i)
    if (impl_->entries[i].worksheet && impl_->entries[i].name.starts_with(prefix)) return &load(i);
  return nullptr;
}

Sheet& Workbook::first() {
  for (size_t i = 0; i < impl_->entries.size(); ++i)
    if (impl_->entries[i].worksheet) return load(i);
  impl_->fail(impl_->workbook_part, "the workbook has no worksheet");
}

Sheet& Workbook::active() {
  auto a = impl_->active;
  if (a >= 0 && static_cast<size_t>(a) < impl_->entries.size() && impl_->entries[static_cast<size_t>(a)].worksheet)
    return load(static_cast<size_t>(a));
  return first();
}

void Workbook::save(const fs::path& path) {
  Impl& im = *impl_;
  std::vector<std::pair<std::string, std::string>> replace;
  for (auto& e : im.entries)
    if (e.sheet && e.sheet->modified()) replace.emplace_back(e.part, e.sheet->serialize());
  std::vector<std::string> remove;
  if (!replace.empty() && !im.calc_chain_part.empty() && im.has(im.calc_chain_part)) {
    // The calc chain may name formula cells that are gone; readers rebuild it.
    remove.push_back(im.calc_chain_part);
    auto drop = [&](const std::string& part, auto pred) {
      pugi::xml_document doc;
      im.load_xml(part, doc);
      auto root = doc.document_element();
      for (auto n = root.first_child(); n;) {
        auto nx = n.next_sibling();
        if (pred(n)) root.remove_child(n);
        n = nx;
      }
      std::ostringstream ss;
      doc.save(ss, "", pugi::format_raw, pugi::encoding_utf8);
      replace.emplace_back(part, ss.str());
    };
    if (im.has(im.workbook_rels_part))
      drop(im.workbook_rels_part,
           [](pugi::xml_node n) { return std::string_view(attr_local(n, "Type").as_string()).ends_with("/calcChain"); });
    if (im.has("[Content_Types].xml")) {
      std::string pn = "/" + im.calc_chain_part;
      drop("[Content_Types].xml", [pn](pugi::xml_node n) { return pn == attr_local(n, "PartName").as_string(); });
    }
  }

  std::string out;
  if (replace.empty()) {
    out = im.bytes;
  } else {
    zip_error_t err;
    zip_error_init(&err);
    // libzip gets a copy of its own: writing may clone and free the buffer.
    void* copy = std::malloc(std::max<size_t>(im.bytes.size(), 1));
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, im.bytes.data(), im.bytes.size());
    zip_source_t* src = zip_source_buffer_create(copy, im.bytes.size(), 1, &err);
    if (!src) {
      std::free(copy);
      im.fail("", "cannot prepare the copy");
    }
    zip_t* za = zip_open_from_source(src, 0, &err);
    if (!za) {
      zip_source_free(src);
      im.fail("", "cannot prepare the copy");
    }
    zip_source_keep(src);
    auto give_up = [&](const std::string& what) {
      std::string msg = what + ": " + zip_strerror(za);
      zip_discard(za);
      zip_source_free(src);
      throw XlsxError(u8(path) + ": " + msg);
    };
    for (const auto& [part, data] : replace) {
      // Deleted and added again rather than replaced: libzip ignores the
      // compression level of a replaced entry, and its default is slow.
      zip_int64_t idx = zip_name_locate(za, part.c_str(), 0);
      if (idx >= 0 && zip_delete(za, static_cast<zip_uint64_t>(idx)) < 0) give_up("cannot write " + part);
      zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
      if (!s) give_up("cannot write " + part);
      zip_int64_t ni = zip_file_add(za, part.c_str(), s, ZIP_FL_ENC_UTF_8);
      if (ni < 0) {
        zip_source_free(s);
        give_up("cannot write " + part);
      }
      zip_set_file_compression(za, static_cast<zip_uint64_t>(ni), ZIP_CM_DEFLATE, 1);
    }
    for (const auto& part : remove) {
      zip_int64_t idx = zip_name_locate(za, part.c_str(), 0);
      if (idx >= 0) zip_delete(za, static_cast<zip_uint64_t>(idx));
    }
    if (zip_close(za) < 0) give_up("cannot build the workbook");
    out = read_back(src, u8(path) + ": cannot read back the built workbook");
  }
  // Written beside the target and moved over it, so that a failed write
  // never leaves half a workbook under the target's name.
  fs::path tmp = path;
  tmp += ".saving";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) throw XlsxError(u8(path) + ": cannot write the file (" + std::strerror(errno) + ")");
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    f.close();
    if (!f) {
      std::error_code ec;
      fs::remove(tmp, ec);
      throw XlsxError(u8(path) + ": cannot write the file (" + std::strerror(errno) + ")");
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    std::string why = ec.message();
    fs::remove(tmp, ec);
    throw XlsxError(u8(path) + ": cannot replace the file (" + why + ")");
  }
}

}  // namespace vantorel::xlsx
