#include "core/paths.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <system_error>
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

// Worked out on first use and kept for the life of the process, as are the two folders below, so
// later changes to the environment have no effect.
const fs::path& APP_DIR() {
  static const fs::path dir = platform::executable_path().parent_path();
  return dir;
}

const fs::path& DATA_DIR() {
  static const fs::path dir = product_folder_in("APPDATA");
  return dir;
}

// With both variables unset or empty, this is the same folder as DATA_DIR, under the home folder.
const fs::path& BROWSER_DIR() {
  static const fs::path dir = product_folder_in("LOCALAPPDATA");
  return dir;
}

namespace {

// Bytes from 0x80 up are not matched, so the multi-byte UTF-8 characters of a shop name survive
// the replacement.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Windows opens a device instead of a folder for these names, with or
// without an extension.
bool is_reserved_device_name(const std::string& name) {
  // Cutting at the first dot and then trimming blanks reduces "con .txt" to "con", which is
  // reserved. "COM1.log" is reserved too, but "COM0" and "COM10" are not.
  std::string stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  stem = ascii_upper(stem);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
  const std::string digit = stem.substr(3);
  // Windows takes the Latin-1 superscripts for digits here too.
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\u00B9" || digit == "\u00B2" ||
         digit == "\u00B3";
}

// Windows drops trailing dots and blanks from a name, so "abc." would be
// the folder "abc".
void strip_trailing_dots_and_spaces(std::string& name) {
  // Loops because removing dots can expose blanks and the other way round: "abc . " becomes "abc
  // .", then "abc ", then "abc". Leading blanks stay, since only the end of the stripped view is
  // used.
  for (;;) {
    std::string_view stripped = strip_unicode_space(name);
    size_t end = stripped.size() + static_cast<size_t>(stripped.data() - name.data());
    name.erase(end);
    if (name.empty() || name.back() != '.') return;
    while (!name.empty() && name.back() == '.') name.pop_back();
  }
}

}  // namespace

// Counts UTF-16 units, in which a code point from 0x10000 up takes two, and never splits a
// character. With a limit of 2, "店😀" gives "店", because 1 + 2 exceeds the limit.
std::string utf8_prefix_in_units(const std::string& s, size_t max_units) {
  size_t units = 0, i = 0;
  while (i < s.size()) {
    size_t len = 0;
    const char32_t cp = utf8_at(s, i, len);
    const size_t u = cp >= 0x10000 ? 2 : 1;
    if (units + u > max_units) break;
    units += u;
    i += len;
  }
  return s.substr(0, i);
}

// Different shop names can end in the same folder: "a/b" and "a:b" both give "a_b".
std::string safe_shop_folder_name(const std::string& shop_name, size_t max_units) {
  // Two units are the least that hold the fallback name, and they leave room for one character
  // after the "_" prefix used below.
  max_units = std::max<size_t>(max_units, 2);
  std::string name(strip_unicode_space(shop_name));
  for (char& c : name) {
    switch (c) {
      case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        c = '_';
        break;
      default:
        // NUL would cut the path; Windows refuses every control character.
        if (is_control(static_cast<unsigned char>(c))) c = '_';
        break;
    }
  }
  // A name of dots alone would name the product folder or the desktop.
  auto or_fallback = [](std::string& n) {
    strip_trailing_dots_and_spaces(n);
    if (n.empty()) n = FALLBACK_SHOP_FOLDER;
  };
  or_fallback(name);
  name = utf8_prefix_in_units(name, max_units);
  // Repeated because the cut can expose a new trailing dot or blank: "ab. c" limited to 4 becomes
  // "ab. " and then "ab".
  or_fallback(name);
  // Tested only after trimming and cutting, since either can produce a reserved name, as "CON."
  // does. The prefix takes one unit of the limit, so "CON" gives "_CON", or "_CO" at a limit of 3.
  if (is_reserved_device_name(name)) {
    name = "_" + utf8_prefix_in_units(name, max_units - 1);
    or_fallback(name);
  }
  return name;
}

fs::path output_root() { return detail::_desktop() / APP_NAME; }

bool ensure_user_folders() {
  bool ok = true;
  // Both folders are attempted even if the first fails, and success is judged by whether each one
  // exists afterwards.
  for (const fs::path& dir : {DATA_DIR(), BROWSER_DIR()}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec)) ok = false;
  }
  return ok;
}

namespace {

// "<name><marker><digits>-<digits>" with a non-empty name.
bool has_numbered_suffix(std::string_view name, std::string_view marker) {
  // Searches from the end, so only the last marker counts. "run.json.tmp-12-3" leaves "12-3" and
  // matches; "12-3-4" fails because "3-4" is not all digits.
  const size_t at = name.rfind(marker);
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view rest = name.substr(at + marker.size());
  const size_t dash = rest.find('-');
  return dash != std::string_view::npos && all_ascii_digits(rest.substr(0, dash)) && all_ascii_digits(rest.substr(dash + 1));
}

// The names a run's atomic log writes, downloads and workbook saves give
// their temporary files (a run writes only ".json" logs and ".xlsx" files;
// an operator's own "report.part-1-2" beside them is not ours).
bool is_our_temp_name(std::string_view name) {
  // The 12 is the length of ".xlsx.saving", so a file with nothing before that ending is not
  // matched.
  return has_numbered_suffix(name, ".json.tmp-") || has_numbered_suffix(name, ".xlsx.part-") ||
         (name.size() > 12 && name.ends_with(".xlsx.saving"));
}

bool remove_if_stale(const fs::directory_entry& entry, fs::file_time_type cutoff) {
  std::error_code ec;
  // is_regular_file follows links, so the separate link test is what keeps a link to a regular
  // file from being removed.
  if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) return false;
  const fs::file_time_type written = entry.last_write_time(ec);
  // A file newer than the cutoff may still be in use by a running write; an unreadable time also
  // keeps the file.
  if (ec || written > cutoff) return false;
  return fs::remove(entry.path(), ec) && !ec;
}

}  // namespace

size_t remove_stale_temp_files(double max_age_seconds) {
  const auto cutoff = fs::file_time_type::clock::now() -
                      std::chrono::duration_cast<fs::file_time_type::duration>(
                          std::chrono::duration<double>(std::max(0.0, max_age_seconds)));
  size_t removed = 0;
  std::error_code ec;
  // Looks at the top level of the data folder only, and an unreadable folder gives an empty loop.
  // Here only temporaries of shops.json qualify.
  for (const auto& entry : fs::directory_iterator(DATA_DIR(), ec)) {
    const std::string name = platform::path_to_utf8(entry.path().filename());
    if (name.starts_with("shops.json.tmp-") && has_numbered_suffix(name, ".tmp-") && remove_if_stale(entry, cutoff))
      ++removed;
  }
  // Output root / shop / feature / excel|logs / file: four levels at most.
  constexpr int MAX_DEPTH = 3;
  const fs::path root = output_root();
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  // An error while advancing ends the walk quietly; what was removed until then is still counted.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code sec;
    // Must precede the directory test, which follows links; otherwise a linked folder would be
    // treated as part of the output tree.
    if (entry.is_symlink(sec)) {
      it.disable_recursion_pending();
      continue;
    }
    if (entry.is_directory(sec)) {
      // Depth starts at 0 for the shop folders, so feature is 1, excel or logs is 2 and their
      // files are 3. A folder found at depth 3 is not entered.
      if (it.depth() >= MAX_DEPTH) it.disable_recursion_pending();
      continue;
    }
    if (is_our_temp_name(platform::path_to_utf8(entry.path().filename())) && remove_if_stale(entry, cutoff))
      ++removed;
  }
  return removed;
}

fs::path detail::_desktop() {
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

std::optional<std::string> detail::_app_path(const std::string& exe) {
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
      [&] { return detail::_app_path("chrome.exe"); },
      [&] { return in_folder(program_files, chrome_sub); },
      [&] { return in_folder(program_files_x86, chrome_sub); },
      [&] { return in_folder(local_app_data, chrome_sub); },
      [&] { return detail::_app_path("msedge.exe"); },
      [&] { return in_folder(program_files_x86, edge_sub); },
      [&] { return in_folder(program_files, edge_sub); },
  };
  for (const auto& place : places) {
    if (std::optional<std::string> found = place()) return found;
  }
  return std::nullopt;
}

}  // namespace vantorel::paths
