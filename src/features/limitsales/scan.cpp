// Stages [1] and [2]: the products that may join a campaign in the window,
// and their SKUs. Both ride out a slow or throttled back office: a failed page
// or batch is reported and the scan goes on.
#include <algorithm>
#include <set>

#include "features/limitsales/limitsales.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/errors.h"
#include "util/text_form.h"

namespace vantorel::limitsales {

namespace {

using page_call::BackofficeReply;

// These codes earn a growing wait in the page scan. The SKU scan has no such step: a batch
// answered with one of them is skipped at once.
bool is_busy_code(const std::string& code) { return code == "520020009" || code == "520040000"; }

// How a product page is asked: a failed evaluation or an unreadable reply
// waits PAGE_RETRY_WAIT, risk control RISK_CONTROL_WAIT, a busy server
// BUSY_WAIT_STEP times the attempt on all attempts but the last.
page_call::RetryPolicy page_policy(const std::string& p) {
  page_call::RetryPolicy r;
  r.attempts = PAGE_ATTEMPTS;
  r.unreadable_wait = PAGE_RETRY_WAIT;
  r.on_empty = [p](int) { println("  ⚠️ page " + p + " parse fail"); };
  r.on_unreadable = [p](int, const std::string&) { println("  ⚠️ page " + p + " parse fail"); };
  r.on_error = [p](const std::exception& ex, int n) -> std::optional<double> {
    println("  ❌ page " + p + " attempt " + std::to_string(n) + " exc: " + ex.what());
    return PAGE_RETRY_WAIT;
  };
  r.ask_again = [p](const BackofficeReply& reply, int n) -> std::optional<double> {
    const std::string a = std::to_string(n);
    if (reply.risk_control()) {
      println("  ⚠️ page " + p + ": 风控, 等 30s 重试 (attempt " + a + ")");
      return page_call::RISK_CONTROL_WAIT;
    }
    if (!is_busy_code(reply.code()) || n >= PAGE_ATTEMPTS) return std::nullopt;
    const double wait = BUSY_WAIT_STEP * n;
    println("  ⚠️ page " + p + ": 服务端错误 " + reply.code() + ", 等 " +
            std::to_string(static_cast<long long>(wait)) + "s 重试 (attempt " + a + ")");
    return wait;
  };
  return r;
}

enum class Page { Failed, More, Last };

// One page of products into `result` (a product seen before is left out).
Page read_page(CDPClient& cdp, const std::string& js, const std::string& p, std::set<std::string>& seen,
               std::vector<AvailableProduct>& result) {
  BackofficeReply reply;
  try {
    reply.raw = page_call::call_with_retry(page_call::evaluator(cdp), js, page_policy(p));
  } catch (const page_call::Exhausted&) {
    return Page::Failed;
  }
  if (reply.code() != "0") {
    page_call::check_login(cdp);
    println("  ❌ page " + p + " code=" + reply.code() + " msg=" + reply.msg() + " (放弃此页继续下一页)");
    return Page::Failed;
  }
  Json data = reply.data();
  if (!truthy(data)) return Page::Last;
  if (!data.is_array())
    throw ValueError("query_available_product: data is not a list: " + text_form(data).substr(0, 200));
  size_t kept = 0;
  for (const auto& rec : data) {
    if (!rec.is_object()) throw ValueError("query_available_product: a product is not a record");
    AvailableProduct prod;
    prod.product_id = text_form(json_member(rec, "product_id"));
    prod.name = rec.contains("name") ? text_form(rec["name"]) : "";
    prod.in_campaign = rec.contains("in_campaign") ? rec["in_campaign"] : Json(0);
    if (!seen.insert(prod.product_id).second) continue;
    result.push_back(std::move(prod));
    ++kept;
  }
  // The page's count is what it added, so that the counts add up to the total.
  const size_t repeated = data.size() - kept;
  println("  page " + p + ": " + std::to_string(kept) + " (累计 " + std::to_string(result.size()) +
          (repeated ? ", 另有 " + std::to_string(repeated) + " 个重复已跳过" : std::string()) + ")");
  return data.size() < static_cast<size_t>(LAST_PAGE_BELOW) ? Page::Last : Page::More;
}

// What a SKU batch's reply that could not be read showed.
std::string unreadable(const std::optional<std::string>& body) {
  return body ? "回复读不出: " + utf8_prefix(*body, 200) : std::string("回复读不出");
}

}  // namespace

std::vector<AvailableProduct> fetch_all_available(CDPClient& cdp, long long b_unix, long long e_unix,
                                                  ScanGaps* gaps) {
  std::vector<AvailableProduct> result;
  // The back office's paging can shift while we walk it; a product seen again
  // would put its SKUs twice into the sheets.
  std::set<std::string> seen;
  int page = 1;
  int fails = 0;
  while (page < MAX_PAGE) {
    const std::string p = std::to_string(page);
    const Page got = read_page(cdp, query_available_js(b_unix, e_unix, page), p, seen, result);
    if (got == Page::Failed) {
      ++fails;
      if (gaps) ++gaps->failed_pages;
      println("  page " + p + ": 重试 3 次全失败, 跳到下一页 (连续失败 " + std::to_string(fails) + "/" +
              std::to_string(MAX_CONSECUTIVE_FAIL_PAGES) + ")");
      if (fails >= MAX_CONSECUTIVE_FAIL_PAGES) {
        println("");
        println("  ❌ 已连续 " + std::to_string(fails) + " 页失败, 服务端疑似异常, 终止扫描");
        println("     已拿到的 " + std::to_string(result.size()) + " 个商品仍会继续处理");
        return result;
      }
    } else {
      fails = 0;
    }
    page = got == Page::Last ? 9999 : page + 1;
    sleep_for(PAGE_PAUSE);
  }
  return result;
}

SkuMap fetch_sku_details(CDPClient& cdp, const std::vector<std::string>& product_ids, long long b_unix,
                         long long e_unix, int batch_size, ScanGaps* gaps) {
  if (batch_size <= 0) throw ValueError("batch_size must be positive");
  SkuMap sku_map;
  std::vector<std::string> skipped;  // ids of the batches that brought nothing
  const size_t n = product_ids.size();
  const auto step = static_cast<size_t>(batch_size);
  for (size_t off = 0; off < n; off += step) {
    size_t end = std::min(off + step, n);
    std::vector<std::string> slice(product_ids.begin() + static_cast<std::ptrdiff_t>(off),
                                   product_ids.begin() + static_cast<std::ptrdiff_t>(end));
    const std::string range = std::to_string(off + 1) + "-" + std::to_string(end) + "/" + std::to_string(n);
    // Up to a thousand products would vanish from the sheets without a word.
    auto skip = [&](const std::string& why) {
      println("  ❌ SKU " + range + " 这批跳过 (" + std::to_string(slice.size()) + " 个商品没拿到 SKU): " + why);
      skipped.insert(skipped.end(), slice.begin(), slice.end());
      if (gaps) ++gaps->skipped_batches;
    };
    // Risk control is asked again once; an unreadable reply is not.
    bool repeated = false;
    page_call::RetryPolicy policy;
    policy.attempts = 2;
    policy.resend_unread = false;
    policy.ask_again = [&repeated](const BackofficeReply& reply, int attempt) -> std::optional<double> {
      if (attempt > 1 || !reply.risk_control()) return std::nullopt;
      println("  ⚠️ 风控, 等 30s 重试该批");
      repeated = true;
      return page_call::RISK_CONTROL_WAIT;
    };
    BackofficeReply reply;
    try {
      reply.raw = page_call::call_with_retry(page_call::evaluator(cdp), query_sku_js(slice, b_unix, e_unix), policy);
    } catch (const page_call::RunStop&) {
      throw;
    } catch (const page_call::NotARecord&) {
      throw;
    } catch (const page_call::MaybeSent& e) {
      skip(unreadable(e.body));
      continue;
    } catch (const std::exception& ex) {
      if (repeated) {
        skip(std::string("风控重试出错: ") + ex.what());
      } else {
        println(std::string("  ❌ batch_query_sku exc: ") + ex.what());
        skip("请求出错");
      }
      continue;
    }
    if (reply.code() != "0") {
      page_call::check_login(cdp);
      skip("code=" + reply.code() + " msg=" + reply.msg());
      continue;
    }
    if (reply.raw.contains("data")) {
      const Json& data = reply.raw["data"];
      if (!data.is_array()) throw ValueError("batch_query_sku_list: data is not a list");
      for (const auto& rec : data) {
        if (!rec.is_object()) throw ValueError("batch_query_sku_list: a product is not a record");
        std::vector<SkuRecord> skus;
        if (rec.contains("sku_list")) {
          if (!rec["sku_list"].is_array()) throw ValueError("batch_query_sku_list: sku_list is not a list");
          skus.assign(rec["sku_list"].begin(), rec["sku_list"].end());
        }
        sku_map[text_form(json_member(rec, "product_id"))] = std::move(skus);
      }
    }
    size_t total = 0;
    for (const auto& [id, skus] : sku_map) total += skus.size();
    println("  SKU " + range + ", 累计 " + std::to_string(total));
    sleep_for(SKU_BATCH_PAUSE);
  }
  // A product another reply brought after all is not lost.
  if (gaps)
    for (const auto& id : skipped)
      if (!sku_map.count(id)) gaps->lost_products.push_back(id);
  return sku_map;
}

}  // namespace vantorel::limitsales
