#pragma once
// Linux-side helpers of the tests that run the Windows build under Wine.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// Runs a Windows program under Wine and waits for it.
inline Result run(const std::vector<std::filesystem::path>& argv) {
  std::string line;
  for (const std::string& a : command(argv)) {
    line += "'";
    for (char c : a) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += "' ";
  }
  line += "2>&1";
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) throw std::runtime_error("cannot start " + line);
  Result r;
  std::array<char, 4096> buf;
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) r.output.append(buf.data(), n);
  const int status = ::pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
