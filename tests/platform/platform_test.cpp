// The platform layer: the portable parts, and on Linux real processes and
// real files (the Windows cases are in platform_win_test.cpp).
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/held_port.h"
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/test_util.h"

namespace vantorel::platform {
namespace {

namespace fs = std::filesystem;

// mkdtemp fills in the X characters in place, so tmpl ends up as the real path. EXPECT is used
// because ASSERT cannot return from a function that has a result.
fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "vt-platform-XXXXXX").string();
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

// A file of a process that may be gone (under /proc): empty then.
[[maybe_unused]] std::string proc_text(const fs::path& p) {
  try {
    return vt_test::read_file(p);
  } catch (const std::runtime_error&) {
    return {};
  }
}

// The stream closes on return, so the text is on disk before the next step looks at it.
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

using vt_test::wait_until;
using namespace std::chrono_literals;

TEST(ExpandEnvRefs, ExpandsSetVariablesAndKeepsTheRestAsWritten) {
  std::map<std::string, std::string> env{{"USERPROFILE", "C:\\Users\\ann"}, {"EMPTY", ""}, {"A", "1"}};
  // An unset variable gives nullopt and an empty one gives "", and the expansion must treat them
  // differently: the first keeps its reference, the second vanishes.
  auto lookup = [&](const std::string& n) -> std::optional<std::string> {
    auto it = env.find(n);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // In %NOPE%A% the percent sign that closes the unknown reference may not open a new one;
  // otherwise the result would be %NOPE1.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"%USERPROFILE%\\Desktop", "C:\\Users\\ann\\Desktop"},
      {"%NOPE%\\Desktop", "%NOPE%\\Desktop"},  // unset: stays as written
      {"%EMPTY%x", "x"},                        // set to empty: expands to nothing
      {"50% off", "50% off"},                   // a lone percent sign
      {"%%", "%%"},
      {"%NOPE%A%", "%NOPE%A%"},
      {"%A%%A%", "11"},
      {"D:\\Desk", "D:\\Desk"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(expand_env_refs(in, lookup), want) << in;
}

TEST(WindowsCommandLine, QuotesLikeTheWindowsRuntimeParsesIt) {
  // Quotes are added only for whitespace or an empty argument. A backslash is doubled only in
  // front of a quote: in the case with x and y, one backslash and a quote become three backslashes
  // and a quote, with no outer quotes because there is no space.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", "--remote-debugging-port=9600"},
       "\"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe\" --remote-debugging-port=9600"},
      {{"a", "", "b"}, "a \"\" b"},
      {{"--user-data-dir=C:\\Users\\a b\\chrome-9600"}, "\"--user-data-dir=C:\\Users\\a b\\chrome-9600\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"a\\\\b"}, "a\\\\b"},                 // backslashes not before a quote stay single
      {{"dir with space\\"}, "\"dir with space\\\\\""},  // doubled before the closing quote
      {{"x\\\"y"}, "x\\\\\\\"y"},
      {{"tab\there"}, "\"tab\there\""},
  };
  for (const auto& [argv, want] : cases) EXPECT_EQ(windows_command_line(argv), want) << want;
}

// How a shop's browser is found among the processes: by its switches as
// whole arguments of the command line, on both systems' forms of it.
TEST(BrowserSwitches, OnlyAWholeArgumentMatches) {
  const std::string port = "--remote-debugging-port=9600";
  const std::string profile = "--user-data-dir=C:\\Users\\a b\\chrome-9600";
  struct Case {
    std::string line;
    std::string arg;
    bool found;
  };
  const std::vector<Case> cases = {
      {"chromium " + port + " --no-first-run", port, true},
      {"chromium --no-first-run " + port, port, true},  // the last argument
      {port, port, true},                               // the only one
      {"chrome.exe\t" + port + "\t--x", port, true},
      {windows_command_line({"chrome.exe", port, profile}), profile, true},  // quoted
      {"chromium " + port + "1", port, false},           // another port that starts the same
      {"chromium --x" + port, port, false},              // the tail of a longer argument
      {"chromium --x--remote-debugging-port=9600 " + port + "0", port, false},
      {"chromium --remote-debugging-port=960", port, false},
      {"chromium --remote-debugging-port=9600", "--remote-debugging-port=960", false},
      {"chromium a" + port + "b " + port, port, true},   // a later whole one still counts
      {"chromium", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_argument(c.line, c.arg), c.found) << c.line << " / " << c.arg;
  EXPECT_EQ(browser_image_names(), (std::vector<std::string>{"chrome.exe", "msedge.exe"}));
}

// A redirected desktop deep in a company's OneDrive folder: the output paths
// below it pass MAX_PATH.
TEST(WindowsSystemPath, LongAbsolutePathsGetTheLongFormAndShortOnesStay) {
  const std::string deep = "OneDrive - 某某某某科技有限公司/" + std::string(230, 'd');
  const std::string deep_bs = "OneDrive - 某某某某科技有限公司\\" + std::string(230, 'd');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Users\\a\\Desktop\\Vantorel\\店铺", "C:\\Users\\a\\Desktop\\Vantorel\\店铺"},
      {"C:\\Users\\a\\" + deep_bs + "\\Vantorel", "\\\\?\\C:\\Users\\a\\" + deep_bs + "\\Vantorel"},
      // The system resolves nothing in the long form, so the layer does.
      {"C:/Users/a/./x/../" + deep + "//Vantorel/", "\\\\?\\C:\\Users\\a\\" + deep_bs + "\\Vantorel"},
      {"D:\\..\\" + deep_bs, "\\\\?\\D:\\" + deep_bs},
      {"\\\\corp\\home\\a\\" + deep_bs, "\\\\?\\UNC\\corp\\home\\a\\" + deep_bs},
      {"\\\\corp\\home\\..\\..\\" + deep_bs, "\\\\?\\UNC\\corp\\home\\" + deep_bs},
      // Already long, a device, relative or drive-relative: nothing to do here.
      {"\\\\?\\C:\\" + deep_bs, "\\\\?\\C:\\" + deep_bs},
      {"\\\\.\\pipe\\" + deep_bs, "\\\\.\\pipe\\" + deep_bs},
      {deep_bs, deep_bs},
      {"C:" + deep_bs, "C:" + deep_bs},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(windows_system_path(in), want) << in;
  // The limit counts UTF-16 units: 247 stay, 248 change; an emoji is two.
  const std::string base = "C:\\" + std::string(237, 'x');
  EXPECT_EQ(windows_system_path(base + "\\abcdef"), base + "\\abcdef");  // 247
  EXPECT_EQ(windows_system_path(base + "\\abcdefg"), "\\\\?\\" + base + "\\abcdefg");
  EXPECT_EQ(windows_system_path(base + "\\abcde\U0001F600"), "\\\\?\\" + base + "\\abcde\U0001F600");
  EXPECT_EQ(windows_system_path(base + "\\abcde中"), base + "\\abcde中");
#ifndef _WIN32
  const fs::path long_posix = "/tmp/" + std::string(300, 'p');
  EXPECT_EQ(system_path(long_posix), long_posix);
#endif
}

TEST(Utf8Paths, RoundTripNonAsciiText) {
  const std::string name = "店铺 测试/子目录";
  EXPECT_EQ(path_to_utf8(path_from_utf8(name)), name);
}

TEST(ExecutablePath, IsThisTestProgram) {
  fs::path exe = executable_path();
  EXPECT_TRUE(exe.is_absolute());
  // The stem leaves out an extension, so the check also holds where programs end in .exe.
  EXPECT_EQ(exe.stem(), "platform_test");
  EXPECT_TRUE(fs::is_regular_file(exe));
}

TEST(ReadFile, GivesEveryByteOrTheSystemsError) {
  const fs::path dir = make_temp_dir();
  const std::string bytes("PK\x03\x04\0\r\n店铺\xff", 14);
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nothing: no such file
  };
  for (const Case& c : {Case{"报名表.xlsx", bytes}, Case{"empty", std::string()}, Case{"missing", std::nullopt}}) {
    const fs::path p = dir / path_from_utf8(c.name);
    if (c.content) std::ofstream(p, std::ios::binary) << *c.content;
    try {
      EXPECT_EQ(read_file(p), c.content.value_or("(an error)")) << c.name;
    } catch (const std::system_error& e) {
      EXPECT_FALSE(c.content) << c.name << ": " << e.what();
      EXPECT_EQ(e.code().value(), ENOENT);
      EXPECT_EQ(std::string(e.what()).rfind("cannot read " + path_to_utf8(p), 0), 0u) << e.what();
    }
  }
  fs::remove_all(dir);
}

// Each test works in an empty folder, and names() lists all that is left there in sorted order, so
// a stray temporary file is noticed.
class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); }
  void TearDown() override {
    // The hook is global and may hold a lambda with references to a finished test's locals, so it
    // must be cleared even when the test failed.
    testing::set_atomic_write_hook({});
    fs::remove_all(dir_);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST_F(AtomicWrite, ReplacesTheFileAndLeavesNothingBeside) {
  fs::path target = dir_ / "shops.json";
  write_text(target, "old content that is longer");
  write_file_atomic(target, "new");
  EXPECT_EQ(vt_test::read_file(target), "new");
  EXPECT_THAT(names(), ::testing::ElementsAre("shops.json"));
}

TEST_F(AtomicWrite, AFailedWriteKeepsTheOldFileWhole) {
  fs::path target = dir_ / "shops.json";
  write_text(target, "{\"shops\": {}}");
  fs::path seen;
  testing::set_atomic_write_hook([&](const fs::path& temp) {
    seen = temp;
    // What a full disk looks like: the temporary file is cut short.
    fs::resize_file(temp, 1);
    throw std::system_error(ENOSPC, std::generic_category(), "disk full");
  });
  EXPECT_THROW(write_file_atomic(target, std::string(10000, 'x')), std::system_error);
  EXPECT_EQ(seen.parent_path(), dir_);  // the temporary file lies beside the target
  EXPECT_EQ(vt_test::read_file(target), "{\"shops\": {}}");
  EXPECT_THAT(names(), ::testing::ElementsAre("shops.json"));
}

TEST_F(AtomicWrite, AFailedRenameRemovesTheTemporaryFile) {
  fs::path target = dir_ / "taken";
  fs::create_directories(target / "inside");  // a non-empty folder cannot be renamed over
  EXPECT_THROW(write_file_atomic(target, "x"), std::system_error);
  EXPECT_THAT(names(), ::testing::ElementsAre("taken"));
}

TEST_F(AtomicWrite, NamesAKilledProcessWithOurIdLeftAreSkipped) {
  fs::path target = dir_ / "shops.json";
  fs::path first;
  testing::set_atomic_write_hook([&](const fs::path& temp) { first = temp; });
  write_file_atomic(target, "one");
  testing::set_atomic_write_hook({});
  // "<target>.tmp-<pid>-<n>": leave every number up to well past this one,
  // as earlier programs with this process id would have.
  const std::string name = first.filename().string();
  const std::string stem = "shops.json.tmp-" + std::to_string(::getpid()) + "-";
  ASSERT_EQ(name.rfind(stem, 0), 0u) << name;
  const int used = std::stoi(name.substr(stem.size()));
  std::vector<std::string> left;
  for (int n = 0; n <= used + 50; ++n) {
    left.push_back(stem + std::to_string(n));
    write_text(dir_ / left.back(), "left by a killed save");
  }
  for (const char* data : {"two", "three"}) {
    write_file_atomic(target, data);
    EXPECT_EQ(vt_test::read_file(target), data);
  }
  left.push_back("shops.json");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(names(), left);  // the left files are the clean-up's
}

TEST_F(AtomicWrite, AMissingFolderIsAnError) {
  // The parent folder is not created on the way.
  EXPECT_THROW(write_file_atomic(dir_ / "no" / "such", "x"), std::system_error);
}

TEST(CopyFile, ReplacesTheTargetAndAMissingSourceIsAnError) {
  const fs::path dir = make_temp_dir();
  // Both in one folder: a copy that takes them for one file refuses here.
  const fs::path tpl = dir / path_from_utf8("模板.xlsx");
  write_text(tpl, "template");
  write_text(dir / "out.xlsx", "an older and longer file");
  platform::copy_file(tpl, dir / "out.xlsx");
  EXPECT_EQ(vt_test::read_file(dir / "out.xlsx"), "template");
  EXPECT_EQ(vt_test::read_file(tpl), "template");
  EXPECT_THROW(platform::copy_file(dir / "missing.xlsx", dir / "b.xlsx"), std::system_error);
  EXPECT_FALSE(fs::exists(dir / "b.xlsx"));
  fs::remove_all(dir);
}

TEST_F(AtomicWrite, AFileLockWaitsForItsHolder) {
  const fs::path file = dir_ / "shops.json.lock";
  std::atomic<bool> second_holds{false};
  std::thread second;
  {
    FileLock first(file);
    // Another open of the file, as another program makes it.
    second = std::thread([&] {
      FileLock lock(file);
      second_holds = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(second_holds.load());
  }
  EXPECT_TRUE(wait_until([&] { return second_holds.load(); }, 10s));
  second.join();
  EXPECT_TRUE(fs::is_regular_file(file));  // left for the next holder
  EXPECT_THROW(FileLock(dir_ / "no" / "such.lock"), std::system_error);
}

TEST(Shell, OnlyWebAddressesAreOpened) {
  for (const char* bad : {"file:///etc/passwd", "C:\\Windows\\system32\\calc.exe", "javascript:alert(1)",
                          "-h", "", "https://x.example/\"; rm -rf /", "http://a\nb"}) {
    EXPECT_THROW(open_url(bad), std::invalid_argument) << bad;
  }
}

#ifndef _WIN32
// A process is over once it is gone or a zombie (a container's first
// process may never reap what was handed to it).
bool process_over(long long pid) {
  std::string all = proc_text("/proc/" + std::to_string(pid) + "/stat");
  if (all.empty()) return true;
  size_t close = all.rfind(')');
  return close == std::string::npos || all.substr(close + 2, 1) == "Z";
}

// Sets a variable for the length of a scope, or removes it when given nullopt, and then puts the
// earlier state back, including "not set". The name is kept as a pointer, so it must outlive the
// object; the tests pass literals.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied into a string, because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  // A copy would restore the variable a second time, at the wrong moment.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class Processes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    marker_ = "--remote-debugging-port=" + std::to_string(port_.port());
  }
  void TearDown() override {
    for (long long pid : started_) ::kill(static_cast<pid_t>(pid), SIGKILL);
    fs::remove_all(dir_);
  }
  // A long-running program whose image name is `name` (python under another name).
  fs::path fake_program(const std::string& name) {
    fs::path p = dir_ / name;
    fs::create_symlink("/usr/bin/python3", p);
    return p;
  }
  long long start(const std::vector<std::string>& argv) {
    long long pid = start_detached(argv);
    started_.push_back(pid);
    return pid;
  }
  fs::path dir_;
  // The stand-ins' port: held, so that no other test's forced stop is about it.
  vt_test::HeldPort port_ = vt_test::HeldPort::any(40000, 60000);
  std::string marker_;
  std::vector<long long> started_;
};

TEST_F(Processes, DetachedStartRunsInItsOwnSessionWithNullStreamsAndNoInheritedFiles) {
  int leaked = ::socket(AF_INET, SOCK_STREAM, 0);  // not close-on-exec
  ASSERT_GE(leaked, 0);
  long long pid = start({"sleep", "30"});
  ::close(leaked);
  ASSERT_GT(pid, 0);
  const std::string proc = "/proc/" + std::to_string(pid);
  ASSERT_TRUE(wait_until([&] { return proc_text(proc + "/cmdline") == std::string("sleep\0" "30", 8) + '\0'; }, 10s));
  // A session of its own, and not its leader, so it can never take a terminal.
  EXPECT_NE(::getsid(static_cast<pid_t>(pid)), ::getsid(0));
  EXPECT_NE(::getsid(static_cast<pid_t>(pid)), pid);
  // Not our child: the intermediate process is gone, so we hold no zombie.
  EXPECT_EQ(::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG), -1);
  // The program may open files of its own for a moment (its locale, say);
  // an inherited descriptor would stay.
  auto descriptors = [&] {
    std::vector<std::string> fds;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(proc + "/fd", ec)) {
      fds.push_back(e.path().filename().string() + " " + fs::read_symlink(e.path(), ec).string());
    }
    std::sort(fds.begin(), fds.end());
    return fds;
  };
  std::vector<std::string> fds;
  wait_until([&] { return (fds = descriptors()).size() == 3; }, 2s);
  EXPECT_THAT(fds, ::testing::ElementsAre("0 /dev/null", "1 /dev/null", "2 /dev/null"));
}

TEST_F(Processes, AStartThatCannotHappenThrowsTheSystemError) {
  // An empty name, a missing path and a name not found on PATH must all be reported to the caller,
  // although the program is started by way of an intermediate process.
  EXPECT_THROW(start_detached({""}), std::system_error);
  EXPECT_THROW(start_detached({(dir_ / "missing.exe").string()}), std::system_error);
  EXPECT_THROW(start_detached({"vt-no-such-program-anywhere"}), std::system_error);
  // The file exists but has no execute permission, so the code must be EACCES rather than "not
  // found", and the message must name the program.
  write_text(dir_ / "not-executable", "#!/bin/sh\n");
  try {
    start_detached({(dir_ / "not-executable").string()});
    ADD_FAILURE() << "expected an error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EACCES);
    EXPECT_THAT(e.what(), ::testing::HasSubstr("not-executable"));
  }
}

TEST_F(Processes, ABrowserStartAddsNoSandboxExactlyWhenRoot) {
  // A script that writes its arguments into the file named last.
  fs::path script = dir_ / "browser";
  write_text(script, "#!/bin/sh\nfor last; do :; done\necho \"$*\" > \"$last.tmp\" && mv \"$last.tmp\" \"$last\"\n");
  fs::permissions(script, fs::perms::owner_all);
  fs::path out = dir_ / "args.txt";
  start_browser_detached({script.string(), marker_, out.string()});
  ASSERT_TRUE(wait_until([&] { return fs::exists(out); }, 10s));
  std::string want = marker_ + " " + out.string() + "\n";
  if (is_root()) want = "--no-sandbox " + want;
  EXPECT_EQ(vt_test::read_file(out), want);

  // A plain start never adds it.
  fs::remove(out);
  start_detached({script.string(), out.string()});
  ASSERT_TRUE(wait_until([&] { return fs::exists(out); }, 10s));
  EXPECT_EQ(vt_test::read_file(out), out.string() + "\n");
}

TEST_F(Processes, FindsABrowserByImageNameAndCommandLineAndEndsIt) {
  fs::path chromium = fake_program("chromium");
  const std::string script = "import time; time.sleep(60)";
  long long pid = start({chromium.string(), "-c", script, marker_, "--user-data-dir=/x"});
  long long other = start({chromium.string(), "-c", script, marker_ + "1"});  // another port's prefix match
  ASSERT_TRUE(wait_until([&] { return !find_processes("chrome.exe", marker_ + " ").empty(); }, 10s));

  std::vector<ProcessInfo> found = find_processes("chrome.exe", marker_ + " ");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, pid);
  EXPECT_EQ(found[0].image_name, "chromium");
  EXPECT_THAT(found[0].command_line, ::testing::HasSubstr(marker_ + " --user-data-dir=/x"));
  EXPECT_EQ(find_processes("CHROME.EXE", marker_).size(), 2u);  // image names ignore case
  EXPECT_TRUE(find_processes("msedge.exe", marker_).empty());   // another browser family

  for (const ProcessInfo& p : find_processes("chrome.exe", marker_ + " ")) EXPECT_TRUE(terminate_process(p.pid));
  EXPECT_TRUE(wait_until([&] { return process_over(pid); }, 10s));
  EXPECT_FALSE(process_over(other));
  EXPECT_TRUE(terminate_process(other));
  EXPECT_TRUE(wait_until([&] { return process_over(other); }, 10s));
  EXPECT_FALSE(terminate_process(0));
}

// The run stamps of file names and log lines are the local time.
TEST(LocalTime, StampsFollowTheTimeZone) {
  const char* old = std::getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  struct Case {
    const char* zone;
    double wall;
    const char* format;
    std::string text;
  };
  for (const Case& c : {Case{"UTC0", 0, "%Y%m%d_%H%M%S", "19700101_000000"},
                        Case{"CST-8", 0, "%Y%m%d_%H%M%S", "19700101_080000"},
                        Case{"CST-8", 1767225599.9, "%Y-%m-%d %H:%M:%S", "2026-01-01 07:59:59"},  // fraction dropped
                        Case{"CST-8", 1767225600, "%m%d%H%M", "01010800"}}) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    EXPECT_EQ(local_time_text(c.wall, c.format), c.text) << c.zone << " " << c.wall;
  }
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  ASSERT_TRUE(local_tm(86400 * 365).has_value());
  EXPECT_EQ(local_tm(86400 * 365)->tm_year, 71);
  if (saved)
    ::setenv("TZ", saved->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(RealOs, AppPathsAreAnsweredFromPathInTheFamilysOrder) {
  fs::path dir = make_temp_dir();
  for (const char* n : {"chromium", "google-chrome", "microsoft-edge"}) {
    write_text(dir / n, "#!/bin/sh\n");
    fs::permissions(dir / n, fs::perms::owner_all);
  }
  // On PATH but without execute permission, so it must be passed over.
  write_text(dir / "google-chrome-stable", "not executable");
  // The first folder does not exist, and the search must simply go on to the next.
  ScopedEnv path("PATH", "/nonexistent:" + dir.string());
  auto real = make_real_os();
  // chromium is there too, so this checks the order of preference and not just that something is
  // found.
  EXPECT_EQ(real->app_paths_value(Hive::CurrentUser, "chrome.exe"), (dir / "google-chrome").string());
  EXPECT_EQ(real->app_paths_value(Hive::CurrentUser, "msedge.exe"), (dir / "microsoft-edge").string());
  // Only the CurrentUser hive gives an answer here; the same program asked of LocalMachine has
  // none.
  EXPECT_EQ(real->app_paths_value(Hive::LocalMachine, "chrome.exe"), std::nullopt);
  EXPECT_EQ(real->app_paths_value(Hive::CurrentUser, "notepad.exe"), std::nullopt);
  // With the preferred name gone, the next one in the family is found by the same object, so the
  // earlier answer was not kept.
  fs::remove(dir / "google-chrome");
  EXPECT_EQ(real->app_paths_value(Hive::CurrentUser, "chrome.exe"), (dir / "chromium").string());
  fs::remove_all(dir);
}

TEST(RealOs, DesktopComesFromTheXdgUserDirs) {
  fs::path home = make_temp_dir();
  // HOME points to an empty folder and both XDG variables are removed, so the settings of whoever
  // runs the test cannot leak in.
  ScopedEnv h("HOME", home.string());
  ScopedEnv c("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv d("XDG_DESKTOP_DIR", std::nullopt);
  auto real = make_real_os();
  EXPECT_EQ(real->user_shell_folder_desktop(), std::nullopt);
  fs::create_directories(home / ".config");
  write_text(home / ".config" / "user-dirs.dirs",
             "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\n");
  // The comment and the download entry are skipped, $HOME is replaced by its value, and the
  // non-ASCII name comes through unchanged.
  EXPECT_EQ(real->user_shell_folder_desktop(), home.string() + "/桌面");
  EXPECT_EQ(real->home_dir(), home);
  EXPECT_EQ(real->getenv("HOME"), home.string());
  fs::remove_all(home);
}

TEST(StdStreams, MissingStreamsAreOpenedOnTheNullDevice) {
  // Done in a child because closing the standard streams would silence the test program itself.
  // The child can then only report through its exit code, and _exit() keeps it from running the
  // parent's cleanup.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(0);
    ::close(1);
    ::close(2);
    ensure_std_streams();
    bool ok = true;
    for (int fd = 0; fd <= 2; ++fd) {
      std::error_code ec;
      fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
      ok = ok && !ec && target == "/dev/null";
    }
    // Input must be open for reading only and output for writing only; O_ACCMODE masks out the
    // other flags.
    ok = ok && (::fcntl(0, F_GETFL) & O_ACCMODE) == O_RDONLY && (::fcntl(1, F_GETFL) & O_ACCMODE) == O_WRONLY;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Rules out a child ended by a signal, for which the exit code below would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

#endif  // !_WIN32

}  // namespace
}  // namespace vantorel::platform
