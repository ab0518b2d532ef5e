/*
 * Cuts an XML stream into start, end, text and end-of-input events, pulling bytes into a sliding
 * buffer through the caller's fill callback. Each call of next() consumes one token, checks
 * nesting against a stack of open names, and skips comments and processing instructions.
 * take_simple() is a shortcut between events that swallows a whole text-only element without
 * reporting any. Both work on the same buffer position, and a refill moves the buffer, so offsets
 * that must outlive one are kept relative to that position. Malformed input ends in the fail
 * callback, and consumed bytes are also copied to a capture string when one is set.
 */
#include "xlsx/xml_pull.h"
#include "util/utf8.h"

#include <cstring>
#include <stdexcept>

namespace vantorel::xlsx {

namespace {
// Bytes asked for per refill: 65536.
constexpr size_t kChunk = 1 << 16;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Character classes by table: the tokenizer looks at every byte.
enum : unsigned char { kNameStart = 1, kName = 2, kTagStop = 4 };
// Built at compile time, one flag byte per character: 'a' gets 3 (start and name), '-' gets 2, '>'
// gets 4. Bytes from 0x80 up count as name characters, so UTF-8 names pass without being decoded,
// and ':' counts too, so a prefix stays part of the name.
struct Classes {
  unsigned char of[256] = {};
  constexpr Classes() {
    for (int c = 0; c < 256; ++c) {
      bool start = c >= 0x80 || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
      bool name = start || (c >= '0' && c <= '9') || c == '-' || c == '.';
      of[c] = static_cast<unsigned char>((start ? kNameStart : 0) | (name ? kName : 0) |
                                         ((c == '"' || c == '\'' || c == '>' || c == '<') ? kTagStop : 0));
    }
  }
};
constexpr Classes kClass;
// The cast matters: where char is signed, a byte such as 0xC3 would otherwise be a negative index.
inline unsigned char cls(char c) { return kClass.of[static_cast<unsigned char>(c)]; }

bool name_start_ok(char c) { return cls(c) & kNameStart; }
bool name_char_ok(char c) { return cls(c) & kName; }

std::string_view local_of(std::string_view q) {
  auto i = q.find(':');
  return i == std::string_view::npos ? q : q.substr(i + 1);
}

}  // namespace

std::string_view XmlPull::Attr::local() const { return local_of(qname); }

XmlPull::XmlPull(Fill fill, Fail fail) : fill_(std::move(fill)), fail_(std::move(fail)) {}

void XmlPull::fail(const std::string& what) const {
  fail_(what);
  throw std::logic_error(what);  // Fail must throw; this keeps [[noreturn]] honest
}

// Drops the consumed bytes, then appends up to one chunk. Afterwards pos_ is 0 and earlier
// pointers and absolute indexes into buf_ are stale. Returns false once the source has delivered
// nothing, and from then on without asking it again.
bool XmlPull::refill() {
  if (eof_) return false;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  // Checked after the consumed bytes are gone, so it measures only the unfinished token, which
  // bounds memory however long the input is.
  if (buf_.size() > kMaxToken) fail("a tag or text longer than " + std::to_string(kMaxToken) + " bytes");
  size_t old = buf_.size();
  buf_.resize(old + kChunk);
  size_t n = fill_(buf_.data() + old, kChunk);
  buf_.resize(old + n);
  if (n == 0) eof_ = true;
  return n > 0;
}

// Index of `pat` at or after `from` (an absolute index), refilling as needed;
// npos at the end of input. May move the buffer: pos_ becomes 0.
size_t XmlPull::find(size_t from, std::string_view pat) {
  size_t rel = from - pos_;
  for (;;) {
    size_t i = buf_.find(pat, pos_ + rel);
    if (i != std::string::npos) return i;
    size_t scanned = buf_.size() - pos_;
    // A match may straddle two chunks, so the last pat.size() - 1 bytes are searched again: with
    // "-->" and 100 bytes scanned, the search resumes at 98.
    rel = scanned >= pat.size() ? scanned - pat.size() + 1 : 0;
    if (!refill()) return std::string::npos;
  }
}

// local_ is the offset of the part after the prefix: 2 for "x:c", 0 for "c".
void XmlPull::set_name(std::string_view q) {
  qname_ = q;
  auto i = q.find(':');
  local_ = i == std::string_view::npos ? 0 : i + 1;
}

// CDATA is literal, so "&amp;" stays five characters there, while in ordinary text it becomes "&".
void XmlPull::append_text(std::string& out) const {
  if (cdata_) {
    out.append(text_);
  } else {
    decode(text_, out, false);
  }
}

// With open "<v>" and close "</v>", the input "<v>12</v>" appends "12" to out and moves pos_ on by
// 9. When the next bytes do not fit, as in "<v>1<b/>", it returns false with nothing consumed, and
// next() can read the same bytes as normal events. It works only inside an element and not while
// the End of an empty element is still due.
bool XmlPull::take_simple(std::string_view open, std::string_view close, std::string& out) {
  if (pending_end_ || !started_ || stack_.empty()) return false;
  while (buf_.size() - pos_ < open.size() && refill()) {
  }
  if (!is(std::string_view(buf_).substr(pos_, open.size()), open)) return false;
  size_t lt = find(pos_ + open.size(), "<");
  if (lt == std::string::npos) return false;
  size_t rel = lt - pos_;  // refill() moves the buffer's start to pos_
  while (buf_.size() - (pos_ + rel) < close.size() && refill()) {
  }
  lt = pos_ + rel;
  if (!is(std::string_view(buf_).substr(lt, close.size()), close)) return false;
  std::string_view text(buf_.data() + pos_ + open.size(), lt - pos_ - open.size());
  decode(text, out, false);
  if (capture_) capture_->append(buf_, pos_, lt + close.size() - pos_);
  pos_ = lt + close.size();
  return true;
}

// Appends to out, resolving entities and line ends: "\r\n" or a lone "\r" becomes one "\n", or one
// space in an attribute, where tabs and newlines become spaces too. The first loop lets text
// without any of these be copied in one go.
void XmlPull::decode(std::string_view in, std::string& out, bool attribute) const {
  bool plain = true;
  for (char c : in)
    if (c == '&' || c == '\r' || (attribute && (c == '\t' || c == '\n'))) {
      plain = false;
      break;
    }
  if (plain) {
    out.append(in);
    return;
  }
  size_t i = 0;
  while (i < in.size()) {
    size_t j = i;
    while (j < in.size() && in[j] != '&' && in[j] != '\r' && !(attribute && (in[j] == '\t' || in[j] == '\n')))
      ++j;
    out.append(in.substr(i, j - i));
    if (j >= in.size()) break;
    char c = in[j];
    if (c == '\r') {
      out += attribute ? ' ' : '\n';
      i = (j + 1 < in.size() && in[j + 1] == '\n') ? j + 2 : j + 1;
      continue;
    }
    if (c != '&') {
      out += ' ';
      i = j + 1;
      continue;
    }
    size_t semi = in.find(';', j);
    // Entities are short, so a ';' more than 12 bytes away is not taken as the end of this one.
    if (semi == std::string_view::npos || semi - j > 12) fail("a '&' that starts no entity");
    std::string_view ent = in.substr(j + 1, semi - j - 1);
    if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "amp") out += '&';
    else if (ent == "quot") out += '"';
    else if (ent == "apos") out += '\'';
    else if (ent.size() >= 2 && ent[0] == '#') {
      unsigned long cp = 0;
      bool hex = ent[1] == 'x';
      std::string_view digits = ent.substr(hex ? 2 : 1);
      if (digits.empty()) fail("an empty character reference");
      for (char d : digits) {
        int v;
        if (d >= '0' && d <= '9') v = d - '0';
        else if (hex && d >= 'a' && d <= 'f') v = d - 'a' + 10;
        else if (hex && d >= 'A' && d <= 'F') v = d - 'A' + 10;
        else fail("a bad character reference &" + std::string(ent) + ";");
        cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(v);
        // Tested after each digit, so cp cannot overflow however many digits follow. "&#x41;"
        // gives 4, then 4 * 16 + 1 = 65, which is "A".
        if (cp > 0x10FFFF) fail("a character reference out of range");
      }
      append_utf8(static_cast<char32_t>(cp), out);
    } else {
      fail("an unknown entity &" + std::string(ent) + ";");
    }
    i = semi + 1;
  }
}

void XmlPull::parse_start(size_t begin, size_t end) {
  // buf_[begin] == '<', buf_[end] == '>'
  size_t i = begin + 1;
  // stop leaves out the '/' of an empty element: in <c r="A1"/> end is 10 and stop is 9, so the
  // attribute loop never meets the slash.
  size_t stop = end;
  empty_ = false;
  if (buf_[end - 1] == '/') {
    empty_ = true;
    stop = end - 1;
  }
  if (i >= stop || !name_start_ok(buf_[i])) fail("a malformed tag");
  size_t n0 = i;
  while (i < stop && name_char_ok(buf_[i])) ++i;
  set_name(std::string_view(buf_.data() + n0, i - n0));
  attrs_.clear();
  for (;;) {
    size_t ws = i;
    while (i < stop && is_space(buf_[i])) ++i;
    if (i >= stop) break;
    // No space was skipped, so something directly follows the name or the previous attribute, as
    // in a="1"b="2".
    if (i == ws) fail("a malformed tag <" + std::string(qname_) + ">");
    size_t a0 = i;
    if (!name_start_ok(buf_[i])) fail("a malformed attribute in <" + std::string(qname_) + ">");
    while (i < stop && name_char_ok(buf_[i])) ++i;
    std::string_view an(buf_.data() + a0, i - a0);
    // Compares names with their prefix, so a:x and b:x may stand together.
    for (const auto& a : attrs_)
      if (is(a.qname, an)) fail("attribute " + std::string(an) + " twice in <" + std::string(qname_) + ">");
    while (i < stop && is_space(buf_[i])) ++i;
    if (i >= stop || buf_[i] != '=') fail("attribute " + std::string(an) + " without a value in <" + std::string(qname_) + ">");
    ++i;
    while (i < stop && is_space(buf_[i])) ++i;
    if (i >= stop || (buf_[i] != '"' && buf_[i] != '\'')) fail("an unquoted attribute in <" + std::string(qname_) + ">");
    char q = buf_[i++];
    size_t v0 = i;
    while (i < stop && buf_[i] != q) {
      if (buf_[i] == '<') fail("a '<' inside an attribute of <" + std::string(qname_) + ">");
      ++i;
    }
    if (i >= stop) fail("an unterminated attribute in <" + std::string(qname_) + ">");
    // The value is stored as written, entities unresolved. The third view spans name, '=' and both
    // quotes, such as r="A1".
    attrs_.push_back(Attr{an, std::string_view(buf_.data() + v0, i - v0),
                          std::string_view(buf_.data() + a0, i + 1 - a0)});
    ++i;
  }
}

XmlPull::Event XmlPull::next() {
  // An empty element was reported as Start by the previous call; its End is made up here. raw_ is
  // empty because no source text belongs to it.
  if (pending_end_) {
    pending_end_ = false;
    // The name is copied out first, since the next line cuts it off names_.
    closing_.assign(names_, stack_.back());
    names_.resize(stack_.back());
    stack_.pop_back();
    set_name(closing_);
    if (stack_.empty()) root_closed_ = true;
    raw_ = {};
    attrs_.clear();
    return End;
  }
  if (!started_) {
    started_ = true;
    while (buf_.size() < 3 && refill()) {
    }
    // A byte order mark is skipped only at the very start, but still captured, so a capture keeps
    // every byte.
    if (buf_.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      if (capture_) capture_->append(buf_, 0, 3);
      pos_ = 3;
    }
  }
  for (;;) {
    if (pos_ >= buf_.size() && !refill()) {
      if (!stack_.empty())
        fail("unexpected end of the XML: <" + names_.substr(stack_.back()) + "> is not closed");
      if (!root_seen_) fail("no XML document");
      raw_ = {};
      return Eof;
    }
    if (buf_[pos_] != '<') {
      size_t lt = find(pos_, "<");
      // Text running to the end of the input is still returned inside an element; the following
      // call then reports the unclosed element.
      if (lt == std::string::npos) lt = buf_.size();
      std::string_view t(buf_.data() + pos_, lt - pos_);
      raw_ = t;
      if (capture_) capture_->append(t);
      pos_ = lt;
      if (stack_.empty()) {
        for (char c : t)
          if (!is_space(c)) fail("text outside the root element");
        continue;
      }
      // A run ends at the next '<', so "a<!--x-->b" arrives as two Text events, and a caller
      // wanting the whole text must join them.
      text_ = t;
      cdata_ = false;
      return Text;
    }
    // Make sure the tag's opening is in the buffer.
    while (buf_.size() - pos_ < 9 && refill()) {
    }
    std::string_view head(buf_.data() + pos_, std::min<size_t>(9, buf_.size() - pos_));
    size_t end;
    const char second = head.size() > 1 ? head[1] : '\0';
    if (second != '/' && second != '?' && second != '!') {
      // Start tag: find its '>' outside quotes.
      size_t rel = 1;
      // q holds the quote character while inside a quoted value and survives refills, as rel does.
      // In <a b="x>y"> the first '>' is therefore passed over.
      char q = 0;
      for (;;) {
        const char* b = buf_.data();
        size_t n = buf_.size();
        size_t k = pos_ + rel;
        if (q) {
          while (k < n && b[k] != q) ++k;
        } else {
          while (k < n && !(cls(b[k]) & kTagStop)) ++k;
        }
        rel = k - pos_;
        if (k >= n) {
          if (!refill()) fail("an unterminated tag");
          continue;
        }
        char c = b[k];
        if (q) {
          q = 0;
        } else if (c == '"' || c == '\'') {
          q = c;
        } else if (c == '>') {
          break;
        } else {
          fail("a '<' inside a tag");
        }
        ++rel;
      }
      end = pos_ + rel;
      if (root_closed_) fail("a second root element");
      parse_start(pos_, end);
      raw_ = std::string_view(buf_.data() + pos_, end + 1 - pos_);
      if (capture_) capture_->append(raw_);
      pos_ = end + 1;
      root_seen_ = true;
      // names_ joins the open names and stack_ holds where each begins: "worksheetsheetData" with
      // 0 and 9. The innermost name is the tail from stack_.back().
      stack_.push_back(names_.size());
      names_.append(qname_);
      if (empty_) pending_end_ = true;
      return Start;
    }
    if (second == '/') {
      end = find(pos_ + 2, ">");
      if (end == std::string::npos) fail("an unterminated end tag");
      // Computed only after find(), which may have moved the buffer and reset pos_.
      size_t n0 = pos_ + 2, n1 = n0;
      while (n1 < end && name_char_ok(buf_[n1])) ++n1;
      for (size_t k = n1; k < end; ++k)
        if (!is_space(buf_[k])) fail("a malformed end tag");
      set_name(std::string_view(buf_.data() + n0, n1 - n0));
      if (stack_.empty()) fail("</" + std::string(qname_) + "> without an open element");
      if (std::string_view(names_).substr(stack_.back()) != qname_)
        fail("</" + std::string(qname_) + "> closes <" + names_.substr(stack_.back()) + ">");
      names_.resize(stack_.back());
      stack_.pop_back();
      if (stack_.empty()) root_closed_ = true;
      raw_ = std::string_view(buf_.data() + pos_, end + 1 - pos_);
      if (capture_) capture_->append(raw_);
      pos_ = end + 1;
      attrs_.clear();
      return End;
    }
    if (head.starts_with("<?")) {
      end = find(pos_ + 2, "?>");
      if (end == std::string::npos) fail("an unterminated processing instruction");
      end += 2;
    } else if (head.starts_with("<!--")) {
      // The search starts behind the opening, so the dashes of "<!-->" do not also close the
      // comment.
      end = find(pos_ + 4, "-->");
      if (end == std::string::npos) fail("an unterminated comment");
      end += 3;
    } else if (head.starts_with("<![CDATA[")) {
      if (stack_.empty()) fail("CDATA outside the root element");
      end = find(pos_ + 9, "]]>");
      if (end == std::string::npos) fail("an unterminated CDATA section");
      raw_ = std::string_view(buf_.data() + pos_, end + 3 - pos_);
      // Leaves out the 9 bytes of the opening and the 3 of "]]>".
      text_ = std::string_view(buf_.data() + pos_ + 9, end - pos_ - 9);
      cdata_ = true;
      if (capture_) capture_->append(raw_);
      pos_ = end + 3;
      return Text;
    } else if (head.starts_with("<!")) {
      // With no DOCTYPE, a document cannot define entities, so the five named ones in decode() and
      // character references are enough.
      fail("a DOCTYPE or other declaration, which a workbook never holds");
    } else {
      fail("a malformed tag");
    }
    // Declarations, comments: skipped but kept in a capture.
    std::string_view skipped(buf_.data() + pos_, end - pos_);
    if (capture_) capture_->append(skipped);
    pos_ = end;
  }
}

}  // namespace vantorel::xlsx
