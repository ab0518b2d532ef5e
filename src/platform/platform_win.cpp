// The platform layer on Win32: registry, CreateProcessW, Toolhelp, ShellExecuteW.
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winternl.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <mutex>
#include <system_error>

#include "platform/platform.h"
#include "platform/platform_impl.h"

namespace vantorel::platform {

namespace fs = std::filesystem;

namespace {

// The first call only measures, the second converts. The length is passed explicitly, so no
// terminator is counted: the two bytes of "é" give one wchar_t. Empty input returns early because
// the API treats a zero length as an error.
std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// The system's own text of a Win32 error in UTF-8: std::system_category
// gives it in the ANSI code page, which reads as mojibake on a Chinese Windows.
class Win32Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }
  std::string message(int code) const override {
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n && buf ? std::wstring(buf, n) : L"error " + std::to_wstring(code);
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    return narrow(text);
  }
};

const std::error_category& win32_category() {
  static const Win32Category category;
  return category;
}

[[noreturn]] void throw_last_error(const std::string& what, DWORD err = GetLastError()) {
  throw std::system_error(static_cast<int>(err), win32_category(), what);
}

// Any hive other than CurrentUser maps to the machine-wide root.
HKEY root_of(Hive hive) { return hive == Hive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

// A string value (REG_SZ or REG_EXPAND_SZ) as stored, not expanded.
std::optional<std::string> read_registry_string(HKEY root, const std::wstring& subkey,
                                                const wchar_t* value_name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subkey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  std::optional<std::string> result;
  DWORD type = 0;
  DWORD size = 0;
  // This first query fetches only the type and the size in bytes; other value types leave the
  // result empty.
  if (RegQueryValueExW(key, value_name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    // Stored strings need not end in a terminator, so one spare character is added and trailing
    // zeros are stripped after the read. A 10-byte value gets 10 / 2 + 1 = 6 characters. If the
    // value outgrows that between the queries, the second one fails and the result stays nullopt.
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD size2 = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, value_name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size2) ==
        ERROR_SUCCESS) {
      buf.resize(size2 / sizeof(wchar_t));
      while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
      result = narrow(buf);
    }
  }
  RegCloseKey(key);
  return result;
}

class WinOs : public Os {
 public:
  std::optional<std::string> getenv(const std::string& name) override {
    std::wstring wname = widen(name);
    // A zero length can have more than one cause, so the old error is cleared first. A stale
    // ERROR_ENVVAR_NOT_FOUND would make a variable look unset.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // n counts the terminator but got does not: for "abc" they are 4 and 3, and the resize drops
    // the extra character.
    std::wstring buf(n, L'\0');
    DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
    buf.resize(got);
    return narrow(buf);
  }

  // The result may still hold parts such as %USERPROFILE%, which the caller has to expand.
  std::optional<std::string> user_shell_folder_desktop() override {
    return read_registry_string(HKEY_CURRENT_USER,
                                L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                                L"Desktop");
  }

  std::optional<std::string> app_paths_value(Hive hive, const std::string& exe) override {
    // A null value name reads the key's default value, which is where App Paths keeps the
    // program's full path.
    return read_registry_string(root_of(hive),
                                L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + widen(exe),
                                nullptr);
  }

  fs::path home_dir() override {
    std::optional<std::string> profile = getenv("USERPROFILE");
    if (profile && !profile->empty()) return path_from_utf8(*profile);
    std::optional<std::string> drive = getenv("HOMEDRIVE");
    std::optional<std::string> home = getenv("HOMEPATH");
    if (drive && home) return path_from_utf8(*drive + *home);
    return fs::path(L"C:\\");
  }
};

std::wstring lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(towlower(c));
  return s;
}

using QueryFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// Looked up by name once; the static's initialisation is thread-safe. When the lookup fails the
// pointer is null and command_line_of answers nullopt.
QueryFn nt_query_information_process() {
  static QueryFn query = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<QueryFn>(
                       reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess")))
                 : nullptr;
  }();
  return query;
}

// Windows 8.1 and later answer ProcessCommandLineInformation.
std::optional<std::wstring> command_line_by_query(HANDLE h, QueryFn query) {
  const ULONG kProcessCommandLineInformation = 60;
  ULONG needed = 0;
  // Expected to fail for want of a buffer; only the size it puts in needed matters. Zero, or 1 MiB
  // and more, counts as no answer.
  query(h, kProcessCommandLineInformation, nullptr, 0, &needed);
  if (needed == 0 || needed >= (1u << 20)) return std::nullopt;
  std::vector<unsigned char> buf(needed);
  if (query(h, kProcessCommandLineInformation, buf.data(), needed, &needed) < 0) return std::nullopt;
  // The block starts with a UNICODE_STRING whose Buffer points to text further on in the same
  // block, so the text is copied out before buf is freed. Length is in bytes.
  auto* us = reinterpret_cast<UNICODE_STRING*>(buf.data());
  // An empty command line is an answer, not a failure, so command_line_of does not go on to the
  // PEB.
  if (!us->Buffer || !us->Length) return std::wstring();
  return std::wstring(us->Buffer, us->Length / sizeof(wchar_t));
}

// Older Windows and Wine lack that class: read the command line from the
// process's PEB instead (a process of our own bitness).
std::optional<std::wstring> command_line_from_peb(HANDLE h, QueryFn query) {
  PROCESS_BASIC_INFORMATION basic{};
  ULONG got = 0;
  if (query(h, ProcessBasicInformation, &basic, sizeof basic, &got) < 0 || !basic.PebBaseAddress) {
    return std::nullopt;
  }
  // A partial copy counts as a failure, so no half-filled structure is used.
  auto read = [h](const void* from, void* to, SIZE_T size) {
    SIZE_T done = 0;
    return ReadProcessMemory(h, from, to, size, &done) && done == size;
  };
  // The pointers found here are addresses in the other process. They are never dereferenced
  // directly: each step, from the PEB to the parameters to the text, goes through read.
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS params{};
  if (!read(basic.PebBaseAddress, &peb, sizeof peb) || !peb.ProcessParameters ||
      !read(peb.ProcessParameters, &params, sizeof params)) {
    return std::nullopt;
  }
  const UNICODE_STRING& cl = params.CommandLine;
  if (!cl.Buffer || !cl.Length) return std::wstring();
  if (cl.Length >= (1u << 20)) return std::nullopt;
  std::wstring line(cl.Length / sizeof(wchar_t), L'\0');
  if (!read(cl.Buffer, line.data(), cl.Length)) return std::nullopt;
  return line;
}

// The command line of another process; nullopt when it cannot be read.
std::optional<std::wstring> command_line_of(DWORD pid) {
  QueryFn query = nt_query_information_process();
  if (!query) return std::nullopt;
  // The limited right is granted for more processes than the full ones, so it is tried first.
  // Reading memory needs PROCESS_VM_READ, hence the second handle for the fallback.
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return std::nullopt;
  std::optional<std::wstring> result = command_line_by_query(h, query);
  CloseHandle(h);
  if (result) return result;
  h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (!h) return std::nullopt;
  result = command_line_from_peb(h, query);
  CloseHandle(h);
  return result;
}

}  // namespace

unsigned long shell_execute_error(long long code) {
  // ShellExecute returns SE_ERR_* codes, not Win32 error codes; 2, 3, 5, 8
  // and 11 mean the same in both.
  switch (code) {
    case 0: return ERROR_NOT_ENOUGH_MEMORY;
    case SE_ERR_SHARE: return ERROR_SHARING_VIOLATION;
    // Left untranslated, SE_ERR_NOASSOC (31) would be reported as ERROR_GEN_FAILURE, which has the
    // same number.
    case SE_ERR_ASSOCINCOMPLETE:
    case SE_ERR_NOASSOC: return ERROR_NO_ASSOCIATION;
    case SE_ERR_DDETIMEOUT:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDEBUSY: return ERROR_DDE_FAIL;
    case SE_ERR_DLLNOTFOUND: return ERROR_DLL_NOT_FOUND;
    default: return static_cast<unsigned long>(code);
  }
}

std::shared_ptr<Os> make_real_os() { return std::make_shared<WinOs>(); }

fs::path system_path(const fs::path& p) {
  if (p.native().size() < 248) return p;  // wchar_t units: shorter never changes
  std::error_code ec;
  const fs::path whole = p.is_absolute() ? p : fs::absolute(p, ec);
  if (ec) return p;
  return path_from_utf8(windows_system_path(path_to_utf8(whole)));
}

fs::path executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) throw_last_error("GetModuleFileNameW");
    // A result equal to the buffer size means the path was cut off, so the buffer doubles, from
    // 260 to 520 and so on, until there is room to spare.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(fs::path(buf), ec);
  // When links cannot be resolved, the path as Windows reported it is still returned.
  return ec ? fs::path(buf) : resolved;
}

void copy_file(const fs::path& from, const fs::path& to) {
  if (!CopyFileW(system_path(from).c_str(), system_path(to).c_str(), FALSE))
    throw_last_error("cannot copy " + path_to_utf8(from) + " to " + path_to_utf8(to));
}

void write_file_atomic(const fs::path& shown_target, std::string_view data) {
  static std::atomic<unsigned> counter{0};
  // Messages name the paths as the caller gave them; the system gets their long form.
  const fs::path target = system_path(shown_target);
  fs::path shown_temp, temp;
  HANDLE h = INVALID_HANDLE_VALUE;
  // A killed process that had our id may have left a name of ours: take the
  // next free one.
  for (int attempt = 0;; ++attempt) {
    shown_temp = shown_target;
    shown_temp += L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
    temp = system_path(shown_temp);
    h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS || attempt >= TEMP_NAME_ATTEMPTS)
      throw_last_error("cannot write " + path_to_utf8(shown_temp), err);
  }
  auto fail = [&](const std::string& what, DWORD err) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeleteFileW(temp.c_str());
    throw_last_error(what, err);
  };
  size_t done = 0;
  while (done < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(h, data.data() + done, chunk, &wrote, nullptr)) {
      fail("cannot write " + path_to_utf8(shown_temp), GetLastError());
    }
    done += wrote;
  }
  try {
    atomic_write_hook(temp);
  } catch (...) {
    CloseHandle(h);
    DeleteFileW(temp.c_str());
    throw;
  }
  if (!FlushFileBuffers(h)) fail("cannot flush " + path_to_utf8(shown_temp), GetLastError());
  HANDLE closing = h;
  h = INVALID_HANDLE_VALUE;
  CloseHandle(closing);
  // A reader that has the file open for a moment (another instance, a virus
  // scanner, an editor) makes the replace fail with a sharing error: try again.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) break;
    const DWORD err = GetLastError();
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt >= REPLACE_ATTEMPTS) {
      fail("cannot replace " + path_to_utf8(shown_target), err);
    }
    Sleep(REPLACE_RETRY_MS);
  }
}

FileLock::FileLock(const fs::path& lock_file) {
  HANDLE h = CreateFileW(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw_last_error("cannot open " + path_to_utf8(lock_file));
  OVERLAPPED whole{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    throw_last_error("cannot lock " + path_to_utf8(lock_file), err);
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

FileLock::~FileLock() {
  if (handle_ == -1) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED whole{};
  UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &whole);
  CloseHandle(h);
}

std::optional<std::tm> local_tm(std::time_t t) {
  std::tm tm{};
  if (localtime_s(&tm, &t) != 0) return std::nullopt;
  return tm;
}

bool is_root() { return false; }

long long start_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) throw_last_error("cannot start an empty program path", ERROR_FILE_NOT_FOUND);
  // CreateProcessW takes one command line and may write into it, so it gets a mutable buffer. With
  // no separate application name, the program is taken from the first word of that line.
  std::wstring line = widen(windows_command_line(argv));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // DETACHED_PROCESS: the browser gets no console of ours and runs on after we end.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT,
                      nullptr, nullptr, &si, &pi)) {
    throw_last_error("cannot start " + argv[0]);
  }
  // Closing the handles does not end the process; the caller is left with only its id.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<long long>(pi.dwProcessId);
}

std::vector<ProcessInfo> find_processes(const std::string& image_name, std::string_view needle) {
  std::vector<ProcessInfo> found;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return found;
  const std::wstring want = lower(widen(image_name));
  const std::wstring wneedle = widen(needle);
  const DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is filled in.
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
    // Id 0 is the system idle process, which cannot be opened.
    if (entry.th32ProcessID == self || entry.th32ProcessID == 0) continue;
    // The name test comes first, so only matching processes are opened. It ignores case, while the
    // needle search below respects it.
    if (lower(entry.szExeFile) != want) continue;
    std::optional<std::wstring> line = command_line_of(entry.th32ProcessID);
    if (!line || line->find(wneedle) == std::wstring::npos) continue;
    found.push_back(ProcessInfo{static_cast<long long>(entry.th32ProcessID), narrow(entry.szExeFile), narrow(*line)});
  }
  CloseHandle(snap);
  return found;
}

bool terminate_process(long long pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  // Termination is asynchronous: success can be returned before the process is fully gone.
  BOOL ok = TerminateProcess(h, 1);
  CloseHandle(h);
  return ok != FALSE;
}

bool process_running(long long pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const BOOL ok = GetExitCodeProcess(h, &code);
  CloseHandle(h);
  return ok != FALSE && code == STILL_ACTIVE;
}

namespace {
class MutexGuard : public InstanceGuard {
 public:
  explicit MutexGuard(HANDLE h) : h_(h) {}
  ~MutexGuard() override {
    if (h_) CloseHandle(h_);
  }

 private:
  HANDLE h_;
};

struct FrontSearch {
  std::wstring prefix;
  DWORD own_pid;
  HWND found = nullptr;
};

BOOL CALLBACK find_titled_window(HWND hwnd, LPARAM param) {
  auto* s = reinterpret_cast<FrontSearch*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid == s->own_pid || !IsWindowVisible(hwnd) || GetWindow(hwnd, GW_OWNER) != nullptr) return TRUE;
  wchar_t title[512];
  const int n = GetWindowTextW(hwnd, title, 512);
  if (n > 0 && std::wstring_view(title, static_cast<size_t>(n)).substr(0, s->prefix.size()) == s->prefix) {
    s->found = hwnd;
    return FALSE;
  }
  return TRUE;
}
}  // namespace

std::unique_ptr<InstanceGuard> claim_single_instance(const std::string& name, const std::filesystem::path&) {
  // "Local\": one instance per signed-in session, as the desktop is.
  const std::wstring wname = L"Local\\" + widen(name);
  HANDLE h = CreateMutexW(nullptr, FALSE, wname.c_str());
  if (!h) return std::make_unique<MutexGuard>(nullptr);
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return nullptr;
  }
  return std::make_unique<MutexGuard>(h);
}

bool bring_window_to_front(const std::string& title_prefix) {
  FrontSearch s{widen(title_prefix), GetCurrentProcessId()};
  EnumWindows(find_titled_window, reinterpret_cast<LPARAM>(&s));
  if (!s.found) return false;
  DWORD pid = 0;
  GetWindowThreadProcessId(s.found, &pid);
  AllowSetForegroundWindow(pid);
  if (IsIconic(s.found)) ShowWindow(s.found, SW_RESTORE);
  return SetForegroundWindow(s.found) != FALSE;
}

void open_in_shell_impl(const std::string& target_utf8) {
  std::wstring target = widen(target_utf8);
  HINSTANCE r = ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  const INT_PTR code = reinterpret_cast<INT_PTR>(r);
  // The returned HINSTANCE is really a number, and anything above 32 means success.
  if (code <= 32) throw_last_error("cannot open " + target_utf8, shell_execute_error(code));
}

void set_app_user_model_id(const std::string& id) {
  // Looked up by name: Shell32 is loaded already, and the call is optional.
  HMODULE shell32 = GetModuleHandleW(L"shell32.dll");
  // Without the library or the export, the id is left unset and no error is raised.
  if (!shell32) return;
  using SetIdFn = HRESULT(WINAPI*)(PCWSTR);
  auto fn = reinterpret_cast<SetIdFn>(
      reinterpret_cast<void*>(GetProcAddress(shell32, "SetCurrentProcessExplicitAppUserModelID")));
  if (!fn) return;
  std::wstring wid = widen(id);
  (void)fn(wid.c_str());
}

void ensure_std_streams() {
  struct Stream {
    FILE* file;
    DWORD std_handle;
    const wchar_t* mode;
  };
  const Stream streams[] = {{stdin, STD_INPUT_HANDLE, L"r"},
                            {stdout, STD_OUTPUT_HANDLE, L"w"},
                            {stderr, STD_ERROR_HANDLE, L"w"}};
  for (const Stream& s : streams) {
    // A windowed start has no handle and the runtime gives the stream no
    // descriptor (_fileno < 0); never ask _get_osfhandle about those.
    HANDLE h = GetStdHandle(s.std_handle);
    // Either sign of a missing stream is enough. Streams that work, such as redirected output, are
    // left alone.
    bool missing = _fileno(s.file) < 0 || h == nullptr || h == INVALID_HANDLE_VALUE;
    if (!missing) continue;
    // Reopening keeps the same FILE object, so code using stdout still works; output is discarded
    // and reads meet end of file.
    FILE* reopened = nullptr;
    (void)_wfreopen_s(&reopened, L"NUL:", s.mode, s.file);
  }
}

}  // namespace vantorel::platform
