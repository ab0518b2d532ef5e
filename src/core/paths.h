#pragma once
// The tool's folders and browser discovery. The folders are worked out once,
// on first use, and are fixed for the life of the process.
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

// The cleaned folder name of a shop (the last part of out_dir).
std::string safe_shop_folder_name(const std::string& shop_name);
// Desktop / APP_NAME / cleaned shop name; created with its parents. Throws
// std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path out_dir(const std::string& shop_name);

// The installed Chrome, else Edge (full path as text), or nothing.
std::optional<std::string> find_browser();

// The user's desktop folder (the registry's real location when it names an
// existing folder, else USERPROFILE / home joined with "Desktop").
std::filesystem::path _desktop();
// The App Paths registration of `exe` (current user, then machine) when it
// names an existing file, exactly as stored; or nothing.
std::optional<std::string> _app_path(const std::string& exe);

}  // namespace vantorel::paths
