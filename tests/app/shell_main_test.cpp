// The program's main: it reads no command-line arguments, shows the window,
// and closing the window ends the process at once with exit code 0, whatever
// other threads still do.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <QApplication>
#include <QCoreApplication>
#include <QLibraryInfo>
#include <QAbstractButton>
#include <QAction>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTimer>

#include "app/app.h"
#include "app/shop_view.h"
#include "core/paths.h"
#include "platform/platform.h"
#include "shell_test_env.h"

namespace {

std::atomic<bool> g_drive{false};

#ifdef _WIN32
// Windows has no fork: the test program starts itself again with this
// variable set, and that run is the program.
const wchar_t* const CHILD_VAR = L"VT_SHELL_MAIN_CHILD";
#endif

// Runs inside the child once its QApplication exists.
void drive_window() {
  if (!g_drive.load()) return;
  // A thread that would keep the process alive if anything waited for it.
  std::thread([] { std::this_thread::sleep_for(std::chrono::hours(1)); }).detach();
  QTimer::singleShot(400, [] {
    vantorel::App* app = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* a = qobject_cast<vantorel::App*>(w)) app = a;
    if (!app || !app->isVisible() || !app->shop_ops) std::_Exit(3);  // the window was not shown
    // The switches on the command line were not read, the toolkit's own included.
    if (QCoreApplication::arguments().size() != 1 || QGuiApplication::layoutDirection() != Qt::LeftToRight)
      std::_Exit(5);
    // Qt's own buttons and menus speak the window's language.
    QMessageBox box(QMessageBox::Question, "t", "x", QMessageBox::Yes | QMessageBox::No);
    QPlainTextEdit edit;
    edit.setPlainText("x");
    std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
    QStringList items;
    for (QAction* a : menu->actions()) items << a->text();
    const QString joined = items.join('|');
    if (!box.button(QMessageBox::Yes)->text().contains(QString::fromUtf8("是")) ||
        !box.button(QMessageBox::No)->text().contains(QString::fromUtf8("否")) ||
        !joined.contains(QString::fromUtf8("复制")) || !joined.contains(QString::fromUtf8("全选")))
      std::_Exit(6);
    app->close();
  });
  QTimer::singleShot(10000, [] { std::_Exit(4); });  // the close did not end the process
}
Q_COREAPP_STARTUP_FUNCTION(drive_window)

}  // namespace

TEST(ProgramMain, ReadsNoArgumentsAndClosingEndsTheProcessWithCodeZero) {
  vt_test::write_registry({{"1001", {{"name", "测试店A"}, {"port", 1}}}});
  // A save killed two days ago left its temporary file; one of now is kept.
  const std::filesystem::path stale = vantorel::paths::DATA_DIR() / "shops.json.tmp-77-0";
  const std::filesystem::path fresh = vantorel::paths::DATA_DIR() / "shops.json.tmp-77-1";
  std::ofstream(stale) << "{";
  std::ofstream(fresh) << "{";
  std::filesystem::last_write_time(stale, std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
  const auto t0 = std::chrono::steady_clock::now();
#ifdef _WIN32
  // The switches on the real command line, where Qt on Windows reads them.
  const std::wstring exe = std::filesystem::path(vantorel::platform::executable_path()).wstring();
  ::_wputenv_s(CHILD_VAR, L"1");
  const intptr_t code = ::_wspawnl(_P_WAIT, exe.c_str(), exe.c_str(), L"-reverse", L"--shop=1001", nullptr);
  ::_wputenv_s(CHILD_VAR, L"");
  EXPECT_EQ(code, 0);
#else
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    g_drive = true;
    char arg0[] = "vantorel", arg1[] = "-reverse", arg2[] = "--shop=1001";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    vantorel::app::run_program(3, argv);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
  EXPECT_FALSE(std::filesystem::exists(stale)) << "removed at start";
  EXPECT_TRUE(std::filesystem::exists(fresh));
}

TEST(QtTranslations, AreLookedForBesideTheProgramFirst) {
  int argc = 1;
  char name[] = "vantorel";
  char* argv[] = {name, nullptr};
  QCoreApplication core(argc, argv);
  const std::vector<QString> dirs = vantorel::app::translation_dirs();
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(std::filesystem::path(dirs[0].toStdString()), vantorel::paths::APP_DIR() / "translations");
  EXPECT_EQ(dirs[1], QLibraryInfo::path(QLibraryInfo::TranslationsPath));
}

int main(int argc, char** argv) {
#ifdef _WIN32
  if (const wchar_t* child = ::_wgetenv(CHILD_VAR); child && *child) {
    g_drive = true;  // the folders are the parent's, inherited with its variables
    vantorel::app::run_program(argc, argv);
  }
#endif
  vt_test::make_private_home("shell-main");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
