#pragma once
// Test peers of the add-shop road and the version check:
// - the back office's home page carrying the shop's record the way the
//   back office's server-rendered data does, and the shop-id cookie;
// - a tiny web site that publishes "/version.json".
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_backoffice.h"

namespace vantorel::testing {

struct ShopHomePage {
  // The digits of the "id" key standing directly before "shop_name"; empty:
  // the record carries its id elsewhere (not before the name).
  std::string id;
  // The JSON string body of "shop_name" exactly as it stands in the HTML
  // (escapes kept, see json_escape); empty: the record's name is "".
  std::string name_json;
  // Sets the cookie "ecom_gray_shop_id" with this value (blanks and all).
  std::optional<std::string> cookie_value;
  // The cookie's Domain attribute; empty: a host-only cookie.
  std::string cookie_domain;
  // Answer with this status (the page then holds no shop record).
  int status = 200;
};

// Routes the home page of `fake` to one built from `page`.
void serve_shop_home(FakeBackoffice& fake, const ShopHomePage& page);

// A JSON string body for `utf8` with every non-ASCII character as \uXXXX
// (surrogate pairs beyond the BMP), as server-rendered data often has it.
std::string json_escape(const std::string& utf8);

// GET /version.json on 127.0.0.1 with a scripted answer. While it lives,
// VANTOREL_SITE_URL points at it.
class VersionSite {
 public:
  VersionSite();
  ~VersionSite();
  VersionSite(const VersionSite&) = delete;
  VersionSite& operator=(const VersionSite&) = delete;

  // The answer to the next requests: status, body and a delay in seconds.
  void answer(int status, std::string body, double delay = 0);
  std::string origin() const;
  // User-Agent headers received, in order.
  std::vector<std::string> user_agents() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::optional<std::string> saved_site_url_;
};

}  // namespace vantorel::testing
