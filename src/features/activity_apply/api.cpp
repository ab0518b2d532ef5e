#include "features/activity_apply/api.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "net/http.h"
#include "platform/platform.h"
#include "settings.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/errors.h"
#include "util/text_form.h"
#include "util/utf8.h"

namespace vantorel {

// The JSON library finds this and from_json by argument-dependent lookup, so they stay in the
// record's namespace. The key names must match in both.
void to_json(Json& j, const ActivityRecord& a) {
  j = Json::object();
  j["id"] = a.id;
  j["kind"] = a.kind;
  j["name"] = a.name;
  j["scene"] = a.scene;
  j["apply_end"] = a.apply_end;
  j["applied"] = a.applied;
  j["can_apply"] = a.can_apply;
  j["parent_id"] = a.parent_id;
  j["parent_name"] = a.parent_name;
}

// Starts from a default record, so an absent or null field keeps its default and a value that is
// not an object gives a wholly default record. A field of the wrong type throws from get_to.
void from_json(const Json& j, ActivityRecord& a) {
  a = ActivityRecord{};
  if (!j.is_object()) return;
  auto read = [&j](const char* key, auto& field) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null()) it->get_to(field);
  };
  read("id", a.id);
  read("kind", a.kind);
  read("name", a.name);
  read("scene", a.scene);
  read("apply_end", a.apply_end);
  read("applied", a.applied);
  read("can_apply", a.can_apply);
  read("parent_id", a.parent_id);
  read("parent_name", a.parent_name);
}

namespace api {
using namespace detail;

namespace {

// The query every request ends with; the time stamp follows it.
#define VT_SUFFIX "_bid=ecom_merchant_ifrit&appid=1&_="


const Json& empty_object() {
  static const Json e = Json::object();
  return e;
}

// An object field read as an object: not set counts as {}, anything else is
// a feed we cannot read.
const Json& object_member(const Json& obj, const char* key) {
  const Json& v = json_member(obj, key);
  if (!truthy(v)) return empty_object();
  if (!v.is_object())
    throw std::runtime_error(std::string("活动列表字段 ") + key + " 不是对象: " + utf8_prefix(v.dump(), 80));
  return v;
}

// Both wait functions take an apply_status of 2 as the end of the task. 2 and 2.0 match; the text
// "2" does not.
bool is_two(const Json& v) { return v.is_number() && v.get<double>() == 2.0; }

// nullopt lets a caller tell a finished task without a file from one with an address.
std::optional<std::string> url_of(const Json& v) {
  if (!truthy(v)) return std::nullopt;
  return text_form(v);
}

// Seconds in their shortest form: a whole number without a point (600, not 600.0).
std::string secs_text(double s) {
  double whole = 0;
  // Below 9e15 a double still holds each whole number exactly, so the cast loses nothing.
  if (std::modf(s, &whole) == 0.0 && std::fabs(whole) < 9e15) return text_form(static_cast<long long>(whole));
  return text_form(s);
}

// An error answer is asked against the login first (a lost login stops the
// run as the login stop), then fails the request: "<call> code=<c> msg=<m>".
void expect_ok(CDPClient& cdp, const page_call::BackofficeReply& reply, const std::string& call) {
  if (reply.ok()) return;
  page_call::check_login(cdp);
  throw std::runtime_error(call + " code=" + reply.code() + " msg=" + reply.msg());
}

constexpr const char* MAYBE_SENT_HINT = "表格可能已经到了抖店, 没有重发; 请到抖店后台核对这份表格的导入记录";
const std::string MAYBE_SENT_TEXT = std::string("回复读不出, ") + MAYBE_SENT_HINT;

// A poll's reply with an error code is a failed poll (page_call::poll_until
// counts it); a reply without a code is judged by its data.
void throw_on_error_code(const Json& resp, const char* call) {
  const Json& code = json_member(resp, "code");
  if (code.is_null() || text_form(code) == "0") return;
  throw page_call::ErrorAnswer::of(call, resp);
}

page_call::RetryPolicy policy(int max_retry, bool resend_unread) {
  page_call::RetryPolicy p;
  p.attempts = max_retry;
  p.unreadable_wait = EMPTY_RETRY_WAIT;
  p.resend_unread = resend_unread;
  p.maybe_sent_text = MAYBE_SENT_TEXT;
  p.on_unreadable = [](int n, const std::string& text) {
    println("  ⚠️ 解析 JSON 失败 (attempt " + std::to_string(n) + "): " + utf8_prefix(text, 200));
  };
  p.on_risk_control = [](int n) { println("  ⚠️ 风控,等 30s 重试 (attempt " + std::to_string(n) + ")"); };
  p.exhausted_text = [](int n) { return "接口失败,重试 " + std::to_string(n) + " 次仍失败"; };
  p.not_a_record_text = "接口回复不是 JSON 对象: ";
  return p;
}

// A task poll: its failed polls printed, its error answers asked against the login.
page_call::PollOptions poll_options(CDPClient& cdp, double timeout) {
  page_call::PollOptions o;
  o.timeout = timeout;
  o.interval = POLL_INTERVAL;
  o.on_failed_poll = [](const std::exception& e) { println(std::string("  ⚠️ 轮询失败: ") + e.what()); };
  o.on_error_answer = [&cdp] { page_call::check_login(cdp); };
  return o;
}

}  // namespace

long long count_value(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<unsigned long long>();
    return u > static_cast<unsigned long long>(LLONG_MAX) ? 0 : static_cast<long long>(u);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The cast drops the fraction (3.9 gives 3). Its result is undefined beyond the range of long
    // long, hence the bound just below 9.22e18; infinities and NaN give 0.
    return std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<long long>(d) : 0;
  }
  if (v.is_string()) {
    // The back office sends some counts as texts ("3"); white space around is fine.
    const std::string_view t = strip_unicode_space(v.get_ref<const std::string&>());
    size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    // Eighteen digits always fit in a long long, so stoll below cannot overflow. "+12" gives 12
    // and "-3" gives -3; an empty text, a lone sign, "1.5" or 19 digits give 0.
    if (i == t.size() || t.size() - i > 18) return 0;
    for (size_t k = i; k < t.size(); ++k)
      if (t[k] < '0' || t[k] > '9') return 0;
    const long long n = std::stoll(std::string(t.substr(i)));
    return t[0] == '-' ? -n : n;
  }
  return 0;
}

std::string ACTIVITY_SQUARE_URL() { return BACKOFFICE_ORIGIN() + "/ffa/merchant/campaign-square"; }

// The raw string is closed and reopened around VT_SUFFIX so that the compiler joins the pieces
// into one script. The address is relative, so the page must be on the back office's origin. The
// body comes back as unparsed text, which lets _call_with_retry print the start of a reply that is
// not JSON.
const std::string LIST_ACTIVITIES_JS_TPL = R"JS((async () => {
  const ts = Date.now();
  const now = Math.floor(ts / 1000);
  const url = '/mmc/activity/seller_activity_feed?)JS" VT_SUFFIX R"JS(' + ts;
  const body = {
    page: %(page)d,
    page_size: %(page_size)d,
    condition: {
      participate_tab: 1,
      is_collection: false,
      intro_industry_items: [],
      keyword_ids: [],
      activity_name: '',
      act_time_period: {end_time_lower: now},
      apply_time_period: {start_time_upper: now}
    }
  };
  const r = await fetch(url, {method: 'POST', credentials: 'include',
    headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)});
  return {status: r.status, body: await r.text()};
})())JS";

// %(aid)s stands without quotes because fill_template puts in a complete string literal, quotes
// included. Adding quotes here would break the script.
const std::string EXPORT_PRODUCTS_JS_TPL = R"JS((async () => {
  const ts = Date.now();
  const url = '/mmc/apply/export_product_list_v2?)JS" VT_SUFFIX R"JS(' + ts;
  const body = {
    activity_id: %(aid)s,
    product_list_type: 1,
    product_cond: {status_type: 0, status_list: [], only_bargain: false, sync_status_list: [], source_in: []}
  };
  const r = await fetch(url, {method: 'POST', credentials: 'include',
    headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)});
  return {status: r.status, body: await r.text()};
})())JS";

// Here the id goes into the address instead of a JSON body, so encodeURIComponent is wrapped
// around the literal.
const std::string POLL_EXPORT_JS_TPL = R"JS((async () => {
  const ts = Date.now();
  const url = '/mmc/apply/get_async_task_list?activity_id=' + encodeURIComponent(%(aid)s) +
    '&task_type_list[]=2&task_type_list[]=3&task_type_list[]=13&)JS" VT_SUFFIX R"JS(' + ts;
  const r = await fetch(url, {method: 'GET', credentials: 'include'});
  return {status: r.status, body: await r.text()};
})())JS";

const std::string DOWNLOAD_TEMPLATE_JS_TPL = R"JS((async () => {
  const ts = Date.now();
  const url = '/mmc/apply/download_excel_template?)JS" VT_SUFFIX R"JS(' + ts;
  const body = {activity_id: %(aid)s, product_id_list: [], excel_template_type: 2, is_product_channel: false};
  const r = await fetch(url, {method: 'POST', credentials: 'include',
    headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)});
  return {status: r.status, body: await r.text()};
})())JS";

const std::string POLL_RECORD_JS_TPL = R"JS((async () => {
  const ts = Date.now();
  const url = '/mmc/apply/excel_apply_record?task_id=' + encodeURIComponent(%(task)s) + '&)JS" VT_SUFFIX R"JS(' + ts;
  const r = await fetch(url, {method: 'GET', credentials: 'include'});
  return {status: r.status, body: await r.text()};
})())JS";

// atob gives one character per byte; copying the codes into a Uint8Array keeps the bytes, whereas
// a File built from the string would encode them as UTF-8 and spoil the sheet. No Content-Type is
// set, because the browser must add the form boundary itself. A script error is returned as a
// readable reply with code -99999 instead of a rejected promise.
const std::string UPLOAD_APPLY_JS_TPL = R"JS((async () => {
  try {
    const bin = atob(%(b64)s);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    const file = new File([bytes], %(fname)s,
      {type: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet'});
    const fd = new FormData();
    fd.append('activity_id', %(aid)s);
    fd.append('source', %(source)s);
    fd.append('file', file);
    const ts = Date.now();
    const r = await fetch('/mmc/apply/apply_by_excel?)JS" VT_SUFFIX R"JS(' + ts,
      {method: 'POST', credentials: 'include', body: fd});
    return {status: r.status, body: await r.text()};
  } catch (e) {
    return {status: 0, body: JSON.stringify({code: -99999, msg: 'js_err: ' + String(e)})};
  }
})())JS";

#undef VT_SUFFIX

namespace detail {

Json _call_with_retry(const Evaluate& evaluate, const std::string& js, int max_retry, bool parse_json,
                      bool await_promise, bool resend_unread) {
  return page_call::call_with_retry(evaluate, js, policy(max_retry, resend_unread), await_promise, parse_json);
}

Json _call_with_retry(CDPClient& cdp, const std::string& js, int max_retry, bool parse_json, bool await_promise,
                      bool resend_unread) {
  return _call_with_retry(page_call::evaluator(cdp), js, max_retry, parse_json, await_promise, resend_unread);
}

}  // namespace detail

// ---- activity feed ----

namespace detail {

std::pair<std::string, std::string> _extract_parent_name(const Json& it) {
  if (!it.is_object()) throw std::runtime_error("活动列表条目不是对象: " + utf8_prefix(it.dump(), 80));
  const Json& feed_act = object_member(it, "feed_act");
  const Json& main_act = object_member(object_member(feed_act, "main_act"), "main_act");
  if (truthy(json_member(main_act, "name"))) {
    const Json& id = json_member(main_act, "main_activity_id");
    return {text_form(json_member(main_act, "name")), truthy(id) ? text_form(id) : std::string()};
  }
  const Json& channel = object_member(object_member(feed_act, "channel"), "channel");
  if (truthy(json_member(channel, "name"))) {
    const Json& id = json_member(channel, "channel_id");
    return {text_form(json_member(channel, "name")), truthy(id) ? text_form(id) : std::string()};
  }
  return {"", ""};
}

bool _is_activity_node(const Json& obj) {
  if (!obj.is_object()) return false;
  bool id_like = false;
  for (const char* k : {"id", "item_audition_id", "main_activity_id", "shop_audition_id"})
    if (truthy(json_member(obj, k))) {
      id_like = true;
      break;
    }
  if (!id_like || !truthy(json_member(obj, "name"))) return false;
  return obj.contains("can_apply") || obj.contains("has_applied") || obj.contains("applied");
}

std::string _get_activity_id(const Json& obj) {
  for (const char* k : {"item_audition_id", "id", "main_activity_id", "shop_audition_id"}) {
    const Json& v = json_member(obj, k);
    if (!truthy(v)) continue;
    std::string t = text_form(v);
    if (t != "0") return t;
  }
  return "";
}

std::string _classify_kind(const Json& obj) {
  const Json& hp = json_member(obj, "has_product");
  if (hp.is_boolean() && hp.get<bool>()) return "item";
  const Json& hs = json_member(obj, "has_shop");
  if (hs.is_boolean() && hs.get<bool>()) return "shop";
  const Json& cfg = object_member(obj, "audition_config");
  const Json& item = json_member(cfg, "item_audition_id");
  if (truthy(item) && text_form(item) != "0") return "item";
  const Json& shop = json_member(cfg, "shop_audition_id");
  if (truthy(shop) && text_form(shop) != "0") return "shop";
  return "item";
}

}  // namespace detail

namespace {

long long deadline_of(const Json& node) {
  const Json* v = &json_member(node, "apply_end_time");
  if (!truthy(*v)) v = &json_member(object_member(node, "item_audition_apply_time"), "end");
  if (!truthy(*v)) v = &json_member(object_member(node, "shop_audition_apply_time"), "end");
  if (!truthy(*v)) return 0;
  // A deadline that is not a number counts as none rather than ending the listing.
  if (!v->is_number()) return 0;
  return count_value(*v);
}

ActivityRecord record_of(const Json& node, const std::string& id, const std::string& parent_id,
                         const std::string& parent_name) {
  ActivityRecord r;
  r.id = id;
  r.kind = _classify_kind(node);
  r.name = text_form(json_member(node, "name"));
  const Json& label = json_member(node, "scene_label");
  if (label.is_object() && truthy(json_member(label, "name"))) r.scene = text_form(json_member(label, "name"));
  r.apply_end = deadline_of(node);
  r.applied = truthy(json_member(node, "has_applied")) || truthy(json_member(node, "applied"));
  r.can_apply = truthy(json_member(node, "can_apply"));
  r.parent_id = parent_id;
  r.parent_name = parent_name;
  return r;
}

}  // namespace

namespace detail {

// Visits a node before its children and goes on below a match, because activities can sit inside
// other activities. The first node seen with an id keeps it, and later ones with that id are
// dropped, so an activity found under two parents stays with the first.
void _walk_and_extract(const Json& obj, const std::string& parent_id, const std::string& parent_name,
                       std::vector<ActivityRecord>& out, std::set<std::string>& seen_ids, int depth) {
  // Levels 0 to 8 are visited, and an array counts as a level of its own. The limit also bounds
  // the recursion on deeply nested replies.
  if (depth > 8) return;
  if (obj.is_object()) {
    if (_is_activity_node(obj)) {
      std::string id = _get_activity_id(obj);
      if (!id.empty() && !seen_ids.count(id)) {
        out.push_back(record_of(obj, id, parent_id, parent_name));
        seen_ids.insert(id);
      }
    }
    for (const auto& [key, value] : obj.items()) {
      (void)key;
      _walk_and_extract(value, parent_id, parent_name, out, seen_ids, depth + 1);
    }
  } else if (obj.is_array()) {
    for (const auto& el : obj) _walk_and_extract(el, parent_id, parent_name, out, seen_ids, depth + 1);
  }
}

}  // namespace detail

// `seen` is shared by all items, so duplicates are dropped across the whole feed and not just
// within one item. `positions` numbers the parents in the order they first appear, which becomes
// the first part of the sort key.
std::vector<ActivityRecord> activities_from_feed_items(const std::vector<Json>& items) {
  std::vector<ActivityRecord> out;
  std::set<std::string> seen;
  std::map<std::string, int> positions;
  for (const Json& it : items) {
    auto [pname, pid] = _extract_parent_name(it);
    if (!pid.empty() && !positions.count(pid)) {
      // Read before positions[pid] adds its entry, so the first parent gets 0 and the second 1.
      int next = static_cast<int>(positions.size());
      positions[pid] = next;
    }
    _walk_and_extract(it, pid.empty() ? "?" : pid, pname.empty() ? "(未知父)" : pname, out, seen, 0);
  }
  auto _sort_key = [&positions](const ActivityRecord& a) {
    auto p = positions.find(a.parent_id);
    // Activities under "?" have no position and sort behind the numbered parents.
    int pos = p == positions.end() ? 999 : p->second;
    // Within a parent: open and not yet applied 0, open and applied 1, closed but applied 2,
    // neither 3.
    int status = a.can_apply ? (a.applied ? 1 : 0) : (a.applied ? 2 : 3);
    // The negated time puts later deadlines first, 200 before 100, and those without one (0) last.
    return std::make_tuple(pos, status, -a.apply_end);
  };
  // Stable, so records with equal keys keep the feed's order.
  std::stable_sort(out.begin(), out.end(),
                   [&](const ActivityRecord& x, const ActivityRecord& y) { return _sort_key(x) < _sort_key(y); });
  return out;
}

std::vector<ActivityRecord> list_activities(CDPClient& cdp, int max_pages) {
  const int page_size = 10;
  std::vector<Json> items;
  for (int page = 1; page <= max_pages; ++page) {
    std::string js = page_call::fill_script(LIST_ACTIVITIES_JS_TPL, {{"page", page}, {"page_size", page_size}});
    Json resp = _call_with_retry(cdp, js);
    expect_ok(cdp, {resp}, "list_activities page=" + std::to_string(page));
    const Json& list = json_member(json_member(resp, "data"), "data");
    size_t got = 0;
    if (list.is_array()) {
      got = list.size();
      for (const Json& it : list) items.push_back(it);
    }
    if (got < static_cast<size_t>(page_size)) break;
  }
  return activities_from_feed_items(items);
}

// ---- export, template, upload, waits ----

namespace detail {

Json _task_id_of(const Json& resp, const std::string& call) {
  const Json& id = json_member(json_member(resp, "data"), "task_id");
  bool ok = (id.is_string() && !id.get_ref<const std::string&>().empty()) || id.is_number_integer() ||
            id.is_number_unsigned();
  if (!ok) throw std::runtime_error(call + ": 回复成功但没有 task_id");
  return id;
}

}  // namespace detail

Json trigger_export(CDPClient& cdp, const std::string& activity_id) {
  Json resp = _call_with_retry(cdp, page_call::fill_script(EXPORT_PRODUCTS_JS_TPL, {{"aid", activity_id}}));
  expect_ok(cdp, {resp}, "trigger_export");
  return _task_id_of(resp, "trigger_export");
}

std::optional<std::string> wait_export_done(CDPClient& cdp, const std::string& activity_id, const Json& task_id,
                                            double timeout, const ExportProgress& on_progress) {
  const std::string js = page_call::fill_script(POLL_EXPORT_JS_TPL, {{"aid", activity_id}});
  const std::string wanted = text_form(task_id);
  std::optional<std::string> url;
  const bool done = page_call::poll_until(poll_options(cdp, timeout), [&] {
    Json resp = _call_with_retry(cdp, js, 2);
    throw_on_error_code(resp, "poll_export");
    const Json& list = json_member(json_member(resp, "data"), "task_info_list");
    if (list.is_array()) {
      for (const Json& entry : list) {
        if (!entry.is_object() || text_form(json_member(entry, "task_id")) != wanted) continue;
        if (on_progress) on_progress(count_value(json_member(entry, "success_count")), count_value(json_member(entry, "total")));
        if (is_two(json_member(entry, "apply_status"))) {
          url = url_of(json_member(entry, "excel_url"));
          return page_call::Poll::Done;
        }
        break;
      }
    }
    return page_call::Poll::Pending;
  });
  if (done) return url;
  throw TimeoutError("导出超时 " + secs_text(timeout) + "s");
}

Json trigger_download_template(CDPClient& cdp, const std::string& activity_id) {
  // The back office's only sheet flow is the SKU template: the request is fixed.
  Json resp = _call_with_retry(cdp, page_call::fill_script(DOWNLOAD_TEMPLATE_JS_TPL, {{"aid", activity_id}}));
  expect_ok(cdp, {resp}, "download_template");
  return _task_id_of(resp, "download_template");
}

std::pair<std::optional<std::string>, Json> wait_apply_record_done(CDPClient& cdp, const Json& task_id,
                                                                   double timeout,
                                                                   const ApplyProgress& on_progress) {
  const std::string js = page_call::fill_script(POLL_RECORD_JS_TPL, {{"task", text_form(task_id)}});
  bool reported = false;
  double last_report = 0;
  std::pair<std::optional<std::string>, Json> found;
  const bool done = page_call::poll_until(poll_options(cdp, timeout), [&] {
    Json resp = _call_with_retry(cdp, js, 2);
    throw_on_error_code(resp, "poll_record");
    Json rec = json_member(resp, "data");
    if (!rec.is_object()) rec = Json::object();
    if (on_progress && (!reported || clock().now() - last_report > PROGRESS_SPACING)) {
      long long cur = count_value(json_member(rec, "sync_apply_cnt"));
      if (cur == 0) cur = count_value(json_member(rec, "success_count"));
      on_progress(cur, count_value(json_member(rec, "total")), count_value(json_member(rec, "failed_count")));
      reported = true;
      last_report = clock().now();
    }
    if (!is_two(json_member(rec, "apply_status"))) return page_call::Poll::Pending;
    found = {url_of(json_member(rec, "excel_url")), std::move(rec)};
    return page_call::Poll::Done;
  });
  if (done) return found;
  throw TimeoutError("任务超时 " + secs_text(timeout) + "s");
}


Json upload_apply_excel(CDPClient& cdp, const std::filesystem::path& file_path, const std::string& activity_id,
                        const std::string& source) {
  const std::string bytes = platform::read_file(file_path);
  std::string js = page_call::fill_script(UPLOAD_APPLY_JS_TPL, {{"b64", base64_encode(bytes)},
                                                       {"fname", platform::path_to_utf8(file_path.filename())},
                                                       {"aid", activity_id},
                                                       {"source", source}});
  Json resp;
  try {
    resp = _call_with_retry(cdp, js, 2, true, true, /*resend_unread=*/false);
  } catch (const MaybeSent&) {
    throw;
  } catch (const page_call::RunStop&) {
    throw;
  } catch (const page_call::Exhausted&) {
    throw;  // every attempt was a readable refusal: the sheet was not taken
  } catch (const std::exception& e) {
    // The page may have sent the form before the DevTools reply was lost.
    throw MaybeSent("上传出错 (" + std::string(e.what()) + "), " + MAYBE_SENT_HINT);
  }
  const page_call::BackofficeReply reply{resp};
  // The page's own fetch failed: the form may have gone out unanswered.
  if (reply.code() == "-99999" && reply.msg().find("Failed to fetch") != std::string::npos) {
    page_call::check_login(cdp);
    throw MaybeSent("upload code=" + reply.code() + " msg=" + reply.msg() + ", " + MAYBE_SENT_HINT);
  }
  expect_ok(cdp, reply, "upload");
  return _task_id_of(resp, "upload");
}

std::filesystem::path download_url_to(CDPClient& cdp, const std::string& url,
                                      const std::filesystem::path& save_path) {
  std::string lower = url.substr(0, 8);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0)
    throw std::runtime_error("只下载 http/https 地址: " + utf8_prefix(url.substr(0, url.find('?')), 120));
  if (save_path.has_parent_path()) std::filesystem::create_directories(platform::system_path(save_path.parent_path()));
  if (cdp.cancelled.load()) throw CDPCancelled{};
  http::DownloadOptions opts;
  opts.stall_seconds = DOWNLOAD_STALL_TIMEOUT;
  opts.max_bytes = DOWNLOAD_MAX_BYTES();
  opts.refuse_loopback = true;  // the address came from a reply
  opts.loopback_origin = BACKOFFICE_ORIGIN();
  opts.progress = [&cdp](std::uint64_t, std::uint64_t) { return !cdp.cancelled.load(); };
  try {
    http::download(url, save_path, opts);
  } catch (const std::exception&) {
    if (cdp.cancelled.load()) throw CDPCancelled{};
    throw;
  }
  return save_path;
}

}  // namespace api
}  // namespace vantorel
