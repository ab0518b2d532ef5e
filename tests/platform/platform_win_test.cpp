// The platform layer on Windows (run under Wine in CI): the registry on
// scratch keys, real processes started from a helper program, real files.
#ifndef UNICODE
#define UNICODE
#endif
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/platform_impl.h"
#include "support/test_util.h"

namespace vantorel::platform {
namespace {

namespace fs = std::filesystem;

using vt_test::wait_until;
using namespace std::chrono_literals;

// The text goes through a path only for its encoding: UTF-8 in, UTF-16 out, as the wide Windows
// calls below need it.
std::wstring wide(const std::string& utf8) { return path_from_utf8(utf8).wstring(); }

// Owns a folder for the length of one test. Declare it before anything that uses files in it:
// locals are destroyed in reverse order, so the folder goes last.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("vt-platform-" + std::to_string(GetCurrentProcessId()) + "-" +
                                         std::to_string(GetTickCount64()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // With an error code the removal does not throw on a file that is still in use, which in a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A key of our own that is removed again, whatever the test does.
class ScratchKey {
 public:
  ScratchKey(HKEY root, std::wstring subkey) : root_(root), subkey_(std::move(subkey)) {
    // This call opens a key that already exists just as readily as it creates one, and the
    // destructor deletes the whole tree, so a caller must pass a subkey that belongs to the test
    // alone. A failure is kept in status_ for the test to assert on.
    status_ = RegCreateKeyExW(root_, subkey_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
  }
  ~ScratchKey() {
    if (key_) RegCloseKey(key_);
    // Removes the key with its values and subkeys, after the handle is closed. Parent keys that
    // the creation made on the way stay.
    if (status_ == ERROR_SUCCESS) RegDeleteTreeW(root_, subkey_.c_str());
  }
  // A copy would close the same handle and delete the same key a second time.
  ScratchKey(const ScratchKey&) = delete;
  ScratchKey& operator=(const ScratchKey&) = delete;
  LSTATUS status() const { return status_; }
  HKEY key() const { return key_; }
  // A null name sets the key's default value. The assertion returns from this method only, so the
  // calling test goes on after a failure.
  void set_string(const wchar_t* name, const std::wstring& value, DWORD type = REG_SZ) {
    // The registry counts bytes and the size includes the terminating null: two characters give (2
    // + 1) * 2 = 6.
    ASSERT_EQ(RegSetValueExW(key_, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }

 private:
  HKEY root_;
  std::wstring subkey_;
  HKEY key_ = nullptr;
  LSTATUS status_ = ERROR_INVALID_HANDLE;
};

const std::wstring kAppPaths = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

TEST(WinRegistry, AppPathsAreReadAsStoredFromEitherHive) {
  // The process id makes this a program name of the test's own, so the keys created and deleted
  // below are no installed program's.
  const std::string exe = "vt-test-" + std::to_string(GetCurrentProcessId()) + ".exe";
  struct Case {
    Hive hive;
    HKEY root;
    DWORD type;
    std::string value;
  };
  const std::vector<Case> cases = {
      {Hive::CurrentUser, HKEY_CURRENT_USER, REG_SZ, "C:\\Program Files\\测试\\chrome.exe"},
      // Environment references stay as written.
      {Hive::LocalMachine, HKEY_LOCAL_MACHINE, REG_EXPAND_SZ, "%ProgramFiles%\\Edge\\msedge.exe"},
  };
  // One object answers before, during and after each change below, so it has to read the registry
  // at each call and cannot keep an earlier answer.
  auto real = make_real_os();
  for (const Case& c : cases) {
    EXPECT_EQ(real->app_paths_value(c.hive, exe), std::nullopt);
    ScratchKey key(c.root, kAppPaths + wide(exe));
    // Creating a key under HKEY_LOCAL_MACHINE normally needs administrator rights; without them
    // the second case stops here.
    ASSERT_EQ(key.status(), ERROR_SUCCESS) << exe;
    // A key without its default value answers nothing.
    EXPECT_EQ(real->app_paths_value(c.hive, exe), std::nullopt);
    key.set_string(nullptr, wide(c.value), c.type);
    EXPECT_EQ(real->app_paths_value(c.hive, exe), c.value);
    // The other hive must stay silent: a lookup names one hive and does not fall back to the
    // other. In the second round this also relies on the first round's key being gone.
    EXPECT_EQ(real->app_paths_value(c.hive == Hive::CurrentUser ? Hive::LocalMachine : Hive::CurrentUser, exe),
              std::nullopt);
  }
  // A value that is no text answers nothing.
  ScratchKey key(HKEY_CURRENT_USER, kAppPaths + wide(exe));
  const DWORD number = 7;
  ASSERT_EQ(RegSetValueExW(key.key(), nullptr, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number),
            ERROR_SUCCESS);
  EXPECT_EQ(real->app_paths_value(Hive::CurrentUser, exe), std::nullopt);
}

TEST(WinRegistry, TheDesktopIsTheUserShellFolderAsStored) {
  // HKEY_CURRENT_USER is pointed at a scratch key for this process, so the
  // user's own shell folders stay untouched.
  const std::wstring scratch = L"Software\\VantorelTest-" + std::to_wstring(GetCurrentProcessId());
  ScratchKey root(HKEY_CURRENT_USER, scratch);
  ASSERT_EQ(root.status(), ERROR_SUCCESS);
  // The skip has to come before the shell folder key below is opened. Without the redirection that
  // name would mean the user's real key, and ~ScratchKey would delete it.
  if (RegOverridePredefKey(HKEY_CURRENT_USER, root.key()) != ERROR_SUCCESS) {
    GTEST_SKIP() << "RegOverridePredefKey is not implemented here (Wine)";
  }
  // Declared after root, so it is destroyed first and the redirection ends before root deletes its
  // key. The other way round, root's path would be looked up inside the scratch key itself and the
  // key would stay behind.
  struct Restore {
    ~Restore() { RegOverridePredefKey(HKEY_CURRENT_USER, nullptr); }
  } restore;
  auto real = make_real_os();
  // The scratch key is still empty, so there is no desktop value to find.
  EXPECT_EQ(real->user_shell_folder_desktop(), std::nullopt);
  {
    ScratchKey folders(HKEY_CURRENT_USER,
                       L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders");
    ASSERT_EQ(folders.status(), ERROR_SUCCESS);
    folders.set_string(L"Desktop", wide("%USERPROFILE%\\桌面"), REG_EXPAND_SZ);
    EXPECT_EQ(real->user_shell_folder_desktop(), "%USERPROFILE%\\桌面");
  }
}

TEST(WinRealOs, EnvironmentAndHomeAreTheProcesssOwn) {
  // SetEnvironmentVariableW changes the process environment but not the C runtime's own copy, so
  // the value is seen only if the layer asks the system.
  ASSERT_TRUE(SetEnvironmentVariableW(L"VT_TEST_VALUE", wide("店铺 A").c_str()));
  // Set to empty and not set are different answers: an empty string here, nothing for the unset
  // name below.
  ASSERT_TRUE(SetEnvironmentVariableW(L"VT_TEST_EMPTY", L""));
  auto real = make_real_os();
  EXPECT_EQ(real->getenv("VT_TEST_VALUE"), "店铺 A");
  EXPECT_EQ(real->getenv("VT_TEST_EMPTY"), "");
  EXPECT_EQ(real->getenv("VT_TEST_UNSET_ANYWHERE"), std::nullopt);
  ASSERT_TRUE(SetEnvironmentVariableW(L"USERPROFILE", wide("C:\\Users\\测试").c_str()));
  EXPECT_EQ(path_to_utf8(real->home_dir()), "C:\\Users\\测试");
}

TEST(WinAtomicWrite, ReplacesFilesWithChineseNames) {
  TempDir tmp;
  const fs::path dir = tmp.path() / path_from_utf8("店铺 测试");
  fs::create_directories(dir);
  const fs::path target = dir / path_from_utf8("店铺.json");
  write_file_atomic(target, "old content that is longer");
  // The second text is shorter than the first, so writing over the old bytes without cutting the
  // file would leave a visible tail.
  write_file_atomic(target, "{\"名\": 1}");
  EXPECT_EQ(vt_test::read_file(target), "{\"名\": 1}");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(path_to_utf8(e.path().filename()));
  EXPECT_THAT(names, ::testing::ElementsAre("店铺.json"));
  // A missing folder fails and leaves nothing behind.
  EXPECT_THROW(write_file_atomic(dir / path_from_utf8("无") / "x.json", "x"), std::system_error);
}

// A reader that holds the registry open for a moment (another instance
// reading it) must not make the save fail; a reader that never lets go
// fails it with the system's own text in UTF-8.
TEST(WinAtomicWrite, WaitsOutAReaderThatHoldsTheFileAMoment) {
  TempDir tmp;
  const fs::path target = tmp.path() / path_from_utf8("店铺.json");
  write_file_atomic(target, "old");
  // Opens the target as a reader that shares reading and writing but not deletion. While the
  // handle is open, Windows refuses to rename another file over the target.
  auto hold = [&] {
    return CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE h = hold();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The handle is captured by value and closed after 300 ms, so the save below succeeds only if it
  // keeps trying for longer than that.
  std::thread release([h] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CloseHandle(h);
  });
  // An expectation and not an assertion, so that join is reached after a failure too: destroying a
  // thread that was not joined ends the program.
  EXPECT_NO_THROW(write_file_atomic(target, "new"));
  release.join();
  EXPECT_EQ(vt_test::read_file(target), "new");

  // Nobody releases this handle during the save, so write_file_atomic has to give up in the end
  // and throw.
  h = hold();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  try {
    write_file_atomic(target, "never");
    ADD_FAILURE() << "a file held open for good was replaced";
  } catch (const std::system_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("cannot replace"), std::string::npos) << what;
    // With no output buffer the call only returns the length needed, and with MB_ERR_INVALID_CHARS
    // it returns 0 for bytes that are not valid UTF-8. So back is empty exactly when the check
    // fails; its content is not used.
    std::wstring back(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, what.data(),
                                                              static_cast<int>(what.size()), nullptr, 0)),
                      L'\0');
    EXPECT_FALSE(back.empty()) << "the error text is not UTF-8";
  }
  // The handle does not share deletion, so the folder could not be removed while it is open.
  CloseHandle(h);
  EXPECT_EQ(vt_test::read_file(target), "new");
}

// Wine does not enforce MAX_PATH, so this looks at the form the layer hands
// to the system for a deep output folder, and at that form serving every
// file operation the product makes.
TEST(WinLongPaths, ADeepFolderIsHandedToTheSystemInTheLongForm) {
  TempDir tmp;
  fs::path deep = tmp.path();
  // Each level has 20 + 50 = 70 characters and a separator, so four levels add 4 * 71 = 284 and
  // pass 260 wherever the temporary folder lies.
  for (char c : std::string("abcd")) deep /= path_from_utf8("OneDrive - 某某科技有限公司 " + std::string(50, c));
  const fs::path excel = deep / L"活动报名" / L"excel";
  ASSERT_GE(excel.native().size(), 260u);
  const std::wstring sys = system_path(excel).native();
  EXPECT_EQ(sys.rfind(LR"(\\?\)", 0), 0u) << path_to_utf8(sys);
  EXPECT_EQ(sys.find(L'/'), std::wstring::npos) << path_to_utf8(sys);
  // Skips the four characters of the prefix. The rest equals the plain absolute path when the
  // temporary folder is on a drive letter; a network share would get the UNC form.
  EXPECT_EQ(sys.substr(4), fs::absolute(excel).make_preferred().native());
  // "." and ".." are resolved, and a relative path is made absolute first.
  EXPECT_EQ(system_path(deep / L"x" / L".." / L"." / L"活动报名" / L"excel").native(), sys);
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  EXPECT_EQ(system_path(fs::relative(excel, tmp.path())).native(), sys);
  // The working folder belongs to the whole process, and Windows does not remove a folder that is
  // some process's current one, so it is set back before tmp goes.
  fs::current_path(cwd);

  // The standard library's calls get the long form from the caller. write_file_atomic and
  // copy_file below are given the plain path and have to convert it themselves.
  fs::create_directories(system_path(excel));
  write_file_atomic(excel / L"报名.json", "{}");
  EXPECT_EQ(vt_test::read_file(system_path(excel / L"报名.json")), "{}");
  platform::copy_file(excel / L"报名.json", excel / L"副本.json");  // the price cut's sheet starts as a copy
  EXPECT_EQ(vt_test::read_file(system_path(excel / L"副本.json")), "{}");
  fs::rename(system_path(excel / L"报名.json"), system_path(excel / L"b.json"));
  EXPECT_TRUE(fs::remove(system_path(excel / L"b.json")));
  // A short path is handed on as it is, so messages that show it stay.
  EXPECT_EQ(system_path(tmp.path() / L"店铺"), tmp.path() / L"店铺");
}

// The helper program beside this test program.
fs::path helper() { return executable_path().parent_path() / "platform_helper.exe"; }

// Collects the helper's lines by key, in order, since "arg" repeats. Each line is cut at its first
// '=' only: "arg=--remote-debugging-port=9600" gives "arg" and "--remote-debugging-port=9600". An
// empty argument, "arg=", still adds an empty string.
std::map<std::string, std::vector<std::string>> read_report(const fs::path& p) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in(vt_test::read_file(p));
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  return out;
}

TEST(WinProcesses, ADetachedStartGivesTheProgramItsArgumentsAndNoConsole) {
  TempDir tmp;
  const fs::path report = tmp.path() / path_from_utf8("报告 1.txt");
  // Each argument strains the quoting in its own way: empty, with a space, with quotes, with a
  // backslash at the end or before a quote, and with non-ASCII text.
  const std::vector<std::string> args = {"--remote-debugging-port=9600", "", "a b", "say \"hi\"",
                                         "dir with space\\", "x\\\"y", "--user-data-dir=C:\\用户\\chrome-9600"};
  std::vector<std::string> argv = {path_to_utf8(helper()), path_to_utf8(report)};
  argv.insert(argv.end(), args.begin(), args.end());
  const long long pid = start_detached(argv);
  ASSERT_GT(pid, 0);
  // Waiting for the name is enough, because the helper renames the finished report into place.
  ASSERT_TRUE(wait_until([&] { return fs::exists(report); }, 20s));
  auto seen = read_report(report);
  // The id that start_detached returned must be the program's own, not that of a process in
  // between.
  EXPECT_THAT(seen["pid"], ::testing::ElementsAre(std::to_string(pid)));
  // The runtime's own parse of our command line gives back every argument.
  EXPECT_EQ(seen["arg"], args);
  // DETACHED_PROCESS: no console of ours (nor a new one).
  EXPECT_THAT(seen["console"], ::testing::ElementsAre("0"));
}

TEST(WinProcesses, AStartThatCannotHappenThrowsTheSystemError) {
  TempDir tmp;
  EXPECT_THROW(start_detached({""}), std::system_error);
  try {
    start_detached({path_to_utf8(tmp.path() / "missing.exe"), "x"});
    ADD_FAILURE() << "expected an error";
  } catch (const std::system_error& e) {
    // The code is the plain Win32 error, and the message names the program that could not be
    // started.
    EXPECT_EQ(e.code().value(), ERROR_FILE_NOT_FOUND);
    EXPECT_THAT(e.what(), ::testing::HasSubstr("missing.exe"));
  }
}

// An ended process can still be opened while somebody holds a handle to it, so opening alone does
// not tell. Its handle is signalled once it has ended, and the zero timeout makes this a poll. A
// process that cannot be opened counts as over.
bool process_over(long long pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return true;
  DWORD r = WaitForSingleObject(h, 0);
  CloseHandle(h);
  return r == WAIT_OBJECT_0;
}

TEST(WinProcesses, FindsABrowserByImageNameAndCommandLineAndEndsIt) {
  TempDir tmp;
  const fs::path chrome = tmp.path() / "chrome.exe";
  // The copy gives the helper a browser's image name, which is what find_processes matches on.
  fs::copy_file(helper(), chrome);
  // Gives 40000 to 59999; process id 61234 gives 41234. The number is only text on the command
  // line, no port is opened.
  const std::string marker = "--remote-debugging-port=" + std::to_string(40000 + GetCurrentProcessId() % 20000);
  const long long pid = start_detached({path_to_utf8(chrome), "--sleep", marker, "--user-data-dir=C:\\x"});
  const long long other = start_detached({path_to_utf8(chrome), "--sleep", marker + "1"});  // a prefix match
  // Ends both programs when an assertion leaves the test early, too. It is declared after tmp and
  // so runs first: a running program's file cannot be deleted.
  struct Stop {
    long long a, b;
    ~Stop() {
      terminate_process(a);
      terminate_process(b);
    }
  } stop{pid, other};
  // Without a trailing space the marker matches both command lines, so this waits until both
  // programs are visible.
  ASSERT_TRUE(wait_until([&] { return find_processes("chrome.exe", marker).size() == 2; }, 20s));

  // The space ends the port number: "=41234 " does not match "=412341". It works because another
  // argument follows the marker in the first program.
  std::vector<ProcessInfo> found = find_processes("chrome.exe", marker + " ");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, pid);
  EXPECT_EQ(found[0].image_name, "chrome.exe");
  EXPECT_THAT(found[0].command_line, ::testing::HasSubstr(marker + " --user-data-dir=C:\\x"));
  EXPECT_EQ(find_processes("CHROME.EXE", marker).size(), 2u);  // image names ignore case
  EXPECT_TRUE(find_processes("msedge.exe", marker).empty());

  for (const ProcessInfo& p : find_processes("chrome.exe", marker + " ")) EXPECT_TRUE(terminate_process(p.pid));
  EXPECT_TRUE(wait_until([&] { return process_over(pid); }, 20s));
  // The program with the longer number must survive the stop aimed at its neighbour.
  EXPECT_FALSE(process_over(other));
  EXPECT_TRUE(terminate_process(other));
  EXPECT_TRUE(wait_until([&] { return process_over(other); }, 20s));
  EXPECT_FALSE(terminate_process(0));
}

TEST(WinShell, ShellExecuteCodesBecomeTheMatchingWin32Errors) {
  // Some codes equal their Win32 error (SE_ERR_FNF and ERROR_FILE_NOT_FOUND are both 2), others do
  // not: SE_ERR_NOASSOC is 31, which read as a Win32 error means ERROR_GEN_FAILURE.
  const std::vector<std::pair<long long, unsigned long>> cases = {
      {0, ERROR_NOT_ENOUGH_MEMORY},
      {SE_ERR_FNF, ERROR_FILE_NOT_FOUND},
      {SE_ERR_PNF, ERROR_PATH_NOT_FOUND},
      {SE_ERR_ACCESSDENIED, ERROR_ACCESS_DENIED},
      {SE_ERR_OOM, ERROR_NOT_ENOUGH_MEMORY},
      {ERROR_BAD_FORMAT, ERROR_BAD_FORMAT},
      {SE_ERR_SHARE, ERROR_SHARING_VIOLATION},
      {SE_ERR_ASSOCINCOMPLETE, ERROR_NO_ASSOCIATION},
      {SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION},
      {SE_ERR_DDETIMEOUT, ERROR_DDE_FAIL},
      {SE_ERR_DDEFAIL, ERROR_DDE_FAIL},
      {SE_ERR_DDEBUSY, ERROR_DDE_FAIL},
      {SE_ERR_DLLNOTFOUND, ERROR_DLL_NOT_FOUND},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(shell_execute_error(code), want) << code;
  // "No association" used to come out as "General failure".
  EXPECT_THAT(std::system_category().message(static_cast<int>(shell_execute_error(SE_ERR_NOASSOC))),
              ::testing::Not(::testing::HasSubstr("eneral failure")));
}

TEST(WinShell, OnlyWebAddressesAndFoldersAreOpened) {
  // A scheme alone is not enough: file: and javascript: are refused as well, and so is an http
  // address with a line break in it.
  for (const char* bad : {"file:///C:/Windows/win.ini", "C:\\Windows\\system32\\calc.exe", "calc.exe",
                          "javascript:alert(1)", "\\\\server\\share\\x.exe", "", "http://a\nb"}) {
    EXPECT_THROW(open_url(bad), std::invalid_argument) << bad;
  }
  TempDir tmp;
  try {
    open_folder(tmp.path() / path_from_utf8("不存在"));
    ADD_FAILURE() << "a missing folder was opened";
  } catch (const std::system_error& e) {
    // Either code is accepted, as both say that the folder is not there.
    EXPECT_THAT(e.code().value(), ::testing::AnyOf(ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND));
  }
}

}  // namespace
}  // namespace vantorel::platform
