#include "features/activity_apply/runner.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <system_error>
#include <tuple>

#include "core/page_call.h"
#include "features/activity_apply/api.h"
#include "features/activity_apply/transform.h"
#include "platform/platform.h"
#include "util/clock.h"
#include "util/local_time.h"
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
    size_t len = 0;
    const char32_t cp = utf8_at(s, i, len);
    if (is_unicode_space(cp)) {
      if (!cur.empty()) parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(s, i, len);
    }
    i += len;
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

std::string collapse_ws(const std::string& s) {
  std::string out;
  for (const auto& p : split_ws(s)) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

std::string rjust(const std::string& s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// A part whose upload gave a task id has reached the platform. When its
// result could not be fetched it is neither done nor unsent: sending its
// sheet again would apply it twice.
constexpr const char* NOT_FETCHED = "uploaded_not_fetched";
bool not_fetched(const Json& part) { return truthy(json_member(part, NOT_FETCHED)); }

void print_not_fetched(const std::vector<Json>& parts) {
  std::string list;
  size_t n = 0;
  for (const auto& r : parts)
    if (not_fetched(r))
      list += (n++ ? "; 第" : "第") + text_form(r["part"]) + "份 task_id=" + text_form(r["task_id"]) + " (" +
              text_form(r["error"]) + ")";
  if (n == 0) return;
  println("  ⚠️ 已上传, 结果没取到 " + std::to_string(n) + " 份: " + list);
  println("    请到抖店后台的导入记录里按 task_id 核对结果, 别再传一次 (会重复报名)");
}

}  // namespace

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

void on_export_progress(long long cur, long long total) {
  if (total != 0) println("  导出中 " + std::to_string(cur) + "/" + std::to_string(total));
}

void on_transform_progress(long long cur, long long total, const std::string& msg) {
  if (cur != 0 && total != 0 && cur % 500 == 0)
    println("  " + msg + " " + std::to_string(cur) + "/" + std::to_string(total));
}

void on_apply_progress(long long cur, long long total, long long failed) {
  if (total != 0)
    println("  处理中 " + std::to_string(cur) + "/" + std::to_string(total) + " (失败 " + std::to_string(failed) +
            ")");
}

std::string template_columns_line(const transform::TemplateInfo& info) {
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

std::optional<std::vector<Json>> run(CDPClient& cdp, const Json& defaults, const fs::path& run_dir,
                                     const Json& params, const std::string& shop_key, const std::string& shop_name) {
  (void)defaults;
  if (!params.is_object() || params.empty()) {
    println("❌ 没有参数 (没在「活动批量报名」弹窗里选活动?)");
    return std::nullopt;
  }
  // Read once, with the engine's fallbacks; the log keeps the record as it came.
  const RunParams p = params.get<RunParams>();
  const std::string& aid = p.activity_id;
  if (aid.empty()) {
    println("❌ activity_id 空");
    return std::nullopt;
  }
  const std::string aname = p.activity_name.empty() ? "?" : p.activity_name;
  const std::string& scene = p.scene;
  println("店铺: " + (!shop_name.empty() ? shop_name : !shop_key.empty() ? shop_key : std::string("?")));
  println("活动: " + aname + "  [" + scene + "]  id=" + aid);
  const std::string play_txt = p.play_type == "reduce"
                                   ? "立减 让利" + text_form(lirun_json(p.custom_lirun_ratio)) + "%"
                                   : std::string("一件直降");
  println("玩法: " + play_txt + " | 全资券: " + (p.accept_full_coupon ? "接受" : "不接受"));
  println("策略: " + p.price_strategy + " ratio=" + text_form(p.discount_ratio) + " 跳亏损<" +
          text_form(p.outlier_threshold) + " 限购=" + text_form(p.per_user_limit) + " 拆分≤" +
          text_form(p.split_size) + " SPU");
  // Never act for another shop than the tab's, nor write its results here.
  page_call::before_backoffice([&] { page_call::ensure_logged_in_shop(cdp, shop_key); });

  const fs::path feature_dir = run_dir / "activity_apply";
  const fs::path excel_dir = feature_dir / "excel";
  const fs::path logs_dir = feature_dir / "logs";
  fs::create_directories(platform::system_path(excel_dir));
  fs::create_directories(platform::system_path(logs_dir));
  const std::string ts = local_time_text(clock().wall(), "%Y%m%d_%H%M%S");

  // Stage 1: export.
  println("\n[1/5] 触发导出商品...");
  const Json export_task_id = api::trigger_export(cdp, aid);
  const std::string export_token = file_token(text_form(export_task_id));
  println("  task_id=" + text_form(export_task_id) + ", 等抖店异步生成 (有进度)");
  const std::string export_url = need_url(
      api::wait_export_done(cdp, aid, export_task_id, api::EXPORT_TIMEOUT, on_export_progress), "导出任务");
  const fs::path src_xlsx = excel_dir / platform::path_from_utf8("商品导出_" + export_token + ".xlsx");
  api::download_url_to(cdp, export_url, src_xlsx);
  println("  ✅ 商品导出: " + path_text(src_xlsx));

  // Stage 2: template.
  println("\n[2/5] 触发下载空模板...");
  const Json tpl_task_id = api::trigger_download_template(cdp, aid, 2);
  const std::string tpl_token = file_token(text_form(tpl_task_id));
  println("  task_id=" + text_form(tpl_task_id));
  const std::string tpl_url =
      need_url(api::wait_apply_record_done(cdp, tpl_task_id, TEMPLATE_TIMEOUT).first, "模板任务");
  const fs::path tpl_xlsx = excel_dir / platform::path_from_utf8("空模板_" + tpl_token + ".xlsx");
  api::download_url_to(cdp, tpl_url, tpl_xlsx);
  println("  ✅ 空模板: " + path_text(tpl_xlsx));

  // Stage 3: mapping.
  println("\n[3/5] 本地映射 (顶格 / 跳亏损 / 拆分)...");
  const fs::path out_xlsx = excel_dir / platform::path_from_utf8("报名表_" + ts + ".xlsx");
  transform::TransformResult stats;
  try {
    stats = transform::transform(src_xlsx, tpl_xlsx, out_xlsx, p,
                                 [](long long cur, long long total, const std::string& msg) {
                                   on_transform_progress(cur, total, msg);
                                 });
  } catch (const ValueError& e) {
    println(std::string("\n⛔ 停下了, 没上传: ") + e.what());
    println("  空模板在这: " + path_text(tpl_xlsx));
    return std::vector<Json>{};
  }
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
    println("  ⚠ SPU 超 " + text_form(p.split_size) + ", 自动拆 " + std::to_string(stats.split_count) +
            " 份:");
    for (const auto& fp : out_paths) println("    " + file_name(fp));
  } else {
    println("  输出: " + file_name(out_paths.empty() ? out_xlsx : out_paths.front()));
  }
  if (stats.written == 0) {
    println("\n⛔ 这个活动一个商品都报不了, 已停止 (不上传、文件不删)");
    detail::_print_reject_reasons(src_xlsx);
    println("\n  想看明细就打开这个文件的「不可报名商品」页:");
    println("    " + path_text(src_xlsx));
    return std::vector<Json>{};
  }

  // Stage 4: upload every part, one at a time (the platform runs one task per activity).
  println("\n[4/5] 上传 + 轮询回执 (串行, 抖店限同活动同时1个任务)");
  std::vector<Json> results;
  const size_t total_parts = out_paths.size();
  // Parts the platform finished: only their sheets may be deleted.
  std::vector<bool> finished(total_parts, false);
  // Parts the platform took whose result is unknown: their sheets stay, apart from the unsent ones.
  std::vector<bool> taken(total_parts, false);
  // What is known of the part under way, for the log of a run that stops.
  std::optional<Json> in_flight;
  const fs::path log_file = logs_dir / platform::path_from_utf8("run_" + ts + ".json");
  auto write_log = [&](const std::vector<Json>& parts, const std::string* stopped) {
    long long sub = 0, fail = 0;
    for (const auto& r : parts)
      if (!r.contains("error")) {
        sub += api::count_value(json_member(r, "total"));
        fail += api::count_value(json_member(r, "failed"));
      }
    Json log = Json::object();
    log["activity_id"] = aid;
    log["activity_name"] = aname;
    log["scene"] = scene;
    log["params"] = params;
    log["spu_count"] = stats.spu_count;
    log["total_sku"] = stats.total_sku;
    log["written"] = stats.written;
    log["skipped_outlier"] = stats.skipped_outlier;
    log["parts"] = parts;
    Json summary = Json::object();
    summary["submit_total"] = sub;
    summary["success"] = sub - fail;
    summary["failed"] = fail;
    log["summary"] = summary;
    if (stopped) log["stopped"] = *stopped;
    platform::write_file_atomic(log_file, dump_pretty(log));
  };
  // A stop after an upload still leaves the record of what reached the
  // platform: which task ids to look for, which sheets went up.
  auto write_stopped_log = [&](const std::string& why, bool even_empty) {
    std::vector<Json> parts = results;
    if (in_flight) {
      parts.push_back(*in_flight);
      if (parts.back().contains("error")) {
        parts.back()["error"] = "等回执时中断: " + why;
        parts.back()[NOT_FETCHED] = true;
      }
    }
    if (parts.empty() && !even_empty) return;
    try {
      write_log(parts, &why);  // first: the record survives a log window that fails
      print_not_fetched(parts);
      println("⛔ 上传中断, 已记下 " + std::to_string(parts.size()) + " 份, 日志: " + path_text(log_file));
    } catch (const std::exception& ex) {
      println(std::string("  ⚠️ 日志写入失败: ") + ex.what());
    }
  };
  long long sum_total = 0, sum_failed = 0;
  try {
    for (size_t i = 0; i < total_parts; ++i) {
      const fs::path& fp = out_paths[i];
      const long long idx = static_cast<long long>(i) + 1;
      const std::string tag = total_parts > 1
                                  ? "(第 " + std::to_string(idx) + "/" + std::to_string(total_parts) + " 份)"
                                  : std::string();
      println("\n  ④." + std::to_string(idx) + " 上传 " + tag + ": " + file_name(fp));
      Json upload_task_id;
      try {
        upload_task_id = api::upload_apply_excel(cdp, fp, aid);
      } catch (const page_call::RunStop&) {
        throw;
      } catch (const std::exception& e) {
        println(std::string("  ❌ 上传失败: ") + e.what());
        Json rec = Json::object();
        rec["part"] = idx;
        rec["file"] = file_name(fp);
        rec["error"] = e.what();
        results.push_back(std::move(rec));
        continue;
      }
      const std::string upload_token = file_token(text_form(upload_task_id));
      in_flight = Json{{"part", idx}, {"task_id", upload_task_id}, {"error", ""}};
      println("  ✅ 上传成功 task_id=" + text_form(upload_task_id) + ", 等抖店处理...");
      std::optional<std::string> resp_url;
      Json rinfo;
      try {
        std::tie(resp_url, rinfo) =
            api::wait_apply_record_done(cdp, upload_task_id, api::APPLY_TIMEOUT, on_apply_progress);
      } catch (const page_call::RunStop&) {
        throw;
      } catch (const std::exception& e) {
        println(std::string("  ❌ 轮询回执失败: ") + e.what());
        Json rec = Json::object();
        rec["part"] = idx;
        rec["task_id"] = upload_task_id;
        rec["error"] = e.what();
        rec[NOT_FETCHED] = true;
        results.push_back(std::move(rec));
        taken[i] = true;
        in_flight.reset();
        continue;
      }
      const long long part_total = api::count_value(json_member(rinfo, "total"));
      const long long part_failed = api::count_value(json_member(rinfo, "failed_count"));
      sum_total += part_total;
      sum_failed += part_failed;
      finished[i] = true;
      println("  ✅ 第" + std::to_string(idx) + "份完成: total=" + std::to_string(part_total) +
              ", failed=" + std::to_string(part_failed) + ", 成功=" + std::to_string(part_total - part_failed));
      Json rec = Json::object();
      rec["part"] = idx;
      rec["task_id"] = upload_task_id;
      rec["total"] = part_total;
      rec["failed"] = part_failed;
      rec["receipt"] = std::string();
      in_flight = rec;
      if (resp_url && !resp_url->empty()) {
        const fs::path resp_xlsx = excel_dir / platform::path_from_utf8("回执_" + upload_token + ".xlsx");
        try {
          api::download_url_to(cdp, *resp_url, resp_xlsx);
          println("  📋 回执: " + file_name(resp_xlsx));
          rec["receipt"] = path_text(resp_xlsx);
        } catch (const std::exception& e) {
          println(std::string("  ⚠ 回执下载失败: ") + e.what());
        }
      }
      results.push_back(std::move(rec));
      in_flight.reset();
    }
  } catch (const CDPCancelled&) {
    write_stopped_log("已取消", false);
    throw;
  } catch (const page_call::RunStop& e) {
    // The login or the browser is gone: every later call would fail too.
    write_stopped_log(e.what(), true);
    std::vector<fs::path> unsent;
    for (size_t i = 0; i < total_parts; ++i) {
      const long long idx = static_cast<long long>(i) + 1;
      bool sent = in_flight && (*in_flight)["part"] == idx && in_flight->contains("task_id");
      for (const auto& r : results) sent = sent || (r["part"] == idx && r.contains("task_id"));
      if (!sent) unsent.push_back(out_paths[i]);
    }
    const std::string n = std::to_string(unsent.size());
    if (dynamic_cast<const page_call::LoginGone*>(&e))
      println("⛔ " + std::string(e.what()) + ", 请在这个店铺的浏览器里重新扫码登录, 再报剩下的 " + n + " 份:");
    else
      println("⛔ 浏览器被关掉了, 已停止 (剩下 " + n + " 份没报, 报名表都留着):");
    for (const auto& f : unsent) println("    " + path_text(f));
    throw;
  } catch (const std::exception& e) {
    write_stopped_log(e.what(), false);
    throw;
  }
  println("\n📊 总计: 提交 " + std::to_string(sum_total) + " SPU | 成功 " + std::to_string(sum_total - sum_failed) +
          " | 失败 " + std::to_string(sum_failed));
  std::string failures;
  size_t failed_parts = 0;
  for (const auto& r : results)
    if (r.contains("error") && !not_fetched(r)) {
      failures += (failed_parts++ ? "; 第" : "第") + text_form(r["part"]) + "份 " + text_form(r["error"]);
    }
  if (failed_parts > 0) println("  ❌ 失败 " + std::to_string(failed_parts) + " 份: " + failures);
  print_not_fetched(results);

  // Stage 5: clean-up and run log.
  println("\n[5/5] 清理");
  if (!p.cleanup_temp) {
    println("  保留所有文件 → " + path_text(excel_dir));
  } else {
    std::vector<fs::path> temp = {src_xlsx, tpl_xlsx};
    std::vector<fs::path> kept, kept_taken;
    for (size_t i = 0; i < total_parts; ++i)
      (finished[i] ? temp : taken[i] ? kept_taken : kept).push_back(out_paths[i]);
    size_t deleted = 0;
    for (const auto& f : temp) {
      // Only our own files in the run's excel folder are ever deleted.
      if (f.parent_path().lexically_normal() != excel_dir.lexically_normal()) continue;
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
    // Kept to check against the platform's record, not to be sent again.
    if (!kept_taken.empty()) {
      println("  ⚠️ 已上传、结果没取到的 " + std::to_string(kept_taken.size()) + " 份报名表留着备查 (不要再传):");
      for (const auto& f : kept_taken) println("    " + path_text(f));
    }
  }
  write_log(results, nullptr);
  println("  日志: " + path_text(log_file));
  if (failed_parts == results.size()) {
    const Json& first = results.front();
    throw std::runtime_error("全部 " + std::to_string(failed_parts) + " 份都没报上 (第" + text_form(first["part"]) +
                             "份: " + text_form(first["error"]) + ")");
  }
  return results;
}

}  // namespace vantorel::runner
