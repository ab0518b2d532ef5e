// Waits for a visible top-level window whose title is the UTF-8 text of
// <title file> (a file, so no locale stands between) and prints its place on
// the screen: "x y width height". With "modules", it then prints every
// module the window's process has loaded, one per line: its full path
// (UTF-8), a tab, and "file" when the image in memory is the file of that
// path (their PE headers match) or "other" when it is not (Wine names a
// builtin DLL it loads in place of a program's own by the program's file).
// Exit code 1 when no window appeared in time, 3 when the modules could not
// be listed.
//   window_probe <title file> <seconds> [modules]
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(s.size() - 1);
  return s;
}

// The fields of a PE image's headers that tell one build from another.
struct PeStamp {
  DWORD time_date = 0, size_of_image = 0, entry_point = 0, checksum = 0;
  bool operator==(const PeStamp&) const = default;
};

bool stamp_of(const unsigned char* h, size_t n, PeStamp& out) {
  if (n < 0x40 || h[0] != 'M' || h[1] != 'Z') return false;
  DWORD pe = 0;
  std::memcpy(&pe, h + 0x3c, 4);
  if (pe + 24 + 68 > n || std::memcmp(h + pe, "PE\0\0", 4) != 0) return false;
  const unsigned char* file = h + pe + 4;
  const unsigned char* opt = file + 20;
  std::memcpy(&out.time_date, file + 4, 4);
  std::memcpy(&out.entry_point, opt + 16, 4);
  std::memcpy(&out.size_of_image, opt + 56, 4);
  std::memcpy(&out.checksum, opt + 64, 4);
  return true;
}

bool image_is_file(HANDLE process, const MODULEENTRY32W& m) {
  unsigned char mem[4096], disk[4096];
  SIZE_T got = 0;
  if (!ReadProcessMemory(process, m.modBaseAddr, mem, sizeof mem, &got)) return false;
  PeStamp a, b;
  if (!stamp_of(mem, got, a)) return false;
  FILE* f = _wfopen(m.szExePath, L"rb");
  if (!f) return false;
  const size_t n = std::fread(disk, 1, sizeof disk, f);
  std::fclose(f);
  return stamp_of(disk, n, b) && a == b;
}

bool print_modules(DWORD pid) {
  HANDLE snap = INVALID_HANDLE_VALUE;
  // A process still loading answers ERROR_BAD_LENGTH for a while.
  for (int tries = 0; tries < 50 && snap == INVALID_HANDLE_VALUE; ++tries) {
    snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
    if (snap == INVALID_HANDLE_VALUE) Sleep(100);
  }
  if (snap == INVALID_HANDLE_VALUE) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  MODULEENTRY32W entry{};
  entry.dwSize = sizeof entry;
  bool any = false;
  for (BOOL ok = Module32FirstW(snap, &entry); ok; ok = Module32NextW(snap, &entry)) {
    std::printf("%s\t%s\n", utf8(entry.szExePath).c_str(),
                process && image_is_file(process, entry) ? "file" : "other");
    any = true;
  }
  if (process) CloseHandle(process);
  CloseHandle(snap);
  return any;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3 && !(argc == 4 && std::wcscmp(argv[3], L"modules") == 0)) return 2;
  FILE* f = _wfopen(argv[1], L"rb");
  if (!f) return 2;
  std::string text;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  std::wstring title(text.size(), L'\0');
  title.resize(static_cast<size_t>(
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), title.data(),
                          static_cast<int>(title.size()))));
  const DWORD end = GetTickCount() + static_cast<DWORD>(_wtoi(argv[2])) * 1000u;
  for (;;) {
    HWND w = FindWindowW(nullptr, title.c_str());
    RECT r{};
    if (w && IsWindowVisible(w) && GetWindowRect(w, &r) && r.right > r.left) {
      std::printf("%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
      if (argc == 4) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (!pid || !print_modules(pid)) return 3;
      }
      return 0;
    }
    if (GetTickCount() > end) return 1;
    Sleep(200);
  }
}
