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

const char* const QUERY_AVAILABLE_JS_TPL = R"JS((async () => {
  const body = JSON.stringify({start_time: %(b)s, end_time: %(e)s, activityToolType: 26, page: %(p)d, pageSize: 200, business_code: "LimitTime"});
  const url = "/marketing/activity/v1/query_available_product_v2?_bid=ecom_market_shop&from_platform=pc&appid=1&_=" + Date.now() + "&s=" + )JS" VT_LS_RAND R"JS(;
  const r = await fetch(url, {method: "POST", credentials: "include", headers: {"Content-Type": "application/json"}, body});
  return {status: r.status, body: await r.text()};
})())JS";

const char* const QUERY_SKU_JS_TPL = R"JS((async () => {
  const body = JSON.stringify({channel_products: %(products)j, limit_stock_type: 1, activity_tool_type: 26, business_code: "LimitTime", start_time: %(b)s, end_time: %(e)s});
  const url = "/marketing/promotion/v1/batch_query_sku_list_v2?_bid=ecom_market_shop&from_platform=pc&appid=1&_=" + Date.now() + "&s=" + )JS" VT_LS_RAND R"JS(;
  const r = await fetch(url, {method: "POST", credentials: "include", headers: {"Content-Type": "application/json"}, body});
  return {status: r.status, body: await r.text()};
})())JS";

const char* const UPLOAD_EXCEL_JS_TPL = R"JS((async () => {
  const bin = atob(%(b64)s);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  const fname = %(fname)s;
  const fd = new FormData();
  fd.append("activity_name", %(activity_name)s);
  fd.append("activity_type", "26");
  fd.append("file_name", fname);
  fd.append("start_time", %(start_time)s);
  fd.append("end_time", %(end_time)s);
  fd.append("pre_begin_time", %(start_time)s);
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

const char* const QUERY_EXCEL_INFO_JS_TPL = R"JS((async () => {
  const body = JSON.stringify({draft_record_id: %(draft)s});
  const url = "/marketing/promotion/v1/query_excel_info?_bid=ecom_market_shop&from_platform=pc&appid=1&_=" + Date.now();
  const r = await fetch(url, {method: "POST", credentials: "include", headers: {"Content-Type": "application/json"}, body});
  return {status: r.status, body: await r.text()};
})())JS";

const char* const CREATE_ACTIVITY_JS_TPL = R"JS((async () => {
  const body = JSON.stringify({draft_record_id: %(draft)s, stat_types: [1, 2]});
  const url = "/marketing/promotion/v1/create_activity_for_upload?_bid=ecom_market_shop&from_platform=pc&appid=1&_=" + Date.now() + "&s=" + )JS" VT_LS_RAND R"JS(;
  const r = await fetch(url, {method: "POST", credentials: "include", headers: {"Content-Type": "application/json"}, body});
  return {status: r.status, body: await r.text()};
})())JS";

#undef VT_LS_RAND

std::string query_available_js(long long b_unix, long long e_unix, int page) {
  return page_call::fill_script(QUERY_AVAILABLE_JS_TPL, {{"b", b_unix}, {"e", e_unix}, {"p", page}});
}

std::string query_sku_js(const std::vector<std::string>& product_ids, long long b_unix, long long e_unix) {
  Json products = Json::array();
  for (const auto& id : product_ids) products.push_back(Json{{"product_id", id}});
  return page_call::fill_script(QUERY_SKU_JS_TPL, {{"products", products}, {"b", b_unix}, {"e", e_unix}});
}

std::string upload_excel_js(const std::string& b64, const std::string& fname, const std::string& activity_name,
                            const std::string& start_time, const std::string& end_time) {
  return page_call::fill_script(UPLOAD_EXCEL_JS_TPL, {{"b64", b64},
                                                      {"fname", fname},
                                                      {"activity_name", activity_name},
                                                      {"start_time", start_time},
                                                      {"end_time", end_time}});
}

std::string query_excel_info_js(const Json& draft) {
  return page_call::fill_script(QUERY_EXCEL_INFO_JS_TPL, {{"draft", draft}});
}

std::string create_activity_js(const Json& draft) {
  return page_call::fill_script(CREATE_ACTIVITY_JS_TPL, {{"draft", draft}});
}


}  // namespace vantorel::limitsales
