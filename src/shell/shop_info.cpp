#include "shell/shop_info.h"

#include <exception>
#include <stdexcept>

#include "core/cdp_client.h"
#include "settings.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/text_form.h"

namespace vantorel::shop_info {

namespace {

std::string home_url() { return BACKOFFICE_ORIGIN() + "/ffa/mshop/homepage/index"; }

}  // namespace

std::string shop_info_script() {
  // The name pattern takes escaped characters (\" included) as part of the
  // string, so the whole JSON string body is matched and decoded afterwards.
  return "(async () => {\n"
         "  try {\n"
         "    const r = await fetch(" + to_js_literal(Json(home_url())) + ", {credentials: \"include\"});\n"
         "    const html = await r.text();\n"
         "    const n = html.match(/\"shop_name\":\"((?:[^\"\\\\]|\\\\.)+)\"/);\n"
         "    const i = html.match(/\"id\":\"(\\d+)\",\"shop_name\"/);\n"
         "    return JSON.stringify({name: n ? n[1] : \"\", id: i ? i[1] : \"\"});\n"
         "  } catch (e) {\n"
         "    return JSON.stringify({err: String(e)});\n"
         "  }\n"
         "})()";
}

std::string decode_json_string_body(const std::string& raw) {
  try {
    Json v = parse_json("\"" + raw + "\"");
    if (v.is_string()) return v.get<std::string>();
  } catch (const std::exception&) {
  }
  return raw;
}

namespace detail {

std::pair<std::optional<std::string>, std::optional<std::string>> _read_shop_info_from_cdp(CDPClient& cdp) {
  std::optional<std::string> shop_id;
  std::optional<std::string> shop_name;
  println("[加店] 开始读店铺信息...");

  try {
    cdp.connect_to_page(BACKOFFICE_KEYWORD());
  } catch (const std::exception& e) {
    println(std::string("[加店] ⚠ 重连浏览器失败: ") + e.what());
  }

  try {
    cdp.navigate(home_url());
    sleep_for(HOME_PAGE_WAIT);
  } catch (const std::exception& e) {
    println(std::string("[加店] ⚠ 跳首页异常: ") + e.what());
  }

  bool have_raw = false;
  Json raw;
  try {
    Json res = cdp.call("Runtime.evaluate", Json{{"expression", shop_info_script()},
                                                 {"awaitPromise", true},
                                                 {"returnByValue", true}});
    Json result = res.is_object() && res.contains("result") ? res["result"] : Json::object();
    raw = result.is_object() && result.contains("value") ? result["value"] : Json("");
    have_raw = true;
  } catch (const std::exception& e) {
    println(std::string("[加店] ⚠ 读首页异常: ") + e.what());
  }

  if (have_raw) {
    const std::string raw_text = raw.is_string() ? raw.get<std::string>() : raw.dump();
    try {
      if (!raw.is_string()) throw std::runtime_error("the page answered " + std::string(raw.type_name()));
      Json page = raw_text.empty() ? Json::object() : parse_json(raw_text);
      if (!page.is_object()) throw std::runtime_error("the page answered " + std::string(page.type_name()));
      const std::string name = text_member(page, "name");
      if (!name.empty()) {
        shop_name = decode_json_string_body(name);
        const std::string id = text_member(page, "id");
        if (!id.empty()) shop_id = id;
        println("[加店] 读到店名: " + *shop_name + " (id " + (shop_id ? *shop_id : "None") + ")");
      } else {
        const std::string err = text_member(page, "err");
        if (!err.empty()) println("[加店] ⚠ fetch 失败: " + err);
      }
    } catch (const std::exception& e) {
      println(std::string("[加店] ⚠ 解析失败: ") + e.what() + ", raw=" + utf8_prefix(raw_text, 200));
    }
  }

  if (!shop_id || shop_id->empty()) {
    if (auto id = shop_identity::read_shop_id(cdp)) shop_id = *id;
  }
  return {shop_id, shop_name};
}

}  // namespace detail

}  // namespace vantorel::shop_info
