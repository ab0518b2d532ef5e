#pragma once
// The shared set-up of the shop tests: one temporary folder per test
// process that stands in for the user's home, application-data and
// local application-data folders.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

namespace vantorel::shops_test {

// The process's temporary root (HOME, APPDATA, LOCALAPPDATA and TMPDIR lie
// inside it).
const std::filesystem::path& root();
// Deletes "shops.json" and every profile folder, leaving a clean user.
void reset_user_files();

// Held by every test that lets the product pick a port from the first port
// upward and start a browser there: one such test at a time, across the
// test processes.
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

}  // namespace vantorel::shops_test
