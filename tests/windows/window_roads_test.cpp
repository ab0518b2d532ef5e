// The window's roads (add a shop, both features from its tab, the delete)
// from the Windows build under Wine, as a Chinese Windows merchant runs
// them: the test's own Wine prefix with a zh_CN locale, Chrome found
// through App Paths there (a chrome.exe script that runs Debian's
// Chromium on the loopback), and the fake back office on this side. The
// same program from the Linux build runs the same script; the sheets both
// wrote must be equal cell for cell.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "app/fake_shop_home.h"
#include "app/shops_testenv.h"
#include "features/activity_apply/fake_activity_api.h"
#include "features/limitsales/fake_limitsales.h"
#include "platform/platform.h"
#include "platform/process_cleanup.h"
#include "support/chromium_fixture.h"
#include "support/fake_backoffice.h"
#include "support/xlsx_testkit.h"
#include "windows/wine.h"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_exec(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, fs::perm_options::replace);
}

// Debian's Chromium kept on the loopback. Under Wine the profile switch
// names a Windows folder: a Windows Chrome reads it as such, so the script
// turns it into the Linux path Wine maps it to.
std::string browser_script(bool under_wine, const fs::path& tmp) {
  std::string s = "#!/bin/bash\nset -eu\nargs=()\nfor a in \"$@\"; do\n";
  if (under_wine) {
    s += "  case \"$a\" in\n"
         "    --user-data-dir=*) a=\"--user-data-dir=$(/usr/lib/wine/wine64 winepath.exe -u \"${a#--user-data-dir=}\""
         " 2>/dev/null)\" ;;\n"
         "  esac\n";
  }
  s += "  args+=(\"$a\")\ndone\n"
       "[ \"$(id -u)\" = 0 ] && args=(--no-sandbox \"${args[@]}\")\n"
       "export TMPDIR=" + tmp.string() + "\n"
       "exec /usr/bin/chromium --proxy-server=http://127.0.0.1:9 --proxy-bypass-list='127.0.0.1;localhost;*.localhost'"
       " --host-resolver-rules='MAP * ~NOTFOUND , EXCLUDE 127.0.0.1 , EXCLUDE localhost , EXCLUDE *.localhost'"
       " --disable-background-networking --disable-component-update --disable-sync --disable-gpu"
       " --password-store=basic \"${args[@]}\"\n";
  return s;
}

// One run of the roads against a fake back office of its own.
struct RoadsRun {
  Json report;
  std::vector<std::string> uploaded;  // the activity sheets the platform received
  int exit_code = -1;
  std::string output;
};

Json feed_item() {
  Json act{{"id", 1001},          {"name", "满减专场"},          {"can_apply", true},
           {"has_applied", false}, {"has_product", true},         {"apply_end_time", 1900000000},
           {"scene_label", {{"name", "直播"}}}};
  return {{"feed_act", {{"main_act", {{"main_act", {{"name", "双11大促"}, {"main_activity_id", 9001}}}}},
                        {"activity", act}}}};
}

RoadsRun run_roads(const fs::path& dir, const std::function<wine::Result()>& start) {
  FakeBackoffice fake;
  BackofficeEnv env(fake);
  ShopHomePage home;
  home.id = "880001";
  home.name_json = json_escape("测试小店");
  serve_shop_home(fake, home);
  FakeActivityApi api(fake);
  api.set_feed({feed_item()});
  for (const char* f : {"export.xlsx", "template.xlsx", "receipt.xlsx"}) api.serve(f, dir / f);
  api.set_export(7301, finishes_after(0, "export.xlsx"));
  api.set_template("tpl-1", finishes_after(0, "template.xlsx"));
  api.add_upload(upload_ok(9001, finishes_after(0, "receipt.xlsx")));
  FakeLimitsales shop(fake);
  shop.set_pages({Json::array({{{"product_id", "11"}, {"in_campaign", 0}}, {{"product_id", "12"}, {"in_campaign", 0}}})});
  shop.set_skus({{"11", Json::array({{{"sku_id", 111}, {"origin_price", 200}}, {{"sku_id", 112}, {"origin_price", 300}}})},
                 {"12", Json::array({{{"sku_id", 121}, {"origin_price", 99.9}}})}});

  // The operator scans whenever a browser shows the QR page: the fake's
  // login lasts one browser session, and each feature starts its own.
  std::atomic<bool> over{false};
  std::thread scan([&fake, &over] {
    size_t seen = 0;
    while (!over) {
      const size_t n = fake.count("GET", FakeBackoffice::LOGIN_PATH);
      if (n > seen) {
        if (seen == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        fake.log_operator_in(0.5);
        seen = n;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  RoadsRun run;
  const wine::Result r = start();
  over = true;
  scan.join();
  run.exit_code = r.exit_code;
  run.output = r.output;
  for (const auto& f : api.uploaded()) run.uploaded.push_back(f.content);
  return run;
}

// Every workbook under `root`, by its path there with the digits (times,
// task numbers) left out, as openpyxl reads it.
std::map<std::string, Json> sheets_under(const fs::path& root) {
  std::map<std::string, Json> out;
  if (!fs::is_directory(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().extension() != ".xlsx") continue;
    const std::string rel = std::regex_replace(fs::relative(e.path(), root).string(), std::regex("[0-9]+"), "#");
    out[rel] = Json::parse(testkit::openpyxl_dump(e.path()));
  }
  return out;
}

// The Linux path of a Windows one in the prefix (C: is its drive_c).
fs::path linux_path(const fs::path& prefix, std::string win) {
  std::replace(win.begin(), win.end(), '\\', '/');
  if (win.size() > 2 && (win[0] == 'Z' || win[0] == 'z') && win[1] == ':') return win.substr(2);
  if (win.size() > 2 && (win[0] == 'C' || win[0] == 'c') && win[1] == ':') return prefix / "drive_c" / win.substr(3);
  return win;
}

void expect_roads(const RoadsRun& run, const char* build) {
  const Json& r = run.report;
  SCOPED_TRACE(build);
  ASSERT_EQ(run.exit_code, 0) << run.output << "\n" << r.dump(2);
  EXPECT_EQ(r.value("add", ""), "✅ 已添加 测试小店") << r.dump(2);
  ASSERT_TRUE(r.contains("limitsales_log")) << r.dump(2);
  const std::string apply = r.value("activity_log", ""), cut = r.value("limitsales_log", "");
  for (const char* line : {"店铺: 测试小店\n", "活动: 满减专场  [直播]  id=1001\n", "[1/5] 触发导出商品...\n",
                           "\n✅ 完成: 活动批量报名  (表格和回执在: "})
    EXPECT_NE(apply.find(line), std::string::npos) << line << "\n--- log ---\n" << apply;
  EXPECT_NE(cut.find("\n✅ 完成: 单品直降  (表格和回执在: "), std::string::npos) << cut;
  EXPECT_EQ(run.uploaded.size(), 1u);
  EXPECT_TRUE(r.value("profile_before_delete", false)) << r.dump(2);
  EXPECT_GE(r.value("browser_processes", 0), 1) << "the delete's browser is found by its command line";
  EXPECT_TRUE(r.value("deleted", false)) << r.dump(2);
  EXPECT_FALSE(r.value("port_alive_after", true));
  EXPECT_FALSE(r.value("profile_after_delete", true));
  EXPECT_EQ(r.value("browser_processes_after", -1), 0);
}

// Browsers whose profile lies in the test's folder, should a road have left one.
struct StopBrowsersIn {
  fs::path dir;
  ~StopBrowsersIn() { vt_test::kill_processes("chrome.exe", dir.string()); }
};

TEST(WindowRoads, AddBothFeaturesAndDeleteFromTheWindowsBuildAsOnLinux) {
  // The product picks its ports from the first one upward: one such test
  // at a time, across the test processes.
  vantorel::shops_test::ProcessLock lock;
  TempDir dir("vt-winroads-");
  StopBrowsersIn stop{dir.path()};
  write_book(dir.path() / "export.xlsx", export_book(3));
  write_book(dir.path() / "template.xlsx", template_book());
  write_book(dir.path() / "receipt.xlsx",
             Json{{"sheets", Json::array({Json{{"name", "结果"}, {"rows", Json::array({Json::array({"ok"})})}}})}});
  fs::create_directories(dir.path() / "tmp");

  const fs::path wine_home = dir.path() / "wine";
  const fs::path prefix = wine_home / "prefix";
  // ---- Windows: a Chinese Windows with Chrome registered in App Paths.
  const fs::path locales = dir.path() / "locale";
  fs::create_directories(locales);
  ASSERT_EQ(std::system(("localedef -i zh_CN -f UTF-8 " + (locales / "zh_CN.UTF-8").string() + " 2>/dev/null").c_str()),
            0);
  ::setenv("VT_WINE_HOME", wine_home.c_str(), 1);
  ::setenv("LOCPATH", locales.c_str(), 1);
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  ::unsetenv("LC_ALL");
  ::unsetenv("LANGUAGE");
  const fs::path script = dir.path() / "script" / "chrome.exe";
  write_exec(script, browser_script(true, dir.path() / "tmp"));
  const wine::Result reg = wine::run({"reg", "add", R"(HKCU\Software\Microsoft\Windows\CurrentVersion\App Paths\chrome.exe)",
                                      "/ve", "/d", wine::windows_path(script), "/f"});
  ASSERT_EQ(reg.exit_code, 0) << reg.output;
  const fs::path folder = wine::windows_folder();
  ::setenv("VT_WINE_DLL_DIRS", folder.c_str(), 1);
  ::setenv("WINEQT_PLUGIN_PATH", wine::windows_path(folder).c_str(), 1);
  ::setenv("VT_CHROME_SCRIPT", wine::windows_path(script).c_str(), 1);
  ::setenv("VT_CHROME_LINGERING", wine::windows_path(wine::windows_build() / "bin" / "chrome.exe").c_str(), 1);
  const fs::path win_report = dir.path() / "windows.json";
  const auto t0 = std::chrono::steady_clock::now();
  RoadsRun win = run_roads(dir.path(), [&] {
    return wine::run({wine::windows_build() / "bin" / "window_roads.exe", fs::path(wine::windows_path(win_report))});
  });
  win.report = fs::exists(win_report) ? Json::parse(read_file(win_report)) : Json::object();
  std::printf("the Windows roads took %.0f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  // Ends what is left in the test's own prefix (its server, any stand-in).
  std::system(("WINEPREFIX='" + prefix.string() + "' /usr/lib/wine/wineserver -k 2>/dev/null").c_str());
  for (const char* name : {"LOCPATH", "LANG", "VT_WINE_DLL_DIRS", "WINEQT_PLUGIN_PATH"}) ::unsetenv(name);
  expect_roads(win, "Windows");
  // The delete's chrome.exe outlives its port: the stop found it by its
  // command line and ended it at the wait's end.
  EXPECT_EQ(win.report.value("lingering_exit_codes", Json::array()), Json::array({1})) << win.report.dump(2);
  // A Chinese Windows, and Chrome found through its App Paths entry.
  EXPECT_EQ(win.report.value("code_page", 0), 936);
  EXPECT_EQ(win.report.value("chrome_exe", ""), wine::windows_path(script));


  // ---- Linux: the same roads, Chromium found on PATH behind the same script.
  const fs::path home = dir.path() / "home";
  for (const char* sub : {"Desktop", "appdata", "localappdata"}) fs::create_directories(home / sub);
  write_exec(dir.path() / "bin" / "chromium", browser_script(false, dir.path() / "tmp"));
  const std::string path = (dir.path() / "bin").string() + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DESKTOP_DIR", (home / "Desktop").c_str(), 1);
  ::setenv("APPDATA", (home / "appdata").c_str(), 1);
  ::setenv("LOCALAPPDATA", (home / "localappdata").c_str(), 1);
  ::setenv("TMPDIR", (dir.path() / "tmp").c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const fs::path linux_report = dir.path() / "linux.json";
  RoadsRun lin = run_roads(dir.path(), [&] {
    std::vector<std::string> args{(fs::path(self).parent_path() / "window_roads").string(), linux_report.string()};
    const std::string cmd = "'" + args[0] + "' '" + args[1] + "' >'" + (dir.path() / "linux.out").string() + "' 2>&1 || exit $?";
    wine::Result r;
    r.exit_code = WEXITSTATUS(std::system(cmd.c_str()));
    r.output = read_file(dir.path() / "linux.out");
    return r;
  });
  lin.report = fs::exists(linux_report) ? Json::parse(read_file(linux_report)) : Json::object();
  expect_roads(lin, "Linux");

  // ---- The sheets each build wrote, and what the platform received.
  const auto win_sheets = sheets_under(linux_path(prefix, win.report.value("output_dir", "")));
  const auto lin_sheets = sheets_under(lin.report.value("output_dir", ""));
  ASSERT_GE(lin_sheets.size(), 2u) << "both features write sheets";
  std::vector<std::string> win_names, lin_names;
  for (const auto& [k, v] : win_sheets) win_names.push_back(k);
  for (const auto& [k, v] : lin_sheets) lin_names.push_back(k);
  ASSERT_EQ(win_names, lin_names);
  for (const auto& [name, cells] : lin_sheets) {
    EXPECT_EQ(win_sheets.at(name), cells) << name;
    std::printf("equal in both builds: %s\n", name.c_str());
  }
  ASSERT_EQ(win.uploaded.size(), lin.uploaded.size());
  for (size_t i = 0; i < win.uploaded.size(); ++i) {
    std::ofstream(dir.path() / "w.xlsx", std::ios::binary) << win.uploaded[i];
    std::ofstream(dir.path() / "l.xlsx", std::ios::binary) << lin.uploaded[i];
    EXPECT_EQ(Json::parse(testkit::openpyxl_dump(dir.path() / "w.xlsx")),
              Json::parse(testkit::openpyxl_dump(dir.path() / "l.xlsx")))
        << "uploaded sheet " << i;
  }
}

}  // namespace
}  // namespace vantorel::testing
