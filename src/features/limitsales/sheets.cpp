// Discount rows, batches of whole products and the import sheets.
#include <set>
#include <unordered_map>

#include "core/paths.h"
#include "platform/platform.h"
#include "features/limitsales/limitsales.h"
#include "util/errors.h"
#include "util/text_form.h"
#include "xlsx/xlsx.h"

namespace vantorel::limitsales {

namespace fs = std::filesystem;

// The u8 literal makes the path from UTF-8 whatever the system's code page is, which the Chinese
// file name needs on Windows.
fs::path TEMPLATE_DISCOUNT() { return paths::APP_DIR() / "templates" / fs::path(u8"打折_单品直降-打折.xlsx"); }

namespace {

// The price as a number: missing, null, 0 and empty text count as 0; a text
// or other value cannot be compared with 0.
double price_of(const SkuRecord& sku) {
  const Json& p = json_member(sku, "origin_price");
  if (!truthy(p)) return 0;
  if (p.is_boolean()) return 1;
  if (p.is_number()) return p.get<double>();
  throw ValueError("origin_price is not a number: " + text_form(p));
}

}  // namespace

std::vector<DiscountRow> assign_discounts(const std::vector<AvailableProduct>& products, const SkuMap& sku_map,
                                          double hook_discount, double default_discount) {
  std::vector<DiscountRow> rows;
  for (const auto& product : products) {
    auto it = sku_map.find(product.product_id);
    if (it == sku_map.end()) continue;
    std::vector<std::pair<const SkuRecord*, double>> counted;
    for (const auto& sku : it->second) {
      double price = price_of(sku);
      if (price > 0) counted.emplace_back(&sku, price);
    }
    if (counted.empty()) continue;
    double lowest = counted.front().second;
    for (const auto& c : counted) lowest = std::min(lowest, c.second);
    std::vector<DiscountRow> mine;
    bool hooked = false;
    for (const auto& [sku, price] : counted) {
      if (!sku->contains("sku_id")) throw KeyError("'sku_id'");
      bool hook = !hooked && price == lowest;
      hooked = hooked || hook;
      mine.push_back({product.product_id, text_form((*sku)["sku_id"]), hook ? hook_discount : default_discount});
    }
    rows.insert(rows.end(), mine.begin(), mine.end());
  }
  return rows;
}

// Fills batches in order of first appearance and never splits a product. With limits of 2 products
// and 5 SKUs, products of 3, 2 and 1 SKUs give batches of 5 and 1 rows.
std::vector<Batch> chunk_by_spu(const std::vector<DiscountRow>& rows, long long max_spus, long long max_skus) {
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<const DiscountRow*>> by_spu;
  for (const auto& row : rows) {
    auto [it, fresh] = by_spu.try_emplace(row.spu_id);
    if (fresh) order.push_back(row.spu_id);
    it->second.push_back(&row);
  }
  std::vector<Batch> batches;
  Batch current;
  long long spus = 0, skus = 0;
  for (const auto& spu : order) {
    const auto& mine = by_spu[spu];
    auto k = static_cast<long long>(mine.size());
    // The test for an empty batch lets a product with more than max_skus rows through: it gets a
    // batch of its own, over the limit.
    if (!current.empty() && (spus + 1 > max_spus || skus + k > max_skus)) {
      batches.push_back(std::move(current));
      current = {};
      spus = skus = 0;
    }
    for (const auto* r : mine) current.push_back(*r);
    spus += 1;
    skus += k;
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

int spu_count(const std::vector<DiscountRow>& rows) {
  std::set<std::string> seen;
  for (const auto& r : rows) seen.insert(r.spu_id);
  return static_cast<int>(seen.size());
}

void write_excel(const std::vector<DiscountRow>& rows, const fs::path& out_path, long long limit_per_person) {
  platform::copy_file(TEMPLATE_DISCOUNT(), out_path);
  auto wb = xlsx::Workbook::open(out_path);
  xlsx::Sheet& sheet = wb.active();
  int last_col = sheet.max_column();
  for (int c = 1; c <= last_col; ++c) sheet.clear(2, c);
  int r = 2;
  for (const auto& row : rows) {
    sheet.set(r, 1, row.spu_id);
    sheet.set(r, 2, row.sku_id);
    sheet.set(r, 3, row.discount);
    sheet.set(r, 5, limit_per_person);
    ++r;
  }
  wb.save(out_path);
}

}  // namespace vantorel::limitsales
