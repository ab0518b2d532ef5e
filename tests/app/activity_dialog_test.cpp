// The activity dialog offscreen: initial values, the OK checks, the grouped
// list, the ways out, and a loader outcome that arrives too late.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "app/dialog_test_env.h"
#include "app/ui_utils.h"
#include "app/activity_dialog.h"
#include "app/features.h"

using namespace vantorel;
using vantorel::activity_loader::LoadOutcome;

namespace {

// Finds a part of the dialog by object name; these names are what ties the tests to the dialog, so
// renaming a widget there means changing them here. A missing one is reported by name.
template <class T>
T* child(QWidget* w, const char* name) {
  T* c = w->findChild<T*>(QString::fromUtf8(name));
  EXPECT_NE(c, nullptr) << name;
  return c;
}

std::string txt(const QString& s) { return s.toStdString(); }

// The labels of a list area, in layout order, by object name.
std::vector<std::string> texts_of(QWidget* dlg, const char* name) {
  std::vector<std::string> out;
  for (QLabel* l : child<QScrollArea>(dlg, "list_frame")->widget()->findChildren<QLabel*>(QString::fromUtf8(name)))
    out.push_back(txt(l->text()));
  return out;
}

ActivityRecord rec(const std::string& id, const std::string& parent_id, const std::string& parent_name,
                   const std::string& kind = "item", bool can_apply = true, bool applied = false) {
  ActivityRecord a;
  a.id = id;
  a.kind = kind;
  a.name = "活动" + id;
  a.applied = applied;
  a.can_apply = can_apply;
  a.parent_id = parent_id;
  a.parent_name = parent_name;
  return a;
}

// A loader the test controls: answers at once, or holds until released.
struct FakeFeed {
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m; while it is true, a loader call waits on cv.
  bool hold = false;
  LoadOutcome outcome{LoadOutcome::Loaded, {}, {}};
  std::atomic<int> calls{0};
  // What the dialog's stop check answered when the loader asked it after its release.
  std::atomic<bool> saw_gone{false};
  std::atomic<bool> finished{false};
  // Loader calls begun and not yet finished; TearDown waits for 0.
  std::atomic<int> active{0};

  // Puts the counters and flags back and takes over the loader hook. outcome is left as it was, so
  // a test sets it before its first load.
  void install() {
    hold = false;
    calls = 0;
    saw_gone = finished = false;
    dialog::loader() = [this](const std::string&, const std::function<bool()>& gone) {
      // Counted before the wait, so that TearDown also sees a loader that is still held.
      ++active;
      ++calls;
      std::unique_lock<std::mutex> lk(m);
      cv.wait(lk, [this] { return !hold; });
      // Asked only after the release: a dialog deleted during the hold must already count as gone.
      saw_gone = gone();
      finished = true;
      LoadOutcome out = outcome;
      --active;
      return out;
    };
  }
  void release() {
    {
      // The flag changes under the mutex; otherwise a loader that had just checked it and was
      // about to sleep could miss the notification.
      std::lock_guard<std::mutex> lk(m);
      hold = false;
    }
    cv.notify_all();
  }
};

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A tall screen gives the dialog its full size, which the tests of its layout rely on.
    ui_utils::testing::set_screen_size(QSize(1920, 1080));
    feed.install();
  }
  void TearDown() override {
    // Held loaders are let go first and then waited for. A loader running on into the next test
    // would change that test's counters and read its outcome.
    feed.release();
    EXPECT_TRUE(QTest::qWaitFor([] { return feed.active == 0; }, 3000));
    // Removes dialogs a test left open, for example after a failed assertion. topLevelWidgets
    // returns a list of its own, so deleting while looping over it does no harm to the loop.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<ActivityListDialog*>(w)) delete w;
    ui_utils::testing::set_screen_size(std::nullopt);
  }

  // A dialog whose first load has been shown.
  ActivityListDialog* open_loaded(std::vector<ActivityRecord> acts, const Json& defaults = Json::object()) {
    feed.outcome = {LoadOutcome::Loaded, std::move(acts), {}};
    auto* dlg = new ActivityListDialog(nullptr, "7788", defaults);
    auto* reload = child<QPushButton>(dlg, "reload_btn");
    EXPECT_TRUE(QTest::qWaitFor([&] { return reload->isEnabled(); }, 5000));
    return dlg;
  }

  // Outlives every test: loader threads are detached.
  static FakeFeed feed;
};

FakeFeed DialogTest::feed;

// ---------------------------------------------------------------- initial values

struct FormState {
  // The form's values as the user sees them. Entry fields stay text, so that "1" and "1.0" count
  // as different. A new field has to be added to read_form, the comparison and the printing as
  // well.
  bool direct, reduce;
  std::string lirun;
  bool coupon, topup, discount;
  std::string ratio;
  bool outlier;
  std::string threshold;
  bool below;
  std::string price_ratio, per_user, split;
  bool cleanup;
};

FormState read_form(QWidget* d) {
  // Filled by position: the order must be that of the fields in FormState, and swapping two of the
  // same type would compile.
  return {child<QRadioButton>(d, "play_type_direct")->isChecked(),
          child<QRadioButton>(d, "play_type_reduce")->isChecked(),
          txt(child<QLineEdit>(d, "custom_lirun")->text()),
          child<QCheckBox>(d, "accept_coupon")->isChecked(),
          child<QRadioButton>(d, "strategy_topup")->isChecked(),
          child<QRadioButton>(d, "strategy_discount")->isChecked(),
          txt(child<QLineEdit>(d, "ratio")->text()),
          child<QCheckBox>(d, "skip_outlier")->isChecked(),
          txt(child<QLineEdit>(d, "threshold")->text()),
          child<QCheckBox>(d, "skip_below_price")->isChecked(),
          txt(child<QLineEdit>(d, "price_ratio")->text()),
          txt(child<QLineEdit>(d, "per_user_limit")->text()),
          txt(child<QLineEdit>(d, "split_size")->text()),
          child<QCheckBox>(d, "cleanup_temp")->isChecked()};
}

bool operator==(const FormState& a, const FormState& b) {
  return std::tie(a.direct, a.reduce, a.lirun, a.coupon, a.topup, a.discount, a.ratio, a.outlier, a.threshold,
                  a.below, a.price_ratio, a.per_user, a.split, a.cleanup) ==
         std::tie(b.direct, b.reduce, b.lirun, b.coupon, b.topup, b.discount, b.ratio, b.outlier, b.threshold,
                  b.below, b.price_ratio, b.per_user, b.split, b.cleanup);
}

// GoogleTest prints both forms with this when a comparison fails.
std::ostream& operator<<(std::ostream& os, const FormState& f) {
  return os << f.direct << f.reduce << " " << f.lirun << " " << f.coupon << " " << f.topup << f.discount << " "
            << f.ratio << " " << f.outlier << " " << f.threshold << " " << f.below << " " << f.price_ratio << " "
            << f.per_user << " " << f.split << " " << f.cleanup;
}

// What the form shows when the defaults say nothing; the cases below copy it and change just the
// fields they are about.
const FormState FALLBACKS{true, false, "20", false, true, false, "0.95", false, "0.5", true, "0.6", "5", "4000", true};

// The defaults file installed beside the test program, as the product reads it.
Json shipped_defaults() {
  // Needs a running QApplication for the program's folder, so it is called inside a test and not
  // while globals are set up.
  std::ifstream in(std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / "config" /
                   "defaults.json");
  if (!in) throw std::runtime_error("config/defaults.json is missing beside the test program");
  return Json::parse(in);
}

// The rule under test has two levels. A missing or empty activity_apply entry (null, {}, false, 0)
// gives the fallbacks, but inside a filled entry a key that is present wins even when its value is
// 0, false or empty text.
TEST_F(DialogTest, InitialValuesFollowTheDefaultsAPresentKeyWinning) {
  struct Case {
    const char* name;
    Json defaults;
    FormState want;
  };
  // Puts the entry beside an unrelated key, as in a real defaults file.
  auto with = [](Json aa) { return Json{{"chrome_exe", ""}, {"activity_apply", std::move(aa)}}; };
  FormState only_split = FALLBACKS;
  only_split.split = "500";
  FormState zeros = FALLBACKS;
  zeros.split = "0", zeros.below = false, zeros.per_user = "0";
  FormState swapped = FALLBACKS;
  swapped.direct = false, swapped.reduce = true, swapped.topup = false, swapped.discount = true;
  FormState neither = FALLBACKS;
  // A text that matches neither button of a pair leaves both unchecked instead of falling back to
  // the first.
  neither.direct = neither.reduce = neither.topup = neither.discount = false;
  FormState ratio_int = FALLBACKS;
  // Numbers keep their written form: a whole 1 shows as "1", while 1.0 in the next case shows as
  // "1.0".
  ratio_int.ratio = "1", ratio_int.lirun = "20.5";
  FormState ratio_float = FALLBACKS;
  ratio_float.ratio = "1.0", ratio_float.lirun = "";
  Json shipped = shipped_defaults();
  Json shipped_without = shipped;
  shipped_without.erase("activity_apply");
  FormState shipped_want = FALLBACKS;  // the shipped file holds the fallbacks
  const Case cases[] = {
      {"shipped defaults.json", shipped, shipped_want},
      {"shipped without activity_apply", shipped_without, FALLBACKS},
      {"no defaults at all", Json(), FALLBACKS},
      {"null entry", with(Json()), FALLBACKS},
      {"empty entry", with(Json::object()), FALLBACKS},
      {"false entry", with(false), FALLBACKS},
      {"zero entry", with(0), FALLBACKS},
      {"only split_size", with({{"split_size", 500}}), only_split},
      {"present zeros and false", with({{"split_size", 0}, {"skip_below_price_ratio", false}, {"per_user_limit", 0}}),
       zeros},
      {"other radios", with({{"play_type", "reduce"}, {"price_strategy", "discount"}}), swapped},
      {"unknown radio texts", with({{"play_type", "both"}, {"price_strategy", ""}}), neither},
      {"whole int and float", with({{"discount_ratio", 1}, {"custom_lirun_ratio", 20.5}}), ratio_int},
      {"float keeps its point, empty text stays", with({{"discount_ratio", 1.0}, {"custom_lirun_ratio", ""}}),
       ratio_float},
  };
  for (const auto& c : cases) {
    // The event loop does not run between building and deleting, so the first load is never
    // started here.
    auto* dlg = new ActivityListDialog(nullptr, "7788", c.defaults);
    EXPECT_EQ(read_form(dlg), c.want) << c.name;
    delete dlg;
  }
}

// Counterpart to the empty entries above: a filled list or a text is not taken for "no defaults",
// and the constructor throws before a window exists.
TEST_F(DialogTest, AnEntryThatIsNoRecordAbortsConstruction) {
  EXPECT_THROW(ActivityListDialog(nullptr, "1", Json{{"activity_apply", Json::array({1})}}), std::exception);
  EXPECT_THROW(ActivityListDialog(nullptr, "1", Json{{"activity_apply", "direct"}}), std::exception);
}

TEST_F(DialogTest, OpensWithTheLoadingTextThenLoadsAfterAMoment) {
  // Holds the loader so that the state during a load can be looked at; TearDown releases it.
  feed.hold = true;
  auto* dlg = new ActivityListDialog(nullptr, "7788", Json::object());
  EXPECT_EQ(txt(dlg->windowTitle()), "活动批量报名 - 7788");
  EXPECT_FALSE(child<QPushButton>(dlg, "ok_btn")->isEnabled());
  EXPECT_FALSE(child<QPushButton>(dlg, "reload_btn")->isEnabled());
  EXPECT_EQ(texts_of(dlg, ""), std::vector<std::string>{"⏳ 加载中... 第一次启动可能要等 Chrome 起"});
  // Still 0 because the load is started from the event loop, which has not run since the
  // constructor.
  EXPECT_EQ(feed.calls, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return feed.calls == 1; }, 3000));
  // Once the load really begins, the first text with its hint about Chrome gives way to the plain
  // status line.
  EXPECT_EQ(texts_of(dlg, "status_label"), std::vector<std::string>{"⏳ 加载中..."});
  EXPECT_FALSE(child<QPushButton>(dlg, "reload_btn")->isEnabled());
  EXPECT_EQ(dlg->width(), 760);
  EXPECT_EQ(dlg->height(), 850);
  EXPECT_EQ(dlg->minimumSize(), dlg->maximumSize());  // not resizable
}

// ---------------------------------------------------------------- _ok

struct OkCase {
  const char* name;
  std::map<std::string, std::string> entries;  // object name -> text
  bool reduce = false;
  const char* choose = "A1";                   // nullptr: choose nothing
  const char* msg = nullptr;                   // expected message; nullptr: accepted
  // Compared by value and by JSON type, so 20 and 20.0 are different expectations.
  std::map<std::string, Json> want = {};       // keys checked in the record
};

TEST_F(DialogTest, OkRunsItsChecksInOrderAndBuildsTheRecord) {
  std::vector<ActivityRecord> acts{rec("A1", "P1", "大促"), rec("A2", "P1", "大促")};
  acts[1].name.clear();
  acts[1].scene = "直播";
  const OkCase cases[] = {
      {"nothing chosen", {{"ratio", "x"}}, false, nullptr, "请选一个活动"},
      {"letters in profit share under direct", {{"custom_lirun", "abc"}}, false, "A1", "参数必须是数字"},
      {"empty ratio", {{"ratio", ""}}, false, "A1", "参数必须是数字"},
      {"trailing letters", {{"threshold", "0.5x"}}, false, "A1", "参数必须是数字"},
      {"whole number with a point", {{"per_user_limit", "5.0"}}, false, "A1", "参数必须是数字"},
      {"split size with a point", {{"split_size", "4000.0"}}, false, "A1", "参数必须是数字"},
      {"inf", {{"ratio", "inf"}}, false, "A1", "参数必须是数字"},
      {"nan profit share", {{"custom_lirun", "nan"}}, false, "A1", "参数必须是数字"},
      {"overflowing float", {{"custom_lirun", "1e999"}}, false, "A1", "参数必须是数字"},
      {"overflowing whole", {{"split_size", "99999999999999999999"}}, false, "A1", "参数必须是数字"},
      {"numbers come before the play type", {{"custom_lirun", "5"}, {"ratio", "?"}}, true, "A1", "参数必须是数字"},
      {"reduce 14.9", {{"custom_lirun", "14.9"}}, true, "A1", "立减让利比例必须 15~50"},
      {"reduce 50.5", {{"custom_lirun", "50.5"}}, true, "A1", "立减让利比例必须 15~50"},
      {"reduce 15", {{"custom_lirun", "15"}}, true, "A1", nullptr, {{"custom_lirun_ratio", 15}, {"play_type", "reduce"}}},
      {"reduce 50", {{"custom_lirun", "50"}}, true, "A1", nullptr, {{"custom_lirun_ratio", 50}}},
      {"direct 5", {{"custom_lirun", "5"}}, false, "A1", nullptr, {{"custom_lirun_ratio", 5}, {"play_type", "direct"}}},
      {"20.0 becomes 20", {{"custom_lirun", "20.0"}}, false, "A1", nullptr, {{"custom_lirun_ratio", 20}}},
      {"20.5 stays", {{"custom_lirun", " 20.5 "}}, false, "A1", nullptr, {{"custom_lirun_ratio", 20.5}}},
      {"ratio 1 is a float", {{"ratio", "1"}}, false, "A1", nullptr, {{"discount_ratio", 1.0}}},
      {"ratio 0.49 under topup", {{"ratio", "0.49"}}, false, "A1", "折扣比例必须 0.5~1.0"},
      {"threshold 0 with the guard off", {{"threshold", "0"}}, false, "A1", "中位数阈值必须 0.1~1.0"},
      {"price ratio 1.01", {{"price_ratio", "1.01"}}, false, "A1", "原价比例阈值必须 0.1~1.0"},
      {"first failing range wins", {{"ratio", "2"}, {"threshold", "5"}}, false, "A1", "折扣比例必须 0.5~1.0"},
      {"negative limit", {{"per_user_limit", "-1"}}, false, "A1", "每人限购不能是负数"},
      {"negative limit after the ranges", {{"per_user_limit", "-3"}, {"price_ratio", "2"}}, false, "A1",
       "原价比例阈值必须 0.1~1.0"},
      {"limit and split size 0", {{"per_user_limit", "0"}, {"split_size", "0"}}, false, "A1", nullptr,
       {{"per_user_limit", 0}, {"split_size", 0}}},
      {"split size has no bound", {{"split_size", "-5"}}, false, "A1", nullptr, {{"split_size", -5}}},
      {"limit 0", {{"per_user_limit", " 0"}}, false, "A1", nullptr, {{"per_user_limit", 0}}},
      {"record without name", {}, false, "A2", nullptr,
       {{"activity_id", "A2"}, {"activity_name", ""}, {"scene", "直播"}, {"parent_name", "大促"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* dlg = open_loaded(acts);
    QPointer<ActivityListDialog> alive(dlg);
    for (const auto& [name, value] : c.entries) child<QLineEdit>(dlg, name.c_str())->setText(QString::fromStdString(value));
    if (c.reduce) child<QRadioButton>(dlg, "play_type_reduce")->click();
    if (c.choose) child<QRadioButton>(dlg, (std::string("activity:") + c.choose).c_str())->click();
    auto* ok = child<QPushButton>(dlg, "ok_btn");
    if (c.choose) {
      ASSERT_TRUE(ok->isEnabled());
      ok->click();
    } else {
      EXPECT_FALSE(ok->isEnabled());
      ok->setEnabled(true);
      ok->click();
    }
    if (c.msg) {
      EXPECT_EQ(txt(child<QLabel>(dlg, "error_label")->text()), c.msg);
      EXPECT_FALSE(dlg->result().has_value());
      EXPECT_TRUE(dlg->isVisible());
      for (const auto& [name, value] : c.entries)
        EXPECT_EQ(txt(child<QLineEdit>(dlg, name.c_str())->text()), value) << "input kept";
      delete dlg;
    } else {
      ASSERT_TRUE(dlg->result().has_value()) << txt(child<QLabel>(dlg, "error_label")->text());
      const Json& r = *dlg->result();
      for (const auto& [key, value] : c.want) {
        EXPECT_EQ(r.at(key), value) << key;
        EXPECT_EQ(r.at(key).type(), value.type()) << key;
      }
      ASSERT_TRUE(QTest::qWaitFor([&] { return alive.isNull(); }, 2000)) << "window destroyed";
    }
  }
}

// The same dialog first refuses ratio 0.3 and then accepts 0.9, so a failed check must not leave
// anything behind that blocks the next OK.
TEST_F(DialogTest, AFailedCheckCanBeCorrectedAndTheRecordHoldsSixteenKeysInOrder) {
  auto* dlg = open_loaded({rec("A1", "P1", "大促")});
  child<QLineEdit>(dlg, "ratio")->setText("0.3");
  child<QRadioButton>(dlg, "activity:A1")->click();
  child<QPushButton>(dlg, "ok_btn")->click();
  EXPECT_EQ(txt(child<QLabel>(dlg, "error_label")->text()), "折扣比例必须 0.5~1.0");
  child<QLineEdit>(dlg, "ratio")->setText("0.9");
  child<QCheckBox>(dlg, "accept_coupon")->setChecked(true);
  child<QRadioButton>(dlg, "strategy_discount")->click();
  child<QPushButton>(dlg, "ok_btn")->click();
  ASSERT_TRUE(dlg->result().has_value());
  const Json want = Json::parse(R"({"activity_id":"A1","activity_name":"活动A1","scene":"","parent_name":"大促",
    "play_type":"direct","custom_lirun_ratio":20,"accept_full_coupon":true,"price_strategy":"discount",
    "discount_ratio":0.9,"skip_outlier":false,"outlier_threshold":0.5,"skip_below_price_ratio":true,
    "price_ratio_threshold":0.6,"per_user_limit":5,"split_size":4000,"cleanup_temp":true})");
  // Comparing the dumped text catches a missing or extra key and also a whole number written as
  // 20.0 instead of 20.
  EXPECT_EQ(dlg->result()->dump(), want.dump());
}

// ---------------------------------------------------------------- the list

TEST(Grouping, ByParentKeyInFirstSeenOrder) {
  std::vector<ActivityRecord> acts{rec("1", "P1", "甲"), rec("2", "P2", "乙"), rec("3", "P1", "甲改名"),
                                   rec("4", "?", "(未知父)"), rec("5", "", "")};
  acts.push_back(rec("6", "", "其他名"));  // the empty key again, with 5
  auto groups = dialog::group_activities(acts);
  ASSERT_EQ(groups.size(), 4u);
  auto ids = [](const dialog::ActivityGroup& g) {
    std::string s;
    for (const auto& a : g.items) s += a.id;
    return s;
  };
  EXPECT_EQ(ids(groups[0]), "13");
  EXPECT_EQ(groups[0].parent_name, "甲");
  EXPECT_EQ(ids(groups[1]), "2");
  EXPECT_EQ(ids(groups[2]), "4");
  EXPECT_EQ(ids(groups[3]), "56");
  EXPECT_EQ(groups[3].parent_name, "") << "the first record's name";
}

TEST_F(DialogTest, GroupsShowTitlesStatusWordsTagsAndDeadlines) {
  std::vector<ActivityRecord> acts{
      rec("A1", "P1", "双11大促", "item", true, false),
      rec("S1", "P1", "双11大促", "shop", true, true),
      rec("B1", "P2", "", "item", false, true),
      rec("A2", "P1", "other name", "item", true, true),
      rec("C1", "P3", "店铺活动", "shop", true, false),
      rec("Q1", "?", "(未知父)", "item", false, false),
      rec("Q2", "?", "(未知父)", "item", true, false),
  };
  acts[0].scene = "直播";
  acts[0].apply_end = 1700000000;
  acts[3].name = std::string(58, 'x');
  acts[3].scene = "场景";
  acts[3].apply_end = 1700000060;
  acts[4].apply_end = 1600000000;
  acts[5].name.clear();
  auto* dlg = open_loaded(acts);

  EXPECT_EQ(texts_of(dlg, "list_summary"), std::vector<std::string>{"共 4 个父活动,5 个可用 Excel 批量报名"});
  // What the list shows is really on screen (widgets added to a shown window
  // need showing).
  const auto labels = child<QScrollArea>(dlg, "list_frame")->widget()->findChildren<QLabel*>();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return std::all_of(labels.begin(), labels.end(), [](QLabel* l) { return l->isVisible(); }); }, 2000));
  for (QLabel* l : labels) EXPECT_TRUE(l->isVisible()) << txt(l->text());
  EXPECT_TRUE(child<QRadioButton>(dlg, "activity:A1")->isVisible());
  EXPECT_EQ(texts_of(dlg, "group_name"),
            (std::vector<std::string>{"  双11大促", "  (无名父活动)", "  店铺活动", "  (未知父)"}));
  EXPECT_EQ(texts_of(dlg, "group_status"), (std::vector<std::string>{"可报名", "已报名", "可报名", "不可报"}));
  // Rows in group order: P1 (A1, S1, A2), P2 (B1), P3 (C1), ? (Q1, Q2).
  EXPECT_EQ(texts_of(dlg, "row_tag"), (std::vector<std::string>{"[可报名]", "[店铺级]", "[已报名]", "[已报名]",
                                                                "[店铺级]", "[不可报]", "[可报名]"}));
  EXPECT_EQ(texts_of(dlg, "row_name"), (std::vector<std::string>{"活动A1 · 直播", "活动S1", std::string(58, 'x') + " ·",
                                                                 "活动B1", "活动C1", "?", "活动Q2"}));
  EXPECT_EQ(texts_of(dlg, "row_deadline"),
            (std::vector<std::string>{"截止 11-14 22:13", "截止 11-14 22:14", "截止 09-13 12:26"}));

  std::map<std::string, bool> enabled;
  for (const char* id : {"A1", "S1", "A2", "B1", "C1", "Q1", "Q2"})
    enabled[id] = child<QRadioButton>(dlg, (std::string("activity:") + id).c_str())->isEnabled();
  EXPECT_EQ(enabled, (std::map<std::string, bool>{{"A1", true},
                                                  {"S1", false},
                                                  {"A2", true},
                                                  {"B1", false},
                                                  {"C1", false},
                                                  {"Q1", false},
                                                  {"Q2", true}}));
  // Names of rows that cannot be chosen are grey.
  auto names = child<QScrollArea>(dlg, "list_frame")->widget()->findChildren<QLabel*>("row_name");
  EXPECT_TRUE(names[1]->styleSheet().contains("gray"));
  EXPECT_FALSE(names[0]->styleSheet().contains("gray"));
}

TEST(Deadline, TextForms) {
  EXPECT_EQ(dialog::detail::_ts_to_str(Json()), "-");
  EXPECT_EQ(dialog::detail::_ts_to_str(0), "-");
  EXPECT_EQ(dialog::detail::_ts_to_str(""), "-");
  EXPECT_EQ(dialog::detail::_ts_to_str("12ab"), "-");
  EXPECT_EQ(dialog::detail::_ts_to_str(1e30), "-");
  EXPECT_EQ(dialog::detail::_ts_to_str(Json::array({1})), "-");
  EXPECT_EQ(dialog::detail::_ts_to_str(1700000000), "11-14 22:13");
  EXPECT_EQ(dialog::detail::_ts_to_str(1700000000.99), "11-14 22:13");
  EXPECT_EQ(dialog::detail::_ts_to_str(" 1700000000 "), "11-14 22:13");
  EXPECT_EQ(dialog::detail::_ts_to_str(-60), "12-31 23:59");
}

// The groups are separate in the list but form one choice: picking B1 under the second parent must
// uncheck A1 under the first.
TEST_F(DialogTest, OneChoiceAcrossGroupsAndAReloadClearsIt) {
  auto* dlg = open_loaded({rec("A1", "P1", "甲"), rec("B1", "P2", "乙")});
  auto* ok = child<QPushButton>(dlg, "ok_btn");
  EXPECT_FALSE(ok->isEnabled());
  auto* a = child<QRadioButton>(dlg, "activity:A1");
  auto* b = child<QRadioButton>(dlg, "activity:B1");
  a->click();
  EXPECT_TRUE(ok->isEnabled());
  b->click();
  EXPECT_TRUE(b->isChecked());
  EXPECT_FALSE(a->isChecked());
  EXPECT_TRUE(ok->isEnabled());

  // Held so that the time between the click and the new list can be checked, when both buttons are
  // off.
  feed.hold = true;
  child<QPushButton>(dlg, "reload_btn")->click();
  EXPECT_FALSE(ok->isEnabled());
  EXPECT_FALSE(child<QPushButton>(dlg, "reload_btn")->isEnabled());
  EXPECT_EQ(texts_of(dlg, "status_label"), std::vector<std::string>{"⏳ 加载中..."});
  feed.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return child<QPushButton>(dlg, "reload_btn")->isEnabled(); }, 3000));
  EXPECT_FALSE(ok->isEnabled());
  // Looked up again instead of using b, because the reload has built the list anew.
  EXPECT_FALSE(child<QRadioButton>(dlg, "activity:B1")->isChecked());
  // Nothing chosen after the reload.
  ok->setEnabled(true);
  // The earlier choice of B1 must be forgotten inside the dialog too, not only in the buttons.
  ok->click();
  EXPECT_EQ(txt(child<QLabel>(dlg, "error_label")->text()), "请选一个活动");
}

TEST_F(DialogTest, FailedAndEmptyLoadsShowTheirLine) {
  // An empty list is a successful load with a line of its own, not a failure.
  auto* dlg = open_loaded({});
  EXPECT_EQ(texts_of(dlg, ""), std::vector<std::string>{"(暂无可报名活动)"});
  EXPECT_FALSE(child<QPushButton>(dlg, "ok_btn")->isEnabled());

  // May be changed here without the lock, since the enabled reload button shows that the previous
  // load is over.
  feed.outcome = {LoadOutcome::Failed, {}, "Chrome 启动失败"};
  child<QPushButton>(dlg, "reload_btn")->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return child<QPushButton>(dlg, "reload_btn")->isEnabled(); }, 3000));
  EXPECT_EQ(texts_of(dlg, ""), std::vector<std::string>{"❌ Chrome 启动失败"});
  EXPECT_FALSE(child<QPushButton>(dlg, "ok_btn")->isEnabled());

  // A loader that throws is shown like any other failure.
  dialog::loader() = [](const std::string&, const std::function<bool()>&) -> LoadOutcome {
    // The exception must not escape from the loader's thread. Its text gets the prefix 加载活动列表失败,
    // while the text of a Failed outcome above is shown as it came.
    throw std::runtime_error("boom");
  };
  child<QPushButton>(dlg, "reload_btn")->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return child<QPushButton>(dlg, "reload_btn")->isEnabled(); }, 3000));
  EXPECT_EQ(texts_of(dlg, ""), std::vector<std::string>{"❌ 加载活动列表失败: boom"});
}

void flush_deletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

TEST_F(DialogTest, EnterHasNoEffect) {
  auto* dlg = open_loaded({rec("A1", "P1", "甲")});
  QPointer<ActivityListDialog> alive(dlg);
  child<QRadioButton>(dlg, "activity:A1")->click();
  for (const char* focus : {"ok_btn", "ratio", "cancel_btn"}) {
    child<QWidget>(dlg, focus)->setFocus();
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : dlg;
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(target, key);
  }
  flush_deletes();
  ASSERT_FALSE(alive.isNull());
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_FALSE(dlg->result().has_value());
  EXPECT_EQ(txt(child<QLabel>(dlg, "error_label")->text()), "");
}

// Esc is "取消", wherever the focus is: the dialog hands back nothing and goes.
TEST_F(DialogTest, EscapeCancelsAsCancelDoes) {
  feed.outcome = {LoadOutcome::Loaded, {rec("A1", "P1", "甲")}, {}};
  for (const char* focus : {"ratio", "ok_btn", "activity:A1", "cancel_btn"}) {
    SCOPED_TRACE(focus);
    int calls = 0;
    std::optional<Json> got = Json("not handed back");
    ActivityListDialog::ask(nullptr, nullptr, "1", Json::object(), [&](std::optional<Json> r) {
      ++calls;
      got = std::move(r);
    });
    ActivityListDialog* dlg = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<ActivityListDialog*>(w); d && d->isVisible()) dlg = d;
    ASSERT_NE(dlg, nullptr);
    QPointer<ActivityListDialog> alive(dlg);
    ASSERT_TRUE(QTest::qWaitFor([&] { return child<QPushButton>(dlg, "reload_btn")->isEnabled(); }, 5000));
    child<QRadioButton>(dlg, "activity:A1")->click();
    QTest::keyClick(child<QWidget>(dlg, focus), Qt::Key_Escape);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, std::nullopt);
    flush_deletes();
    EXPECT_TRUE(alive.isNull());
  }
}

// ---------------------------------------------------------------- ways out

// Runs `act` on the open dialog once ask shows it.
void when_open(std::function<void(ActivityListDialog*)> act, int delay_ms = 300) {
  // Must be called before ask, whose event loop fires the timer; the delay also gives a load that
  // is not held time to fill the list.
  QTimer::singleShot(delay_ms, [act] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<ActivityListDialog*>(w); d && d->isVisible()) return act(d);
    ADD_FAILURE() << "no dialog open";
  });
}

TEST_F(DialogTest, CancelAndTheCloseBoxGiveNothingAlsoDuringALoad) {
  feed.outcome = {LoadOutcome::Loaded, {rec("A1", "P1", "甲")}, {}};
  for (bool hold : {false, true}) {
    feed.hold = hold;
    when_open([](ActivityListDialog* d) {
      if (auto* rb = d->findChild<QRadioButton*>("activity:A1")) rb->click();
      d->findChild<QPushButton*>("cancel_btn")->click();
    });
    EXPECT_EQ(vt_test::ask(ActivityListDialog::ask, nullptr, "1", Json::object()), std::nullopt);
    when_open([](ActivityListDialog* d) {
      if (auto* rb = d->findChild<QRadioButton*>("activity:A1")) rb->click();
      d->close();  // what the window's close box does
    });
    EXPECT_EQ(vt_test::ask(ActivityListDialog::ask, nullptr, "1", Json::object()), std::nullopt);
    feed.release();
  }
}

TEST_F(DialogTest, AskReturnsTheConfirmedRecord) {
  feed.outcome = {LoadOutcome::Loaded, {rec("A1", "P1", "甲")}, {}};
  when_open([](ActivityListDialog* d) {
    d->findChild<QRadioButton*>("activity:A1")->click();
    d->findChild<QPushButton*>("ok_btn")->click();
  });
  auto r = vt_test::ask(ActivityListDialog::ask, nullptr, "1", Json::object());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->at("activity_id"), "A1");
  EXPECT_EQ(r->size(), 16u);
}

TEST_F(DialogTest, AnOutcomeAfterTheDialogIsGoneIsDropped) {
  feed.hold = true;
  auto* dlg = new ActivityListDialog(nullptr, "1", Json::object());
  // The loader must really be running before the dialog is deleted; otherwise no load would be
  // under way to arrive late.
  ASSERT_TRUE(QTest::qWaitFor([&] { return feed.calls == 1; }, 3000));
  delete dlg;
  feed.release();
  // finished is set after saw_gone, so once it is true the answer of the stop check can be read.
  ASSERT_TRUE(QTest::qWaitFor([&] { return feed.finished.load(); }, 3000));
  EXPECT_TRUE(feed.saw_gone) << "the stop check answers true once the dialog is gone";
  QTest::qWait(100);  // the posted outcome runs (and must do nothing)
  // No dialog may be left over or brought back by the late outcome.
  for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_EQ(qobject_cast<ActivityListDialog*>(w), nullptr);
}

// ---------------------------------------------------------------- screen fit

TEST_F(DialogTest, OnALowScreenTheContentScrollsAndTheButtonsStayReachable) {
  for (QSize screen : {QSize(1366, 768), QSize(1280, 720)}) {  // 1080p at 150 % is 1280 x 720
    SCOPED_TRACE(screen.height());
    ui_utils::testing::set_screen_size(screen);
    auto* dlg = open_loaded({rec("A1", "P1", "甲")});
    EXPECT_EQ(dlg->width(), 760);
    // The usual height of 850 does not fit on either screen, so the dialog has to shrink to the
    // screen less its reserve.
    EXPECT_LE(dlg->height(), screen.height() - dialog::SCREEN_RESERVE_H);
    EXPECT_GE(dlg->y(), 20);
    EXPECT_LE(dlg->y() + dlg->height(), screen.height() - 100);
    for (const char* name : {"ok_btn", "cancel_btn", "reload_btn"}) {
      auto* b = child<QPushButton>(dlg, name);
      // The button's place in the dialog's own coordinates, whatever widgets lie between; it must
      // be inside without scrolling.
      QRect in_dialog(b->mapTo(dlg, QPoint(0, 0)), b->size());
      EXPECT_TRUE(dlg->rect().contains(in_dialog)) << name;
    }
    auto* scroll = child<QScrollArea>(dlg, "content_scroll");
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0) << "the form scrolls";
    // The last row of the form can be scrolled into view.
    auto* last = child<QCheckBox>(dlg, "cleanup_temp");
    scroll->ensureWidgetVisible(last);
    // Measured against the viewport, the visible part of the scroll area, so a row cut off at the
    // edge fails.
    QRect r(last->mapTo(scroll->viewport(), QPoint(0, 0)), last->size());
    EXPECT_TRUE(scroll->viewport()->rect().contains(r));
    // Deleted in each round, so the next screen size meets a newly built dialog.
    delete dlg;
  }
}

// Every feature's dialog returns from its call at once and hands its answer
// back later. A dialog that waited in an event loop of its own would see the
// timer fire inside its call: the timer then closes it, so the test fails
// instead of hanging.
TEST_F(DialogTest, EveryFeaturesDialogReturnsAtOnce) {
  for (const FeatureEntry& f : FEATURES()) {
    SCOPED_TRACE(f.key);
    bool inside = true, fired_inside = false;
    int calls = 0;
    QTimer::singleShot(0, [&] {
      fired_inside = inside;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) d->reject();
    });
    f.params_dialog(nullptr, nullptr, "7788", Json::object(), [&](std::optional<Json> r) {
      ++calls;
      EXPECT_EQ(r, std::nullopt);
    });
    inside = false;
    EXPECT_EQ(calls, 0) << "handed back inside the call";
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls == 1; }, 3000));
    EXPECT_FALSE(fired_inside) << "the dialog ran an event loop of its own";
  }
}

// A 1366 x 768 screen with its taskbar at any edge: the whole dialog, its
// frame included, lies in the free area and its buttons can be reached.
TEST_F(DialogTest, OnA1366x768ScreenTheDialogFitsTheFreeArea) {
  ui_utils::testing::set_screen_size(QSize(1366, 768));
  const struct {
    const char* name;
    QRect area;
  } cases[] = {
      {"taskbar below", {0, 0, 1366, 728}},
      {"taskbar above", {0, 40, 1366, 728}},
      {"taskbar at the left", {62, 0, 1304, 768}},
      {"taskbar of two rows below", {0, 0, 1366, 688}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_utils::testing::set_free_area(c.area);
    auto* dlg = open_loaded({rec("A1", "P1", "甲")});
    EXPECT_TRUE(c.area.contains(dlg->frameGeometry()))
        << dlg->frameGeometry().x() << "," << dlg->frameGeometry().y() << " " << dlg->frameGeometry().width() << "x"
        << dlg->frameGeometry().height();
    EXPECT_EQ(dlg->width(), 760);
    EXPECT_LE(dlg->height(), c.area.height() - dialog::SCREEN_RESERVE_H);
    for (const char* name : {"ok_btn", "cancel_btn", "reload_btn"}) {
      auto* b = child<QPushButton>(dlg, name);
      EXPECT_TRUE(dlg->rect().contains(QRect(b->mapTo(dlg, QPoint(0, 0)), b->size()))) << name;
    }
    delete dlg;
  }
  ui_utils::testing::set_free_area(std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
  // The list of tests is read without the test's environment.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("TZ", "UTC");  // the deadline texts below are UTC
  // Makes the C library take up the new zone before any time is converted.
  tzset();
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
