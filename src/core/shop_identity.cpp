#include "core/shop_identity.h"

#include "core/cdp_client.h"
#include "settings.h"
#include "util/text_form.h"
#include "util/utf8.h"

namespace vantorel::shop_identity {

namespace {

std::string trim(const std::string& s) {
  const char* blanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<std::string> shop_id_from_cookies(const Json& cookies) {
  if (!cookies.is_array()) return std::nullopt;
  const std::string keyword = BACKOFFICE_KEYWORD();
  for (const auto& c : cookies) {
    if (!c.is_object()) continue;
    if (text_member(c, "name") != SHOP_ID_COOKIE) continue;
    if (text_member(c, "domain").find(keyword) == std::string::npos) continue;
    std::string value = trim(text_member(c, "value"));
    if (all_ascii_digits(value)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> read_shop_id(CDPClient& cdp) {
  try {
    Json res = cdp.call("Network.getAllCookies", Json::object());
    return shop_id_from_cookies(res.is_object() && res.contains("cookies") ? res["cookies"] : Json::array());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ensure_logged_in_shop(CDPClient& cdp, const std::string& shop_key) {
  // Shops are registered under their back-office id; another key names no id to compare.
  if (!all_ascii_digits(shop_key)) return;
  const auto logged_in = read_shop_id(cdp);
  if (logged_in && *logged_in != shop_key)
    throw ShopMismatch("浏览器里登录的是店铺 " + *logged_in + ", 不是这个标签的店铺 " + shop_key +
                       ", 已停止 (没动抖店; 请在这个浏览器里重新登录店铺 " + shop_key + ")");
}

}  // namespace vantorel::shop_identity
