// A chrome.exe that starts the real browser and outlives it: it starts the
// program VT_CHROME_SCRIPT names (Debian's Chromium behind a script) with
// its own arguments, then stays VT_CHROME_LINGER_MS (default two minutes)
// after that, whether the browser's port closed or not. Only a stop that
// finds it by its command line and ends it (exit code 1) is rid of it
// sooner; left alone it ends with 0.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::wstring env(const wchar_t* name) {
  wchar_t buf[32768];
  const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  return n > 0 && n < 32768 ? std::wstring(buf, n) : std::wstring();
}

// The command line after the program's own name.
const wchar_t* arguments() {
  const wchar_t* p = GetCommandLineW();
  if (*p == L'"') {
    for (++p; *p && *p != L'"'; ++p) {
    }
    if (*p) ++p;
  } else {
    while (*p && *p != L' ' && *p != L'\t') ++p;
  }
  return p;
}

}  // namespace

int wmain() {
  const std::wstring script = env(L"VT_CHROME_SCRIPT");
  if (script.empty()) return 2;
  std::wstring line = L"\"" + script + L"\"" + arguments();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 3;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  const std::wstring linger = env(L"VT_CHROME_LINGER_MS");
  Sleep(linger.empty() ? 120000 : static_cast<DWORD>(std::wcstoul(linger.c_str(), nullptr, 10)));
  return 0;
}
