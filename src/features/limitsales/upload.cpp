// One import sheet becomes one campaign: upload, wait for the back office's
// parse, create. Failures of the back-office calls come back as the text.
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

// The body parsed; a body that is not JSON throws the parser's own error.
Json parse_body(const PageReply& reply) {
  if (!reply.body) throw ValueError("reply has no body");
  std::string why;
  auto parsed = parse_json_exact(*reply.body, &why);
  if (!parsed) throw ValueError(why);
  return std::move(*parsed);
}

// record[key], an empty record when it is empty; anything else that is not
// a record cannot be read on.
Json record_or_empty(const Json& record, const char* key) {
  const Json& v = json_member(record, key);
  if (!truthy(v)) return Json::object();
  if (!v.is_object()) throw ValueError(std::string("'") + key + "' is not a record");
  return v;
}

// Asked again only while the back office still parses an earlier upload;
// a reply that cannot be read is not sent again.
page_call::RetryPolicy upload_policy() {
  page_call::RetryPolicy policy;
  policy.attempts = UPLOAD_ATTEMPTS;
  policy.resend_unread = false;
  policy.ask_again = [](const BackofficeReply& reply, int attempt) -> std::optional<double> {
    if (reply.code() != "-100004" || reply.msg().find("已经存在解析中") == std::string::npos) return std::nullopt;
    println("  ⏳ 上传槽被占用, 等 60s (第 " + std::to_string(attempt) + " 次)...");
    return UPLOAD_BUSY_WAIT;
  };
  policy.exhausted_text = [](int) { return std::string("上传重试1小时仍被占用"); };
  return policy;
}

// The upload: the draft id (first) or the failure text.
CreateResult upload(CDPClient& cdp, const std::string& js) {
  BackofficeReply reply;
  try {
    reply.raw = page_call::call_with_retry(page_call::evaluator(cdp), js, upload_policy());
  } catch (const page_call::RunStop&) {
    throw;
  } catch (const page_call::NotARecord&) {
    throw;
  } catch (const page_call::MaybeSent& e) {
    return {std::nullopt, "upload parse fail: " + utf8_prefix(e.body.value_or(""), 200)};
  } catch (const page_call::Exhausted& e) {
    return {std::nullopt, e.what()};
  } catch (const std::exception& ex) {
    return {std::nullopt, std::string("upload exc: ") + ex.what()};
  }
  if (!reply.ok()) {
    page_call::check_login(cdp);
    return {std::nullopt, "upload code=" + reply.code() + " msg=" + reply.msg()};
  }
  Json draft = reply.data();
  // Nothing to poll or create from; the batch fails with this text.
  if (!truthy(draft)) return {std::nullopt, "upload code=0 但没返回 draft_record_id"};
  return {std::move(draft), ""};
}

// One parse-status query: Done once the draft is parsed (status 3).
page_call::Poll poll_parse(CDPClient& cdp, const std::string& poll_js, double t0) {
  Json body = parse_body(page_call::request(cdp, poll_js));
  if (!body.is_object()) throw ValueError("parse-status reply is not a record");
  // An error answer (an expired login, a refused draft) is a failed poll;
  // the same one again and again ends the wait with the back office's message.
  const Json& code = json_member(body, "code");
  if (!code.is_null() && text_form(code) != "0" && text_form(code) != page_call::RISK_CONTROL_CODE)
    throw page_call::ErrorAnswer::of("parse", body);
  Json data = record_or_empty(body, "data");
  Json normal = record_or_empty(data, "normal_products");
  Json risk = record_or_empty(data, "risk_products");
  Json fail = record_or_empty(data, "fail_products");
  Json status = json_member(data, "status");
  const std::string total = text_form(json_member(data, "total"));
  const std::string n = text_form(json_member(normal, "count"));
  const std::string r = text_form(json_member(risk, "count"));
  const std::string f = text_form(json_member(fail, "count"));
  println("  [" + std::to_string(static_cast<long long>(clock().now() - t0)) + "s] status=" + text_form(status) +
          " total=" + total + " normal=" + n + " risk=" + r + " fail=" + f);
  if (!(status.is_number() && status == 3)) return page_call::Poll::Pending;
  println("  ✅ 解析完成: total=" + total + ", normal=" + n + ", risk=" + r + ", fail=" + f);
  return page_call::Poll::Done;
}

// The parse wait: nothing once parsed, else the failure text.
std::optional<std::string> wait_parsed(CDPClient& cdp, const Json& draft) {
  println("  等解析 (status=3)...");
  const std::string poll_js = query_excel_info_js(draft);
  const double t0 = clock().now();
  page_call::PollOptions wait;
  wait.timeout = MAX_PARSE_WAIT;
  wait.interval = POLL_INTERVAL;
  wait.sleep_first = true;
  wait.on_failed_poll = [](const std::exception& ex) { println(std::string("  poll err: ") + ex.what()); };
  wait.on_error_answer = [&cdp] { page_call::check_login(cdp); };
  try {
    if (page_call::poll_until(wait, [&] { return poll_parse(cdp, poll_js, t0); })) return std::nullopt;
  } catch (const page_call::RunStop&) {
    throw;
  } catch (const std::exception& ex) {
    return ex.what();
  }
  return "解析超时";
}

// The campaign made from the parsed draft.
CreateResult create(CDPClient& cdp, const Json& draft) {
  println("  创建活动...");
  Json body;
  try {
    body = parse_body(page_call::request(cdp, create_activity_js(draft)));
  } catch (const page_call::RunStop&) {
    throw;
  } catch (const std::exception& ex) {
    return {std::nullopt, std::string("create exc: ") + ex.what()};
  }
  if (!body.is_object()) throw ValueError("create reply is not a JSON object");
  const BackofficeReply created{std::move(body)};
  if (!created.ok()) {
    page_call::check_login(cdp);
    return {std::nullopt, "create code=" + created.code() + " msg=" + created.msg()};
  }
  Json campaign_id = created.data();
  // Never report a campaign we cannot name as created.
  if (!truthy(campaign_id)) return {std::nullopt, "create code=0 但没返回 campaign_id"};
  return {campaign_id, "OK"};
}

}  // namespace

CreateResult upload_and_create(CDPClient& cdp, const fs::path& xlsx_path, const std::string& activity_name,
                               const std::string& label, const std::string& begin_str, const std::string& end_str,
                               const std::function<void(const Json& draft)>& on_uploaded) {
  const std::string fname = platform::path_to_utf8(xlsx_path.filename());
  println("");
  println("--- " + label + ": 上传 " + fname + " ---");
  const std::string js = upload_excel_js(base64_encode(platform::read_file(xlsx_path)), fname, activity_name, begin_str, end_str);
  const CreateResult uploaded = upload(cdp, js);
  if (!uploaded.first) return uploaded;
  const Json& draft = *uploaded.first;
  if (on_uploaded) on_uploaded(draft);
  println("  ✅ uploaded, draft_record_id=" + text_form(draft));
  if (auto refused = wait_parsed(cdp, draft)) return {std::nullopt, *refused};
  return create(cdp, draft);
}

}  // namespace vantorel::limitsales
