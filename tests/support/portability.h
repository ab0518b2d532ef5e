#pragma once
// What the tests need to say the same thing on Linux and on Windows.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace vt_test {

// `text` with the line breaks the product writes on this system (CRLF on
// Windows, where files meant for people get them).
inline std::string native_lines(const std::string& text) {
#ifdef _WIN32
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
#else
  return text;
#endif
}

// Whether std::filesystem can make a folder link in `dir` (GCC 12's
// libstdc++ on mingw cannot).
inline bool can_link_folders(const std::filesystem::path& dir) {
  std::error_code ec;
  const auto link = dir / "vt-link-probe";
  std::filesystem::create_directory_symlink(dir, link, ec);
  if (ec) return false;
  std::filesystem::remove(link, ec);
  return true;
}

// A file that cannot be deleted while this lives: immutable (chattr +i, even
// for root) on Linux; held open without delete sharing on Windows.
class UndeletableFile {
 public:
  explicit UndeletableFile(std::filesystem::path p) : path_(std::move(p)) {
#ifdef _WIN32
    hold_.open(path_, std::ios::binary);
    ok_ = hold_.is_open();
#else
    ok_ = std::system(("chattr +i '" + path_.string() + "' 2>/dev/null").c_str()) == 0;
#endif
  }
  ~UndeletableFile() { release(); }
  UndeletableFile(const UndeletableFile&) = delete;
  UndeletableFile& operator=(const UndeletableFile&) = delete;
  bool ok() const { return ok_; }
  void release() {
    if (!ok_) return;
    ok_ = false;
#ifdef _WIN32
    hold_.close();
#else
    std::system(("chattr -i '" + path_.string() + "' 2>/dev/null").c_str());
#endif
  }

 private:
  std::filesystem::path path_;
  bool ok_ = false;
#ifdef _WIN32
  std::ifstream hold_;
#endif
};

}  // namespace vt_test

// Skips the test when this toolchain cannot make folder links in `dir`.
#define VT_SKIP_WITHOUT_FOLDER_LINKS(dir)                                                     \
  if (!vt_test::can_link_folders(dir))                                                        \
  GTEST_SKIP() << "this toolchain cannot make folder links (std::filesystem of GCC 12 on mingw)"
