// Deeply nested JSON from every outside source is refused by the reader it
// came through, with that reader's own failure, and never ends the process.
// A value of 200000 levels overflows any thread's stack when copied or
// dumped, so each case would crash without the bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "shell/updater.h"
#include "core/paths.h"
#include "core/shop_config.h"
#include "features/activity_apply/api.h"
#include "features/limitsales/limitsales.h"
#include "platform/platform.h"
#include "support/chromium_fixture.h"
#include "util/errors.h"
#include "support/test_util.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* CHILD_VAR = "VT_DEEP_JSON_CHILD";

fs::path g_root;

// 200000 nested lists (about 400 KB) holding `inner`.
std::string deep_list(const std::string& inner = "1") {
  const size_t depth = 200000;
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

TEST(DeepJson, RegistryIsRefusedNamingTheFile) {
  write_text(shop_config::CONFIG_PATH(), R"({"shops": {"1": {"name": "a", "port": 9222, "x": )" + deep_list() + "}}}");
  try {
    shop_config::load_config();
    ADD_FAILURE() << "loaded";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr(platform::path_to_utf8(shop_config::CONFIG_PATH()) + ": "));
    EXPECT_THAT(e.what(), HasSubstr("nesting deeper than 200 levels"));
  }
  // The same file at a sane depth loads.
  write_text(shop_config::CONFIG_PATH(), R"({"shops": {"1": {"name": "a", "port": 9222, "x": [[1]]}}})");
  EXPECT_EQ(shop_config::list_shops(shop_config::load_config())["1"]["x"], Json::parse("[[1]]"));
  fs::remove(shop_config::CONFIG_PATH());
}

// The defaults file lies beside the program, so a copy of this program in
// a folder of its own reads a deep one there.
TEST(DeepJson, DefaultsAreRefusedNamingTheFile) {
  const fs::path app = g_root / "app";
  fs::create_directories(app);
  const fs::path exe = app / ("deep_json_child" + platform::executable_path().extension().string());
  fs::copy_file(platform::executable_path(), exe, fs::copy_options::overwrite_existing);
  write_text(app / "config" / "defaults.json", R"({"browser": "chrome", "x": )" + deep_list() + "}");
#ifdef _WIN32
  // cmd.exe takes no variable before the command: the child inherits ours.
  ::setenv(CHILD_VAR, "1", 1);
  const std::string cmd = "\"" + exe.string() + "\" 2>&1";
#else
  const std::string cmd = std::string(CHILD_VAR) + "=1 '" + exe.string() + "' 2>&1";
#endif
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = ::pclose(pipe);
#ifdef _WIN32
  ::unsetenv(CHILD_VAR);
#endif
  EXPECT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("refused: " + (app / "config" / "defaults.json").string() + ": "));
  EXPECT_THAT(out, HasSubstr("nesting deeper than 200 levels"));
}

// The version document: a deep value anywhere is no newer version, like
// any other unreadable document; the same document shallow is one.
TEST(DeepJson, VersionDocumentIsNoUpdate) {
  httplib::Server server;
  std::string doc;
  server.Get("/version.json", [&doc](const httplib::Request&, httplib::Response& res) {
    res.set_content(doc, "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&server] { server.listen_after_bind(); });
  ::setenv("VANTOREL_SITE_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);

  doc = R"({"version": "999.0", "url": "https://example.com/x", "notes": [[["new"]]]})";
  std::optional<Json> found = updater::check(5);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)["notes"], Json::parse(R"([[["new"]]])"));

  doc = R"({"version": "999.0", "url": "https://example.com/x", "notes": )" + deep_list("\"new\"") + "}";
  EXPECT_FALSE(updater::check(5).has_value());

  ::unsetenv("VANTOREL_SITE_URL");
  server.stop();
  t.join();
}

// Back-office replies as the features read them (the page script's result).
TEST(DeepJson, BackOfficeRepliesAreNotJson) {
  const std::string deep = R"({"code": 0, "data": )" + deep_list() + "}";
  // The price cut: a body that is not JSON.
  limitsales::PageReply page;
  page.body = deep;
  EXPECT_FALSE(limitsales::read_reply(page).has_value());
  EXPECT_FALSE(limitsales::parse_json_exact(deep).has_value());
  EXPECT_TRUE(limitsales::parse_json_exact(R"({"code": 0, "data": [[1]]})").has_value());

  // The batch application: retried as a body that is not JSON, then failed.
  const vt_test::ScopedValue<double> no_wait(api::EMPTY_RETRY_WAIT, 0);
  int calls = 0;
  auto evaluate = [&](const std::string&, bool) {
    ++calls;
    return Json{{"status", 200}, {"body", deep}};
  };
  ::testing::internal::CaptureStdout();
  try {
    api::detail::_call_with_retry(evaluate, "js", 2);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "接口失败,重试 2 次仍失败");
  }
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(calls, 2);
  EXPECT_THAT(printed, HasSubstr("解析 JSON 失败 (attempt 2)"));
}

}  // namespace
}  // namespace vantorel

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (std::getenv(vantorel::CHILD_VAR)) {
    // The child run: load the registry beside this copy of the program.
    try {
      vantorel::shop_config::load_config();
      std::cout << "loaded" << std::endl;
      return 1;
    } catch (const vantorel::ValueError& e) {
      std::cout << "refused: " << e.what() << std::endl;
      return 0;
    }
  }
  vantorel::g_root = vantorel::testing::make_temp_dir("vt-deep-json-");
  for (const char* sub : {"home", "appdata", "localappdata"}) fs::create_directories(vantorel::g_root / sub);
  ::setenv("HOME", (vantorel::g_root / "home").c_str(), 1);
  ::setenv("APPDATA", (vantorel::g_root / "appdata").c_str(), 1);
  ::setenv("LOCALAPPDATA", (vantorel::g_root / "localappdata").c_str(), 1);
  ::unsetenv("VANTOREL_SITE_URL");
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::error_code ec;
  fs::remove_all(vantorel::g_root, ec);
  return rc;
}
