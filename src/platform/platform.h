#pragma once
// Everything the program asks of the operating system. One interface, two
// implementations: platform_win.cpp (Win32) and platform_posix.cpp (Linux).
// Texts are UTF-8 on every side; paths cross this interface as
// std::filesystem::path (convert with path_from_utf8 / path_to_utf8).
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::platform {

// ---------------------------------------------------------------------------
// The seam of folder and browser discovery. The real one asks the OS; tests
// install a fake registry / environment / file system with set_os().

enum class Hive { CurrentUser, LocalMachine };

class Os {
 public:
  virtual ~Os() = default;
  // The environment variable `name`; nullopt when unset ("" when set empty).
  virtual std::optional<std::string> getenv(const std::string& name) = 0;
  // The "Desktop" value of the key HKCU
  // "Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders"
  // as stored (environment references not yet expanded); nullopt on any OS
  // error. POSIX: the XDG desktop folder (XDG_DESKTOP_DIR of user-dirs.dirs),
  // nullopt when none is configured.
  virtual std::optional<std::string> user_shell_folder_desktop() = 0;
  // The default value of the key
  // "Software\Microsoft\Windows\CurrentVersion\App Paths\<exe>" under
  // `hive`, exactly as stored; nullopt on any OS error. POSIX: the
  // current-user hive answers from PATH ("chrome.exe": google-chrome-stable,
  // google-chrome, chromium, chromium-browser; "msedge.exe": microsoft-edge),
  // the machine hive answers nothing.
  virtual std::optional<std::string> app_paths_value(Hive hive, const std::string& exe) = 0;
  // Existing regular file / existing folder (links followed); OS errors give false.
  virtual bool is_file(const std::filesystem::path& p);
  virtual bool is_dir(const std::filesystem::path& p);
  // The user's home folder (USERPROFILE on Windows; HOME, else the password
  // database, on POSIX).
  virtual std::filesystem::path home_dir() = 0;
};

// The process-wide Os (the real one unless a test installed another).
Os& os();
// Installs `o`; nullptr restores the real one. Not for use while other
// threads call os().
void set_os(std::shared_ptr<Os> o);
// A fresh real Os, for fakes that pass some questions through.
std::shared_ptr<Os> make_real_os();

// Expands "%NAME%" references through `lookup`; a reference to an unset
// variable stays as written ("%%" and a lone "%" too).
std::string expand_env_refs(
    std::string_view text,
    const std::function<std::optional<std::string>(const std::string&)>& lookup);

// ---------------------------------------------------------------------------
// Paths and files

std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& p);

// The form of `p` to hand to the system when opening, creating, renaming
// or removing it. Windows refuses a path from MAX_PATH characters on (260 for
// a file, 248 for a folder) unless it has the "\\?\" form: an absolute path
// of 248 UTF-16 units or more (a relative one is made absolute first) comes
// back in that form, "\\?\UNC\server\share\..." for a share, with its
// separators made backslashes and "." and ".." resolved (the system leaves
// such a path as written). Shorter paths come back as they are, so messages
// that show them do not change. POSIX: `p` as it is.
std::filesystem::path system_path(const std::filesystem::path& p);
// The Windows rule of system_path on an absolute path's UTF-8 text; a text
// it does not apply to (short, relative, a device path, "\\?\" already)
// comes back unchanged. Portable, so it is tested here.
std::string windows_system_path(std::string_view path_utf8);

// The whole content of the file `p` (opened through system_path). Throws
// std::system_error "cannot read <p>" with the system's error when it cannot
// be opened or read.
std::string read_file(const std::filesystem::path& p);

// The running program's executable, absolute with links resolved.
std::filesystem::path executable_path();

// Replaces `target` with `data` so that a crash or a full disk never leaves a
// half-written file under that name: writes a temporary file beside it
// ("<target>.tmp-<pid>-<n>", passing over names a killed process left),
// flushes it to disk, then renames it over `target`. On failure the
// temporary file is removed, `target` is untouched and the error is thrown
// (std::system_error or std::runtime_error).
void write_file_atomic(const std::filesystem::path& target, std::string_view data);

// Copies the file `from` to `to`, replacing a file there, both handed to the
// system in their system_path form. Windows: CopyFileW (the C++ library's copy
// there takes two files on one drive for the same file and refuses to
// replace). Throws std::system_error.
void copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

// An exclusive advisory lock on `lock_file` (created when missing, never
// removed), held across processes from construction to destruction: flock on
// POSIX, LockFileEx on Windows. Waits while another holder has it. Throws
// std::system_error when the file cannot be opened or locked.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& lock_file);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::intptr_t handle_ = -1;  // the descriptor or HANDLE
};

namespace testing {
// Called with the temporary file after the data is written and before it is
// flushed and renamed; a throw from it counts as a failed write. Empty clears.
void set_atomic_write_hook(std::function<void(const std::filesystem::path& temp)> hook);
}  // namespace testing

// ---------------------------------------------------------------------------
// Processes

// True when the process runs as root (POSIX effective uid 0); false on Windows.
bool is_root();

// argv joined into one Windows command line by the usual quoting rules (an
// argument with a blank or tab, or an empty one, goes in double quotes;
// backslashes before a quote are doubled). Portable, so it is tested here.
std::string windows_command_line(const std::vector<std::string>& argv);

// Starts argv[0] (a path, or a name searched on PATH) with the arguments
// argv[1..] as a detached process: not waited for, no handle kept, it
// outlives this program. Windows: CreateProcessW with DETACHED_PROCESS and the
// command line of windows_command_line. POSIX: fork/setsid/exec with the
// standard streams on /dev/null and no other descriptor inherited.
// Returns the process id. Throws std::system_error when the program cannot be
// started (empty or missing path, not executable).
long long start_detached(const std::vector<std::string>& argv);

// start_detached for a browser: when the process runs as root on Linux,
// "--no-sandbox" is added after argv[0] (Chromium refuses to run as root
// without it); never otherwise.
long long start_browser_detached(const std::vector<std::string>& argv);

struct ProcessInfo {
  long long pid = 0;
  std::string image_name;    // the executable's file name
  std::string command_line;  // the whole command line (POSIX: argv joined by blanks)
};

// Processes (this one excepted) whose image name is `image_name` and whose
// command line contains `needle`. Windows: the image name compared without
// regard to case ("chrome.exe"). POSIX: "chrome.exe" stands for the Chrome
// family (chrome, chromium, chromium-browser, google-chrome,
// google-chrome-stable), "msedge.exe" for msedge, microsoft-edge,
// microsoft-edge-stable, any other name is compared without its ".exe".
// Processes that cannot be inspected are skipped.
std::vector<ProcessInfo> find_processes(const std::string& image_name, std::string_view needle);

// The image names of the browsers a shop can run in: the Chrome and the
// Edge family ("chrome.exe", "msedge.exe"; see find_processes for POSIX).
std::vector<std::string> browser_image_names();

// True when `arg` stands in `command_line` as one whole argument: the line's
// start, a blank, a tab or a quote on each side. So "--port=960" is found
// neither in "--port=9600" nor in "--x--port=960".
bool has_argument(std::string_view command_line, std::string_view arg);

// Ends the process by force (TerminateProcess / SIGKILL). False when it
// could not be ended (gone already, access refused).
bool terminate_process(long long pid);

// True while the process `pid` runs. POSIX: one that has ended but is not
// yet reaped (a zombie) counts as ended. False for pid <= 0.
bool process_running(long long pid);

// The one running instance of the program for this user: held until the
// guard is destroyed (the process ends). Windows: a named mutex in the
// session; POSIX: an exclusive lock on `lock_file` (created with its
// folder), which the system drops when the process ends however it ends.
class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
};
// The guard, or nullptr when another running instance holds it. A lock that
// cannot be taken for another reason (no folder, say) gives a guard that
// holds nothing: the program then starts as before.
std::unique_ptr<InstanceGuard> claim_single_instance(const std::string& name,
                                                     const std::filesystem::path& lock_file);
// Brings the top-level window of another process whose title starts with
// `title_prefix` to the front (restored when minimised). Windows only (the
// starting program may hand the foreground over there); POSIX: false, the
// running instance raises itself when asked (see App).
bool bring_window_to_front(const std::string& title_prefix);

// ---------------------------------------------------------------------------
// Time

// The local calendar time of `t` (localtime_s / localtime_r); nothing when
// the system cannot give one.
std::optional<std::tm> local_tm(std::time_t t);
// The local time of `wall_seconds` (Unix seconds, fraction dropped) laid out
// by a strftime format, e.g. "%Y%m%d_%H%M%S" for the run stamp of file names.
std::string local_time_text(double wall_seconds, const char* format);

// ---------------------------------------------------------------------------
// Shell

// Opens a folder in the file manager (ShellExecuteW "open" / xdg-open).
// Throws std::system_error when that cannot be started.
void open_folder(const std::filesystem::path& folder);
// Opens a web address in the default browser. Only http:// and https://
// addresses are opened (anything else could name a program): other texts
// throw std::invalid_argument.
void open_url(const std::string& url);

// Sets the explicit application user-model ID (the taskbar identity) when
// Shell32 offers it; a no-op on POSIX and when the lookup fails.
void set_app_user_model_id(const std::string& id);

// Opens each missing standard stream (input, output, error) on the null
// device ("NUL:" / /dev/null): a windowed start has none of them.
void ensure_std_streams();

}  // namespace vantorel::platform
