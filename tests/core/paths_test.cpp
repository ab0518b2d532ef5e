// Folders and browser discovery, behind a fake registry / environment / file system.
#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "core/shop_config.h"
#include "platform/platform.h"
#include "support/portability.h"
#include "version.h"

namespace vantorel::paths {
namespace {

namespace fs = std::filesystem;
using platform::Hive;

#ifdef _WIN32
// Windows has no fork: in_child runs this test again in a child program,
// which repeats the test's steps in the same root up to the call asked for.
const wchar_t* const CHILD_CALL = L"VT_PATHS_CHILD_CALL";
// SetUp in the child takes this folder instead of making its own, so both programs agree on where
// the result file lies.
const wchar_t* const CHILD_ROOT = L"VT_PATHS_CHILD_ROOT";
#endif
// The number tells the calls of one test apart. A child program counts its way through the same
// test until it reaches the number it was given, so the calls must come in the same order on every
// run.
int g_child_calls = 0;  // in_child calls of the running test
// A copy of the fixture's root_ for in_child, which is a free function and cannot reach the
// member.
fs::path g_root;        // the running test's temporary root

// The registry, environment and files the discovery sees. Folders are
// asked of the real file system under a temporary root unless listed.
class FakeOs : public platform::Os {
 public:
  // A missing key means an unset variable and an empty string a variable set to nothing; the
  // discovery tests rely on the difference.
  std::map<std::string, std::string> env;
  // Empty optional: the registry has no such value. The text may hold %NAME% parts, which the code
  // under test expands.
  std::optional<std::string> desktop_value;
  std::map<std::pair<Hive, std::string>, std::string> app_paths;
  // is_file answers from this set alone, so browser paths such as those under /pf need not exist
  // on the disk.
  std::set<std::string> files;
  fs::path home = "/home/fake";

  std::optional<std::string> getenv(const std::string& name) override {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> user_shell_folder_desktop() override { return desktop_value; }
  std::optional<std::string> app_paths_value(Hive hive, const std::string& exe) override {
    auto it = app_paths.find({hive, exe});
    if (it == app_paths.end()) return std::nullopt;
    return it->second;
  }
  // The text must match an entry character for character, separators included. A registry value
  // that still has its quotes therefore matches nothing.
  bool is_file(const fs::path& p) override { return files.count(p.string()) > 0; }
  bool is_dir(const fs::path& p) override {
    // With an error code the check answers false for an unreadable or missing path instead of
    // throwing.
    std::error_code ec;
    return fs::is_directory(p, ec);
  }
  fs::path home_dir() override { return home; }
};

class WithFakeOs : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<FakeOs>();
    // The platform layer gets the same object the test holds, so a test can go on changing the
    // fake after this.
    platform::set_os(fake_);
    g_child_calls = 0;
#ifdef _WIN32
    // Set only in a child program; in_child empties the variable again once the child has ended,
    // hence the test for an empty text.
    if (const wchar_t* root = ::_wgetenv(CHILD_ROOT); root && *root) {
      g_root = root_ = root;
      // The child's test output goes to a file in the shared root, and in_child shows it only if
      // the child left no result.
      ASSERT_NE(::_wfreopen((root_ / L"child-log").c_str(), L"w", stdout), nullptr);
      return;
    }
#endif
    std::string tmpl = platform::path_to_utf8(fs::temp_directory_path() / "vt-paths-XXXXXX");
    // mkdtemp replaces the X's in the string itself, so the path is read back from tmpl
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    g_root = root_ = platform::path_from_utf8(tmpl);
  }
  void TearDown() override {
    // Without this, tests that use the real system, such as RealDiscovery, would still see the
    // fake.
    platform::set_os(nullptr);
    fs::remove_all(root_);
  }
  std::shared_ptr<FakeOs> fake_;
  fs::path root_;
};

// Runs `fn` in a child process and returns what it wrote, so that folders
// worked out once per process start afresh.
#ifdef _WIN32
std::string in_child(const std::function<std::string()>& fn) {
  // Counted in parent and child alike, before the two part ways; the first call is number 1.
  const int call = ++g_child_calls;
  const fs::path out_file = g_root / ("child-out-" + std::to_string(call));
  if (const wchar_t* want = ::_wgetenv(CHILD_CALL); want && *want) {
    // A child asked for call 3 gets empty text from calls 1 and 2. The expectations on those fail
    // in the child, but this reaches only its log, not its exit code.
    if (std::wcstol(want, nullptr, 10) != call) return {};  // the parent's own earlier call
    // What the child says of the earlier calls is no news: the parent shows it only on a failure.
    std::ofstream(out_file, std::ios::binary) << fn();
    // _Exit does not flush the C streams, so the log would lose its end. The result file is
    // already closed, as its stream was a temporary of the statement above.
    std::fflush(nullptr);
    // Leaving here skips TearDown, which would delete the root the parent still uses, and gives 0
    // whatever the earlier expectations said.
    std::_Exit(0);
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The filter names just the running test, so the child repeats that one and no other.
  const std::wstring filter = L"--gtest_filter=" + platform::path_from_utf8(std::string(info->test_suite_name()) +
                                                                            "." + info->name()).wstring();
  const std::wstring exe = platform::executable_path().wstring();
  ::_wputenv_s(CHILD_CALL, std::to_wstring(call).c_str());
  ::_wputenv_s(CHILD_ROOT, g_root.wstring().c_str());
  // Waits for the child and returns its exit code, or -1 if it could not be started.
  const intptr_t rc = ::_wspawnl(_P_WAIT, exe.c_str(), exe.c_str(), filter.c_str(), nullptr);
  ::_wputenv_s(CHILD_CALL, L"");
  ::_wputenv_s(CHILD_ROOT, L"");
  EXPECT_EQ(rc, 0);
  std::ifstream in(out_file, std::ios::binary);
  // No file means that the child ended before it reached the wanted call; its log tells why.
  if (!in.is_open()) {
    std::ifstream log(g_root / L"child-log");
    std::ostringstream text;
    text << log.rdbuf();
    ADD_FAILURE() << "the child wrote no " << out_file << ":\n" << text.str();
  }
  std::ostringstream out;
  out << in.rdbuf();
  // Windows does not remove a file that is still open here.
  in.close();
  fs::remove(out_file);
  return out.str();
}
#else
// The forked child works on a copy of the memory: values that fn computes and keeps vanish with
// it, while its changes on the disk stay. Whatever the parent has already worked out is inherited,
// so a once-per-process folder must not be asked for in the parent first.
std::string in_child(const std::function<std::string()>& fn) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = fn();
    ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's write end had to be closed first: read reports the end only when no write end is
  // open, and the loop below would otherwise wait forever.
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}
#endif

// The product's output folder of an unregistered shop named `name`, worked
// out in a child (shop_out_dir reads the registry, whose folder is fixed per
// process) whose registry lives under the test's root, never the user's.
// "filesystem_error" when it cannot be made.
std::string shop_folder_in_child(FakeOs& fake, const std::string& name) {
  fake.env["APPDATA"] = platform::path_to_utf8(g_root / "roaming");
  return in_child([&] {
    try {
      return platform::path_to_utf8(shop_config::shop_out_dir("1", name));
    } catch (const fs::filesystem_error&) {
      return std::string("filesystem_error");
    }
  });
}

TEST(ShopFolderName, CleansTheNameLikeTheTable) {
  // Trimming comes before replacing: "\t\nname\r\n" gives "name", while the inner tab of "a\tb"
  // becomes an underscore. Device names are compared by the part before the first dot, without
  // trailing blanks, so "aux .x" gets its prefix. The lengths given with "a\0b" and "\0" keep the
  // null character in the string, and the split literal after \x01 stops the b from being read as
  // another hex digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "店铺"},
      {"   ", "店铺"},
      {".", "店铺"},
      {"..", "店铺"},
      {" .. ", "店铺"},
      {"a/b:c", "a_b_c"},
      {"???", "___"},  // not the fallback
      {"a\\b*c\"d<e>f|g", "a_b_c_d_e_f_g"},
      {"  好店 旗舰  ", "好店 旗舰"},
      {"\u3000全角空格\u3000", "全角空格"},  // the ideographic space is white space
      {"\t\nname\r\n", "name"},
      {"a.b", "a.b"},
      {"...x", "...x"},
      // Windows: control characters, device names, trailing dots and blanks.
      {std::string("a\0b", 3), "a_b"},
      {std::string("\0", 1), "_"},
      {"a\x01" "b\x1f\x7f" "c", "a_b__c"},
      {"a\tb", "a_b"},
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"Nul ", "_Nul"},
      {"aux .x", "_aux .x"},
      {"COM1", "_COM1"},
      {"lpt9.tar.gz", "_lpt9.tar.gz"},
      {"COM\u00B9", "_COM\u00B9"},
      {"lpt\u00B3.txt", "_lpt\u00B3.txt"},
      {"COM\u2074", "COM\u2074"},  // a superscript Windows does not take for a digit
      {"COM0", "COM0"},
      {"CONX", "CONX"},
      {"LPT10", "LPT10"},
      {"abc.", "abc"},
      {"abc. .\u3000", "abc"},
      {"a.b.", "a.b"},
  };
  // The brackets make leading and trailing blanks visible in a failure message.
  for (const auto& [in, want] : cases) EXPECT_EQ(safe_shop_folder_name(in), want) << "[" << in << "]";
}

TEST(ShopFolderName, IsCutToTheWindowsBudgetOnACharacterBoundary) {
  const std::string han = "店";         // one UTF-16 unit, three bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // two units, four bytes
  auto times = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // The budget counts UTF-16 units, not bytes or characters. With one unit left, an emoji that
  // needs two is dropped whole rather than split, while a Han character still fits. In the last
  // row the cut leaves ". " at the end, and both go, so the result is two units under the budget.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(300, 'a'), std::string(MAX_SHOP_FOLDER_UNITS, 'a')},
      {times(han, 300), times(han, MAX_SHOP_FOLDER_UNITS)},
      {times(emoji, 100), times(emoji, MAX_SHOP_FOLDER_UNITS / 2)},
      {std::string(MAX_SHOP_FOLDER_UNITS - 1, 'a') + emoji, std::string(MAX_SHOP_FOLDER_UNITS - 1, 'a')},
      {std::string(MAX_SHOP_FOLDER_UNITS - 1, 'a') + han + han, std::string(MAX_SHOP_FOLDER_UNITS - 1, 'a') + han},
      // a cut that ends on a blank or a dot loses it
      {std::string(MAX_SHOP_FOLDER_UNITS - 2, 'a') + ". b", std::string(MAX_SHOP_FOLDER_UNITS - 2, 'a')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safe_shop_folder_name(in), want) << in.size() << " bytes";
}

TEST_F(WithFakeOs, ShopOutDirLandsInTheRegistrysDesktopAndIsCreated) {
  fs::create_directories(root_ / "OneDrive" / "Desk");
  fake_->env["ONEDRIVE"] = root_.string() + "/OneDrive";
  fake_->desktop_value = "%ONEDRIVE%/Desk";
  EXPECT_EQ(detail::_desktop(), root_ / "OneDrive" / "Desk");
  const fs::path dir = platform::path_from_utf8(shop_folder_in_child(*fake_, "a/b"));
  EXPECT_EQ(dir, root_ / "OneDrive" / "Desk" / APP_NAME / "a_b");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(platform::path_from_utf8(shop_folder_in_child(*fake_, "a/b")), dir);  // an existing folder is no error
  EXPECT_TRUE(fs::is_directory(root_ / "roaming" / APP_NAME)) << "the registry's folder is the test's own";
}

TEST_F(WithFakeOs, NamesThatBrokeEveryWriteGiveWorkingFolders) {
  fake_->desktop_value = root_.string();
  // The longest file a run writes, inside the deepest folder it makes.
  const std::string deepest = "activity_apply/excel/商品导出_7452038815224086834.xlsx.part-123456789012345-17";
  for (const std::string& name : {std::string("坏\0店", 7), std::string(300, 'x'), std::string("CON"),
                                  std::string("店.") + std::string(120, '.')}) {
    const std::string made = shop_folder_in_child(*fake_, name);
    ASSERT_NE(made, "filesystem_error") << name.size();
    ASSERT_FALSE(made.empty()) << name.size();
    const fs::path dir = platform::path_from_utf8(made);
    EXPECT_EQ(dir.parent_path(), root_ / APP_NAME);
    const fs::path file = dir / platform::path_from_utf8(deepest);
    fs::create_directories(file.parent_path());
    EXPECT_TRUE(std::ofstream(file) << "x") << file;
    // Within MAX_PATH once the desktop and product folder (here, under 100
    // characters) are added.
    EXPECT_LE(platform::path_to_utf8(dir.filename()).size(), MAX_SHOP_FOLDER_UNITS * 3);
  }
  EXPECT_TRUE(fs::is_directory(root_ / APP_NAME / platform::path_from_utf8("坏_店")));
  EXPECT_TRUE(fs::is_directory(root_ / APP_NAME / "_CON"));
  EXPECT_TRUE(fs::is_directory(root_ / APP_NAME / platform::path_from_utf8("店")));
}

TEST_F(WithFakeOs, StaleTemporaryFilesOfOursGoAndNothingElse) {
  fake_->env["APPDATA"] = (root_ / "roaming").string();
  fake_->desktop_value = (root_ / "desk").string();
  const fs::path data = root_ / "roaming" / APP_NAME;
  const fs::path shop = root_ / "desk" / APP_NAME / platform::path_from_utf8("星河店");
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(25);
  auto make = [&](const fs::path& p, bool old) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    if (old) fs::last_write_time(p, old_time);
    return p;
  };
  const std::vector<fs::path> gone = {
      make(data / "shops.json.tmp-4242-0", true),
      make(shop / "activity_apply" / "logs" / "run_20250101_120000.json.tmp-4242-3", true),
      make(shop / "activity_apply" / "excel" / platform::path_from_utf8("商品导出_1.xlsx.part-987654321-0"), true),
      make(shop / "excel" / platform::path_from_utf8("直降_1.xlsx.saving"), true),
      make(shop / "logs" / "run_1.json.tmp-1-1", true),
      make(shop / "a" / "b" / "d.json.tmp-1-2", true),  // as deep as a run writes
  };
  fs::create_directories(root_ / "elsewhere");
  const std::vector<fs::path> kept = {
      make(data / "shops.json.tmp-4242-1", false),  // a save of a running program
      make(data / "shops.json", true),
      make(data / "notes.tmp-1-2", true),            // not the registry's
      make(data / "shops.json.tmp-abc", true),
      make(shop / "excel" / platform::path_from_utf8("直降_1.xlsx"), true),
      make(shop / "excel" / "a.xlsx.part-x", true),
      make(shop / "excel" / ".part-1-2", true),
      make(shop / "excel" / "a.tmp-1", true),
      make(shop / platform::path_from_utf8("月报.part-1-2"), true),  // the operator's own files beside the runs'
      make(shop / "excel" / platform::path_from_utf8("备份.docx.tmp-2024-05"), true),
      make(shop / "excel" / platform::path_from_utf8("图.png.part-1-3"), true),
      // Names of ours where no run writes them: deeper than any run, outside
      // the product folder, and behind a folder link.
      make(shop / "a" / "b" / "c" / "d.json.tmp-1-2", true),
      make(root_ / "desk" / "other" / "x.json.tmp-1-2", true),
      make(root_ / "elsewhere" / "y.json.tmp-1-2", true),
  };
  // A link is followed nowhere and never removed, even under a name of ours
  // (GCC 12's libstdc++ on mingw makes none).
  const fs::path file_link = shop / "excel" / "z.json.tmp-1-2";
  const bool links = vt_test::can_link_folders(root_);
  if (links && !fs::is_symlink(shop / "link")) {
    fs::create_directory_symlink(root_ / "elsewhere", shop / "link");
    fs::create_symlink(root_ / "elsewhere" / "y.json.tmp-1-2", file_link);
  }

  const std::string removed = in_child([] { return std::to_string(remove_stale_temp_files()); });
  EXPECT_EQ(removed, std::to_string(gone.size()));
  for (const auto& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  if (links) {
    EXPECT_TRUE(fs::is_symlink(file_link));
  }
}

TEST_F(WithFakeOs, AMissingRegistryFolderFallsBackToTheProfilesDesktop) {
  fake_->env["USERPROFILE"] = (root_ / "profile").string();
  for (std::optional<std::string> value :
       {std::optional<std::string>(root_.string() + "/gone"), std::optional<std::string>("%UNSET%/Desk"),
        std::optional<std::string>(""), std::optional<std::string>()}) {
    fake_->desktop_value = value;
    EXPECT_EQ(detail::_desktop(), root_ / "profile" / "Desktop") << value.value_or("(none)");
  }
  // The fallback is not tested for existence: the output folder is made with its parents.
  const fs::path dir = platform::path_from_utf8(shop_folder_in_child(*fake_, ""));
  EXPECT_EQ(dir, root_ / "profile" / "Desktop" / APP_NAME / platform::path_from_utf8("店铺"));
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(WithFakeOs, WithoutAProfileTheHomeFolderHoldsTheDesktop) {
  fake_->home = root_ / "home";
  EXPECT_EQ(detail::_desktop(), root_ / "home" / "Desktop");
  fake_->env["USERPROFILE"] = "";
  EXPECT_EQ(detail::_desktop(), root_ / "home" / "Desktop");
}

TEST_F(WithFakeOs, ShopOutDirRaisesWhenTheFolderCannotBeMade) {
  fs::create_directories(root_ / "desk");
  fake_->desktop_value = (root_ / "desk").string();
  std::ofstream(root_ / "desk" / APP_NAME) << "a file where the product folder belongs";
  EXPECT_EQ(shop_folder_in_child(*fake_, "shop"), "filesystem_error");
}

TEST_F(WithFakeOs, DataAndBrowserFoldersFollowTheirVariablesElseHome) {
  fake_->home = "/home/ann";
  auto folders = [] {
    std::string both = platform::path_to_utf8(DATA_DIR()) + "|" + platform::path_to_utf8(BROWSER_DIR());
    std::replace(both.begin(), both.end(), '\\', '/');  // Windows joins with a backslash
    return both;
  };
  // Each setting needs its own child: asked three times in one process, the folders would keep
  // their first answer. The bar only joins the two paths into the one string in_child returns.
  EXPECT_EQ(in_child(folders), "/home/ann/Vantorel|/home/ann/Vantorel");
  fake_->env["APPDATA"] = "";
  fake_->env["LOCALAPPDATA"] = "";
  EXPECT_EQ(in_child(folders), "/home/ann/Vantorel|/home/ann/Vantorel");
  // Different values show which variable belongs to which folder: APPDATA to the data,
  // LOCALAPPDATA to the browser.
  fake_->env["APPDATA"] = "/r/roaming";
  fake_->env["LOCALAPPDATA"] = "/r/local";
  EXPECT_EQ(in_child(folders), "/r/roaming/Vantorel|/r/local/Vantorel");
}

TEST(AppDir, IsTheFolderOfTheRunningProgramAndHoldsTheConfig) {
#ifdef _WIN32
  wchar_t self[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  EXPECT_EQ(APP_DIR(), fs::path(self).parent_path());
#else
  // The link in /proc is resolved to the real program file, so a start through a symbolic link
  // gives the same folder.
  EXPECT_EQ(APP_DIR(), fs::canonical("/proc/self/exe").parent_path());
#endif
  // The build has to place the config folder beside the test program, or this fails.
  EXPECT_TRUE(fs::is_regular_file(APP_DIR() / "config" / "defaults.json"));
}

// ---- browser discovery ----

class Discovery : public WithFakeOs {
 protected:
  void SetUp() override {
    // Must come first: it creates the fake that the next lines fill.
    WithFakeOs::SetUp();
    fake_->env["ProgramFiles"] = "/pf";
    fake_->env["ProgramFiles(x86)"] = "/pf86";
    fake_->env["LOCALAPPDATA"] = "/local";
  }
  static std::string in(const std::string& base, const std::string& vendor, const std::string& product,
                        const std::string& exe) {
    // Joined with fs::path, as the separators must match the text is_file looks up.
    return (fs::path(base) / vendor / product / "Application" / exe).string();
  }
  std::string pf_chrome = in("/pf", "Google", "Chrome", "chrome.exe");
  std::string pf86_chrome = in("/pf86", "Google", "Chrome", "chrome.exe");
  std::string local_chrome = in("/local", "Google", "Chrome", "chrome.exe");
  std::string pf86_edge = in("/pf86", "Microsoft", "Edge", "msedge.exe");
  std::string pf_edge = in("/pf", "Microsoft", "Edge", "msedge.exe");
};

TEST_F(Discovery, TakesThePlacesInOrder) {
  // Every place holds a browser; take them away one by one, from the first.
  const std::string hkcu_chrome = "/apps/hkcu/chrome.exe";
  const std::string hklm_edge = "/apps/hklm/msedge.exe";
  fake_->app_paths[{Hive::CurrentUser, "chrome.exe"}] = hkcu_chrome;
  fake_->app_paths[{Hive::LocalMachine, "msedge.exe"}] = hklm_edge;
  const std::vector<std::string> order = {hkcu_chrome, pf_chrome, pf86_chrome, local_chrome,
                                          hklm_edge,   pf86_edge, pf_edge};
  fake_->files.insert(order.begin(), order.end());
  // Each round expects the best place left and then removes its file. The registry entries stay,
  // so from the second round on the Chrome entry points to a missing file and must be passed over.
  for (const std::string& expected : order) {
    EXPECT_EQ(find_browser(), expected);
    fake_->files.erase(expected);
  }
  EXPECT_EQ(find_browser(), std::nullopt);
}

TEST_F(Discovery, ARegisteredChromeWhoseFileIsGoneGivesWayToProgramFiles) {
  // A registry entry alone is not enough; its file has to exist.
  fake_->app_paths[{Hive::CurrentUser, "chrome.exe"}] = "/deleted/chrome.exe";
  fake_->files = {pf_chrome};
  EXPECT_EQ(find_browser(), pf_chrome);
}

TEST_F(Discovery, AnyChromeWinsOverARegisteredEdge) {
  fake_->app_paths[{Hive::CurrentUser, "msedge.exe"}] = "/apps/msedge.exe";
  // The Chrome offered is in the last place searched for Chrome, and still comes before the
  // registered Edge.
  fake_->files = {"/apps/msedge.exe", local_chrome};
  EXPECT_EQ(find_browser(), local_chrome);
}

TEST_F(Discovery, WithoutChromeTheEdgeUnderProgramFilesX86IsFound) {
  fake_->files = {pf86_edge, pf_edge};
  // For Edge the x86 folder is searched before the other one, the reverse of the order for Chrome.
  EXPECT_EQ(find_browser(), pf86_edge);
}

TEST_F(Discovery, AnEmptyVariableSkipsItsPlacesAndAnUnsetOneTakesTheDefault) {
  fake_->env["ProgramFiles"] = "";
  // The third file is there to catch a wrong fallback: it would be found if an empty variable took
  // the default folder.
  fake_->files = {pf_chrome, pf_edge, in("C:\\Program Files", "Google", "Chrome", "chrome.exe")};
  EXPECT_EQ(find_browser(), std::nullopt);  // places 2 and 7 skipped, no default used
  fake_->env.erase("ProgramFiles");
  EXPECT_EQ(find_browser(), in("C:\\Program Files", "Google", "Chrome", "chrome.exe"));
  fake_->env.erase("ProgramFiles");
  fake_->env.erase("ProgramFiles(x86)");
  // Only the default x86 folder holds a browser now, so the search has to pass all the Chrome
  // places first.
  fake_->files = {in("C:\\Program Files (x86)", "Microsoft", "Edge", "msedge.exe")};
  EXPECT_EQ(find_browser(), in("C:\\Program Files (x86)", "Microsoft", "Edge", "msedge.exe"));
}

TEST_F(Discovery, AppPathsTryTheUserHiveThenTheMachineAndReturnTheValueAsStored) {
  fake_->app_paths[{Hive::CurrentUser, "chrome.exe"}] = "\"/apps/quoted/chrome.exe\"";
  fake_->app_paths[{Hive::LocalMachine, "chrome.exe"}] = "/apps/machine/chrome.exe";
  fake_->files = {"/apps/quoted/chrome.exe", "/apps/machine/chrome.exe"};
  // A quoted value names no existing file: the machine hive answers.
  EXPECT_EQ(detail::_app_path("chrome.exe"), "/apps/machine/chrome.exe");
  fake_->app_paths[{Hive::CurrentUser, "chrome.exe"}] = "/apps/user/chrome.exe";
  fake_->files.insert("/apps/user/chrome.exe");
  EXPECT_EQ(detail::_app_path("chrome.exe"), "/apps/user/chrome.exe");
  fake_->app_paths[{Hive::CurrentUser, "chrome.exe"}] = "";
  EXPECT_EQ(detail::_app_path("chrome.exe"), "/apps/machine/chrome.exe");
  EXPECT_EQ(detail::_app_path("msedge.exe"), std::nullopt);
}

TEST(RealDiscovery, FindsThisMachinesChromium) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine's prefix holds no Chrome or Edge (Chromium does not run under Wine)";
#endif
  // Debian's chromium is on PATH here: the App Paths answer for chrome.exe.
  std::optional<std::string> found = find_browser();
  // Stops the test here, since reading an empty optional on the next line would be undefined.
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(fs::is_regular_file(*found));
}

}  // namespace
}  // namespace vantorel::paths
