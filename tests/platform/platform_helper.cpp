// A small Windows program the platform tests start:
//   platform_helper <out file> [args...]   writes what it sees into <out file>
//   platform_helper --sleep [args...]      waits a minute (a stand-in browser)
#include <windows.h>

#include <cwchar>
#include <string>

namespace {
std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  if (std::wcscmp(argv[1], L"--sleep") == 0) {
    Sleep(60000);
    return 0;
  }
  std::string text = "pid=" + std::to_string(GetCurrentProcessId()) + "\n";
  text += std::string("console=") + (GetConsoleWindow() ? "1" : "0") + "\n";
  for (int i = 2; i < argc; ++i) text += "arg=" + utf8(argv[i]) + "\n";
  // Written beside and renamed, so the test never reads half a file.
  std::wstring out = argv[1], tmp = out + L".tmp";
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 3;
  DWORD wrote = 0;
  BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
  CloseHandle(h);
  if (!ok || !MoveFileExW(tmp.c_str(), out.c_str(), MOVEFILE_REPLACE_EXISTING)) return 4;
  return 0;
}
