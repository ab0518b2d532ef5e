// The test programs' main: the folders module works its folders out once,
// so the environment must point into a temporary folder before any test
// (and before anything else) asks for them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/shops_testenv.h"
#include "core/paths.h"
#include "core/shop_config.h"
#include "platform/platform.h"
#include "platform/process_cleanup.h"
#include "support/chromium_fixture.h"

namespace fs = std::filesystem;

namespace vantorel::shops_test {

namespace {
fs::path g_root;
}

const fs::path& root() { return g_root; }

void reset_user_files() {
  std::error_code ec;
  fs::remove(shop_config::CONFIG_PATH(), ec);
  for (const fs::path& dir : {paths::BROWSER_DIR(), platform::os().home_dir()}) {
    if (!fs::is_directory(dir, ec)) continue;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("chrome-", 0) == 0) fs::remove_all(entry.path(), ec);
    }
  }
}

}  // namespace vantorel::shops_test

int main(int argc, char** argv) {
  vantorel::shops_test::run_in_own_port_range(argv);
  using vantorel::shops_test::g_root;
  g_root = vantorel::testing::make_temp_dir("vt-shops-");
  for (const char* sub : {"home", "appdata", "localappdata", "tmp"}) fs::create_directories(g_root / sub);
  ::setenv("HOME", (g_root / "home").c_str(), 1);
  ::setenv("USERPROFILE", (g_root / "home").c_str(), 1);
  ::setenv("APPDATA", (g_root / "appdata").c_str(), 1);
  ::setenv("LOCALAPPDATA", (g_root / "localappdata").c_str(), 1);
  ::setenv("TMPDIR", (g_root / "tmp").c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("VANTOREL_SITE_URL");

  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();

  // Browsers the product started in this process's folders, if a test left any.
  vt_test::kill_processes("chrome.exe", g_root.string());
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return rc;
}
