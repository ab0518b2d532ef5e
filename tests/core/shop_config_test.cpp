// The shop registry. The test main points HOME, APPDATA and LOCALAPPDATA at a
// fresh temporary folder before the folders are first worked out, so the real
// home folder is never touched.
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_util.h"
#include "core/paths.h"
#include "core/chrome_manager.h"
#include "core/shop_config.h"
#include "platform/platform.h"
#include "support/portability.h"
#include "util/errors.h"

namespace vantorel::shop_config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Set once by main before the tests run and removed by main after them. The tests put their
// outside files here too, next to the roaming, local and home folders. A process started as a
// registry child leaves it empty, because main returns before the assignment.
fs::path g_root;



// Makes the parent folders first, since the fixture has just deleted the data folder when most
// callers write there. Binary mode keeps the bytes as given, which the byte-for-byte comparisons
// of broken registries rely on. An existing file is replaced.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Gives each test an empty registry by deleting the data and browser folders; remove_all does not
// mind if they are absent. Other things under g_root, such as output folders, outlive a test. The
// write hook is process-wide state, so TearDown clears it even when a test stopped at a failed
// assertion.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(paths::DATA_DIR());
    fs::remove_all(paths::BROWSER_DIR());
  }
  void TearDown() override { platform::testing::set_atomic_write_hook({}); }
  // directory_iterator gives names in no promised order and throws when the folder is missing, so
  // callers compare against a single expected name after something has created the folder.
  static std::vector<std::string> data_dir_names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(paths::DATA_DIR())) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(Registry, FoldersLieInTheTestsOwnTemporaryHome) {
  EXPECT_EQ(paths::DATA_DIR(), g_root / "roaming" / "Vantorel");
  EXPECT_EQ(paths::BROWSER_DIR(), g_root / "local" / "Vantorel");
  EXPECT_EQ(CONFIG_PATH(), g_root / "roaming" / "Vantorel" / "shops.json");
}

TEST_F(Registry, NoFileMeansNoShopsAndTheDefaultsGetTheComputedKeys) {
  ConfigRecord cfg = load_config();
  EXPECT_TRUE(list_shops(cfg).is_object());
  EXPECT_TRUE(list_shops(cfg).empty());
  EXPECT_FALSE(fs::exists(CONFIG_PATH()));  // loading creates nothing
  const Json& d = get_defaults(cfg);
  EXPECT_EQ(d["chrome_exe"], paths::find_browser().value_or(""));
  // The placeholder stays literal in the loaded defaults; browser_dir_for puts the port in later,
  // so one template serves all shops.
  EXPECT_EQ(d["user_data_dir_tpl"], (paths::BROWSER_DIR() / "chrome-{port}").string());
  // The rest is the shipped defaults file, unchanged.
  Json shipped = Json::parse(vt_test::read_file(DEFAULTS_PATH()));
  for (const auto& [k, v] : shipped.items()) EXPECT_EQ(d[k], v) << k;
}

// add_shop saves by itself, so the file can be read straight after it. The keys 7001 and 42 stand
// in the order of adding, not sorted; Chinese text is written as it is, quotes and backslashes are
// escaped, and no line end follows the last brace.
TEST_F(Registry, TheFileFormatIsExact) {
  ConfigRecord cfg = load_config();
  add_shop(cfg, "7001", "小\"店\"\\旗舰", 9600);
  add_shop(cfg, "42", "Second", 9601);
  EXPECT_EQ(vt_test::read_file(CONFIG_PATH()),
            vt_test::native_lines("{\n"
            "  \"shops\": {\n"
            "    \"7001\": {\n"
            "      \"name\": \"小\\\"店\\\"\\\\旗舰\",\n"
            "      \"port\": 9600\n"
            "    },\n"
            "    \"42\": {\n"
            "      \"name\": \"Second\",\n"
            "      \"port\": 9601\n"
            "    }\n"
            "  }\n"
            "}"));
  // remove_shop saves too. With the last shop gone, the shops member stays as an empty object, so
  // the file still has the shape a load expects.
  remove_shop(cfg, "7001");
  remove_shop(cfg, "42");
  EXPECT_EQ(vt_test::read_file(CONFIG_PATH()), vt_test::native_lines("{\n  \"shops\": {}\n}"));
}

TEST_F(Registry, OrderAndUnknownMembersSurviveALoadAndSave) {
  write_text(CONFIG_PATH(),
             R"({"other": 1, "shops": {"9": {"name": "九", "port": 9605, "note": {"x": [1, 2.5]}},)"
             R"( "1": {"port": 9600, "name": "一"}}})");
  ConfigRecord cfg = load_config();
  // Members the program does not know are kept inside a shop's record by a load. They are lost
  // only when add_shop builds that record anew, as it does for key 9 below; members beside "shops"
  // are lost at the next save.
  EXPECT_EQ(get_shop(cfg, "9")["note"]["x"][1], 2.5);
  add_shop(cfg, "5", "五", 9601);
  add_shop(cfg, "9", "九改", 9605);  // replaced in its place, as a new record
  std::vector<std::string> keys;
  for (const auto& [k, v] : list_shops(cfg).items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("9", "1", "5"));
  ConfigRecord again = load_config();
  EXPECT_EQ(again.shops, cfg.shops);
  EXPECT_EQ(get_shop(again, "1").dump(), R"({"port":9600,"name":"一"})");  // its own key order
  EXPECT_FALSE(get_shop(again, "9").contains("note"));
  EXPECT_THAT(vt_test::read_file(CONFIG_PATH()), ::testing::Not(HasSubstr("other")));  // dropped by the save
}

TEST_F(Registry, RemovingAnAbsentKeyStillRewritesTheFile) {
  write_text(CONFIG_PATH(), R"({"shops": {"1": {"name": "a", "port": 9600}}})");
  ConfigRecord cfg = load_config();
  remove_shop(cfg, "nope");
  // The file began as a single line, so finding the dumped form proves that it was written again.
  // The next check looks for the indented text itself and so does not depend on dump_registry
  // alone.
  EXPECT_EQ(vt_test::read_file(CONFIG_PATH()), dump_registry(cfg.shops));
  EXPECT_THAT(vt_test::read_file(CONFIG_PATH()), HasSubstr(vt_test::native_lines("\n      \"port\": 9600\n")));
}

TEST_F(Registry, BrokenRegistryFilesFailTheLoadAndStayAsTheyWere) {
  const std::vector<std::string> broken = {
      "\xEF\xBB\xBF{\"shops\": {}}",  // a byte-order mark
      "{\"shops\": ",                   // cut off
      "[1, 2]",                         // not an object
      "{\"shops\": {\"1\": {\"name\": \"\xff\"}}}",  // not UTF-8
      "{\"shops\": [1]}",
  };
  // Both halves matter: the load must raise, and the bytes must stay. A load that took a broken
  // file for an empty registry would let the next save wipe out the shops in it.
  for (const std::string& text : broken) {
    write_text(CONFIG_PATH(), text);
    EXPECT_ANY_THROW(load_config()) << text;
    EXPECT_EQ(vt_test::read_file(CONFIG_PATH()), text);
  }
}

TEST_F(Registry, GetShopFailsForAnUnknownKeyOrAnEmptyRecordAndHandsOutTheRecordItself) {
  write_text(CONFIG_PATH(), R"({"shops": {"1": {"name": "a", "port": 9600}, "2": {}}})");
  ConfigRecord cfg = load_config();
  // Key 2 is present with an empty record and key 3 is absent, yet both raise the same KeyError
  // with the same text, so a caller need not tell them apart.
  for (const char* key : {"2", "3"}) {
    try {
      get_shop(cfg, key);
      ADD_FAILURE() << key;
    } catch (const KeyError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("店铺 '") + key + "' 不存在, 先添加店铺");
    }
  }
  // get_shop returns a reference into cfg.shops, so this assignment changes the loaded registry in
  // memory. Nothing is saved by it.
  get_shop(cfg, "1")["name"] = "changed";
  EXPECT_EQ(list_shops(cfg)["1"]["name"], "changed");
}

// ---- the atomic save ----

TEST_F(Registry, AFailedWriteLeavesTheOldRegistryWhole) {
  ConfigRecord cfg = load_config();
  add_shop(cfg, "1", "one", 9600);
  const std::string before = vt_test::read_file(CONFIG_PATH());
  // The hook is handed the temporary file while shops.json still has its old content. Shortening
  // the file to 3 bytes and then throwing imitates a write that broke off, which must reach
  // neither the registry nor a later load.
  platform::testing::set_atomic_write_hook([](const fs::path& temp) {
    fs::resize_file(temp, 3);  // the disk filled up part-way
    throw std::system_error(ENOSPC, std::generic_category(), "No space left on device");
  });
  EXPECT_THROW(add_shop(cfg, "2", "two", 9601), std::system_error);
  // add_shop changes the record in memory before it saves and does not take the change back on
  // failure. After such an error cfg and the file differ, and only a new load gives the saved
  // state.
  EXPECT_TRUE(list_shops(cfg).contains("2"));  // the change stays in the caller's copy only
  EXPECT_EQ(vt_test::read_file(CONFIG_PATH()), before);
  EXPECT_THAT(data_dir_names(), ::testing::ElementsAre("shops.json"));
  platform::testing::set_atomic_write_hook({});
  EXPECT_FALSE(load_config().shops.contains("2"));
}

TEST_F(Registry, ASaveThatCannotReplaceTheFileFailsAndLeavesNoTemporaryFile) {
  // A folder that is not empty stands where the registry file belongs, so the final replace cannot
  // succeed whatever the content is. The one name found afterwards is that folder; the temporary
  // file has been cleaned up.
  fs::create_directories(CONFIG_PATH() / "blocker");
  ConfigRecord cfg;
  EXPECT_THROW(save_config(cfg), std::system_error);
  EXPECT_THAT(data_dir_names(), ::testing::ElementsAre("shops.json"));
}

// ---- ports ----

ConfigRecord with_ports(const std::vector<int>& ports, Json defaults = Json::object()) {
  // Keys are made as s0, s1 and so on, so ports {9600, 9601} give two records. With the default
  // empty object no port_range_start is set, and the allocation then begins at 9600.
  ConfigRecord cfg;
  cfg.defaults = std::move(defaults);
  int n = 0;
  for (int p : ports) cfg.shops["s" + std::to_string(n++)] = {{"name", "x"}, {"port", p}};
  return cfg;
}

TEST(AllocPort, SkipsRegisteredPortsAndPortsThatAnswer) {
  struct Case {
    std::vector<int> registered;
    std::set<int> alive;
    bool probe;
    int want;
  };
  const std::vector<Case> cases = {
      {{}, {}, true, 9600},
      {{9600, 9601}, {}, true, 9602},
      {{9600}, {9601}, true, 9602},
      {{9600, 9601}, {}, false, 9602},
      {{9600}, {9601}, false, 9601},  // without a probe only registered ports are skipped
      {{9601}, {9600, 9602}, true, 9603},
  };
  // In the last case 9600 answers, 9601 is registered, 9602 answers, and 9603 is the result. The
  // registered check comes before the probe, so 9601 must not appear in asked. In the cases
  // without a probe asked stays empty and the inner loop has nothing to check.
  for (const Case& c : cases) {
    std::vector<int> asked;
    auto probe = [&](int port) {
      asked.push_back(port);
      return c.alive.count(port) > 0;
    };
    ConfigRecord cfg = with_ports(c.registered);
    EXPECT_EQ(c.probe ? alloc_port(cfg, probe) : alloc_port(cfg), c.want);
    for (int p : asked) EXPECT_EQ(std::count(c.registered.begin(), c.registered.end(), p), 0);  // never asked
  }
}

TEST(AllocPort, StartsAtPortRangeStartAndNeverGoesPast65535) {
  EXPECT_EQ(alloc_port(with_ports({}, {{"port_range_start", 20000}})), 20000);
  // The search starts at 65534, which is registered; 65535 answers the probe, and no valid port is
  // left. The result must be an error and not 65536.
  ConfigRecord full = with_ports({65534}, {{"port_range_start", 65534}});
  try {
    alloc_port(full, [](int p) { return p == 65535; });
    ADD_FAILURE() << "expected an error";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("没有空闲端口"));
    EXPECT_THAT(e.what(), HasSubstr("65535"));
  }
  // A missing port_range_start means 9600, but one that is present must be an integer in the port
  // range. So null is refused here and not treated as missing, and 9600 as text is not converted.
  for (Json bad : {Json(0), Json(70000), Json("9600"), Json(9600.5), Json(true), Json(nullptr)}) {
    EXPECT_THROW(alloc_port(with_ports({}, {{"port_range_start", bad}})), ValueError) << bad.dump();
  }
}

TEST(ShopPort, OnlyAnIntegerFrom1To65535IsAPort) {
  EXPECT_EQ(shop_port("k", Json{{"port", 1}}), 1);
  EXPECT_EQ(shop_port("k", Json{{"port", 65535}}), 65535);
  EXPECT_EQ(shop_port("k", Json::parse(R"({"port": 9600})")), 9600);
  // The type counts as well as the value: 9600.0 is refused although it is a whole number. The
  // 20-digit number is the largest unsigned 64-bit value and must be refused by its size, not cut
  // down to a smaller integer first.
  for (const char* bad : {R"("9600")", "9600.0", "0", "-1", "65536", "18446744073709551615", "true", "null",
                          R"("9600 --no-sandbox")", "[9600]"}) {
    Json shop = {{"name", "x"}, {"port", Json::parse(bad)}};
    try {
      shop_port("店铺A", shop);
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr("店铺A")) << bad;
    }
  }
  // A record without a port raises KeyError, while a port that is there but unusable raises
  // ValueError, so a caller can tell the two apart.
  EXPECT_THROW(shop_port("k", Json{{"name", "x"}}), KeyError);
}

TEST(ShopName, TheTextFormOfTheRecordsName) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"name", "测试店"}, {"port", 9600}}, "测试店"},
      {Json{{"port", 9600}}, ""},
      {Json{{"name", 123}}, "123"},
      {Json{{"name", true}}, "True"},
      {Json("not a record"), ""},
      {Json(), ""},
  };
  // No input in the table raises: a record without a name, a plain string and null all give an
  // empty text. Other types are turned into text, with true spelled "True".
  for (const auto& [shop, name] : cases) EXPECT_EQ(shop_name(shop), name) << shop.dump();
}

TEST_F(Registry, BadRecordsAreSkippedByTheAllocationNamedAndSavedBackAsTheyWere) {
  const std::string text = R"({"shops": {
    "1": "not a record",
    "2": {"name": "no port"},
    "3": {"name": "text port", "port": "9600"},
    "4": {"name": "float port", "port": 9601.5},
    "5": {"name": "good", "port": 9600},
    "6": {"name": "far", "port": 70000, "note": "hand-written"}
  }})";
  write_text(CONFIG_PATH(), text);
  ConfigRecord cfg = load_config();
  const Json before = cfg.shops;
  ::testing::internal::CaptureStdout();
  // Only shop 5 holds a usable port, 9600, so the search moves on to 9601. The 9601.5 of shop 4 is
  // not a port and does not block it. Each of the five bad records is reported on one printed line
  // and does not stop the allocation.
  EXPECT_EQ(alloc_port(cfg), 9601);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> keys;
  for (const auto& [key, shop] : cfg.shops.items()) {
    const std::optional<std::string> problem = record_problem(key, shop);
    if (!problem) continue;
    keys.push_back(key);
    EXPECT_THAT(*problem, HasSubstr("'" + key + "'"));
    EXPECT_THAT(printed, HasSubstr(*problem));
  }
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 5) << "one line each: " << printed;
  EXPECT_EQ(keys, (std::vector<std::string>{"1", "2", "3", "4", "6"}));
  EXPECT_EQ(record_problem("5", cfg.shops["5"]), std::nullopt);

  ::testing::internal::CaptureStdout();
  // The allocation reports the same bad records again; this second capture only keeps those lines
  // out of the test's output.
  add_shop(cfg, "7", "new", alloc_port(cfg));
  ::testing::internal::GetCapturedStdout();
  Json after = Json::parse(vt_test::read_file(CONFIG_PATH()))["shops"];
  EXPECT_EQ(after["7"], (Json{{"name", "new"}, {"port", 9601}}));
  after.erase("7");
  EXPECT_EQ(after, before) << "nothing repaired, dropped or reordered";
}

TEST_F(Registry, AddShopRefusesAPortOutOfRange) {
  ConfigRecord cfg = load_config();
  EXPECT_THROW(add_shop(cfg, "1", "x", 0), ValueError);
  EXPECT_THROW(add_shop(cfg, "1", "x", 65536), ValueError);
  // No registry existed before, so its absence shows that the range check comes before the save.
  EXPECT_FALSE(fs::exists(CONFIG_PATH()));
}

// ---- profile folders ----

TEST_F(Registry, BrowserDirForFillsThePortIntoTheTemplate) {
  ConfigRecord cfg = load_config();
  EXPECT_EQ(browser_dir_for(cfg, 9605), (paths::BROWSER_DIR() / "chrome-9605").string());
  EXPECT_FALSE(fs::exists(browser_dir_for(cfg, 9605)));  // whether or not it exists
  EXPECT_THROW(browser_dir_for(cfg, 0), ValueError);
  EXPECT_THROW(browser_dir_for(cfg, 70000), ValueError);
  // The templates fail in turn by using the placeholder twice, by ending on the bare port, by
  // ending on "..", and by having no placeholder at all. The last would give every shop the same
  // profile folder.
  for (const char* tpl : {"/x/{port}/chrome-{port}", "/x/{port}", "/x/chrome-{port}/..", "/x/profile"}) {
    cfg.defaults["user_data_dir_tpl"] = tpl;
    EXPECT_THROW(browser_dir_for(cfg, 9605), ValueError) << tpl;
  }
  // A missing template is a KeyError, unlike an unusable one, which is a ValueError. An empty
  // ConfigRecord has no defaults and so fails in the same way.
  cfg.defaults.erase("user_data_dir_tpl");
  EXPECT_THROW(browser_dir_for(cfg, 9605), KeyError);
  EXPECT_THROW(browser_dir_for(ConfigRecord{}, 9605), KeyError);
}

// What a delete removes as a shop's profile, and how: the template's
// "chrome-<port>" directly inside BROWSER_DIR and the home-folder fallback;
// a link there goes itself, what it points at (and links inside) stays.
TEST_F(Registry, OnlyAChromeFolderDirectlyInTheProfileFolderIsEverRemoved) {
  namespace cm = chrome_manager;
  ConfigRecord cfg = load_config();
  VT_SKIP_WITHOUT_FOLDER_LINKS(g_root);
  const fs::path profile = paths::BROWSER_DIR() / "chrome-9605";
  write_text(profile / "Default" / "Cookies", "login");
  const fs::path outside = g_root / "outside" / "keep.txt";
  write_text(outside, "keep");
  fs::create_directory_symlink(outside.parent_path(), profile / "link-out");

  EXPECT_EQ(cm::profile_dirs(cfg, 9605),
            (std::vector<fs::path>{profile.lexically_normal(), cm::fallback_profile_dir(9605)}));
  EXPECT_TRUE(cm::remove_profile_dir(profile, 0));
  // symlink_status looks at the entry itself. Plain exists follows a link, so a link whose target
  // is missing would look as if it had been removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(profile)));
  EXPECT_EQ(vt_test::read_file(outside), "keep");  // links inside are not followed
  EXPECT_TRUE(cm::remove_profile_dir(profile, 0));  // nothing there: nothing left
  EXPECT_THROW(cm::profile_dirs(cfg, 0), ValueError);  // no valid port, no folder

  const fs::path linked = paths::BROWSER_DIR() / "chrome-9606";
  fs::create_directory_symlink(outside.parent_path(), linked);
  EXPECT_TRUE(cm::remove_profile_dir(linked, 0));
  EXPECT_FALSE(fs::exists(fs::symlink_status(linked)));  // the link itself went
  EXPECT_EQ(vt_test::read_file(outside), "keep");

  const fs::path plain = paths::BROWSER_DIR() / "chrome-9608";
  write_text(plain, "no profile");
  // True does not mean that the path is empty: a plain file under a profile's name is no profile
  // folder, so it counts as nothing to remove.
  EXPECT_TRUE(cm::remove_profile_dir(plain, 0));
  EXPECT_EQ(vt_test::read_file(plain), "no profile");  // a plain file is left alone

  // A template that names another place is not trusted for a removal.
  fs::create_directories(g_root / "elsewhere" / "chrome-9607");
  // The last part, chrome-9607, has the right form, but the parent is not BROWSER_DIR. The
  // template's folder therefore drops out of the list, and only the fallback is left.
  cfg.defaults["user_data_dir_tpl"] = (g_root / "elsewhere" / "chrome-{port}").string();
  EXPECT_EQ(cm::profile_dirs(cfg, 9607), std::vector<fs::path>{cm::fallback_profile_dir(9607)});
  EXPECT_TRUE(fs::is_directory(g_root / "elsewhere" / "chrome-9607"));
}

TEST_F(Registry, BrowserOkFollowsTheFileNamedNow) {
  ConfigRecord cfg = load_config();
  const fs::path exe = g_root / "bin" / "chrome";
  // The file is empty and not made executable, yet it passes: browser_ok asks only whether a
  // regular file is there. It looks again on each call, so the removal below shows at once.
  write_text(exe, "");
  cfg.defaults["chrome_exe"] = exe.string();
  EXPECT_TRUE(browser_ok(cfg));
  fs::remove(exe);
  EXPECT_FALSE(browser_ok(cfg));
  cfg.defaults["chrome_exe"] = "";
  EXPECT_FALSE(browser_ok(cfg));
  cfg.defaults["chrome_exe"] = (g_root / "bin").string();  // a folder is not a browser
  EXPECT_FALSE(browser_ok(cfg));
}

// ---- concurrent roads ----

TEST_F(Registry, UpdatesFromSeveralThreadsNeverUndoEachOther) {
  // Keys are t * 100 + i, so thread 0 uses 0 to 14 and thread 3 uses 300 to 314; they stay
  // distinct while kEach is at most 100. In all 60 shops must remain.
  constexpr int kThreads = 4, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // The port has to be chosen inside the callback. alloc_port knows only the ports in the
        // cfg it is given, so a choice made outside update could be handed to two threads.
        update([&](ConfigRecord& cfg) {
          std::string key = std::to_string(t * 100 + i);
          add_shop(cfg, key, "shop " + key, alloc_port(cfg));
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  ConfigRecord cfg = load_config();
  EXPECT_EQ(list_shops(cfg).size(), static_cast<size_t>(kThreads * kEach));
  std::set<int> ports;
  for (const auto& [k, v] : list_shops(cfg).items()) ports.insert(shop_port(k, v));
  EXPECT_EQ(ports.size(), static_cast<size_t>(kThreads * kEach));  // no port handed out twice
  // update passes on what its callback returns, and also takes a callback that returns nothing, as
  // in the threads above.
  int removed = update([](ConfigRecord& c) {
    remove_shop(c, "0");
    return 1;
  });
  EXPECT_EQ(removed, 1);
  EXPECT_FALSE(load_config().shops.contains("0"));
}

// What a second program instance does: CHILD_ADDS shops with keys
// "<prefix>-<n>", each through its own load-change-save.
const char* const CHILD_ADDS = "VT_REGISTRY_CHILD_ADDS";
const char* const CHILD_PREFIX = "VT_REGISTRY_CHILD_PREFIX";

// Runs in a process of its own, called from main. The result becomes the exit status; an exception
// is left to main, which prints it and exits with 1. No probe is given to alloc_port, so the ports
// depend on the registry alone.
int add_shops_as_child(int count, const std::string& prefix) {
  for (int i = 0; i < count; ++i) {
    update([&](ConfigRecord& cfg) {
      const std::string key = prefix + "-" + std::to_string(i);
      add_shop(cfg, key, "shop " + key, alloc_port(cfg));
      return 0;
    });
  }
  return 0;
}

#ifndef _WIN32  // fork: the programs are POSIX processes here
TEST_F(Registry, ProgramsThatAddShopsAtOnceKeepEveryRecord) {
  constexpr int kPrograms = 3, kEach = 25;
  // This record exists before the children start, so it also shows that none of them saves from an
  // outdated copy. With 3 programs of 25 shops each, 76 records with 76 different ports must be
  // there at the end.
  update([](ConfigRecord& cfg) {
    add_shop(cfg, "old", "registered before", 9600);
    return 0;
  });
  // The children start together once the pipe closes.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const std::string exe = platform::executable_path().string();
  std::vector<pid_t> children;
  for (int p = 0; p < kPrograms; ++p) {
    const std::string prefix = "p" + std::to_string(p);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child closes its copy of the write end before it reads. The read reports the end of the
    // pipe only when no process holds a write end, so a copy left open would keep the children
    // waiting.
    if (child == 0) {
      ::close(go[1]);
      char c;
      // At the end of the pipe read returns 0 and the loop stops; only a read interrupted by a
      // signal is repeated. The program is then started anew, and main sees CHILD_ADDS and adds
      // shops instead of running the tests.
      while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::setenv(CHILD_ADDS, std::to_string(kEach).c_str(), 1);
      ::setenv(CHILD_PREFIX, prefix.c_str(), 1);
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    children.push_back(child);
  }
  ::close(go[0]);
  ::close(go[1]);
  // An exit status of 127 means that the program could not be started, and 1 that adding a shop
  // raised an exception. The registry is read only after all the children have ended.
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  const ConfigRecord cfg = load_config();
  std::set<std::string> keys;
  std::set<int> ports;
  for (const auto& [k, v] : list_shops(cfg).items()) {
    keys.insert(k);
    ports.insert(shop_port(k, v));
  }
  std::set<std::string> want = {"old"};
  for (int p = 0; p < kPrograms; ++p)
    for (int i = 0; i < kEach; ++i) want.insert("p" + std::to_string(p) + "-" + std::to_string(i));
  EXPECT_EQ(keys, want);
  EXPECT_EQ(ports.size(), want.size());  // no port handed out twice
}
#endif

// ---- output folders ----

// Registers shops as the add does (name and port only).
void register_all(const std::vector<std::pair<std::string, std::string>>& shops) {
  // Registers the whole list before any output folder is asked for, with ports counted up from
  // 9600. Which shop gets the plain folder name is therefore decided later, by the order of the
  // shop_out_dir calls.
  update([&](ConfigRecord& cfg) {
    int port = 9600;
    for (const auto& [key, name] : shops) add_shop(cfg, key, name, port++);
    return 0;
  });
}

TEST_F(Registry, ShopsWhoseNamesCleanAlikeGetFoldersOfTheirOwn) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> shops;
    std::vector<std::string> folders;  // per shop, resolved in registry order
  };
  // 80 units reach the length cap. The suffix "_62" takes three units, so the name in front of it
  // is cut to three fewer than the cap; cutting after the suffix was added would lose the id.
  const std::string long_name(80, 'x');
  const std::vector<Case> cases = {
      {"a slash and an underscore", {{"11", "a/b"}, {"12", "a_b"}}, {"a_b", "a_b_12"}},
      {"a trailing blank", {{"21", "abc"}, {"22", "abc "}}, {"abc", "abc_22"}},
      {"two empty names", {{"31", ""}, {"32", ""}}, {"店铺", "店铺_32"}},
      {"case, as Windows sees it", {{"41", "Shop"}, {"42", "SHOP"}}, {"Shop", "SHOP_42"}},
      {"different names", {{"51", "甲"}, {"52", "乙"}}, {"甲", "乙"}},
      {"the id survives the length cap",
       {{"61", long_name}, {"62", long_name}},
       {std::string(paths::MAX_SHOP_FOLDER_UNITS, 'x'), std::string(paths::MAX_SHOP_FOLDER_UNITS - 3, 'x') + "_62"}},
  };
  for (const Case& c : cases) {
    // Used folders are recorded in the registry, so deleting it frees the names of the case
    // before. The folders themselves stay on disk and do not count as taken.
    fs::remove(CONFIG_PATH());
    register_all(c.shops);
    std::vector<std::string> got;
    for (const auto& [key, name] : c.shops) got.push_back(platform::path_to_utf8(shop_out_dir(key, name).filename()));
    EXPECT_EQ(got, c.folders) << c.what;
    // Resolved in the other order, the folders stay those of first use.
    std::vector<std::string> again;
    // Goes backwards and inserts at the front, so the results line up with c.folders again.
    // Without a record of the first use, shop 12 would now come first and get "a_b" in place of
    // "a_b_12".
    for (auto it = c.shops.rbegin(); it != c.shops.rend(); ++it)
      again.insert(again.begin(), platform::path_to_utf8(shop_out_dir(it->first, it->second).filename()));
    EXPECT_EQ(again, c.folders) << c.what;
  }
}

TEST_F(Registry, AFolderOnceUsedNeverChanges) {
  register_all({{"71", "abc"}});
  const fs::path first = shop_out_dir("71", "abc");
  EXPECT_EQ(first, paths::output_root() / "abc") << "a shop of its own keeps the plain folder";
  // The first call of shop_out_dir writes the chosen folder into the shop's record, and the later
  // steps rest on this entry.
  EXPECT_EQ(load_config().shops["71"]["out_folder"], "abc");
  // A later shop of the same cleaned name, used before the first one again.
  update([](ConfigRecord& cfg) {
    // "abc." is cleaned to "abc", which shop 71 has already recorded, so shop 70 gets its key as a
    // suffix.
    add_shop(cfg, "70", "abc.", 9700);
    return 0;
  });
  EXPECT_EQ(shop_out_dir("70", "abc.").filename(), "abc_70");
  EXPECT_EQ(shop_out_dir("71", "abc"), first);
  // Renamed in the registry: the folder stays.
  update([](ConfigRecord& cfg) {
    // The name is changed in the record itself. add_shop would replace the whole record and drop
    // out_folder with it, and the folder would then be worked out from the new name.
    cfg.shops["71"]["name"] = "新名字";
    save_config(cfg);
    return 0;
  });
  EXPECT_EQ(shop_out_dir("71", "新名字"), first);
  // A shop that is no longer registered gets a folder no registered shop uses.
  EXPECT_EQ(shop_out_dir("99", "abc").filename(), "abc_99");
  // Asking for the folder of an unknown key must not register that key as a shop.
  EXPECT_FALSE(load_config().shops.contains("99"));
  // A recorded folder that is no clean name is not trusted.
  update([](ConfigRecord& cfg) {
    // Joined to the output root as it stands, this value would lead out of it. The check below
    // asks only that the folder lies directly in the root, not which name it gets.
    cfg.shops["70"]["out_folder"] = "../../etc";
    save_config(cfg);
    return 0;
  });
  EXPECT_EQ(shop_out_dir("70", "abc.").parent_path(), paths::output_root());
}

}  // namespace
}  // namespace vantorel::shop_config

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  // A child of a test: the parent's folders are in the environment.
  if (const char* adds = std::getenv(vantorel::shop_config::CHILD_ADDS)) {
    // Without a prefix the keys begin with "child". atoi gives 0 for text that is no number, and
    // the child then adds nothing and still reports success.
    const char* prefix = std::getenv(vantorel::shop_config::CHILD_PREFIX);
    try {
      return vantorel::shop_config::add_shops_as_child(std::atoi(adds), prefix ? prefix : "child");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }
  // mkdtemp replaces the X characters in this buffer, so tmpl holds the real folder name
  // afterwards. If it fails, the program ends before a fixture can delete anything in the user's
  // own folders.
  std::string tmpl = (fs::temp_directory_path() / "vt-shop-config-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 2;
  vantorel::shop_config::g_root = tmpl;
  ::setenv("HOME", (vantorel::shop_config::g_root / "home").c_str(), 1);
  ::setenv("USERPROFILE", (vantorel::shop_config::g_root / "home").c_str(), 1);
  ::setenv("APPDATA", (vantorel::shop_config::g_root / "roaming").c_str(), 1);
  ::setenv("LOCALAPPDATA", (vantorel::shop_config::g_root / "local").c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  // The result is kept while the root is removed. The removal takes an error code, so a file that
  // cannot be deleted neither throws nor changes the outcome of the tests.
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  fs::remove_all(vantorel::shop_config::g_root, ec);
  return rc;
}
