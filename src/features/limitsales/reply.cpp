// Reply values as the price cut reads them.
#include <climits>
#include <cmath>

#include "features/limitsales/limitsales.h"
#include "util/errors.h"
#include "util/text_form.h"

namespace vantorel::limitsales {

// Tests the JSON type of a product's flag branch by branch and returns it as a whole number; the
// scan in run.cpp keeps only products that give 0, so a value it refuses stops the run.
long long in_campaign_int(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_unsigned()) {
    auto u = value.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(LLONG_MAX)) throw ValueError("in_campaign out of range: " + std::to_string(u));
    return static_cast<long long>(u);
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // The bound lies just under 2^63, about 9.22e18, so the cast below cannot overflow; NaN and
    // infinities are refused too.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) throw ValueError("in_campaign not an integer: " + text_form(d));
    return static_cast<long long>(std::trunc(d));
  }
  if (value.is_string()) {
    // Optional white space around an optional sign and decimal digits.
    const std::string& s = value.get_ref<const std::string&>();
    size_t a = s.find_first_not_of(" \t\r\n\f\v");
    size_t b = s.find_last_not_of(" \t\r\n\f\v");
    std::string t = a == std::string::npos ? "" : s.substr(a, b - a + 1);
    size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    // False for blank text or a lone sign: "+" gives i = 1 and size 1.
    bool digits = i < t.size();
    for (size_t k = i; k < t.size(); ++k)
      if (t[k] < '0' || t[k] > '9') digits = false;
    // The length limit counts the sign and leading zeros.
    if (!digits || t.size() > 19) throw ValueError("invalid literal for int() with base 10: '" + s + "'");
    return std::stoll(t);
  }
  // Null, arrays and objects end here.
  throw ValueError("in_campaign is not a whole number: " + text_form(value));
}

}  // namespace vantorel::limitsales
