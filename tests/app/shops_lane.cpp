// The port range of one shop test process. The product picks a new shop's
// port from "port_range_start" of the defaults beside the program upward,
// so each test process runs from a program folder of its own (a link of the
// test program, config/ copied with its own port_range_start): tests that
// start browsers on picked ports then run side by side, also with those of
// another checkout, since the ranges are handed out through lock files in
// /tmp.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "app/shops_testenv.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/platform.h"
#include "support/chromium_fixture.h"
#include "support/test_util.h"
#include "util/json.h"
#endif

namespace vantorel::shops_test {

#ifdef _WIN32
// No test of the Windows build starts a browser on a picked port.
void run_in_own_port_range(char**) {}
#else

namespace fs = std::filesystem;

namespace {

// Set for the re-started process: "<first port> <lock fd> <program folder>".
constexpr const char* LANE_ENV = "VT_SHOPS_PORT_LANE";
constexpr int LANES = 64;
// Below the ephemeral ports (32768 up), where free_port() finds its ports.
constexpr int FIRST_PORT = 20000;
constexpr int LANE_PORTS = 40;

[[noreturn]] void give_up(const std::string& what) {
  std::fprintf(stderr, "shop tests: %s\n", what.c_str());
  std::exit(1);
}

// The first lane no other process holds (else waits for one); its lock
// lives as long as the process.
std::pair<int, int> take_lane() {
  auto lock_file = [](int lane) {
    const std::string path = "/tmp/vantorel-shop-lane-" + std::to_string(lane) + ".lock";
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) give_up("cannot open " + path);
    return fd;
  };
  for (int lane = 0; lane < LANES; ++lane) {
    const int fd = lock_file(lane);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {lane, fd};
    ::close(fd);
  }
  const int lane = static_cast<int>(::getpid() % LANES);
  const int fd = lock_file(lane);
  if (::flock(fd, LOCK_EX) != 0) give_up("cannot lock the port lane " + std::to_string(lane));
  return {lane, fd};
}

void link_or_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

struct ProgramFolder {
  fs::path dir;
  ~ProgramFolder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

void run_in_own_port_range(char** argv) {
  if (const char* lane = std::getenv(LANE_ENV)) {
    int start = 0, fd = -1;
    char folder[4096] = {0};
    if (std::sscanf(lane, "%d %d %4095[^\n]", &start, &fd, folder) != 3) give_up("bad " + std::string(LANE_ENV));
    const fs::path defaults = platform::executable_path().parent_path() / "config" / "defaults.json";
    if (Json::parse(vt_test::read_file(defaults)).value("port_range_start", 0) != start)
      give_up(defaults.string() + " does not start at port " + std::to_string(start));
    // The browsers the tests start do not keep the lane.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    static ProgramFolder remove_at_exit{folder};
    ::unsetenv(LANE_ENV);
    return;
  }
  const auto [lane, fd] = take_lane();
  const int start = FIRST_PORT + lane * LANE_PORTS;
  try {
    const fs::path exe = platform::executable_path();
    const fs::path app = exe.parent_path();
    const fs::path folder = testing::make_temp_dir("vt-shops-app-");
    const fs::path program = folder / exe.filename();
    link_or_copy(exe, program);
    fs::create_directories(folder / "config");
    for (const auto& entry : fs::directory_iterator(app / "config")) {
      if (entry.path().filename() != "defaults.json") link_or_copy(entry.path(), folder / "config" / entry.path().filename());
    }
    Json defaults = Json::parse(vt_test::read_file(app / "config" / "defaults.json"));
    defaults["port_range_start"] = start;
    std::ofstream(folder / "config" / "defaults.json") << defaults.dump(2);
    for (const char* shared : {"templates", "translations"}) {
      if (fs::is_directory(app / shared)) fs::create_directory_symlink(app / shared, folder / shared);
    }
    const std::string value = std::to_string(start) + " " + std::to_string(fd) + " " + folder.string();
    ::setenv(LANE_ENV, value.c_str(), 1);
    ::fcntl(fd, F_SETFD, 0);  // the lock goes with the process into the new program
    ::execv(program.c_str(), argv);
    give_up("cannot start " + program.string());
  } catch (const std::exception& e) {
    give_up(std::string("cannot make the program folder: ") + e.what());
  }
}

#endif

}  // namespace vantorel::shops_test
