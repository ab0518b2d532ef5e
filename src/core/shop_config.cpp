#include "core/shop_config.h"

#include <iterator>
#include <set>
#include <system_error>

#include "core/paths.h"
#include "platform/platform.h"
#include "util/console.h"
#include "util/errors.h"
#include "util/text_form.h"
#include "util/utf8.h"

namespace vantorel::shop_config {

namespace fs = std::filesystem;

namespace {

// load_config writes this marker into the template and browser_dir_for looks for it, so both
// depend on the one spelling.
constexpr const char* PORT_PLACEHOLDER = "{port}";
constexpr const char* PROFILE_PREFIX = "chrome-";

// A JSON object from a UTF-8 file; a byte-order mark, invalid JSON or a top
// level that is not an object is an error (nothing is repaired).
Json read_json_object(const fs::path& p) {
  std::string text = platform::read_file(p);
  const std::string where = platform::path_to_utf8(p);
  if (text.starts_with("\xEF\xBB\xBF")) throw ValueError(where + ": starts with a byte-order mark");
  Json value;
  try {
    value = parse_json(text);
  } catch (const Json::exception& e) {
    throw ValueError(where + ": " + e.what());
  }
  if (!value.is_object()) throw ValueError(where + ": the top level is not a JSON object");
  return value;
}

std::string missing_shop_text(const std::string& key) { return "店铺 '" + key + "' 不存在, 先添加店铺"; }

// Takes long long so that a JSON integer is range-checked before it is narrowed to int.
bool valid_port(long long port) { return port >= 1 && port <= MAX_PORT; }

// The port a JSON value holds, when it is an integer from 1 to 65535 (not a
// flag, not a float, not a text).
std::optional<int> as_port(const Json& v) {
  // is_number_integer is true for unsigned values as well, so those are tested first and compared
  // in their own type. 9600 passes; 0, 65536, 9600.0, true and "9600" all end as nullopt.
  if (v.is_number_unsigned()) {
    unsigned long long u = v.get<unsigned long long>();
    if (u >= 1 && u <= static_cast<unsigned long long>(MAX_PORT)) return static_cast<int>(u);
  } else if (v.is_number_integer()) {
    long long s = v.get<long long>();
    if (valid_port(s)) return static_cast<int>(s);
  }
  return std::nullopt;
}

// Error lines quote the offending value; the limit of 40 keeps a large nested value from filling
// the message.
std::string shown_value(const Json& v) { return utf8_prefix(to_js_literal(v), 40); }

}  // namespace

fs::path CONFIG_PATH() { return paths::DATA_DIR() / "shops.json"; }
fs::path DEFAULTS_PATH() { return paths::APP_DIR() / "config" / "defaults.json"; }

// A missing "shops.json", or one whose "shops" is absent or null, gives an empty registry, which
// is the normal first run. The defaults file has no such fallback: without it the load throws.
ConfigRecord load_config() {
  ConfigRecord cfg;
  const fs::path config_path = CONFIG_PATH();
  std::error_code ec;
  if (fs::exists(config_path, ec)) {
    Json data = read_json_object(config_path);
    auto it = data.find("shops");
    if (it != data.end() && !it->is_null()) {
      if (!it->is_object()) {
        throw ValueError(platform::path_to_utf8(config_path) + ": \"shops\" is not a JSON object");
      }
      // Just this member is carried on, so other top-level keys of the file are not in what
      // save_config writes.
      cfg.shops = std::move(*it);
    }
  }
  cfg.defaults = read_json_object(DEFAULTS_PATH());
  // This and the template below overwrite whatever the defaults file says, since both depend on
  // the machine. An empty text means no browser was found, which browser_ok answers with false.
  cfg.defaults["chrome_exe"] = paths::find_browser().value_or("");
  cfg.defaults["user_data_dir_tpl"] =
      platform::path_to_utf8(paths::BROWSER_DIR() / (std::string(PROFILE_PREFIX) + PORT_PLACEHOLDER));
  return cfg;
}

std::string dump_registry(const Json& shops) {
  Json doc = Json::object();
  doc["shops"] = shops.is_object() ? shops : Json::object();
  // With the replace handler, invalid UTF-8 in a name becomes U+FFFD instead of making dump throw
  // and the save fail.
  std::string text = doc.dump(2, ' ', false, Json::error_handler_t::replace);
#ifdef _WIN32
  // Line breaks only ever stand between tokens: strings carry theirs escaped.
  std::string crlf;
  // Room for one added CR per 16 bytes, so 1600 bytes reserve 1700; a text with more line breaks
  // still grows as needed.
  crlf.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  text = std::move(crlf);
#endif
  return text;
}

void save_config(const ConfigRecord& cfg) {
  fs::create_directories(paths::DATA_DIR());
  platform::write_file_atomic(CONFIG_PATH(), dump_registry(cfg.shops));
}

// The reference points into cfg and is good only while cfg lives and the record stays in its map.
const Json& get_shop(const ConfigRecord& cfg, const std::string& key) {
  if (cfg.shops.is_object()) {
    auto it = cfg.shops.find(key);
    if (it != cfg.shops.end() && it->is_object() && !it->empty()) return *it;
  }
  throw KeyError(missing_shop_text(key));
}

// Shares the const lookup so both follow one rule; casting const away is allowed because cfg came
// in as non-const.
Json& get_shop(ConfigRecord& cfg, const std::string& key) {
  return const_cast<Json&>(get_shop(static_cast<const ConfigRecord&>(cfg), key));
}

namespace {

// A record part that must be an object: made one when it is not.
Json& object_made(Json& part) {
  if (!part.is_object()) part = Json::object();
  return part;
}

// The same part read only: an empty object stands in when it is not one.
const Json& object_or_empty(const Json& part) {
  static const Json empty = Json::object();
  return part.is_object() ? part : empty;
}

}  // namespace

Json& list_shops(ConfigRecord& cfg) { return object_made(cfg.shops); }
const Json& list_shops(const ConfigRecord& cfg) { return object_or_empty(cfg.shops); }
Json& get_defaults(ConfigRecord& cfg) { return object_made(cfg.defaults); }
const Json& get_defaults(const ConfigRecord& cfg) { return object_or_empty(cfg.defaults); }

// A port of null is present, so it ends in the ValueError below, not in this KeyError.
int shop_port(const std::string& key, const Json& shop) {
  if (!shop.is_object() || !shop.contains("port")) throw KeyError("店铺 '" + key + "' 没有端口 (port)");
  const Json& port = shop.at("port");
  // Only a whole number in range: the port ends up in paths and switches.
  if (std::optional<int> p = as_port(port)) return *p;
  throw ValueError("店铺 '" + key + "' 的端口无效: " + shown_value(port) + " (应为 1 到 65535 的整数)");
}

std::string shop_name(const Json& shop) {
  if (!shop.is_object() || !shop.contains("name")) return "";
  return text_form(shop["name"]);
}

int shop_port(const ConfigRecord& cfg, const std::string& key) { return shop_port(key, get_shop(cfg, key)); }

// Runs the real port check and takes over its message, so what is reported here and what shop_port
// accepts cannot drift apart.
std::optional<std::string> record_problem(const std::string& key, const Json& shop) {
  if (!shop.is_object()) return "店铺 '" + key + "' 的记录不是 JSON 对象: " + shown_value(shop);
  try {
    shop_port(key, shop);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// Registered ports are collected first, then candidates are tried upward. With 9600 and 9602
// registered, 9601 is returned, so gaps left by removed shops are used again. A bad
// port_range_start stops the allocation, while a bad shop record is skipped with a printed
// warning.
int alloc_port(const ConfigRecord& cfg, const std::function<bool(int)>& is_port_alive_fn) {
  int start = DEFAULT_PORT_RANGE_START;
  const Json& defaults = get_defaults(cfg);
  if (auto it = defaults.find("port_range_start"); it != defaults.end()) {
    std::optional<int> p = as_port(*it);
    if (!p) throw ValueError("port_range_start 无效: " + shown_value(*it) + " (应为 1 到 65535 的整数)");
    start = *p;
  }
  std::set<int> taken;
  for (const auto& [key, shop] : list_shops(cfg).items()) {
    // One bad record must not block every new shop.
    if (std::optional<std::string> problem = record_problem(key, shop)) {
      println("  ⚠ " + *problem + ", 分配端口时跳过");
      continue;
    }
    taken.insert(shop_port(key, shop));
  }
  for (int candidate = start; candidate <= MAX_PORT; ++candidate) {
    if (taken.count(candidate)) continue;
    // Asked after the set lookup, so no probe is spent on a port that is already registered.
    if (is_port_alive_fn && is_port_alive_fn(candidate)) continue;
    return candidate;
  }
  throw ValueError("没有空闲端口: " + std::to_string(start) + " 到 " + std::to_string(MAX_PORT) + " 都已占用");
}

// The port is checked before anything changes. The record is built anew, so extra fields of a
// replaced one, "out_folder" among them, are not carried over. If the save throws, cfg already
// holds the change while the file does not.
void add_shop(ConfigRecord& cfg, const std::string& key, const std::string& name, int port) {
  if (!valid_port(port)) throw ValueError("店铺 '" + key + "' 的端口无效: " + std::to_string(port));
  Json record = Json::object();
  record["name"] = name;
  record["port"] = port;
  list_shops(cfg)[key] = std::move(record);  // an existing key keeps its place
  save_config(cfg);
}

// Drops the registry entry alone; the profile folder is removed separately, through
// remove_profile_dir.
void remove_shop(ConfigRecord& cfg, const std::string& key) {
  list_shops(cfg).erase(key);
  save_config(cfg);
}

std::string browser_dir_for(const ConfigRecord& cfg, int port) {
  const Json& defaults = get_defaults(cfg);
  auto it = defaults.find("user_data_dir_tpl");
  if (it == defaults.end() || !it->is_string()) throw KeyError("user_data_dir_tpl");
  if (!valid_port(port)) throw ValueError("端口无效: " + std::to_string(port) + " (应为 1 到 65535 的整数)");
  const std::string tpl = it->get<std::string>();
  // The placeholder may only stand in the last part, as "chrome-{port}", so
  // the result is always a folder of that name and nothing above it.
  const std::string tail = std::string(PROFILE_PREFIX) + PORT_PLACEHOLDER;
  fs::path tpl_path = platform::path_from_utf8(tpl);
  size_t first = tpl.find(PORT_PLACEHOLDER);
  // A template without the placeholder already fails the name test, so `first` is a real position
  // in the second test. That test refuses "D:/{port}/chrome-{port}", where the first match would
  // be the wrong part.
  if (platform::path_to_utf8(tpl_path.filename()) != tail || tpl.find(PORT_PLACEHOLDER, first + 1) != std::string::npos) {
    throw ValueError("user_data_dir_tpl 的末段应为 chrome-{port}: " + tpl);
  }
  // Exactly one placeholder is left at this point: "D:/x/chrome-{port}" with port 9601 gives
  // "D:/x/chrome-9601".
  return tpl.substr(0, first) + std::to_string(port) + tpl.substr(first + std::string(PORT_PLACEHOLDER).size());
}

bool browser_ok(const ConfigRecord& cfg) {
  const Json& defaults = get_defaults(cfg);
  auto it = defaults.find("chrome_exe");
  if (it == defaults.end() || !it->is_string()) return false;
  const std::string exe = it->get<std::string>();
  if (exe.empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(platform::path_from_utf8(exe), ec);
}

namespace {

constexpr const char* OUT_FOLDER_KEY = "out_folder";

// Bytes of multi-byte UTF-8 characters lie outside A to Z and stay as they are, so the text
// remains valid UTF-8.
std::string ascii_folded(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The folder a record names, when it is one our cleaning would give.
std::optional<std::string> recorded_folder(const Json& shop) {
  if (!shop.is_object()) return std::nullopt;
  auto it = shop.find(OUT_FOLDER_KEY);
  if (it == shop.end() || !it->is_string()) return std::nullopt;
  std::string folder = it->get<std::string>();
  // A value must survive the cleaning unchanged. A hand-edited "a/b" would become "a_b", so it
  // counts as not recorded and cannot lead the path join in shop_out_dir to another place.
  if (folder.empty() || paths::safe_shop_folder_name(folder) != folder) return std::nullopt;
  return folder;
}

// Code points from 0x10000 take a surrogate pair in UTF-16, so "店a" counts 2 and one emoji from
// that range counts 2 by itself. The loop advances by the length utf8_at stores in len.
size_t utf16_units(const std::string& s) {
  size_t units = 0;
  for (size_t i = 0, len = 0; i < s.size(); i += len) units += utf8_at(s, i, len) >= 0x10000 ? 2 : 1;
  return units;
}

// A missing or non-text name gives empty text, which the cleaning turns into "店铺", so a nameless
// shop still claims a folder.
std::string record_name(const Json& shop) {
  if (!shop.is_object()) return "";
  auto it = shop.find("name");
  return it != shop.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string shop_folder_name(const ConfigRecord& cfg, const std::string& key, const std::string& name) {
  const Json& shops = list_shops(cfg);
  const bool registered = shops.contains(key);
  if (registered) {
    if (std::optional<std::string> folder = recorded_folder(shops.at(key))) return *folder;
  }
  // Folders other shops hold: the ones they recorded, and the plain names of
  // shops before this one (the first one registered keeps the plain name).
  std::set<std::string> taken;
  // Shops before this one reserve their plain names even when unused so far, so the outcome does
  // not depend on which shop runs first. Two unrecorded shops named "A" with keys 1 and 2 get "A"
  // and "A_2". An unregistered key yields to all registered shops.
  bool before = true;
  for (const auto& [k, shop] : shops.items()) {
    if (k == key) {
      before = false;
      continue;
    }
    if (std::optional<std::string> folder = recorded_folder(shop)) {
      taken.insert(ascii_folded(*folder));
    } else if (shop.is_object() && (before || !registered)) {
      taken.insert(ascii_folded(paths::safe_shop_folder_name(record_name(shop))));
    }
  }
  const std::string plain = paths::safe_shop_folder_name(name);
  if (!taken.count(ascii_folded(plain))) return plain;
  // The key is digits from the back office; a hand-written one is cleaned and
  // kept short so the name part keeps most of the room.
  constexpr size_t KEY_UNITS = 24;
  // At most 25 units with the underscore, which leaves at least 35 of the 60 for the name.
  const std::string suffix = "_" + paths::safe_shop_folder_name(key, KEY_UNITS);
  // Ends because `taken` is finite and each n gives another tail: "_7", then "_7-2", then "_7-3".
  for (int n = 1;; ++n) {
    const std::string tail = n == 1 ? suffix : suffix + "-" + std::to_string(n);
    // The name is shortened, not the tail: a 10-digit key makes an 11-unit tail and leaves 49
    // units. Were the tail cut off instead, the loop could try the same candidate again and again.
    const size_t room = paths::MAX_SHOP_FOLDER_UNITS - utf16_units(tail);
    const std::string candidate = paths::safe_shop_folder_name(paths::utf8_prefix_in_units(plain, room) + tail);
    if (!taken.count(ascii_folded(candidate))) return candidate;
  }
}

fs::path shop_out_dir(const std::string& key, const std::string& name) {
  const std::string folder = update([&](ConfigRecord& cfg) {
    std::string chosen = shop_folder_name(cfg, key, name);
    Json& shops = list_shops(cfg);
    auto it = shops.find(key);
    if (it != shops.end() && it->is_object() && !recorded_folder(*it)) {
      (*it)[OUT_FOLDER_KEY] = chosen;
      save_config(cfg);
    }
    return chosen;
  });
  fs::path dir = paths::output_root() / platform::path_from_utf8(folder);
  fs::create_directories(platform::system_path(dir));
  return dir;
}

// A function-local static is initialised once, even when threads race to the first call. The mutex
// is not recursive: a function passed to update must not call update or shop_out_dir again.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

fs::path LOCK_PATH() { return paths::DATA_DIR() / "shops.json.lock"; }

platform::FileLock lock_registry() {
  fs::create_directories(paths::DATA_DIR());
  return platform::FileLock(LOCK_PATH());
}

}  // namespace vantorel::shop_config
