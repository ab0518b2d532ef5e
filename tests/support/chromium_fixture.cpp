/*
 * Starts a real headless or visible Chromium for tests, with its own port, profile and temporary
 * folder, and takes it all down again. The constructor tries start_once with a fresh port and
 * profile each time, then waits in first_page_loaded until the page has really loaded. Control of
 * the process rests on pid_: start_once sets it, running() polls and reaps it, and stop() ends the
 * whole process group and clears it. On Windows just the port and folder helpers are built.
 */
#include "support/chromium_fixture.h"
#include "support/test_util.h"

#ifdef _WIN32
// The Windows build keeps the free port and the temporary folders; the
// browser itself is a Linux program it cannot start.
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "net/http.h"
#include "net/websocket.h"
#include "platform/platform.h"
#include "util/json.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace vantorel::testing {

namespace fs = std::filesystem;

#ifdef _WIN32
int free_port() {
  // The static's initialiser runs once per process, so Winsock is started at the first call and
  // the result is reused by later ones.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  SOCKET fd = started ? ::socket(AF_INET, SOCK_STREAM, 0) : INVALID_SOCKET;
  if (fd == INVALID_SOCKET) throw std::runtime_error("socket() failed");
  // Zeroed, so the port is 0 and bind() lets the system pick a free one, which getsockname() then
  // reports.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::closesocket(fd);
    throw std::runtime_error("bind() failed");
  }
  ::closesocket(fd);
  return ntohs(addr.sin_port);
}
#else
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system for any free port; getsockname() below reads back the one it chose. The
  // socket is closed before returning, so the number is not reserved for the caller.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind() failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}
#endif

fs::path make_temp_dir(const std::string& prefix) {
  std::string tpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp() overwrites the six X's in place, so it needs a writable, null-terminated copy; the
  // finished name is then read from the buffer.
  std::vector<char> buf(tpl.begin(), tpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tpl);
  return fs::path(buf.data());
}

TempDir::TempDir(const std::string& prefix) : path_(make_temp_dir(prefix)) {}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which matters inside a destructor.
  fs::remove_all(path_, ec);
}

bool wait_until(const std::function<bool()>& cond, double seconds) {
  return vt_test::wait_until(cond, std::chrono::duration<double>(seconds), {}, std::chrono::milliseconds(50));
}

#ifndef _WIN32
Chromium::Chromium(ChromiumOptions options) {
  root_ = make_temp_dir("vt-chromium-");
  tmp_ = root_ / "tmp";
  fs::create_directories(tmp_);
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A new profile per attempt, so a retry does not meet files or locks left by the one before.
    profile_ = root_ / ("profile-" + std::to_string(attempt));
    if (start_once(options, free_port())) {
      if (!first_page_loaded(options.first_url, options.start_timeout)) {
        // When a constructor throws, its destructor does not run, so the process and the folder
        // are cleaned up by hand here.
        stop();
        std::error_code ec;
        fs::remove_all(root_, ec);
        throw std::runtime_error("chromium: the first page did not load: " + options.first_url);
      }
      return;
    }
    // start_once can return false with the process still alive; it must be ended before the next
    // attempt overwrites pid_.
    stop();
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
  throw std::runtime_error("chromium did not start (see its log in the temp folder)");
}

bool Chromium::start_once(const ChromiumOptions& options, int port) {
  const std::string p = std::to_string(port);
  args_ = {"/usr/bin/chromium"};
  // Chromium refuses to run as root with its sandbox on.
  if (platform::is_root()) args_.push_back("--no-sandbox");
  if (options.headless) args_.push_back("--headless=new");
  args_.push_back("--remote-debugging-port=" + p);
  // The same origin that first_page_loaded sends in its WebSocket handshake.
  if (options.allow_origins) args_.push_back("--remote-allow-origins=http://127.0.0.1:" + p);
  for (const char* a : {"--disable-background-networking", "--disable-component-update", "--disable-sync",
                        "--no-first-run", "--no-default-browser-check", "--disable-gpu", "--disable-quic",
                        "--password-store=basic", "--use-mock-keychain"}) {
    args_.emplace_back(a);
  }
  args_.push_back("--user-data-dir=" + profile_.string());
  for (const auto& a : options.extra_args) args_.push_back(a);
  args_.push_back(options.first_url);

  std::vector<char*> argv;
  // These pointers look into the strings of args_, so the list must be complete before this loop
  // and stay unchanged until the spawn. The same holds for env_store and envp.
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    // The inherited TMPDIR is dropped so that the one added below is the sole entry, keeping the
    // browser's temporary files under root_.
    if (std::strncmp(*e, "TMPDIR=", 7) != 0) env_store.emplace_back(*e);
  }
  env_store.push_back("TMPDIR=" + tmp_.string());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string log = (root_ / "chromium.log").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Comes after descriptor 1 is opened, since the actions run in order: stderr then shares the log
  // file.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so stop() ends the renderers and helpers too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid, the id stop() signals.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) throw std::runtime_error(std::string("cannot start chromium: ") + std::strerror(rc));
  pid_ = pid;

  // Ready once DevTools answers on the chosen port as a browser.
  const std::string version_url = "http://127.0.0.1:" + p + "/json/version";
  bool up = wait_until(
      [&] {
        // A process that has exited ends the wait early; the check after the wait turns that into
        // a failed start.
        if (!running()) return true;
        try {
          Json v = Json::parse(http::get(version_url, 1).body);
          std::string ws = v.value("webSocketDebuggerUrl", "");
          const std::string prefix = "ws://127.0.0.1:" + p;
          if (ws.rfind(prefix, 0) != 0) return false;
          ws_path_ = ws.substr(prefix.size());
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      options.start_timeout);
  if (!up || !running() || ws_path_.empty()) return false;
  port_ = port;
  return true;
}

bool Chromium::first_page_loaded(const std::string& first_url, double seconds) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  int id = 0;
  return wait_until(
      [&] {
        // A refused connection, a timeout or an unexpected reply counts as not loaded yet, so the
        // next poll tries again with a new socket.
        try {
          Json targets = Json::parse(http::get(base + "/json", 2).body);
          for (const auto& t : targets) {
            if (t.value("type", "") != "page") continue;
            std::string ws_url = t.value("webSocketDebuggerUrl", "");
            auto ws = net::WebSocket::open(ws_url, 2, {{"Origin", base}});
            ws->send(Json{{"id", ++id},
                          {"method", "Runtime.evaluate"},
                          {"params", {{"expression", "document.readyState + ' ' + location.href"},
                                      {"returnByValue", true}}}}
                         .dump());
            for (;;) {
              Json reply = Json::parse(ws->receive(2));
              // Skips messages that are not the answer to this request, such as events, which
              // carry no id.
              if (reply.value("id", 0) != id) continue;
              std::string state = reply["result"]["result"].value("value", "");
              ws->close();
              // Loaded, and no longer the blank page it starts from.
              return state.rfind("complete ", 0) == 0 &&
                     (first_url == "about:blank" || state != "complete about:blank");
            }
          }
        } catch (const std::exception&) {
        }
        return false;
      },
      seconds);
}

bool Chromium::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // WNOHANG gives 0 while the process lives and its pid once, when it is reaped. Later calls give
  // -1, which also reads as not running.
  pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  if (r == 0) return true;
  if (r == static_cast<pid_t>(pid_)) {
    // Reaped: the group may still hold children; stop() ends them.
    reaped_ = true;
  }
  return false;
}

void Chromium::stop() {
  if (pid_ <= 0) return;
  const pid_t group = static_cast<pid_t>(pid_);
  ::kill(-group, SIGTERM);
  // Polling running() also reaps the leader. The SIGKILL that follows is sent either way, because
  // helpers can outlive the leader in the group.
  bool gone = wait_until([&] { return !running(); }, 5);
  ::kill(-group, SIGKILL);
  // Needed when the leader outlasted the five seconds: it has just been killed, so this blocking
  // wait collects it and leaves no zombie.
  if (!gone && !reaped_) {
    int status = 0;
    ::waitpid(group, &status, 0);
  }
  // Makes a second stop() do nothing, as when the destructor follows an explicit call, so an old
  // pid is not signalled again.
  pid_ = 0;
  reaped_ = false;
}

Chromium::~Chromium() {
  stop();
  std::error_code ec;
  // Late writes of exiting helpers can make the first removal fail.
  for (int i = 0; i < 5; ++i) {
    // Up to five tries with 200 ms after each failed one, so about a second at most in pauses.
    fs::remove_all(root_, ec);
    if (!fs::exists(root_, ec)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

#endif  // !_WIN32

}  // namespace vantorel::testing
