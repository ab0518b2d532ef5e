#include "util/utf8.h"

namespace vantorel {

char32_t utf8_at(std::string_view s, size_t i, size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x80) return c;
  // The lead byte gives the length, 0 for a byte that cannot start a longer character. For C3 A9
  // it is 2: C3 keeps its low five bits, 3, and (3 << 6) | 0x29 makes U+00E9.
  const size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return c;
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    // len is still 1 here, so a walk goes on at the very next byte.
    if ((d & 0xC0) != 0x80) return c;
    cp = (cp << 6) | (d & 0x3F);
  }
  len = n;
  return cp;
}

std::u32string utf8_decode(std::string_view s) {
  std::u32string out;
  // There are at most as many code points as bytes.
  out.reserve(s.size());
  for (size_t i = 0, len = 0; i < s.size(); i += len) out += utf8_at(s, i, len);
  return out;
}

void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_encode(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) append_utf8(cp, out);
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view strip_unicode_space(std::string_view s) {
  size_t begin = 0, len = 0;
  while (begin < s.size() && is_unicode_space(utf8_at(s, begin, len))) begin += len;
  // The end: walk forward remembering where the last non-space ended.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    const char32_t c = utf8_at(s, i, len);
    i += len;
    if (!is_unicode_space(c)) end = i;
  }
  // A view into s, not a copy. Text of white space only gives an empty one, as end never moved
  // from begin.
  return s.substr(begin, end - begin);
}

bool all_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace vantorel
