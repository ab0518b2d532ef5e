#pragma once
// Linux-side helpers of the tests that run the Windows build under Wine.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace vantorel::testing::wine {

inline std::filesystem::path env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) throw std::runtime_error(std::string(name) + " is not set");
  return v;
}
// The Windows build tree (build/win64) and the folder to ship.
inline std::filesystem::path windows_build() { return env_path("VT_WINDOWS_BUILD"); }
inline std::filesystem::path windows_folder() { return env_path("VT_WINDOWS_FOLDER"); }

// The name Wine gives a Linux path (its Z: drive is the root).
inline std::string windows_path(const std::filesystem::path& p) {
  std::string s = "Z:" + std::filesystem::absolute(p).string();
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

inline std::vector<std::string> command(const std::vector<std::filesystem::path>& argv) {
  std::vector<std::string> out{env_path("VT_WINE_RUN").string()};
  for (const auto& a : argv) out.push_back(a.string());
  return out;
}

struct Result {
  int exit_code = -1;
  std::string output;  // standard output and error
};

// Runs a Windows program under Wine and waits for it. Its output goes to a
// file, not a pipe: a wineserver that this start happens to launch keeps
// every descriptor it inherited open until the last Wine program ends, so a
// pipe would never reach its end while another program still runs.
inline Result run(const std::vector<std::filesystem::path>& argv) {
  std::vector<std::string> args = command(argv);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  char out_name[] = "/tmp/vt-wine-out-XXXXXX";
  const int fd = ::mkstemp(out_name);
  if (fd < 0) throw std::runtime_error("cannot make an output file for " + args[0]);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fd, 1);
  ::posix_spawn_file_actions_adddup2(&actions, fd, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fd);
  Result r;
  if (rc == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::ifstream in(out_name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  r.output = text.str();
  ::unlink(out_name);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return r;
}

// A Windows program running under Wine until the end of the scope.
class Running {
 public:
  explicit Running(const std::vector<std::filesystem::path>& argv) {
    std::vector<std::string> args = command(argv);
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    if (::posix_spawn(&pid_, cargs[0], nullptr, nullptr, cargs.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + args[0]);
    }
  }
  ~Running() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  // Still running (not ended, not a zombie).
  bool alive() {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace vantorel::testing::wine
