// The program's main: it reads no command-line arguments, shows the window,
// and closing the window ends the process at once with exit code 0, whatever
// other threads still do.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#else
#include <signal.h>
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
#include "support/test_util.h"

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

#ifndef _WIN32
// The two children of the one-instance test: the first keeps its window open
// until a second start's request to come to the front was taken (code 0),
// the second answers its message box.
std::atomic<int> g_instance_role{0};
const std::filesystem::path& ready_marker() {
  static const std::filesystem::path p = vantorel::paths::DATA_DIR() / "first-is-up";
  return p;
}
void drive_instances() {
  if (g_instance_role.load() == 1) {
    QTimer::singleShot(300, [] { std::ofstream(ready_marker()) << "up"; });
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, [] {
      static bool asked = false;
      asked = asked || std::filesystem::exists(vantorel::app::SHOW_REQUEST());
      if (asked && !std::filesystem::exists(vantorel::app::SHOW_REQUEST())) std::_Exit(0);
    });
    poll->start(50);
    QTimer::singleShot(20000, [] { std::_Exit(8); });  // never asked, or never answered
  } else if (g_instance_role.load() == 2) {
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, [] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (qobject_cast<vantorel::App*>(w)) std::_Exit(9);  // a second window
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible()) continue;
        if (!box->text().contains(QString::fromUtf8("已经在运行了"))) std::_Exit(10);
        // Above the window the first start just raised.
        if (!box->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) std::_Exit(12);
        box->accept();
      }
    });
    poll->start(50);
    QTimer::singleShot(15000, [] { std::_Exit(11); });
  }
}
Q_COREAPP_STARTUP_FUNCTION(drive_instances)
#endif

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

#ifndef _WIN32
pid_t start_instance(int role) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    g_instance_role = role;
    char arg0[] = "vantorel";
    char* argv[] = {arg0, nullptr};
    vantorel::app::run_program(1, argv);
  }
  return pid;
}

int exit_code(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ProgramMain, ASecondStartSaysSoBringsTheFirstWindowToTheFrontAndEnds) {
  vt_test::write_registry({{"1001", {{"name", "测试店A"}, {"port", 1}}}});
  std::filesystem::remove(ready_marker());
  const pid_t first = start_instance(1);
  ASSERT_GE(first, 0);
  const bool up = vt_test::wait_until([] { return std::filesystem::exists(ready_marker()); },
                                      std::chrono::seconds(15));
  if (!up) ::kill(first, SIGKILL);
  ASSERT_TRUE(up) << "the first window never came up";

  const auto t0 = std::chrono::steady_clock::now();
  const pid_t second = start_instance(2);
  ASSERT_GE(second, 0);
  EXPECT_EQ(exit_code(second), 0) << "9: a second window, 10: another message, 11: no message, 12: a box below "
                                      "the raised window";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // The first one took the request to come to the front, and ends.
  EXPECT_EQ(exit_code(first), 0) << "8: never asked to the front";
}
#endif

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
  vt_test::make_private_home();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
