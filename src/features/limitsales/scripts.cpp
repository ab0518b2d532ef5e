// The five limited-sale requests, made inside the back-office tab so that
// they carry the page's cookies and the signing its own fetch adds.
#include <stdexcept>

#include "features/limitsales/limitsales.h"
#include "util/text_form.h"

namespace vantorel::limitsales {

// The address of each request: path, then its query keys in a fixed order;
// `_` is the page's time and `s` a fresh 7-digit random, both taken when the
// script runs (so a script evaluated again sends new ones).
#define VT_LS_RAND "(Math.floor(Math.random() * 9000000) + 1000000)"

// The raw string is closed and reopened around VT_LS_RAND so that the compiler joins the three
// pieces into one script. The reply body is handed back as unparsed text next to the HTTP status,
// which leaves the parsing and its errors to the C++ side.
const char* const QUERY_AVAILABLE_JS_TPL = R"JS((async () => {
  const body = JSON.stringify({start_time: %%b%%, end_time: %%e%%, activityToolType: 26, page: %%p%%, pageSize: 200, business_code: "LimitTime"});
  const url = "/marketing/activity/v1/query_available_product_v2?_bid=ecom_market_shop&from_platform=pc&appid=1&_=" + Date.now() + "&s=" + )JS" VT_LS_RAND R"JS(;
  const r = await fetch(url, {method: "POST", credentials: "include", headers: {"Content-Type": "application/json"}, body});
  return {status: r.status, body: await r.text()};
})())JS";

// %%products%% stands outside any quotes because it is replaced by a whole array literal, one
// record with a product_id for each product.
const char* const QUERY_SKU_JS_TPL = R"JS((async () => {
  const body = JSON.stringify({channel_products: %%products%%, limit_stock_type: 1, activity_tool_type: 26, business_code: "LimitTime", start_time: %%b%%, end_time: %%e%%});
  const url = "/marketing/promotion/v1/batch_query_sku_list_v2?_bid=ecom_market_shop&from_platform=pc&appid=1&_=" + Date.now() + "&s=" + )JS" VT_LS_RAND R"JS(;
  const r = await fetch(url, {method: "POST", credentials: "include", headers: {"Content-Type": "application/json"}, body});
  return {status: r.status, body: await r.text()};
})())JS";

// The sheet arrives as base64 text. atob turns it into a string with one character per byte, and
// the loop copies the character codes into a byte array, so the file reaches the form unchanged.
// No Content-Type header is set here: the browser has to write it itself, with the boundary that
// separates the form's parts.
const char* const UPLOAD_EXCEL_JS_TPL = R"JS((async () => {
  const bin = atob(%%b64%%);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  const fname = %%fname%%;
  const fd = new FormData();
  fd.append("activity_name", %%activity_name%%);
  fd.append("activity_type", "26");
  fd.append("file_name", fname);
  fd.append("start_time", %%start_time%%);
  fd.append("end_time", %%end_time%%);
  fd.append("pre_begin_time", %%start_time%%);
  fd.append("order_expire_time", "1800");
  fd.append("business_code", "LimitTime");
  fd.append("shop_stype", "3");
  fd.append("time_set_type", "0");
  fd.append("sold_out_type", "0");
  fd.append("sub_stype", "0");
  fd.append("limit_stock_type", "1");
  fd.append("config_scope", "0");
  fd.append("user_limit_type", "1");
  fd.append("limit_num_type", "0");
  fd.append("renew_switch_on", "false");
  fd.append("from_page", "marketing_tool_page_create");
  fd.append("file", new Blob([bytes], {type: "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}), fname);
  const url = "/marketing/promotion/v1/upload_excel?_bid=ecom_market_shop&appid=1&_=" + Date.now() + "&s=" + )JS" VT_LS_RAND R"JS(;
  const r = await fetch(url, {method: "POST", credentials: "include", body: fd});
  return {status: r.status, body: await r.text()};
})())JS";

// Takes the draft id that the upload returned. The same script text is evaluated on each round of
// the wait for the parse.
const char* const QUERY_EXCEL_INFO_JS_TPL = R"JS((async () => {
  const body = JSON.stringify({draft_record_id: %%draft%%});
  const url = "/marketing/promotion/v1/query_excel_info?_bid=ecom_market_shop&from_platform=pc&appid=1&_=" + Date.now();
  const r = await fetch(url, {method: "POST", credentials: "include", headers: {"Content-Type": "application/json"}, body});
  return {status: r.status, body: await r.text()};
})())JS";

// Names the same draft as the status query, this time to turn it into a campaign.
const char* const CREATE_ACTIVITY_JS_TPL = R"JS((async () => {
  const body = JSON.stringify({draft_record_id: %%draft%%, stat_types: [1, 2]});
  const url = "/marketing/promotion/v1/create_activity_for_upload?_bid=ecom_market_shop&from_platform=pc&appid=1&_=" + Date.now() + "&s=" + )JS" VT_LS_RAND R"JS(;
  const r = await fetch(url, {method: "POST", credentials: "include", headers: {"Content-Type": "application/json"}, body});
  return {status: r.status, body: await r.text()};
})())JS";

#undef VT_LS_RAND

// Replaces each %%key%% by its literal in one pass from left to right. Inserted text is not
// searched again, so a campaign name that contains %% cannot be taken for a placeholder. Values go
// in as they are, which means the caller must pass finished JS literals. A key may occur more than
// once, as start_time does in the upload form, and literals that the template does not use are
// ignored.
std::string fill_template(const std::string& tpl, const std::map<std::string, std::string>& literals) {
  std::string out;
  out.reserve(tpl.size());
  size_t pos = 0;
  while (true) {
    size_t open = tpl.find("%%", pos);
    if (open == std::string::npos) break;
    size_t close = tpl.find("%%", open + 2);
    // An opening %% without a partner is no placeholder; it stays in the text with the rest of the
    // template.
    if (close == std::string::npos) break;
    // For %%b%% at position 0 the closing pair is found at 3, so the key has 3 - 0 - 2 = 1
    // character.
    std::string key = tpl.substr(open + 2, close - open - 2);
    auto it = literals.find(key);
    // A forgotten value fails here, before a script with a stray placeholder could reach the page.
    if (it == literals.end()) throw std::invalid_argument("script placeholder without a value: " + key);
    out.append(tpl, pos, open - pos);
    out += it->second;
    pos = close + 2;
  }
  out.append(tpl, pos, std::string::npos);
  return out;
}

namespace {
// A JS string literal holding the text (quotes, backslashes, line breaks escaped).
std::string str_lit(const std::string& text) { return to_js_literal(Json(text)); }
}  // namespace

// The two times go in as quoted strings and the page as a bare number, so page 2 is sent as 2
// while a start of 1700000000 is sent as "1700000000".
std::string query_available_js(long long b_unix, long long e_unix, int page) {
  return fill_template(QUERY_AVAILABLE_JS_TPL, {{"b", str_lit(std::to_string(b_unix))},
                                                {"e", str_lit(std::to_string(e_unix))},
                                                {"p", std::to_string(page)}});
}

std::string query_sku_js(const std::vector<std::string>& product_ids, long long b_unix, long long e_unix) {
  Json products = Json::array();
  // The ids stay strings in the script. As JS numbers, ids above 2^53 could be rounded to another
  // product's id.
  for (const auto& id : product_ids) products.push_back(Json{{"product_id", id}});
  return fill_template(QUERY_SKU_JS_TPL, {{"products", to_js_literal(products)},
                                          {"b", str_lit(std::to_string(b_unix))},
                                          {"e", str_lit(std::to_string(e_unix))}});
}

// b64 must already be encoded, since it is only quoted here. The times are put into the form
// exactly as the caller wrote them.
std::string upload_excel_js(const std::string& b64, const std::string& fname, const std::string& activity_name,
                            const std::string& start_time, const std::string& end_time) {
  return fill_template(UPLOAD_EXCEL_JS_TPL, {{"b64", str_lit(b64)},
                                             {"fname", str_lit(fname)},
                                             {"activity_name", str_lit(activity_name)},
                                             {"start_time", str_lit(start_time)},
                                             {"end_time", str_lit(end_time)}});
}

// The draft id may be a number or a text in the upload's reply; value_text and the quoting send it
// as a string either way.
std::string query_excel_info_js(const Json& draft) {
  return fill_template(QUERY_EXCEL_INFO_JS_TPL, {{"draft", str_lit(value_text(draft))}});
}

// Converts the id just as the status query does, so both requests name the draft in the same form.
std::string create_activity_js(const Json& draft) {
  return fill_template(CREATE_ACTIVITY_JS_TPL, {{"draft", str_lit(value_text(draft))}});
}


}  // namespace vantorel::limitsales
