#pragma once
// The batch application's back-office calls. Each request is a page script run
// inside the shop's logged-in back-office page, so it carries the page's
// cookies and request signing; only result files are fetched directly.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/cdp_client.h"
#include "core/page_call.h"
#include "util/json.h"

namespace vantorel {

// One activity of the shop's activity feed.
struct ActivityRecord {
  std::string id;               // never empty, unique within one listing
  std::string kind = "item";    // "item" (apply by sheet) or "shop"
  std::string name;
  std::string scene;
  long long apply_end = 0;      // Unix seconds; 0 when the feed gives none
  bool applied = false;
  bool can_apply = false;
  std::string parent_id = "?";
  std::string parent_name = "(未知父)";
};
// Keys in the order id, kind, name, scene, apply_end, applied, can_apply,
// parent_id, parent_name.
void to_json(Json& j, const ActivityRecord& a);
void from_json(const Json& j, ActivityRecord& a);

namespace api {

// Waits and time-outs in seconds; tests shorten them.
inline double POLL_INTERVAL = 3;
inline double EXPORT_TIMEOUT = 600;
inline double APPLY_TIMEOUT = 1800;
inline double EMPTY_RETRY_WAIT = 2;      // after an empty script result or a body that is not JSON
inline double PROGRESS_SPACING = 5;      // least gap between two record-wait reports
inline double DOWNLOAD_STALL_TIMEOUT = 120;  // a download with no data for this long is aborted

// The back office's activity square page.
std::string ACTIVITY_SQUARE_URL();

// Page-script templates, filled by page_call::fill_script: "%(name)d"
// takes an integer's digits, "%(name)s" a text as a complete JS string literal.
extern const std::string LIST_ACTIVITIES_JS_TPL;    // page, page_size
extern const std::string EXPORT_PRODUCTS_JS_TPL;    // aid
extern const std::string POLL_EXPORT_JS_TPL;        // aid
extern const std::string DOWNLOAD_TEMPLATE_JS_TPL;  // aid
extern const std::string POLL_RECORD_JS_TPL;        // task
extern const std::string UPLOAD_APPLY_JS_TPL;       // b64, fname, aid, source

using Evaluate = page_call::Evaluate;

namespace detail {
// Runs one page script with the retry and risk-control rules and returns the
// parsed response record (any code but the risk-control one). Errors of the
// evaluation itself and CDPCancelled pass through at once. With
// `resend_unread` false an empty or unreadable reply is not sent again (the
// request may have reached the back office): it fails with MaybeSent.
Json _call_with_retry(CDPClient& cdp, const std::string& js, int max_retry = 3, bool parse_json = true,
                      bool await_promise = true, bool resend_unread = true);
// The same rules over any evaluator (js, await_promise) -> script result.
Json _call_with_retry(const Evaluate& evaluate, const std::string& js, int max_retry = 3,
                      bool parse_json = true, bool await_promise = true, bool resend_unread = true);
}  // namespace detail

// A request whose reply could not be read and that was not sent again.
using MaybeSent = page_call::MaybeSent;

// A count as the back office sends it: a number (truncated), or a text holding
// a whole number; 0 for anything else (absent, null, not a number).
long long count_value(const Json& v);

// Activity feed: pages through the feed (10 items a page, up to max_pages)
// and returns the activities sorted by parent, status and deadline.
std::vector<ActivityRecord> list_activities(CDPClient& cdp, int max_pages = 10);

namespace detail {
// The pure steps of the listing, exposed for tests.
// (parent name, parent id as text); both empty when the item names no parent.
std::pair<std::string, std::string> _extract_parent_name(const Json& it);
bool _is_activity_node(const Json& obj);
std::string _get_activity_id(const Json& obj);
std::string _classify_kind(const Json& obj);
void _walk_and_extract(const Json& obj, const std::string& parent_id, const std::string& parent_name,
                       std::vector<ActivityRecord>& out, std::set<std::string>& seen_ids, int depth = 0);
}  // namespace detail
// Everything after paging: parents, walk, stable sort.
std::vector<ActivityRecord> activities_from_feed_items(const std::vector<Json>& items);

// Product export: starts the task and returns its id as the back office gave it.
// An error answer is asked against the login first (page_call::check_login).
Json trigger_export(CDPClient& cdp, const std::string& activity_id);
using ExportProgress = std::function<void(long long cur, long long total)>;
// Polls until the export task is finished; its excel_url (nullopt when none).
// Throws TimeoutError "导出超时 <timeout>s". A reply with an error code is a
// failed poll; the same one page_call::SAME_ERROR_LIMIT times in a row ends
// the wait with its code and message.
std::optional<std::string> wait_export_done(CDPClient& cdp, const std::string& activity_id,
                                            const Json& task_id, double timeout = EXPORT_TIMEOUT,
                                            const ExportProgress& on_progress = {});
// Empty application template: starts the task and returns its id. The
// request always asks for the SKU template (type 2, not the product channel).
// An error answer is asked against the login first, as for the export.
Json trigger_download_template(CDPClient& cdp, const std::string& activity_id);
using ApplyProgress = std::function<void(long long cur, long long total, long long failed)>;
// Polls a task record until apply_status is 2; (excel_url or nullopt, record).
// Throws TimeoutError "任务超时 <timeout>s"; error replies as for the export.
std::pair<std::optional<std::string>, Json> wait_apply_record_done(CDPClient& cdp, const Json& task_id,
                                                                   double timeout = APPLY_TIMEOUT,
                                                                   const ApplyProgress& on_progress = {});
// Uploads one sheet through the page (Base64 in, multipart form out) and
// returns the upload task id. Never sent twice: only the risk-control answer
// is retried; an unreadable reply or a failed evaluation fails with MaybeSent.
Json upload_apply_excel(CDPClient& cdp, const std::filesystem::path& file_path, const std::string& activity_id,
                        const std::string& source = "act_square");
// Plain GET from the program (no page cookies), http/https only, redirects
// followed, no overall limit but a stall limit; stops with CDPCancelled once
// the client is cancelled. The file appears under save_path only complete.
std::filesystem::path download_url_to(CDPClient& cdp, const std::string& url,
                                      const std::filesystem::path& save_path);

namespace detail {
// A success reply's data.task_id; throws naming `call` when there is none.
Json _task_id_of(const Json& resp, const std::string& call);
}  // namespace detail

}  // namespace api
}  // namespace vantorel
