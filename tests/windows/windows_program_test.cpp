// The shipped Windows folder's program, started under Wine on the X display
// (Xvfb): its main window appears with its title, and a screenshot of it is
// saved as windows-main-window.png in the test's folder; every DLL it loads
// that the folder ships is the folder's own.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSet>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/chromium_fixture.h"
#include "version.h"
#include "windows/wine.h"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;

std::string main_window_title() { return std::string(APP_NAME) + " - 抖店活动批量报名 / 单品直降  v" + VERSION; }

TEST(WindowsProgram, TheMainWindowAppearsWithItsChineseTitle) {
  const fs::path folder = wine::windows_folder();
  for (const char* part : {"vantorel.exe", "Qt6Core.dll", "Qt6Gui.dll", "Qt6Widgets.dll", "platforms/qwindows.dll",
                           "config/defaults.json", "translations/qtbase_zh_CN.qm"}) {
    EXPECT_TRUE(fs::exists(folder / part)) << part;
  }
  TempDir tmp("vt-winprog-");
  const std::string title = main_window_title();
  std::ofstream(tmp.path() / "title.txt", std::ios::binary) << title;

  wine::Running program({folder / "vantorel.exe"});
  const wine::Result probe = wine::run({wine::windows_build() / "bin" / "window_probe.exe",
                                        fs::path(wine::windows_path(tmp.path() / "title.txt")), "90"});
  ASSERT_EQ(probe.exit_code, 0) << "no window titled \"" << title << "\"\n" << probe.output;
  int x = 0, y = 0, w = 0, h = 0;
  std::istringstream(probe.output) >> x >> y >> w >> h;
  ASSERT_GT(w, 400) << probe.output;
  ASSERT_GT(h, 300) << probe.output;
  std::this_thread::sleep_for(std::chrono::seconds(3));  // first paint and the shop list
  ASSERT_TRUE(program.alive());

  const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, x, y, w, h);
  ASSERT_FALSE(shot.isNull());
  const QImage img = shot.toImage();
  QSet<QRgb> colours;
  for (int py = 0; py < img.height(); py += 2) {
    for (int px = 0; px < img.width(); px += 2) colours.insert(img.pixel(px, py));
  }
  EXPECT_GT(colours.size(), 20) << "the window looks empty";
  const fs::path out = fs::current_path() / "windows-main-window.png";
  ASSERT_TRUE(shot.save(QString::fromStdString(out.string()), "PNG"));
  std::printf("screenshot: %s\n", out.c_str());
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Wine prefers its builtin DLLs (zlib1.dll among them) to the ones beside
// the program unless told otherwise: the folder's must be the ones that run.
TEST(WindowsProgram, EveryDllTheFolderShipsIsLoadedFromTheFolder) {
  const fs::path folder = wine::windows_folder();
  std::map<std::string, std::string> shipped;  // lower-case file name -> its Windows path, lower case
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file() && lower(e.path().extension().string()) == ".dll") {
      shipped[lower(e.path().filename().string())] = lower(wine::windows_path(e.path()));
    }
  }
  ASSERT_TRUE(shipped.count("zlib1.dll")) << "the folder ships no zlib1.dll";
  TempDir tmp("vt-winprog-");
  std::ofstream(tmp.path() / "title.txt", std::ios::binary) << main_window_title();

  wine::Running program({folder / "vantorel.exe"});
  const wine::Result probe = wine::run({wine::windows_build() / "bin" / "window_probe.exe",
                                        fs::path(wine::windows_path(tmp.path() / "title.txt")), "90", "modules"});
  ASSERT_EQ(probe.exit_code, 0) << probe.output;
  std::istringstream lines(probe.output);
  std::string line;
  std::getline(lines, line);  // the window's place
  struct Module {
    std::string path;      // lower case
    bool is_file = false;  // the image in memory is that file's
  };
  std::map<std::string, Module> loaded;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t tab = line.find('\t');
    const std::string path = line.substr(0, tab);
    const size_t slash = path.find_last_of('\\');
    loaded[lower(path.substr(slash == std::string::npos ? 0 : slash + 1))] =
        Module{lower(path), tab != std::string::npos && line.substr(tab + 1) == "file"};
  }
  // The ones every start needs, so the check below cannot pass on nothing.
  for (const char* dll : {"qt6core.dll", "qt6widgets.dll", "qwindows.dll", "zlib1.dll"}) {
    EXPECT_TRUE(loaded.count(dll)) << dll << " is not loaded\n" << probe.output;
  }
  // Wine names a builtin it loads instead by the folder's file, so the
  // image itself is compared with the file too.
  for (const auto& [name, module] : loaded) {
    const auto ours = shipped.find(name);
    if (ours != shipped.end()) {
      EXPECT_EQ(module.path, ours->second) << name << " is not the folder's";
      EXPECT_TRUE(module.is_file) << name << " in memory is not the folder's file";
    }
  }
}

}  // namespace
}  // namespace vantorel::testing

// Must exist before the test asks for primaryScreen() or makes a QPixmap.
int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
