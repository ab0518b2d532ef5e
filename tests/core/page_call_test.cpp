// The retry layer's hooks, over a scripted evaluator and a clock that only
// records sleeps: which answers are asked again, evaluation errors retried or
// passed, unreadable replies, and what comes after the last attempt.
#include <gtest/gtest.h>

#include <deque>

#include "core/page_call.h"
#include "support/test_util.h"
#include "support/recording_clock.h"
#include "util/clock.h"

namespace vantorel {
namespace {

using vt_test::RecordingClock;

Json result(const std::string& body) { return Json{{"status", 200}, {"body", body}}; }

class PageCallRetry : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<RecordingClock>();
    set_clock(clock_);
  }
  void TearDown() override { set_clock(nullptr); }

  // Answers from `script` in order; a text starting "throw:" is thrown.
  page_call::Evaluate scripted(std::deque<Json> script) {
    script_ = std::move(script);
    return [this](const std::string&, bool) -> Json {
      ++calls_;
      Json r = script_.front();
      script_.pop_front();
      if (r.is_string() && r.get<std::string>().rfind("throw:", 0) == 0) throw std::runtime_error(r.get<std::string>());
      return r;
    };
  }

  std::shared_ptr<RecordingClock> clock_;
  std::deque<Json> script_;
  int calls_ = 0;
};

TEST_F(PageCallRetry, AskAgainReplacesTheRiskControlRule) {
  page_call::RetryPolicy p;
  p.attempts = 4;
  p.on_risk_control = [](int) { ADD_FAILURE() << "the default rule ran"; };
  // "busy" is asked again after 10 s times the attempt; anything else is the reply.
  p.ask_again = [](const page_call::BackofficeReply& r, int n) -> std::optional<double> {
    if (r.code() == "busy") return 10.0 * n;
    return std::nullopt;
  };
  Json r = page_call::call_with_retry(
      scripted({result(R"({"code":"busy"})"), result(R"({"code":"busy"})"), result(R"({"code":"10001010A"})")}), "js",
      p);
  EXPECT_EQ(r["code"], "10001010A");
  EXPECT_EQ(calls_, 3);
  EXPECT_EQ(clock_->sleeps, (std::vector<double>{10, 20}));

  // Asked again at every attempt: Exhausted with the road's text, after the last wait.
  p.exhausted_text = [](int n) { return "用完 " + std::to_string(n) + " 次"; };
  calls_ = 0;
  clock_->sleeps.clear();
  try {
    page_call::call_with_retry(scripted(std::deque<Json>(4, result(R"({"code":"busy"})"))), "js", p);
    ADD_FAILURE() << "no error";
  } catch (const page_call::Exhausted& e) {
    EXPECT_STREQ(e.what(), "用完 4 次");
  }
  EXPECT_EQ(calls_, 4);
  EXPECT_EQ(clock_->sleeps, (std::vector<double>{10, 20, 30, 40}));
}

TEST_F(PageCallRetry, EvaluationErrorsAreRetriedOnlyWhenThePolicySaysSo) {
  page_call::RetryPolicy p;
  std::vector<std::string> seen;
  p.on_error = [&seen](const std::exception& e, int n) -> std::optional<double> {
    seen.push_back(std::to_string(n) + ":" + e.what());
    return 5.0;
  };
  Json r = page_call::call_with_retry(scripted({"throw:a", "throw:b", result(R"({"code":0})")}), "js", p);
  EXPECT_EQ(r["code"], 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"1:throw:a", "2:throw:b"}));
  EXPECT_EQ(clock_->sleeps, (std::vector<double>{5, 5}));
  // Every attempt failing: the attempts run out.
  EXPECT_THROW(page_call::call_with_retry(scripted({"throw:a", "throw:b", "throw:c"}), "js", p), page_call::Exhausted);

  // A stop of the run is never retried.
  int calls = 0;
  auto stops = [&calls](const std::string&, bool) -> Json {
    ++calls;
    throw page_call::LoginGone("登录已失效 (x)");
  };
  EXPECT_THROW(page_call::call_with_retry(stops, "js", p), page_call::LoginGone);
  EXPECT_EQ(calls, 1);
  // Without the hook the error passes at once.
  p.on_error = nullptr;
  calls_ = 0;
  EXPECT_THROW(page_call::call_with_retry(scripted({"throw:a", result(R"({"code":0})")}), "js", p), std::runtime_error);
  EXPECT_EQ(calls_, 1);
}

TEST_F(PageCallRetry, AnUnreadableReplyNotSentAgainCarriesItsBody) {
  page_call::RetryPolicy p;
  p.resend_unread = false;
  p.maybe_sent_text = "可能已发出";
  struct Case {
    Json reply;
    std::optional<std::string> body;
  } cases[] = {{result("<html>502</html>"), "<html>502</html>"}, {Json{{"status", 200}}, std::nullopt}, {Json(), std::nullopt}};
  for (const auto& c : cases) {
    try {
      page_call::call_with_retry(scripted({c.reply, result(R"({"code":0})")}), "js", p);
      ADD_FAILURE() << c.reply.dump();
    } catch (const page_call::MaybeSent& e) {
      EXPECT_STREQ(e.what(), "可能已发出");
      EXPECT_EQ(e.body, c.body) << c.reply.dump();
    }
  }
}

TEST_F(PageCallRetry, EmptyAndUnreadableRepliesHaveTheirOwnLines) {
  vt_test::CaptureStdout out;
  page_call::RetryPolicy p;
  p.unreadable_wait = 5;
  std::string lines;
  p.on_empty = [&lines](int n) { lines += "empty " + std::to_string(n) + ";"; };
  p.on_unreadable = [&lines](int n, const std::string& body) { lines += "unreadable " + std::to_string(n) + " " + body + ";"; };
  Json r = page_call::call_with_retry(scripted({Json(), result("oops"), result(R"({"code":0})")}), "js", p);
  EXPECT_EQ(r["code"], 0);
  EXPECT_EQ(lines, "empty 1;unreadable 2 oops;");
  EXPECT_EQ(clock_->sleeps, (std::vector<double>{5, 5}));
}

TEST_F(PageCallRetry, JsonThatIsNoRecordIsRefusedWithTheTextOfItsRoad) {
  page_call::RetryPolicy p;
  try {
    page_call::call_with_retry(scripted({result("[1,2]")}), "js", p);
    ADD_FAILURE() << "no error";
  } catch (const page_call::NotARecord& e) {
    EXPECT_STREQ(e.what(), "platform reply is not a JSON object: [1,2]");
  }
  p.not_a_record_text = "接口回复不是 JSON 对象: ";
  try {
    page_call::call_with_retry(scripted({result("null")}), "js", p);
    ADD_FAILURE() << "no error";
  } catch (const page_call::NotARecord& e) {
    EXPECT_STREQ(e.what(), "接口回复不是 JSON 对象: null");
  }
  EXPECT_EQ(calls_, 2);
}

}  // namespace
}  // namespace vantorel
