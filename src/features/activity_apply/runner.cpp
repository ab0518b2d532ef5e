#include "features/activity_apply/runner.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <system_error>
#include <tuple>

#include "core/page_call.h"
#include "features/activity_apply/api.h"
#include "features/activity_apply/transform.h"
#include "platform/platform.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/errors.h"
#include "util/text_form.h"
#include "xlsx/xlsx.h"
#include "util/utf8.h"

namespace vantorel::runner {
namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) { return platform::path_to_utf8(p); }
std::string file_name(const fs::path& p) { return platform::path_to_utf8(p.filename()); }

// Treats an absent and an empty URL alike as a failure, since neither the export nor the template
// stage can go on without its file. `what` names the task in the message.
std::string need_url(const std::optional<std::string>& url, const std::string& what) {
  if (!url || url->empty()) throw std::runtime_error(what + " 完成了但没有 excel_url");
  return *url;
}

// Splits UTF-8 text at every run of white space.
std::vector<std::string> split_ws(const std::string& s) {
  std::vector<std::string> parts;
  std::string cur;
  size_t i = 0;
  while (i < s.size()) {
    // The loop moves on by `len` alone, so it relies on utf8_at setting it to at least 1 for each
    // position.
    size_t len = 0;
    const char32_t cp = utf8_at(s, i, len);
    if (is_unicode_space(cp)) {
      if (!cur.empty()) parts.push_back(std::move(cur));
      // The string was moved from just above, which leaves its content unspecified; clear() makes
      // it a defined empty string again.
      cur.clear();
    } else {
      cur.append(s, i, len);
    }
    i += len;
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

// Joins the words with single spaces, so texts that differ only in line breaks or spacing become
// equal. "a \n b " gives "a b".
std::string collapse_ws(const std::string& s) {
  std::string out;
  for (const auto& p : split_ws(s)) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// Width counts bytes, not characters, which is enough for the digits it is used on: "42" at width
// 5 gets three spaces in front. Longer text is returned uncut.
std::string rjust(const std::string& s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// One line for the parts `flagged` picks ("<head>N 份: 第1份 <item>; …") and
// what the merchant does about them.
void print_flagged(const std::vector<Json>& parts, bool (*flagged)(const Json&),
                   const std::function<std::string(const Json&)>& item, const std::string& head, const char* hint) {
  std::string list;
  size_t n = 0;
  for (const auto& r : parts)
    if (flagged(r)) list += (n++ ? "; 第" : "第") + text_form(r["part"]) + "份 " + item(r);
  if (n == 0) return;
  println(head + std::to_string(n) + " 份: " + list);
  println(hint);
}

// A part whose upload gave a task id has reached the back office. When its
// result could not be fetched it is neither done nor unsent: sending its
// sheet again would apply it twice.
constexpr const char* NOT_FETCHED = "uploaded_not_fetched";
bool not_fetched(const Json& part) { return truthy(json_member(part, NOT_FETCHED)); }

void print_not_fetched(const std::vector<Json>& parts) {
  print_flagged(
      parts, not_fetched,
      [](const Json& r) { return "task_id=" + text_form(r["task_id"]) + " (" + text_form(r["error"]) + ")"; },
      "  ⚠️ 已上传, 结果没取到 ", "    请到抖店后台的导入记录里按 task_id 核对结果, 别再传一次 (会重复报名)");
}

// A part whose upload answer was lost may have reached the back office: it
// is neither refused nor unsent. Its sheet goes again only after a look at
// the back office's import records.
constexpr const char* MAYBE_SENT = "maybe_sent";
bool maybe_sent(const Json& part) { return truthy(json_member(part, MAYBE_SENT)); }

void print_maybe_sent(const std::vector<Json>& parts) {
  print_flagged(
      parts, maybe_sent, [](const Json& r) { return text_form(r["file"]); }, "  ⚠️ 不知道到没到抖店 ",
      "    请先到抖店后台的导入记录里核对, 没有这份表格的导入记录再传 (传两次会重复报名)");
}

}  // namespace

// Makes a task id fit for use inside a file name. "a/b..1" becomes "a_b__1", and an empty id
// becomes "_". The step cannot be undone, so messages and the log carry the id itself and only
// file names carry the token.
std::string file_token(const std::string& task_id) {
  // Every character but [A-Za-z0-9_-] becomes "_": no separator, no "..".
  std::string out;
  for (size_t i = 0; i < task_id.size();) {
    size_t len = 0;
    const char32_t c = utf8_at(task_id, i, len);
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-';
    out += safe ? static_cast<char>(c) : '_';
    i += len;
  }
  return out.empty() ? "_" : out;
}

// A total of 0 prints nothing, as there is no meaningful fraction to show yet.
void on_export_progress(long long cur, long long total) {
  if (total != 0) println("  导出中 " + std::to_string(cur) + "/" + std::to_string(total));
}

void on_transform_progress(long long cur, long long total, const std::string& msg) {
  // Reports at multiples of 500 only; with 1234 items the lines are 500 and 1000. The test for 0
  // is needed because 0 % 500 is 0 as well.
  if (cur != 0 && total != 0 && cur % 500 == 0)
    println("  " + msg + " " + std::to_string(cur) + "/" + std::to_string(total));
}

void on_apply_progress(long long cur, long long total, long long failed) {
  if (total != 0)
    println("  处理中 " + std::to_string(cur) + "/" + std::to_string(total) + " (失败 " + std::to_string(failed) +
            ")");
}

std::string template_columns_line(const transform::TemplateInfo& info) {
  // Copied into a vector because the line lists the columns from left to right, by column number,
  // rather than in the container's own order. Columns with equal numbers keep that order.
  std::vector<std::pair<std::string, int>> entries(info.col.begin(), info.col.end());
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::string joined;
  for (const auto& [key, col] : entries) {
    if (!joined.empty()) joined += ", ";
    joined += key + "=" + std::to_string(col);
  }
  return "  模板: " + std::to_string(info.cols) + " 列 (" + joined + ")";
}

void detail::_print_reject_reasons(const fs::path& src_path) {
  std::optional<xlsx::Workbook> wb;
  xlsx::Sheet* picked = nullptr;
  try {
    wb.emplace(xlsx::Workbook::open(src_path));
    // Sheets are parsed when first picked: a damaged one is a workbook that
    // cannot be opened, not an error of the run.
    picked = &transform::detail::_pick_sheet(*wb, "不可报名");
  } catch (const std::exception& e) {
    println(std::string("  ⚠ 导出文件打不开: ") + e.what());
    return;
  }
  xlsx::Sheet& ws = *picked;
  std::vector<std::string> headers;
  for (const auto& h : transform::header_texts(ws)) headers.emplace_back(strip_unicode_space(h));
  int reason_col = -1;
  for (size_t i = 0; i < headers.size(); ++i)
    if (headers[i] == "不可报名原因") {
      reason_col = static_cast<int>(i);
      break;
    }
  if (reason_col < 0) {
    std::string list = "[";
    for (size_t i = 0; i < headers.size(); ++i) list += (i ? ", '" : "'") + headers[i] + "'";
    list += "]";
    println("  ⚠ 「" + ws.name() + "」页里没有'不可报名原因'列, 实际表头: " + list);
    return;
  }
  std::vector<std::string> order;  // reasons in order of first appearance
  std::map<std::string, long long> counts;
  long long total = 0;
  const int last = ws.max_row();
  for (int r = 2; r <= last; ++r) {
    const auto& row = ws.row(r);
    if (static_cast<size_t>(reason_col) >= row.size()) continue;
    const xlsx::Value& v = row[static_cast<size_t>(reason_col)];
    if (!xlsx::has_value(v)) continue;
    std::string reason = collapse_ws(xlsx::text_form(v));
    if (reason.empty()) continue;
    ++total;
    if (counts[reason]++ == 0) order.push_back(reason);
  }
  const std::string sheet_name = ws.name();
  wb.reset();
  if (total == 0) {
    println("  「" + sheet_name + "」页也是空的, 抖店没给任何明细");
    return;
  }
  std::stable_sort(order.begin(), order.end(),
                   [&counts](const std::string& a, const std::string& b) { return counts[a] > counts[b]; });
  println("\n  报不了的商品共 " + std::to_string(total) + " 个, 原因分布:");
  for (size_t i = 0; i < order.size() && i < 8; ++i)
    println("    " + rjust(std::to_string(counts[order[i]]), 5) + " 个  " + order[i]);
  if (order.size() > 8) println("    ... 另有 " + std::to_string(order.size() - 8) + " 种其他原因");
}

namespace {

// One run: where its files go, what the mapping gave, and what is known of
// every part so far.
struct RunState {
  RunState(CDPClient& c, const Json& given, RunParams read) : cdp(c), params(given), p(std::move(read)) {}
  CDPClient& cdp;
  const Json& params;  // as the dialog gave it, for the log
  const RunParams p;   // read once, with the engine's fallbacks
  std::string aname;
  fs::path excel_dir, logs_dir, log_file;
  std::string ts;  // the run's stamp in file names
  fs::path src_xlsx, tpl_xlsx, out_xlsx;
  transform::TransformResult stats;
  std::vector<Json> results;  // one record per part, in part order
  // What is known of the part under way, for the log of a run that stops.
  std::optional<Json> in_flight;
  long long sum_total = 0, sum_failed = 0;

  const std::vector<fs::path>& parts() const { return stats.out_paths; }
};

// The run log: the run's settings and counts, the parts, why it stopped.
struct RunLog {
  std::string activity_id, activity_name, scene;
  Json params;
  long long spu_count = 0, total_sku = 0, written = 0, skipped_outlier = 0;
  std::vector<Json> parts;
  std::optional<std::string> stopped;

  Json to_json() const {
    long long sub = 0, fail = 0;
    for (const auto& r : parts)
      if (!r.contains("error")) {
        sub += api::count_value(json_member(r, "total"));
        fail += api::count_value(json_member(r, "failed"));
      }
    Json log = Json::object();
    log["activity_id"] = activity_id;
    log["activity_name"] = activity_name;
    log["scene"] = scene;
    log["params"] = params;
    log["spu_count"] = spu_count;
    log["total_sku"] = total_sku;
    log["written"] = written;
    log["skipped_outlier"] = skipped_outlier;
    log["parts"] = parts;
    Json summary = Json::object();
    summary["submit_total"] = sub;
    summary["success"] = sub - fail;
    summary["failed"] = fail;
    log["summary"] = summary;
    if (stopped) log["stopped"] = *stopped;
    return log;
  }
};

void write_log(const RunState& s, std::vector<Json> parts, const std::string* stopped) {
  RunLog log;
  log.activity_id = s.p.activity_id;
  log.activity_name = s.aname;
  log.scene = s.p.scene;
  log.params = s.params;
  log.spu_count = s.stats.spu_count;
  log.total_sku = s.stats.total_sku;
  log.written = s.stats.written;
  log.skipped_outlier = s.stats.skipped_outlier;
  log.parts = std::move(parts);
  if (stopped) log.stopped = *stopped;
  platform::write_file_atomic(s.log_file, dump_pretty(log.to_json()));
}

// The sheets of the parts that never reached the back office (a part that
// may have reached it is not one of them).
std::vector<fs::path> unsent_parts(const RunState& s) {
  std::vector<fs::path> unsent;
  for (size_t i = 0; i < s.parts().size(); ++i) {
    const long long idx = static_cast<long long>(i) + 1;
    bool sent = s.in_flight && (*s.in_flight)["part"] == idx &&
                (s.in_flight->contains("task_id") || maybe_sent(*s.in_flight));
    for (const auto& r : s.results) sent = sent || (r["part"] == idx && (r.contains("task_id") || maybe_sent(r)));
    if (!sent) unsent.push_back(s.parts()[i]);
  }
  return unsent;
}

// A stop after an upload still leaves the record of what reached the
// back office: which task ids to look for, which sheets went up.
void write_stopped_log(const RunState& s, const std::string& why, bool even_empty) {
  std::vector<Json> parts = s.results;
  if (s.in_flight) {
    parts.push_back(*s.in_flight);
    if (maybe_sent(parts.back())) {
      parts.back()["error"] = "上传时中断: " + why;
    } else if (parts.back().contains("error")) {
      parts.back()["error"] = "等回执时中断: " + why;
      parts.back()[NOT_FETCHED] = true;
    }
  }
  if (parts.empty() && !even_empty) return;
  try {
    const size_t n = parts.size();
    write_log(s, parts, &why);  // first: the record survives a log window that fails
    print_not_fetched(parts);
    print_maybe_sent(parts);
    println("⛔ 上传中断, 已记下 " + std::to_string(n) + " 份, 日志: " + path_text(s.log_file));
  } catch (const std::exception& ex) {
    println(std::string("  ⚠️ 日志写入失败: ") + ex.what());
  }
}

void print_header(const RunParams& p, const std::string& aname, const std::string& shop_key,
                  const std::string& shop_name) {
  println("店铺: " + (!shop_name.empty() ? shop_name : !shop_key.empty() ? shop_key : std::string("?")));
  println("活动: " + aname + "  [" + p.scene + "]  id=" + p.activity_id);
  const std::string play_txt = p.play_type == "reduce"
                                   ? "立减 让利" + text_form(lirun_json(p.custom_lirun_ratio)) + "%"
                                   : std::string("一件直降");
  println("玩法: " + play_txt + " | 全资券: " + (p.accept_full_coupon ? "接受" : "不接受"));
  println("策略: " + p.price_strategy + " ratio=" + text_form(p.discount_ratio) + " 跳亏损<" +
          text_form(p.outlier_threshold) + " 限购=" + text_form(p.per_user_limit) + " 拆分≤" +
          text_form(p.split_size) + " SPU");
}

void export_stage(RunState& s) {
  println("\n[1/5] 触发导出商品...");
  const std::string& aid = s.p.activity_id;
  const Json export_task_id = api::trigger_export(s.cdp, aid);
  const std::string export_token = file_token(text_form(export_task_id));
  println("  task_id=" + text_form(export_task_id) + ", 等抖店异步生成 (有进度)");
  const std::string export_url = need_url(
      api::wait_export_done(s.cdp, aid, export_task_id, api::EXPORT_TIMEOUT, on_export_progress), "导出任务");
  s.src_xlsx = s.excel_dir / platform::path_from_utf8("商品导出_" + export_token + ".xlsx");
  api::download_url_to(s.cdp, export_url, s.src_xlsx);
  println("  ✅ 商品导出: " + path_text(s.src_xlsx));
}

void template_stage(RunState& s) {
  println("\n[2/5] 触发下载空模板...");
  const Json tpl_task_id = api::trigger_download_template(s.cdp, s.p.activity_id);
  const std::string tpl_token = file_token(text_form(tpl_task_id));
  println("  task_id=" + text_form(tpl_task_id));
  const std::string tpl_url =
      need_url(api::wait_apply_record_done(s.cdp, tpl_task_id, TEMPLATE_TIMEOUT).first, "模板任务");
  s.tpl_xlsx = s.excel_dir / platform::path_from_utf8("空模板_" + tpl_token + ".xlsx");
  api::download_url_to(s.cdp, tpl_url, s.tpl_xlsx);
  println("  ✅ 空模板: " + path_text(s.tpl_xlsx));
}

// False when the run stops here, before any upload.
bool mapping_stage(RunState& s) {
  println("\n[3/5] 本地映射 (顶格 / 跳亏损 / 拆分)...");
  s.out_xlsx = s.excel_dir / platform::path_from_utf8("报名表_" + s.ts + ".xlsx");
  try {
    s.stats = transform::transform(s.src_xlsx, s.tpl_xlsx, s.out_xlsx, s.p,
                                   [](long long cur, long long total, const std::string& msg) {
                                     on_transform_progress(cur, total, msg);
                                   });
  } catch (const ValueError& e) {
    println(std::string("\n⛔ 停下了, 没上传: ") + e.what());
    println("  空模板在这: " + path_text(s.tpl_xlsx));
    return false;
  }
  const transform::TransformResult& stats = s.stats;
  println(template_columns_line(stats.tpl_info));
  println("  SPU=" + std::to_string(stats.spu_count) + ", SKU=" + std::to_string(stats.total_sku));
  println("  写入: " + std::to_string(stats.written));
  println("  跳过亏损: 中位数法 " + std::to_string(stats.skipped_outlier) + " + 原价比例法 " +
          std::to_string(stats.skipped_price_ratio));
  if (stats.skipped_spu_loss != 0 || stats.skipped_spu_no_check != 0)
    println("  整个商品没报: " + std::to_string(stats.skipped_spu_loss + stats.skipped_spu_no_check) +
            " 个 (有规格被防亏损拦下 " + std::to_string(stats.skipped_spu_loss) + " 个, 还没出校验价 " +
            std::to_string(stats.skipped_spu_no_check) + " 个)");
  const std::vector<fs::path>& out_paths = stats.out_paths;
  if (stats.split_count > 1) {
    println("  ⚠ SPU 超 " + text_form(s.p.split_size) + ", 自动拆 " + std::to_string(stats.split_count) +
            " 份:");
    for (const auto& fp : out_paths) println("    " + file_name(fp));
  } else {
    println("  输出: " + file_name(out_paths.empty() ? s.out_xlsx : out_paths.front()));
  }
  if (stats.written == 0) {
    println("\n⛔ 这个活动一个商品都报不了, 已停止 (不上传、文件不删)");
    detail::_print_reject_reasons(s.src_xlsx);
    println("\n  想看明细就打开这个文件的「不可报名商品」页:");
    println("    " + path_text(s.src_xlsx));
    return false;
  }
  return true;
}

// Uploads part i and waits for its receipt; its record goes into the results.
void upload_part(RunState& s, size_t i) {
  const fs::path& fp = s.parts()[i];
  const size_t total_parts = s.parts().size();
  const long long idx = static_cast<long long>(i) + 1;
  const std::string tag = total_parts > 1
                              ? "(第 " + std::to_string(idx) + "/" + std::to_string(total_parts) + " 份)"
                              : std::string();
  println("\n  ④." + std::to_string(idx) + " 上传 " + tag + ": " + file_name(fp));
  Json upload_task_id;
  // A stop while the sheet is on its way (the browser closed, a cancel) may
  // come after the back office took it: the part is kept as maybe sent.
  s.in_flight = Json{{"part", idx}, {"file", file_name(fp)}, {"error", ""}, {MAYBE_SENT, true}};
  try {
    upload_task_id = api::upload_apply_excel(s.cdp, fp, s.p.activity_id);
  } catch (const page_call::LoginGone&) {
    s.in_flight.reset();  // refused for the login: not taken
    throw;
  } catch (const page_call::RunStop&) {
    throw;
  } catch (const std::exception& e) {
    s.in_flight.reset();
    println(std::string("  ❌ 上传失败: ") + e.what());
    Json rec = Json::object();
    rec["part"] = idx;
    rec["file"] = file_name(fp);
    rec["error"] = e.what();
    if (dynamic_cast<const api::MaybeSent*>(&e)) rec[MAYBE_SENT] = true;
    s.results.push_back(std::move(rec));
    return;
  }
  const std::string upload_token = file_token(text_form(upload_task_id));
  s.in_flight = Json{{"part", idx}, {"task_id", upload_task_id}, {"error", ""}};
  println("  ✅ 上传成功 task_id=" + text_form(upload_task_id) + ", 等抖店处理...");
  std::optional<std::string> resp_url;
  Json rinfo;
  try {
    std::tie(resp_url, rinfo) =
        api::wait_apply_record_done(s.cdp, upload_task_id, api::APPLY_TIMEOUT, on_apply_progress);
  } catch (const page_call::RunStop&) {
    throw;
  } catch (const std::exception& e) {
    println(std::string("  ❌ 轮询回执失败: ") + e.what());
    Json rec = Json::object();
    rec["part"] = idx;
    rec["task_id"] = upload_task_id;
    rec["error"] = e.what();
    rec[NOT_FETCHED] = true;
    s.results.push_back(std::move(rec));
    s.in_flight.reset();
    return;
  }
  const long long part_total = api::count_value(json_member(rinfo, "total"));
  const long long part_failed = api::count_value(json_member(rinfo, "failed_count"));
  s.sum_total += part_total;
  s.sum_failed += part_failed;
  println("  ✅ 第" + std::to_string(idx) + "份完成: total=" + std::to_string(part_total) +
          ", failed=" + std::to_string(part_failed) + ", 成功=" + std::to_string(part_total - part_failed));
  Json rec = Json::object();
  rec["part"] = idx;
  rec["task_id"] = upload_task_id;
  rec["total"] = part_total;
  rec["failed"] = part_failed;
  rec["receipt"] = std::string();
  s.in_flight = rec;
  if (resp_url && !resp_url->empty()) {
    const fs::path resp_xlsx = s.excel_dir / platform::path_from_utf8("回执_" + upload_token + ".xlsx");
    try {
      api::download_url_to(s.cdp, *resp_url, resp_xlsx);
      println("  📋 回执: " + file_name(resp_xlsx));
      rec["receipt"] = path_text(resp_xlsx);
    } catch (const std::exception& e) {
      println(std::string("  ⚠ 回执下载失败: ") + e.what());
    }
  }
  s.results.push_back(std::move(rec));
  s.in_flight.reset();
}

// Every part, one at a time (the back office runs one task per activity). A
// stop writes the log of the parts so far and passes on.
void upload_stage(RunState& s) {
  println("\n[4/5] 上传 + 轮询回执 (串行, 抖店限同活动同时1个任务)");
  s.log_file = s.logs_dir / platform::path_from_utf8("run_" + s.ts + ".json");
  try {
    for (size_t i = 0; i < s.parts().size(); ++i) upload_part(s, i);
  } catch (const CDPCancelled&) {
    write_stopped_log(s, "已取消", false);
    throw;
  } catch (const page_call::RunStop& e) {
    // The login or the browser is gone: every later call would fail too.
    write_stopped_log(s, e.what(), true);
    const std::vector<fs::path> unsent = unsent_parts(s);
    const std::string n = std::to_string(unsent.size());
    if (dynamic_cast<const page_call::LoginGone*>(&e))
      println("⛔ " + std::string(e.what()) + ", 请在这个店铺的浏览器里重新扫码登录, 再报剩下的 " + n + " 份:");
    else
      println("⛔ 浏览器被关掉了, 已停止 (剩下 " + n + " 份没报, 报名表都留着):");
    for (const auto& f : unsent) println("    " + path_text(f));
    throw;
  } catch (const std::exception& e) {
    write_stopped_log(s, e.what(), false);
    throw;
  }
}

// The totals and the parts that failed.
void print_totals(const RunState& s) {
  println("\n📊 总计: 提交 " + std::to_string(s.sum_total) + " SPU | 成功 " +
          std::to_string(s.sum_total - s.sum_failed) + " | 失败 " + std::to_string(s.sum_failed));
  std::string failures;
  size_t failed_parts = 0;
  for (const auto& r : s.results)
    if (r.contains("error") && !not_fetched(r) && !maybe_sent(r)) {
      failures += (failed_parts++ ? "; 第" : "第") + text_form(r["part"]) + "份 " + text_form(r["error"]);
    }
  if (failed_parts > 0) println("  ❌ 失败 " + std::to_string(failed_parts) + " 份: " + failures);
  print_not_fetched(s.results);
  print_maybe_sent(s.results);
}

void cleanup_stage(const RunState& s) {
  println("\n[5/5] 清理");
  if (!s.p.cleanup_temp) {
    println("  保留所有文件 → " + path_text(s.excel_dir));
    return;
  }
  std::vector<fs::path> temp = {s.src_xlsx, s.tpl_xlsx};
  // Only a part the back office finished loses its sheet. One it took whose
  // result is unknown, and one whose upload answer was lost, stay apart from
  // the refused ones: they are checked before any second upload.
  std::vector<fs::path> kept, kept_taken, kept_maybe;
  for (const auto& r : s.results) {
    const fs::path& sheet = s.parts().at(static_cast<size_t>(r["part"].get<long long>()) - 1);
    (!r.contains("error") ? temp : not_fetched(r) ? kept_taken : maybe_sent(r) ? kept_maybe : kept).push_back(sheet);
  }
  size_t deleted = 0;
  for (const auto& f : temp) {
    // Only our own files in the run's excel folder are ever deleted.
    if (f.parent_path().lexically_normal() != s.excel_dir.lexically_normal()) continue;
    std::error_code ec;
    fs::remove(platform::system_path(f), ec);
    if (!ec) ++deleted;
  }
  // A sheet that did not go through stays for an upload by hand.
  if (!kept.empty()) {
    println("  🧹 清掉 " + std::to_string(deleted) + " 个临时文件 (保留回执和没报上的 " +
            std::to_string(kept.size()) + " 份报名表):");
    for (const auto& f : kept) println("    " + path_text(f));
  } else if (deleted > 0) {
    println("  🧹 清掉 " + std::to_string(deleted) + " 个临时文件 (保留回执)");
  }
  // Kept to check against the back office's record, not to be sent again.
  if (!kept_taken.empty()) {
    println("  ⚠️ 已上传、结果没取到的 " + std::to_string(kept_taken.size()) + " 份报名表留着备查 (不要再传):");
    for (const auto& f : kept_taken) println("    " + path_text(f));
  }
  if (!kept_maybe.empty()) {
    println("  ⚠️ 可能已经到了抖店的 " + std::to_string(kept_maybe.size()) +
            " 份报名表留着 (先到抖店后台的导入记录里核对, 没有再传):");
    for (const auto& f : kept_maybe) println("    " + path_text(f));
  }
}

// The error a run ends with when no part's result came back and not every
// part was taken by the back office; nothing when its results stand.
std::optional<std::string> run_failure(const RunState& s) {
  size_t refused = 0, unknown = 0, taken = 0;
  const Json* first_refused = nullptr;
  for (const auto& r : s.results) {
    if (!r.contains("error")) return std::nullopt;  // a result came back
    taken += not_fetched(r) ? 1 : 0;
    if (not_fetched(r) || maybe_sent(r)) {
      ++unknown;
    } else if (refused++ == 0) {
      first_refused = &r;
    }
  }
  if (taken == s.results.size()) return std::nullopt;  // every part is on the back office
  if (refused == s.results.size())
    return "全部 " + std::to_string(refused) + " 份都没报上 (第" + text_form((*first_refused)["part"]) + "份: " +
           text_form((*first_refused)["error"]) + ")";
  return "一份结果都没拿到: " + std::to_string(refused) + " 份没报上, " + std::to_string(unknown) +
         " 份结果不明 (请到抖店后台的导入记录里核对)";
}

}  // namespace

std::optional<std::vector<Json>> run(CDPClient& cdp, const fs::path& run_dir, const Json& params,
                                     const std::string& shop_key, const std::string& shop_name) {
  if (!params.is_object() || params.empty()) {
    println("❌ 没有参数 (没在「活动批量报名」弹窗里选活动?)");
    return std::nullopt;
  }
  RunState s(cdp, params, params.get<RunParams>());
  if (s.p.activity_id.empty()) {
    println("❌ activity_id 空");
    return std::nullopt;
  }
  s.aname = s.p.activity_name.empty() ? "?" : s.p.activity_name;
  print_header(s.p, s.aname, shop_key, shop_name);
  // Never act for another shop than the tab's, nor write its results here.
  page_call::before_backoffice([&] { page_call::ensure_logged_in_shop(cdp, shop_key); });

  const fs::path feature_dir = run_dir / "activity_apply";
  s.excel_dir = feature_dir / "excel";
  s.logs_dir = feature_dir / "logs";
  fs::create_directories(platform::system_path(s.excel_dir));
  fs::create_directories(platform::system_path(s.logs_dir));
  s.ts = platform::local_time_text(clock().wall(), "%Y%m%d_%H%M%S");

  try {
    export_stage(s);
    template_stage(s);
  } catch (const page_call::LoginGone& e) {
    println(page_call::login_stop_line(e));
    throw;
  }
  if (!mapping_stage(s)) return std::vector<Json>{};
  upload_stage(s);
  print_totals(s);
  cleanup_stage(s);
  try {
    write_log(s, s.results, nullptr);
    println("  日志: " + path_text(s.log_file));
  } catch (const std::exception& e) {
    // A full disk at the end changes nothing of what the back office took.
    println("  ⚠️ 日志写入失败: " + path_text(s.log_file) + " (" + e.what() + ")");
  }
  if (auto failure = run_failure(s)) throw std::runtime_error(*failure);
  return s.results;
}

}  // namespace vantorel::runner
