#pragma once
// The shared set-up of the shop tests: one temporary folder per test
// process that stands in for the user's home, application-data and
// local application-data folders.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace vantorel::shops_test {

// The process's temporary root (HOME, APPDATA, LOCALAPPDATA and TMPDIR lie
// inside it).
const std::filesystem::path& root();
// Deletes "shops.json" and every profile folder, leaving a clean user.
void reset_user_files();

// Call first thing in main: re-starts the test program from a folder of its
// own whose defaults give this process a port range no other running test
// process has (see shops_lane.cpp), so the product's port picks never meet.
void run_in_own_port_range(char** argv);

// Held by a test that lets the product pick a port from the shipped
// defaults' first port upward and start a browser there: one such test at a
// time, across the test processes.
class ProcessLock {
 public:
  ProcessLock() : fd_(::open("/tmp/vantorel-shops-ports.lock", O_CREAT | O_RDWR, 0666)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~ProcessLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

 private:
  int fd_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace vantorel::shops_test
