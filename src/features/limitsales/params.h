#pragma once
// The price cut's parameter record: the dialog's record laid over the
// defaults, read once at the start of the run.
#include <cmath>
#include <string>
#include <variant>

#include "util/errors.h"
#include "util/json.h"
#include "util/text_form.h"

namespace vantorel::limitsales {

// A number as a record holds it, whole or floating: the run's lines print it
// in that form (the defaults' 96 as 96, the dialog's 96.0 as 96.0).
struct Number {
  std::variant<long long, double> value;

  double real() const {
    return std::holds_alternative<long long>(value) ? static_cast<double>(std::get<long long>(value))
                                                    : std::get<double>(value);
  }
  // A floating one truncated toward zero.
  long long whole() const {
    return std::holds_alternative<long long>(value) ? std::get<long long>(value)
                                                    : static_cast<long long>(std::trunc(std::get<double>(value)));
  }
  Json json() const {
    return std::holds_alternative<long long>(value) ? Json(std::get<long long>(value)) : Json(std::get<double>(value));
  }
  std::string text() const { return text_form(json()); }
  bool operator==(const Number&) const = default;
};

// The fallbacks stand for a key the record does not hold; a key it holds is
// taken as stored, without a range check (the dialog checks the ranges).
struct LimitsalesParams {
  double hook_discount = 0.9;      // each product's cheapest SKU
  double default_discount = 0.95;  // its other SKUs
  Number hours{96LL};              // the campaign's length
  long long limit_per_person = 19;
  bool dry_run = true;             // only the sheets; false also submits them
  Number spus_per_file{500LL};     // the bounds of one batch (from the defaults)
  Number skus_per_file{10000LL};
  bool operator==(const LimitsalesParams&) const = default;
};

// All seven keys, in the order above.
inline void to_json(Json& j, const LimitsalesParams& p) {
  j = Json::object();
  j["hook_discount"] = p.hook_discount;
  j["default_discount"] = p.default_discount;
  j["hours"] = p.hours.json();
  j["limit_per_person"] = p.limit_per_person;
  j["dry_run"] = p.dry_run;
  j["spus_per_file"] = p.spus_per_file.json();
  j["skus_per_file"] = p.skus_per_file.json();
}

// A number key that is there but holds no number (null included) is a
// ValueError naming the key. Only a `dry_run` that is set orders a
// submission: absent or null means the sheets only. A record that is not an
// object gives all fallbacks.
inline void from_json(const Json& j, LimitsalesParams& p) {
  p = LimitsalesParams{};
  if (!j.is_object()) return;
  // The key's number as stored into `out`; false when the key is absent.
  auto read = [&j](const char* key, const char* refusal, Number& out) {
    auto it = j.find(key);
    if (it == j.end()) return false;
    if (it->is_number_float())
      out.value = it->get<double>();
    else if (it->is_number())
      out.value = it->get<long long>();
    else
      throw ValueError(std::string(key) + refusal + text_form(*it));
    return true;
  };
  const char* const not_number = " is not a number: ";
  const char* const not_whole = " is not a whole number: ";
  Number n{0LL};
  if (read("hook_discount", not_number, n)) p.hook_discount = n.real();
  if (read("default_discount", not_number, n)) p.default_discount = n.real();
  read("hours", not_number, p.hours);
  if (read("limit_per_person", not_whole, n)) p.limit_per_person = n.whole();
  if (auto it = j.find("dry_run"); it != j.end() && !it->is_null()) p.dry_run = truthy(*it);
  read("spus_per_file", not_whole, p.spus_per_file);
  read("skus_per_file", not_whole, p.skus_per_file);
}

}  // namespace vantorel::limitsales
