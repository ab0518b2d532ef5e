// The request layer's retry and risk-control rules, template filling and
// Base64, over a scripted evaluator and a clock that only records sleeps.
#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include "features/activity_apply/api.h"
#include "features/activity_apply/fake_activity_api.h"
#include "support/recording_clock.h"
#include "util/clock.h"

namespace vantorel {
namespace {

using testing::CoutCapture;

using vt_test::RecordingClock;

// The HTTP status and the body text vary independently, so a test can pair a readable body with
// status 500 or a broken one with 200. The body stays raw text here and is parsed later by the
// retry code.
Json result(const std::string& body, int status = 200) { return Json{{"status", status}, {"body", body}}; }

class RetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<RecordingClock>();
    // _call_with_retry takes no clock argument, so the recording one has to be installed before
    // each test; otherwise its 30 s and 2 s waits would be real.
    set_clock(clock_);
  }
  void TearDown() override { set_clock(nullptr); }

  // An evaluator that answers from `script` in order and counts its calls.
  api::Evaluate scripted(std::deque<Json> script) {
    // The returned evaluator reads script_ and calls_ through the fixture. A second scripted()
    // call therefore replaces the answers for earlier evaluators too, while calls_ keeps adding up
    // until a test resets it.
    script_ = std::move(script);
    return [this](const std::string&, bool) {
      ++calls_;
      // front() needs a non-empty deque, so a script must hold an answer for each call the code
      // under test makes.
      Json r = script_.front();
      script_.pop_front();
      return r;
    };
  }

  std::shared_ptr<RecordingClock> clock_;
  std::deque<Json> script_;
  int calls_ = 0;
};

TEST_F(RetryTest, RiskControlWaitsThirtySecondsThenReturnsTheNextReply) {
  CoutCapture out;
  Json r = api::detail::_call_with_retry(
      scripted({result(R"({"code":"10001010A","msg":"风控"})"), result(R"({"code":0,"data":{"x":1}})")}), "js");
  EXPECT_EQ(r["data"]["x"], 1);
  EXPECT_EQ(out.text(), "  ⚠️ 风控,等 30s 重试 (attempt 1)\n");
  EXPECT_EQ(clock_->sleeps, std::vector<double>{30});
}

TEST_F(RetryTest, BodiesThatAreNotJsonUseUpTheAttempts) {
  CoutCapture out;
  std::string page = "<html>" + std::string(300, 'x') + "</html>";
  try {
    // Both replies fail to parse, one an HTML page and one an empty text. Each failure costs an
    // attempt and a 2 s wait, and the second of the two ends in the final error.
    api::detail::_call_with_retry(scripted({result(page, 502), result("")}), "js", 2);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "接口失败,重试 2 次仍失败");
  }
  // The log shows at most 200 characters of the body: of the 313 in page, the 6 of the opening tag
  // and 194 x's.
  EXPECT_EQ(out.text(), "  ⚠️ 解析 JSON 失败 (attempt 1): " + page.substr(0, 200) +
                            "\n  ⚠️ 解析 JSON 失败 (attempt 2): \n");
  EXPECT_EQ(clock_->sleeps, (std::vector<double>{2, 2}));
}

TEST_F(RetryTest, AnyOtherCodeGoesBackWhateverTheStatus) {
  CoutCapture out;
  // The text "0" comes back as a text, and status 500 changes nothing, because a body that parses
  // is judged by its code alone.
  EXPECT_EQ(api::detail::_call_with_retry(scripted({result(R"({"code":"0"})", 500)}), "js")["code"], "0");
  EXPECT_EQ(api::detail::_call_with_retry(scripted({result(R"({"code":1,"msg":"bad"})")}), "js")["msg"], "bad");
  EXPECT_EQ(api::detail::_call_with_retry(scripted({result(R"({"msg":"no code"})")}), "js")["msg"], "no code");
  EXPECT_EQ(calls_, 3);
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(clock_->sleeps.empty());
}

TEST_F(RetryTest, EmptyResultsRetrySilently) {
  CoutCapture out;
  // Null, false, 0, an empty text and an empty object each count as no result. Five of them give
  // five 2 s waits, and the sixth attempt returns.
  Json r = api::detail::_call_with_retry(
      scripted({Json(), Json(false), Json(0), Json(""), Json::object(), result(R"({"code":0})")}), "js", 6);
  EXPECT_EQ(r["code"], 0);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(clock_->sleeps, (std::vector<double>(5, 2.0)));
  // Without an attempts argument the call gives up after three empty results, which brings the
  // recorded sleeps from 5 to 8.
  EXPECT_THROW(api::detail::_call_with_retry(scripted({Json(), Json(), Json()}), "js"), std::runtime_error);
  EXPECT_EQ(clock_->sleeps.size(), 8u);  // the last attempt sleeps too
}

TEST_F(RetryTest, EvaluationErrorsAndCancelPassAtOnce) {
  int calls = 0;
  auto throws = [&calls](const std::string&, bool) -> Json {
    ++calls;
    throw std::runtime_error("JS error: boom");
  };
  EXPECT_THROW(api::detail::_call_with_retry(throws, "js"), std::runtime_error);
  // An exception from the evaluator leaves at once, unlike an unreadable reply, which is retried.
  EXPECT_EQ(calls, 1);
  auto cancels = [&calls](const std::string&, bool) -> Json {
    ++calls;
    throw CDPCancelled{};
  };
  EXPECT_THROW(api::detail::_call_with_retry(cancels, "js"), CDPCancelled);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(clock_->sleeps.empty());
}

TEST_F(RetryTest, WithoutResendAnUnreadableReplyIsNotSentAgain) {
  CoutCapture out;
  // The final false forbids a resend. A good reply waits second in the script, so a resend would
  // succeed and no MaybeSent would be thrown.
  for (const Json& unread : {result("<html>502</html>", 502), Json()}) {
    calls_ = 0;
    EXPECT_THROW(api::detail::_call_with_retry(scripted({unread, result(R"({"code":0})")}), "js", 2, true, true, false),
                 api::MaybeSent)
        << unread.dump();
    EXPECT_EQ(calls_, 1);
  }
  // A refusal by the risk control was not taken: that one is sent again.
  calls_ = 0;
  Json r = api::detail::_call_with_retry(scripted({result(R"({"code":"10001010A"})"), result(R"({"code":0})")}), "js", 2,
                                 true, true, false);
  EXPECT_EQ(r["code"], 0);
  EXPECT_EQ(calls_, 2);
}

TEST(CountValue, NumbersAndTextsOfWholeNumbers) {
  // Fractions of numbers are cut (3.9 gives 3), and ordinary, ideographic and no-break spaces
  // around a text are ignored. A text must otherwise be a whole number, so "3.0" and "3a" give 0,
  // and true gives 0 rather than 1.
  const std::pair<Json, long long> cases[] = {
      {3, 3},        {3.9, 3},       {"3", 3},         {" 3 ", 3}, {"\u30003\u00a0", 3}, {"-2", -2},
      {"3.0", 0},    {"3a", 0},      {"", 0},          {nullptr, 0}, {true, 0},            {Json::array(), 0},
      {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const auto& [v, want] : cases) EXPECT_EQ(api::count_value(v), want) << v.dump();
}

TEST_F(RetryTest, ZeroAttemptsFailWithoutEvaluating) {
  try {
    api::detail::_call_with_retry(scripted({}), "js", 0);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "接口失败,重试 0 次仍失败");
  }
  EXPECT_EQ(calls_, 0);
}

TEST_F(RetryTest, JsonThatIsNotAnObjectFailsWithoutRetry) {
  // "[1,2]" is valid JSON, so this is not the parse failure that gets retried; the good second
  // reply stays unused.
  EXPECT_THROW(api::detail::_call_with_retry(scripted({result("[1,2]"), result(R"({"code":0})")}), "js"), std::runtime_error);
  EXPECT_EQ(calls_, 1);
}

TEST_F(RetryTest, UnparsedModeReturnsTheFirstNonEmptyResult) {
  // With the fourth argument false the evaluator's own object is returned and its body is not
  // parsed, but the null before it still costs an attempt.
  Json r = api::detail::_call_with_retry(scripted({Json(), result("not json")}), "js", 3, false);
  EXPECT_EQ(r["body"], "not json");
}

TEST_F(RetryTest, AwaitFlagReachesTheEvaluator) {
  // Starts as true so that only a call passing false can make the check below hold.
  bool seen = true;
  api::detail::_call_with_retry([&seen](const std::string&, bool await) {
    seen = await;
    return result(R"({"code":0})");
  }, "js", 1, true, false);
  EXPECT_FALSE(seen);
}

TEST(FillTemplate, TextsBecomeWholeLiteralsAndIntegersStayBare) {
  std::string js = page_call::fill_script("f(%(a)s, %(n)d, %(a)s)", {{"a", "x'\"\\\n</script>"}, {"n", 42}});
  EXPECT_EQ(js, "f(" + to_js_literal("x'\"\\\n</script>") + ", 42, " + to_js_literal("x'\"\\\n</script>") + ")");
  EXPECT_EQ(page_call::fill_script("%(id)s", {{"id", 7301}}), "\"7301\"");
  // A text under a d placeholder throws; pasted in bare, it would run as script.
  EXPECT_THROW(page_call::fill_script("%(n)d", {{"n", "1; alert(1)"}}), std::invalid_argument);
  EXPECT_THROW(page_call::fill_script("%(missing)s", {}), std::invalid_argument);
}

TEST(FillTemplate, EveryTemplateHasOnlyKnownPlaceholders) {
  // One map serves all six templates. A template that gains a placeholder missing here makes
  // fill_script throw, so the new name has to be added.
  const std::map<std::string, Json> all = {{"page", 1}, {"page_size", 10}, {"aid", "A"}, {"task", "T"},
                                           {"b64", "QQ=="}, {"fname", "f.xlsx"}, {"source", "act_square"}};
  for (const auto* tpl : {&api::LIST_ACTIVITIES_JS_TPL, &api::EXPORT_PRODUCTS_JS_TPL, &api::POLL_EXPORT_JS_TPL,
                          &api::DOWNLOAD_TEMPLATE_JS_TPL, &api::POLL_RECORD_JS_TPL, &api::UPLOAD_APPLY_JS_TPL}) {
    std::string js = page_call::fill_script(*tpl, all);
    EXPECT_EQ(js.find("%("), std::string::npos);
    EXPECT_NE(js.find("_bid=ecom_merchant_ifrit&appid=1&_="), std::string::npos);
  }
}

TEST(TaskId, SuccessWithoutTaskIdNamesTheCall) {
  // The id keeps its JSON type: a number stays a number and a text stays a text.
  EXPECT_EQ(api::detail::_task_id_of(Json::parse(R"({"code":0,"data":{"task_id":123456}})"), "upload"), 123456);
  EXPECT_EQ(api::detail::_task_id_of(Json::parse(R"({"code":0,"data":{"task_id":"t-1"}})"), "upload"), "t-1");
  for (const char* resp : {R"({"code":0,"data":{}})", R"({"code":0})", R"({"code":0,"data":{"task_id":null}})",
                           R"({"code":0,"data":{"task_id":""}})"}) {
    try {
      api::detail::_task_id_of(Json::parse(resp), "trigger_export");
      ADD_FAILURE() << resp;
    } catch (const std::runtime_error& e) {
      // rfind with position 0 tests for a prefix: the message must start with the call name given
      // as the second argument.
      EXPECT_EQ(std::string(e.what()).rfind("trigger_export", 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace vantorel
