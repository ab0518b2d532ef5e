// What both parameter dialogs share: the strict number reading of their
// entries and the hand-back of their record.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QTest>
#include <functional>
#include <memory>
#include <climits>
#include <cmath>

#include "app/features.h"
#include "app/form_utils.h"
#include "support/test_util.h"

using namespace vantorel;
using form_utils::parse_decimal;
using form_utils::parse_whole;

namespace {

// Runs the two number parsers over tables of accepted and refused texts, then ends a real QDialog
// in several ways and counts how often the hand-back fires and what it carries. The parser tables
// need no window, but the dialog cases do, so main builds a QApplication before the tests run.
TEST(FormNumbers, Decimals) {
  const std::pair<const char*, double> good[] = {
      {" 0.95 ", 0.95}, {"+1", 1.0},   {"-2.5", -2.5}, {".5", 0.5},     {"5.", 5.0},
      {"1e-1", 0.1},    {"1E2", 100},  {"\t7\n", 7.0}, {"0", 0.0},      {"-0.0", 0.0},
      {"\u30000.9\u3000", 0.9}, {"\u00a05\u2003", 5.0},  // spaces an input method types
  };
  for (const auto& [text, want] : good) {
    auto v = parse_decimal(text);
    ASSERT_TRUE(v.has_value()) << text;
    // Exact equality is meant: the parser has to give the same double as the literal. The sign of
    // zero is not checked, since -0.0 equals 0.0.
    EXPECT_EQ(*v, want) << text;
  }
  // Full-width blanks around a number are trimmed, yet a full-width digit or a blank inside the
  // number is refused. 1e400 lies beyond the range of a double. "5\xe3\x80" ends in the first two
  // bytes of the three-byte U+3000, so trimming must not take half a character.
  for (const char* bad : {"", " ", "0.5x", "0,5", "1e", "e5", ".", "+", "-", "inf", "-nan", "nan", "infinity",
                          "0x10", "1 2", "--1", "+-1", "-+1", "1e400", "-1e400", "1_000", "１", "5%",
                          "0.\u30009", "\u3000", "5\xe3\x80"})
    EXPECT_FALSE(parse_decimal(bad).has_value()) << bad;
}

TEST(FormNumbers, WholeNumbers) {
  const std::pair<const char*, long long> good[] = {
      {" -3 ", -3}, {"+7", 7}, {"007", 7}, {"0", 0}, {"9223372036854775807", LLONG_MAX}, {"-9223372036854775808", LLONG_MIN},
      {"\u3000 19\u3000", 19},
  };
  for (const auto& [text, want] : good) EXPECT_EQ(parse_whole(text), want) << text;
  // One past LLONG_MAX has to be refused, not wrapped or clamped, and a fraction of zero ("5.0")
  // still makes the text no whole number.
  for (const char* bad : {"", " ", "5.0", "5.", "5e0", "5x", "0x5", "+-3", "-", "1 000", "9223372036854775808", "19.0"})
    EXPECT_FALSE(parse_whole(bad).has_value()) << bad;
}

// The record comes once, when the dialog finishes: accepted gives it,
// rejected (取消, Esc, the close box) gives nothing; a context that went
// first hears nothing.
TEST(FormHandBack, TheRecordComesOnceWhenTheDialogFinishes) {
  const Json record = {{"k", 1}};
  struct Case {
    const char* name;
    std::function<void(QDialog&)> finish;
    bool context_gone;
    int calls;
    std::optional<Json> want;
  };
  const Case cases[] = {
      {"accepted", [](QDialog& d) { d.accept(); }, false, 1, record},
      {"rejected", [](QDialog& d) { d.reject(); }, false, 1, std::nullopt},
      {"Esc", [](QDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }, false, 1, std::nullopt},
      {"close box", [](QDialog& d) { d.close(); }, false, 1, std::nullopt},
      {"context gone first", [](QDialog& d) { d.accept(); }, true, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QDialog dialog;
    auto context = std::make_unique<QObject>();
    int calls = 0;
    std::optional<Json> got;
    form_utils::hand_back_on_finish(&dialog, context.get(), [&] { return std::optional<Json>(record); },
                                    [&](std::optional<Json> r) {
                                      ++calls;
                                      got = std::move(r);
                                    });
    dialog.show();
    // The context goes after the hand-back was registered and before the dialog finishes, which is
    // the order under test.
    if (c.context_gone) context.reset();
    c.finish(dialog);
    // Gives a queued or repeated hand-back the chance to arrive, so that a second call would show
    // in the count.
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(dialog.isVisible());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Must stand before QApplication, which picks its platform plugin while it is constructed.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
