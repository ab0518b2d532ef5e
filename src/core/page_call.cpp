#include "core/page_call.h"

#include <vector>

#include "core/chrome_manager.h"
#include "core/shop_identity.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/errors.h"
#include "util/text_form.h"
#include "util/utf8.h"

namespace vantorel::page_call {

std::string fill_script(std::string_view tpl, const std::map<std::string, Json>& values) {
  std::string out;
  out.reserve(tpl.size());
  size_t i = 0;
  while (i < tpl.size()) {
    const size_t p = tpl.find("%(", i);
    const size_t close = p == std::string_view::npos ? p : tpl.find(')', p + 2);
    if (close == std::string_view::npos || close + 1 >= tpl.size()) {
      out.append(tpl.substr(i));
      break;
    }
    const std::string name(tpl.substr(p + 2, close - p - 2));
    const char kind = tpl[close + 1];
    out.append(tpl.substr(i, p - i));
    auto it = values.find(name);
    if (it == values.end()) throw std::invalid_argument("script placeholder without a value: " + name);
    const Json& v = it->second;
    if (kind == 'd') {
      if (!v.is_number_integer() && !v.is_number_unsigned())
        throw std::invalid_argument("script placeholder needs an integer: " + name);
      out += v.dump();
    } else if (kind == 's') {
      // A complete literal from the JSON writer: no value can leave its string.
      out += to_js_literal(v.is_string() ? v : Json(text_form(v)));
    } else if (kind == 'j') {
      out += to_js_literal(v);
    } else {
      throw std::invalid_argument("script placeholder of unknown kind: " + name);
    }
    i = close + 2;
  }
  return out;
}

PageReply PageReply::from_json(const Json& value) {
  PageReply r;
  if (!value.is_object()) return r;
  auto status = value.find("status");
  r.status = status != value.end() ? *status : Json(nullptr);
  auto body = value.find("body");
  if (body != value.end() && body->is_string()) r.body = body->get<std::string>();
  return r;
}

namespace {

// Builds the document like nlohmann's own DOM parser, except that an integer
// too long for 64 bits (which the library would turn into a lossy float)
// becomes the text of its digits.
class ExactSax : public nlohmann::json_sax<Json> {
 public:
  Json root;
  bool failed = false;
  std::string why;  // the parser's message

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
    stack_.push_back(place(Json::object()));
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
    stack_.push_back(place(Json::array()));
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    failed = true;
    why = e.what();
    return false;
  }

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

std::optional<Json> parse_json_exact(std::string_view text, std::string* why) {
  if (!json_depth_within(text)) {
    if (why) *why = "JSON nests deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
    return std::nullopt;
  }
  ExactSax sax;
  const bool ok = Json::sax_parse(text, &sax, Json::input_format_t::json, true, false);
  if (!ok || sax.failed) {
    if (why) *why = sax.why;
    return std::nullopt;
  }
  return std::move(sax.root);
}

std::string BackofficeReply::code() const { return text_form(json_member(raw, "code")); }
std::string BackofficeReply::msg() const { return text_form(json_member(raw, "msg")); }
Json BackofficeReply::data() const { return json_member(raw, "data"); }

namespace {

NotARecord not_a_record(const Json& parsed) {
  return NotARecord("platform reply is not a JSON object: " +
                    parsed.dump(-1, ' ', false, Json::error_handler_t::replace).substr(0, 200));
}

}  // namespace

std::optional<BackofficeReply> read_reply(const PageReply& reply) {
  if (!reply.body) return std::nullopt;
  auto parsed = parse_json_exact(*reply.body);
  if (!parsed) return std::nullopt;
  if (!parsed->is_object()) throw not_a_record(*parsed);
  return BackofficeReply{std::move(*parsed)};
}

namespace {

bool is_script_error(const std::exception& e) { return std::string_view(e.what()).rfind("JS error: ", 0) == 0; }

}  // namespace

void check_browser(CDPClient& cdp) {
  // Nothing listens on the shop's port any more: the operator closed the
  // browser, and every later call would fail the same way. A slow browser
  // is still there.
  if (!chrome_manager::browser_gone(cdp.port)) return;
  if (cdp.cancelled.load()) throw CDPCancelled{};
  throw BrowserGone("浏览器被关掉了 (端口 " + std::to_string(cdp.port) + " 没有回应)");
}

void ensure_logged_in_shop(CDPClient& cdp, const std::string& shop_key) {
  shop_identity::ensure_logged_in_shop(cdp, shop_key);
  // Only a back-office shop id is read; without one the next call meets the closed browser.
  if (all_ascii_digits(shop_key)) check_browser(cdp);
}

void before_backoffice(const std::function<void()>& step) {
  try {
    step();
  } catch (const BrowserGone&) {
    println("⛔ 浏览器被关掉了, 已停止 (还没动抖店)");
    throw;
  }
}

std::string login_stop_line(const LoginGone& e) {
  return "⛔ " + std::string(e.what()) + ", 请在这个店铺的浏览器里重新扫码登录, 再运行一次 (还没报名任何商品)";
}

Json evaluate(CDPClient& cdp, const std::string& js, bool await_promise) {
  try {
    return cdp.evaluate(js, await_promise);
  } catch (const std::exception& e) {
    // A script that threw ran in a live page; only a lost connection can
    // mean the browser is gone.
    if (!is_script_error(e)) check_browser(cdp);
    throw;
  }
}

Evaluate evaluator(CDPClient& cdp) {
  return [&cdp](const std::string& js, bool await_promise) { return evaluate(cdp, js, await_promise); };
}

PageReply request(CDPClient& cdp, const std::string& js) { return PageReply::from_json(evaluate(cdp, js)); }

void check_login(CDPClient& cdp) {
  std::optional<std::string> refused;
  try {
    refused = chrome_manager::login_refused(cdp);
  } catch (const std::exception&) {
    check_browser(cdp);
    return;  // the probe could not tell: go on as before
  }
  if (refused) throw LoginGone("登录已失效 (" + *refused + ")");
}

namespace {

// The wait before asking again after `reply`, or nothing: it is the reply.
std::optional<double> again_after(const RetryPolicy& policy, const BackofficeReply& reply, int attempt) {
  if (policy.ask_again) return policy.ask_again(reply, attempt);
  if (!reply.risk_control()) return std::nullopt;
  if (policy.on_risk_control) policy.on_risk_control(attempt);
  return RISK_CONTROL_WAIT;
}

}  // namespace

Json call_with_retry(const Evaluate& evaluate, const std::string& js, const RetryPolicy& policy,
                     bool await_promise, bool parse) {
  for (int n = 1; n <= policy.attempts; ++n) {
    Json res;
    try {
      res = evaluate(js, await_promise);
    } catch (const RunStop&) {
      throw;
    } catch (const std::exception& e) {
      const std::optional<double> wait = policy.on_error ? policy.on_error(e, n) : std::nullopt;
      if (!wait) throw;
      sleep_for(*wait);
      continue;
    }
    std::optional<std::string> body;  // of a reply that could not be read
    if (truthy(res)) {
      if (!parse) return res;
      const PageReply page = PageReply::from_json(res);
      const std::string text = page.body.value_or("");
      if (std::optional<Json> parsed = parse_json_exact(text)) {
        if (!parsed->is_object())
          throw policy.not_a_record_text.empty() ? not_a_record(*parsed)
                                                 : NotARecord(policy.not_a_record_text + utf8_prefix(text, 200));
        BackofficeReply reply{std::move(*parsed)};
        const std::optional<double> wait = again_after(policy, reply, n);
        if (!wait) return std::move(reply.raw);
        sleep_for(*wait);
        continue;
      }
      if (policy.on_unreadable) policy.on_unreadable(n, text);
      body = page.body;
    } else if (policy.on_empty) {
      policy.on_empty(n);
    }
    // Nothing readable came back, and the request may have reached the back office.
    if (!policy.resend_unread) throw MaybeSent(policy.maybe_sent_text, body);
    sleep_for(policy.unreadable_wait);
  }
  throw Exhausted(policy.exhausted_text ? policy.exhausted_text(policy.attempts)
                                        : "no reply after " + std::to_string(policy.attempts) + " attempts");
}

ErrorAnswer ErrorAnswer::of(const std::string& call, const Json& reply) {
  const BackofficeReply answer{reply};
  const std::string key = answer.code() + " msg=" + answer.msg();
  return ErrorAnswer(call + " code=" + key, key);
}

bool poll_until(const PollOptions& options, const std::function<Poll()>& poll) {
  const double start = clock().now();
  std::string last_key;
  int same = 0;
  while (clock().now() - start < options.timeout) {
    if (options.sleep_first) sleep_for(options.interval);
    try {
      if (poll() == Poll::Done) return true;
      same = 0;
    } catch (const RunStop&) {
      throw;
    } catch (const ErrorAnswer& e) {
      if (options.on_error_answer) options.on_error_answer();
      same = e.key == last_key ? same + 1 : 1;
      last_key = e.key;
      // The same refusal again and again: the task will not finish.
      if (same >= SAME_ERROR_LIMIT) throw std::runtime_error(e.what());
      if (options.on_failed_poll) options.on_failed_poll(e);
    } catch (const std::exception& e) {
      same = 0;
      if (options.on_failed_poll) options.on_failed_poll(e);
    }
    if (!options.sleep_first) sleep_for(options.interval);
  }
  return false;
}

}  // namespace vantorel::page_call
