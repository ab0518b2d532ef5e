#pragma once
// One JSON type for the whole program: key order is kept everywhere, so run
// logs, records and the registry are written in the order they were built.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace vantorel {
using Json = nlohmann::ordered_json;

// The deepest nesting of lists and records taken from outside. Far beyond
// anything the back office or the browser sends, and shallow enough that the
// recursive copy, comparison and dump of a value never exhaust a stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 200;

// True when no list or record in `text` nests deeper than `max_depth`
// (brackets inside strings do not count). Linear, no recursion.
bool json_depth_within(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);
// Json::parse for every text from outside (replies, DevTools messages,
// files): the same errors, and a Json::parse_error for nesting deeper than
// MAX_JSON_DEPTH.
Json parse_json(std::string_view text);

// Compact JSON text with non-ASCII kept as UTF-8; invalid UTF-8 is replaced
// rather than thrown. Use it to put any value into a page script.
std::string to_js_literal(const Json& value);
// The member `key` of a record; null when `rec` is no record or has no such member.
const Json& json_member(const Json& rec, const char* key);
// The text form of member `key`; empty text when `rec` is no record or the
// member is absent or null.
std::string text_member(const Json& rec, const char* key);
// The text member `key` of a record; empty text when `rec` is no record or
// the member is absent or not text.
std::string str_member(const Json& rec, const char* key);
// The truth test records are read with: null, false, 0, empty text, an
// empty list or record are false; everything else is true.
bool truthy(const Json& value);
// Pretty text with an indent of two, non-ASCII kept (run logs).
std::string dump_pretty(const Json& value);
}  // namespace vantorel
