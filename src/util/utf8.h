#pragma once
// UTF-8 text by code points. Bytes that do not form a character pass as
// themselves, one at a time, so nothing is ever lost or thrown.
#include <string>
#include <string_view>

namespace vantorel {

// The code point that starts at byte `i` and its length in bytes (`len`).
char32_t utf8_at(std::string_view s, size_t i, size_t& len);
std::u32string utf8_decode(std::string_view s);
void append_utf8(char32_t cp, std::string& out);
std::string utf8_encode(std::u32string_view cps);

// White space: the control characters U+0009-U+000D and U+001C-U+001F,
// the space, U+0085, the no-break space U+00A0 and Unicode's other spaces
// and line and paragraph separators (U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F), and the ideographic space U+3000 of a Chinese input method.
bool is_unicode_space(char32_t c);
// `s` without white space at either end.
std::string_view strip_unicode_space(std::string_view s);
// True for a non-empty text of ASCII digits only (an id, a counter).
bool all_ascii_digits(std::string_view s);
// The number of characters (code points) of a UTF-8 text: the bytes that
// do not continue a character.
size_t utf8_length(std::string_view s);

}  // namespace vantorel
