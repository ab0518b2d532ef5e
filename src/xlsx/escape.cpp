#include "xlsx/escape.h"

#include <charconv>
#include <cstdio>

namespace vantorel::xlsx::detail {

namespace {
bool needs_escape(unsigned char u, bool attribute) {
  return u < 0x20 ? (attribute || (u != '\n' && u != '\t')) : (u == '&' || u == '<' || u == '>' || (attribute && u == '"'));
}
}  // namespace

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

void append_number(std::string& out, double d) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
  // A whole float keeps its kind: "15.0" reads back as a float, "15" would not.
  if (std::string_view(buf, static_cast<size_t>(r.ptr - buf)).find_first_of(".eE") == std::string_view::npos)
    out += ".0";
}

}  // namespace vantorel::xlsx::detail
