#pragma once
// A stand-in for the desktop's opener that notes what it was asked to open.
// Linux: an xdg-open script first on PATH. Windows: the current user's "open"
// command of folders and of http/https addresses, pointed at the platform
// tests' helper program (the keys are removed again at the end).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/platform.h"
#endif

namespace vt_test {

class OpenerStandIn {
 public:
  // Notes go into `dir`/opened.txt.
  explicit OpenerStandIn(const std::filesystem::path& dir) : note_(dir / "opened.txt") {
    std::filesystem::create_directories(dir);
#ifdef _WIN32
    const auto helper = vantorel::platform::executable_path().parent_path() / "platform_helper.exe";
    const std::wstring command = L"\"" + helper.wstring() + L"\" \"" + note_.wstring() + L"\" \"%1\"";
    for (const wchar_t* cls : kClasses) {
      const std::wstring key = std::wstring(L"Software\\Classes\\") + cls;
      RegSetKeyValueW(HKEY_CURRENT_USER, (key + L"\\shell\\open\\command").c_str(), nullptr, REG_SZ,
                      command.c_str(), static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
      if (std::wstring(cls) != L"Folder") {
        RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"URL Protocol", REG_SZ, L"", sizeof(wchar_t));
      }
      // The shell reads the merged view; Wine's does not take in the user's classes.
      wchar_t seen[2048] = L"";
      DWORD size = sizeof seen;
      if (RegGetValueW(HKEY_CLASSES_ROOT, (std::wstring(cls) + L"\\shell\\open\\command").c_str(), nullptr,
                       RRF_RT_REG_SZ, nullptr, seen, &size) != ERROR_SUCCESS ||
          command != seen) {
        works_ = false;
      }
    }
#else
    const std::filesystem::path bin = dir / "opener-bin";
    std::filesystem::create_directories(bin);
    {
      std::ofstream sh(bin / "xdg-open");
      sh << "#!/bin/sh\nprintf '%s' \"$1\" > '" << note_.string() << ".tmp' && mv '" << note_.string() << ".tmp' '"
         << note_.string() << "'\n";
    }
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
#endif
  }
  ~OpenerStandIn() {
#ifdef _WIN32
    for (const wchar_t* cls : kClasses) {
      RegDeleteTreeW(HKEY_CURRENT_USER, (std::wstring(L"Software\\Classes\\") + cls).c_str());
    }
#else
    ::setenv("PATH", old_path_.c_str(), 1);
#endif
  }
  OpenerStandIn(const OpenerStandIn&) = delete;
  OpenerStandIn& operator=(const OpenerStandIn&) = delete;

  // False where the system's shell cannot be pointed at the stand-in.
  bool works() const { return works_; }
  static constexpr const char* WHY_NOT =
      "Wine's HKEY_CLASSES_ROOT leaves out the user's classes, so the shell cannot be given a stand-in opener";
  const std::filesystem::path& note() const { return note_; }
  // What the opener was given ("" before it ran).
  std::string opened() const {
    std::ifstream in(note_, std::ios::binary);
    std::string line;
#ifdef _WIN32
    while (std::getline(in, line)) {
      if (line.rfind("arg=", 0) == 0) return line.substr(4);
    }
    return "";
#else
    std::getline(in, line);
    return line;
#endif
  }

 private:
  std::filesystem::path note_;
  bool works_ = true;
#ifdef _WIN32
  static constexpr const wchar_t* kClasses[] = {L"Folder", L"http", L"https"};
#else
  std::string old_path_;
#endif
};

}  // namespace vt_test
