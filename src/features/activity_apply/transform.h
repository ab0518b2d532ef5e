#pragma once
// The application sheet transform: the back office's product export and the
// activity's empty application template become the filled application
// sheet, split into parts by product count. Plain functions: no browser, no
// state between calls.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/activity_apply/run_params.h"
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
  std::vector<std::filesystem::path> out_paths;  // every part file written, in part order
  long long split_count = 0;           // entries of out_paths
};
Json to_json(const TransformResult& r);

// The run's strategy as the transform applies it: which guards are on, how
// the application price is made, what every row gets. Only
// transform_options() builds one, from the run's RunParams.
struct TransformOptions {
  std::optional<double> discount;               // strategy "discount": check price x this, rounded to 2 places
  std::optional<double> outlier_threshold;      // the median guard, when on
  std::optional<double> price_ratio_threshold;  // the original-price guard, when on
  long long split_size = 0;                     // products per part; 0 or below: one part
  long long per_user_limit = 0;
  std::optional<double> profit_share;           // the profit share, only for the play type "reduce"
  std::string coupon_text;                        // "是" when the full coupon is accepted, else "否"
};
TransformOptions transform_options(const RunParams& params);

// Reads the export's sheet "可报名商品" and the template's sheet picked by
// the prefix "报名模", writes the parts and returns the counts. Of `params`
// only the strategy settings are read; an empty `progress` gets no reports.
// Throws ValueError when the template cannot serve (a required column
// missing; no profit-share column for "reduce"; an original price that is
// text but not a number), xlsx::SheetNotFound when the export lacks the
// sheet, and other errors of reading and writing as they come.
TransformResult transform(const std::filesystem::path& src_path, const std::filesystem::path& tpl_path,
                          const std::filesystem::path& out_path, const RunParams& params = {},
                          const ProgressCallback& progress = {});

namespace detail {
// The first worksheet whose name starts with `prefix`, else the first worksheet.
xlsx::Sheet& _pick_sheet(xlsx::Workbook& wb, std::string_view prefix);
}  // namespace detail

// Header texts of row 1, columns 1..max_column, as the rules see them: the
// stored value's text form, empty text for no value, zero, false or "".
std::vector<std::string> header_texts(const xlsx::Sheet& ws);

SourceColumnMap detect_source_cols(const xlsx::Sheet& ws_src);
// Throws ValueError "模板表头认不出必需列 [...], 实际表头: ..." when a required
// column is missing.
TemplateInfo detect_template_type(const xlsx::Sheet& ws_tpl);

// What one application row gets: its SKU's values and the run's own.
struct ApplyRow {
  const std::vector<xlsx::Value>& src_row;  // the SKU's row of the export
  double check_val;
  double submit;                            // the application price
  std::optional<double> price;              // the original price, when it reads as a number
  long long per_user_limit;
  std::optional<double> profit_share;
  std::string_view coupon_text;
};
// Writes `row` at `row_num` into the columns the template has; a field
// without a column or without a value is not written.
namespace detail {
void _write_row(xlsx::Sheet& ws, int row_num, const SourceColumnMap& src_idx, const TemplateInfo& tpl_info,
                const ApplyRow& row);
}  // namespace detail

// Helpers the rules rely on, exposed for tests.
// A number, or a text that is a decimal number with blanks around it allowed.
std::optional<double> read_number(const xlsx::Value& v);
// Nearest 2-place decimal of the exact double, ties to even (15.5*0.95 -> 14.72).
double round2(double x);

}  // namespace vantorel::transform
