#pragma once
// Which shop the browser is logged into, read from the back office's
// shop-id cookie. The add uses it as the fallback for a new shop's id; every
// feature run uses it to refuse acting for another shop than its tab's.
#include <optional>
#include <stdexcept>
#include <string>

#include "util/json.h"

namespace vantorel {

class CDPClient;

namespace shop_identity {

inline constexpr const char* SHOP_ID_COOKIE = "ecom_gray_shop_id";

// The id of the first cookie named SHOP_ID_COOKIE on a domain that contains
// BACKOFFICE_KEYWORD whose value, blanks trimmed, is digits only.
std::optional<std::string> shop_id_from_cookies(const Json& cookies);

// The logged-in shop's id from the browser's cookies; nothing when it cannot
// be read (no such cookie, a DevTools error). CDPCancelled passes.
std::optional<std::string> read_shop_id(CDPClient& cdp);

// The browser is logged into another shop than the tab's.
struct ShopMismatch : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws ShopMismatch, naming both ids, when the browser's shop id can be
// read and differs from `shop_key`. A key that is not a back-office id (not
// digits only, empty included) checks nothing.
void ensure_logged_in_shop(CDPClient& cdp, const std::string& shop_key);

}  // namespace shop_identity
}  // namespace vantorel
