#pragma once
// Private to the platform layer: what the per-OS files give common.cpp.
#include <filesystem>
#include <string>

namespace vantorel::platform {
// How many taken temporary names an atomic write passes over before it
// gives up (each one a file a killed process left).
inline constexpr int TEMP_NAME_ATTEMPTS = 1000;
// How long an atomic write on Windows waits out a reader that holds the
// file it replaces: this many tries, this many milliseconds apart.
inline constexpr int REPLACE_ATTEMPTS = 40;
inline constexpr unsigned REPLACE_RETRY_MS = 50;
// Runs a test's hook of write_file_atomic (see testing::set_atomic_write_hook)
// on the written temporary file; nothing when none is set.
void atomic_write_hook(const std::filesystem::path& temp);
// Hands an already checked folder path or web address to the desktop shell.
void open_in_shell_impl(const std::string& target_utf8);
#ifdef _WIN32
// The Win32 error code that stands for ShellExecute's return value `code`
// (<= 32, a failure).
unsigned long shell_execute_error(long long code);
#endif
}  // namespace vantorel::platform
