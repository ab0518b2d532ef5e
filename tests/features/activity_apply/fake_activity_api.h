#pragma once
// The batch application's API on the fake back office: the activity feed
// (paged), the export task and its task list, the template task, the upload
// and the task records, and the result files at the addresses it hands out.
// Normal answers come from the plans set here; a test scripts anomalies
// (risk control, HTML, HTTP 500, a reply without task_id) with
// FakeBackoffice::script() on the same paths, which take precedence.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_backoffice.h"
#include "support/test_util.h"
#include "util/json.h"

namespace vantorel::testing {

inline constexpr const char* FEED_PATH = "/mmc/activity/seller_activity_feed";
inline constexpr const char* EXPORT_PATH = "/mmc/apply/export_product_list_v2";
inline constexpr const char* TASK_LIST_PATH = "/mmc/apply/get_async_task_list";
inline constexpr const char* TEMPLATE_PATH = "/mmc/apply/download_excel_template";
inline constexpr const char* RECORD_PATH = "/mmc/apply/excel_apply_record";
inline constexpr const char* UPLOAD_PATH = "/mmc/apply/apply_by_excel";

// How one back-office task behaves when polled.
struct FakeTaskPlan {
  int unfinished_polls = 1;   // polls answered as running before it finishes
  bool never_finishes = false;
  std::string file;           // served result file name ("" = no excel_url)
  Json finished = Json::object();  // fields merged into the finished record / entry
};

struct FakeUploadPlan {
  Json task_id;                // handed out on success
  std::optional<Reply> reply;  // answer this instead (a failure)
  FakeTaskPlan task;
};

// Plans, spelled out (designated initializers would leave fields unnamed).
inline FakeTaskPlan finishes_after(int unfinished_polls, std::string file = "", Json finished = Json::object()) {
  FakeTaskPlan p;
  p.unfinished_polls = unfinished_polls;
  p.file = std::move(file);
  p.finished = std::move(finished);
  return p;
}
inline FakeTaskPlan never_finishes() {
  FakeTaskPlan p;
  p.never_finishes = true;
  return p;
}
inline FakeUploadPlan upload_ok(Json task_id, FakeTaskPlan task = {}) {
  FakeUploadPlan p;
  p.task_id = std::move(task_id);
  p.task = std::move(task);
  return p;
}
inline FakeUploadPlan upload_answered(Reply reply) {
  FakeUploadPlan p;
  p.reply = std::move(reply);
  return p;
}

using vt_test::read_file;

class FakeActivityApi {
 public:
  explicit FakeActivityApi(FakeBackoffice& fake);

  void set_feed(std::vector<Json> items);
  void set_export(Json task_id, FakeTaskPlan plan);
  void set_template(Json task_id, FakeTaskPlan plan);
  void add_upload(FakeUploadPlan plan);

  // Serves a file at /cdn/<name>; returns its address on the back office's origin
  // (http://fxg.vt.localhost:<port>/cdn/<name>).
  std::string serve(const std::string& name, const std::filesystem::path& file);
  std::string serve_bytes(const std::string& name, std::string bytes, int status = 200);
  std::string file_url(const std::string& name) const;

  // Files received by the upload, in order (whatever the upload answered).
  std::vector<UploadedFile> uploaded() const;
  // How often the record of this task was polled.
  int record_polls(const std::string& task_id) const;

 private:
  struct State;
  FakeBackoffice& fake_;
  std::shared_ptr<State> state_;
};

// Builds a workbook with openpyxl: {"sheets": [{"name": ..., "rows": [[...], ...]}, ...]};
// the first sheet is active.
void write_book(const std::filesystem::path& out, const Json& sheets);

// A product export with `products` products of one SKU each (check price 80,
// original price 100) on "可报名商品", and a sheet "不可报名商品" with `reasons`.
Json export_book(int products, const std::vector<std::string>& reasons = {}, bool with_check = true);
// An application template (instructions first, then "报名模板").
Json template_book(bool with_required_columns = true);

}  // namespace vantorel::testing

#include <sstream>

namespace vantorel::testing {
// Captures what the code under test prints (println writes std::cout), by line too.
class CoutCapture : public vt_test::CaptureStdout {
 public:
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};
}  // namespace vantorel::testing
