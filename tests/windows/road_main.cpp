// The batch application's run from the Windows build, driven by
// windows_road_test (Linux side), which starts Chromium and the fake back
// office and hands over a job file:
//   windows_road <job.json>
//   job: {"port": <DevTools port>, "keyword": "...", "run_dir": "...",
//         "params": {...}, "shop": "..."}
// Prints the run's lines, then "RESULTS <json>" when the run gave results.
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/cdp_client.h"
#include "features/activity_apply/api.h"
#include "features/activity_apply/runner.h"
#include "features/activity_apply/short_waits.h"
#include "platform/platform.h"
#include "util/json.h"

int main(int argc, char** argv) {
  using namespace vantorel;
  if (argc != 2) {
    std::cerr << "usage: windows_road <job.json>\n";
    return 2;
  }
  try {
    std::ifstream in(platform::path_from_utf8(argv[1]), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const Json job = Json::parse(text.str());
    // The same short waits as the Linux end-to-end tests.
    vantorel::testing::use_short_waits();
    CDPClient cdp(job.at("port").get<int>());
    cdp.connect_to_page(job.at("keyword").get<std::string>());
    auto results = runner::run(cdp, platform::path_from_utf8(job.at("run_dir").get<std::string>()),
                               job.at("params"), job.at("shop").get<std::string>(), "");
    cdp.close();
    std::cout.flush();
    if (!results) return 1;
    std::cout << "RESULTS " << Json(*results).dump() << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cout << "ERROR " << e.what() << std::endl;
    return 3;
  }
}
