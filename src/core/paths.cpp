#include "core/paths.h"

#include <array>
#include <functional>

#include "platform/platform.h"
#include "version.h"
#include "util/utf8.h"

namespace vantorel::paths {

namespace fs = std::filesystem;
using platform::os;

namespace {

constexpr const char* FALLBACK_SHOP_FOLDER = "店铺";

// The user's folder named by `var`, or the home folder when it is unset or
// empty, joined with the product name.
fs::path product_folder_in(const char* var) {
  std::optional<std::string> base = os().getenv(var);
  fs::path root = base && !base->empty() ? platform::path_from_utf8(*base) : os().home_dir();
  return root / APP_NAME;
}

}  // namespace

const fs::path& APP_DIR() {
  static const fs::path dir = platform::executable_path().parent_path();
  return dir;
}

const fs::path& DATA_DIR() {
  static const fs::path dir = product_folder_in("APPDATA");
  return dir;
}

const fs::path& BROWSER_DIR() {
  static const fs::path dir = product_folder_in("LOCALAPPDATA");
  return dir;
}

std::string safe_shop_folder_name(const std::string& shop_name) {
  std::string name = shop_name.empty() ? FALLBACK_SHOP_FOLDER : shop_name;
  for (char& c : name) {
    switch (c) {
      case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  name = std::string(strip_unicode_space(name));
  // A name of dots alone would name the product folder or the desktop.
  if (name.find_first_not_of('.') == std::string::npos) return FALLBACK_SHOP_FOLDER;
  return name;
}

fs::path out_dir(const std::string& shop_name) {
  fs::path dir = _desktop() / APP_NAME / platform::path_from_utf8(safe_shop_folder_name(shop_name));
  fs::create_directories(dir);
  return dir;
}

fs::path _desktop() {
  platform::Os& o = os();
  if (std::optional<std::string> raw = o.user_shell_folder_desktop()) {
    std::string expanded =
        platform::expand_env_refs(*raw, [&o](const std::string& name) { return o.getenv(name); });
    if (!expanded.empty()) {
      fs::path p = platform::path_from_utf8(expanded);
      if (o.is_dir(p)) return p;
    }
  }
  std::optional<std::string> profile = o.getenv("USERPROFILE");
  fs::path base = profile && !profile->empty() ? platform::path_from_utf8(*profile) : o.home_dir();
  return base / "Desktop";
}

std::optional<std::string> _app_path(const std::string& exe) {
  platform::Os& o = os();
  for (platform::Hive hive : {platform::Hive::CurrentUser, platform::Hive::LocalMachine}) {
    std::optional<std::string> value = o.app_paths_value(hive, exe);
    if (value && !value->empty() && o.is_file(platform::path_from_utf8(*value))) return value;
  }
  return std::nullopt;
}

std::optional<std::string> find_browser() {
  platform::Os& o = os();
  // Unset takes the default; set to empty text stays empty (and is skipped).
  std::string program_files = o.getenv("ProgramFiles").value_or("C:\\Program Files");
  std::string program_files_x86 = o.getenv("ProgramFiles(x86)").value_or("C:\\Program Files (x86)");
  std::string local_app_data = o.getenv("LOCALAPPDATA").value_or("");

  const fs::path chrome_sub = fs::path("Google") / "Chrome" / "Application" / "chrome.exe";
  const fs::path edge_sub = fs::path("Microsoft") / "Edge" / "Application" / "msedge.exe";

  auto in_folder = [&o](const std::string& base, const fs::path& sub) -> std::optional<std::string> {
    if (base.empty()) return std::nullopt;
    fs::path candidate = platform::path_from_utf8(base) / sub;
    if (o.is_file(candidate)) return platform::path_to_utf8(candidate);
    return std::nullopt;
  };

  const std::array<std::function<std::optional<std::string>()>, 7> places = {
      [&] { return _app_path("chrome.exe"); },
      [&] { return in_folder(program_files, chrome_sub); },
      [&] { return in_folder(program_files_x86, chrome_sub); },
      [&] { return in_folder(local_app_data, chrome_sub); },
      [&] { return _app_path("msedge.exe"); },
      [&] { return in_folder(program_files_x86, edge_sub); },
      [&] { return in_folder(program_files, edge_sub); },
  };
  for (const auto& place : places) {
    if (std::optional<std::string> found = place()) return found;
  }
  return std::nullopt;
}

}  // namespace vantorel::paths
