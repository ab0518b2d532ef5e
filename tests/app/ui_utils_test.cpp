// Window placement, fonts, the log-box helpers and rc_why.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "app/ui_utils.h"
#include "shell_test_env.h"

namespace uu = vantorel::ui_utils;
using vt_test::wait_until;

namespace {

// With final_break set the text ends in a line break, so a document holding it has one more,
// empty, block: lines(1, 2000) makes 2001 blocks, while lines(1, 2003, false) makes exactly 2003.
// The trim tests rely on both forms.
QString lines(int from, int to, bool final_break = true) {
  QString s;
  for (int i = from; i <= to; ++i) {
    s += QString("line %1").arg(i);
    if (i < to || final_break) s += '\n';
  }
  return s;
}

}  // namespace

// One row of the placement table. In each row the size in expected equals w and h, so only the
// position is computed: the function moves a window but does not shrink it, even when it is larger
// than the screen.
struct GeometryCase {
  const char* name;
  QSize screen;
  std::optional<QRect> master;
  int w, h;
  QRect expected;
};

TEST(CenterToplevel, PlacementTable) {
  // Both axes centre over the master, or over the screen without one, and y is then raised by 20.
  // Second row: x = 200 + (1000 - 480) / 2 = 460, and y = 300 + floor(-59 / 2) - 20 = 250; halving
  // toward zero would give 251. Then x is held between 0 and screen width minus w, and y between
  // 20 and screen height minus 100 minus h. Last row: 700 + 150 - 20 = 830 is pulled up to 1080 -
  // 100 - 300 = 680. Where the limits cross, the lower one wins.
  const GeometryCase cases[] = {
      {"main window, no master", {1920, 1080}, std::nullopt, 1100, 800, {410, 120, 1100, 800}},
      {"floor halving of -59", {1920, 1200}, QRect(200, 300, 1000, 701), 480, 760, {460, 250, 480, 760}},
      {"raised to the top margin", {1920, 1080}, QRect(100, 50, 1100, 800), 760, 850, {270, 20, 760, 850}},
      {"kept inside the right edge", {1920, 1080}, QRect(1700, 100, 400, 600), 480, 300, {1440, 230, 480, 300}},
      {"master 100 wide counts as none", {1920, 1080}, QRect(0, 0, 100, 600), 480, 300, {720, 370, 480, 300}},
      {"master 100 high counts as none", {1920, 1080}, QRect(0, 0, 600, 100), 480, 300, {720, 370, 480, 300}},
      {"wider than the screen", {800, 600}, std::nullopt, 1000, 300, {0, 130, 1000, 300}},
      {"too tall: top margin wins", {1920, 1080}, std::nullopt, 400, 1000, {760, 20, 400, 1000}},
      {"too tall over a master", {1920, 1080}, QRect(100, 100, 800, 600), 400, 1000, {300, 20, 400, 1000}},
      {"bottom margin of 100", {1920, 1080}, QRect(100, 700, 800, 600), 400, 300, {300, 680, 400, 300}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(uu::toplevel_geometry(c.screen, c.master, c.w, c.h), c.expected) << c.name;
}

// Within a free area whose corner is not at 0, 0 (a taskbar above or at the
// left): the margins count from the area's edges.
TEST(CenterToplevel, PlacementWithinAFreeArea) {
  struct Case {
    const char* name;
    QRect area;
    std::optional<QRect> master;
    int w, h;
    QRect expected;
  } cases[] = {
      {"whole screen as area", {0, 0, 1920, 1080}, std::nullopt, 1100, 800, {410, 120, 1100, 800}},
      {"taskbar above", {0, 40, 1366, 728}, std::nullopt, 760, 608, {303, 60, 760, 608}},
      {"taskbar above, over a master", {0, 40, 1366, 728}, QRect(133, 39, 1100, 629), 760, 608, {303, 60, 760, 608}},
      {"taskbar at the left", {62, 0, 1304, 768}, QRect(0, 39, 1100, 629), 760, 648, {170, 20, 760, 648}},
      {"taskbar below", {0, 0, 1366, 728}, std::nullopt, 760, 608, {303, 20, 760, 608}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(uu::toplevel_geometry_in(c.area, c.master, c.w, c.h), c.expected) << c.name;
}

TEST(CenterToplevel, PlacesADialogOverItsWindow) {
  // The override makes the expected numbers independent of the real display. It is global to the
  // process, so the last line of the test clears it for the tests that follow.
  uu::testing::set_screen_size(QSize(1920, 1200));
  QWidget master;
  master.setGeometry(200, 300, 1000, 701);
  master.show();
  ASSERT_TRUE(wait_until([&] { return master.isVisible(); }));
  QWidget dialog(&master, Qt::Dialog);
  uu::center_toplevel(&dialog, 480, 760);
  // The window system may put the master somewhere other than asked, so the expectation starts
  // from where its inner area really is. 260 is (1000 - 480) / 2, and 50 is the floored half of
  // 59, which is 30, plus the raise of 20.
  const QPoint inner = master.mapToGlobal(QPoint(0, 0));
  EXPECT_EQ(dialog.size(), QSize(480, 760));
  EXPECT_EQ(dialog.pos(), QPoint(inner.x() + 260, std::max(20, std::min(inner.y() - 50, 1200 - 100 - 760))));

  // A widget without a parent is centred on the screen: x = (1920 - 1100) / 2 = 410 and y = (1200
  // - 800) / 2 - 20 = 180.
  QWidget lone;
  uu::center_toplevel(&lone, 1100, 800);
  EXPECT_EQ(QRect(lone.pos(), lone.size()), QRect(410, 180, 1100, 800));
  uu::testing::set_screen_size(std::nullopt);
}

TEST(TrimAndSee, KeepsTheLastLinesAndScrollsToTheEnd) {
  QPlainTextEdit box;
  box.resize(300, 200);
  box.show();
  box.setPlainText(lines(1, 2005));
  // Starting from the top makes the last check of this block meaningful: the view can reach the
  // maximum only if the call scrolls it there.
  box.verticalScrollBar()->setValue(0);
  uu::trim_and_see(&box, 2000);
  EXPECT_EQ(box.document()->blockCount(), 2001);  // 2000 lines and the empty one after the last break
  EXPECT_EQ(box.document()->firstBlock().text(), "line 6");
  EXPECT_EQ(box.verticalScrollBar()->value(), box.verticalScrollBar()->maximum());

  // The boundary case: exactly 2000 finished lines fit the limit, so the first line must survive.
  // Counting the empty last block as a line would wrongly drop it.
  box.setPlainText(lines(1, 2000));
  uu::trim_and_see(&box, 2000);
  EXPECT_EQ(box.document()->firstBlock().text(), "line 1");
  EXPECT_EQ(box.document()->blockCount(), 2001);

  // Without a final break the unfinished last line and 2000 before it stay.
  box.setPlainText(lines(1, 2003, false));
  uu::trim_and_see(&box, 2000);
  EXPECT_EQ(box.document()->firstBlock().text(), "line 3");
  EXPECT_EQ(box.document()->lastBlock().text(), "line 2003");

  // Even a cleared document has one empty block, so the trim must cope with a text that has
  // nothing to cut. This call also uses the default limit.
  box.clear();
  EXPECT_NO_THROW(uu::trim_and_see(&box));
  EXPECT_EQ(box.toPlainText(), "");
}

// Plain typing and editing keys are held back, and so are the Ctrl shortcuts that change text.
// Copy, select all and the movement keys pass with the modifiers listed. Tab and Escape pass on
// their own, but not together with Ctrl, so the rule depends on the pair and not on the key alone.
TEST(LogReadonly, KeyRuleTable) {
  const auto C = Qt::ControlModifier, S = Qt::ShiftModifier, N = Qt::NoModifier;
  struct K {
    int key;
    Qt::KeyboardModifiers mods;
    // True means the key goes on to the box for its usual handling, false that it is swallowed.
    bool passes;
  } keys[] = {
      {Qt::Key_A, N, false},         {Qt::Key_Return, N, false},   {Qt::Key_Delete, N, false},
      {Qt::Key_Backspace, N, false}, {Qt::Key_V, C, false},        {Qt::Key_X, C, false},
      {Qt::Key_Z, C, false},         {Qt::Key_Tab, C, false},      {Qt::Key_C, C, true},
      {Qt::Key_A, C, true},          {Qt::Key_C, C | S, true},     {Qt::Key_Home, N, true},
      {Qt::Key_End, C, true},        {Qt::Key_PageUp, S, true},    {Qt::Key_PageDown, C | S, true},
      {Qt::Key_Left, S, true},       {Qt::Key_Down, C, true},      {Qt::Key_Escape, N, true},
      {Qt::Key_Tab, N, true},        {Qt::Key_Backtab, S, true},   {Qt::Key_Escape, C, false},
  };
  for (const auto& k : keys)
    EXPECT_EQ(uu::log_key_passes(k.key, k.mods), k.passes) << "key " << k.key << " mods " << k.mods;
}

TEST(LogReadonly, TypingLeavesTheTextAloneButSelectionWorks) {
  QPlainTextEdit box;
  uu::make_log_readonly(&box);
  box.show();
  box.setFocus();
  QTextCursor c(box.document());
  // Inserting through a cursor produces no key event, so the key filter does not stand in its way.
  c.insertText("日志第一行\n第二行");  // the program itself still appends
  QTest::keyClicks(&box, "abc");
  QTest::keyClick(&box, Qt::Key_Backspace);
  QTest::keyClick(&box, Qt::Key_Delete);
  QTest::keyClick(&box, Qt::Key_Return);
  QTest::keyClick(&box, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(box.toPlainText(), "日志第一行\n第二行");
  QTest::keyClick(&box, Qt::Key_A, Qt::ControlModifier);
  // selectedText() holds U+2029 where the plain text has a line break, so the two strings differ
  // although all is selected. Their lengths are equal, hence the comparison by size.
  EXPECT_EQ(box.textCursor().selectedText().size(), box.toPlainText().size());
}

// The code is reduced to its low 32 bits before it is looked up. -1073741819 + 2^32 is 3221225477,
// which is 0xC0000005, so the signed form, the unsigned form and one with 2^32 added all explain
// the same crash. JSON numbers and numeric text take the same road; other text, null and ordinary
// exit codes give an empty string.
TEST(RcWhy, ExplainsTheThreeCrashCodesOnly) {
  const std::string tail = "·底层C库崩的, 上方[worker]里 File...line 那几行就是崩的位置)";
  EXPECT_EQ(uu::rc_why(3221225725LL), "(0xC00000FD 栈溢出" + tail);
  EXPECT_EQ(uu::rc_why(-1073741819LL), "(0xC0000005 内存访问越界" + tail);
  EXPECT_EQ(uu::rc_why(0xC0000005LL + (1LL << 32)), "(0xC0000005 内存访问越界" + tail);
  EXPECT_EQ(uu::rc_why(0xC0000409LL), "(0xC0000409 底层库自己喊停" + tail);
  EXPECT_EQ(uu::rc_why(0LL), "");
  EXPECT_EQ(uu::rc_why(1LL), "");
  EXPECT_EQ(uu::rc_why(vantorel::Json("abc")), "");
  EXPECT_EQ(uu::rc_why(vantorel::Json(nullptr)), "");
  EXPECT_EQ(uu::rc_why(vantorel::Json("-1073741819")), "(0xC0000005 内存访问越界" + tail);
  EXPECT_EQ(uu::rc_why(vantorel::Json(3221225725u)), "(0xC00000FD 栈溢出" + tail);
}

TEST(Fonts, FamilyChangesSizesStayAndChineseHasAFace) {
  // The font change applies to the whole application, so the sizes to compare with must be read
  // before the call. QMenu is read separately because Qt can keep a font of its own for a widget
  // class.
  const QFont before = QApplication::font();
  const QFont menu_before = QApplication::font("QMenu");
  uu::apply_global_fonts();
  const QFont after = QApplication::font();
  EXPECT_EQ(after.families().value(0), QString(uu::UI_FONT));
  EXPECT_EQ(after.pointSizeF(), before.pointSizeF());
  EXPECT_EQ(QApplication::font("QMenu").families().value(0), QString(uu::UI_FONT));
  EXPECT_EQ(QApplication::font("QMenu").pointSizeF(), menu_before.pointSizeF());
  EXPECT_EQ(QApplication::font("QPlainTextEdit").families().value(0), QString(uu::MONO_FONT_FAMILY));

  const QFont f = uu::ui_font(13, true);
  EXPECT_EQ(f.pixelSize(), 13);
  EXPECT_TRUE(f.bold());
#ifdef _WIN32
  // The skip comes after the family and size checks, so those still run where the font is missing.
  // Only the test for a Chinese glyph needs the font to be installed.
  if (!QFontDatabase::families().contains(QString(uu::UI_FONT))) {
    GTEST_SKIP() << "Wine has no " << uu::UI_FONT << " font (Windows ships it)";
  }
#endif
  EXPECT_TRUE(QFontMetrics(f).inFontUcs4(0x5E97)) << "no face for 店: " << QFontInfo(f).family().toStdString();
  EXPECT_EQ(uu::log_font().pixelSize(), uu::LOG_SIZE);
}

int main(int argc, char** argv) {
  vt_test::make_private_home();
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
