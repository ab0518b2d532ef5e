// Waits for a visible top-level window whose title is the UTF-8 text of
// <title file> (a file, so no locale stands between) and prints its place on
// the screen: "x y width height". Exit code 1 when none appeared in time.
//   window_probe <title file> <seconds>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  FILE* f = _wfopen(argv[1], L"rb");
  if (!f) return 2;
  std::string utf8;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) utf8.append(buf, n);
  std::fclose(f);
  std::wstring title(utf8.size(), L'\0');
  title.resize(static_cast<size_t>(
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), title.data(),
                          static_cast<int>(title.size()))));
  const DWORD end = GetTickCount() + static_cast<DWORD>(_wtoi(argv[2])) * 1000u;
  for (;;) {
    HWND w = FindWindowW(nullptr, title.c_str());
    RECT r{};
    if (w && IsWindowVisible(w) && GetWindowRect(w, &r) && r.right > r.left) {
      std::printf("%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
      return 0;
    }
    if (GetTickCount() > end) return 1;
    Sleep(200);
  }
}
