#include "app/features.h"

#include "app/limitsales_dialog.h"
#include "features/activity_apply/dialog.h"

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

}  // namespace vantorel
