#pragma once
// Clean-up for tests: ends the processes of an image whose command line
// holds a text of the test's own (its temporary folder, say), should a road
// have left one running. The product itself ends a shop's browser by its
// whole switches only (chrome_manager::browser_processes).
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace vt_test {

// How many were ended.
inline int kill_processes(const std::string& image_name, std::string_view needle) {
  int ended = 0;
  for (const vantorel::platform::ProcessInfo& p : vantorel::platform::find_processes(image_name, needle))
    if (vantorel::platform::terminate_process(p.pid)) ++ended;
  return ended;
}

}  // namespace vt_test
