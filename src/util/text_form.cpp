/*
 * Turns numbers, flags and JSON values into display text. The overload for Json picks by type and
 * hands floats and flags on; the one for double does the real work, rearranging the digits of
 * std::to_chars so that whole floats keep a ".0".
 */
#include "util/text_form.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vantorel {

std::string text_form(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Shortest digits that round-trip, then laid out as a repr of a float:
  // positional for exponents -4..15, scientific otherwise.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  auto e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::atoi(sci.c_str() + e + 1);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  // The digits without sign and point, with exp the place of the first one. 1234.5 is 1.2345e+03:
  // digits 12345, exp 3, so the point goes after four digits.
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out;
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      // 0.00012 has exp -4, so three zeros come before the digits 12.
      out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
      // 96 has the digits 96 and exp 1: no zeros to add, just ".0".
      out = digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<size_t>(exp) + 1) + "." + digits.substr(static_cast<size_t>(exp) + 1);
    }
  }
  if (out.empty()) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += eb;
  }
  return neg ? "-" + out : out;
}

std::string text_form(long long value) { return std::to_string(value); }

std::string text_form_flag(bool value) { return value ? "True" : "False"; }

std::string text_form(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "None";
    case Json::value_t::string:
      return value.get_ref<const std::string&>();
    case Json::value_t::boolean:
      return text_form_flag(value.get<bool>());
    case Json::value_t::number_integer:
      return std::to_string(value.get<long long>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<unsigned long long>());
    case Json::value_t::number_float:
      return text_form(value.get<double>());
    default:
      // Lists and records become compact JSON text.
      return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace vantorel
