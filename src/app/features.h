#pragma once
// The features every shop tab offers, one button each, in table order.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/cdp_client.h"
#include "util/json.h"

class QWidget;

namespace vantorel {

struct FeatureEntry {
  std::string key, label;
  // on the shop's task thread; params is the record the dialog returned
  std::function<void(CDPClient& cdp, const Json& defaults, const std::filesystem::path& run_dir,
                     const Json& params, const std::string& shop_key, const std::string& shop_name)>
      run_fn;
  // on the GUI thread; returns when the dialog closes; nullopt when cancelled/closed
  std::function<std::optional<Json>(QWidget* parent, const std::string& shop_key, const Json& defaults)>
      params_dialog;
};

// Built once, on first use.
const std::vector<FeatureEntry>& FEATURES();

}  // namespace vantorel
