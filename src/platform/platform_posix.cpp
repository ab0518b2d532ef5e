// The platform layer the Linux way: XDG desktop folder, App Paths answered
// from PATH, fork/setsid/exec, /proc, xdg-open.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "platform/platform.h"
#include "platform/platform_impl.h"

#if defined(__linux__)
#include <sys/syscall.h>
#endif

// Implements the platform interface on Linux with direct system calls and /proc. Discovery reads
// the environment, the user-dirs file and PATH; search_path also serves start_detached, which in
// turn starts xdg-open for the shell functions. Locks last as long as an open descriptor, so their
// owning objects release them by closing it. Failures surface either as std::system_error through
// throw_errno or as an empty or false result, depending on the function. The environment declared
// here is handed to each started program.
extern char** environ;

namespace vantorel::platform {

namespace fs = std::filesystem;

namespace {

// Copies the value, because a later change to the environment may invalidate the pointer. An unset
// variable gives nullopt, one set to nothing gives "".
std::optional<std::string> env_of(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Names a Windows image name stands for here.
std::vector<std::string> posix_names_for(const std::string& image_name) {
  std::string lower;
  for (char c : image_name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "chrome.exe") {
    return {"chrome", "chromium", "chromium-browser", "google-chrome", "google-chrome-stable"};
  }
  if (lower == "msedge.exe") return {"msedge", "microsoft-edge", "microsoft-edge-stable"};
  // The lower-case copy only decides the case; the result keeps its spelling, so "Foo.EXE" gives
  // "Foo". A bare ".exe" is left whole.
  if (lower.size() > 4 && lower.ends_with(".exe")) return {image_name.substr(0, image_name.size() - 4)};
  return {image_name};
}

// The regular-file test matters because X_OK on a folder means permission to search it.
bool is_executable_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<std::string> search_path(const std::string& name, const std::optional<std::string>& path_var) {
  if (!path_var) return std::nullopt;
  std::stringstream ss(*path_var);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // Empty entries are skipped, so "/usr/bin::/bin" searches two folders and not the working
    // directory.
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

class PosixOs : public Os {
 public:
  std::optional<std::string> getenv(const std::string& name) override { return env_of(name.c_str()); }

  // The configuration file comes first and the environment variable is the fallback. The result
  // must be an absolute path after "$HOME" is replaced.
  std::optional<std::string> user_shell_folder_desktop() override {
    std::optional<std::string> home = env_of("HOME");
    std::optional<std::string> config = env_of("XDG_CONFIG_HOME");
    fs::path dirs_file;
    if (config && !config->empty()) {
      dirs_file = fs::path(*config) / "user-dirs.dirs";
    } else if (home && !home->empty()) {
      dirs_file = fs::path(*home) / ".config" / "user-dirs.dirs";
    }
    std::optional<std::string> value;
    if (!dirs_file.empty()) {
      std::ifstream in(dirs_file);
      std::string line;
      while (std::getline(in, line)) {
        const std::string key = "XDG_DESKTOP_DIR=";
        // The key must start the line, so commented or indented lines do not count.
        if (!line.starts_with(key)) continue;
        std::string v = line.substr(key.size());
        // The size test keeps a lone quote from counting as both the opening and the closing one.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        // A later line replaces an earlier one. An empty setting still fills value, so the
        // environment is not consulted and the answer is nullopt.
        value = v;
      }
    }
    if (!value) value = env_of("XDG_DESKTOP_DIR");
    if (!value || value->empty()) return std::nullopt;
    // With HOME=/home/u, "$HOME/Desktop" becomes "/home/u/Desktop"; 5 is the length of "$HOME".
    if (value->starts_with("$HOME")) {
      if (!home || home->empty()) return std::nullopt;
      *value = *home + value->substr(5);
    }
    if (value->empty() || value->front() != '/') return std::nullopt;
    return value;
  }

  std::optional<std::string> app_paths_value(Hive hive, const std::string& exe) override {
    if (hive != Hive::CurrentUser) return std::nullopt;
    std::string lower;
    for (char c : exe) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::vector<std::string> names;
    if (lower == "chrome.exe") {
      names = {"google-chrome-stable", "google-chrome", "chromium", "chromium-browser"};
    } else if (lower == "msedge.exe") {
      names = {"microsoft-edge"};
    } else {
      return std::nullopt;
    }
    std::optional<std::string> path_var = env_of("PATH");
    // Name order outranks PATH order: google-chrome in the last folder is chosen over chromium in
    // the first.
    for (const std::string& n : names) {
      if (auto found = search_path(n, path_var)) return found;
    }
    return std::nullopt;
  }

  fs::path home_dir() override {
    std::optional<std::string> home = env_of("HOME");
    if (home && !home->empty()) return fs::path(*home);
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    // pw_dir points into buf, so the path is built while buf is alive. A zero return with a null
    // result means there is no entry for this user.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && pw.pw_dir) {
      return fs::path(pw.pw_dir);
    }
    return fs::path("/");
  }
};

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Sent as raw bytes between forked copies of this program, so both ends share the layout. It is
// far below PIPE_BUF, so messages from the two children cannot interleave.
struct PipeMessage {
  char tag;  // 'p': the started pid; 'e': errno of a failed start
  long long value;
};

// Runs between fork and exec, so it makes no call but write. The caller's errno arrives by value,
// before write can change it.
void write_message(int fd, char tag, long long value) {
  PipeMessage m{};
  m.tag = tag;
  m.value = value;
  ssize_t r;
  do {
    r = ::write(fd, &m, sizeof m);
  } while (r < 0 && errno == EINTR);
}

// Marks every descriptor from 3 up close-on-exec, so the browser inherits
// no socket or file of ours (a leaked listening socket would keep a port).
void cloexec_from_3() {
#if defined(__linux__) && defined(SYS_close_range)
  // Marks the whole range in one call; if the kernel refuses, the loop below does it one by one.
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
  long max_fd = ::sysconf(_SC_OPEN_MAX);
  // An unknown or huge limit is capped to keep the loop bounded.
  if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
  for (int fd = 3; fd < max_fd; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Reads to the end instead of asking for a size, since /proc files report none. Content is
// appended to out, and false means only that the open failed.
bool read_whole_file(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return true;
}

}  // namespace

std::shared_ptr<Os> make_real_os() { return std::make_shared<PosixOs>(); }

fs::path system_path(const fs::path& p) { return p; }

fs::path executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return p;
  // This overload throws, so a link that cannot be resolved ends in an exception.
  return fs::canonical("/proc/self/exe");
}

void copy_file(const fs::path& from, const fs::path& to) {
  // Without this option an existing target is an error. The exception, filesystem_error, derives
  // from std::system_error.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

void write_file_atomic(const fs::path& target, std::string_view data) {
  // Gives threads writing at the same time different names; the process id separates processes.
  static std::atomic<unsigned> counter{0};
  fs::path temp;
  int fd = -1;
  // A killed process that had our id may have left a name of ours: take the
  // next free one.
  for (int attempt = 0;; ++attempt) {
    // The temporary file sits in the target's folder because rename cannot cross file systems.
    temp = target;
    temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // O_EXCL refuses an existing name, so a file already there is never opened or truncated.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    // Only a taken name leads to another try. attempt starts at 0, so the 1001st taken name gives
    // up.
    if (errno != EEXIST || attempt >= TEMP_NAME_ATTEMPTS) throw_errno(errno, "cannot write " + path_to_utf8(temp));
  }
  // err is captured by the caller before close and unlink can overwrite errno.
  auto fail = [&](int err, const std::string& what) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw_errno(err, what);
  };
  size_t done = 0;
  // write may accept only part: if 4 of 10 bytes go out, the next call starts at byte 4 with 6
  // left. Empty data skips the loop and leaves an empty file.
  while (done < data.size()) {
    ssize_t r = ::write(fd, data.data() + done, data.size() - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot write " + path_to_utf8(temp));
    }
    done += static_cast<size_t>(r);
  }
  try {
    atomic_write_hook(temp);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (::fsync(fd) != 0) fail(errno, "cannot flush " + path_to_utf8(temp));
  int fd_copy = fd;
  // Cleared before the close so that fail does not close the same number twice.
  fd = -1;
  if (::close(fd_copy) != 0) fail(errno, "cannot write " + path_to_utf8(temp));
  if (::rename(temp.c_str(), target.c_str()) != 0) fail(errno, "cannot replace " + path_to_utf8(target));
  // Make the rename itself durable.
  fs::path dir = target.parent_path();
  // A bare file name has an empty parent, meaning the working directory. Errors are ignored from
  // here on, as the target has already been replaced.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// flock belongs to the open file, not to the process, so two FileLock objects on one file exclude
// each other even within this program. Taking a second one in the same thread would wait forever.
FileLock::FileLock(const fs::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno(errno, "cannot open " + path_to_utf8(lock_file));
  int r;
  do {
    r = ::flock(fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    // Saved because close may change errno.
    int err = errno;
    ::close(fd);
    throw_errno(err, "cannot lock " + path_to_utf8(lock_file));
  }
  handle_ = fd;
}

FileLock::~FileLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing the file ends the lock
}

std::optional<std::tm> local_tm(std::time_t t) {
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  return tm;
}

bool is_root() { return ::geteuid() == 0; }

// Forks twice and learns the outcome through a pipe: the first child reports the program's pid,
// and the grandchild reports errno if exec fails. The parent reads until all write ends are
// closed, then reaps the first child.
long long start_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) throw_errno(ENOENT, "cannot start an empty program path");
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = search_path(program, env_of("PATH"));
    if (!found) throw_errno(ENOENT, "cannot start " + program);
    program = *found;
  }
  // Everything the children need is prepared before fork: after it only
  // async-signal-safe calls are allowed in a threaded program.
  std::vector<char*> cargv;
  // The pointers refer to the caller's strings. argv[0] is passed as given, even when PATH
  // supplied the full path in program.
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  const char* cprogram = program.c_str();

  int fds[2];
  // Close-on-exec is what signals success: a working exec closes the last write end, and the
  // parent reads end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "cannot start " + program);
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw_errno(err, "cannot start " + program);
  }
  if (child == 0) {
    // First child: a new session, then fork again so the program is not
    // our child (no zombie, it outlives us) and can never get a terminal.
    ::close(fds[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      write_message(fds[1], 'e', errno);
      ::_exit(1);
    }
    if (grandchild > 0) {
      write_message(fds[1], 'p', grandchild);
      ::_exit(0);
    }
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      if (null_fd > 2) ::close(null_fd);
    }
    // Descriptors are marked rather than closed, because the pipe must still carry the errno of a
    // failed exec.
    cloexec_from_3();
    // The signal mask and ignored signals survive exec, so the program would otherwise inherit
    // ours.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGCHLD, SIG_DFL);
    ::execve(cprogram, cargv.data(), environ);
    write_message(fds[1], 'e', errno);
    ::_exit(127);
  }
  ::close(fds[1]);
  long long pid = 0;
  int err = 0;
  PipeMessage m{};
  // The 'p' and 'e' messages can arrive in either order, so both are collected until the pipe
  // ends.
  for (;;) {
    ssize_t r = ::read(fds[0], &m, sizeof m);
    if (r < 0 && errno == EINTR) continue;
    if (r != static_cast<ssize_t>(sizeof m)) break;
    if (m.tag == 'p') pid = m.value;
    if (m.tag == 'e') err = static_cast<int>(m.value);
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Checked before pid, because a failed exec usually leaves both values set.
  if (err) throw_errno(err, "cannot start " + program);
  // No pid arrived, so the first child ended without reporting.
  if (pid <= 0) throw_errno(ECHILD, "cannot start " + program);
  return pid;
}

std::vector<ProcessInfo> find_processes(const std::string& image_name, std::string_view needle) {
  std::vector<ProcessInfo> found;
  std::vector<std::string> names = posix_names_for(image_name);
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  const long long self = ::getpid();
  while (struct dirent* e = ::readdir(proc)) {
    const char* n = e->d_name;
    // Only all-digit entries of /proc are processes.
    if (!*n || std::strspn(n, "0123456789") != std::strlen(n)) continue;
    long long pid = std::atoll(n);
    if (pid == self) continue;
    std::string raw;
    if (!read_whole_file(std::string("/proc/") + n + "/cmdline", raw)) continue;
    if (raw.empty()) continue;  // kernel thread or zombie
    while (!raw.empty() && raw.back() == '\0') raw.pop_back();
    // Arguments are separated by zero bytes: "/opt/chrome\0--a\0" gives argv0 "/opt/chrome" and
    // line "/opt/chrome --a".
    std::string argv0 = raw.substr(0, raw.find('\0'));
    std::string line = raw;
    for (char& c : line) {
      if (c == '\0') c = ' ';
    }
    // A program may rewrite its title into one string: then argv[0] is the
    // first blank-separated word.
    std::string first = argv0.substr(0, argv0.find(' '));
    std::string base = fs::path(first).filename().string();
    std::error_code ec;
    // The link may be unreadable, for instance for another user's process; then ec is set and only
    // the name from argv[0] counts.
    std::string exe_base = fs::read_symlink(std::string("/proc/") + n + "/exe", ec).filename().string();
    bool name_ok = false;
    for (const std::string& want : names) {
      if (base == want || (!ec && exe_base == want)) name_ok = true;
    }
    if (!name_ok) continue;
    if (line.find(needle) == std::string::npos) continue;
    // The reported name is the one from argv[0], even when the match came through the exe link.
    found.push_back(ProcessInfo{pid, base, line});
  }
  ::closedir(proc);
  return found;
}

bool terminate_process(long long pid) {
  // To kill, 0 and negative numbers mean process groups, and -1 nearly every process, so they must
  // not get through.
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

bool process_running(long long pid) {
  if (pid <= 0) return false;
  // Signal 0 only tests for existence; EPERM means that the process exists but belongs to someone
  // else.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A zombie: "pid (comm) Z ..."; comm may hold blanks and parentheses.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  // kill has already found the process, so without a readable stat file it counts as running.
  if (fd < 0) return true;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  const std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
  // The last parenthesis ends comm: in "12 (a) b) Z 1" the state is two places after it.
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return true;
  return text[close + 2] != 'Z';
}

namespace {
// Owns the descriptor whose closing drops the lock; -1 marks a guard that holds nothing.
class FileLockGuard : public InstanceGuard {
 public:
  explicit FileLockGuard(int fd) : fd_(fd) {}
  ~FileLockGuard() override {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};
}  // namespace

std::unique_ptr<InstanceGuard> claim_single_instance(const std::string&, const std::filesystem::path& lock_file) {
  std::error_code ec;
  // A failure here is not checked, since the open below then fails and gives the empty guard.
  if (lock_file.has_parent_path()) std::filesystem::create_directories(lock_file.parent_path(), ec);
  const int fd = ::open(lock_file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return std::make_unique<FileLockGuard>(-1);
  // LOCK_NB returns at once instead of waiting; EWOULDBLOCK alone means that another holder has
  // the lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return nullptr;
    return std::make_unique<FileLockGuard>(-1);
  }
  return std::make_unique<FileLockGuard>(fd);
}

bool bring_window_to_front(const std::string&) { return false; }

// The target is an argument of its own and no command shell parses it. A missing xdg-open throws
// from start_detached.
void open_in_shell_impl(const std::string& target_utf8) { start_detached({"xdg-open", target_utf8}); }

void set_app_user_model_id(const std::string&) {}

void ensure_std_streams() {
  // Goes upward because open returns the lowest free number, so null_fd is normally fd itself and
  // needs no dup2.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd < 0) continue;
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

}  // namespace vantorel::platform
