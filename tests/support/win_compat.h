#pragma once
// The few POSIX calls the tests use, for the Windows build (force-included
// there). Texts are UTF-8, as everywhere in the tests.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/locking.h>

#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace vt_win_compat {
inline std::wstring wide(const char* utf8) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8))).wstring();
}
}  // namespace vt_win_compat

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name)) return 0;
  return _wputenv_s(vt_win_compat::wide(name).c_str(), vt_win_compat::wide(value).c_str()) == 0 ? 0 : -1;
}

// Paths are wide on Windows: setenv(name, path.c_str(), 1).
inline int setenv(const char* name, const wchar_t* value, int overwrite) {
  if (!overwrite && std::getenv(name)) return 0;
  return _wputenv_s(vt_win_compat::wide(name).c_str(), value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) {
  return _wputenv_s(vt_win_compat::wide(name).c_str(), L"") == 0 ? 0 : -1;
}

// flock() as the tests use it: one whole-file lock, held until closed.
#ifndef LOCK_EX
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_UN 8
#endif
inline int flock(int fd, int op) {
  if (op & LOCK_UN) return 0;  // closing the descriptor releases it
  if (_lseek(fd, 0, SEEK_SET) < 0) return -1;
  while (_locking(fd, _LK_NBLCK, 1) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return 0;
}

// Replaces the trailing "XXXXXX" of `tmpl` and makes that folder.
inline char* mkdtemp(char* tmpl) {
  std::string t(tmpl);
  if (t.size() < 6 || t.compare(t.size() - 6, 6, "XXXXXX") != 0) return nullptr;
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (size_t i = t.size() - 6; i < t.size(); ++i) t[i] = letters[rd() % 36];
    std::error_code ec;
    std::filesystem::path p(std::u8string(reinterpret_cast<const char8_t*>(t.c_str())));
    if (std::filesystem::create_directory(p, ec)) {
      t.copy(tmpl, t.size());
      return tmpl;
    }
  }
  return nullptr;
}
#endif
