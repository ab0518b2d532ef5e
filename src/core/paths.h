#pragma once
// The tool's folders and browser discovery. The folders are worked out once,
// on first use, and are fixed for the life of the process.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace vantorel::paths {

// The installation folder: the folder holding the running executable
// (absolute, links resolved). Holds "config" and "templates".
const std::filesystem::path& APP_DIR();
// APPDATA (the home folder when unset or empty) joined with APP_NAME: the
// shop registry's folder.
const std::filesystem::path& DATA_DIR();
// LOCALAPPDATA (the home folder when unset or empty) joined with APP_NAME:
// the parent of every shop's browser profile.
const std::filesystem::path& BROWSER_DIR();

// The longest shop folder name, in UTF-16 units as Windows counts them: it
// leaves room under MAX_PATH (260) for the desktop, the product folder and
// the deepest file a run writes ("activity_apply/excel/<name>.xlsx.part-…").
inline constexpr size_t MAX_SHOP_FOLDER_UNITS = 60;

// The longest start of `s` that fits in `max_units` UTF-16 units, cut on a
// character boundary.
std::string utf8_prefix_in_units(const std::string& s, size_t max_units);

// The cleaned folder name of a shop (see shop_config::shop_out_dir): the nine
// characters Windows forbids and control characters become "_", blanks at
// both ends and trailing dots go, a device name (CON, COM1.txt, ...) gets a
// leading "_", and the name is cut to `max_units`. Empty, blank or dots
// alone give "店铺".
std::string safe_shop_folder_name(const std::string& shop_name, size_t max_units = MAX_SHOP_FOLDER_UNITS);
// Desktop / APP_NAME: the parent of every shop's output folder.
std::filesystem::path output_root();

// Creates DATA_DIR and BROWSER_DIR. False (nothing thrown) for a folder
// that cannot be made.
bool ensure_user_folders();

// Removes the temporary files a killed save or download leaves behind, when
// older than `max_age_seconds`: "shops.json.tmp-<pid>-<n>" in DATA_DIR, and
// "*.json.tmp-<pid>-<n>", "*.xlsx.part-<ticks>-<n>" and "*.xlsx.saving" in the output
// folders. Nothing else is touched; links are not followed. Returns how many
// files went.
inline constexpr double STALE_TEMP_AGE = 24 * 3600;
size_t remove_stale_temp_files(double max_age_seconds = STALE_TEMP_AGE);

// The installed Chrome, else Edge (full path as text), or nothing.
std::optional<std::string> find_browser();

namespace detail {
// The user's desktop folder (the registry's real location when it names an
// existing folder, else USERPROFILE / home joined with "Desktop").
std::filesystem::path _desktop();
// The App Paths registration of `exe` (current user, then machine) when it
// names an existing file, exactly as stored; or nothing.
std::optional<std::string> _app_path(const std::string& exe);
}  // namespace detail

}  // namespace vantorel::paths
