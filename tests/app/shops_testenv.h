#pragma once
// The shared set-up of the shop tests: one temporary folder per test
// process that stands in for the user's home, application-data and
// local application-data folders.
#include <filesystem>

namespace vantorel::shops_test {

// The process's temporary root (HOME, APPDATA, LOCALAPPDATA and TMPDIR lie
// inside it).
const std::filesystem::path& root();
// Deletes "shops.json" and every profile folder, leaving a clean user.
void reset_user_files();

}  // namespace vantorel::shops_test
