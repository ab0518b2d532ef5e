#pragma once
// The limited-sale page and its five calls on the fake back office. Each
// call has a built-in behaviour a test configures (pages of products, SKU
// lists, parse states, campaign ids) and a hook that may answer instead.
// Ids the fake hands out have 19 digits, more than a double holds, so a
// reader that loses digits shows up at once.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_backoffice.h"

namespace vantorel::testing {

class FakeLimitsales {
 public:
  static constexpr const char* CREATE_PAGE = "/ffa/marketing/tools/limitsales/create";
  static constexpr const char* PRODUCTS = "/marketing/activity/v1/query_available_product_v2";
  static constexpr const char* SKUS = "/marketing/promotion/v1/batch_query_sku_list_v2";
  static constexpr const char* UPLOAD = "/marketing/promotion/v1/upload_excel";
  static constexpr const char* PARSE = "/marketing/promotion/v1/query_excel_info";
  static constexpr const char* CREATE = "/marketing/promotion/v1/create_activity_for_upload";

  // Answers instead of the built-in behaviour when it returns a reply; `n`
  // counts the calls of that path from 1.
  using Hook = std::function<std::optional<Reply>(const RecordedRequest&, int n)>;

  explicit FakeLimitsales(FakeBackoffice& fake);

  // Product pages: page p answers pages[p-1] (a JSON array); later pages
  // answer an empty list.
  void set_pages(std::vector<Json> pages);
  // SKU lists by product id (a JSON array each); products without one are
  // left out of the reply.
  void set_skus(std::map<std::string, Json> skus);
  // The parse states each upload's polls see, in order; after the last the
  // last repeats. Default {1, 3}.
  void set_parse_states(std::vector<Json> states);

  Hook on_products, on_skus, on_upload, on_parse, on_create;

  // The draft id (digits) the n-th accepted upload gets, and the campaign id
  // made from it.
  static std::string draft_id(int n);
  static std::string campaign_id(int n);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A raw JSON reply body (for numbers nlohmann cannot hold).
Reply raw_json(const std::string& body, int status = 200);

}  // namespace vantorel::testing
