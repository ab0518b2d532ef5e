/*
 * Opens, creates and saves XLSX workbooks. Opening takes the whole file into memory, finds the
 * workbook part through the package relationships and lists its sheets; a sheet is parsed when it
 * is first asked for, after the shared strings it may refer to. Creating builds a small package in
 * memory and runs it through the same structure reading. Saving turns the modified sheets into a
 * plan of jobs, deflates their pieces in parallel, then walks the source archive in its own order,
 * putting new parts in place of old ones and copying the stored bytes of the rest.
 */
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "platform/platform.h"
#include "xlsx/escape.h"
#include "xlsx/package.h"
#include "xlsx/sheet_data.h"
#include "xlsx/sheet_reader.h"
#include "xlsx/sheet_writer.h"
#include "xlsx/xlsx.h"
#include "xlsx/xml_pull.h"
#include "xlsx/zip_out.h"

namespace vantorel::xlsx {

namespace fs = std::filesystem;
using namespace detail;

// Loaded sheets point at sst inside this object, so its address must stay the same while they
// live. It is therefore handed to the Workbook as a unique_ptr and is itself not moved.
struct Workbook::Impl {
  fs::path path;
  Package pkg;

  // One <sheet> of the workbook. part stays empty when the sheet's id matches no relationship,
  // worksheet is set by the relationship's type, and sheet stays null until load() has parsed it.
  struct Entry {
    std::string name, part;
    bool worksheet = false;
    std::unique_ptr<Sheet> sheet;
  };
  // Filled together with entries, chart sheets and the like included, so an index into one fits
  // the other.
  std::vector<std::string> names;
  std::vector<Entry> entries;
  // The activeTab value as read, which may be negative or too large; active() checks it before
  // use.
  int active = 0;
  std::string workbook_part, workbook_rels_part, sst_part, calc_chain_part;
  bool sst_loaded = false;
  SharedStrings sst;

  void load_structure();
  void load_shared_strings();
};

// Fills names, entries and the part names from three small XML parts: the package relationships,
// the workbook part and the workbook's own relationships. No sheet is parsed here.
void Workbook::Impl::load_structure() {
  // This usual place stands when the package relationships are absent or name no office document.
  workbook_part = "xl/workbook.xml";
  if (pkg.has("_rels/.rels")) {
    pugi::xml_document rels;
    pkg.load_xml("_rels/.rels", rels);
    for (auto r : child_local(rels, "Relationships").children()) {
      std::string type = attr_local(r, "Type").as_string();
      // Only the end of the type is compared, because the strict and the transitional form of the
      // format use different URI prefixes.
      if (type.size() >= 14 && type.ends_with("/officeDocument")) {
        workbook_part = resolve_target("", attr_local(r, "Target").as_string());
        break;
      }
    }
  }
  if (!pkg.has(workbook_part)) pkg.fail("", "no workbook in the package (" + workbook_part + " is missing)");
  pugi::xml_document wb;
  pkg.load_xml(workbook_part, wb);
  auto root = child_local(wb, "workbook");
  if (!root) pkg.fail(workbook_part, "no <workbook> element");

  std::unordered_map<std::string, std::pair<std::string, std::string>> rel;  // id -> (type, part)
  std::string wb_dir = dir_of(workbook_part);
  // The relationships of a part lie in a _rels folder beside it: xl/workbook.xml gives
  // xl/_rels/workbook.xml.rels.
  workbook_rels_part = wb_dir + "_rels/" + workbook_part.substr(wb_dir.size()) + ".rels";
  if (pkg.has(workbook_rels_part)) {
    pugi::xml_document rels;
    pkg.load_xml(workbook_rels_part, rels);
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
    // The local name "id" finds r:id whatever prefix the file uses, and does not match sheetId,
    // which is another attribute.
    std::string id = attr_local(s, "id").as_string();
    auto it = rel.find(id);
    // A sheet whose id is not found is still listed by name, with an empty part; load() refuses it
    // later, so the other sheets stay readable.
    if (it != rel.end()) {
      e.part = it->second.second;
      e.worksheet = it->second.first.ends_with("/worksheet");
    }
    names.push_back(e.name);
    entries.push_back(std::move(e));
  }
  if (entries.empty()) pkg.fail(workbook_part, "the workbook lists no sheets");
  // Without a view, or without activeTab in it, the first tab counts as active.
  if (auto view = child_local(child_local(root, "bookViews"), "workbookView"))
    active = attr_local(view, "activeTab").as_int(0);
}

// Appends the text of all strings to one buffer and notes the place of each in sst.at, whose index
// is the number that cells use. The strings "ab" and "cde" give (0, 2) and (2, 3).
void Workbook::Impl::load_shared_strings() {
  // Set ahead of the early return, so a workbook without shared strings is not looked through
  // again for each sheet.
  sst_loaded = true;
  if (sst_part.empty() || !pkg.has(sst_part)) return;
  PartStream in(pkg, sst_part);
  const std::string part = sst_part;
  XmlPull x([&in](char* buf, size_t cap) { return in.fill(buf, cap); },
            [this, part](const std::string& w) { pkg.fail(part, "malformed XML: " + w); });
  // Each string, and each of its rich-text runs, holds one <t>; several, or
  // a <t> split by an element, would read as the pieces joined.
  bool in_si = false, in_t = false, own_t = false, run_t = false;
  // The first oddity found in the current string. It is noted beside the table and not thrown, so
  // one odd string does not stop the load.
  const char* damage = nullptr;
  size_t start = 0, si_depth = 0;
  int skip_depth = 0;  // inside <rPh>: phonetic runs are not part of the text
  for (;;) {
    auto ev = x.next();
    if (ev == XmlPull::Eof) break;
    if (ev == XmlPull::Start) {
      auto n = x.name();
      if (in_t && !damage) damage = "has a text (<t>) split by an element";
      if (n == "si") {
        in_si = true;
        own_t = run_t = false;
        damage = nullptr;
        // A plain <t> and a run <r> lie one level below <si>, and a run's <t> lies two below; the
        // depth tells them apart.
        si_depth = x.depth();
        start = sst.text.size();
      } else if (in_si && (n == "rPh" || n == "phoneticPr")) {
        ++skip_depth;
      } else if (in_si && skip_depth == 0 && n == "r" && x.depth() == si_depth + 1) {
        // A run may hold one text of its own, so its flag starts over here. Two runs with one <t>
        // each are joined without a note, as rich text is meant to be.
        run_t = false;
      } else if (in_si && n == "t" && skip_depth == 0) {
        bool& seen = x.depth() == si_depth + 1 ? own_t : run_t;
        if (seen && !damage) damage = "holds several texts (<t>)";
        seen = true;
        in_t = true;
      }
    } else if (ev == XmlPull::End) {
      auto n = x.name();
      if (n == "si" && in_si) {
        // Places are kept in 32 bits. The test stands before the casts below, which would
        // otherwise cut a large offset short.
        if (sst.text.size() > 0xFFFFFFFFull) pkg.fail(part, "more shared text than a sheet can refer to");
        // The size of sst.at is the index this string is about to get, so the note must be made
        // before the string is added.
        if (damage) sst.damaged.emplace_back(static_cast<std::uint32_t>(sst.at.size()), damage);
        // An empty <si> is added too, with length 0; leaving it out would shift the index of the
        // strings after it.
        sst.at.emplace_back(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(sst.text.size() - start));
        in_si = false;
      } else if (n == "rPh" || n == "phoneticPr") {
        if (skip_depth > 0) --skip_depth;
      } else if (n == "t") {
        in_t = false;
      }
    } else if (ev == XmlPull::Text && in_t && in_si) {
      x.append_text(sst.text);
    }
  }
  sst.text.shrink_to_fit();
  sst.at.shrink_to_fit();
}

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// These are defaulted here, where Impl is complete, because destroying a unique_ptr needs the full
// type.
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

// Throws XlsxError when the file cannot be opened, is larger than max_total_bytes or is no zip
// archive; the structure is read before the Workbook is handed out.
Workbook Workbook::open(const fs::path& path, const Limits& limits) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  Package& pkg = impl->pkg;
  pkg.label = platform::path_to_utf8(path);
  pkg.limits = limits;
  std::string bytes;
  {
    // The system calls get this form of the path, while messages use the label made from the path
    // as given.
    const fs::path sys = platform::system_path(path);
    std::ifstream in(sys, std::ios::binary);
    if (!in) throw XlsxError(pkg.label + ": cannot open the file (" + std::strerror(errno) + ")");
    std::error_code ec;
    // Asked before the content is read, so that a file beyond the limit is refused without being
    // loaded.
    auto size = fs::file_size(sys, ec);
    if (!ec && size > limits.max_total_bytes)
      throw XlsxError(pkg.label + ": the file is " + std::to_string(size) + " bytes, beyond the limit of " +
                      std::to_string(limits.max_total_bytes));
    std::ostringstream ss;
    ss << in.rdbuf();
    bytes = std::move(ss).str();
  }
  std::string why;
  if (!pkg.open(std::move(bytes), why))
    throw XlsxError(pkg.label + ": not an XLSX workbook: not a readable zip archive (" + why + ")");
  // Parts are looked up by name from here on, so a name must stand for one entry before the
  // structure is read.
  pkg.refuse_duplicate_entries();
  impl->load_structure();
  return Workbook(std::move(impl));
}

// Writes the parts of a minimal package as text and opens the result like a file that was read.
// path() stays empty, as no path is set here.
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
    // Part names, sheet ids and relationship ids count from 1 and share this number: the second
    // sheet is sheet2.xml, sheetId 2 and rId2.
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
  // The styles take the first id after the sheets. With two sheets that is rId3.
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
  // Excel reserves the first two fills, none and gray125, so both are listed although the one cell
  // format uses only the first.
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
  impl->pkg.label = "(new workbook)";
  std::string why;
  if (!impl->pkg.open(build_zip(parts), why)) throw XlsxError("cannot open a new workbook");
  impl->load_structure();
  return Workbook(std::move(impl));
}

const fs::path& Workbook::path() const { return impl_->path; }
const std::vector<std::string>& Workbook::sheet_names() const { return impl_->names; }

// Parses a sheet on first use and returns the same object afterwards. An index past the end throws
// std::out_of_range, and a sheet that is no worksheet is refused.
Sheet& Workbook::load(size_t index) {
  Impl& im = *impl_;
  auto& e = im.entries.at(index);
  if (!e.sheet) {
    if (!e.worksheet || e.part.empty()) im.pkg.fail(im.workbook_part, "sheet '" + e.name + "' is no worksheet");
    if (!im.sst_loaded) im.load_shared_strings();
    auto d = std::make_unique<SheetData>();
    d->name = e.name;
    d->part = e.part;
    d->sst = &im.sst;
    read_sheet(im.pkg, im.sst, *d);
    // Stored only once read_sheet has returned, so a failed read leaves the entry unloaded.
    e.sheet = std::unique_ptr<Sheet>(new Sheet(std::move(d)));
  }
  return *e.sheet;
}

// The name must match exactly, case included. A chart sheet of that name counts as not found.
Sheet& Workbook::sheet(std::string_view name) {
  for (size_t i = 0; i < impl_->entries.size(); ++i)
    if (impl_->entries[i].name == name && impl_->entries[i].worksheet) return load(i);
  throw SheetNotFound("Worksheet " + std::string(name) + " does not exist. (" + impl_->pkg.label + ")");
}

// Takes the first match in workbook order and parses it; an empty prefix therefore gives the first
// worksheet. Null when nothing matches.
Sheet* Workbook::find_by_prefix(std::string_view prefix) {
  for (size_t i = 0; i < impl_->entries.size(); ++i)
    if (impl_->entries[i].worksheet && impl_->entries[i].name.starts_with(prefix)) return &load(i);
  return nullptr;
}

Sheet& Workbook::first() {
  for (size_t i = 0; i < impl_->entries.size(); ++i)
    if (impl_->entries[i].worksheet) return load(i);
  impl_->pkg.fail(impl_->workbook_part, "the workbook has no worksheet");
}

Sheet& Workbook::active() {
  auto a = impl_->active;
  // A tab out of range, or one that is a chart sheet, falls back to the first worksheet.
  if (a >= 0 && static_cast<size_t>(a) < impl_->entries.size() && impl_->entries[static_cast<size_t>(a)].worksheet)
    return load(static_cast<size_t>(a));
  return first();
}

namespace {

// What one job of a save makes: a piece of a changed sheet, or a whole
// small part.
enum class PieceKind : std::uint8_t { SheetHead, SheetRows, SheetTail, WholePart };

// A part written anew and its pieces, deflated on several threads.
struct NewPart {
  std::string name, text;  // text only for a whole part
  std::vector<zipout::Piece> pieces;
  const SheetData* sheet = nullptr;  // for a sheet: its sealed rows go after its head
};

// Names its part by index, not by pointer, because adding to parts may move the elements while the
// jobs are being gathered.
struct Job {
  PieceKind kind;
  size_t part;                      // index into the parts
  size_t piece = 0;                 // index into its pieces
  std::pair<size_t, size_t> rows{};  // for SheetRows
};

// The save's work: every changed sheet in pieces, and the small parts that
// name the calc chain, without it.
struct SavePlan {
  std::vector<NewPart> parts;
  std::vector<Job> jobs;
  // Names of entries that the saved archive leaves out.
  std::unordered_set<std::string> remove;

  // The job order is the order of the XML. A sheet with two runs of rows gives four jobs: head,
  // rows, rows, tail.
  void add_sheet(const std::string& name, const SheetData& s) {
    size_t p = parts.size();
    parts.push_back({name, {}, {}, &s});
    jobs.push_back({PieceKind::SheetHead, p});
    for (const auto& run : SheetWriter{s}.runs()) jobs.push_back({PieceKind::SheetRows, p, 0, run});
    jobs.push_back({PieceKind::SheetTail, p});
  }
  void add_whole(const std::string& name, std::string text) {
    parts.push_back({name, std::move(text), {}, nullptr});
    jobs.push_back({PieceKind::WholePart, parts.size() - 1});
  }
  // Numbers the pieces of each part in job order.
  void number_pieces() {
    // Runs once, after the last part is added and before make_pieces(). It gives the pieces
    // vectors their full size, so the threads need not grow them.
    for (auto& j : jobs) {
      j.piece = parts[j.part].pieces.size();
      parts[j.part].pieces.emplace_back();
    }
  }
  // Each job writes only the piece numbered for it and reads the sheets without changing them, so
  // the threads need no lock among themselves.
  void make_pieces() {
    zipout::parallel_for(jobs.size(), [&](size_t i) {
      const Job& j = jobs[i];
      NewPart& np = parts[j.part];
      std::string xml;
      switch (j.kind) {
        case PieceKind::SheetHead: xml = SheetWriter{*np.sheet}.head(); break;
        case PieceKind::SheetRows: SheetWriter{*np.sheet}.rows(j.rows.first, j.rows.second, xml); break;
        case PieceKind::SheetTail: xml = SheetWriter{*np.sheet}.tail(); break;
        case PieceKind::WholePart:
          xml = np.text;
          refuse_duplicate_attributes(xml, np.name);
          break;
      }
      // The pieces of a part form one deflate stream, so only the last may end it.
      np.pieces[j.piece] = zipout::deflate_piece(xml, j.piece + 1 == np.pieces.size());
    });
  }
};

// A new part's entry: its head, its sealed rows, its other rows and its
// tail, in order.
void add_new_part(zipout::Writer& out, const NewPart& np, std::uint16_t dos_time, std::uint16_t dos_date) {
  std::vector<const zipout::Piece*> order;
  for (size_t k = 0; k < np.pieces.size(); ++k) {
    // Piece 0 is the head, and sealed rows lie above those still held, so they go in before piece
    // 1. With sealed pieces A and B the order is head, A, B, rows, tail; without other rows, piece
    // 1 is the tail.
    if (k == 1 && np.sheet && np.sheet->sealed)
      for (const auto& p : np.sheet->sealed->pieces) order.push_back(&p);
    order.push_back(&np.pieces[k]);
  }
  zipout::Entry e;
  e.name = np.name;
  std::vector<std::string_view> data;
  std::uint32_t crc = 0;
  for (const auto* p : order) {
    data.push_back(p->data);
    e.comp_size += p->data.size();
    e.size += p->size;
    // The checksum of the whole is joined from those of the pieces, which works only in the order
    // in which their data is written.
    crc = zipout::crc_join(crc, *p);
  }
  e.crc = crc;
  e.dos_time = dos_time;
  e.dos_date = dos_date;
  out.add(e, data);
}

// An entry not changed: its stored bytes as they are.
void copy_entry(zipout::Writer& out, const Package& pkg, zip_uint64_t idx, const std::string& name) {
  zip_t* za = pkg.zip();
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, idx, 0, &st) < 0) pkg.fail(name, zip_strerror(za));
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    pkg.fail(name, "is encrypted and cannot be copied");
  zipout::Entry e;
  e.name = name;
  e.method = static_cast<std::uint16_t>(st.comp_method);
  e.crc = st.crc;
  e.comp_size = st.comp_size;
  e.size = st.size;
  // A copied entry keeps its own time; parts written anew get the time of the save.
  zipout::dos_time_of(static_cast<long long>(st.mtime), e.dos_time, e.dos_date);
  std::string raw(static_cast<size_t>(st.comp_size), '\0');
  // This flag gives the bytes as stored, so nothing is inflated and the method, checksum and sizes
  // taken above still fit them.
  zip_file_t* zf = zip_fopen_index(za, idx, ZIP_FL_COMPRESSED);
  if (!zf) pkg.fail(name, std::string("cannot be read: ") + zip_strerror(za));
  zip_int64_t got = raw.empty() ? 0 : zip_fread(zf, raw.data(), raw.size());
  zip_fclose(zf);
  if (got != static_cast<zip_int64_t>(raw.size())) pkg.fail(name, "damaged or truncated");
  out.add(e, {raw});
}

}  // namespace

// Changes no sheet. A workbook without modified sheets is written back byte for byte; otherwise a
// new archive is built from the plan.
void Workbook::save(const fs::path& path) {
  Impl& im = *impl_;
  Package& pkg = im.pkg;
  SavePlan plan;
  for (auto& e : im.entries)
    if (e.sheet && e.sheet->modified()) plan.add_sheet(e.part, *e.sheet->d_);
  if (!plan.parts.empty() && !im.calc_chain_part.empty() && pkg.has(im.calc_chain_part)) {
    // The calc chain may name formula cells that are gone; readers rebuild it.
    plan.remove.insert(im.calc_chain_part);
    // Loads a part, removes the children of its root that pred picks, and queues the remaining XML
    // as a whole part.
    auto drop = [&](const std::string& part, auto pred) {
      pugi::xml_document doc;
      pkg.load_xml(part, doc);
      auto root = doc.document_element();
      for (auto n = root.first_child(); n;) {
        // Taken before the removal, after which n can no longer be asked for its sibling.
        auto nx = n.next_sibling();
        if (pred(n)) root.remove_child(n);
        n = nx;
      }
      std::ostringstream ss;
      doc.save(ss, "", pugi::format_raw, pugi::encoding_utf8);
      plan.add_whole(part, ss.str());
    };
    if (pkg.has(im.workbook_rels_part))
      drop(im.workbook_rels_part,
           [](pugi::xml_node n) { return std::string_view(attr_local(n, "Type").as_string()).ends_with("/calcChain"); });
    if (pkg.has("[Content_Types].xml")) {
      // Content types name parts with a leading slash, which calc_chain_part lacks:
      // xl/calcChain.xml is listed there as /xl/calcChain.xml.
      std::string pn = "/" + im.calc_chain_part;
      drop("[Content_Types].xml", [pn](pugi::xml_node n) { return pn == attr_local(n, "PartName").as_string(); });
    }
  }
  plan.number_pieces();

  auto write_zip = [&](std::ofstream& f) {
    plan.make_pieces();
    // The keys are views of the names in plan.parts, so no part may be added while this map is in
    // use.
    std::unordered_map<std::string_view, const NewPart*> fresh;
    for (const auto& np : plan.parts) fresh[np.name] = &np;
    std::uint16_t now_time, now_date;
    zipout::dos_time_of(static_cast<long long>(std::time(nullptr)), now_time, now_date);
    zipout::Writer out(f);
    zip_int64_t n = zip_get_num_entries(pkg.zip(), 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      auto idx = static_cast<zip_uint64_t>(i);
      std::string name = zip_get_name(pkg.zip(), idx, 0);
      if (plan.remove.count(name)) continue;
      // A new part takes the place of the old entry of its name, which keeps the order of the
      // archive.
      if (auto it = fresh.find(name); it != fresh.end()) add_new_part(out, *it->second, now_time, now_date);
      else copy_entry(out, pkg, idx, name);
    }
    out.finish();
  };

  // The system gets the long form of a deep path; messages show it as given.
  fs::path tmp = path;
  // For book.xlsx this is book.xlsx.saving in the same folder, so the rename at the end stays
  // within one file system.
  tmp += ".saving";
  tmp = platform::system_path(tmp);
  std::string failure;
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) throw XlsxError(platform::path_to_utf8(path) + ": cannot write the file (" + std::strerror(errno) + ")");
    try {
      if (plan.parts.empty()) {
        f.write(pkg.bytes().data(), static_cast<std::streamsize>(pkg.bytes().size()));
      } else {
        write_zip(f);
      }
    } catch (const XlsxError&) {
      // Closed first, since Windows does not delete a file that is open.
      f.close();
      std::error_code ec;
      fs::remove(tmp, ec);
      throw;
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
    // Closing flushes the buffer, so a full disk may show only now; the stream is tested after it.
    f.close();
    if (failure.empty() && !f) failure = std::strerror(errno);
  }
  std::error_code ec;
  if (!failure.empty()) {
    fs::remove(tmp, ec);
    throw XlsxError(platform::path_to_utf8(path) + ": cannot write the file (" + failure + ")");
  }
  // Written beside the target and moved over it, so that a failed write
  // never leaves half a workbook under the target's name.
  fs::rename(tmp, platform::system_path(path), ec);
  if (ec) {
    // Kept before the removal below overwrites ec with its own result.
    std::string why = ec.message();
    fs::remove(tmp, ec);
    throw XlsxError(platform::path_to_utf8(path) + ": cannot replace the file (" + why + ")");
  }
}

}  // namespace vantorel::xlsx
