#pragma once
// Calls into the back office made from inside its own page. A request is a
// page script evaluated in the shop's logged-in back-office tab, so it carries
// the page's cookies and the signing the page's own fetch adds; it resolves to
// {status, body}, and the body is the back office's reply record
// {code, msg, data}. Both features make their requests through this layer:
// they keep only their own request texts and what they read from the replies.
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/cdp_client.h"
#include "util/errors.h"
#include "util/json.h"

namespace vantorel::page_call {

// The back office's risk control: "not now", asked again after the wait.
inline constexpr const char* RISK_CONTROL_CODE = "10001010A";
inline double RISK_CONTROL_WAIT = 30;  // seconds; tests shorten it

// Fills the typed placeholders of a script:
//   %(name)d  an integer, its digits bare;
//   %(name)s  a text as one complete JS string literal (any other value in
//             its text form), so no value can leave its string;
//   %(name)j  any JSON value as its JS literal (a list, a record).
// Throws std::invalid_argument for a placeholder without a value, a "d"
// placeholder given no integer, or an unknown kind.
std::string fill_script(std::string_view tpl, const std::map<std::string, Json>& values);

// What every request script resolves to.
struct PageReply {
  Json status;                      // HTTP status (never examined)
  std::optional<std::string> body;  // nothing when the reply has no text body
  static PageReply from_json(const Json& value);  // any value; a non-record has no body
};

// JSON text parsed so that integers of any length keep every digit: those
// beyond 64 bits become texts of their exact digits. Nothing when the text is
// not JSON (or nests deeper than MAX_JSON_DEPTH); `why` then gets the
// parser's message.
std::optional<Json> parse_json_exact(std::string_view text, std::string* why = nullptr);

// The back office's reply record read from a body.
struct BackofficeReply {
  Json raw;                  // the whole object
  std::string code() const;  // in its text form; "None" when absent
  std::string msg() const;   // in its text form; "None" when absent
  Json data() const;         // null when absent
  bool ok() const { return code() == "0"; }
  bool risk_control() const { return code() == RISK_CONTROL_CODE; }
};
// Nothing when there is no body or it is not JSON; throws NotARecord (a
// ValueError) when the body is JSON but not an object.
std::optional<BackofficeReply> read_reply(const PageReply& reply);

// One evaluation of a script in the page: (js, await_promise) -> its value.
using Evaluate = std::function<Json(const std::string& js, bool await_promise)>;

// The run must stop now: the login or the browser is gone. Feature code lets
// it pass its handlers of ordinary errors (catch it first and rethrow); the
// task runner shows its text as the run's error.
struct RunStop : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct LoginGone : RunStop {
  using RunStop::RunStop;
};
struct BrowserGone : RunStop {
  using RunStop::RunStop;
};

// Throws BrowserGone (CDPCancelled when the run was cancelled) when the
// browser no longer answers on the shop's port; returns otherwise.
void check_browser(CDPClient& cdp);

// Runs a DevTools call of the run's own (a tab opened, say) under the rule of
// evaluate: when it fails while the browser is gone, BrowserGone (or
// CDPCancelled) replaces the connection's own error.
template <class Call>
decltype(auto) guarded(CDPClient& cdp, Call&& call) {
  try {
    return std::forward<Call>(call)();
  } catch (const std::exception&) {
    check_browser(cdp);
    throw;
  }
}

// The run's check that the browser is logged into the tab's shop
// (shop_identity::ensure_logged_in_shop). Its cookie read gives nothing for a
// failed call, so after a read the browser itself is asked whether it is gone.
void ensure_logged_in_shop(CDPClient& cdp, const std::string& shop_key);

// Runs a step of the run that comes before any back-office call. A browser
// closed there ends the run with the line "⛔ 浏览器被关掉了, 已停止 (还没动抖店)"
// and BrowserGone.
void before_backoffice(const std::function<void()>& step);

// The line of a run stopped by a lost login before any sheet was sent: what
// to do next, for every stage that comes before the uploads.
std::string login_stop_line(const LoginGone& e);

// Evaluates through `cdp`. When the evaluation fails while the browser no
// longer answers on the shop's port, throws BrowserGone (CDPCancelled when
// the run was cancelled) instead of the connection's own error.
Json evaluate(CDPClient& cdp, const std::string& js, bool await_promise = true);
Evaluate evaluator(CDPClient& cdp);
// The script evaluated and its value read as a PageReply.
PageReply request(CDPClient& cdp, const std::string& js);

// After an error answer: asks the business probe whether the login still
// works. Throws LoginGone (the probe's answer as its text) when it does not,
// BrowserGone when the browser is gone; returns when the login works or the
// probe could not tell.
void check_login(CDPClient& cdp);

// A request whose reply could not be read and that was not sent again.
struct MaybeSent : std::runtime_error {
  explicit MaybeSent(const std::string& text, std::optional<std::string> body = std::nullopt)
      : std::runtime_error(text), body(std::move(body)) {}
  std::optional<std::string> body;  // the reply's text; nothing when it had none
};

// Every attempt was answered, and each with "ask again" (or nothing readable).
struct Exhausted : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A body that is JSON but no record: the back office answered with something
// else than its reply record, and asking again would not change that.
struct NotARecord : ValueError {
  using ValueError::ValueError;
};

// How one request is tried: what differs between the requests of the two
// features. Each hook is given the attempt's number, from 1.
struct RetryPolicy {
  int attempts = 3;
  double unreadable_wait = 2;  // after an empty script result or a body that is not JSON
  // false: an empty or unreadable reply is not sent again (the request may
  // have reached the back office); the call fails with MaybeSent(maybe_sent_text)
  // carrying the reply's body.
  bool resend_unread = true;
  std::string maybe_sent_text;
  // Lines of the caller's own, printed before the waits: a body that is not
  // JSON; an empty script result.
  std::function<void(int attempt, const std::string& body)> on_unreadable;
  std::function<void(int attempt)> on_empty;
  // Which answers mean "ask again": the wait before the next attempt, or
  // nothing for an answer that is the reply. Unset: the risk-control code,
  // after on_risk_control, waits RISK_CONTROL_WAIT.
  std::function<std::optional<double>(const BackofficeReply& reply, int attempt)> ask_again;
  std::function<void(int attempt)> on_risk_control;
  // An ordinary error of the evaluation: the wait before the next attempt, or
  // nothing to let it pass (unset: it passes). RunStop always passes.
  std::function<std::optional<double>(const std::exception& error, int attempt)> on_error;
  // Texts of the errors: every attempt used up; a body that is JSON but no
  // record (its first 200 characters follow; empty: read_reply's text).
  std::function<std::string(int attempts)> exhausted_text;
  std::string not_a_record_text;
};

// Evaluates `js` until an attempt gives a reply that is not to be asked again
// and returns its record, whatever its code; Exhausted when the attempts run
// out. NotARecord for JSON that is no record; errors of the evaluation itself
// pass through unless the policy retries them, and CDPCancelled at once. With
// `parse` false the first non-empty script result is returned as it is.
Json call_with_retry(const Evaluate& evaluate, const std::string& js, const RetryPolicy& policy,
                     bool await_promise = true, bool parse = true);

// ---- waiting for a back-office task ----

// Error answers in a row, the same code and message each time, that end a
// wait: one error answer is a poll on which the task is not finished yet.
inline int SAME_ERROR_LIMIT = 10;

// What one poll found.
enum class Poll { Pending, Done };

// A poll answered with an error code: printed as a failed poll.
struct ErrorAnswer : std::runtime_error {
  ErrorAnswer(const std::string& text, std::string key) : std::runtime_error(text), key(std::move(key)) {}
  // The error answer `reply` (a reply record) to the request `call`:
  // "<call> code=<code> msg=<msg>".
  static ErrorAnswer of(const std::string& call, const Json& reply);
  std::string key;  // code and message: the same answer again counts in a row
};

struct PollOptions {
  double timeout = 0;   // seconds, tested before each poll
  double interval = 0;  // seconds between two polls
  bool sleep_first = false;  // sleep before each poll rather than after
  // The line of a failed poll (an ordinary error or an error answer).
  std::function<void(const std::exception&)> on_failed_poll;
  // Called on an error answer before it is counted (the login check).
  std::function<void()> on_error_answer;
};

// Polls until `poll` says Done (true) or the time runs out (false). An
// ordinary error of a poll is printed and the wait goes on; an ErrorAnswer
// too, until SAME_ERROR_LIMIT of the same come in a row: then that answer
// ends the wait. CDPCancelled and RunStop end it at once.
bool poll_until(const PollOptions& options, const std::function<Poll()>& poll);

}  // namespace vantorel::page_call
