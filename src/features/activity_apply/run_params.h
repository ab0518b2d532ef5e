#pragma once
// The batch application's parameter record: built by the activity dialog,
// consumed by the run, stored whole in the run log.
#include <cmath>
#include <string>
#include <type_traits>

#include "util/json.h"
#include "util/text_form.h"

namespace vantorel {

// The defaults are the engine's fallbacks for an absent key; the dialog opens
// with the same values, except for the discount ratio below.
struct RunParams {
  std::string activity_id;                // required: an empty id stops the run
  std::string activity_name = "?";
  std::string scene;
  std::string parent_name;
  std::string play_type = "direct";       // "direct" or "reduce"
  double custom_lirun_ratio = 20;         // percent; written as an integer when whole
  bool accept_full_coupon = false;
  std::string price_strategy = "topup";   // "topup" or "discount"
  double discount_ratio = 1.0;
  bool skip_outlier = false;
  double outlier_threshold = 0.5;
  bool skip_below_price_ratio = true;
  double price_ratio_threshold = 0.6;
  long long per_user_limit = 5;
  long long split_size = 4000;            // products per uploaded sheet
  bool cleanup_temp = true;
};

// The dialog's initial discount ratio when the defaults give none. A record
// without the key still runs at RunParams' 1.0 (no discount).
inline constexpr double DIALOG_DISCOUNT_RATIO = 0.95;

// A whole profit share is written as an integer (20.0 as 20).
inline Json lirun_json(double ratio) {
  double whole = 0;
  if (std::modf(ratio, &whole) == 0.0 && std::fabs(whole) < 9.0e18) return static_cast<long long>(whole);
  return ratio;
}

// All sixteen keys, in the order above.
inline void to_json(Json& j, const RunParams& p) {
  j = Json::object();
  j["activity_id"] = p.activity_id;
  j["activity_name"] = p.activity_name;
  j["scene"] = p.scene;
  j["parent_name"] = p.parent_name;
  j["play_type"] = p.play_type;
  j["custom_lirun_ratio"] = lirun_json(p.custom_lirun_ratio);
  j["accept_full_coupon"] = p.accept_full_coupon;
  j["price_strategy"] = p.price_strategy;
  j["discount_ratio"] = p.discount_ratio;
  j["skip_outlier"] = p.skip_outlier;
  j["outlier_threshold"] = p.outlier_threshold;
  j["skip_below_price_ratio"] = p.skip_below_price_ratio;
  j["price_ratio_threshold"] = p.price_ratio_threshold;
  j["per_user_limit"] = p.per_user_limit;
  j["split_size"] = p.split_size;
  j["cleanup_temp"] = p.cleanup_temp;
}

// The engine's fallbacks for absent keys; a null counts as absent, except
// for a flag, where null is a value that is not set. A value of the wrong
// type raises nlohmann's type error; a record that is not an object gives
// all fallbacks.
inline void from_json(const Json& j, RunParams& p) {
  p = RunParams{};
  if (!j.is_object()) return;
  auto read = [&j](const char* key, auto& field) {
    auto it = j.find(key);
    if (it == j.end()) return;
    if (!it->is_null())
      it->get_to(field);
    else if constexpr (std::is_same_v<std::decay_t<decltype(field)>, bool>)
      field = false;
  };
  // An id given as a number keeps its digits.
  if (auto it = j.find("activity_id"); it != j.end() && !it->is_null()) p.activity_id = text_form(*it);
  read("activity_name", p.activity_name);
  read("scene", p.scene);
  read("parent_name", p.parent_name);
  read("play_type", p.play_type);
  read("custom_lirun_ratio", p.custom_lirun_ratio);
  read("accept_full_coupon", p.accept_full_coupon);
  read("price_strategy", p.price_strategy);
  read("discount_ratio", p.discount_ratio);
  read("skip_outlier", p.skip_outlier);
  read("outlier_threshold", p.outlier_threshold);
  read("skip_below_price_ratio", p.skip_below_price_ratio);
  read("price_ratio_threshold", p.price_ratio_threshold);
  read("per_user_limit", p.per_user_limit);
  read("split_size", p.split_size);
  read("cleanup_temp", p.cleanup_temp);
}

}  // namespace vantorel
