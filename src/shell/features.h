#pragma once
// The run side of the feature table: the shape of a feature's run function,
// each feature's key, label, parameter dialog and run, and the adapters that
// hand a dialog's record on to the feature's run. No Qt here: an entry names
// its dialog by kind, and app/features.cpp maps each kind to its window.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/cdp_client.h"
#include "features/limitsales/limitsales.h"
#include "util/json.h"

namespace vantorel {

// On the shop's task thread, with a client logged into the back office;
// `params` is the record the feature's dialog returned.
using RunFn = std::function<void(CDPClient& cdp, const Json& defaults, const std::filesystem::path& run_dir,
                                 const Json& params, const std::string& shop_key, const std::string& shop_name)>;

// The parameter dialog a feature's button opens.
enum class ParamsKind {
  activity_list,  // ActivityListDialog: the activity and the strategy (RunParams)
  limitsales,     // LimitsalesDialog: discounts, hours, limit, dry run
};

struct FeatureRun {
  std::string key, label;
  ParamsKind params_kind = ParamsKind::activity_list;
  RunFn run_fn;
};

// Every feature, in the order of its button. Built once, on first use.
const std::vector<FeatureRun>& FEATURE_RUNS();

// The batch application's run function: hands the dialog's record to the
// engine as it came; the engine reads it (with its own fallbacks for absent
// keys) and keeps it in its run log.
void run_activity_apply(CDPClient& cdp, const Json& defaults, const std::filesystem::path& run_dir,
                        const Json& params, const std::string& shop_key, const std::string& shop_name);

// The run function of the "limitsales" feature: `params` (the dialog's
// record, nothing or {} for none) laid over a copy of `defaults`; dry_run
// from the record, true when it has none or null. With `shop_key`, a browser
// logged into another shop stops the run before any back-office call.
namespace detail {
std::vector<limitsales::BatchResult> _run_limitsales(CDPClient& cdp, const Json& defaults,
                                                     const std::filesystem::path& run_dir,
                                                     const Json& params = Json(), const std::string& shop_key = "");
}  // namespace detail

}  // namespace vantorel
