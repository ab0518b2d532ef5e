// The price cut's dialog offscreen: initial texts, the OK checks and their
// order, the record, and the three ways out.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "app/dialog_test_env.h"
#include "app/features.h"
#include "app/limitsales_dialog.h"

using namespace vantorel;

namespace {

// Drives the price-cut dialog on an offscreen Qt through its entries, check box, buttons and keys,
// both as an object and through its static ask. An accepted OK leaves the record in `result` and
// the dialog then deletes itself; a refused one keeps it open with a message in error_label.
// Deletion is deferred, so the tests follow a dialog with a QPointer and call flush_deletes before
// they ask whether it is gone. Where ask waits in an event loop, a zero timer set beforehand plays
// the operator.
QString qs(const char* s) { return QString::fromUtf8(s); }
std::string txt(const QString& s) { return s.toUtf8().toStdString(); }

// hours is an integer here and so shows as "96"; a float 96.0 would show as "96.0". chrome_exe and
// spus_per_file do not come back in the dialog's record.
const Json DEFAULTS = {{"chrome_exe", ""}, {"hook_discount", 0.9}, {"default_discount", 0.95},
                       {"hours", 96},      {"limit_per_person", 19}, {"spus_per_file", 500}};

// processEvents alone does not deliver deleteLater's events when it is called outside a running
// event loop, so they are sent explicitly first; the null receiver means all objects.
void flush_deletes() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

// A dialog is a top-level window even when it has a parent, so it is found here. A closed one that
// still waits for its deletion is passed over by the visibility check. Null when none is open;
// callers keep to one open dialog at a time.
LimitsalesDialog* open_dialog() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = dynamic_cast<LimitsalesDialog*>(w); d && d->isVisible()) return d;
  return nullptr;
}

// Each test gets a fresh, visible parent window. Destroying it also destroys the dialogs that
// still belong to it.
class LimitsalesDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    main_ = std::make_unique<QWidget>();
    main_->resize(1000, 800);
    main_->show();
  }
  void TearDown() override {
    main_.reset();
    flush_deletes();
  }
  std::unique_ptr<QWidget> main_;
};

}  // namespace

TEST_F(LimitsalesDialogTest, WindowAndInitialTexts) {
  // No delete follows: closing the dialog makes it delete itself, which the QPointer confirms
  // further down.
  auto* d = new LimitsalesDialog(main_.get(), DEFAULTS);
  QPointer<LimitsalesDialog> alive = d;
  EXPECT_EQ(txt(d->windowTitle()), "单品直降 (限时抢购) 参数");
  EXPECT_EQ(d->size(), QSize(480, 520));
  EXPECT_EQ(d->minimumSize(), d->maximumSize()) << "not resizable";
  EXPECT_EQ(d->parentWidget(), main_.get());
  EXPECT_TRUE(d->windowFlags() & Qt::Dialog);
  // The dialog must leave the main window usable: no modality, no active modal widget, and a
  // parent that is still enabled.
  EXPECT_EQ(d->windowModality(), Qt::NonModal);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_TRUE(main_->isEnabled());
  EXPECT_EQ(txt(d->entries.at("hook_discount")->text()), "0.9");
  EXPECT_EQ(txt(d->entries.at("default_discount")->text()), "0.95");
  EXPECT_EQ(txt(d->entries.at("hours")->text()), "96");
  EXPECT_EQ(txt(d->entries.at("limit_per_person")->text()), "19");
  EXPECT_TRUE(d->dry_run->isChecked());
  EXPECT_TRUE(d->error_label->text().isEmpty());
  EXPECT_FALSE(d->result);
  // The labels, in order, above their entries.
  auto labels = d->findChildren<QLabel*>();
  std::vector<std::string> texts;
  for (auto* l : labels) texts.push_back(txt(l->text()));
  for (const auto& f : limitsales_dialog::FIELDS)
    EXPECT_NE(std::find(texts.begin(), texts.end(), f.label), texts.end()) << f.label;
  d->close();
  flush_deletes();
  EXPECT_TRUE(alive.isNull());

  // Absent keys show empty entries (no fallback); floats and texts as their text form.
  Json other = {{"hours", 96.0}, {"hook_discount", "abc"}};
  auto* e = new LimitsalesDialog(main_.get(), other);
  EXPECT_EQ(txt(e->entries.at("hours")->text()), "96.0");
  EXPECT_EQ(txt(e->entries.at("hook_discount")->text()), "abc");
  EXPECT_EQ(txt(e->entries.at("default_discount")->text()), "");
  EXPECT_EQ(txt(e->entries.at("limit_per_person")->text()), "");
  e->close();
}

TEST_F(LimitsalesDialogTest, OkChecksInOrderAndKeepsTheInput) {
  const std::string NUM = "请填数字 (限购填整数)";
  const std::string DISC = "折扣要在 0.1 ~ 0.95 之间 (抖店限时抢购至少 9.5 折)";
  const std::string HOURS = "活动时长要在 1 ~ 96 小时之间";
  const std::string LIMIT = "每人限购要在 1 ~ 999 之间";
  struct Case {
    const char *hook, *other, *hours, *limit;
    std::string message;  // "" = passes
  };
  // Both ends of each range pass: 0.1 and 0.95, 1 and 96, 1 and 999. Hours may have a fraction
  // (1.5), while the limit is read as a whole number, so "19.0" is refused as no number and not as
  // out of range.
  const std::vector<Case> cases = {
      {"0.1", "0.95", "1", "1", ""},
      {"0.95", "0.1", "96", "999", ""},
      {" 0.9 ", "0.95", "1.5", " 19 ", ""},
      {"0.9\u3000", "0.95", "96", "\u300019", ""},  // full-width spaces around
      {"0.96", "0.95", "96", "19", DISC},
      {"0.9", "1", "96", "19", DISC},
      {"0.05", "0.95", "96", "19", DISC},
      {"0.9", "0.05", "96", "19", DISC},
      {"nan", "0.95", "96", "19", NUM},  // no number, not a range
      {"0.9", "0.95", "+-5", "19", NUM},
      {"0.9", "0.95", "96", "+-19", NUM},
      {"0.9", "0.95", "0.5", "19", HOURS},
      {"0.9", "0.95", "96.5", "19", HOURS},
      {"0.9", "0.95", "96", "0", LIMIT},
      {"0.9", "0.95", "96", "1000", LIMIT},
      {"0.9", "0.95", "96", "19.0", NUM},
      {"0.9", "0.95", "", "19", NUM},
      {"abc", "0.95", "500", "0", NUM},  // conversions before any range
      {"0.9", "2", "500", "x", NUM},
      {"0.9", "2", "500", "0", DISC},  // then the order of the ranges
      {"0.9", "0.95", "500", "0", HOURS},
  };
  for (const auto& c : cases) {
    auto* d = new LimitsalesDialog(main_.get(), DEFAULTS);
    QPointer<LimitsalesDialog> alive = d;
    d->entries.at("hook_discount")->setText(qs(c.hook));
    d->entries.at("default_discount")->setText(qs(c.other));
    d->entries.at("hours")->setText(qs(c.hours));
    d->entries.at("limit_per_person")->setText(qs(c.limit));
    // A leftover message shows that a failed check puts its own text there in place of the old
    // one.
    d->error_label->setText(qs("earlier message"));
    d->_ok();
    std::string where = std::string(c.hook) + "|" + c.other + "|" + c.hours + "|" + c.limit;
    if (c.message.empty()) {
      // `result` has to be read before flush_deletes, because an accepted dialog is destroyed by
      // it.
      ASSERT_TRUE(d->result) << where;
      flush_deletes();
      EXPECT_TRUE(alive.isNull()) << where;
    } else {
      EXPECT_EQ(txt(d->error_label->text()), c.message) << where;
      EXPECT_FALSE(d->result) << where;
      flush_deletes();
      // ASSERT and not EXPECT: the lines below use `d`, which would dangle if the dialog had gone.
      ASSERT_FALSE(alive.isNull()) << where;
      EXPECT_TRUE(d->isVisible());
      EXPECT_EQ(txt(d->entries.at("hours")->text()), c.hours) << "input untouched";
      d->close();
      flush_deletes();
    }
  }
}

TEST_F(LimitsalesDialogTest, RecordKeysTypesAndRetryAfterAFailure) {
  auto* d = new LimitsalesDialog(main_.get(), DEFAULTS);
  // 0 hours is below the range, so the first OK fails. The same dialog must then accept corrected
  // input.
  d->entries.at("hours")->setText(qs("0"));
  d->_ok();
  EXPECT_FALSE(d->result);
  d->entries.at("hours")->setText(qs("1.5"));
  d->dry_run->setChecked(false);
  d->_ok();
  ASSERT_TRUE(d->result);
  // Comparing the dumped text also fixes the key order and the number forms: 1.5 stays a float, 19
  // has no fraction.
  EXPECT_EQ(d->result->dump(),
            R"({"hook_discount":0.9,"default_discount":0.95,"hours":1.5,"limit_per_person":19,"dry_run":false})");
  EXPECT_TRUE((*d->result)["limit_per_person"].is_number_integer());
  EXPECT_TRUE((*d->result)["hours"].is_number_float());
  flush_deletes();
}

TEST_F(LimitsalesDialogTest, AskReturnsTheRecordOrNothing) {
  // OK with the check box left ticked.
  QTimer::singleShot(0, [] {
    // Runs from inside ask's event loop, when the dialog is already on screen.
    auto* d = open_dialog();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "no input grab";
    d->entries.at("hours")->setText(qs("12"));
    d->findChild<QPushButton*>("ok")->click();
  });
  auto r = vt_test::ask(LimitsalesDialog::ask, main_.get(), "s", DEFAULTS);
  ASSERT_TRUE(r);
  // The text "12" comes back as 12.0, since hours is read as a decimal whatever was typed; the
  // limit stays the integer 19.
  EXPECT_EQ(r->dump(), R"({"hook_discount":0.9,"default_discount":0.95,"hours":12.0,"limit_per_person":19,"dry_run":true})");

  // "取消" after a failed OK.
  QTimer::singleShot(0, [] {
    auto* d = open_dialog();
    ASSERT_NE(d, nullptr);
    d->entries.at("limit_per_person")->setText(qs("0"));
    // The refused OK hands nothing back, so ask goes on waiting until the cancel button ends it.
    d->_ok();
    auto* cancel = d->findChild<QPushButton*>("cancel");
    EXPECT_EQ(txt(cancel->text()), "取消");
    cancel->click();
  });
  EXPECT_FALSE(vt_test::ask(LimitsalesDialog::ask, main_.get(), "s", DEFAULTS));

  // The close box; each ask starts afresh from the defaults, ticked again.
  QTimer::singleShot(0, [] {
    auto* d = open_dialog();
    ASSERT_NE(d, nullptr);
    // The "0" typed into the previous dialog must not turn up here.
    EXPECT_EQ(txt(d->entries.at("limit_per_person")->text()), "19");
    EXPECT_TRUE(d->dry_run->isChecked());
    d->close();
  });
  EXPECT_FALSE(vt_test::ask(LimitsalesDialog::ask, main_.get(), "s", DEFAULTS));
}

TEST_F(LimitsalesDialogTest, EnterHasNoEffect) {
  auto* d = new LimitsalesDialog(main_.get(), DEFAULTS);
  QPointer<LimitsalesDialog> alive = d;
  // QDialog normally turns Return into a click on a default button, and a focused button may take
  // the key itself. Entry, both buttons and the dialog are therefore tried one by one.
  for (QWidget* focus : {static_cast<QWidget*>(d->entries.at("hours")), static_cast<QWidget*>(d->findChild<QPushButton*>("ok")),
                         static_cast<QWidget*>(d->findChild<QPushButton*>("cancel")), static_cast<QWidget*>(d)}) {
    ASSERT_NE(focus, nullptr);
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(focus, key);
  }
  flush_deletes();
  ASSERT_FALSE(alive.isNull());
  EXPECT_TRUE(d->isVisible());
  EXPECT_FALSE(d->result);
  EXPECT_TRUE(d->error_label->text().isEmpty()) << "OK never ran";
  d->close();
  flush_deletes();
}

// Esc is "取消", wherever the focus is: nothing is handed back and the window goes.
TEST_F(LimitsalesDialogTest, EscapeCancelsAsCancelDoes) {
  for (const char* focus : {"hours", "ok", "cancel", "dry_run"}) {
    SCOPED_TRACE(focus);
    int calls = 0;
    // Starts with a value, so that an empty `got` can only have come from the callback.
    std::optional<Json> got = Json("not handed back");
    // Called directly, ask returns with the dialog still open and answers later through the
    // callback.
    LimitsalesDialog::ask(main_.get(), nullptr, "s", DEFAULTS, [&](std::optional<Json> r) {
      ++calls;
      got = std::move(r);
    });
    QPointer<LimitsalesDialog> d = open_dialog();
    ASSERT_TRUE(d);
    // Found by object name, so the names "hours", "ok", "cancel" and "dry_run" are part of what
    // the dialog must keep.
    QWidget* target = d->findChild<QWidget*>(qs(focus));
    ASSERT_NE(target, nullptr);
    QTest::keyClick(target, Qt::Key_Escape);
    // Counted before flush_deletes: the answer has to come with the key press itself and not wait
    // for the dialog's deletion.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, std::nullopt);
    flush_deletes();
    EXPECT_TRUE(d.isNull());
  }
}

TEST_F(LimitsalesDialogTest, FeatureEntryHandsThroughToTheDialog) {
  const auto& table = FEATURES();
  auto it = std::find_if(table.begin(), table.end(), [](const FeatureEntry& f) { return f.key == "limitsales"; });
  ASSERT_NE(it, table.end());
  EXPECT_EQ(it->label, "单品直降");
  EXPECT_TRUE(it->run_fn);
  // open_dialog finds only a LimitsalesDialog, so this also shows that the table entry leads to
  // that class.
  QTimer::singleShot(0, [] {
    auto* d = open_dialog();
    ASSERT_NE(d, nullptr);
    d->entries.at("limit_per_person")->setText(qs("7"));
    d->_ok();
  });
  auto r = vt_test::ask(it->params_dialog, main_.get(), "s", DEFAULTS);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["limit_per_person"], 7);
}

int main(int argc, char** argv) {
  // The list of tests is read without the test's environment.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The platform has to be settled by now, because the constructor loads its plugin. A value
  // already in the environment is kept.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
