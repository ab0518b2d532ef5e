#include "shell/features.h"

#include "features/activity_apply/runner.h"

namespace vantorel {

const std::vector<FeatureRun>& FEATURE_RUNS() {
  static const std::vector<FeatureRun> table = {
      {"activity_apply", "活动批量报名", ParamsKind::activity_list, run_activity_apply},
      {"limitsales", "单品直降", ParamsKind::limitsales,
       [](CDPClient& cdp, const Json& defaults, const std::filesystem::path& run_dir, const Json& params,
          const std::string& shop_key,
          const std::string&) { detail::_run_limitsales(cdp, defaults, run_dir, params, shop_key); }},
  };
  return table;
}

// The batch application reads no shop defaults: all its settings are in `params`.
void run_activity_apply(CDPClient& cdp, const Json& /*defaults*/, const std::filesystem::path& run_dir,
                        const Json& params, const std::string& shop_key, const std::string& shop_name) {
  runner::run(cdp, run_dir, params, shop_key, shop_name);
}

namespace detail {

std::vector<limitsales::BatchResult> _run_limitsales(CDPClient& cdp, const Json& defaults,
                                                     const std::filesystem::path& run_dir, const Json& params,
                                                     const std::string& shop_key) {
  return limitsales::run_with_params(cdp, defaults, run_dir, params, shop_key);
}

}  // namespace detail

}  // namespace vantorel
