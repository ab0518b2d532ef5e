// A shop's log box on Windows' own platform (GDI fonts, the fallback fonts
// of the system), under Wine on the X display: a batch application's log
// lines, with their emoji, Chinese and long paths, drawn many times as the
// task thread's chunks arrive. Font fallback for the emoji once crashed
// Qt's GDI font engine here. A screenshot is saved as windows-log-box.png.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGlyphRun>
#include <QImage>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextLayout>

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

// Pixels of `text` drawn in `font` that are not the white background.
int inked_pixels(const QString& text, const QFont& font) {
  QImage img(600, 80, QImage::Format_ARGB32);
  img.fill(Qt::white);
  {
    QPainter p(&img);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(img.rect(), Qt::AlignLeft | Qt::AlignVCenter, text);
  }
  int n = 0;
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) n += img.pixel(x, y) != qRgb(255, 255, 255);
  }
  return n;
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

  // Every text of the lines finds a font with its glyphs, the emoji too.
  // Latin, Chinese and symbols come out in ink; the only emoji font of this
  // machine (Noto Color Emoji) has colour bitmaps and no outlines, which GDI
  // draws as nothing, so the emoji are held to having their glyphs here.
  const QFont font = tab->log_text->font();
  for (const char* text : {"Chrome 9600", "活动批量报名 完成", "⚠️ ← → ✓ ★ ①", "✅", "⏳", "❌", "🎉", "🔥📦🙏"}) {
    EXPECT_EQ(missing_glyphs(QString::fromUtf8(text), font), 0) << text << " has no glyph in any font";
  }
  for (const char* text : {"Chrome 9600", "活动批量报名 完成", "⚠️ ← → ✓ ★ ①"}) {
    EXPECT_GT(inked_pixels(QString::fromUtf8(text), font), 20) << text << " draws nothing";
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
