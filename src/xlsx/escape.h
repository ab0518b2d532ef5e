#pragma once
// Text and numbers as the XML of a part writes them.
#include <string>
#include <string_view>

namespace vantorel::xlsx::detail {

// Appends `in` escaped for element text or, with `attribute`, for an
// attribute value in double quotes. Control characters XML 1.0 does not
// allow take the workbook's own escape form ("_x0001_").
void escape_into(std::string_view in, std::string& out, bool attribute);
// Appends the shortest text that reads back as `d`; a whole float keeps a
// ".0" so that it reads back as a float.
void append_number(std::string& out, double d);

}  // namespace vantorel::xlsx::detail
