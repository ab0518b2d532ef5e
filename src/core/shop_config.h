#pragma once
// The shop registry "shops.json" in DATA_DIR and the defaults of
// "config/defaults.json". Every road loads a fresh ConfigRecord, changes it
// and saves it; nothing is cached.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "util/json.h"

namespace vantorel {

struct ConfigRecord {
  // Shop key (the back office's shop id as text) -> shop record {"name", "port",
  // and whatever else the file carried}, in the file's order.
  Json shops = Json::object();
  // The DefaultsRecord: "defaults.json" plus "chrome_exe" and
  // "user_data_dir_tpl".
  Json defaults = Json::object();
};

namespace shop_config {

inline constexpr int DEFAULT_PORT_RANGE_START = 9600;
inline constexpr int MAX_PORT = 65535;

// DATA_DIR / "shops.json" and APP_DIR / "config" / "defaults.json".
std::filesystem::path CONFIG_PATH();
std::filesystem::path DEFAULTS_PATH();

// Reads both files afresh. Throws when the defaults file is missing or
// either file is unreadable, not UTF-8 JSON or not an object at the top.
ConfigRecord load_config();
// Replaces "shops.json" atomically with cfg.shops; throws on failure (the
// old file then stays as it was).
void save_config(const ConfigRecord& cfg);

// The record of `key`; KeyError "店铺 '<key>' 不存在, 先添加店铺" when it is
// not registered or its record is empty.
Json& get_shop(ConfigRecord& cfg, const std::string& key);
const Json& get_shop(const ConfigRecord& cfg, const std::string& key);
Json& list_shops(ConfigRecord& cfg);
const Json& list_shops(const ConfigRecord& cfg);
Json& get_defaults(ConfigRecord& cfg);
const Json& get_defaults(const ConfigRecord& cfg);

// The shop's name as the tabs and the output folder use it: the text form of
// its record's "name", empty text when the record has none.
std::string shop_name(const Json& shop);

// The port of a shop record, checked: KeyError when the record has none,
// ValueError naming the shop unless it is an integer from 1 to 65535.
int shop_port(const std::string& key, const Json& shop);
int shop_port(const ConfigRecord& cfg, const std::string& key);

// What makes a registry record unusable (not an object, no port, a port
// that is not an integer from 1 to 65535), as one line naming the shop; or
// nothing for a usable record. Such records are skipped by the allocation
// and the tabs, and saved back as they are.
std::optional<std::string> record_problem(const std::string& key, const Json& shop);

// The first port from port_range_start (9600 when absent) upward that no
// shop uses and on which `is_port_alive_fn` (when given) sees nothing.
// Throws ValueError when none is left up to 65535 or a start / registered
// port is not a valid port.
int alloc_port(const ConfigRecord& cfg, const std::function<bool(int)>& is_port_alive_fn = {});

// Sets shops[key] = {"name", "port"} (replacing a record in its place) and saves.
void add_shop(ConfigRecord& cfg, const std::string& key, const std::string& name, int port);
// Removes `key` when present and saves (also when it was absent).
void remove_shop(ConfigRecord& cfg, const std::string& key);

// user_data_dir_tpl with "{port}" replaced by the port's digits. KeyError
// when the template is missing; ValueError when `port` is not 1..65535 or the
// template's last part is not "chrome-{port}" (so the result is always a
// folder named "chrome-" + digits).
std::string browser_dir_for(const ConfigRecord& cfg, int port);
// chrome_exe is non-empty and names an existing file now.
bool browser_ok(const ConfigRecord& cfg);

// The output folder name of a shop (see shop_out_dir), from `cfg` alone.
std::string shop_folder_name(const ConfigRecord& cfg, const std::string& key, const std::string& name);
// The shop's output folder under paths::output_root(), created: the folder
// its record names in "out_folder" once it has been used; else its cleaned
// name, with "_" and the shop key appended when that folder belongs to
// another registered shop (one recorded there, or one earlier in the
// registry with the same cleaned name; compared ignoring ASCII case, as
// Windows does). A registered shop's choice is recorded at first use, so
// it never changes. Throws when the registry cannot be read or saved or the
// folder cannot be made.
std::filesystem::path shop_out_dir(const std::string& key, const std::string& name);

// The text of "shops.json" for a shops map: {"shops": shops}, indent 2, raw
// UTF-8, empty objects as "{}", CR LF line ends on Windows, no final line end.
std::string dump_registry(const Json& shops);

// DATA_DIR / "shops.json.lock": the file whose lock every program instance
// takes for a load-change-save of the registry.
std::filesystem::path LOCK_PATH();

// Serialises the load-change-save roads (adding and deleting shops) of this
// process and of every other instance, so that they never undo each other:
// `fn` gets a freshly loaded record while the lock is held and changes it
// with add_shop / remove_shop (which save). Returns what `fn` returns.
// Throws std::system_error when DATA_DIR or the lock file cannot be made.
std::mutex& registry_mutex();
platform::FileLock lock_registry();
template <class Fn>
auto update(Fn&& fn) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  const platform::FileLock across_processes = lock_registry();
  ConfigRecord cfg = load_config();
  return fn(cfg);
}

}  // namespace shop_config
}  // namespace vantorel
