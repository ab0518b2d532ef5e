// One import sheet becomes one campaign: upload, wait for the platform's
// parse, create. Failures of the platform calls come back as the text.
#include <fstream>
#include <stdexcept>

#include "features/limitsales/limitsales.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/errors.h"
#include "util/text_form.h"
#include "platform/platform.h"

namespace vantorel::limitsales {

namespace fs = std::filesystem;

namespace {

std::string u8str(const fs::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

// The body parsed; a body that is not JSON throws the parser's own error.
Json parse_body(const PageReply& reply) {
  if (!reply.body) throw ValueError("reply has no body");
  auto parsed = parse_json_exact(*reply.body);
  if (!parsed) {
    Json thrown = parse_json(*reply.body);  // throws, with the parser's error text
    (void)thrown;
    throw ValueError("reply body is not JSON");
  }
  return std::move(*parsed);
}

// record[key], an empty record when it is empty; anything else that is not
// a record cannot be read on.
Json record_or_empty(const Json& record, const char* key) {
  const Json& v = json_member(record, key);
  if (is_empty_value(v)) return Json::object();
  if (!v.is_object()) throw ValueError(std::string("'") + key + "' is not a record");
  return v;
}

}  // namespace

CreateResult upload_and_create(CDPClient& cdp, const fs::path& xlsx_path, const std::string& activity_name,
                               const std::string& label, const std::string& begin_str, const std::string& end_str) {
  const std::string fname = u8str(xlsx_path.filename());
  println("");
  println("--- " + label + ": 上传 " + fname + " ---");
  const std::string js = upload_excel_js(base64_encode(platform::read_file(xlsx_path)), fname, activity_name, begin_str, end_str);

  std::optional<Json> draft;
  for (int attempt = 1; attempt <= UPLOAD_ATTEMPTS; ++attempt) {
    PageReply page;
    try {
      page = page_call::request(cdp, js);
    } catch (const page_call::RunStop&) {
      throw;
    } catch (const std::exception& ex) {
      return {std::nullopt, std::string("upload exc: ") + ex.what()};
    }
    auto reply = read_reply(page);
    if (!reply) return {std::nullopt, "upload parse fail: " + utf8_prefix(page.body.value_or(""), 200)};
    const std::string code = reply->code();
    if (code == "0") {
      Json id = reply->data();
      // Nothing to poll or create from; the batch fails with this text.
      if (is_empty_value(id)) return {std::nullopt, "upload code=0 但没返回 draft_record_id"};
      draft = id;
      break;
    }
    const Json msg = json_member(reply->raw, "msg");
    const std::string msg_text = msg.is_null() ? "" : value_text(msg);
    if (code == "-100004" && msg_text.find("已经存在解析中") != std::string::npos) {
      println("  ⏳ 上传槽被占用, 等 60s (第 " + std::to_string(attempt) + " 次)...");
      sleep_for(UPLOAD_BUSY_WAIT);
      continue;
    }
    page_call::check_login(cdp);
    return {std::nullopt, "upload code=" + code + " msg=" + reply->msg()};
  }
  if (!draft) return {std::nullopt, "上传重试1小时仍被占用"};

  println("  ✅ uploaded, draft_record_id=" + value_text(*draft));
  println("  等解析 (status=3)...");
  const std::string poll_js = query_excel_info_js(*draft);
  const double t0 = clock().now();
  std::optional<std::string> refused;
  page_call::PollOptions wait;
  wait.timeout = MAX_PARSE_WAIT;
  wait.interval = POLL_INTERVAL;
  wait.sleep_first = true;
  wait.on_failed_poll = [](const std::exception& ex) { println(std::string("  poll err: ") + ex.what()); };
  wait.on_error_answer = [&cdp] { page_call::check_login(cdp); };
  bool parsed = false;
  try {
    parsed = page_call::poll_until(wait, [&] {
      Json body = parse_body(page_call::request(cdp, poll_js));
      if (!body.is_object()) throw ValueError("parse-status reply is not a record");
      // An error answer (an expired login, a refused draft) is a failed poll;
      // the same one again and again ends the wait with the platform's message.
      const Json& code = json_member(body, "code");
      if (!code.is_null() && value_text(code) != "0" && value_text(code) != page_call::RISK_CONTROL_CODE) {
        const std::string key = value_text(code) + " msg=" + value_text(json_member(body, "msg"));
        throw page_call::ErrorAnswer("parse code=" + key, key);
      }
      Json data = record_or_empty(body, "data");
      Json normal = record_or_empty(data, "normal_products");
      Json risk = record_or_empty(data, "risk_products");
      Json fail = record_or_empty(data, "fail_products");
      Json status = json_member(data, "status");
      const std::string total = value_text(json_member(data, "total"));
      const std::string n = value_text(json_member(normal, "count"));
      const std::string r = value_text(json_member(risk, "count"));
      const std::string f = value_text(json_member(fail, "count"));
      println("  [" + std::to_string(static_cast<long long>(clock().now() - t0)) + "s] status=" + value_text(status) +
              " total=" + total + " normal=" + n + " risk=" + r + " fail=" + f);
      if (!(status.is_number() && status == 3)) return page_call::Poll::Pending;
      println("  ✅ 解析完成: total=" + total + ", normal=" + n + ", risk=" + r + ", fail=" + f);
      return page_call::Poll::Done;
    });
  } catch (const page_call::RunStop&) {
    throw;
  } catch (const std::exception& ex) {
    refused = ex.what();
  }
  if (refused) return {std::nullopt, *refused};
  if (!parsed) return {std::nullopt, "解析超时"};

  println("  创建活动...");
  Json body;
  try {
    body = parse_body(page_call::request(cdp, create_activity_js(*draft)));
  } catch (const page_call::RunStop&) {
    throw;
  } catch (const std::exception& ex) {
    return {std::nullopt, std::string("create exc: ") + ex.what()};
  }
  if (!body.is_object()) throw ValueError("create reply is not a JSON object");
  BackofficeReply reply{std::move(body)};
  if (!reply.ok()) page_call::check_login(cdp);
  if (!reply.ok()) return {std::nullopt, "create code=" + reply.code() + " msg=" + reply.msg()};
  Json campaign_id = reply.data();
  // Never report a campaign we cannot name as created.
  if (is_empty_value(campaign_id)) return {std::nullopt, "create code=0 但没返回 campaign_id"};
  return {campaign_id, "OK"};
}

}  // namespace vantorel::limitsales
