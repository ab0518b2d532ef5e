#pragma once
// Shared set-up of the window tests: a private data folder (APPDATA, HOME,
// LOCALAPPDATA, TMPDIR) made before anything reads the folders, the
// registry written there, and event-loop waits.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <unistd.h>
#include <string>
#include <thread>

#include <QCoreApplication>

#include "core/paths.h"
#include "support/test_util.h"
#include "util/json.h"

namespace vt_test {

namespace fs = std::filesystem;

// Call first thing in main: every folder of the program then lies in a
// fresh temporary folder.
inline fs::path make_private_home() {
  // Short: the browser's socket paths under TMPDIR must stay below 108 bytes.
  std::string tpl = (fs::path("/tmp") / "vt-XXXXXX").string();
  if (!::mkdtemp(tpl.data())) throw std::runtime_error("mkdtemp failed");
  const fs::path base = tpl;
  fs::create_directories(base / "t");
  struct Remover {
    fs::path dir;
    ~Remover() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  };
  static Remover remover{base};
  ::setenv("HOME", base.c_str(), 1);
  ::setenv("APPDATA", base.c_str(), 1);
  ::setenv("LOCALAPPDATA", base.c_str(), 1);
  ::setenv("TMPDIR", (base / "t").c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("VANTOREL_SITE_URL");
  // Test discovery runs the binary without the test's environment; a window
  // test never wants a real display.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  return base;
}

// Writes shops.json with `shops` (key -> {"name", "port"}).
inline void write_registry(const vantorel::Json& shops) {
  const fs::path dir = vantorel::paths::DATA_DIR();
  fs::create_directories(dir);
  std::ofstream(dir / "shops.json") << vantorel::Json{{"shops", shops}}.dump(2);
}

// Runs the event loop until `pred` holds or `ms` pass; returns `pred`.
inline bool wait_until(const std::function<bool()>& pred, int ms = 5000) {
  return wait_until(pred, std::chrono::milliseconds(ms),
                    [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); });
}

// Runs the event loop for `ms`.
inline void pump_for(int ms) {
  wait_until([] { return false; }, ms);
}

}  // namespace vt_test
