// What both parameter dialogs share: the strict number reading of their
// entries and the wait of their ask.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <climits>
#include <cmath>

#include "app/form_utils.h"

using namespace vantorel;
using form_utils::parse_decimal;
using form_utils::parse_whole;

namespace {

TEST(FormNumbers, Decimals) {
  const std::pair<const char*, double> good[] = {
      {" 0.95 ", 0.95}, {"+1", 1.0},   {"-2.5", -2.5}, {".5", 0.5},     {"5.", 5.0},
      {"1e-1", 0.1},    {"1E2", 100},  {"\t7\n", 7.0}, {"0", 0.0},      {"-0.0", 0.0},
      {"\u30000.9\u3000", 0.9}, {"\u00a05\u2003", 5.0},  // spaces an input method types
  };
  for (const auto& [text, want] : good) {
    auto v = parse_decimal(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(*v, want) << text;
  }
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
  for (const char* bad : {"", " ", "5.0", "5.", "5e0", "5x", "0x5", "+-3", "-", "1 000", "9223372036854775808", "19.0"})
    EXPECT_FALSE(parse_whole(bad).has_value()) << bad;
}

// A dialog stand-in: hands its result over when it is destroyed.
struct Probe : QWidget {
  std::optional<Json>* slot = nullptr;
  std::optional<Json> result;
  ~Probe() override {
    if (slot) *slot = result;
  }
};

TEST(FormWait, ReturnsWhatTheDialogHandedOverOnItsWayOut) {
  for (const std::optional<Json>& handed : {std::optional<Json>(Json{{"k", 1}}), std::optional<Json>()}) {
    auto* p = new Probe;
    p->result = handed;
    p->show();
    QTimer::singleShot(20, p, [p] { p->close(), p->deleteLater(); });
    EXPECT_EQ(form_utils::wait_result(p, p->slot), handed);
  }
}

// Last in this file: it ends the application's loops once, then restores them.
TEST(FormWait, ALoopThatEndsFirstLeavesTheDialogNoPlaceToWrite) {
  auto* p = new Probe;
  p->result = Json("late");
  QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
  EXPECT_EQ(form_utils::wait_result(p, p->slot), std::nullopt);
  EXPECT_EQ(p->slot, nullptr);
  delete p;
  // exec clears the quit state that exit() left behind.
  QTimer::singleShot(0, [] { QCoreApplication::quit(); });
  QCoreApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
