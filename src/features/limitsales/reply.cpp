// Reading the platform's replies. Ids are long integers: the JSON reading
// must keep every digit, also of those that do not fit 64 bits.
#include <climits>
#include <cmath>
#include <vector>

#include "features/limitsales/limitsales.h"
#include "util/errors.h"
#include "util/text_form.h"

namespace vantorel::limitsales {

namespace {

// Builds the document like nlohmann's own DOM parser, except that an integer
// too long for 64 bits (which the library would turn into a lossy float)
// becomes the text of its digits.
class ExactSax : public nlohmann::json_sax<Json> {
 public:
  Json root;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t& s) override {
    if (s.find_first_of(".eE") == string_t::npos) return put(Json(s));
    return put(Json(v));
  }
  bool string(string_t& v) override { return put(Json(v)); }
  bool binary(binary_t&) override { return put(Json(nullptr)); }  // not in JSON text
  bool start_object(std::size_t) override {
    Json* at = place(Json::object());
    stack_.push_back(at);
    return true;
  }
  bool key(string_t& k) override {
    Json& obj = *stack_.back();
    obj[k] = nullptr;
    key_ = &obj[k];
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Json* at = place(Json::array());
    stack_.push_back(at);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    failed = true;
    return false;
  }
  bool failed = false;

 private:
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  // Stores `v` where the parser stands and returns where it went. Pointers
  // into an ordered_json object or array stay valid only until the next
  // insertion into that container, and the stack holds only containers
  // that are still being filled, whose parents get no insertions meanwhile.
  Json* place(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *key_ = std::move(v);
    return key_;
  }
  std::vector<Json*> stack_;
  Json* key_ = nullptr;
};

}  // namespace

std::optional<Json> parse_json_exact(const std::string& text) {
  if (!json_depth_within(text)) return std::nullopt;
  ExactSax sax;
  bool ok = Json::sax_parse(text, &sax, Json::input_format_t::json, true, false);
  if (!ok || sax.failed) return std::nullopt;
  return std::move(sax.root);
}

PageReply PageReply::from_json(const Json& value) {
  PageReply r;
  if (!value.is_object()) return r;
  r.status = value.contains("status") ? value["status"] : Json(nullptr);
  if (value.contains("body") && value["body"].is_string()) r.body = value["body"].get<std::string>();
  return r;
}

std::string value_text(const Json& value) { return text_form(value); }

bool is_empty_value(const Json& value) { return !truthy(value); }


std::string PlatformReply::code() const { return value_text(raw.contains("code") ? raw["code"] : Json(nullptr)); }
std::string PlatformReply::msg() const { return value_text(raw.contains("msg") ? raw["msg"] : Json(nullptr)); }
Json PlatformReply::data() const { return raw.contains("data") ? raw["data"] : Json(nullptr); }

std::optional<PlatformReply> read_reply(const PageReply& reply) {
  if (!reply.body) return std::nullopt;
  auto parsed = parse_json_exact(*reply.body);
  if (!parsed) return std::nullopt;
  if (!parsed->is_object())
    throw ValueError("platform reply is not a JSON object: " + parsed->dump(-1, ' ', false,
                                                                            Json::error_handler_t::replace)
                                                                    .substr(0, 200));
  return PlatformReply{std::move(*parsed)};
}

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
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) throw ValueError("in_campaign not an integer: " + text_form(d));
    return static_cast<long long>(std::trunc(d));
  }
  if (value.is_string()) {
    // int() of a text: optional blanks and sign around decimal digits.
    const std::string& s = value.get_ref<const std::string&>();
    size_t a = s.find_first_not_of(" \t\r\n\f\v");
    size_t b = s.find_last_not_of(" \t\r\n\f\v");
    std::string t = a == std::string::npos ? "" : s.substr(a, b - a + 1);
    size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    bool digits = i < t.size();
    for (size_t k = i; k < t.size(); ++k)
      if (t[k] < '0' || t[k] > '9') digits = false;
    if (!digits || t.size() > 19) throw ValueError("invalid literal for int() with base 10: '" + s + "'");
    return std::stoll(t);
  }
  throw ValueError("in_campaign is not a whole number: " + value_text(value));
}

}  // namespace vantorel::limitsales
