#pragma once
// The application sheet transform: the platform's product export and the
// activity's empty application template become the filled application
// sheet, split into parts by product count. Plain functions: no browser, no
// state between calls.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"
#include "xlsx/xlsx.h"

namespace vantorel::transform {

// (current count, total, message); its result is ignored.
using ProgressCallback = std::function<void(long long cur, long long total, const std::string& msg)>;

// Source field key -> 0-based column index into an export row.
using SourceColumnMap = std::map<std::string, int>;

// The template's recognised columns.
struct TemplateInfo {
  int cols = 0;                        // used column count of the template sheet
  std::map<std::string, int> col;      // template field key -> 1-based column
  std::vector<std::string> headers;    // header of every column 1..cols, as read
};
Json to_json(const TemplateInfo& info);

struct TransformResult {
  long long total_sku = 0;
  long long written = 0;
  long long with_check = 0;
  long long no_check = 0;
  long long skipped_outlier = 0;
  long long skipped_price_ratio = 0;
  long long skipped_spu_loss = 0;
  long long skipped_spu_no_check = 0;
  long long spu_count = 0;
  TemplateInfo tpl_info;
  std::vector<std::string> out_paths;  // every part file written, in part order
  long long split_count = 0;           // entries of out_paths
};
Json to_json(const TransformResult& r);

// The keyword settings of `transform`, with its defaults. Call it as
// transform(src, tpl, out, {.price_strategy = "discount", .discount_ratio = 0.95}).
struct TransformOptions {
  std::string price_strategy = "topup";   // "discount": check price x ratio, rounded to 2 places
  double discount_ratio = 1.0;
  bool skip_outlier = false;              // median guard
  double outlier_threshold = 0.5;
  bool skip_below_price_ratio = true;     // original-price guard
  double price_ratio_threshold = 0.6;
  long long per_user_limit = 5;
  long long split_size = 4000;            // products per part; 0 or below: one part
  std::string play_type = "direct";       // "reduce" writes custom_lirun_ratio
  double custom_lirun_ratio = 20;
  bool accept_full_coupon = false;
  ProgressCallback progress;              // empty: no reports
};

// Reads the export's sheet "可报名商品" and the template's sheet picked by
// the prefix "报名模", writes the parts and returns the counts.
// Throws ValueError when the template cannot serve (a required column
// missing; no profit-share column for "reduce"; an original price that is
// text but not a number), xlsx::SheetNotFound when the export lacks the
// sheet, and other errors of reading and writing as they come. Paths are
// UTF-8 text.
TransformResult transform(const std::string& src_path, const std::string& tpl_path,
                          const std::string& out_path, const TransformOptions& opts = {});

// The first worksheet whose name starts with `prefix`, else the first worksheet.
xlsx::Sheet& _pick_sheet(xlsx::Workbook& wb, std::string_view prefix);

// Header texts of row 1, columns 1..max_column, as the rules see them: the
// stored value's text form, empty text for no value, zero, false or "".
std::vector<std::string> header_texts(const xlsx::Sheet& ws);

SourceColumnMap detect_source_cols(const xlsx::Sheet& ws_src);
// Throws ValueError "模板表头认不出必需列 [...], 实际表头: ..." when a required
// column is missing.
TemplateInfo detect_template_type(const xlsx::Sheet& ws_tpl);

void _write_row(xlsx::Sheet& ws, int row_num, const std::vector<xlsx::Value>& src_row,
                const SourceColumnMap& src_idx, const TemplateInfo& tpl_info, double check_val,
                double submit, std::optional<double> price, long long per_user_limit,
                std::optional<double> custom_lirun, const std::string& quan_text);

// Template rules in order: field key and the lower-case keyword sought in the
// lower-cased header.
extern const std::vector<std::pair<std::string, std::string>> _TPL_RULES;
extern const std::vector<std::string> _TPL_REQUIRED;

// Helpers the rules rely on, exposed for tests.
// A number, or a text that is a decimal number with blanks around it allowed.
std::optional<double> read_number(const xlsx::Value& v);
// Nearest 2-place decimal of the exact double, ties to even (15.5*0.95 -> 14.72).
double round2(double x);

}  // namespace vantorel::transform
