#include "features/activity_apply/transform.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <unordered_map>

#include "util/console.h"
#include "util/errors.h"
#include "util/text_form.h"
#include "util/utf8.h"
#include "platform/platform.h"

namespace vantorel::transform {

namespace fs = std::filesystem;
using xlsx::Value;

// Rows of a part held in memory before they are compressed.
constexpr int kSealEvery = 8192;

namespace {

// Template rules in order: field key and the lower-case keyword sought in the
// lower-cased header.
const std::vector<std::pair<std::string, std::string>> TEMPLATE_RULES = {
    {"quan", "全资券"},   {"custom_lirun", "自定义让利"}, {"check", "校验价"}, {"suggest", "建议价"},
    {"lirun", "让利"},    {"submit", "提报价"},           {"price", "原价"},   {"limit", "每人限购"},
    {"spu", "商品id"},    {"name", "商品名称"},           {"sku", "skuid"},    {"variant", "规格"},
};
const std::vector<std::string> TEMPLATE_REQUIRED = {"spu", "sku", "submit"};

// Lower case as the Unicode mapping has it, for the scripts a header can hold
// (Latin, Latin-1, Greek, Cyrillic, full-width Latin); CJK has no case.
char32_t lower(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  if (c < 0x80) return c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149 && c != 0x178) {
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_upper) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c == 0x178) return 0xFF;
  if (c == 0x130) return U'i';  // followed by U+0307 in full mapping; the dot is irrelevant here
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  return c;
}

std::string lower_utf8(std::string_view s) {
  auto cps = utf8_decode(s);
  for (auto& c : cps) c = lower(c);
  return utf8_encode(cps);
}

bool is_line_break(char32_t c) {
  return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
         c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The header summary piece: the first line, cut to 24 characters.
std::string brief_piece(const std::string& header) {
  auto cps = utf8_decode(header);
  size_t end = 0;
  while (end < cps.size() && !is_line_break(cps[end])) ++end;
  cps.resize(std::min<size_t>(end, 24));
  return utf8_encode(cps);
}

bool falsy(const Value& v) {
  switch (v.index()) {
    case 0: return true;
    case 1: return std::get<long long>(v) == 0;
    case 2: return std::get<double>(v) == 0.0;
    case 3: return std::get<std::string>(v).empty();
    case 4: return !std::get<bool>(v);
  }
  return true;
}


const Value& at(const std::vector<Value>& row, int idx) {
  static const Value none;
  return (idx >= 0 && static_cast<size_t>(idx) < row.size()) ? row[static_cast<size_t>(idx)] : none;
}

// The column of a source key the transform cannot do without; its absence
// fails at the first row that needs it, like a lookup of a missing key.
int required_col(const SourceColumnMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) throw KeyError("'" + key + "'");
  return it->second;
}

xlsx::Workbook open_template(const fs::path& tpl_path, xlsx::Sheet*& ws) {
  auto wb = xlsx::Workbook::open(tpl_path);
  ws = &detail::_pick_sheet(wb, "报名模");
  return wb;
}

void clear_below_header(xlsx::Sheet& ws) { ws.delete_rows(2, ws.max_row()); }

fs::path part_path(const fs::path& out_path, size_t n) {
  std::string name = platform::path_to_utf8(out_path.stem()) + "_第" + std::to_string(n) + "份" +
                     platform::path_to_utf8(out_path.extension());
  return out_path.parent_path() / platform::path_from_utf8(name);
}

// A filled part is saved on a thread of its own while the next part is
// filled. One save at a time, in part order: the files appear in order and a
// failure of an earlier part is the one reported.
class PartSaver {
 public:
  explicit PartSaver(std::vector<fs::path>& saved) : saved_(saved) {}
  ~PartSaver() {
    if (pending_.valid()) pending_.wait();
  }
  void start(xlsx::Workbook wb, const fs::path& path) {
    wait();
    path_ = path;
    pending_ = std::async(std::launch::async, [w = std::move(wb), p = path]() mutable { w.save(p); });
  }
  // Takes the outcome of a save that has ended, without waiting: a failed
  // save stops the transform at once.
  void check() {
    if (pending_.valid() && pending_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) wait();
  }
  // Waits for the save under way; its error, if any, passes on.
  void wait() {
    if (!pending_.valid()) return;
    pending_.get();
    saved_.push_back(path_);
  }

 private:
  std::vector<fs::path>& saved_;
  std::future<void> pending_;
  fs::path path_;
};

}  // namespace

std::optional<double> read_number(const Value& v) {
  // A value that is not finite (a cell of "1e999") is no number: no sheet
  // could hold it, and no price guard can compare with it.
  if (auto n = xlsx::number_of(v)) return std::isfinite(*n) ? n : std::nullopt;
  auto* s = std::get_if<std::string>(&v);
  if (!s) return std::nullopt;
  // The spaces an input method or a web page leaves around a number are white space too.
  std::string_view t = strip_unicode_space(*s);
  if (t.empty()) return std::nullopt;
  // Only the decimal form: sign, digits, point, exponent.
  size_t i = 0;
  bool neg = false;
  if (t[i] == '+' || t[i] == '-') {
    neg = t[i] == '-';
    ++i;
  }
  size_t digits = 0, j = i;
  while (j < t.size() && std::isdigit(static_cast<unsigned char>(t[j]))) ++j, ++digits;
  if (j < t.size() && t[j] == '.') {
    ++j;
    while (j < t.size() && std::isdigit(static_cast<unsigned char>(t[j]))) ++j, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (j < t.size() && (t[j] == 'e' || t[j] == 'E')) {
    size_t k = j + 1;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
    size_t e0 = k;
    while (k < t.size() && std::isdigit(static_cast<unsigned char>(t[k]))) ++k;
    if (k == e0) return std::nullopt;
    j = k;
  }
  if (j != t.size()) return std::nullopt;
  std::string_view body = t.substr(i);
  double d = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), d);
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero, as the usual float reading does; overflow is no number.
    const size_t e = body.find_first_of("eE");
    if (e == std::string_view::npos || body[e + 1] != '-') return std::nullopt;
    d = 0.0;
  } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return neg ? -d : d;
}

double round2(double x) {
  if (!std::isfinite(x)) return x;
  // The shortest exact decimal rounding of the double itself, ties to even,
  // then the nearest double to that decimal.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 2);
  if (res.ec != std::errc()) return x;
  double d = x;
  std::from_chars(buf, res.ptr, d);
  return d;
}

Json to_json(const TemplateInfo& info) {
  Json col = Json::object();
  for (const auto& [k, v] : info.col) col[k] = v;
  return Json{{"cols", info.cols}, {"col", col}, {"headers", info.headers}};
}

Json to_json(const TransformResult& r) {
  Json out_paths = Json::array();
  for (const auto& p : r.out_paths) out_paths.push_back(platform::path_to_utf8(p));
  return Json{{"total_sku", r.total_sku},
              {"written", r.written},
              {"with_check", r.with_check},
              {"no_check", r.no_check},
              {"skipped_outlier", r.skipped_outlier},
              {"skipped_price_ratio", r.skipped_price_ratio},
              {"skipped_spu_loss", r.skipped_spu_loss},
              {"skipped_spu_no_check", r.skipped_spu_no_check},
              {"spu_count", r.spu_count},
              {"tpl_info", to_json(r.tpl_info)},
              {"out_paths", out_paths},
              {"split_count", r.split_count}};
}

xlsx::Sheet& detail::_pick_sheet(xlsx::Workbook& wb, std::string_view prefix) {
  if (xlsx::Sheet* s = wb.find_by_prefix(prefix)) return *s;
  return wb.first();
}

std::vector<std::string> header_texts(const xlsx::Sheet& ws) {
  std::vector<std::string> out;
  for (const auto& v : ws.header()) out.push_back(falsy(v) ? std::string() : xlsx::text_form(v));
  return out;
}

SourceColumnMap detect_source_cols(const xlsx::Sheet& ws_src) {
  SourceColumnMap m;
  auto headers = header_texts(ws_src);
  for (size_t i = 0; i < headers.size(); ++i) {
    const std::string& h = headers[i];
    const char* key = nullptr;
    if (h == "商品ID") key = "spu";
    else if (h == "商品名称") key = "name";
    else if (h == "SKU ID") key = "sku";
    else if (h == "SKU规格") key = "variant";
    else if (h == "原价") key = "price";
    else if (h == "可报名库存") key = "stock";
    else if (h.find("建议价") != std::string::npos) key = "suggest";
    else if (h.find("校验价") != std::string::npos) key = "check";
    else if (h.find("让利") != std::string::npos) key = "lirun";
    if (key) m[key] = static_cast<int>(i);
  }
  return m;
}

TemplateInfo detect_template_type(const xlsx::Sheet& ws_tpl) {
  TemplateInfo info;
  info.headers = header_texts(ws_tpl);
  std::vector<std::string> lows;
  for (const auto& h : info.headers) lows.push_back(lower_utf8(h));
  std::vector<bool> used(info.headers.size(), false);
  for (const auto& [key, kw] : TEMPLATE_RULES) {
    for (size_t i = 0; i < lows.size(); ++i) {
      if (used[i] || info.headers[i].empty()) continue;
      if (lows[i].find(kw) != std::string::npos) {
        info.col[key] = static_cast<int>(i + 1);
        used[i] = true;
        break;
      }
    }
  }
  std::vector<std::string> missing;
  for (const auto& k : TEMPLATE_REQUIRED)
    if (!info.col.count(k)) missing.push_back(k);
  if (!missing.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < missing.size(); ++i) list += (i ? ", '" : "'") + missing[i] + "'";
    list += "]";
    std::string brief;
    for (size_t i = 0; i < info.headers.size(); ++i) brief += (i ? " | " : "") + brief_piece(info.headers[i]);
    throw ValueError("模板表头认不出必需列 " + list + ", 实际表头: " + brief);
  }
  info.cols = ws_tpl.max_column();
  return info;
}

void detail::_write_row(xlsx::Sheet& ws, int row_num, const SourceColumnMap& src_idx,
                        const TemplateInfo& tpl_info, const ApplyRow& row) {
  const auto& col = tpl_info.col;
  auto src = [&](const std::string& key) -> Value {
    auto it = src_idx.find(key);
    return it == src_idx.end() ? Value{} : at(row.src_row, it->second);
  };
  auto put = [&](const std::string& key, Value value) {
    auto it = col.find(key);
    if (it != col.end() && xlsx::has_value(value)) ws.set(row_num, it->second, std::move(value));
  };
  put("spu", src("spu"));
  put("name", src("name"));
  put("sku", src("sku"));
  put("variant", src("variant"));
  put("check", row.check_val);
  put("price", row.price ? Value(*row.price) : Value{});
  put("submit", row.submit);
  put("limit", row.per_user_limit);
  put("custom_lirun", row.profit_share ? Value(*row.profit_share) : Value{});
  put("quan", std::string(row.coupon_text));
}

TransformOptions transform_options(const RunParams& p) {
  TransformOptions o;
  if (p.price_strategy == "discount") o.discount = p.discount_ratio;
  if (p.skip_outlier) o.outlier_threshold = p.outlier_threshold;
  if (p.skip_below_price_ratio) o.price_ratio_threshold = p.price_ratio_threshold;
  o.split_size = p.split_size;
  o.per_user_limit = p.per_user_limit;
  // Any play type but "reduce" behaves as "direct": no profit share is written.
  if (p.play_type == "reduce") o.profit_share = p.custom_lirun_ratio;
  o.coupon_text = p.accept_full_coupon ? "是" : "否";
  return o;
}

TransformResult transform(const fs::path& src_path, const fs::path& tpl_path, const fs::path& out_path,
                          const RunParams& params, const ProgressCallback& progress) {
  const TransformOptions o = transform_options(params);
  auto report = [&](long long cur, long long total, const std::string& msg) {
    if (progress) progress(cur, total, msg);
  };

  report(0, 0, "读取源文件...");
  auto src_wb = xlsx::Workbook::open(src_path);
  xlsx::Sheet& ws_src = src_wb.sheet("可报名商品");
  SourceColumnMap src_idx = detect_source_cols(ws_src);

  report(0, 0, "读取模板...");
  xlsx::Sheet* ws_tpl = nullptr;
  auto tpl_wb = open_template(tpl_path, ws_tpl);
  TemplateInfo tpl_info = detect_template_type(*ws_tpl);
  clear_below_header(*ws_tpl);

  if (o.profit_share && !tpl_info.col.count("custom_lirun"))
    throw ValueError("这个活动的模板没有「商家自定义让利比例」列, 报不了立减玩法");

  // Group the rows by product, keeping first-seen order. Rows are held as
  // sheet row numbers into the export sheet, which lives for the whole call.
  struct ValueHash {
    size_t operator()(const Value& v) const {
      return std::hash<size_t>()(v.index()) ^ std::visit(
          [](const auto& x) -> size_t {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) return 0;
            else return std::hash<T>()(x);
          },
          v);
    }
  };
  // Product ids group by value, not by kind: 1, 1.0 and true are one product,
  // as are 0, -0.0 and false; numbers are grouped by their double value.
  auto key_of = [](const Value& v) -> Value {
    if (auto* i = std::get_if<long long>(&v)) {
      double d = static_cast<double>(*i);
      if (static_cast<long long>(d) == *i) return d;
    }
    if (auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
    if (auto* d = std::get_if<double>(&v); d && *d == 0.0) return 0.0;
    return v;
  };
  // One pass over the export: each row's product, original price and check
  // price (read as numbers once, used by the median and the guards).
  struct SkuRow {
    int row;
    std::optional<double> price, check;
  };
  std::vector<std::vector<SkuRow>> spu_rows;  // per product, its rows in sheet order
  std::unordered_map<Value, size_t, ValueHash> spu_index;
  const int last_row = ws_src.max_row();
  long long total_sku = 0;
  for (int r = 2; r <= last_row; ++r) {
    const auto& row = ws_src.row(r);
    const Value& spu = at(row, required_col(src_idx, "spu"));
    auto [it, fresh] = spu_index.try_emplace(key_of(spu), spu_rows.size());
    if (fresh) spu_rows.emplace_back();
    // A price that does not read as a number counts as missing: its guard
    // is off and its column stays empty, so one bad cell cannot block the
    // whole application.
    std::optional<double> price = read_number(at(row, required_col(src_idx, "price")));
    std::optional<double> check = read_number(at(row, required_col(src_idx, "check")));
    spu_rows[it->second].push_back({r, price, check});
    ++total_sku;
  }
  spu_index = {};
  const auto n_spu = static_cast<long long>(spu_rows.size());

  std::vector<double> spu_median(spu_rows.size(), 0.0);
  if (o.outlier_threshold) {
    std::vector<double> nums;
    for (size_t p = 0; p < spu_rows.size(); ++p) {
      nums.clear();
      for (const auto& s : spu_rows[p])
        if (s.check) nums.push_back(*s.check);
      if (nums.empty()) continue;
      std::sort(nums.begin(), nums.end());
      size_t m = nums.size();
      spu_median[p] = m % 2 ? nums[m / 2] : (nums[m / 2 - 1] + nums[m / 2]) / 2.0;
    }
  }

  TransformResult res;
  res.total_sku = total_sku;
  res.spu_count = n_spu;
  res.tpl_info = tpl_info;

  // Parts: consecutive slices of split_size products. With no product at all
  // there is still one (header-only) part, so that out_paths always names
  // files that exist.
  std::vector<std::pair<size_t, size_t>> chunks;  // [begin, end) product indices
  if (o.split_size > 0 && n_spu > 0) {
    for (size_t b = 0; b < spu_rows.size(); b += static_cast<size_t>(o.split_size))
      chunks.emplace_back(b, std::min(spu_rows.size(), b + static_cast<size_t>(o.split_size)));
  } else {
    chunks.emplace_back(0, spu_rows.size());
  }
  std::vector<fs::path> paths;
  if (chunks.size() > 1) {
    for (size_t i = 0; i < chunks.size(); ++i) paths.push_back(part_path(out_path, i + 1));
  } else {
    paths.push_back(out_path);
  }
  const long long n_parts = static_cast<long long>(chunks.size());

  struct Ready {
    int row;
    double check, submit;
    std::optional<double> price;
  };
  std::vector<Ready> ready;
  PartSaver saver(res.out_paths);
  try {
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (i > 0) {
        tpl_wb = open_template(tpl_path, ws_tpl);
        clear_below_header(*ws_tpl);
      }
      int out_row = 2;
      int sealed_below = 1;
      const auto [b, e] = chunks[i];
      const long long in_part = static_cast<long long>(e - b);
      for (size_t p = b; p < e; ++p) {
        const long long k = static_cast<long long>(p - b);
        const double median = spu_median[p];
        ready.clear();
        enum { kNone, kNoCheck, kLoss } blocked = kNone;
        for (const auto& [r, price, check] : spu_rows[p]) {
          if (!check) {
            ++res.no_check;
            if (blocked == kNone) blocked = kNoCheck;
            continue;
          }
          if (o.outlier_threshold && median > 0 && *check < median * *o.outlier_threshold) {
            ++res.skipped_outlier;
            if (blocked == kNone) blocked = kLoss;
            continue;
          }
          if (o.price_ratio_threshold && price && *price > 0 && *check < *price * *o.price_ratio_threshold) {
            ++res.skipped_price_ratio;
            if (blocked == kNone) blocked = kLoss;
            continue;
          }
          double submit = o.discount ? round2(*check * *o.discount) : *check;
          ready.push_back({r, *check, submit, price});
        }
        if (blocked == kLoss) {
          ++res.skipped_spu_loss;
        } else if (blocked == kNoCheck) {
          ++res.skipped_spu_no_check;
        } else {
          for (const auto& s : ready) {
            detail::_write_row(*ws_tpl, out_row, src_idx, tpl_info,
                               {ws_src.row(s.row), s.check, s.submit, s.price, o.per_user_limit, o.profit_share,
                                o.coupon_text});
            ++out_row;
            ++res.written;
            ++res.with_check;
          }
          // Rows written are final: compressed now, they leave memory, so
          // that one long part costs no more than many short ones.
          if (out_row - sealed_below >= kSealEvery) {
            ws_tpl->seal_rows_above(out_row);
            sealed_below = out_row;
          }
        }
        if (progress && k % 100 == 0) {
          saver.check();
          report(static_cast<long long>(i) * o.split_size + k + 1, n_spu,
                 "第" + std::to_string(i + 1) + "/" + std::to_string(n_parts) + "份 SPU " + std::to_string(k + 1) +
                     "/" + std::to_string(in_part));
        }
      }
      saver.check();
      report(std::min(static_cast<long long>(i + 1) * o.split_size, n_spu), n_spu,
             "保存第" + std::to_string(i + 1) + "份...");
      const fs::path& target = paths[i];
      if (target.has_parent_path()) fs::create_directories(platform::system_path(target.parent_path()));
      saver.start(std::move(tpl_wb), paths[i]);
    }
    saver.wait();
  } catch (...) {
    saver.wait();  // an earlier part's failure comes first
    throw;
  }
  res.split_count = static_cast<long long>(res.out_paths.size());
  return res;
}

}  // namespace vantorel::transform
