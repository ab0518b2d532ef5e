/*
 * Plays the server side of a batch application: route handlers answer from plans held in one
 * mutex-guarded State, which the setters fill. A POST starts a task, and later GET polls count up
 * until the plan says it is finished. Template and upload tasks live in a map read by the record
 * route, while the export has its own counter and appears in the task list. Template and upload
 * plans are copied when their POST arrives, so they must be set before it. The functions at the
 * end describe workbooks as JSON, which write_book turns into xlsx files through a Python script.
 */
#include "features/activity_apply/fake_activity_api.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "support/xlsx_testkit.h"
#include "util/text_form.h"

namespace vantorel::testing {

namespace {

Json ok(const Json& data) { return Json{{"code", 0}, {"msg", "success"}, {"data", data}}; }

// Holds its own copy of the plan, so a later set_template does not alter a task already started.
struct TaskState {
  FakeTaskPlan plan;
  int polls = 0;
};

}  // namespace

// Each route handler holds a shared_ptr to this, so the state outlives the FakeActivityApi object
// for as long as the back office keeps the routes.
struct FakeActivityApi::State {
  mutable std::mutex mutex;
  int port = 0;
  std::vector<Json> feed;
  Json export_id;
  FakeTaskPlan export_plan;
  bool export_started = false;
  int export_polls = 0;
  Json template_id;
  FakeTaskPlan template_plan;
  std::vector<FakeUploadPlan> uploads;
  size_t next_upload = 0;
  int auto_id = 500000;
  std::map<std::string, TaskState> tasks;  // records by task id text
  std::vector<UploadedFile> received;

  std::string url(const std::string& name) const {
    return "http://" + std::string(FakeBackoffice::HOST) + ":" + std::to_string(port) + "/cdn/" + name;
  }

  // The finished or running view of a task, as the record poll shows it.
  Json record_of(const std::string& id, TaskState& t) {
    // Counting comes before the comparison: with unfinished_polls 1, poll 1 is running (1 <= 1)
    // and poll 2 is finished; with 0 the first poll already finishes.
    ++t.polls;
    Json rec = Json::object();
    rec["task_id"] = id;
    if (t.plan.never_finishes || t.polls <= t.plan.unfinished_polls) {
      rec["apply_status"] = 1;
      rec["sync_apply_cnt"] = t.polls;
      rec["total"] = t.plan.finished.value("total", Json(0));
      return rec;
    }
    rec["apply_status"] = 2;
    if (!t.plan.file.empty()) rec["excel_url"] = url(t.plan.file);
    // Merged last, so a plan can override apply_status or excel_url as well as add counts.
    for (const auto& [k, v] : t.plan.finished.items()) rec[k] = v;
    return rec;
  }
};

FakeActivityApi::FakeActivityApi(FakeBackoffice& fake) : fake_(fake), state_(std::make_shared<State>()) {
  state_->port = fake.port();
  auto st = state_;
  fake.route("POST", FEED_PATH, [st](const RecordedRequest& r) {
    Json body = r.json();
    long long page = body.value("page", 1LL), size = body.value("page_size", 10LL);
    std::lock_guard<std::mutex> g(st->mutex);
    Json items = Json::array();
    // Page 2 of size 10 covers items 10 to 19. A page past the end gives an empty list, and so
    // does page 0, whose indexes are all negative.
    for (long long i = (page - 1) * size; i < page * size && i < static_cast<long long>(st->feed.size()); ++i)
      if (i >= 0) items.push_back(st->feed[static_cast<size_t>(i)]);
    return Reply::json(ok(Json{{"data", items}, {"has_more", false}}));
  });
  fake.route("POST", EXPORT_PATH, [st](const RecordedRequest&) {
    std::lock_guard<std::mutex> g(st->mutex);
    st->export_started = true;
    // A repeated export trigger starts the progress over under the same task id.
    st->export_polls = 0;
    return Reply::json(ok(Json{{"task_id", st->export_id}}));
  });
  fake.route("GET", TASK_LIST_PATH, [st](const RecordedRequest&) {
    std::lock_guard<std::mutex> g(st->mutex);
    Json list = Json::array();
    // Someone else's finished task first: the wait must pick its own.
    list.push_back(Json{{"task_id", 1}, {"success_count", 5}, {"total", 5}, {"apply_status", 2},
                        {"excel_url", st->url("other.xlsx")}});
    if (st->export_started) {
      ++st->export_polls;
      const auto& plan = st->export_plan;
      Json e = Json::object();
      e["task_id"] = st->export_id;
      // With unfinished_polls 1 the first list poll shows 10 of 100 and the second 100 of 100.
      bool done = !plan.never_finishes && st->export_polls > plan.unfinished_polls;
      e["success_count"] = done ? 100 : 10 * st->export_polls;
      e["total"] = 100;
      e["apply_status"] = done ? 2 : 1;
      if (done && !plan.file.empty()) e["excel_url"] = st->url(plan.file);
      if (done)
        for (const auto& [k, v] : plan.finished.items()) e[k] = v;
      list.push_back(e);
    }
    return Reply::json(ok(Json{{"task_info_list", list}}));
  });
  fake.route("POST", TEMPLATE_PATH, [st](const RecordedRequest&) {
    std::lock_guard<std::mutex> g(st->mutex);
    // Keyed by text because ids may be numbers or texts, while the record poll's query always
    // carries text.
    st->tasks[text_form(st->template_id)] = TaskState{st->template_plan, 0};
    return Reply::json(ok(Json{{"task_id", st->template_id}}));
  });
  fake.route("GET", RECORD_PATH, [st](const RecordedRequest& r) {
    std::lock_guard<std::mutex> g(st->mutex);
    std::string id = r.query_value("task_id");
    auto it = st->tasks.find(id);
    // An unknown task is an error code inside a JSON reply, the form in which the back office
    // refuses things, not a missing route.
    if (it == st->tasks.end()) return Reply::json(Json{{"code", 50001}, {"msg", "任务不存在"}, {"data", nullptr}});
    return Reply::json(ok(st->record_of(id, it->second)));
  });
  fake.route("POST", UPLOAD_PATH, [st](const RecordedRequest& r) {
    std::lock_guard<std::mutex> g(st->mutex);
    // Stored before the answer is chosen, so a refused upload's sheet can be checked too.
    for (const auto& f : r.files) st->received.push_back(f);
    FakeUploadPlan plan;
    if (st->next_upload < st->uploads.size()) {
      plan = st->uploads[st->next_upload];
    } else {
      // An upload without a plan still succeeds, under a generated id. Its receipt name, such as
      // receipt_500000.xlsx, is only announced; a test that wants the download to work must serve
      // it.
      plan.task_id = st->auto_id;
      plan.task.file = "receipt_" + std::to_string(st->auto_id) + ".xlsx";
    }
    // Both counters move before the early return, so a refusal uses up its plan. auto_id moves on
    // planned uploads too: after two of them the first unplanned one gets 500002.
    ++st->next_upload;
    ++st->auto_id;
    if (plan.reply) return *plan.reply;
    // Reusing a task id replaces the old record, and its poll count starts again from 0.
    st->tasks[text_form(plan.task_id)] = TaskState{plan.task, 0};
    return Reply::json(ok(Json{{"task_id", plan.task_id}}));
  });
}

void FakeActivityApi::set_feed(std::vector<Json> items) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->feed = std::move(items);
}

void FakeActivityApi::set_export(Json task_id, FakeTaskPlan plan) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->export_id = std::move(task_id);
  // The export plan is read at each list poll, so setting it also affects an export already
  // running.
  state_->export_plan = std::move(plan);
}

void FakeActivityApi::set_template(Json task_id, FakeTaskPlan plan) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->template_id = std::move(task_id);
  state_->template_plan = std::move(plan);
}

void FakeActivityApi::add_upload(FakeUploadPlan plan) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->uploads.push_back(std::move(plan));
}

std::string FakeActivityApi::serve_bytes(const std::string& name, std::string bytes, int status) {
  fake_.route("GET", "/cdn/" + name, [bytes = std::move(bytes), status](const RecordedRequest&) {
    return Reply::text(bytes, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", status);
  });
  return file_url(name);
}

std::string FakeActivityApi::serve(const std::string& name, const std::filesystem::path& file) {
  return serve_bytes(name, read_file(file));
}

// Needs no lock, because the port is written only in the constructor.
std::string FakeActivityApi::file_url(const std::string& name) const { return state_->url(name); }

std::vector<UploadedFile> FakeActivityApi::uploaded() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->received;
}

int FakeActivityApi::record_polls(const std::string& task_id) const {
  std::lock_guard<std::mutex> g(state_->mutex);
  auto it = state_->tasks.find(task_id);
  // An unknown id gives 0, so a test thread can wait on this count before the upload has created
  // the task.
  return it == state_->tasks.end() ? 0 : it->second.polls;
}

void write_book(const std::filesystem::path& out, const Json& sheets) {
  static const char* script = R"PY(
import json, sys, openpyxl
spec = json.loads(open(sys.argv[2], encoding="utf-8").read())
wb = openpyxl.Workbook()
wb.remove(wb.active)
for s in spec["sheets"]:
    ws = wb.create_sheet(s["name"])
    for row in s["rows"]:
        ws.append(row)
wb.active = 0
wb.save(sys.argv[1])
)PY";
  std::filesystem::path spec = out;
  // Appends to the whole name, giving export.xlsx.json beside export.xlsx.
  spec += ".json";
  {
    // The enclosing block closes the stream, so the spec is fully written before Python opens it.
    std::ofstream f(spec, std::ios::binary);
    f << sheets.dump();
  }
  testkit::run_python(script, {out.string(), spec.string()});
  std::filesystem::remove(spec);
}

Json export_book(int products, const std::vector<std::string>& reasons, bool with_check) {
  Json ok_rows = Json::array();
  ok_rows.push_back({"商品ID", "商品名称", "SKU ID", "SKU规格", "原价", "可报名库存", "校验价"});
  for (int i = 1; i <= products; ++i) {
    // "-" stands in the check price column of a product that has no check price yet.
    Json check = with_check ? Json(80) : Json("-");
    // Ids are texts of 15 digits: product 1 is 360000000001001 with SKU 170000000001001.
    ok_rows.push_back({"36000000000" + std::to_string(1000 + i), "商品" + std::to_string(i),
                       "17000000000" + std::to_string(1000 + i), "默认", 100, 50, check});
  }
  Json bad_rows = Json::array();
  bad_rows.push_back({"商品ID", "商品名称", "不可报名原因"});
  int n = 0;
  for (const auto& r : reasons) bad_rows.push_back({"3700" + std::to_string(++n), "坏商品", r});
  return Json{{"sheets", Json::array({Json{{"name", "可报名商品"}, {"rows", ok_rows}},
                                      Json{{"name", "不可报名商品"}, {"rows", bad_rows}}})}};
}

Json template_book(bool with_required_columns) {
  Json header = with_required_columns
                    ? Json::array({"商品ID", "商品名称", "SKUID", "SKU规格", "校验价", "原价", "提报价", "每人限购"})
                    : Json::array({"编号", "名称", "备注"});
  // The instructions sheet comes first and is therefore the active one, so a reader that takes the
  // active sheet would miss the header row on the second.
  return Json{{"sheets", Json::array({Json{{"name", "填写说明"}, {"rows", Json::array({Json::array({"请按模板填写"})})}},
                                      Json{{"name", "报名模板"}, {"rows", Json::array({header})}}})}};
}

}  // namespace vantorel::testing
