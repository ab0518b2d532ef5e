/*
 * Holds the feature table and the adapters its entries call. Each entry pairs a dialog, which
 * returns a Json record, with a run function that takes this record as params. The adapters pass
 * their arguments on to the engines unchanged.
 */
#include "app/features.h"

#include "app/activity_dialog.h"
#include "app/limitsales_dialog.h"
#include "features/activity_apply/runner.h"

namespace vantorel {

const std::vector<FeatureEntry>& FEATURES() {
  static const std::vector<FeatureEntry> table = {
      {"activity_apply", "活动批量报名", run_activity_apply, ActivityListDialog::ask},
      {"limitsales", "单品直降",
       [](CDPClient& cdp, const Json& defaults, const std::filesystem::path& run_dir, const Json& params,
          const std::string& shop_key,
          const std::string&) { _run_limitsales(cdp, defaults, run_dir, params, shop_key); },
       LimitsalesDialog::ask},
  };
  return table;
}

void run_activity_apply(CDPClient& cdp, const Json& defaults, const std::filesystem::path& run_dir,
                        const Json& params, const std::string& shop_key, const std::string& shop_name) {
  // The engine applies its own fallbacks and logs the record as it came.
  runner::run(cdp, defaults, run_dir, params, shop_key, shop_name);
}

// The table's lambda drops the shop name, which this function does not take, and discards the
// results, since run_fn returns nothing.
std::vector<limitsales::BatchResult> _run_limitsales(CDPClient& cdp, const Json& defaults,
                                                     const std::filesystem::path& run_dir, const Json& params,
                                                     const std::string& shop_key) {
  return limitsales::run_with_params(cdp, defaults, run_dir, params, shop_key);
}

}  // namespace vantorel
