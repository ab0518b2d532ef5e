#include "util/json.h"
#include "util/text_form.h"

namespace vantorel {

namespace {

// Where the nesting first goes past `max_depth`, or npos. For text that is
// JSON this is exactly the parser's nesting; for other text the parser
// fails no deeper than this counts.
std::size_t too_deep_at(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Surplus closing brackets leave the depth at 0, as an unsigned count would wrap around
      // below it.
      --depth;
    }
  }
  return std::string_view::npos;
}

}  // namespace

bool json_depth_within(std::string_view text, std::size_t max_depth) {
  return too_deep_at(text, max_depth) == std::string_view::npos;
}

Json parse_json(std::string_view text) {
  // Byte positions in parse errors count from 1: with 201 opening brackets the scan stops at index
  // 200 and the error reports byte 201.
  const std::size_t at = too_deep_at(text, MAX_JSON_DEPTH);
  if (at != std::string_view::npos)
    throw Json::parse_error::create(101, at + 1,
                                    "syntax error while parsing value - nesting deeper than " +
                                        std::to_string(MAX_JSON_DEPTH) + " levels",
                                    nullptr);
  return Json::parse(text);
}

std::string to_js_literal(const Json& value) {
  std::string s = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // U+2028/U+2029 are valid in JSON but end a line in older JS parsers.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Looks for the bytes E2 80 A8 and E2 80 A9, the UTF-8 forms of the two, and writes each as a
    // six-character escape.
    if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
        static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

const Json& json_member(const Json& rec, const char* key) {
  static const Json none;
  if (!rec.is_object()) return none;
  auto it = rec.find(key);
  return it == rec.end() ? none : *it;
}

std::string text_member(const Json& rec, const char* key) {
  const Json& v = json_member(rec, key);
  return v.is_null() ? std::string() : text_form(v);
}

std::string str_member(const Json& rec, const char* key) {
  if (!rec.is_object()) return "";
  auto it = rec.find(key);
  if (it == rec.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<long long>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<unsigned long long>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();  // Json::empty() is false for any text
    default:
      return !v.empty();
  }
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vantorel
