/*
 * Reads, edits and writes XLSX workbooks held in memory as zip archives. A part flows from
 * PartStream, which inflates it within the limits, through XmlPull to SheetParser, which fills
 * sorted rows of small cells; their text lies in one arena per sheet, and shared strings in a
 * table of the workbook. Edits change those rows, and rows that are finished can be sealed into
 * deflated XML to save memory. Saving joins the sealed pieces with what SheetWriter makes from the
 * remaining rows, copies unchanged entries as stored and moves the result over the target.
 */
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
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "util/text_form.h"
#include "xlsx/xml_pull.h"
#include "xlsx/zip_out.h"
#include "platform/platform.h"

namespace vantorel::xlsx {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- values

std::optional<double> number_of(const Value& v) {
  // An integer beyond 2^53 may be rounded in the double. Text gives no number even when it reads
  // like one, and neither does a bool.
  if (auto* i = std::get_if<long long>(&v)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v)) return *d;
  return std::nullopt;
}

Json to_json(const Value& v) {
  // The index follows the order of the types in Value: 0 empty, 1 integer, 2 float, 3 text, 4
  // bool. put_value() relies on the same order, so the two must change together.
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

// The size of an Excel sheet: 2^20 rows and 2^14 columns, the last of which is XFD.
constexpr int kMaxRows = 1048576;
constexpr int kMaxCols = 16384;

// In C++20 u8string() returns char8_t units, which do not convert to std::string, so they are
// copied one by one.
std::string u8(const fs::path& p) {
  auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Letters count from 1 and have no zero, hence the col - 1 in both steps. For 28 the first turn
// gives 27 % 26 = 1, B, and leaves 27 / 26 = 1, which gives A in front: AB. Zero gives an empty
// string.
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
  // Takes up to three capitals and up to eight digits with nothing after them. AB12 gives c = 1 *
  // 26 + 2 = 28 and r = 12. Lower case, a $ sign, A0 and XFE1, whose column would be 16385, are
  // refused.
  size_t i = 0;
  // The caps on letters and digits keep both numbers within a 32-bit long, which is what Windows
  // has.
  long c = 0, r = 0;
  while (i < s.size() && s[i] >= 'A' && s[i] <= 'Z' && i < 3) c = c * 26 + (s[i++] - 'A' + 1);
  if (c == 0 || i == s.size()) return false;
  size_t d0 = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - d0 < 8) r = r * 10 + (s[i++] - '0');
  if (i != s.size() || i == d0 || r == 0 || r > kMaxRows || c > kMaxCols) return false;
  // Set only on success; a refused text leaves the caller's values as they were.
  row = static_cast<int>(r);
  col = static_cast<int>(c);
  return true;
}

// Newline and tab may stand in element text, but an XML reader turns them into spaces within an
// attribute, so there they need a reference. A carriage return needs one in both places.
bool needs_escape(unsigned char u, bool attribute) {
  return u < 0x20 ? (attribute || (u != '\n' && u != '\t')) : (u == '&' || u == '<' || u == '>' || (attribute && u == '"'));
}

// Copies the stretches between special characters in one go, with run at the start of the stretch
// not yet copied. For a<b&c it appends a, &lt;, b and &amp; in the loop, and the rest, c, after
// it.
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
      // An XML reader turns a raw carriage return into a newline; the reference survives.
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

// to_chars gives the shortest digits that read back as the same double. A form such as 1e+20 is
// already marked as a float by its exponent and gets nothing added.
void append_number(std::string& out, double d) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
  // A whole float keeps its kind: "15.0" reads back as a float, "15" would not.
  if (std::string_view(buf, static_cast<size_t>(r.ptr - buf)).find_first_of(".eE") == std::string_view::npos)
    out += ".0";
}

// Shifts the relative A1 references of a formula by (drow, dcol): the form
// a shared formula takes in the cells that refer to its first cell. What
// looks like a reference beyond the sheet's range is a name and stays as
// written; a reference moved off the sheet becomes #REF!, as in Excel.
std::string translate_formula(std::string_view f, int drow, int dcol) {
  std::string out;
  out.reserve(f.size() + 8);
  size_t i = 0, n = f.size();
  // The characters that can belong to a name. They decide where a reference may begin and whether
  // it ends cleanly.
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; };
  while (i < n) {
    char c = f[i];
    // Text in double quotes and sheet names in single quotes are copied whole, so an A1 inside
    // them is not shifted. A doubled quote stands for a quote character and does not end the
    // stretch.
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < n) {
        if (f[j] == c) {
          if (j + 1 < n && f[j + 1] == c) { j += 2; continue; }
          break;
        }
        ++j;
      }
      // An unclosed quote runs to the end of the formula; min keeps the count within it, and i
      // then ends the loop.
      out.append(f, i, std::min(j + 1, n) - i);
      i = j + 1;
      continue;
    }
    // A reference cannot start in the middle of a word, so the A1 at the end of DATA1 is left
    // alone.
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
      // Needs letters, then one to seven digits, and no name character or bracket after them.
      // LOG10( has the shape of a cell but is a function, and the bracket gives it away.
      if (l1 > l0 && j > d0 && j - d0 <= 7 && (j >= n || (!word(f[j]) && f[j] != '('))) {
        long col = 0, row = 0;
        for (size_t k = l0; k < l1; ++k) col = col * 26 + (f[k] - 'A' + 1);
        for (size_t k = d0; k < j; ++k) row = row * 10 + (f[k] - '0');
        // Checked before the shift, to tell names from cells: XYZ1 would be column 16900 and is
        // copied as it stands.
        if (row >= 1 && row <= kMaxRows && col <= kMaxCols) {
          // A $ fixes its own half only. Shifted by one row and two columns, A1+$B$2 becomes
          // C2+$B$2, and A$1 becomes C$1.
          if (!cabs) col += dcol;
          if (!rabs) row += drow;
          // Checked again after the shift: A1 moved up by one row would be row 0, so #REF! is
          // written for the whole reference.
          if (col < 1 || row < 1 || col > kMaxCols || row > kMaxRows) {
            out += "#REF!";
          } else {
            if (cabs) out += '$';
            out += col_letters(static_cast<int>(col));
            if (rabs) out += '$';
            out += std::to_string(row);
          }
          i = j;
          continue;
        }
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// Owns an open archive and lets go of it without writing anything back.
struct ZipArchive {
  zip_t* za = nullptr;
  ~ZipArchive() {
    if (za) zip_discard(za);
  }
};

// The bytes of a zip built into an in-memory source; frees the source.
std::string read_back(zip_source_t* src, const std::string& failure) {
  // The caller has closed the archive by now and holds its own reference to the source; that
  // reference is given up on each way out.
  if (zip_source_open(src) < 0) {
    zip_source_free(src);
    throw XlsxError(failure);
  }
  // The size is found by seeking to the end, then the position goes back to the start for the
  // read.
  zip_source_seek(src, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(src);
  zip_source_seek(src, 0, SEEK_SET);
  std::string out(static_cast<size_t>(std::max<zip_int64_t>(size, 0)), '\0');
  zip_int64_t got = out.empty() ? 0 : zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  zip_source_free(src);
  // Tested after the source is freed, so that a short read does not leak it.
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
  // zip_close() gives up the archive's reference to the source. This second one keeps the finished
  // bytes alive until read_back() has taken them.
  zip_source_keep(src);
  for (const auto& [name, data] : entries) {
    // The archive only refers to this data and reads it in zip_close(), so the entries must stay
    // unchanged until then.
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    if (!s || zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8) < 0) {
      // A source that was added belongs to the archive; one that could not be added is still ours
      // to free.
      if (s) zip_source_free(s);
      zip_discard(za);
      zip_source_free(src);
      throw XlsxError("cannot add " + name + " to a zip in memory");
    }
  }
  if (zip_close(za) < 0) {
    std::string msg = zip_strerror(za);
    // A failed close leaves the archive open, so it still has to be discarded.
    zip_discard(za);
    zip_source_free(src);
    throw XlsxError("cannot write a zip in memory: " + msg);
  }
  return read_back(src, "cannot read back a zip in memory");
}

// Keeps the slash, so a name can be put right behind it: xl/workbook.xml gives xl/. A part at the
// top gives an empty string.
std::string dir_of(const std::string& part) {
  auto i = part.rfind('/');
  return i == std::string::npos ? std::string() : part.substr(0, i + 1);
}

// Resolves a relationship target against the folder of its source part.
std::string resolve_target(const std::string& base_dir, std::string target) {
  // A target with a leading slash counts from the package root. Part names are kept without that
  // slash, so it is cut off and the base is not used.
  if (!target.empty() && target[0] == '/') return target.substr(1);
  // Walks the segments and lets ".." drop the last one: base xl/worksheets/ with ../styles.xml
  // gives xl/styles.xml. A ".." at the root has nothing to drop and is passed over.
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

// Files choose their own namespace prefixes, so elements and attributes are compared without them:
// x:sheet and sheet are the same.
std::string_view local_name(const char* q) {
  std::string_view s(q);
  auto i = s.find(':');
  return i == std::string_view::npos ? s : s.substr(i + 1);
}

// Returns a null node when there is no such child. pugixml gives a null node no children and no
// attributes, so lookups can be chained and tested once at the end.
pugi::xml_node child_local(pugi::xml_node n, std::string_view local) {
  for (auto c : n.children())
    if (local_name(c.name()) == local) return c;
  return {};
}

// The null attribute returned for a missing one reads as an empty string, which the callers rely
// on.
pugi::xml_attribute attr_local(pugi::xml_node n, std::string_view local) {
  for (auto a : n.attributes())
    if (local_name(a.name()) == local) return a;
  return {};
}

}  // namespace

// ---------------------------------------------------------------- workbook internals

// The shared string table: every text once, cells refer to it by index.
struct Sheet::SharedStrings {
  // The strings lie one behind the other without separators. Places are offsets, not pointers,
  // because the buffer moves as it grows.
  std::string text;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> at;  // offset, length
  size_t size() const { return at.size(); }
  // Does no range check. The parser compares an index with size() before it puts it in a cell.
  std::string_view operator[](size_t i) const { return {text.data() + at[i].first, at[i].second}; }
};

// Shared by the sheets of one workbook. They point at sst, so this object must outlive them and
// keep its address.
struct Workbook::Impl {
  fs::path path;
  std::string label;  // the file, for messages
  Limits limits;
  // Bytes inflated since the workbook was opened, over all parts; a part read twice counts twice.
  // It is held against max_total_bytes.
  std::uint64_t total_read = 0;
  // Declared before zip on purpose: the archive reads from this buffer without a copy, and members
  // are destroyed in reverse order, so the archive goes first.
  std::string bytes;
  ZipArchive zip;

  // A sheet of the workbook in its listed order. sheet is null until load() parses the part, and
  // worksheet is false for chart sheets and for an id without a relationship.
  struct Entry {
    std::string name, part;
    bool worksheet = false;
    std::unique_ptr<Sheet> sheet;
  };
  std::vector<std::string> names;
  std::vector<Entry> entries;
  int active = 0;
  std::string workbook_part, workbook_rels_part, sst_part, calc_chain_part;
  // Set on the first sheet load, also when the workbook has no shared strings.
  bool sst_loaded = false;
  Sheet::SharedStrings sst;

  // Does not return. An empty part name leaves the part out of the message, for faults of the
  // package as a whole.
  [[noreturn]] void fail(const std::string& part, const std::string& what) const {
    throw XlsxError(label + (part.empty() ? "" : ": " + part) + ": " + what);
  }

  bool has(const std::string& part) const { return zip_name_locate(zip.za, part.c_str(), 0) >= 0; }

  // Two entries of one name: readers pick either, and a save would keep the
  // edit of one and the bytes of the other.
  void refuse_duplicate_entries() const {
    zip_int64_t n = zip_get_num_entries(zip.za, 0);
    // Views of names held by libzip, which stay valid as long as the archive is open and not
    // changed.
    std::unordered_set<std::string_view> seen;
    for (zip_int64_t i = 0; i < n; ++i) {
      const char* name = zip_get_name(zip.za, static_cast<zip_uint64_t>(i), 0);
      if (!name) fail("", std::string("damaged zip directory: ") + zip_strerror(zip.za));
      if (!seen.insert(name).second)
        fail("", std::string("the package holds two entries named '") + name + "' (refused)");
    }
  }

  std::string read_part(const std::string& part);
  // parse_declaration keeps the <?xml?> line in the document, so a part that save() edits and
  // writes back still has its own declaration.
  void load_xml(const std::string& part, pugi::xml_document& doc) {
    std::string data = read_part(part);
    auto res = doc.load_buffer(data.data(), data.size(), pugi::parse_default | pugi::parse_declaration);
    if (!res) fail(part, std::string("malformed XML: ") + res.description() + " at byte " + std::to_string(res.offset));
  }

  void load_structure();
  void load_shared_strings();
};

// Reads one part, inflating it within the limits. A large part is inflated
// on a thread of its own a few blocks ahead of the parser that reads it.
class PartStream {
 public:
  // Checks the size the directory declares before anything is inflated. That number may be absent
  // or false, so read_some() counts the real bytes too.
  PartStream(Workbook::Impl& wb, const std::string& part) : wb_(wb), part_(part) {
    zip_t* za = wb.zip.za;
    zip_int64_t idx = zip_name_locate(za, part.c_str(), 0);
    if (idx < 0) wb.fail(part, "missing from the package");
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(idx), 0, &st) < 0) wb.fail(part, zip_strerror(za));
    if ((st.valid & ZIP_STAT_SIZE) && st.size > wb.limits.max_part_bytes)
      wb.fail(part, "inflates to " + std::to_string(st.size) + " bytes, beyond the limit of " +
                        std::to_string(wb.limits.max_part_bytes) + " (refused as a zip bomb)");
    zf_ = zip_fopen_index(za, static_cast<zip_uint64_t>(idx), 0);
    if (!zf_) wb.fail(part, std::string("cannot be read: ") + zip_strerror(za));
    // Comes last, because the thread starts to read zf_ at once. Smaller parts are inflated in
    // fill() by the caller, where a thread would cost more than it gains.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kAheadFrom) th_ = std::thread([this] { produce(); });
  }

  // Stops the producer before the file is closed, since it may be inside zip_fread(). The lock is
  // let go before join(); the producer needs it to see stop_.
  ~PartStream() {
    if (th_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
      }
      cv_.notify_all();
      th_.join();
    }
    zip_fclose(zf_);
  }

  PartStream(const PartStream&) = delete;
  PartStream& operator=(const PartStream&) = delete;

  // Gives up to cap bytes, and 0 at the end of the part. To be called from one thread: cur_ and
  // pos_ belong to the reader and are used without the lock.
  size_t fill(char* buf, size_t cap) {
    if (!th_.joinable()) return read_some(buf, cap);
    // The current block is used up. It goes back to spare_ so that its memory is used again, and
    // the next one is awaited.
    while (pos_ == cur_.size()) {
      std::unique_lock<std::mutex> lock(m_);
      if (!cur_.empty()) spare_.push_back(std::move(cur_));
      cur_.clear();
      pos_ = 0;
      cv_.notify_all();
      cv_.wait(lock, [this] { return !full_.empty() || done_; });
      // Tested after the wait, so blocks that were inflated before an error are still handed out,
      // and the error is thrown in the reader's thread when they run out.
      if (full_.empty()) {
        if (error_) std::rethrow_exception(error_);
        return 0;
      }
      cur_ = std::move(full_.front());
      full_.pop_front();
      cv_.notify_all();
    }
    size_t n = std::min(cap, cur_.size() - pos_);
    std::memcpy(buf, cur_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  // Parts above 1 MiB get a thread. Up to four blocks of 1 MiB wait in the queue, beside the one
  // being filled and the one being read.
  static constexpr std::uint64_t kAheadFrom = 1u << 20;
  static constexpr size_t kBlock = 1u << 20;
  static constexpr size_t kQueued = 4;

  // Runs on the producer thread for a large part and on the caller's for a small one. It changes
  // total_read without a lock, so two streams of one workbook must not read at the same time.
  size_t read_some(char* buf, size_t cap) {
    zip_int64_t n = zip_fread(zf_, buf, cap);
    if (n < 0) wb_.fail(part_, std::string("damaged or truncated: ") + zip_file_strerror(zf_));
    read_ += static_cast<std::uint64_t>(n);
    wb_.total_read += static_cast<std::uint64_t>(n);
    // Counted as the data comes, so a part that declares a small size, or none, is stopped soon
    // after it passes the limit.
    if (read_ > wb_.limits.max_part_bytes)
      wb_.fail(part_, "inflates beyond the limit of " + std::to_string(wb_.limits.max_part_bytes) +
                          " bytes (refused as a zip bomb)");
    if (wb_.total_read > wb_.limits.max_total_bytes)
      wb_.fail(part_, "the parts read inflate beyond the limit of " + std::to_string(wb_.limits.max_total_bytes) +
                          " bytes (refused as a zip bomb)");
    return static_cast<size_t>(n);
  }

  // Body of the producer thread: waits for room, fills a block and queues it, until the part ends,
  // an error comes up or the reader goes away.
  void produce() {
    for (;;) {
      std::string block;
      {
        std::unique_lock<std::mutex> lock(m_);
        // The same condition variable serves both sides, hence notify_all elsewhere. stop_ is part
        // of the test, or the destructor would wait for a producer that sleeps on a full queue.
        cv_.wait(lock, [this] { return stop_ || full_.size() < kQueued; });
        if (stop_) return;
        if (!spare_.empty()) {
          block = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      block.resize(kBlock);
      size_t n = 0;
      std::exception_ptr err;
      try {
        // Inflates without the lock, so the reader can take queued blocks meanwhile.
        n = read_some(block.data(), block.size());
      } catch (...) {
        // An exception that left a thread's function would end the program, so it is carried over
        // to fill().
        err = std::current_exception();
      }
      block.resize(n);
      std::lock_guard<std::mutex> lock(m_);
      // An empty block marks the end and is not queued; fill() can count on each queued block
      // holding data.
      if (err || n == 0) {
        error_ = err;
        done_ = true;
        cv_.notify_all();
        return;
      }
      full_.push_back(std::move(block));
      cv_.notify_all();
    }
  }

  Workbook::Impl& wb_;
  std::string part_;
  zip_file_t* zf_ = nullptr;
  std::uint64_t read_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  // Blocks ready for the reader, in the order of the part. This queue, spare_, done_, stop_ and
  // error_ are guarded by m_.
  std::deque<std::string> full_;
  std::vector<std::string> spare_;
  bool done_ = false, stop_ = false;
  std::exception_ptr error_;
  std::string cur_;
  size_t pos_ = 0;
  std::thread th_;  // last: started when everything else is ready
};

// For parts that are parsed as a document and so are needed in one piece. The limits apply as for
// a streamed part.
std::string Workbook::Impl::read_part(const std::string& part) {
  PartStream in(*this, part);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    size_t n = in.fill(buf, sizeof buf);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// Follows the package relationships to the workbook part, then joins the relationships of that
// part with its sheet list. Leaves the sheets and the shared strings unread.
void Workbook::Impl::load_structure() {
  workbook_part = "xl/workbook.xml";
  if (has("_rels/.rels")) {
    pugi::xml_document rels;
    load_xml("_rels/.rels", rels);
    for (auto r : child_local(rels, "Relationships").children()) {
      std::string type = attr_local(r, "Type").as_string();
      // The end of the type is enough; what stands before it differs between the strict and the
      // transitional format.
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
  // For xl/workbook.xml, wb_dir is xl/ and the rest is workbook.xml, which gives
  // xl/_rels/workbook.xml.rels.
  workbook_rels_part = wb_dir + "_rels/" + workbook_part.substr(wb_dir.size()) + ".rels";
  if (has(workbook_rels_part)) {
    pugi::xml_document rels;
    load_xml(workbook_rels_part, rels);
    for (auto r : child_local(rels, "Relationships").children()) {
      std::string type = attr_local(r, "Type").as_string();
      // These targets count from the workbook's folder: worksheets/sheet1.xml becomes
      // xl/worksheets/sheet1.xml.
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
    // Matches r:id under any prefix; sheetId has another local name and is not taken for it.
    std::string id = attr_local(s, "id").as_string();
    auto it = rel.find(id);
    // An unmatched id is no error yet. The sheet keeps its place in the lists, and load() refuses
    // it if it is asked for.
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

// Streams the table, since it may be far larger than the other parts read here. The n-th <si>
// becomes entry n, counted from 0, with the text of its runs joined: runs "ab" and "c" are stored
// as "abc".
void Workbook::Impl::load_shared_strings() {
  sst_loaded = true;
  if (sst_part.empty() || !has(sst_part)) return;
  PartStream in(*this, sst_part);
  const std::string part = sst_part;
  XmlPull x([&in](char* buf, size_t cap) { return in.fill(buf, cap); },
            [this, part](const std::string& w) { fail(part, "malformed XML: " + w); });
  bool in_si = false, in_t = false;
  size_t start = 0;
  int skip_depth = 0;  // inside <rPh>: phonetic runs are not part of the text
  for (;;) {
    auto ev = x.next();
    if (ev == XmlPull::Eof) break;
    if (ev == XmlPull::Start) {
      auto n = x.name();
      if (n == "si") {
        in_si = true;
        start = sst.text.size();
      } else if (in_si && (n == "rPh" || n == "phoneticPr")) {
        ++skip_depth;
      } else if (in_si && n == "t" && skip_depth == 0) {
        in_t = true;
      }
    } else if (ev == XmlPull::End) {
      auto n = x.name();
      if (n == "si" && in_si) {
        // Offsets and lengths are kept in 32 bits, so the buffer is measured before the casts
        // below.
        if (sst.text.size() > 0xFFFFFFFFull) fail(part, "more shared text than a sheet can refer to");
        sst.at.emplace_back(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(sst.text.size() - start));
        in_si = false;
      } else if (n == "rPh" || n == "phoneticPr") {
        if (skip_depth > 0) --skip_depth;
      } else if (n == "t") {
        in_t = false;
      }
    } else if (ev == XmlPull::Text && in_t && in_si) {
      // Whitespace between the elements also arrives as text; it is dropped because it lies
      // outside a <t>.
      x.append_text(sst.text);
    }
  }
  sst.text.shrink_to_fit();
  sst.at.shrink_to_fit();
}

// ---------------------------------------------------------------- sheet

namespace {
// The used range of rows, as the dimension of a saved sheet names it.
struct UsedRange {
  // Rows and columns count from 1, so r0 == 0 means that nothing was added yet.
  int r0 = 0, r1 = 0, c0 = 0, c1 = 0;
  template <class Row>
  void add(const Row& r) {
    // Rows must be added from top to bottom: the first one with cells sets r0, and the latest sets
    // r1 without a comparison.
    if (r.cells.empty()) return;
    // Empty cells without a style at the start of a row do not widen the range. With an empty cell
    // in column 2 and a value in column 4, the row begins at 4. If all are empty, the last one
    // counts.
    int first = r.cells.back().col;
    for (const auto& c : r.cells) {
      if (c.kind != 0 || c.style >= 0) {  // a value, a formula or a style
        first = c.col;
        break;
      }
    }
    if (!r0) r0 = r.r;
    r1 = r.r;
    c0 = c0 ? std::min(c0, first) : first;
    c1 = std::max(c1, static_cast<int>(r.cells.back().col));
  }
  // Joins two ranges in any order; one without rows changes nothing.
  void add(const UsedRange& o) {
    if (!o.r0) return;
    if (!r0 || o.r0 < r0) r0 = o.r0;
    r1 = std::max(r1, o.r1);
    c0 = c0 ? std::min(c0, o.c0) : o.c0;
    c1 = std::max(c1, o.c1);
  }
};
}  // namespace

// What is left of rows that were sealed: their deflated XML and the few numbers that max_row(),
// max_column() and the dimension need. The cells themselves are gone.
struct Sheet::Sealed {
  int below = 1;                       // rows above this one are sealed
  int last_row = 0;                    // the last sealed row that holds a cell
  UsedRange range;
  std::vector<zipout::Piece> pieces;   // their XML, deflated, in row order
};

Sheet::Sheet() = default;
Sheet::~Sheet() = default;

// A sealed row can be neither read nor written, since it exists only as deflated XML. Touching it
// is an error of the calling code, hence logic_error.
void Sheet::refuse_sealed(int row) const {
  if (sealed_ && row < sealed_->below)
    throw std::logic_error("row " + std::to_string(row) + " of sheet " + name_ + " is sealed");
}

// Binary search, which relies on rows_ being sorted by r without duplicates. The pointer holds
// until rows_ changes.
Sheet::Row* Sheet::find_row(int r) {
  refuse_sealed(r);
  auto it = std::lower_bound(rows_.begin(), rows_.end(), r, [](const Row& a, int b) { return a.r < b; });
  return (it != rows_.end() && it->r == r) ? &*it : nullptr;
}

// The cast is sound because the other overload only searches and changes nothing.
const Sheet::Row* Sheet::find_row(int r) const { return const_cast<Sheet*>(this)->find_row(r); }

// Finds or makes a row and keeps rows_ sorted. Rows added at the end skip the search; one put in
// between moves those below it. The reference holds until the next row is added or removed.
Sheet::Row& Sheet::row_for_write(int r) {
  refuse_sealed(r);
  if (!rows_.empty() && rows_.back().r < r) {
    // Rows written one after another mostly have the shape of the last one.
    size_t shape = rows_.back().cells.size();
    Row& row = rows_.emplace_back(Row{r, 0, 0, {}});
    row.cells.reserve(shape);
    return row;
  }
  auto it = std::lower_bound(rows_.begin(), rows_.end(), r, [](const Row& a, int b) { return a.r < b; });
  if (it != rows_.end() && it->r == r) return *it;
  return *rows_.insert(it, Row{r, 0, 0, {}});
}

// Null when the row has no cell in that column. Relies on the cells being sorted by col.
const Sheet::Cell* Sheet::find_cell(const Row& row, int col) {
  auto it = std::lower_bound(row.cells.begin(), row.cells.end(), col,
                             [](const Cell& a, int b) { return a.col < b; });
  return (it != row.cells.end() && it->col == col) ? &*it : nullptr;
}

// Returns an offset and not a view, because the arena moves when it grows and when it is
// compacted.
std::uint32_t Sheet::store(std::string_view text) {
  if (arena_.size() + text.size() > 0xFFFFFFFFull) throw std::length_error("a sheet cannot hold 4 GiB of text");
  auto off = static_cast<std::uint32_t>(arena_.size());
  arena_.append(text);
  return off;
}

namespace {
void set_text(Value& out, std::string_view t) {
  // Writes into the string already there, so reading row after row into the same values mostly
  // needs no new memory.
  if (auto* s = std::get_if<std::string>(&out)) s->assign(t);
  else out.emplace<std::string>(t);
}
}  // namespace

std::string Sheet::formula_text(const Formula& f) const {
  // The file holds formulas without their equals sign; it is added for the caller. A formula of
  // its own has shared below 0.
  if (f.shared < 0) return "=" + std::string(slice(f.text_off, f.text_len));
  const SharedFormula& s = shared_[static_cast<size_t>(f.shared)];
  // A cell of a shared group has no text, only its distance from the group's first cell. It is
  // worked out on each read.
  return "=" + translate_formula(slice(s.text_off, s.text_len), f.drow, f.dcol);
}

void Sheet::value_into(const Cell& c, Value& out) const {
  switch (c.kind) {
    case kEmpty: out = std::monostate{}; break;
    case kInt: out = c.u.i; break;
    case kFloat: out = c.u.d; break;
    case kBool: out = c.u.i != 0; break;
    case kText: set_text(out, slice(c.u.s.off, c.u.s.len)); break;
    case kShared: set_text(out, (*sst_)[c.u.idx]); break;
    // A formula cell gives its formula as text, not the result that was saved with it.
    case kFormula: out = formula_text(formulas_[c.u.idx]); break;
  }
}

int Sheet::max_row() const {
  // Goes from the bottom and passes over rows that have attributes, such as a height, but no
  // cells.
  for (auto it = rows_.rbegin(); it != rows_.rend(); ++it)
    if (!it->cells.empty()) return it->r;
  // No held row has cells, so the last sealed one counts. An empty sheet has 1 row, as its
  // dimension A1 says.
  return sealed_ && sealed_->last_row ? sealed_->last_row : 1;
}

int Sheet::max_column() const {
  // Sealed rows still count, so the width does not shrink when wide rows are sealed.
  int m = sealed_ ? std::max(1, sealed_->range.c1) : 1;
  for (const auto& r : rows_)
    if (!r.cells.empty()) m = std::max(m, static_cast<int>(r.cells.back().col));
  return m;
}

// An absent cell gives an empty value, the same as one without content. A sealed row throws.
Value Sheet::cell(int row, int col) const {
  Value v;
  if (const Row* r = find_row(row))
    if (const Cell* c = find_cell(*r, col)) value_into(*c, v);
  return v;
}

// Returns a buffer of the sheet that the next call overwrites; copy it to keep it. Column c is at
// index c - 1, and the row ends at its last cell.
const std::vector<Value>& Sheet::row(int row) const {
  const Row* r = find_row(row);
  if (!r || r->cells.empty()) {
    scratch_.clear();
    return scratch_;
  }
  scratch_.resize(r->cells.back().col);
  size_t next = 0;
  for (const Cell& c : r->cells) {
    // Clears the gap up to the next cell, as the buffer still holds values of an earlier row. For
    // cells in columns 2 and 5, index 0 is cleared, 1 set, 2 and 3 cleared and 4 set.
    for (; next + 1 < c.col; ++next) scratch_[next] = std::monostate{};
    value_into(c, scratch_[next++]);
  }
  return scratch_;
}

std::vector<Value> Sheet::row_values(int row) const {
  std::vector<Value> out = this->row(row);
  // Pads with empty values, so that the rows of a sheet come out equally long.
  out.resize(static_cast<size_t>(max_column()));
  return out;
}

// Counts capacities, since that is what the memory costs. The shared strings belong to the
// workbook and are not in the sum.
std::uint64_t Sheet::held_bytes() const {
  std::uint64_t n = rows_.capacity() * sizeof(Row) + arena_.capacity() + formulas_.capacity() * sizeof(Formula) +
                    shared_.capacity() * sizeof(SharedFormula) + prefix_.capacity() + suffix_.capacity();
  for (const auto& r : rows_) n += r.cells.capacity() * sizeof(Cell);
  if (sealed_)
    for (const auto& p : sealed_->pieces) n += p.data.capacity();
  return n;
}

// Replaces the content and leaves column and style alone. The old text counts as dead at first,
// while c.kind still tells that there was one.
void Sheet::put_value(Cell& c, Value v) {
  if (c.kind == kText) garbage_ += c.u.s.len;
  switch (v.index()) {
    case 0: c.kind = kEmpty; break;
    case 1: c.kind = kInt; c.u.i = std::get<long long>(v); break;
    case 2: c.kind = kFloat; c.u.d = std::get<double>(v); break;
    case 4: c.kind = kBool; c.u.i = std::get<bool>(v) ? 1 : 0; break;
    case 3: {
      const auto& s = std::get<std::string>(v);
      if (c.kind == kText && s.size() <= c.u.s.len) {
        // Written over the old text in place.
        std::memcpy(arena_.data() + c.u.s.off, s.data(), s.size());
        // The bytes used again are live after all: "hello" replaced by "hi" adds 5 and takes off
        // 2, which leaves 3 dead.
        garbage_ -= s.size();
      } else {
        c.u.s.off = store(s);
      }
      c.u.s.len = static_cast<std::uint32_t>(s.size());
      c.kind = kText;
      break;
    }
  }
}

// Texts written over many times leave dead bytes in the arena; past a point
// the arena is rebuilt from what the cells still refer to.
void Sheet::compact_if_wasteful() {
  // Rebuilds only with at least 1 MiB dead and at least half the arena dead, so the copying stays
  // small against the writing that caused it.
  if (garbage_ < (1u << 20) || garbage_ < arena_.size() / 2) return;
  std::string fresh;
  fresh.reserve(arena_.size() - garbage_);
  // Copies one text to the new arena and corrects its offset. Whatever holds an arena offset must
  // pass through here; a new field of that kind has to be added below, or it would point at
  // foreign text.
  auto move = [&](std::uint32_t& off, std::uint32_t len) {
    auto n = static_cast<std::uint32_t>(fresh.size());
    fresh.append(arena_, off, len);
    off = n;
  };
  for (auto& r : rows_) {
    move(r.attrs_off, r.attrs_len);
    for (auto& c : r.cells)
      if (c.kind == kText) move(c.u.s.off, c.u.s.len);
  }
  // The list itself stays as it is, so the indexes kept in formula cells remain right.
  for (auto& f : formulas_) {
    move(f.tail_off, f.tail_len);
    move(f.text_off, f.text_len);
  }
  for (auto& s : shared_) move(s.text_off, s.text_len);
  arena_ = std::move(fresh);
  garbage_ = 0;
}

// Position and value are checked before a row is made, so a refused call leaves the sheet as it
// was.
void Sheet::set(int row, int col, Value v) {
  if (row < 1 || row > kMaxRows || col < 1 || col > kMaxCols)
    throw std::out_of_range("cell (" + std::to_string(row) + ", " + std::to_string(col) + ") is outside a sheet");
  // XLSX has no form for infinity or NaN in a number cell.
  if (auto* d = std::get_if<double>(&v); d && !std::isfinite(*d))
    throw std::invalid_argument("a sheet cannot hold the number " + vantorel::text_form(*d));
  Row& r = row_for_write(row);
  auto it = r.cells.end();
  // Cells written from left to right go to the end without a search.
  if (r.cells.empty() || r.cells.back().col < col) {
    it = r.cells.insert(r.cells.end(), Cell{});
  } else {
    it = std::lower_bound(r.cells.begin(), r.cells.end(), col, [](const Cell& a, int b) { return a.col < b; });
    if (it == r.cells.end() || it->col != col) it = r.cells.insert(it, Cell{});
  }
  // The columns go up to 16384, which fits in 16 bits.
  it->col = static_cast<std::uint16_t>(col);
  if (it->kind == kFormula) it->kind = kEmpty;  // written: no longer kept as read
  put_value(*it, std::move(v));
  modified_ = true;
  compact_if_wasteful();
}

// Removes rows and moves the ones below up: with idx 3 and amount 2, rows 3 and 4 go and row 5
// becomes row 3. An amount of 0 or less does nothing. A sealed first row throws before any change.
void Sheet::delete_rows(int idx, int amount) {
  if (amount <= 0 || idx < 1) return;
  refuse_sealed(idx);
  // In 64 bits, as the sum of two large ints could overflow.
  long long end = static_cast<long long>(idx) + amount;  // first row kept below
  std::vector<Row> kept;
  kept.reserve(rows_.size());
  for (auto& r : rows_) {
    if (r.r >= idx && r.r < end) {
      // The texts of a removed row stay in the arena as dead bytes until it is compacted.
      garbage_ += r.attrs_len;
      for (const auto& c : r.cells)
        if (c.kind == kText) garbage_ += c.u.s.len;
      continue;
    }
    // All rows below move by the same amount, so rows_ stays sorted.
    if (r.r >= end) r.r -= amount;
    kept.push_back(std::move(r));
  }
  rows_ = std::move(kept);
  modified_ = true;
  compact_if_wasteful();
}

// Writes a sheet's XML in pieces that can be made on several threads: the
// part before the cell data, runs of rows, and the part after it.
struct SheetWriter {
  const Sheet& s;

  // Row ranges of about `cells` cells each.
  std::vector<std::pair<size_t, size_t>> runs(size_t cells = 1u << 14) const {
    // The runs follow each other without gaps and cover all held rows. A row counts one more than
    // its cells, so empty rows fill a run too: with cells = 10 and rows of 4 cells, each run has
    // two rows.
    std::vector<std::pair<size_t, size_t>> out;
    size_t begin = 0, n = 0;
    for (size_t i = 0; i < s.rows_.size(); ++i) {
      n += s.rows_[i].cells.size() + 1;
      if (n >= cells) {
        out.emplace_back(begin, i + 1);
        begin = i + 1;
        n = 0;
      }
    }
    if (begin < s.rows_.size()) out.emplace_back(begin, s.rows_.size());
    return out;
  }

  std::string head() const {
    UsedRange used;
    // The sealed rows lie above the held ones and must be added first, because adding a row takes
    // it to be below what is already there.
    if (s.sealed_) used.add(s.sealed_->range);
    for (const auto& r : s.rows_) used.add(r);
    const int r0 = used.r0, r1 = used.r1, c0 = used.c0, c1 = used.c1;
    // A single cell is written as B2 and a larger range as B2:D9. A sheet without cells gets A1.
    std::string dim = r0 ? cell_ref(r0, c0) : "A1";
    if (r0 && (r0 != r1 || c0 != c1)) dim += ":" + cell_ref(r1, c1);
    std::string prefix = s.prefix_;
    // Rewrite the dimension's ref.
    for (size_t p = prefix.find("dimension"); p != std::string::npos; p = prefix.find("dimension", p + 1)) {
      // Only a namespace prefix may stand between the bracket and the word. This passes over the
      // word where it occurs in an attribute or in text.
      size_t lt = prefix.rfind('<', p);
      if (lt == std::string::npos || (prefix.substr(lt + 1, p - lt - 1).find_first_of(" />") != std::string::npos))
        continue;
      size_t gt = prefix.find('>', p);
      size_t ref = prefix.find("ref=", p);
      // A ref behind the closing bracket belongs to another element, so the dimension is left as
      // it is.
      if (ref == std::string::npos || ref > gt) break;
      // The value ends at the same kind of quote that opened it, single or double.
      char q = prefix[ref + 4];
      size_t vend = prefix.find(q, ref + 5);
      if (vend == std::string::npos) break;
      prefix.replace(ref + 5, vend - ref - 5, dim);
      break;
    }
    // The parser cut the opening tag out of prefix_, so it is written again here.
    prefix += '<';
    prefix += s.ns_prefix_;
    prefix += "sheetData>";
    return prefix;
  }

  std::string tail() const { return "</" + s.ns_prefix_ + "sheetData>" + s.suffix_; }

  // Only reads the sheet and appends to the caller's string, so several threads can write
  // different ranges at once.
  void rows(size_t begin, size_t end, std::string& out) const {
    const std::string& ns = s.ns_prefix_;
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
      // The letters come out last first and are then copied backwards. Column 16384 needs three,
      // so four places are enough.
      char letters[4];
      int n = 0;
      while (col > 0) {
        letters[n++] = static_cast<char>('A' + (col - 1) % 26);
        col = (col - 1) / 26;
      }
      while (n > 0) out += letters[--n];
      put_int(row);
    };
    // Writes the text into the cell itself. The shared strings part is thus copied unchanged on a
    // save, and new texts need no entry in it.
    auto put_text = [&](std::string_view t) {
      out += " t=\"inlineStr\">";
      open("is>");
      open("t");
      // Without xml:space a reader may drop space at the ends of a text.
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
      const auto& r = s.rows_[ri];
      open("row r=\"");
      put_int(r.r);
      out += '"';
      // The kept attributes begin with a space and so fit right behind the row number.
      out += s.slice(r.attrs_off, r.attrs_len);
      if (r.cells.empty()) {
        out += "/>";
        continue;
      }
      out += '>';
      for (size_t i = 0; i < r.cells.size(); ++i) {
        const Sheet::Cell& c = r.cells[i];
        // Empty cells without a style are left out, but not the last of a row: it holds the row's
        // width when the file is read again.
        if (c.kind == Sheet::kEmpty && c.style < 0 && i + 1 != r.cells.size()) continue;
        open("c r=\"");
        put_ref(r.r, c.col);
        out += '"';
        if (c.style >= 0) {
          out += " s=\"";
          put_int(c.style);
          out += '"';
        }
        switch (c.kind) {
          case Sheet::kFormula: {
            const auto& f = s.formulas_[c.u.idx];
            // The tail runs from the attributes after the style to the last child, so only the
            // closing tag is added. A formula that was not written over keeps its saved result
            // this way.
            out += s.slice(f.tail_off, f.tail_len);
            close("c");
            break;
          }
          case Sheet::kEmpty: out += "/>"; break;
          case Sheet::kInt:
          case Sheet::kFloat:
            out += '>';
            open("v>");
            if (c.kind == Sheet::kInt) put_int(c.u.i);
            else append_number(out, c.u.d);
            close("v");
            close("c");
            break;
          case Sheet::kText: put_text(s.slice(c.u.s.off, c.u.s.len)); break;
          // The text is written out, not its index, just like a text set by the caller.
          case Sheet::kShared: put_text((*s.sst_)[c.u.idx]); break;
          case Sheet::kBool:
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
  }
};

// Turns the rows above this one into deflated pieces and frees their cells, for sheets written
// from top to bottom. Afterwards those rows can be neither read nor changed.
void Sheet::seal_rows_above(int row) {
  if (!sealed_) sealed_ = std::make_unique<Sealed>();
  // The border moves down only; a call with an earlier or equal row does nothing.
  if (row <= sealed_->below) return;
  // The number of held rows to seal.
  size_t k = 0;
  while (k < rows_.size() && rows_[k].r < row) ++k;
  SheetWriter w{*this};
  std::vector<std::pair<size_t, size_t>> runs;
  for (const auto& run : w.runs())
    if (run.first < k) runs.emplace_back(run.first, std::min(run.second, k));
  std::vector<zipout::Piece> pieces(runs.size());
  zipout::parallel_for(runs.size(), [&](size_t i) {
    std::string xml;
    w.rows(runs[i].first, runs[i].second, xml);
    // Not marked as the last piece, because the sheet's tail still follows in the same deflate
    // stream.
    pieces[i] = zipout::deflate_piece(xml, false);
  });
  // Added after all threads are done, in row order and behind the pieces of earlier calls.
  for (auto& p : pieces) sealed_->pieces.push_back(std::move(p));
  for (size_t i = 0; i < k; ++i) {
    const Row& r = rows_[i];
    // Range and last row are noted before the cells are erased; nothing else remembers them.
    sealed_->range.add(r);
    if (!r.cells.empty()) sealed_->last_row = r.r;
    garbage_ += r.attrs_len;
    for (const auto& c : r.cells)
      if (c.kind == kText) garbage_ += c.u.s.len;
  }
  rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(k));
  // Set to the given row even when the rows just above it do not exist; they cannot be added
  // later, as their place in the XML has passed.
  sealed_->below = row;
  modified_ = true;
  compact_if_wasteful();
}

// Parses one worksheet part into `sheet` (values, styles, raw formula cells,
// the XML around the cell data).
// Equality of short names without a call of memcmp.
inline bool is(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// An attribute value as text: itself when it holds no reference to decode.
inline std::string_view plain(const XmlPull& x, std::string_view raw, std::string& tmp) {
  // Returns raw itself or a view of tmp, so the result holds until tmp or the parser's buffer
  // changes. Tabs and line breaks need decoding too, as XML reads them as spaces in an attribute.
  if (raw.find('&') == std::string_view::npos && raw.find_first_of("\t\n\r") == std::string_view::npos) return raw;
  tmp.clear();
  x.decode(raw, tmp, true);
  return tmp;
}

struct SheetParser {
  static void parse(Workbook::Impl& wb, Sheet& sheet);
};

// Reads one worksheet in a single pass. The XML before and after the cell data is kept as text for
// saving, and rows and cells become the sheet's own form. Anything out of order or out of range
// ends in an XlsxError that names the part.
void SheetParser::parse(Workbook::Impl& wb, Sheet& sheet) {
  // Done before the sheet's own stream is opened, so that two streams do not read from the archive
  // at the same time.
  if (!wb.sst_loaded) wb.load_shared_strings();
  sheet.sst_ = &wb.sst;
  const std::string part = sheet.part_;
  PartStream in(wb, part);
  auto bad = [&](const std::string& what) { wb.fail(part, what); };
  XmlPull x([&in](char* buf, size_t cap) { return in.fill(buf, cap); },
            [&](const std::string& w) { wb.fail(part, "malformed XML: " + w); });
  x.capture(&sheet.prefix_);

  std::unordered_map<std::string, std::int32_t> shared;  // si -> index into shared_
  std::string tmp, vtext, ftext, ftype, fsi, fattrs, type, extra, rtext, attrs;
  std::string open_v, close_v, open_is, close_is;
  int last_row = 0;
  bool in_data = false, done_data = false;
  // What the sheet holds, checked against its limit as it grows.
  std::uint64_t held_cells = 0;
  const std::uint64_t budget = wb.limits.max_sheet_bytes;
  // Counts capacities, as those are the memory in use, and adds the cells from a running sum so
  // that the rows need not be walked again.
  auto check_held = [&] {
    std::uint64_t n = held_cells + sheet.rows_.capacity() * sizeof(Sheet::Row) + sheet.arena_.capacity() +
                      sheet.formulas_.capacity() * sizeof(Sheet::Formula) +
                      sheet.shared_.capacity() * sizeof(Sheet::SharedFormula);
    if (n > budget)
      bad("the sheet holds more than " + std::to_string(budget) +
          " bytes in memory, beyond the limit of a sheet (refused)");
  };

  for (;;) {
    auto ev = x.next();
    if (ev == XmlPull::Eof) break;
    if (ev != XmlPull::Start) {
      if (ev == XmlPull::End && in_data && is(x.name(), "sheetData")) {
        in_data = false;
        done_data = true;
        // Whatever follows the cell data, such as merged cells or page setup, is kept word for
        // word for tail().
        x.capture(&sheet.suffix_);
      }
      continue;
    }
    if (!in_data) {
      // Depth 2 means a child of the root element; a sheetData deeper in some extension is not
      // taken.
      if (!done_data && x.depth() == 2 && is(x.name(), "sheetData")) {
        // The captured text already ends with the opening tag, which is cut off again; head()
        // writes a fresh one.
        sheet.prefix_.resize(sheet.prefix_.size() - x.raw().size());
        std::string_view q = x.qname();
        // The prefix with its colon, such as x:, or nothing. The writer puts it before each tag it
        // makes, so new cells fall in the same namespace.
        sheet.ns_prefix_ = std::string(q.substr(0, q.size() - std::string_view("sheetData").size()));
        const std::string& ns = sheet.ns_prefix_;
        open_v = "<" + ns + "v>";
        close_v = "</" + ns + "v>";
        open_is = "<" + ns + "is><" + ns + "t>";
        close_is = "</" + ns + "t></" + ns + "is>";
        x.capture(nullptr);
        in_data = true;
      }
      continue;
    }
    if (!is(x.name(), "row")) bad("unexpected <" + std::string(x.qname()) + "> in the cell data");
    // <row>
    Sheet::Row row;
    attrs.clear();
    bool has_r = false;
    for (const auto& a : x.attrs()) {
      if (is(a.local(), "r")) {
        tmp.clear();
        x.decode(a.value, tmp, true);
        auto res = std::from_chars(tmp.data(), tmp.data() + tmp.size(), row.r);
        // The whole attribute must be a number within the sheet; "12x" is refused and not read as
        // 12.
        if (res.ec != std::errc() || res.ptr != tmp.data() + tmp.size() || row.r < 1 || row.r > kMaxRows)
          bad("bad row number '" + tmp + "'");
        has_r = true;
      } else if (!is(a.local(), "spans")) {
        // Other attributes, such as height or style, are kept raw for saving. spans is dropped: it
        // tells which columns the row uses, which an edit can change, and readers do without it.
        attrs += ' ';
        attrs.append(a.raw);
      }
    }
    if (!has_r) bad("a row without its number (r) after row " + std::to_string(last_row));
    // The searches need sorted rows, so a repeated or earlier number is refused here. Gaps are
    // fine.
    if (row.r <= last_row)
      bad("row " + std::to_string(row.r) + " after row " + std::to_string(last_row) + " (rows out of order)");
    last_row = row.r;
    if (!attrs.empty()) {
      row.attrs_off = sheet.store(attrs);
      row.attrs_len = static_cast<std::uint32_t>(attrs.size());
    }
    if (!sheet.rows_.empty()) row.cells.reserve(sheet.rows_.back().cells.size());
    bool row_empty = x.empty_element();
    // An empty element also yields an End, which must be taken here, or the outer loop would meet
    // it.
    if (row_empty) x.next();  // its End
    int last_col = 0;
    while (!row_empty) {
      ev = x.next();
      // The children are read to their own end below, so an End seen here can only be that of the
      // row.
      if (ev == XmlPull::End) break;  // </row>
      if (ev == XmlPull::Text) continue;
      if (!is(x.name(), "c")) {
        // Row extensions: skip the element.
        size_t d = x.depth();
        // After an End the depth is already that of the parent, so d - 1 marks the end of this
        // element and not of one inside it.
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
        if (is(l, "r")) {
          std::string_view v = plain(x, a.value, tmp);
          if (!parse_ref(v, r, c)) bad("bad cell reference '" + std::string(v) + "' in row " + std::to_string(row.r));
          has_ref = true;
        } else if (is(l, "s")) {
          std::string_view v = plain(x, a.value, tmp);
          auto res = std::from_chars(v.data(), v.data() + v.size(), style);
          if (res.ec != std::errc() || style < 0) bad("bad style index '" + std::string(v) + "'");
        } else if (is(l, "t")) {
          x.decode(a.value, type, true);
        } else {
          extra += ' ';
          extra.append(a.raw);
        }
      }
      if (!has_ref) bad("a cell of row " + std::to_string(row.r) + " without its reference (r)");
      auto ref = [&] { return cell_ref(r, c); };  // for messages only
      if (r != row.r) bad("cell " + ref() + " inside row " + std::to_string(row.r));
      // Refuses a repeated column as well; find_cell() needs the cells sorted and single.
      if (c <= last_col)
        bad("cell " + ref() + " after cell " + cell_ref(r, last_col) + " (cells out of order)");
      last_col = c;
      // Clearing keeps the memory of these strings for the next cell, which saves an allocation
      // per cell.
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
        // The common first child, a number's or shared string's <v> or an
        // inline string's <is><t>, in one step; the rest as it comes.
        if (is(type, "inlineStr")) has_is = x.take_simple(open_is, close_is, rtext);
        else has_v = x.take_simple(open_v, close_v, vtext);
        // The depth of <c>. The loop looks at its direct children and stops at its end, whether or
        // not the step above has already taken one.
        size_t cdepth = x.depth();
        for (;;) {
          ev = x.next();
          if (ev == XmlPull::End && x.depth() == cdepth - 1) break;
          if (ev != XmlPull::Start || x.depth() != cdepth + 1) continue;
          auto n = x.name();
          std::string* sink = nullptr;
          if (is(n, "v")) {
            has_v = true;
            sink = &vtext;
          } else if (is(n, "f")) {
            has_f = true;
            sink = &ftext;
            for (const auto& a : x.attrs()) {
              // Kept raw for writing back; the type and the group number are decoded beside it, as
              // they are needed here.
              fattrs += ' ';
              fattrs.append(a.raw);
              if (is(a.local(), "t")) x.decode(a.value, ftype, true);
              if (is(a.local(), "si")) x.decode(a.value, fsi, true);
            }
          } else if (is(n, "is")) {
            has_is = true;
          }
          if (sink) {
            size_t d = x.depth();
            while (true) {
              ev = x.next();
              if (ev == XmlPull::End && x.depth() == d - 1) break;
              // Takes text directly inside the element and passes over that of anything nested in
              // it.
              if (ev == XmlPull::Text && x.depth() == d) x.append_text(*sink);
            }
          } else if (is(n, "is")) {
            // Text of <t> children and of <r><t>, not of phonetic runs.
            size_t d = x.depth();
            int skip = 0;
            bool in_t = false;
            while (true) {
              ev = x.next();
              if (ev == XmlPull::End && x.depth() == d - 1) break;
              if (ev == XmlPull::Start) {
                if (is(x.name(), "rPh")) ++skip;
                else if (is(x.name(), "t") && !skip) in_t = true;
              } else if (ev == XmlPull::End) {
                if (is(x.name(), "rPh")) --skip;
                else if (is(x.name(), "t")) in_t = false;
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
      Sheet::Cell cell;
      cell.col = static_cast<std::uint16_t>(c);
      cell.style = style;
      auto text = [&](std::string_view t) {
        cell.kind = Sheet::kText;
        cell.u.s.off = sheet.store(t);
        cell.u.s.len = static_cast<std::uint32_t>(t.size());
      };
      // A formula is looked at first: whatever the cell's type says then describes its saved
      // result.
      if (has_f) {
        Sheet::Formula f{};
        f.text_off = sheet.store(ftext);
        f.text_len = static_cast<std::uint32_t>(ftext.size());
        if (is(ftype, "shared")) {
          auto it = shared.find(fsi);
          if (it != shared.end() && ftext.empty()) {
            const auto& m = sheet.shared_[static_cast<size_t>(it->second)];
            f.shared = it->second;
            // The distance from the group's first cell. If that is B2 with A1*2, cell B5 gets drow
            // = 3 and dcol = 0 and reads as A4*2.
            f.drow = r - m.row;
            f.dcol = c - m.col;
          } else if (!ftext.empty()) {
            // A shared formula with text begins a group, which later cells name by si. Using a
            // number again starts a new group for the cells after it, while earlier cells keep
            // their index.
            shared[fsi] = static_cast<std::int32_t>(sheet.shared_.size());
            sheet.shared_.push_back({f.text_off, f.text_len, r, c});
          }
        }
        // Kept as read: its type, other attributes and children.
        const std::string& ns = sheet.ns_prefix_;
        // Builds the part of the cell that saving will write as it is, from its attributes to its
        // last child: for type str, formula A1 and result x this is  t="str"><f>A1</f><v>x</v>.
        tmp.clear();
        if (!type.empty()) tmp += " t=\"" + type + "\"";
        tmp += extra;
        tmp += ">";
        tmp += "<" + ns + "f" + fattrs + ">";
        escape_into(ftext, tmp, false);
        tmp += "</" + ns + "f>";
        if (has_v) {
          tmp += "<" + ns + "v>";
          escape_into(vtext, tmp, false);
          tmp += "</" + ns + "v>";
        }
        f.tail_off = sheet.store(tmp);
        f.tail_len = static_cast<std::uint32_t>(tmp.size());
        cell.kind = Sheet::kFormula;
        cell.u.idx = static_cast<std::uint32_t>(sheet.formulas_.size());
        sheet.formulas_.push_back(f);
      } else if (is(type, "inlineStr")) {
        // An inline text cell without its <is> stays an empty cell and keeps its style.
        if (has_is) text(rtext);
      } else if (has_v && !vtext.empty()) {
        if (type.empty() || is(type, "n")) {
          bool flt = vtext.find_first_of(".eE") != std::string::npos;
          long long iv = 0;
          auto res = std::from_chars(vtext.data(), vtext.data() + vtext.size(), iv);
          // Whole digits within 64 bits become an integer. A number with a point or an exponent,
          // or one too large for that, becomes a float: 15 is an integer, while 15.0 and 1e3 are
          // floats.
          if (!flt && res.ec == std::errc() && res.ptr == vtext.data() + vtext.size()) {
            cell.kind = Sheet::kInt;
            cell.u.i = iv;
          } else {
            double dv = 0;
            auto rd = std::from_chars(vtext.data(), vtext.data() + vtext.size(), dv);
            if (rd.ec != std::errc() || rd.ptr != vtext.data() + vtext.size())
              bad("cell " + ref() + " holds '" + vtext + "', which is no number");
            cell.kind = Sheet::kFloat;
            cell.u.d = dv;
          }
        } else if (is(type, "s")) {
          size_t idx = 0;
          auto res = std::from_chars(vtext.data(), vtext.data() + vtext.size(), idx);
          if (res.ec != std::errc() || res.ptr != vtext.data() + vtext.size())
            bad("cell " + ref() + " names the shared string '" + vtext + "'");
          // Checked once here, so later reads and the writer can use the index without a test.
          if (idx >= wb.sst.size())
            bad("cell " + ref() + " names shared string " + std::to_string(idx) + ", out of range (the table holds " +
                std::to_string(wb.sst.size()) + ")");
          cell.kind = Sheet::kShared;
          cell.u.idx = static_cast<std::uint32_t>(idx);
        } else if (is(type, "b")) {
          cell.kind = Sheet::kBool;
          cell.u.i = (is(vtext, "0") || is(vtext, "false")) ? 0 : 1;
        } else if (is(type, "str") || is(type, "e") || is(type, "d")) {
          // Saved formula results, error values such as #N/A and ISO dates are all given as text.
          text(vtext);
        } else {
          bad("cell " + ref() + " has the unknown type '" + type + "'");
        }
      }
      row.cells.push_back(cell);
      // Texts can pass the limit within a single row, so the arena is watched cell by cell; the
      // full count is made only when it is large.
      if (sheet.arena_.size() > budget) check_held();
    }
    held_cells += row.cells.capacity() * sizeof(Sheet::Cell);
    // A row with neither cells nor attributes says nothing and is dropped.
    if (!row.cells.empty() || row.attrs_len) sheet.rows_.push_back(std::move(row));
    check_held();
  }
  if (!done_data) bad("no cell data (<sheetData>)");
  // The lists grew in steps and may have room to spare; it is given back, as the sheet stays in
  // memory with the workbook.
  sheet.rows_.shrink_to_fit();
  sheet.arena_.shrink_to_fit();
  sheet.formulas_.shrink_to_fit();
  sheet.shared_.shrink_to_fit();
}

// ---------------------------------------------------------------- workbook

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Impl must be complete where its unique_ptr is destroyed, so these are defaulted here.
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

// Keeps the complete file in memory: the archive reads its parts from there, and an unchanged
// workbook is saved from it.
Workbook Workbook::open(const fs::path& path, const Limits& limits) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->label = u8(path);
  impl->limits = limits;
  {
    const fs::path sys = platform::system_path(path);
    std::ifstream in(sys, std::ios::binary);
    if (!in) throw XlsxError(impl->label + ": cannot open the file (" + std::strerror(errno) + ")");
    std::error_code ec;
    auto size = fs::file_size(sys, ec);
    // Refuses an oversized file before its content is read.
    if (!ec && size > limits.max_total_bytes)
      throw XlsxError(impl->label + ": the file is " + std::to_string(size) + " bytes, beyond the limit of " +
                      std::to_string(limits.max_total_bytes));
    std::ostringstream ss;
    ss << in.rdbuf();
    impl->bytes = std::move(ss).str();
  }
  zip_error_t err;
  zip_error_init(&err);
  // The source uses impl->bytes without copying it, so that string must not change while the
  // archive is open.
  zip_source_t* src = zip_source_buffer_create(impl->bytes.data(), impl->bytes.size(), 0, &err);
  if (!src) throw XlsxError(impl->label + ": cannot read the file");
  impl->zip.za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!impl->zip.za) {
    // Opening failed, so the source still belongs to this function.
    zip_source_free(src);
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw XlsxError(impl->label + ": not an XLSX workbook: not a readable zip archive (" + why + ")");
  }
  // Goes before the structure is read, since from there on a name must mean a single entry.
  impl->refuse_duplicate_entries();
  impl->load_structure();
  return Workbook(std::move(impl));
}

// Builds the parts as text, zips them in memory and reads them back like an opened file. An empty
// list of names is refused, as a workbook without sheets would be on reading.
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
    // Counts from 1 and ties the part, sheetId and relationship id of a sheet together: the first
    // is sheet1.xml, 1 and rId1.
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
  // Comes after the sheets' ids, so that no id is used twice: three sheets take rId1 to rId3 and
  // the styles rId4.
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
  // Must be in place before the source below is made, which points into it.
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

// Sheets are parsed on demand and kept; later calls give the same object with its edits. An index
// past the end throws std::out_of_range.
Sheet& Workbook::load(size_t index) {
  auto& e = impl_->entries.at(index);
  if (!e.sheet) {
    if (!e.worksheet || e.part.empty())
      impl_->fail(impl_->workbook_part, "sheet '" + e.name + "' is no worksheet");
    auto s = std::unique_ptr<Sheet>(new Sheet());
    s->name_ = e.name;
    s->part_ = e.part;
    SheetParser::parse(*impl_, *s);
    // Set after parsing, so a sheet that failed to parse is not taken for a loaded one.
    e.sheet = std::move(s);
  }
  return *e.sheet;
}

Sheet& Workbook::sheet(std::string_view name) {
  // Exact match, case included; entries that are no worksheets are passed over.
  for (size_t i = 0; i < impl_->entries.size(); ++i)
    if (impl_->entries[i].name == name && impl_->entries[i].worksheet) return load(i);
  throw SheetNotFound("Worksheet " + std::string(name) + " does not exist. (" + impl_->label + ")");
}

Sheet* Workbook::find_by_prefix(std::string_view prefix) {
  // Matches are tried in workbook order, and only the sheet found is parsed.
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
  // The file may name a tab that does not exist or is a chart sheet; the first worksheet is used
  // then.
  if (a >= 0 && static_cast<size_t>(a) < impl_->entries.size() && impl_->entries[static_cast<size_t>(a)].worksheet)
    return load(static_cast<size_t>(a));
  return first();
}

// Gathers the jobs for changed parts, makes their pieces in parallel, writes a new archive to a
// temporary file and renames it. The sheets stay as they are and keep their modified mark.
void Workbook::save(const fs::path& path) {
  Impl& im = *impl_;
  // What is written anew: every changed sheet, in pieces, and the small
  // parts that name the calc chain.
  struct Job {
    const Sheet* sheet;
    // An index, since parts may still grow and move while jobs are added.
    size_t part;                  // index into `parts`
    size_t piece;                 // index into its pieces
    std::pair<size_t, size_t> rows;
    int what;                     // 0 head, 1 rows, 2 tail, 3 whole text
  };
  struct NewPart {
    std::string name, text;       // text only for a whole-text part
    std::vector<zipout::Piece> pieces;
    size_t sealed_at = 0;         // where a sheet's sealed rows go among its pieces
    const Sheet* sheet = nullptr;
  };
  std::vector<NewPart> parts;
  std::vector<Job> jobs;
  for (auto& e : im.entries) {
    // A sheet that was loaded but not changed is copied as stored, like one that was never read.
    if (!e.sheet || !e.sheet->modified()) continue;
    SheetWriter w{*e.sheet};
    auto runs = w.runs();
    size_t p = parts.size();
    // The 1 puts the sealed rows right behind the head, which is piece 0.
    parts.push_back({e.part, {}, {}, 1, e.sheet.get()});
    jobs.push_back({e.sheet.get(), p, 0, {}, 0});
    for (const auto& run : runs) jobs.push_back({e.sheet.get(), p, 0, run, 1});
    jobs.push_back({e.sheet.get(), p, 0, {}, 2});
  }
  std::unordered_set<std::string> remove;
  if (!parts.empty() && !im.calc_chain_part.empty() && im.has(im.calc_chain_part)) {
    // The calc chain may name formula cells that are gone; readers rebuild it.
    remove.insert(im.calc_chain_part);
    auto drop = [&](const std::string& part, auto pred) {
      pugi::xml_document doc;
      im.load_xml(part, doc);
      auto root = doc.document_element();
      for (auto n = root.first_child(); n;) {
        // Fetched first, as a removed node no longer has a sibling.
        auto nx = n.next_sibling();
        if (pred(n)) root.remove_child(n);
        n = nx;
      }
      std::ostringstream ss;
      doc.save(ss, "", pugi::format_raw, pugi::encoding_utf8);
      parts.push_back({part, ss.str(), {}, 0, nullptr});
      jobs.push_back({nullptr, parts.size() - 1, 0, {}, 3});
    };
    if (im.has(im.workbook_rels_part))
      drop(im.workbook_rels_part,
           [](pugi::xml_node n) { return std::string_view(attr_local(n, "Type").as_string()).ends_with("/calcChain"); });
    if (im.has("[Content_Types].xml")) {
      // The content types list parts with a slash in front, which the stored name does not have.
      std::string pn = "/" + im.calc_chain_part;
      drop("[Content_Types].xml", [pn](pugi::xml_node n) { return pn == attr_local(n, "PartName").as_string(); });
    }
  }
  // Number the pieces of each part in job order.
  for (auto& j : jobs) {
    // Numbered after the last job is added. Each pieces vector then has its final size, and the
    // threads can fill their own places without a lock.
    j.piece = parts[j.part].pieces.size();
    parts[j.part].pieces.emplace_back();
  }

  // The system gets the long form of a deep path; messages show it as given.
  fs::path tmp = path;
  tmp += ".saving";
  tmp = platform::system_path(tmp);
  auto cannot_write = [&](const std::string& why) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw XlsxError(u8(path) + ": cannot write the file (" + why + ")");
  };
  auto write_zip = [&](std::ofstream& f) {
    // The jobs only read the sheets, and each writes one piece of its own.
    zipout::parallel_for(jobs.size(), [&](size_t i) {
      const Job& j = jobs[i];
      NewPart& np = parts[j.part];
      bool last = j.piece + 1 == np.pieces.size();
      std::string xml;
      if (j.what == 0) xml = SheetWriter{*j.sheet}.head();
      else if (j.what == 1) SheetWriter{*j.sheet}.rows(j.rows.first, j.rows.second, xml);
      else if (j.what == 2) xml = SheetWriter{*j.sheet}.tail();
      else xml = np.text;
      // The last piece ends the deflate stream of its part; the others leave it open for the one
      // that follows.
      np.pieces[j.piece] = zipout::deflate_piece(xml, last);
    });
    std::unordered_map<std::string_view, const NewPart*> fresh;
    // The map points into parts and its names, so parts must not grow any more.
    for (const auto& np : parts) fresh[np.name] = &np;
    std::uint16_t now_time, now_date;
    zipout::dos_time_of(static_cast<long long>(std::time(nullptr)), now_time, now_date);
    zipout::Writer out(f);
    zip_int64_t n = zip_get_num_entries(im.zip.za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      auto idx = static_cast<zip_uint64_t>(i);
      std::string name = zip_get_name(im.zip.za, idx, 0);
      // The calc chain is left out here, in step with the two parts above that no longer name it.
      if (remove.count(name)) continue;
      zipout::Entry e;
      e.name = name;
      if (auto it = fresh.find(name); it != fresh.end()) {
        // Its head, its sealed rows, its other rows and its tail, in order.
        const NewPart& np = *it->second;
        std::vector<const zipout::Piece*> order;
        for (size_t k = 0; k < np.pieces.size(); ++k) {
          // Also right when no held rows are left: piece 1 is then the tail, and the sealed rows
          // still come before it.
          if (k == np.sealed_at && np.sheet && np.sheet->sealed_)
            for (const auto& p : np.sheet->sealed_->pieces) order.push_back(&p);
          order.push_back(&np.pieces[k]);
        }
        std::vector<std::string_view> data;
        std::uint32_t crc = 0;
        for (const auto* p : order) {
          data.push_back(p->data);
          e.comp_size += p->data.size();
          e.size += p->size;
          // Joins the checksums in the order of the data; another order would give a wrong result
          // for the entry.
          crc = zipout::crc_join(crc, *p);
        }
        e.crc = crc;
        e.dos_time = now_time;
        e.dos_date = now_date;
        out.add(e, data);
        continue;
      }
      // Not changed: its stored bytes as they are.
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(im.zip.za, idx, 0, &st) < 0) im.fail(name, zip_strerror(im.zip.za));
      if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
        im.fail(name, "is encrypted and cannot be copied");
      e.method = static_cast<std::uint16_t>(st.comp_method);
      e.crc = st.crc;
      e.comp_size = st.comp_size;
      e.size = st.size;
      zipout::dos_time_of(static_cast<long long>(st.mtime), e.dos_time, e.dos_date);
      std::string raw(static_cast<size_t>(st.comp_size), '\0');
      // Reads the entry still compressed, which is faster and leaves its method, sizes and
      // checksum valid.
      zip_file_t* zf = zip_fopen_index(im.zip.za, idx, ZIP_FL_COMPRESSED);
      if (!zf) im.fail(name, std::string("cannot be read: ") + zip_strerror(im.zip.za));
      zip_int64_t got = raw.empty() ? 0 : zip_fread(zf, raw.data(), raw.size());
      zip_fclose(zf);
      // A short read would put a broken entry under a checksum that does not fit, so the save
      // stops.
      if (got != static_cast<zip_int64_t>(raw.size())) im.fail(name, "damaged or truncated");
      out.add(e, {raw});
    }
    out.finish();
  };
  std::string failure;
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) throw XlsxError(u8(path) + ": cannot write the file (" + std::strerror(errno) + ")");
    try {
      if (parts.empty()) {
        // Nothing changed, so the file comes out byte for byte as it was opened or created.
        f.write(im.bytes.data(), static_cast<std::streamsize>(im.bytes.size()));
      } else {
        write_zip(f);
      }
    } catch (const XlsxError&) {
      // The file is closed before it is removed, which Windows requires. The error already names
      // file and part and goes on as it is.
      f.close();
      std::error_code ec;
      fs::remove(tmp, ec);
      throw;
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
    // The last buffered bytes are written by the close, so the state of the stream is only final
    // after it.
    f.close();
    if (failure.empty() && !f) failure = std::strerror(errno);
  }
  if (!failure.empty()) cannot_write(failure);
  // Written beside the target and moved over it, so that a failed write
  // never leaves half a workbook under the target's name.
  std::error_code ec;
  fs::rename(tmp, platform::system_path(path), ec);
  if (ec) {
    // Read before the next call puts its own result into ec.
    std::string why = ec.message();
    fs::remove(tmp, ec);
    throw XlsxError(u8(path) + ": cannot replace the file (" + why + ")");
  }
}

}  // namespace vantorel::xlsx
