// The back office calls through a real page in headless Chromium against the
// fake back office: what reaches the back office, paging, task waits, upload
// and the direct download.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "features/activity_apply/fake_activity_browser.h"
#include "support/xlsx_testkit.h"
#include "util/errors.h"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;

// Gives the suite its own test name and adds nothing: fake_, api_ and cdp_ come from the base. The
// redirect helper in the download test uses fake_ from a lambda without a capture, so fake_ has to
// stay static there.
class ApiE2E : public ActivityBrowserTest {};

// Builds n feed items, each with one activity that can be applied for. The ids run from 1001 to
// 1000 + n and are distinct, so a check that drops repeated ids cannot lower the record count.
std::vector<Json> feed_of(int n) {
  std::vector<Json> items;
  for (int i = 1; i <= n; ++i)
    items.push_back(Json{{"feed_act", {{"main_act", {{"main_act", {{"name", "P"}, {"main_activity_id", 1}}}}}}},
                         {"acts", Json::array({Json{{"id", 1000 + i}, {"name", "活动" + std::to_string(i)},
                                                    {"can_apply", true}}})}});
  return items;
}

// The walk ends at a page with fewer than 10 items or at max_pages, whichever comes first. 23
// items come as 10, 10 and 3, so 3 requests. Exactly 10 need a second, empty page to show the end.
// 105 stop at the cap of 10 pages with 100 records, and a cap of 0 sends nothing.
TEST_F(ApiE2E, FeedPagesUntilAShortPage) {
  struct Case {
    int items, max_pages;
    size_t requests, records;
  } cases[] = {{23, 10, 3, 23}, {10, 10, 2, 10}, {105, 10, 10, 100}, {5, 0, 0, 0}};
  for (const auto& c : cases) {
    // The request log would otherwise run on from the previous case and spoil the count below.
    fake_->clear_requests();
    api_->set_feed(feed_of(c.items));
    auto recs = api::list_activities(*cdp_, c.max_pages);
    EXPECT_EQ(recs.size(), c.records) << c.items;
    auto reqs = fake_->requests("POST", FEED_PATH);
    ASSERT_EQ(reqs.size(), c.requests) << c.items;
    for (size_t i = 0; i < reqs.size(); ++i) {
      Json body = reqs[i].json();
      EXPECT_EQ(body["page"], i + 1);
      EXPECT_EQ(body["page_size"], 10);
      EXPECT_EQ(body["condition"]["participate_tab"], 1);
      // Both time bounds must carry the same number, so the clock is read once for the two. The
      // value is in seconds, and 60 of them are allowed against the test's own clock.
      long long now = body["condition"]["act_time_period"]["end_time_lower"];
      EXPECT_EQ(body["condition"]["apply_time_period"]["start_time_upper"], now);
      EXPECT_NEAR(static_cast<double>(now), static_cast<double>(std::time(nullptr)), 60);
      // The vector comparison fixes the order of the keys as well as their names.
      EXPECT_EQ(reqs[i].query_keys(), (std::vector<std::string>{"_bid", "appid", "_"}));
      EXPECT_EQ(reqs[i].query_value("_bid"), "ecom_merchant_ifrit");
      EXPECT_EQ(reqs[i].header("content-type"), "application/json");
    }
  }
}

TEST_F(ApiE2E, FeedFailureOnALaterPageDropsEverything) {
  api_->set_feed(feed_of(15));
  // The scripted first page has to be full. With fewer than 10 items the walk would stop there and
  // not reach the refusal on page 2, whose number the error text quotes.
  fake_->script("POST", FEED_PATH,
                {Reply::json(Json{{"code", 0}, {"data", {{"data", feed_of(10)}}}}),
                 Reply::json(Json{{"code", 4001}, {"msg", "没有权限"}})});
  try {
    api::list_activities(*cdp_);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "list_activities page=2 code=4001 msg=没有权限");
  }
  // Code 0 with null data counts as an empty page, not as a failure.
  fake_->script("POST", FEED_PATH, {Reply::json(Json{{"code", 0}, {"data", nullptr}})});
  EXPECT_TRUE(api::list_activities(*cdp_).empty());
}

TEST_F(ApiE2E, AFeedRefusedForALostLoginSaysTheLoginIsGone) {
  api_->set_feed(feed_of(15));
  // 15 items fill the first page, so a second request goes out and meets the lost login. The
  // caller must get LoginGone, since another exception type is not caught here and fails the test.
  fake_->expire_login_at("POST", FEED_PATH, 2);
  try {
    api::list_activities(*cdp_);
    FAIL() << "no error";
  } catch (const page_call::LoginGone& e) {
    EXPECT_EQ(std::string(e.what()).rfind("登录已失效 (", 0), 0u) << e.what();
  }
}

TEST_F(ApiE2E, ValuesReachThePlatformIntactWhateverTheyHold) {
  // Holds both quotes, a backslash, a newline, a closing script tag, a template placeholder and
  // URL delimiters. Put unescaped into a script or a query, one or another of these would end the
  // string or split the value.
  const std::string aid = "a'b\"c\\d\n</script>${x}`&=?";
  api_->set_export(7301, {});
  EXPECT_EQ(api::trigger_export(*cdp_, aid), 7301);
  auto reqs = fake_->requests("POST", EXPORT_PATH);
  ASSERT_EQ(reqs.size(), 1u);
  // Comparing the dumped text is stricter than comparing values: it also fixes the key order and
  // tells 1 from 1.0.
  EXPECT_EQ(reqs[0].json().dump(),
            Json({{"activity_id", aid},
                  {"product_list_type", 1},
                  {"product_cond",
                   {{"status_type", 0}, {"status_list", Json::array()}, {"only_bargain", false},
                    {"sync_status_list", Json::array()}, {"source_in", Json::array()}}}})
                .dump());
  // The poll carries it in its query, percent-encoded, before the fixed keys.
  api_->set_export(7301, finishes_after(0, "e.xlsx"));
  // The task is set to finish after 0 unfinished polls, so the first poll already brings the
  // file's address.
  EXPECT_EQ(api::wait_export_done(*cdp_, aid, 7301), api_->file_url("e.xlsx"));
  auto polls = fake_->requests("GET", TASK_LIST_PATH);
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls[0].query_value("activity_id"), aid);
  // task_type_list[] is repeated once for each value, and query_keys keeps such duplicates.
  EXPECT_EQ(polls[0].query_keys(), (std::vector<std::string>{"activity_id", "task_type_list[]", "task_type_list[]",
                                                             "task_type_list[]", "_bid", "appid", "_"}));

  api_->set_template("tpl-1", {});
  // Task ids come as numbers or as strings. The export above gives 7301, this one gives text, and
  // both must come back as they were sent.
  EXPECT_EQ(api::trigger_download_template(*cdp_, aid), "tpl-1");
  Json tb = fake_->requests("POST", TEMPLATE_PATH).at(0).json();
  EXPECT_EQ(tb["activity_id"], aid);
  EXPECT_EQ(tb["excel_template_type"], 2);
  EXPECT_EQ(tb["is_product_channel"], false);
}

TEST_F(ApiE2E, TriggerFailuresQuoteCodeAndMessage) {
  fake_->script("POST", EXPORT_PATH, {Reply::json(Json{{"code", 3}, {"msg", "活动已结束"}}, 200)});
  try {
    api::trigger_export(*cdp_, "1");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "trigger_export code=3 msg=活动已结束");
  }
  // The code is a string here and msg is absent. The error must still be readable, with None in
  // place of the message.
  fake_->script("POST", TEMPLATE_PATH, {Reply::json(Json{{"code", "E1"}})});
  try {
    api::trigger_download_template(*cdp_, "1");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "download_template code=E1 msg=None");
  }
  // A success without task_id fails at once instead of polling to the time-out.
  fake_->script("POST", EXPORT_PATH, {Reply::json(Json{{"code", 0}, {"data", Json::object()}})});
  EXPECT_THROW(api::trigger_export(*cdp_, "1"), std::runtime_error);
  // The two export calls of this test made two requests, so neither the refusal with code 3 nor
  // the reply without a task_id was retried.
  EXPECT_EQ(fake_->count("POST", EXPORT_PATH), 2u);
  EXPECT_EQ(fake_->count("GET", TASK_LIST_PATH), 0u);
}

TEST_F(ApiE2E, ExportWaitReportsAndSurvivesBadPolls) {
  // The id is set as text here and waited for as the number 7301 below, so the wait has to match
  // the two forms.
  api_->set_export("7301", finishes_after(2, "export.xlsx"));
  api::trigger_export(*cdp_, "9");
  // One poll answers with an HTML page twice (both attempts), the next with
  // HTTP 500 but a JSON body that succeeds without data.
  fake_->script("GET", TASK_LIST_PATH,
                {Reply::html("<html>bad gateway</html>", 502), Reply::html("<html>bad gateway</html>", 502),
                 Reply::json(Json{{"code", 0}, {"msg", "ok"}, {"data", nullptr}}, 500)});
  std::vector<std::pair<long long, long long>> reports;
  // Has to be in place before the wait starts, as the warnings checked at the end are printed
  // during it.
  CoutCapture out;
  auto url = api::wait_export_done(*cdp_, "9", 7301, 20,
                                   [&](long long c, long long t) { reports.emplace_back(c, t); });
  EXPECT_EQ(url, api_->file_url("export.xlsx"));
  // The failed polls add no entry. 10 and 20 come from the two unfinished polls that
  // finishes_after(2) asks for, and 100 from the one that finds the export done.
  EXPECT_EQ(reports, (std::vector<std::pair<long long, long long>>{{10, 100}, {20, 100}, {100, 100}}));
  EXPECT_NE(out.text().find("  ⚠️ 解析 JSON 失败 (attempt 1): <html>bad gateway</html>\n"), std::string::npos);
  EXPECT_NE(out.text().find("  ⚠️ 轮询失败: 接口失败,重试 2 次仍失败\n"), std::string::npos);
}

// Both waits throw TimeoutError with the limit in the text, and a fraction such as 0.3 must be
// printed without rounding or trailing zeros.
TEST_F(ApiE2E, WaitsRunOutWithTheirSeconds) {
  api_->set_export(2, never_finishes());
  api::trigger_export(*cdp_, "9");
  try {
    api::wait_export_done(*cdp_, "9", 2, 0.3);
    FAIL();
  } catch (const TimeoutError& e) {
    EXPECT_STREQ(e.what(), "导出超时 0.3s");
  }
  api_->set_template(55, never_finishes());
  api::trigger_download_template(*cdp_, "9");
  try {
    api::wait_apply_record_done(*cdp_, 55, 0.3);
    FAIL();
  } catch (const TimeoutError& e) {
    EXPECT_STREQ(e.what(), "任务超时 0.3s");
  }
}

TEST_F(ApiE2E, RecordWaitReportsAtMostEverySpacing) {
  api::PROGRESS_SPACING = 3600;  // only the first poll may report
  api_->set_template("t9", finishes_after(3, "tpl.xlsx", {{"total", 7}}));
  api::trigger_download_template(*cdp_, "9");
  int reports = 0;
  auto [url, rec] = api::wait_apply_record_done(*cdp_, "t9", 20, [&](long long, long long, long long) { ++reports; });
  // Four polls but one report: with this spacing even the poll that finds the task finished stays
  // silent, so a caller cannot count on a last report of the final numbers.
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(api_->record_polls("t9"), 4);
  EXPECT_EQ(url, api_->file_url("tpl.xlsx"));
  // The finished record is returned whole next to the address, so the extra field given to the
  // fake comes through.
  EXPECT_EQ(rec["total"], 7);
  EXPECT_EQ(rec["apply_status"], 2);
}

TEST_F(ApiE2E, UploadSendsTheSheetAsAMultipartForm) {
  testkit::TempDir dir;
  fs::path sheet = dir / "报名表_20240315_093005_第1份.xlsx";
  std::string bytes;
  // 37 is odd, so each run of 256 steps yields every byte value once, zero included. 70000 leaves
  // a remainder of 1 when divided by 3, so the base64 form that the page decodes also ends in
  // padding.
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>((i * 37) & 0xff);
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // upload reads them.
  std::ofstream(sheet, std::ios::binary) << bytes;
  api_->add_upload(upload_ok(123456));
  EXPECT_EQ(api::upload_apply_excel(*cdp_, sheet, "a'1"), 123456);
  auto reqs = fake_->requests("POST", UPLOAD_PATH);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].form, (std::vector<std::pair<std::string, std::string>>{{"activity_id", "a'1"},
                                                                             {"source", "act_square"}}));
  ASSERT_EQ(reqs[0].files.size(), 1u);
  EXPECT_EQ(reqs[0].files[0].field, "file");
  EXPECT_EQ(reqs[0].files[0].filename, "报名表_20240315_093005_第1份.xlsx");
  EXPECT_EQ(reqs[0].files[0].content_type, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(reqs[0].files[0].content, bytes);
  // The boundary differs from request to request, so the test looks for the start of the header
  // instead of the whole value.
  EXPECT_NE(reqs[0].header("content-type").find("multipart/form-data; boundary="), std::string::npos);

  fake_->script("POST", UPLOAD_PATH, {Reply::json(Json{{"code", 1}, {"msg", "格式错误"}})});
  try {
    api::upload_apply_excel(*cdp_, sheet, "1");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "upload code=1 msg=格式错误");
  }
  // A file that cannot be read must end in an exception, not in an empty upload.
  EXPECT_THROW(api::upload_apply_excel(*cdp_, dir / "missing.xlsx", "1"), std::exception);
}

// An upload is not safe to repeat, because a lost answer does not prove a lost sheet. Both cases
// must raise MaybeSent with the hint, and the back office must see one POST.
TEST_F(ApiE2E, AnUploadThatMayHaveArrivedIsNotSentAgain) {
  testkit::TempDir dir;
  const fs::path sheet = dir / "s.xlsx";
  std::ofstream(sheet, std::ios::binary) << "PK";
  const std::string hint = "表格可能已经到了抖店, 没有重发; 请到抖店后台核对这份表格的导入记录";
  // A gateway page, and a reply that comes after the DevTools call gave up.
  Reply late = Reply::json(Json{{"code", 0}, {"data", {{"task_id", 1}}}});
  // Two seconds is well past the 0.5 second call limit of the second case, so the caller has given
  // up before the answer arrives.
  late.delay = 2;
  struct Case {
    Reply reply;
    double call_timeout;
    std::string error_start;
  } cases[] = {{Reply::html("<html>502</html>", 502), 120, "回复读不出, "}, {late, 0.5, "上传出错 (CDP "}};
  const double saved = cdp_client::DEFAULT_CALL_TIMEOUT;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_start);
    fake_->clear_requests();
    fake_->script("POST", UPLOAD_PATH, {c.reply});
    cdp_client::DEFAULT_CALL_TIMEOUT = c.call_timeout;
    CoutCapture out;
    try {
      api::upload_apply_excel(*cdp_, sheet, "1");
      // ADD_FAILURE lets the test go on. FAIL would return from here and skip the line that
      // restores the call timeout.
      ADD_FAILURE() << "no error";
    } catch (const api::MaybeSent& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind(c.error_start, 0), 0u) << what;
      EXPECT_NE(what.find(hint), std::string::npos) << what;
    }
    // The timeout is a global that other DevTools calls use too, so it is put back before anything
    // else runs.
    cdp_client::DEFAULT_CALL_TIMEOUT = saved;
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // let a late reply pass
    // Counted after the sleep, so a second POST sent late would show up here as well.
    EXPECT_EQ(fake_->count("POST", UPLOAD_PATH), 1u);
  }
}

TEST_F(ApiE2E, OnlyAnUploadThatMayHaveArrivedUnansweredSaysSo) {
  testkit::TempDir dir;
  const fs::path sheet = dir / "s.xlsx";
  std::ofstream(sheet, std::ios::binary) << "PK";
  const std::string hint = "表格可能已经到了抖店";
  // Two readable refusals: the sheet was not taken.
  const Reply risk = Reply::json(Json{{"code", "10001010A"}, {"msg", "风控"}});
  // A readable refusal is retried, so the reply is scripted twice, once for each of the two
  // attempts.
  fake_->script("POST", UPLOAD_PATH, {risk, risk});
  CoutCapture out;
  try {
    api::upload_apply_excel(*cdp_, sheet, "1");
    ADD_FAILURE() << "no error";
  } catch (const api::MaybeSent& e) {
    ADD_FAILURE() << e.what();
  } catch (const std::runtime_error& e) {
    // The whole text is compared, which also rules out the hint that the sheet may have arrived.
    EXPECT_EQ(std::string(e.what()), "接口失败,重试 2 次仍失败");
  }
  // The form went out, then the page's own fetch failed (a redirect to a
  // closed port): the page answers -99999 "Failed to fetch".
  Reply lost = Reply::text("", "text/plain", 307);
  // Status 307 makes the browser repeat the POST at the new address. The fake has the form by
  // then, but the page's fetch fails on the closed port.
  lost.headers.emplace_back("Location", "http://127.0.0.1:1/gone");
  fake_->script("POST", UPLOAD_PATH, {lost});
  try {
    api::upload_apply_excel(*cdp_, sheet, "1");
    ADD_FAILURE() << "no error";
  } catch (const api::MaybeSent& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("upload code=-99999 msg=js_err: ", 0), 0u) << what;
    EXPECT_NE(what.find("Failed to fetch"), std::string::npos) << what;
    EXPECT_NE(what.find(hint), std::string::npos) << what;
  }
  // Two attempts for the readable refusal plus one for the lost answer, which must not be retried.
  EXPECT_EQ(fake_->count("POST", UPLOAD_PATH), 3u);
}

TEST_F(ApiE2E, UploadScriptErrorsComeBackAsCode99999) {
  std::string js = page_call::fill_script(api::UPLOAD_APPLY_JS_TPL,
                                      {{"b64", "@@not base64@@"}, {"fname", "f.xlsx"}, {"aid", "1"}, {"source", "s"}});
  // Runs the upload script directly with text that base64 cannot decode. The script catches its
  // own error and answers with JSON, so the caller gets a code to read instead of an exception.
  Json r = api::detail::_call_with_retry(*cdp_, js, 2);
  EXPECT_EQ(r["code"], -99999);
  EXPECT_EQ(r["msg"].get<std::string>().rfind("js_err: ", 0), 0u) << r.dump();
  // The decoding fails before the fetch, so no form leaves the page.
  EXPECT_EQ(fake_->count("POST", UPLOAD_PATH), 0u);
}

TEST_F(ApiE2E, DownloadFetchesDirectlyIntoNewFolders) {
  testkit::TempDir dir;
  std::string url = api_->serve_bytes("r.xlsx", "PK-result-bytes");
  // Neither a nor b exists yet, so the download has to create both.
  fs::path target = dir / "a" / "b" / "回执_1.xlsx";
  EXPECT_EQ(api::download_url_to(*cdp_, url, target), target);
  EXPECT_EQ(read_file(target), "PK-result-bytes");
  auto reqs = fake_->requests("GET", "/cdn/r.xlsx");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].cookies.empty());  // not through the page

  // Only http and https; an error status leaves no file.
  for (const std::string& bad : {std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/x"),
                                 std::string("javascript:alert(1)")}) {
    EXPECT_THROW(api::download_url_to(*cdp_, bad, dir / "x.xlsx"), std::exception) << bad;
  }
  // Redirects are followed, but only to http and https.
  auto redirect = [](const std::string& path, const std::string& to) {
    // The handler runs after this lambda has returned, so it keeps its own copy of the address.
    fake_->route("GET", path, [to](const RecordedRequest&) {
      Reply r = Reply::text("", "text/plain", 302);
      r.headers.emplace_back("Location", to);
      return r;
    });
    return fake_->url(path);
  };
  EXPECT_EQ(read_file(api::download_url_to(*cdp_, redirect("/cdn/moved", url), dir / "moved.xlsx")),
            "PK-result-bytes");
  // The first address is plain http and passes the check on the scheme. The limit has to hold for
  // the redirect's target as well.
  EXPECT_THROW(api::download_url_to(*cdp_, redirect("/cdn/to-file", "file:///etc/hostname"), dir / "f.xlsx"),
               std::exception);
  EXPECT_FALSE(fs::exists(dir / "f.xlsx"));

  // The 404 comes with a body, which must not be saved as if it were the file.
  std::string missing = api_->serve_bytes("gone.xlsx", "not here", 404);
  EXPECT_THROW(api::download_url_to(*cdp_, missing, dir / "gone.xlsx"), std::exception);
  EXPECT_FALSE(fs::exists(dir / "gone.xlsx"));
}

TEST_F(ApiE2E, DownloadAbortsAStallAndStopsOnCancel) {
  testkit::TempDir dir;
  api::DOWNLOAD_STALL_TIMEOUT = 1;
  fake_->route("GET", "/cdn/slow.xlsx", [](const RecordedRequest&) {
    Reply r = Reply::text("late", "application/octet-stream");
    r.delay = 4;
    return r;
  });
  std::string url = api_->file_url("slow.xlsx");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(api::download_url_to(*cdp_, url, dir / "slow.xlsx"), std::exception);
  // The reply takes 4 seconds, so ending before 3.5 shows that the 1 second stall limit stopped
  // the download and not the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3500));
  EXPECT_FALSE(fs::exists(dir / "slow.xlsx"));

  // Raised far above the reply's delay, so that the stall limit cannot be what ends the second
  // download.
  api::DOWNLOAD_STALL_TIMEOUT = 60;
  // The download blocks this thread, so the cancel has to come from another one, half a second in.
  std::thread canceller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cdp_->cancel();
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(api::download_url_to(*cdp_, url, dir / "slow.xlsx"), CDPCancelled);
  // Joined before the remaining checks: destroying a thread that is still joinable would end the
  // whole program.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3000));
  EXPECT_FALSE(fs::exists(dir / "slow.xlsx"));
  // Looks at the whole folder, so a partial file under a temporary name counts as left behind too.
  for (const auto& e : fs::directory_iterator(dir.path())) ADD_FAILURE() << "left behind: " << e.path();
}

}  // namespace
}  // namespace vantorel::testing
