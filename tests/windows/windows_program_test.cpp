// The shipped Windows folder's program, started under Wine on the X display
// (Xvfb): its main window appears with its title, and a screenshot of it is
// saved as windows-main-window.png in the test's folder.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSet>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/chromium_fixture.h"
#include "version.h"
#include "windows/wine.h"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;

TEST(WindowsProgram, TheMainWindowAppearsWithItsChineseTitle) {
  // The loop uses EXPECT, so one run reports every absent part instead of stopping at the first.
  const fs::path folder = wine::windows_folder();
  for (const char* part : {"vantorel.exe", "Qt6Core.dll", "Qt6Gui.dll", "Qt6Widgets.dll", "platforms/qwindows.dll",
                           "config/defaults.json", "translations/qtbase_zh_CN.qm"}) {
    EXPECT_TRUE(fs::exists(folder / part)) << part;
  }
  TempDir tmp("vt-winprog-");
  // The probe looks the window up by its whole title, so the spacing here, two blanks before the v
  // included, has to match exactly.
  const std::string title = std::string(APP_NAME) + " - 抖店活动批量报名 / 单品直降  v" + VERSION;
  // The unnamed stream closes at the end of this statement, so the text is on disk before the
  // probe reads it.
  std::ofstream(tmp.path() / "title.txt", std::ios::binary) << title;

  // Declared after tmp, so the program is killed before the folder is removed, also when an ASSERT
  // returns early.
  wine::Running program({folder / "vantorel.exe"});
  // The program to start keeps its Linux path, but the title file is opened by Windows code and
  // needs the Z: form.
  const wine::Result probe = wine::run({wine::windows_build() / "bin" / "window_probe.exe",
                                        fs::path(wine::windows_path(tmp.path() / "title.txt")), "90"});
  ASSERT_EQ(probe.exit_code, 0) << "no window titled \"" << title << "\"\n" << probe.output;
  int x = 0, y = 0, w = 0, h = 0;
  std::istringstream(probe.output) >> x >> y >> w >> h;
  ASSERT_GT(w, 400) << probe.output;
  ASSERT_GT(h, 300) << probe.output;
  std::this_thread::sleep_for(std::chrono::seconds(3));  // first paint and the shop list
  ASSERT_TRUE(program.alive());

  // Window 0 means the whole screen, so the probe's screen coordinates select the area.
  const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, x, y, w, h);
  ASSERT_FALSE(shot.isNull());
  const QImage img = shot.toImage();
  QSet<QRgb> colours;
  // Every second pixel in both directions is enough to tell a drawn window from a blank one.
  for (int py = 0; py < img.height(); py += 2) {
    for (int px = 0; px < img.width(); px += 2) colours.insert(img.pixel(px, py));
  }
  EXPECT_GT(colours.size(), 20) << "the window looks empty";
  const fs::path out = fs::current_path() / "windows-main-window.png";
  ASSERT_TRUE(shot.save(QString::fromStdString(out.string()), "PNG"));
  std::printf("screenshot: %s\n", out.c_str());
}

}  // namespace
}  // namespace vantorel::testing

// Must exist before the test asks for primaryScreen() or makes a QPixmap.
int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
