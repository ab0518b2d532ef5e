#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/cdp_client.h"
#include "features/limitsales/limitsales.h"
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

// The adapters that hand a dialog's record to its feature's run.

// The batch application's run function in the feature table: reads the
// dialog's record as RunParams (absent keys get the engine's fallbacks) and
// runs the engine with it.
void run_activity_apply(CDPClient& cdp, const Json& defaults, const std::filesystem::path& run_dir,
                        const Json& params, const std::string& shop_key, const std::string& shop_name);

// The run function of the "limitsales" feature: `params` (the dialog's
// record, nothing or {} for none) laid over a copy of `defaults`; dry_run
// from the record, true when it has none or null. With `shop_key`, a browser
// logged into another shop stops the run before any platform call.
std::vector<limitsales::BatchResult> _run_limitsales(CDPClient& cdp, const Json& defaults,
                                                     const std::filesystem::path& run_dir,
                                                     const Json& params = Json(), const std::string& shop_key = "");

}  // namespace vantorel
