#pragma once
// A small checking pull parser for the large parts of a workbook (sheets,
// shared strings): it reads its input in chunks, so a part is never held
// whole in memory, and it refuses input that is not well-formed XML.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::xlsx {

// Equality of short names without a call of memcmp: the readers compare
// every element's name.
inline bool is(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

class XmlPull {
 public:
  // Fills up to `cap` bytes at `buf`; returns 0 at the end of the input.
  using Fill = std::function<size_t(char* buf, size_t cap)>;
  // Called with a description of the fault; must throw.
  using Fail = std::function<void(const std::string& what)>;

  enum Event { Start, End, Text, Eof };

  // A single token (tag or text run) longer than this is refused: no
  // workbook holds one, and it would have to be held whole.
  static constexpr size_t kMaxToken = 8u << 20;

  XmlPull(Fill fill, Fail fail);

  Event next();

  // Local name (namespace prefix stripped) of the last Start or End.
  std::string_view name() const { return qname_.substr(local_); }
  // Qualified name as written; valid until the next call of next().
  std::string_view qname() const { return qname_; }
  // The last Start was self-closing (its End follows).
  bool empty_element() const { return empty_; }
  size_t depth() const { return stack_.size(); }

  struct Attr {
    std::string_view qname, value, raw;  // value undecoded; raw = name="value"
    std::string_view local() const;
  };
  // Attributes of the last Start; valid until the next call of next().
  const std::vector<Attr>& attrs() const { return attrs_; }
  // Appends the decoded text of the last Text event.
  void append_text(std::string& out) const;

  // When the input goes on with exactly `open`, text without markup, and
  // `close` (say "<v>" 12 "</v>"), consumes them, appends the decoded text
  // to `out` and returns true; else consumes nothing and returns false. A
  // short cut past the events of the common simple elements.
  bool take_simple(std::string_view open, std::string_view close, std::string& out);

  // Every byte consumed from now on is appended to *sink (nullptr stops).
  void capture(std::string* sink) { capture_ = sink; }
  // Raw bytes of the last token.
  std::string_view raw() const { return raw_; }

  // Decodes entity and character references of XML text into `out`.
  void decode(std::string_view in, std::string& out, bool attribute) const;

 private:
  bool refill();
  size_t find(size_t from, std::string_view pat);
  [[noreturn]] void fail(const std::string& what) const;
  void parse_start(size_t begin, size_t end);

  Fill fill_;
  Fail fail_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool pending_end_ = false;
  bool started_ = false;
  bool root_seen_ = false;
  bool root_closed_ = false;
  bool empty_ = false;
  bool cdata_ = false;
  void set_name(std::string_view q);
  std::string_view qname_;
  size_t local_ = 0;             // where the local part of qname_ starts
  std::string names_;            // names of the open elements, one after another
  std::vector<size_t> stack_;    // where each open element's name starts in names_
  std::string closing_;          // the name of an element just closed
  std::vector<Attr> attrs_;
  std::string_view raw_, text_;
  std::string* capture_ = nullptr;
};

}  // namespace vantorel::xlsx
