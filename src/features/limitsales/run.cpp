// The price cut run: window, own tab, four stages, run log.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <map>

#include "features/limitsales/limitsales.h"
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

std::string u8str(const fs::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}
fs::path u8path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

// The value of `key` as stored, or the fallback.
Json setting(const Json& defaults, const char* key, Json fallback) {
  return defaults.is_object() && defaults.contains(key) ? defaults[key] : fallback;
}
double as_number(const Json& v, const char* key) {
  if (v.is_number()) return v.get<double>();
  throw ValueError(std::string(key) + " is not a number: " + text_form(v));
}
long long as_whole(const Json& v, const char* key) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(std::trunc(v.get<double>()));
  throw ValueError(std::string(key) + " is not a whole number: " + text_form(v));
}

std::string pad2(size_t n) {
  std::string s = std::to_string(n);
  return s.size() < 2 ? "0" + s : s;
}

Json results_json(const std::vector<BatchResult>& results) {
  Json arr = Json::array();
  for (const auto& r : results) arr.push_back(r.to_json());
  return arr;
}

// Text mode: the platform's line ends (CR LF on Windows); no final line end.
void write_log(const fs::path& path, const std::vector<BatchResult>& results) {
  std::ofstream out(platform::system_path(path), std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + u8str(path));
  out << dump_pretty(results_json(results));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + u8str(path));
}

bool created(const BatchResult& r) { return r.campaign_id && !is_empty_value(*r.campaign_id); }

struct Window {
  std::string b_str, e_str, title;
  long long b_unix = 0, e_unix = 0;
};

// The closing line of a run whose scans left products out.
void print_gaps(const ScanGaps& gaps) {
  if (gaps.empty()) return;
  std::string parts;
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
  for (size_t i = 0; i < joinable.size(); ++i) pos.emplace(joinable[i].product_id, i);
  std::vector<size_t> reach;  // the last joinable position each batch holds
  for (const auto& b : batches) {
    size_t last = 0;
    for (const auto& row : b) last = std::max(last, pos[row.spu_id]);
    reach.push_back(last);
  }
  for (const auto& id : gaps.lost_products) {
    auto it = pos.find(id);
    if (it == pos.end()) continue;
    size_t k = 0;
    while (k + 1 < reach.size() && reach[k] < it->second) ++k;
    ++lost[k];
  }
  return lost;
}

std::vector<BatchResult> stages(CDPClient& cdp, const Json& defaults, const fs::path& excel_dir,
                                const fs::path& logs_dir, const Window& w, bool dry_run) {
  // Read as stored; each is taken as a number only where it is used, so a
  // value that is none stops the run at that step and not before.
  const Json hook_v = setting(defaults, "hook_discount", 0.9);
  const Json other_v = setting(defaults, "default_discount", 0.95);
  const Json limit_v = setting(defaults, "limit_per_person", 19);
  const Json spus_v = setting(defaults, "spus_per_file", 500);
  const Json skus_v = setting(defaults, "skus_per_file", 10000);

  ScanGaps gaps;
  println("");
  println("[1] 查询可活动商品...");
  auto all = fetch_all_available(cdp, w.b_unix, w.e_unix, &gaps);
  std::vector<AvailableProduct> joinable;
  for (const auto& p : all)
    if (in_campaign_int(p.in_campaign) == 0) joinable.push_back(p);
  println("  in_campaign=0 可加入: " + std::to_string(joinable.size()) + " (跳过 in_campaign=1: " +
          std::to_string(all.size() - joinable.size()) + ")");
  if (joinable.empty()) {
    println("❌ 没可加入的商品 (可能都已在活动中)");
    print_gaps(gaps);
    return {};
  }

  println("");
  println("[2] 查 SKU 详情...");
  std::vector<std::string> ids;
  for (const auto& p : joinable) ids.push_back(p.product_id);
  auto sku_map = fetch_sku_details(cdp, ids, w.b_unix, w.e_unix, SKU_BATCH_SIZE, &gaps);
  auto rows = assign_discounts(joinable, sku_map, as_number(hook_v, "hook_discount"),
                               as_number(other_v, "default_discount"));
  println("  共 " + std::to_string(rows.size()) + " 行 SKU, " + std::to_string(spu_count(rows)) + " SPU");

  const std::string ts = platform::local_time_text(clock().wall(), "%Y%m%d_%H%M%S");
  auto batches =
      chunk_by_spu(rows, as_whole(spus_v, "spus_per_file"), as_whole(skus_v, "skus_per_file"));
  println("");
  println("[3] 生成 Excel (≤" + text_form(spus_v) + " SPU 或 ≤" + text_form(skus_v) + " SKU /批): " +
          std::to_string(batches.size()) + " 批");
  std::vector<std::pair<fs::path, const Batch*>> excel_files;
  for (size_t i = 0; i < batches.size(); ++i) {
    const Batch& batch = batches[i];
    std::string name = "upload_" + ts + "_批" + pad2(i + 1) + "_" + std::to_string(spu_count(batch)) + "SPU_" +
                       std::to_string(batch.size()) + "SKU.xlsx";
    fs::path path = excel_dir / u8path(name);
    write_excel(batch, path, as_whole(limit_v, "limit_per_person"));
    excel_files.emplace_back(path, &batch);
    println("  ✅ " + name);
  }
  if (dry_run) {
    println("");
    println("(dry-run) 只生成 Excel, 不上传");
    print_gaps(gaps);
    return {};
  }

  println("");
  println("[4] 全自动上传 + 创建活动");
  const std::vector<size_t> short_by = lost_per_batch(joinable, batches, gaps);
  std::vector<BatchResult> results;
  const fs::path log_path = logs_dir / ("run_" + ts + ".json");
  // Campaigns already created must not live only in the log box: a stop in
  // this stage still writes the log of the batches done so far.
  auto write_partial = [&] {
    try {
      write_log(log_path, results);
      println("⛔ 上传中断, 已完成 " + std::to_string(results.size()) + " 批, 日志: " + u8str(log_path));
    } catch (const std::exception& ex) {
      println(std::string("  ⚠️ 日志写入失败: ") + ex.what());
    }
  };
  try {
    for (size_t i = 0; i < excel_files.size(); ++i) {
      const auto& [path, batch] = excel_files[i];
      BatchResult r;
      r.batch = static_cast<int>(i + 1);
      r.spu = spu_count(*batch);
      r.sku = static_cast<int>(batch->size());
      const std::string label = "批" + pad2(i + 1);
      auto [campaign_id, message] = upload_and_create(cdp, path, w.title + label, label, w.b_str, w.e_str);
      if (campaign_id && !is_empty_value(*campaign_id)) {
        println("  🎉 " + label + " 成功! campaign_id=" + text_form(*campaign_id) +
                (short_by[i] ? " (⚠️ 少了 " + std::to_string(short_by[i]) + " 个商品: SKU 没拿到, 没进这批)"
                             : std::string()));
        r.campaign_id = *campaign_id;
      } else {
        println("  ❌ " + label + " 失败: " + message);
        r.failed = message;
      }
      results.push_back(std::move(r));
      if (i + 1 < excel_files.size()) sleep_for(BATCH_INTERVAL);
    }
  } catch (const page_call::RunStop& e) {
    // The login or the browser is gone: every later call would fail too.
    write_partial();
    const std::string n = std::to_string(excel_files.size() - results.size());
    if (dynamic_cast<const page_call::LoginGone*>(&e))
      println("⛔ " + std::string(e.what()) + ", 请在这个店铺的浏览器里重新扫码登录, 再报剩下的 " + n + " 批:");
    else
      println("⛔ 浏览器被关掉了, 已停止 (剩下 " + n + " 批没报, 表格都留着):");
    for (size_t i = results.size(); i < excel_files.size(); ++i) println("    " + u8str(excel_files[i].first));
    throw;
  } catch (const std::exception&) {
    write_partial();
    throw;
  } catch (const CDPCancelled&) {
    write_partial();
    throw;
  }

  write_log(log_path, results);
  size_t ok = 0;
  for (const auto& r : results) ok += created(r) ? 1 : 0;
  println("");
  println("成功 " + std::to_string(ok) + "/" + std::to_string(results.size()) + " 批 | 日志: " + u8str(log_path));
  print_gaps(gaps);
  // Uploads with no campaign at all are no success.
  if (ok == 0 && !results.empty())
    throw std::runtime_error("全部 " + std::to_string(results.size()) + " 批都没建成活动 (批01: " +
                             results.front().failed.value_or("") + ")");
  return results;
}

}  // namespace

std::vector<BatchResult> run(CDPClient& cdp, const Json& defaults, const fs::path& run_dir,
                             std::optional<double> hours, bool dry_run, const std::string& shop_key) {
  // Never discount another shop's products, nor write its sheets here.
  page_call::before_backoffice([&] { page_call::ensure_logged_in_shop(cdp, shop_key); });
  Json hours_v = (hours && *hours != 0) ? Json(*hours) : setting(defaults, "hours", 96);

  const fs::path excel_dir = run_dir / "excel";
  const fs::path logs_dir = run_dir / "logs";
  fs::create_directories(platform::system_path(excel_dir));
  fs::create_directories(platform::system_path(logs_dir));

  const double h = as_number(hours_v, "hours");

  const double now = clock().wall();
  Window w;
  w.b_str = platform::local_time_text(now, "%Y-%m-%d %H:%M:%S");
  const double end = now + h * 3600.0;
  w.e_str = platform::local_time_text(end, "%Y-%m-%d %H:%M:%S");
  w.b_unix = static_cast<long long>(std::floor(now));
  w.e_unix = static_cast<long long>(std::floor(end));
  w.title = "限时" + platform::local_time_text(now, "%m%d%H%M");
  println("时间: " + w.b_str + " → " + w.e_str + " (" + text_form(hours_v) + "h) | 活动名前缀: " + w.title);

  println("新开 tab 到创建页...");
  page_call::before_backoffice([&] { page_call::guarded(cdp, [&] { cdp.open_new_tab(INIT_PAGE()); }); });
  sleep_for(TAB_SETTLE_WAIT);

  std::vector<BatchResult> results;
  try {
    results = stages(cdp, defaults, excel_dir, logs_dir, w, dry_run);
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

std::vector<BatchResult> run_with_params(CDPClient& cdp, const Json& defaults, const fs::path& run_dir,
                                         const Json& params, const std::string& shop_key) {
  const Json p = (params.is_object() && !params.empty()) ? params : Json::object();
  Json merged = defaults.is_object() ? defaults : Json::object();
  for (const auto& [k, v] : p.items()) merged[k] = v;
  // A flag that is not there is no order to submit.
  const bool dry_run = (p.contains("dry_run") && !p["dry_run"].is_null()) ? truthy(p["dry_run"]) : true;
  return run(cdp, merged, run_dir, std::nullopt, dry_run, shop_key);
}

}  // namespace vantorel::limitsales
