#pragma once
// The limited-time single-product price cut ("单品直降", the back office's
// limited-time sale, activity type 26): page requests made inside a
// back-office tab of its own, the product and SKU scan, discount rows,
// import sheets in batches, upload and campaign creation, and the run that
// drives the four stages. Everything runs on the shop's task thread.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cdp_client.h"
#include "core/page_call.h"
#include "util/json.h"

namespace vantorel::limitsales {

// ---- settings ----

// The back office's page for creating a limited-time sale; the run's tab.
std::string INIT_PAGE();
// The import template, APP_DIR / "templates" / "打折_单品直降-打折.xlsx".
std::filesystem::path TEMPLATE_DISCOUNT();

// Waits in seconds and limits; tests shorten them, the product keeps these.
inline double MAX_PARSE_WAIT = 300;  // longest wait for an upload to be parsed
inline double POLL_INTERVAL = 3;     // before each parse-status query
inline double BATCH_INTERVAL = 5;    // between two batch uploads
inline int MAX_CONSECUTIVE_FAIL_PAGES = 3;
inline double TAB_SETTLE_WAIT = 6;   // for the create page after opening the tab
inline double PAGE_RETRY_WAIT = 5;   // failed evaluation / unreadable page
inline double BUSY_WAIT_STEP = 10;   // times the attempt number
inline double PAGE_PAUSE = 0.8;
inline double SKU_BATCH_PAUSE = 0.6;
inline double UPLOAD_BUSY_WAIT = 60;  // earlier upload still being parsed
inline int UPLOAD_ATTEMPTS = 60;
inline int MAX_PAGE = 300;  // pages stay below this
inline int PAGE_ATTEMPTS = 4;
inline int LAST_PAGE_BELOW = 100;  // a page with fewer products is the last
inline int SKU_BATCH_SIZE = 1000;
inline constexpr int PAGE_SIZE = 200;  // products a page asks for

// ---- request scripts ----
// Filled by page_call::fill_script: `b`, `e`, `draft`, `b64`, `fname`,
// `activity_name`, `start_time`, `end_time` as string literals ("%(name)s"),
// `p` as a number ("%(p)d"), `products` as a JSON array ("%(products)j").
extern const char* const QUERY_AVAILABLE_JS_TPL;
extern const char* const QUERY_SKU_JS_TPL;
extern const char* const UPLOAD_EXCEL_JS_TPL;
extern const char* const QUERY_EXCEL_INFO_JS_TPL;
extern const char* const CREATE_ACTIVITY_JS_TPL;

// The scripts, with every value put in through a JSON writer.
std::string query_available_js(long long b_unix, long long e_unix, int page);
std::string query_sku_js(const std::vector<std::string>& product_ids, long long b_unix, long long e_unix);
std::string upload_excel_js(const std::string& b64, const std::string& fname, const std::string& activity_name,
                            const std::string& start_time, const std::string& end_time);
std::string query_excel_info_js(const Json& draft);
std::string create_activity_js(const Json& draft);


// ---- replies ----

// What every request script resolves to, and the back office's record read
// from its body (page_call::read_reply).
using PageReply = page_call::PageReply;
using BackofficeReply = page_call::BackofficeReply;
using page_call::parse_json_exact;
using page_call::read_reply;


// ---- records ----

struct AvailableProduct {
  std::string product_id;
  std::string name;
  Json in_campaign = 0;  // as the back office sent it; 0 when absent
};

using SkuRecord = Json;  // kept whole; `sku_id` and `origin_price` are read
using SkuMap = std::map<std::string, std::vector<SkuRecord>>;

struct DiscountRow {
  std::string spu_id;
  std::string sku_id;
  double discount = 0;
  bool operator==(const DiscountRow&) const = default;
};
using Batch = std::vector<DiscountRow>;

struct BatchResult {
  int batch = 0;
  int spu = 0;
  int sku = 0;
  std::optional<Json> campaign_id;   // a created campaign
  std::optional<std::string> failed;  // or the failure text
  Json to_json() const;
};

// A pair of campaign id (or nothing) and a message text.
using CreateResult = std::pair<std::optional<Json>, std::string>;

// What the scans could not bring in, so that a run never reports a clean
// success over products it silently dropped.
struct ScanGaps {
  int failed_pages = 0;                    // product pages given up (their products unknown)
  int skipped_batches = 0;                 // SKU batches refused or failed
  std::vector<std::string> lost_products;  // their products left without SKUs, in request order
  bool empty() const { return failed_pages == 0 && lost_products.empty(); }
};

// ---- stages ----

// Pages through the products that may join a campaign in [b_unix, e_unix].
// A product listed again on a later page is kept once, as first seen.
// Failed pages are counted into `gaps` when given.
std::vector<AvailableProduct> fetch_all_available(CDPClient& cdp, long long b_unix, long long e_unix,
                                                  ScanGaps* gaps = nullptr);
// The SKU lists of the products, `batch_size` ids per request. A batch that
// fails or is refused is reported and skipped; its products go into `gaps`.
SkuMap fetch_sku_details(CDPClient& cdp, const std::vector<std::string>& product_ids, long long b_unix,
                         long long e_unix, int batch_size = SKU_BATCH_SIZE, ScanGaps* gaps = nullptr);

// One row per SKU with a positive price; each product's first cheapest SKU
// gets `hook_discount`, the others `default_discount`. Throws ValueError for
// a price that is not a number, KeyError for a counted SKU without sku_id.
std::vector<DiscountRow> assign_discounts(const std::vector<AvailableProduct>& products, const SkuMap& sku_map,
                                          double hook_discount, double default_discount);
// Batches of whole products, at most `max_spus` products and `max_skus` rows
// each (a larger product forms a batch of its own), products in first-seen order.
std::vector<Batch> chunk_by_spu(const std::vector<DiscountRow>& rows, long long max_spus, long long max_skus);
// Copies the template to `out_path` and writes the rows into its active
// sheet from row 2 (row 2's sample emptied first).
void write_excel(const std::vector<DiscountRow>& rows, const std::filesystem::path& out_path,
                 long long limit_per_person);

// Uploads one sheet, waits for its parsing and creates the campaign.
// Failures of the back-office calls come back as the text; CDPCancelled passes.
// `on_uploaded` gets the draft id once the back office holds the upload.
CreateResult upload_and_create(CDPClient& cdp, const std::filesystem::path& xlsx_path,
                               const std::string& activity_name, const std::string& label,
                               const std::string& begin_str, const std::string& end_str,
                               const std::function<void(const Json& draft)>& on_uploaded = {});

// The whole price cut in a tab of its own. Returns the batch results (empty
// on a dry run and when nothing can join). The run log is written once
// stage [4] has begun, also when an error or a cancel stops it there; it then
// also names the batch that was uploaded and not yet created (its sheet and
// draft id).
// With `shop_key` given, a browser logged into another shop stops the run
// (shop_identity::ShopMismatch) before any back-office call. `defaults` is
// read once, as a LimitsalesParams (params.h), when the run's folders exist;
// `hours` (given and not zero) and `dry_run` win over its own.
std::vector<BatchResult> run(CDPClient& cdp, const Json& defaults, const std::filesystem::path& run_dir,
                             std::optional<double> hours = std::nullopt, bool dry_run = false,
                             const std::string& shop_key = "");
// The run adapter's work: `params` (the dialog's record; nothing or {} for
// none) laid over a copy of `defaults`. Only a `dry_run` that is set and
// false submits: absent or null means sheets only.
std::vector<BatchResult> run_with_params(CDPClient& cdp, const Json& defaults, const std::filesystem::path& run_dir,
                                         const Json& params, const std::string& shop_key = "");

// The distinct spu_id values of the rows.
int spu_count(const std::vector<DiscountRow>& rows);
// An in_campaign value as a whole number: a flag is 1 or 0, a number is
// truncated toward zero, a text must hold a decimal integer (white space and
// a sign allowed around it); ValueError for anything else.
long long in_campaign_int(const Json& value);

}  // namespace vantorel::limitsales
