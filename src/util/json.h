#pragma once
// One JSON type for the whole program: key order is kept everywhere, so run
// logs, records and the registry are written in the order they were built.
#include <nlohmann/json.hpp>

namespace vantorel {
using Json = nlohmann::ordered_json;

// Compact JSON text with non-ASCII kept as UTF-8; invalid UTF-8 is replaced
// rather than thrown. Use it to put any value into a page script.
std::string to_js_literal(const Json& value);
// The text member `key` of a record; empty text when `rec` is no record or
// the member is absent or not text.
std::string str_member(const Json& rec, const char* key);
// The truth test records are read with: null, false, 0, empty text, an
// empty list or record are false; everything else is true.
bool truthy(const Json& value);
// Pretty text with an indent of two, non-ASCII kept (run logs).
std::string dump_pretty(const Json& value);
}  // namespace vantorel
