// A shop's log box on Windows' own platform (GDI fonts, the fallback fonts
// of the system), under Wine on the X display: a batch application's log
// lines, with their emoji, Chinese and long paths, drawn many times as the
// task thread's chunks arrive. Font fallback for the emoji once crashed
// Qt's GDI font engine here. Emoji come from the prefix's "Segoe UI Emoji"
// (Symbola, see scripts/windows/wine-run); Symbola lacks the newest ones
// (🧾, skin tones), which draw as boxes. The screenshot is windows-log-box.png.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGlyphRun>
#include <QImage>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/shop_tab.h"

namespace vantorel {
namespace {

// Lines as a batch application prints them.
const std::vector<std::string>& log_lines() {
  static const std::vector<std::string> lines = {
      "\n========== 活动批量报名 ==========\n",
      "  启动 Chrome 9600 (带 --remote-allow-origins=*)\n",
      "  ✅ Chrome 9600 启动成功\n",
      "  ✅ 登录态还在, 不跳登录页\n",
      "  ✅ [阶段 1] 核心 cookies 齐 (5/5)\n",
      "  ✅ 商品导出: C:\\Users\\商家\\OneDrive - 某某某某电子商务有限公司\\Desktop\\Vantorel\\测试店\\"
      "activity_apply\\excel\\商品导出_20260101_121212_" + std::string(160, 'x') + ".xlsx\n",
      "  ⚠️ 风控, 等 30s 重试该批\n",
      "  ⏳ 上传槽被占用, 等 60s (第 1 次)\n",
      "  ❌ 上传失败: 网络繁忙 🙏 请稍后再试 (code=10008)\n",
      "  🎉 全部完成 👍🏻 共 12000 个 SKU, 3 份报名表\n",
      "\n✅ 完成: 🇨🇳 中文 English 1234 €£¥ ‰ ① ← → ✓ ★ 🔥📦🧾\n",
  };
  return lines;
}

int rounds() {
  const char* v = std::getenv("VT_LOG_BOX_ROUNDS");
  return v && *v ? std::atoi(v) : 120;
}

// `text` drawn in `font` on white.
QImage drawn(const QString& text, const QFont& font) {
  QImage img(600, 80, QImage::Format_RGB32);
  img.fill(Qt::white);
  QPainter p(&img);
  p.setFont(font);
  p.setPen(Qt::black);
  p.drawText(img.rect(), Qt::AlignLeft | Qt::AlignVCenter, text);
  return img;
}

// Pixels of rows [top, bottom) of `img` that are not `background`.
int ink(const QImage& img, int top = 0, int bottom = -1, QRgb background = qRgb(255, 255, 255)) {
  if (bottom < 0) bottom = img.height();
  int n = 0;
  for (int y = std::max(0, top); y < std::min(bottom, img.height()); ++y) {
    for (int x = 0; x < img.width(); ++x) n += img.pixel(x, y) != background;
  }
  return n;
}

// Each non-empty line in view is of a line's height and has ink in its rows:
// a fallback font with garbage metrics once made lines 128 px high and put
// their text out of sight.
void expect_every_line_in_view_drawn(QPlainTextEdit* box) {
  const QImage view = box->viewport()->grab().toImage();
  const QRgb background = view.pixel(view.width() - 1, view.height() - 1);
  const qreal spacing = box->fontMetrics().lineSpacing();
  int lines = 0;
  for (QTextBlock b = box->document()->lastBlock(); b.isValid(); b = b.previous()) {
    const QRect at = box->cursorRect(QTextCursor(b));
    if (at.top() < 0) break;
    if (at.top() >= view.height() || b.text().trimmed().isEmpty()) continue;
    const std::string text = b.text().toStdString();
    const QRectF bounds = b.layout()->boundingRect();
    EXPECT_LE(bounds.height(), b.layout()->lineCount() * spacing * 1.5) << "too high: " << text;
    EXPECT_GT(ink(view, at.top(), at.top() + int(std::min<qreal>(bounds.height(), b.layout()->lineCount() * spacing)),
                  background), 50)
        << "not drawn: " << text;
    ++lines;
  }
  EXPECT_GE(lines, int(log_lines().size())) << "fewer lines in view than one round prints";
}

// Glyphs the font and its fallbacks have none for (glyph 0, the empty box).
int missing_glyphs(const QString& text, const QFont& font) {
  QTextLayout layout(text, font);
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  int missing = 0;
  for (const QGlyphRun& run : layout.glyphRuns()) {
    for (quint32 g : run.glyphIndexes()) missing += g == 0;
  }
  return missing;
}

TEST(WindowsLogBox, DrawsAFeaturesLinesManyTimesAndEveryKindOfText) {
  ASSERT_EQ(QGuiApplication::platformName(), "windows");
  QWidget frame;
  frame.resize(900, 640);
  auto* tab = new ShopTab(&frame, "7788", Json{{"name", "测试店"}}, nullptr, {});
  tab->resize(frame.size());
  frame.show();
  QApplication::processEvents();

  const int n = rounds();
  for (int round = 0; round < n; ++round) {
    // The router hands over chunks, not lines: split each line once.
    for (const std::string& line : log_lines()) {
      const size_t cut = line.size() / 3;
      tab->log(line.substr(0, cut));
      tab->log(line.substr(cut));
      if (round % 3 == 0) {
        tab->drain_log();
        tab->log_text->viewport()->repaint();
      }
    }
    tab->drain_log();
    tab->log_text->viewport()->repaint();
    QApplication::processEvents();
  }
  EXPECT_GT(tab->log_text->document()->blockCount(), 100);
  EXPECT_EQ(tab->log_text->verticalScrollBar()->value(), tab->log_text->verticalScrollBar()->maximum());

  const QImage shot = frame.grab().toImage();
  ASSERT_FALSE(shot.isNull());
  ASSERT_TRUE(shot.save("windows-log-box.png", "PNG"));
  std::printf("screenshot: windows-log-box.png (%d rounds)\n", n);

  expect_every_line_in_view_drawn(tab->log_text);

  // Every text of the lines finds a font with its glyphs and draws in ink,
  // the emoji too; a glyph drawn as the empty box of a code point no font
  // has, or as nothing, fails.
  const QFont font = tab->log_text->font();
  const QImage no_glyph = drawn(QString(QChar(0xE000)), font);
  for (const char* text : {"Chrome 9600", "活动批量报名 完成", "⚠️", "← → ✓ ★ ①", "✅", "⏳", "❌", "⛔", "🎉", "🙏",
                           "🔥", "📦", "📋", "📊", "🔄", "🇨🇳"}) {
    const QString t = QString::fromUtf8(text);
    EXPECT_EQ(missing_glyphs(t, font), 0) << text << " has no glyph in any font";
    const QImage img = drawn(t, font);
    EXPECT_GT(ink(img), 20) << text << " draws nothing";
    EXPECT_NE(img, no_glyph) << text << " draws as the empty box";
  }
}

}  // namespace
}  // namespace vantorel

int main(int argc, char** argv) {
  // Windows' own platform, with its GDI fonts: the one the program runs on.
  qputenv("QT_QPA_PLATFORM", "windows");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
