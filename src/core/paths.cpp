#include "core/paths.h"

#include <array>
#include <functional>

#include "platform/platform.h"
#include "version.h"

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

// Decodes the code point that starts at `i` (invalid bytes count as one).
char32_t decode_at(const std::string& s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x80) return c;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  char32_t cp = c & (0x3F >> (n - 1));
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (d & 0x3F);
  }
  len = n;
  return cp;
}

// Unicode white space, the ideographic space included.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string strip_spaces(const std::string& s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len;
    if (!is_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  // The end: walk forward remembering where the last non-space ended.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    size_t len;
    char32_t c = decode_at(s, i, len);
    i += len;
    if (!is_space(c)) end = i;
  }
  return s.substr(begin, end - begin);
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
  name = strip_spaces(name);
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
