// The price cut run: window, own tab, four stages, run log.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <map>

#include "features/limitsales/limitsales.h"
#include "features/limitsales/params.h"
#include "settings.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/errors.h"
#include "util/text_form.h"
#include "platform/platform.h"

namespace vantorel::limitsales {

namespace fs = std::filesystem;

std::string INIT_PAGE() {
  return BACKOFFICE_ORIGIN() + "/ffa/marketing/tools/limitsales/create?refer=new&from_page=marketing_tool_page_create";
}

// Only the outcome that was set becomes a key: a created batch carries campaign_id and no failed,
// a refused one the reverse.
Json BatchResult::to_json() const {
  Json j = Json::object();
  j["batch"] = batch;
  j["spu"] = spu;
  j["sku"] = sku;
  if (campaign_id) j["campaign_id"] = *campaign_id;
  if (failed) j["failed"] = *failed;
  return j;
}

namespace {

std::string pad2(size_t n) {
  std::string s = std::to_string(n);
  // Pads to at least two digits and never cuts: 7 gives "07", 100 stays "100".
  return s.size() < 2 ? "0" + s : s;
}

Json results_json(const std::vector<BatchResult>& results) {
  Json arr = Json::array();
  for (const auto& r : results) arr.push_back(r.to_json());
  return arr;
}

bool created(const BatchResult& r) { return r.campaign_id && truthy(*r.campaign_id); }

struct Window {
  std::string b_str, e_str, title;
  long long b_unix = 0, e_unix = 0;
};

// The closing line of a run whose scans left products out.
void print_gaps(const ScanGaps& gaps) {
  if (gaps.empty()) return;
  std::string parts;
  // Failed pages and lost SKU products are independent, so either part may stand alone. Pages are
  // counted as pages because the products on them were never seen.
  if (gaps.failed_pages > 0)
    parts = "商品列表 " + std::to_string(gaps.failed_pages) + " 页没查到 (每页最多 " + std::to_string(PAGE_SIZE) +
            " 个商品)";
  if (!gaps.lost_products.empty())
    parts += (parts.empty() ? "" : ", ") + std::string("SKU ") + std::to_string(gaps.skipped_batches) + " 批没拿到 (" +
             std::to_string(gaps.lost_products.size()) + " 个商品)";
  println("⚠️ 有商品没进表: " + parts);
}

// How many lost products belong with each batch: each goes to the first batch
// that reaches past its place in the joinable list (the last batch else), so
// that batch's success line says it is short.
std::vector<size_t> lost_per_batch(const std::vector<AvailableProduct>& joinable, const std::vector<Batch>& batches,
                                   const ScanGaps& gaps) {
  std::vector<size_t> lost(batches.size(), 0);
  if (batches.empty()) return lost;
  std::map<std::string, size_t> pos;
  // emplace keeps the first position if an id should occur twice.
  for (size_t i = 0; i < joinable.size(); ++i) pos.emplace(joinable[i].product_id, i);
  std::vector<size_t> reach;  // the last joinable position each batch holds
  for (const auto& b : batches) {
    size_t last = 0;
    // The rows were built from the joinable products, so each spu_id is already in pos and the
    // lookup adds nothing.
    for (const auto& row : b) last = std::max(last, pos[row.spu_id]);
    reach.push_back(last);
  }
  // With batches reaching positions 1 and 4, a product lost at position 0 counts for the first
  // batch, one at 3 for the second, and one at 6 also for the second, where the search stops. This
  // relies on batches keeping the order of the joinable list, so that reach rises.
  for (const auto& id : gaps.lost_products) {
    auto it = pos.find(id);
    if (it == pos.end()) continue;
    size_t k = 0;
    while (k + 1 < reach.size() && reach[k] < it->second) ++k;
    ++lost[k];
  }
  return lost;
}

// One run's state: where it writes, its window, and what each stage hands
// to the next.
struct RunState {
  RunState(CDPClient& c, const LimitsalesParams& p, fs::path excel, fs::path logs, Window window)
      : cdp(c), params(p), excel_dir(std::move(excel)), logs_dir(std::move(logs)), w(std::move(window)) {}
  CDPClient& cdp;
  const LimitsalesParams& params;
  fs::path excel_dir, logs_dir;
  Window w;
  ScanGaps gaps;
  std::vector<AvailableProduct> joinable;
  std::vector<DiscountRow> rows;
  std::string ts;  // the stamp of the sheets and the log
  std::vector<Batch> batches;
  std::vector<fs::path> sheets;  // one per batch
  std::vector<BatchResult> results;
  std::optional<Json> in_flight;  // the draft of the batch after the results, once uploaded
};

// The batch a stopped run was uploading: the back office holds its draft.
struct StoppedBatch {
  int batch = 0, spu = 0, sku = 0;
  fs::path sheet;
  Json draft_record_id;
  std::string stopped;  // why the run stopped
  Json to_json() const {
    Json j = Json::object();
    j["batch"] = batch;
    j["spu"] = spu;
    j["sku"] = sku;
    j["sheet"] = platform::path_to_utf8(sheet);
    j["draft_record_id"] = draft_record_id;
    j["stopped"] = stopped;
    return j;
  }
};

// The run log: the results of the batches done, as a JSON array; a stopped
// run's log ends with the batch it was uploading.
struct RunLog {
  fs::path path;
  std::vector<BatchResult> results;
  std::optional<StoppedBatch> stopped_batch;
  Json to_json() const {
    Json arr = results_json(results);
    if (stopped_batch) arr.push_back(stopped_batch->to_json());
    return arr;
  }
  // Text mode: the system's line ends (CR LF on Windows); no final line end.
  void write() const {
    std::ofstream out(platform::system_path(path), std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + platform::path_to_utf8(path));
    out << dump_pretty(to_json());
    out.close();
    if (!out) throw std::runtime_error("cannot write " + platform::path_to_utf8(path));
  }
};

RunLog run_log(const RunState& s) { return {s.logs_dir / ("run_" + s.ts + ".json"), s.results, std::nullopt}; }

// Stage [1]: the products that may join; false when none can.
bool scan_products(RunState& s) {
  println("");
  println("[1] 查询可活动商品...");
  auto all = fetch_all_available(s.cdp, s.w.b_unix, s.w.e_unix, &s.gaps);
  for (const auto& p : all)
    if (in_campaign_int(p.in_campaign) == 0) s.joinable.push_back(p);
  println("  in_campaign=0 可加入: " + std::to_string(s.joinable.size()) + " (跳过 in_campaign=1: " +
          std::to_string(all.size() - s.joinable.size()) + ")");
  if (!s.joinable.empty()) return true;
  println("❌ 没可加入的商品 (可能都已在活动中)");
  print_gaps(s.gaps);
  return false;
}

// Stage [2]: their SKUs, and a discount for each.
void scan_skus(RunState& s) {
  println("");
  println("[2] 查 SKU 详情...");
  std::vector<std::string> ids;
  for (const auto& p : s.joinable) ids.push_back(p.product_id);
  auto sku_map = fetch_sku_details(s.cdp, ids, s.w.b_unix, s.w.e_unix, SKU_BATCH_SIZE, &s.gaps);
  s.rows = assign_discounts(s.joinable, sku_map, s.params.hook_discount, s.params.default_discount);
  println("  共 " + std::to_string(s.rows.size()) + " 行 SKU, " + std::to_string(spu_count(s.rows)) + " SPU");
}

// Stage [3]: the batches and one sheet each.
void write_sheets(RunState& s) {
  s.ts = platform::local_time_text(clock().wall(), "%Y%m%d_%H%M%S");
  s.batches = chunk_by_spu(s.rows, s.params.spus_per_file.whole(), s.params.skus_per_file.whole());
  println("");
  println("[3] 生成 Excel (≤" + s.params.spus_per_file.text() + " SPU 或 ≤" + s.params.skus_per_file.text() +
          " SKU /批): " + std::to_string(s.batches.size()) + " 批");
  for (size_t i = 0; i < s.batches.size(); ++i) {
    const Batch& batch = s.batches[i];
    std::string name = "upload_" + s.ts + "_批" + pad2(i + 1) + "_" + std::to_string(spu_count(batch)) + "SPU_" +
                       std::to_string(batch.size()) + "SKU.xlsx";
    fs::path path = s.excel_dir / platform::path_from_utf8(name);
    write_excel(batch, path, s.params.limit_per_person);
    s.sheets.push_back(path);
    println("  ✅ " + name);
  }
}

// Campaigns already created must not live only in the log box: a stop in
// the uploads still writes the log of the batches done so far, and of the
// draft left by the batch under way.
void write_stopped_log(const RunState& s, const std::string& why) {
  RunLog log = run_log(s);
  if (s.in_flight) {
    const size_t i = s.results.size();
    log.stopped_batch = StoppedBatch{static_cast<int>(i + 1), spu_count(s.batches[i]),
                                     static_cast<int>(s.batches[i].size()), s.sheets[i], *s.in_flight, why};
  }
  try {
    log.write();
    println("⛔ 上传中断, 已完成 " + std::to_string(s.results.size()) +
            " 批, 日志: " + platform::path_to_utf8(log.path));
  } catch (const std::exception& ex) {
    println(std::string("  ⚠️ 日志写入失败: ") + ex.what());
  }
}

// The lines of a run stopped because the login or the browser is gone, with
// the sheets still to be sent.
void print_run_stop(const RunState& s, const page_call::RunStop& e) {
  const std::string n = std::to_string(s.sheets.size() - s.results.size());
  if (dynamic_cast<const page_call::LoginGone*>(&e))
    println("⛔ " + std::string(e.what()) + ", 请在这个店铺的浏览器里重新扫码登录, 再报剩下的 " + n + " 批:");
  else
    println("⛔ 浏览器被关掉了, 已停止 (剩下 " + n + " 批没报, 表格都留着):");
  for (size_t i = s.results.size(); i < s.sheets.size(); ++i) println("    " + platform::path_to_utf8(s.sheets[i]));
}

// One batch: upload, parse wait, create; its result line.
BatchResult upload_batch(RunState& s, size_t i, const std::vector<size_t>& short_by) {
  const Batch& batch = s.batches[i];
  BatchResult r;
  r.batch = static_cast<int>(i + 1);
  r.spu = spu_count(batch);
  r.sku = static_cast<int>(batch.size());
  const std::string label = "批" + pad2(i + 1);
  s.in_flight.reset();
  auto [campaign_id, message] = upload_and_create(s.cdp, s.sheets[i], s.w.title + label, label, s.w.b_str, s.w.e_str,
                                                  [&s](const Json& draft) { s.in_flight = draft; });
  s.in_flight.reset();
  if (campaign_id && truthy(*campaign_id)) {
    println("  🎉 " + label + " 成功! campaign_id=" + text_form(*campaign_id) +
            (short_by[i] ? " (⚠️ 少了 " + std::to_string(short_by[i]) + " 个商品: SKU 没拿到, 没进这批)"
                         : std::string()));
    r.campaign_id = *campaign_id;
  } else {
    println("  ❌ " + label + " 失败: " + message);
    r.failed = message;
  }
  return r;
}

// Stage [4]: every sheet uploaded and made a campaign, one after the other.
void upload_batches(RunState& s) {
  println("");
  println("[4] 全自动上传 + 创建活动");
  const std::vector<size_t> short_by = lost_per_batch(s.joinable, s.batches, s.gaps);
  try {
    for (size_t i = 0; i < s.sheets.size(); ++i) {
      s.results.push_back(upload_batch(s, i, short_by));
      if (i + 1 < s.sheets.size()) sleep_for(BATCH_INTERVAL);
    }
  } catch (const page_call::RunStop& e) {
    // The login or the browser is gone: every later call would fail too.
    write_stopped_log(s, e.what());
    print_run_stop(s, e);
    throw;
  } catch (const std::exception& e) {
    write_stopped_log(s, e.what());
    throw;
  } catch (const CDPCancelled&) {
    write_stopped_log(s, "已取消");
    throw;
  }
}

// The log and the summary of a run that went through every batch.
void finish(const RunState& s) {
  const RunLog log = run_log(s);
  log.write();
  size_t ok = 0;
  for (const auto& r : s.results) ok += created(r) ? 1 : 0;
  println("");
  println("成功 " + std::to_string(ok) + "/" + std::to_string(s.results.size()) +
          " 批 | 日志: " + platform::path_to_utf8(log.path));
  print_gaps(s.gaps);
  // Uploads with no campaign at all are no success.
  if (ok == 0 && !s.results.empty())
    throw std::runtime_error("全部 " + std::to_string(s.results.size()) + " 批都没建成活动 (批01: " +
                             s.results.front().failed.value_or("") + ")");
}

// Stages [1] to [3]: false when nothing can join. A stop there comes before
// any sheet went up; its line says what to do.
bool prepare_sheets(RunState& s) {
  try {
    if (!scan_products(s)) return false;
    scan_skus(s);
    write_sheets(s);
  } catch (const page_call::LoginGone& e) {
    println(page_call::login_stop_line(e));
    throw;
  } catch (const page_call::BrowserGone&) {
    println("⛔ 浏览器被关掉了, 已停止 (还没上传, 没报名任何商品)");
    throw;
  }
  return true;
}

std::vector<BatchResult> stages(RunState& s) {
  if (!prepare_sheets(s)) return {};
  if (s.params.dry_run) {
    println("");
    println("(dry-run) 只生成 Excel, 不上传");
    print_gaps(s.gaps);
    return {};
  }
  upload_batches(s);
  finish(s);
  return s.results;
}

// The run proper. The record is read once its folders exist; `hours` (given
// and not zero) and `dry_run` (given) win over the record's own.
std::vector<BatchResult> run_record(CDPClient& cdp, const Json& record, const fs::path& run_dir,
                                    std::optional<double> hours, std::optional<bool> dry_run,
                                    const std::string& shop_key) {
  // Never discount another shop's products, nor write its sheets here.
  page_call::before_backoffice([&] { page_call::ensure_logged_in_shop(cdp, shop_key); });

  const fs::path excel_dir = run_dir / "excel";
  const fs::path logs_dir = run_dir / "logs";
  fs::create_directories(platform::system_path(excel_dir));
  fs::create_directories(platform::system_path(logs_dir));

  LimitsalesParams params = record.get<LimitsalesParams>();
  if (hours && *hours != 0) params.hours = Number{*hours};
  if (dry_run) params.dry_run = *dry_run;

  const double now = clock().wall();
  Window w;
  w.b_str = platform::local_time_text(now, "%Y-%m-%d %H:%M:%S");
  const double end = now + params.hours.real() * 3600.0;
  w.e_str = platform::local_time_text(end, "%Y-%m-%d %H:%M:%S");
  w.b_unix = static_cast<long long>(std::floor(now));
  w.e_unix = static_cast<long long>(std::floor(end));
  w.title = "限时" + platform::local_time_text(now, "%m%d%H%M");
  println("时间: " + w.b_str + " → " + w.e_str + " (" + params.hours.text() + "h) | 活动名前缀: " + w.title);

  println("新开 tab 到创建页...");
  page_call::before_backoffice([&] { page_call::guarded(cdp, [&] { cdp.open_new_tab(INIT_PAGE()); }); });
  sleep_for(TAB_SETTLE_WAIT);

  std::vector<BatchResult> results;
  try {
    RunState state{cdp, params, excel_dir, logs_dir, w};
    results = stages(state);
  } catch (const page_call::BrowserGone&) {
    throw;  // no tab left to close
  } catch (const std::exception&) {
    cdp.close_current_tab();
    throw;
  } catch (const CDPCancelled&) {
    cdp.close_current_tab();
    throw;
  }
  cdp.close_current_tab();
  return results;
}

}  // namespace

std::vector<BatchResult> run(CDPClient& cdp, const Json& defaults, const fs::path& run_dir,
                             std::optional<double> hours, bool dry_run, const std::string& shop_key) {
  return run_record(cdp, defaults, run_dir, hours, dry_run, shop_key);
}

std::vector<BatchResult> run_with_params(CDPClient& cdp, const Json& defaults, const fs::path& run_dir,
                                         const Json& params, const std::string& shop_key) {
  const Json p = (params.is_object() && !params.empty()) ? params : Json::object();
  Json merged = defaults.is_object() ? defaults : Json::object();
  // The flag is the dialog's alone: one it did not set is no order to submit.
  merged.erase("dry_run");
  for (const auto& [k, v] : p.items()) merged[k] = v;
  return run_record(cdp, merged, run_dir, std::nullopt, std::nullopt, shop_key);
}

}  // namespace vantorel::limitsales
