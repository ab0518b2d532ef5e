/*
 * Answers the limited-sale requests of a FakeBackoffice from data a test sets. Each POST route's
 * handler counts the call in the shared State under its mutex, releases the lock, lets the
 * matching on_ hook replace the reply, and otherwise sends a default one. The defaults link up: an
 * upload hands out a draft id, parsing steps through the set states per draft, and creation
 * derives the campaign id from the draft id in its body. These handlers hold State weakly and
 * answer 410 once it is gone.
 */
#include "features/limitsales/fake_limitsales.h"

#include <regex>

namespace vantorel::testing {

struct FakeLimitsales::State {
  std::mutex mutex;
  std::vector<Json> pages;
  std::map<std::string, Json> skus;
  std::vector<Json> states{1, 3};
  std::map<std::string, int> polls;  // draft id -> polls so far
  // These count requests, including those a hook answers, except accepted, which moves only when
  // an upload gets the default reply.
  int products = 0, sku_calls = 0, uploads = 0, parse_calls = 0, creates = 0, accepted = 0;
  FakeLimitsales* owner = nullptr;
};

Reply raw_json(const std::string& body, int status) {
  Reply r;
  r.status = status;
  r.body = body;
  return r;
}

// Both ids end in three digits that carry n: draft_id(1) ends in 101 and campaign_id(1) in 501.
// The create route relies on this to turn one into the other.
std::string FakeLimitsales::draft_id(int n) { return "7300000000000000" + std::to_string(100 + n); }
std::string FakeLimitsales::campaign_id(int n) { return "9100000000000000" + std::to_string(500 + n); }

namespace {
// The draft id a body names as its JSON string, or "".
std::string draft_in(const std::string& body) {
  std::smatch m;
  // Matches compact JSON with a quoted id; a space after the colon or a bare number gives the
  // empty string.
  static const std::regex re("\"draft_record_id\":\"([^\"]*)\"");
  return std::regex_search(body, m, re) ? m[1].str() : "";
}
}  // namespace

FakeLimitsales::FakeLimitsales(FakeBackoffice& fake) : state_(std::make_shared<State>()) {
  state_->owner = this;
  std::weak_ptr<State> weak = state_;
  fake.route("GET", CREATE_PAGE, [](const RecordedRequest&) {
    return Reply::html("<!doctype html><html><head><meta charset=\"utf-8\"><title>限时限量购</title></head>"
                       "<body><h1>创建限时限量购</h1></body></html>");
  });
  fake.route("POST", PRODUCTS, [weak](const RecordedRequest& r) {
    auto s = weak.lock();
    if (!s) return Reply::text("gone", "text/plain", 410);
    int n;
    Json page_data;
    {
      std::lock_guard<std::mutex> g(s->mutex);
      n = ++s->products;
      int p = 0;
      try {
        // Pages count from 1. A missing page or a body that is not JSON leaves 0, which gets an
        // empty list.
        p = r.json().value("page", 0);
      } catch (const std::exception&) {
      }
      page_data = (p >= 1 && static_cast<size_t>(p) <= s->pages.size()) ? s->pages[p - 1] : Json::array();
    }
    if (s->owner->on_products)
      if (auto reply = s->owner->on_products(r, n)) return *reply;
    return Reply::json({{"code", 0}, {"msg", "success"}, {"data", page_data}});
  });
  fake.route("POST", SKUS, [weak](const RecordedRequest& r) {
    auto s = weak.lock();
    if (!s) return Reply::text("gone", "text/plain", 410);
    int n;
    Json data = Json::array();
    {
      std::lock_guard<std::mutex> g(s->mutex);
      n = ++s->sku_calls;
      // Parses without throwing; a bad body is no object and yields no data, as an unknown product
      // id does.
      Json body = Json::parse(r.body, nullptr, false);
      if (body.is_object() && body.contains("channel_products"))
        for (const auto& p : body["channel_products"]) {
          std::string id = p.value("product_id", "");
          auto it = s->skus.find(id);
          if (it != s->skus.end()) data.push_back({{"product_id", id}, {"sku_list", it->second}});
        }
    }
    if (s->owner->on_skus)
      if (auto reply = s->owner->on_skus(r, n)) return *reply;
    return Reply::json({{"code", 0}, {"msg", "success"}, {"data", data}});
  });
  fake.route("POST", UPLOAD, [weak](const RecordedRequest& r) {
    auto s = weak.lock();
    if (!s) return Reply::text("gone", "text/plain", 410);
    int n;
    {
      std::lock_guard<std::mutex> g(s->mutex);
      n = ++s->uploads;
    }
    if (s->owner->on_upload)
      if (auto reply = s->owner->on_upload(r, n)) return *reply;
    int k;
    {
      std::lock_guard<std::mutex> g(s->mutex);
      // Numbered apart from uploads, so one that a hook refused uses up no draft id.
      k = ++s->accepted;
    }
    return raw_json("{\"code\":0,\"msg\":\"success\",\"data\":" + draft_id(k) + "}");
  });
  fake.route("POST", PARSE, [weak](const RecordedRequest& r) {
    auto s = weak.lock();
    if (!s) return Reply::text("gone", "text/plain", 410);
    Json state;
    int n;
    {
      std::lock_guard<std::mutex> g(s->mutex);
      n = ++s->parse_calls;
      int i = s->polls[draft_in(r.body)]++;
      // The last state repeats: with 1 and 3, a draft's first poll gets 1 and later ones 3.
      state = s->states.empty() ? Json(3) : s->states[std::min<size_t>(static_cast<size_t>(i), s->states.size() - 1)];
    }
    if (s->owner->on_parse)
      if (auto reply = s->owner->on_parse(r, n)) return *reply;
    return Reply::json({{"code", 0},
                        {"msg", "success"},
                        {"data",
                         {{"status", state},
                          {"total", 3},
                          {"normal_products", {{"count", 3}}},
                          {"risk_products", {{"count", 0}}},
                          {"fail_products", {{"count", 0}}}}}});
  });
  fake.route("POST", CREATE, [weak](const RecordedRequest& r) {
    auto s = weak.lock();
    if (!s) return Reply::text("gone", "text/plain", 410);
    int n;
    {
      std::lock_guard<std::mutex> g(s->mutex);
      n = ++s->creates;
    }
    if (s->owner->on_create)
      if (auto reply = s->owner->on_create(r, n)) return *reply;
    // The campaign's number follows the draft it was made from.
    std::string draft = draft_in(r.body);
    // A draft id ending in 101 gives 1, so the campaign id ends in 501.
    int k = draft.size() > 3 ? std::stoi(draft.substr(draft.size() - 3)) - 100 : 0;
    return raw_json("{\"code\":0,\"msg\":\"success\",\"data\":" + campaign_id(k) + "}");
  });
}

void FakeLimitsales::set_pages(std::vector<Json> pages) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->pages = std::move(pages);
}
void FakeLimitsales::set_skus(std::map<std::string, Json> skus) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->skus = std::move(skus);
}
// Poll counts are kept, so a draft polled twice already continues at the third state.
void FakeLimitsales::set_parse_states(std::vector<Json> states) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->states = std::move(states);
}

}  // namespace vantorel::testing
