#pragma once
// Reading a newly logged-in shop's back-office id and name from the back
// office's home page inside the page, with the shop-id cookie as the
// fallback for the id. No Qt here.
#include <optional>
#include <string>
#include <utility>

#include "core/shop_identity.h"
#include "util/json.h"

namespace vantorel {

class CDPClient;

namespace shop_info {

// Seconds the home page gets to load before it is read (tests shorten it).
inline double HOME_PAGE_WAIT = 8;
using shop_identity::SHOP_ID_COOKIE;

// The asynchronous page script: fetches the home page with the page's
// cookies and answers the JSON text {"name", "id"} of the two matches
// (empty texts when they do not match) or {"err"}.
std::string shop_info_script();

// The value of a JSON string's body as matched in the page ("\u5e97" ->
// "店", "\"" -> a quote); the raw text when it is not a valid string body.
std::string decode_json_string_body(const std::string& raw);

using shop_identity::shop_id_from_cookies;

// (shop id, shop name), each nothing when not found. Prints each failed step
// and goes on; raises no ordinary error.
namespace detail {
std::pair<std::optional<std::string>, std::optional<std::string>> _read_shop_info_from_cdp(CDPClient& cdp);
}  // namespace detail

}  // namespace shop_info
}  // namespace vantorel
